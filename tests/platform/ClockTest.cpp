// The shared clock in real, virtual and lockstep mode.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/StarvedThread.h"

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

// A thread that is runnable all along but kept from the processor far longer than the wait's
// real slice still ends the wait: nothing times out for the machine's load.
TEST_F(ClockTest, VirtualTimedWaitWaitsForAThreadTheMachineKeepsFromTheProcessor) {
    if (!platformtest::kStarvedThreadSound)
        GTEST_SKIP() << "ThreadSanitizer's background thread spends the processor time";
    platform::clock::useVirtual(0);
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;
    platformtest::StarvedThread setter([&] {
        std::lock_guard lock(mutex);
        ready = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    const bool ended = platform::clock::waitFor(cv, lock, 5000, [&] { return ready; });
    lock.unlock();
    setter.join();
    ASSERT_TRUE(setter.placed()) << "the starved thread could not be made";
    EXPECT_TRUE(ended) << "timed out while the setter waited for a processor";
    EXPECT_EQ(platform::clock::nowMs(), 0u);
}

// A thread that keeps running without ending the wait does not hold it for ever.
TEST_F(ClockTest, VirtualTimedWaitTimesOutBesideAThreadThatKeepsRunning) {
    platform::clock::useVirtual(0);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        while (!stop.load(std::memory_order_relaxed))
            ;
    });
    std::mutex mutex;
    std::condition_variable_any cv;
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(platform::clock::waitFor(cv, lock, 5000, [] { return false; }));
    }
    stop = true;
    spinner.join();
    EXPECT_EQ(platform::clock::nowMs(), 5000u);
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

// Lockstep: the clock stands while any thread runs, and then goes to the earliest deadline.
class LockstepClockTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::useLockstep(0); }
    void TearDown() override { platform::clock::useReal(); }
};

// The processor time the calling thread has spent.
std::chrono::nanoseconds threadCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A computation: real time on the processor, no wait; false if the clock moved meanwhile.
bool computeWithoutWaiting(std::chrono::milliseconds length) {
    const std::uint64_t clock = platform::clock::nowNs();
    bool stood = true;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end)
        stood = stood && platform::clock::nowNs() == clock;
    return stood;
}

TEST_F(LockstepClockTest, StandsWhileAThreadComputes) {
    std::atomic<bool> computed{false};
    bool stood = false;
    std::thread computing([&] {
        stood = computeWithoutWaiting(std::chrono::milliseconds(50));
        computed = true;
        Sleep(100);
    });
    bool sawComputed = false;
    std::uint64_t wokeAt = 0;
    std::thread sleeping([&] {
        Sleep(10);
        sawComputed = computed;
        wokeAt = platform::clock::nowMs();
    });
    sleeping.join();
    computing.join();
    EXPECT_TRUE(stood);
    EXPECT_TRUE(sawComputed);
    EXPECT_EQ(wokeAt, 10u);
    EXPECT_EQ(platform::clock::nowMs(), 100u);
}

TEST_F(LockstepClockTest, ServesTheEarliestDeadlineFirst) {
    std::mutex mutex;
    std::vector<std::pair<DWORD, std::uint64_t>> woken;  // what each slept, and the clock then
    std::vector<std::thread> sleepers;
    for (const DWORD ms : {30u, 10u, 20u, 15u}) {
        sleepers.emplace_back([&, ms] {
            Sleep(ms);
            std::lock_guard lock(mutex);
            woken.emplace_back(ms, platform::clock::nowMs());
        });
    }
    for (std::thread& sleeper : sleepers)
        sleeper.join();
    const std::vector<std::pair<DWORD, std::uint64_t>> expected = {
        {10u, 10u}, {15u, 15u}, {20u, 20u}, {30u, 30u}};
    EXPECT_EQ(woken, expected);
}

TEST_F(LockstepClockTest, ServesEqualDeadlinesOneAtATime) {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<std::uint64_t> lastWake{0};
    auto body = [&] {
        Sleep(10);
        lastWake = platform::clock::nowMs();
        if (running++ != 0)
            overlapped = true;
        computeWithoutWaiting(std::chrono::milliseconds(20));
        --running;
    };
    std::thread first(body);
    std::thread second(body);
    first.join();
    second.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(lastWake, 10u);
}

// Of two waits with one deadline, the one that began first is served first, unless the other
// thread has asked to go first at equal deadlines.
TEST_F(LockstepClockTest, AThreadThatGoesFirstAtEqualDeadlinesIsServedBeforeAnEarlierWait) {
    std::mutex mutex;
    std::vector<const char*> woken;
    std::atomic<bool> begun{false};
    std::thread other([&] {
        begun = true;
        Sleep(10);
        std::lock_guard lock(mutex);
        woken.push_back("other");
    });
    while (!begun)
        std::this_thread::yield();
    {
        platform::clock::lockstep::FirstAtEqualDeadlines first;
        Sleep(4);  // served once the other thread waits: its wait for 10 began before this one
        Sleep(6);
        std::lock_guard lock(mutex);
        woken.push_back("first");
    }
    other.join();
    const std::vector<const char*> expected = {"first", "other"};
    EXPECT_EQ(std::vector<std::string>(woken.begin(), woken.end()),
              std::vector<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(platform::clock::nowMs(), 10u);
}

TEST_F(LockstepClockTest, TimedWaitEndedByItsEventLeavesTheClock) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(event, 1000); });
    while (platform::sync::blockedWaiters() < 1)
        std::this_thread::yield();
    // Many slices of the wait pass while this thread computes, and none counts as its timeout.
    computeWithoutWaiting(std::chrono::milliseconds(50));
    ASSERT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(platform::clock::nowMs(), 0u);
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(LockstepClockTest, TimedWaitThatNoOneEndsMovesTheClockToItsDeadline) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    EXPECT_FALSE(platform::clock::waitFor(cv, lock, 5000, [] { return false; }));
    EXPECT_EQ(platform::clock::nowMs(), 5000u);
}

TEST_F(LockstepClockTest, MovesWhileAThreadWaitsForALockASleeperHolds) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::atomic<bool> holding{false};
    std::thread sleeper([&] {
        std::lock_guard lock(mutex);
        holding = true;
        Sleep(10);
    });
    while (!holding)
        std::this_thread::yield();
    bool ended = true;
    {
        std::unique_lock lock(mutex);
        ended = platform::clock::waitFor(cv, lock, 5, [] { return false; });
    }
    sleeper.join();
    EXPECT_FALSE(ended);
    EXPECT_EQ(platform::clock::nowMs(), 15u);
}

TEST_F(LockstepClockTest, PredicateThatSleepsKeepsTheWaitsDeadline) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Asked at 0, 30, 60 and 90, each time sleeping 30: the deadline 100 has passed at 120.
    EXPECT_FALSE(platform::clock::waitFor(cv, lock, 100, [] {
        Sleep(30);
        return platform::clock::nowMs() >= 200;
    }));
    EXPECT_EQ(platform::clock::nowMs(), 120u);
}

// A thread that keeps moving the clock never waits, so the others are never all seen waiting;
// a deadline the clock has passed is served all the same.
TEST_F(LockstepClockTest, ServesAPassedDeadlineWhileAnotherThreadKeepsMovingTheClock) {
    std::atomic<bool> woke{false};
    std::atomic<std::uint64_t> wokeAt{0};
    std::thread sleeping([&] {
        Sleep(10);
        wokeAt = platform::clock::nowMs();
        woke = true;
    });
    // Bounded far beyond the processor time a thread may hold the clock by running.
    const auto giveUp =
        threadCpuTime() + std::chrono::milliseconds(5 * platform::clock::lockstep::kBusyLimitMs);
    while (!woke && threadCpuTime() < giveUp)
        platform::clock::advance(1);
    const bool served = woke;
    const std::uint64_t clockAtEnd = platform::clock::nowMs();
    if (!served)
        platform::clock::useReal();  // ends the wait, so that the thread can be joined
    sleeping.join();
    EXPECT_TRUE(served) << "the sleep was still unserved with the clock at " << clockAtEnd << " ms";
    EXPECT_GE(wokeAt.load(), 10u);
}

TEST_F(LockstepClockTest, SpendWaitsInLockstepAndMovesAtOnceInVirtualTime) {
    platform::clock::spend(40);
    EXPECT_EQ(platform::clock::nowMs(), 40u);
    platform::clock::computeFor(500);
    EXPECT_EQ(platform::clock::nowUs(), 40500u);
    platform::clock::useVirtual(0);
    platform::clock::spend(40);
    platform::clock::computeFor(500);
    EXPECT_EQ(platform::clock::nowUs(), 40000u);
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
