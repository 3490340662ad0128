// The vendor escape request that carries a vendor command to the RFID reader through
// SCardControl. The smart-card reader driver parses the same bytes.
#pragma once

#include <platform/win32.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace rfupdate {

// SCARD_CTL_CODE(3500) with the Windows encoding.
inline constexpr DWORD IOCTL_VENDOR_ESCAPE = 0x003136B0;

// Six ASCII letters and 0xFF; the driver checks for exactly these bytes.
inline constexpr std::array<std::uint8_t, 7> kVendorSignature = {'T', 'A', 'R', 'V',
                                                                 'I', 'K', 0xFF};

enum class VendorCommand : std::uint8_t {
    GetFirmwareVersion = 100,
    ReadSerial = 124,
    WriteSerial = 245,
    EnterMassStorage = 247,
    EnterDfu = 249,
};

// The fixed head of the request; the data bytes follow it.
struct VendorEscapeRequest {
    std::uint8_t signature[7];
    std::uint8_t command;     // a VendorCommand
    std::uint8_t unused[2];   // not read by the driver; sent as zeros
    std::uint8_t dataLength;  // n, the number of data bytes that follow
};
static_assert(sizeof(VendorEscapeRequest) == 11);
static_assert(offsetof(VendorEscapeRequest, command) == 7);
static_assert(offsetof(VendorEscapeRequest, unused) == 8);
static_assert(offsetof(VendorEscapeRequest, dataLength) == 10);
static_assert(std::is_trivially_copyable_v<VendorEscapeRequest>);

inline constexpr std::size_t kMaxEscapeData = 255;

// The request bytes (11 + data size). Data beyond kMaxEscapeData cannot be described by the
// length byte: std::length_error.
std::vector<std::uint8_t> makeVendorEscapeRequest(VendorCommand command,
                                                  const std::vector<std::uint8_t>& data = {});

}  // namespace rfupdate
