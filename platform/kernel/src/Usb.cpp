// The lower USB device: bulk URBs to a simulated device, pending transfers and their cancel.
#include "kernel/Usb.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>

struct USBD_PIPE_HANDLE__ {
    UCHAR endpointAddress;
};

namespace platform::kernel::usb {

// The device object's DeviceExtension points here, which is how the dispatch and cancel routines,
// given just a PDEVICE_OBJECT, reach the device, the lock and the pending list.
struct LowerUsbDevice::State {
    BulkDevice* device = nullptr;
    DRIVER_OBJECT driverObject{};
    DEVICE_OBJECT deviceObject{};
    std::map<UCHAR, std::unique_ptr<USBD_PIPE_HANDLE__>> pipes;
    mutable std::mutex mutex;  // guards pending and serialises calls into the device
    std::list<PIRP> pending;
};

namespace {

LowerUsbDevice::State* stateOf(PDEVICE_OBJECT deviceObject) {
    return static_cast<LowerUsbDevice::State*>(deviceObject->DeviceExtension);
}

// The URB travels in Argument1 of the current stack location, so this must not be called once the
// IRP has been completed.
_URB_BULK_OR_INTERRUPT_TRANSFER& transferOf(PIRP irp) {
    return static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)
        ->UrbBulkOrInterruptTransfer;
}

// Callers release the mutex first: completing an IRP can run code that submits the next transfer,
// and a std::mutex cannot be locked again by the thread that holds it.
void completeTransfer(PIRP irp, const TransferResult& result) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = transferOf(irp);
    t.Hdr.Status = result.status;
    t.TransferBufferLength = USBD_SUCCESS(result.status) ? result.length : 0;
    irp->IoStatus.Status = USBD_SUCCESS(result.status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, 0);
}

// The list decides who completes the IRP: it changes only under the mutex, and whichever of this
// routine and servicePending removes the IRP also completes it.
void cancelPending(PDEVICE_OBJECT deviceObject, PIRP irp) {
    LowerUsbDevice::State* state = stateOf(deviceObject);
    {
        std::scoped_lock lock(state->mutex);
        const auto it = std::find(state->pending.begin(), state->pending.end(), irp);
        if (it == state->pending.end())
            return;  // already being completed
        state->pending.erase(it);
    }
    transferOf(irp).Hdr.Status = USBD_STATUS_CANCELED;
    transferOf(irp).TransferBufferLength = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(irp, 0);
}

// Runs the transfer; false when the device left it pending.
bool tryTransferLocked(LowerUsbDevice::State& state, PIRP irp, TransferResult& result) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = transferOf(irp);
    const UCHAR endpoint = t.PipeHandle->endpointAddress;
    auto* buffer = static_cast<UCHAR*>(t.TransferBuffer);
    // Address 0x81 has the direction bit set, so the device may leave the read pending; 0x02 goes
    // to bulkOut, which finishes at once.
    if ((endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0)
        return state.device->bulkIn(endpoint, buffer, t.TransferBufferLength, result);
    result = state.device->bulkOut(endpoint, buffer, t.TransferBufferLength);
    return true;
}

NTSTATUS dispatchInternal(PDEVICE_OBJECT deviceObject, PIRP irp) {
    LowerUsbDevice::State* state = stateOf(deviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<URB*>(location->Parameters.Others.Argument1);
    // The null test on urb has to come before its header is read, and tryTransferLocked
    // dereferences PipeHandle without a test of its own.
    if (location->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
        urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
        urb->UrbBulkOrInterruptTransfer.PipeHandle == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IofCompleteRequest(irp, 0);
        return STATUS_INVALID_PARAMETER;
    }
    TransferResult result;
    {
        std::scoped_lock lock(state->mutex);
        if (!tryTransferLocked(*state, irp, result)) {
            IoMarkIrpPending(irp);
            state->pending.push_back(irp);
            // The cancel routine goes in before Cancel is tested. In the other order, a cancel
            // arriving between the two steps would find no routine to call, and the IRP would stay
            // queued.
            IoSetCancelRoutine(irp, cancelPending);
            if (!irp->Cancel)
                return STATUS_PENDING;
            // Cancelled while being queued: the cancel routine may not have seen it.
            if (IoSetCancelRoutine(irp, nullptr) == nullptr)
                return STATUS_PENDING;
            // Getting the routine back means cancelPending will not run for this IRP, so it is
            // unqueued and completed here. A null return above means the canceller has taken
            // cancelPending, which gets the mutex after this scope and does both.
            state->pending.remove(irp);
            result = TransferResult{USBD_STATUS_CANCELED, 0};
        }
    }
    const NTSTATUS status = USBD_SUCCESS(result.status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    completeTransfer(irp, result);
    return status;
}

}  // namespace

// The caller keeps ownership of device, which must outlive this object.
LowerUsbDevice::LowerUsbDevice(BulkDevice& device) : state_(std::make_unique<State>()) {
    state_->device = &device;
    state_->driverObject.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternal;
    state_->deviceObject.DriverObject = &state_->driverObject;
    state_->deviceObject.StackSize = 1;
    state_->deviceObject.DeviceExtension = state_.get();
    state_->driverObject.DeviceObject = &state_->deviceObject;
}

LowerUsbDevice::~LowerUsbDevice() = default;

PDEVICE_OBJECT LowerUsbDevice::deviceObject() {
    return &state_->deviceObject;
}

BulkDevice& LowerUsbDevice::device() {
    return *state_->device;
}

// operator[] inserts an empty entry for a new address, filled on first use, so asking for 0x81
// twice gives the same pointer.
USBD_PIPE_HANDLE LowerUsbDevice::pipeHandle(UCHAR endpointAddress) {
    std::scoped_lock lock(state_->mutex);
    auto& pipe = state_->pipes[endpointAddress];
    if (!pipe)
        pipe = std::make_unique<USBD_PIPE_HANDLE__>(USBD_PIPE_HANDLE__{endpointAddress});
    return pipe.get();
}

// Retries the pending transfers from the front of the list and collects the finished ones, so that
// they are completed after unlocking. One that is still waiting does not hold up those behind it.
void LowerUsbDevice::servicePending() {
    std::vector<std::pair<PIRP, TransferResult>> done;
    {
        std::scoped_lock lock(state_->mutex);
        for (auto it = state_->pending.begin(); it != state_->pending.end();) {
            TransferResult result;
            // When the cancel routine is already gone, the IRP stays in the list, since
            // cancelPending completes only what it finds there.
            if (tryTransferLocked(*state_, *it, result) &&
                IoSetCancelRoutine(*it, nullptr) != nullptr) {
                done.emplace_back(*it, result);
                it = state_->pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [irp, result] : done)
        completeTransfer(irp, result);
}

std::size_t LowerUsbDevice::pendingTransfers() const {
    std::scoped_lock lock(state_->mutex);
    return state_->pending.size();
}

}  // namespace platform::kernel::usb
