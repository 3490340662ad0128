// The registry's in-memory tree, shared by the API, the test controls and the seed loader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace Json {
class Value;
}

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

// The two roots. mutex guards every Key reachable from them, and the store's file while a
// change is written to it.
struct Tree {
    std::mutex mutex;
    std::shared_ptr<Key> currentUser = std::make_shared<Key>();
    std::shared_ptr<Key> localMachine = std::make_shared<Key>();
    std::once_flag seedOnce;
    // The file that keeps what the API writes; empty for a registry in memory only.
    std::string storePath;
    // What this process last read from the store or wrote to it: a store removed since is
    // written again from it, not from the one change that found it gone.
    std::optional<std::string> lastStoreText;
};

// The tree, with the store and then the seed file of PELLAW_REGISTRY_SEED loaded on the first
// call.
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
// The same for the store, which a later build may have written: a top-level member that names no
// root this build knows is not a fault; it goes into others (when given), to be written back.
std::vector<SeedEntry> parseStore(const std::string& json, const std::string& source,
                                  Json::Value* others);
void applySeedLocked(Tree& tree, const std::vector<SeedEntry>& entries);
// Reads a whole file; throws std::runtime_error when it cannot.
std::string readSeedFile(const std::string& path);

// The key at the end of a path from a key, or null.
std::shared_ptr<Key> findPathLocked(const std::shared_ptr<Key>& from,
                                    const std::vector<std::wstring>& pieces);

// One change the API makes, as the store replays it.
struct Change {
    // DeleteLeaf: the key, only when it has no subkeys.
    enum class Kind { CreateKey, SetValue, DeleteTree, DeleteLeaf, ClearKey, ClearAll };
    Kind kind;
    HKEY root = nullptr;
    std::vector<std::wstring> pieces;  // the key's path from the root
    Value value;                       // SetValue only
};

// The store: one file, in the seed format, holding every key and value the API wrote.
// Where it lives: PELLAW_REGISTRY_STORE (none when it is set empty); else
// $XDG_STATE_HOME/pellaw/registry.json or ~/.local/state/pellaw/registry.json, with a seed or
// without. Empty: no store.
std::string storePathFromEnvironment();
// Reads the store into the tree; a missing file is an empty store, a faulty one is reported on
// stderr and left for the next write to set aside.
void loadStoreLocked(Tree& tree);
// Writes the change into the store whole: under a lock on "<store>.lock" against other
// processes (waited for within a bound), the file is read again, the change applied to what it holds, and the result
// written to a temporary file that is then renamed over it. False when that could not be done
// (the change must then not be made in memory either). Without a store, true. `changed`, when
// given, tells whether the store held anything the change altered.
bool persistLocked(Tree& tree, const Change& change, bool* changed = nullptr);
// Why the environment gives the registry no store, in words; empty when it names one.
std::string noStoreReason();
// How long a change waits for another process's hold on the store before it fails.
void setStoreLockWaitMs(std::uint64_t ms);

}  // namespace platform::registry::detail
