// The record of an update that may have been cut, in the registry.
#include "rfupdate/UpdateRecord.h"

#include <platform/Registry.h>
#include <platform/win32.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace rfupdate {
namespace {

// Keeps one version text per reader serial in the current user's registry, with a map in memory
// for records the registry could not keep. Serials are first normalised to a key name, and a
// serial that fails this has no record. Reading, writing, clearing and the check for records each
// move records from the old key before they touch the new one. The map and the last fault share
// one mutex, which is not held during registry calls. The serial and version helpers at the end
// give the forms in which readers and versions are compared.
constexpr const char* kVersionValue = "ReaderVersionBeforeUpdate";
constexpr DWORD kLongestVersion = 16;  // "255.255" and room to spare
constexpr std::size_t kSerialDigits = 8;

// A serial text names a record: only the 8 hexadecimal digits it is made of, in upper case,
// ever do (a boot loader's serial string may hold anything).
std::optional<std::string> nameOf(const std::string& serial) {
    if (serial.size() != kSerialDigits)
        return std::nullopt;
    std::string name;
    for (const char c : serial) {
        // This also keeps a backslash out of the key path, where it would lead to a deeper key.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // One case for both spellings: "00ab12cd" and "00AB12CD" name the same record.
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// Widens byte by byte, which is right for ASCII only; the names passed in have all been through
// nameOf.
std::wstring keyUnder(const wchar_t* base, const std::string& name) {
    std::wstring key = base;
    key += L'\\';
    key.append(name.begin(), name.end());
    return key;
}

// Records the store could not take, by serial name, and why the last one could not be.
struct Unkept {
    // Guards both records and fault.
    std::mutex mutex;
    std::map<std::string, std::string> records;
    std::string fault;
};

Unkept& unkept() {
    static Unkept u;
    return u;
}

std::string readFromRegistry(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    // One byte more than the query may fill, so the text stays terminated. A value too long for
    // the query fails it and reads as no record.
    char text[kLongestVersion + 1] = {};
    DWORD type = 0;
    DWORD length = kLongestVersion;
    const LSTATUS rc = RegQueryValueExA(key, kVersionValue, nullptr, &type,
                                        reinterpret_cast<LPBYTE>(text), &length);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    // Stored string data may or may not include its terminating NUL; strnlen handles both.
    return std::string(text, strnlen(text, length));
}

// Creates the key when it is not there and replaces an earlier value. False means that the key or
// the value could not be written.
bool writeToRegistry(const std::wstring& path, const std::string& version) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // A version text is digits and a full stop: its UTF-16LE form is each byte and a zero.
    std::vector<BYTE> data;
    // "1.5" becomes 31 00 2E 00 35 00, and with the two closing zeros 8 bytes are stored. Building
    // bytes keeps the result independent of the width of wchar_t.
    for (const char c : version) {
        data.push_back(static_cast<BYTE>(c));
        data.push_back(0);
    }
    data.insert(data.end(), {0, 0});
    const LSTATUS rc = RegSetValueExW(key, L"ReaderVersionBeforeUpdate", 0, REG_SZ, data.data(),
                                      static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

std::vector<std::string> subkeyNames(const wchar_t* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    // Room for the longest key name, 255 characters, and its NUL.
    wchar_t name[256] = {};
    for (DWORD i = 0;; ++i) {
        // Set again each round, because the call replaces it with the length of the name it found.
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::string narrow;
        // A character outside ASCII becomes '?', which nameOf refuses, so such a key cannot pass
        // for a serial.
        for (DWORD c = 0; c < length; ++c)
            narrow += name[c] < 0x80 ? static_cast<char>(name[c]) : '?';
        names.push_back(narrow);
    }
    RegCloseKey(key);
    return names;
}

// Whether a key has neither values nor subkeys (false when it is not there).
bool emptyKey(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD subkeys = 0;
    DWORD values = 0;
    const LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                        &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && subkeys == 0 && values == 0;
}

// The record's key and its parent go once they hold nothing.
void removeEmptyRecordKeys() {
    if (!emptyKey(kUpdateRecordKey))
        return;
    RegDeleteKeyW(HKEY_CURRENT_USER, kUpdateRecordKey);
    const std::wstring record = kUpdateRecordKey;
    const std::wstring parent = record.substr(0, record.rfind(L'\\'));
    // Checked only after the record key is deleted, since that key counts as a subkey of its
    // parent.
    if (emptyKey(parent.c_str()))
        RegDeleteKeyW(HKEY_CURRENT_USER, parent.c_str());
}

struct Version {
    long major;
    long minor;
};

// Needs digits on both sides of the full stop: "1.5" gives 1 and 5, while "1" and "1." give
// nothing. Text after the minor number is ignored.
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

// Copies every usable record to the new key and deletes the old tree only after the last copy. A
// call cut short can therefore be repeated: records already copied are found under the new key and
// skipped.
void moveOldUpdateRecords() {
    HKEY old = nullptr;
    // Opened only to see whether the old key exists; once it is gone, later calls end here.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kOldUpdateRecordKey, 0, KEY_READ, &old) != ERROR_SUCCESS)
        return;
    RegCloseKey(old);
    for (const std::string& serial : subkeyNames(kOldUpdateRecordKey)) {
        const auto name = nameOf(serial);
        if (!name)
            continue;
        // Read under the name as it was spelled in the old key, then written under the normalised
        // one.
        const std::string version = readFromRegistry(keyUnder(kOldUpdateRecordKey, serial));
        // A record already under the new key wins over the old one.
        if (version.empty() || !readFromRegistry(keyUnder(kUpdateRecordKey, *name)).empty())
            continue;
        // Not moved: the old key stays, to be moved by a later call.
        if (!writeToRegistry(keyUnder(kUpdateRecordKey, *name), version))
            return;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, kOldUpdateRecordKey);
}

// The registry comes first and the map in memory is asked only when it has nothing. Empty means no
// record, or a serial that cannot name one.
std::string readUpdateRecord(const std::string& serial) {
    const auto name = nameOf(serial);
    if (!name)
        return {};
    moveOldUpdateRecords();
    if (std::string version = readFromRegistry(keyUnder(kUpdateRecordKey, *name));
        !version.empty())
        return version;
    Unkept& u = unkept();
    const std::lock_guard lock(u.mutex);
    const auto it = u.records.find(*name);
    return it == u.records.end() ? std::string() : it->second;
}

bool anyUpdateRecord() {
    moveOldUpdateRecords();
    {
        Unkept& u = unkept();
        const std::lock_guard lock(u.mutex);
        if (!u.records.empty())
            return true;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUpdateRecordKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // Each record is a subkey, so their number tells whether there is one; the names are not
    // examined.
    DWORD readers = 0;
    const LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &readers, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && readers != 0;
}

// False means that the record is held in this process only and will be lost with it;
// recordStoreFault then tells why.
bool writeUpdateRecord(const std::string& serial, const std::string& version) {
    const auto name = nameOf(serial);
    if (!name || version.empty() || version.size() > kLongestVersion)
        return true;  // nothing to keep
    moveOldUpdateRecords();
    // Set in two cases: the write failed, or it succeeded in a registry that has no store behind
    // it. Either way the version goes into the map below.
    std::string fault;
    if (!writeToRegistry(keyUnder(kUpdateRecordKey, *name), version)) {
        const std::string store = platform::registry::storePath();
        fault = "the registry store " + (store.empty() ? std::string("in memory") : store) +
                " cannot be written";
    } else if (const std::string why = platform::registry::noStoreReason(); !why.empty()) {
        fault = "the registry keeps no store (" + why + ")";
    }
    Unkept& u = unkept();
    const std::lock_guard lock(u.mutex);
    if (fault.empty()) {
        // The registry now holds the record, so an earlier copy in memory is out of date.
        u.records.erase(*name);
        return true;
    }
    u.records[*name] = version;
    u.fault = fault;
    return false;
}

void clearUpdateRecord(const std::string& serial) {
    const auto name = nameOf(serial);
    if (!name)
        return;
    {
        Unkept& u = unkept();
        const std::lock_guard lock(u.mutex);
        u.records.erase(*name);
    }
    // Moved before the deletion, or a later move would bring the cleared record back from the old
    // key.
    moveOldUpdateRecords();
    RegDeleteTreeW(HKEY_CURRENT_USER, keyUnder(kUpdateRecordKey, *name).c_str());
    removeEmptyRecordKeys();
}

// Empty until a write could not be kept. A later successful write does not clear it.
std::string recordStoreFault() {
    Unkept& u = unkept();
    const std::lock_guard lock(u.mutex);
    return u.fault;
}

// The reply holds the least significant byte first: 78 56 34 12 gives "12345678". Bytes after the
// fourth are ignored, and fewer than four give an empty text.
std::string readerSerialText(const std::vector<std::uint8_t>& reply) {
    if (reply.size() < 4)
        return {};
    // The top byte is made unsigned before its shift; as an int, a value of 0x80 or more would
    // reach the sign bit.
    return readerSerialText(static_cast<std::uint32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 |
                                                       static_cast<std::uint32_t>(reply[3]) << 24));
}

std::string readerSerialText(std::uint32_t serial) {
    char text[kSerialDigits + 1] = {};
    // Padded with zeros to the 8 digits nameOf demands: 0x1A2B gives "00001A2B".
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

bool sameReader(const std::string& a, const std::string& b) {
    // An empty serial matches nothing, not even another empty one, so two unidentified readers do
    // not count as the same.
    if (a.empty() || a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Compares numbers, not text: "1.10" is newer than "1.9". When either text cannot be parsed the
// answer is false, so false does not prove that a is the same or older.
bool newerVersion(const std::string& a, const std::string& b) {
    const auto va = parseVersion(a);
    const auto vb = parseVersion(b);
    if (!va || !vb)
        return false;
    return va->major != vb->major ? va->major > vb->major : va->minor > vb->minor;
}

}  // namespace rfupdate
