// The record of an update that may have been cut, in the registry.
#include "rfupdate/UpdateRecord.h"

#include <platform/win32.h>

#include <vector>

namespace rfupdate {
namespace {

constexpr const wchar_t* kVersionValue = L"ReaderVersionBeforeUpdate";
constexpr DWORD kLongestVersion = 16;  // "255.255" and room to spare

// A version text is digits and a full stop: its UTF-16LE form is each byte and a zero.
void store(const std::string& version) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kUpdateRecordKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    std::vector<BYTE> data;
    for (const char c : version) {
        data.push_back(static_cast<BYTE>(c));
        data.push_back(0);
    }
    data.insert(data.end(), {0, 0});
    RegSetValueExW(key, kVersionValue, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
}

}  // namespace

std::string readerVersionBeforeUpdate() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUpdateRecordKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return {};
    char text[kLongestVersion + 1] = {};
    DWORD type = 0;
    DWORD length = kLongestVersion;
    const LSTATUS rc = RegQueryValueExA(key, "ReaderVersionBeforeUpdate", nullptr, &type,
                                        reinterpret_cast<LPBYTE>(text), &length);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return std::string(text);
}

void rememberReaderVersionBeforeUpdate(const std::string& version) {
    if (version.size() <= kLongestVersion)
        store(version);
}

void forgetReaderVersionBeforeUpdate() {
    store({});
}

}  // namespace rfupdate
