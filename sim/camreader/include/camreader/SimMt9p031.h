// The five-megapixel parallel-bus sensor with chip id 0x1801: its register file, synchronised
// changes, the PLL that gives its pixel clock, and the snapshot its trigger register takes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "camreader/SimSensorBase.h"

namespace sim::camreader {

class SimI2CBus;

// Registers at their power-on values; writing 0x0D = 1 brings them back and holds the sensor in
// reset until 0x0D = 0. 0x07 bit 0 holds every change to the readout (window, binning, blanking,
// shutter, gains, read modes) until it is cleared; bit 1 enables the chip. 0x0B: a 4 followed by
// a value without bit 2 takes one snapshot of the programmed size:
//   width 2 x floor((R4 + 1) / (2 (column skip + 1))), height likewise from R3 and 0x22,
// skip being bits 2-0 and bin bits 5-4 of 0x22/0x23; even rows green and red, odd rows blue and
// green when the window starts on even rows and columns. The exposure is the shutter rows
// (0x08:0x09) times the row time, the row time following the pixel clock: 24 MHz through the
// PLL (0x10 = 0x53 uses it; M = R0x11 >> 8, N = (R0x11 & 0x3F) + 1, P1 = (R0x12 & 0x1F) + 1)
// and divided by 2 x (R0x0A & 0x7F) when that is not 0. Gains: 0x2B green of red rows, 0x2C
// blue, 0x2D red, 0x2E green of blue rows; bits 0-5 analog in eighths, bit 6 doubles it, bits
// 8-13 digital gain 1 + code / 8. The maker's reserved registers (0x29, 0x3E, 0x3F, 0x41, 0x48,
// 0x5F, 0x70-0x7F) are accepted and recorded.
class SimMt9p031 final : public SimSensorBase {
public:
    static constexpr std::uint16_t kId = 0x0448;
    static constexpr std::uint16_t kChipId = 0x1801;
    // The active pixel array and where it starts in row and column addresses.
    static constexpr int kArrayWidth = 2592;
    static constexpr int kArrayHeight = 1944;
    static constexpr int kFirstColumn = 0x10;
    static constexpr int kFirstRow = 0x36;
    // The exposure at which the scene shows its reference levels at unit gain: about what a
    // well-lit document needs at the sensor's middle gains.
    static constexpr double kReferenceExposureSeconds = 0.1;

    SimMt9p031();

    // The value in effect, which frames follow (a synchronised change only after its release).
    std::uint16_t effective(std::uint16_t address) const;
    int outputWidth() const;
    int outputHeight() const;
    double pixelClockMHz() const;
    double rowTimeUs() const;
    double exposureSeconds() const;
    double channelGain(std::uint16_t gainRegister) const;
    // Triggers taken, whether or not a frame could go out (see SimSensorBase::framesPutOut).
    int snapshots() const;
    bool inReset() const;

protected:
    void onWriteLocked(std::uint16_t address, std::uint16_t value) override;

private:
    std::uint16_t effectiveLocked(std::uint16_t address) const;
    int outputWidthLocked() const;
    int outputHeightLocked() const;
    double pixelClockLocked() const;
    double rowTimeLocked() const;
    double exposureLocked() const;
    void snapshotLocked();
    SimFrameRequest frameLocked() const;
    static double gainOf(std::uint16_t value);

    std::map<std::uint16_t, std::uint16_t> effective_;
    std::map<std::uint16_t, std::uint16_t> held_;
    std::uint16_t restart_ = 0;  // last value of 0x0B
    int snapshots_ = 0;
};

// Attaches a new model at its id.
std::shared_ptr<SimMt9p031> simAttachMt9p031(SimI2CBus& bus);

}  // namespace sim::camreader
