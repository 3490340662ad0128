// Access to the image co-processor in front of one MIPI camera: its registers, the sensor
// behind it, the firmware download and the output-setting writers.
#pragma once

#include <cstdint>
#include <mutex>

class II2C;

// A firmware image as the sensor driver passes it. The check value travels with the image;
// the download does not test it.
struct AP1302FirmwareImage {
    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t firstPart;  // loaded before the boot stage is entered
    std::uint16_t check;
};

// Talks to the co-processor with the register forms of the borrowed II2C (big-endian 16-bit
// registers) and to the sensor either through the co-processor's I2C master or directly.
// Results are the OR of the transfers' results: 0 success, anything else a failure.
// Thread-safe: a recursive mutex serialises register operations; a sensor access holds it for
// its whole command sequence.
class AP1302 {
public:
    static constexpr std::uint16_t kDeviceId = 0x073C;
    static constexpr std::uint16_t kDirectDeviceId = 0x853C;

    AP1302() = default;
    AP1302(const AP1302&) = delete;
    AP1302& operator=(const AP1302&) = delete;

    int Initialize(II2C* i2c, std::uint16_t sensorId, std::uint8_t direct);

    int WriteRegICP(std::uint16_t reg, const std::uint16_t* values, unsigned count);
    int WriteRegICP32(std::uint16_t reg, const std::uint32_t* value);
    int WriteRegICPAdv(std::uint32_t address, const std::uint32_t* value);
    int ReadRegICP(std::uint16_t reg, std::uint16_t* value);
    int ReadRegICP32(std::uint16_t reg, std::uint32_t* value);
    int ReadRegICPAdv(std::uint32_t address, std::uint32_t* value);
    int WriteRegSensor(int sensorId, std::uint16_t reg, const std::uint16_t* value);
    int ReadRegSensor(int sensorId, std::uint16_t reg, std::uint16_t* value);
    int WaitRegister(std::uint16_t reg, std::uint16_t expected, std::uint16_t mask);
    int CoProcessorInit(const AP1302FirmwareImage* image);

    int SetOutputSelect(int selection);
    int SetOutputSize(int width, int height);
    int SetFormatByte(int format);
    int WriteReg5002();
    int WriteReg5100();
    int SetFixedPointGain(double gain);
    int WriteReg100C(int value);
    int ClearReg2010Bit4();
    int SetReg52CABits();
    int ClearReg5440Bits();

    // Data size of the register-dump list the last start-up wrote.
    int dumpListSize() const { return dumpListSize_; }
    std::uint16_t deviceId() const { return deviceId_; }

private:
    int writeBytes(std::uint16_t reg, const std::uint8_t* bytes, unsigned length);
    int downloadImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t firstPart);
    int inWindow(int change);
    int openWindow();
    int closeWindow();
    int WriteAdvancedSetup();
    int UpdateAdvancedReg290014();
    int WriteRegisterDumpList();
    int sensorMasterIdle();

    std::uint8_t flags_[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    int outputSelect_ = 0;
    int outputFormat_ = 0x8A;
    int state5100_ = 0;
    double gain_ = 1.0;
    int value100C_ = 0;
    std::uint8_t reg2010Bit4_ = 1;
    int state52CA_ = 15;
    int state5440_ = 2;
    int dumpListSize_ = 0;
    II2C* i2c_ = nullptr;
    std::uint16_t sensorId_ = 0;
    std::recursive_mutex mutex_;  // serialises register operations on i2c_
    std::uint8_t direct_ = 0;
    std::uint16_t deviceId_ = kDeviceId;
};
