// The three-megapixel sensor's driver against the sensor model over the real transport: video
// modes and their register tables, frames of the programmed size, the recovery ladder and its
// ends, the alternate interface, the FIFO drain, and the exposure and gain conversions.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "SensorDriverFixture.h"
#include "access/ModelTables.h"
#include "camreader/SimMt9t001.h"
#include "camscene/SimSceneRenderer.h"
#include "chips/CCamMT9T001.h"
#include "ci/CCamFirmware.h"
#include "ci/CCamFirmwareFX3.h"

namespace citest {
namespace {

using namespace sim::camreader;

// The simulated reader's parts with the bridge firmware component added, as the reader object
// hands them to its video chip.
class ChipReader final : public EmptyReader {
public:
    // Keeps a reference, not a copy, so this object has to go before the reader it wraps; the
    // fixture's TearDown sees to that order.
    explicit ChipReader(FakeReader& reader) : reader_(reader) {}
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return firmware; }
    // Not owned and null until start() points it at one of the fixture's two firmware members. It
    // has to be set before the chip is initialised, since the chip is given this object as its
    // reader.
    IFirmware* firmware = nullptr;

private:
    FakeReader& reader_;
};

struct StartOptions {
    // The product decides which firmware component start() hands to the chip: the FX3 one for an
    // FX3 reader, the plain one otherwise.
    std::uint16_t productId = kFx3Product;
    std::uint8_t bridgeMode = 4;  // the FX3 bridge mode; 4 makes interface kind 1
    // Type 1 ignores the standby request while types 4 and 36 act on it, so standby tests have to
    // change this.
    std::int32_t deviceType = 1;
    // The frequency divider the driver starts from. With 0 the recovery ladder can climb from step
    // 0 to 4; a configured value is what each reset returns to.
    std::uint8_t divider = 0;
    SimDriverVersion driver{};
    std::shared_ptr<SimFrameRenderer> renderer;  // null: a flat grey card
};

// Runs the real driver, chip_, against the sensor model. start() is not called by a SetUp here, so
// each test calls it first, with options if it needs them; chip_ is not initialised before that.
class Mt9t001Driver : public SensorDriverFixture<ci::CCamMT9T001, SimMt9t001> {
protected:
    // The wrapper refers to the reader, so it is dropped before the base class takes its own parts
    // down.
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    // The order matters: the reader is opened first, the sensor is put on its bus, and the
    // firmware is initialised before the chip, which talks through both. The ASSERT lines leave
    // only this function when they fail, not the calling test.
    void start(const StartOptions& options = {}) {
        FakeReaderConfig config = fakeReaderConfig(options.productId);
        config.reader.speedByte = options.bridgeMode;
        config.reader.driver = options.driver;
        FakeReader& reader = openReader(config);
        sensor_ = simAttachMt9t001(reader.bus());
        // The lambda reads lit_ whenever the model asks, so a test can switch a light between two
        // captures without connecting the frames again. Because it captures this, the model must
        // not ask for frames after the fixture is gone.
        sensor_->connectFrames(
            {&reader.sim().frames(), &reader.bridge(), [this] { return lit_; }, options.renderer});
        hub_ = std::make_unique<ChipReader>(reader);
        // The cast gives both branches of the conditional the common type IFirmware*.
        hub_->firmware = reader.isFx3() ? static_cast<IFirmware*>(&fx3_) : &fx2_;
        ASSERT_EQ(hub_->firmware->Initialize(hub_.get()), 0);
        const VideoChipInitParams params{options.deviceType, 0, options.divider, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), 0);
        // Start-up writes and log lines are thrown away here, so a test sees just what its own
        // calls cause. logLines() hands out the lines gathered since its last call, which is why
        // calling it without using the result empties the log.
        sensor_->clearWrites();
        logLines();
    }
    // The recovery steps of the capture's log, in order.
    static std::vector<std::string> steps(const std::vector<std::string>& lines) {
        // Where one text is the beginning of another, the longer one must stand first: "Set 24
        // Mhz" is also found in the line for frequency divider 3. Swapped, that step would be
        // reported as the plain one. The two alternate interface texts differ in the case of their
        // "c" and don't collide.
        static const char* const kSteps[] = {
            "expose coefficient + ",
            "Set Max Vsync ",
            "Set 24 Mhz and HSYNC freq div =3",
            "Set 24 Mhz",
            "reInit ",
            "Set 12 Mhz and HSYNC again",
            "bad frame ",
            "Change Alt interface ",
            "need to change Alt interface",
            "Device ERROR, maybe it is disconnected ",
        };
        std::vector<std::string> found;
        for (const auto& line : lines) {
            for (const char* step : kSteps) {
                // Lines of other methods are skipped even if they hold a step's text, so the list
                // shows what the capture itself did.
                if (line.find(std::string("CCamMT9T001::GetRawFrame")) != std::string::npos &&
                    line.find(step) != std::string::npos) {
                    found.emplace_back(step);
                    // One log line counts as one step at most; the first match in the table wins.
                    break;
                }
            }
        }
        return found;
    }

    std::unique_ptr<ChipReader> hub_;
    ci::CCamFirmware fx2_;
    ci::CCamFirmwareFX3 fx3_;
    // Average grey value of the last capture, used to compare brightness between captures. It
    // needs a filled buffer: with an empty one the division is 0/0.
    double mean() const {
        double sum = 0;
        for (auto b : buffer_)
            sum += b;
        return sum / static_cast<double>(buffer_.size());
    }

    // The lights the model sees as switched on. Tests change it directly, and the lambda given to
    // connectFrames picks the change up.
    SimLitGroups lit_;
};

// ---- Video modes ----

struct ModeCase {
    const char* name;
    int mode;
    int width;
    int height;
};

class Mt9t001ModeTest : public Mt9t001Driver, public ::testing::WithParamInterface<ModeCase> {};

const ModeCase kModeCases[] = {
    {"Full", 1, 2048, 1536},   {"Half", 3, 1024, 768},   {"Strip", 13, 1536, 500},
    {"Preview", 15, 512, 384}, {"Wide", 23, 1920, 1080},
};

// Checks the size in three places that must agree: the model's output window, the driver's byte
// count and the bytes read.
TEST_P(Mt9t001ModeTest, ModelPutsOutAFullFrameOfTheModesSize) {
    start();
    const ModeCase& c = GetParam();
    ASSERT_EQ(chip_.SetVideoMode(c.mode), 0);
    EXPECT_EQ(chip_.GetVideoMode(), c.mode);
    EXPECT_EQ(sensor_->outputWidth(), c.width);
    EXPECT_EQ(sensor_->outputHeight(), c.height);
    const std::size_t bytes = frameBytes(c.mode);
    // One byte per pixel: mode 13 gives 1536 x 500 = 768000 bytes.
    ASSERT_EQ(bytes, static_cast<std::size_t>(c.width) * c.height);
    EXPECT_EQ(capture(bytes), 0);
    // A read that asks for less than the sensor puts out would lose bytes, and one that asks for
    // more would end as a bad frame, so these three checks together pin the size down.
    EXPECT_EQ(frames().deliveredFrames(), 1u);
    EXPECT_EQ(frames().lostBytes(), 0u);
    EXPECT_EQ(info().badFrames, 0);
}
INSTANTIATE_TEST_SUITE_P(Modes, Mt9t001ModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Mt9t001Test : public Mt9t001Driver {};

TEST_F(Mt9t001Test, WindowModeProgramsTheStoredWindowBinnedAndDeliversIt) {
    start();
    // The window is stored first and takes effect when mode 11 is programmed.
    ASSERT_EQ(chip_.SetWindow(10, 20, 256, 64), 0);
    ASSERT_EQ(chip_.SetVideoMode(11), 0);
    const std::vector<SimRegisterWrite> expected = {{0x01, 40},  {0x02, 42},   {0x03, 127},
                                                    {0x04, 511}, {0x22, 0x11}, {0x23, 0x11}};
    // Binning by two doubles the area read from the array, and the size registers hold the size
    // less one: 64 rows become 2 x 64 - 1 = 127 and 256 columns 2 x 256 - 1 = 511. The comparison
    // also fixes the order of the writes.
    EXPECT_EQ(writesTo({0x01, 0x02, 0x03, 0x04, 0x22, 0x23}), expected);
    EXPECT_EQ(capture(256 * 64), 0);
    EXPECT_EQ(frames().deliveredFrames(), 1u);
}

TEST_F(Mt9t001Test, UnknownModeHoldsAndReleasesOnlyAndKeepsTheMode) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    sensor_->clearWrites();
    EXPECT_EQ(chip_.SetVideoMode(2), -2);
    const std::vector<SimRegisterWrite> expected = {{0x07, 3}, {0x07, 2}};
    // Compares the whole write list, so a single register of some mode table written between the
    // hold (3) and the release (2) would fail the test.
    EXPECT_EQ(sensor_->writes(), expected);
    EXPECT_EQ(chip_.GetVideoMode(), 3);
}

// Asking for the mode that already runs succeeds without touching the sensor, not even with the
// hold and release pair an unknown mode produces.
TEST_F(Mt9t001Test, CurrentModeWithoutReapplyWritesNothing) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(15), 0);
    sensor_->clearWrites();
    EXPECT_EQ(chip_.SetVideoMode(15), 0);
    EXPECT_TRUE(sensor_->writes().empty());
}

struct BlankingCase {
    const char* name;
    // 4 selects the first interface kind and 2 the second.
    std::uint8_t bridgeMode;
    int mode;
    std::uint16_t horizontal;
    std::uint16_t vertical;
};

class Mt9t001BlankingTest : public Mt9t001Driver,
                            public ::testing::WithParamInterface<BlankingCase> {};

// The full frame has blanking of its own for each kind, 0x200 against 0x08B horizontally. The half
// frame is run on the second kind to show that it isn't given the full frame's long blanking.
const BlankingCase kBlankingCases[] = {
    {"SecondKindFullFrame", 2, 1, 0x200, 0x19},
    {"FirstKindFullFrame", 4, 1, 0x08B, 0x18},
    {"SecondKindHalfFrameKeepsItsTable", 2, 3, 0x024, 0x07},
};

TEST_P(Mt9t001BlankingTest, BlankingByInterfaceKind) {
    StartOptions options;
    options.bridgeMode = GetParam().bridgeMode;
    start(options);
    // Both are preconditions for the table: a ladder step or the alternate interface brings in
    // other blanking values, such as 0x600 at step 1 or 0x250 for mode 3 on the alternate
    // interface.
    ASSERT_EQ(chip_.freqDiv(), 0);
    ASSERT_FALSE(chip_.alternateInterface());
    ASSERT_EQ(chip_.SetVideoMode(GetParam().mode), 0);
    const std::vector<SimRegisterWrite> expected = {{0x05, GetParam().horizontal},
                                                    {0x06, GetParam().vertical}};
    EXPECT_EQ(writesTo({0x05, 0x06}), expected);
}
INSTANTIATE_TEST_SUITE_P(Kinds, Mt9t001BlankingTest, ::testing::ValuesIn(kBlankingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9t001Test, PreferredModesAndTheOneCommandAnswered) {
    start();
    // Starts at a value no mode has, so the 15 below must have been written by the call. The same
    // goes for jpeg = 5 and secondId = 9 further down, whose expected answer is 0.
    int mode = -7;
    EXPECT_EQ(chip_.GetPreferredVideoMode(0, &mode), 0);
    EXPECT_EQ(mode, 15);
    EXPECT_EQ(chip_.GetPreferredVideoMode(1, &mode), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(chip_.GetPreferredVideoMode(2, &mode), 0);
    EXPECT_EQ(mode, 3);
    // An index past the named choices falls back to mode 3, the same answer as for index 2.
    EXPECT_EQ(chip_.GetPreferredVideoMode(5, &mode), 0);
    EXPECT_EQ(mode, 3);
    std::int32_t jpeg = 5;
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, &jpeg), 0);
    EXPECT_EQ(jpeg, 0);
    EXPECT_EQ(chip_.ExecuteCommand(0, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(15, &jpeg), -2);
    EXPECT_EQ(chip_.ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &jpeg), -2);
    // The answered command still needs somewhere to put its result; a null pointer is refused with
    // the same -2 as an unknown command.
    EXPECT_EQ(chip_.ExecuteCommand(VEC_GET_JPEG_MODE, nullptr), -2);
    int chipId = 0, secondId = 9;
    EXPECT_EQ(chip_.GetVersion(&chipId, &secondId), 0);
    EXPECT_EQ(chipId, 0x1621);
    EXPECT_EQ(secondId, 0);
}

struct SensorIdCase {
    const char* name;
    SimDriverVersion driver;
    std::uint16_t id;
};

class Mt9t001SensorIdTest : public Mt9t001Driver,
                            public ::testing::WithParamInterface<SensorIdCase> {};

// The boundary lies between 1.4 and 1.5: 1.4.9 stays old however high its last number. 2.0.0 shows
// that the major number is compared first, since its minor number 0 alone would count as old.
const SensorIdCase kSensorIdCases[] = {
    {"OldDriverUsesTheOldId", {1, 4, 9}, 0x005D},
    {"NewerMinorUsesTheNewId", {1, 5, 0}, 0x045D},
    {"NewerMajorUsesTheNewId", {2, 0, 0}, 0x045D},
};

// The model answers at both ids, so a capture works whichever the driver picks.
TEST_P(Mt9t001SensorIdTest, DriverVersionPicksTheSensorsId) {
    StartOptions options;
    options.driver = GetParam().driver;
    start(options);
    // Drops the transactions of start(), so the check covers one mode change and one capture.
    reader().bus().clearLog();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    EXPECT_EQ(capture(frameBytes(3)), 0);
    const auto log = reader().bus().log();
    // Needed because all_of is true for an empty range; without it a driver that never used the
    // bus would pass.
    ASSERT_FALSE(log.empty());
    const std::uint16_t id = GetParam().id;
    EXPECT_TRUE(std::all_of(log.begin(), log.end(),
                            [id](const SimI2CTransaction& t) { return t.id == id; }));
}
INSTANTIATE_TEST_SUITE_P(Drivers, Mt9t001SensorIdTest, ::testing::ValuesIn(kSensorIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A card on the glass in the full frame; both exposures above one frame, so that the sensor
// runs at the same pixel clock for both.
TEST_F(Mt9t001Test, WhiteLightBrightensTheFullFrameAndDoubledExposureDoublesIt) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(SimMt9t001::kArrayWidth, SimMt9t001::kArrayHeight);
    settings.noiseSigma = 2.0f;
    auto renderer = std::make_shared<sim::camscene::SimSceneRenderer>(settings);
    renderer->withScene([](sim::scene::SimScene& scene) {
        // Places the card in the middle of the 2048 x 1536 full frame.
        scene.addDocument({sim::scene::kId3, {1024, 768}, -4.0f});
    });
    StartOptions options;
    options.renderer = renderer;
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // 900 units are 90 ms. A full frame takes about 83 ms: 1536 rows plus 24 of blanking, each
    // 2559 pixel clocks at 48 MHz. A value under that would run at another clock than the 1800 set
    // later, and the two captures would no longer compare.
    ASSERT_EQ(chip_.SetExposure(900), 0);
    ASSERT_EQ(capture(frameBytes(1)), 0);
    const double dark = mean();
    // Takes effect with the next capture; the exposure stays the same, so the light is the one
    // thing that differs from the dark frame.
    lit_.white = true;
    ASSERT_EQ(capture(frameBytes(1)), 0);
    const double lit = mean();
    ASSERT_EQ(chip_.SetExposure(1800), 0);
    ASSERT_EQ(capture(frameBytes(1)), 0);
    const double doubled = mean();
    EXPECT_GT(lit, 4 * dark);
    // Clipped pixels can't double, so the ratio below says something only while the picture stays
    // clear of white.
    EXPECT_LT(doubled, 200.0) << "no longer below saturation";
    EXPECT_NEAR(doubled / lit, 2.0, 0.2);
}

// ---- Registers ----

TEST_F(Mt9t001Test, RawRegisterAccessOrdersBytesAsTheContractSays) {
    start();
    // Groups of three bytes: register, low byte, high byte. 0x2D, 0x3F, 0x08 therefore writes
    // 0x083F.
    const std::uint8_t entries[] = {0x2D, 0x3F, 0x08, 0x09, 0x00, 0x04};
    ASSERT_EQ(chip_.SetRegisters(entries, sizeof entries), 0);
    const std::vector<SimRegisterWrite> expected = {{0x2D, 0x083F}, {0x09, 0x0400}};
    EXPECT_EQ(sensor_->writes(), expected);
    std::uint8_t out[5] = {0, 0, 0, 0, 0xEE};
    unsigned count = 5;  // an odd count reads two values and leaves the fifth byte alone
    ASSERT_EQ(chip_.GetRegisters(out, &count, 0x2D), 0);
    // Low byte first, as in SetRegisters. The pair appears twice because the same register is read
    // again; the address doesn't move on to 0x2E. The 0xEE shows that the fifth byte wasn't
    // touched.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 5),
              (std::vector<std::uint8_t>{0x3F, 0x08, 0x3F, 0x08, 0xEE}));
    std::uint8_t high = 0, low = 0;
    ASSERT_EQ(chip_.ReadReg(0x00, &high, &low), 0);
    EXPECT_EQ((high << 8) | low, 0x1621);
    // The single-register calls take the high byte before the low one, the reverse of the block
    // calls: 0x20, 0x00 is 0x2000, or 8192 rows of shutter. The shadow must follow such raw writes
    // too, as the long wait is derived from the shutter.
    ASSERT_EQ(chip_.WriteReg(0x09, 0x20, 0x00), 0);
    EXPECT_EQ(chip_.shadow(0x09), 0x2000);
    EXPECT_GT(chip_.longExposureWaitMs(), 0u) << "a shutter past the frame starts a long wait";
}

struct GainCase {
    const char* name;
    int index;
    int colour;
    std::uint16_t value;
};

class Mt9t001GainTest : public ::testing::TestWithParam<GainCase> {};

// The colour, cut to six bits, forms the high byte. The low byte is index + 8 up to index 55 (55 +
// 8 = 0x3F) and index + 40 from 56 on (56 + 40 = 0x60), which reaches 0x7F at 87. Colour 0x45
// loses its top bit and becomes 5, so index 10 gives 0x0512.
const GainCase kGainCases[] = {
    {"LastPlainCode", 55, 8, 0x083F},
    {"FirstDoubledCode", 56, 8, 0x0860},
    {"Lowest", 0, 0, 0x0008},
    {"HighestIndex", 87, 15, 0x0F7F},
    {"ColourCutToSixBits", 10, 0x45, 0x0512},
};

TEST_P(Mt9t001GainTest, GainRegisterValue) {
    EXPECT_EQ(ci::CCamMT9T001::GainRegisterValue(GetParam().index, GetParam().colour),
              GetParam().value);
}
INSTANTIATE_TEST_SUITE_P(Codes, Mt9t001GainTest, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShutterCase {
    const char* name;
    std::uint32_t exposure;
    int rows;
};

class Mt9t001ShutterTest : public Mt9t001Driver,
                           public ::testing::WithParamInterface<ShutterCase> {};

// The full window at 48 MHz: rows of 331 + 142 + 38 + 2048 = 2559 pixel clocks; an exposure of
// e units is e x 4800 pixel clocks, plus 199 of the row overhead.
const ShutterCase kShutterCases[] = {
    {"Default", 860, 1613},
    {"Shortest", 1, 1},
    {"ZeroTakenAsShortest", 0, 1},
    {"Longest", 21474, 40279},
    {"BeyondTheProductStaysAtTheLongest", 30000, 40279},
    {"FarBeyond", 0xFFFFFFFF, 40279},
};

TEST_P(Mt9t001ShutterTest, ExposureToShutterRowsKeepsToItsRange) {
    start();
    // The division drops the remainder: 860 x 4800 + 199 = 4128199 clocks over 2559 is 1613.2, so
    // 1613 rows; one unit gives 4999 / 2559 = 1.95 and so 1 row. Out-of-range input is brought
    // into range before the multiplication, hence 40279 for 30000 as for 21474.
    EXPECT_EQ(chip_.ExposureToShutterRows(GetParam().exposure), GetParam().rows);
    ASSERT_EQ(chip_.SetExposure(GetParam().exposure), 0);
    // SetExposure accepts an out-of-range value with 0 and stores the limited one, so exposure()
    // may differ from what was asked.
    EXPECT_LE(chip_.exposure(), ci::CCamMT9T001::kMaxExposure);
    EXPECT_GE(chip_.exposure(), ci::CCamMT9T001::kMinExposure);
}
INSTANTIATE_TEST_SUITE_P(Exposures, Mt9t001ShutterTest, ::testing::ValuesIn(kShutterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The 256-column window has the shortest rows (673 + 632 pixel clocks): at 48 MHz its longest
// exposure would need 78985 rows, more than the shutter register holds; an exposure longer than
// a frame halves the clock first, which leaves 39492 x 0.91 rows. The mode's own exposure, longer
// than its short frames too, halved the clock already when the mode was programmed.
TEST_F(Mt9t001Test, LongestExposureOfTheWindowFitsTheShutterRegister) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(11), 0);
    EXPECT_EQ(sensor_->reg(0x0A), 1);
    // Zero is raised to the shortest exposure. This brings the full clock back, which the next
    // conversion relies on: the row count depends on the clock running at the time of the call.
    ASSERT_EQ(chip_.SetExposure(0), 0);
    ASSERT_EQ(sensor_->reg(0x0A), 0) << "a short exposure runs at the full clock";
    // Higher than 65535, the most a 16-bit register can take; the conversion itself doesn't cut it
    // to the register's size.
    EXPECT_EQ(chip_.ExposureToShutterRows(ci::CCamMT9T001::kMaxExposure), 78985);
    sensor_->clearWrites();
    ASSERT_EQ(chip_.SetExposure(ci::CCamMT9T001::kMaxExposure), 0);
    // The clock is written before the shutter because the rows are worked out for the new clock.
    // 39492 x 0.91 is 35937.7, cut to 35937.
    EXPECT_EQ(writesTo({0x09, 0x0A}), (std::vector<SimRegisterWrite>{{0x0A, 1}, {0x09, 35937}}));
}

// The shutter counts rows, and each mode has rows of its own: a pair restored while another mode
// runs integrates its exposure once its own mode is programmed.
TEST_F(Mt9t001Test, PairRestoredWhileAnotherModeRunsIntegratesItsExposureInItsMode) {
    start();
    // The entry starts with mode 15 and 27, the same two numbers RestoreSettings is called with
    // below.
    ASSERT_EQ(chip_.AppendCalibrationEntry({15, 27, 20, 8, 8, 8, 8, 500, 0}), 0);
    ASSERT_EQ(chip_.SetVideoMode(15), 0);
    ASSERT_EQ(chip_.RestoreSettings(15, 27, 1, 1), 0);
    // The reference: restored while mode 15 already runs. The second pass restores during mode 3
    // and then switches, so the rows have to be worked out again for mode 15 to match it exactly.
    const double inItsMode = sensor_->exposureSeconds();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    ASSERT_EQ(chip_.RestoreSettings(15, 27, 1, 1), 0);
    ASSERT_EQ(chip_.SetVideoMode(15), 0);
    EXPECT_DOUBLE_EQ(sensor_->exposureSeconds(), inItsMode) << "in mode 15's rows";
}

// ---- Standby ----

struct StandbyCase {
    const char* name;
    std::int32_t deviceType;
    std::vector<SimRegisterWrite> writes;
};

class Mt9t001StandbyTest : public Mt9t001Driver,
                           public ::testing::WithParamInterface<StandbyCase> {};

// An empty list means that nothing at all may be written.
const StandbyCase kStandbyCases[] = {
    {"TypeOneIgnoresIt", 1, {}},
    {"TypeFourStopsTheSensor", 4, {{0x07, 0}}},
    {"TypeThirtySixStopsTheSensor", 36, {{0x07, 0}}},
};

TEST_P(Mt9t001StandbyTest, StandbyOnlyWhereTheReaderHasIt) {
    StartOptions options;
    options.deviceType = GetParam().deviceType;
    start(options);
    // Returns 0 whether or not the reader supports standby, so a caller can't tell the two apart
    // by the result; the write list shows the difference.
    EXPECT_EQ(chip_.SetSensorStandby(true), 0);
    EXPECT_EQ(sensor_->writes(), GetParam().writes);
}
INSTANTIATE_TEST_SUITE_P(Types, Mt9t001StandbyTest, ::testing::ValuesIn(kStandbyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9t001Test, CaptureWakesASensorInStandby) {
    StartOptions options;
    // Type 1 would ignore the standby request and the test would prove nothing.
    options.deviceType = 4;
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    ASSERT_EQ(chip_.SetSensorStandby(true), 0);
    EXPECT_EQ(capture(frameBytes(3)), 0);
    // 2 is the value that a release after a mode change leaves too, so the sensor is back in its
    // running state rather than at the 0 of standby.
    EXPECT_EQ(sensor_->effective(0x07), 2);
}

// ---- Recovery ----

TEST_F(Mt9t001Test, FramesThatNeverComeClimbTheWholeLadderAndEnd) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    // No read ever completes, so each frame is a bad one and the capture has to end by its own
    // count.
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    EXPECT_EQ(capture(frameBytes(1)), -13);
    EXPECT_TRUE(zeroed());
    const std::vector<std::string> expected = {
        "expose coefficient + ",
        "Set Max Vsync ",
        "Set 24 Mhz",
        "Set 24 Mhz and HSYNC freq div =3",
        "reInit ",
        "Set 12 Mhz and HSYNC again",  // 3 -> 4
        "reInit ",
        "Set 12 Mhz and HSYNC again",  // 2nd bad frame at 4
        "reInit ",
        "Set 12 Mhz and HSYNC again",
        "reInit ",
        "Set 12 Mhz and HSYNC again",
        "reInit ",
        "Set 12 Mhz and HSYNC again",  // 5th
        "bad frame ",                  // 6th
    };
    EXPECT_EQ(steps(logLines()), expected);
    // The coefficient is raised once, at the first bad frame; after that the ladder goes on with
    // clock and blanking.
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
    EXPECT_EQ(chip_.freqDiv(), 4);
    EXPECT_EQ(chip_.shadow(0x0A), 2);
    FrameInfo after = info();
    // One bad frame for the coefficient, two for each of the four steps, then six at step 4: 1 + 8
    // + 6 = 15. The consecutive count is back at zero after each step gained, so it ends at 6 and
    // not at 15.
    EXPECT_EQ(after.badFrames, 1 + 2 * 4 + 6);
    EXPECT_EQ(after.consecutiveBadFrames, 6);
    EXPECT_EQ(after.frequencyStep, 4);

    // Step, coefficient and consecutive count outlive the call. The count is already at its limit,
    // so one more bad frame, the 16th, ends this capture without another reset.
    EXPECT_EQ(capture(frameBytes(1)), -13) << "the next capture gives up at its first bad frame";
    EXPECT_TRUE(zeroed());
    EXPECT_EQ(steps(logLines()), std::vector<std::string>{"bad frame "});
    EXPECT_EQ(info().badFrames, 16);

    frames().setDefaultBehaviour(SimReadBehaviour::complete());
    EXPECT_EQ(capture(frameBytes(1)), 0);
    EXPECT_EQ(info().consecutiveBadFrames, 0) << "a good frame ends the run";
    EXPECT_EQ(sensor_->outputWidth(), 2048) << "the re-programming kept the mode";
}

// A reset brings the sensor's pixel clock back to full speed: the exposure set afterwards is
// worked out for the clock the sensor runs, so it lasts as asked after a ladder step and after
// the move to the alternate interface.
TEST_F(Mt9t001Test, LongExposureKeepsItsLengthThroughAResetAndTheAlternateInterface) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    ASSERT_EQ(chip_.SetExposure(2729), 0);  // 272.9 ms, more than a frame: half clock
    ASSERT_EQ(sensor_->effective(0x0A), 1);
    const double asked = 0.2729;
    EXPECT_NEAR(sensor_->exposureSeconds(), asked, 0.1 * asked);

    // Read behaviours are numbered from the last clear(), so index 0 is the first read of the next
    // capture.
    frames().clear();
    for (std::size_t i = 0; i < 6; ++i)  // three frames of two parts: coefficient, then step 1
        frames().setReadBehaviour(i, SimReadBehaviour::pending());
    // The fourth frame gets complete reads and is delivered. One bad frame raised the coefficient
    // and two more brought step 1, so freqDiv() is 1.
    ASSERT_EQ(capture(frameBytes(3)), 0);
    ASSERT_EQ(chip_.freqDiv(), 1);
    EXPECT_EQ(chip_.shadow(0x0A), sensor_->effective(0x0A)) << "the shadow follows the sensor";
    // Rows worked out for the half clock but run at full clock would last about 0.136 s, far
    // outside the ten percent allowed.
    EXPECT_NEAR(sensor_->exposureSeconds(), asked, 0.1 * asked) << "after the ladder step";

    frames().clear();
    // Both parts of one half frame fail with a device error, which leads to the alternate
    // interface instead of a ladder step.
    for (std::size_t i = 0; i < 2; ++i)
        frames().setReadBehaviour(i, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    ASSERT_EQ(capture(frameBytes(3)), 0);
    ASSERT_TRUE(chip_.alternateInterface());
    EXPECT_EQ(chip_.shadow(0x0A), sensor_->effective(0x0A));
    EXPECT_NEAR(sensor_->exposureSeconds(), asked, 0.1 * asked) << "on the alternate interface";
    EXPECT_EQ(chip_.exposure(), 2729u);
}

// Before any mode there is none to program again: the ladder still climbs and ends.
TEST_F(Mt9t001Test, LadderBeforeAnyModeEndsWithoutProgrammingOne) {
    start();
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    // The byte count is that of mode 1, though no mode has been set; the capture takes its size
    // from the caller.
    EXPECT_EQ(capture(frameBytes(1)), -13);
    EXPECT_TRUE(zeroed());
    EXPECT_EQ(chip_.freqDiv(), 4) << "the whole ladder was climbed";
    EXPECT_TRUE(writesTo({0x22, 0x23}).empty()) << "no mode was programmed";
    EXPECT_EQ(chip_.GetVideoMode(), 0);

    frames().setDefaultBehaviour(SimReadBehaviour::complete());
    // The climbed ladder must leave a driver that can still take its first mode and deliver it.
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    EXPECT_EQ(capture(frameBytes(3)), 0);
    EXPECT_EQ(sensor_->outputWidth(), 1024);
}

TEST_F(Mt9t001Test, LadderEachStepProgramsTheSlowerClockAndBlanking) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    // The result isn't checked here, since the test of the whole ladder does that; the writes are
    // what counts.
    capture(frameBytes(1));
    // Each step wrote the pixel clock and the full-frame blanking of its step.
    const auto writes = writesTo({0x05, 0x0A});
    // Looks for a value anywhere in the list, so it shows that a step wrote it but not in which
    // order.
    auto has = [&](std::uint16_t reg, std::uint16_t value) {
        return std::find(writes.begin(), writes.end(), SimRegisterWrite{reg, value}) !=
               writes.end();
    };
    EXPECT_TRUE(has(0x05, 0x600)) << "step 1";
    EXPECT_TRUE(has(0x0A, 1)) << "steps 2 and 3";
    EXPECT_TRUE(has(0x05, 0x7FF)) << "steps 3 and 4";
    EXPECT_TRUE(has(0x0A, 2)) << "step 4";
    // Re-programming before any colour calibration restores the sensor's own unit gains.
    const auto gains = writesTo({0x2B, 0x2C, 0x2D, 0x2E});
    // all_of holds for an empty list, so the gains must first be shown to have been written.
    // 0x0008 is the register value of gain index 0 with colour 0.
    ASSERT_FALSE(gains.empty());
    EXPECT_TRUE(std::all_of(gains.begin(), gains.end(),
                            [](const SimRegisterWrite& w) { return w.value == 0x0008; }));
}

struct DividerCase {
    const char* name;
    std::uint8_t divider;
    int badFrames;  // the coefficient's bad frame, then six without progress
};

class Mt9t001DividerTest : public Mt9t001Driver,
                           public ::testing::WithParamInterface<DividerCase> {};

const DividerCase kDividerCases[] = {
    {"One", 1, 7},
    {"Two", 2, 7},
    {"Three", 3, 7},
    {"Four", 4, 7},
};

// Each reset returns to the configured divider, so no step is ever gained and the consecutive
// count isn't cleared. That count is what ends the capture, after 1 + 6 = 7 bad frames instead of
// the 15 of an unconfigured reader.
TEST_P(Mt9t001DividerTest, ConfiguredDividerLadderStillEnds) {
    StartOptions options;
    options.divider = GetParam().divider;
    start(options);
    ASSERT_EQ(chip_.freqDiv(), GetParam().divider);
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    EXPECT_EQ(capture(frameBytes(1)), -13);
    EXPECT_TRUE(zeroed());
    EXPECT_EQ(info().badFrames, GetParam().badFrames);
    EXPECT_EQ(chip_.freqDiv(), GetParam().divider) << "every reset goes back to the divider";
}
INSTANTIATE_TEST_SUITE_P(Dividers, Mt9t001DividerTest, ::testing::ValuesIn(kDividerCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShortCase {
    const char* name;
    // Bytes the last part delivers before it ends. Zero matters as a case of its own: a read that
    // succeeds with nothing in it must not pass for a finished frame.
    DWORD lastReadBytes;
};

class Mt9t001ShortTest : public Mt9t001Driver, public ::testing::WithParamInterface<ShortCase> {};

const ShortCase kShortCases[] = {{"FewBytes", 100}, {"NoBytes", 0}};

// Mode 1 is read in eight parts; the last one ends early without a transport error.
TEST_P(Mt9t001ShortTest, ShortTransferIsABadFrame) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(1), 0);
    frames().clear();
    // Parts count from 0, so 7 is the eighth and last one of the frame.
    frames().setReadBehaviour(7, SimReadBehaviour::shortRead(GetParam().lastReadBytes));
    // Taken before the capture because the bridge keeps counting; the test compares the
    // difference, exactly one stop for one bad frame.
    const int stops = reader().bridge().fifo().stops;
    EXPECT_EQ(capture(frameBytes(1)), 0) << "the retry gets a whole frame";
    EXPECT_EQ(info().badFrames, 1);
    // A single bad frame goes no further than the coefficient, so clock and blanking stay as they
    // were.
    EXPECT_DOUBLE_EQ(chip_.exposeCoefficient(), 1.9);
    EXPECT_EQ(reader().bridge().fifo().stops, stops + 1) << "the FIFO was restarted";
}
INSTANTIATE_TEST_SUITE_P(Lengths, Mt9t001ShortTest, ::testing::ValuesIn(kShortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mt9t001Test, DeviceErrorMovesToTheAlternateInterfaceOnce) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    frames().clear();
    for (std::size_t i = 0; i < 2; ++i)  // the half frame's two parts
        frames().setReadBehaviour(i, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    // Drops the writes of the first SetVideoMode; what remains below comes from programming the
    // mode again after the change of interface.
    sensor_->clearWrites();
    EXPECT_EQ(capture(frameBytes(3)), 0);
    EXPECT_TRUE(chip_.alternateInterface());
    EXPECT_EQ(steps(logLines()),
              (std::vector<std::string>{"need to change Alt interface", "Change Alt interface "}));
    const std::vector<SimRegisterWrite> reprogrammed = {{0x22, 0x11}, {0x23, 0x11}};
    EXPECT_EQ(writesTo({0x22, 0x23}), reprogrammed);
    EXPECT_EQ(writesTo({0x05}), (std::vector<SimRegisterWrite>{{0x05, 0x250}}))
        << "the alternate interface's blanking";

    // The driver stays on the alternate interface after a good capture, so a second device error
    // has nowhere left to go and ends the capture. ERROR_GEN_FAILURE is 31, and the result is that
    // code negated.
    frames().setDefaultBehaviour(SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    EXPECT_EQ(capture(frameBytes(3)), -31) << "already on the alternate interface";
    EXPECT_EQ(steps(logLines()),
              (std::vector<std::string>{"need to change Alt interface",
                                        "Device ERROR, maybe it is disconnected "}));
}

TEST_F(Mt9t001Test, FullFifoIsDrainedInFivePassesWithTheAbortAtTheFourth) {
    StartOptions options;
    options.productId = kFx2Product;
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    // This byte stands for the FIFO's state: 0x00 reads as not empty and 0x02, used in the next
    // test, as empty. It keeps its value while the driver drains, so the drain has to stop by its
    // own limit.
    reader().bridge().writeRam(0xE6A7, {0x00});  // never empty
    logLines();
    capture(frameBytes(3));
    std::vector<std::string> drain;
    for (const auto& line : logLines()) {
        // "clean FIFO isn't clean" comes first because "clean FIFO " is its beginning; the other
        // way round the final failure would be counted as one more pass.
        for (const char* step : {"clean FIFO isn't clean", "clean FIFO ", "Abort Pipe"}) {
            if (line.find(step) != std::string::npos) {
                drain.emplace_back(step);
                break;
            }
        }
    }
    const std::vector<std::string> expected = {
        "clean FIFO ", "clean FIFO ", "clean FIFO ",           "clean FIFO ",
        "Abort Pipe",  "clean FIFO ", "clean FIFO isn't clean"};
    // The list may be longer, so just the first seven entries, one whole drain, are compared. The
    // ASSERT has to stop the test when there are fewer, or begin() + 7 would run past the end.
    ASSERT_GE(drain.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(drain.begin(), drain.begin() + 7), expected);
}

TEST_F(Mt9t001Test, EmptyFifoIsNotDrained) {
    StartOptions options;
    options.productId = kFx2Product;
    start(options);
    ASSERT_EQ(chip_.SetVideoMode(3), 0);
    reader().bridge().writeRam(0xE6A7, {0x02});
    logLines();
    EXPECT_EQ(capture(frameBytes(3)), 0);
    // Searched without the trailing blank and over the whole log, so a pass and the failure
    // message both count.
    EXPECT_FALSE(contains(logLines(), "clean FIFO"));
}

}  // namespace
}  // namespace citest
