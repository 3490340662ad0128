// The lens-shading table's layout and decoder.
#include "chips/LSCCommands.h"

namespace ci {

std::optional<LensShadingLayout> lensShadingLayout(
    const std::array<std::uint8_t, kLensShadingStatusBytes>& status) {
    if (status[0] != 1)
        return std::nullopt;
    LensShadingLayout layout;
    layout.count = status[1] | (status[2] << 8);
    layout.valueBytes = 1 + (status[3] & 1);
    layout.addressBytes = 1 + ((status[3] >> 1) & 1);
    // With flags 3 an entry takes 4 bytes, so 128 entries fill the 512 bytes exactly and 129 are
    // refused; a count of 0 passes as an empty table.
    if (layout.dataBytes() > kLensShadingDataCapacity)
        return std::nullopt;
    return layout;
}

std::vector<LensShadingEntry> decodeLensShading(const LensShadingLayout& layout,
                                                const std::uint8_t* data) {
    std::vector<LensShadingEntry> entries;
    entries.reserve(static_cast<std::size_t>(layout.count));
    // Reads one field, low byte first, and moves data past it, so the address must be taken before
    // its value; the bytes 0x34 0x12 give 0x1234.
    auto take = [&data](int bytes) {
        const std::uint16_t value = bytes == 2 ? (data[0] | (data[1] << 8)) : data[0];
        data += bytes;
        return value;
    };
    for (int i = 0; i < layout.count; ++i) {
        const std::uint16_t reg = take(layout.addressBytes);
        entries.push_back({reg, take(layout.valueBytes)});
    }
    return entries;
}

}  // namespace ci
