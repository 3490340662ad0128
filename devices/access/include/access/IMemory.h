// The reader's device memory as a store of numbered records.
#pragma once

#include <cstdint>

class IUsbDevice;
class II2C;

// Records 1 to 30. Record 9 (settings) is addressed by the offset argument; record 12
// (calibration table) by a 4-byte head at the start of the caller's buffer: first entry index,
// entry size, length in bytes (big-endian). A record-12 write carries the head and then the
// payload, and its length counts both; a record-12 read's length counts the bytes read, which
// overwrite the head. Results: 0 success, negative failure.
class IMemory {
public:
    virtual int Initialize(IUsbDevice* usb, II2C* i2c) = 0;
    virtual int GetSize(int* size) = 0;
    virtual int Write(int record, const std::uint8_t* data, int length, int offset) = 0;
    virtual int Read(int record, std::uint8_t* buffer, int length, int offset) = 0;
    // The flag's low byte must not be 0.
    virtual int EraseTotalMemory(int confirm) = 0;
    virtual int StartRamMapping() = 0;
    virtual int FinishRamMapping() = 0;
    // A null buffer with a length pointer asks for the image's length.
    virtual int ReadAll(std::uint8_t* buffer, int* length) = 0;
    virtual int WriteAll(const std::uint8_t* image, int* length) = 0;

protected:
    ~IMemory() = default;  // owners hold implementations by value; never deleted through here
};
