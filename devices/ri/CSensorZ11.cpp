// The video presence sensor of device type 5, lit through the bridge's port.
#include "ri/CSensorZ11.h"

#include <mutex>

#include "ri/Logging.h"
#include "ri/SensorTemplates.h"

namespace ri {
namespace {

constexpr int kNoInterface = -1;
constexpr int kNoLock = -11;
constexpr int kLampPort = 1;
constexpr int kWindowMode = 11;
constexpr int kSxgaChip = 0x96B1;  // searches its own SXGA frame with 10-bit pixels

}  // namespace

CSensorZ11::CSensorZ11()
    : WindowSensor("CSensorZ11", kZ11Rules, kZ11Band, kWindowMode, Timing{2500, 300, 500, false}) {}

CSensorZ11::~CSensorZ11() {
    StopThread();  // its cycle measures through this class
}

int CSensorZ11::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr) {
        logLine("CSensorZ11::Initialize: ERROR - IReader interface is NULL");
        return kBadArgument;
    }
    if (reader->GetUsbDevice() == nullptr) {
        logLine("CSensorZ11::Initialize: ERROR - IUSBDevice interface is NULL");
        return kNoInterface;
    }
    IVideoChip* chip = reader->GetVideoChip();
    if (chip == nullptr) {
        logLine("CSensorZ11::Initialize: ERROR - IVideoChip interface is NULL");
        return kNoInterface;
    }
    int chipId = 0;
    chip->GetVersion(&chipId, nullptr);
    IPort* port = reader->GetPort();
    if (port == nullptr) {
        logLine("CSensorZ11::Initialize: ERROR - IPort interface is NULL");
        return kNoInterface;
    }
    if (!binding_.bind(reader))
        return kNoLock;
    reapThread();
    chip_ = chip;
    chipId_ = chipId;
    port_ = port;
    if (const int r =
            port_->Write(kLampPort, LampOn(static_cast<std::uint16_t>(chipId_)), kLampMask);
        r != kOk)
        return r;
    if (bPrepareThread != 1)
        return kOk;
    std::lock_guard guard(*binding_.lock);
    // Its END line without an event carries the lights-controller sensor's name.
    return prepareThread("CSensor");
}

int CSensorZ11::SetParameter(int id, void* data) {
    if (id == SP_NO_INDICATOR)
        return kOk;
    return CSensor::SetParameter(id, data);
}

void CSensorZ11::switchLamp(bool on) {
    port_->Write(kLampPort, on ? LampOn(static_cast<std::uint16_t>(chipId_)) : kLampOff, kLampMask);
}

int CSensorZ11::calibrate() {
    if (chipId_ == kSxgaChip)
        return calibrateOnTarget({2, 1280, 1024, 1, "::Calibrate: ERROR set video mode SXGA  = %d",
                                  StripTargetBTemplate()});
    return calibrateOnTarget(
        {3, 1024, 768, 0, "::Calibrate: ERROR set video mode SXGA  = %d", StripTargetATemplate()});
}

int CSensorZ11::getStateReal(int* state) {
    return measureAtFrequency(state);
}

}  // namespace ri
