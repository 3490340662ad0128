// What the camera reader's two bridge firmware components share.
#pragma once

#include <cstdint>
#include <mutex>

#include "ci/IFirmware.h"

class IMemory;
class IUsbDevice;

namespace ci {

// Borrows the reader's transport, memory and device lock, caches the bridge firmware version
// and memory size, and answers the operations neither bridge acts on. The boot record and the
// boot flag are each bridge's own.
class CCamBridgeFirmware : public IFirmware {
public:
    CCamBridgeFirmware(const CCamBridgeFirmware&) = delete;
    CCamBridgeFirmware& operator=(const CCamBridgeFirmware&) = delete;

    int DownloadFirmwareFile(const char* path) override;
    int DownloadEepromLoader() override;
    int ReadEeprom(int address, std::uint8_t* data, int* length) override;
    int WriteEepromFile(const char* path) override;
    int ResetCpu(bool hold) override;
    int GetVersion(int* version) override;
    int GetMemorySize(int* size) override;
    int GetStringDescriptor(wchar_t* buffer, int* size) override;

protected:
    CCamBridgeFirmware() = default;
    ~CCamBridgeFirmware() = default;

    // Binds all or nothing; missingResult answers a missing transport or memory.
    int bindReader(IReaderDevice* reader, int missingResult);
    // Writes data as the boot record under the device lock.
    int writeBootRecord(const std::uint8_t* data, int length);

    std::recursive_mutex* m_mutex = nullptr;
    IUsbDevice* m_usb = nullptr;

private:
    std::int32_t m_version = 0;  // 0: not read yet
    IMemory* m_memory = nullptr;
    std::int32_t m_memorySize = 0;
};

}  // namespace ci
