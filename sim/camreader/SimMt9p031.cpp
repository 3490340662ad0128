// The five-megapixel sensor model: synchronised register changes, the pixel clock and snapshots.
#include "camreader/SimMt9p031.h"

#include <algorithm>

#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

constexpr std::uint16_t kRegShutterUpper = 0x08;
constexpr std::uint16_t kRegShutter = 0x09;
constexpr std::uint16_t kRegOutputControl = 0x07;
constexpr std::uint16_t kRegPixelClockControl = 0x0A;
constexpr std::uint16_t kRegRestart = 0x0B;
constexpr std::uint16_t kRegReset = 0x0D;
constexpr std::uint16_t kRegPllControl = 0x10;
constexpr std::uint16_t kRegPllConfig1 = 0x11;
constexpr std::uint16_t kRegPllConfig2 = 0x12;
constexpr std::uint16_t kRegRowAddressMode = 0x22;
constexpr std::uint16_t kRegColumnAddressMode = 0x23;
// While this bit of the output control register is set, most register changes are held back;
// clearing it applies them together.
constexpr std::uint16_t kSynchronise = 0x0001;
constexpr std::uint16_t kChipEnable = 0x0002;
constexpr std::uint16_t kTrigger = 0x0004;
constexpr std::uint16_t kPllInUse = 0x0003;  // powered and selected
constexpr double kExternalClockMHz = 24.0;

// Power-on values of the sensor's registers (those not listed read 0).
std::map<std::uint16_t, std::uint16_t> powerOnValues() {
    // Sizes are stored less one: 0x0A1F means 2592 columns and 0x0797 in register 0x03 means 1944
    // rows.
    return {{0x00, SimMt9p031::kChipId},
            {0x01, 0x0036},
            {0x02, 0x0010},
            {0x03, 0x0797},
            {0x04, 0x0A1F},
            {0x06, 0x0019},
            {0x07, 0x1F82},
            {0x09, 0x0797},
            {0x10, 0x0050},
            {0x11, 0x6404},
            {0x1E, 0x4006},
            {0x20, 0x0040},
            {0x2B, 0x0008},
            {0x2C, 0x0008},
            {0x2D, 0x0008},
            {0x2E, 0x0008}};
}

// Registers whose changes reach the sensor at once even while changes are held.
bool takesEffectAtOnce(std::uint16_t address) {
    switch (address) {
        case kRegOutputControl:
        case kRegPixelClockControl:
        case kRegRestart:
        case kRegReset:
        case kRegPllControl:
        case kRegPllConfig1:
        case kRegPllConfig2:
            return true;
        default:
            return false;
    }
}

}  // namespace

// effective_ holds what the sensor is working with, apart from the base class's registers. The two
// start equal and can differ while changes are held.
SimMt9p031::SimMt9p031() : SimSensorBase(powerOnValues()), effective_(powerOnValues()) {}

std::uint16_t SimMt9p031::effectiveLocked(std::uint16_t address) const {
    const auto found = effective_.find(address);
    return found == effective_.end() ? 0 : found->second;
}

void SimMt9p031::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    if (address == kRegReset) {
        if ((value & 1) != 0) {
            // Reset drops held changes and the trigger state as well, so nothing from before it
            // can take effect later. The snapshot count is kept.
            resetLocked();
            effective_ = powerOnValues();
            held_.clear();
            restart_ = 0;
        }
        // Written again after the reset so that the reset bit stays set until the driver clears
        // it.
        setLocked(kRegReset, value);
        effective_[kRegReset] = value;
        return;
    }
    if (address == kRegOutputControl) {
        // Must be read before the new value is stored, or the release of held changes could not be
        // detected.
        const bool wasHeld = (effectiveLocked(kRegOutputControl) & kSynchronise) != 0;
        effective_[kRegOutputControl] = value;
        if (wasHeld && (value & kSynchronise) == 0) {
            // held_ keeps one value for each register, so only the last write made during the hold
            // takes effect.
            for (const auto& [reg, held] : held_)
                effective_[reg] = held;
            held_.clear();
        }
        return;
    }
    if ((effectiveLocked(kRegOutputControl) & kSynchronise) != 0 && !takesEffectAtOnce(address))
        held_[address] = value;
    else
        effective_[address] = value;
    if (address == kRegRestart) {
        // A snapshot is taken when the trigger bit goes from set to clear: writing 4 and then 0
        // takes one, while writing 4 twice takes none.
        const bool falling = (restart_ & kTrigger) != 0 && (value & kTrigger) == 0;
        restart_ = value;
        if (falling)
            snapshotLocked();
    }
}

void SimMt9p031::snapshotLocked() {
    // Every trigger counts, but a frame is emitted only when the chip is enabled and not in reset.
    snapshots_++;
    const bool enabled = (effectiveLocked(kRegOutputControl) & kChipEnable) != 0;
    if (enabled && (effectiveLocked(kRegReset) & 1) == 0)
        emitFrameLocked(frameLocked());
}

// The colour of each site of a 2x2 cell follows the parity of its row and column on the
// array: even rows green and red, odd rows blue and green.
SimFrameRequest SimMt9p031::frameLocked() const {
    SimFrameRequest frame;
    frame.width = outputWidthLocked();
    frame.height = outputHeightLocked();
    const int rowStart = effectiveLocked(0x01);
    const int columnStart = effectiveLocked(0x02);
    // Parity is taken relative to the first row and column of the array, so moving the window by
    // one row or column changes the colour order, while moving it by two does not.
    const bool oddRow = ((rowStart - kFirstRow) & 1) != 0;
    const bool oddColumn = ((columnStart - kFirstColumn) & 1) != 0;
    frame.order = oddRow ? (oddColumn ? SimBayerOrder::GBRG : SimBayerOrder::BGGR)
                         : (oddColumn ? SimBayerOrder::RGGB : SimBayerOrder::GRBG);
    frame.viewX = static_cast<float>(columnStart - kFirstColumn);
    frame.viewY = static_cast<float>(rowStart - kFirstRow);
    frame.viewWidth = static_cast<float>(effectiveLocked(0x04) + 1);
    frame.viewHeight = static_cast<float>(effectiveLocked(0x03) + 1);
    // Equals 1 at the reference exposure, so siteScale is then the plain channel gain.
    const double exposure = exposureLocked() / kReferenceExposureSeconds;
    // Gain registers by array parity: [even row][even column], ...
    const std::uint16_t gains[2][2] = {{0x2B, 0x2D}, {0x2C, 0x2E}};
    for (int i = 0; i < 4; ++i) {
        // Turns the site's position in the output cell into its parity on the array. With an odd
        // row start and an even column start, site 0 has row 1 and column 0 and uses register
        // 0x2C, which is blue, as BGGR requires.
        const int row = ((i >> 1) + (oddRow ? 1 : 0)) & 1;
        const int column = ((i & 1) + (oddColumn ? 1 : 0)) & 1;
        frame.siteScale[i] =
            static_cast<float>(exposure * gainOf(effectiveLocked(gains[row][column])));
    }
    return frame;
}

int SimMt9p031::outputWidthLocked() const {
    const int skip = effectiveLocked(kRegColumnAddressMode) & 7;
    // Halving and doubling rounds down to an even width, so colour cells stay whole. A 2592 column
    // window gives 2592 pixels with no skip and 1296 with a skip of 1.
    return 2 * ((effectiveLocked(0x04) + 1) / (2 * (skip + 1)));
}

int SimMt9p031::outputHeightLocked() const {
    const int skip = effectiveLocked(kRegRowAddressMode) & 7;
    return 2 * ((effectiveLocked(0x03) + 1) / (2 * (skip + 1)));
}

double SimMt9p031::pixelClockLocked() const {
    double clock = kExternalClockMHz;
    // Both bits are needed; a PLL that is powered but not selected leaves the external clock in
    // use.
    if ((effectiveLocked(kRegPllControl) & kPllInUse) == kPllInUse) {
        const std::uint16_t config = effectiveLocked(kRegPllConfig1);
        const int m = config >> 8;
        const int n = (config & 0x3F) + 1;
        const int p1 = (effectiveLocked(kRegPllConfig2) & 0x1F) + 1;
        // With configuration 0x6404, m is 100 and n is 5; a second register of 4 makes p1 5,
        // giving 24 x 100 / 5 / 5 = 96 MHz. An m of 0 gives a clock of 0, which the callers test
        // before dividing.
        clock = kExternalClockMHz * m / n / p1;
    }
    const int divider = effectiveLocked(kRegPixelClockControl) & 0x7F;
    // A divider of 0 passes the clock through unchanged, while 1 already halves it.
    return divider != 0 ? clock / (2 * divider) : clock;
}

// A row takes its output pixels (two a clock pair) plus the horizontal blank, never less than
// the minimum the binning needs.
double SimMt9p031::rowTimeLocked() const {
    const double clock = pixelClockLocked();
    if (clock <= 0)
        return 0;
    const int rowBin = (effectiveLocked(kRegRowAddressMode) >> 4) & 3;
    const int columnBin = effectiveLocked(kRegColumnAddressMode) & 0x30;
    const int minBlank = 346 * rowBin + (columnBin == 0 ? 450 : columnBin == 0x10 ? 430 : 420);
    const int blank = std::max(effectiveLocked(0x05) + 1, minBlank);
    // At power-on the width is 2592 and the blank 450, so 1296 + 450 = 1746 pairs take 2 x 1746 /
    // 24 = 145.5 microseconds.
    const int pairs = std::max(outputWidthLocked() / 2 + blank, 486 + 346 * rowBin);
    return 2.0 * pairs / clock;
}

// Shutter rows times the row time, less the shutter overhead of 2 x (208 (bin + 1) + 4) pixel
// clocks at no shutter delay.
double SimMt9p031::exposureLocked() const {
    const double clock = pixelClockLocked();
    if (clock <= 0)
        return 0;
    // The two registers form one 32-bit row count, and a count of 0 is treated as one row.
    const std::uint32_t rows = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(effectiveLocked(kRegShutterUpper)) << 16 |
            effectiveLocked(kRegShutter),
        1);
    const int rowBin = (effectiveLocked(kRegRowAddressMode) >> 4) & 3;
    const double overheadUs = 2.0 * (208 * (rowBin + 1) + 4) / clock;
    // Power-on values give 1943 x 145.5 less about 17.7 microseconds, roughly 0.283 seconds. The
    // lower limit of 0 keeps the overhead from making a very short exposure negative.
    return std::max(rows * rowTimeLocked() - overheadUs, 0.0) / 1e6;
}

double SimMt9p031::gainOf(std::uint16_t value) {
    // Bit 6 doubles the analog part, and the high byte adds digital gain in steps of 1/8: 0x0148
    // gives 2 x 1.125 = 2.25, and the power-on value 0x0008 gives 1.
    const double analog = (value & 0x3F) / 8.0 * ((value & 0x40) != 0 ? 2 : 1);
    const double digital = 1 + ((value >> 8) & 0x3F) / 8.0;
    return analog * digital;
}

std::uint16_t SimMt9p031::effective(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    // Returns the value in use, so a write that is still held does not show here until it is
    // released.
    return effectiveLocked(address);
}

int SimMt9p031::outputWidth() const {
    std::lock_guard lock(mutex_);
    return outputWidthLocked();
}

int SimMt9p031::outputHeight() const {
    std::lock_guard lock(mutex_);
    return outputHeightLocked();
}

double SimMt9p031::pixelClockMHz() const {
    std::lock_guard lock(mutex_);
    return pixelClockLocked();
}

double SimMt9p031::rowTimeUs() const {
    std::lock_guard lock(mutex_);
    return rowTimeLocked();
}

double SimMt9p031::exposureSeconds() const {
    std::lock_guard lock(mutex_);
    return exposureLocked();
}

double SimMt9p031::channelGain(std::uint16_t gainRegister) const {
    std::lock_guard lock(mutex_);
    return gainOf(effectiveLocked(gainRegister));
}

int SimMt9p031::snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}

bool SimMt9p031::inReset() const {
    std::lock_guard lock(mutex_);
    return (effectiveLocked(kRegReset) & 1) != 0;
}

std::shared_ptr<SimMt9p031> simAttachMt9p031(SimI2CBus& bus) {
    auto sensor = std::make_shared<SimMt9p031>();
    bus.attach(SimMt9p031::kId, sensor);
    return sensor;
}

}  // namespace sim::camreader
