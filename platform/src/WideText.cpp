// UTF-16 units in wide strings <-> UTF-8.
#include "WideText.h"

#include <utf8.h>

#include <cstdint>

namespace platform::detail {

// Converts between UTF-8 and wide strings that hold one UTF-16 unit per element, even where
// wchar_t is wider. Widening repairs the bytes first because the strict UTF-16 conversion throws
// on malformed input; narrowing joins surrogate pairs itself.
std::wstring widen(const std::string& utf8) {
    std::string valid;
    utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid), 0xFFFD);
    std::u16string units;
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(units));
    return std::wstring(units.begin(), units.end());
}

std::string narrow(const std::wstring& units) {
    std::string out;
    auto put = [&out](std::uint32_t cp) { utf8::append(cp, std::back_inserter(out)); };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(units[i]) & 0xFFFF;
        const bool lead = unit >= 0xD800 && unit <= 0xDBFF;
        const bool trail = unit >= 0xDC00 && unit <= 0xDFFF;
        if (lead && i + 1 < units.size()) {
            const auto next = static_cast<std::uint32_t>(units[i + 1]) & 0xFFFF;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Units D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate is replaced here because utf8::append throws on one.
        put(lead || trail ? 0xFFFD : unit);
    }
    return out;
}

std::string narrow(const wchar_t* units) {
    return units == nullptr ? std::string() : narrow(std::wstring(units));
}

}  // namespace platform::detail
