// The older readers' default illumination: the lights controller behind the command channel.
// Readers of device types 5 and 12 have lamps on bridge port pins instead (CLightZ11.h,
// CLightZ14.h).
#pragma once

#include <cstdint>

#include "ci/ILight.h"
#include "ri/CUsbDevice.h"

class IVideoChip;

namespace ri {

// The controller answers {0xE9, command, argument}; it also drives the indicator diodes and the
// beeper. Every operation runs inside the reader's critical section; before a successful
// Initialize they give -2. Destroying an initialised light switches it off.
class CLight : public ILight {
public:
    CLight() = default;
    virtual ~CLight();
    CLight(const CLight&) = delete;
    CLight& operator=(const CLight&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    int SetLight(int lightMode, int mask) override;
    // Always asks the controller; the version is written even with a non-zero status.
    int GetVersion(std::uint16_t* version, bool refresh) override;
    // 1-10; others -2.
    int ExecuteCommand(int command, void* data) override;

    // Diodes 0 and 1 (-2 above); colour 1-3 or off. Repeating the cached setting sends nothing.
    int DiodeColor(std::uint8_t diode, int colour, std::uint8_t mode);
    // Controller command 0x00: everything off.
    int SwitchOff();
    // Switches off and lets go of the reader's components, so that a reader tearing down can
    // darken its lights while its port and transport still exist; the destructor then does
    // nothing.
    int Uninitialize();

    bool bound() const { return lock_ != nullptr && usb_ != nullptr; }

private:
    int command(std::uint8_t code, std::uint8_t argument);
    int beep();
    int statusByte(std::uint8_t* value);
    bool newLayout() const;
    int setMode128(bool on);

    CriticalSection* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
    IVideoChip* videoChip_ = nullptr;
    int lightMode_ = 0;
    std::uint16_t version_ = 0;
    int deviceType_ = 0;
    std::uint32_t abilities_ = 0;
    std::uint8_t diodeLayout_ = 0;
    bool mode128On_ = false;
    bool mode128Available_ = false;
    bool beepEnabled_ = true;
    int diodeColour_[2] = {-1, -1};
    std::uint8_t diodeMode_[2] = {0, 0};
};

}  // namespace ri
