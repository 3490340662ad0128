// Bulk transfers to the reader and the framed command/answer exchange on top of them.
#pragma once

#include "mirbeck/Driver.h"

inline constexpr ULONG kPacketSize = 64;
inline constexpr ULONG kInReadSize = 256;

NTSTATUS SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb);
// Sends Command and assembles the answer in Reply. ReplyLength holds the capacity on entry and
// the assembled length on return.
NTSTATUS ReaderExchange(PDEVICE_OBJECT DeviceObject, const UCHAR* Command, ULONG CommandLength,
                        PUCHAR Reply, PUSHORT ReplyLength);
