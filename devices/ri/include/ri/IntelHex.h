// Intel HEX text of the older readers' bridge programs, and the record of the built-in images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace ri {

// One record of a built-in bridge program: up to 16 bytes for one RAM address. An image is an
// array of these ending with one record whose end flag is set.
struct LoaderHexRecord {
    std::uint8_t length;    // data bytes used, at most 16
    std::uint8_t pad0;      // 0
    std::uint16_t address;  // bridge RAM address of data[0]
    std::uint8_t end;       // non-zero: end of the image
    std::uint8_t data[16];
    std::uint8_t pad1;  // 0
};
static_assert(sizeof(LoaderHexRecord) == 22);
static_assert(offsetof(LoaderHexRecord, address) == 2);
static_assert(offsetof(LoaderHexRecord, end) == 4);
static_assert(offsetof(LoaderHexRecord, data) == 5);
static_assert(std::is_trivially_copyable_v<LoaderHexRecord>);

// The data of one HEX data record (up to 255 bytes) and where it goes.
struct HexBlock {
    std::uint16_t address = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const HexBlock& other) const {
        return address == other.address && data == other.data;
    }
};

inline constexpr int kHexBadRecord = -2;

// Reads the data records of an Intel HEX text up to its end record (or the end of the text).
// The text must start with ':'; anything between one record and the next ':' is skipped.
// Digits are 0-9, A-F or a-f. Data must lie in the bridge's program RAM (0x0000-0x3FFF) or its
// scratch RAM (0xE000-0xE1FF) without crossing out of it, and every record's checksum must
// hold. Extended segment addresses, and extended linear addresses other than 0, cannot be
// placed in the bridge's 16-bit space; start-address records are skipped.
// What ParseIntelHex found wrong: the line (from 1) of the record, and the cause.
struct HexFault {
    std::size_t line = 0;
    const char* cause = "";
};

// 0 with blocks filled in file order, or kHexBadRecord (blocks then undefined; fault, when
// given, filled in).
int ParseIntelHex(const char* text, std::size_t size, std::vector<HexBlock>& blocks,
                  HexFault* fault = nullptr);

}  // namespace ri
