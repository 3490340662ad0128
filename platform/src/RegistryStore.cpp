// The registry's store on disk: what the API writes outlives the process, as the Windows
// registry does.
#include <fcntl.h>
#include <json/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "RegistryTree.h"
#include "WideText.h"

namespace platform::registry::detail {
namespace {

// Closes a file descriptor (and so drops its lock) on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

const char* typeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN:
            return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK:
            return "REG_LINK";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return nullptr;
    }
}

std::string hexOf(const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0)
            out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// Plain text for REG_SZ data that is exactly a string and its terminating null, the integer
// for four-byte REG_DWORD data; every other value keeps its exact bytes.
Json::Value valueJson(const Value& v) {
    if (v.type == REG_SZ && v.data.size() >= 2 && v.data.size() % 2 == 0 &&
        v.data[v.data.size() - 2] == 0 && v.data.back() == 0) {
        std::wstring units;
        bool plain = true;
        for (std::size_t i = 0; i + 2 < v.data.size(); i += 2) {
            const auto unit = static_cast<wchar_t>(v.data[i] | (v.data[i + 1] << 8));
            // Interior nulls and surrogates do not survive the trip through UTF-8.
            if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF))
                plain = false;
            units.push_back(unit);
        }
        if (plain)
            return Json::Value(platform::detail::narrow(units));
    }
    if (v.type == REG_DWORD && v.data.size() == 4)
        return Json::Value(static_cast<Json::UInt>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                                   static_cast<std::uint32_t>(v.data[3]) << 24));
    Json::Value typed(Json::objectValue);
    if (const char* name = typeName(v.type))
        typed["type"] = name;
    else
        typed["type"] = static_cast<Json::UInt>(v.type);
    typed["hex"] = hexOf(v.data);
    return typed;
}

std::string joinPath(const std::vector<std::wstring>& pieces) {
    std::wstring path;
    for (const std::wstring& piece : pieces) {
        if (!path.empty())
            path += L'\\';
        path += piece;
    }
    return platform::detail::narrow(path);
}

// Every key of a root, with its values, by its path; walked without recursion.
Json::Value rootJson(const std::shared_ptr<Key>& root) {
    Json::Value keys(Json::objectValue);
    std::vector<std::pair<std::shared_ptr<Key>, std::vector<std::wstring>>> pending{{root, {}}};
    while (!pending.empty()) {
        auto [key, pieces] = std::move(pending.back());
        pending.pop_back();
        if (!pieces.empty() || !key->values.empty()) {
            Json::Value values(Json::objectValue);
            for (const Value& v : key->values)
                values[platform::detail::narrow(v.name)] = valueJson(v);
            keys[joinPath(pieces)] = values;
        }
        for (const auto& [folded, child] : key->children) {
            std::vector<std::wstring> childPieces = pieces;
            childPieces.push_back(child->name);
            pending.emplace_back(child, std::move(childPieces));
        }
    }
    return keys;
}

// others: members of the file this build does not know, written back as they were.
std::string storeText(const Tree& t, const Json::Value& others) {
    Json::Value document(Json::objectValue);
    for (const std::string& name : others.getMemberNames())
        document[name] = others[name];
    document["HKEY_CURRENT_USER"] = rootJson(t.currentUser);
    document["HKEY_LOCAL_MACHINE"] = rootJson(t.localMachine);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, document) + "\n";
}

// False only for a deletion that found nothing to delete.
bool applyChange(Tree& t, const Change& change) {
    if (change.kind == Change::Kind::ClearAll) {
        t.currentUser = std::make_shared<Key>();
        t.localMachine = std::make_shared<Key>();
        return true;
    }
    const std::shared_ptr<Key> root = rootLocked(t, change.root);
    if (!root)
        return true;
    switch (change.kind) {
        case Change::Kind::CreateKey:
            createPathLocked(root, change.pieces);
            break;
        case Change::Kind::SetValue:
            setValueLocked(*createPathLocked(root, change.pieces), change.value.name,
                           change.value.type, change.value.data);
            break;
        case Change::Kind::ClearKey:
            if (const auto key = findPathLocked(root, change.pieces)) {
                key->children.clear();
                key->values.clear();
            }
            break;
        case Change::Kind::DeleteLeaf:
        case Change::Kind::DeleteTree: {
            if (change.pieces.empty())
                break;
            const std::vector<std::wstring> parentPieces(change.pieces.begin(),
                                                         change.pieces.end() - 1);
            const auto parent = findPathLocked(root, parentPieces);
            if (!parent)
                return false;
            const auto it = parent->children.find(fold(change.pieces.back()));
            // A key that has subkeys in the file (another process's, maybe) is not a leaf.
            if (it == parent->children.end() ||
                (change.kind == Change::Kind::DeleteLeaf && !it->second->children.empty()))
                return false;
            parent->children.erase(it);
            return true;
        }
        case Change::Kind::ClearAll:
            break;
    }
    return true;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file whole, or nothing when it is not there; throws when it is there but unreadable.
std::optional<std::string> readIfPresent(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return std::nullopt;
    return readSeedFile(path);
}

// In the name of every temporary a write of the store makes, where no user would put it.
constexpr const char* kTemporaryMark = ".pellaw-partial-";
// The mark earlier writers used.
constexpr const char* kEarlierTemporaryMark = ".tmp-";

// Writes text beside path and renames it over path; the old file stays whole until the rename.
bool replaceFile(const std::string& path, const std::string& text) {
    std::string temporary = path + kTemporaryMark + "XXXXXX";
    const Descriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0)
        return false;
    const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text) &&
                         ::fsync(fd.get()) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}

// Whether a name beside the store is a temporary a write of it made: the store's name, a mark
// and mkstemp's six characters. A user's copy ("registry.json.181226", ".Backup") has no mark.
bool isTemporaryName(const std::string& name, const std::string& store) {
    constexpr std::size_t kRandomChars = 6;  // mkstemp's
    for (const char* mark : {kTemporaryMark, kEarlierTemporaryMark}) {
        const std::string prefix = store + mark;
        if (name.size() != prefix.size() + kRandomChars || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    }
    return false;
}

// Temporaries that writers killed part way left beside the store. Called under the store's
// lock: no writer is between its temporary and its rename then.
void removeStaleTemporaries(const std::string& storePath) {
    const std::filesystem::path store(storePath);
    const std::filesystem::path folder = store.parent_path().empty() ? "." : store.parent_path();
    const std::string name = store.filename().string();
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        struct stat info {};
        // This user's plain files only: a link or another user's file of that name is not ours.
        if (isTemporaryName(it->path().filename().string(), name) &&
            ::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid())
            ::unlink(it->path().c_str());
    }
}

// Makes the folder and any missing folder above it, each for the owner alone; a folder that is
// there already keeps its permissions (a home or a shared temporary folder is not ours).
bool makeFolders(const std::filesystem::path& folder) {
    if (folder.empty())
        return true;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !makeFolders(folder.parent_path()))
        return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return true;
}

// A name beside the store that nothing has: every copy set aside is kept.
std::optional<std::string> freeAsideName(const std::string& storePath) {
    constexpr int kMostCopies = 1000;
    for (int n = 0; n < kMostCopies; ++n) {
        std::string name = storePath + ".unreadable";
        if (n != 0)
            name += "." + std::to_string(n);
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0 && errno == ENOENT)
            return name;
    }
    return std::nullopt;
}

// Bound on the wait for another process's hold on the store: a writer holds it for one read and
// one write of the file, so a longer hold is a process stopped inside a write.
std::atomic<std::uint64_t>& lockWaitMs() {
    static std::atomic<std::uint64_t> ms{5000};
    return ms;
}

// The store's lock, taken within its bound; false when another process held it throughout.
bool lockWithin(int fd) {
    constexpr std::uint64_t kStepMs = 10;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        if (static_cast<std::uint64_t>(waited) >= lockWaitMs().load())
            return false;
        ::usleep(kStepMs * 1000);
    }
}

}  // namespace

void setStoreLockWaitMs(std::uint64_t ms) {
    lockWaitMs() = ms;
}

std::string storePathFromEnvironment() {
    // Set, even empty: the user's word. A seed never decides it (it is laid over the store).
    if (const char* store = std::getenv("PELLAW_REGISTRY_STORE"); store != nullptr)
        return store;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
        return std::string(state) + "/pellaw/registry.json";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::string(home) + "/.local/state/pellaw/registry.json";
    return {};
}

std::string noStoreReason() {
    if (const char* store = std::getenv("PELLAW_REGISTRY_STORE"); store != nullptr)
        return *store == '\0' ? "PELLAW_REGISTRY_STORE is empty" : "";
    return storePathFromEnvironment().empty() ? "neither XDG_STATE_HOME nor HOME is set" : "";
}

void loadStoreLocked(Tree& t) {
    if (t.storePath.empty())
        return;
    try {
        const std::optional<std::string> text = readIfPresent(t.storePath);
        if (text) {
            applySeedLocked(t, parseStore(*text, t.storePath, nullptr));
            t.lastStoreText = text;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "registry store not read: %s\n", e.what());
    }
}

bool persistLocked(Tree& t, const Change& change, bool* changed) {
    if (changed != nullptr)
        *changed = false;
    if (t.storePath.empty())
        return true;
    if (!makeFolders(std::filesystem::path(t.storePath).parent_path()))
        return false;
    const std::string lockPath = t.storePath + ".lock";
    const Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return false;
    if (!lockWithin(lock.get())) {
        std::fprintf(stderr, "registry store %s: another process holds its lock; not written\n",
                     t.storePath.c_str());
        return false;
    }
    removeStaleTemporaries(t.storePath);
    // What the file holds now, other processes' changes included, is what the change goes into.
    Tree current;
    Json::Value others(Json::objectValue);
    try {
        std::optional<std::string> text = readIfPresent(t.storePath);
        // Removed under this process (by a user or a cleaner): what it held comes back.
        if (!text)
            text = t.lastStoreText;
        if (text) {
            applySeedLocked(current, parseStore(*text, t.storePath, &others));
            t.lastStoreText = std::move(text);
        }
    } catch (const std::exception& e) {
        // Kept aside, not written over: someone may want what it held.
        const std::optional<std::string> aside = freeAsideName(t.storePath);
        if (!aside)
            return false;
        std::fprintf(stderr, "registry store set aside as %s: %s\n", aside->c_str(), e.what());
        if (::rename(t.storePath.c_str(), aside->c_str()) != 0 && errno != ENOENT)
            return false;
        others = Json::Value(Json::objectValue);
    }
    if (!applyChange(current, change))
        return true;
    std::string text = storeText(current, others);
    if (!replaceFile(t.storePath, text))
        return false;
    t.lastStoreText = std::move(text);
    if (changed != nullptr)
        *changed = true;
    return true;
}

}  // namespace platform::registry::detail
