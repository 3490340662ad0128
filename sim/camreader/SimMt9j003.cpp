// The simulated ten-megapixel parallel-bus sensor.
#include "camreader/SimMt9j003.h"

#include <algorithm>

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

constexpr std::uint16_t kModeSelect = 0x0100, kSoftwareReset = 0x0103, kGroupedHold = 0x0104,
                        kOutputWidth = 0x034C, kOutputHeight = 0x034E, kYStart = 0x3002,
                        kXStart = 0x3004, kYEnd = 0x3006, kXEnd = 0x3008, kLineLength = 0x300C,
                        kCoarseIntegration = 0x3012, kResetRegister = 0x301A, kGreenRed = 0x3056,
                        kBlue = 0x3058, kRed = 0x305A, kGreenBlue = 0x305C;
constexpr std::uint16_t kStreamBit = 0x0004;
// Where the drivers' window starts on the array.
constexpr int kFirstColumn = 112, kFirstRow = 8;

bool heldByGroup(std::uint16_t address) {
    switch (address) {
        case kCoarseIntegration:
        case kGreenRed:
        case kBlue:
        case kRed:
        case kGreenBlue:
            return true;
        default:
            return false;
    }
}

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

}  // namespace

SimMt9j003::SimMt9j003(std::uint16_t revision)
    : SimSensorBase(powerOnValues(revision)),
      powerOn_(powerOnValues(revision)),
      effective_(powerOn_) {}

bool SimMt9j003::eightBit(std::uint16_t address) {
    return address == kModeSelect || address == kSoftwareReset || address == kGroupedHold;
}

// One byte to an 8-bit register is stored as that byte; the file below keeps 16-bit words.
SimI2CAck SimMt9j003::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    if (eightBit(reg) && data.size() == 1)
        return SimSensorBase::writeReg(reg, {0x00, data[0]});
    return SimSensorBase::writeReg(reg, data);
}

SimI2CAck SimMt9j003::readReg(std::uint16_t reg, std::size_t length,
                              std::vector<std::uint8_t>& out) {
    if (!eightBit(reg) || length != 1)
        return SimSensorBase::readReg(reg, length, out);
    std::vector<std::uint8_t> word;
    const SimI2CAck ack = SimSensorBase::readReg(reg, 2, word);
    out = {word.size() == 2 ? word[1] : std::uint8_t{0}};
    return ack;
}

void SimMt9j003::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    switch (address) {
        case kSoftwareReset:
            if ((value & 1) != 0) {
                resetLocked();
                effective_ = powerOn_;
                held_.clear();
                holding_ = false;
                streaming_ = false;
            }
            return;
        case kGroupedHold:
            holding_ = (value & 1) != 0;
            if (!holding_) {
                for (const auto& [reg, held] : held_)
                    effective_[reg] = held;
                held_.clear();
            }
            return;
        case kResetRegister: {
            effective_[address] = value;
            const bool on = (value & kStreamBit) != 0;
            const bool starting = on && !streaming_;
            streaming_ = on;
            if (!starting)
                return;
            const SimBridge* bridge = frameBridgeLocked();
            const int starts = bridge != nullptr ? bridge->fifo().gpifStarts : 0;
            if (bridge != nullptr && starts <= gpifStartsServed_)
                return;  // the bridge's video interface is not waiting for a frame
            gpifStartsServed_ = starts;
            emitFrameLocked(frameLocked());
            return;
        }
        default:
            if (holding_ && heldByGroup(address))
                held_[address] = value;
            else
                effective_[address] = value;
    }
}

std::uint16_t SimMt9j003::effectiveLocked(std::uint16_t address) const {
    const auto found = effective_.find(address);
    return found == effective_.end() ? 0 : found->second;
}

double SimMt9j003::pixelClockLocked() const {
    const SimBridge* bridge = frameBridgeLocked();
    return bridge != nullptr && (bridge->gpio().value & kFastClockLine) != 0 ? 80.0 : 40.0;
}

double SimMt9j003::exposureLocked() const {
    return static_cast<double>(effectiveLocked(kCoarseIntegration)) * effectiveLocked(kLineLength) /
           (pixelClockLocked() * 1e6);
}

// The driver writes a colour gain g as (g - 64) & 0x7F; the sensor's response to it grows as
// g + 15, which is what the calibration's colour rule assumes.
double SimMt9j003::gainOf(std::uint16_t value) {
    const int g = (value + 64) & 0x7F;
    return (g + 15) / 20.0 * (((value >> 10) & 7) + 1);
}

SimFrameRequest SimMt9j003::frameLocked() const {
    SimFrameRequest frame;
    frame.width = effectiveLocked(kOutputWidth);
    frame.height = effectiveLocked(kOutputHeight);
    frame.order = SimBayerOrder::GRBG;
    frame.viewX = static_cast<float>(effectiveLocked(kXStart) - kFirstColumn);
    frame.viewY = static_cast<float>(effectiveLocked(kYStart) - kFirstRow);
    frame.viewWidth = static_cast<float>(
        std::max(effectiveLocked(kXEnd) - effectiveLocked(kXStart) + 1, frame.width));
    frame.viewHeight = static_cast<float>(
        std::max(effectiveLocked(kYEnd) - effectiveLocked(kYStart) + 1, frame.height));
    const double exposure = exposureLocked() / kReferenceExposureSeconds;
    const std::uint16_t sites[4] = {kGreenRed, kRed, kBlue, kGreenBlue};
    for (int i = 0; i < 4; ++i)
        frame.siteScale[i] = static_cast<float>(exposure * gainOf(effectiveLocked(sites[i])));
    return frame;
}

std::uint16_t SimMt9j003::effective(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(address);
}

bool SimMt9j003::streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

bool SimMt9j003::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

int SimMt9j003::outputWidth() const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(kOutputWidth);
}

int SimMt9j003::outputHeight() const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(kOutputHeight);
}

double SimMt9j003::pixelClockMHz() const {
    std::lock_guard lock(mutex_);
    return pixelClockLocked();
}

double SimMt9j003::exposureSeconds() const {
    std::lock_guard lock(mutex_);
    return exposureLocked();
}

double SimMt9j003::channelGain(std::uint16_t gainRegister) const {
    std::lock_guard lock(mutex_);
    return gainOf(effectiveLocked(gainRegister));
}

std::shared_ptr<SimMt9j003> simAttachMt9j003(SimI2CBus& bus, std::uint16_t revision) {
    auto sensor = std::make_shared<SimMt9j003>(revision);
    bus.attach(SimMt9j003::kId, sensor);
    bus.alias(SimMt9j003::kOldId, SimMt9j003::kId);
    return sensor;
}

}  // namespace sim::camreader
