// The camera reader's bridge firmware component for the EZ-USB FX2 bridge.
#pragma once

#include <cstdint>

#include "ci/CCamBridgeFirmware.h"

namespace ci {

// Writes the FX2's C0 boot record (ids only) into device-memory record 13, reads the bridge
// firmware version (cached) and the FIFO state the bridge keeps in its RAM. Borrows the reader's
// transport, memory and device lock from Initialize on; the device operations hold that lock.
// Before a successful Initialize they return -11 (no lock) or -2 (no transport).
class CCamFirmware : public CCamBridgeFirmware {
public:
    CCamFirmware() = default;
    CCamFirmware(const CCamFirmware&) = delete;
    CCamFirmware& operator=(const CCamFirmware&) = delete;
    virtual ~CCamFirmware() = default;

    int Initialize(IReaderDevice* reader) override;
    int WriteImage(int address, const std::uint8_t* data, int length) override;
    int InitEEPROM(std::uint16_t productId, int bootType) override;
    int WriteBootHeader(int chipId, int reserved, int deviceType, bool useDeviceType,
                        std::uint16_t* productId) override;
    int GetBootFlag(bool* flag) override;
};

}  // namespace ci
