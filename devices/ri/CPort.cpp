// The older reader's bridge port: binding only.
#include "ri/CPort.h"

#include "ri/CUsbDevice.h"

namespace ri {

int CPort::Initialize(IUsbDevice* usb, const PortInitParams* params) {
    if (usb == nullptr || params == nullptr)
        return kBadArgument;
    usb_ = usb;
    params_ = *params;
    return kOk;
}

int CPort::SetDirection(int, const std::uint32_t*, std::uint32_t) {
    return kOk;
}
int CPort::Read(int, std::uint32_t*) {
    return kOk;
}
int CPort::Write(int, std::uint32_t, std::uint32_t) {
    return kOk;
}
int CPort::WriteRead(int, std::uint32_t, std::uint32_t*, std::uint32_t) {
    return kOk;
}

}  // namespace ri
