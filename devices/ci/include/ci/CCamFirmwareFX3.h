// The camera reader's bridge firmware component for the FX3 bridge.
#pragma once

#include <cstdint>

#include "ci/CCamBridgeFirmware.h"

namespace ci {

// Writes the FX3's boot header or its built-in boot loader (with the reader's product id) into
// device-memory record 13 and reads the bridge firmware version (cached). Borrows the reader's
// transport, memory and device lock from Initialize on; the device operations hold that lock.
// Before a successful Initialize they return -11 (no lock) or -2 (no transport).
class CCamFirmwareFX3 : public CCamBridgeFirmware {
public:
    CCamFirmwareFX3() = default;
    CCamFirmwareFX3(const CCamFirmwareFX3&) = delete;
    CCamFirmwareFX3& operator=(const CCamFirmwareFX3&) = delete;
    ~CCamFirmwareFX3() = default;

    int Initialize(IReaderDevice* reader) override;
    int WriteImage(int address, const std::uint8_t* data, int length) override;
    int InitEEPROM(std::uint16_t productId, int bootType) override;
    int WriteBootHeader(int chipId, int reserved, int deviceType, bool useDeviceType,
                        std::uint16_t* productId) override;
    int GetBootFlag(bool* flag) override;
};

}  // namespace ci
