// The light of the reader whose LED groups hang on an I/O expander, while its diodes, version
// and charge stay on the illumination controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ci/ILight.h"

class IUsbDevice;
class II2C;
class IVideoChip;

namespace ci {

class CCamLightZ13 final : public ILight {
public:
    static constexpr std::uint16_t kControllerId = 0x422;
    static constexpr std::uint16_t kAlternateId = 0xC22;
    static constexpr std::uint16_t kExpanderId = 0x20;

    CCamLightZ13() = default;
    ~CCamLightZ13();
    CCamLightZ13(const CCamLightZ13&) = delete;
    CCamLightZ13& operator=(const CCamLightZ13&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    // The mask is not used.
    int SetLight(int lightMode, int mask) override;
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;

    int DiodeColor(std::uint8_t diode, int colour, std::uint8_t mode);
    // Stops the controller's sensing; moves to the alternate id once when it does not answer.
    int ShutDown();

private:
    int expanderWrite(std::uint8_t reg, std::uint8_t value);
    int controllerWrite(std::uint8_t command, std::uint8_t argument);
    int controllerQuery(std::uint8_t command, std::uint8_t* reply, int length);
    std::uint8_t pattern(int lightMode) const;
    std::uint8_t offPattern() const;

    std::atomic<std::recursive_mutex*> m_deviceMutex{nullptr};
    IUsbDevice* m_usb = nullptr;
    II2C* m_i2c = nullptr;
    IVideoChip* m_chip = nullptr;
    std::int32_t m_deviceType = 0;
    std::uint32_t m_abilities = 0;
    std::uint8_t m_diodeCount = 0;
    std::atomic<std::uint16_t> m_version{0};
    std::atomic<int> m_currentMode{0};
    std::uint8_t m_beep = 1;
    int m_diodeColour[3] = {-1, -1, -1};
    std::uint8_t m_diodeMode[3] = {};
    std::atomic<std::uint16_t> m_controllerId{kControllerId};
    std::uint8_t m_lastCharge = 0xFF;
    std::uint8_t m_lastSecondCharge = 0xFF;
};

}  // namespace ci
