// The registry as a library a host loads and unloads: a few plain entry points over the
// platform's registry, for the store tests' second processes.
#include <platform/win32.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Wraps registry calls under HKEY_CURRENT_USER in C functions that take and return plain types, so
// a process can find them by name with dlsym after loading the library. A function that opens or
// creates a key closes it again before it returns, so no handle reaches the caller. Names and
// paths bound for the W calls are widened one char at a time, which suits ASCII text only.
std::wstring wide(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long probeSet(const char* path, const char* name,
                                                     const char* text) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::vector<BYTE> data;
    // Writes UTF-16LE by hand, a low byte and a zero high byte per char, because wchar_t need not
    // be two bytes wide. With the terminator below, "ab" is stored as six bytes.
    for (const char* c = text; *c != '\0'; ++c)
        data.insert(data.end(), {static_cast<BYTE>(*c), 0});
    data.insert(data.end(), {0, 0});
    rc = RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ, data.data(),
                        static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

// The value's text into out (size bytes), or an error.
__attribute__((visibility("default"))) long probeGet(const char* path, const char* name, char* out,
                                                     unsigned size) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD type = 0;
    // Holds the room in out on the way in; the size the call puts back is dropped.
    DWORD length = size;
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(out), &length);
    RegCloseKey(key);
    return rc;
}

// The number of values of the key, or -1.
__attribute__((visibility("default"))) long probeCount(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD values = 0;
    const LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? static_cast<long>(values) : -1;
}

// The code is passed on as it is, so a caller can tell a failed store write from success.
__attribute__((visibility("default"))) long probeDeleteTree(const char* path) {
    return RegDeleteTreeW(HKEY_CURRENT_USER, wide(path).c_str());
}

__attribute__((visibility("default"))) void probeLockWait(unsigned ms) {
    platform::registry::setStoreLockWaitMs(ms);
}

// Creates a key levels deep (Software\k\k...); the code.
__attribute__((visibility("default"))) long probeDeep(unsigned levels) {
    std::wstring path = L"Software";
    // Counts from 1 because Software is itself the first level: 3 gives Software\k\k, while 0 and
    // 1 both give Software.
    for (unsigned i = 1; i < levels; ++i)
        path += L"\\k";
    HKEY key = nullptr;
    const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                                       nullptr);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(key);
    return rc;
}

__attribute__((visibility("default"))) void probeWhere(char* out, unsigned size) {
    // strncpy adds no terminator when the path fills the space, hence the next line; size must be
    // at least 1.
    std::strncpy(out, platform::registry::storePath().c_str(), size - 1);
    out[size - 1] = '\0';
}
}
