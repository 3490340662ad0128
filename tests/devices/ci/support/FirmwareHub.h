// The fake reader's transport, I2C and memory with the FX3 bridge's firmware component added,
// as the reader object hands them to a sensor driver that needs no port.
#pragma once

#include "FakeReader.h"
#include "ci/CCamFirmwareFX3.h"

namespace citest {

class FirmwareHub final : public EmptyReader {
public:
    explicit FirmwareHub(FakeReader& reader) : reader_(reader) {}
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
};

}  // namespace citest
