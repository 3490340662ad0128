// File names as UTF-16 units and back. On Linux a name is bytes, any bytes: valid UTF-8
// converts as text, and each byte of anything else becomes the lone surrogate U+DC80..U+DCFF
// and back, so every name comes back as the bytes it was. Other lone surrogates (a host's
// malformed name) become U+FFFD. Header-only: the platform substitute's file functions and the
// layers above it must convert names alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace common::text {

namespace name_detail {

constexpr std::uint32_t kLeadFirst = 0xD800;
constexpr std::uint32_t kLeadLast = 0xDBFF;
constexpr std::uint32_t kTrailFirst = 0xDC00;
constexpr std::uint32_t kTrailLast = 0xDFFF;
constexpr std::uint32_t kEscapedFirst = 0xDC80;
constexpr std::uint32_t kEscapedLast = 0xDCFF;

// The code point of the well-formed UTF-8 sequence at text[at], and its length; 0 when the
// bytes there are not one (stray, cut short, over-long, a surrogate, past U+10FFFF).
inline std::size_t decodeOne(const std::string& text, std::size_t at, std::uint32_t* cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= kLeadFirst && value <= kTrailLast))
        return 0;
    *cp = value;
    return length;
}

inline void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace name_detail

inline std::wstring nameToWide(const std::string& bytes) {
    using namespace name_detail;
    std::wstring out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = decodeOne(bytes, at, &cp);
        if (length == 0) {
            out.push_back(
                static_cast<wchar_t>(kTrailFirst + static_cast<unsigned char>(bytes[at])));
            ++at;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<wchar_t>(kLeadFirst + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(kTrailFirst + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        at += length;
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
