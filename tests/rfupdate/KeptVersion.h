// What the updater keeps for a reader across hosts, read as any program reads the registry.
#pragma once

#include <platform/win32.h>

#include <string>

namespace rfupdatetest {

// Where the updater keeps its records, under the current user.
inline constexpr const wchar_t* kRecordKey = L"Software\\Pellaw\\RfUpdate";

// The version kept for the reader with this serial text; empty when none.
inline std::string keptVersion(const std::string& serial) {
    const std::string path = "Software\\Pellaw\\RfUpdate\\" + serial;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    char text[32] = {};
    DWORD type = 0;
    DWORD length = sizeof text - 1;
    const LSTATUS rc = RegQueryValueExA(key, "ReaderVersionBeforeUpdate", nullptr, &type,
                                        reinterpret_cast<LPBYTE>(text), &length);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(text) : std::string();
}

}  // namespace rfupdatetest
