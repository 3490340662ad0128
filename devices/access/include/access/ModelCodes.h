// Reader model codes: the hexadecimal digits spell the model number followed by its three-digit
// variant (Z47/115 is 0x47115); a leading digit 1 marks the second build of a model.
#pragma once

#include <cstdint>

namespace devices::access::models {

inline constexpr std::uint32_t kZ21_115 = 0x21115;
inline constexpr std::uint32_t kZ22_115 = 0x22115;
inline constexpr std::uint32_t kZ30_000 = 0x30000;
inline constexpr std::uint32_t kZ30_100 = 0x30100;
inline constexpr std::uint32_t kZ30_200 = 0x30200;
inline constexpr std::uint32_t kZ31_000 = 0x31000;
inline constexpr std::uint32_t kZ32_110 = 0x32110;
inline constexpr std::uint32_t kZ32_115 = 0x32115;
inline constexpr std::uint32_t kZ32_115Second = 0x132115;
inline constexpr std::uint32_t kZ33_110 = 0x33110;
inline constexpr std::uint32_t kZ33_110Second = 0x133110;
inline constexpr std::uint32_t kZ38_000 = 0x38000;
inline constexpr std::uint32_t kZ40_000 = 0x40000;
inline constexpr std::uint32_t kZ41_115 = 0x41115;
inline constexpr std::uint32_t kZ47_115 = 0x47115;
inline constexpr std::uint32_t kZ48_115 = 0x48115;
inline constexpr std::uint32_t kZ55_000 = 0x55000;
inline constexpr std::uint32_t kZ56_115 = 0x56115;
inline constexpr std::uint32_t kZ57_115 = 0x57115;
inline constexpr std::uint32_t kZ59_115 = 0x59115;
inline constexpr std::uint32_t kZ61_115 = 0x61115;
inline constexpr std::uint32_t kZ67_115 = 0x67115;

}  // namespace devices::access::models

// True for the readers whose live video runs the whole time (they switch their light off after
// each detection); false for every other value.
bool IsFullVideoModelCode(std::uint32_t modelCode);
