// Vendor requests shaped as the bridge hands them to the device models.
#pragma once

#include <camreader/SimVendorRequest.h>

#include <cstdint>
#include <vector>

namespace simtest {

// Builds vendor requests for the model tests, plus test data to send with them. The direction
// field is 0 for a read, which states how many reply bytes it can take, and 1 for a write, which
// carries a payload.
inline sim::camreader::SimVendorRequest readRequest(std::uint8_t bRequest, std::uint16_t wValue,
                                                    std::uint16_t wIndex,
                                                    std::uint32_t replyCapacity) {
    sim::camreader::SimVendorRequest r;
    r.bRequest = bRequest;
    r.direction = 0;
    r.wValue = wValue;
    r.wIndex = wIndex;
    r.replyCapacity = replyCapacity;
    return r;
}

inline sim::camreader::SimVendorRequest writeRequest(std::uint8_t bRequest, std::uint16_t wValue,
                                                     std::uint16_t wIndex,
                                                     std::vector<std::uint8_t> payload) {
    sim::camreader::SimVendorRequest r;
    r.bRequest = bRequest;
    r.direction = 1;
    r.wValue = wValue;
    r.wIndex = wIndex;
    r.payload = std::move(payload);
    return r;
}

// Steps by 7 and wraps at 256: seed 1 gives 1, 8, 15. As 7 is odd, any 256 bytes in a row are all
// different, then the sequence repeats.
inline std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

}  // namespace simtest
