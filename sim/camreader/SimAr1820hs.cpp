// The simulated 18-megapixel MIPI sensor.
#include "camreader/SimAr1820hs.h"

#include <platform/Time.h>

#include <algorithm>
#include <cmath>

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

// Simulates a sensor whose timing, geometry and gains all come from its register values. Writes
// land in effective_ at once, or wait in held_ while the hold register is set, and the
// calculations read effective_ alone. startFrame checks the streaming bit, spends the frame time,
// builds a request with frameLocked, applies an injected fault and emits the result. Public
// methods take mutex_ and then use the Locked helpers, which expect it to be held already.
constexpr std::uint16_t kHold = 0x0104, kVtPixelDivider = 0x0300, kPrePllDivider = 0x0304,
                        kPllMultiplier = 0x0306, kDataFormat = 0x0112, kOutputWidth = 0x034C,
                        kOutputHeight = 0x034E, kFirstRow = 0x3002, kFirstColumn = 0x3004,
                        kLastRow = 0x3006, kLastColumn = 0x3008, kFrameLength = 0x300A,
                        kLineLength = 0x300C, kCoarseIntegration = 0x3012, kResetRegister = 0x301A,
                        kGreenRed = 0x3056, kBlue = 0x3058, kRed = 0x305A, kGreenBlue = 0x305C,
                        kGlobalGain = 0x305E;
constexpr std::uint16_t kStreamBit = 0x0004;
constexpr std::uint16_t kPacked12 = 0x0C0C;

// These values give a 1:1 full view (4899 - 4 + 1 = 4896 columns, 3687 - 8 + 1 = 3680 rows), a 512
// MHz pixel clock, a 54 ms exposure and a frame of about 72.1 ms. The stream bit is clear in
// 0x0218, so no frames come until it is set.
const std::map<std::uint16_t, std::uint16_t> kPowerOn = {
    {0x0000, SimAr1820hs::kChipId},
    {0x3000, SimAr1820hs::kChipId},
    {kVtPixelDivider, 3},
    {kPrePllDivider, 3},
    {kPllMultiplier, 0x0060},
    {kDataFormat, 0x0808},
    {kOutputWidth, 4896},
    {kOutputHeight, 3680},
    {kFirstRow, 8},
    {kFirstColumn, 4},
    {kLastRow, 3687},
    {kLastColumn, 4899},
    {kFrameLength, 4006},
    {kLineLength, 9216},
    {kCoarseIntegration, 3000},
    {kResetRegister, 0x0218},
    {kGreenRed, 0x2001},
    {kBlue, 0x2001},
    {kRed, 0x2001},
    {kGreenBlue, 0x2001},
    {kGlobalGain, 0x0001},
};

}  // namespace

// Both register sets start from the same table, so the effective values are complete before the
// first write.
SimAr1820hs::SimAr1820hs() : SimSensorBase(kPowerOn), effective_(kPowerOn) {}

void SimAr1820hs::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    // The hold register itself is not copied to effective_. Clearing its low bit applies the
    // waiting writes together under the lock, so a frame cannot see half of a grouped change.
    if (address == kHold) {
        holding_ = (value & 1) != 0;
        if (!holding_) {
            for (const auto& [reg, held] : held_)
                effective_[reg] = held;
            held_.clear();
        }
        return;
    }
    if (holding_)
        held_[address] = value;
    else
        effective_[address] = value;
}

std::uint16_t SimAr1820hs::effectiveLocked(std::uint16_t address) const {
    const auto found = effective_.find(address);
    // A register that was neither in the power-on table nor written reads as 0.
    return found == effective_.end() ? 0 : found->second;
}

double SimAr1820hs::pixelClockLocked() const {
    const double divisor =
        static_cast<double>(effectiveLocked(kPrePllDivider)) * effectiveLocked(kVtPixelDivider);
    // At power-on this is 96 * 24 * 2 / (3 * 3) = 512. A zero divider yields 0 instead of
    // infinity, and the callers test for that before dividing by the clock.
    return divisor == 0 ? 0.0 : effectiveLocked(kPllMultiplier) * 24.0 * 2.0 / divisor;
}

// Bits 0 to 2 are a power of two and bits 3 to 6 add sixteenths. For 0x0013, coarse is 3 and fine
// is 2, so the gain is 4 * 1.125 = 4.5. Coarse 0 and 1 both give a factor of 1.
double SimAr1820hs::globalGainOf(std::uint16_t value) {
    const int coarse = value & 7;
    const int fine = (value >> 3) & 0xF;
    return std::ldexp(1.0, coarse > 0 ? coarse - 1 : 0) * (1.0 + fine / 16.0);
}

SimFrameRequest SimAr1820hs::frameLocked() const {
    SimFrameRequest frame;
    frame.width = effectiveLocked(kOutputWidth);
    frame.height = effectiveLocked(kOutputHeight);
    frame.order = SimBayerOrder::GRBG;
    frame.packed12 = effectiveLocked(kDataFormat) == kPacked12;
    frame.viewX = static_cast<float>(effectiveLocked(kFirstColumn));
    frame.viewY = static_cast<float>(effectiveLocked(kFirstRow));
    // First and last addresses are both inside the view, hence the + 1.
    frame.viewWidth =
        static_cast<float>(effectiveLocked(kLastColumn) - effectiveLocked(kFirstColumn) + 1);
    frame.viewHeight =
        static_cast<float>(effectiveLocked(kLastRow) - effectiveLocked(kFirstRow) + 1);
    const double clock = pixelClockLocked();
    // Worked out here because exposureSeconds would take mutex_, which the caller already holds.
    // Converting the first factor to double keeps the product of two 16-bit registers from
    // overflowing int. A stopped clock gives exposure 0 and so a black scale.
    const double exposure = clock == 0 ? 0.0
                                       : static_cast<double>(effectiveLocked(kCoarseIntegration)) *
                                             effectiveLocked(kLineLength) / (clock * 1e6);
    const double scale =
        exposure / kReferenceExposureSeconds * globalGainOf(effectiveLocked(kGlobalGain));
    // The order follows GRBG, as frame.order states. The low seven bits are dropped, so 0x2001
    // still gives 64 / 64 = 1.0.
    const std::uint16_t sites[4] = {kGreenRed, kRed, kBlue, kGreenBlue};
    for (int i = 0; i < 4; ++i)
        frame.siteScale[i] = static_cast<float>(scale * (effectiveLocked(sites[i]) >> 7) / 64.0);
    return frame;
}

void SimAr1820hs::startFrame() {
    std::lock_guard lock(mutex_);
    // A start while not streaming neither spends time nor uses up a pending fault.
    if ((effectiveLocked(kResetRegister) & kStreamBit) == 0)
        return;
    // Spent before the fault check, so a missing frame still takes its time. The fraction is
    // dropped: 72.1 ms counts as 72.
    if (platform::clock::isVirtual())
        platform::clock::spend(static_cast<std::uint64_t>(frameSecondsLocked() * 1000.0));
    SimFrameRequest frame = frameLocked();
    if (faultCount_ > 0) {
        // Counted down before the kind is examined, so a missing frame uses up one fault just as a
        // short one does.
        --faultCount_;
        if (fault_ == FrameFault::Missing)
            return;
        if (fault_ == FrameFault::Short)
            frame.height /= 2;
    }
    emitFrameLocked(frame);
}

// Replaces any earlier fault and its remaining count. A count of zero or less leaves frames
// unaffected.
void SimAr1820hs::failFrames(FrameFault fault, int count) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    faultCount_ = fault == FrameFault::None ? 0 : count;
}

std::uint16_t SimAr1820hs::effective(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(address);
}

double SimAr1820hs::pixelClockMHz() const {
    std::lock_guard lock(mutex_);
    return pixelClockLocked();
}

double SimAr1820hs::exposureSeconds() const {
    std::lock_guard lock(mutex_);
    const double clock = pixelClockLocked();
    return clock == 0 ? 0.0
                      : static_cast<double>(effectiveLocked(kCoarseIntegration)) *
                            effectiveLocked(kLineLength) / (clock * 1e6);
}

double SimAr1820hs::frameSeconds() const {
    std::lock_guard lock(mutex_);
    return frameSecondsLocked();
}

// An integration longer than the frame stretches the frame to hold it.
double SimAr1820hs::frameSecondsLocked() const {
    const double clock = pixelClockLocked();
    // With 5000 integration lines the frame becomes 5001 lines instead of 4006, about 90.0 ms at
    // the power-on clock. The explicit int is needed because the second argument has been promoted
    // from 16 bits by the + 1.
    const int lines =
        std::max<int>(effectiveLocked(kFrameLength), effectiveLocked(kCoarseIntegration) + 1);
    return clock == 0 ? 0.0
                      : static_cast<double>(lines) * effectiveLocked(kLineLength) / (clock * 1e6);
}

bool SimAr1820hs::streaming() const {
    std::lock_guard lock(mutex_);
    return (effectiveLocked(kResetRegister) & kStreamBit) != 0;
}

std::shared_ptr<SimAr1820hs> simAttachAr1820hs(SimI2CBus& bus) {
    auto sensor = std::make_shared<SimAr1820hs>();
    bus.attach(SimAr1820hs::kId, sensor);
    // The old id leads to the same model, so registers written through one id are seen through the
    // other.
    bus.alias(SimAr1820hs::kOldId, SimAr1820hs::kId);
    return sensor;
}

void simConnectFrameStart(SimBridge& bridge, const std::shared_ptr<SimAr1820hs>& sensor) {
    std::weak_ptr<SimAr1820hs> weak = sensor;
    // The weak pointer lets the sensor be destroyed while the bridge lives on; later requests then
    // get an empty successful reply.
    bridge.onRequest(0xB1, [weak](const SimVendorRequest&) {
        if (auto model = weak.lock())
            model->startFrame();
        return SimVendorReply{};
    });
}

}  // namespace sim::camreader
