// The older readers' polling thread on its own: requests honoured only between cycles, the
// start delay once, stops from inside a cycle.
#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ri/SensorThread.h"

namespace ritest {
namespace {

constexpr int kWaitMs = 20000;  // generous: only ever reached when the code under test hangs

// What the thread's cycles saw; a cycle may block until the test lets it go.
class CycleLog {
public:
    int cycle() {
        std::unique_lock guard(mutex_);
        times_.push_back(platform::clock::nowMs());
        changed_.notify_all();
        changed_.wait(guard, [this] { return !holdCycles_; });
        if (inside_)
            inside_();
        return 10;
    }
    void hold(bool on) {
        std::lock_guard guard(mutex_);
        holdCycles_ = on;
        changed_.notify_all();
    }
    bool waitCycles(std::size_t n) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return times_.size() >= n; });
    }
    std::vector<std::uint64_t> times() const {
        std::lock_guard guard(mutex_);
        return times_;
    }
    std::function<void()> inside_;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> times_;
    bool holdCycles_ = false;
};

class SensorThreadTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::useVirtual(0); }
    void TearDown() override {
        thread_.reset();
        platform::clock::useReal();
    }
    ri::SensorThread& make(int startDelayMs) {
        thread_ = std::make_unique<ri::SensorThread>(
            lock_, startDelayMs, [this] { ++starts_; }, [this] { return log_.cycle(); });
        return *thread_;
    }

    ri::CriticalSection lock_;
    CycleLog log_;
    std::atomic<int> starts_{0};
    std::unique_ptr<ri::SensorThread> thread_;
};

TEST_F(SensorThreadTest, StaysParkedUntilResumed) {
    ri::SensorThread& thread = make(0);
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    EXPECT_TRUE(log_.times().empty());
    EXPECT_EQ(starts_, 0);
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(1));
    EXPECT_EQ(starts_, 1);
}

TEST_F(SensorThreadTest, SuspendDuringACycleTakesEffectAfterIt) {
    ri::SensorThread& thread = make(0);
    log_.hold(true);
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(1));
    thread.suspend();  // the cycle is still inside
    log_.hold(false);
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    EXPECT_EQ(log_.times().size(), 1u);
}

TEST_F(SensorThreadTest, RunsTheStartDelayOnTheFirstResumeOnly) {
    ri::SensorThread& thread = make(1500);
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(1));
    EXPECT_GE(log_.times()[0], 1500u);
    thread.suspend();
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    const std::size_t before = log_.times().size();
    const std::uint64_t resumedAt = platform::clock::nowMs();
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(before + 1));
    EXPECT_LT(log_.times()[before] - resumedAt, 1500u);
    EXPECT_EQ(starts_, 1);
}

TEST_F(SensorThreadTest, AStopDuringTheStartDelayKeepsItsEnd) {
    ri::SensorThread& thread = make(1000);
    // The stop comes once the delay has begun, before the thread waits in it.
    std::atomic<int> delays{0};
    thread.setStartDelayHook([&] {
        if (delays++ == 0)
            thread.suspend();
    });
    ASSERT_TRUE(thread.waitParked(kWaitMs));  // started, so the resume below is its first
    const std::uint64_t resumedAt = platform::clock::nowMs();
    thread.resume();
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    EXPECT_EQ(delays, 1);
    EXPECT_EQ(starts_, 0);
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(1));
    EXPECT_GE(log_.times()[0], resumedAt + 1000);
    EXPECT_EQ(starts_, 1);
}

TEST_F(SensorThreadTest, CyclesRunInsideTheCriticalSection) {
    ri::SensorThread& thread = make(0);
    bool heldInside = false;
    log_.inside_ = [&] {
        // Another thread cannot take the section while a cycle runs.
        std::thread other([&] { heldInside = !lock_.try_lock() || (lock_.unlock(), false); });
        other.join();
    };
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(2));
    thread.suspend();
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    EXPECT_TRUE(heldInside);
}

TEST_F(SensorThreadTest, SuspendFromInsideACycleParksAfterIt) {
    ri::SensorThread& thread = make(0);
    log_.inside_ = [&] { thread.suspend(); };
    thread.resume();
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    EXPECT_EQ(log_.times().size(), 1u);
    log_.inside_ = nullptr;
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(2));
}

TEST_F(SensorThreadTest, TerminateFromInsideACycleEndsAfterIt) {
    ri::SensorThread& thread = make(0);
    log_.inside_ = [&] { thread.terminate(); };
    thread.resume();
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    EXPECT_TRUE(thread.terminating());
    EXPECT_TRUE(thread.reap());
    EXPECT_EQ(log_.times().size(), 1u);
}

TEST_F(SensorThreadTest, TerminateWhileTheCallerHoldsTheSectionJoins) {
    ri::SensorThread& thread = make(0);
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(1));
    std::lock_guard held(lock_);  // the thread now waits for it, or sleeps
    thread.terminate();
    EXPECT_TRUE(thread.terminating());
}

// On the lockstep clock a cycle that finds the section busy waits for it on that clock: it
// starts when the section is freed, before the clock moves on to the holder's next wait, and
// the holder's waits are served without delay, whatever the machine's load.
TEST_F(SensorThreadTest, ABusySectionIsWaitedForOnTheLockstepClock) {
    platform::clock::useLockstep(0);
    ri::SensorThread& thread = make(0);
    thread.resume();
    ASSERT_TRUE(log_.waitCycles(1));
    std::uint64_t released = 0;
    const std::uint64_t givenUpBefore = platform::clock::lockstep::busyLimitServes();
    {
        std::lock_guard guard(lock_);
        Sleep(25);  // the thread's next cycle falls due meanwhile
        released = platform::clock::nowMs();
    }
    const std::size_t cycles = log_.times().size();
    Sleep(100);
    ASSERT_TRUE(log_.waitCycles(cycles + 1));
    thread.suspend();
    ASSERT_TRUE(thread.waitParked(kWaitMs));
    const std::uint64_t next = log_.times()[cycles];
    EXPECT_GE(next, released);
    EXPECT_LE(next, released + 1) << "the clock moved on past the freed section";
    // The clock never had to give up on the thread as one that keeps running: it waited on the
    // clock, however long the machine took to run it.
    EXPECT_EQ(platform::clock::lockstep::busyLimitServes(), givenUpBefore)
        << "the clock waited out a thread that did not wait on it";
}

TEST_F(SensorThreadTest, DestroyedWhileRunningEndsCleanly) {
    make(0).resume();
    ASSERT_TRUE(log_.waitCycles(3));
    thread_.reset();  // joins; the sanitizers see the rest
}

}  // namespace
}  // namespace ritest
