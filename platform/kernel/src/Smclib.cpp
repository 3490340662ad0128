// The smart-card library: buffers, I/O-control dispatch to the reader functions, raw copies.
#include "kernel/Smclib.h"

#include <atomic>
#include <mutex>

#include "kernel/Pool.h"
#include "kernel/Rtl.h"

namespace {

// Stands in for the smart-card class library between a reader driver and its callers.
// SmartcardInitialize must come first, as it creates the locks and buffers that the rest uses.
// SmartcardDeviceControl then loads a request into the extension, dispatch answers it or calls one
// of the driver's reader functions, and the request is completed unless it stays pending. A mutex
// lets one request at a time use the extension, while a spin lock guards the card state. The raw
// copy functions move data between the request's buffer and the extension's own.
constexpr ULONG kSmclibTag = ('S' << 24) | ('C' << 16) | ('L' << 8) | 'B';

std::atomic<ULONG> gDebugLevel{0};
// Counts SmartcardExit calls until reset, so that tests can check how often a driver made them.
std::atomic<std::size_t> gExitCalls{0};

std::mutex gHookMutex;  // guards gParkingHook
platform::kernel::smclib::ParkingHook gParkingHook;

// Returns a copy, so the hook runs without gHookMutex held and may itself call setParkingHook.
platform::kernel::smclib::ParkingHook parkingHook() {
    std::scoped_lock lock(gHookMutex);
    return gParkingHook;
}

// Runs one of the driver's functions under the extension's mutex. During a device control this
// thread already owns it; a kernel mutex can be taken again by its owner, and each wait is paired
// with a release. A function the driver left null gives STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS callReaderFunction(PSMARTCARD_EXTENSION extension, READER_FUNCTION_INDEX index) {
    const PREADER_FUNCTION function = extension->ReaderFunction[index];
    if (function == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    KeWaitForSingleObject(&extension->OsData->Mutex, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = function(extension);
    KeReleaseMutex(&extension->OsData->Mutex, FALSE);
    return status;
}

// The card state, read under the lock the driver changes it under.
ULONG cardState(PSMARTCARD_EXTENSION extension) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    const ULONG state = extension->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    return state;
}

// Parks the request for the reader's tracking function unless the state already holds. The
// slot is cleared with atomic exchanges outside the lock as well (cancel, file cleanup).
NTSTATUS trackCard(PSMARTCARD_EXTENSION extension, PIRP irp, bool wantPresent) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    const ULONG state = extension->ReaderCapabilities.CurrentState;
    // The states are ordered, so a comparison covers several: a powered or negotiated card also
    // counts as present, and an unknown state counts as absent.
    const bool holds = wantPresent ? state >= SCARD_PRESENT : state <= SCARD_ABSENT;
    PVOID expected = nullptr;
    // The slot is tried only when the state does not hold yet, and taken only if it is empty, so a
    // second tracking request is told the device is busy. Test and parking share one hold of the
    // spin lock; otherwise the driver could change the state in between and find no request to
    // complete.
    const bool busy =
        !holds && !__atomic_compare_exchange_n(
                      reinterpret_cast<PVOID*>(&extension->OsData->NotificationIrp), &expected,
                      static_cast<PVOID>(irp), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    if (holds)
        return STATUS_SUCCESS;
    if (busy)
        return STATUS_DEVICE_BUSY;
    // The request is parked but the reader does not track it yet. The hook lets a test act in this
    // gap, and it runs after the spin lock is released.
    if (const auto hook = parkingHook())
        hook(extension, irp);
    return callReaderFunction(extension, RDF_CARD_TRACKING);
}

// Replies with the whole value or nothing: a reply buffer that is too short gives
// STATUS_BUFFER_TOO_SMALL and no partial copy. Information is set only on success.
NTSTATUS copyAttribute(PSMARTCARD_EXTENSION extension, const void* data, ULONG length) {
    if (extension->IoRequest.ReplyBufferLength < length)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(extension->IoRequest.ReplyBuffer, data, length);
    *extension->IoRequest.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS getAttribute(PSMARTCARD_EXTENSION extension) {
    if (extension->IoRequest.RequestBufferLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    // The identifier is copied out first, because the reply is written over the same system
    // buffer.
    ULONG id = 0;
    RtlCopyMemory(&id, extension->IoRequest.RequestBuffer, sizeof(id));
    switch (id) {
        case SCARD_ATTR_VENDOR_NAME:
            return copyAttribute(extension, extension->VendorAttr.VendorName.Buffer,
                                 extension->VendorAttr.VendorName.Length);
        case SCARD_ATTR_VENDOR_IFD_TYPE:
            return copyAttribute(extension, extension->VendorAttr.IfdType.Buffer,
                                 extension->VendorAttr.IfdType.Length);
        case SCARD_ATTR_DEVICE_UNIT:
            return copyAttribute(extension, &extension->VendorAttr.UnitNo, sizeof(ULONG));
        case SCARD_ATTR_ATR_STRING:
            return copyAttribute(extension, extension->CardCapabilities.ATR.Buffer,
                                 extension->CardCapabilities.ATR.Length);
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
            return copyAttribute(extension, &extension->CardCapabilities.Protocol.Selected,
                                 sizeof(ULONG));
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// The first ULONG of the input is the minor code. It is left in the extension, where the reader
// function called next finds it.
NTSTATUS readMinorCode(PSMARTCARD_EXTENSION extension) {
    if (extension->IoRequest.RequestBufferLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&extension->MinorIoControlCode, extension->IoRequest.RequestBuffer,
                  sizeof(ULONG));
    return STATUS_SUCCESS;
}

// The returned status decides the request's fate in SmartcardDeviceControl: STATUS_PENDING leaves
// it open, anything else completes it.
NTSTATUS dispatch(PSMARTCARD_EXTENSION extension, PIRP irp, ULONG code) {
    switch (code) {
        case IOCTL_SMARTCARD_IS_PRESENT:
            return trackCard(extension, irp, true);
        case IOCTL_SMARTCARD_IS_ABSENT:
            return trackCard(extension, irp, false);
        case IOCTL_SMARTCARD_GET_STATE: {
            const ULONG state = cardState(extension);
            return copyAttribute(extension, &state, sizeof(state));
        }
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            return getAttribute(extension);
        case IOCTL_SMARTCARD_POWER: {
            // Input that is too short is refused before the reader function runs, so the driver
            // does not act on the minor code of an earlier request.
            const NTSTATUS status = readMinorCode(extension);
            return NT_SUCCESS(status) ? callReaderFunction(extension, RDF_CARD_POWER) : status;
        }
        case IOCTL_SMARTCARD_SET_PROTOCOL: {
            const NTSTATUS status = readMinorCode(extension);
            return NT_SUCCESS(status) ? callReaderFunction(extension, RDF_SET_PROTOCOL) : status;
        }
        case IOCTL_SMARTCARD_TRANSMIT: {
            const ULONG state = cardState(extension);
            if (state <= SCARD_ABSENT)
                return STATUS_NO_MEDIA;
            // APDUs only go to a card with a negotiated protocol, as on Windows.
            if (state != SCARD_SPECIFIC)
                return STATUS_INVALID_DEVICE_STATE;
            return callReaderFunction(extension, RDF_TRANSMIT);
        }
        default:
            // Bits 2 to 13 of a control code hold the function number, and those from 2048 up are
            // the vendor's. Function 2050 sits in the code as 0x2008; shifted right by two it is
            // 0x802 again and goes to the vendor function.
            if (((code >> 2) & 0x0FFF) >= 2048)
                return callReaderFunction(extension, RDF_IOCTL_VENDOR);
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

// The driver must have set Version and both BufferSize fields. Either all three blocks are
// allocated and attached, or none is kept and the extension is left as it was.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION extension) {
    if (extension->Version < SMCLIB_VERSION || extension->SmartcardRequest.BufferSize == 0 ||
        extension->SmartcardReply.BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    auto* osData = static_cast<POS_DEP_DATA>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(OS_DEP_DATA), kSmclibTag));
    auto* request = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, extension->SmartcardRequest.BufferSize, kSmclibTag));
    auto* reply = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, extension->SmartcardReply.BufferSize, kSmclibTag));
    // All three allocations are tried before this one check, so a single loop can give back
    // whichever succeeded.
    if (osData == nullptr || request == nullptr || reply == nullptr) {
        for (PVOID block :
             {static_cast<PVOID>(osData), static_cast<PVOID>(request), static_cast<PVOID>(reply)}) {
            if (block != nullptr)
                ExFreePoolWithTag(block, kSmclibTag);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory arrives filled with a pattern, not zeros. NotificationIrp must start as null, or
    // trackCard would find the slot taken; the locks are set up after the clearing, which would
    // wipe them.
    RtlZeroMemory(osData, sizeof(OS_DEP_DATA));
    KeInitializeSpinLock(&osData->SpinLock);
    KeInitializeMutex(&osData->Mutex, 0);
    extension->OsData = osData;
    extension->SmartcardRequest.Buffer = request;
    extension->SmartcardRequest.BufferLength = 0;
    extension->SmartcardReply.Buffer = reply;
    extension->SmartcardReply.BufferLength = 0;
    return STATUS_SUCCESS;
}

// Frees what SmartcardInitialize attached. The mutex lives in OsData, so no request may still be
// running. The pointers are cleared, so another call frees nothing, though it is counted.
void SmartcardExit(PSMARTCARD_EXTENSION extension) {
    ++gExitCalls;
    if (extension->OsData != nullptr)
        ExFreePoolWithTag(extension->OsData, kSmclibTag);
    if (extension->SmartcardRequest.Buffer != nullptr)
        ExFreePoolWithTag(extension->SmartcardRequest.Buffer, kSmclibTag);
    if (extension->SmartcardReply.Buffer != nullptr)
        ExFreePoolWithTag(extension->SmartcardReply.Buffer, kSmclibTag);
    extension->OsData = nullptr;
    extension->SmartcardRequest.Buffer = nullptr;
    extension->SmartcardReply.Buffer = nullptr;
}

// Carries one request from the IRP through dispatch to completion. The extension must be
// initialized, as the mutex, the current IRP and the byte count are all in OsData.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION extension, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // One request at a time: the I/O fields of the extension belong to it until it is done.
    KeWaitForSingleObject(&extension->OsData->Mutex, Executive, KernelMode, FALSE, nullptr);
    // Buffered I/O: request and reply share the one system buffer.
    extension->IoRequest.RequestBuffer = buffer;
    extension->IoRequest.RequestBufferLength =
        location->Parameters.DeviceIoControl.InputBufferLength;
    extension->IoRequest.ReplyBuffer = buffer;
    extension->IoRequest.ReplyBufferLength =
        location->Parameters.DeviceIoControl.OutputBufferLength;
    // Cleared for each request, so a reader function that writes no count reports 0 bytes rather
    // than the previous request's.
    extension->OsData->Information = 0;
    extension->IoRequest.Information = &extension->OsData->Information;
    extension->MajorIoControlCode = code;
    extension->OsData->CurrentIrp = irp;
    const NTSTATUS status = dispatch(extension, irp, code);
    extension->OsData->CurrentIrp = nullptr;
    // Read before the mutex is released, as the next request resets the field.
    const ULONG information = extension->OsData->Information;
    KeReleaseMutex(&extension->OsData->Mutex, FALSE);
    // A pending request is completed by the driver, possibly before this point, so the IRP must
    // not be touched any more.
    if (status == STATUS_PENDING)
        return status;
    irp->IoStatus.Status = status;
    // A failed request reports no bytes, even if a reader function had already set a count.
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, 0);
    return status;
}

// Copies the caller's input unchanged into the driver's request buffer. BufferSize is the capacity
// and BufferLength the part in use; input above the capacity is refused before anything is copied.
NTSTATUS SmartcardRawRequest(PSMARTCARD_EXTENSION extension) {
    const ULONG length = extension->IoRequest.RequestBufferLength;
    if (length > extension->SmartcardRequest.BufferSize)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(extension->SmartcardRequest.Buffer, extension->IoRequest.RequestBuffer, length);
    extension->SmartcardRequest.BufferLength = length;
    return STATUS_SUCCESS;
}

// Copies back what the driver placed in the reply buffer. BufferLength must fit both that buffer
// and the caller's; a longer reply is refused whole.
NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION extension) {
    const ULONG length = extension->SmartcardReply.BufferLength;
    if (length > extension->SmartcardReply.BufferSize ||
        length > extension->IoRequest.ReplyBufferLength)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(extension->IoRequest.ReplyBuffer, extension->SmartcardReply.Buffer, length);
    *extension->IoRequest.Information = length;
    return STATUS_SUCCESS;
}

// Protocols from the TD bytes of the ATR: T=0 unless a TD names another.
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION extension) {
    const auto& atr = extension->CardCapabilities.ATR;
    if (atr.Length < 2)
        return STATUS_UNRECOGNIZED_MEDIA;
    ULONG protocols = 0;
    // The high half of the second ATR byte tells which interface bytes follow: its lower three
    // bits stand for TA, TB and TC, and bit 8 for a TD, whose own high half describes the next
    // group.
    UCHAR y = atr.Buffer[1] >> 4;
    ULONG position = 2;
    while (true) {
        const ULONG interfaceBytes = ((y & 1) + ((y >> 1) & 1) + ((y >> 2) & 1));
        position += interfaceBytes;
        // Ends when no TD is announced or the ATR is too short to hold it. Each round consumes a
        // TD, so the walk cannot run past Length.
        if ((y & 8) == 0 || position >= atr.Length)
            break;
        const UCHAR td = atr.Buffer[position++];
        // For 3B 80 80 01 01 the first TD, 80, sets bit 0 for T=0 and announces another; the
        // second, 01, sets bit 1 for T=1 and ends the chain, so both protocols are supported.
        protocols |= 1u << (td & 0x0F);
        y = td >> 4;
    }
    extension->CardCapabilities.Protocol.Supported =
        protocols == 0 ? SCARD_PROTOCOL_T0 : (protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    return STATUS_SUCCESS;
}

void SmartcardSetDebugLevel(ULONG debugLevel) {
    gDebugLevel = debugLevel;
}

ULONG SmartcardGetDebugLevel() {
    return gDebugLevel;
}

namespace platform::kernel::smclib {

std::size_t exitCalls() {
    return gExitCalls;
}

void reset() {
    gExitCalls = 0;
    gDebugLevel = 0;
    setParkingHook(nullptr);
}

// Replaces the hook for later requests; null turns it off. A request that has already fetched its
// copy still runs the old one.
void setParkingHook(ParkingHook hook) {
    std::scoped_lock lock(gHookMutex);
    gParkingHook = std::move(hook);
}

}  // namespace platform::kernel::smclib
