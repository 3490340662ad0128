// The registry's in-memory tree, shared by the API, the test controls and the seed loader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace platform::registry::detail {

struct Value {
    std::wstring name;  // as first set
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// One key. Handles share it, so a deleted key outlives its handles and answers
// ERROR_KEY_DELETED through them.
struct Key {
    std::wstring name;  // as created
    // Keyed by the folded name: the map order is the enumeration order.
    std::map<std::wstring, std::shared_ptr<Key>> children;
    std::vector<Value> values;  // in insertion order
    bool deleted = false;
    // Injected faults.
    bool denyOpen = false;
    std::optional<DWORD> failInfo;
    std::optional<DWORD> failValues;
    std::optional<DWORD> failSubkeys;
};

// The two roots. mutex guards every Key reachable from them.
struct Tree {
    std::mutex mutex;
    std::shared_ptr<Key> currentUser = std::make_shared<Key>();
    std::shared_ptr<Key> localMachine = std::make_shared<Key>();
    std::once_flag seedOnce;
};

// The tree, with the seed file of PELLAW_REGISTRY_SEED loaded on the first call.
Tree& tree();

// Names compare as Windows compares them: upper-cased, unit by unit.
std::wstring fold(const std::wstring& name);
// Pieces of a "\"-separated path; empty pieces (doubled or outer separators) are skipped.
std::vector<std::wstring> splitKeyPath(const std::wstring& path);

// The root key of a predefined handle, or null.
std::shared_ptr<Key> rootLocked(Tree& tree, HKEY root);
// Creates missing keys along the path; returns the last one.
std::shared_ptr<Key> createPathLocked(const std::shared_ptr<Key>& from,
                                      const std::vector<std::wstring>& pieces);
void setValueLocked(Key& key, const std::wstring& name, DWORD type, std::vector<BYTE> data);

// One value (or, with no name, one empty key) that a seed asks for.
struct SeedEntry {
    HKEY root;
    std::wstring path;
    std::optional<Value> value;
};
// Parses seed JSON; throws std::runtime_error naming the source and the fault.
std::vector<SeedEntry> parseSeed(const std::string& json, const std::string& source);
void applySeedLocked(Tree& tree, const std::vector<SeedEntry>& entries);
// Reads a whole file; throws std::runtime_error when it cannot.
std::string readSeedFile(const std::string& path);

}  // namespace platform::registry::detail
