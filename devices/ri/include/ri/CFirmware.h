// The older readers' bridge firmware object: version, RAM downloads, EEPROM and boot header.
#pragma once

#include <cstdint>
#include <mutex>

#include "ci/IFirmware.h"
#include "ri/CEeprom.h"

class IUsbDevice;

namespace ri {

// Firmware of one older reader's USB bridge. Borrows the reader's transport and its critical
// section (both from Initialize) and owns the EEPROM access. Every operation that talks to the
// bridge holds the reader's critical section, so it is safe from any thread once bound.
class CFirmware final : public IFirmware {
public:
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
    int GetVersion(int* version) override;
    int GetMemorySize(int* size) override;
    int GetStringDescriptor(wchar_t* buffer, int* size) override;
    int GetBootFlag(bool* flag) override;

    // Loads the file's Intel HEX program into the halted bridge and starts it.
    int DownloadHexFile(const char* path);
    // Loads the built-in reader firmware and starts it.
    int DownloadBuiltInFirmware();
    // Asks the reader firmware for its version and memory size; the status byte or a failure.
    int QueryVersion();

private:
    std::recursive_mutex* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
    CEeprom eeprom_;
    int version_ = 0;     // major in bits 8-15, minor in bits 0-7; 0 until read
    int memorySize_ = 0;  // 0 until read
};

// The 8-byte boot header that WriteBootHeader writes for a product id (byte 0 0xC0: identity
// only), and the table entry it chooses; both exposed for the header's own checks.
struct BootHeaderChoice {
    int entry;
    std::uint16_t productId;
    std::uint16_t release;
};
BootHeaderChoice ChooseBootHeader(int chipId, int deviceType, bool useDeviceType);

}  // namespace ri
