// The main of every test program: GoogleTest's, run against a registry store of the process's
// own, so that no test reads or writes the user's store and test processes running side by side
// never share one. A store named by the environment is used as it is (a test that starts a
// second process hands its own on that way).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string folder;
    if (getenv("PELLAW_REGISTRY_STORE") == nullptr) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pellaw-test-registry-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("test registry store");
            return 2;
        }
        folder = pattern;
        setenv("PELLAW_REGISTRY_STORE", (folder + "/registry.json").c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return rc;
}
