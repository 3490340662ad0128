// Vendor commands: the interpreter, the escape request and the vendor I/O controls.
#pragma once

#include "mirbeck/Driver.h"

inline constexpr ULONG IOCTL_READER_NAME = 0x00312194;      // SCARD_CTL_CODE(2149)
inline constexpr ULONG IOCTL_ENTER_RAW_MODE = 0x003121A0;   // SCARD_CTL_CODE(2152)
inline constexpr ULONG IOCTL_LEAVE_RAW_MODE = 0x003121A4;   // SCARD_CTL_CODE(2153)
inline constexpr ULONG IOCTL_GET_DEVICE_MODE = 0x003121A8;  // SCARD_CTL_CODE(2154)
inline constexpr ULONG IOCTL_RESTART_READER = 0x003121E4;   // SCARD_CTL_CODE(2169)
// Input of SCARD_CTL_CODE(2169) that really restarts the reader.
inline constexpr ULONG kRestartGuard = 0x5A3C9617;
// What command 125 answers.
inline constexpr ULONG kIdentificationValue = 0x4D424B01;

NTSTATUS VendorIoctlInt(PDEVICE_OBJECT DeviceObject, ULONG Command, const UCHAR* Input,
                        ULONG InputLength, PUCHAR Output, ULONG OutputLength, PULONG Count);
NTSTATUS VendorEscape(PDEVICE_OBJECT DeviceObject, const UCHAR* Input, ULONG InputLength,
                      PUCHAR Output, ULONG OutputLength, PULONG Count);
NTSTATUS ReaderVendorIoctl(PSMARTCARD_EXTENSION SmartcardExtension);

// Sets the event a vendor command installed, if any, holding a reference meanwhile.
void SignalUserEvent(PDEVICE_OBJECT DeviceObject);
// Drops the installed event at removal.
void ReleaseUserEvent(PDEVICE_OBJECT DeviceObject);
