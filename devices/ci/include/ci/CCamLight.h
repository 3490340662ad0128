// The illumination controller light of the camera readers, and the light that adds the
// bridge's GPIO groups to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ci/ILight.h"

class IUsbDevice;
class II2C;
class IPort;
class IVideoChip;

namespace ci {

// Turns light modes into controller commands by the controller's firmware version. The skip
// test of SetLight and the cached answer of GetVersion read their fields without the device
// lock; everything else runs under it.
class CCamLight : public ILight {
public:
    static constexpr std::uint16_t kControllerId = 0x422;
    static constexpr std::uint16_t kAlternateId = 0xC22;
    static constexpr std::uint16_t kBootLoaderId = 0x423;
    // Family corrections GetVersion makes on device type 1 before it gives up.
    static constexpr int kMaxFamilyCorrections = 3;

    CCamLight() = default;
    virtual ~CCamLight();
    CCamLight(const CCamLight&) = delete;
    CCamLight& operator=(const CCamLight&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    int SetLight(int lightMode, int mask) override;
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;

    // One command each, under the device lock; the write's result.
    int SwitchOff();
    int SwitchWhiteLight(std::uint8_t mask);
    int SwitchIRLight(std::uint8_t mask);
    int SwitchLight02(std::uint8_t value);
    int SwitchLight03(std::uint8_t value);
    int SwitchLight0F(std::uint8_t mask);
    int SwitchLight08(std::uint8_t value);
    int SwitchExCharge(std::uint8_t enable);
    int SetFamily(std::uint8_t value);
    int SwitchKeyboardLight(std::uint8_t value);
    int SwitchExternalLight(std::uint8_t value);
    int SetPowerLimit(std::uint8_t value);
    int GetPowerLimit(bool* value);
    int GetChargeState(std::uint8_t* charge, std::uint8_t* flag);
    // Move to the alternate id and repeat once when the controller does not answer.
    int SwitchOn();
    int StopSens();
    int DiodeColor(std::uint8_t diode, int colour, std::uint8_t mode);

    std::uint16_t controllerId() const { return m_deviceId.load(); }

protected:
    // One try of a light switch, under the device lock. stamp starts true; clearing it keeps
    // this try's moment from the video chip.
    virtual int attemptLight(int lightMode, std::uint8_t mask, bool& stamp);
    // "<class>::SetLight:" of the loop's log lines; the base logs its skip line apart.
    virtual const char* setLightPrefix() const { return "CLight::SetLight:"; }
    virtual const char* skipPrefix() const { return "SetLight::SetLight:"; }

    int sendCommand(std::uint8_t command, std::uint8_t argument);
    int query(std::uint8_t command, std::uint8_t* reply, int length);
    int sendWithFailover(std::uint8_t command, const char* name);
    std::recursive_mutex* deviceMutex() const { return m_deviceMutex.load(); }
    std::uint16_t version() const { return m_version.load(); }
    IPort* port() const { return m_port; }

private:
    int chargeCommand(std::uint8_t* data);
    int beepCommand();

    std::atomic<std::recursive_mutex*> m_deviceMutex{nullptr};
    IUsbDevice* m_usb = nullptr;
    II2C* m_i2c = nullptr;
    IVideoChip* m_chip = nullptr;
    std::int32_t m_deviceType = 0;
    IPort* m_port = nullptr;
    std::uint32_t m_abilities = 0;
    std::uint8_t m_diodeCount = 0;
    std::atomic<std::uint16_t> m_version{0};
    std::uint8_t m_filterState = 0;
    std::atomic<int> m_currentMode{0};
    std::uint8_t m_filterFitted = 0;
    std::atomic<std::uint8_t> m_beep{1};
    int m_diodeColour[4] = {-1, -1, -1, -1};
    std::uint8_t m_diodeMode[4] = {};
    std::atomic<std::uint16_t> m_deviceId{kControllerId};
    std::uint8_t m_retryCount = 0;
};

// Diode count from the ability bits, as every light derives it.
std::uint8_t diodeCountFromAbilities(std::uint32_t abilities);

// The controller command of a light mode: whether one is sent, and which.
struct LightCommand {
    bool send = false;
    std::uint8_t command = 0;
    std::uint8_t argument = 0;
};
// Light modes other than the filter's (128) on a controller version and device type.
LightCommand lightModeCommand(std::uint16_t version, std::int32_t deviceType, int lightMode,
                              std::uint8_t mask);

// The controller's white and infrared groups plus other groups on the bridge's GPIO word,
// which it drives on controllers 0x2C01 and later of family 0x2C.
class CCamLightCombo final : public CCamLight {
public:
    CCamLightCombo() = default;
    ~CCamLightCombo() override;

protected:
    int attemptLight(int lightMode, std::uint8_t mask, bool& stamp) override;
    const char* setLightPrefix() const override { return "CCamLightCombo::SetLight:"; }
    const char* skipPrefix() const override { return "CCamLightCombo::SetLight:"; }

private:
    bool portCapable() const;
    int portWrite(std::uint32_t value);
};

}  // namespace ci
