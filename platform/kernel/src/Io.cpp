// IRP stack handling, completion walk and cancellation.
#include "kernel/Io.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Driver-context word 3 of IRPs the I/O manager owns and frees at the end of completion.
PVOID const kIoManagerOwned = reinterpret_cast<PVOID>(0x10);

// Broken stack use ends the process here, because carrying on would read or write outside the
// stack array.
[[noreturn]] void ioFault(const char* what) {
    std::fprintf(stderr, "kernel I/O: %s\n", what);
    std::abort();
}

// Cancellation adds a reason to run and never removes one: a cancelled IRP whose routine asked
// only for errors still runs it if the status is an error.
bool shouldInvoke(const PIRP irp, UCHAR control) {
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL) != 0)
        return true;
    if (NT_SUCCESS(irp->IoStatus.Status))
        return (control & SL_INVOKE_ON_SUCCESS) != 0;
    return (control & SL_INVOKE_ON_ERROR) != 0;
}

// The I/O manager's last step once no driver holds the IRP any more.
void finishIrp(PIRP irp) {
    // The status goes out before the event is set, so a waiter that wakes finds it filled in.
    if (irp->UserIosb != nullptr)
        *irp->UserIosb = irp->IoStatus;
    // Read before the free below, since the event is still needed once the IRP is gone.
    PKEVENT event = irp->UserEvent;
    const bool owned = irp->Tail.Overlay.DriverContext[3] == kIoManagerOwned;
    if (owned)
        IoFreeIrp(irp);
    if (event != nullptr)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    // Locations count down from StackCount to 1, so at 1 there is no lower entry to hand out.
    if (irp->CurrentLocation <= 1)
        ioFault("no stack location left below the current one");
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}

void IoSetNextIrpStackLocation(PIRP irp) {
    if (irp->CurrentLocation <= 1)
        ioFault("no stack location left below the current one");
    --irp->CurrentLocation;
    --irp->Tail.Overlay.CurrentStackLocation;
}

// Undoes one step down, so the next IofCallDriver lands on the same location again and the lower
// driver gets its parameters and completion routine unchanged.
void IoSkipCurrentIrpStackLocation(PIRP irp) {
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copied routine belongs to the driver above. Left in both locations, it would run twice
    // during completion.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

void IoMarkIrpPending(PIRP irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                            BOOLEAN invokeOnCancel) {
    // The routine is stored in the lower driver's location, so it runs when the walk leaves that
    // location. Set it after IoCopyCurrentIrpStackLocationToNext, which clears these fields.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

// The atomic exchange hands a given routine to one caller only, which settles a race between
// completion and IoCancelIrp.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
    return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
    if (stackSize < 1)
        return nullptr;
    auto* irp = new IRP{};
    irp->Stack = new IO_STACK_LOCATION[static_cast<std::size_t>(stackSize)]{};
    irp->StackCount = stackSize;
    // Starts one above the top location. With stackSize 2 this is 3 and the pointer is Stack + 2,
    // past the end; the first IofCallDriver moves them to 2 and Stack + 1.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + stackSize;
    return irp;
}

void IoFreeIrp(PIRP irp) {
    delete[] irp->Stack;
    delete irp;
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    irp->RequestorMode = KernelMode;
    // Makes finishIrp free the IRP, so the caller must neither free it nor touch it after
    // completion.
    irp->Tail.Overlay.DriverContext[3] = kIoManagerOwned;
    // The request is written to the top location, which becomes current when the caller passes the
    // IRP to IofCallDriver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Recorded for later use: completion passes it to this driver's routine, and IoCancelIrp to
    // the cancel routine.
    location->DeviceObject = deviceObject;
    const PDRIVER_DISPATCH dispatch =
        deviceObject->DriverObject->MajorFunction[location->MajorFunction];
    if (dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        // Completion may free the IRP, so the status is returned as a constant and not read back.
        IofCompleteRequest(irp, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(deviceObject, irp);
}

void IofCompleteRequest(PIRP irp, CHAR) {
    // From here on IoCancelIrp finds no routine and returns FALSE.
    IoSetCancelRoutine(irp, nullptr);
    // Climbs from the current location to the top. With StackCount 2 and both drivers called, it
    // handles 1, then 2, and stops at 3.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        // Saved because the location is wiped before the routine runs.
        const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        const UCHAR control = location->Control;
        *location = IO_STACK_LOCATION{};
        // Moving up first lets the routine see its own driver's location as current, and lets a
        // later IofCompleteRequest resume above the finished one.
        IoSkipCurrentIrpStackLocation(irp);
        // Null when the routine was set by whoever allocated the IRP, who has no location of its
        // own.
        PDEVICE_OBJECT upper = irp->CurrentLocation <= irp->StackCount
                                   ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                   : nullptr;
        if (routine != nullptr && shouldInvoke(irp, control)) {
            // The routine has taken the IRP back and may have freed it, so nothing here may touch
            // it again.
            if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // Passes the pending mark up only when no routine ran; a routine that runs must do
            // this itself if PendingReturned is set.
            IoMarkIrpPending(irp);
        }
    }
    finishIrp(irp);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    // Stays set even when there is no routine to call, so shouldInvoke still sees the cancellation
    // at completion.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr)
        return FALSE;
    const PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    routine(device, irp);
    return TRUE;
}
