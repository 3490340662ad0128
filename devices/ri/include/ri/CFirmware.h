// The older reader's bridge firmware access. For now it binds and reads the firmware version
// and memory size; downloads and the EEPROM come later and answer 0.
#pragma once

#include <cstdint>

#include "ci/IFirmware.h"
#include "ri/Binding.h"

namespace ri {

class CFirmware : public IFirmware {
public:
    CFirmware() = default;
    virtual ~CFirmware() = default;
    CFirmware(const CFirmware&) = delete;
    CFirmware& operator=(const CFirmware&) = delete;

    int Initialize(IReaderDevice* reader) override;
    int DownloadFirmwareFile(const char* path) override;
    int DownloadEepromLoader() override;
    int WriteImage(int address, const std::uint8_t* data, int length) override;
    int ReadEeprom(int address, std::uint8_t* data, int* length) override;
    int WriteEepromFile(const char* path) override;
    int InitEEPROM(std::uint16_t productId, int bootType) override;
    int WriteBootHeader(int chipId, int reserved, int deviceType, bool useDeviceType,
                        std::uint16_t* productId) override;
    int ResetCpu(bool hold) override;
    // {EE}: version and memory size, both little-endian in the reply.
    int GetVersion(int* version) override;
    int GetMemorySize(int* size) override;
    int GetStringDescriptor(wchar_t* buffer, int* size) override;
    int GetBootFlag(bool* flag) override;

private:
    int readVersionRecord(int* version, int* memorySize);

    Binding binding_;
};

}  // namespace ri
