// The vendor escape request an application sends through the smart-card service.
#pragma once

#include <kernel/Ntddk.h>

#include <cstddef>
#include <type_traits>

// SCARD_CTL_CODE(3500), the Windows value.
inline constexpr ULONG IOCTL_VENDOR_ESCAPE = 0x003136B0;

// Marks a request as ours; the firmware updater sends the same seven bytes.
inline constexpr UCHAR kVendorEscapeSignature[7] = {'T', 'A', 'R', 'V', 'I', 'K', 0xFF};

enum class VendorCommand : UCHAR {
    GetFirmwareVersion = 100,
    ReadSerial = 124,
    WriteSerial = 245,
    EnterMassStorage = 247,
    EnterDfu = 249,
};

// Fixed part of the request; n data bytes follow it.
#pragma pack(push, 1)
struct VendorEscapeRequest {
    UCHAR Signature[7];
    UCHAR VendorCommand;
    UCHAR Reserved[2];  // not read
    UCHAR DataLength;
};
#pragma pack(pop)
static_assert(sizeof(VendorEscapeRequest) == 11);
static_assert(offsetof(VendorEscapeRequest, VendorCommand) == 7);
static_assert(offsetof(VendorEscapeRequest, DataLength) == 10);
static_assert(std::is_trivially_copyable_v<VendorEscapeRequest>);

struct ParsedVendorEscape {
    UCHAR Command;
    const UCHAR* Data;  // null when DataLength is 0
    ULONG DataLength;
};

// Checks length and signature (STATUS_INVALID_DEVICE_REQUEST) and that the announced data lies
// inside the input (STATUS_INVALID_PARAMETER).
NTSTATUS ParseVendorEscape(const UCHAR* Input, ULONG InputLength, ParsedVendorEscape* Parsed);
