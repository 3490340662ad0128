// A simulated reader of either bridge with its firmware component bound (virtual time and the
// captured log lines come from the component fixture).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ComponentFixture.h"
#include "access/IUsbDevice.h"
#include "access/UsbDeviceCommon.h"
#include "ci/CCamFirmware.h"
#include "ci/CCamFirmwareFX3.h"

namespace firmwaretest {

using Bytes = std::vector<std::uint8_t>;
using citest::FakeReader;
using citest::FakeReaderConfig;

inline constexpr std::uint16_t kFx3Product = citest::kFx3Product;
inline constexpr std::uint16_t kFx2Product = citest::kFx2Product;

class FirmwareFixture : public citest::ComponentFixture {
protected:
    void TearDown() override {
        replugged_.reset();
        ComponentFixture::TearDown();
    }

    // Opens a reader (FX3 for the 0xE2xx/0xE3xx ids) and binds the bridge's component to it;
    // every log starts empty afterwards.
    IFirmware& start(std::uint16_t productId,
                     std::optional<sim::camreader::SimDriverVersion> driver = std::nullopt) {
        FakeReaderConfig config = citest::fakeReaderConfig(productId);
        if (driver)
            config.reader.driver = *driver;
        FakeReader& reader = openReader(config);
        EXPECT_EQ(reader.memoryResult(), 0);
        IFirmware& firmware = reader.isFx3() ? static_cast<IFirmware&>(fx3_) : fx2_;
        EXPECT_EQ(firmware.Initialize(&reader), 0);
        reader.clearLogs();
        logLines();  // drops the binding's lines
        return firmware;
    }

    // The boot record as the bridge finds it at power-up: the flash's first sector or the
    // EEPROM's first bytes.
    Bytes bootMemory() {
        return reader_->isFx3() ? reader_->flash().bytes(0, 0x10000)
                                : reader_->eeprom().bytes(0, 0x100);
    }
    // Whether the boot record was left untouched (still erased).
    bool bootRecordErased() {
        const Bytes head = bootMemory();
        return std::all_of(head.begin(), head.begin() + 8, [](auto b) { return b == 0xFF; });
    }

    // Powers the reader off and on: the bridge boots from its boot record. Returns the product
    // id the re-plugged reader's transport reports, 0 when it did not come up.
    std::uint16_t replug() {
        reader_->sim().setBootMemory([this] { return bootMemory(); });
        reader_->sim().unplug();
        reader_->sim().plug();
        if (reader_->sim().bootFailed())
            return 0;
        replugged_ = std::make_unique<hwdevicetvk::UsbDeviceCommon>();
        if (replugged_->Open(reader_->sim().pathA().c_str(), 0) != 0)
            return 0;
        std::uint16_t productId = 0;
        EXPECT_EQ(replugged_->GetInfo(2, &productId), 0);
        return productId;
    }

    std::unique_ptr<hwdevicetvk::UsbDeviceCommon> replugged_;
    ci::CCamFirmware fx2_;
    ci::CCamFirmwareFX3 fx3_;
};

}  // namespace firmwaretest
