/*
 * Builds a simulated camera reader with its I2C bus and flash models, then runs the real
 * transport, I2C accessor and memory on top of it. The constructor only wires the models; open()
 * plugs the reader and brings the real parts up in order. The opened_ flag set there gates the
 * three getters, which give null before it.
 */
#include "FakeReader.h"

#include "access/MakerIds.h"
#include "camreader/SimReaderMemory.h"

namespace citest {

using namespace sim::camreader;

FakeReader::FakeReader(FakeReaderConfig config) : config_(config), flash_(config.flash) {
    // Zero counts as unset; this must precede the simulator's construction, which reads config_.
    if (config_.reader.vendorId == 0)
        config_.reader.vendorId = devices::access::kMakerVendorId;
    lowerEeprom_ = &bus_.attach<SimEeprom>(SimEeprom::kLowerBlockId);
    if (config_.largeEeprom)
        upperEeprom_ = &bus_.attach<SimEeprom>(SimEeprom::kUpperBlockId);
    sim_ = std::make_unique<SimCameraReader>(config_.reader);
    simAttachI2CBus(sim_->bridge(), bus_);
    if (sim_->bridge().kind() == SimBridge::Kind::Fx3)
        simAttachSpiFlash(sim_->bridge(), flash_);
}

FakeReader::~FakeReader() {
    // Runs before any member is destroyed, so the simulator and models still exist during the
    // close.
    if (opened_)
        transport_.Close();
}

int FakeReader::open() {
    if (!sim_->isPlugged())
        sim_->plug();
    int r = transport_.Open(sim_->pathA().c_str(), 0);
    if (r != 0)
        return r;
    // Set before the I2C step, so the destructor closes the transport even if that step fails.
    opened_ = true;
    r = i2c_.Initialize(&transport_);
    if (r != 0)
        return r;
    if (config_.initializeMemory)
        memoryResult_ = isFx3() ? memorySpi_.Initialize(&transport_, &i2c_)
                                : memoryI2c_.Initialize(&transport_, &i2c_);
    return 0;
}

bool FakeReader::isFx3() {
    return opened_ ? transport_.IsFX3() : bridge().kind() == SimBridge::Kind::Fx3;
}

void FakeReader::clearLogs() {
    bridge().clearLog();
    bus_.clearLog();
    flash_.clearLog();
}

IUsbDevice* FakeReader::GetUsbDevice() {
    return opened_ ? &transport_ : nullptr;
}

II2C* FakeReader::GetI2C() {
    return opened_ ? &i2c_ : nullptr;
}

IMemory* FakeReader::GetMemory() {
    if (!opened_)
        return nullptr;
    // The two memory classes are different pointer types, so one is cast to give the conditional a
    // common type.
    return isFx3() ? static_cast<IMemory*>(&memorySpi_) : &memoryI2c_;
}

}  // namespace citest
