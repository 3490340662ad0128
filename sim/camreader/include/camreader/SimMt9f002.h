// The fourteen-megapixel parallel-bus sensor with chip id 0x2E00 or 0x2E01: its register file
// with the 8-bit control registers, grouped parameter hold, the data port, and the frames it
// streams.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "camreader/SimSensorBase.h"

namespace sim::camreader {

class SimI2CBus;

// 16-bit registers at even addresses, except 0x0100 (mode select), 0x0103 (software reset: 1
// brings every register back to its power-on value) and 0x0104 (grouped hold), which take one
// byte. While 0x0104 is 1 the exposure (0x3012) and the colour gains (0x3056 green of red rows,
// 0x3058 blue, 0x305A red, 0x305C green of blue rows) keep their old effect; its release to 0
// applies them. 0x30EA is a data port into a word memory whose address 0x30E8 gives, the
// address moving on by one word per write. The chip id reads at 0x0000 and 0x3000.
// 0x301A: 0x10DC turns streaming on, 0x10D8 off. Turning it on after the bridge's video
// interface start (0xB1, counted by the bridge) puts out one frame of 0x034C x 0x034E pixels,
// even rows red and green, odd rows green and blue; each start serves one frame. Its exposure
// is rows (0x3012) x line length (0x300C) / pixel clock, the pixel clock 96 MHz while the
// bridge's GPIO line 0x80000 is high, else 48 MHz; each site's gain is its 7-bit code / 63.
class SimMt9f002 final : public SimSensorBase {
public:
    static constexpr std::uint16_t kId = 0x0510;
    static constexpr std::uint16_t kOldId = 0x0010;
    static constexpr std::uint16_t kChipId = 0x2E01;
    static constexpr std::uint32_t kFastClockLine = 0x80000;
    // The exposure at which the scene shows its reference levels at gain code 63.
    static constexpr double kReferenceExposureSeconds = 0.06;

    explicit SimMt9f002(std::uint16_t chipId = kChipId);

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;

    // The value in effect (after a hold's release), which frames follow.
    std::uint16_t effective(std::uint16_t address) const;
    bool streaming() const;
    int outputWidth() const;
    int outputHeight() const;
    double pixelClockMHz() const;
    double exposureSeconds() const;
    double channelGain(std::uint16_t gainRegister) const;
    // The words written through the data port, by word address.
    std::vector<std::uint16_t> dataPortWords(std::uint16_t first, std::size_t count) const;

protected:
    void onWriteLocked(std::uint16_t address, std::uint16_t value) override;

private:
    static bool eightBit(std::uint16_t address);
    std::uint16_t effectiveLocked(std::uint16_t address) const;
    double pixelClockLocked() const;
    double exposureLocked() const;
    SimFrameRequest frameLocked() const;

    const std::map<std::uint16_t, std::uint16_t> powerOn_;
    std::map<std::uint16_t, std::uint16_t> effective_;
    std::map<std::uint16_t, std::uint16_t> held_;
    std::map<std::uint16_t, std::uint16_t> dataPort_;
    bool holding_ = false;
    bool streaming_ = false;
    int gpifStartsServed_ = 0;
};

// Attaches a new model at its id and the id older drivers use.
std::shared_ptr<SimMt9f002> simAttachMt9f002(SimI2CBus& bus,
                                             std::uint16_t chipId = SimMt9f002::kChipId);

}  // namespace sim::camreader
