// The older readers' target-window presence sensor.
#include "ri/CSensorZ17.h"

#include <platform/win32.h>

#include <mutex>

#include "ri/Logging.h"
#include "ri/SensorBrightness.h"

namespace ri {
namespace {

// Watches for a document by looking at a small window of the image in which a printed bar target
// is visible while nothing lies on the reader. Initialize binds the reader, turns the lamp on and,
// when asked, prepares a thread that is given calibrate and cycle as callbacks. Both callbacks
// work from the one description in spec_, built once by Spec. RunSensor and StopSensor pass the
// window mode and the lamp switching to the shared base.
constexpr int kZ17StartDelayMs = 2500;
constexpr int kZ17PresentPeriodMs = 500;
constexpr int kZ17OtherPeriodMs = 100;
constexpr int kLightMode = 10;
constexpr int kXga = 3;
constexpr int kZ17WindowMode = 11;

}  // namespace

TargetWindowSpec CSensorZ17::Spec() {
    TargetWindowSpec spec;
    spec.name = "CSensorZ17";
    spec.searchMode = kXga;
    spec.searchWidth = 1024;
    spec.searchHeight = 768;
    spec.searchPixelDepth = 0;
    spec.searchModeText = "set video mode XGA";
    // The bar template is looked for in the XGA frame first; a hit at (100, 60) there becomes the
    // window origin (200, 120).
    spec.target = ci::BarTargetTemplate();
    spec.windowWidth = kWindowWidth;
    spec.windowHeight = kWindowHeight;
    // The window registers count the chip's full pixels, twice the XGA frame's.
    spec.windowOrigin = [](int x, int y) { return ci::TargetOrigin{2 * x, 2 * y}; };
    spec.brightnessDelta = [](const std::uint8_t* window) {
        return GetBrightnessDelta(window, kWindowWidth, ci::kBarTargetRules, kZ17Band);
    };
    spec.targetHidden = [](const std::uint8_t* window) { return ci::AnalyseTargetZ17(window); };
    return spec;
}

CSensorZ17::CSensorZ17()
    : TargetWindowSensor(static_cast<std::size_t>(kWindowWidth) * kWindowHeight), spec_(Spec()) {}

CSensorZ17::~CSensorZ17() {
    // Stopped here, while spec_ still exists: the thread's callbacks capture this object and read
    // that member.
    StopThread();
}

int CSensorZ17::Initialize(IReaderDevice* reader, int bPrepareThread) {
    const hostthread::ActionHold action = enterAction("CSensorZ17::Initialize");
    if (!action.owns_lock())
        return kFailed;
    if (const int r = bindVideo(reader, "CSensorZ17", true); r != kOk)
        return r;
    // The light takes the section too: entered first, within the bound.
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensorZ17::Initialize"))
        return kFailed;
    // light_ is usable from here on because bindVideo has succeeded. A lamp failure returns before
    // a thread is prepared.
    if (const int r = light_->SetLight(kLightMode, 1); r != kOk)
        return r;
    if (bPrepareThread != 1)
        return kOk;
    return prepareWindowThread(
        "CSensorZ17", kZ17StartDelayMs, [this] { return calibrate(); }, [this] { return cycle(); });
}

int CSensorZ17::Uninitialize() {
    return uninitializeWindow("CSensorZ17");
}

int CSensorZ17::RunSensor() {
    return runWindow(
        "CSensorZ17", kZ17WindowMode, [this] { light_->SetLight(kLightMode, 1); }, true);
}

int CSensorZ17::StopSensor() {
    return stopWindow(
        "CSensorZ17", [this] { light_->SetLight(LM_OFF, 0); }, true);
}

int CSensorZ17::calibrate() {
    return calibrateWindow(spec_, GainSearch{});
}

int CSensorZ17::cycle() {
    return reportCycle([this](int* state) { return windowState(spec_, state); },
                       kZ17PresentPeriodMs, kZ17OtherPeriodMs, true);
}

}  // namespace ri
