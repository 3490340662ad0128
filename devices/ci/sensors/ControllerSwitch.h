// The illumination controller's document switch and bridge watchdog, as every presence sensor
// that drives them uses them. Each sensor keeps its own log lines and passes them in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

class IUsbDevice;

namespace ci::controller {

// The first status byte of the state query.
inline constexpr std::uint8_t kStatusPresent = 0x0D;
inline constexpr std::uint8_t kStatusNotCalibrated = 0xFE;
inline constexpr std::uint8_t kStatusReinitialise = 0x36;

inline constexpr int kNotCalibrated = -26;
inline constexpr int kDocumentPresent = -20;

// Whether the controller's firmware carries the document switch the sensors start and stop.
bool hasSwitch(std::uint16_t lightVersion);

// Whether the status says the switch has never been calibrated (only these families tell).
bool notCalibrated(std::uint16_t lightVersion, std::uint8_t status);

// After the reinitialise status: the switch is shut down and calibrated again, each step given
// time to settle. 0 or the first failure. The calibration's own status read does not serve the
// status again (calibrating says whether the read is that one): there it fails with
// kNotCalibrated and errorLine, so that a controller that keeps asking costs one round per
// measurement and the polling thread lets go of the device lock between them.
int reinitialise(bool calibrating, const char* errorLine, const std::function<int()>& shutDown,
                 const std::function<int()>& calibrate);

// Marks a calibration in progress for as long as it lives; the flag belongs to the caller and
// is only touched under the device lock.
class CalibrationScope {
public:
    explicit CalibrationScope(bool& flag) : flag_(flag), outer_(flag) { flag_ = true; }
    ~CalibrationScope() { flag_ = outer_; }
    CalibrationScope(const CalibrationScope&) = delete;
    CalibrationScope& operator=(const CalibrationScope&) = delete;

private:
    bool& flag_;
    const bool outer_;
};

struct CalibrationTexts {
    const char* start;           // "...::Calibrate: START"
    const char* init;            // "...::Calibrate(): Init 36 00"
    const char* getState;        // "...::Calibrate(): GetStateReal"
    const char* end;             // "...::Calibrate: END(%d)"
    const char* removeDocument;  // "...::Calibrate(): Need to remove document"
    const char* calibrate;       // "...::Calibrate(): Calibrate 1B 00"
};

struct CalibrationSteps {
    std::function<int()> switchOn;
    // True when this controller calibrates itself and the status is not asked.
    std::function<bool()> skipsStatus;
    std::function<int(int*)> getState;
    // True when the state read forbids calibrating (a document lies on the switch).
    std::function<bool(int)> blocks;
    std::function<int()> calibrate;
};

// Switches on, checks that no document lies on the switch and calibrates it. The caller holds
// the device lock.
int calibrate(const CalibrationTexts& texts, const CalibrationSteps& steps);

struct TimerTexts {
    const char* command;  // "...::DoTimerCmd: Timer CMD = %d"
    const char* timeout;  // "...::DoTimerCmd: Timeout = %d"
    const char* error;    // "...::DoTimerCmd: Error of send command"
};

// The bridge watchdog: cmd 0 off, 1 on with timeout seconds, 2 feed. Under the device lock.
int timerCommand(IUsbDevice* usb, std::recursive_mutex& deviceLock, int cmd, int timeout,
                 const TimerTexts& texts);

// The host's watchdog switch: on takes the timeout from the registry, off sends the default.
void switchWatchdog(std::uint8_t on, const std::function<int(int, int)>& timerCommand);

}  // namespace ci::controller
