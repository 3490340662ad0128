// The video presence sensor of device type 5: a 256 x 32 window placed on the strip target by a
// template search, lit by lamps on the bridge's port instead of the light object.
#pragma once

#include <cstdint>

#include "ci/IPort.h"
#include "ri/TargetWindowSensor.h"

namespace ri {

class CSensorZ11 final : public TargetWindowSensor {
public:
    static constexpr int kWindowWidth = 256;
    static constexpr int kWindowHeight = 32;
    // The lamp that lights the target: port 1 under kLampMask.
    static constexpr std::uint8_t kLampMask = 0xF0;
    static constexpr std::uint8_t kLampOff = 0x00;
    static std::uint8_t LampOn(std::uint16_t chipId) { return chipId == 0x1621 ? 0x20 : 0x40; }
    // Where the chip's window starts for a target found at (x, y) of the search frame: 0x96B1
    // searches its SXGA frame and has its own window origin; the others search half-size.
    static ci::TargetOrigin WindowOrigin(std::uint16_t chipId, int x, int y) {
        if (chipId == 0x96B1)
            return {x + 240, y + 16};
        return {2 * x, 2 * y};
    }
    // The search frame, target picture and window origin of a chip; sizes, judgement and band.
    static TargetWindowSpec Spec(std::uint16_t chipId);

    CSensorZ11();
    ~CSensorZ11() override;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    // The sensor has no indicator diode to switch off.
    int SetParameter(int id, void* data) override;

private:
    void switchLamp(bool on);
    int calibrate();
    int cycle();

    IPort* port_ = nullptr;
    TargetWindowSpec spec_;
};

}  // namespace ri
