// The simulated fourteen-megapixel parallel-bus sensor.
#include "camreader/SimMt9f002.h"

#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

constexpr std::uint16_t kOutputWidth = 0x034C, kOutputHeight = 0x034E, kYStart = 0x3002,
                        kXStart = 0x3004, kYEnd = 0x3006, kXEnd = 0x3008, kLineLength = 0x300C,
                        kCoarseIntegration = 0x3012, kResetRegister = 0x301A,
                        kDataAddress = 0x30E8, kDataPort = 0x30EA;
constexpr std::uint16_t kGreenRed = SimHeldGainSensor::kGreenRed,
                        kBlue = SimHeldGainSensor::kBlue, kRed = SimHeldGainSensor::kRed,
                        kGreenBlue = SimHeldGainSensor::kGreenBlue;

// Power-on values; the registers the driver changes bit by bit hold values worth reading back.
std::map<std::uint16_t, std::uint16_t> powerOnValues(std::uint16_t chipId) {
    // The window and output size agree at power-on: 0x11AF - 0x0090 + 1 = 0x1120 columns and
    // 0x0CF7 - 0x0020 + 1 = 0x0CD8 rows. Keep them in step when changing either.
    return {{0x0000, chipId},         {0x3000, chipId},        {kOutputWidth, 0x1120},
            {kOutputHeight, 0x0CD8},  {kXEnd, 0x11AF},         {kYEnd, 0x0CF7},
            {kXStart, 0x0090},        {kYStart, 0x0020},       {kLineLength, 0x1450},
            {0x300A, 0x0FA0},         {kCoarseIntegration, 0x0010},
            {kResetRegister, 0x0018}, {0x3064, 0x0905},        {0x3178, 0x0EF0},
            {0x3EE8, 0x0F1F},         {0x30D4, 0x1080},        {0x3EE4, 0xD208},
            {0x317C, 0xA00A},         {0x3EEA, 0x0077},        {kGreenRed, 0x1C3F},
            {kBlue, 0x1C3F},          {kRed, 0x1C3F},          {kGreenBlue, 0x1C3F}};
}

// Each site's gain is its 7-bit code / 63.
double gainOf(std::uint16_t value) {
    // Higher bits are masked off and do not affect the gain: the power-on value 0x1C3F has code 63
    // and gives 1.0.
    return (value & 0x7F) / 63.0;
}

// The gain registers are listed in the site order of the RGGB cell: red, green beside red, green
// beside blue, blue. Changing the order of one without the other would apply gains to the wrong
// colours.
constexpr SimHeldGainSensor::Traits kTraits{48.0,
                                            96.0,
                                            SimMt9f002::kFastClockLine,
                                            SimMt9f002::kReferenceExposureSeconds,
                                            SimBayerOrder::RGGB,
                                            {kRed, kGreenRed, kGreenBlue, kBlue},
                                            0x0090,  // where the drivers' windows start
                                            0x0020,
                                            gainOf};

}  // namespace

SimMt9f002::SimMt9f002(std::uint16_t chipId) : SimHeldGainSensor(powerOnValues(chipId), kTraits) {}

bool SimMt9f002::onOwnWriteLocked(std::uint16_t address, std::uint16_t value) {
    if (address != kDataPort)
        return false;
    // The data port stores at the address held in kDataAddress and then advances it, so one
    // address write can be followed by a run of data words: address 0x3100 and two words fill
    // 0x3100 and 0x3101. The cast makes 0xFFFF wrap to 0. The caller holds the mutex.
    const std::uint16_t at = getLocked(kDataAddress);
    dataPort_[at] = value;
    setLocked(kDataAddress, static_cast<std::uint16_t>(at + 1));
    return true;
}

std::vector<std::uint16_t> SimMt9f002::dataPortWords(std::uint16_t first,
                                                     std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = dataPort_.find(static_cast<std::uint16_t>(first + i));
        // Words that were never written read as 0, and the address wraps past 0xFFFF just as it
        // does when writing.
        words.push_back(found == dataPort_.end() ? 0 : found->second);
    }
    return words;
}

std::shared_ptr<SimMt9f002> simAttachMt9f002(SimI2CBus& bus, std::uint16_t chipId) {
    auto sensor = std::make_shared<SimMt9f002>(chipId);
    bus.attach(SimMt9f002::kId, sensor);
    // The alias makes the old address reach this same sensor, so both addresses share one set of
    // registers.
    bus.alias(SimMt9f002::kOldId, SimMt9f002::kId);
    return sensor;
}

}  // namespace sim::camreader
