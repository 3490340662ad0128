// The two readings of "new bridge firmware" that the readers' components rely on.
#pragma once

#include <cstdint>

namespace ci {

// Bridge firmware versions are 16 bits: the family in the high byte, the revision in the low.
inline constexpr std::uint16_t kFirmwareFamilyMask = 0xFF00;
inline constexpr std::uint16_t kNewFirmwareFamily = 0x3300;
// First revision of the new family whose bridge reaches the sensor behind the image
// co-processor at the bus-qualified address.
inline constexpr std::uint16_t kNewFirmwareFirstSensorRevision = 0x330A;

// The transport's reading (IUsbDevice::IsNewFirmware): any version of the 0x33xx family.
// The port wiring and the port-driven lights follow this one.
constexpr bool isNewFirmwareFamily(std::uint32_t version) {
    return (version & kFirmwareFamilyMask) == kNewFirmwareFamily;
}

// The reader's reading (VideoChipInitParams::newFirmware): 0x330A or later within 0x33xx.
constexpr bool isNewFirmwareForSensors(std::uint32_t version) {
    return isNewFirmwareFamily(version) && (version & 0xFFFFu) >= kNewFirmwareFirstSensorRevision;
}

}  // namespace ci
