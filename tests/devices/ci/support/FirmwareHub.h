// The fake reader's transport, I2C and memory with the FX3 bridge's firmware component added,
// as the reader object hands them to a sensor driver; the bridge's port only when asked for.
#pragma once

#include "FakeReader.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"

namespace citest {

class FirmwareHub final : public EmptyReader {
public:
    explicit FirmwareHub(FakeReader& reader, const PortInitParams* port = nullptr)
        : reader_(reader), hasPort_(port != nullptr) {
        if (hasPort_)
            port_.Initialize(reader.GetUsbDevice(), port);
    }
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return hasPort_ ? &port_ : nullptr; }

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
    bool hasPort_;
    ci::CCamPort port_;
};

// The same with the bridge's port always there, initialised with the firmware by `bind` as the
// reader object does, or left for the test to initialise.
class PortHub final : public EmptyReader {
public:
    explicit PortHub(FakeReader& reader) : reader_(reader) {}
    int bind(std::int32_t deviceType) {
        const PortInitParams params{reader_.sim().config().firmwareVersion, deviceType};
        const int r = port_.Initialize(reader_.GetUsbDevice(), &params);
        return r != 0 ? r : firmware_.Initialize(this);
    }
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port_; }

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
    ci::CCamPort port_;
};

}  // namespace citest
