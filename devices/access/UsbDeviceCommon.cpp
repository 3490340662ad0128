// The camera transport: open, close, numbered information and re-initialisation.
#include "access/UsbDeviceCommon.h"

#include <cstring>
#include <string>

#include "access/RegistryValues.h"
#include "logging/Log.h"

namespace hwdevicetvk {
namespace {

namespace res = devices::access::result;

// The processor's vendor text as its identification registers give it (EBX, EDX, ECX); the
// register-order form (EBX, ECX, EDX) of the AMD text counts as well.
bool isAmdProcessor() {
    // Leaf 0 fills info in the order EAX, EBX, ECX, EDX, hence the indices 1, 3, 2 below. The
    // thirteenth, zeroed byte of text ends the string after the twelve copied ones.
    int info[4] = {};
    __cpuid(info, 0);
    char text[13] = {};
    std::memcpy(text, &info[1], 4);
    std::memcpy(text + 4, &info[3], 4);
    std::memcpy(text + 8, &info[2], 4);
    const std::string vendor(text);
    return vendor == "AuthenticAMD" || vendor == "AuthcAMDenti";
}

// Both ends are inclusive: 0xE200 and 0xE3FF match, 0xE400 does not.
bool isFx3Product(std::uint16_t productId) {
    return productId >= 0xE200 && productId <= 0xE3FF;
}

}  // namespace

// Holds deviceLock_ while GetBridgeVersion takes it again on the same thread, so the mutex has to
// be recursive. Fields are filled step by step, and a failing step returns its code with the later
// fields untouched.
int UsbDeviceCommon::Open(const char* devicePath, int manage) {
    std::lock_guard lock(deviceLock_);
    amdCpu_ = isAmdProcessor();
    manage_ = manage != 0;
    watchdogOff_ = ReadUseWatchDogTimer();
    DriverOpenInfo info;
    if (const int r = core_.Open(devicePath, &info, manage_); r != 0)
        return r;
    blockSize_ = IsWindowsVersion6OrGreater(1) ? 4096 : 1024;
    usb3Flag_ = info.connectionMode == 3;
    // Read into a local first, so bridgeMode_ changes only when the whole reply has arrived.
    std::uint8_t mode = 0;
    if (!readWhole(0xB4, 0, 0, nullptr, 0, &mode, 1))
        return res::kRequestFailed;
    bridgeMode_ = mode;
    if (const int r = GetBridgeVersion(&bridgeVersion_); r != 0)
        return r;
    // The low byte is masked off: 0x3300 to 0x33FF count as new firmware, 0x3400 does not.
    newFirmware_ = (bridgeVersion_ & 0xFF00) == 0x3300;
    productId_ = info.productId;
    caps0_ = info.caps0;
    caps1_ = info.caps1;
    caps2_ = info.caps2;
    caps3_ = info.caps3;
    caps4_ = info.caps4;
    caps6_ = info.caps6;
    caps7_ = info.caps7;
    isFX3_ = isFx3Product(productId_);
    return res::kOk;
}

// The fields are reset whatever core_.Close returns, and that result is passed on at the end. With
// manage_ false, a later ReInit returns kOk without touching the device. interfaceMode_ is not
// reset, so the last chosen mode survives.
int UsbDeviceCommon::Close() {
    std::lock_guard lock(deviceLock_);
    const int r = core_.Close();
    manage_ = false;
    watchdogOff_ = true;
    productId_ = 0;
    bridgeVersion_ = 0;
    usb3Flag_ = false;
    amdCpu_ = false;
    isFX3_ = false;
    newFirmware_ = false;
    bridgeMode_ = 0;
    return r;
}

int UsbDeviceCommon::GetBridgeVersion(std::uint16_t* version) {
    if (version == nullptr)
        return res::kBadArgument;
    std::lock_guard lock(deviceLock_);
    // The low byte comes first: a reply of 08 33 becomes 0x3308. On a failed request *version
    // keeps its old value.
    std::uint8_t reply[2] = {};
    if (!readWhole(0xA8, 0, 0, nullptr, 0, reply, sizeof reply))
        return res::kRequestFailed;
    *version = static_cast<std::uint16_t>(reply[0] | (reply[1] << 8));
    return res::kOk;
}

// The id decides how much out must hold: six bytes for 1, four for 4, 8 and 12, two for 2 and 3,
// one for 5, 6, 9, 10, 11 and 13. For 7 it is a request structure.
int UsbDeviceCommon::GetInfo(std::int32_t id, void* out) {
    if (out == nullptr || id < 1 || id > 13)
        return res::kBadArgument;
    std::lock_guard lock(deviceLock_);
    auto* byte = static_cast<std::uint8_t*>(out);
    switch (id) {
        case 1: {
            const DriverVersion& v = core_.driverVersion();
            const std::uint16_t words[3] = {v.major, v.minor, v.build};
            std::memcpy(out, words, sizeof words);
            return res::kOk;
        }
        case 2:
            *static_cast<std::uint16_t*>(out) = productId_;
            return res::kOk;
        // Asks the device again instead of returning the bridgeVersion_ stored by Open.
        case 3:
            return GetBridgeVersion(static_cast<std::uint16_t*>(out));
        case 4:
            return core_.CountDevices(static_cast<std::int32_t*>(out));
        case 5:
            *byte = usb3Flag_ ? 1 : 0;
            return res::kOk;
        case 6:
            *byte = bridgeMode_;
            return res::kOk;
        // Here out carries input: the caller must have set text and length before the call.
        case 7: {
            const auto* request = static_cast<const DeviceDescriptionRequest*>(out);
            return core_.GetDeviceDescription(request->text, request->length);
        }
        case 8: {
            auto* words = static_cast<std::uint16_t*>(out);
            // Cleared first, so a product outside the FX3 range gets two zeros with kOk, and the
            // error returns below leave zeros too.
            words[0] = words[1] = 0;
            if (!isFX3_)
                return res::kOk;
            if (!caps0_)
                return res::kDriverTooOld;
            std::uint8_t b[4] = {};
            if (!readWhole(0xB9, 0, 0, nullptr, 0, b, sizeof b))
                return res::kRequestFailed;
            // The high byte comes first, the reverse of GetBridgeVersion: bytes 01 02 give 258.
            words[0] = static_cast<std::uint16_t>(b[0] * 256 + b[1]);
            words[1] = static_cast<std::uint16_t>(b[2] * 256 + b[3]);
            return res::kOk;
        }
        case 9: {
            // Without both conditions the answer is the fixed 0x20 and no request is sent.
            if (!(isFX3_ && caps2_)) {
                *byte = 0x20;
                return res::kOk;
            }
            if (!readWhole(0xA3, 0, 0, nullptr, 0, byte, 1))
                return res::kRequestFailed;
            return res::kOk;
        }
        case 10:
            *byte = amdCpu_ ? 1 : 0;
            return res::kOk;
        case 11:
            *byte = caps3_ ? 1 : 0;
            return res::kOk;
        case 12:
            *static_cast<std::int32_t*>(out) = interfaceMode_;
            return res::kOk;
        default:  // 13
            *byte = caps0_ ? 1 : 0;
            return res::kOk;
    }
}

int UsbDeviceCommon::SetInfo(std::int32_t id, const void* in) {
    if (in == nullptr)
        return res::kBadArgument;
    std::lock_guard lock(deviceLock_);
    if (id == 5) {
        usb3Flag_ = *static_cast<const std::uint8_t*>(in) != 0;
        // Either flag value turns mode 1 into 3. This changes the stored mode alone; the device
        // gets it at the next ReInit that sets the interface.
        if (interfaceMode_ == 1)
            interfaceMode_ = 3;
        return res::kOk;
    }
    if (id == 12) {
        // Stored before the call because ReInit reads the mode from this field. It stays stored
        // even if ReInit fails.
        interfaceMode_ = *static_cast<const std::int32_t*>(in);
        const int r = ReInit();
        Sleep(50);  // the bridge settles on the new setting
        return r;   // an unplugged or refusing reader is not reported as switched
    }
    return res::kBadArgument;
}

int UsbDeviceCommon::ReInit() {
    std::lock_guard lock(deviceLock_);
    if (!manage_)
        return res::kOk;
    // FX3 products skip the interface setting and go straight to the pipe reset.
    if (!isFX3_) {
        int r = core_.SetInterfaceHW(static_cast<std::uint8_t>(interfaceMode_));
        // With mode 5 and kDriverTooOld, the field itself drops to 3, so GetInfo 12 then reports
        // 3. With mode 2 there is no second try and the error is returned.
        if (r == res::kDriverTooOld && interfaceMode_ >= 4) {
            interfaceMode_ = 3;  // the old driver's fastest setting
            r = core_.SetInterfaceHW(3);
        }
        common::log::print("", 3, "CI",
                           std::string("UsbDeviceCommon::ReInit: Set interface %d, nRes = %x"),
                           static_cast<int>(interfaceMode_), r);
        if (r != 0)
            return r;
    }
    const int r = core_.ResetPipeHW();
    if (r == 0)
        Sleep(20);  // the pipe restarts
    return r;
}

// A closed device gives INVALID_HANDLE_VALUE, not null, so callers must compare with that.
HANDLE UsbDeviceCommon::GetDeviceHandle() {
    std::lock_guard lock(deviceLock_);
    return core_.isOpen() ? core_.handle() : INVALID_HANDLE_VALUE;
}

int UsbDeviceCommon::AsyncRead(void* buffer, std::uint32_t frameBytes, bool wholeFrame) {
    return core_.AsyncReadFile(buffer, frameBytes, wholeFrame);
}

// Runs without deviceLock_, so a wait here does not hold up the calls that need the lock.
int UsbDeviceCommon::GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead) {
    return core_.GetResultsBlocked(timeoutMs, bytesRead);
}

}  // namespace hwdevicetvk
