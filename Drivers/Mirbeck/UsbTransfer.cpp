// Bulk URBs to the lower USB device and the framed exchange of reader commands.
#include "mirbeck/UsbTransfer.h"

#include "mirbeck/CardLayer.h"
#include "mirbeck/DebugLog.h"

namespace {

constexpr UCHAR kCmdApdu = 0x41;
constexpr UCHAR kCmdPresenceCheck = 0x65;
// Reads are cut into frames of this size, and byte 0 of a frame is its number m within a block and
// byte 1 is n, which placeFirstFrame uses to tell whether more follows.
constexpr ULONG kFrameSize = 64;
constexpr ULONG kFrameData = 62;    // bytes 2..63 of a further frame
constexpr ULONG kPacketData = 60;   // new command bytes per continuation packet
constexpr ULONG kCountLimit = 100;  // empties or frames: the reader is stuck
constexpr int kMaxRestarts = 3;

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays valid until
// SubmitUrb completes it a second time. The event is set only if the IRP was pended, because
// otherwise nobody waits on it.
NTSTATUS UrbCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    if (Irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG transferTimeoutMs(PDEVICE_OBJECT DeviceObject) {
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    if (active.MaxResponseDelayMs != 0)
        return active.MaxResponseDelayMs;
    // With no configured delay, the limit is three times FwtUs, turned from microseconds into
    // milliseconds: 500000 gives 1500.
    return 3 * WorkingRecord(DeviceObject)->FwtUs / 1000;
}

NTSTATUS bulkTransfer(PDEVICE_OBJECT DeviceObject, PURB Urb, bool in, PUCHAR Buffer, ULONG Length,
                      PULONG Transferred) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    // The same URB serves every transfer of an exchange, so the fields of the last one are wiped
    // first.
    RtlZeroMemory(Urb, sizeof(URB));
    UsbBuildInterruptOrBulkTransferRequest(
        Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
        in ? extension->BulkInPipe : extension->BulkOutPipe, Buffer, nullptr, Length,
        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
    const NTSTATUS status = SubmitUrb(DeviceObject, Urb);
    *Transferred = NT_SUCCESS(status) ? Urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    return status;
}

LONGLONG elapsedMs(ULONGLONG since) {
    // Interrupt time counts 100 ns units and does not jump when the system clock is set.
    return static_cast<LONGLONG>((KeQueryInterruptTime() - since) / 10000);
}

// Running state of one answer. Signed so that the block arithmetic can be checked.
struct Assembly {
    // Offset in the reply where the current block starts. It moves on only when frame 1 closes the
    // block, and at the end it is the reply length.
    LONG acc = 0;
    // Highest frame number seen in the current block, which tells placeFirstFrame how many frames
    // the block had.
    LONG max = 0;
    ULONG frames = 0;
    ULONG empties = 0;
    LONG lastFrameNumber = 0;
    bool done = false;
    bool timedOut = false;
    bool restart = false;
};

enum class FrameResult { Next, NeedPacket, End };

struct Exchange {
    PDEVICE_OBJECT device;
    PURB urb;
    const UCHAR* command;
    ULONG commandLength;
    PUCHAR reply;
    ULONG capacity;
    // Limit on the time since the last packet or keep-alive. It is separate from the timeout
    // SubmitUrb puts on a single transfer.
    ULONG timeoutMs;
    ULONG dataOffset = 2;  // first command byte of the last packet sent
    ULONGLONG start = 0;
    NTSTATUS status = STATUS_SUCCESS;
    bool zeroLength = false;  // the reply length is forced to 0
    Assembly a;
};

FrameResult failWithoutData(Exchange& x, NTSTATUS status) {
    x.status = status;
    x.zeroLength = true;
    return FrameResult::End;
}

// Places a further frame of a block (m >= 2).
FrameResult placeFurtherFrame(Exchange& x, const UCHAR* frame) {
    const LONG m = frame[0];
    const LONG n = frame[1];
    // The flag is set before the range check, so runExchange sends the command again even if the
    // frame does not fit.
    if (m > 9)
        x.a.restart = true;
    // The shift of 2 matches what placeFirstFrame will copy: 60 bytes when n >= 2, otherwise 64.
    // With acc 0, frame 2 therefore lands at 60 or 64, and frame 3 goes 62 bytes later.
    const LONG destination = x.a.acc + (m - 1) * static_cast<LONG>(kFrameData) + (n >= 2 ? -2 : 2);
    if (destination < 0 ||
        destination + static_cast<LONG>(kFrameData) > static_cast<LONG>(x.capacity))
        return failWithoutData(x, STATUS_BUFFER_TOO_SMALL);
    RtlCopyMemory(x.reply + destination, frame + 2, kFrameData);
    ++x.a.frames;
    return FrameResult::Next;
}

// Places the first frame of a block (m == 1) and closes the block.
FrameResult placeFirstFrame(Exchange& x, const UCHAR* frame) {
    // Frame 1 has to come last in its block, since it moves acc and clears max, on which the
    // placing of the other frames depends.
    const LONG n = frame[1];
    if (frame[2] == 0xFA && frame[3] == 0x00) {
        x.start = KeQueryInterruptTime();  // keep-alive
        return FrameResult::Next;
    }
    // For a presence check these values are taken as data; for other commands the frame is skipped
    // and reading goes on.
    if (x.command[0] != kCmdPresenceCheck && (frame[2] == 0xAA || frame[2] == 0xAB))
        return FrameResult::Next;
    const ULONG copyLength = n >= 2 ? 60 : kFrameSize;
    const UCHAR* source = n >= 2 ? frame + 4 : frame;
    if (x.a.acc < 0 || x.a.acc + static_cast<LONG>(copyLength) > static_cast<LONG>(x.capacity))
        return failWithoutData(x, STATUS_BUFFER_TOO_SMALL);
    RtlCopyMemory(x.reply + x.a.acc, source, copyLength);
    if (x.command[0] == kCmdApdu) {
        // The length is a single byte, so 0 stands for 256.
        const LONG length = frame[3] == 0 ? 256 : frame[3];
        // frame[3] gives only the low part of the raw size, so 256 is added for every four frames
        // before the last, and the two leading bytes of each frame after the first are taken off.
        // With acc 0, max 5, n 0 and frame[3] 64, this is 2 + 256 - 10 + 64 = 312, which equals 64
        // + 4 * 62.
        x.a.acc = x.a.acc + 2 + 256 * ((x.a.max - 1) / 4) - 2 * x.a.max - (n >= 2 ? 4 : 0) + length;
    } else {
        x.a.acc = static_cast<LONG>(kFrameData);
    }
    // The new offset rests on a length byte sent by the reader, not on the bytes copied, so it
    // needs its own check against the capacity.
    if (x.a.acc < 0 || x.a.acc > static_cast<LONG>(x.capacity))
        return failWithoutData(x, STATUS_BUFFER_TOO_SMALL);
    x.a.max = 0;
    GetReaderExtension(x.device)->LastReplyLength = static_cast<ULONG>(x.a.acc);
    if (n == 0)
        x.a.done = true;
    else
        ++x.a.frames;
    return FrameResult::Next;
}

FrameResult inspectFrame(Exchange& x, const UCHAR* frame) {
    // Frames starting with 0xFF are signals and must be handled before byte 0 is read as a frame
    // number.
    if (frame[0] == 0xFF && (frame[1] == 0xFF || frame[1] == 0xF0 || frame[1] == 0xF8)) {
        if (x.capacity >= kFrameSize)
            RtlCopyMemory(x.reply, frame, kFrameSize);
        return failWithoutData(x, frame[10] == 1 ? STATUS_CRC_ERROR : STATUS_NO_MEDIA);
    }
    if (frame[0] == 0xFF && (frame[1] == 0xAA || frame[1] == 0xAB))
        return FrameResult::NeedPacket;
    // A closing frame 01 00 is accepted even after the limit, so an answer that is complete but
    // late is not thrown away.
    if (!(frame[0] == 0x01 && frame[1] == 0x00) && elapsedMs(x.start) > x.timeoutMs) {
        x.a.timedOut = true;
        return FrameResult::End;
    }
    const LONG m = frame[0];
    x.a.lastFrameNumber = m;
    if (m > x.a.max)
        x.a.max = m;
    if (m >= 2)
        return placeFurtherFrame(x, frame);
    if (m == 1)
        return placeFirstFrame(x, frame);
    // Before any block is closed, frame number 0 means nothing has arrived yet; after that it ends
    // the answer.
    if (x.a.acc == 0)
        ++x.a.empties;
    else
        x.a.done = true;
    return FrameResult::Next;
}

NTSTATUS sendPacket(Exchange& x, const UCHAR* packet) {
    ULONG transferred = 0;
    DebugLog(1, "wrBuf", packet, x.commandLength < kPacketSize ? x.commandLength : kPacketSize);
    return bulkTransfer(x.device, x.urb, false, const_cast<PUCHAR>(packet), kPacketSize,
                        &transferred);
}

// The continuation packet the reader asked for with FF AA; false when nothing is left to send.
bool nextPacket(Exchange& x, UCHAR* packet) {
    // Each packet carries up to 62 bytes but the offset advances by 60, so neighbours share two
    // bytes. For a 130-byte command the first continuation starts at 62 with 68 left and is marked
    // 0xFF, the second starts at 122 and is marked 8, and a third request returns false.
    x.dataOffset += kPacketData;
    if (x.dataOffset >= x.commandLength)
        return false;
    const ULONG remaining = x.commandLength - x.dataOffset;
    RtlZeroMemory(packet, kPacketSize);
    packet[0] = x.command[0];
    packet[1] = remaining <= kFrameData ? static_cast<UCHAR>(remaining) : 0xFF;
    RtlCopyMemory(packet + 2, x.command + x.dataOffset,
                  remaining < kFrameData ? remaining : kFrameData);
    return true;
}

bool countsExhausted(const Exchange& x) {
    return x.a.empties >= kCountLimit || x.a.frames >= kCountLimit;
}

// Reads and inspects frames until the answer is complete or the exchange ends.
void collectAnswer(Exchange& x) {
    UCHAR in[kInReadSize];
    RtlZeroMemory(x.reply, x.capacity);
    x.start = KeQueryInterruptTime();
    for (;;) {
        // Zeroed before every read: only what this read brought is inspected.
        RtlZeroMemory(in, sizeof(in));
        ULONG transferred = 0;
        x.status = bulkTransfer(x.device, x.urb, true, in, kInReadSize, &transferred);
        if (!NT_SUCCESS(x.status))
            return;
        DebugLog(4, "rdBuf", in, kInReadSize);
        // A read that brought no whole frame counts as an empty frame, with its look at the
        // clock: a reader that keeps answering with nothing must not hold the exchange, and
        // every caller behind it, for ever.
        if (transferred < kFrameSize) {
            static const UCHAR kEmptyFrame[kFrameSize] = {};
            if (inspectFrame(x, kEmptyFrame) == FrameResult::End || x.a.done || countsExhausted(x))
                return;
            continue;
        }
        // A trailing piece shorter than a frame is ignored.
        for (ULONG offset = 0; offset + kFrameSize <= transferred; offset += kFrameSize) {
            const FrameResult result = inspectFrame(x, in + offset);
            if (result == FrameResult::End || x.a.done || countsExhausted(x))
                return;
            if (result == FrameResult::NeedPacket) {
                UCHAR packet[kPacketSize];
                if (!nextPacket(x, packet)) {
                    x.status = STATUS_UNSUCCESSFUL;
                    return;
                }
                x.status = sendPacket(x, packet);
                if (!NT_SUCCESS(x.status))
                    return;
                // The answer is awaited afresh after each packet: the reply is cleared, the clock
                // restarts and the rest of this read is dropped. The counters in the Assembly
                // carry on, so the limits still cover the whole attempt.
                RtlZeroMemory(x.reply, x.capacity);
                x.start = KeQueryInterruptTime();
                break;
            }
        }
    }
}

// Turns the collected state into status and length. The cast loses nothing, because acc is checked
// against a capacity that itself came from a USHORT.
void finishAnswer(Exchange& x, PUSHORT ReplyLength) {
    if (x.a.empties >= kCountLimit || x.a.timedOut)
        x.status = STATUS_UNSUCCESSFUL;
    *ReplyLength = x.zeroLength ? 0 : static_cast<USHORT>(x.a.acc);
    if (x.capacity >= 2) {
        const ULONG count =
            x.a.frames > 0 ? x.a.frames - 1 : static_cast<ULONG>(x.a.lastFrameNumber);
        // The count, low byte first, overwrites the first two reply bytes, even those of a copied
        // error frame.
        x.reply[0] = static_cast<UCHAR>(count & 0xFF);
        x.reply[1] = static_cast<UCHAR>((count >> 8) & 0xFF);
    }
    if (GetDeviceExtension(x.device)->ReaderInfo.FirmwareMajor < 5 && x.commandLength >= 4 &&
        !x.zeroLength)
        SecureMessagingFixUp(x.device, x.command, x.reply, ReplyLength);
    // Checked last, so that hitting the frame limit overrides both the status and any length the
    // fix-up has set.
    if (x.a.frames >= kCountLimit) {
        *ReplyLength = 0;
        x.status = STATUS_TIMEOUT;
    }
}

NTSTATUS runExchange(Exchange& x, PUSHORT ReplyLength) {
    for (int restarts = 0;; ++restarts) {
        UCHAR packet[kPacketSize] = {};
        RtlCopyMemory(packet, x.command,
                      x.commandLength < kPacketSize ? x.commandLength : kPacketSize);
        // 0xFF in byte 1 announces that more packets follow, as in nextPacket.
        if (x.commandLength > kPacketSize)
            packet[1] = 0xFF;
        x.dataOffset = 2;
        // Each attempt starts with fresh counters and offsets, or the restart flag of the last one
        // would still be set.
        x.a = Assembly{};
        x.zeroLength = false;
        x.status = sendPacket(x, packet);
        if (!NT_SUCCESS(x.status)) {
            *ReplyLength = 0;
            return x.status;
        }
        // No answer is read for this command; a successful send is the whole exchange.
        if (x.command[0] == 0x20) {
            *ReplyLength = 0;
            return STATUS_SUCCESS;
        }
        collectAnswer(x);
        finishAnswer(x, ReplyLength);
        if (!x.a.restart)
            return x.status;
        // A frame number beyond 9 means the reader lost the block; ask again from scratch.
        if (restarts + 1 >= kMaxRestarts) {
            *ReplyLength = 0;
            return STATUS_UNSUCCESSFUL;
        }
    }
}

}  // namespace

NTSTATUS SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    if (GetDeviceState(DeviceObject) != DeviceStateWorking)
        return STATUS_DEVICE_REMOVED;
    LARGE_INTEGER timeout;
    // A negative value makes the timeout relative, in units of 100 ns.
    timeout.QuadPart = -static_cast<LONGLONG>(transferTimeoutMs(DeviceObject)) * 10000;

    // The event and ioStatus live on this stack, so the function must not return while the IRP is
    // still in flight.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, extension->LowerDeviceObject,
                                      nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The USB stack expects the URB pointer in Argument1 of the next stack location for this
    // IOCTL.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(irp, UrbCompletion, &event, TRUE, TRUE, TRUE);

    NTSTATUS status = IofCallDriver(extension->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        PVOID objects[2] = {&extension->RemovedEvent, &event};
        const NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, &timeout, nullptr);
        // Index 1 is the transfer's own event; anything else is device removal or a timeout. The
        // IRP is then cancelled and waited for without limit, since the lower driver may still use
        // the URB and buffer. If it had just finished, the event is already set and the wait ends
        // at once.
        if (wait != STATUS_WAIT_0 + 1) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        // Once the IRP was pended, the URB status below decides the result, including that of a
        // cancelled transfer.
        status = STATUS_SUCCESS;
    }
    const USBD_STATUS usbdStatus = Urb->UrbHeader.Status;
    // Resumes the completion that UrbCompletion halted and gives the IRP back to the I/O manager,
    // so it must not be touched afterwards.
    IofCompleteRequest(irp, 0);
    if (!NT_SUCCESS(status))
        return status;
    return USBD_ERROR(usbdStatus) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// On entry *ReplyLength is the capacity of Reply, and after the exchange it is the number of bytes
// returned. The function blocks on a mutex and on USB transfers, so it must be called below
// DISPATCH_LEVEL.
NTSTATUS ReaderExchange(PDEVICE_OBJECT DeviceObject, const UCHAR* Command, ULONG CommandLength,
                        PUCHAR Reply, PUSHORT ReplyLength) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    if (GetDeviceState(DeviceObject) != DeviceStateWorking)
        return STATUS_DEVICE_REMOVED;
    if (CommandLength == 0 || CommandLength > kExchangeBufferSize)
        return STATUS_INVALID_PARAMETER;
    // Held across all packets, reads and restarts, so that frames of two commands cannot mix and
    // LastReplyLength belongs to one exchange.
    KeWaitForSingleObject(&extension->ExchangeMutex, Executive, KernelMode, FALSE, nullptr);
    GetReaderExtension(DeviceObject)->LastReplyLength = 0;
    auto* urb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), MIRBECK_POOL_TAG));
    NTSTATUS status = STATUS_NO_MEMORY;
    if (urb == nullptr) {
        *ReplyLength = 0;
    } else {
        Exchange x{};
        x.device = DeviceObject;
        x.urb = urb;
        x.command = Command;
        x.commandLength = CommandLength;
        x.reply = Reply;
        // Must be read before runExchange, which overwrites *ReplyLength with the result.
        x.capacity = *ReplyLength;
        const UCHAR code = Command[0];
        x.timeoutMs = code == kCmdApdu ? 16000 : code == kCmdPresenceCheck ? 6000 : 2000;
        status = runExchange(x, ReplyLength);
        ExFreePoolWithTag(urb, MIRBECK_POOL_TAG);
    }
    KeReleaseMutex(&extension->ExchangeMutex, FALSE);
    return status;
}
