// The older readers' kernel driver as the family's components reach it: its interface class,
// its I/O control codes and the byte layouts of the records they carry.
#pragma once

#include <platform/win32.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace ri {

// The driver's device-interface class.
inline constexpr GUID kReaderInterfaceGuid = {
    0x3C7A1D42, 0x58E9, 0x4B06, {0x9F, 0x2D, 0xA1, 0xC4, 0xE7, 0xB3, 0xD8, 0x60}};

// Device type 0x22, any access; buffered (0) or in-direct (1). In-direct controls carry their
// data in the output buffer, whichever way it travels.
inline constexpr DWORD IOCTL_READER_GET_DEVICE_DESCRIPTOR = 0x222004;
inline constexpr DWORD IOCTL_READER_GET_CONFIG_DESCRIPTOR = 0x222008;
inline constexpr DWORD IOCTL_READER_VENDOR_REQUEST = 0x222014;
inline constexpr DWORD IOCTL_READER_RESET_PIPE = 0x222035;
inline constexpr DWORD IOCTL_READER_ABORT_PIPE = 0x22203D;
inline constexpr DWORD IOCTL_READER_SET_ALTERNATE_SETTING = 0x222040;
inline constexpr DWORD IOCTL_READER_GET_STRING_DESCRIPTOR = 0x222044;
inline constexpr DWORD IOCTL_READER_COMMAND = 0x222051;
inline constexpr DWORD IOCTL_READER_CONTROL_TRANSFER = 0x222059;
inline constexpr DWORD IOCTL_READER_RAM_DOWNLOAD = 0x22206D;
inline constexpr DWORD IOCTL_READER_DRIVER_VERSION = 0x222074;
inline constexpr DWORD IOCTL_READER_GET_INTERFACE_NAME = 0x222088;

// The command channel's limit, for the command and for the reply.
inline constexpr unsigned kMaxChannelBytes = 64;

// A vendor control request with at most one data byte (input of IOCTL_READER_VENDOR_REQUEST).
struct VendorRequestRecord {
    static constexpr std::size_t kSize = 10;
    static constexpr std::size_t kRequestAt = 0;
    static constexpr std::size_t kValueAt = 2;
    static constexpr std::size_t kIndexAt = 4;
    static constexpr std::size_t kLengthAt = 6;
    static constexpr std::size_t kDirectionAt = 8;
    static constexpr std::size_t kDataAt = 9;

    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    std::uint8_t direction = 0;  // 0 host to device
    std::uint8_t data = 0;

    // Little-endian words; the padding byte is 0.
    std::array<std::uint8_t, kSize> encode() const;
};

// A control transfer whose data travel in the output buffer (input of
// IOCTL_READER_CONTROL_TRANSFER); the output buffer's size is the transfer length.
struct ControlTransferRecord {
    static constexpr std::size_t kSize = 10;
    static constexpr std::size_t kDirectionAt = 0;
    static constexpr std::size_t kRequestTypeAt = 1;
    static constexpr std::size_t kRecipientAt = 2;
    static constexpr std::size_t kRequestAt = 4;
    static constexpr std::size_t kValueAt = 6;
    static constexpr std::size_t kIndexAt = 8;

    std::uint8_t direction = 0;    // 0 host to device, 1 device to host
    std::uint8_t requestType = 2;  // vendor
    std::uint8_t recipient = 0;    // device
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;

    // Little-endian words; reserved and padding bytes are 0.
    std::array<std::uint8_t, kSize> encode() const;
};

// The driver's version as IOCTL_READER_DRIVER_VERSION returns it: three little-endian words.
struct DriverVersionRecord {
    static constexpr std::size_t kSize = 6;

    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t third = 0;  // kept, never interpreted

    static DriverVersionRecord decode(const std::uint8_t* bytes);
    void encode(std::uint8_t* bytes) const;
};

}  // namespace ri
