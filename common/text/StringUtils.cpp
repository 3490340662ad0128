// Splitting and hexadecimal rendering.
#include "text/StringUtils.h"

namespace common::text {
namespace {

// Shared by the narrow and wide overloads. With ',' as separator, "a,,b" gives "a", "", "b", and
// "a," gives "a" and "".
template <typename Str, typename Ch>
std::vector<Str> split(const Str& text, Ch separator) {
    std::vector<Str> pieces;
    // Without this return, the failed search below would yield one empty piece for an empty text.
    if (text.empty())
        return pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == Str::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        // After a trailing separator start equals the text's length; find then fails and substr
        // still accepts that position, giving the final empty piece.
        start = at + 1;
    }
}

}  // namespace

std::vector<std::string> splitString(const std::string& text, char separator) {
    return split(text, separator);
}

std::vector<std::wstring> splitString(const std::wstring& text, wchar_t separator) {
    return split(text, separator);
}

std::string bytesToHex(const std::vector<std::uint8_t>& bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0xA5 becomes "A5" or "a5".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace common::text
