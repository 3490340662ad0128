// The generic video chip over the simulated reader: the sensor probe, the frame buffer and the
// default command answer.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "FakeReader.h"
#include "camreader/SimAp1302.h"
#include "camreader/SimOv5640.h"
#include "camreader/SimSensorBase.h"
#include "ci/CCamVideoChip.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Base of both test classes that does not derive from gtest's Test, so each derived class decides
// when start() and stop() run. reader_ is declared before chip_ and so is destroyed after it; the
// chip is given a pointer to the reader in start().
class VideoChipFixture {
protected:
    void start(std::uint8_t newFirmware = 0) {
        // The clock turns virtual before the reader opens, so opening and initialising already run
        // on simulated time starting at 0.
        platform::clock::useVirtual(0);
        ASSERT_EQ(reader_.open(), 0);
        const VideoChipInitParams params{30, 0, 0, 0, newFirmware};
        ASSERT_EQ(chip_.Initialize(&reader_, &params), 0);
    }
    // Puts back process-wide state, which would otherwise carry over into the next test in the
    // same binary.
    void stop() {
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    // Searches the bus log for a transaction addressed to id. The answer covers only traffic since
    // the last clearLogs().
    bool touched(std::uint16_t id) {
        const auto log = reader_.bus().log();
        return std::any_of(log.begin(), log.end(),
                           [id](const SimI2CTransaction& t) { return t.id == id; });
    }

    FakeReader reader_;
    ci::CCamVideoChip chip_;
};

// What a probe meets on the bus, and what it must answer.
struct World {
    std::unique_ptr<SimOv5640Pair> cameras;
    SimCoProcessorSetup coProcessor;
};

struct ProbeCase {
    const char* name;
    // Runs after start(), because twoCameras drives a port through the initialised chip.
    std::function<void(FakeReader&, World&, ci::CCamVideoChip&)> build;
    std::uint8_t newFirmware;
    int chipId;
    // 0 when no second device is expected.
    int secondId;
    bool succeeds;
    std::vector<std::uint16_t> untouched;  // ids the probe must never address
};

void sensor(FakeReader& reader, SimSensorKind kind) {
    simAttachSensor(reader.bus(), kind);
}

// Both cameras powered, the always-powered one already moved to 0x3D and told apart by its id.
void twoCameras(FakeReader& reader, World& world, ci::CCamVideoChip& chip) {
    world.cameras = std::make_unique<SimOv5640Pair>(simGpioBit0(reader.bridge()));
    // The register takes the address shifted left by one: 0x3D << 1 = 0x7A.
    world.cameras->alwaysPowered().setReg(SimOv5640::kRegBusAddress, 0x7A);
    // Changes the low id byte, so this camera reads 0x5641 while the other keeps 0x5640.
    world.cameras->alwaysPowered().setReg(0x300B, 0x41);
    world.cameras->attachTo(reader.bus());
    std::uint32_t bit0 = 1;
    chip.RWPortFX3(&bit0, 0, 1);
}

// The untouched lists pin the probe order: an id listed there may not be addressed once an earlier
// candidate has answered.
const ProbeCase kProbeCases[] = {
    {"FirstAnsweringCandidateWins",
     [](FakeReader& r, World&, ci::CCamVideoChip&) {
         sensor(r, SimSensorKind::Mt9p031);
         sensor(r, SimSensorKind::Ar1820hs);  // a later candidate, never reached
     },
     0,
     0x1801,
     0,
     true,
     {0x0510, 0x073C, 0x0537, 0x0536, 0x853C}},
    {"OldestSensorAtFirstCandidate",
     [](FakeReader& r, World&, ci::CCamVideoChip&) { sensor(r, SimSensorKind::Mt9t001); },
     0,
     0x1621,
     0,
     true,
     {0x0448}},
    {"SmiaSensorReadAtItsIdRegister",
     [](FakeReader& r, World&, ci::CCamVideoChip&) { sensor(r, SimSensorKind::Mt9j003); },
     0,
     0x2C01,
     0,
     true,
     {0x073C}},
    {"AR1820HSAnswersAtRegister3000",
     [](FakeReader& r, World&, ci::CCamVideoChip&) { sensor(r, SimSensorKind::Ar1820hs); },
     0,
     0x0050,
     0,
     true,
     {0x0536}},
    {"OV5640SecondIdFromSecondCamera", twoCameras, 0, 0x5640, 0x5641, true, {0x0537}},
    {"OV5640AloneHasNoSecondId",
     [](FakeReader& r, World& w, ci::CCamVideoChip&) {
         // Without the port write and register changes of twoCameras, one camera answers with the
         // default 0x5640 and the second id stays 0.
         w.cameras = std::make_unique<SimOv5640Pair>(simGpioBit0(r.bridge()));
         w.cameras->attachTo(r.bus());
     },
     0,
     0x5640,
     0,
     true,
     {0x0537}},
    {"CoProcessorGivesSensorBehindIt",
     [](FakeReader& r, World& w, ci::CCamVideoChip&) {
         w.coProcessor = simAttachCoProcessor(r.bus());
     },
     0,
     0x0265,
     0x0153,
     true,
     {0x0537, 0x4237}},
    {"CoProcessorSensorOnItsOwnBusWithNewFirmware",
     [](FakeReader& r, World& w, ci::CCamVideoChip&) {
         // Same devices as the case above; only newFirmware differs, and with it 0x4237 is no
         // longer barred when the second id is requested.
         w.coProcessor = simAttachCoProcessor(r.bus());
     },
     1,
     0x0265,
     0x0153,
     true,
     {0x0537}},
    {"NoneAnsweringGivesZeroAndTheFailure",
     [](FakeReader&, World&, ci::CCamVideoChip&) {},
     0,
     0,
     0,
     false,
     {}},
};

class ProbeTest : public VideoChipFixture, public ::testing::TestWithParam<ProbeCase> {
protected:
    void TearDown() override { stop(); }
    World world_;
};

TEST_P(ProbeTest, ReportsChipAndSecondId) {
    const ProbeCase& c = GetParam();
    start(c.newFirmware);
    c.build(reader_, world_, chip_);
    // Drops traffic from start() and build, so touched() judges GetVersion alone.
    reader_.clearLogs();
    // No case expects -1, so a probe that leaves an output unwritten fails even where 0 is
    // expected.
    int chipId = -1;
    int secondId = -1;
    const int res = chip_.GetVersion(&chipId, &secondId);
    // Compares success only; the exact failure code is printed but not fixed.
    EXPECT_EQ(res == 0, c.succeeds) << res;
    EXPECT_EQ(chipId, c.chipId);
    EXPECT_EQ(secondId, c.secondId);
    for (const std::uint16_t id : c.untouched)
        EXPECT_FALSE(touched(id)) << std::hex << id;
}

// A null second pointer must give the same chip id while leaving the second camera, the reset line
// and 0x4237 alone, whatever the firmware flag.
TEST_P(ProbeTest, WithoutSecondIdTouchesNoSecondDevice) {
    const ProbeCase& c = GetParam();
    start(c.newFirmware);
    c.build(reader_, world_, chip_);
    reader_.clearLogs();
    int chipId = -1;
    chip_.GetVersion(&chipId, nullptr);
    EXPECT_EQ(chipId, c.chipId);
    EXPECT_FALSE(touched(SimOv5640Pair::kCamera2Id));
    EXPECT_FALSE(touched(SimAp1302::kResetLineId));
    EXPECT_FALSE(touched(0x4237));
    // Filled only by the co-processor cases; identifying the chip must not reset it.
    if (world_.coProcessor.coProcessor) {
        EXPECT_EQ(world_.coProcessor.coProcessor->resets(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(CCamVideoChip, ProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CCamVideoChipTest : public VideoChipFixture, public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// No sensor is attached, so bit 4 (mask 0x10) must become a high output even when the probe finds
// nothing.
TEST_F(CCamVideoChipTest, ProbeOnFx3ReleasesTheCoProcessorResetLine) {
    int chipId = 0;
    chip_.GetVersion(&chipId, nullptr);
    const SimBridge::GpioWord gpio = reader_.bridge().gpio();
    EXPECT_EQ(gpio.direction & 0x10, 0x10u);
    EXPECT_EQ(gpio.value & 0x10, 0x10u);
}

TEST_F(CCamVideoChipTest, FrameBufferKeptForSameSizeAndFreshForNewSize) {
    void* first = nullptr;
    ASSERT_EQ(chip_.GetFrameBuffer(&first, 64), 0);
    std::memset(first, 0xA5, 64);
    void* again = nullptr;
    ASSERT_EQ(chip_.GetFrameBuffer(&again, 64), 0);
    EXPECT_EQ(again, first);
    // The last of the 64 bytes still holds the pattern, so the repeated call neither moved nor
    // cleared the buffer.
    EXPECT_EQ(static_cast<std::uint8_t*>(again)[63], 0xA5);

    void* larger = nullptr;
    ASSERT_EQ(chip_.GetFrameBuffer(&larger, 128), 0);
    const std::vector<std::uint8_t> zeros(128, 0);
    // Contents are checked rather than the address, since an allocator may hand back the same one.
    EXPECT_EQ(std::memcmp(larger, zeros.data(), 128), 0);
    void* smaller = nullptr;
    ASSERT_EQ(chip_.GetFrameBuffer(&smaller, 32), 0);
    // Shrinking from 128 to 32 also counts as a new size.
    EXPECT_EQ(std::memcmp(smaller, zeros.data(), 32), 0);

    // A null output pointer and a zero size are both refused with -2.
    EXPECT_EQ(chip_.GetFrameBuffer(nullptr, 32), -2);
    EXPECT_EQ(chip_.GetFrameBuffer(&smaller, 0), -2);
}

TEST_F(CCamVideoChipTest, DefaultCommandAnswersMinusOneForEveryCode) {
    for (int code = 0; code <= 15; ++code) {
        // A recognisable value that shows the rejected command did not write to its argument.
        std::int32_t data = 0x5A5A;
        EXPECT_EQ(chip_.ExecuteCommand(code, &data), -1) << code;
        EXPECT_EQ(data, 0x5A5A) << code;
    }
}

}  // namespace
}  // namespace citest
