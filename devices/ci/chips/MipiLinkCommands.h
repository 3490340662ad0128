// The four bridge commands that prepare a MIPI sensor's path through the USB 3 bridge: the
// parallel-interface load, the receiver configuration, and the receiver's sleep and wake-up.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "access/IUsbDevice.h"
#include "access/ModelTables.h"
#include "chips/MipiRules.h"
#include "logging/Log.h"

namespace ci {

// The one bus width the MIPI drivers load.
inline constexpr int kMipiBusWidth = 2;

// The receiver configuration as the bridge takes it: the record's fields in order, 16-bit
// fields high byte first, the line width replaced by the caller's. The record itself keeps
// its 16-bit fields little-endian at byte offsets 3, 8, 11 (line width) and 13.
inline constexpr int kMipiConfigBytes = 15;
inline void encodeMipiConfig(const BusConfiguration& config, int width,
                             std::uint8_t out[kMipiConfigBytes]) {
    static_assert(sizeof(BusConfiguration) == kMipiConfigBytes);
    constexpr int kWordOffsets[] = {3, 8, 11, 13};
    constexpr int kLineWidthOffset = 11;
    std::memcpy(out, &config, kMipiConfigBytes);
    for (int at : kWordOffsets) {
        const auto value = at == kLineWidthOffset
                               ? static_cast<std::uint16_t>(width)
                               : static_cast<std::uint16_t>(out[at] | (out[at + 1] << 8));
        out[at] = static_cast<std::uint8_t>(value >> 8);
        out[at + 1] = static_cast<std::uint8_t>(value);
    }
}

// Texts is a type with `static constexpr const char* kClass` (the driver's class name in its
// log lines) and `kResult` (how its END lines name the result). One instance per driver; it
// borrows the transport and the device lock the driver took at Initialize. The callers hold
// the recursive device lock already; each command takes it again while on the wire.
template <typename Texts>
class MipiLinkCommands final {
public:
    void bind(IUsbDevice* usb, std::recursive_mutex* mutex) {
        usb_ = usb;
        mutex_ = mutex;
    }

    // Loads the parallel interface for the bus width once per driver object. A failed load is
    // not remembered, so the next call sends it again.
    int cxGPIFLoad() {
        if (usb_ == nullptr || mutex_ == nullptr)
            return -2;
        if (eBusWidth.holds(kMipiBusWidth)) {
            log("::cxGPIFLoad: eBusWidth is the same = %d", kMipiBusWidth);
            return 0;
        }
        std::lock_guard lock(*mutex_);
        const std::uint8_t command[] = {0x30, static_cast<std::uint8_t>(kMipiBusWidth), 0x01};
        const int res = usb_->Command(command, sizeof command, nullptr, 0);
        // The bridge needs this long to take the new interface configuration.
        Sleep(200);
        log("::cxGPIFLoad: eBusWidth = %d", kMipiBusWidth);
        eBusWidth.loaded(kMipiBusWidth, res);
        logEnd("::cxGPIFLoad", res);
        return res;
    }

    int cxMIPIConfig(const BusConfiguration& config, int width) {
        if (usb_ == nullptr || mutex_ == nullptr)
            return -2;
        log("::cxMIPIConfig");
        std::lock_guard lock(*mutex_);
        std::uint8_t command[2 + kMipiConfigBytes] = {0x28, 0x01};
        encodeMipiConfig(config, width, command + 2);
        const int res = usb_->Command(command, sizeof command, nullptr, 0);
        logEnd("::cxMIPIConfig", res);
        return res;
    }

    int cxMIPIWakeUp() { return receiverCommand("::cxMIPIWakeUp", 0x02); }
    int cxMIPISleep() { return receiverCommand("::cxMIPISleep", 0x03); }

    int busWidth() const { return eBusWidth.width(); }

private:
    int receiverCommand(const char* name, std::uint8_t which) {
        if (usb_ == nullptr || mutex_ == nullptr)
            return -2;
        log(name);
        std::lock_guard lock(*mutex_);
        const std::uint8_t command[] = {0x28, which};
        const int res = usb_->Command(command, sizeof command, nullptr, 0);
        logEnd(name, res);
        return res;
    }
    template <typename... Args>
    static void log(const char* text, Args... args) {
        common::log::print("", 3, "CI", std::string(Texts::kClass) + text, args...);
    }
    static void logEnd(const char* name, int res) {
        common::log::print("", 3, "CI",
                           std::string(Texts::kClass) + name + ": END, " + Texts::kResult + " = %x",
                           res);
    }

    IUsbDevice* usb_ = nullptr;
    std::recursive_mutex* mutex_ = nullptr;
    GpifWidthCache eBusWidth;
};

}  // namespace ci
