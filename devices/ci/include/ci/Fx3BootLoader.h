// The FX3 bridge's boot loader image: where its product ids sit, its checksum, and how a new
// product id is written into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ci {

inline constexpr std::size_t kFx3BootLoaderSize = 20592;

// Offsets of the two product ids of a boot loader: each follows the maker's vendor id, one
// stored as 0xE3xx and one as 0xE2xx.
struct Fx3ProductIdPlaces {
    std::size_t e3;
    std::size_t e2;
};

// The last place where the vendor id (little-endian) is followed by 0x00, 0xE3 and the last
// where it is followed by 0x00, 0xE2; nothing when either is missing.
std::optional<Fx3ProductIdPlaces> findFx3ProductIdPlaces(const std::uint8_t* image,
                                                         std::size_t size, std::uint16_t vendorId);

// The sum of the 32-bit little-endian data words of the image's sections, which the image's
// last four bytes must hold; nothing when the sections do not fit the image exactly.
std::optional<std::uint32_t> fx3ImageChecksum(const std::uint8_t* image, std::size_t size);

// The checksum stored in the image's last four bytes (0 for an image shorter than that).
std::uint32_t fx3StoredChecksum(const std::uint8_t* image, std::size_t size);

// Writes productId (little-endian) at both places and moves the stored checksum by exactly what
// the replaced bytes change in their words, so the image stays valid for any product id.
// Returns that change. The places must lie inside the image, before its checksum.
std::uint32_t writeFx3ProductId(std::uint8_t* image, std::size_t size,
                                const Fx3ProductIdPlaces& places, std::uint16_t productId);

}  // namespace ci
