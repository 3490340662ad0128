// Reader commands of the card layer.
#pragma once

#include "mirbeck/Driver.h"

inline constexpr UCHAR kCmdReaderRestart = 0x20;
inline constexpr UCHAR kCmdReaderReset = 0x3F;

void ClearCardRecord(CARD_RECORD* Record);
// Field off; skipped while the field is already off.
NTSTATUS CmdReaderReset(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdReaderRestart(PDEVICE_OBJECT DeviceObject);
// Two resets 500 ms apart; version, serial and features come from the second reply, whose
// status is returned.
NTSTATUS ReaderIdentify(PDEVICE_OBJECT DeviceObject);
