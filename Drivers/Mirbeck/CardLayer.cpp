// Reader reset, restart and identification.
#include "mirbeck/CardLayer.h"

#include "mirbeck/UsbTransfer.h"

namespace {

// Sends a one-byte reader command from the work area's command buffer.
NTSTATUS sendSimpleCommand(PDEVICE_OBJECT DeviceObject, UCHAR code) {
    READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
    RtlZeroMemory(reader->CommandBuffer, 2);
    reader->CommandBuffer[0] = code;
    reader->CommandLength = 1;
    reader->ReplyLength = kExchangeBufferSize;
    return ReaderExchange(DeviceObject, reader->CommandBuffer, reader->CommandLength,
                          reader->ReplyBuffer, &reader->ReplyLength);
}

bool hasPresenceCheck(UCHAR major, UCHAR minor) {
    if (major == 5)
        return minor >= 25;
    if (major == 10)
        return minor >= 15;
    return false;
}

}  // namespace

void ClearCardRecord(CARD_RECORD* Record) {
    RtlZeroMemory(Record, sizeof(CARD_RECORD));
    Record->FwtUs = kClearedFwtUs;
}

NTSTATUS CmdReaderReset(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    if (extension->FieldOff != 0)
        return STATUS_SUCCESS;
    const NTSTATUS status = sendSimpleCommand(DeviceObject, kCmdReaderReset);
    READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
    reader->CurrentRecord = kWorkingRecord;
    extension->ForceAbsent = 0;
    extension->FieldOff = 1;
    ClearCardRecord(&reader->Cards[kWorkingRecord]);
    return status;
}

NTSTATUS CmdReaderRestart(PDEVICE_OBJECT DeviceObject) {
    sendSimpleCommand(DeviceObject, kCmdReaderReset);
    return sendSimpleCommand(DeviceObject, kCmdReaderRestart);
}

NTSTATUS ReaderIdentify(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
    WorkingRecord(DeviceObject)->State = 4;
    CmdReaderReset(DeviceObject);
    // The reader needs half a second after its first reset before it answers reliably.
    LARGE_INTEGER interval;
    interval.QuadPart = -500LL * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    extension->FieldOff = 0;
    WorkingRecord(DeviceObject)->State = 4;
    const NTSTATUS status = CmdReaderReset(DeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    READER_INFO& info = extension->ReaderInfo;
    info.FirmwareMajor = reader->ReplyBuffer[2];
    info.FirmwareMinor = reader->ReplyBuffer[3];
    RtlCopyMemory(info.Serial, reader->ReplyBuffer + 6, sizeof(info.Serial));
    info.Features =
        hasPresenceCheck(info.FirmwareMajor, info.FirmwareMinor) ? kFeaturePresenceCheck : 0;
    return status;
}
