/*
 * Runs lights that are split between the I2C controller and bits 18 to 24 of port 3. SetLight in
 * CCamLight supplies the retry loop and calls this attemptLight, which for full white, full
 * infrared or a port group first darkens the other side. Port writes need revision 1 or later of
 * family 0x2C; elsewhere portWrite reports success and does nothing.
 */
#include <mutex>

#include "ComponentCommon.h"
#include "ci/CCamLight.h"
#include "ci/IPort.h"

namespace ci {

namespace {

constexpr std::uint32_t kGroupMask = 0x1FC0000;
constexpr std::uint32_t kPortOff = 0x000000;

bool comboAtLeast(std::uint16_t version, std::uint16_t from) {
    return (version >> 8) == (from >> 8) && (version & 0xFF) >= (from & 0xFF);
}

}  // namespace

CCamLightCombo::~CCamLightCombo() {
    // Runs before the base destructor, which then sends the controller's own off command.
    if (deviceMutex() != nullptr)
        portWrite(kPortOff);
}

bool CCamLightCombo::portCapable() const {
    return comboAtLeast(version(), 0x2C01);
}

int CCamLightCombo::portWrite(std::uint32_t value) {
    if (!portCapable())
        return kOk;
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return -11;
    std::lock_guard lock(*mutex);
    return port()->Write(3, value, kGroupMask);
}

int CCamLightCombo::attemptLight(int lightMode, std::uint8_t, bool&) {
    const std::uint16_t v = version();
    const std::uint8_t f = static_cast<std::uint8_t>(v >> 8);
    const bool zeroArgument =
        comboAtLeast(v, 0x2B03) || comboAtLeast(v, 0x2C01) || f == 0x2F || comboAtLeast(v, 0x3101);
    // Where a row has two steps, only the second decides the try.
    switch (lightMode) {
        case 1:
        case 39:
            portWrite(kPortOff);
            return SwitchWhiteLight(zeroArgument ? 0x00 : 0xFF);
        case 2:
        case 27:
            portWrite(kPortOff);
            return SwitchIRLight(zeroArgument || f == 0x32 ? 0x00 : 0xFF);
        case 3:
        case 30:
            SwitchOff();
            return portWrite(0x1800000);
        case 4:
        case 13:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
            SwitchOff();
            // Equals 0x480000 | 0x440000, the values of modes 11 and 12 together.
            return portWrite(0x4C0000);
        case 11:
            SwitchOff();
            return portWrite(0x480000);
        case 12:
            SwitchOff();
            return portWrite(0x440000);
        case 23:
        case 24:
        case 25:
        case 26: {
            // Tested before SwitchOff, so a version without the port keeps its current light.
            if (!portCapable())
                return kOk;
            static constexpr std::uint32_t kGroups[] = {0x840000, 0x880000, 0x900000, 0xA00000};
            SwitchOff();
            // Mode 25 takes index 2, 0x900000, which is bits 23 and 20.
            return portWrite(kGroups[lightMode - 23]);
        }
        case 37:
        case 38:
            if (!portCapable())
                return kOk;
            SwitchOff();
            return SwitchWhiteLight(lightMode == 37 ? 1 : 2);
        default:
            SwitchOff();
            return portWrite(kPortOff);
    }
}

}  // namespace ci
