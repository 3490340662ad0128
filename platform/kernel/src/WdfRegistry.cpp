// The framework's registry calls over an in-memory hive, with failure injection for tests.
#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

#include "WdfObjects.h"

namespace {

using platform::kernel::detail::fromUnicodeString;
using platform::kernel::detail::toNarrow;
using platform::kernel::detail::toU16;

using Value = std::variant<ULONG, std::u16string>;

// Lowers only ASCII A to Z, so "Start" and "START" share one key while other letters keep their
// case. Paths and value names are folded before they reach the maps; unfolded text would miss its
// entry.
std::u16string folded(std::u16string_view text) {
    std::u16string key(text);
    std::transform(key.begin(), key.end(), key.begin(), [](char16_t c) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    });
    return key;
}

struct Hive {
    std::mutex mutex;                                                // guards every member below
    std::map<std::u16string, std::map<std::u16string, Value>> keys;  // folded path, folded name
    std::vector<platform::kernel::registry::Write> writes;
    bool failOpen = false;
    bool failAssign = false;
    std::u16string failQueryName;  // folded; empty for none
};

Hive& hive() {
    static Hive h;
    return h;
}

// Looks a value up; the caller holds the hive mutex.
const Value* findLocked(Hive& h, const std::u16string& path, const std::u16string& name) {
    // find() is used rather than the subscript so that a lookup cannot create a key. The returned
    // pointer leads into the map and is good only while the caller keeps the mutex.
    const auto key = h.keys.find(folded(path));
    if (key == h.keys.end())
        return nullptr;
    const auto value = key->second.find(folded(name));
    return value == key->second.end() ? nullptr : &value->second;
}

}  // namespace

NTSTATUS WdfRegistryOpenKey(WDFKEY, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES, WDFKEY* key) {
    if (keyName == nullptr || key == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The parent key is ignored, so the name has to be the whole path under which the key was
    // created; only its letter case may differ.
    const std::u16string path = fromUnicodeString(keyName);
    {
        Hive& h = hive();
        std::scoped_lock lock(h.mutex);
        if (h.failOpen)
            return STATUS_ACCESS_DENIED;
        if (h.keys.count(folded(path)) == 0)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The handle keeps the path, not a pointer into the hive. A handle left open across reset()
    // can still be queried, and reports a missing name until the value is set again.
    auto* body = new WDFKEY__{};
    body->path = path;
    body->access = desiredAccess;
    platform::kernel::detail::registerObject(body, body);
    *key = body;
    return STATUS_SUCCESS;
}

void WdfRegistryClose(WDFKEY key) {
    platform::kernel::detail::deleteObject(key);
}

namespace {

// A value of type T under the key, copied out by store while the hive is locked.
template <typename T, typename Store>
NTSTATUS queryTyped(WDFKEY key, PCUNICODE_STRING valueName, Store store) {
    // The checks run in a fixed order: access of the handle, injected failure, missing name, wrong
    // type. If one of them fails, store is not called and the caller's output keeps its old
    // content.
    if ((key->access & KEY_QUERY_VALUE) == 0)
        return STATUS_ACCESS_DENIED;
    const std::u16string name = fromUnicodeString(valueName);
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    if (!h.failQueryName.empty() && folded(name) == h.failQueryName)
        return STATUS_UNSUCCESSFUL;
    const Value* found = findLocked(h, key->path, name);
    if (found == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // No conversion is made between types: a string "5" asked for as a ULONG gives a type
    // mismatch, not 5.
    if (!std::holds_alternative<T>(*found))
        return STATUS_OBJECT_TYPE_MISMATCH;
    // store runs with the mutex held, so it must not call back into the registry functions, which
    // lock the same non-recursive mutex.
    store(std::get<T>(*found));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value) {
    return queryTyped<ULONG>(key, valueName, [value](ULONG found) { *value = found; });
}

NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value) {
    if ((key->access & KEY_SET_VALUE) == 0)
        return STATUS_ACCESS_DENIED;
    const std::u16string name = fromUnicodeString(valueName);
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    if (h.failAssign)
        return STATUS_ACCESS_DENIED;
    // The subscripts create whatever is missing, so assigning through a handle whose key was
    // dropped by reset() brings the key back. A string stored under the same name is replaced by
    // the number.
    h.keys[folded(key->path)][folded(name)] = value;
    // Only assignments that succeed through this call are logged, with path and name as spelled by
    // the callers rather than folded. Values planted by setDword or setString do not appear here.
    h.writes.push_back({toNarrow(key->path), toNarrow(name), value});
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string) {
    return queryTyped<std::u16string>(
        key, valueName, [string](const std::u16string& found) { string->text = found; });
}

namespace platform::kernel::registry {

void reset() {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    h.keys.clear();
    h.writes.clear();
    h.failOpen = false;
    h.failAssign = false;
    h.failQueryName.clear();
}

void createKey(std::string_view path) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    // The bare subscript adds an empty key if there is none and leaves the values of an existing
    // one alone, so a key without values can be opened.
    h.keys[folded(toU16(path))];
}

void setDword(std::string_view path, std::string_view name, ULONG value) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    h.keys[folded(toU16(path))][folded(toU16(name))] = value;
}

void setString(std::string_view path, std::string_view name, std::string_view value) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    h.keys[folded(toU16(path))][folded(toU16(name))] = toU16(value);
}

void remove(std::string_view path, std::string_view name) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    // Only the value is erased; the key stays and can still be opened. An unknown path or name is
    // silently ignored.
    const auto key = h.keys.find(folded(toU16(path)));
    if (key != h.keys.end())
        key->second.erase(folded(toU16(name)));
}

std::optional<ULONG> dword(std::string_view path, std::string_view name) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    const Value* found = findLocked(h, toU16(path), toU16(name));
    if (found == nullptr || !std::holds_alternative<ULONG>(*found))
        return std::nullopt;
    return std::get<ULONG>(*found);
}

std::optional<std::string> string(std::string_view path, std::string_view name) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    const Value* found = findLocked(h, toU16(path), toU16(name));
    if (found == nullptr || !std::holds_alternative<std::u16string>(*found))
        return std::nullopt;
    return toNarrow(std::get<std::u16string>(*found));
}

std::vector<Write> writes() {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    return h.writes;
}

void failOpen(bool fail) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    h.failOpen = fail;
}

void failQuery(std::string_view name) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    // One name is held at a time: a new call replaces the previous name, and an empty one turns
    // the failure off.
    h.failQueryName = folded(toU16(name));
}

void failAssign(bool fail) {
    Hive& h = hive();
    std::scoped_lock lock(h.mutex);
    h.failAssign = fail;
}

}  // namespace platform::kernel::registry
