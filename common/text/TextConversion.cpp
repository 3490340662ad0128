// UTF-8 / UTF-16 conversion over utfcpp.
#include "text/TextConversion.h"

#include <utf8.h>

#include <iterator>

namespace common::text {
namespace {

constexpr std::uint32_t kLeadFirst = 0xD800;
constexpr std::uint32_t kLeadLast = 0xDBFF;
constexpr std::uint32_t kTrailFirst = 0xDC00;
constexpr std::uint32_t kTrailLast = 0xDFFF;
constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

std::wstring utf8ToWide(const std::string& text) {
    try {
        std::string clean;
        clean.reserve(text.size());
        utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(clean), 0xFFFD);
        std::u16string units;
        units.reserve(static_cast<std::size_t>(utf8::distance(clean.begin(), clean.end())));
        utf8::utf8to16(clean.begin(), clean.end(), std::back_inserter(units));
        return std::wstring(units.begin(), units.end());
    } catch (...) {
        return {};
    }
}

std::string wideToUtf8(const std::wstring& text) {
    try {
        // wchar_t may be wider than a unit: keep only the low 16 bits of each element.
        std::u16string units;
        units.reserve(text.size());
        for (wchar_t c : text)
            units.push_back(static_cast<char16_t>(static_cast<std::uint32_t>(c) & 0xFFFF));
        // A surrogate without its partner stands for no character: U+FFFD takes its place, so
        // that the rest of the text survives and two names that differ elsewhere stay apart.
        for (std::size_t i = 0; i < units.size(); ++i) {
            const std::uint32_t unit = units[i];
            const bool lead = unit >= kLeadFirst && unit <= kLeadLast;
            const bool trail = unit >= kTrailFirst && unit <= kTrailLast;
            const bool paired = lead && i + 1 < units.size() && units[i + 1] >= kTrailFirst &&
                                units[i + 1] <= kTrailLast;
            if (paired)
                ++i;
            else if (lead || trail)
                units[i] = kReplacement;
        }
        std::string out;
        out.reserve(text.size());
        utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
        return out;
    } catch (...) {
        return {};
    }
}

std::string wideToUtf8Units(const std::wstring& text) {
    try {
        std::string out;
        out.reserve(text.size() * 2);
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::uint32_t cp = static_cast<std::uint32_t>(text[i]) & 0xFFFF;
            if (cp >= kLeadFirst && cp <= kLeadLast && i + 1 < text.size()) {
                const std::uint32_t next = static_cast<std::uint32_t>(text[++i]) & 0xFFFF;
                cp = 0x10000 + (cp - kLeadFirst) * 0x400 + (next - kTrailFirst);
            }
            utf8::unchecked::append(cp, std::back_inserter(out));
        }
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace common::text
