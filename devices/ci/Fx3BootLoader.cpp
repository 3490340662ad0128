// Product-id places and checksum of the FX3 boot loader image.
#include "ci/Fx3BootLoader.h"

#include <array>

#include "ComponentCommon.h"

namespace ci {
namespace {

// 'C', 'Y', control byte, image type; then sections {uint32 words, uint32 address, data} up to
// one with 0 words, whose address is the entry point; then the checksum.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kSectionHeaderSize = 8;
constexpr std::size_t kChecksumSize = 4;

// Searches from the end towards the start and returns the offset where the last match begins.
std::optional<std::size_t> findLast(const std::uint8_t* image, std::size_t size,
                                    const std::array<std::uint8_t, 4>& pattern) {
    // Here i is the end of the candidate match. For size 10 the starts run from 6 down to 0; an
    // image shorter than the pattern skips the loop, and the bound keeps the unsigned subtraction
    // from wrapping.
    for (std::size_t i = size; i >= pattern.size(); --i) {
        const std::size_t at = i - pattern.size();
        if (image[at] == pattern[0] && image[at + 1] == pattern[1] && image[at + 2] == pattern[2] &&
            image[at + 3] == pattern[3])
            return at;
    }
    return std::nullopt;
}

// What changing one byte from oldByte to newByte adds to the word sum: the byte's lane in its
// little-endian word decides its weight.
std::uint32_t byteDelta(std::size_t offset, std::uint8_t oldByte, std::uint8_t newByte) {
    // File offsets give the lane directly because the 4-byte header, the 8-byte section headers
    // and the whole-word data keep each word at a multiple of 4.
    const unsigned shift = 8 * static_cast<unsigned>(offset % 4);
    // Unsigned arithmetic wraps modulo 2^32, just as the word sum does, so a smaller new byte
    // yields a correct negative change.
    return (static_cast<std::uint32_t>(newByte) << shift) -
           (static_cast<std::uint32_t>(oldByte) << shift);
}

}  // namespace

std::optional<Fx3ProductIdPlaces> findFx3ProductIdPlaces(const std::uint8_t* image,
                                                         std::size_t size, std::uint16_t vendorId) {
    if (image == nullptr)
        return std::nullopt;
    const auto vidLow = static_cast<std::uint8_t>(vendorId);
    const auto vidHigh = static_cast<std::uint8_t>(vendorId >> 8);
    const auto e3 = findLast(image, size, {vidLow, vidHigh, 0x00, 0xE3});
    const auto e2 = findLast(image, size, {vidLow, vidHigh, 0x00, 0xE2});
    if (!e3 || !e2)
        return std::nullopt;
    // The places skip the two vendor id bytes and point at the product id, low byte first. The
    // search matches ids 0xE300 and 0xE200, so once another id is written there, those places no
    // longer match.
    return Fx3ProductIdPlaces{*e3 + 2, *e2 + 2};
}

// Adds up the section data words only; the image header, word counts and addresses are left out.
// Yields nothing when the sections do not end exactly at the checksum.
std::optional<std::uint32_t> fx3ImageChecksum(const std::uint8_t* image, std::size_t size) {
    if (image == nullptr || size < kHeaderSize + kSectionHeaderSize + kChecksumSize)
        return std::nullopt;
    std::uint32_t sum = 0;
    std::size_t at = kHeaderSize;
    while (size - at >= kSectionHeaderSize + kChecksumSize) {
        // Computed in 64 bits: a count of 0x40000000 words would become 0 bytes in 32 bits and
        // pass for the closing section.
        const std::uint64_t bytes = std::uint64_t{loadLe32(image + at)} * 4;
        at += kSectionHeaderSize;
        if (bytes == 0)
            return at + kChecksumSize == size ? std::optional<std::uint32_t>(sum) : std::nullopt;
        // The loop condition left room for the checksum, so this subtraction can't wrap. Keeping
        // those 4 bytes free also keeps size - at valid on the next pass.
        if (bytes > size - at - kChecksumSize)
            return std::nullopt;
        for (std::size_t end = at + static_cast<std::size_t>(bytes); at < end; at += 4)
            sum += loadLe32(image + at);
    }
    return std::nullopt;
}

std::uint32_t fx3StoredChecksum(const std::uint8_t* image, std::size_t size) {
    return size < kChecksumSize ? 0 : loadLe32(image + size - kChecksumSize);
}

// Patches both ids and adjusts the stored checksum by the difference instead of summing again, so
// a checksum that matched before still matches. The places must lie in section data, as only those
// bytes count in the sum.
std::uint32_t writeFx3ProductId(std::uint8_t* image, std::size_t size,
                                const Fx3ProductIdPlaces& places, std::uint16_t productId) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(productId),
                                   static_cast<std::uint8_t>(productId >> 8)};
    std::uint32_t delta = 0;
    for (const std::size_t place : {places.e3, places.e2}) {
        for (std::size_t i = 0; i < 2; ++i) {
            // The old byte must be read before it is overwritten. At an offset with remainder 2,
            // changing 0xE300 to 0x1234 adds 0x00340000 for the low byte and 0x2F000000 for the
            // high one, together 0x2F340000.
            delta += byteDelta(place + i, image[place + i], bytes[i]);
            image[place + i] = bytes[i];
        }
    }
    std::uint8_t* checksum = image + size - kChecksumSize;
    storeLe32(checksum, loadLe32(checksum) + delta);
    return delta;
}

}  // namespace ci
