// The registry: a tree under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE that outlives the
// process. A change fails with ERROR_CANTWRITE, and is not made, when the store cannot take it. What the API writes (keys created, values set, trees deleted) is kept in one store on
// disk, read when the registry is first used and written whole at each change (a temporary file
// renamed over it, under a lock against other processes, whose changes it keeps). The store is
// the file PELLAW_REGISTRY_STORE names (none when it is set empty: the registry then lives in
// memory only); without that variable, seeded by PELLAW_REGISTRY_SEED or not, it is
// $XDG_STATE_HOME/pellaw/registry.json, else ~/.local/state/pellaw/registry.json. The test
// controls below change the tree in memory only (reset empties the store too).
#pragma once

#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Types.h"

// Key and value names compare without regard to case. Subkeys enumerate sorted as Windows
// sorts them (upper-cased), values in the order they were first set. Value data is kept and
// returned in the Windows byte layout: strings are UTF-16LE, two bytes per unit, whatever the
// width of wchar_t, so callers read string data byte-wise. All calls are thread-safe.

using REGSAM = DWORD;
using LSTATUS = LONG;
using PFILETIME = FILETIME*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                         LPDWORD securityDescriptorLength, PFILETIME lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataLength);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, PFILETIME lastWriteTime);
// The narrow form returns string data as UTF-8 (this platform's ANSI code page).
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataLength);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataLength);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataLength);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Deletes the key with its values when it has no subkeys (ERROR_ACCESS_DENIED when it has).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

namespace platform::registry {

// Paths are relative to a root (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE), "\"-separated.

// Empties both roots and the store, and lifts every injected fault. The seed file is not read
// again.
void reset();
// Creates the key and its missing parents.
void createKey(HKEY root, const std::wstring& path);
// Stores raw data under the key, creating the key when needed.
void setValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
              std::vector<BYTE> data);
void setDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value);
void setQword(HKEY root, const std::wstring& path, const std::wstring& name, ULONGLONG value);
// REG_SZ (or REG_EXPAND_SZ) data with its terminating null.
void setString(HKEY root, const std::wstring& path, const std::wstring& name,
               const std::wstring& text, DWORD type = REG_SZ);
// REG_MULTI_SZ data: each string with its null, then one more null.
void setMultiString(HKEY root, const std::wstring& path, const std::wstring& name,
                    const std::vector<std::wstring>& strings);

// Opening this key (by any path spelling) fails with ERROR_ACCESS_DENIED.
void denyOpen(HKEY root, const std::wstring& path);

enum class Listing { Info, Values, Subkeys };
// The listing (RegQueryInfoKeyW, RegEnumValueW or RegEnumKeyExW) of this key fails with error.
void failListing(HKEY root, const std::wstring& path, Listing listing,
                 DWORD error = ERROR_KEY_DELETED);

// The store's file; empty when the registry keeps none.
std::string storePath();
// Why the registry keeps no store, in words (PELLAW_REGISTRY_STORE set empty; neither it nor
// XDG_STATE_HOME nor HOME set); empty while it keeps one. Without a store what is written
// lives only as long as the process.
std::string noStoreReason();
// How long a change waits for another process that holds the store's lock before it fails
// with ERROR_CANTWRITE (5 s unless set). Tests only.
void setStoreLockWaitMs(std::uint64_t ms);

// Reads a seed file (format described in RegistrySeed.cpp) into the tree; throws
// std::runtime_error naming the file and the fault. The file named by PELLAW_REGISTRY_SEED is
// read this way at first use of the registry; a faulty one is reported on stderr and skipped.
void loadSeed(const std::string& path);
// The same from JSON text; source names it in error messages.
void loadSeedText(const std::string& json, const std::string& source = "seed");

}  // namespace platform::registry
