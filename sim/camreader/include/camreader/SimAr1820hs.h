// The 18-megapixel MIPI sensor with chip id 0x0050: its register file, the grouped-parameter
// hold, and the frames the bridge's frame-start request makes it put out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "camreader/SimSensorBase.h"

namespace sim::camreader {

class SimBridge;
class SimI2CBus;

// Registers at their power-on values (chip id 0x0050 at 0x0000 and 0x3000). 0x0104 (one byte)
// = 1 holds the writes that follow until it is 0 again. 0x301A bit 2 streams. Each frame start
// (the bridge's 0xB1) while streaming puts out one frame as programmed:
//   size 0x034C x 0x034E, viewing columns 0x3004-0x3008 and rows 0x3002-0x3006 of the array;
//   format 0x0112: 0x0C0C packed RAW12, anything else RAW8;
//   GRBG order, each site scaled by the exposure (0x3012 lines of 0x300C pixel clocks at the
//   PLL's rate 24 MHz x 2 x 0x0306 / 0x0304 / 0x0300) over kReferenceExposureSeconds, by the
//   global gain 0x305E (2^(bits 0-2 - 1) x (1 + bits 3-6 / 16)) and by the site's colour gain
//   (0x3056 green of red rows, 0x305A red, 0x3058 blue, 0x305C green of blue rows; bits 7-15
//   in 64ths).
// In virtual time a frame also moves the clock on by its frame time (0x300A lines of 0x300C
// clocks, or more when the integration is longer), as a real frame takes that long to arrive.
class SimAr1820hs final : public SimSensorBase {
public:
    static constexpr std::uint16_t kId = 0x0537;
    static constexpr std::uint16_t kOldId = 0x0037;
    static constexpr std::uint16_t kChipId = 0x0050;
    static constexpr int kArrayWidth = 4912;
    static constexpr int kArrayHeight = 3684;
    static constexpr double kReferenceExposureSeconds = 0.054;

    // What the next frames do instead of arriving whole.
    enum class FrameFault { None, Short, Missing };

    SimAr1820hs();

    // The bridge's frame-start request; the bridge handler calls it.
    void startFrame();
    // The next count frames end short (half their bytes) or never come.
    void failFrames(FrameFault fault, int count);

    // The value in effect (after a hold's release), which frames follow.
    std::uint16_t effective(std::uint16_t address) const;
    double pixelClockMHz() const;
    double exposureSeconds() const;
    double frameSeconds() const;
    bool streaming() const;

protected:
    void onWriteLocked(std::uint16_t address, std::uint16_t value) override;

private:
    std::uint16_t effectiveLocked(std::uint16_t address) const;
    double pixelClockLocked() const;
    double frameSecondsLocked() const;
    SimFrameRequest frameLocked() const;
    static double globalGainOf(std::uint16_t value);

    std::map<std::uint16_t, std::uint16_t> effective_;
    std::map<std::uint16_t, std::uint16_t> held_;
    bool holding_ = false;
    FrameFault fault_ = FrameFault::None;
    int faultCount_ = 0;
};

// Attaches a new model at its id and the id older drivers use.
std::shared_ptr<SimAr1820hs> simAttachAr1820hs(SimI2CBus& bus);
// Makes the bridge's frame-start request (0xB1) start the model's frames; the handler takes the
// request over, so the bridge's own count of frame starts stays still. The bridge keeps only a
// weak reference.
void simConnectFrameStart(SimBridge& bridge, const std::shared_ptr<SimAr1820hs>& sensor);

}  // namespace sim::camreader
