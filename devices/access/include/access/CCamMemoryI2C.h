// The reader's device memory on an I2C EEPROM of one or two 64 KB blocks.
#pragma once

#include <cstdint>
#include <mutex>

#include "access/IMemory.h"

namespace hwdevicetvk {

// Records at fixed EEPROM addresses, read and written in place through the reader's I2C access.
// Borrows the transport (only tested for presence), the I2C access and the reader's device lock;
// owns nothing. Every operation holds the device lock while it talks to the EEPROM. Thread-safe
// after Initialize.
class CCamMemoryI2C : public IMemory {
public:
    CCamMemoryI2C() = default;
    CCamMemoryI2C(const CCamMemoryI2C&) = delete;
    CCamMemoryI2C& operator=(const CCamMemoryI2C&) = delete;

    int Initialize(IUsbDevice* usb, II2C* i2c) override;
    int GetSize(int* size) override;
    int Write(int record, const std::uint8_t* data, int length, int offset) override;
    int Read(int record, std::uint8_t* buffer, int length, int offset) override;
    int EraseTotalMemory(int confirm) override;
    int StartRamMapping() override { return 0; }
    int FinishRamMapping() override { return 0; }
    int ReadAll(std::uint8_t* buffer, int* length) override;
    int WriteAll(const std::uint8_t* image, int* length) override;

    // The record's lower-block address; record 9 gives 0x2000 + offset.
    int GetRecordAddress(int record, const std::uint8_t* buffer, int offset,
                         std::uint16_t* address);
    int GetDeviceType(std::uint16_t* deviceType);

private:
    int checkArguments(const char* operation, int record, const void* buffer, int length,
                       int offset) const;
    int record9Locked(bool write, std::uint8_t* buffer, int length, int offset);
    // Transfers that wait out the chip's write cycle; writes go in pieces that never cross a
    // page.
    int readLocked(int device, int address, std::uint8_t* buffer, int length);
    int writeLocked(int device, int address, const std::uint8_t* data, int length);
    int calibrationWriteLocked(int address, const std::uint8_t* data, int length);
    int imageLength() const;

    std::recursive_mutex* m_deviceLock = nullptr;
    IUsbDevice* m_usb = nullptr;
    II2C* m_i2c = nullptr;
    std::uint16_t m_deviceType = 0;  // read last from record 1; 0 until then
    int m_size = 0;                  // 0 until measured
    std::uint8_t m_large = 0;        // 1 when the upper block answers
};

}  // namespace hwdevicetvk
