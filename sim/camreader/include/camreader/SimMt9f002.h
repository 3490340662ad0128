// The fourteen-megapixel parallel-bus sensor with chip id 0x2E00 or 0x2E01: its register file
// with the 8-bit control registers, grouped parameter hold, the data port, and the frames it
// streams.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "camreader/SimHeldGainSensor.h"

namespace sim::camreader {

class SimI2CBus;

// 16-bit registers at even addresses, with the 8-bit control registers and grouped hold of
// SimHeldGainSensor. 0x30EA is a data port into a word memory whose address 0x30E8 gives, the
// address moving on by one word per write. The chip id reads at 0x0000 and 0x3000.
// 0x301A: 0x10DC turns streaming on, 0x10D8 off. Turning it on after the bridge's video
// interface start (0xB1, counted by the bridge) puts out one frame of 0x034C x 0x034E pixels,
// even rows red and green, odd rows green and blue; each start serves one frame. Its exposure
// is rows (0x3012) x line length (0x300C) / pixel clock, the pixel clock 96 MHz while the
// bridge's GPIO line 0x80000 is high, else 48 MHz; each site's gain is its 7-bit code / 63.
class SimMt9f002 final : public SimHeldGainSensor {
public:
    static constexpr std::uint16_t kId = 0x0510;
    static constexpr std::uint16_t kOldId = 0x0010;
    static constexpr std::uint16_t kChipId = 0x2E01;
    static constexpr std::uint32_t kFastClockLine = 0x80000;
    // The exposure at which the scene shows its reference levels at gain code 63.
    static constexpr double kReferenceExposureSeconds = 0.06;

    explicit SimMt9f002(std::uint16_t chipId = kChipId);

    // The words written through the data port, by word address.
    std::vector<std::uint16_t> dataPortWords(std::uint16_t first, std::size_t count) const;

protected:
    bool onOwnWriteLocked(std::uint16_t address, std::uint16_t value) override;
    void onSoftwareResetLocked() override { dataPort_.clear(); }

private:
    std::map<std::uint16_t, std::uint16_t> dataPort_;
};

// Attaches a new model at its id and the id older drivers use.
std::shared_ptr<SimMt9f002> simAttachMt9f002(SimI2CBus& bus,
                                             std::uint16_t chipId = SimMt9f002::kChipId);

}  // namespace sim::camreader
