// Reading registry keys into configuration categories.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigCategory.h"

namespace common::config {

// One value as the registry holds it, before it becomes text.
struct RegistryValue {
    std::vector<std::uint8_t> data;
    std::uint32_t type = REG_NONE;
};

// Reads root\path and every key below it. Throws std::runtime_error("RegOpenKeyExW() error")
// when the key cannot be opened; a listing failure inside ends the reading of that key with
// what it had stored (a failing child costs its parent every sub-category).
ConfigCategory loadConfigCategory(HKEY root, const std::wstring& path);

// Every value of an open key. A value with empty data comes back as REG_NONE. Throws
// std::runtime_error("RegQueryInfoKeyW() error") or ("RegEnumValueW() error").
std::map<std::wstring, RegistryValue> listRegistryValues(HKEY key);

// Subkey names of an open key in the registry's order. Throws
// std::runtime_error("RegQueryInfoKeyW() error") or ("RegEnumKeyExW() error").
std::vector<std::wstring> listRegistrySubkeys(HKEY key);

// Values as text: strings up to their first null (unexpanded, the first of a multi-string),
// DWORD and QWORD as signed 64-bit decimals, big-endian DWORD as unsigned 32-bit decimal, any
// other type as its bytes.
std::map<std::string, std::string> registryValuesToText(
    const std::map<std::wstring, RegistryValue>& values);

}  // namespace common::config
