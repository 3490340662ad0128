// The texts the updater module hands out to host threads: one per thread, gone with the thread.
#include <gtest/gtest.h>
#include <rfupdate/CPellawate.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class HandedOutTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case runs in a process of its own, side by side: one file each.
        path_ = ::testing::TempDir() + "handed-out-text-" + std::to_string(::getpid()) + ".bin";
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

// The module goes while host threads still hold its texts: it frees them itself, and the
// threads ending afterwards do not reach back into it (the sanitizers watch both).
TEST_F(HandedOutTextTest, ModuleGoneBeforeItsThreadsFreesTheirTexts) {
    auto module = std::make_unique<rfupdate::CPellawate>();
    std::mutex lock;
    std::condition_variable changed;
    int holding = 0;
    bool moduleGone = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const char* text = nullptr;
            EXPECT_EQ(module->process(2104, nullptr, path_.c_str(), 0, &text), 0);
            EXPECT_STREQ(text, "22.9");
            std::unique_lock<std::mutex> guard(lock);
            ++holding;
            changed.notify_all();
            changed.wait(guard, [&] { return moduleGone; });
        });
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return holding == 4; });
    }
    EXPECT_EQ(module->handedOutTextCount(), 4u);
    module.reset();
    {
        const std::lock_guard<std::mutex> guard(lock);
        moduleGone = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace
