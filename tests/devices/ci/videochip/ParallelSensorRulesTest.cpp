// The rules the four parallel-bus sensor drivers share, each driver against its own model over
// the real transport: a re-initialised driver programs the mode asked for again, and the
// calibration ends with a refused mode's refusal before it takes a frame.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <memory>
#include <vector>

#include "ComponentFixture.h"
#include "FirmwareHub.h"
#include "SensorDriverFixture.h"
#include "camreader/SimMt9f002.h"
#include "camreader/SimMt9j003.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimMt9t001.h"
#include "chips/CCamMT9F002.h"
#include "chips/CCamMT9J003.h"
#include "chips/CCamMT9P031.h"
#include "chips/CCamMT9T001.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Per driver: its model, a mode smaller than the sensor's full window with the registers that
// program its size, a mode with a frame size that the driver refuses, and the refusal.
struct T001 {
    using Chip = ci::CCamMT9T001;
    using Sensor = SimMt9t001;
    static std::shared_ptr<Sensor> attach(SimI2CBus& bus) { return simAttachMt9t001(bus); }
    static constexpr int kMode = 3, kWidth = 1024, kHeight = 768;
    static constexpr std::uint16_t kSizeRegisters[2] = {0x22, 0x23};
    static constexpr int kRefusedMode = 7, kRefusal = -2;
};
struct P031 {
    using Chip = ci::CCamMT9P031;
    using Sensor = SimMt9p031;
    static std::shared_ptr<Sensor> attach(SimI2CBus& bus) { return simAttachMt9p031(bus); }
    static constexpr int kMode = 19, kWidth = 1296, kHeight = 972;
    static constexpr std::uint16_t kSizeRegisters[2] = {0x22, 0x23};
    static constexpr int kRefusedMode = 12, kRefusal = -2;
};
struct F002 {
    using Chip = ci::CCamMT9F002;
    using Sensor = SimMt9f002;
    static std::shared_ptr<Sensor> attach(SimI2CBus& bus) { return simAttachMt9f002(bus); }
    static constexpr int kMode = 3, kWidth = 1024, kHeight = 768;
    static constexpr std::uint16_t kSizeRegisters[2] = {0x034C, 0x034E};
    static constexpr int kRefusedMode = 7, kRefusal = -1;
};
struct J003 {
    using Chip = ci::CCamMT9J003;
    using Sensor = SimMt9j003;
    static std::shared_ptr<Sensor> attach(SimI2CBus& bus) { return simAttachMt9j003(bus); }
    static constexpr int kMode = 25, kWidth = 1832, kHeight = 1372;
    static constexpr std::uint16_t kSizeRegisters[2] = {0x034C, 0x034E};
    static constexpr int kRefusedMode = 1, kRefusal = -2;
};

template <typename Driver>
class ParallelSensorRulesTest
    : public SensorDriverFixture<typename Driver::Chip, typename Driver::Sensor> {
protected:
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    void start() {
        FakeReader& reader = this->openReader(fakeReaderConfig(kFx3Product));
        this->sensor_ = Driver::attach(reader.bus());
        this->sensor_->connectFrames({&reader.sim().frames(), &reader.bridge(), nullptr, nullptr});
        port_ = PortInitParams{reader.sim().config().firmwareVersion, 1};
        hub_ = std::make_unique<FirmwareHub>(reader, &port_);
        ASSERT_EQ(hub_->GetFirmware()->Initialize(hub_.get()), 0);
        ASSERT_EQ(initialize(), 0);
    }
    int initialize() {
        // Abilities bit 29: an FX3 reader without the FX2 line pacing.
        const VideoChipInitParams params{1, 0x20000000, 0, 0, 0};
        return this->chip_.Initialize(hub_.get(), &params);
    }
    // Whether the last captured frame came whole and of the mode's size.
    void expectModesFrame() {
        EXPECT_EQ(this->sensor_->outputWidth(), Driver::kWidth);
        EXPECT_EQ(this->sensor_->outputHeight(), Driver::kHeight);
        EXPECT_EQ(this->frames().lostBytes(), 0u) << "the whole frame reached the reads";
    }

    PortInitParams port_{};
    std::unique_ptr<FirmwareHub> hub_;
};

using Drivers = ::testing::Types<T001, P031, F002, J003>;
TYPED_TEST_SUITE(ParallelSensorRulesTest, Drivers);

TYPED_TEST(ParallelSensorRulesTest, InitializeAgainMakesTheSameModeProgramTheResetSensor) {
    this->start();
    const std::size_t bytes = this->frameBytes(TypeParam::kMode);
    ASSERT_EQ(bytes, static_cast<std::size_t>(TypeParam::kWidth) * TypeParam::kHeight);
    ASSERT_EQ(this->chip_.SetVideoMode(TypeParam::kMode), 0);
    ASSERT_EQ(this->capture(bytes), 0);
    this->expectModesFrame();

    ASSERT_EQ(this->initialize(), 0);
    this->sensor_->clearWrites();
    ASSERT_EQ(this->chip_.SetVideoMode(TypeParam::kMode), 0);
    EXPECT_EQ(this->writesTo({TypeParam::kSizeRegisters[0]}).size(), 1u);
    EXPECT_EQ(this->writesTo({TypeParam::kSizeRegisters[1]}).size(), 1u);
    EXPECT_EQ(this->chip_.GetVideoMode(), TypeParam::kMode);
    EXPECT_EQ(this->capture(bytes), 0);
    this->expectModesFrame();
    EXPECT_EQ(this->info().badFrames, 0);
}

TYPED_TEST(ParallelSensorRulesTest, RefusedModeEndsTheCalibrationBeforeAnyFrame) {
    this->start();
    ASSERT_EQ(this->chip_.SetVideoMode(TypeParam::kMode), 0);
    const int step = this->info().frequencyStep;
    this->logLines();
    // Light 4 is calibrated in every mode of every driver.
    EXPECT_EQ(this->chip_.CalibrateV(4, TypeParam::kRefusedMode, 1), TypeParam::kRefusal);
    EXPECT_EQ(this->sensor_->framesPutOut(), 0u);
    EXPECT_EQ(this->frames().readCount(), 0u) << "no capture was started";
    EXPECT_EQ(this->info().frequencyStep, step) << "the pixel clock stays where it was";
    EXPECT_EQ(this->info().badFrames, 0);
    EXPECT_EQ(this->chip_.calibrationCount(), 0u);
    EXPECT_EQ(this->chip_.GetVideoMode(), TypeParam::kMode);
}

}  // namespace
}  // namespace citest
