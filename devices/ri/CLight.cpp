// The older readers' lights: binding, version and all off.
#include "ri/CLight.h"

#include <mutex>

#include "ri/CommandChannel.h"

namespace ri {

int CLight::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    if (params == nullptr || !binding_.bind(reader))
        return kBadArgument;
    params_ = *params;
    return kOk;
}

int CLight::SetLight(int lightMode, int mask) {
    if (!binding_.bound())
        return kBadArgument;
    if (lightMode != 0 || mask != 0)
        return kOk;
    std::lock_guard lock(*binding_.lock);
    const std::uint8_t command[3] = {0xE9, 0x00, 0x00};
    std::uint8_t reply[2] = {};
    return Exchange(binding_.usb, command, sizeof command, reply, sizeof reply);
}

int CLight::GetVersion(std::uint16_t* version, bool) {
    if (version == nullptr || !binding_.bound())
        return kBadArgument;
    *version = 0;
    std::lock_guard lock(*binding_.lock);
    const std::uint8_t command[1] = {0xEF};
    std::uint8_t reply[4] = {};
    if (const int r = Exchange(binding_.usb, command, sizeof command, reply, sizeof reply); r != 0)
        return r;
    *version = static_cast<std::uint16_t>(reply[2] | (reply[3] << 8));
    return kOk;
}

int CLight::ExecuteCommand(int, void*) {
    return kOk;
}

}  // namespace ri
