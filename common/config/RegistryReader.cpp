// Registry keys read into configuration categories.
#include "config/RegistryReader.h"

#include <algorithm>
#include <stdexcept>

#include "text/ScopeGuard.h"
#include "text/TextConversion.h"

namespace common::config {
namespace {

// The registry's own limits on name lengths, plus room for the terminator.
constexpr DWORD kValueNameBufferChars = 16383 + 1;
constexpr DWORD kKeyNameBufferChars = 255 + 1;
// Levels of keys below the one read; the registry holds no more.
constexpr std::size_t kMaxTreeDepth = 512;

DWORD countOf(HKEY key, bool subKeys) {
    DWORD count = 0;
    const LSTATUS status =
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, subKeys ? &count : nullptr, nullptr,
                         nullptr, subKeys ? nullptr : &count, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("RegQueryInfoKeyW() error");
    return count;
}

// Little-endian, at most eight bytes, zero-extended.
std::uint64_t littleEndianNumber(const std::vector<std::uint8_t>& data) {
    std::uint64_t value = 0;
    const std::size_t bytes = std::min<std::size_t>(data.size(), 8);
    for (std::size_t i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    return value;
}

std::uint32_t bigEndianNumber(const std::vector<std::uint8_t>& data) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | (i < data.size() ? data[i] : 0);
    return value;
}

// UTF-16LE units up to the first null; an odd last byte is not part of any unit.
std::string firstString(const std::vector<std::uint8_t>& data) {
    std::wstring units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    return text::wideToUtf8(units);
}

std::string valueText(const RegistryValue& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_LINK:
        case REG_MULTI_SZ:
            return firstString(value.data);
        case REG_DWORD:
        case REG_QWORD:
            return std::to_string(static_cast<std::int64_t>(littleEndianNumber(value.data)));
        case REG_DWORD_BIG_ENDIAN:
            return std::to_string(bigEndianNumber(value.data));
        default:
            return std::string(value.data.begin(), value.data.end());
    }
}

}  // namespace

namespace {

// One key being read: its category, the names of its subkeys still to read, and the children
// read so far.
struct OpenKey {
    HKEY key;
    std::string name;  // under its parent
    ConfigCategory category;
    std::vector<std::wstring> subkeys;
    std::size_t next = 0;
    std::map<std::string, ConfigCategory> children;
    bool childFailed = false;
};

// Reads the values and lists the subkeys of an opened key. A listing failure ends the key's
// reading with what it had stored: no subkeys are read then.
OpenKey readKey(HKEY key, std::string name) {
    OpenKey open{key, std::move(name), {}, {}, 0, {}, false};
    try {
        const auto values = listRegistryValues(key);
        if (!values.empty())
            open.category.setValues(registryValuesToText(values));
        open.subkeys = listRegistrySubkeys(key);
    } catch (...) {
        open.subkeys.clear();
    }
    return open;
}

}  // namespace

ConfigCategory loadConfigCategory(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        if (key != nullptr)
            RegCloseKey(key);
        throw std::runtime_error("RegOpenKeyExW() error");
    }
    // Depth first without recursion: each child is opened from its parent's handle, so neither
    // the stack nor the cost of a step grows with the depth of the tree.
    std::vector<OpenKey> open;
    const text::ScopeGuard close([&open] {
        for (const OpenKey& k : open)
            RegCloseKey(k.key);
    });
    open.push_back(readKey(key, {}));
    for (;;) {
        OpenKey& top = open.back();
        // The registry holds no deeper tree; one that claims to is not followed further.
        if (top.next < top.subkeys.size() && open.size() <= kMaxTreeDepth) {
            const std::wstring& name = top.subkeys[top.next++];
            HKEY child = nullptr;
            if (RegOpenKeyExW(top.key, name.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) {
                if (child != nullptr)
                    RegCloseKey(child);
                // A child that cannot be opened costs its parent every sub-category.
                top.childFailed = true;
                top.children.clear();
                top.next = top.subkeys.size();
                continue;
            }
            OpenKey next = readKey(child, text::wideToUtf8(name));
            open.push_back(std::move(next));
            continue;
        }
        OpenKey done = std::move(top);
        open.pop_back();
        RegCloseKey(done.key);
        if (!done.childFailed)
            done.category.setSubcategories(std::move(done.children));
        if (open.empty())
            return std::move(done.category);
        open.back().children.emplace(std::move(done.name), std::move(done.category));
    }
}

std::map<std::wstring, RegistryValue> listRegistryValues(HKEY key) {
    std::map<std::wstring, RegistryValue> values;
    const DWORD count = countOf(key, false);
    std::vector<wchar_t> name(kValueNameBufferChars);
    for (DWORD index = 0; index < count; ++index) {
        // The length is in and out: it must be offered afresh for every call.
        DWORD nameLength = kValueNameBufferChars;
        DWORD size = 0;
        if (RegEnumValueW(key, index, name.data(), &nameLength, nullptr, nullptr, nullptr, &size) !=
            ERROR_SUCCESS)
            throw std::runtime_error("RegEnumValueW() error");
        RegistryValue value;
        if (size != 0) {
            value.data.assign(size, 0);
            nameLength = kValueNameBufferChars;
            DWORD type = REG_NONE;
            if (RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type,
                              value.data.data(), &size) != ERROR_SUCCESS)
                throw std::runtime_error("RegEnumValueW() error");
            value.data.resize(size);
            value.type = type;
        }
        values[std::wstring(name.data(), nameLength)] = std::move(value);
    }
    return values;
}

std::vector<std::wstring> listRegistrySubkeys(HKEY key) {
    std::vector<std::wstring> names;
    const DWORD count = countOf(key, true);
    std::vector<wchar_t> name(kKeyNameBufferChars);
    for (DWORD index = 0; index < count; ++index) {
        DWORD nameLength = kKeyNameBufferChars;
        if (RegEnumKeyExW(key, index, name.data(), &nameLength, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("RegEnumKeyExW() error");
        names.emplace_back(name.data(), nameLength);
    }
    return names;
}

std::map<std::string, std::string> registryValuesToText(
    const std::map<std::wstring, RegistryValue>& values) {
    std::map<std::string, std::string> texts;
    for (const auto& [name, value] : values)
        texts[text::wideToUtf8(name)] = valueText(value);
    return texts;
}

}  // namespace common::config
