// The ten-megapixel sensor's driver over a simulated reader with its sensor model, port and
// bridge firmware, for the driver and calibration tests.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "SensorDriverFixture.h"
#include "access/ModelTables.h"
#include "camreader/SimMt9j003.h"
#include "chips/CCamMT9J003.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"

namespace citest {

// The reader's transport as the chip sees it. With fullLengthFailure set, every transfer that
// delivers its whole frame reports that failure instead, as a transport may.
class ChipTransport final : public IUsbDevice {
public:
    // Keeps a reference only, so the wrapped device must outlive this object.
    explicit ChipTransport(IUsbDevice& inner) : inner_(inner) {}
    int Open(const char* path, int manage) override { return inner_.Open(path, manage); }
    int Close() override { return inner_.Close(); }
    int Command(const std::uint8_t* command, std::int32_t length, void* data,
                std::uint32_t dataLength) override {
        return inner_.Command(command, length, data, dataLength);
    }
    int GetInfo(std::int32_t id, void* out) override { return inner_.GetInfo(id, out); }
    int SetInfo(std::int32_t id, const void* in) override { return inner_.SetInfo(id, in); }
    HANDLE GetDeviceHandle() override { return inner_.GetDeviceHandle(); }
    void* GetCriticalSection() override { return inner_.GetCriticalSection(); }
    std::recursive_mutex* GetMutex() override { return inner_.GetMutex(); }
    bool IsFX3() override { return inner_.IsFX3(); }
    bool IsNewFirmware() override { return inner_.IsNewFirmware(); }
    int AsyncRead(void* buffer, std::uint32_t bytes, bool wholeFrame) override {
        return inner_.AsyncRead(buffer, bytes, wholeFrame);
    }
    int GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead) override {
        // The real transfer runs first, so the buffer and bytesRead are filled as usual even when
        // a failure is reported in its place.
        const int r = inner_.GetResultsBlocked(timeoutMs, bytesRead);
        ++transfers;
        // Only a success is replaced; an error from the wrapped device passes through unchanged.
        return r == 0 && fullLengthFailure != 0 ? fullLengthFailure : r;
    }
    HWDevice* GetHWDevice() override { return inner_.GetHWDevice(); }

    // 0 switches the substitution off; any other value is returned as it stands.
    int fullLengthFailure = 0;
    // Counts calls to GetResultsBlocked, failed ones included.
    int transfers = 0;

private:
    IUsbDevice& inner_;
};

class ChipReader final : public EmptyReader {
public:
    // Dereferences the reader's USB device at once, so the reader must already have one.
    explicit ChipReader(FakeReader& reader) : reader_(reader), transport_(*reader.GetUsbDevice()) {}
    IUsbDevice* GetUsbDevice() override { return &transport_; }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port_; }
    ChipTransport& transport() { return transport_; }
    // Brings up the port, then the firmware, and returns the first non-zero result; after a port
    // failure the firmware is not started. The port gets the reader's own USB device and so
    // bypasses transport_, while the firmware gets this object and sees the wrapped one.
    int start(std::int32_t deviceType) {
        const PortInitParams params{reader_.sim().config().firmwareVersion, deviceType};
        const int r = port_.Initialize(reader_.GetUsbDevice(), &params);
        return r != 0 ? r : firmware_.Initialize(this);
    }

private:
    FakeReader& reader_;
    ChipTransport transport_;
    ci::CCamFirmwareFX3 firmware_;
    ci::CCamPort port_;
};

// What a test can vary before the driver initialises; the defaults describe a start that succeeds.
struct StartOptions {
    std::uint8_t bridgeMode = 4;  // 4 makes interface kind 1
    std::int32_t deviceType = 1;
    sim::camreader::SimDriverVersion driver{};
    std::uint16_t revision = sim::camreader::SimMt9j003::kRevision;
    // Needs at least 4 bytes when given, because start writes exactly 4; without it shadingData is
    // ignored.
    std::vector<std::uint8_t> shadingHeader;  // stored in record 0x12 when given
    std::vector<std::uint8_t> shadingData;    // record 0x13
    // The result Initialize must return; a non-zero value lets a test check a start that is
    // refused.
    int expected = 0;
};

// Tests call start once, then work on chip_ and sensor_; before that, sensor_ and hub_ are not set
// up.
class Mt9j003Driver : public SensorDriverFixture<ci::CCamMT9J003, sim::camreader::SimMt9j003> {
protected:
    // The hub refers to the reader, so it is released before the base class tears down the rest.
    void TearDown() override {
        hub_.reset();
        ComponentFixture::TearDown();
    }
    // Builds the reader, the sensor model, the stored records and the hub in that order, and
    // initialises the driver last, so that it finds everything in place. A failed ASSERT leaves
    // only this function, not the calling test.
    void start(const StartOptions& options = {}) {
        FakeReaderConfig config = fakeReaderConfig(kFx3Product);
        // Bridge mode and driver version go into the configuration because the reader is opened
        // with them.
        config.reader.speedByte = options.bridgeMode;
        config.reader.driver = options.driver;
        FakeReader& reader = openReader(config);
        sensor_ = simAttachMt9j003(reader.bus(), options.revision);
        sensor_->connectFrames({&reader.sim().frames(), &reader.bridge(), nullptr, nullptr});
        if (!options.shadingHeader.empty()) {
            ASSERT_EQ(reader.GetMemory()->Write(0x12, options.shadingHeader.data(), 4, 0), 0);
            if (!options.shadingData.empty()) {
                ASSERT_EQ(
                    reader.GetMemory()->Write(0x13, options.shadingData.data(),
                                              static_cast<int>(options.shadingData.size()), 0),
                    0);
            }
        }
        hub_ = std::make_unique<ChipReader>(reader);
        ASSERT_EQ(hub_->start(options.deviceType), 0);
        // Drops the lines of the set-up, so that initLines_ holds what Initialize logged.
        reader.clearLogs();
        const VideoChipInitParams params{options.deviceType, 0, 0, 0, 0};
        ASSERT_EQ(chip_.Initialize(hub_.get(), &params), options.expected);
        initLines_ = logLines();
    }
    // Picks the sensor's register writes from first to last, both included, in the order they were
    // made. Writes made during start count too, as start does not clear them.
    std::vector<sim::camreader::SimRegisterWrite> writesIn(std::uint16_t first,
                                                           std::uint16_t last) const {
        std::vector<sim::camreader::SimRegisterWrite> picked;
        for (const auto& w : sensor_->writes()) {
            if (w.reg >= first && w.reg <= last)
                picked.push_back(w);
        }
        return picked;
    }

    // Owned here while the driver receives a plain pointer, so it must stay alive as long as chip_
    // is used.
    std::unique_ptr<ChipReader> hub_;
    std::vector<std::string> initLines_;  // logged by Initialize
};

}  // namespace citest
