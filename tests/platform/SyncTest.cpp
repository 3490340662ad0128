// Events and waits, alone and across threads, on the shared clock.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <thread>

namespace {

// Checks Win32 events and waits on a substitute platform whose state the tests read through
// platform::sync and whose clock can be switched to virtual time. A table drives a lone event
// through set, reset and two polls; the later tests cover blocked threads, named events, waits on
// several objects and bad handles. The threaded tests spin until the expected number of threads is
// blocked before they signal, so the signal is sure to meet real waiters. A virtual clock outlasts
// the test body that chose it, so the fixture goes back to the real one after each test.
class SyncTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test body early, so a virtual clock cannot leak into the
    // next test.
    void TearDown() override { platform::clock::useReal(); }
};

// Blocks until n threads sit in a wait of the substitute.
void awaitWaiters(std::size_t n) {
    // The count takes no handle, so n has to include every thread blocked at that moment,
    // whichever event it waits for. There is no time limit.
    while (platform::sync::blockedWaiters() < n)
        std::this_thread::yield();
}

// One row: the event is created, then set and then reset where asked, and polled twice.
struct EventCase {
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    bool set;
    bool reset;
    DWORD firstWait;
    DWORD secondWait;
};

class EventStateTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventStateTest, WaitsSeeTheState) {
    const EventCase& c = GetParam();
    HANDLE event = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
    ASSERT_NE(event, nullptr);
    if (c.set) {
        ASSERT_TRUE(SetEvent(event));
    }
    // Reset comes after set, so a row with both flags ends unsignalled.
    if (c.reset) {
        ASSERT_TRUE(ResetEvent(event));
    }
    // A timeout of 0 polls without blocking. Two polls tell the modes apart: the first consumes an
    // auto-reset signal, so the second times out, while a manual-reset event answers both.
    EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
    EXPECT_TRUE(CloseHandle(event));
}

const EventCase kEventCases[] = {
    {"AutoInitiallySetWakesOnce", FALSE, TRUE, false, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"ManualInitiallySetStaysSet", TRUE, TRUE, false, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"AutoSetWakesOnce", FALSE, FALSE, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"ManualSetStaysSet", TRUE, FALSE, true, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"ManualSetThenReset", TRUE, FALSE, true, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"AutoNeverSet", FALSE, FALSE, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
};

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Events, EventStateTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTest, AutoResetEventReleasesOneWaiter) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset, because both waiters set it and the main thread needs to see only that at
    // least one is through.
    HANDLE oneDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> released{0};
    auto waiter = [&] {
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        // Counted before oneDone is set, so the main thread reads at least 1 once its own wait
        // returns.
        ++released;
        SetEvent(oneDone);
    };
    std::thread first(waiter);
    std::thread second(waiter);
    // Both threads must be blocked before the signal; otherwise the later count of one remaining
    // waiter would prove nothing.
    awaitWaiters(2);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_EQ(WaitForSingleObject(oneDone, INFINITE), WAIT_OBJECT_0);
    // The other waiter is still inside its wait, and the signal was taken.
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(platform::sync::blockedWaiters(), 1u);
    EXPECT_FALSE(platform::sync::isSignalled(event));
    // Frees the remaining waiter. Without this second signal one of the joins would never return.
    ASSERT_TRUE(SetEvent(event));
    first.join();
    second.join();
    EXPECT_EQ(released.load(), 2);
    CloseHandle(oneDone);
    CloseHandle(event);
}

TEST_F(SyncTest, ManualResetEventReleasesEveryWaiter) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread first([&] { EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0); });
    std::thread second([&] { EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0); });
    awaitWaiters(2);
    // One call has to free both threads, and the event is still signalled after they have gone.
    ASSERT_TRUE(SetEvent(event));
    first.join();
    second.join();
    EXPECT_TRUE(platform::sync::isSignalled(event));
    CloseHandle(event);
}

TEST_F(SyncTest, NameCreatedTwiceIsOneEvent) {
    const wchar_t* name = L"SyncTestEvent{6B1F}";
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The second creation asks for a manual-reset, set event and still gets the first one.
    HANDLE second = CreateEventW(nullptr, TRUE, TRUE, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Each creation returns a handle of its own, though both refer to the same event.
    EXPECT_NE(second, first);
    EXPECT_FALSE(platform::sync::isSignalled(second));
    // The narrow call finds the event made with the wide name, so both spellings share one set of
    // names.
    HANDLE narrow = CreateEventA(nullptr, FALSE, FALSE, "SyncTestEvent{6B1F}");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    ASSERT_NE(opened, nullptr);

    // Set through one handle, taken through another and found gone through a third: the state
    // belongs to the event, not to the handle.
    ASSERT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // auto-reset: taken once

    // Names compare case-sensitively.
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, L"synctestevent{6b1f}");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(other);

    // The event and its name live until the last of these four handles is closed; after that,
    // opening by name fails.
    for (HANDLE h : {first, second, narrow, opened})
        EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(platform::sync::eventExists(name));
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SyncTest, MultiObjectWaitTimesOutByAdvancingVirtualTime) {
    platform::clock::useVirtual(1000);
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Nobody signals, so the wait moves the clock by its whole timeout: 1000 + 5000 = 6000. The
    // single wait below adds 250 to reach 6250.
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 5000), WAIT_TIMEOUT);
    EXPECT_EQ(platform::clock::nowMs(), 6000u);
    EXPECT_EQ(WaitForSingleObject(events[0], 250), WAIT_TIMEOUT);
    EXPECT_EQ(platform::clock::nowMs(), 6250u);
    for (HANDLE h : events)
        CloseHandle(h);
}

TEST_F(SyncTest, MultiObjectWaitNamesTheSignalledObject) {
    platform::clock::useVirtual(0);
    HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    SetEvent(events[1]);
    SetEvent(events[2]);
    // Events 1 and 2 are both set and the lower index wins. That wait resets auto-reset event 1,
    // so the next one reports event 2.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);

    // Waiting for all takes nothing until every object is signalled at once.
    SetEvent(events[1]);
    // Event 2 is manual-reset and still set, and event 1 was just set, but event 0 is missing. The
    // timed-out wait must leave event 1 signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 100), WAIT_TIMEOUT);
    EXPECT_TRUE(platform::sync::isSignalled(events[1]));
    SetEvent(events[0]);
    // Now all three are set: the wait consumes the two auto-reset events and leaves the
    // manual-reset one signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 100), WAIT_OBJECT_0);
    EXPECT_FALSE(platform::sync::isSignalled(events[0]));
    EXPECT_FALSE(platform::sync::isSignalled(events[1]));
    EXPECT_TRUE(platform::sync::isSignalled(events[2]));
    for (HANDLE h : events)
        CloseHandle(h);
}

TEST_F(SyncTest, WaitEndsWhenAnotherThreadSets) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([&] {
        // Holds the signal back until the main thread is blocked, so the wait is ended by the
        // other thread and does not find the event already set.
        awaitWaiters(1);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

// An object that can be put in the handle table but is not an event, for a handle that is valid
// yet cannot be waited on.
struct Plain : platform::handles::Object {};

TEST_F(SyncTest, WaitOnWhatCannotBeWaitedOnFails) {
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE plain = platform::handles::add(std::make_shared<Plain>());
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, closed, plain}) {
        // The signalled event stands first, so a wait that consumed it before checking the second
        // handle would be noticed after the loop.
        HANDLE pair[2] = {event, bad};
        // Cleared on each pass, so the error checked below cannot be left over from the previous
        // handle.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(bad));
    }
    EXPECT_TRUE(platform::sync::isSignalled(event));  // a failed wait takes nothing
    EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(plain);
    CloseHandle(event);
}

}  // namespace
