// The shared clock in real and virtual mode.
#include <gtest/gtest.h>

#include <thread>

#include <platform/win32.h>

namespace {

class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { platform::clock::useReal(); }
};

TEST_F(ClockTest, VirtualSleepAdvancesAtOnce) {
    platform::clock::useVirtual(1000);
    EXPECT_EQ(GetTickCount(), 1000u);
    Sleep(60000);
    EXPECT_EQ(GetTickCount(), 61000u);
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(counter.QuadPart / frequency.QuadPart, 61);
}

TEST_F(ClockTest, VirtualTimedWaitTimesOutByAdvancingTheClock) {
    platform::clock::useVirtual(0);
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    EXPECT_FALSE(platform::clock::waitFor(cv, lock, 5000, [] { return false; }));
    EXPECT_EQ(platform::clock::nowMs(), 5000u);
}

TEST_F(ClockTest, TimedWaitEndsWhenSignalled) {
    platform::clock::useVirtual(0);
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;
    std::thread signaller([&] {
        std::lock_guard lock(mutex);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(platform::clock::waitFor(cv, lock, INFINITE, [&] { return ready; }));
    }
    signaller.join();
}

TEST_F(ClockTest, VirtualLocalTimeFollowsEpoch) {
    platform::clock::useVirtual(0);
    platform::clock::setVirtualEpochMs(0);  // 1970-01-01 00:00:00 UTC
    platform::clock::advance(1500);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 1970);
    EXPECT_EQ(st.wSecond, 1);
    EXPECT_EQ(st.wMilliseconds, 500);
}

TEST(ProcessTest, MemoryCountersReportPagefileUsage) {
    PROCESS_MEMORY_COUNTERS counters{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    EXPECT_GT(counters.PagefileUsage, 0u);
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, 4));
}

TEST(ErrorsTest, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
