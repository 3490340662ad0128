// The lamps of device type 12: bridge port pins under mask 0xC0.
#pragma once

#include <cstdint>

#include "ci/ILight.h"
#include "ri/CUsbDevice.h"

class IPort;

namespace ri {

// Lamps on port 1 of the bridge under a fixed mask; no controller, no diodes. Every operation
// runs inside the reader's critical section; before a successful Initialize they give -2.
class CLightZ14 : public ILight {
public:
    static constexpr std::uint32_t kMask = 0xC0;

    CLightZ14() = default;
    virtual ~CLightZ14();
    CLightZ14(const CLightZ14&) = delete;
    CLightZ14& operator=(const CLightZ14&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    int SetLight(int lightMode, int mask) override;
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;
    int SwitchOff();
    int Uninitialize();

    bool bound() const { return lock_ != nullptr && port_ != nullptr; }

private:
    CriticalSection* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
    int lightMode_ = 0;
    IPort* port_ = nullptr;
    int deviceType_ = 0;
    bool beepEnabled_ = true;
};

}  // namespace ri
