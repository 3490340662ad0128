// The simulated three-megapixel parallel-bus sensor.
#include "camreader/SimMt9t001.h"

#include <algorithm>

#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

// Decides when a register write takes effect and turns the effective registers into a frame. The
// base class stores each written value and then calls onWriteLocked, which puts it into
// effective_, or into held_ while output control is on hold. Exposure, gain and window come from
// effective_ alone, so they can differ from what a register read returns. A restart write outside
// standby emits one frame from those values. The public getters lock mutex_ first; the Locked
// helpers expect it to be held.
constexpr std::uint16_t kRowStart = 0x01, kColumnStart = 0x02, kRowSize = 0x03, kColumnSize = 0x04,
                        kHorizontalBlank = 0x05, kOutputControl = 0x07, kShutterUpper = 0x08,
                        kShutterLower = 0x09, kPixelClock = 0x0A, kRestart = 0x0B, kReset = 0x0D,
                        kRowMode = 0x22, kColumnMode = 0x23, kGreenRed = 0x2B, kBlue = 0x2C,
                        kRed = 0x2D, kGreenBlue = 0x2E;
constexpr std::uint16_t kStandby = 0, kHold = 3;
// Where the driver's full window starts on the array.
constexpr int kFirstRow = 20, kFirstColumn = 32;

// Starting values of both the register file and effective_; a register missing here counts as 0.
// Sizes are stored minus one, so 0x05FF means 1536 rows and 0x07FF means 2048 columns.
const std::map<std::uint16_t, std::uint16_t> kPowerOn = {
    {0x00, SimMt9t001::kChipId},
    {kRowStart, 0x0014},
    {kColumnStart, 0x0020},
    {kRowSize, 0x05FF},
    {kColumnSize, 0x07FF},
    {kHorizontalBlank, 0x008E},
    {0x06, 0x0019},
    {kOutputControl, 0x0002},
    {kShutterLower, 0x0619},
    {0x1E, 0x8040},
    {kGreenRed, 0x0008},
    {kBlue, 0x0008},
    {kRed, 0x0008},
    {kGreenBlue, 0x0008},
};

}  // namespace

SimMt9t001::SimMt9t001() : SimSensorBase(kPowerOn), effective_(kPowerOn) {}

void SimMt9t001::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    switch (address) {
        case kReset:
            if ((value & 1) != 0) {
                resetLocked();
                // Written again after the reset so that the register still reads back the value
                // just sent.
                setLocked(kReset, value);
                effective_ = kPowerOn;
                held_.clear();
            }
            return;
        case kOutputControl:
            effective_[kOutputControl] = value;
            // Output control itself bypasses held_, or a hold could never end. Leaving the hold,
            // even for standby, applies all held values together; a second hold write keeps
            // collecting.
            if (value != kHold) {
                for (const auto& [reg, held] : held_)
                    effective_[reg] = held;
                held_.clear();
            }
            return;
        case kRestart:
            // During a hold the frame still uses the values from before it.
            if ((value & 1) != 0 && effectiveLocked(kOutputControl) != kStandby)
                emitFrameLocked(frameLocked());
            return;
        default:
            if (effectiveLocked(kOutputControl) == kHold)
                held_[address] = value;
            else
                effective_[address] = value;
    }
}

std::uint16_t SimMt9t001::effectiveLocked(std::uint16_t address) const {
    const auto found = effective_.find(address);
    return found == effective_.end() ? 0 : found->second;
}

// The row time follows the sensor's readout: the row's pixels, the blanking, and an overhead
// that grows with binning.
double SimMt9t001::exposureLocked() const {
    const int rowMode = effectiveLocked(kRowMode) & 0x30;
    const int columnMode = effectiveLocked(kColumnMode) & 0x30;
    const int overhead = rowMode == 0 ? 331 : (rowMode == 0x10 ? 673 : 999);
    const int columnOffset = columnMode == 0 ? 38 : (columnMode == 0x10 ? 22 : 14);
    const int width = (effectiveLocked(kColumnSize) + 1) / ((effectiveLocked(kColumnMode) & 7) + 1);
    // With the power-on values this is 2048 + 142 + 38 + 331 = 2559 clocks a row, and 1561 shutter
    // rows at 48 MHz give about 83.2 ms.
    const int rowTime =
        std::max(width + effectiveLocked(kHorizontalBlank) + columnOffset + overhead, overhead);
    const int divider =
        effectiveLocked(kPixelClock) == 1 ? 2 : (effectiveLocked(kPixelClock) == 2 ? 4 : 1);
    const double clock = 48e6 / divider;
    const double rows = static_cast<double>((std::uint32_t{effectiveLocked(kShutterUpper)} << 16) |
                                            effectiveLocked(kShutterLower));
    return rows * rowTime / clock;
}

double SimMt9t001::gainOf(std::uint16_t value) {
    // 0x0008 gives 1.0. 0x0148 gives 1.0 doubled by bit 6, times a digital 1.125, so 2.25.
    const double analog = (value & 0x3F) / 8.0 * ((value & 0x40) != 0 ? 2.0 : 1.0);
    const double digital = 1.0 + ((value >> 8) & 0x3F) / 8.0;
    return analog * digital;
}

SimFrameRequest SimMt9t001::frameLocked() const {
    SimFrameRequest frame;
    const int rowSkip = (effectiveLocked(kRowMode) & 7) + 1;
    const int columnSkip = (effectiveLocked(kColumnMode) & 7) + 1;
    // The division drops a remainder, and the view is built back from the result: 2048 columns at
    // a skip of 3 give 682 pixels covering 2046 columns.
    frame.width = (effectiveLocked(kColumnSize) + 1) / columnSkip;
    frame.height = (effectiveLocked(kRowSize) + 1) / rowSkip;
    frame.order = SimBayerOrder::GRBG;
    frame.viewX = static_cast<float>(effectiveLocked(kColumnStart) - kFirstColumn);
    frame.viewY = static_cast<float>(effectiveLocked(kRowStart) - kFirstRow);
    frame.viewWidth = static_cast<float>(frame.width * columnSkip);
    frame.viewHeight = static_cast<float>(frame.height * rowSkip);
    const double exposure = exposureLocked() / kReferenceExposureSeconds;
    // The order follows the GRBG tile, left to right and top to bottom, because siteScale is
    // indexed by row parity times two plus column parity.
    const std::uint16_t sites[4] = {kGreenRed, kRed, kBlue, kGreenBlue};
    for (int i = 0; i < 4; ++i)
        frame.siteScale[i] = static_cast<float>(exposure * gainOf(effectiveLocked(sites[i])));
    return frame;
}

std::uint16_t SimMt9t001::effective(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(address);
}

int SimMt9t001::outputWidth() const {
    std::lock_guard lock(mutex_);
    return frameLocked().width;
}

int SimMt9t001::outputHeight() const {
    std::lock_guard lock(mutex_);
    return frameLocked().height;
}

SimFrameRequest SimMt9t001::frameRequest() const {
    std::lock_guard lock(mutex_);
    return frameLocked();
}

double SimMt9t001::exposureSeconds() const {
    std::lock_guard lock(mutex_);
    return exposureLocked();
}

double SimMt9t001::channelGain(std::uint16_t gainRegister) const {
    std::lock_guard lock(mutex_);
    return gainOf(effectiveLocked(gainRegister));
}

std::shared_ptr<SimMt9t001> simAttachMt9t001(SimI2CBus& bus) {
    auto sensor = std::make_shared<SimMt9t001>();
    bus.attach(SimMt9t001::kId, sensor);
    bus.alias(SimMt9t001::kOldId, SimMt9t001::kId);
    return sensor;
}

}  // namespace sim::camreader
