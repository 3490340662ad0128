// One vendor request as the simulated bridge receives it, and the answer a model gives.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <platform/win32.h>

namespace sim::camreader {

struct SimVendorRequest {
    std::uint8_t bRequest = 0;
    std::uint8_t direction = 0;  // 0 reads from the device, 1 writes to it
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::vector<std::uint8_t> payload;  // what a write carries
    std::uint32_t replyCapacity = 0;    // what a read asks for
};

struct SimVendorReply {
    bool ok = true;
    DWORD lastError = ERROR_SUCCESS;  // the driver's last error when !ok
    std::vector<std::uint8_t> data;   // a read's answer; shorter than asked is a short reply

    static SimVendorReply failure(DWORD error) { return {false, error, {}}; }
    static SimVendorReply bytes(std::vector<std::uint8_t> data) { return {true, ERROR_SUCCESS, std::move(data)}; }
};

// Device models answer the requests routed to them (I2C bus, SPI flash, later lights and
// sensors) through handlers the bridge calls from the requesting thread.
using SimVendorHandler = std::function<SimVendorReply(const SimVendorRequest&)>;

}  // namespace sim::camreader
