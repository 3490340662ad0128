// The simulated fourteen-megapixel parallel-bus sensor.
#include "camreader/SimMt9f002.h"

#include <algorithm>

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

constexpr std::uint16_t kModeSelect = 0x0100, kSoftwareReset = 0x0103, kGroupedHold = 0x0104,
                        kOutputWidth = 0x034C, kOutputHeight = 0x034E, kYStart = 0x3002,
                        kXStart = 0x3004, kYEnd = 0x3006, kXEnd = 0x3008, kLineLength = 0x300C,
                        kCoarseIntegration = 0x3012, kResetRegister = 0x301A,
                        kGreenRed = 0x3056, kBlue = 0x3058, kRed = 0x305A, kGreenBlue = 0x305C,
                        kDataAddress = 0x30E8, kDataPort = 0x30EA;
constexpr std::uint16_t kStreamBit = 0x0004;
// Where the drivers' windows start on the array.
constexpr int kFirstColumn = 0x0090, kFirstRow = 0x0020;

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
std::map<std::uint16_t, std::uint16_t> powerOnValues(std::uint16_t chipId) {
    return {{0x0000, chipId},         {0x3000, chipId},        {kOutputWidth, 0x1120},
            {kOutputHeight, 0x0CD8},  {kXEnd, 0x11AF},         {kYEnd, 0x0CF7},
            {kXStart, 0x0090},        {kYStart, 0x0020},       {kLineLength, 0x1450},
            {0x300A, 0x0FA0},         {kCoarseIntegration, 0x0010},
            {kResetRegister, 0x0018}, {0x3064, 0x0905},        {0x3178, 0x0EF0},
            {0x3EE8, 0x0F1F},         {0x30D4, 0x1080},        {0x3EE4, 0xD208},
            {0x317C, 0xA00A},         {0x3EEA, 0x0077},        {kGreenRed, 0x1C3F},
            {kBlue, 0x1C3F},          {kRed, 0x1C3F},          {kGreenBlue, 0x1C3F}};
}

}  // namespace

SimMt9f002::SimMt9f002(std::uint16_t chipId)
    : SimSensorBase(powerOnValues(chipId)),
      powerOn_(powerOnValues(chipId)),
      effective_(powerOn_) {}

bool SimMt9f002::eightBit(std::uint16_t address) {
    return address == kModeSelect || address == kSoftwareReset || address == kGroupedHold;
}

// One byte to an 8-bit register is stored as that byte; the file below keeps 16-bit words.
SimI2CAck SimMt9f002::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    if (eightBit(reg) && data.size() == 1)
        return SimSensorBase::writeReg(reg, {0x00, data[0]});
    return SimSensorBase::writeReg(reg, data);
}

SimI2CAck SimMt9f002::readReg(std::uint16_t reg, std::size_t length,
                              std::vector<std::uint8_t>& out) {
    if (!eightBit(reg) || length != 1)
        return SimSensorBase::readReg(reg, length, out);
    std::vector<std::uint8_t> word;
    const SimI2CAck ack = SimSensorBase::readReg(reg, 2, word);
    out = {word.size() == 2 ? word[1] : std::uint8_t{0}};
    return ack;
}

void SimMt9f002::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    switch (address) {
        case kSoftwareReset:
            if ((value & 1) != 0) {
                resetLocked();
                effective_ = powerOn_;
                held_.clear();
                dataPort_.clear();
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
        case kDataPort: {
            const std::uint16_t at = getLocked(kDataAddress);
            dataPort_[at] = value;
            setLocked(kDataAddress, static_cast<std::uint16_t>(at + 1));
            return;
        }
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

std::uint16_t SimMt9f002::effectiveLocked(std::uint16_t address) const {
    const auto found = effective_.find(address);
    return found == effective_.end() ? 0 : found->second;
}

double SimMt9f002::pixelClockLocked() const {
    const SimBridge* bridge = frameBridgeLocked();
    return bridge != nullptr && (bridge->gpio().value & kFastClockLine) != 0 ? 96.0 : 48.0;
}

double SimMt9f002::exposureLocked() const {
    return static_cast<double>(effectiveLocked(kCoarseIntegration)) *
           effectiveLocked(kLineLength) / (pixelClockLocked() * 1e6);
}

SimFrameRequest SimMt9f002::frameLocked() const {
    SimFrameRequest frame;
    frame.width = effectiveLocked(kOutputWidth);
    frame.height = effectiveLocked(kOutputHeight);
    frame.order = SimBayerOrder::RGGB;
    frame.viewX = static_cast<float>(effectiveLocked(kXStart) - kFirstColumn);
    frame.viewY = static_cast<float>(effectiveLocked(kYStart) - kFirstRow);
    frame.viewWidth = static_cast<float>(
        std::max(effectiveLocked(kXEnd) - effectiveLocked(kXStart) + 1, frame.width));
    frame.viewHeight = static_cast<float>(
        std::max(effectiveLocked(kYEnd) - effectiveLocked(kYStart) + 1, frame.height));
    const double exposure = exposureLocked() / kReferenceExposureSeconds;
    const std::uint16_t sites[4] = {kRed, kGreenRed, kGreenBlue, kBlue};
    for (int i = 0; i < 4; ++i)
        frame.siteScale[i] =
            static_cast<float>(exposure * (effectiveLocked(sites[i]) & 0x7F) / 63.0);
    return frame;
}

std::uint16_t SimMt9f002::effective(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(address);
}

bool SimMt9f002::streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

int SimMt9f002::outputWidth() const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(kOutputWidth);
}

int SimMt9f002::outputHeight() const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(kOutputHeight);
}

double SimMt9f002::pixelClockMHz() const {
    std::lock_guard lock(mutex_);
    return pixelClockLocked();
}

double SimMt9f002::exposureSeconds() const {
    std::lock_guard lock(mutex_);
    return exposureLocked();
}

double SimMt9f002::channelGain(std::uint16_t gainRegister) const {
    std::lock_guard lock(mutex_);
    return (effectiveLocked(gainRegister) & 0x7F) / 63.0;
}

std::vector<std::uint16_t> SimMt9f002::dataPortWords(std::uint16_t first,
                                                     std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = dataPort_.find(static_cast<std::uint16_t>(first + i));
        words.push_back(found == dataPort_.end() ? 0 : found->second);
    }
    return words;
}

std::shared_ptr<SimMt9f002> simAttachMt9f002(SimI2CBus& bus, std::uint16_t chipId) {
    auto sensor = std::make_shared<SimMt9f002>(chipId);
    bus.attach(SimMt9f002::kId, sensor);
    bus.alias(SimMt9f002::kOldId, SimMt9f002::kId);
    return sensor;
}

}  // namespace sim::camreader
