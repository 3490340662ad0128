// One update (2102) through the library against a generated table of hostile boot loaders: a
// device that asks for the longest poll time, never answers, answers late, shows many settings,
// restarts or loses its power at each step, with and without the manifestation-tolerant bit, or
// answers with a wrong or short status; and mass-storage boot loaders that misbehave. One
// invariant for every row: 2102 returns within the total bound, its result is 0 exactly when
// the reader runs the new image, and another host thread's command is answered at every report.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HostThread.h"
#include "LoadedLibrary.h"

// Named: the suite shares its build unit with the module's other tests.
namespace hostiletable {

using sim::updateworld::SimUpdateWorld;
using sim::usb::SimDfuDevice;
using sim::usb::SimDfuOptions;

// What one update may take, whatever the device and the file (the largest image a reader's
// flash holds included): the search, the detach, the settling, the download with its
// manifestation and the look for the reader afterwards, each within its own budget.
constexpr std::uint64_t kTotalBoundMs = 10 * 60 * 1000;
constexpr std::uint32_t kLongestPoll = 0xFFFFFF;   // 4.6 hours, the most a device can ask for
constexpr std::size_t kImageSize = 200;            // four blocks
constexpr int kRequestsOfAnUpdate = 24;            // more than a whole update of the image sends
constexpr std::size_t kLargestImage = 512 * 1024;  // what the biggest flash of a reader holds

struct HostileCase {
    std::string name;
    std::intptr_t mode;
    std::function<void(SimDfuOptions&)> device;  // DFU rows
    std::function<void(SimUpdateWorld&)> world;  // anything else about the bench
    int cutAtTransfer = -1;  // the power goes at this control transfer of the update
    std::size_t imageSize = kImageSize;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// Both kinds of device: with and without the manifestation-tolerant bit.
void addBothKinds(std::vector<HostileCase>& rows, const std::string& name,
                  const std::function<void(SimDfuOptions&)>& device, int cut = -1,
                  std::function<void(SimUpdateWorld&)> world = nullptr,
                  std::size_t imageSize = kImageSize) {
    for (const bool tolerant : {false, true}) {
        rows.push_back({name + (tolerant ? "Tolerant" : "NotTolerant"), 2,
                        [device, tolerant](SimDfuOptions& o) {
                            o.manifestationTolerant = tolerant;
                            device(o);
                        },
                        world, cut, imageSize});
    }
}

std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> rows;
    const auto none = [](SimDfuOptions&) {};
    addBothKinds(rows, "Sound", none);
    addBothKinds(rows, "SoundInDfuMode", [](SimDfuOptions& o) { o.startInDfuMode = true; });
    // The longest poll time, in each state that asks for one.
    addBothKinds(rows, "LongestPollRunTime", [](SimDfuOptions& o) {
        o.stallRuntimeStatus = false;
        o.otherPollTimeoutMs = kLongestPoll;
    });
    addBothKinds(rows, "LongestPollIdle", [](SimDfuOptions& o) {
        o.startInDfuMode = true;
        o.otherPollTimeoutMs = kLongestPoll;
    });
    addBothKinds(rows, "LongestPollBusy", [](SimDfuOptions& o) { o.pollTimeoutMs = kLongestPoll; });
    addBothKinds(rows, "LongestPollManifest",
                 [](SimDfuOptions& o) { o.manifestPollTimeoutMs = kLongestPoll; });
    addBothKinds(rows, "ForeverBusy", [](SimDfuOptions& o) { o.stuckInBusy = true; });
    // Every request answered just inside, or only at, the host's time-out.
    addBothKinds(rows, "LateAnswers", [](SimDfuOptions& o) { o.transferDelayMs = 4900; });
    addBothKinds(rows, "LateDownloads", [](SimDfuOptions& o) {
        o.downloadDelayMs = 4900;
        o.busyRounds = 0;
    });
    for (int from = 0; from < kRequestsOfAnUpdate; ++from)
        addBothKinds(rows, "SilentFromRequest" + std::to_string(from),
                     [from](SimDfuOptions& o) { o.silentFromRequest = from; });
    // Many settings and interfaces, whose strings and descriptors answer only at the time-out.
    addBothKinds(rows, "ManySettingsSlowStrings", [](SimDfuOptions& o) {
        o.altSettings = 128;
        o.stringDelayMs = 2000;
    });
    addBothKinds(rows, "ManyInterfacesAndSettings", [](SimDfuOptions& o) {
        o.interfaces = 32;
        o.altSettings = 128;
        o.stringDelayMs = 2000;
        o.descriptorAt = SimDfuOptions::DescriptorAt::Configuration;
    });
    // The same in DFU mode from the start: the many settings are there when the search reads
    // the strings.
    addBothKinds(rows, "ManySettingsSlowStringsInDfuMode", [](SimDfuOptions& o) {
        o.startInDfuMode = true;
        o.altSettings = 128;
        o.stringDelayMs = 2000;
    });
    addBothKinds(rows, "ManyInterfacesAndSettingsInDfuMode", [](SimDfuOptions& o) {
        o.startInDfuMode = true;
        o.interfaces = 32;
        o.altSettings = 128;
        o.stringDelayMs = 2000;
        o.descriptorAt = SimDfuOptions::DescriptorAt::Configuration;
    });
    addBothKinds(rows, "SlowStrings", [](SimDfuOptions& o) { o.stringDelayMs = 2000; });
    addBothKinds(rows, "DescriptorOnlyAtTheTimeOut", [](SimDfuOptions& o) {
        o.descriptorAt = SimDfuOptions::DescriptorAt::OnlyByRequest;
        o.descriptorDelayMs = 1000;
    });
    // Restarting: on its own once manifested, or losing its power at each transfer.
    addBothKinds(rows, "RestartsAfterManifesting",
                 [](SimDfuOptions& o) { o.restartAfterManifest = true; });
    addBothKinds(rows, "VanishesInManifestation",
                 [](SimDfuOptions& o) { o.vanishInManifestation = true; });
    // Manifests as it should, and restarts on the image it had before.
    addBothKinds(rows, "RestartsIntoItsOldImage", none, -1,
                 [](SimUpdateWorld& w) { w.setRestartsIntoOldImage(true); });
    addBothKinds(
        rows, "RestartsIntoItsOldImageByItself",
        [](SimDfuOptions& o) { o.restartAfterManifest = true; }, -1,
        [](SimUpdateWorld& w) { w.setRestartsIntoOldImage(true); });
    // The largest image a reader's flash holds, sent by a device slow enough to use most of its
    // transfer budget.
    addBothKinds(
        rows, "LargestImageSlowBlocks",
        [](SimDfuOptions& o) {
            o.downloadDelayMs = 50;
            o.pollTimeoutMs = 5;
        },
        -1, nullptr, kLargestImage);
    for (int cut = 0; cut < kRequestsOfAnUpdate; ++cut)
        addBothKinds(rows, "PowerCutAtTransfer" + std::to_string(cut), none, cut);
    // Wrong and short statuses.
    for (int block = 0; block < 4; ++block)
        addBothKinds(rows, "ErrorAfterBlock" + std::to_string(block),
                     [block](SimDfuOptions& o) { o.errorAfterBlock = block; });
    addBothKinds(rows, "ManifestationEndsInError", [](SimDfuOptions& o) { o.endInError = true; });
    addBothKinds(rows, "ManifestedWithBadStatus",
                 [](SimDfuOptions& o) { o.statusAfterManifest = 0x07; });
    for (const int state : {SimDfuDevice::appIDLE, SimDfuDevice::dfuIDLE,
                            SimDfuDevice::dfuDNLOAD_IDLE, SimDfuDevice::dfuDNBUSY,
                            SimDfuDevice::dfuMANIFEST_WAIT_RESET, SimDfuDevice::dfuUPLOAD_IDLE})
        addBothKinds(rows, "StateAfterCompletion" + std::to_string(state),
                     [state](SimDfuOptions& o) { o.stateAfterCompletion = state; });
    addBothKinds(rows, "ShortStatus", [](SimDfuOptions& o) {
        o.startInDfuMode = true;
        o.shortStatus = true;
    });
    addBothKinds(rows, "ShortStatusAfterCompletion",
                 [](SimDfuOptions& o) { o.shortStatusAfterCompletion = true; });
    addBothKinds(rows, "TwoSettings", [](SimDfuOptions& o) { o.twoAltSettings = true; });

    // The mass-storage boot loader.
    const auto massStorage = [&rows](const std::string& name,
                                     std::function<void(SimUpdateWorld&)> world,
                                     std::size_t imageSize = kImageSize) {
        rows.push_back({"MassStorage" + name, 1, nullptr, std::move(world), -1, imageSize});
    };
    massStorage("Sound", [](SimUpdateWorld&) {});
    massStorage("RefusesTheRequest", [](SimUpdateWorld& w) { w.reader().refuse(247); });
    massStorage("NoDrive", [](SimUpdateWorld& w) { w.massStorage().setEnabled(false); });
    massStorage("DriveAtTheLastSearch",
                [](SimUpdateWorld& w) { w.massStorage().setDelayMs(39000); });
    massStorage("DriveTooLate", [](SimUpdateWorld& w) { w.massStorage().setDelayMs(41000); });
    massStorage("LabelWithABlank",
                [](SimUpdateWorld& w) { w.massStorage().setLabel("CRP DISABLD "); });
    massStorage("WriteProtected",
                [](SimUpdateWorld& w) { w.massStorage().setWriteProtected(true); });
    massStorage("AnotherBoardsDriveToo", [](SimUpdateWorld& w) {
        platform::volumes::Volume other;
        other.label = "CRP DISABLD";
        w.addDrive("other-board", other);
    });
    // The boot loader ignores the file, or restarts the reader on its old image.
    massStorage("NeverTakesTheImage", [](SimUpdateWorld& w) { w.setMassStorageTakesImage(false); });
    massStorage("RestartsIntoItsOldImage",
                [](SimUpdateWorld& w) { w.setRestartsIntoOldImage(true); });
    massStorage(
        "LargestImage", [](SimUpdateWorld&) {}, kLargestImage);
    massStorage("OnlyAnotherBoardsDrive", [](SimUpdateWorld& w) {
        w.massStorage().setEnabled(false);
        platform::volumes::Volume other;
        other.label = "CRP DISABLD";
        w.addDrive("other-board", other);
    });
    return rows;
}

class HostileUpdateTableTest : public ::testing::TestWithParam<HostileCase> {
protected:
    SimUpdateWorld world;
};

TEST_P(HostileUpdateTableTest, EndsInTimeTellsTheTruthAndLeavesOtherThreadsAnswered) {
    const HostileCase& c = GetParam();
    SimDfuOptions options = SimUpdateWorld::defaultDfuOptions();
    if (c.device)
        c.device(options);
    world.setDfuOptions(options);
    if (c.world)
        c.world(world);
    const std::string path = world.writeFirmware("rf_22_9.bin", 22, 9, c.imageSize, true);
    moduletest::LoadedLibrary library(PELLAW_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    library.setStatusCallback(SimUpdateWorld::statusFunction());
    ASSERT_EQ(library.processgl(2101, nullptr, nullptr, 0, nullptr), 0);

    moduletest::HostThread other;
    const std::thread::id worker = std::this_thread::get_id();
    const unsigned otherCommands[] = {2106, 2105, 2104, 2102, 2100};
    int asked = 0;
    std::vector<std::string> unanswered;
    world.setReportListener([&](const sim::updateworld::StatusReport& r) {
        if (std::this_thread::get_id() != worker)
            return;
        const unsigned command = otherCommands[asked++ % 5];
        const auto answer = other.ask(
            [&] {
                return library.processgl(command, reinterpret_cast<void*>(c.mode), path.c_str(), 0,
                                         nullptr);
            },
            std::chrono::seconds(10));
        if (!answer)
            unanswered.push_back(std::to_string(command) + " at \"" + r.text + "\"");
    });
    if (c.cutAtTransfer >= 0)
        world.usb().cutPowerAtTransfer(world.usb().transfers() + c.cutAtTransfer);
    const std::uint64_t start = platform::clock::nowMs();

    const int result =
        library.processgl(2102, reinterpret_cast<void*>(c.mode), path.c_str(), 0, nullptr);

    const std::uint64_t took = platform::clock::nowMs() - start;
    // For the record of a run (--gtest_output=xml): what each row got and how long it took.
    RecordProperty("result", result);
    RecordProperty("took_ms", std::to_string(took));
    world.setReportListener(nullptr);
    world.usb().cutPowerAtTransfer(-1);
    EXPECT_LE(took, kTotalBoundMs) << "result " << result;
    EXPECT_GT(asked, 0);
    EXPECT_TRUE(unanswered.empty()) << unanswered.front();
    // The reader answers the file's version, and its boot loader holds the file's image.
    const char* version = nullptr;
    bool runsNewImage = library.processgl(2101, nullptr, nullptr, 0, &version) == 0 &&
                        version != nullptr && std::string(version) == "22.9";
    if (c.mode == 2)
        runsNewImage = runsNewImage && world.dfuDevice().image() == world.firmwareImage(path);
    else
        runsNewImage = runsNewImage && world.massStorageImage() == SimUpdateWorld::readFile(path);
    EXPECT_EQ(result == 0, runsNewImage) << "result " << result;
    EXPECT_EQ(world.usb().openHandles(), 0);
    EXPECT_EQ(world.usb().claimedInterfaces(), 0);
    EXPECT_EQ(world.usb().openContexts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, HostileUpdateTableTest, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace hostiletable
