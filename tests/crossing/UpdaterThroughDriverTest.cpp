// The firmware updater and the smart-card reader driver meeting where they meet in the field:
// the updater's requests cross a PC/SC service into the driver's smart-card stack, which
// answers from the RFID reader behind it or refuses.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <rfupdate/CPellawate.h>
#include <rfupdate/StatusCallback.h>
#include <sim_devicelist/SimDeviceList.h>
#include <sim_mirbeckhost/MirbeckReaderHost.h>
#include <sim_mirbeckpcsc/MirbeckPcscReader.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Reports = std::vector<std::pair<int, std::string>>;
using sim::mirbeckhost::HostOptions;
using sim::mirbeckhost::MirbeckReaderHost;
using sim::updateworld::SimUpdateWorld;

void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

// The reader as the maker installs it: named for the updater to find.
HostOptions installedReader() {
    HostOptions options;
    options.vendorName = "Tarvik";
    options.identity = {5, 21, {0xD4, 0xC3, 0xB2, 0xA1}};
    options.virtualKernelClock = true;
    return options;
}

class UpdaterThroughDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bench's own firmware stand-in leaves; the driver takes its place.
        world.reader().unplug();
        rfupdate::SetStatusCallback(SimUpdateWorld::statusFunction());
    }
    void TearDown() override {
        updater.reset();
        pcscReader.reset();
        host.reset();
        rfupdate::SetStatusCallback(nullptr);
    }

    void plugReader(HostOptions options = installedReader()) {
        host.emplace(std::move(options));
        ASSERT_EQ(host->start(), 0);
        pcscReader.emplace(world.pcsc(), *host);
        pcscReader->plug();
        updater.emplace();
    }

    int run(unsigned command, void* p1 = nullptr, const char* p2 = nullptr,
            const char** text = nullptr) {
        return updater->process(command, p1, p2, 0, text);
    }

    // 2101 and 2104 as a host runs them before an update.
    void connectAndCheckFile(const std::string& path) {
        ASSERT_EQ(run(2101), 0);
        const char* text = nullptr;
        ASSERT_EQ(run(2104, nullptr, path.c_str(), &text), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "5.22");
        world.clearReports();
    }

    std::vector<std::uint8_t> commandsSentToTheDriver() {
        std::vector<std::uint8_t> commands;
        for (const auto& record : world.pcsc().controlLog()) {
            EXPECT_EQ(record.controlCode, sim::mirbeckhost::kVendorEscapeCode);
            if (record.in.size() > 7)
                commands.push_back(record.in[7]);
        }
        return commands;
    }

    SimUpdateWorld world;
    std::optional<MirbeckReaderHost> host;
    std::optional<sim::mirbeckpcsc::MirbeckPcscReader> pcscReader;
    std::optional<rfupdate::CPellawate> updater;
};

TEST_F(UpdaterThroughDriverTest, ReaderIsListedUnderTheDriversName) {
    plugReader();
    EXPECT_EQ(host->readerName(), "Tarvik RFID Reader 0");
    EXPECT_EQ(world.pcsc().readerNames(), std::vector<std::string>{"Tarvik RFID Reader 0"});
}

TEST_F(UpdaterThroughDriverTest, ConnectReadsTheFirmwareVersionTheDriverCached) {
    plugReader();
    const char* text = nullptr;

    EXPECT_EQ(run(2101, nullptr, nullptr, &text), 0);

    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "5.21");
    EXPECT_EQ(world.codesAndTexts(), (Reports{{3, ""}, {1, ""}}));
    // The version, and the serial of the reader it belongs to.
    EXPECT_EQ(commandsSentToTheDriver(), (std::vector<std::uint8_t>{100, 124}));
}

TEST_F(UpdaterThroughDriverTest, SerialIsTheReadersReversedInUpperCaseHex) {
    plugReader();
    ASSERT_EQ(run(2101), 0);
    const char* text = nullptr;

    EXPECT_EQ(run(2106, nullptr, nullptr, &text), 0);

    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "A1B2C3D4");
}

TEST_F(UpdaterThroughDriverTest, MassStorageUpdateFailsOnTheRefusedBootRequest) {
    plugReader();
    const std::string path = world.writeFirmware("rf.bin", 5, 22);
    connectAndCheckFile(path);

    EXPECT_EQ(run(2102, modeArgument(1), path.c_str()), -10608);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{4, "failed to enable mass storage"}, {3, ""}}));
    EXPECT_EQ(world.massStorage().presentations(), 0);
    // The serial again for the record the update keeps, then the refused request.
    EXPECT_EQ(commandsSentToTheDriver(), (std::vector<std::uint8_t>{100, 124, 124, 247}));
    // The reader never left its firmware: nothing is kept for it.
    HKEY record = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tarvik\\RfUpdate\\A1B2C3D4", 0, KEY_READ,
                            &record),
              ERROR_SUCCESS);
}

TEST_F(UpdaterThroughDriverTest, DfuUpdateFindsNoBootLoaderWithinTenSeconds) {
    plugReader();
    const std::string path = world.writeFirmware("rf.dfu", 5, 22, 1000, /*dfuSuffix=*/true);
    connectAndCheckFile(path);
    const std::uint64_t start = platform::clock::nowMs();

    EXPECT_EQ(run(2102, modeArgument(2), path.c_str()), -10611);

    EXPECT_GE(platform::clock::nowMs() - start, 10000u);
    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{2, "waiting for a DFU device"}, {4, "can't detect DFU device"}, {3, ""}}));
    EXPECT_EQ(commandsSentToTheDriver(), (std::vector<std::uint8_t>{100, 124, 124, 249}));
}

TEST_F(UpdaterThroughDriverTest, SerialSyncCannotWriteTheCameraSerial) {
    sim::devicelist::SimDeviceList cameras;
    ASSERT_TRUE(cameras.setSerials({0x00C0FFEE}));
    plugReader();
    ASSERT_EQ(run(2101), 0);
    world.clearReports();

    const char* text = nullptr;

    EXPECT_EQ(run(2105, nullptr, nullptr, &text), 0);

    // The reader keeps its own serial: the driver refuses to write one. The text is the
    // reader's answer as it came, in reply order and lower case.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "d4c3b2a1");
    EXPECT_EQ(world.codesAndTexts(), (Reports{{4, "can't write new serial"}}));
    EXPECT_EQ(commandsSentToTheDriver(), (std::vector<std::uint8_t>{100, 124, 124, 245}));
}

TEST_F(UpdaterThroughDriverTest, RawDeviceModeRefusesTheUpdatersRequests) {
    plugReader();
    ASSERT_EQ(host->control(sim::mirbeckhost::kEnterRawModeCode, {}, 0).status, 0);
    const char* text = nullptr;

    // Connected, but the version request is refused: reported, and the version stays unknown.
    EXPECT_EQ(run(2101, nullptr, nullptr, &text), 0);

    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(world.codesAndTexts(),
              (Reports{{3, ""}, {1, ""}, {4, "can't get firmware version of the device"}}));
    EXPECT_EQ(commandsSentToTheDriver(), std::vector<std::uint8_t>{100});
}

TEST_F(UpdaterThroughDriverTest, LeavingRawDeviceModeAnswersTheUpdaterAgain) {
    plugReader();
    ASSERT_EQ(host->control(sim::mirbeckhost::kEnterRawModeCode, {}, 0).status, 0);
    ASSERT_EQ(host->control(sim::mirbeckhost::kLeaveRawModeCode, {}, 0).status, 0);
    const char* text = nullptr;

    EXPECT_EQ(run(2101, nullptr, nullptr, &text), 0);

    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "5.21");
}

struct NotFoundCase {
    const char* name;
    std::optional<std::string> vendorName;
    std::uint32_t deviceMode;
    std::vector<std::string> listed;
};

void PrintTo(const NotFoundCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderNotFoundTest : public UpdaterThroughDriverTest,
                           public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(ReaderNotFoundTest, UpdaterFindsNoReader) {
    const NotFoundCase& c = GetParam();
    HostOptions options = installedReader();
    options.vendorName = c.vendorName;
    options.deviceMode = c.deviceMode;
    plugReader(options);
    EXPECT_EQ(world.pcsc().readerNames(), c.listed);

    EXPECT_EQ(run(2101), -10611);

    EXPECT_EQ(world.codesAndTexts(), (Reports{{3, ""}, {4, "can't find a rfid reader"}}));
}

const NotFoundCase kNotFoundCases[] = {
    {"DefaultVendorName", std::nullopt, 0, {"Z20 RFID Reader 0"}},
    // A raw device registers no smart-card reader interface, so the service never lists it.
    {"RawDeviceAtStart", "Tarvik", 1, {}},
};

INSTANTIATE_TEST_SUITE_P(Install, ReaderNotFoundTest, ::testing::ValuesIn(kNotFoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
