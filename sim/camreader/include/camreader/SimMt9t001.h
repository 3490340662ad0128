// The three-megapixel parallel-bus sensor with chip id 0x1621: its register file, the output
// control's standby, run and hold, and the frames its restart register starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "camreader/SimSensorBase.h"

namespace sim::camreader {

class SimI2CBus;

// Registers at their power-on values; writing 0x0D = 1 brings them back. 0x07 (output control):
// 0 standby, no frames; 2 running; 3 running with changes held, taking effect at release.
// 0x0B = 1 starts a frame of the programmed size:
//   width (R4 + 1) / ((R0x23 & 7) + 1), height (R3 + 1) / ((R0x22 & 7) + 1),
// in GRBG order (even rows green and red, odd rows blue and green), scaled per channel by the
// exposure (shutter rows R8:R9 times the row time at the pixel clock R0x0A selects) and by the
// gains 0x2B (green of red rows), 0x2C (blue), 0x2D (red), 0x2E (green of blue rows): bits 0-5
// analog gain in eighths, bit 6 doubles it, bits 8-13 digital gain 1 + code / 8.
class SimMt9t001 final : public SimSensorBase {
public:
    static constexpr std::uint16_t kId = 0x045D;
    static constexpr std::uint16_t kOldId = 0x005D;
    static constexpr std::uint16_t kChipId = 0x1621;
    static constexpr int kArrayWidth = 2048;
    static constexpr int kArrayHeight = 1536;
    // The exposure at which the scene shows its reference levels at unit gain.
    static constexpr double kReferenceExposureSeconds = 0.3;

    SimMt9t001();

    // The value in effect (after a hold's release), which frames follow.
    std::uint16_t effective(std::uint16_t address) const;
    int outputWidth() const;
    int outputHeight() const;
    double exposureSeconds() const;
    double channelGain(std::uint16_t gainRegister) const;
    // The frame the registers in effect describe: size, view, exposure and gains.
    SimFrameRequest frameRequest() const;

protected:
    void onWriteLocked(std::uint16_t address, std::uint16_t value) override;

private:
    std::uint16_t effectiveLocked(std::uint16_t address) const;
    SimFrameRequest frameLocked() const;
    double exposureLocked() const;
    static double gainOf(std::uint16_t value);

    std::map<std::uint16_t, std::uint16_t> effective_;
    std::map<std::uint16_t, std::uint16_t> held_;
};

// Attaches a new model at its id and the id older drivers use.
std::shared_ptr<SimMt9t001> simAttachMt9t001(SimI2CBus& bus);

}  // namespace sim::camreader
