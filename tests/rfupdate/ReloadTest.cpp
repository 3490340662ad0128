// The library unloaded and loaded again as a host that restarts does it, on the simulated update
// bench: nothing of the first instance stays behind, and the second finds the reader as the
// first left it.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostThread.h"
#include "KeptVersion.h"
#include "LoadedLibrary.h"

// Named: the suite shares its build unit with the module's other tests.
namespace reloadtest {

using moduletest::HostThread;
using moduletest::LoadedLibrary;
using Reports = std::vector<std::pair<int, std::string>>;
using sim::updateworld::SimUpdateWorld;

void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

class ReloadTest : public ::testing::Test {
protected:
    SimUpdateWorld world;
};

// A host thread still alive holds a text the module handed out: the unload still ends the
// module (which lets the reader go) and unmaps the library, and the next load starts afresh.
TEST_F(ReloadTest, UnloadAfterATextWasHandedOutToALiveThread) {
    HostThread host;
    auto library = std::make_unique<LoadedLibrary>(PELLAW_LIBRARY);
    ASSERT_TRUE(library->loaded()) << dlerror();
    library->setStatusCallback(SimUpdateWorld::statusFunction());
    std::string version;
    const auto result = host.ask(
        [&] {
            const char* text = nullptr;
            const int code = library->processgl(2101, nullptr, nullptr, 0, &text);
            if (text != nullptr)
                version = text;
            return code;
        },
        std::chrono::seconds(30));
    ASSERT_EQ(result, 0) << "2101 on the host's thread did not return 0 within the bound";
    EXPECT_EQ(version, "22.7");
    ASSERT_EQ(world.pcsc().openCards(), 1);
    world.clearReports();

    library->close();

    EXPECT_FALSE(library->stillMapped());
    EXPECT_EQ(world.pcsc().openCards(), 0);
    EXPECT_EQ(world.codesAndTexts(), (Reports{{3, ""}}));
    world.clearReports();
    LoadedLibrary again(PELLAW_LIBRARY);
    ASSERT_TRUE(again.loaded()) << dlerror();
    // A fresh instance: no callback installed, nothing connected.
    EXPECT_EQ(again.processgl(2103, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(world.codesAndTexts().empty());
    // The host thread ends after the library it got its text from has gone.
}

struct RestartCase {
    const char* name;
    std::uint8_t readerMajor;  // the reader's firmware when the cut update began
    std::uint8_t readerMinor;
    std::uint8_t major;  // the file the restarted host installs
    std::uint8_t minor;
    int expected;
    Reports reports;
    bool recordLost = false;  // the host restarts on a machine without the updater's record
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class RestartedHostTest : public ReloadTest, public ::testing::WithParamInterface<RestartCase> {};

// The power goes in the middle of a DFU download; the reader comes back in its boot loader
// (its firmware half written) and the host restarts. The new host cannot reach the reader over
// PC/SC; the version the reader had when the cut update began stands for it, so the version
// rule judges the new file as it would have judged it then. Without that record a file any
// reader takes is flashed, one that needs the newer boot loader is refused with a text saying
// why.
TEST_P(RestartedHostTest, ReaderLeftInItsBootLoaderIsFlashedOrRefusedWithAReason) {
    const RestartCase& c = GetParam();
    const std::string cutFile = world.writeFirmware("rf_cut.dfu", c.readerMajor, 9, 1000, true);
    const std::string file = world.writeFirmware("rf_next.dfu", c.major, c.minor, 1000, true);
    world.reader().setVersion(c.readerMajor, c.readerMinor);
    {
        LoadedLibrary first(PELLAW_LIBRARY);
        ASSERT_TRUE(first.loaded()) << dlerror();
        first.setStatusCallback(SimUpdateWorld::statusFunction());
        ASSERT_EQ(first.processgl(2101, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(first.processgl(2104, nullptr, cutFile.c_str(), 0, nullptr), 0);
        world.usb().cutPowerAtTransfer(world.usb().transfers() + 8);  // inside the download
        EXPECT_EQ(first.processgl(2102, modeArgument(2), cutFile.c_str(), 0, nullptr), -10613);
        EXPECT_FALSE(world.dfuDevice().manifested());
        first.close();
        EXPECT_FALSE(first.stillMapped());
    }
    world.usb().cutPowerAtTransfer(-1);
    world.dfuDevice().powerCycle(platform::clock::nowMs());
    if (c.recordLost)
        RegDeleteTreeW(HKEY_CURRENT_USER, rfupdatetest::kRecordKey);
    world.clearReports();

    LoadedLibrary second(PELLAW_LIBRARY);
    ASSERT_TRUE(second.loaded()) << dlerror();
    second.setStatusCallback(SimUpdateWorld::statusFunction());
    EXPECT_EQ(second.processgl(2101, nullptr, nullptr, 0, nullptr), -10611);
    EXPECT_EQ(second.processgl(2104, nullptr, file.c_str(), 0, nullptr), 0);
    world.clearReports();

    EXPECT_EQ(second.processgl(2102, modeArgument(2), file.c_str(), 0, nullptr), c.expected);

    EXPECT_EQ(world.codesAndTexts(), c.reports);
    EXPECT_EQ(world.dfuDevice().manifested(), c.expected == 0);
    if (c.expected == 0) {
        EXPECT_EQ(world.dfuDevice().image(), world.firmwareImage(file));
        // Back on its new firmware: the record has served and is gone.
        const char* version = nullptr;
        EXPECT_EQ(second.processgl(2101, nullptr, nullptr, 0, &version), 0);
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(std::string(version), std::to_string(c.major) + "." + std::to_string(c.minor));
    }
    EXPECT_EQ(world.usb().openHandles(), 0);
    EXPECT_EQ(world.usb().openContexts(), 0);
}

const Reports kInstalled = {{2, "waiting for a DFU device"},
                            {2, "copying file via DFU"},
                            {2, "finished copying the file"},
                            {3, ""}};
const Reports kVersionUnknown = {
    {4, "the reader's firmware version is unknown: only firmware 22 or older can be installed"}};

const RestartCase kRestartCases[] = {
    {"FileAnyReaderTakes", 22, 7, 22, 9, 0, kInstalled},
    // The reader ran 22: its boot loader cannot take 23, as the rule says with no report of its
    // own, once the boot loader has shown whose it is.
    {"OldReaderFileNeedingTheNewBootLoader",
     22,
     7,
     23,
     0,
     -10615,
     {{2, "waiting for a DFU device"}, {3, ""}}},
    // The reader ran 23 or later: it has the newer boot loader and takes a newer file again.
    {"NewerReaderTakesANewerFile", 23, 1, 23, 5, 0, kInstalled},
    {"NewerReaderTakesAnOlderFile", 23, 1, 22, 9, 0, kInstalled},
    {"RecordLostFileAnyReaderTakes", 23, 1, 22, 9, 0, kInstalled, true},
    {"RecordLostFileNeedingTheNewBootLoader", 23, 1, 23, 5, -10615, kVersionUnknown, true},
};

INSTANTIATE_TEST_SUITE_P(Files, RestartedHostTest, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace reloadtest
