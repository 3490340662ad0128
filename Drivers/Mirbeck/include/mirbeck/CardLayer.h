// Reader commands of the card layer: reset, identification, activation of type A and B
// cards, ATR building and bit-rate selection.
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

NTSTATUS ActivateA(PDEVICE_OBJECT DeviceObject);
NTSTATUS ActivateB(PDEVICE_OBJECT DeviceObject);
NTSTATUS WakeA(PDEVICE_OBJECT DeviceObject);
NTSTATUS WakeB(PDEVICE_OBJECT DeviceObject);
// Anticollision and select of every cascade level.
NTSTATUS CmdAC(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdRats(PDEVICE_OBJECT DeviceObject);
// From the ATS in the reply buffer; STATUS_UNRECOGNIZED_MEDIA for an ATS that does not hold
// together.
NTSTATUS BuildAtrTypeA(PDEVICE_OBJECT DeviceObject);
// From the ATQB in the reply buffer.
NTSTATUS CmdATSPasceB(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdPpsA(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdAttribB(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdDeselect(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdHalt(PDEVICE_OBJECT DeviceObject);
NTSTATUS CmdPresenceCheck(PDEVICE_OBJECT DeviceObject);
NTSTATUS SelectBitRate(PDEVICE_OBJECT DeviceObject);
NTSTATUS DetectTypeA(PDEVICE_OBJECT DeviceObject);
NTSTATUS DetectTypeB(PDEVICE_OBJECT DeviceObject);

// Parameter byte of PPS and ATTRIB for the working record.
UCHAR BitRateParameter(PDEVICE_OBJECT DeviceObject);
// Memory size of a Mifare card from its ATQA (little-endian), 0 for anything else.
ULONG MifareMemorySize(const UCHAR* Atq);
inline constexpr ULONG kMifareKeys = 40;         // one six-byte key A per sector
inline constexpr ULONG kMifareDumpHeader = 260;  // 256 read flags and the byte count
// Blocks a dump reads for the working card (ATQA byte 0: 0x02 4K, 0x04 1K, 0x44 Ultralight),
// 0 for any other card.
ULONG MifareBlockCount(PDEVICE_OBJECT DeviceObject);
// Output bytes a dump of that many blocks writes.
ULONG MifareDumpSize(PDEVICE_OBJECT DeviceObject);
// Reads the card: flags at 0.., the byte count at 256, the data at 260. Keys holds
// kMifareKeys keys. An output shorter than MifareDumpSize gives STATUS_BUFFER_TOO_SMALL and
// is left untouched.
NTSTATUS MifareDump(PDEVICE_OBJECT DeviceObject, const UCHAR* Keys, PUCHAR Out, ULONG OutLength);

// Length of a secure-messaging answer from its data objects (87 or 85, 99, 8E) plus the status
// word; 0xFFFF when an object would pass the Available bytes.
USHORT CalculationLengthPacket(const UCHAR* Data, ULONG Available);
// Older firmware puts two stray bytes into secure-messaging READ BINARY answers at the card's
// frame size; this removes them. Only inside the reply.
void SecureMessagingFixUp(PDEVICE_OBJECT DeviceObject, const UCHAR* Command, PUCHAR Reply,
                          PUSHORT ReplyLength);

// Frame waiting time for an FWI or SFGI; 15, reserved, is read as ISO/IEC 14443-4 says.
ULONG FrameTimeUs(UCHAR Index, bool GuardTime);
