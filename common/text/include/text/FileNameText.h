// File names as UTF-16 units and back. On Linux a name is bytes, any bytes: valid UTF-8
// converts as text, and each byte of anything else becomes the lone surrogate U+DC80..U+DCFF
// and back, so every name comes back as the bytes it was. Other lone surrogates (a host's
// malformed name) become U+FFFD. Header-only: the platform substitute's file functions and the
// layers above it must convert names alike.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include <utf8.h>

namespace common::text {

namespace name_detail {

constexpr std::uint32_t kLeadFirst = 0xD800;
constexpr std::uint32_t kLeadLast = 0xDBFF;
constexpr std::uint32_t kTrailFirst = 0xDC00;
constexpr std::uint32_t kTrailLast = 0xDFFF;
constexpr std::uint32_t kEscapedFirst = 0xDC80;
constexpr std::uint32_t kEscapedLast = 0xDCFF;

inline void appendUtf8(std::string& out, std::uint32_t cp) {
    utf8::unchecked::append(cp, std::back_inserter(out));
}

}  // namespace name_detail

inline std::wstring nameToWide(const std::string& bytes) {
    using namespace name_detail;
    std::wstring out;
    out.reserve(bytes.size());
    for (auto at = bytes.begin(); at != bytes.end();) {
        // The well-formed run converts as text; the byte that ends it is escaped alone, and
        // the search goes on from the next one.
        const auto bad = utf8::find_invalid(at, bytes.end());
        utf8::unchecked::utf8to16(at, bad, std::back_inserter(out));
        if (bad == bytes.end())
            break;
        out.push_back(static_cast<wchar_t>(kTrailFirst + static_cast<unsigned char>(*bad)));
        at = bad + 1;
    }
    return out;
}

inline std::string wideToName(const std::wstring& units) {
    using namespace name_detail;
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t unit = static_cast<std::uint32_t>(units[i]) & 0xFFFF;
        const bool lead = unit >= kLeadFirst && unit <= kLeadLast;
        if (lead && i + 1 < units.size()) {
            const std::uint32_t next = static_cast<std::uint32_t>(units[i + 1]) & 0xFFFF;
            if (next >= kTrailFirst && next <= kTrailLast) {
                appendUtf8(out, 0x10000 + ((unit - kLeadFirst) << 10) + (next - kTrailFirst));
                ++i;
                continue;
            }
        }
        if (unit >= kEscapedFirst && unit <= kEscapedLast)
            out += static_cast<char>(unit - kTrailFirst);
        else if (lead || (unit >= kTrailFirst && unit <= kTrailLast))
            appendUtf8(out, 0xFFFD);
        else
            appendUtf8(out, unit);
    }
    return out;
}

}  // namespace common::text
