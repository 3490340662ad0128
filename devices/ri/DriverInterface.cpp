// Byte layouts of the older driver's records.
#include "ri/DriverInterface.h"

namespace ri {

namespace {

// Stores value low byte first whatever the host's byte order: 0x1234 at 2 gives out[2] = 0x34 and
// out[3] = 0x12. Both at and at + 1 must lie below N, as operator[] need not check.
template <std::size_t N>
void putWord(std::array<std::uint8_t, N>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::array<std::uint8_t, VendorRequestRecord::kSize> VendorRequestRecord::encode() const {
    // The braces zero the array, so a byte that no field covers goes out as 0.
    std::array<std::uint8_t, kSize> out{};
    out[kRequestAt] = request;
    putWord(out, kValueAt, value);
    putWord(out, kIndexAt, index);
    putWord(out, kLengthAt, length);
    out[kDirectionAt] = direction;
    out[kDataAt] = data;
    return out;
}

std::array<std::uint8_t, ControlTransferRecord::kSize> ControlTransferRecord::encode() const {
    std::array<std::uint8_t, kSize> out{};
    out[kDirectionAt] = direction;
    out[kRequestTypeAt] = requestType;
    out[kRecipientAt] = recipient;
    out[kRequestAt] = request;
    putWord(out, kValueAt, value);
    putWord(out, kIndexAt, index);
    return out;
}

// Reads six bytes, each word low byte first; the caller must supply at least that many.
DriverVersionRecord DriverVersionRecord::decode(const std::uint8_t* bytes) {
    const auto word = [bytes](std::size_t at) {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    };
    return DriverVersionRecord{word(0), word(2), word(4)};
}

// Writes the same six bytes decode reads, so a decoded record encodes back unchanged.
void DriverVersionRecord::encode(std::uint8_t* bytes) const {
    const std::uint16_t words[3] = {major, minor, third};
    for (std::size_t i = 0; i < 3; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    }
}

}  // namespace ri
