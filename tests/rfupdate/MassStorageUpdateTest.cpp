// The mass-storage update against the simulated reader, its boot loader's drive and the
// volume table.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <rfupdate/CPellawate.h>
#include <rfupdate/MassStorageUpdate.h>
#include <rfupdate/RfidDevice.h>
#include <rfupdate/StatusCallback.h>
#include <rfupdate/UpdateRun.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Reports = std::vector<std::pair<int, std::string>>;
using sim::updateworld::SimUpdateWorld;

// Twenty searches take 40000 ms on the platform clock in NoDriveWithinTwentySearchesFails, which
// is 2000 ms a search. A change here changes the time that test expects.
constexpr int kRetries = 20;

platform::volumes::Volume labelled(const std::string& label) {
    platform::volumes::Volume volume;
    volume.label = label;
    return volume;
}

// Calls the updater's functions directly, with a connected reader and an empty report list at the
// start of each test. Tests that need a reader already in its boot loader undo that connection
// themselves.
class MassStorageUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        rfupdate::SetStatusCallback(SimUpdateWorld::statusFunction());
        ASSERT_EQ(reader.Connect(), 0);
        // Cleared after connecting, because the tests compare the whole report list and expect
        // only what the update itself says.
        world.clearReports();
    }
    // The callback is set for the whole process, so it is taken away while the world still exists;
    // a later test must not report through it.
    void TearDown() override { rfupdate::SetStatusCallback(nullptr); }

    // The result of GetFileVersion is ignored on purpose: an empty path or a missing file must
    // still reach UpdateViaMassStorage, whose own codes and reports are tested. Each call gets a
    // new UpdateRun, so nothing carries over from an earlier one.
    int update(const std::string& path) {
        rfupdate::UpdateRun run;
        rfupdate::GetFileVersion(path, run.fileVersion);
        return rfupdate::UpdateViaMassStorage(reader, path, kRetries, this, run);
    }
    std::vector<std::uint8_t> sentCommands() { return world.reader().commands(); }
    // What the reader runs now, asked over PC/SC as a host would.
    std::string readerVersion() {
        // A connection of its own, since some tests have disconnected the fixture's reader. If it
        // cannot connect, the version is empty and matches no expected one.
        rfupdate::RfidDevice look(rfupdate::IOCTL_VENDOR_ESCAPE, true);
        return look.Connect() == 0 ? look.GetFirmwareVersion() : std::string();
    }
    // The boot loader took the file as it is and the reader restarted on it.
    void expectInstalled(const std::string& path, const std::string& version) {
        // Byte for byte against the source file: a copy cut short would fail here even if the
        // version in it could still be read.
        EXPECT_EQ(world.massStorageImage(), SimUpdateWorld::readFile(path));
        EXPECT_EQ(readerVersion(), version);
    }

    // Declared before the reader, so it is destroyed after it and the simulated service outlives
    // the connection.
    SimUpdateWorld world;
    rfupdate::RfidDevice reader;
};

struct DriveCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> drives;  // folder, label
    const char* failing;                                      // folder whose volume fails
    const char* expected;                                     // folder found, or null
};

class FindDriveTest : public MassStorageUpdateTest,
                      public ::testing::WithParamInterface<DriveCase> {};

TEST_P(FindDriveTest, TakesTheFirstExactLabel) {
    const DriveCase& c = GetParam();
    for (const auto& [folder, label] : c.drives) {
        platform::volumes::Volume volume = labelled(label);
        // Compared as strings, not as pointers. The failing volume keeps its matching label, so
        // only the failure can be the reason it is passed over.
        if (c.failing != nullptr && std::string(c.failing) == folder)
            volume.failure = ERROR_NOT_READY;
        world.addDrive(folder, volume);
    }
    std::string root;
    const int rc = rfupdate::FindMassStorageDrive(root);
    if (c.expected == nullptr) {
        EXPECT_EQ(rc, -1);
        // A failed search must leave no path behind that a caller could copy to.
        EXPECT_TRUE(root.empty());
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(root, world.directory() + c.expected + "/");
    }
}

// The near misses rule out trimming, ignoring case and matching a prefix. FirstOfTwo mounts d2
// before d1 and still expects d1, so the first drive is not the one mounted first.
const DriveCase kDriveCases[] = {
    {"ExactLabel", {{"d1", "CRP DISABLD"}}, nullptr, "d1"},
    {"TrailingBlank", {{"d1", "CRP DISABLD "}}, nullptr, nullptr},
    {"LowerCase", {{"d1", "crp disabld"}}, nullptr, nullptr},
    {"Shorter", {{"d1", "CRP DISABL"}}, nullptr, nullptr},
    {"FirstOfTwo", {{"d2", "CRP DISABLD"}, {"d1", "CRP DISABLD"}}, nullptr, "d1"},
    {"FailingVolumeSkipped", {{"d1", "CRP DISABLD"}, {"d2", "CRP DISABLD"}}, "d1", "d2"},
    {"OnlyOtherDrives", {{"d1", "DATA"}}, nullptr, nullptr},
};

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Labels, FindDriveTest, ::testing::ValuesIn(kDriveCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ForeignDriveCase {
    const char* name;
    bool readerAnswers;  // over PC/SC; otherwise it is left in its boot loader already
    bool readerDrive;    // the reader's own boot loader drive shows up
    int expected;
    Reports reports;
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// the struct. It prints the name in place of the raw contents.
void PrintTo(const ForeignDriveCase& c, std::ostream* os) {
    *os << c.name;
}

class ForeignDriveTest : public MassStorageUpdateTest,
                         public ::testing::WithParamInterface<ForeignDriveCase> {};

// Another board's boot loader shows a drive with the same label and its own firmware.bin. The
// file goes only to the drive of this reader; the other board's image is never touched.
TEST_P(ForeignDriveTest, OnlyTheReadersOwnDriveTakesTheFile) {
    const ForeignDriveCase& c = GetParam();
    // Both drives carry the label the search looks for, so the label alone cannot tell the updater
    // which one is this reader's.
    const std::string foreign = world.addDrive("other", labelled("CRP DISABLD"));
    const std::vector<std::uint8_t> otherImage = {'o', 't', 'h', 'e', 'r', ' ',
                                                  'b', 'o', 'a', 'r', 'd'};
    std::ofstream(foreign + "firmware.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(otherImage.data()),
               static_cast<std::streamsize>(otherImage.size()));
    const std::string path = world.writeFirmware("rf_22_9.bin", 22, 9);
    world.massStorage().setEnabled(c.readerDrive);
    // Puts the reader where an interrupted update leaves it: its drive, if it has one, is up at
    // once, and PC/SC no longer reaches it. The reports are cleared last so that the exact
    // comparison below covers the update alone.
    if (!c.readerAnswers) {
        world.massStorage().setDelayMs(0);
        if (c.readerDrive)
            world.massStorage().present();
        world.reader().unplug();
        reader.Disconnect();
        world.clearReports();
    }

    EXPECT_EQ(update(path), c.expected);

    EXPECT_EQ(world.codesAndTexts(), c.reports);
    // Two ways to harm the other board are checked: overwriting its image, and adding the file
    // beside it under its own name.
    EXPECT_EQ(SimUpdateWorld::readFile(foreign + "firmware.bin"), otherImage);
    EXPECT_FALSE(std::filesystem::exists(foreign + "rf_22_9.bin"));
    if (c.expected == 0)
        expectInstalled(path, "22.9");
}

const Reports kCopied = {{2, "copying file to the mass storage"}, {2, "finished copying the file"}};

// Both failures return -10608, so only the reports tell them apart. A reader that took the request
// gets the copying report before the search fails; one that cannot be asked and shows no drive
// fails without it.
const ForeignDriveCase kForeignDriveCases[] = {
    {"ReaderAskedItsDriveComes", true, true, 0, kCopied},
    {"ReaderAskedNoDriveOfItsOwn",
     true,
     false,
     -10608,
     {{2, "copying file to the mass storage"}, {4, "failed to find mass storage"}}},
    {"ReaderInItsBootLoaderAlready", false, true, 0, kCopied},
    {"ReaderNotReachable", false, false, -10608, {{4, "failed to enable mass storage"}}},
};

INSTANTIATE_TEST_SUITE_P(Drives, ForeignDriveTest, ::testing::ValuesIn(kForeignDriveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MassStorageUpdateTest, FileNamedLikeTheOldImageReplacesIt) {
    const std::string path = world.writeFirmware("firmware.bin", 22, 9);

    EXPECT_EQ(update(path), 0);

    expectInstalled(path, "22.9");
}

TEST_F(MassStorageUpdateTest, BackslashPathIsCopiedUnderItsName) {
    const std::string path = world.writeFirmware("rf_22_9.bin", 22, 9);
    // Every slash is turned, so the file name can only be found by splitting at backslashes, and
    // the file must still open under that path. The exact file list then shows that no folder
    // became part of the copied name.
    std::string windowsPath = path;
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');

    EXPECT_EQ(update(windowsPath), 0);

    EXPECT_EQ(world.massStorageFiles(), std::vector<std::string>{"rf_22_9.bin"});
    expectInstalled(path, "22.9");
}

TEST_F(MassStorageUpdateTest, NoDriveWithinTwentySearchesFails) {
    // The drive does appear, but its label differs in case, so all twenty searches run: 20 times
    // 2000 ms gives the 40000 ms expected below.
    world.massStorage().setLabel("crp disabld");
    const std::string path = world.writeFirmware("rf.bin", 22, 9);
    const std::uint64_t start = platform::clock::nowMs();

    EXPECT_EQ(update(path), -10608);

    EXPECT_EQ(platform::clock::nowMs() - start, 40000u);
    EXPECT_EQ(world.codesAndTexts(), (Reports{{2, "copying file to the mass storage"},
                                              {4, "failed to find mass storage"}}));
}

TEST_F(MassStorageUpdateTest, RefusedRequestFails) {
    world.reader().refuse(247);
    const std::string path = world.writeFirmware("rf.bin", 22, 9);

    EXPECT_EQ(update(path), -10608);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{4, "failed to enable mass storage"}}));
    // The refusal ends the update before any drive shows up, so there is no search and no copying
    // report either.
    EXPECT_EQ(world.massStorage().presentations(), 0);
}

// The reader was left in its boot loader and cannot be asked over PC/SC; its drive takes the
// file all the same.
TEST_F(MassStorageUpdateTest, ReaderAlreadyInItsBootLoaderIsUpdated) {
    const std::string path = world.writeFirmware("rf.bin", 22, 9);
    world.massStorage().setDelayMs(0);
    world.massStorage().present();
    world.reader().unplug();
    reader.Disconnect();
    world.clearReports();

    EXPECT_EQ(update(path), 0);

    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "copying file to the mass storage"}, {2, "finished copying the file"}}));
    expectInstalled(path, "22.9");
}

// A path that ends in either separator names a folder and leaves no file name to copy under, so it
// counts as empty.
struct BadPathCase {
    const char* name;
    const char* suffix;  // appended to the world's directory; null: an empty path
};

class MassStorageBadPathTest : public MassStorageUpdateTest,
                               public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(MassStorageBadPathTest, IsRefusedBeforeTheReaderRestarts) {
    const std::string path =
        GetParam().suffix == nullptr ? std::string() : world.directory() + GetParam().suffix;

    EXPECT_EQ(update(path), -10607);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{4, "empty path to the file"}}));
    // No command reached the reader, so it still runs its firmware after the refusal.
    EXPECT_TRUE(sentCommands().empty());
}

const BadPathCase kBadPathCases[] = {
    {"Empty", nullptr},
    {"EndsInSlash", "firmware/"},
    {"EndsInBackslash", "firmware\\"},
};

INSTANTIATE_TEST_SUITE_P(Paths, MassStorageBadPathTest, ::testing::ValuesIn(kBadPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file larger than any reader's flash is no reader firmware: the reader is not even asked.
TEST_F(MassStorageUpdateTest, FileLargerThanAReadersFlashIsRefusedBeforeTheReaderRestarts) {
    // 524289 bytes, one more than the 512 KiB limit. The report is that of a failed copy, but no
    // copying report comes before it, because the size is checked before the reader is asked.
    const std::string path = world.writeFirmware("big.bin", 22, 9, 512 * 1024 + 1);

    EXPECT_EQ(update(path), -10608);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{4, "failed to copy the file"}}));
    EXPECT_TRUE(sentCommands().empty());
    EXPECT_EQ(world.massStorage().presentations(), 0);
}

// What a copy cut short left on the drive is replaced; the retry installs the whole file.
TEST_F(MassStorageUpdateTest, SameNamedLeftoverOnTheDriveIsReplaced) {
    const std::string path = world.writeFirmware("rf.bin", 22, 9);
    world.massStorage().setDelayMs(0);
    // Plants nine bytes under the file's own name as the reader enters its boot loader, before the
    // updater copies. The temporary stream closes at the end of the statement, so the bytes are
    // written when the hook returns.
    world.reader().setBootHook([this](sim::pcsc::SimRfidReaderFirmware::BootMode) {
        std::ofstream(world.massStorage().root() + "rf.bin") << "half a co";
    });

    EXPECT_EQ(update(path), 0);

    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "copying file to the mass storage"}, {2, "finished copying the file"}}));
    expectInstalled(path, "22.9");
}

TEST_F(MassStorageUpdateTest, WriteProtectedDriveIsAFailedCopy) {
    world.massStorage().setWriteProtected(true);
    const std::string path = world.writeFirmware("rf.bin", 22, 9);

    EXPECT_EQ(update(path), -10608);

    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "copying file to the mass storage"}, {4, "failed to copy the file"}}));
    // The failed copy must not leave a partial file behind.
    EXPECT_FALSE(std::filesystem::exists(world.massStorage().root() + "rf.bin"));
}

// The path has a file name, so it passes the path check, and the fault shows only at the copy.
// That is why the copying report comes first, unlike for a file that is too large.
TEST_F(MassStorageUpdateTest, MissingFileIsAFailedCopy) {
    EXPECT_EQ(update(world.directory() + "missing.bin"), -10608);

    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "copying file to the mass storage"}, {4, "failed to copy the file"}}));
}

TEST(VolumeTableTest, DriveListNeedsRoomForTheClosingNul) {
    // The volume table is shared by the whole process, so these tests empty it before and after
    // use.
    platform::volumes::reset();
    const std::string root = platform::volumes::mount("/tmp/a", labelled("A"));
    ASSERT_EQ(root, "/tmp/a/");
    char small[7] = {};
    // "/tmp/a/" NUL NUL: 9 characters are needed, 8 without the last NUL.
    EXPECT_EQ(GetLogicalDriveStringsA(sizeof small, small), 9u);
    EXPECT_EQ(small[0], '\0');
    // Exactly the nine characters needed, the smallest buffer that works. The result then leaves
    // out the last NUL, hence 8.
    char buffer[9];
    EXPECT_EQ(GetLogicalDriveStringsA(sizeof buffer, buffer), 8u);
    // The length is given because the text holds NULs; without it the comparison would stop at the
    // first one.
    EXPECT_EQ(std::string(buffer, 9), std::string("/tmp/a/\0\0", 9));
    platform::volumes::reset();
    EXPECT_EQ(GetLogicalDriveStringsA(sizeof buffer, buffer), 0u);
}

// Three failures with three different error codes. GetLastError is read right after each call,
// before another call can change it.
TEST(VolumeTableTest, VolumeInformationOfUnknownOrFailingRoot) {
    platform::volumes::reset();
    platform::volumes::Volume volume = labelled("CRP DISABLD");
    volume.failure = ERROR_NOT_READY;
    platform::volumes::mount("/tmp/b", volume);
    char label[MAX_PATH] = {};
    EXPECT_FALSE(
        GetVolumeInformationA("/tmp/b/", label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_FALSE(
        GetVolumeInformationA("/tmp/c/", label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Four characters cannot hold the eleven of the label and its NUL.
    char tiny[4] = {};
    volume.failure = 0;
    // Mounted again at the same root without the failure; otherwise the call would still end in
    // ERROR_NOT_READY and never get to the buffer's size.
    platform::volumes::mount("/tmp/b", volume);
    EXPECT_FALSE(
        GetVolumeInformationA("/tmp/b/", tiny, sizeof tiny, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    platform::volumes::reset();
}

}  // namespace
