// What a simulated bridge makes of the boot record in its device memory when it powers up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "camreader/SimBridge.h"

namespace sim::camreader {

// memory: the device memory from the boot record's first byte on (the flash's first sector for
// an FX3, the EEPROM's first bytes for an FX2). The product id the bridge enumerates with, or
// nothing when it does not come up under vendorId:
// - FX3 ids-only header ('C', 'Y', control, 0xB2, product id, vendor id): its ids;
// - FX3 boot image ('C', 'Y', control, 0xB0, sections {words, address, data} up to one of 0
//   words, then the 32-bit little-endian sum of every data word): boots only when the sum
//   matches, and enumerates with the product id of the USB device descriptor it carries for
//   vendorId (the USB 3 one when it has one);
// - FX2 C0 record (0xC0, vendor id, product id, device id, configuration): its ids.
std::optional<std::uint16_t> simBootProductId(SimBridge::Kind kind,
                                              const std::vector<std::uint8_t>& memory,
                                              std::uint16_t vendorId);

}  // namespace sim::camreader
