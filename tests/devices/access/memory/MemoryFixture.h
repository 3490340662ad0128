// A simulated camera reader with its I2C bus and SPI flash attached to the bridge, the real
// transport opened on it, log lines captured and virtual time.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ForwardingUsbDevice.h"
#include "LoggedDeviceTest.h"
#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimEeprom.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimReaderMemory.h"
#include "camreader/SimSpiFlash.h"

namespace memorytest {

using Bytes = std::vector<std::uint8_t>;
using namespace sim::camreader;

inline constexpr std::uint16_t kFx3Product = 0xE2A5;
inline constexpr std::uint16_t kFx2Product = 0xE0A1;

// Passes every call to the real transport and keeps a copy of each command buffer with the
// reply length asked for, so tests see exactly what reached the transport.
class RecordingUsbDevice final : public devicetest::ForwardingUsbDevice {
public:
    struct Sent {
        Bytes command;
        std::uint32_t dataLength;
    };
    using ForwardingUsbDevice::ForwardingUsbDevice;
    int Command(const std::uint8_t* command, std::int32_t length, void* data,
                std::uint32_t dataLength) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({Bytes(command, command + std::max(length, 0)), dataLength});
        }
        return ForwardingUsbDevice::Command(command, length, data, dataLength);
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

class MemoryFixture : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        recorder_.reset();
        transport_.reset();
        reader_.reset();
        LoggedDeviceTest::TearDown();
    }
    // Plugs a reader with the bus (and the flash, when given) on its bridge and opens the
    // transport; every log starts empty afterwards.
    void open(std::uint16_t productId, SimSpiFlash* flash = nullptr) {
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = productId;
        reader_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(reader_->bridge(), bus_);
        if (flash != nullptr)
            simAttachSpiFlash(reader_->bridge(), *flash);
        reader_->plug();
        transport_ = std::make_unique<hwdevicetvk::UsbDeviceCommon>();
        ASSERT_EQ(transport_->Open(reader_->pathA().c_str(), 0), 0);
        recorder_ = std::make_unique<RecordingUsbDevice>(*transport_);
        clearLogs(flash);
    }
    void clearLogs(SimSpiFlash* flash = nullptr) {
        reader_->bridge().clearLog();
        bus_.clearLog();
        if (flash != nullptr)
            flash->clearLog();
        recorder_->clear();
        platform::debugOutput::takeCaptured();
    }
    static bool logged(const std::string& text) { return contains(logLines(), text); }

    SimI2CBus bus_;
    std::unique_ptr<SimCameraReader> reader_;
    std::unique_ptr<hwdevicetvk::UsbDeviceCommon> transport_;
    std::unique_ptr<RecordingUsbDevice> recorder_;
};

inline Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return bytes;
}

}  // namespace memorytest

namespace memorytest {

// The head followed by payload bytes.
inline Bytes calibration(Bytes head, std::size_t payload) {
    const Bytes body = pattern(payload, 0x40);
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// Record accesses both memories refuse with -2 before any traffic.
struct RefusedWrite {
    const char* name;
    int record;
    Bytes data;
    int length;
    int offset;
};

inline const RefusedWrite kRefusedWrites[] = {
    {"NegativeOffset", 9, Bytes(16, 0x11), 16, -0x100},
    {"NegativeLength", 1, Bytes(2, 0x11), -1, 0},
    {"RecordZero", 0, Bytes(2, 0x11), 2, 0},
    {"RecordThirtyOne", 31, Bytes(2, 0x11), 2, 0},
    {"CalibrationShorterThanItsHead", 12, {0, 16, 0x00, 0x20}, 3, 0},
    // head {0, 16, 32 bytes}: 36 bytes fit, 40 carry a payload longer than the head says
    {"CalibrationPayloadBeyondItsHead", 12, calibration({0, 16, 0x00, 0x20}, 36), 40, 0},
};

}  // namespace memorytest
