// The older readers' bridge EEPROM, reached through the EEPROM loader program.
#pragma once

#include <cstdint>

class IUsbDevice;

namespace ri {

// Reads and writes the bridge EEPROM: before every access it downloads the built-in EEPROM
// loader into the bridge RAM, which then serves vendor request 0xA2; the loader is left
// running afterwards, so the reader firmware must be downloaded again before the command
// channel answers. Borrows the transport and asks it for the driver handle at each use (the
// transport may have reopened it). Not thread-safe: the firmware object holds the reader's
// lock around every call.
class CEeprom final {
public:
    void Bind(IUsbDevice* usb) { usb_ = usb; }

    int ResetCpu(bool hold);
    int DownloadLoader();
    // Writes a copy of data: a leading boot byte 0xC2 at address 0 goes last, on its own, so
    // the EEPROM never announces a program that is not all there. The caller's bytes never
    // change.
    int Write(int address, const std::uint8_t* data, int length);
    // *length: bytes to read in, bytes read out.
    int Read(int address, std::uint8_t* buffer, int* length);
    // Writes the file at address 0, reads it back and compares.
    int WriteEepromFile(const char* path);

private:
    void* handle() const;
    int transfer(bool in, int address, std::uint8_t* data, int length, int* returned) const;
    int writeChunks(int address, const std::uint8_t* data, int length) const;

    IUsbDevice* usb_ = nullptr;
};

}  // namespace ri
