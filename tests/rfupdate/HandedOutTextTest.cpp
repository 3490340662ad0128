// The texts the updater module hands out to host threads: one per thread, gone with the thread.
#include <gtest/gtest.h>
#include <rfupdate/CPellawate.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class HandedOutTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "handed-out-text.bin";
        const std::vector<char> image = {0x10, 'F', 'W', 'R', 'F', 'I', 'D', 22, 9, 0x20};
        std::ofstream(path_, std::ios::binary).write(image.data(), image.size());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // 2104 on the calling thread; the version text it hands out, or empty.
    std::string readFileVersion() {
        const char* text = nullptr;
        EXPECT_EQ(module_.process(2104, nullptr, path_.c_str(), 0, &text), 0);
        return text != nullptr ? text : "";
    }

    std::string path_;
    rfupdate::CPellawate module_;
};

TEST_F(HandedOutTextTest, ThreadsThatEndLeaveNoText) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            EXPECT_EQ(readFileVersion(), "22.9");
            // Kept while its thread lives.
            EXPECT_GE(module_.handedOutTextCount(), 1u);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(module_.handedOutTextCount(), 0u);
}

TEST_F(HandedOutTextTest, LivingThreadKeepsOneTextAcrossCalls) {
    EXPECT_EQ(readFileVersion(), "22.9");
    EXPECT_EQ(readFileVersion(), "22.9");
    EXPECT_EQ(module_.handedOutTextCount(), 1u);
}

}  // namespace
