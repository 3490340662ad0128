// Seeded random sequences over a simulated world of two readers (one with the old boot loader
// running 22.7, one with the newer one running 23.1, swapped in and out, each with its DFU and
// mass-storage boot loaders) and a host: 2101 to 2106 from the host's thread, another thread
// or the status callback during an update; updates to older, newer and equal files in both
// modes with the power cut at any control transfer; the library unloaded and loaded again; the
// host process ended and a new one started (a real process, on the same registry store). After
// every step: each command returned within its bound; an update answered 0 exactly when the
// reader runs the file's version; no reader ever got a file its boot loader cannot take; the
// record of a reader exists exactly as the rules keep it (written when an update of a reader
// whose version the host knows sends it to its boot loader, kept across the cut and the host's
// restart, ended only by that reader running a newer version or by its update ending well);
// no USB handle, claim or context and no PC/SC connection is left behind. Steps also copy a
// camera reader's serial into the reader (2105), and run an update while the registry's store
// cannot be written or another process holds its lock; between steps the store's folder may be
// removed whole (what the running host holds comes back with its next write; a host that ends
// before writing leaves the next one an empty registry), another program may write the reader's
// serial, and another host process may keep or end the record of a reader of its own in the
// store. Each host process runs in the environment a user may set: the store named, or at its
// usual place under HOME or XDG_STATE_HOME (HOME unset), each with a registry seed or without,
// the store variable set empty, or no place for a store at all; the store's folder was there
// before, with a mode of the user's. After every step the record exists exactly while the
// reader's update is unfinished, under the serial the reader answers now, in this host (and in a
// new process reading the store, when the host process ends and before the other host writes);
// the machine's configuration (a setting under
// HKEY_LOCAL_MACHINE) still applies, and the store's folder keeps its mode.
//
// CI runs a small fixed sample of seeds; PELLAW_UPDATE_SEQUENCES=N runs N sequences (seeds from
// PELLAW_UPDATE_SEED, default 1), PELLAW_UPDATE_STEPS their length.
#include <config/TarvikConfig.h>
#include <gtest/gtest.h>
#include <platform/Registry.h>
#include <platform/win32.h>
#include <sim_devicelist/SimDeviceList.h>
#include <sim_updateworld/SimUpdateWorld.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "HostThread.h"
#include "KeptVersion.h"
#include "LoadedLibrary.h"
#include "NewProcess.h"

// Named: the suite shares its build unit with the module's other tests.
namespace updatesequence {

using moduletest::HostThread;
using moduletest::LoadedLibrary;
using rfupdatetest::keptVersion;
using rfupdatetest::runTestInNewProcess;
using sim::updateworld::SimUpdateWorld;

// CI's sample: seed 42 is one where a 2101 made during an update meets the record.
constexpr std::uint32_t kSampleSeeds[] = {1, 2, 3, 42};
// Another host's reader, whose record that host keeps in the same store.
constexpr const char* kOtherHostsReader = "0000000A";
// Serials another program may write into the reader on the bench.
constexpr std::uint32_t kWrittenElsewhere[2] = {0x00A1000A, 0x00B2000B};
constexpr int kSampleSteps = 20;
constexpr std::uint64_t kUpdateBoundMs = 10 * 60 * 1000;
constexpr std::uint64_t kCommandBoundMs = 60 * 1000;
constexpr std::chrono::seconds kRealBound{60};
constexpr std::size_t kImageSize = 300;
// The camera reader each RFID reader is built into (2105 copies its serial).
constexpr std::uint32_t kCameraSerials[2] = {0x0012ABCD, 0x00C0FFEE};
// The store's lock wait while another process holds it: a test need not wait 5 s for each write.
constexpr std::uint64_t kHeldLockWaitMs = 20;

int environmentNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

struct Reader {
    std::uint32_t serial;
    int major;
    int minor;
    bool newBootLoader;  // takes firmware 23 and later
    bool inBootLoader;   // left in its DFU boot loader by a cut update
};

// Everything a step needs to go on, also in a new host process.
struct State {
    std::uint32_t seed = 1;
    int step = 0;
    int steps = kSampleSteps;
    Reader readers[2] = {{1, 22, 7, false, false}, {2, 23, 1, true, false}};
    int current = 0;                             // the reader on the bench
    std::map<std::string, std::string> records;  // what the registry must keep, by serial text
    bool storeGone = false;  // the host that ended left no store: the registry starts empty
    bool fresh = true;       // the first host process of the sequence
    std::string folder;      // the user's: home/, the seed file
    int environment = 0;     // how this host process's environment is set (Environment)
    int folderMode = 0700;   // what the store's folder must keep
    // What the store's file holds for the readers on the bench, as a new process finds it, while
    // a host without a store runs (with one, it is what that host keeps).
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> others;  // the other host's records in the store
    bool othersKnown = true;  // false once the store came back from a host's own copy
};

// How a user may set the environment of a host process.
enum Environment {
    kNamed,      // PELLAW_REGISTRY_STORE names the store
    kHome,       // the usual place, under HOME
    kXdg,        // the usual place, under XDG_STATE_HOME; HOME unset
    kSeedNamed,  // each of the three with a registry seed
    kSeedHome,
    kSeedXdg,
    kEmpty,  // PELLAW_REGISTRY_STORE set empty: no store
    kSeedEmpty,
    kNoPlace,  // neither the variable nor HOME nor XDG_STATE_HOME: no store
    kEnvironments
};

const char* const kEnvironmentNames[kEnvironments] = {"store named",
                                                      "store under HOME",
                                                      "store under XDG_STATE_HOME without HOME",
                                                      "seed and store named",
                                                      "seed and store under HOME",
                                                      "seed and store under XDG_STATE_HOME",
                                                      "store variable empty",
                                                      "seed and store variable empty",
                                                      "no HOME, no XDG_STATE_HOME"};

bool keepsAStore(int environment) {
    return environment < kEmpty;
}

// Drawn apart from the steps, so that a seed's steps are what they were without it: mostly a
// store, now and then none.
int drawEnvironment(std::uint32_t seed, int step) {
    std::mt19937 rng(seed * 15485863u + static_cast<std::uint32_t>(step));
    const int d = std::uniform_int_distribution<int>(0, 20)(rng);
    return d < 18 ? d / 3 : kEmpty + (d - 18);
}

std::string storeOf(const std::string& folder) {
    return folder + "/home/.local/state/pellaw/registry.json";
}

// Sets this process's environment as the state says, before anything in it uses the registry.
void setEnvironment(const State& s) {
    for (const char* name :
         {"PELLAW_REGISTRY_STORE", "PELLAW_REGISTRY_SEED", "XDG_STATE_HOME", "HOME"})
        unsetenv(name);
    const std::string home = s.folder + "/home";
    const int e = s.environment;
    if (e == kSeedNamed || e == kSeedHome || e == kSeedXdg || e == kSeedEmpty)
        setenv("PELLAW_REGISTRY_SEED", (s.folder + "/seed.json").c_str(), 1);
    if (e == kNamed || e == kSeedNamed)
        setenv("PELLAW_REGISTRY_STORE", storeOf(s.folder).c_str(), 1);
    if (e == kEmpty || e == kSeedEmpty)
        setenv("PELLAW_REGISTRY_STORE", "", 1);
    if (e == kXdg || e == kSeedXdg)
        setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    else if (e != kNoPlace)
        setenv("HOME", home.c_str(), 1);
}

std::string serialText(const Reader& r) {
    char text[9] = {};
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(r.serial));
    return text;
}

std::string versionText(int major, int minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string encode(const State& s) {
    std::ostringstream out;
    out << s.seed << ' ' << s.step << ' ' << s.steps << ' ' << s.current;
    for (const Reader& r : s.readers)
        out << ' ' << r.serial << ' ' << r.major << ' ' << r.minor << ' ' << r.newBootLoader << ' '
            << r.inBootLoader;
    out << ' ' << s.records.size();
    for (const auto& [serial, version] : s.records)
        out << ' ' << serial << ' ' << version;
    out << ' ' << s.storeGone << ' ' << s.fresh << ' ' << s.folder << ' ' << s.environment << ' '
        << s.folderMode << ' ' << s.othersKnown;
    for (const auto* map : {&s.stored, &s.others}) {
        out << ' ' << map->size();
        for (const auto& [serial, version] : *map)
            out << ' ' << serial << ' ' << version;
    }
    return out.str();
}

State decode(const std::string& text) {
    std::istringstream in(text);
    State s;
    in >> s.seed >> s.step >> s.steps >> s.current;
    for (Reader& r : s.readers) {
        in >> r.serial >> r.major >> r.minor >> r.newBootLoader >> r.inBootLoader;
    }
    std::size_t records = 0;
    in >> records;
    for (std::size_t i = 0; i < records; ++i) {
        std::string serial, version;
        in >> serial >> version;
        s.records[serial] = version;
    }
    in >> s.storeGone >> s.fresh >> s.folder >> s.environment >> s.folderMode >> s.othersKnown;
    for (auto* map : {&s.stored, &s.others}) {
        std::size_t size = 0;
        in >> size;
        for (std::size_t i = 0; i < size; ++i) {
            std::string serial, version;
            in >> serial >> version;
            (*map)[serial] = version;
        }
    }
    return s;
}

// A host process of the sequence, in the environment its state draws; its exit status.
int runHostProcess(const State& s) {
    return runTestInNewProcess("UpdateSequenceProcess.DISABLED_GoesOn",
                               {{"PELLAW_UPDATE_RESUME", encode(s)}});
}

std::string lookUp(const std::map<std::string, std::string>& records, const std::string& serial) {
    const auto it = records.find(serial);
    return it == records.end() ? std::string() : it->second;
}

// One sequence from state.step on, in this process, until it ends or the host process
// restarts (then a new process goes on, and its outcome is this one's).
class Sequence {
public:
    Sequence(State state, SimUpdateWorld::Start start)
        : s_(std::move(state)),
          store_(storeOf(s_.folder)),
          noStore_(!keepsAStore(s_.environment)),
          world_(start) {
        trace(std::string("host process, ") + kEnvironmentNames[s_.environment]);
        if (platform::registry::storePath() != (noStore_ ? std::string() : store_))
            fail(std::string("with ") + kEnvironmentNames[s_.environment] + " the store is '" +
                 platform::registry::storePath() + "'");
        // The administrator's setting lives in the same store here: an empty registry lost it.
        if (start == SimUpdateWorld::Start::Fresh || s_.storeGone || noStore_)
            setMachineLogging();
        s_.storeGone = false;
        s_.fresh = false;
        // Removed under the host before: it comes back with the first write.
        storeRemoved_ = storeFolderMode() == -1;
        putReaderOnTheBench();
        load();
    }

    // Empty when every check held; else what broke, with the step.
    std::string run() {
        for (; s_.step < s_.steps && failure_.empty(); ++s_.step) {
            // Drawn apart from the step, so that a seed's steps are what they were without it.
            std::mt19937 between(s_.seed * 104729u + static_cast<std::uint32_t>(s_.step));
            const bool removed = std::uniform_int_distribution<int>(0, 99)(between) < 8;
            if (removed)
                removeStore();
            // Other programs, on a stream of their own.
            std::mt19937 outside(s_.seed * 2750159u + static_cast<std::uint32_t>(s_.step));
            const bool otherHost = std::uniform_int_distribution<int>(0, 99)(outside) < 8;
            const bool serialWritten = std::uniform_int_distribution<int>(0, 99)(outside) < 6;
            if (otherHost)
                otherHostWrites(outside);
            if (serialWritten)
                serialWrittenElsewhere(outside);
            if (removed || otherHost || serialWritten)
                checkWorld();
            std::mt19937 rng(s_.seed * 7919u + static_cast<std::uint32_t>(s_.step));
            const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
            if (kind < 6) {
                trace("host process restarts");
                checkWorld(true);
                ++s_.step;
                return failure_.empty() ? restartProcess() : failure_;
            }
            if (kind < 12) {
                trace("library unloaded and loaded again");
                reload();
            } else if (kind < 20) {
                swapReader();
                trace("reader " + serialText(reader()) + " on the bench" +
                      (reader().inBootLoader ? " in its boot loader" : ""));
            } else if (kind < 27) {
                copyCameraSerial();
            } else if (kind < 33) {
                updateWithoutAStore(rng);
            } else if (kind < 55)
                update(rng);
            else
                command(rng);
            checkWorld(s_.step + 1 == s_.steps);
        }
        return failure_;
    }

private:
    Reader& reader() { return s_.readers[s_.current]; }

    // PELLAW_UPDATE_TRACE=1 prints each step.
    void trace(const std::string& what) const {
        static const bool on = std::getenv("PELLAW_UPDATE_TRACE") != nullptr;
        if (on)
            std::fprintf(stderr, "[seed %u step %d pid %d] %s\n", s_.seed, s_.step, getpid(),
                         what.c_str());
    }

    void fail(const std::string& what) {
        if (failure_.empty())
            failure_ = "seed " + std::to_string(s_.seed) + " step " + std::to_string(s_.step) +
                       ": " + what;
    }

    void putReaderOnTheBench() {
        Reader& r = reader();
        world_.reader().setSerialReply(
            {static_cast<std::uint8_t>(r.serial), static_cast<std::uint8_t>(r.serial >> 8),
             static_cast<std::uint8_t>(r.serial >> 16), static_cast<std::uint8_t>(r.serial >> 24)});
        world_.reader().setVersion(static_cast<std::uint8_t>(r.major),
                                   static_cast<std::uint8_t>(r.minor));
        world_.setDfuOptions(SimUpdateWorld::defaultDfuOptions());
        if (r.inBootLoader)
            world_.leaveReaderInDfuBootLoader();
        else
            world_.reader().plug();
    }

    void load() {
        library_ = std::make_unique<LoadedLibrary>(PELLAW_LIBRARY);
        if (!library_->loaded()) {
            fail("the library did not load");
            return;
        }
        library_->setStatusCallback(SimUpdateWorld::statusFunction());
    }

    void reload() {
        library_.reset();
        connected_ = false;
        hostVersion_.clear();
        hostSerial_.clear();
        // The library took its connection with it.
        if (world_.pcsc().openCards() != 0 || world_.pcsc().openContexts() != 0)
            fail("the unloaded library left a PC/SC connection");
        load();
    }

    std::string restartProcess() {
        library_.reset();
        std::error_code ignored;
        if (!std::filesystem::exists(store_, ignored)) {
            // Nothing was written since the store was removed: the next host finds an empty one.
            s_.stored.clear();
            s_.others.clear();
            s_.othersKnown = true;
            s_.storeGone = true;
        } else if (!noStore_) {
            s_.stored = s_.records;
        }
        s_.environment = drawEnvironment(s_.seed, s_.step);
        s_.records = keepsAStore(s_.environment) ? s_.stored : std::map<std::string, std::string>();
        if (runHostProcess(s_) != 0)
            fail("the restarted host process failed (its output above)");
        return failure_;
    }

    // Another reader takes the bench; the one that goes keeps its state, boot loader included.
    void swapReader() {
        connected_ = false;
        if (reader().inBootLoader)
            world_.usb().detach(&world_.dfuDevice());
        else
            world_.reader().unplug();
        s_.current = 1 - s_.current;
        putReaderOnTheBench();
    }

    int timed(std::uint64_t boundMs, const std::string& what, const std::function<int()>& call) {
        const std::uint64_t start = platform::clock::nowMs();
        const int rc = call();
        if (platform::clock::nowMs() - start > boundMs)
            fail(what + " took longer than its bound");
        return rc;
    }

    int processgl(unsigned command, std::intptr_t p1 = 0, const char* p2 = nullptr,
                  std::string* text = nullptr) {
        const char* out = nullptr;
        const int rc = library_->processgl(command, reinterpret_cast<void*>(p1), p2, 0, &out);
        if (text != nullptr)
            *text = out != nullptr ? out : "";
        return rc;
    }

    // What a 2101 that answered tells the model: the host knows the version, holds a live
    // connection, and a version newer than the one kept for the reader ends its record.
    void versionRead(const std::string& version) {
        hostVersion_ = version;
        hostSerial_ = version.empty() ? std::string() : serialText(reader());
        connected_ = true;
        const auto kept = s_.records.find(serialText(reader()));
        if (kept == s_.records.end() || version.empty())
            return;
        int keptMajor = 0, keptMinor = 0;
        std::sscanf(kept->second.c_str(), "%d.%d", &keptMajor, &keptMinor);
        if (reader().major > keptMajor ||
            (reader().major == keptMajor && reader().minor > keptMinor))
            s_.records.erase(kept);
    }

    void command(std::mt19937& rng) {
        static const unsigned kCommands[] = {2101, 2101, 2101, 2100, 2103, 2104, 2105, 2106};
        const unsigned c = kCommands[std::uniform_int_distribution<int>(0, 7)(rng)];
        const bool otherThread = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        const std::string file = world_.writeFirmware("rf_any.dfu", 22, 9, kImageSize, true);
        std::string text;
        const auto call = [&] {
            return timed(kCommandBoundMs, std::to_string(c),
                         [&] { return processgl(c, 0, file.c_str(), &text); });
        };
        const std::optional<int> rc = otherThread ? other_.ask(call, kRealBound) : call();
        if (!rc) {
            fail(std::to_string(c) + " from another thread did not return");
            return;
        }
        trace(std::to_string(c) + (otherThread ? " (other thread)" : "") + " -> " +
              std::to_string(*rc) + " '" + text + "'");
        if (c == 2100) {
            hostVersion_.clear();
            hostSerial_.clear();
        }
        if (c == 2103 || (c == 2101 && *rc != 0))
            connected_ = false;
        if (c == 2101 && *rc == 0)
            versionRead(text);
    }

    static int majorOf(const std::string& version) {
        return version.empty() ? -1 : std::atoi(version.c_str());
    }

    void update(std::mt19937& rng) {
        static const int kFiles[][2] = {{22, 5}, {22, 9}, {23, 1}, {23, 5}, {23, 9}, {0, 0}};
        const auto& pick = kFiles[std::uniform_int_distribution<int>(0, 5)(rng)];
        // {0, 0}: the version the reader runs (an equal file).
        const int major = pick[0] != 0 ? pick[0] : reader().major;
        const int minor = pick[0] != 0 ? pick[1] : reader().minor;
        const std::intptr_t mode = std::uniform_int_distribution<int>(1, 3)(rng) == 1 ? 1 : 2;
        const bool cut = mode == 2 && std::uniform_int_distribution<int>(0, 2)(rng) == 0;
        const int cutAt = std::uniform_int_distribution<int>(0, 30)(rng);
        const int innerAt = std::uniform_int_distribution<int>(0, 4)(rng);
        // A 2101 during the update: none, from the callback, from another host thread.
        const int innerFrom = std::uniform_int_distribution<int>(0, 2)(rng);
        const std::string file = world_.writeFirmware(
            "rf_" + std::to_string(major) + "_" + std::to_string(minor) + ".dfu",
            static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor), kImageSize, true);
        if (processgl(2104, 0, file.c_str()) != 0)
            fail("2104 refused a firmware file");

        const Reader before = reader();
        const std::string serial = serialText(before);
        // The record the update writes: the host knows a version and reaches the reader, under
        // the serial the version was read with, where the store takes it. Where it cannot be
        // kept for a later process, a reader with the newer boot loader is not sent to its boot
        // loader; one with the old boot loader is, its record in this process only (none when
        // the store refused it).
        const bool refused = majorOf(hostVersion_) == 22 && major > 22;
        const bool needed = majorOf(hostVersion_) > 22;
        const bool broken = storeBroken_ && !noStore_;
        bool mustNotStart = false;
        if (!hostVersion_.empty() && connected_ && !refused) {
            if (hostSerial_ != serial || broken || noStore_)
                mustNotStart = needed;
            if (hostSerial_ == serial && !broken && !mustNotStart)
                s_.records[serial] = hostVersion_;
        }
        const std::size_t commandsBefore = world_.reader().commands().size();
        int reports = 0;
        std::optional<int> inner;
        std::string innerText;
        std::size_t commandsAtInner = 0;
        int lastCode = 0;
        world_.setReportListener([&](const sim::updateworld::StatusReport& report) {
            lastCode = report.code;
            if (reports++ != innerAt || innerFrom == 0)
                return;
            const auto call = [&] { return processgl(2101, 0, nullptr, &innerText); };
            inner = innerFrom == 1 ? std::optional<int>(call()) : other_.ask(call, kRealBound);
            commandsAtInner = world_.reader().commands().size();
        });
        if (cut)
            world_.usb().cutPowerAtTransfer(world_.usb().transfers() + cutAt);

        const int rc =
            timed(kUpdateBoundMs, "2102", [&] { return processgl(2102, mode, file.c_str()); });

        world_.setReportListener(nullptr);
        world_.usb().cutPowerAtTransfer(-1);
        if (mustNotStart) {
            const auto all = world_.reader().commands();
            for (std::size_t i = commandsBefore; i < all.size(); ++i)
                if (all[i] == 247 || all[i] == 249)
                    fail("a reader whose record could not be kept was sent to its boot loader");
            if (rc == 0)
                fail("2102 gave 0 for an update whose record could not be kept");
        }
        if (innerFrom == 2 && reports > innerAt && !inner)
            fail("2101 from another thread during the update did not return");

        // Where the reader is now, and what it runs.
        const bool onPcsc = !world_.pcsc().readerNames().empty();
        std::string running;
        if (onPcsc) {
            const auto reply = world_.reader().versionReply();
            running = versionText(reply.at(0), reply.at(1));
        }
        const std::string wanted = versionText(major, minor);
        trace("2102 mode " + std::to_string(mode) + " of " + wanted +
              (cut ? " cut at " + std::to_string(cutAt) : std::string()) +
              (innerFrom != 0 ? " with 2101 at report " + std::to_string(innerAt) +
                                    (inner ? " -> " + std::to_string(*inner) : " (not reached)")
                              : std::string()) +
              " -> " + std::to_string(rc) + ", reader runs '" + running + "'");
        if (rc == 0 && running != wanted)
            fail("2102 gave 0 while the reader runs '" + running + "', the file " + wanted);
        if (rc != 0 && running == wanted && versionText(before.major, before.minor) != wanted)
            fail("2102 gave " + std::to_string(rc) + " while the reader runs the file's " + wanted);
        Reader& r = reader();
        r.inBootLoader = !onPcsc;
        if (onPcsc)
            std::sscanf(running.c_str(), "%d.%d", &r.major, &r.minor);
        else
            world_.leaveReaderInDfuBootLoader();  // the power comes back
        if (rc == 0 && major > 22 && !r.newBootLoader)
            fail("firmware " + wanted + " went to a reader whose boot loader cannot take it");

        // The connection: an update that went as far as its closing disconnect ends it (the
        // last report, code 3); one a 2101 made meanwhile stays, live while the reader has not
        // left for a boot loader since; a refusal before anything was sent leaves it as it was.
        if (lastCode == 3)
            connected_ = false;
        // A 2101 that failed left the module without a connection, as one from the host does.
        if (inner && *inner != 0)
            connected_ = false;
        if (inner && *inner == 0) {
            const auto commands = world_.reader().commands();
            bool leftSince = !onPcsc;
            for (std::size_t i = commandsAtInner; i < commands.size(); ++i)
                leftSince = leftSince || commands[i] == 247 || commands[i] == 249;
            hostVersion_ = innerText;
            hostSerial_ = innerText.empty() ? std::string() : serial;
            connected_ = lastCode != 3 && !leftSince;
            const auto kept = s_.records.find(serial);
            int keptMajor = 0, keptMinor = 0;
            if (kept != s_.records.end() && !broken &&
                std::sscanf(kept->second.c_str(), "%d.%d", &keptMajor, &keptMinor) == 2 &&
                std::sscanf(innerText.c_str(), "%d.%d", &r.major, &r.minor) == 2 &&
                (r.major > keptMajor || (r.major == keptMajor && r.minor > keptMinor)))
                s_.records.erase(kept);
            if (onPcsc)
                std::sscanf(running.c_str(), "%d.%d", &r.major, &r.minor);
        }
        // A record the store cannot let go of stays, stale, until a newer version ends it.
        if (rc == 0 && !broken)
            s_.records.erase(serial);
    }

    // The machine's setting, as an administrator's tool writes it.
    static void setMachineLogging() {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Orlenda", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        const DWORD one = 1;
        RegSetValueExW(key, L"LogToDebugView", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                       sizeof one);
        RegCloseKey(key);
    }

    std::string storeFolder() const { return std::filesystem::path(store_).parent_path().string(); }

    int storeFolderMode() const {
        struct stat info {};
        return ::stat(storeFolder().c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777)
                                                         : -1;
    }

    // 2105 with the reader's camera reader attached: a serial that differs is written, and the
    // record (and the version the host read) follow the reader to it.
    void copyCameraSerial() {
        sim::devicelist::SimDeviceList cameras;
        if (!cameras.setSerials({kCameraSerials[s_.current]})) {
            fail("the camera reader could not be attached");
            return;
        }
        const std::string before = serialText(reader());
        std::string text;
        const int rc = processgl(2105, 0, nullptr, &text);
        const auto reply = world_.reader().serialReply();
        std::uint32_t now = 0;
        for (std::size_t i = 0; i < 4 && i < reply.size(); ++i)
            now |= static_cast<std::uint32_t>(reply[i]) << (8 * i);
        trace("2105 -> " + std::to_string(rc) + " '" + text + "'");
        if (now == reader().serial)
            return;
        reader().serial = now;
        const std::string after = serialText(reader());
        if (hostSerial_ == before)
            hostSerial_ = after;
        const auto kept = s_.records.find(before);
        if (kept != s_.records.end()) {
            if (s_.records.count(after) == 0)
                s_.records[after] = kept->second;
            s_.records.erase(before);
        }
    }

    // An update while the store cannot take a change: its lock path made a folder, or its lock
    // held by another process. A reader with the newer boot loader is not sent to its boot
    // loader; the store is whole again afterwards.
    void updateWithoutAStore(std::mt19937& rng) {
        const std::string lock = store_ + ".lock";
        // A folder removed since the last write comes back as the store makes its own.
        ::mkdir(storeFolder().c_str(), 0700);
        const bool held = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        pid_t holder = -1;
        int release[2] = {-1, -1};
        if (held) {
            int ready[2];
            if (pipe(ready) != 0 || pipe(release) != 0) {
                fail("no pipe");
                return;
            }
            holder = fork();
            if (holder == 0) {
                close(release[1]);
                close(ready[0]);
                const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
                (void)!write(ready[1], &c, 1);
                (void)!read(release[0], &c, 1);
                _exit(0);
            }
            char c = 0;
            close(ready[1]);
            if (read(ready[0], &c, 1) != 1 || c != 'y')
                fail("the other process did not take the store's lock");
            close(ready[0]);
            close(release[0]);
            platform::registry::setStoreLockWaitMs(kHeldLockWaitMs);
        } else {
            std::error_code ignored;
            std::filesystem::remove(lock, ignored);
            std::filesystem::create_directory(lock, ignored);
        }
        trace(held ? "the store's lock held by another process" : "the store cannot be written");
        storeBroken_ = true;
        update(rng);
        storeBroken_ = false;
        if (held) {
            close(release[1]);
            waitpid(holder, nullptr, 0);
            platform::registry::setStoreLockWaitMs(5000);
        } else {
            std::error_code ignored;
            std::filesystem::remove(lock, ignored);
        }
    }

    // The store's folder removed whole between two steps, as a user or a cleaner may: the
    // running host keeps what it holds and writes it back with its next change, in a folder of
    // its own making.
    void removeStore() {
        std::error_code error;
        std::filesystem::remove_all(storeFolder(), error);
        if (error)
            fail("the store's folder could not be removed: " + error.message());
        trace("the store's folder removed");
        s_.folderMode = 0700;
        storeRemoved_ = true;
        s_.stored.clear();
        s_.others.clear();
        // A host with a store writes it back from its own copy, the other host's records as it
        // last read them (the store promises no more with two processes).
        s_.othersKnown = noStore_;
    }

    // Another host process keeps or ends the record of a reader of its own in the store, as its
    // updater does. Only while the store is there: one removed is brought back by the first
    // process that writes, which the store promises only for one process.
    void otherHostWrites(std::mt19937& rng) {
        std::error_code ignored;
        if (!std::filesystem::exists(store_, ignored))
            return;
        static const char* const kVersions[] = {"23.1", "22.7", ""};
        const std::string version = kVersions[std::uniform_int_distribution<int>(0, 2)(rng)];
        trace("another host " + (version.empty() ? std::string("ends its record")
                                                 : "keeps its record '" + version + "'"));
        if (runTestInNewProcess("UpdateSequenceProcess.DISABLED_OtherHost",
                                {{"PELLAW_UPDATE_OTHER", version},
                                 {"PELLAW_UPDATE_EXPECT", expectedInTheStore()},
                                 {"PELLAW_REGISTRY_STORE", store_},
                                 {"PELLAW_REGISTRY_SEED", std::nullopt}}) != 0)
            fail("the other host process failed: it found other records in the store than " +
                 expectedInTheStore() + " (its output above)");
        if (version.empty())
            s_.others.erase(kOtherHostsReader);
        else
            s_.others[kOtherHostsReader] = version;
        s_.othersKnown = true;
    }

    // Another program writes the reader's serial, as a set-up tool may, while the reader has no
    // record (one it had would be left under the old serial, which nothing here can know).
    void serialWrittenElsewhere(std::mt19937& rng) {
        Reader& r = reader();
        const std::uint32_t serial =
            kWrittenElsewhere[std::uniform_int_distribution<int>(0, 1)(rng)];
        Reader probe = r;
        probe.serial = serial;
        const std::string before = serialText(r);
        const std::string after = serialText(probe);
        if (r.inBootLoader || serial == r.serial || serial == s_.readers[1 - s_.current].serial ||
            s_.records.count(before) != 0 || s_.stored.count(before) != 0 ||
            s_.records.count(after) != 0 || s_.stored.count(after) != 0)
            return;
        r.serial = serial;
        world_.reader().setSerialReply(
            {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
             static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)});
        trace("another program wrote serial " + after + " into reader " + before);
    }

    // What a new process finds in the store, as serial=version items: the records the host
    // keeps there (or, without a store, the ones the store held before), and the other host's.
    std::string expectedInTheStore() const {
        std::error_code ignored;
        const bool there = std::filesystem::exists(store_, ignored);
        std::string expected;
        for (const Reader& r : s_.readers) {
            const std::string serial = serialText(r);
            expected += serial + "=" +
                        (there ? lookUp(noStore_ ? s_.stored : s_.records, serial) : std::string()) +
                        " ";
        }
        if (s_.othersKnown)
            expected += std::string(kOtherHostsReader) + "=" +
                        (there ? lookUp(s_.others, kOtherHostsReader) : std::string());
        return expected;
    }

    void checkNewProcess() {
        const std::string expected = expectedInTheStore();
        if (runTestInNewProcess("UpdateSequenceProcess.DISABLED_Reads",
                                {{"PELLAW_UPDATE_EXPECT", expected},
                                 {"PELLAW_REGISTRY_STORE", store_},
                                 {"PELLAW_REGISTRY_SEED", std::nullopt}}) != 0)
            fail("a new process finds other records in the store than " + expected +
                 " (its output above)");
    }

    void checkWorld(bool newProcessLooks = false) {
        if (!common::config::isLogToDebugViewEnabled())
            fail("the machine's configuration no longer applies");
        const int mode = storeFolderMode();
        if (mode != s_.folderMode && !(mode == -1 && storeRemoved_))
            fail("the store's folder has mode " + std::to_string(mode) + ", expected " +
                 std::to_string(s_.folderMode));
        storeRemoved_ = storeRemoved_ && mode == -1;
        if (world_.usb().openHandles() != 0 || world_.usb().claimedInterfaces() != 0 ||
            world_.usb().openContexts() != 0)
            fail("a USB handle, claim or context was left open");
        if (world_.pcsc().openCards() > 1 || world_.pcsc().openContexts() > 1)
            fail("more than the module's one PC/SC connection is open");
        for (const Reader& r : s_.readers) {
            const std::string serial = serialText(r);
            const auto kept = s_.records.find(serial);
            const std::string expected = kept == s_.records.end() ? "" : kept->second;
            if (keptVersion(serial) != expected)
                fail("the record of reader " + serial + " is '" + keptVersion(serial) +
                     "', expected '" + expected + "'");
        }
        // A new process costs a good part of a second: one reads the store when this host
        // process ends (and the other host reads it before each of its writes).
        if (failure_.empty() && newProcessLooks)
            checkNewProcess();
    }

    State s_;
    const std::string store_;  // the sequence's store, wherever this host keeps its own
    const bool noStore_;       // this host keeps no store
    SimUpdateWorld world_;
    HostThread other_;
    std::unique_ptr<LoadedLibrary> library_;
    std::string hostVersion_;    // the module's device version as the host's commands left it
    std::string hostSerial_;     // the serial that version was read with
    bool connected_ = false;     // the module holds a live connection to the reader on the bench
    bool storeBroken_ = false;   // the store cannot take a change during this step
    bool storeRemoved_ = false;  // the store's folder was removed and not written again since
    std::string failure_;
};

TEST(UpdateSequenceTest, RandomSequencesKeepEveryRule) {
    std::vector<std::uint32_t> seeds(std::begin(kSampleSeeds), std::end(kSampleSeeds));
    if (const int sequences = environmentNumber("PELLAW_UPDATE_SEQUENCES", 0); sequences > 0) {
        const int firstSeed = environmentNumber("PELLAW_UPDATE_SEED", 1);
        seeds.clear();
        for (int i = 0; i < sequences; ++i)
            seeds.push_back(static_cast<std::uint32_t>(firstSeed + i));
    }
    const int steps = environmentNumber("PELLAW_UPDATE_STEPS", kSampleSteps);
    for (const std::uint32_t seed : seeds) {
        State state;
        state.seed = seed;
        state.steps = steps;
        std::string folder =
            (std::filesystem::temp_directory_path() / "pellaw-sequence-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        state.folder = folder;
        // The user's state folder was there before the first host, with a mode of the user's.
        static const int kModes[] = {0700, 0750, 0755, 01777};
        std::mt19937 modes(seed * 3571u);
        state.folderMode = kModes[std::uniform_int_distribution<int>(0, 3)(modes)];
        const std::string storeFolder = std::filesystem::path(storeOf(folder)).parent_path();
        std::filesystem::create_directories(storeFolder);
        ASSERT_EQ(::chmod(storeFolder.c_str(), static_cast<mode_t>(state.folderMode)), 0);
        // The README's seed: the log switched on from the registry.
        std::ofstream(folder + "/seed.json")
            << R"({"HKEY_CURRENT_USER": {"Software\\Tarvik\\Orlenda": {"LogToDebugView": "1"}}})";
        state.environment = drawEnvironment(seed, 0);

        const int status = runHostProcess(state);

        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        ASSERT_EQ(status, 0) << "seed " << seed << " failed (its output above)";
    }
}

// A host process of a sequence (started by the one above, or by the host before it).
TEST(UpdateSequenceProcess, DISABLED_GoesOn) {
    const char* resume = std::getenv("PELLAW_UPDATE_RESUME");
    ASSERT_NE(resume, nullptr);
    const State state = decode(resume);
    setEnvironment(state);
    const std::string failure = Sequence(state, state.fresh ? SimUpdateWorld::Start::Fresh
                                                            : SimUpdateWorld::Start::HostRestarted)
                                    .run();
    EXPECT_TRUE(failure.empty()) << failure;
}

// What this new process finds in the store: PELLAW_UPDATE_EXPECT lists serial=version (empty:
// none).
void expectStoreHolds() {
    const char* expected = std::getenv("PELLAW_UPDATE_EXPECT");
    ASSERT_NE(expected, nullptr);
    std::istringstream in(expected);
    std::string item;
    while (in >> item) {
        const std::size_t equals = item.find('=');
        ASSERT_NE(equals, std::string::npos) << item;
        EXPECT_EQ(keptVersion(item.substr(0, equals)), item.substr(equals + 1))
            << "the record of reader " << item.substr(0, equals) << " in a new process";
    }
}

// Another host: finds the store as expected, then keeps the record of its own reader
// (PELLAW_UPDATE_OTHER, a version) or ends it (empty), as its updater does.
TEST(UpdateSequenceProcess, DISABLED_OtherHost) {
    ASSERT_NO_FATAL_FAILURE(expectStoreHolds());
    const char* version = std::getenv("PELLAW_UPDATE_OTHER");
    ASSERT_NE(version, nullptr);
    const std::string path = std::string("Software\\Pellaw\\RfUpdate\\") + kOtherHostsReader;
    const std::wstring key(path.begin(), path.end());
    if (*version == '\0') {
        const LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
        return;
    }
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> data;
    for (const char* c = version; *c != '\0'; ++c)
        data.insert(data.end(), {static_cast<BYTE>(*c), 0});
    data.insert(data.end(), {0, 0});
    EXPECT_EQ(RegSetValueExW(handle, L"ReaderVersionBeforeUpdate", 0, REG_SZ, data.data(),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// A new process reading the store.
TEST(UpdateSequenceProcess, DISABLED_Reads) {
    expectStoreHolds();
}

}  // namespace updatesequence
