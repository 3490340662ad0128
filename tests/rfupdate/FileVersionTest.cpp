// The firmware file's version read from things that are not ordinary files: refused at once,
// never waited on.
#include <gtest/gtest.h>
#include <rfupdate/CPellawate.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

struct NotAFileCase {
    const char* name;
    std::string (*make)();  // the path, made for the test
};

void PrintTo(const NotAFileCase& c, std::ostream* os) {
    *os << c.name;
}

class FileVersionNotAFileTest : public ::testing::TestWithParam<NotAFileCase> {
protected:
    void TearDown() override {
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    std::string path_;
};

// A pipe with no writer would block the open for good; a device would be read without end.
TEST_P(FileVersionNotAFileTest, IsRefused) {
    const std::string path = GetParam().make();
    if (path.rfind(::testing::TempDir(), 0) == 0)
        path_ = path;
    // On a thread of its own, so that a read that never returns fails the test instead of
    // hanging it; the bound is far above what a refusal takes.
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        bool returned = false;
        int result = 0;
        std::string version = "stale";
    };
    const auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, path] {
        std::string version = "stale";
        const int result = rfupdate::GetFileVersion(path, version);
        const std::lock_guard<std::mutex> guard(outcome->lock);
        outcome->returned = true;
        outcome->result = result;
        outcome->version = version;
        outcome->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(outcome->lock);
    ASSERT_TRUE(
        outcome->done.wait_for(guard, std::chrono::seconds(30), [&] { return outcome->returned; }))
        << "still reading " << path;
    EXPECT_EQ(outcome->result, -10607);
    EXPECT_TRUE(outcome->version.empty());
}

const NotAFileCase kNotAFileCases[] = {
    {"Pipe",
     [] {
         const std::string path = ::testing::TempDir() + "file-version-pipe";
         std::remove(path.c_str());
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return path;
     }},
    {"EndlessDevice", [] { return std::string("/dev/zero"); }},
    {"Directory", [] { return ::testing::TempDir(); }},
};

INSTANTIATE_TEST_SUITE_P(Paths, FileVersionNotAFileTest, ::testing::ValuesIn(kNotAFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
