// Self-checks of the kernel substitute the driver relies on: waits on virtual time, threads,
// object references, pool accounting and the bounded formatter.
#include <gtest/gtest.h>
#include <kernel/Ntddk.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/StarvedThread.h"

namespace {

// The top byte stays zero, so the tag has three characters. They read the same from either end, so
// the 'TST' in the leak report does not depend on byte order.
constexpr ULONG kTestTag = ('T' << 16) | ('S' << 8) | 'T';

// A negative value marks the time as relative to now, in units of 100 ns: 500 ms becomes
// -5,000,000. Zero would make a poll, not a wait.
LARGE_INTEGER relativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Returns once count threads are blocked in a kernel wait.
void awaitBlockedWaiters(std::size_t count) {
    // There is no time limit here: if fewer than count threads ever block, the test hangs instead
    // of failing.
    while (platform::kernel::clock::blockedWaiters() < count)
        std::this_thread::yield();
}

// The clock is shared by the whole process, so a test that makes it virtual would change how later
// waits run. The fixture puts the real clock back after each test, also when an assertion ended
// the test early.
class KernelClockTest : public ::testing::Test {
protected:
    void TearDown() override { platform::kernel::clock::useReal(); }

    // A thread blocked in a wait for either event, 500 ms at most, on the virtual clock.
    std::future<NTSTATUS> waitForEither() {
        // The clock must be virtual before the thread starts, or the 500 ms could be measured in
        // real time.
        platform::kernel::clock::useVirtual();
        KeInitializeEvent(&first_, NotificationEvent, FALSE);
        KeInitializeEvent(&second_, NotificationEvent, FALSE);
        auto waiter = std::async(std::launch::async, [this] {
            PVOID objects[2] = {&first_, &second_};
            LARGE_INTEGER timeout = relativeMs(500);
            return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                            &timeout, nullptr);
        });
        // Without this the caller could advance the clock before the wait has begun. The deadline
        // would then lie 500 ms past the new time, nothing would move the clock again, and
        // waiter.get() would not return.
        awaitBlockedWaiters(1);
        return waiter;
    }

    // The events are members because the waiter still uses their addresses after waitForEither has
    // returned.
    KEVENT first_{};
    KEVENT second_{};
};

// The clock moves by exactly the timeout, so this also fixes the boundary: a deadline that has
// just been reached counts as passed.
TEST_F(KernelClockTest, TwoObjectWaitTimesOutWhenTheClockPassesTheDeadline) {
    auto waiter = waitForEither();
    platform::kernel::clock::advanceMs(500);
    EXPECT_EQ(waiter.get(), STATUS_TIMEOUT);
}

TEST_F(KernelClockTest, WaitBeforeItsDeadlineSeesTheSignal) {
    auto waiter = waitForEither();
    // One millisecond short of the 500, so the wait must still be open when the event is set.
    platform::kernel::clock::advanceMs(499);
    KeSetEvent(&second_, IO_NO_INCREMENT, FALSE);
    // second_ is at index 1 of the object array, and a WaitAny wait returns the index of the
    // object that ended it.
    EXPECT_EQ(waiter.get(), STATUS_WAIT_0 + 1);
}

// Set and reset right after: a thread already waiting is released, as on Windows, where the
// set satisfies the wait rather than the waiter's next look at the event.
TEST_F(KernelClockTest, PulseReleasesAThreadAlreadyWaiting) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto waiter = std::async(std::launch::async, [&event] {
        LARGE_INTEGER guard = relativeMs(60000);  // real time, only against a hang
        return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &guard);
    });
    // The thread must be in its wait first. If set and reset both ran earlier, it would find the
    // event unsignalled and wait until the guard expired.
    platform::kernel::clock::awaitWaiter(&event);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeResetEvent(&event);
    EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
}

// An auto-reset event releases one waiter per set; a released mutex goes to one waiter.
TEST_F(KernelClockTest, AutoResetEventAndMutexServeOneWaiterEach) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The test thread takes the mutex first, so at the start only the event can release a waiter.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<int> released{0};
    auto waitBoth = [&] {
        // The order matters to the checks below: the event gives STATUS_WAIT_0, the mutex
        // STATUS_WAIT_0 + 1.
        PVOID objects[2] = {&event, &mutex};
        LARGE_INTEGER guard = relativeMs(60000);
        const NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                         FALSE, &guard, nullptr);
        ++released;
        // A kernel mutex belongs to the thread that acquired it, so the waiter that got it has to
        // release it itself.
        if (status == STATUS_WAIT_0 + 1)
            KeReleaseMutex(&mutex, FALSE);
        return status;
    };
    auto first = std::async(std::launch::async, waitBoth);
    auto second = std::async(std::launch::async, waitBoth);
    // Both waits must be open before the set; otherwise the test would not show that one set
    // leaves the other waiter blocked.
    awaitBlockedWaiters(2);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // One waiter took the event and reset it; the other still waits, for the mutex.
    while (released.load() == 0)
        std::this_thread::yield();
    // The satisfied wait has put the event back to unsignalled, so the second waiter can only
    // finish through the mutex.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeReleaseMutex(&mutex, FALSE);
    const NTSTATUS a = first.get();
    const NTSTATUS b = second.get();
    // Which thread gets the event is left to chance. Comparing the smaller and the larger status
    // accepts both outcomes, but not two waiters released by the same object.
    EXPECT_EQ(std::min(a, b), STATUS_WAIT_0);
    EXPECT_EQ(std::max(a, b), STATUS_WAIT_0 + 1);
}

TEST_F(KernelClockTest, AutoAdvanceMovesTheClockOverADelay) {
    // The clock starts at 1000 ms and no other thread moves it, so the delay of 2500 ms has to
    // carry it to 3500 by itself.
    platform::kernel::clock::useVirtual(/*autoAdvance=*/true, 1000);
    LARGE_INTEGER interval = relativeMs(2500);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(platform::kernel::clock::nowMs(), 3500u);
}

// Auto-advance does not end a wait whose setter is runnable but kept from the processor far
// longer than the real slice: nothing times out for the machine's load.
TEST_F(KernelClockTest, AutoAdvanceWaitsForASetterTheMachineKeepsFromTheProcessor) {
    if (!platformtest::kStarvedThreadSound)
        GTEST_SKIP() << "ThreadSanitizer's background thread spends the processor time";
    platform::kernel::clock::useVirtual(/*autoAdvance=*/true, 1000);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    platformtest::StarvedThread setter([&event] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER timeout = relativeMs(5000);
    const NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    // The setter refers to the local event, so it must have finished before the event goes out of
    // scope. The assertions come after the join for that reason.
    setter.join();
    // Checked before the status, because without a starved thread the result of the wait proves
    // nothing.
    ASSERT_TRUE(setter.placed()) << "the starved thread could not be made";
    EXPECT_EQ(status, STATUS_SUCCESS) << "timed out while the setter waited for a processor";
    // The clock has not left its start value. A timeout would have needed it to reach 6000.
    EXPECT_EQ(platform::kernel::clock::nowMs(), 1000u);
}

TEST_F(KernelClockTest, SynchronizationEventResetsOnASatisfiedWait) {
    platform::kernel::clock::useVirtual();
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    // A zero timeout tests the object and returns at once, so the virtual clock need not move.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    // The event was created signalled and the first poll used that up, so the second finds
    // nothing.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelClockTest, SystemTimeFollowsTheVirtualClock) {
    platform::kernel::clock::useVirtual();
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    platform::kernel::clock::advanceMs(1500);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    // 1500 ms times 10,000 units of 100 ns each gives 15,000,000.
    EXPECT_EQ(after.QuadPart - before.QuadPart, 15000000);
}

TEST(KernelMutexTest, OwnerMayAcquireAgainAndOthersWait) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The second acquire by the owner succeeds at once and raises the count to two, so a single
    // release below leaves the mutex owned.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
    // The poll needs a thread of its own, since the test thread as owner would simply acquire the
    // mutex again.
    const NTSTATUS other =
        std::async(std::launch::async, [&] {
            LARGE_INTEGER poll{};
            return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
        }).get();
    EXPECT_EQ(other, STATUS_TIMEOUT);
    // This second release matches the second acquire and frees the mutex. The next thread waits
    // without a timeout, so a mutex still owned would hang the test.
    KeReleaseMutex(&mutex, FALSE);
    const NTSTATUS afterRelease =
        std::async(std::launch::async, [&] {
            const NTSTATUS s = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            KeReleaseMutex(&mutex, FALSE);
            return s;
        }).get();
    EXPECT_EQ(afterRelease, STATUS_SUCCESS);
}

// Shared by the test and the thread it creates. It lives on the test's stack, so the thread must
// have ended before the test returns.
struct ThreadContext {
    KEVENT go;
    std::atomic<int> ran{0};
};

void threadBody(PVOID context) {
    auto* c = static_cast<ThreadContext*>(context);
    KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
    // Stored before the thread ends, so whoever has waited for the thread object reads 1.
    c->ran = 1;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(KernelThreadTest, ThreadObjectIsSignalledWhenTheThreadEnds) {
    // The count is compared with this starting value, so objects that already exist do not disturb
    // the check.
    const std::size_t objectsBefore = platform::kernel::objects::liveObjects();
    ThreadContext context;
    KeInitializeEvent(&context.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   threadBody, &context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // Waiting needs the object itself, not a handle. The reference taken here keeps the thread
    // object alive after the handle is closed below.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                        &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    // Until now the thread has been held at its event, so the handle was converted and closed
    // while it was still running.
    KeSetEvent(&context.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(context.ran, 1);
    ObDereferenceObject(thread);
    // The handle, the reference and the ended thread must all have let go of the object for the
    // count to return to its start.
    EXPECT_EQ(platform::kernel::objects::liveObjects(), objectsBefore);
}

TEST(KernelObjectTest, UserEventHandleChecksTypeAndAccess) {
    PKEVENT event = nullptr;
    const HANDLE handle = platform::kernel::objects::createUserEvent(EVENT_MODIFY_STATE, &event);
    PVOID object = nullptr;
    // The handle lacks the requested access as well, so the expected status shows that the type is
    // checked before the access.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, UserMode, &object,
                                        nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    // Now the type fits, but the handle was opened with EVENT_MODIFY_STATE alone. UserMode matters
    // here, as Windows does not apply this check to KernelMode requests.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode,
                                        &object, nullptr),
              STATUS_ACCESS_DENIED);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                        &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, event);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);  // still referenced
    ObDereferenceObject(object);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                        &object, nullptr),
              STATUS_INVALID_HANDLE);
}

TEST(KernelPoolTest, LeakReportNamesTheTag) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTestTag);
    ASSERT_NE(block, nullptr);
    // The account holds the requested 100 bytes, without any rounding by the allocator.
    EXPECT_EQ(platform::kernel::pool::outstanding(kTestTag).bytes, 100u);
    EXPECT_NE(platform::kernel::pool::leakReport().find("'TST': 1 allocation(s), 100 bytes"),
              std::string::npos);
    ExFreePoolWithTag(block, kTestTag);
    EXPECT_EQ(platform::kernel::pool::outstanding(kTestTag).allocations, 0u);
    EXPECT_EQ(platform::kernel::pool::leakReport().find("'TST'"), std::string::npos);
}

TEST(KernelPoolTest, InjectedFailureReturnsNull) {
    // The request arms one failure. The first allocation uses it up and the second succeeds.
    platform::kernel::pool::failNextAllocations(1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTestTag), nullptr);
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTestTag);
    EXPECT_NE(block, nullptr);
    // A block left here would also break the later check for an empty leak report.
    ExFreePoolWithTag(block, kTestTag);
}

struct PrintfCase {
    const char* name;
    SIZE_T size;
    NTSTATUS expected;
    const char* text;
    SIZE_T remaining;
};

// The format yields "AB12", four characters and a terminator. The remaining size counts the
// terminator: 5 - 4 = 1 and 16 - 4 = 12. With 4 bytes nothing is kept but an empty string, so all
// 4 remain.
const PrintfCase kPrintfCases[] = {
    {"FitsWithTerminator", 5, STATUS_SUCCESS, "AB12", 1},
    {"OneByteShortGivesEmpty", 4, STATUS_BUFFER_OVERFLOW, "", 4},
    {"RoomToSpare", 16, STATUS_SUCCESS, "AB12", 12},
};

class BoundedPrintfTest : public ::testing::TestWithParam<PrintfCase> {};

TEST_P(BoundedPrintfTest, RefusesToTruncate) {
    const PrintfCase& c = GetParam();
    char buffer[16];
    // The filler makes a buffer the call never wrote to differ from every expected text, including
    // the empty one.
    std::memset(buffer, 'z', sizeof(buffer));
    SIZE_T remaining = 0;
    char* end = nullptr;
    EXPECT_EQ(RtlStringCbPrintfExA(buffer, c.size, &end, &remaining, STRSAFE_NO_TRUNCATION,
                                   "%s%02X", "AB", 0x12),
              c.expected);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(remaining, c.remaining);
    // The end pointer stands on the terminator: buffer + 4 after success, buffer itself after an
    // overflow.
    EXPECT_EQ(end, buffer + std::strlen(c.text));
}

// Google Test accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Rtl, BoundedPrintfTest, ::testing::ValuesIn(kPrintfCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtlStringTest, AnsiToUnicodeAndBackUsesPoolAndFreesIt) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "R_Work_DeviceMode");
    UNICODE_STRING unicode;
    // TRUE makes the conversion allocate the target buffer, so each converted string needs its
    // matching free call below.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&unicode, &ansi, TRUE), STATUS_SUCCESS);
    // Length counts bytes without a terminator: 17 characters of two bytes each.
    EXPECT_EQ(unicode.Length, 34);
    EXPECT_EQ(std::u16string(unicode.Buffer, 17), u"R_Work_DeviceMode");
    ANSI_STRING back;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &unicode, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "R_Work_DeviceMode");
    RtlFreeUnicodeString(&unicode);
    RtlFreeAnsiString(&back);
    // This looks at the whole pool, not one tag, so a block leaked by an earlier test in the same
    // process fails here too.
    EXPECT_EQ(platform::kernel::pool::leakReport(), "");
}

}  // namespace
