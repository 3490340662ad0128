// What the kernel substitute lets ThreadSanitizer see: two threads that each use only objects of
// their own are not ordered by it, as a kernel would not order them, so a race between them
// is reported. Built in the ThreadSanitizer tree only.
#include <gtest/gtest.h>
#include <kernel/Ntddk.h>
#include <kernel/PnpHarness.h>
#include <kernel/Wdf.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// The unsynchronised pair: the first thread writes, then does its part; the second does its
// own once the first is through (told by a relaxed flag, which orders nothing), then reads.
// Anything the substitute shares between the two orders the write before the read.
[[noreturn]] void plantRace(const std::function<void(int)>& usePart) {
    static int planted = 0;
    std::atomic<bool> firstDone{false};
    std::thread writer([&] {
        planted = 1;
        usePart(0);
        firstDone.store(true, std::memory_order_relaxed);
    });
    std::thread reader([&] {
        while (!firstDone.load(std::memory_order_relaxed))
            std::this_thread::yield();
        usePart(1);
        std::printf("planted %d\n", planted);
    });
    writer.join();
    reader.join();
    std::exit(0);
}

[[noreturn]] void plantRaceOnObjects() {
    PKEVENT firstEvent = nullptr;
    PKEVENT secondEvent = nullptr;
    const HANDLE events[2] = {
        platform::kernel::objects::createUserEvent(EVENT_ALL_ACCESS, &firstEvent),
        platform::kernel::objects::createUserEvent(EVENT_ALL_ACCESS, &secondEvent)};
    plantRace([&](int which) { useOwnObjects(events[which]); });
}

// A driver whose devices complete every device I/O control at once.
void completeAtOnce(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    WdfRequestComplete(request, STATUS_SUCCESS);
}

NTSTATUS addDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = completeAtOnce;
    WDFQUEUE queue = nullptr;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, addDevice);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

// A device that moves no data: the requests above never reach it.
class IdleDevice final : public platform::kernel::usb::BulkDevice {
public:
    platform::kernel::usb::DeviceShape shape() const override { return {}; }
    platform::kernel::usb::TransferResult bulkOut(UCHAR, const UCHAR*, ULONG) override {
        return {};
    }
    bool bulkIn(UCHAR, UCHAR*, ULONG, platform::kernel::usb::TransferResult&) override {
        return true;
    }
};

// Each thread sends requests to its own device only: the framework dispatches and completes
// them through that device alone.
[[noreturn]] void plantRaceOnDevices() {
    namespace pnp = platform::kernel::pnp;
    if (pnp::loadDriver(driverEntry, "") != STATUS_SUCCESS)
        std::abort();
    IdleDevice usb[2];
    std::unique_ptr<pnp::DeviceStack> stacks[2];
    WDFFILEOBJECT files[2] = {};
    for (int i = 0; i < 2; ++i) {
        stacks[i] = std::make_unique<pnp::DeviceStack>(usb[i]);
        if (stacks[i]->add() != STATUS_SUCCESS)
            std::abort();
        files[i] = stacks[i]->openFile();
    }
    plantRace([&](int which) {
        for (int round = 0; round < 3; ++round) {
            if (stacks[which]->ioctl(files[which], 0x00222000, {1, 2, 3}, 4).wait().status !=
                STATUS_SUCCESS)
                std::abort();
        }
    });
}

TEST(KernelOrderingTest, ThreadsThatShareNoObjectAreNotOrderedByTheSubstitute) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports the race however ThreadSanitizer is told to end: at once or at exit.
    EXPECT_EXIT(
        plantRaceOnObjects(), [](int) { return true; }, "WARNING: ThreadSanitizer: data race");
}

TEST(KernelOrderingTest, ThreadsEachTalkingToItsOwnDeviceAreNotOrderedByTheFramework) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        plantRaceOnDevices(), [](int) { return true; }, "WARNING: ThreadSanitizer: data race");
}

}  // namespace
