// Where and whether the updater's record is kept: it follows the reader through a serial copy,
// an update that cannot keep it says so (and one that needs it does not start), it never hides
// the machine's configuration, and a reader slow to come back on its new image still counts.
#include <config/TarvikConfig.h>
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_devicelist/SimDeviceList.h>
#include <sim_updateworld/SimUpdateWorld.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "KeptVersion.h"
#include "LoadedLibrary.h"
#include "NewProcess.h"

// Named: the suite shares its build unit with the module's other tests.
namespace recordkeepingtest {

using moduletest::LoadedLibrary;
using Reports = std::vector<std::pair<int, std::string>>;
using rfupdatetest::keptVersion;
using sim::updateworld::SimUpdateWorld;

void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

class Host {
public:
    Host() : library_(std::make_unique<LoadedLibrary>(PELLAW_LIBRARY)) {
        if (library_->loaded())
            library_->setStatusCallback(SimUpdateWorld::statusFunction());
    }
    bool loaded() const { return library_->loaded(); }
    int run(unsigned command, std::intptr_t p1 = 0, const std::string& p2 = {},
            std::string* text = nullptr) {
        const char* out = nullptr;
        const int rc = library_->processgl(command, modeArgument(p1),
                                           p2.empty() ? nullptr : p2.c_str(), 0, &out);
        if (text != nullptr)
            *text = out != nullptr ? out : "";
        return rc;
    }
    void end() { library_->close(); }

private:
    std::unique_ptr<LoadedLibrary> library_;
};

// Whether the reader was asked for a boot loader (mass storage 247, DFU 249).
bool askedForABootLoader(SimUpdateWorld& world) {
    for (const std::uint8_t c : world.reader().commands())
        if (c == 247 || c == 249)
            return true;
    return false;
}

// Runs one of this program's disabled tests in a new process, on this process's store unless the
// test changes its environment; its exit code.
int runInNewProcess(const std::string& test, const std::map<std::string, std::string>& env = {}) {
    return rfupdatetest::runTestInNewProcess(
        test, std::map<std::string, std::optional<std::string>>(env.begin(), env.end()));
}

// ---------------------------------------------------------------------------------------------
// A serial copy before the update: a first set-up's order (2101, 2105, 2102).

struct SyncCase {
    const char* name;
    std::intptr_t mode;  // 1 mass storage, 2 DFU
    bool cutAndRestarted;
};

void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialCopyFirstTest : public ::testing::TestWithParam<SyncCase> {
protected:
    SimUpdateWorld world;
};

// Reader 23.1 (the newer boot loader, serial 00000001) in a camera reader 0012ABCD: after the
// copy its boot loader shows 0012ABCD, the version 2101 read is still its own, and 23.5 goes on;
// a cut update's record is under the serial the reader answers now, for the restarted host.
TEST_P(SerialCopyFirstTest, TheRecordAndTheBootLoaderFollowTheNewSerial) {
    const SyncCase& c = GetParam();
    sim::devicelist::SimDeviceList cameras;
    ASSERT_TRUE(cameras.setSerials({0x0012ABCD}));
    world.reader().setSerialReply({0x01, 0x00, 0x00, 0x00});
    world.reader().setVersion(23, 1);
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    std::string serial;
    ASSERT_EQ(host.run(2105, 0, {}, &serial), 0);
    ASSERT_EQ(serial, "0012ABCD");
    ASSERT_EQ(host.run(2104, 0, file), 0);

    if (c.cutAndRestarted) {
        world.usb().cutPowerAtTransfer(world.usb().transfers() + 8);  // inside the download
        EXPECT_EQ(host.run(2102, c.mode, file), -10613);
        world.usb().cutPowerAtTransfer(-1);
        EXPECT_EQ(keptVersion("0012ABCD"), "23.1");
        host.end();
        world.dfuDevice().powerCycle(platform::clock::nowMs());
        Host restarted;
        ASSERT_TRUE(restarted.loaded());
        EXPECT_EQ(restarted.run(2101), -10611);
        ASSERT_EQ(restarted.run(2104, 0, file), 0);
        EXPECT_EQ(restarted.run(2102, c.mode, file), 0);
    } else {
        EXPECT_EQ(host.run(2102, c.mode, file), 0);
    }

    const auto version = world.reader().versionReply();
    EXPECT_EQ(std::to_string(version.at(0)) + "." + std::to_string(version.at(1)), "23.5");
    EXPECT_EQ(keptVersion("0012ABCD"), "");
    EXPECT_EQ(keptVersion("00000001"), "");
}

const SyncCase kSyncCases[] = {
    {"Dfu", 2, false},
    {"MassStorage", 1, false},
    {"DfuCutThenTheHostRestarts", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, SerialCopyFirstTest, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record kept before the copy moves with the reader's serial.
TEST(SerialCopyRecordTest, AKeptRecordMovesToTheNewSerial) {
    SimUpdateWorld world;
    sim::devicelist::SimDeviceList cameras;
    ASSERT_TRUE(cameras.setSerials({0x0012ABCD}));
    world.reader().setSerialReply({0x01, 0x00, 0x00, 0x00});
    world.reader().setVersion(23, 1);
    const std::string cut = world.writeFirmware("rf_23_9.dfu", 23, 9, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, cut), 0);
    world.usb().cutPowerAtTransfer(world.usb().transfers() + 8);
    ASSERT_EQ(host.run(2102, 2, cut), -10613);
    world.usb().cutPowerAtTransfer(-1);
    ASSERT_EQ(keptVersion("00000001"), "23.1");
    // The boot loader restarts the reader on its old image; the host copies the serial.
    world.reader().plug();
    ASSERT_EQ(host.run(2101), 0);
    std::string serial;
    ASSERT_EQ(host.run(2105, 0, {}, &serial), 0);
    ASSERT_EQ(serial, "0012ABCD");

    EXPECT_EQ(keptVersion("0012ABCD"), "23.1");
    EXPECT_EQ(keptVersion("00000001"), "");
}

// A reader that refuses to leave its firmware, with no boot loader found either, was never
// updated: its record goes.
struct RefusedCase {
    const char* name;
    std::intptr_t mode;
    std::uint8_t request;  // 247 mass storage, 249 DFU
    int expected;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedBootRequestTest : public ::testing::TestWithParam<RefusedCase> {
protected:
    SimUpdateWorld world;
};

TEST_P(RefusedBootRequestTest, LeavesNoRecord) {
    const RefusedCase& c = GetParam();
    world.reader().setVersion(23, 1);
    world.reader().refuse(c.request);
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, file), 0);

    EXPECT_EQ(host.run(2102, c.mode, file), c.expected);

    EXPECT_EQ(keptVersion("00000001"), "");
    std::string version;
    EXPECT_EQ(host.run(2101, 0, {}, &version), 0);
    EXPECT_EQ(version, "23.1");
}

const RefusedCase kRefusedCases[] = {
    {"Dfu", 2, 249, -10611},
    {"MassStorage", 1, 247, -10608},
};

INSTANTIATE_TEST_SUITE_P(Modes, RefusedBootRequestTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A store that cannot take the record, in a host process of its own.

struct StoreFaultCase {
    const char* name;
    // "file": in a folder that cannot be made; "": no place for any store; "empty": the store
    // variable set empty, "seed-empty" with a seed too
    const char* store;
    int major;
    int minor;
    int fileMajor;
    int fileMinor;
    int expected;
    const char* reportEnd;  // how the report on the record ends
};

const StoreFaultCase kStoreFaultCases[] = {
    {"FolderCannotBeMade", "file", 23, 1, 23, 5, -10615, "; the update is not started"},
    {"NoPlaceForAStore", "", 23, 1, 23, 5, -10615, "; the update is not started"},
    {"StoreSetEmpty", "empty", 23, 1, 23, 5, -10615, "; the update is not started"},
    {"SeededStoreSetEmpty", "seed-empty", 23, 1, 23, 5, -10615, "; the update is not started"},
    {"OldBootLoaderGoesOn", "file", 22, 7, 22, 9, 0, "; it is kept only while this process runs"},
    {"OldBootLoaderGoesOnWithoutAStore", "empty", 22, 7, 22, 9, 0,
     "; it is kept only while this process runs"},
};

// The README's seed: the log switched on from the registry, as a user does when an update
// misbehaves.
std::string writeLogSeed(const std::string& folder) {
    const std::string seed = folder + "/seed.json";
    std::ofstream(seed)
        << R"({"HKEY_CURRENT_USER": {"Software\\Tarvik\\Orlenda": {"LogToDebugView": "1"}}})";
    return seed;
}

// The host: the store as the case says, set before anything in this process uses the registry.
TEST(RecordStoreFaultProcess, DISABLED_Host) {
    const char* name = std::getenv("PELLAW_TEST_CASE");
    ASSERT_NE(name, nullptr);
    const StoreFaultCase* found = nullptr;
    for (const StoreFaultCase& c : kStoreFaultCases)
        if (std::string(c.name) == name)
            found = &c;
    ASSERT_NE(found, nullptr);
    const StoreFaultCase& c = *found;
    std::string store;
    const std::string kind = c.store;
    const std::string folder = std::getenv("PELLAW_TEST_FOLDER");
    std::string why = "the registry keeps no store (neither XDG_STATE_HOME nor HOME is set)";
    if (kind == "file") {
        std::ofstream(folder + "/plain") << "a file, not a folder";
        store = folder + "/plain/state/registry.json";
        setenv("PELLAW_REGISTRY_STORE", store.c_str(), 1);
        why = "the registry store " + store + " cannot be written";
    } else if (kind == "empty" || kind == "seed-empty") {
        setenv("PELLAW_REGISTRY_STORE", "", 1);
        if (kind == "seed-empty")
            setenv("PELLAW_REGISTRY_SEED", writeLogSeed(folder).c_str(), 1);
        why = "the registry keeps no store (PELLAW_REGISTRY_STORE is empty)";
    } else {
        unsetenv("PELLAW_REGISTRY_STORE");
        unsetenv("PELLAW_REGISTRY_SEED");
        unsetenv("XDG_STATE_HOME");
        unsetenv("HOME");
    }
    SimUpdateWorld world;
    world.reader().setVersion(static_cast<std::uint8_t>(c.major),
                              static_cast<std::uint8_t>(c.minor));
    const std::string file = world.writeFirmware(
        "rf.dfu", static_cast<std::uint8_t>(c.fileMajor), static_cast<std::uint8_t>(c.fileMinor),
        1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, file), 0);
    world.clearReports();

    EXPECT_EQ(host.run(2102, 2, file), c.expected);

    const auto reports = world.codesAndTexts();
    const std::pair<int, std::string> report{4, "the update's record cannot be kept: " + why +
                                                    c.reportEnd};
    EXPECT_NE(std::find(reports.begin(), reports.end(), report), reports.end())
        << "no report naming the store";
    EXPECT_EQ(askedForABootLoader(world), c.expected == 0);
    EXPECT_EQ(keptVersion("00000001"), "");
}

void PrintTo(const StoreFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordStoreFaultTest : public ::testing::TestWithParam<StoreFaultCase> {};

TEST_P(RecordStoreFaultTest, IsReportedAndAnUpdateThatNeedsTheRecordDoesNotStart) {
    std::string folder =
        (std::filesystem::temp_directory_path() / "pellaw-record-fault-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    EXPECT_EQ(runInNewProcess("RecordStoreFaultProcess.DISABLED_Host",
                              {{"PELLAW_TEST_CASE", GetParam().name},
                               {"PELLAW_TEST_FOLDER", folder}}),
              0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordStoreFaultTest, ::testing::ValuesIn(kStoreFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Every environment that gives the store a place keeps a cut update's record for the next host
// process, seeded or not, with HOME or XDG_STATE_HOME alone.

struct PlaceCase {
    const char* name;
    bool seeded;
    bool home;  // HOME set, else only XDG_STATE_HOME
    const char* store;  // where the record is kept, in the test's folder
};

const PlaceCase kPlaceCases[] = {
    {"SeedWithHome", true, true, "/home/.local/state/pellaw/registry.json"},
    {"SeedWithXdgStateHome", true, false, "/state/pellaw/registry.json"},
    {"XdgStateHomeWithoutHome", false, false, "/state/pellaw/registry.json"},
};

// The environment as the case sets it, before anything in this process uses the registry (the
// test main would name a store of its own for a process started without one).
void setPlaceEnvironment() {
    const char* name = std::getenv("PELLAW_TEST_CASE");
    const char* folder = std::getenv("PELLAW_TEST_FOLDER");
    ASSERT_TRUE(name != nullptr && folder != nullptr);
    for (const char* variable :
         {"PELLAW_REGISTRY_STORE", "PELLAW_REGISTRY_SEED", "XDG_STATE_HOME", "HOME"})
        unsetenv(variable);
    for (const PlaceCase& c : kPlaceCases) {
        if (std::string(c.name) != name)
            continue;
        if (c.seeded)
            setenv("PELLAW_REGISTRY_SEED", (std::string(folder) + "/seed.json").c_str(), 1);
        if (c.home)
            setenv("HOME", (std::string(folder) + "/home").c_str(), 1);
        else
            setenv("XDG_STATE_HOME", (std::string(folder) + "/state").c_str(), 1);
        return;
    }
    FAIL() << "no case " << name;
}

// The first host: reader 23.1, whose update of 23.9 is cut inside the download.
TEST(RecordPlaceProcess, DISABLED_CutsTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(setPlaceEnvironment());
    SimUpdateWorld world;
    world.reader().setVersion(23, 1);
    const std::string cut = world.writeFirmware("rf_23_9.dfu", 23, 9, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, cut), 0);
    world.usb().cutPowerAtTransfer(world.usb().transfers() + 8);
    EXPECT_EQ(host.run(2102, 2, cut), -10613);
    EXPECT_EQ(keptVersion("00000001"), "23.1");
}

// The next host finds the reader in its boot loader: the record lets 23.5 go to it.
TEST(RecordPlaceProcess, DISABLED_FinishesIt) {
    ASSERT_NO_FATAL_FAILURE(setPlaceEnvironment());
    SimUpdateWorld world(SimUpdateWorld::Start::HostRestarted);
    world.reader().setVersion(23, 1);
    world.leaveReaderInDfuBootLoader();
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    EXPECT_EQ(keptVersion("00000001"), "23.1");
    ASSERT_EQ(host.run(2104, 0, file), 0);
    EXPECT_EQ(host.run(2102, 2, file), 0);
    const auto version = world.reader().versionReply();
    EXPECT_EQ(std::to_string(version.at(0)) + "." + std::to_string(version.at(1)), "23.5");
    EXPECT_EQ(keptVersion("00000001"), "");
}

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(RecordPlaceTest, ACutUpdateIsFinishedByTheNextHost) {
    const PlaceCase& c = GetParam();
    std::string folder =
        (std::filesystem::temp_directory_path() / "pellaw-record-place-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    writeLogSeed(folder);
    const std::map<std::string, std::string> env = {{"PELLAW_TEST_CASE", c.name},
                                                    {"PELLAW_TEST_FOLDER", folder}};

    EXPECT_EQ(runInNewProcess("RecordPlaceProcess.DISABLED_CutsTheUpdate", env), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + c.store)) << "no store at " << folder + c.store;
    EXPECT_EQ(runInNewProcess("RecordPlaceProcess.DISABLED_FinishesIt", env), 0);

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(Environments, RecordPlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Another program writes the reader's serial between the host's 2101 and its 2102: the boot
// loader would show a serial the record is not kept under, so the update does not start.

class SerialWrittenElsewhereTest : public ::testing::TestWithParam<std::intptr_t> {
protected:
    SimUpdateWorld world;
};

TEST_P(SerialWrittenElsewhereTest, TheUpdateDoesNotStartUntilTheVersionIsReadAgain) {
    const std::intptr_t mode = GetParam();
    world.reader().setSerialReply({0x01, 0x00, 0x00, 0x00});
    world.reader().setVersion(23, 1);
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, file), 0);
    world.reader().setSerialReply({0x0A, 0x00, 0xA1, 0x00});
    world.clearReports();

    EXPECT_EQ(host.run(2102, mode, file), -10615);

    EXPECT_FALSE(askedForABootLoader(world));
    const auto reports = world.codesAndTexts();
    const std::pair<int, std::string> report{
        4, "the update's record cannot be kept: the reader answers serial '00A1000A', not 00000001 "
           "whose version was read; the update is not started"};
    EXPECT_NE(std::find(reports.begin(), reports.end(), report), reports.end())
        << "no report naming the serial";
    EXPECT_EQ(keptVersion("00A1000A"), "");
    EXPECT_EQ(keptVersion("00000001"), "");
    // Read again, the version is the reader's under the serial it answers now.
    ASSERT_EQ(host.run(2101), 0);
    EXPECT_EQ(host.run(2102, mode, file), 0);
    const auto version = world.reader().versionReply();
    EXPECT_EQ(std::to_string(version.at(0)) + "." + std::to_string(version.at(1)), "23.5");
}

INSTANTIATE_TEST_SUITE_P(Modes, SerialWrittenElsewhereTest, ::testing::Values(1, 2),
                         [](const auto& info) {
                             return std::string(info.param == 1 ? "MassStorage" : "Dfu");
                         });

// ---------------------------------------------------------------------------------------------
// The machine's configuration keeps applying.

// The machine's setting, written as an administrator's tool writes it (into the store).
void setMachineLogging() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Orlenda", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, L"LogToDebugView", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A new host process: the library's load moves what an earlier version kept (PELLAW_TEST_KEPT:
// the version reader 00000002 must then have, when set).
TEST(RecordConfigurationProcess, DISABLED_MachineSettingApplies) {
    Host host;
    ASSERT_TRUE(host.loaded());
    EXPECT_TRUE(common::config::isLogToDebugViewEnabled());
    HKEY old = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tarvik\\RfUpdate", 0, KEY_READ, &old),
              ERROR_SUCCESS);
    if (const char* kept = std::getenv("PELLAW_TEST_KEPT"))
        EXPECT_EQ(keptVersion("00000002"), kept);
}

class RecordConfigurationTest : public ::testing::Test {
protected:
    void TearDown() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Tarvik");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tarvik");
    }
    SimUpdateWorld world;
};

TEST_F(RecordConfigurationTest, NoUpdateHidesTheMachineSetting) {
    setMachineLogging();
    world.reader().setVersion(23, 1);
    const std::string cut = world.writeFirmware("rf_23_9.dfu", 23, 9, 1000, true);
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, cut), 0);
    world.usb().cutPowerAtTransfer(world.usb().transfers() + 8);
    ASSERT_EQ(host.run(2102, 2, cut), -10613);
    world.usb().cutPowerAtTransfer(-1);
    ASSERT_EQ(keptVersion("00000001"), "23.1");
    EXPECT_TRUE(common::config::isLogToDebugViewEnabled()) << "while the record is kept";
    world.dfuDevice().powerCycle(platform::clock::nowMs());
    ASSERT_EQ(host.run(2104, 0, file), 0);
    ASSERT_EQ(host.run(2102, 2, file), 0);
    ASSERT_EQ(keptVersion("00000001"), "");
    // The user's store is left as the update found it: no empty key of the record, nor its
    // parent.
    for (const wchar_t* path : {rfupdatetest::kRecordKey, L"Software\\Pellaw"}) {
        HKEY left = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &left), ERROR_FILE_NOT_FOUND)
            << "an empty key is left at " << std::string(path, path + std::wcslen(path));
        if (left != nullptr)
            RegCloseKey(left);
    }

    EXPECT_TRUE(common::config::isLogToDebugViewEnabled()) << "after the record was cleared";
    EXPECT_EQ(runInNewProcess("RecordConfigurationProcess.DISABLED_MachineSettingApplies"), 0);
}

// A store an earlier version wrote: its record key inside the configuration tree, an empty one
// and one holding a reader's record. A new host process moves the record and the key goes.
TEST_F(RecordConfigurationTest, TheKeyAnEarlierVersionLeftGoes) {
    for (const bool holdsARecord : {false, true}) {
        SCOPED_TRACE(holdsARecord ? "holding a record" : "empty");
        setMachineLogging();
        HKEY key = nullptr;
        const wchar_t* path = holdsARecord ? L"Software\\Tarvik\\RfUpdate\\00000002"
                                           : L"Software\\Tarvik\\RfUpdate";
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (holdsARecord) {
            const BYTE version[] = {'2', 0, '3', 0, '.', 0, '1', 0, 0, 0};
            ASSERT_EQ(RegSetValueExW(key, L"ReaderVersionBeforeUpdate", 0, REG_SZ, version,
                                     sizeof version),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);

        EXPECT_EQ(runInNewProcess("RecordConfigurationProcess.DISABLED_MachineSettingApplies",
                                  {{"PELLAW_TEST_KEPT", holdsARecord ? "23.1" : ""}}),
                  0);

        RegDeleteTreeW(HKEY_CURRENT_USER, rfupdatetest::kRecordKey);
    }
}

// ---------------------------------------------------------------------------------------------
// A reader slow to come back on its new image.

struct LateCase {
    const char* name;
    std::intptr_t mode;
    std::uint64_t backAfterMs;  // after its boot loader restarted it
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateReaderTest : public ::testing::TestWithParam<LateCase> {
protected:
    SimUpdateWorld world;
};

TEST_P(LateReaderTest, BackWithinTheLookIsAnUpdateThatTook) {
    world.setComesBackAfterMs(GetParam().backAfterMs);
    const std::string file = world.writeFirmware("rf_22_9.dfu", 22, 9, 1000, true);
    Host host;
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, 0, file), 0);

    EXPECT_EQ(host.run(2102, GetParam().mode, file), 0);

    std::string version;
    EXPECT_EQ(host.run(2101, 0, {}, &version), 0);
    EXPECT_EQ(version, "22.9");
}

const LateCase kLateCases[] = {
    {"DfuAt25600", 2, 25600},
    {"DfuAt27000", 2, 27000},
    {"DfuAt29900", 2, 29900},
    {"MassStorageAt29900", 1, 29900},
};

INSTANTIATE_TEST_SUITE_P(Readers, LateReaderTest, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace recordkeepingtest
