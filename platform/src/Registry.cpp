// The registry API and its test controls over the in-memory tree.
#include "platform/Registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "RegistryTree.h"
#include "WideText.h"
#include "platform/Errors.h"
#include "platform/Handles.h"

namespace platform::registry::detail {

namespace {

// Counted in wchar_t units for one piece of a path, not for the path as a whole. RegCreateKeyExW
// refuses a piece of 256 units.
constexpr std::size_t kMaxKeyNameChars = 255;
// Levels below a root; the store refuses a deeper path, so the API never makes one.
constexpr std::size_t kMaxKeyDepth = 512;
// Length without the terminator. RegSetValueExW applies it; the test control setValue does not.
constexpr std::size_t kMaxValueNameChars = 16383;
// Part of the access RegDeleteTreeW asks of a handle. RegDeleteKeyW does not ask for it.
constexpr REGSAM kDelete = 0x00010000;

// Takes the tree as a parameter because it runs inside the call_once of tree(); calling tree()
// from here would enter that once-block again.
void loadEnvironmentSeed(Tree& t) {
    const char* path = std::getenv("PELLAW_REGISTRY_SEED");
    // A variable that is set but empty counts as not set.
    if (path == nullptr || *path == '\0')
        return;
    try {
        // Reading and parsing finish before the lock is taken, so a seed that throws here has
        // changed nothing in the tree.
        const auto entries = parseSeed(readSeedFile(path), path);
        std::lock_guard lock(t.mutex);
        applySeedLocked(t, entries);
    } catch (const std::exception& e) {
        // No one above the registry can be told; an empty registry is still a usable one.
        std::fprintf(stderr, "registry seed skipped: %s\n", e.what());
    }
}

}  // namespace

// Every way into the registry starts here, so the store and the seed are in place before the first
// lookup. An exception that leaves the once-block leaves seedOnce unset, and the next call tries
// the load again.
Tree& tree() {
    static Tree t;
    std::call_once(t.seedOnce, [] {
        t.storePath = storePathFromEnvironment();
        {
            // The inner scope releases the mutex before loadEnvironmentSeed, which locks it
            // itself.
            std::lock_guard lock(t.mutex);
            loadStoreLocked(t);
        }
        // The seed is laid over what the store kept, in memory only.
        loadEnvironmentSeed(t);
    });
    return t;
}

// Gives the form names are compared by: children are keyed by it and value names are matched
// through it, while the original spelling stays in the name fields. 0xE9 becomes 0xC9. 0xF7 is the
// division sign, not a letter, and 0xFF is left out because subtracting 0x20 would give 0xDF, a
// different letter.
std::wstring fold(const std::wstring& name) {
    std::wstring out(name);
    for (wchar_t& c : out) {
        // ASCII and Latin-1 letters; the rest of the table is not needed by anything stored.
        if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
            c = static_cast<wchar_t>(c - 0x20);
    }
    return out;
}

std::vector<std::wstring> splitKeyPath(const std::wstring& path) {
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        // find returns npos after the last separator; min turns that into the end of the text, and
        // start then becomes size + 1, which ends the loop.
        const std::size_t end = std::min(path.find(L'\\', start), path.size());
        if (end > start)
            pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Two roots have a tree behind them. Any other handle gives null, which resolveLocked takes as a
// cue to look in the handle table and controlKeyLocked turns into an exception.
std::shared_ptr<Key> rootLocked(Tree& t, HKEY root) {
    if (root == HKEY_CURRENT_USER)
        return t.currentUser;
    if (root == HKEY_LOCAL_MACHINE)
        return t.localMachine;
    return nullptr;
}

// Walks down from a key and makes what is missing on the way. It changes memory only: a caller
// that wants the store to follow must call persistLocked first, as RegCreateKeyExW does.
std::shared_ptr<Key> createPathLocked(const std::shared_ptr<Key>& from,
                                      const std::vector<std::wstring>& pieces) {
    std::shared_ptr<Key> key = from;
    for (const std::wstring& piece : pieces) {
        // operator[] adds an empty slot for an unknown name, which is filled just below. A key
        // that exists keeps its first spelling: creating SOFTWARE after Software finds the same
        // key, still named Software.
        auto& child = key->children[fold(piece)];
        if (!child) {
            child = std::make_shared<Key>();
            child->name = piece;
        }
        key = child;
    }
    return key;
}

// A value that exists is replaced where it stands, so it keeps its spelling and its index in
// RegEnumValueW; a new one goes to the end. The store is not written here.
void setValueLocked(Key& key, const std::wstring& name, DWORD type, std::vector<BYTE> data) {
    const std::wstring folded = fold(name);
    for (Value& v : key.values) {
        if (fold(v.name) == folded) {
            v.type = type;
            v.data = std::move(data);
            return;
        }
    }
    key.values.push_back(Value{name, type, std::move(data)});
}

namespace {

// What an HKEY stands for: a key, where it is (for the store) and the access it was opened with.
struct KeyHandle final : handles::Object {
    KeyHandle(std::shared_ptr<Key> k, HKEY r, std::vector<std::wstring> p, REGSAM a)
        : key(std::move(k)), root(r), pieces(std::move(p)), access(a) {}
    // Shared ownership keeps the key object alive after it has left the tree, so resolveLocked can
    // still read its deleted flag through an open handle.
    std::shared_ptr<Key> key;
    // Root and pieces together are the address written into a Change; the key itself does not
    // supply its path here.
    HKEY root;
    std::vector<std::wstring> pieces;  // path from the root
    // The access asked for at open time. withKey compares it with what each operation needs.
    REGSAM access;
};

// A null key means failure, and status then holds the code to return. On success root and pieces
// give the key's place, with pieces empty for a root.
struct Resolved {
    std::shared_ptr<Key> key;
    REGSAM access = 0;
    LSTATUS status = ERROR_SUCCESS;
    HKEY root = nullptr;
    std::vector<std::wstring> pieces;
};

// Caller holds the tree lock.
Resolved resolveLocked(Tree& t, HKEY handle) {
    // Roots are predefined values rather than entries in the handle table, so they are tried
    // first. They resolve with full access and an empty path.
    if (auto root = rootLocked(t, handle))
        return {root, KEY_ALL_ACCESS, ERROR_SUCCESS, handle, {}};
    const auto object = handles::getAs<KeyHandle>(reinterpret_cast<HANDLE>(handle));
    if (!object)
        return {nullptr, 0, static_cast<LSTATUS>(ERROR_INVALID_HANDLE), nullptr, {}};
    // The handle is still valid but its key was removed by a delete or a reset, hence a different
    // error from the one for an unknown handle.
    if (object->key->deleted)
        return {nullptr, 0, static_cast<LSTATUS>(ERROR_KEY_DELETED), nullptr, {}};
    return {object->key, object->access, ERROR_SUCCESS, object->root, object->pieces};
}

// Takes the first path by value, so the parent's own path stays as it was while the copy grows.
std::vector<std::wstring> joined(std::vector<std::wstring> first,
                                 const std::vector<std::wstring>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// All the needed bits must be there, not just one of them. A need of 0 passes for any handle.
bool grants(REGSAM granted, REGSAM needed) {
    return (granted & needed) == needed;
}

// Runs body on the key a handle stands for, under the tree lock, once the handle is known to
// be usable and opened with the access needed.
template <typename Body>
LSTATUS withKey(HKEY handle, REGSAM needed, Body body) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    // The lock is held from here until body returns, so the key cannot be marked deleted by
    // another thread between this check and its use.
    const Resolved r = resolveLocked(t, handle);
    if (!r.key)
        return r.status;
    if (!grants(r.access, needed))
        return ERROR_ACCESS_DENIED;
    // Readers take just the key. Bodies that change something take the tree and the Resolved,
    // because persistLocked needs the root and path as well.
    if constexpr (std::is_invocable_v<Body, const std::shared_ptr<Key>&>)
        return body(r.key);
    else
        return body(t, r);
}

}  // namespace

// Uses find where createPathLocked uses operator[], so a failed lookup leaves no trace in the
// tree. No pieces gives back the starting key; one missing piece gives null.
std::shared_ptr<Key> findPathLocked(const std::shared_ptr<Key>& from,
                                    const std::vector<std::wstring>& pieces) {
    std::shared_ptr<Key> key = from;
    for (const std::wstring& piece : pieces) {
        const auto it = key->children.find(fold(piece));
        if (it == key->children.end())
            return nullptr;
        key = it->second;
    }
    return key;
}

namespace {

std::shared_ptr<Key> findLocked(const std::shared_ptr<Key>& from,
                                const std::vector<std::wstring>& pieces) {
    return findPathLocked(from, pieces);
}

// The pointer goes into key.values, so it holds only while the tree lock is held and the vector is
// not changed.
const Value* findValue(const Key& key, const std::wstring& name) {
    const std::wstring folded = fold(name);
    for (const Value& v : key.values)
        if (fold(v.name) == folded)
            return &v;
    return nullptr;
}

// Goes through the whole subtree because a handle may be open on any key below; each of those must
// start to answer ERROR_KEY_DELETED. It does not unlink anything: the caller does that afterwards.
void markDeleted(Key& key) {
    key.deleted = true;
    for (auto& [name, child] : key.children)
        markDeleted(*child);
}

// The HKEY given out is a handle-table entry under another type; resolveLocked and RegCloseKey
// cast it back to HANDLE to look it up.
HKEY newHandle(std::shared_ptr<Key> key, HKEY root, std::vector<std::wstring> pieces,
               REGSAM access) {
    return reinterpret_cast<HKEY>(
        handles::add(std::make_shared<KeyHandle>(std::move(key), root, std::move(pieces), access)));
}

// Copies a name into a caller's buffer of *length units (terminator included); on success
// *length becomes the name's length without the terminator.
LSTATUS copyName(const std::wstring& name, LPWSTR buffer, LPDWORD length) {
    // Equality fails too, because the terminator needs a place. Path has 4 units: a length of 4
    // gives ERROR_MORE_DATA and is left as it was, while 5 succeeds and becomes 4.
    if (*length <= name.size())
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The data half of RegEnumValueW and RegQueryValueExW.
LSTATUS copyData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD dataLength) {
    // With no length there is nowhere to report a size, which is fine as long as no data is asked
    // for either.
    if (dataLength == nullptr)
        return data == nullptr ? static_cast<LSTATUS>(ERROR_SUCCESS)
                               : static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    const auto size = static_cast<DWORD>(bytes.size());
    // A null buffer is a question about the size. With a buffer of 4 bytes for 10 bytes of data,
    // nothing is copied, the length becomes 10 and the caller can retry with enough room.
    if (data != nullptr) {
        if (*dataLength < size) {
            *dataLength = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size != 0)
            std::memcpy(data, bytes.data(), size);
    }
    *dataLength = size;
    return ERROR_SUCCESS;
}

// Keys here carry no class name and no write time.
void clearClassAndTime(LPWSTR className, LPDWORD classLength, PFILETIME lastWriteTime) {
    // The terminator is written before the length is set to 0 below, since the length first tells
    // whether the buffer has room for it.
    if (className != nullptr && classLength != nullptr && *classLength > 0)
        className[0] = L'\0';
    if (classLength != nullptr)
        *classLength = 0;
    if (lastWriteTime != nullptr)
        *lastWriteTime = FILETIME{0, 0};
}

// A null name is treated as the empty name, so both reach the same unnamed value, or the key
// itself when it is a path.
std::wstring textOf(LPCWSTR text) {
    return text == nullptr ? std::wstring() : std::wstring(text);
}

// The types RegQueryValueExA converts to narrow text. Other types are handed over byte for byte.
bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
}

// UTF-16LE string data as UTF-8 bytes, nulls kept; an odd last byte is dropped.
std::vector<BYTE> stringDataToNarrow(const std::vector<BYTE>& data) {
    std::wstring units;
    // The low byte comes first: 48 00 E9 00 gives the units 0x48 and 0xE9, which are 48 C3 A9 in
    // UTF-8. The narrow size therefore has to be taken from the result, not worked out from the
    // stored size.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    const std::string text = platform::detail::narrow(units);
    return std::vector<BYTE>(text.begin(), text.end());
}

// Low byte first, the order stringDataToNarrow reads: 0x20AC becomes AC 20. No terminator is
// added, so callers put it in the text.
std::vector<BYTE> utf16Bytes(const std::wstring& text) {
    std::vector<BYTE> bytes;
    for (wchar_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
    }
    return bytes;
}

}  // namespace
}  // namespace platform::registry::detail

using namespace platform::registry::detail;

// Finds the key from the parent handle and gives out a new handle. A null or empty subkey opens
// the parent's key once more. The desired access is recorded in the handle and compared later,
// when an operation uses it.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    const Resolved parent = resolveLocked(t, key);
    if (!parent.key)
        return parent.status;
    const auto pieces = splitKeyPath(textOf(subKey));
    const auto target = findLocked(parent.key, pieces);
    if (!target)
        return ERROR_FILE_NOT_FOUND;
    // Looks at the target alone; a key below a denied one can still be opened by its longer path.
    if (target->denyOpen)
        return ERROR_ACCESS_DENIED;
    *result = newHandle(target, parent.root, joined(parent.pieces, pieces), desired);
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    const std::wstring wide = platform::detail::widen(subKey == nullptr ? "" : subKey);
    return RegOpenKeyExW(key, wide.c_str(), options, desired, result);
}

// Any output pointer may be null and is then skipped. Name lengths are in units without the
// terminator and data lengths are in bytes.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                         LPDWORD securityDescriptorLength, PFILETIME lastWriteTime) {
    if (reserved != nullptr)
        return ERROR_INVALID_PARAMETER;
    return withKey(key, KEY_QUERY_VALUE, [&](const std::shared_ptr<Key>& k) -> LSTATUS {
        // Tested before any output is written, so a forced failure leaves the caller's variables
        // alone.
        if (k->failInfo)
            return static_cast<LSTATUS>(*k->failInfo);
        clearClassAndTime(className, classLength, lastWriteTime);
        if (maxClassLength != nullptr)
            *maxClassLength = 0;
        if (subKeys != nullptr)
            *subKeys = static_cast<DWORD>(k->children.size());
        if (maxSubKeyLength != nullptr) {
            std::size_t longest = 0;
            // Measures the original spelling, which is what RegEnumKeyExW copies out. With Run and
            // Version the result is 7, and the caller needs a buffer of 8 units.
            for (const auto& [folded, child] : k->children)
                longest = std::max(longest, child->name.size());
            *maxSubKeyLength = static_cast<DWORD>(longest);
        }
        if (values != nullptr)
            *values = static_cast<DWORD>(k->values.size());
        std::size_t longestName = 0;
        std::size_t longestData = 0;
        for (const Value& v : k->values) {
            longestName = std::max(longestName, v.name.size());
            longestData = std::max(longestData, v.data.size());
        }
        if (maxValueNameLength != nullptr)
            *maxValueNameLength = static_cast<DWORD>(longestName);
        if (maxValueLength != nullptr)
            *maxValueLength = static_cast<DWORD>(longestData);
        if (securityDescriptorLength != nullptr)
            *securityDescriptorLength = 0;
        return ERROR_SUCCESS;
    });
}

// Values come in the order they were first set. The caller must set valueNameLength again before
// each call, because copyName overwrites it with the length of the name.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataLength) {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
        (data != nullptr && dataLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    return withKey(key, KEY_QUERY_VALUE, [&](const std::shared_ptr<Key>& k) -> LSTATUS {
        if (k->failValues)
            return static_cast<LSTATUS>(*k->failValues);
        if (index >= k->values.size())
            return ERROR_NO_MORE_ITEMS;
        const Value& v = k->values[index];
        // The name goes first; if it does not fit, type and data are not touched. If the data does
        // not fit, the name and its length are already written, so a retry needs the full name
        // capacity restored.
        if (const LSTATUS status = copyName(v.name, valueName, valueNameLength);
            status != ERROR_SUCCESS)
            return status;
        if (type != nullptr)
            *type = v.type;
        return copyData(v.data, data, dataLength);
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, PFILETIME lastWriteTime) {
    if (name == nullptr || nameLength == nullptr || reserved != nullptr)
        return ERROR_INVALID_PARAMETER;
    return withKey(key, KEY_ENUMERATE_SUB_KEYS, [&](const std::shared_ptr<Key>& k) -> LSTATUS {
        if (k->failSubkeys)
            return static_cast<LSTATUS>(*k->failSubkeys);
        // Must come before std::next, which may not step past the end of the children.
        if (index >= k->children.size())
            return ERROR_NO_MORE_ITEMS;
        const Key& child = *std::next(k->children.begin(), index)->second;
        if (const LSTATUS status = copyName(child.name, name, nameLength); status != ERROR_SUCCESS)
            return status;
        clearClassAndTime(className, classLength, lastWriteTime);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataLength) {
    if (reserved != nullptr || (data != nullptr && dataLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    return withKey(key, KEY_QUERY_VALUE, [&](const std::shared_ptr<Key>& k) -> LSTATUS {
        const Value* v = findValue(*k, textOf(valueName));
        if (v == nullptr)
            return ERROR_FILE_NOT_FOUND;
        // Set before the data is copied, so the caller learns the type even when the answer is
        // ERROR_MORE_DATA.
        if (type != nullptr)
            *type = v->type;
        return copyData(v->data, data, dataLength);
    });
}

// Reads the value whole through the wide call into its own buffer, converts string data and then
// applies the caller's buffer rules to the result.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataLength) {
    if (reserved != nullptr || (data != nullptr && dataLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    const std::wstring name = platform::detail::widen(valueName == nullptr ? "" : valueName);
    DWORD storedType = REG_NONE;
    DWORD size = 0;
    // Asks for the size alone. The tree lock is released when this returns, so the value may
    // change before the second read.
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &storedType, nullptr, &size);
    if (status != ERROR_SUCCESS)
        return status;
    std::vector<BYTE> stored(size);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &storedType, stored.data(), &size);
    if (status != ERROR_SUCCESS)
        return status;  // changed between the calls: the caller asks again
    // If the value shrank in between, size now holds the smaller count, and the zero bytes left at
    // the end must not be taken for data.
    stored.resize(size);
    if (type != nullptr)
        *type = storedType;
    // The conversion comes before copyData so that the length reported and the room checked are
    // those of the narrow text.
    return copyData(isStringType(storedType) ? stringDataToNarrow(stored) : stored, data,
                    dataLength);
}

// Predefined roots have no entry in the handle table, so closing one succeeds and does nothing.
LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT ||
        key == HKEY_USERS)
        return ERROR_SUCCESS;
    // Makes sure the handle stands for a registry key, so a handle of another kind is not closed
    // by this call.
    if (!platform::handles::getAs<KeyHandle>(reinterpret_cast<HANDLE>(key)))
        return ERROR_INVALID_HANDLE;
    CloseHandle(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    const auto pieces = splitKeyPath(subKey);
    // Names are checked before the lock and before any lookup, so a piece that is too long is an
    // invalid parameter whether or not the rest of the path exists.
    for (const std::wstring& piece : pieces)
        if (piece.size() > kMaxKeyNameChars)
            return ERROR_INVALID_PARAMETER;
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    const Resolved parent = resolveLocked(t, key);
    if (!parent.key)
        return parent.status;
    std::shared_ptr<Key> target = findLocked(parent.key, pieces);
    const bool created = !target;
    const auto path = joined(parent.pieces, pieces);
    // The depth counts from the root, not from the parent handle: a parent at level 510 with three
    // more pieces makes 513 and is refused before anything is written.
    if (path.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    if (created) {
        // The right to create is needed only when a key is really missing; opening an existing one
        // goes ahead without it.
        if (!grants(parent.access, KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        // The store is written before memory. If the write fails, the tree is unchanged and the
        // two do not drift apart.
        if (!persistLocked(t, Change{Change::Kind::CreateKey, parent.root, path, {}}))
            return ERROR_CANTWRITE;
        target = createPathLocked(parent.key, pieces);
    } else if (target->denyOpen) {
        return ERROR_ACCESS_DENIED;
    }
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = newHandle(target, parent.root, path, desired);
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataLength) {
    if (data == nullptr && dataLength != 0)
        return ERROR_INVALID_PARAMETER;
    const std::wstring name = textOf(valueName);
    if (name.size() > kMaxValueNameChars)
        return ERROR_INVALID_PARAMETER;
    // Takes the longer body form since the change needs the root and path of the key.
    return withKey(key, KEY_SET_VALUE, [&](Tree& t, const Resolved& r) -> LSTATUS {
        std::vector<BYTE> bytes;
        if (dataLength != 0)
            bytes.assign(data, data + dataLength);
        // The change gets its own copy of the bytes, because the originals are moved into the tree
        // once the store has accepted them.
        if (!persistLocked(
                t, Change{Change::Kind::SetValue, r.root, r.pieces, Value{name, type, bytes}}))
            return ERROR_CANTWRITE;
        setValueLocked(*r.key, name, type, std::move(bytes));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    constexpr REGSAM kNeeded = kDelete | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    return withKey(key, kNeeded, [&](Tree& t, const Resolved& r) -> LSTATUS {
        const std::shared_ptr<Key>& k = r.key;
        const auto pieces = splitKeyPath(textOf(subKey));
        if (pieces.empty()) {
            // ClearKey rather than DeleteTree: the key is kept, so the caller's handle stays
            // usable after the call.
            if (!persistLocked(t, Change{Change::Kind::ClearKey, r.root, r.pieces, {}}))
                return ERROR_CANTWRITE;
            // Without a subkey the key itself stays and loses its contents.
            for (auto& [folded, child] : k->children)
                markDeleted(*child);
            k->children.clear();
            k->values.clear();
            return ERROR_SUCCESS;
        }
        // The last piece names the key to remove and the ones before it lead to its parent: A\B\C
        // gives the parent A\B and the leaf C.
        const std::vector<std::wstring> parentPieces(pieces.begin(), pieces.end() - 1);
        const Change change{Change::Kind::DeleteTree, r.root, joined(r.pieces, pieces), {}};
        const auto parentKey = findLocked(k, parentPieces);
        const auto it = parentKey ? parentKey->children.find(fold(pieces.back()))
                                  : decltype(parentKey->children.end()){};
        // The null test comes first, because without a parent the iterator is just a default one
        // and there is no map to compare it with.
        if (!parentKey || it == parentKey->children.end()) {
            // Another process may have written the key since this one read the store: it goes
            // from the store all the same, and is found when it was there.
            bool inStore = false;
            if (!persistLocked(t, change, &inStore))
                return ERROR_CANTWRITE;
            return inStore ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
        if (!persistLocked(t, change))
            return ERROR_CANTWRITE;
        // Marked while the iterator is still valid; erase drops the tree's own reference to the
        // key.
        markDeleted(*it->second);
        parentKey->children.erase(it);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    const auto pieces = splitKeyPath(textOf(subKey));
    // An empty path would mean the handle's own key, which this call does not delete;
    // RegDeleteTreeW gives that case a meaning of its own.
    if (pieces.empty())
        return ERROR_INVALID_PARAMETER;
    return withKey(key, 0, [&](Tree& t, const Resolved& r) -> LSTATUS {
        const std::vector<std::wstring> parentPieces(pieces.begin(), pieces.end() - 1);
        const auto parentKey = findLocked(r.key, parentPieces);
        const auto it = parentKey ? parentKey->children.find(fold(pieces.back()))
                                  : decltype(parentKey->children.end()){};
        if (!parentKey || it == parentKey->children.end())
            return ERROR_FILE_NOT_FOUND;
        // Only a key without subkeys can go this way. Its values do not prevent it and disappear
        // with it.
        if (!it->second->children.empty())
            return ERROR_ACCESS_DENIED;
        bool gone = false;
        if (!persistLocked(t, Change{Change::Kind::DeleteLeaf, r.root, joined(r.pieces, pieces), {}},
                           &gone))
            return ERROR_CANTWRITE;
        // The store's copy of the key has subkeys another process gave it: it stays, here too.
        if (!gone && !t.storePath.empty())
            return ERROR_ACCESS_DENIED;
        markDeleted(*it->second);
        parentKey->children.erase(it);
        return ERROR_SUCCESS;
    });
}

namespace platform::registry {

namespace {

// Shared start of the test controls: it creates the missing keys on the path, so a control can be
// set on a key that was never made. Nothing is sent to the store. An empty path is the root
// itself.
std::shared_ptr<detail::Key> controlKeyLocked(detail::Tree& t, HKEY root,
                                              const std::wstring& path) {
    const auto rootKey = detail::rootLocked(t, root);
    if (!rootKey)
        throw std::invalid_argument("registry control: root must be HKCU or HKLM");
    return detail::createPathLocked(rootKey, detail::splitKeyPath(path));
}

}  // namespace

// Empties the store and both roots. A store that cannot be emptied is reported, and memory is
// cleared all the same. Forced errors and denied opens go too, since they are fields of the
// discarded keys.
void reset() {
    detail::Tree& t = detail::tree();
    std::lock_guard lock(t.mutex);
    if (!detail::persistLocked(t, detail::Change{detail::Change::Kind::ClearAll, nullptr, {}, {}}))
        std::fprintf(stderr, "registry reset: the store %s could not be emptied\n",
                     t.storePath.c_str());
    for (auto* root : {&t.currentUser, &t.localMachine}) {
        // Handles opened on the old keys, the root included, must answer ERROR_KEY_DELETED; the
        // predefined root handles resolve to the new, empty keys.
        markDeleted(**root);
        *root = std::make_shared<detail::Key>();
    }
}

void createKey(HKEY root, const std::wstring& path) {
    detail::Tree& t = detail::tree();
    std::lock_guard lock(t.mutex);
    controlKeyLocked(t, root, path);
}

// Works on memory directly, so it neither needs a handle with access nor writes the store.
void setValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
              std::vector<BYTE> data) {
    detail::Tree& t = detail::tree();
    std::lock_guard lock(t.mutex);
    detail::setValueLocked(*controlKeyLocked(t, root, path), name, type, std::move(data));
}

// Bytes are stored low byte first: 0x12345678 becomes 78 56 34 12.
void setDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value) {
    setValue(root, path, name, REG_DWORD,
             {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
              static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)});
}

void setQword(HKEY root, const std::wstring& path, const std::wstring& name, ULONGLONG value) {
    std::vector<BYTE> bytes;
    // Low byte first again: 0x0102 becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
    setValue(root, path, name, REG_QWORD, std::move(bytes));
}

void setString(HKEY root, const std::wstring& path, const std::wstring& name,
               const std::wstring& text, DWORD type) {
    // The terminator is part of the stored data and counts in its size: Hi takes 6 bytes.
    setValue(root, path, name, type, detail::utf16Bytes(text + L'\0'));
}

void setMultiString(HKEY root, const std::wstring& path, const std::wstring& name,
                    const std::vector<std::wstring>& strings) {
    std::wstring joined;
    for (const std::wstring& s : strings)
        joined += s + L'\0';
    // One more null closes the list: a and b give a, null, b, null, null, which is 10 bytes. An
    // empty list is a single null of 2 bytes.
    joined += L'\0';
    setValue(root, path, name, REG_MULTI_SZ, detail::utf16Bytes(joined));
}

// Affects later opens through RegOpenKeyExW and RegCreateKeyExW. Handles already open go on
// working, because resolveLocked does not look at the flag.
void denyOpen(HKEY root, const std::wstring& path) {
    detail::Tree& t = detail::tree();
    std::lock_guard lock(t.mutex);
    controlKeyLocked(t, root, path)->denyOpen = true;
}

// Each listing has its own field, so several can fail at once with different errors: Info for
// RegQueryInfoKeyW, Values for RegEnumValueW and Subkeys for RegEnumKeyExW. Reading a value by
// name is not affected.
void failListing(HKEY root, const std::wstring& path, Listing listing, DWORD error) {
    detail::Tree& t = detail::tree();
    std::lock_guard lock(t.mutex);
    const auto key = controlKeyLocked(t, root, path);
    switch (listing) {
        case Listing::Info:
            key->failInfo = error;
            break;
        case Listing::Values:
            key->failValues = error;
            break;
        case Listing::Subkeys:
            key->failSubkeys = error;
            break;
    }
}

std::string storePath() {
    // Going through tree() makes sure the path has been worked out before it is read.
    return detail::tree().storePath;
}

std::string noStoreReason() {
    // An empty answer means a store is in use. The reason is asked for after tree() has tried to
    // find one.
    return detail::tree().storePath.empty() ? detail::noStoreReason() : std::string();
}

void setStoreLockWaitMs(std::uint64_t ms) {
    detail::setStoreLockWaitMs(ms);
}

void loadSeed(const std::string& path) {
    loadSeedText(detail::readSeedFile(path), path);
}

// Unlike the seed from the environment, an exception raised while parsing reaches the caller, and
// the tree is then as it was before.
void loadSeedText(const std::string& json, const std::string& source) {
    const auto entries = detail::parseSeed(json, source);  // parsed before the tree is touched
    detail::Tree& t = detail::tree();
    std::lock_guard lock(t.mutex);
    detail::applySeedLocked(t, entries);
}

}  // namespace platform::registry
