// The one rule for asking whether a chip answers on a reader's I2C bus.
#pragma once

#include <cstdint>

#include "access/II2C.h"

// Reads two bytes from reg of deviceId; 0 means the chip answered, and first (when given) takes
// the register's value. The camera bridge answers a read that no chip acknowledged with its
// one-byte status in place of the data: a one-byte read cannot tell that from a chip's answer,
// while a longer read comes back short and fails with the status.
inline int ProbeRegister(II2C& i2c, int deviceId, int reg, std::uint8_t* first = nullptr) {
    std::uint8_t bytes[2] = {};
    const int result = i2c.ReadReg(deviceId, reg, bytes, sizeof bytes);
    if (result == 0 && first != nullptr)
        *first = bytes[0];
    return result;
}
