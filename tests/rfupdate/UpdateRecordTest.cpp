// What a cut update leaves for the next host: kept on disk for the next process, tied to the
// reader it was written for, cleared only by that reader's update ending well or by the reader
// running a newer version; and a thread's connection made during an update stays its own.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_updateworld/SimUpdateWorld.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "HostThread.h"
#include "KeptVersion.h"
#include "LoadedLibrary.h"

// Named: the suite shares its build unit with the module's other tests.
namespace updaterecordtest {

using moduletest::HostThread;
using moduletest::LoadedLibrary;
using Reports = std::vector<std::pair<int, std::string>>;
using rfupdatetest::keptVersion;
using sim::updateworld::SimUpdateWorld;

void* dfuMode() {
    return reinterpret_cast<void*>(std::intptr_t{2});
}

// A host on the update bench: the library loaded, the world's recorder as its callback.
class Host {
public:
    explicit Host(SimUpdateWorld& world)
        : library_(std::make_unique<LoadedLibrary>(PELLAW_LIBRARY)) {
        if (library_->loaded())
            library_->setStatusCallback(world.statusFunction());
    }
    bool loaded() const { return library_->loaded(); }
    int run(unsigned command, void* p1 = nullptr, const char* p2 = nullptr,
            std::string* text = nullptr) {
        const char* out = nullptr;
        const int rc = library_->processgl(command, p1, p2, 0, &out);
        if (text != nullptr)
            *text = out != nullptr ? out : "";
        return rc;
    }
    // The host ends: the library goes with everything it held in memory.
    void end() { library_->close(); }

private:
    std::unique_ptr<LoadedLibrary> library_;
};

// Reader 23.1 takes a 23.9 update that the power cuts in the download: the reader stays in its
// DFU boot loader. onWaiting runs at the update's first report.
void cutAnUpdate(SimUpdateWorld& world, Host& host,
                 const std::function<void()>& onWaiting = nullptr) {
    world.reader().setVersion(23, 1);
    const std::string cut = world.writeFirmware("rf_23_9.dfu", 23, 9, 1000, true);
    ASSERT_EQ(host.run(2101), 0);
    ASSERT_EQ(host.run(2104, nullptr, cut.c_str()), 0);
    bool once = false;
    world.setReportListener([&](const sim::updateworld::StatusReport& r) {
        if (r.text == "waiting for a DFU device" && onWaiting && !once) {
            once = true;
            onWaiting();
        }
    });
    world.usb().cutPowerAtTransfer(world.usb().transfers() + 8);  // inside the download
    EXPECT_EQ(host.run(2102, dfuMode(), cut.c_str()), -10613);
    world.setReportListener(nullptr);
    world.usb().cutPowerAtTransfer(-1);
    EXPECT_FALSE(world.dfuDevice().manifested());
}

// The restarted host: it cannot reach the reader, and installs 23.5, which needs the newer boot
// loader that a reader which ran 23.1 has. Returns the update's result.
int restartedHostInstalls(SimUpdateWorld& world, Host& host, const std::string& file) {
    EXPECT_EQ(host.run(2101), -10611);
    EXPECT_EQ(host.run(2104, nullptr, file.c_str()), 0);
    world.clearReports();
    return host.run(2102, dfuMode(), file.c_str());
}

const Reports kInstalled = {{2, "waiting for a DFU device"},
                            {2, "copying file via DFU"},
                            {2, "finished copying the file"},
                            {3, ""}};

// The two hosts of RestartedHostProcessTest, each run in a process of its own by it.
TEST(RestartedHostProcess, DISABLED_FirstHostCutsTheUpdate) {
    SimUpdateWorld world;
    Host host(world);
    ASSERT_TRUE(host.loaded());
    cutAnUpdate(world, host);
    EXPECT_EQ(keptVersion("00000001"), "23.1");
}

TEST(RestartedHostProcess, DISABLED_SecondHostFinishesIt) {
    SimUpdateWorld world(SimUpdateWorld::Start::HostRestarted);
    world.leaveReaderInDfuBootLoader();
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host host(world);
    ASSERT_TRUE(host.loaded());

    EXPECT_EQ(restartedHostInstalls(world, host, file), 0);

    EXPECT_EQ(world.codesAndTexts(), kInstalled);
    EXPECT_EQ(world.dfuDevice().image(), world.firmwareImage(file));
    std::string version;
    EXPECT_EQ(host.run(2101, nullptr, nullptr, &version), 0);
    EXPECT_EQ(version, "23.5");
    // The update is over: nothing is kept for the reader any more.
    EXPECT_EQ(keptVersion("00000001"), "");
}

// Runs one of the hosts above in a new process of this program, on this process's store.
int runHostProcess(const char* name) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string filter = std::string("--gtest_filter=RestartedHostProcess.") + name;
        char self[] = "/proc/self/exe";
        std::string filterArgument = filter;
        char alsoDisabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {self, filterArgument.data(), alsoDisabled, nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The host ends after a cut update; a new host process, the reader still in its boot loader,
// finds the reader's version in the store and installs a file that needs the newer boot loader.
TEST(RestartedHostProcessTest, ANewProcessFindsTheRecordOfTheCutUpdate) {
    ASSERT_NE(std::getenv("PELLAW_REGISTRY_STORE"), nullptr);
    ASSERT_EQ(runHostProcess("DISABLED_FirstHostCutsTheUpdate"), 0);
    EXPECT_EQ(runHostProcess("DISABLED_SecondHostFinishesIt"), 0);
}

class UpdateRecordTest : public ::testing::Test {
protected:
    SimUpdateWorld world;
};

// A 2101 made while the update is about to send the reader to its boot loader, from the
// callback or from another host thread, reads the version the record holds: the record stays,
// and a host restarted after the cut still finishes the update.
TEST_F(UpdateRecordTest, CallbackOrOtherThread2101AtWaitingKeepsTheRecord) {
    for (const bool fromCallback : {true, false}) {
        SCOPED_TRACE(fromCallback ? "from the callback" : "from another thread");
        world.reader().plug();
        world.reader().setVersion(23, 1);
        {
            Host host(world);
            ASSERT_TRUE(host.loaded());
            HostThread other;
            std::optional<int> inner;
            cutAnUpdate(world, host, [&] {
                if (fromCallback)
                    inner = host.run(2101);
                else
                    inner = other.ask([&] { return host.run(2101); }, std::chrono::seconds(30));
            });
            EXPECT_EQ(inner, 0);
            EXPECT_EQ(keptVersion("00000001"), "23.1");
            host.end();
        }
        world.dfuDevice().powerCycle(platform::clock::nowMs());
        const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
        Host restarted(world);
        ASSERT_TRUE(restarted.loaded());

        EXPECT_EQ(restartedHostInstalls(world, restarted, file), 0);
        EXPECT_EQ(world.dfuDevice().image(), world.firmwareImage(file));
        world.setDfuOptions(SimUpdateWorld::defaultDfuOptions());
    }
}

struct OtherReaderCase {
    const char* name;
    bool restoredMeanwhile;  // another program brought the first reader back to its firmware
};

void PrintTo(const OtherReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherReaderTest : public UpdateRecordTest,
                        public ::testing::WithParamInterface<OtherReaderCase> {};

// The record of reader 00000001 (23.1) is no record of reader 00000002, which ran 22.7 and has
// the old boot loader: a file needing the newer one is refused with the reason, and nothing is
// written to that boot loader.
TEST_P(OtherReaderTest, ABootLoaderOfAnotherReaderIsNotJudgedByTheRecord) {
    {
        Host host(world);
        ASSERT_TRUE(host.loaded());
        cutAnUpdate(world, host);
        host.end();
    }
    ASSERT_EQ(keptVersion("00000001"), "23.1");
    if (GetParam().restoredMeanwhile) {
        world.reader().plug();
        world.reader().unplug();
    }
    world.reader().setSerialReply({0x02, 0x00, 0x00, 0x00});
    world.reader().setVersion(22, 7);
    world.setDfuOptions(SimUpdateWorld::defaultDfuOptions());
    world.leaveReaderInDfuBootLoader();
    const std::string file = world.writeFirmware("rf_23_5.dfu", 23, 5, 1000, true);
    Host restarted(world);
    ASSERT_TRUE(restarted.loaded());

    EXPECT_EQ(restartedHostInstalls(world, restarted, file), -10615);

    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "waiting for a DFU device"},
                       {4,
                        "the reader's firmware version is unknown: only firmware 22 or older "
                        "can be installed"},
                       {3, ""}}));
    EXPECT_FALSE(world.dfuDevice().manifested());
    EXPECT_TRUE(world.dfuDevice().image().empty());
    // The first reader's record is its own, and stays.
    EXPECT_EQ(keptVersion("00000001"), "23.1");
    EXPECT_EQ(world.usb().openHandles(), 0);
}

const OtherReaderCase kOtherReaderCases[] = {
    {"AnotherReaderInItsBootLoader", false},
    {"AfterTheFirstWasRestoredByAnotherProgram", true},
};

INSTANTIATE_TEST_SUITE_P(Readers, OtherReaderTest, ::testing::ValuesIn(kOtherReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The version a 2101 read belongs to the reader it was read from. Reader 00000002 (23.1, the
// newer boot loader) is read; reader 00000001, left in its boot loader with the old one, takes
// its place and cannot be asked (2101 fails, the text stays): a file needing the newer boot
// loader is refused for it with the reason, as for any reader that cannot be asked.
TEST_F(UpdateRecordTest, AVersionReadFromAnotherReaderDoesNotJudgeTheBootLoaderFound) {
    world.reader().setSerialReply({0x02, 0x00, 0x00, 0x00});
    world.reader().setVersion(23, 1);
    Host host(world);
    ASSERT_TRUE(host.loaded());
    std::string version;
    ASSERT_EQ(host.run(2101, nullptr, nullptr, &version), 0);
    ASSERT_EQ(version, "23.1");
    world.reader().unplug();
    world.reader().setSerialReply({0x01, 0x00, 0x00, 0x00});
    world.reader().setVersion(22, 7);
    world.leaveReaderInDfuBootLoader();
    const std::string file = world.writeFirmware("rf_23_9.dfu", 23, 9, 1000, true);

    EXPECT_EQ(restartedHostInstalls(world, host, file), -10615);

    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "waiting for a DFU device"},
                       {4,
                        "the reader's firmware version is unknown: only firmware 22 or older "
                        "can be installed"},
                       {3, ""}}));
    EXPECT_TRUE(world.dfuDevice().image().empty());
    EXPECT_FALSE(world.dfuDevice().manifested());
}

// A 2101 of the reader running a newer version than the one kept ends the record; the same
// version does not.
TEST_F(UpdateRecordTest, OnlyANewerVersionOfThatReaderEndsTheRecord) {
    {
        Host host(world);
        ASSERT_TRUE(host.loaded());
        cutAnUpdate(world, host);
        host.end();
    }
    world.reader().plug();
    Host host(world);
    ASSERT_TRUE(host.loaded());
    world.reader().setSerialReply({0x02, 0x00, 0x00, 0x00});
    world.reader().setVersion(23, 9);
    ASSERT_EQ(host.run(2101), 0);
    EXPECT_EQ(keptVersion("00000001"), "23.1") << "another reader's version ended the record";
    world.reader().setSerialReply({0x01, 0x00, 0x00, 0x00});
    world.reader().setVersion(23, 1);
    ASSERT_EQ(host.run(2101), 0);
    EXPECT_EQ(keptVersion("00000001"), "23.1") << "the same version ended the record";
    world.reader().setVersion(23, 9);
    ASSERT_EQ(host.run(2101), 0);
    EXPECT_EQ(keptVersion("00000001"), "");
}

// Another host thread connects (2101 answers 0) once the reader is back on its new firmware,
// while the update is still reporting: the update's closing disconnect leaves that connection
// alone, and the thread's next command runs on it.
TEST_F(UpdateRecordTest, AConnectionAnotherThreadMadeDuringTheUpdateStays) {
    const std::string file = world.writeFirmware("rf_22_9.dfu", 22, 9, 1000, true);
    Host host(world);
    ASSERT_TRUE(host.loaded());
    ASSERT_EQ(host.run(2101), 0);
    HostThread other;
    std::optional<int> connected;
    world.setReportListener([&](const sim::updateworld::StatusReport& r) {
        if (r.text == "finished copying the file")
            connected = other.ask([&] { return host.run(2101); }, std::chrono::seconds(30));
    });

    ASSERT_EQ(host.run(2102, dfuMode(), file.c_str()), 0);

    world.setReportListener(nullptr);
    ASSERT_EQ(connected, 0);
    world.clearReports();
    std::string serial;
    EXPECT_EQ(other.ask([&] { return host.run(2106, nullptr, nullptr, &serial); },
                        std::chrono::seconds(30)),
              0);
    EXPECT_EQ(serial, "00000001");
    EXPECT_TRUE(world.codesAndTexts().empty()) << world.codesAndTexts().front().second;
    EXPECT_EQ(world.pcsc().openCards(), 1);
}

}  // namespace updaterecordtest
