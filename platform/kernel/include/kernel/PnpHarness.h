// Test harness that plays the PnP manager, the power manager and the smart-card service
// towards a framework driver.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kernel/Usb.h"
#include "kernel/WdfDevice.h"

namespace platform::kernel::pnp {

using DriverEntryFunction = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // the first information bytes of the buffer
};

// One request sent to the device. Its IRP belongs to the I/O manager until it completes.
class PendingIo {
public:
    bool completed() const;
    // Waits for completion, without a time-out.
    IoResult wait();
    // Cancels the IRP if it is still outstanding.
    void cancel();

    struct State;
    explicit PendingIo(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// One device stack: the simulated USB device, the lower device object and the driver's
// framework device on top. Calls follow the order the PnP manager uses; each returns the
// driver's status. Not thread-safe: one test thread drives it.
class DeviceStack {
public:
    explicit DeviceStack(usb::BulkDevice& device);
    ~DeviceStack();
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

    NTSTATUS add();
    NTSTATUS prepareHardware();
    NTSTATUS d0Entry(WDF_POWER_DEVICE_STATE previousState);
    NTSTATUS d0Exit(WDF_POWER_DEVICE_STATE targetState);
    NTSTATUS queryStop();
    NTSTATUS queryRemove();
    void surpriseRemoval();
    NTSTATUS releaseHardware();
    // Cancels what is still queued, runs the cleanup callbacks and deletes the device.
    void remove();

    // prepareHardware then d0Entry from D3Final.
    NTSTATUS start();
    // The orderly way out: queryRemove, D0 exit to D3Final, releaseHardware, remove.
    void stopAndRemove();
    // Unplugged: surpriseRemoval, D0 exit to D3Final, releaseHardware, remove.
    void surpriseRemove();

    WDFFILEOBJECT openFile();
    // Runs the driver's file cleanup, then forgets the file.
    void cleanupFile(WDFFILEOBJECT file);

    // Buffered device I/O control as the smart-card service sends it.
    PendingIo ioctl(WDFFILEOBJECT file, ULONG code, const std::vector<UCHAR>& input,
                    ULONG outputLength);
    PendingIo read(WDFFILEOBJECT file, ULONG length);
    PendingIo write(WDFFILEOBJECT file, const std::vector<UCHAR>& data);

    WDFDEVICE device() const { return device_; }
    PDEVICE_OBJECT deviceObject() const;
    std::vector<GUID> interfaces() const;
    usb::LowerUsbDevice& lower() { return lower_; }

private:
    PendingIo send(WDFFILEOBJECT file, UCHAR major, ULONG code, const std::vector<UCHAR>& input,
                   ULONG outputLength);

    usb::LowerUsbDevice lower_;
    WDFDEVICE device_ = nullptr;
    std::vector<WDFFILEOBJECT> files_;
};

// Loads the driver: a driver object, the service key as registry path (empty: none) and the
// driver's entry point.
NTSTATUS loadDriver(DriverEntryFunction entry, std::string_view registryPath);
// Deletes the driver object and all framework objects.
void unloadDriver();

}  // namespace platform::kernel::pnp
