// A simulated camera reader with its transport opened on it, log lines captured, virtual time.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "logging/Logger.h"

namespace transporttest {

using sim::camreader::SimCameraReader;
using sim::camreader::SimCameraReaderConfig;
using sim::camreader::SimDriverVersion;
using Bytes = std::vector<std::uint8_t>;

// Sets only vendor, product, driver and host. The other fields keep their defaults, so a test that
// needs a certain firmware version or info word sets it on the returned copy before open().
inline SimCameraReaderConfig readerConfig(
    std::uint16_t productId, SimDriverVersion driver = {},
    platform::devicetree::UsbHost host = platform::devicetree::UsbHost::Xhci) {
    SimCameraReaderConfig c;
    c.vendorId = devices::access::kMakerVendorId;
    c.productId = productId;
    c.driver = driver;
    c.host = host;
    return c;
}

// Inside the range 0xE200 to 0xE3FF, which the open tests expect IsFX3() to accept; 0xE0A1 below
// lies outside it.
inline constexpr std::uint16_t kFx3Product = 0xE2A5;
inline constexpr std::uint16_t kFx2Product = 0xE0A1;

class TransportFixture : public ::testing::Test {
protected:
    // Clock, host, registry, logger and debug capture are shared by the whole process, so each
    // test starts by resetting them, and time starts at 0.
    void SetUp() override {
        platform::clock::useVirtual(0);
        platform::host::reset();
        platform::registry::reset();
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    void TearDown() override {
        // The transport goes before the reader it was opened on, and both go before the platform
        // tables they use are reset.
        transport_.reset();
        reader_.reset();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::host::reset();
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        platform::clock::useReal();
    }
    // Plugs a reader and opens a transport on it; the logs start empty after the open.
    int open(const SimCameraReaderConfig& config, int manage = 0) {
        reader_ = std::make_unique<SimCameraReader>(config);
        reader_->plug();
        transport_ = std::make_unique<hwdevicetvk::UsbDeviceCommon>();
        // The result is returned unchecked, so callers assert it before they use the transport.
        const int r = transport_->Open(reader_->pathA().c_str(), manage);
        reader_->bridge().clearLog();
        platform::debugOutput::takeCaptured();
        return r;
    }
    static bool logged(const std::string& text) {
        // Taking the lines also empties the capture: a second call sees only what was logged since
        // the first.
        const auto lines = platform::debugOutput::takeCaptured();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Passes the exact byte count, because the transport judges some commands by their length.
    int command(const Bytes& bytes, void* data = nullptr, std::uint32_t length = 0) {
        return transport_->Command(bytes.data(), static_cast<std::int32_t>(bytes.size()), data,
                                   length);
    }
    HWDevice& core() { return *transport_->GetHWDevice(); }

    std::unique_ptr<SimCameraReader> reader_;
    std::unique_ptr<hwdevicetvk::UsbDeviceCommon> transport_;
};

}  // namespace transporttest
