// The lights whose LED groups hang directly on the bridge's I/O pins: port D of an FX2 bridge
// or the FX3 GPIO word, written through the reader's port.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ci/ILight.h"

class IUsbDevice;
class IPort;
class IVideoChip;

namespace ci {

// One port write of a light group: (port, value, mask).
struct PortGroup {
    int port = 0;
    std::uint32_t value = 0;
    std::uint32_t mask = 0;
};

// The light of the readers with the port-driven LED groups and, on the newest boards, the two
// diodes on the GPIO word. Its version is the board variant: 0x100, 0x101 (port D pin 4 wired
// back to pin 2) or 0x102 (new bridge firmware). The skip test and codes 1, 2, 3 and 11 read
// their fields without the device lock; everything that reaches the port runs under it.
class CCamLightZ11 final : public ILight {
public:
    static constexpr std::uint16_t kVariantPlain = 0x100;
    static constexpr std::uint16_t kVariantLoopback = 0x101;
    static constexpr std::uint16_t kVariantGpio = 0x102;

    CCamLightZ11() = default;
    ~CCamLightZ11();
    CCamLightZ11(const CCamLightZ11&) = delete;
    CCamLightZ11& operator=(const CCamLightZ11&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    int SetLight(int lightMode, int mask) override;
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;

    int SwitchOff();

private:
    enum class Group { White, WhiteA, WhiteB, Infrared, InfraredA, InfraredB, Group3, Group2, Group1, Off };
    PortGroup group(Group g) const;
    int writeGroup(const PortGroup& g);
    int diodeColor(const DiodeColorParams& p);

    std::atomic<std::recursive_mutex*> m_deviceMutex{nullptr};
    IUsbDevice* m_usb = nullptr;
    std::uint32_t m_abilities = 0;
    std::uint8_t m_diodeCount = 0;
    IPort* m_port = nullptr;
    std::int32_t m_deviceType = 0;
    std::atomic<std::uint16_t> m_variant{0};
    std::atomic<int> m_currentMode{0};
    std::atomic<std::uint8_t> m_currentMask{0};
    std::atomic<std::uint8_t> m_beep{1};
    IVideoChip* m_chip = nullptr;
    int m_diodeColour[2] = {-1, -1};
    std::uint8_t m_diodeMode[2] = {};
};

// The light of the reader with a white and an infrared group on two port pins; its version is
// fixed.
class CCamLightZ14 final : public ILight {
public:
    static constexpr std::uint16_t kVersion = 0xCCCC;

    CCamLightZ14() = default;
    ~CCamLightZ14();
    CCamLightZ14(const CCamLightZ14&) = delete;
    CCamLightZ14& operator=(const CCamLightZ14&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    // The mask is not used.
    int SetLight(int lightMode, int mask) override;
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;

private:
    int writeGroup(std::uint32_t fx3Value, std::uint32_t fx2Value);

    std::atomic<std::recursive_mutex*> m_deviceMutex{nullptr};
    IUsbDevice* m_usb = nullptr;
    IPort* m_port = nullptr;
    std::int32_t m_deviceType = 0;
    std::uint16_t m_version = kVersion;
    std::atomic<int> m_currentMode{0};
    std::atomic<std::uint8_t> m_beep{1};
};

}  // namespace ci
