// Parsing of the vendor escape request.
#include "mirbeck/VendorEscape.h"

NTSTATUS ParseVendorEscape(const UCHAR* Input, ULONG InputLength, ParsedVendorEscape* Parsed) {
    // The length is checked first, so the subtraction further down cannot wrap below zero.
    if (Input == nullptr || InputLength < sizeof(VendorEscapeRequest))
        return STATUS_INVALID_DEVICE_REQUEST;
    // RtlCompareMemory returns the number of matching bytes, so equality means the full signature
    // size.
    if (RtlCompareMemory(Input, kVendorEscapeSignature, sizeof(kVendorEscapeSignature)) !=
        sizeof(kVendorEscapeSignature))
        return STATUS_INVALID_DEVICE_REQUEST;
    VendorEscapeRequest header;
    RtlCopyMemory(&header, Input, sizeof(header));
    // The announced data must lie inside what the caller sent.
    if (header.DataLength > InputLength - sizeof(VendorEscapeRequest))
        return STATUS_INVALID_PARAMETER;
    // Parsed is filled only after every check; Data points into Input and lives no longer than it.
    Parsed->Command = header.VendorCommand;
    Parsed->DataLength = header.DataLength;
    Parsed->Data = header.DataLength > 0 ? Input + sizeof(VendorEscapeRequest) : nullptr;
    return STATUS_SUCCESS;
}
