// The older readers' illumination: the lights controller behind the command channel (CLight),
// or lamps on bridge port pins (CLightZ11 for device type 5, CLightZ14 for device type 12).
#pragma once

#include <cstdint>

#include "ci/ILight.h"
#include "ri/CUsbDevice.h"

class IPort;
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

// Lamps on port 1 of the bridge under a fixed mask; no controller, no diodes.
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
