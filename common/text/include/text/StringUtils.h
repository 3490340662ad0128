// Small string helpers shared across the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common::text {

// Every piece between separators, empty ones included; an empty text gives no piece.
std::vector<std::string> splitString(const std::string& text, char separator);
std::vector<std::wstring> splitString(const std::wstring& text, wchar_t separator);

// Two zero-filled hexadecimal digits per byte, no separator.
std::string bytesToHex(const std::vector<std::uint8_t>& bytes, bool upperCase);

}  // namespace common::text
