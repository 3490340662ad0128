// The registry's store on disk: what the API writes is there for the next process, and for the
// same process after the registry's library was unloaded and loaded again; two processes that
// write at once lose nothing of each other's; a store that cannot be read is kept aside.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output, trailing newline dropped
};

// Runs the probe with the store (or another environment) the test gives it; a null value
// removes the variable.
Outcome probe(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& environment) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        for (const auto& [name, value] : environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::vector<std::string> all = {REGISTRY_PROBE, REGISTRY_PROBE_LIBRARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    Outcome outcome;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        outcome.out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!outcome.out.empty() && outcome.out.back() == '\n')
        outcome.out.pop_back();
    return outcome;
}

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pellaw-store-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        store = folder + "/state/registry.json";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    Outcome run(const std::vector<std::string>& args) {
        return probe(args, {{"PELLAW_REGISTRY_STORE", store}, {"PELLAW_REGISTRY_SEED", {}}});
    }
    std::vector<std::string> filesInStoreFolder() const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(store).parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder;
    std::string store;
};

TEST_F(RegistryStoreTest, ANewProcessFindsWhatAnEndedOneWrote) {
    ASSERT_EQ(
        run({"set", "Software\\Tarvik\\RfUpdate\\00000001", "ReaderVersionBeforeUpdate", "23.1"})
            .exitCode,
        0);

    const Outcome second =
        run({"get", "Software\\Tarvik\\RfUpdate\\00000001", "ReaderVersionBeforeUpdate"});

    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "23.1");
    // Written whole: the store and its lock, no temporary file left beside them.
    EXPECT_EQ(filesInStoreFolder(),
              (std::vector<std::string>{"registry.json", "registry.json.lock"}));
}

TEST_F(RegistryStoreTest, TheLibraryUnloadedAndLoadedAgainFindsWhatItWrote) {
    const Outcome outcome = run(
        {"reload", "Software\\Tarvik\\RfUpdate\\00000001", "ReaderVersionBeforeUpdate", "23.1"});

    EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
    EXPECT_EQ(outcome.out, "23.1");
}

// Four processes write 10 values each at once; each write goes into what the file holds at
// that moment, so none is lost.
TEST_F(RegistryStoreTest, ProcessesWritingAtOnceKeepEachOthersValues) {
    constexpr int kProcesses = 4;
    constexpr int kValues = 10;
    std::vector<pid_t> writers;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            const Outcome o = run({"set-many", "Software\\Probe\\Many",
                                   "p" + std::to_string(p) + "v", std::to_string(kValues)});
            _exit(o.exitCode);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    EXPECT_EQ(run({"count", "Software\\Probe\\Many"}).out, std::to_string(kProcesses * kValues));
    for (int p = 0; p < kProcesses; ++p) {
        const std::string name = "p" + std::to_string(p) + "v" + std::to_string(kValues - 1);
        EXPECT_EQ(run({"get", "Software\\Probe\\Many", name}).out, name);
    }
}

// A store someone damaged is not written over: it is kept beside the new one.
TEST_F(RegistryStoreTest, AStoreThatCannotBeReadIsKeptAside) {
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    std::ofstream(store) << "{ not json";

    ASSERT_EQ(run({"set", "Software\\Probe", "Value", "kept"}).exitCode, 0);

    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "kept");
    std::ifstream aside(store + ".unreadable");
    std::stringstream text;
    text << aside.rdbuf();
    EXPECT_EQ(text.str(), "{ not json");
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each unreadable store is kept: a second one does not take the first one's place.
TEST_F(RegistryStoreTest, EveryStoreSetAsideIsKept) {
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    for (const std::string damaged : {"{ first", "{ second"}) {
        std::ofstream(store) << damaged;
        ASSERT_EQ(run({"set", "Software\\Probe", "Value", "kept"}).exitCode, 0);
    }

    EXPECT_EQ(fileText(store + ".unreadable"), "{ first");
    EXPECT_EQ(fileText(store + ".unreadable.1"), "{ second");
}

// A store a later build wrote may hold members this one does not know: what it knows is read,
// and the rest is written back as it was.
TEST_F(RegistryStoreTest, MembersItDoesNotKnowAreKept) {
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    std::ofstream(store) << R"({"HKEY_CURRENT_USER": {"Software\\Probe": {"Value": "kept"}},
                               "Later": {"anything": [1, 2]}})";

    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "kept");
    ASSERT_EQ(run({"set", "Software\\Probe", "Other", "new"}).exitCode, 0);

    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "kept");
    EXPECT_EQ(run({"get", "Software\\Probe", "Other"}).out, "new");
    const std::string text = fileText(store);
    EXPECT_NE(text.find("\"Later\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"anything\""), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(store + ".unreadable"));
}

// What the API accepts a later process reads back: a key deeper than the store holds is refused
// at the API, and the store stays readable.
TEST_F(RegistryStoreTest, AKeyDeeperThanTheStoreHoldsIsRefused) {
    ASSERT_EQ(run({"set", "Software\\Probe", "Value", "kept"}).exitCode, 0);
    const std::pair<const char*, const char*> depths[] = {{"513", "87"}, {"600", "87"}};
    for (const auto& [levels, code] : depths) {
        SCOPED_TRACE(levels);
        EXPECT_EQ(run({"deep", levels}).out, code);
        EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "kept");
    }
    EXPECT_FALSE(std::filesystem::exists(store + ".unreadable"));
}

// A write cut part way (the disk full) leaves the store as it was, whole.
TEST_F(RegistryStoreTest, AWriteCutPartWayLeavesTheStoreWhole) {
    ASSERT_EQ(run({"set", "Software\\Probe", "Value", "kept"}).exitCode, 0);
    const auto size = std::filesystem::file_size(store);

    EXPECT_EQ(run({"set-cut", std::to_string(size + 16), "Software\\Probe", "Long",
                   std::string(200, 'x')})
                  .out,
              "1013");

    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "kept");
    EXPECT_FALSE(std::filesystem::exists(store + ".unreadable"));
}

// A store whose folder is removed under a running process (by a user or a cleaner) comes back
// whole with that process's next write, in a folder of the store's own making: what it held
// before is not lost for the next process because of one change.
TEST_F(RegistryStoreTest, AStoreRemovedUnderARunningProcessComesBackWithItsNextWrite) {
    ASSERT_EQ(run({"set", "Software\\Probe", "Before", "kept"}).exitCode, 0);

    ASSERT_EQ(run({"set-after-removal", "Software\\Probe", "After", "new"}).exitCode, 0);

    EXPECT_EQ(run({"get", "Software\\Probe", "Before"}).out, "kept");
    EXPECT_EQ(run({"get", "Software\\Probe", "After"}).out, "new");
    struct stat info {};
    ASSERT_EQ(::stat(std::filesystem::path(store).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Temporaries of writes killed part way go at the next write (those of earlier writers too);
// a user's copies beside the store stay, whatever their suffix.
TEST_F(RegistryStoreTest, StaleTemporariesAreRemovedAndNothingElse) {
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    const std::vector<std::string> copies = {".181226", ".Backup", ".v2copy", ".backup",
                                             ".Q7fk2L", ".pellaw-partial-Ab3xYzz"};
    for (const std::string& suffix : copies)
        std::ofstream(store + suffix) << "{";
    for (const char* suffix : {".pellaw-partial-Ab3xYz", ".tmp-Q7fk2L"})
        std::ofstream(store + suffix) << "{";
    // Named as a temporary, but no write of this user made it: a link to the user's copy and,
    // where the test may give a file away, another user's file.
    std::vector<std::string> notOurs = {".pellaw-partial-L1nkAb"};
    std::filesystem::create_symlink(store + ".Backup", store + notOurs.back());
    if (::geteuid() == 0) {
        notOurs.push_back(".pellaw-partial-0therU");
        std::ofstream(store + notOurs.back()) << "{";
        ASSERT_EQ(::chown((store + notOurs.back()).c_str(), 65534, 65534), 0);
    }

    ASSERT_EQ(run({"set", "Software\\Probe", "Value", "kept"}).exitCode, 0);

    std::vector<std::string> expected = {"registry.json", "registry.json.lock"};
    for (const std::string& suffix : copies)
        expected.push_back("registry.json" + suffix);
    for (const std::string& suffix : notOurs)
        expected.push_back("registry.json" + suffix);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesInStoreFolder(), expected);
}

// A folder that is there keeps its permissions (a home, the shared temporary folder); one the
// store needs and makes is the owner's alone.
struct FolderCase {
    const char* name;
    std::optional<mode_t> existing;  // the folder's mode before, or none when it is not there
    mode_t after;
};

class RegistryStoreFolderTest : public RegistryStoreTest,
                                public ::testing::WithParamInterface<FolderCase> {};

TEST_P(RegistryStoreFolderTest, KeepsItsPermissionsUnlessTheStoreMadeIt) {
    const std::string parent = std::filesystem::path(store).parent_path().string();
    if (const auto mode = GetParam().existing) {
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(parent.c_str(), *mode), 0);
    }

    ASSERT_EQ(run({"set", "Software\\Probe", "Value", "kept"}).exitCode, 0);

    struct stat info {};
    ASSERT_EQ(::stat(parent.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam().after);
    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "kept");
}

const FolderCase kFolderCases[] = {
    {"SharedTemporaryFolder", 01777, 01777},
    {"HomeOpenToItsGroup", 0750, 0750},
    {"MadeByTheStore", std::nullopt, 0700},
};

INSTANTIATE_TEST_SUITE_P(Folders, RegistryStoreFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process holds the store's lock, as one stopped inside a write would: a change waits
// for it within a bound, then fails, leaving the store as it was; once the lock is free again
// the change goes in.
TEST_F(RegistryStoreTest, AHeldLockIsWaitedForWithinABound) {
    ASSERT_EQ(run({"set", "Software\\Probe", "Value", "before"}).exitCode, 0);
    const int lock = ::open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto blocked = std::async(std::launch::async, [this] {
        return run({"set-within", "200", "Software\\Probe", "Value", "during"});
    });
    // Only a writer that never gives up is still waiting by then; it is let through so that the
    // test ends, and fails on what it answered.
    if (blocked.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        ::flock(lock, LOCK_UN);
    const Outcome during = blocked.get();
    ::flock(lock, LOCK_UN);
    ::close(lock);

    EXPECT_EQ(during.out, "1013");  // ERROR_CANTWRITE
    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "before");
    EXPECT_EQ(run({"set-within", "200", "Software\\Probe", "Value", "after"}).out, "0");
    EXPECT_EQ(run({"get", "Software\\Probe", "Value"}).out, "after");
}

// A key another process wrote after this one read the store is deleted as any other, and a
// deletion the store could not take is reported, not taken for a key that was never there.
struct UnseenDeleteCase {
    const char* name;
    bool lockBroken;
    const char* code;      // what RegDeleteTreeW returned, as the probe prints it
    const char* leftThen;  // the value a new process finds afterwards
};

class RegistryUnseenDeleteTest : public RegistryStoreTest,
                                 public ::testing::WithParamInterface<UnseenDeleteCase> {};

TEST_P(RegistryUnseenDeleteTest, IsDoneOrReported) {
    const UnseenDeleteCase& c = GetParam();
    std::vector<std::string> args = {"delete-unseen", "Software\\Probe\\Late", "Value", "late"};
    if (c.lockBroken)
        args.push_back("no-lock");

    const Outcome deleted = run(args);

    ASSERT_EQ(deleted.exitCode, 0);
    EXPECT_EQ(deleted.out, c.code);
    EXPECT_EQ(run({"get", "Software\\Probe\\Late", "Value"}).out, c.leftThen);
}

const UnseenDeleteCase kUnseenDeleteCases[] = {
    {"Deleted", false, "0", "missing"},
    {"StoreNotWritable", true, "1013", "late"},  // ERROR_CANTWRITE
};

INSTANTIATE_TEST_SUITE_P(Keys, RegistryUnseenDeleteTest, ::testing::ValuesIn(kUnseenDeleteCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlaceCase {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;  // HOME is the test folder
    const char* expected;  // relative to the test folder; "" for none
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistryStorePlaceTest : public RegistryStoreTest,
                               public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(RegistryStorePlaceTest, LivesWhereTheEnvironmentSays) {
    auto environment = GetParam().environment;
    environment["HOME"] = folder;
    for (auto& [name, value] : environment)
        if (value && value->rfind("@/", 0) == 0)
            value = folder + value->substr(1);

    const Outcome outcome = probe({"where"}, environment);

    const std::string expected = GetParam().expected;
    EXPECT_EQ(outcome.out, expected.empty() ? expected : folder + expected);
}

const PlaceCase kPlaceCases[] = {
    {"UsersStateFolder",
     {{"PELLAW_REGISTRY_STORE", {}}, {"PELLAW_REGISTRY_SEED", {}}, {"XDG_STATE_HOME", {}}},
     "/.local/state/pellaw/registry.json"},
    {"XdgStateHome",
     {{"PELLAW_REGISTRY_STORE", {}}, {"PELLAW_REGISTRY_SEED", {}}, {"XDG_STATE_HOME", "@/xdg"}},
     "/xdg/pellaw/registry.json"},
    {"NamedByTheVariable",
     {{"PELLAW_REGISTRY_STORE", "@/elsewhere.json"}, {"PELLAW_REGISTRY_SEED", {}}},
     "/elsewhere.json"},
    // A seed is laid over the store; it does not take the store away.
    {"SeededKeepsTheUsersStore",
     {{"PELLAW_REGISTRY_STORE", {}}, {"PELLAW_REGISTRY_SEED", "@/no-such-seed.json"},
      {"XDG_STATE_HOME", {}}},
     "/.local/state/pellaw/registry.json"},
    {"SeededWithXdgStateHome",
     {{"PELLAW_REGISTRY_STORE", {}}, {"PELLAW_REGISTRY_SEED", "@/no-such-seed.json"},
      {"XDG_STATE_HOME", "@/xdg"}},
     "/xdg/pellaw/registry.json"},
    {"SeededAndNamed",
     {{"PELLAW_REGISTRY_STORE", "@/elsewhere.json"}, {"PELLAW_REGISTRY_SEED", "@/no-such-seed.json"}},
     "/elsewhere.json"},
    {"SetEmptyKeepsNone", {{"PELLAW_REGISTRY_STORE", ""}, {"PELLAW_REGISTRY_SEED", {}}}, ""},
    {"RelativeXdgStateHomeIsIgnored",
     {{"PELLAW_REGISTRY_STORE", {}}, {"PELLAW_REGISTRY_SEED", {}}, {"XDG_STATE_HOME", "xdg"}},
     "/.local/state/pellaw/registry.json"},
};

INSTANTIATE_TEST_SUITE_P(Places, RegistryStorePlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This process's store is its own, never the user's.
TEST(RegistryTestStoreTest, TestsUseAPrivateStore) {
    const char* named = std::getenv("PELLAW_REGISTRY_STORE");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(platform::registry::storePath(), named);
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        EXPECT_NE(platform::registry::storePath().rfind(home, 0), 0u);
    }
}

}  // namespace
