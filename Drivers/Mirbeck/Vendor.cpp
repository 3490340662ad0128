// Vendor commands: the interpreter and its command table, the escape request, the vendor I/O
// controls of the smart-card library and the installed user event.
#include "mirbeck/Vendor.h"

#include <cstring>

#include "mirbeck/CardLayer.h"
#include "mirbeck/DebugLog.h"
#include "mirbeck/Detection.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/VendorEscape.h"

namespace {

// A marker rather than a length: VendorIoctlInt replaces it with the result of variableOutput
// before it compares buffer sizes.
constexpr ULONG kVariable = 0xFFFFFFFF;
constexpr PCSTR kAnswerLabel = "VendorIoctlInt: ANSWER";

struct CommandSize {
    ULONG input;
    ULONG output;  // kVariable: depends on the card or the log
};

// Gives the least input and output a command needs; longer buffers pass as well. An unknown number
// returns false and leaves *size untouched, so a new command needs an entry here as well as a case
// in cardInfo or runCommand.
bool lookUp(ULONG command, CommandSize* size) {
    switch (command) {
        case 1:
        case 2:
        case 3:
        case 8:
        case 127:
            *size = {0, kVariable};
            return true;
        case 4:
        case 5:
        case 6:
        case 7:
        case 9:
        case 10:
        case 113:
            *size = {0, 1};
            return true;
        case 11:
        case 109:
        case 111:
        case 116:
        case 117:
        case 119:
        case 124:
        case 125:
            *size = {0, 4};
            return true;
        case 100:
            *size = {0, 2};
            return true;
        case 102:
        case 114:
            *size = {1, 0};
            return true;
        case 103:
        case 110:
        case 112:
        case 115:
        case 118:
        case 126:
            *size = {4, 0};
            return true;
        case 107:
            *size = {0, sizeof(PARAMETER_BLOCK)};
            return true;
        case 108:
            *size = {sizeof(PARAMETER_BLOCK), 0};
            return true;
        // Forty keys of six bytes make 240 bytes of input. The output depends on the card, so
        // MifareDump checks it.
        case 120:
            *size = {kMifareKeys * 6, kVariable};
            return true;
        case 122:
        case 123:
            *size = {0, 0};
            return true;
        default:
            return false;
    }
}

// Lengths come from the caller's snapshot, the same record cardInfo copies from. A card with a
// UidLength of 7 makes command 8 ask for seven output bytes.
ULONG variableOutput(const CARD_RECORD& card, ULONG command) {
    switch (command) {
        case 1:
        case 2:
            return card.AtqLength;
        case 3:
            return card.SakLength;
        case 8:
            return card.UidLength;
        default:
            return 0;  // 120 and 127 check their own sizes
    }
}

// Copies byte by byte because the request data need not be aligned for a ULONG. The value is taken
// in the machine's own byte order, and the caller must have checked that four bytes are there.
ULONG readU32(const UCHAR* input) {
    ULONG value = 0;
    RtlCopyMemory(&value, input, sizeof(value));
    return value;
}

void writeU32(PUCHAR output, ULONG value) {
    RtlCopyMemory(output, &value, sizeof(value));
}

// Runs a reader command from a vendor request while the detection thread waits.
template <typename Action>
NTSTATUS withDetectionHeld(PDEVICE_OBJECT DeviceObject, Action action) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    // The state has to be read before the pause. Detection is resumed only if it was running, so a
    // request that arrives while it is already paused leaves it paused.
    const bool wasRunning = KeReadStateEvent(&e->DetectionRunEvent) != 0;
    PauseDetectionKeepField(DeviceObject);
    // The status of the action is kept and returned after the resume, so a failed reader command
    // still lets detection go on.
    const NTSTATUS status = action();
    if (wasRunning)
        ResumeDetection(DeviceObject);
    return status;
}

// Every change to the registry block in this file goes through here. The change function runs
// under a spin lock at DISPATCH_LEVEL, so it must be short and must not wait or touch pageable
// memory. It is a plain function pointer, so the lambdas passed in cannot capture and get their
// data through input.
void changeRegistryBlock(DEVICE_EXTENSION* e, void (*change)(PARAMETER_BLOCK&, const UCHAR*),
                         const UCHAR* input) {
    KIRQL irql;
    KeAcquireSpinLock(&e->ParameterLock, &irql);
    change(e->RegistryParameters, input);
    KeReleaseSpinLock(&e->ParameterLock, irql);
    // Set after the lock is released, so a thread woken by it finds the change complete and the
    // lock free.
    KeSetEvent(&e->ParametersChangedEvent, IO_NO_INCREMENT, FALSE);
}

// Takes a whole block or nothing: one field out of range and the stored parameters stay as they
// were. Both delays accept 10 to 60000 inclusive, so 9 is refused and 10 passes.
NTSTATUS setParameterBlock(PDEVICE_OBJECT DeviceObject, const UCHAR* input) {
    PARAMETER_BLOCK block;
    RtlCopyMemory(&block, input, sizeof(block));
    if (block.Size != sizeof(PARAMETER_BLOCK) || block.CardAbsentDelay < 10 ||
        block.CardAbsentDelay > 60000 || block.MaxResponseDelayMs > 60000 ||
        block.DebugLevel > 0xFFFF || block.MaxSpeed > 3 || block.TypeScan > 3 ||
        block.CardPresentDelay < 10 || block.CardPresentDelay > 60000)
        return STATUS_UNSUCCESSFUL;
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    changeRegistryBlock(
        e,
        [](PARAMETER_BLOCK& b, const UCHAR* in) {
            // The first four bytes of the stored block are kept and everything after them is
            // replaced.
            RtlCopyMemory(reinterpret_cast<UCHAR*>(&b) + 4, in + 4, sizeof(PARAMETER_BLOCK) - 4);
        },
        input);
    // Called after changeRegistryBlock has dropped the spin lock, so it runs at the caller's own
    // IRQL again.
    WriteParameterBlock(DeviceObject);
    return STATUS_SUCCESS;
}

// Swaps the installed event for the one behind the handle; a null handle just removes it.
// UserEvent owns one object reference, taken here and dropped by the next call. If the handle
// cannot be resolved, the old event is still removed, none is installed and the error is returned.
NTSTATUS installUserEvent(PDEVICE_OBJECT DeviceObject, HANDLE handle) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    PVOID object = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (handle != nullptr)
        status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                           &object, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&e->UserEventLock, &irql);
    PKEVENT previous = e->UserEvent;
    e->UserEventHandle = handle;
    e->UserEvent = NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr;
    KeReleaseSpinLock(&e->UserEventLock, irql);
    // The old reference is dropped only after the pointer has been replaced under the lock.
    // SignalUserEvent takes its own reference under that lock, so it cannot pick up an event that
    // is already gone.
    if (previous != nullptr)
        ObDereferenceObject(previous);
    return status;
}

// Reads a Mifare card with the caller's keys while detection is paused, scanning first if no card
// is far enough along. The count is set only on success.
NTSTATUS mifareDump(PDEVICE_OBJECT DeviceObject, const UCHAR* input, PUCHAR output,
                    ULONG outputLength, PULONG count) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    // The keys arrive in the same buffer the dump is written to.
    UCHAR keys[kMifareKeys * 6];
    RtlCopyMemory(keys, input, sizeof(keys));
    PauseDetectionKeepField(DeviceObject);
    // Stays the answer when the published state is not 5 even after the scan.
    NTSTATUS status = STATUS_NO_MEDIA;
    {
        // The notification thread's scans still run: the dump keeps the reader to itself.
        const ExchangeLock lock(DeviceObject);
        // The state is read afresh before and after the scan, because ScanOnce may change the
        // published card.
        if (SnapshotPublishedCard(DeviceObject).Card.State < 5)
            ScanOnce(DeviceObject);
        if (SnapshotPublishedCard(DeviceObject).Card.State == 5) {
            // Card and size are decided here, after any scan, from the record the dump reads.
            status = MifareDump(DeviceObject, keys, output, outputLength);
            if (NT_SUCCESS(status))
                *count = MifareDumpSize(DeviceObject);
        }
        // With a nonzero PcscMode the card is given up after the attempt, whether the dump worked
        // or not: deselected if its state is at least 4, then removed from the published record.
        // This happens inside the exchange lock, before another scan can use the reader.
        if (ReadShared(&e->PcscMode) != 0) {
            if (SnapshotPublishedCard(DeviceObject).Card.State >= 4) {
                CmdDeselect(DeviceObject);
                e->ForceAbsent = 1;
            }
            ClearPublishedCard(DeviceObject);
        }
    }
    // Detection is resumed here only in mode 0; in other modes this function leaves it paused.
    if (ReadShared(&e->PcscMode) == 0)
        ResumeDetection(DeviceObject);
    return status;
}

// Answers the commands below 100. The output needs no check here, since VendorIoctlInt has
// compared it with the lengths of this same record. Commands 1 to 9 use the snapshot, while 10 and
// 11 read live state under the exchange lock.
NTSTATUS cardInfo(PDEVICE_OBJECT DeviceObject, const CARD_RECORD& card, ULONG command,
                  PUCHAR output) {
    switch (command) {
        case 1:
        case 2:
            RtlCopyMemory(output, card.Atq, card.AtqLength);
            break;
        case 3:
            RtlCopyMemory(output, card.Sak, card.SakLength);
            break;
        case 4:
            output[0] = card.Rate1Max;
            break;
        case 5:
            output[0] = card.Rate2Max;
            break;
        case 6:
            output[0] = card.Rate1;
            break;
        case 7:
            output[0] = card.Rate2;
            break;
        case 8:
            RtlCopyMemory(output, card.Uid, card.UidLength);
            break;
        case 9:
            // Any nonzero value is reported as exactly 1.
            output[0] = card.Iso14443_4 != 0 ? 1 : 0;
            break;
        case 10: {
            // Both change while a scan or an exchange runs.
            const ExchangeLock lock(DeviceObject);
            // The answer is shifted by four: a CardType of 0 is reported as 4, and 1 as 5.
            output[0] = static_cast<UCHAR>(GetDeviceExtension(DeviceObject)->CardType + 4);
            break;
        }
        case 11: {
            const ExchangeLock lock(DeviceObject);
            writeU32(output, GetReaderExtension(DeviceObject)->LastReplyLength);
            break;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

// Bytes 0 and 2 must be nonzero, bytes 1 and 3 are free: 10 00 20 00 is accepted, 00 10 20 30 is
// refused. The flag high selects bytes 4 to 7 of RfTuning instead of 0 to 3.
NTSTATUS setTuning(DEVICE_EXTENSION* e, const UCHAR* input, bool high) {
    if (input[0] == 0 || input[2] == 0)
        return STATUS_UNSUCCESSFUL;
    changeRegistryBlock(
        e,
        high ? [](PARAMETER_BLOCK& b, const UCHAR* in) { RtlCopyMemory(b.RfTuning + 4, in, 4); }
             : [](PARAMETER_BLOCK& b, const UCHAR* in) { RtlCopyMemory(b.RfTuning, in, 4); },
        input);
    return STATUS_SUCCESS;
}

// Runs a command whose buffers VendorIoctlInt has already checked against lookUp. On entry *count
// holds the fixed output size, so only 120 and 127, whose size is known later, write to it.
NTSTATUS runCommand(PDEVICE_OBJECT DeviceObject, const PUBLISHED_CARD& published, ULONG command,
                    const UCHAR* input, PUCHAR output, ULONG outputLength, PULONG count) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    if (command < 100)
        return cardInfo(DeviceObject, published.Card, command, output);
    // Both blocks are copied whole, so an answer cannot mix old and new fields. Commands 107, 109
    // and 111 answer from the registry block, 113 and 116 from the active one. A value just set by
    // 114 or 115 may therefore not show in 113 or 116 at once.
    const PARAMETER_BLOCK registryBlock = SnapshotRegistryParameters(DeviceObject);
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    switch (command) {
        case 100:
            output[0] = e->ReaderInfo.FirmwareMajor;
            output[1] = e->ReaderInfo.FirmwareMinor;
            return STATUS_SUCCESS;
        case 102:
            SetPcscMode(DeviceObject, input[0]);
            return STATUS_SUCCESS;
        case 103: {
            const ULONG value = readU32(input);
            // All ones asks for a reader reset and is not stored as a mode.
            if (value == 0xFFFFFFFF)
                return withDetectionHeld(DeviceObject,
                                         [&] { return CmdReaderReset(DeviceObject); });
            // The mode is stored before the event is set, so the woken thread finds the new value.
            // It stays stored even when no thread is running and the command fails.
            WriteShared(&e->NotificationMode, value);
            if (!NotificationThreadRunning(DeviceObject))
                return STATUS_UNSUCCESSFUL;
            KeSetEvent(&e->NotificationTriggerEvent, IO_NO_INCREMENT, FALSE);
            return STATUS_SUCCESS;
        }
        case 107:
            RtlCopyMemory(output, &registryBlock, sizeof(registryBlock));
            return STATUS_SUCCESS;
        case 108:
            return setParameterBlock(DeviceObject, input);
        case 109:
            RtlCopyMemory(output, registryBlock.RfTuning, 4);
            return STATUS_SUCCESS;
        case 110:
            return setTuning(e, input, false);
        case 111:
            RtlCopyMemory(output, registryBlock.RfTuning + 4, 4);
            return STATUS_SUCCESS;
        case 112:
            return setTuning(e, input, true);
        case 113:
            output[0] = static_cast<UCHAR>(active.MaxSpeed);
            return STATUS_SUCCESS;
        case 114:
            changeRegistryBlock(
                e, [](PARAMETER_BLOCK& b, const UCHAR* in) { b.MaxSpeed = in[0]; }, input);
            return STATUS_SUCCESS;
        case 115:
            changeRegistryBlock(
                e, [](PARAMETER_BLOCK& b, const UCHAR* in) { b.SupportMifare = readU32(in); },
                input);
            return STATUS_SUCCESS;
        case 116:
            writeU32(output, active.SupportMifare);
            return STATUS_SUCCESS;
        case 117:
            writeU32(output, MifareMemorySize(published.Card.Atq));
            return STATUS_SUCCESS;
        case 118:
            // The handle arrives as 32 bits and is widened with zeros on a 64-bit system. Zero
            // removes the installed event.
            return installUserEvent(
                DeviceObject, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(readU32(input))));
        case 119:
            writeU32(output, published.MifareFound);
            return STATUS_SUCCESS;
        case 120:
            return mifareDump(DeviceObject, input, output, outputLength, count);
        case 122:
            return STATUS_SUCCESS;
        case 123:
            // Reads the mode first, then applies what PcscMode holds afterwards.
            ReadPcscMode(DeviceObject);
            SetPcscMode(DeviceObject, ReadShared(&e->PcscMode));
            return STATUS_SUCCESS;
        case 124:
            RtlCopyMemory(output, e->ReaderInfo.Serial, 4);
            return STATUS_SUCCESS;
        case 125:
            writeU32(output, kIdentificationValue);
            return STATUS_SUCCESS;
        case 126:
            DebugLogSwitch(readU32(input));
            return STATUS_SUCCESS;
        case 127:
            // The log's own text, dumped back into the emptied log at more than three bytes a
            // byte, would fill it from a read of a third of it on and crowd out everything
            // logged after: its size stands for it, entered with the read itself.
            return DebugLogTakeNoting(output, outputLength, count, kAnswerLabel);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS readerName(PDEVICE_OBJECT DeviceObject, PUCHAR output, ULONG outputLength, PULONG count) {
    const VENDOR_ATTR& attr = GetDeviceExtension(DeviceObject)->SmartcardExtension.VendorAttr;
    // Both names, a space after each, and one character for the unit: names of 3 and 2 bytes give
    // 3 + 1 + 2 + 2 = 8. No terminating zero is written, so the caller must rely on the count.
    const ULONG length = attr.VendorName.Length + 1 + attr.IfdType.Length + 2;
    if (output == nullptr || outputLength < length)
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR p = output;
    RtlCopyMemory(p, attr.VendorName.Buffer, attr.VendorName.Length);
    p += attr.VendorName.Length;
    *p++ = ' ';
    RtlCopyMemory(p, attr.IfdType.Buffer, attr.IfdType.Length);
    p += attr.IfdType.Length;
    *p++ = ' ';
    *p = static_cast<UCHAR>('0' + attr.UnitNo);
    *count = length;
    return STATUS_SUCCESS;
}

NTSTATUS vendorControl(PDEVICE_OBJECT DeviceObject, ULONG code, const UCHAR* input,
                       ULONG inputLength, PUCHAR output, ULONG outputLength, PULONG count) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    switch (code) {
        case IOCTL_READER_NAME:
            return readerName(DeviceObject, output, outputLength, count);
        case IOCTL_ENTER_RAW_MODE:
            // Both threads are stopped before the card is marked absent, so no scan of theirs can
            // change the state again behind it.
            StopNotificationThread(DeviceObject);
            StopDetectionThread(DeviceObject);
            SetCardState(DeviceObject, SCARD_ABSENT);
            WriteDeviceMode(DeviceObject, 1);
            return STATUS_SUCCESS;
        case IOCTL_LEAVE_RAW_MODE:
            // The mode is written before the restart, so it stays 0 even if the restart fails and
            // its status is returned.
            WriteDeviceMode(DeviceObject, 0);
            return withDetectionHeld(DeviceObject, [&] { return CmdReaderRestart(DeviceObject); });
        case IOCTL_GET_DEVICE_MODE:
            if (output == nullptr || outputLength < 1)
                return STATUS_BUFFER_TOO_SMALL;
            output[0] = static_cast<UCHAR>(e->DeviceMode);
            *count = 1;
            return STATUS_SUCCESS;
        case IOCTL_RESTART_READER:
            if (input == nullptr || inputLength < 4)
                return STATUS_BUFFER_TOO_SMALL;
            // The caller must send the agreed value, so a stray call with other data does not
            // restart the reader.
            if (readU32(input) != kRestartGuard)
                return STATUS_UNSUCCESSFUL;
            return withDetectionHeld(DeviceObject, [&] { return CmdReaderRestart(DeviceObject); });
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

// Shared path of direct vendor controls and escape requests: card check, table lookup, buffer
// check, then the command. *Count stays 0 on every failure.
NTSTATUS VendorIoctlInt(PDEVICE_OBJECT DeviceObject, ULONG Command, const UCHAR* Input,
                        ULONG InputLength, PUCHAR Output, ULONG OutputLength, PULONG Count) {
    *Count = 0;
    // One card for the whole command: sizes, check and answer come from the same record.
    const PUBLISHED_CARD published = SnapshotPublishedCard(DeviceObject);
    // This comes before the lookup: without a card, an unknown number such as 50 gives
    // STATUS_NO_MEDIA, with one STATUS_INVALID_DEVICE_REQUEST. A nonzero MifareFound counts as a
    // card even when the card state is below SCARD_PRESENT.
    if (Command < 100 && GetCardState(DeviceObject) < SCARD_PRESENT && published.MifareFound == 0)
        return STATUS_NO_MEDIA;
    CommandSize size{};
    if (!lookUp(Command, &size))
        return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG output =
        size.output == kVariable ? variableOutput(published.Card, Command) : size.output;
    // Null pointers are refused only where bytes are needed, so commands without data can be sent
    // with no buffers.
    if ((output > 0 && (Output == nullptr || OutputLength < output)) ||
        (size.input > 0 && (Input == nullptr || InputLength < size.input)))
        return STATUS_BUFFER_TOO_SMALL;
    if (Input != nullptr && InputLength > 0)
        DebugLog(1, "VendorIoctlInt: Data IN", Input, InputLength);
    ULONG count = output;
    const NTSTATUS status =
        runCommand(DeviceObject, published, Command, Input, Output, OutputLength, &count);
    if (!NT_SUCCESS(status))
        return status;
    *Count = count;
    // Command 127 has already noted its answer in the log while reading it.
    if (count > 0 && Command != 127)
        DebugLog(1, kAnswerLabel, Output, count);
    return status;
}

NTSTATUS VendorEscape(PDEVICE_OBJECT DeviceObject, const UCHAR* Input, ULONG InputLength,
                      PUCHAR Output, ULONG OutputLength, PULONG Count) {
    *Count = 0;
    ParsedVendorEscape parsed{};
    const NTSTATUS status = ParseVendorEscape(Input, InputLength, &parsed);
    if (!NT_SUCCESS(status))
        return status;
    // Input and output share one buffer; the data moves out of the way of the answer first.
    UCHAR data[255];
    // Without data a null pointer is passed on, and a command that needs input then fails with
    // STATUS_BUFFER_TOO_SMALL.
    if (parsed.DataLength > 0)
        RtlCopyMemory(data, parsed.Data, parsed.DataLength);
    return VendorIoctlInt(DeviceObject, parsed.Command, parsed.DataLength > 0 ? data : nullptr,
                          parsed.DataLength, Output, OutputLength, Count);
}

// Entry for the smart-card library's vendor requests. Escape requests carry their command number
// in the data; other codes carry it in the control code itself.
NTSTATUS ReaderVendorIoctl(PSMARTCARD_EXTENSION SmartcardExtension) {
    PDEVICE_OBJECT device = DeviceObjectOf(SmartcardExtension);
    const ULONG code = SmartcardExtension->MajorIoControlCode;
    PULONG count = SmartcardExtension->IoRequest.Information;
    *count = 0;
    // In device mode 1 only entering and leaving raw mode get through, and the escape request is
    // refused too.
    if (GetDeviceExtension(device)->DeviceMode == 1 && code != IOCTL_ENTER_RAW_MODE &&
        code != IOCTL_LEAVE_RAW_MODE)
        return STATUS_INVALID_DEVICE_REQUEST;
    const UCHAR* input = SmartcardExtension->IoRequest.RequestBuffer;
    const ULONG inputLength = SmartcardExtension->IoRequest.RequestBufferLength;
    PUCHAR output = SmartcardExtension->IoRequest.ReplyBuffer;
    const ULONG outputLength = SmartcardExtension->IoRequest.ReplyBufferLength;
    if (code == IOCTL_VENDOR_ESCAPE)
        return VendorEscape(device, input, inputLength, output, outputLength, count);
    // Bits 2 to 13 of a Windows control code hold the function number: 0x190 in the low bits gives
    // 100. Numbers from 2048 up are matched by their full code, lower ones are the command number.
    const ULONG function = (code >> 2) & 0x0FFF;
    if (function >= 2048)
        return vendorControl(device, code, input, inputLength, output, outputLength, count);
    return VendorIoctlInt(device, function, input, inputLength, output, outputLength, count);
}

// The extra reference keeps the event alive once the lock is released, even if installUserEvent
// replaces it before KeSetEvent runs.
void SignalUserEvent(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&e->UserEventLock, &irql);
    PKEVENT event = e->UserEvent;
    if (event != nullptr)
        ObReferenceObject(event);
    KeReleaseSpinLock(&e->UserEventLock, irql);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(event);
    }
}

// With a null handle installUserEvent only drops the held reference, so calling this again or with
// no event installed does nothing more.
void ReleaseUserEvent(PDEVICE_OBJECT DeviceObject) {
    installUserEvent(DeviceObject, nullptr);
}
