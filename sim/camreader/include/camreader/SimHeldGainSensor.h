// What the 16-bit-register parallel-bus sensors with a grouped parameter hold have in common:
// their 8-bit control registers, the hold over exposure and gains, the software reset, and the
// frame a stream start puts out.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "camreader/SimSensorBase.h"

namespace sim::camreader {

// 16-bit registers, except 0x0100 (mode select), 0x0103 (software reset: 1 brings every
// register back to its power-on value) and 0x0104 (grouped hold), which take one byte. While
// 0x0104 is 1 the coarse integration (0x3012) and the gains (0x3056 green of red rows, 0x3058
// blue, 0x305A red, 0x305C green of blue rows) keep their old effect; its release to 0 applies
// them. 0x301A with bit 2 set streams; turning it on after the bridge's video interface start
// (0xB1) puts out one frame of 0x034C x 0x034E pixels. Its exposure is rows (0x3012) x line
// length (0x300C) / pixel clock; the frame ends that long, and its readout of frame length
// (0x300A) lines, after the stream start, on the virtual clock. The sensor's own rules (clocks,
// gain curve, Bayer order, where the window starts) are its Traits.
class SimHeldGainSensor : public SimSensorBase {
public:
    static constexpr std::uint16_t kGreenRed = 0x3056, kBlue = 0x3058, kRed = 0x305A,
                                   kGreenBlue = 0x305C;

    struct Traits {
        double slowClockMHz;
        double fastClockMHz;
        std::uint32_t fastClockLine;  // the bridge GPIO line that selects the fast clock
        // The exposure at which the scene shows its reference levels at unit site scale.
        double referenceExposureSeconds;
        SimBayerOrder order;
        std::uint16_t sites[4];  // the gain register of each Bayer site, in frame order
        int firstColumn;         // where the drivers' window starts on the array
        int firstRow;
        double (*gainOf)(std::uint16_t value);
    };

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;

    // The value in effect (after a hold's release), which frames follow.
    std::uint16_t effective(std::uint16_t address) const;
    bool streaming() const;
    bool holding() const;
    int outputWidth() const;
    int outputHeight() const;
    double pixelClockMHz() const;
    double exposureSeconds() const;
    double channelGain(std::uint16_t gainRegister) const;

protected:
    SimHeldGainSensor(std::map<std::uint16_t, std::uint16_t> powerOn, const Traits& traits);

    void onWriteLocked(std::uint16_t address, std::uint16_t value) final;
    // A sensor's own registers: returns whether it took the write.
    virtual bool onOwnWriteLocked(std::uint16_t, std::uint16_t) { return false; }
    // A sensor's own state the software reset clears.
    virtual void onSoftwareResetLocked() {}

private:
    static bool eightBit(std::uint16_t address);
    std::uint16_t effectiveLocked(std::uint16_t address) const;
    double pixelClockLocked() const;
    double exposureLocked() const;
    double frameSecondsLocked() const;
    SimFrameRequest frameLocked() const;

    const Traits traits_;
    const std::map<std::uint16_t, std::uint16_t> powerOn_;
    std::map<std::uint16_t, std::uint16_t> effective_;
    std::map<std::uint16_t, std::uint16_t> held_;
    bool holding_ = false;
    bool streaming_ = false;
    int gpifStartsServed_ = 0;
};

}  // namespace sim::camreader
