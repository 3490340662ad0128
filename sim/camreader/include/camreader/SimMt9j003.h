// The ten-megapixel parallel-bus sensor with chip id 0x2C01: its register file with the 8-bit
// control registers, grouped parameter hold, its revision, and the frames it streams.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "camreader/SimHeldGainSensor.h"

namespace sim::camreader {

class SimI2CBus;

// The 8-bit control registers and grouped hold of SimHeldGainSensor. The chip id reads at
// 0x0000 and 0x3000, the revision at 0x31FE. Any other register, the lens-shading ones a device
// memory names included, is accepted and recorded.
// 0x301A with bit 2 set streams (0x10D4 during a frame, 0x10DC during the reset); turning it on
// after the bridge's video interface start (0xB1) puts out one frame of 0x034C x 0x034E pixels,
// even rows green and red, odd rows blue and green. Its exposure is rows (0x3012) x line length
// (0x300C) / pixel clock, the pixel clock 80 MHz while the bridge's GPIO line 0x80000 is high,
// else 40 MHz. Each site's gain is (g + 15) / 20 for the colour gain g its 7-bit code stands
// for (code = (g - 64) & 0x7F, so the driver's 5 is unit gain), times the global bits 12-10
// plus one.
class SimMt9j003 final : public SimHeldGainSensor {
public:
    static constexpr std::uint16_t kId = 0x0510;
    static constexpr std::uint16_t kOldId = 0x0010;
    static constexpr std::uint16_t kChipId = 0x2C01;
    static constexpr std::uint16_t kRevision = 0x0003;
    static constexpr std::uint32_t kFastClockLine = 0x80000;
    // The exposure at which the scene shows its reference levels at unit gain.
    static constexpr double kReferenceExposureSeconds = 0.1;

    explicit SimMt9j003(std::uint16_t revision = kRevision);
};

// Attaches a new model at its id and the id older drivers use.
std::shared_ptr<SimMt9j003> simAttachMt9j003(SimI2CBus& bus,
                                             std::uint16_t revision = SimMt9j003::kRevision);

}  // namespace sim::camreader
