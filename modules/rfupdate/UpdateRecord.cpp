// The record of an update that may have been cut, in the registry.
#include "rfupdate/UpdateRecord.h"

#include <platform/win32.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace rfupdate {
namespace {

constexpr const char* kVersionValue = "ReaderVersionBeforeUpdate";
constexpr DWORD kLongestVersion = 16;  // "255.255" and room to spare
constexpr std::size_t kSerialDigits = 8;

// A serial text names a key: only the 8 hexadecimal digits it is made of, in upper case, ever
// do (a boot loader's serial string may hold anything).
std::optional<std::wstring> keyOf(const std::string& serial) {
    if (serial.size() != kSerialDigits)
        return std::nullopt;
    std::wstring key = kUpdateRecordKey;
    key += L'\\';
    for (const char c : serial) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        key += static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c)));
    }
    return key;
}

struct Version {
    long major;
    long minor;
};

std::optional<Version> parseVersion(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long major = std::strtol(begin, &end, 10);
    if (end == begin || *end != '.')
        return std::nullopt;
    const char* minorBegin = end + 1;
    const long minor = std::strtol(minorBegin, &end, 10);
    if (end == minorBegin)
        return std::nullopt;
    return Version{major, minor};
}

}  // namespace

std::string readUpdateRecord(const std::string& serial) {
    const auto path = keyOf(serial);
    HKEY key = nullptr;
    if (!path ||
        RegOpenKeyExW(HKEY_CURRENT_USER, path->c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    char text[kLongestVersion + 1] = {};
    DWORD type = 0;
    DWORD length = kLongestVersion;
    const LSTATUS rc = RegQueryValueExA(key, kVersionValue, nullptr, &type,
                                        reinterpret_cast<LPBYTE>(text), &length);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return std::string(text, strnlen(text, length));
}

bool anyUpdateRecord() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUpdateRecordKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD readers = 0;
    const LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &readers, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && readers != 0;
}

void writeUpdateRecord(const std::string& serial, const std::string& version) {
    const auto path = keyOf(serial);
    if (!path || version.empty() || version.size() > kLongestVersion)
        return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    // A version text is digits and a full stop: its UTF-16LE form is each byte and a zero.
    std::vector<BYTE> data;
    for (const char c : version) {
        data.push_back(static_cast<BYTE>(c));
        data.push_back(0);
    }
    data.insert(data.end(), {0, 0});
    RegSetValueExW(key, L"ReaderVersionBeforeUpdate", 0, REG_SZ, data.data(),
                   static_cast<DWORD>(data.size()));
    RegCloseKey(key);
}

void clearUpdateRecord(const std::string& serial) {
    if (const auto path = keyOf(serial))
        RegDeleteTreeW(HKEY_CURRENT_USER, path->c_str());
}

std::string readerSerialText(const std::vector<std::uint8_t>& reply) {
    if (reply.size() < 4)
        return {};
    return readerSerialText(static_cast<std::uint32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 |
                                                       static_cast<std::uint32_t>(reply[3]) << 24));
}

std::string readerSerialText(std::uint32_t serial) {
    char text[kSerialDigits + 1] = {};
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

bool sameReader(const std::string& a, const std::string& b) {
    if (a.empty() || a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool newerVersion(const std::string& a, const std::string& b) {
    const auto va = parseVersion(a);
    const auto vb = parseVersion(b);
    if (!va || !vb)
        return false;
    return va->major != vb->major ? va->major > vb->major : va->minor > vb->minor;
}

}  // namespace rfupdate
