// The video presence sensor of device type 5, lit through the bridge's port.
#include "ri/CSensorZ11.h"

#include <mutex>

#include "ri/Logging.h"
#include "ri/SensorBrightness.h"
#include "ri/SensorTemplates.h"

namespace ri {
namespace {

constexpr int kZ11StartDelayMs = 2500;
constexpr int kZ11PresentPeriodMs = 500;
constexpr int kZ11OtherPeriodMs = 300;
constexpr int kZ11LampPort = 1;
constexpr int kZ11WindowMode = 11;
constexpr std::uint16_t kSxgaChip = 0x96B1;  // searches its own SXGA frame with 10-bit pixels

}  // namespace

TargetWindowSpec CSensorZ11::Spec(std::uint16_t chipId) {
    TargetWindowSpec spec;
    spec.name = "CSensorZ11";
    // The chip id picks the whole search layout at once: 0x96B1 gets mode 2, a 1280 by 1024 frame,
    // pixel depth 1 and strip template B. Every other id, including 0, gets mode 3, 1024 by 768,
    // depth 0 and template A.
    const bool sxga = chipId == kSxgaChip;
    spec.searchMode = sxga ? 2 : 3;
    spec.searchWidth = sxga ? 1280 : 1024;
    spec.searchHeight = sxga ? 1024 : 768;
    spec.searchPixelDepth = sxga ? 1 : 0;
    spec.searchModeText = "set video mode SXGA";
    spec.target = sxga ? StripTargetBTemplate() : StripTargetATemplate();
    spec.windowWidth = kWindowWidth;
    spec.windowHeight = kWindowHeight;
    // The id is captured by value because the function object is kept in the returned spec and is
    // called after this call's parameter is gone.
    spec.windowOrigin = [chipId](int x, int y) { return WindowOrigin(chipId, x, y); };
    spec.brightnessDelta = [](const std::uint8_t* window) {
        return GetBrightnessDelta(window, kWindowWidth, kZ11Rules, kZ11Band);
    };
    spec.targetHidden = [](const std::uint8_t* window) {
        return ci::TargetHidden(window, kWindowWidth, kZ11Rules);
    };
    spec.skipSyncWhenContinuous = false;
    return spec;
}

// The base gets room for one window. Spec(0) is a placeholder with the 1024 by 768 layout until
// Initialize rebuilds it for the bound chip.
CSensorZ11::CSensorZ11()
    : TargetWindowSensor(static_cast<std::size_t>(kWindowWidth) * kWindowHeight), spec_(Spec(0)) {}

CSensorZ11::~CSensorZ11() {
    StopThread();  // its cycle measures through this class
}

int CSensorZ11::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const hostthread::ActionHold action = enterAction("CSensorZ11::Initialize");
    if (!action.owns_lock())
        return kFailed;
    if (const int r = bindVideo(reader, "CSensorZ11", false, "IVideoChip"); r != kOk)
        return r;
    IPort* port = reader->GetPort();
    if (port == nullptr) {
        logLine("CSensorZ11::Initialize: ERROR - IPort interface is NULL");
        return kNoInterface;
    }
    // The section is held while port_ and spec_ are replaced, because calibrate and cycle read
    // spec_ from the sensor thread's callbacks.
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ11::Initialize"))
        return kFailed;
    port_ = port;
    spec_ = Spec(static_cast<std::uint16_t>(chipId_));
    if (const int r =
            port_->Write(kZ11LampPort, LampOn(static_cast<std::uint16_t>(chipId_)), kLampMask);
        r != kOk)
        return r;
    // The lamp is already lit here, with or without a thread. Only the exact value 1 asks for one;
    // any other nonzero value counts as no.
    if (bPrepareThread != 1)
        return kOk;
    // Without an event its END line carries the lights-controller sensor's name.
    return prepareWindowThread(
        "CSensorZ11", kZ11StartDelayMs, [this] { return calibrate(); }, [this] { return cycle(); },
        "CSensor");
}

int CSensorZ11::Uninitialize() {
    return uninitializeWindow("CSensorZ11");
}

int CSensorZ11::RunSensor() {
    return runWindow(
        "CSensorZ11", kZ11WindowMode, [this] { switchLamp(true); }, true);
}

int CSensorZ11::StopSensor() {
    return stopWindow(
        "CSensorZ11", [this] { switchLamp(false); }, false);
}

// SP_NO_INDICATOR is accepted and ignored, so it reports success without reaching the base class.
// Every other id goes on to CSensor.
int CSensorZ11::SetParameter(int id, void* data) {
    if (id == SP_NO_INDICATOR)
        return kOk;
    return CSensor::SetParameter(id, data);
}

// Needs port_, which Initialize sets. The result of the write is dropped, so a failed switch does
// not reach the callers.
void CSensorZ11::switchLamp(bool on) {
    port_->Write(kZ11LampPort, on ? LampOn(static_cast<std::uint16_t>(chipId_)) : kLampOff,
                 kLampMask);
}

int CSensorZ11::calibrate() {
    return calibrateWindow(spec_, GainSearch{});
}

// The two periods are handed over as 500 ms for a present document and 300 ms for any other state.
int CSensorZ11::cycle() {
    return reportCycle([this](int* state) { return windowState(spec_, state); },
                       kZ11PresentPeriodMs, kZ11OtherPeriodMs, false);
}

}  // namespace ri
