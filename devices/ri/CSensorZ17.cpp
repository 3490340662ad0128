// The older readers' target-window presence sensor.
#include "ri/CSensorZ17.h"

#include <platform/win32.h>

#include <mutex>

#include "ri/Logging.h"
#include "ri/SensorBrightness.h"

namespace ri {
namespace {

constexpr int kStartDelayMs = 2500;
constexpr int kPresentPeriodMs = 500;
constexpr int kOtherPeriodMs = 100;
constexpr int kLightMode = 10;
constexpr int kXga = 3;
constexpr int kWindowMode = 11;
constexpr int kChipMt9t001 = 0x1621;

}  // namespace

TargetWindowSpec CSensorZ17::Spec() {
    TargetWindowSpec spec;
    spec.name = "CSensorZ17";
    spec.searchMode = kXga;
    spec.searchWidth = 1024;
    spec.searchHeight = 768;
    spec.searchPixelDepth = 0;
    spec.searchModeText = "set video mode XGA";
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
    StopThread();
}

int CSensorZ17::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (const int r = bindVideo(reader, "CSensorZ17", true); r != kOk)
        return r;
    if (const int r = light_->SetLight(kLightMode, 1); r != kOk)
        return r;
    if (bPrepareThread != 1)
        return kOk;
    std::lock_guard guard(*binding_.lock);
    return prepareWindowThread(
        "CSensorZ17", kStartDelayMs, [this] { return calibrate(); }, [this] { return cycle(); });
}

int CSensorZ17::Uninitialize() {
    if (!binding_.bound())
        return kOk;
    {
        std::lock_guard guard(*binding_.lock);
        logLine("CSensorZ17::Uninitialize: START");
    }
    // A callback on the thread only asks it to end; any other caller joins it here, outside
    // the critical section the thread may be waiting for.
    StopThread();
    std::lock_guard guard(*binding_.lock);
    closeEvent();
    logLine("CSensorZ17::Uninitialize: END(%d)", kOk);
    return kOk;
}

int CSensorZ17::RunSensor() {
    if (!binding_.bound())
        return kOk;
    reapThread();
    std::lock_guard guard(*binding_.lock);
    if (thread_ == nullptr || thread_->terminating() || running_)
        return kOk;
    logLine("CSensorZ17::RunSensor: START sensor thread");
    if (chip_ == nullptr) {
        logLine("CSensorZ17::RunSensor: ERROR - VideoChip interface is NULL");
        return -1;
    }
    light_->SetLight(kLightMode, 1);
    if (chipId_ == kChipMt9t001)
        writePixelDepth(0);
    savedMode_ = chip_->GetVideoMode();
    if (chip_->SetVideoMode(kWindowMode) != kOk)
        logLine("CSensorZ17::RunSensor: ERROR - SetVideoMode(VM_VD)");
    running_ = true;
    thread_->resume();
    return kOk;
}

int CSensorZ17::StopSensor() {
    if (!binding_.bound())
        return kOk;
    std::lock_guard guard(*binding_.lock);
    if (thread_ != nullptr && running_) {
        logLine("CSensorZ17::StopSensor: STOP sensor thread");
        if (chip_ == nullptr) {
            logLine("CSensorZ17::StopSensor: ERROR - VideoChip interface is NULL");
            return -1;
        }
        running_ = false;
        thread_->suspend();
        light_->SetLight(LM_OFF, 0);
        if (chip_->SetVideoMode(savedMode_) != kOk)
            logLine("CSensorZ17::StopSensor: ERROR - SetVideoMode(%d)", savedMode_);
    }
    if (!noIndicator_)
        diode(3, 0);
    return kOk;
}

int CSensorZ17::calibrate() {
    return calibrateWindow(spec_, GainSearch{});
}

int CSensorZ17::cycle() {
    return reportCycle([this](int* state) { return windowState(spec_, state); }, kPresentPeriodMs,
                       kOtherPeriodMs, true);
}

}  // namespace ri
