// A reader hub over a simulated camera reader, for the component tests until the real reader
// object exists: the real transport, I2C accessor and device memory, the bus models attached to
// the simulated bridge, and nothing else (every other slot is empty).
#pragma once

#include <cstdint>
#include <memory>

#include "access/CCamI2C.h"
#include "access/CCamMemoryI2C.h"
#include "access/CCamMemorySPI.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimEeprom.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimSpiFlash.h"
#include "ci/IReaderDevice.h"

namespace citest {

inline constexpr std::uint16_t kFx3Product = 0xE2A5;
inline constexpr std::uint16_t kFx2Product = 0xE0A1;

struct FakeReaderConfig {
    sim::camreader::SimCameraReaderConfig reader;  // the vendor id defaults to the maker's
    // FX3 only: the SPI flash behind the bridge.
    sim::camreader::SimSpiFlash::Capacity flash = sim::camreader::SimSpiFlash::Capacity::Small512K;
    // FX2 only: the EEPROM's second 64 KB block (the large part).
    bool largeEeprom = false;
    // Whether open() initialises the device memory (FX3: SPI, FX2: EEPROM through the I2C).
    bool initializeMemory = true;
};

inline FakeReaderConfig fakeReaderConfig(std::uint16_t productId) {
    FakeReaderConfig config;
    config.reader.productId = productId;
    return config;
}

// A reader hub with every slot empty (parts null, operations -1); tests fill in the parts they
// hand out.
class EmptyReader : public IReaderDevice {
public:
    IUsbDevice* GetUsbDevice() override { return nullptr; }
    IFirmware* GetFirmware() override { return nullptr; }
    ILight* GetLight(bool) override { return nullptr; }
    ISensor* GetSensor(bool) override { return nullptr; }
    IPort* GetPort() override { return nullptr; }
    II2C* GetI2C() override { return nullptr; }
    IVideoChip* GetVideoChip() override { return nullptr; }
    IMemory* GetMemory() override { return nullptr; }
    IDisplay* GetDisplay() override { return nullptr; }
    int Initialize(int, int, bool, bool, bool) override { return -1; }
    int UnInitialize() override { return -1; }
    int SetLog(int) override { return -1; }
    int ReadDeviceParam(int, void*) override { return -1; }
    int WriteDeviceParam(int, const void*) override { return -1; }
    int IsCamReader(int*) override { return -1; }
    int Calibrate(const CalibrateParams*) override { return -1; }
    int FastCalibrate(int, const std::uint8_t*, int, int, std::uint32_t*, int) override {
        return -1;
    }
    void GetPassportEventFlag(bool*) override {}
    int CalibrateReaderFocus(bool, std::uint8_t, const FocusEntry*) override { return -1; }
    int Synchronized() override { return -1; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -1; }
};

// Build, open(), then hand it to the component under test. The simulated reader, bus and
// memory models are reachable for set-up and observation. Not thread-safe itself; the parts
// it hands out are as thread-safe as they are on their own.
class FakeReader final : public EmptyReader {
public:
    explicit FakeReader(FakeReaderConfig config = fakeReaderConfig(kFx3Product));
    ~FakeReader();
    FakeReader(const FakeReader&) = delete;
    FakeReader& operator=(const FakeReader&) = delete;

    // Plugs the reader, opens the transport and initialises the I2C accessor and the memory.
    // Returns the first failure (the transport's open, the I2C's Initialize), or 0. A memory
    // initialisation failure is kept in memoryResult() and does not fail the open, as a reader
    // goes on without its memory.
    int open();
    int memoryResult() const { return memoryResult_; }
    bool isFx3();

    sim::camreader::SimCameraReader& sim() { return *sim_; }
    sim::camreader::SimBridge& bridge() { return sim_->bridge(); }
    sim::camreader::SimI2CBus& bus() { return bus_; }
    sim::camreader::SimSpiFlash& flash() { return flash_; }
    sim::camreader::SimEeprom& eeprom() { return *lowerEeprom_; }
    sim::camreader::SimEeprom* upperEeprom() { return upperEeprom_; }
    hwdevicetvk::UsbDeviceCommon& transport() { return transport_; }
    hwdevicetvk::CCamI2C& i2c() { return i2c_; }
    // Clears the bridge, bus and flash logs.
    void clearLogs();

    IUsbDevice* GetUsbDevice() override;
    II2C* GetI2C() override;
    IMemory* GetMemory() override;

private:
    FakeReaderConfig config_;
    // Models first, so they outlive the bridge's use of them.
    sim::camreader::SimI2CBus bus_;
    sim::camreader::SimSpiFlash flash_;
    sim::camreader::SimEeprom* lowerEeprom_ = nullptr;  // owned by the bus
    sim::camreader::SimEeprom* upperEeprom_ = nullptr;
    std::unique_ptr<sim::camreader::SimCameraReader> sim_;
    hwdevicetvk::UsbDeviceCommon transport_;
    hwdevicetvk::CCamI2C i2c_;
    hwdevicetvk::CCamMemorySPI memorySpi_;
    hwdevicetvk::CCamMemoryI2C memoryI2c_;
    bool opened_ = false;
    int memoryResult_ = 0;
};

}  // namespace citest
