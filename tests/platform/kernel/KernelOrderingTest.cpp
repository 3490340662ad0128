// What the kernel substitute lets ThreadSanitizer see: two threads that each use only objects of
// their own are not ordered by it, as a kernel would not order them, so a race between them
// is reported. Built in the ThreadSanitizer tree only.
#include <gtest/gtest.h>
#include <kernel/Ntddk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr ULONG kOwnTag = ('O' << 16) | ('W' << 8) | 'N';

// What each thread does with the substitute, on objects no other thread touches.
void useOwnObjects(HANDLE eventHandle) {
    PVOID event = nullptr;
    if (ObReferenceObjectByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode,
                                  &event, nullptr) != STATUS_SUCCESS)
        std::abort();
    ObReferenceObject(event);
    ObDereferenceObject(event);
    ObDereferenceObject(event);
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kOwnTag);
    if (block == nullptr)
        std::abort();
    ExFreePoolWithTag(block, kOwnTag);
    PIRP irp = IoAllocateIrp(2, FALSE);
    if (irp == nullptr)
        std::abort();
    IoFreeIrp(irp);
}

// The unsynchronised pair: the first thread writes, then uses its objects; the second uses its
// own once the first is through (told by a relaxed flag, which orders nothing), then reads.
// Anything the substitute shares between the two orders the write before the read.
[[noreturn]] void plantRace() {
    PKEVENT firstEvent = nullptr;
    PKEVENT secondEvent = nullptr;
    const HANDLE first = platform::kernel::objects::createUserEvent(EVENT_ALL_ACCESS, &firstEvent);
    const HANDLE second =
        platform::kernel::objects::createUserEvent(EVENT_ALL_ACCESS, &secondEvent);
    static int planted = 0;
    std::atomic<bool> firstDone{false};
    std::thread writer([&] {
        planted = 1;
        useOwnObjects(first);
        firstDone.store(true, std::memory_order_relaxed);
    });
    std::thread reader([&] {
        while (!firstDone.load(std::memory_order_relaxed))
            std::this_thread::yield();
        useOwnObjects(second);
        std::printf("planted %d\n", planted);
    });
    writer.join();
    reader.join();
    ZwClose(first);
    ZwClose(second);
    std::exit(0);
}

TEST(KernelOrderingTest, ThreadsThatShareNoObjectAreNotOrderedByTheSubstitute) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports the race however ThreadSanitizer is told to end: at once or at exit.
    EXPECT_EXIT(
        plantRace(), [](int) { return true; }, "WARNING: ThreadSanitizer: data race");
}

}  // namespace
