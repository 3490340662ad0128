// The lamps of device type 5: bridge port pins under mask 0xF0.
#pragma once

#include <cstdint>

#include "ci/ILight.h"
#include "ri/CUsbDevice.h"

class IPort;

namespace ri {

// Lamps on port 1 of the bridge under a fixed mask; no controller, no diodes. Every operation
// runs inside the reader's critical section; before a successful Initialize they give -2.
class CLightZ11 : public ILight {
public:
    static constexpr std::uint32_t kMask = 0xF0;

    CLightZ11() = default;
    virtual ~CLightZ11();
    CLightZ11(const CLightZ11&) = delete;
    CLightZ11& operator=(const CLightZ11&) = delete;

    // Lamps off (0x40); without continuous output the lamps need 5 s to settle.
    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    // -1 with nothing written for a mode these lamps cannot show.
    int SetLight(int lightMode, int mask) override;
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;
    // Every lamp dark (0x00, not the 0x40 of the off mode).
    int SwitchOff();
    int Uninitialize();

    bool bound() const { return lock_ != nullptr && port_ != nullptr; }

private:
    CriticalSection* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
    int lightMode_ = 0;
    std::uint8_t lastMask_ = 0;
    IPort* port_ = nullptr;
    int deviceType_ = 0;
    bool beepEnabled_ = true;
};

}  // namespace ri
