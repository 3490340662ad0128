// The PnP harness: device stacks, their PnP and power callbacks, files and I/O requests.
#include "kernel/PnpHarness.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "WdfDeviceObjects.h"

namespace platform::kernel::pnp {

// Plays the PnP manager and the I/O manager for a WDF driver inside one process: it runs the
// driver's entry point, has it add a device and then calls the callbacks that device registered.
// loadDriver comes before add, and add must have produced a device before the other DeviceStack
// calls, which work through device_. Each request travels as an IRP whose result lands in a state
// shared by the caller's PendingIo and the completion routine. Completion and cancel settle under
// the state's mutex which of them frees the IRP.
struct PendingIo::State {
    KEVENT done;
    IO_STATUS_BLOCK status{};
    std::vector<UCHAR> buffer;  // the system buffer, shared by input and output
    std::mutex mutex;           // guards the fields below
    PIRP irp = nullptr;         // until completion, or until the last cancel after it
    bool finished = false;
    int cancelling = 0;  // cancels under way; the IRP stays while one runs
};

bool PendingIo::completed() const {
    return KeReadStateEvent(&state_->done) != 0;
}

// Blocks until requestCompleted sets the event. It is a notification event and stays set, so a
// second wait returns at once with the same result. The status is read without the mutex because
// it is written before the event is set.
IoResult PendingIo::wait() {
    KeWaitForSingleObject(&state_->done, Executive, KernelMode, FALSE, nullptr);
    IoResult result;
    result.status = state_->status.Status;
    result.information = state_->status.Information;
    // Information is whatever the driver reported, so it is capped by the buffer: 100 reported on
    // a 64-byte buffer yields 64 bytes of output.
    const std::size_t count = std::min<std::size_t>(result.information, state_->buffer.size());
    result.output.assign(state_->buffer.begin(), state_->buffer.begin() + count);
    return result;
}

// The IRP may complete, and would be freed, while the cancel runs: it is kept until then, as
// the I/O manager keeps a thread's IRPs while it cancels them.
void PendingIo::cancel() {
    PIRP irp = nullptr;
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->finished)
            return;
        // Counting the cancel under the lock pins the IRP: a completion that runs from here on
        // sees a nonzero count and leaves the freeing to cancel.
        ++state_->cancelling;
        irp = state_->irp;
    }
    // Called without the mutex, since the driver's cancel routine may complete the IRP on this
    // thread, and requestCompleted takes the same mutex.
    IoCancelIrp(irp);
    bool release = false;
    {
        std::scoped_lock lock(state_->mutex);
        // Only the last cancel to end frees, and only once the request has finished. With two
        // cancels under way on a finished request, the first takes the count from 2 to 1 and
        // leaves, the second takes it to 0 and frees.
        release = --state_->cancelling == 0 && state_->finished && state_->irp != nullptr;
        if (release)
            state_->irp = nullptr;
    }
    if (release)
        IoFreeIrp(irp);
}

namespace {

struct DriverState {
    DRIVER_OBJECT driverObject{};
    std::u16string registryPath;
};

// The one static instance gives the DRIVER_OBJECT the same address through every load, so pointers
// the driver keeps to it stay valid after the entry point returns.
DriverState& driverState() {
    static DriverState state;
    return state;
}

}  // namespace

NTSTATUS loadDriver(DriverEntryFunction entry, std::string_view registryPath) {
    DriverState& state = driverState();
    // A blank driver object keeps the device list and entries of an earlier load out of this one.
    state.driverObject = DRIVER_OBJECT{};
    state.registryPath = detail::toU16(registryPath);
    UNICODE_STRING path{};
    if (!registryPath.empty()) {
        path.Buffer = state.registryPath.data();
        // UNICODE_STRING lengths count bytes, not characters: a path of 10 units gives 20. An
        // empty path leaves the buffer null and both lengths 0.
        path.Length = static_cast<USHORT>(state.registryPath.size() * sizeof(WCHAR));
        path.MaximumLength = path.Length;
    }
    return entry(&state.driverObject, &path);
}

void unloadDriver() {
    wdf::unloadDriver();
}

DeviceStack::DeviceStack(usb::BulkDevice& device) : lower_(device) {}

// Deletes a device that is still there, but runs no power or release callbacks; a test that wants
// those calls stopAndRemove or surpriseRemove first.
DeviceStack::~DeviceStack() {
    if (device_ != nullptr)
        remove();
}

// Runs the driver's device-add callback and finds the device it created by watching the head of
// the driver's device list. Fails with STATUS_INVALID_DEVICE_STATE when no driver with such a
// callback is loaded.
NTSTATUS DeviceStack::add() {
    WDFDRIVER driver = WdfGetDriver();
    if (driver == nullptr || driver->config.EvtDriverDeviceAdd == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->lower = &lower_;
    PWDFDEVICE_INIT raw = init.get();
    const PDEVICE_OBJECT before = driver->driverObject->DeviceObject;
    const NTSTATUS status = driver->config.EvtDriverDeviceAdd(driver, raw);
    const PDEVICE_OBJECT after = driver->driverObject->DeviceObject;
    // A new device becomes the head of the list, so an unchanged head means the callback created
    // none and device_ stays null.
    if (after != before)
        device_ = detail::deviceOfWdm(after);
    // A callback may fail after it created its device; that device is taken down here so that a
    // failed add leaves none behind.
    if (!NT_SUCCESS(status) && device_ != nullptr)
        remove();
    return status;
}

PDEVICE_OBJECT DeviceStack::deviceObject() const {
    return &device_->wdm;
}

// A callback the driver did not register counts as success, here and in the power and query calls
// below. Both resource lists are passed as null.
NTSTATUS DeviceStack::prepareHardware() {
    auto callback = device_->init.pnp.EvtDevicePrepareHardware;
    return callback == nullptr ? STATUS_SUCCESS : callback(device_, nullptr, nullptr);
}

NTSTATUS DeviceStack::d0Entry(WDF_POWER_DEVICE_STATE previousState) {
    auto callback = device_->init.pnp.EvtDeviceD0Entry;
    return callback == nullptr ? STATUS_SUCCESS : callback(device_, previousState);
}

NTSTATUS DeviceStack::d0Exit(WDF_POWER_DEVICE_STATE targetState) {
    auto callback = device_->init.pnp.EvtDeviceD0Exit;
    return callback == nullptr ? STATUS_SUCCESS : callback(device_, targetState);
}

NTSTATUS DeviceStack::queryStop() {
    auto callback = device_->init.pnp.EvtDeviceQueryStop;
    return callback == nullptr ? STATUS_SUCCESS : callback(device_);
}

NTSTATUS DeviceStack::queryRemove() {
    auto callback = device_->init.pnp.EvtDeviceQueryRemove;
    return callback == nullptr ? STATUS_SUCCESS : callback(device_);
}

void DeviceStack::surpriseRemoval() {
    if (auto callback = device_->init.pnp.EvtDeviceSurpriseRemoval)
        callback(device_);
}

NTSTATUS DeviceStack::releaseHardware() {
    auto callback = device_->init.pnp.EvtDeviceReleaseHardware;
    return callback == nullptr ? STATUS_SUCCESS : callback(device_, nullptr);
}

// Closes the files, purges the queues, unlinks the device from its driver and deletes it, in that
// order, because file cleanup and the purge still need the device. device_ ends null, which keeps
// the destructor from removing it again.
void DeviceStack::remove() {
    // Walks a copy, as cleanupFile erases each file from files_ and would invalidate the loop's
    // iterators.
    for (WDFFILEOBJECT file : std::vector<WDFFILEOBJECT>(files_))
        cleanupFile(file);
    detail::purgeQueues(device_);
    PDEVICE_OBJECT wdm = &device_->wdm;
    PDRIVER_OBJECT driverObject = wdm->DriverObject;
    // Walks the links rather than the devices, so unlinking the head and unlinking a later device
    // are the same assignment.
    for (PDEVICE_OBJECT* link = &driverObject->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice) {
        if (*link == wdm) {
            *link = wdm->NextDevice;
            break;
        }
    }
    detail::deleteObject(device_);
    device_ = nullptr;
}

NTSTATUS DeviceStack::start() {
    const NTSTATUS status = prepareHardware();
    if (!NT_SUCCESS(status))
        return status;
    return d0Entry(WdfPowerDeviceD3Final);
}

// Runs the orderly removal sequence to its end whatever the callbacks return; a refused query does
// not stop it.
void DeviceStack::stopAndRemove() {
    queryRemove();
    d0Exit(WdfPowerDeviceD3Final);
    releaseHardware();
    remove();
}

// Differs from stopAndRemove in its first step: the driver is told that the device is gone instead
// of being asked.
void DeviceStack::surpriseRemove() {
    surpriseRemoval();
    d0Exit(WdfPowerDeviceD3Final);
    releaseHardware();
    remove();
}

// The file is entered in two places: the device's map, keyed by the address of the embedded
// FILE_OBJECT that send puts into the IRP, and files_, from which remove closes what is still
// open.
WDFFILEOBJECT DeviceStack::openFile() {
    auto* file = new WDFFILEOBJECT__{};
    detail::applyAttributes(*file, file, nullptr);
    detail::registerObject(file, file);
    file->device = device_;
    file->file.DeviceObject = &device_->wdm;
    {
        std::scoped_lock lock(device_->mutex);
        device_->files[&file->file] = file;
    }
    files_.push_back(file);
    return file;
}

// The driver's callback runs first, while the file is still in the device's map. The file is
// deleted at the end, so the handle must not be used afterwards.
void DeviceStack::cleanupFile(WDFFILEOBJECT file) {
    if (auto callback = device_->init.file.EvtFileCleanup)
        callback(file);
    {
        std::scoped_lock lock(device_->mutex);
        device_->files.erase(&file->file);
    }
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
    detail::deleteObject(file);
}

namespace {

// The I/O manager's end of a request: keeps the result, frees the IRP unless a cancel still
// holds it, then signals the waiter. Context: a heap copy of the request's state pointer.
NTSTATUS requestCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // Takes over the heap copy made in send. It keeps the state alive until this function returns,
    // even if the caller has dropped its PendingIo.
    std::unique_ptr<std::shared_ptr<PendingIo::State>> holder(
        static_cast<std::shared_ptr<PendingIo::State>*>(context));
    PendingIo::State& state = **holder;
    bool release = false;
    {
        std::scoped_lock lock(state.mutex);
        state.status = irp->IoStatus;
        state.finished = true;
        release = state.cancelling == 0;
        if (release)
            state.irp = nullptr;
    }
    if (release)
        IoFreeIrp(irp);
    // Set last, once the result is stored and the IRP's fate decided, because a waiter may go on
    // at once.
    KeSetEvent(&state.done, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from processing the IRP further; it may already be freed here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Builds the IRP, hands it to the driver and returns without waiting; the request may already be
// complete by then.
PendingIo DeviceStack::send(WDFFILEOBJECT file, UCHAR major, ULONG code,
                            const std::vector<UCHAR>& input, ULONG outputLength) {
    auto state = std::make_shared<PendingIo::State>();
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    // One buffer serves both directions, so it takes the larger size: 5 bytes of input and 64 of
    // output give 64 bytes, the input in front and zeros behind.
    state->buffer.assign(std::max<std::size_t>(input.size(), outputLength), 0);
    std::copy(input.begin(), input.end(), state->buffer.begin());
    // One stack location more than the device needs: the top one is the I/O manager's own,
    // whose completion routine sees the request end.
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(device_->wdm.StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    IoSetCompletionRoutine(irp, requestCompleted, new std::shared_ptr<PendingIo::State>(state),
                           TRUE, TRUE, TRUE);
    irp->RequestorMode = UserMode;
    irp->AssociatedIrp.SystemBuffer = state->buffer.empty() ? nullptr : state->buffer.data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file == nullptr ? nullptr : &file->file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    if (major == IRP_MJ_READ)
        next->Parameters.Read.Length = outputLength;
    else if (major == IRP_MJ_WRITE)
        next->Parameters.Write.Length = static_cast<ULONG>(input.size());
    irp->Tail.Overlay.OriginalFileObject = next->FileObject;
    {
        // Stored before the IRP is sent, because the driver may complete it inside the call and
        // requestCompleted then clears this pointer.
        std::scoped_lock lock(state->mutex);
        state->irp = irp;
    }
    IofCallDriver(&device_->wdm, irp);
    return PendingIo(state);
}

PendingIo DeviceStack::ioctl(WDFFILEOBJECT file, ULONG code, const std::vector<UCHAR>& input,
                             ULONG outputLength) {
    return send(file, IRP_MJ_DEVICE_CONTROL, code, input, outputLength);
}

PendingIo DeviceStack::read(WDFFILEOBJECT file, ULONG length) {
    return send(file, IRP_MJ_READ, 0, {}, length);
}

PendingIo DeviceStack::write(WDFFILEOBJECT file, const std::vector<UCHAR>& data) {
    return send(file, IRP_MJ_WRITE, 0, data, 0);
}

// Returns a copy made under the device's lock, so the caller can walk it while the driver changes
// the list.
std::vector<GUID> DeviceStack::interfaces() const {
    std::scoped_lock lock(device_->mutex);
    return device_->interfaces;
}

}  // namespace platform::kernel::pnp
