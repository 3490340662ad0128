// The shared register file and frame start of the held-gain parallel-bus sensors.
#include "camreader/SimHeldGainSensor.h"

#include <algorithm>

#include "camreader/SimBridge.h"

namespace sim::camreader {
namespace {

// Keeps the register values that act on the image, effective_, apart from the plain register file
// of the base class. onWriteLocked sorts each write into reset, group hold, stream control or
// ordinary register; exposure and gain values written during a group hold are parked in held_ and
// applied together on its release. When the stream bit goes from off to on, one frame is emitted,
// with its size, view, brightness and duration worked out from the effective values and the pixel
// clock. The public getters take the lock and read the same state.
constexpr std::uint16_t kModeSelect = 0x0100, kSoftwareReset = 0x0103, kGroupedHold = 0x0104,
                        kOutputWidth = 0x034C, kOutputHeight = 0x034E, kYStart = 0x3002,
                        kXStart = 0x3004, kYEnd = 0x3006, kXEnd = 0x3008, kFrameLength = 0x300A,
                        kLineLength = 0x300C, kCoarseIntegration = 0x3012, kResetRegister = 0x301A;
constexpr std::uint16_t kStreamBit = 0x0004;

// Only the exposure and the four gains are held; a new output size, for example, acts at once even
// during a hold.
bool heldByGroup(std::uint16_t address) {
    switch (address) {
        case kCoarseIntegration:
        case SimHeldGainSensor::kGreenRed:
        case SimHeldGainSensor::kBlue:
        case SimHeldGainSensor::kRed:
        case SimHeldGainSensor::kGreenBlue:
            return true;
        default:
            return false;
    }
}

}  // namespace

// effective_ is copied from the member powerOn_, because the parameter has been moved from by
// then. powerOn_ must therefore stay declared before effective_.
SimHeldGainSensor::SimHeldGainSensor(std::map<std::uint16_t, std::uint16_t> powerOn,
                                     const Traits& traits)
    : SimSensorBase(powerOn), traits_(traits), powerOn_(std::move(powerOn)), effective_(powerOn_) {}

bool SimHeldGainSensor::eightBit(std::uint16_t address) {
    return address == kModeSelect || address == kSoftwareReset || address == kGroupedHold;
}

// One byte to an 8-bit register is stored as that byte; the file below keeps 16-bit words.
SimI2CAck SimHeldGainSensor::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    if (eightBit(reg) && data.size() == 1)
        return SimSensorBase::writeReg(reg, {0x00, data[0]});
    return SimSensorBase::writeReg(reg, data);
}

SimI2CAck SimHeldGainSensor::readReg(std::uint16_t reg, std::size_t length,
                                     std::vector<std::uint8_t>& out) {
    if (!eightBit(reg) || length != 1)
        return SimSensorBase::readReg(reg, length, out);
    std::vector<std::uint8_t> word;
    // Fetches the whole word and passes on its low byte. If the base returns no full word, the
    // byte is 0 and the base's acknowledge still goes back.
    const SimI2CAck ack = SimSensorBase::readReg(reg, 2, word);
    out = {word.size() == 2 ? word[1] : std::uint8_t{0}};
    return ack;
}

void SimHeldGainSensor::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    switch (address) {
        case kSoftwareReset:
            // Restores the registers before the subclass hook runs, and drops the hold and
            // streaming flags after it. gpifStartsServed_ is kept, so a reset does not make an
            // already served bridge start count again.
            if ((value & 1) != 0) {
                resetLocked();
                effective_ = powerOn_;
                held_.clear();
                onSoftwareResetLocked();
                holding_ = false;
                streaming_ = false;
            }
            return;
        case kGroupedHold:
            holding_ = (value & 1) != 0;
            if (!holding_) {
                // Parked values take effect together, under one lock, so no frame can see a new
                // exposure with old gains.
                for (const auto& [reg, held] : held_)
                    effective_[reg] = held;
                held_.clear();
            }
            return;
        case kResetRegister: {
            effective_[address] = value;
            const bool on = (value & kStreamBit) != 0;
            // Writing the register again with the bit still set starts nothing; the bit must go
            // off first. streaming_ is updated before the returns below, so it follows the bit
            // even when no frame is sent.
            const bool starting = on && !streaming_;
            streaming_ = on;
            if (!starting)
                return;
            const SimBridge* bridge = frameBridgeLocked();
            const int starts = bridge != nullptr ? bridge->fifo().gpifStarts : 0;
            // Each start of the bridge's interface gets at most one frame. With 3 starts and 2
            // served, a frame goes out and 3 is recorded; switching the stream off and on again
            // then gives nothing until a fourth start. Without a bridge this check is skipped.
            if (bridge != nullptr && starts <= gpifStartsServed_)
                return;  // the bridge's video interface is not waiting for a frame
            gpifStartsServed_ = starts;
            emitFrameLocked(frameLocked(), frameSecondsLocked());
            return;
        }
        default:
            // The subclass sees the write first; when it returns true, the value reaches neither
            // held_ nor effective_.
            if (onOwnWriteLocked(address, value))
                return;
            if (holding_ && heldByGroup(address))
                held_[address] = value;
            else
                effective_[address] = value;
    }
}

std::uint16_t SimHeldGainSensor::effectiveLocked(std::uint16_t address) const {
    // A register that was never set reads as 0.
    const auto found = effective_.find(address);
    return found == effective_.end() ? 0 : found->second;
}

double SimHeldGainSensor::pixelClockLocked() const {
    const SimBridge* bridge = frameBridgeLocked();
    // The host picks the clock through a bridge GPIO line; without a bridge the slow clock
    // applies.
    return bridge != nullptr && (bridge->gpio().value & traits_.fastClockLine) != 0
               ? traits_.fastClockMHz
               : traits_.slowClockMHz;
}

double SimHeldGainSensor::exposureLocked() const {
    // Lines times clocks per line, divided by the clock in Hz: 1000 lines of 1500 clocks at 75 MHz
    // last 0.02 s. The cast comes first because two 16-bit values multiplied as int could
    // overflow.
    return static_cast<double>(effectiveLocked(kCoarseIntegration)) * effectiveLocked(kLineLength) /
           (pixelClockLocked() * 1e6);
}

// The frame ends after its exposure and the readout of its frame length in lines.
double SimHeldGainSensor::frameSecondsLocked() const {
    const double readout = static_cast<double>(effectiveLocked(kFrameLength)) *
                           effectiveLocked(kLineLength) / (pixelClockLocked() * 1e6);
    return exposureLocked() + readout;
}

SimFrameRequest SimHeldGainSensor::frameLocked() const {
    SimFrameRequest frame;
    frame.width = effectiveLocked(kOutputWidth);
    frame.height = effectiveLocked(kOutputHeight);
    frame.order = traits_.order;
    frame.viewX = static_cast<float>(effectiveLocked(kXStart) - traits_.firstColumn);
    frame.viewY = static_cast<float>(effectiveLocked(kYStart) - traits_.firstRow);
    // The end registers are inclusive, hence the 1: columns 4 to 1283 make 1280. The view is never
    // narrower than the output, which also covers an end set below its start.
    frame.viewWidth = static_cast<float>(
        std::max(effectiveLocked(kXEnd) - effectiveLocked(kXStart) + 1, frame.width));
    frame.viewHeight = static_cast<float>(
        std::max(effectiveLocked(kYEnd) - effectiveLocked(kYStart) + 1, frame.height));
    // Brightness is relative to the reference exposure: 20 ms against a reference of 10 ms, with a
    // gain of 2, scales a site by 4.
    const double exposure = exposureLocked() / traits_.referenceExposureSeconds;
    for (int i = 0; i < 4; ++i)
        frame.siteScale[i] =
            static_cast<float>(exposure * traits_.gainOf(effectiveLocked(traits_.sites[i])));
    return frame;
}

std::uint16_t SimHeldGainSensor::effective(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(address);
}

bool SimHeldGainSensor::streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

bool SimHeldGainSensor::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

int SimHeldGainSensor::outputWidth() const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(kOutputWidth);
}

int SimHeldGainSensor::outputHeight() const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(kOutputHeight);
}

double SimHeldGainSensor::pixelClockMHz() const {
    std::lock_guard lock(mutex_);
    return pixelClockLocked();
}

double SimHeldGainSensor::exposureSeconds() const {
    std::lock_guard lock(mutex_);
    return exposureLocked();
}

double SimHeldGainSensor::channelGain(std::uint16_t gainRegister) const {
    std::lock_guard lock(mutex_);
    return traits_.gainOf(effectiveLocked(gainRegister));
}

}  // namespace sim::camreader
