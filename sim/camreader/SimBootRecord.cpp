// The bridge's start from its boot record: header, image checksum and the ids it enumerates with.
#include "camreader/SimBootRecord.h"

#include <cstddef>

namespace sim::camreader {
namespace {

// Works out which product id a bridge would enumerate with from its boot memory, or nothing if the
// record does not fit. simBootProductId checks the signature for the bridge kind and reads the ids
// directly from a short record. For a firmware image, bootFx3Image walks the sections and verifies
// the checksum before descriptorProductId searches them.
constexpr std::uint8_t kIdsOnlyImage = 0xB2;
constexpr std::uint8_t kFirmwareImage = 0xB0;
constexpr std::uint8_t kC0Load = 0xC0;
constexpr std::size_t kDescriptorLength = 18;
constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint16_t kUsb3 = 0x0300;

// Does no bounds check; callers make sure that at + 1 is inside the memory.
std::uint16_t le16(const std::vector<std::uint8_t>& m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] | (m[at + 1] << 8));
}

std::uint32_t le32(const std::vector<std::uint8_t>& m, std::size_t at) {
    return static_cast<std::uint32_t>(le16(m, at)) | static_cast<std::uint32_t>(le16(m, at + 2))
                                                         << 16;
}

// The product id of the device descriptor for vendorId inside [begin, end), preferring USB 3.
std::optional<std::uint16_t> descriptorProductId(const std::vector<std::uint8_t>& m,
                                                 std::size_t begin, std::size_t end,
                                                 std::uint16_t vendorId) {
    std::optional<std::uint16_t> found;
    // Tries every byte offset, as the descriptor may start anywhere. The bound keeps the furthest
    // read, at + 11, inside the range.
    for (std::size_t at = begin; at + kDescriptorLength <= end; ++at) {
        if (m[at] != kDescriptorLength || m[at + 1] != kDeviceDescriptorType ||
            le16(m, at + 8) != vendorId)
            continue;
        const std::uint16_t productId = le16(m, at + 10);
        if (le16(m, at + 2) >= kUsb3)
            return productId;
        // An older descriptor is only remembered, because a USB 3 one further on takes precedence.
        if (!found)
            found = productId;
    }
    return found;
}

// Each section is a length in words, an address and the data, so a length of 4 takes 8 + 16 bytes.
// A zero length ends the list, with the checksum after its address.
std::optional<std::uint16_t> bootFx3Image(const std::vector<std::uint8_t>& m,
                                          std::uint16_t vendorId) {
    std::uint32_t sum = 0;
    std::size_t at = 4;
    const std::size_t dataBegin = at + 8;
    while (at + 8 <= m.size()) {
        // Needs 64 bits: a length of 0x40000000 words would wrap to 0 in 32 and pass for the end
        // marker.
        const std::uint64_t bytes = std::uint64_t{le32(m, at)} * 4;
        at += 8;
        if (bytes == 0) {
            // The sum covers section data only, not lengths or addresses, and wraps at 32 bits.
            if (at + 4 > m.size() || le32(m, at) != sum)
                return std::nullopt;
            return descriptorProductId(m, dataBegin, at, vendorId);
        }
        // The loop condition keeps at within the size, so the subtraction cannot wrap.
        if (bytes > m.size() - at)
            return std::nullopt;
        for (const std::size_t end = at + static_cast<std::size_t>(bytes); at < end; at += 4)
            sum += le32(m, at);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> simBootProductId(SimBridge::Kind kind,
                                              const std::vector<std::uint8_t>& memory,
                                              std::uint16_t vendorId) {
    if (kind == SimBridge::Kind::Fx2) {
        // Here the vendor id comes first, at byte 1, and the product id follows at byte 3.
        if (memory.size() < 8 || memory[0] != kC0Load || le16(memory, 1) != vendorId)
            return std::nullopt;
        return le16(memory, 3);
    }
    if (memory.size() < 8 || memory[0] != 'C' || memory[1] != 'Y')
        return std::nullopt;
    if (memory[3] == kIdsOnlyImage) {
        // This record has the opposite order: product id at byte 4, vendor id at byte 6.
        if (le16(memory, 6) != vendorId)
            return std::nullopt;
        return le16(memory, 4);
    }
    if (memory[3] == kFirmwareImage)
        return bootFx3Image(memory, vendorId);
    return std::nullopt;
}

}  // namespace sim::camreader
