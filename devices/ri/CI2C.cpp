// The older reader's I2C access: binding only.
#include "ri/CI2C.h"

#include "ri/CUsbDevice.h"

namespace ri {

int CI2C::Initialize(IUsbDevice* usb) {
    if (usb == nullptr)
        return kBadArgument;
    usb_ = usb;
    return kOk;
}

int CI2C::WriteReg(int, int, const std::uint8_t*, int) {
    return kOk;
}
int CI2C::Write(int, const std::uint8_t*, int) {
    return kOk;
}
int CI2C::ReadReg(int, int, std::uint8_t*, int) {
    return kOk;
}
int CI2C::Read(int, std::uint8_t*, int) {
    return kOk;
}
int CI2C::WriteRaw(unsigned, const std::uint8_t*) {
    return kOk;
}
int CI2C::ExecuteCommand(int, const std::uint8_t*, int, std::uint8_t*, int) {
    return kOk;
}

}  // namespace ri
