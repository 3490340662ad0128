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

ConfigCategory loadConfigCategory(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        if (key != nullptr)
            RegCloseKey(key);
        throw std::runtime_error("RegOpenKeyExW() error");
    }
    const text::ScopeGuard close([key] { RegCloseKey(key); });
    ConfigCategory category;
    try {
        const auto values = listRegistryValues(key);
        if (!values.empty())
            category.setValues(registryValuesToText(values));
        std::map<std::string, ConfigCategory> children;
        for (const std::wstring& name : listRegistrySubkeys(key))
            children.emplace(text::wideToUtf8(name), loadConfigCategory(root, path + L"\\" + name));
        category.setSubcategories(std::move(children));
    } catch (...) {
        // The key keeps what was read before the failure.
    }
    return category;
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
