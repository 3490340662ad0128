// The simulated ten-megapixel parallel-bus sensor.
#include "camreader/SimMt9j003.h"

#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

constexpr std::uint16_t kOutputWidth = 0x034C, kOutputHeight = 0x034E, kYStart = 0x3002,
                        kXStart = 0x3004, kYEnd = 0x3006, kXEnd = 0x3008, kLineLength = 0x300C,
                        kCoarseIntegration = 0x3012, kResetRegister = 0x301A;
constexpr std::uint16_t kGreenRed = SimHeldGainSensor::kGreenRed,
                        kBlue = SimHeldGainSensor::kBlue, kRed = SimHeldGainSensor::kRed,
                        kGreenBlue = SimHeldGainSensor::kGreenBlue;

// Power-on values; the registers the driver changes bit by bit hold values worth reading back.
std::map<std::uint16_t, std::uint16_t> powerOnValues(std::uint16_t revision) {
    return {{0x0000, SimMt9j003::kChipId},
            {0x3000, SimMt9j003::kChipId},
            {0x31FE, revision},
            {kOutputWidth, 3664},
            {kOutputHeight, 2744},
            {kXStart, 112},
            {kYStart, 8},
            {kXEnd, 3775},
            {kYEnd, 2751},
            {kLineLength, 3776},
            {0x300A, 2892},
            {kCoarseIntegration, 0x0010},
            {0x3014, 0x020A},
            {kResetRegister, 0x0218},
            {0x3064, 0x0905},
            {0x31AE, 0x0201},
            {kGreenRed, 0x1040},
            {kBlue, 0x1040},
            {kRed, 0x1040},
            {kGreenBlue, 0x1040}};
}

// The driver writes a colour gain g as (g - 64) & 0x7F; the sensor's response to it grows as
// g + 15, which is what the calibration's colour rule assumes.
double gainOf(std::uint16_t value) {
    const int g = (value + 64) & 0x7F;
    return (g + 15) / 20.0 * (((value >> 10) & 7) + 1);
}

constexpr SimHeldGainSensor::Traits kTraits{40.0,
                                            80.0,
                                            SimMt9j003::kFastClockLine,
                                            SimMt9j003::kReferenceExposureSeconds,
                                            SimBayerOrder::GRBG,
                                            {kGreenRed, kRed, kBlue, kGreenBlue},
                                            112,  // where the drivers' window starts
                                            8,
                                            gainOf};

}  // namespace

SimMt9j003::SimMt9j003(std::uint16_t revision)
    : SimHeldGainSensor(powerOnValues(revision), kTraits) {}

std::shared_ptr<SimMt9j003> simAttachMt9j003(SimI2CBus& bus, std::uint16_t revision) {
    auto sensor = std::make_shared<SimMt9j003>(revision);
    bus.attach(SimMt9j003::kId, sensor);
    bus.alias(SimMt9j003::kOldId, SimMt9j003::kId);
    return sensor;
}

}  // namespace sim::camreader
