// An older reader's transport opened on a plugged simulated reader, behind a reader hub that
// hands out only that transport; virtual time; everything is taken away after the test.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeReader.h"
#include "access/MakerIds.h"
#include "legacy/SimLegacyReader.h"
#include "ri/CFirmware.h"
#include "ri/CUsbDevice.h"

namespace ritest {

using Bytes = std::vector<std::uint8_t>;

// The reader hub the components take their transport and lock from.
class RigReader final : public citest::EmptyReader {
public:
    IUsbDevice* GetUsbDevice() override { return &usb; }
    ri::CUsbDevice usb;
};

class BridgeRig : public ::testing::Test {
protected:
    // 0xC010 opens plainly; 0xC012 is reopened for overlapped I/O.
    void plugAndOpen(std::uint16_t productId = 0xC010) {
        sim::legacy::SimLegacyReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = productId;
        sim_ = std::make_unique<sim::legacy::SimLegacyReader>(config);
        sim_->plug();
        ASSERT_EQ(reader_.usb.Open(sim_->pathA().c_str(), 0), 0);
    }
    void SetUp() override {
        platform::clock::useVirtual(0);
        plugAndOpen();
    }
    void TearDown() override {
        reader_.usb.Close();
        sim_.reset();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
        for (const std::string& path : files_)
            std::remove(path.c_str());
    }

    // Writes bytes to a fresh file and returns its path (unique per process and call).
    std::string file(const std::string& bytes) {
        const std::string path = ::testing::TempDir() + "ri_bridge_" + std::to_string(::getpid()) +
                                 "_" + std::to_string(files_.size()) + ".bin";
        std::ofstream(path, std::ios::binary) << bytes;
        files_.push_back(path);
        return path;
    }

    sim::legacy::SimLegacyReader& sim() { return *sim_; }
    sim::legacy::SimEzUsb& bridge() { return sim_->bridge(); }
    sim::legacy::SimLegacyDriver& driver() { return sim_->driver(); }

    RigReader reader_;
    std::unique_ptr<sim::legacy::SimLegacyReader> sim_;
    std::vector<std::string> files_;
};

// The rig with a bound firmware object and an empty driver log.
class FirmwareRig : public BridgeRig {
protected:
    void SetUp() override {
        BridgeRig::SetUp();
        ASSERT_EQ(firmware_.Initialize(&reader_), 0);
        driver().clearLog();
    }
    ri::CFirmware firmware_;
};

}  // namespace ritest
