// The updater module through the library's entry points, as a host drives it, on the simulated
// update bench.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_devicelist/SimDeviceList.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostThread.h"
#include "LoadedLibrary.h"
#include "pellaw/Pellaw.h"

namespace {

using Reports = std::vector<std::pair<int, std::string>>;
using sim::updateworld::SimUpdateWorld;

// The mode travels in p1 as a number dressed as a pointer and is never an address. Mode 0 becomes
// a null pointer in practice, so the module sees it the same way as a p1 that was not given.
void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

// Each case gets its own bench and its own loading of the library. Tests talk to the module
// through run() and read its effects from the world: the reports it sent, the simulated drive, the
// DFU device and the counts of open handles.
class UpdaterModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Capture starts before the library is loaded and ends after it is unloaded, so whatever
        // it prints while coming up or going down falls inside.
        platform::debugOutput::startCapture();
        // Loaded and unloaded with each case, as a host does: the library's dependencies stay
        // (some runtimes cannot be unloaded cleanly), the library itself goes, so the reload
        // cases of this process find it fresh.
        library_ = std::make_unique<moduletest::LoadedLibrary>(PELLAW_LIBRARY);
        // A fatal failure here leaves processgl_ null. GoogleTest still calls TearDown, which is
        // why the pointer is tested there before it is used.
        ASSERT_TRUE(library_->loaded()) << dlerror();
        // The address points into the loaded library and is good only until library_ is reset.
        processgl_ = library_->processgl;
        // The setter answers with the callback now in force. From here on the module's reports
        // land in the world, which the tests compare as pairs of code and text.
        EXPECT_EQ(library_->setStatusCallback(SimUpdateWorld::statusFunction()),
                  SimUpdateWorld::statusFunction());
    }
    // The order matters: disconnect through the entry point, unload, then stop the capture. The
    // result of 2103 is not checked, because many cases end with the reader already disconnected.
    void TearDown() override {
        // The reader is let go while the bench still stands.
        if (processgl_ != nullptr)
            run(2103);
        // Unloading happens here rather than in the destructor, so that it comes before the
        // capture stops. After this line processgl_ dangles and must not be called.
        library_.reset();
        platform::debugOutput::stopCapture();
    }

    // Shorthand for the entry point: the fourth argument is fixed at 0 and text is p4, where the
    // module puts the pointer to a text it hands out. Leaving text out passes null, for callers
    // that want only the result code.
    int run(unsigned command, void* p1 = nullptr, const char* p2 = nullptr,
            const char** text = nullptr) {
        return processgl_(command, p1, p2, 0, text);
    }
    // 2101 and 2104 as a host runs them before an update.
    void connectAndCheckFile(const std::string& path) {
        const char* text = nullptr;
        ASSERT_EQ(run(2101, nullptr, nullptr, &text), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "22.7");
        // Cleared so that the pointer left by 2101 cannot pass for an answer of 2104.
        text = nullptr;
        ASSERT_EQ(run(2104, nullptr, path.c_str(), &text), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "22.9");
        // Connecting first reports a disconnection (3) and then the connection (1), while reading
        // the file's version reports nothing. Clearing afterwards lets the callers compare the
        // reports of the update alone.
        EXPECT_EQ(world.codesAndTexts(), (Reports{{3, ""}, {1, ""}}));
        world.clearReports();
    }

    // Declared first and so destroyed last: the library, whose callback points at the bench, is
    // gone before the bench is.
    SimUpdateWorld world;
    std::unique_ptr<moduletest::LoadedLibrary> library_;
    ProcessglFunction processgl_ = nullptr;
};

TEST_F(UpdaterModuleTest, MassStorageUpdatePutsTheFileOnTheBootLoaderDrive) {
    const std::string path = world.writeFirmware("rf_22_9.bin", 22, 9);
    connectAndCheckFile(path);
    // Taken after the connection and the file check, so the difference measured at the end covers
    // the update and the one reconnect that follows it.
    const std::uint64_t start = platform::clock::nowMs();

    EXPECT_EQ(run(2102, modeArgument(1), path.c_str()), 0);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{2, "copying file to the mass storage"},
                                              {2, "finished copying the file"},
                                              {3, ""}}));
    // The file alone on the drive, taken by the boot loader, which restarted the reader on it.
    EXPECT_EQ(world.massStorageFiles(), std::vector<std::string>{"rf_22_9.bin"});
    // The drive must receive the file byte for byte, unlike the DFU path, which sends only the
    // image part.
    EXPECT_EQ(world.massStorageImage(), SimUpdateWorld::readFile(path));
    const char* version = nullptr;
    // The update ended with a disconnection, so the version has to be asked for through a new
    // connection. It reads 22.9 where the same command gave 22.7 before the update.
    EXPECT_EQ(run(2101, nullptr, nullptr, &version), 0);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version), "22.9");
    // The drive shows 3 s after the request; the searches come every 2 s.
    EXPECT_EQ(platform::clock::nowMs() - start, 4000u);
}

TEST_F(UpdaterModuleTest, DfuUpdateDownloadsTheImageWithoutItsSuffix) {
    // The arguments ask for an image of 1000 bytes with a DFU suffix after it, so the file on disk
    // is longer than what the device should be given.
    const std::string path = world.writeFirmware("rf_22_9.dfu", 22, 9, 1000, true);
    connectAndCheckFile(path);

    EXPECT_EQ(run(2102, modeArgument(2), path.c_str()), 0);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{2, "waiting for a DFU device"},
                                              {2, "copying file via DFU"},
                                              {2, "finished copying the file"},
                                              {3, ""}}));
    EXPECT_EQ(world.dfuDevice().image(), world.firmwareImage(path));
    // Pins the length on its own: sending the suffix along would make the image longer than 1000
    // bytes.
    EXPECT_EQ(world.dfuDevice().image().size(), 1000u);
    // In DFU, manifestation follows the last block, when the device takes the new firmware into
    // use. A complete image alone would not show that the download was brought to its end.
    EXPECT_TRUE(world.dfuDevice().manifested());
    // The update must give back its USB device handle and its context by the time it returns.
    EXPECT_EQ(world.usb().openHandles(), 0);
    EXPECT_EQ(world.usb().openContexts(), 0);
}

// The reader runs 22.7, 2104 has just read 22.9 from one file, and 2102 is given another holding
// 23.0. Judged by the remembered 22.9 the update would pass; the refusal shows that 2102 reads the
// version of its own file.
TEST_F(UpdaterModuleTest, UpdateChecksTheFileItInstallsNotTheOneAskedAboutBefore) {
    const std::string checked = world.writeFirmware("rf_22_9.bin", 22, 9);
    const std::string newer = world.writeFirmware("rf_23_0.bin", 23, 0);
    connectAndCheckFile(checked);

    EXPECT_EQ(run(2102, modeArgument(1), newer.c_str()), -10615);

    // A refusal by version comes before the update starts: no report is sent and the reader is
    // never asked to show its drive.
    EXPECT_TRUE(world.codesAndTexts().empty());
    EXPECT_EQ(world.massStorage().presentations(), 0);
}

// One row of the version rule. The reader's and the file's versions go in; the result of a mass
// storage update and its reports come out.
struct VersionCase {
    const char* name;
    std::uint8_t deviceMajor;
    std::uint8_t deviceMinor;
    std::uint8_t fileMajor;
    std::uint8_t fileMinor;
    int expected;
    Reports reports;
    bool forgetDevice = false;  // 2100 after 2101: no device version, as in a host that restarted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterVersionRuleTest : public UpdaterModuleTest,
                               public ::testing::WithParamInterface<VersionCase> {};

TEST_P(UpdaterVersionRuleTest, AppliesTheRuleToDeviceAndFile) {
    const VersionCase& c = GetParam();
    // Set before 2101, which is where the module learns the reader's version.
    world.reader().setVersion(c.deviceMajor, c.deviceMinor);
    const std::string path = world.writeFirmware("rf.bin", c.fileMajor, c.fileMinor);
    ASSERT_EQ(run(2101), 0);
    if (c.forgetDevice) {
        ASSERT_EQ(run(2100), 0);
    }
    // Succeeds for a 23.0 file too: 2104 only reads the version, and the rule is applied by 2102.
    ASSERT_EQ(run(2104, nullptr, path.c_str()), 0);
    world.clearReports();

    EXPECT_EQ(run(2102, modeArgument(1), path.c_str()), c.expected);
    EXPECT_EQ(world.codesAndTexts(), c.reports);
}

// The reports of a mass storage update that went through, ending with the disconnection. Defined
// ahead of the table because the rows copy it.
const Reports kUpdated = {
    {2, "copying file to the mass storage"}, {2, "finished copying the file"}, {3, ""}};

// Major versions decide: a reader on 22 refuses file 23, while a reader on 21 takes it. With the
// reader's version unknown, 22 still passes and 23 is refused with the same -10615, but this time
// with a report that gives the reason.
const VersionCase kVersionCases[] = {
    {"Device22File23Refused", 22, 7, 23, 0, -10615, {}},
    {"Device21File23Passes", 21, 9, 23, 0, 0, kUpdated},
    {"Device22File22Passes", 22, 7, 22, 9, 0, kUpdated},
    {"UnknownDeviceFile22Passes", 22, 7, 22, 9, 0, kUpdated, true},
    {"UnknownDeviceFile23Refused",
     22,
     7,
     23,
     0,
     -10615,
     {{4, "the reader's firmware version is unknown: only firmware 22 or older can be installed"}},
     true},
};

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Versions, UpdaterVersionRuleTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file's raw bytes and what 2104 makes of them. The version is the two bytes after the marker
// FWRFID, major first.
struct FileVersionCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int expected;
    const char* text;  // null: p4 untouched
};

class UpdaterFileVersionTest : public UpdaterModuleTest,
                               public ::testing::WithParamInterface<FileVersionCase> {};

TEST_P(UpdaterFileVersionTest, ReadsTheFirstMarker) {
    const FileVersionCase& c = GetParam();
    const std::string path = world.directory() + "version.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the module opens it. With no bytes to write, an empty file is still created.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    const char* text = nullptr;
    // No 2101 comes before this: reading a file's version needs no connected reader.
    EXPECT_EQ(run(2104, nullptr, path.c_str(), &text), c.expected);
    if (c.text == nullptr) {
        EXPECT_EQ(text, nullptr);
    } else {
        EXPECT_STREQ(text, c.text);
    }
}

// The marker may stand anywhere, as the leading x shows, and the first one counts: 21.3 wins over
// 23.1. A major of 0 is refused, a minor cut off by the end of the file reads as 0 (22.0), and a
// marker without its last letter is no marker.
const FileVersionCase kFileVersionCases[] = {
    {"MarkerThenVersion", {'x', 'F', 'W', 'R', 'F', 'I', 'D', 22, 5, 'y'}, 0, "22.5"},
    {"MarkerThenZero", {'F', 'W', 'R', 'F', 'I', 'D', 0, 5}, -10607, nullptr},
    {"TwoMarkersFirstCounts",
     {'F', 'W', 'R', 'F', 'I', 'D', 21, 3, 'F', 'W', 'R', 'F', 'I', 'D', 23, 1},
     0,
     "21.3"},
    {"FileEndsAfterMajor", {'F', 'W', 'R', 'F', 'I', 'D', 22}, 0, "22.0"},
    {"NoMarker", {'F', 'W', 'R', 'F', 'I', 22, 5}, -10607, nullptr},
    {"Empty", {}, -10607, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Files, UpdaterFileVersionTest, ::testing::ValuesIn(kFileVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterModuleTest, FailedFileVersionKeepsTheTextEmpty) {
    const std::string good = world.writeFirmware("good.bin", 22, 9);
    const std::string bad = world.directory() + "bad.bin";
    // The zero byte is streamed as a character of its own, because inside the string literal it
    // would end the text. The file is the marker followed by major 0 and minor 5.
    std::ofstream(bad, std::ios::binary) << "FWRFID" << '\0' << '\x05';
    ASSERT_EQ(run(2104, nullptr, good.c_str()), 0);

    EXPECT_EQ(run(2104, nullptr, bad.c_str()), -10607);
    // With p2 null nothing changes: the failed read left the text empty.
    const char* text = nullptr;
    EXPECT_EQ(run(2104, nullptr, nullptr, &text), 0);
    EXPECT_EQ(text, nullptr);
}

// A null path is not an error for 2104: it returns 0 and leaves p4 as the caller had it, even
// though a version was read just before.
TEST_F(UpdaterModuleTest, FileVersionWithoutPathKeepsThePreviousText) {
    const std::string path = world.writeFirmware("rf.bin", 22, 9);
    const char* first = nullptr;
    ASSERT_EQ(run(2104, nullptr, path.c_str(), &first), 0);

    const char* text = nullptr;
    EXPECT_EQ(run(2104, nullptr, nullptr, &text), 0);
    EXPECT_EQ(text, nullptr);
    // The text handed out before is still the module's and still reads the same.
    EXPECT_STREQ(first, "22.9");
}

// Which file 2102 is given.
enum class UpdateFile { Versioned, Unversioned, Empty, None };

// One way for 2102 to stop early. The reports and the number of cards still open tell whether it
// stopped before or after the mode was taken.
struct UpdateOrderCase {
    const char* name;
    std::intptr_t mode;
    UpdateFile file;
    bool refuseMassStorage;
    int expected;
    Reports reports;
    int openCardsAfter;  // 1: still connected
};

class UpdaterUpdateOrderTest : public UpdaterModuleTest,
                               public ::testing::WithParamInterface<UpdateOrderCase> {};

// Refusals before the mode is looked at say nothing and keep the connection; from the mode
// on, whatever happens, the reader is disconnected.
TEST_P(UpdaterUpdateOrderTest, DisconnectsOnlyOnceTheModeIsTaken) {
    const UpdateOrderCase& c = GetParam();
    const std::string versioned = world.writeFirmware("rf.bin", 22, 9);
    connectAndCheckFile(versioned);
    const std::string unversioned = world.directory() + "unversioned.bin";
    std::ofstream(unversioned, std::ios::binary) << "no marker here";
    // Set only after the connection has succeeded. With request 247 refused, a mode 1 update fails
    // before it reports any copying.
    if (c.refuseMassStorage)
        world.reader().refuse(247);
    // Null and empty are different refusals: a null path is turned down before the mode is looked
    // at, while an empty one gets past that point and costs the connection.
    const char* path = c.file == UpdateFile::Versioned     ? versioned.c_str()
                       : c.file == UpdateFile::Unversioned ? unversioned.c_str()
                       : c.file == UpdateFile::Empty       ? ""
                                                           : nullptr;

    EXPECT_EQ(run(2102, modeArgument(c.mode), path), c.expected);

    EXPECT_EQ(world.codesAndTexts(), c.reports);
    EXPECT_EQ(world.pcsc().openCards(), c.openCardsAfter);
    EXPECT_EQ(world.massStorage().presentations(), 0);
}

// Five of the six rows return -10607, so the code alone does not tell an early refusal from a late
// one. Early ones have no reports and one open card; late ones report a reason, then the
// disconnection, and leave none open.
const UpdateOrderCase kUpdateOrderCases[] = {
    {"NoMode", 0, UpdateFile::Versioned, false, -10607, {}, 1},
    {"NoPath", 1, UpdateFile::None, false, -10607, {}, 1},
    {"FileWithoutVersion", 1, UpdateFile::Unversioned, false, -10607, {}, 1},
    {"UnknownMode",
     3,
     UpdateFile::Versioned,
     false,
     -10607,
     {{4, "wrong update mode"}, {3, ""}},
     0},
    {"EmptyPath", 2, UpdateFile::Empty, false, -10607, {{4, "empty path to the file"}, {3, ""}}, 0},
    {"MassStorageRefused",
     1,
     UpdateFile::Versioned,
     true,
     -10608,
     {{4, "failed to enable mass storage"}, {3, ""}},
     0},
};

INSTANTIATE_TEST_SUITE_P(Updates, UpdaterUpdateOrderTest, ::testing::ValuesIn(kUpdateOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Host threads calling together: one command runs at a time, each result is one of the
// module's codes, and a text handed out stays readable until its thread calls again.
TEST_F(UpdaterModuleTest, CommandsFromSeveralThreadsKeepTheirTexts) {
    const std::string path = world.writeFirmware("rf.bin", 22, 9);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // The results allowed when other threads may connect or disconnect between any two calls. The
    // code for a second update, -10609, is left out because no thread runs 2102 here.
    const std::set<int> codes = {0,      -10601, -10602, -10603, -10607, -10608,
                                 -10611, -10612, -10613, -10614, -10615};
    // One list per thread, so the threads record failures without a lock. The lists are read only
    // after the joins.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const unsigned commands[] = {2101, 2104, 2105, 2103};
            for (int round = 0; round < kRounds; ++round) {
                // The offset by t makes the threads run different commands at the same time.
                // Thread 3 in round 2 gives 5 % 4 = 1, which is 2104.
                const unsigned command = commands[(round + t) % 4];
                const char* text = nullptr;
                const int rc = run(command, nullptr, path.c_str(), &text);
                if (codes.count(rc) == 0)
                    failures[t].push_back(std::to_string(command) + " gave " + std::to_string(rc));
                // A missing text is no failure: another thread may have disconnected the reader
                // just before.
                if (text == nullptr)
                    continue;
                const std::string first = text;
                // Other threads' commands run meanwhile; this text must outlive them.
                std::this_thread::yield();
                // The handed-out pointer is read a second time and must match the copy. The two
                // versions are fixed by the bench and the file, so any other value would be a text
                // from a different command; for the other commands only the stability is checked.
                if (first != text || (command == 2101 && first != "22.7") ||
                    (command == 2104 && first != "22.9"))
                    failures[t].push_back(std::to_string(command) + " handed out " + first);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
}

// The report to call in from is picked by code and text together, since several reports of one
// update share code 2.
struct ReentryCase {
    const char* name;
    std::intptr_t mode;
    int code;  // the report the callback calls in from
    const char* text;
    unsigned command;  // what it calls
    int innerResult;
};

void PrintTo(const ReentryCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterReentryTest : public UpdaterModuleTest,
                           public ::testing::WithParamInterface<ReentryCase> {};

// The host's callback calls the module while an update runs. A second update is refused; the
// running one finishes with everything it holds, and its result is the truth.
TEST_P(UpdaterReentryTest, CallFromTheCallbackLeavesTheRunningUpdateWhole) {
    const ReentryCase& c = GetParam();
    const std::string path = world.writeFirmware("rf_22_9.dfu", 22, 9, 1000, true);
    connectAndCheckFile(path);
    // Collects the result of every inner call, so comparing it with a one-element list also proves
    // that the awaited report came.
    std::vector<int> inner;
    bool armed = true;  // once: the inner call's own reports do not call in again
    world.setReportListener([&](const sim::updateworld::StatusReport& r) {
        if (armed && r.code == c.code && r.text == c.text) {
            armed = false;
            inner.push_back(run(c.command, modeArgument(c.mode), path.c_str()));
        }
    });

    EXPECT_EQ(run(2102, modeArgument(c.mode), path.c_str()), 0);

    // The listener refers to locals of this test, while TearDown still runs 2103, whose reports
    // would reach it after they are gone.
    world.setReportListener(nullptr);
    EXPECT_EQ(inner, std::vector<int>{c.innerResult});
    // Only the last report is compared, because the inner call may add its own among those of the
    // update.
    EXPECT_EQ(world.codesAndTexts().back(), (std::pair<int, std::string>{3, ""}));
    if (c.mode == 2) {
        EXPECT_TRUE(world.dfuDevice().manifested());
        EXPECT_EQ(world.dfuDevice().image(), world.firmwareImage(path));
    } else {
        // The file carries a DFU suffix in this mode too, and the drive gets it whole, suffix
        // included.
        EXPECT_EQ(world.massStorageImage(), SimUpdateWorld::readFile(path));
    }
    EXPECT_EQ(world.usb().openHandles(), 0);
    EXPECT_EQ(world.usb().deviceReferences(), 0);
    EXPECT_EQ(world.usb().claimedInterfaces(), 0);
    EXPECT_EQ(world.usb().openContexts(), 0);
}

// A second update is refused at each report, the final disconnection included: the first one
// counts as running until its last callback has returned.
const ReentryCase kReentryCases[] = {
    {"DfuWaiting", 2, 2, "waiting for a DFU device", 2102, -10609},
    {"DfuCopying", 2, 2, "copying file via DFU", 2102, -10609},
    {"DfuFinished", 2, 2, "finished copying the file", 2102, -10609},
    {"DfuDisconnected", 2, 3, "", 2102, -10609},
    {"MassStorageCopying", 1, 2, "copying file to the mass storage", 2102, -10609},
    {"MassStorageFinished", 1, 2, "finished copying the file", 2102, -10609},
    {"MassStorageDisconnected", 1, 3, "", 2102, -10609},
    // The reader has left for its boot loader: nothing to connect to.
    {"DfuCopyingReconnect", 2, 2, "copying file via DFU", 2101, -10611},
};

INSTANTIATE_TEST_SUITE_P(Reports, UpdaterReentryTest, ::testing::ValuesIn(kReentryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two threads are involved: the test's own thread runs command, and its callback waits while a
// second thread runs uiCommand.
struct GuiHostCase {
    const char* name;
    unsigned command;  // what the worker thread runs
    std::intptr_t mode;
    int code;  // the report whose callback waits for the user-interface thread
    const char* text;
    unsigned uiCommand;  // what the user-interface thread asks meanwhile
    int uiResult;
    int result;
};

void PrintTo(const GuiHostCase& c, std::ostream* os) {
    *os << c.name;
}

class GuiHostTest : public UpdaterModuleTest, public ::testing::WithParamInterface<GuiHostCase> {};

// No lock of the module is held while the callback runs: the other thread's command is answered
// while the callback waits for it, and the command in progress then ends as it would have.
TEST_P(GuiHostTest, CallbackWaitingForAnotherThreadsCommandIsAnswered) {
    const GuiHostCase& c = GetParam();
    const std::string path = world.writeFirmware("rf_22_9.dfu", 22, 9, 1000, true);
    connectAndCheckFile(path);
    moduletest::HostThread ui;
    const std::thread::id worker = std::this_thread::get_id();
    // Atomic because the listener can run on both threads: the command of the second thread may
    // send reports of its own.
    std::atomic<bool> armed{true};
    std::optional<int> uiAnswer;
    world.setReportListener([&](const sim::updateworld::StatusReport& r) {
        // Reports raised by the second thread are ignored, otherwise it would end up waiting for
        // itself. The exchange stands last, so the listener is disarmed only by the one report
        // that matches, and only once.
        if (std::this_thread::get_id() != worker || r.code != c.code || r.text != c.text ||
            !armed.exchange(false))
            return;
        // Blocks the callback until the second thread answers. If the module held a lock here,
        // that command could not finish, and the time limit leaves the answer empty.
        uiAnswer = ui.ask(
            [&] {
                const char* text = nullptr;
                return run(c.uiCommand, modeArgument(c.mode), path.c_str(), &text);
            },
            std::chrono::seconds(10));
    });

    const int result = run(c.command, modeArgument(c.mode), path.c_str());

    world.setReportListener(nullptr);
    EXPECT_FALSE(armed.load()) << "the report never came";
    // Fatal, because the next check reads the optional's value. Together with the check above it
    // separates a report that never came from one whose question went unanswered.
    ASSERT_TRUE(uiAnswer.has_value())
        << c.uiCommand << " was not answered while the callback waited";
    EXPECT_EQ(*uiAnswer, c.uiResult);
    EXPECT_EQ(result, c.result);
    if (c.command == 2102 && c.mode == 2) {
        EXPECT_EQ(world.dfuDevice().image(), world.firmwareImage(path));
    }
    if (c.command == 2102 && c.mode == 1) {
        EXPECT_EQ(world.massStorageImage(), SimUpdateWorld::readFile(path));
    }
}

// The refusal of a second update holds across threads as well, with -10609. The other questions
// are answered with 0 in the middle of an update, a connect or a disconnect.
const GuiHostCase kGuiHostCases[] = {
    {"DfuCopyingAsksSerialCopy", 2102, 2, 2, "copying file via DFU", 2105, 0, 0},
    {"DfuWaitingAsksSerial", 2102, 2, 2, "waiting for a DFU device", 2106, 0, 0},
    {"DfuFinishedAsksAnotherUpdate", 2102, 2, 2, "finished copying the file", 2102, -10609, 0},
    {"MassStorageCopyingAsksSerialCopy", 2102, 1, 2, "copying file to the mass storage", 2105, 0,
     0},
    {"ConnectAsksSerialCopy", 2101, 0, 1, "", 2105, 0, 0},
    {"DisconnectAsksFileVersion", 2103, 0, 3, "", 2104, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Reports, GuiHostTest, ::testing::ValuesIn(kGuiHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A callback that reconnects on the disconnection report of a reconnect: one context and one
// card connection are held afterwards, and the disconnect lets both go.
TEST_F(UpdaterModuleTest, ReconnectFromTheCallbackOfAReconnectLeaksNothing) {
    // Connected first, so that the next 2101 has a connection to drop and its disconnection report
    // falls in the middle of the reconnect.
    ASSERT_EQ(run(2101), 0);
    bool armed = true;
    std::vector<int> inner;
    world.setReportListener([&](const sim::updateworld::StatusReport& r) {
        if (armed && r.code == 3) {
            // Disarmed before the call, since the inner 2101 reports a disconnection too and would
            // otherwise call in again without end.
            armed = false;
            inner.push_back(run(2101));
        }
    });

    EXPECT_EQ(run(2101), 0);

    world.setReportListener(nullptr);
    EXPECT_EQ(inner, std::vector<int>{0});
    // A count of 2 would mean that the outer connect had put its own context over the inner one's
    // without releasing it.
    EXPECT_EQ(world.pcsc().openContexts(), 1);
    EXPECT_EQ(world.pcsc().openCards(), 1);
    ASSERT_EQ(run(2103), 0);
    EXPECT_EQ(world.pcsc().openContexts(), 0);
    EXPECT_EQ(world.pcsc().openCards(), 0);
}

// The reply 01 02 0A FF is read from its last byte to its first, two digits a byte, which gives
// FF0A0201. The zeros in 0A, 02 and 01 must be kept.
TEST_F(UpdaterModuleTest, SerialReadGivesReversedUpperCaseHex) {
    world.reader().setSerialReply({0x01, 0x02, 0x0A, 0xFF});
    ASSERT_EQ(run(2101), 0);

    const char* text = nullptr;
    EXPECT_EQ(run(2106, nullptr, nullptr, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "FF0A0201");
}

TEST_F(UpdaterModuleTest, SerialReadBeforeConnectingGivesNothing) {
    const char* text = nullptr;
    // The result is 0 although nothing was read; the host learns of the failure from the null text
    // and the report with code 4.
    EXPECT_EQ(run(2106, nullptr, nullptr, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(world.codesAndTexts(), (Reports{{4, "can't get context"}}));
}

TEST_F(UpdaterModuleTest, ConnectWithoutReaderFails) {
    world.reader().unplug();
    const char* text = nullptr;
    EXPECT_EQ(run(2101, nullptr, nullptr, &text), -10611);
    EXPECT_EQ(text, nullptr);
    // The disconnection is reported even though nothing was connected, and the reason for the
    // failure follows it.
    EXPECT_EQ(world.codesAndTexts(), (Reports{{3, ""}, {4, "can't find a rfid reader"}}));
}

TEST_F(UpdaterModuleTest, CommandsOutsideTheRangeAreNotHandled) {
    // The numbers just below and just above the module's commands, 2100 to 2106. The answer 1
    // differs from success and from the negative error codes, so a host can tell that the command
    // was not taken.
    for (const unsigned command : {2099u, 2107u})
        EXPECT_EQ(run(command), 1) << command;
    EXPECT_TRUE(world.codesAndTexts().empty());
}

// The serial copy with the camera readers the library lists: simulated camera readers found
// through the shared platform, the simulated RFID reader behind the PC/SC service.
struct CopyCase {
    const char* name;
    std::vector<std::uint32_t> cameras;
    std::string text;
    std::optional<std::vector<std::uint8_t>> written;  // the 245 request, when one is sent
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialCopyTest : public UpdaterModuleTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(SerialCopyTest, WritesTheSerialOfTheOneCameraReader) {
    const CopyCase& c = GetParam();
    sim::devicelist::SimDeviceList cameras;
    ASSERT_TRUE(cameras.setSerials(c.cameras));
    // The RFID reader's own serial differs from those of the cameras, so a text taken from the
    // wrong device would show.
    world.reader().setSerialReply({0x01, 0x00, 0x00, 0x00});
    ASSERT_EQ(run(2101), 0);
    world.clearReports();
    const char* text = nullptr;

    // Returns 0 also when there was no single camera reader to copy from; the text and the control
    // log tell the difference.
    EXPECT_EQ(run(2105, nullptr, nullptr, &text), 0);

    EXPECT_EQ(text == nullptr ? std::string() : std::string(text), c.text);
    EXPECT_TRUE(world.codesAndTexts().empty());
    std::optional<std::vector<std::uint8_t>> written;
    // The command number is the eighth byte of a request, after seven bytes of prefix. The size is
    // tested first because shorter records may be in the log, and the last match is kept.
    for (const auto& record : world.pcsc().controlLog())
        if (record.in.size() > 7 && record.in[7] == 245)
            written = record.in;
    EXPECT_EQ(written, c.written);
}

// Serial 0x0012ABCD is handed out as eight digits, 0012ABCD, and sent lowest byte first: CD AB 12
// 00. With two cameras or none the choice is not clear, so no text is given and no request is
// sent.
const CopyCase kCopyCases[] = {
    {"OneCameraReader",
     {0x0012ABCD},
     "0012ABCD",
     std::vector<std::uint8_t>{'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 245, 0x00, 0x00, 0x04, 0xCD,
                               0xAB, 0x12, 0x00}},
    {"TwoCameraReaders", {0x0012ABCD, 0x00C0FFEE}, "", std::nullopt},
    {"NoCameraReader", {}, "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cameras, SerialCopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
