// The contract of a reader's USB bridge firmware and boot record, shared by both reader
// families (most operations do something only on the older readers).
#pragma once

#include <cstdint>

class IReaderDevice;

class IFirmware {
public:
    virtual int Initialize(IReaderDevice* reader) = 0;
    virtual int DownloadFirmwareFile(const char* path) = 0;
    virtual int DownloadEepromLoader() = 0;
    // A boot image for address 0 becomes the bridge's boot record.
    virtual int WriteImage(int address, const std::uint8_t* data, int length) = 0;
    // *length: the buffer's capacity in, the bytes read out.
    virtual int ReadEeprom(int address, std::uint8_t* data, int* length) = 0;
    virtual int WriteEepromFile(const char* path) = 0;
    // bootType 1 writes the short boot header, 0 the full boot loader.
    virtual int InitEEPROM(std::uint16_t productId, int bootType) = 0;
    virtual int WriteBootHeader(int chipId, int reserved, int deviceType, bool useDeviceType,
                                std::uint16_t* productId) = 0;
    virtual int ResetCpu(bool hold) = 0;
    virtual int GetVersion(int* version) = 0;
    virtual int GetMemorySize(int* size) = 0;
    // UTF-16 code units, one per element; *size receives the bytes written.
    virtual int GetStringDescriptor(wchar_t* buffer, int* size) = 0;
    virtual int GetBootFlag(bool* flag) = 0;

protected:
    IFirmware() = default;
    IFirmware(const IFirmware&) = default;
    IFirmware& operator=(const IFirmware&) = default;
    ~IFirmware() = default;
};
