/*
 * Runs the switch and watchdog sequences as free functions that keep no state of their own. The
 * longer ones take the sensor's operations as callbacks, call them in a fixed order with pauses
 * between, and pass back the first nonzero result. A state read inside calibrate can lead to
 * reinitialise again, which is why the caller passes in whether it is already calibrating.
 */
#include "sensors/ControllerSwitch.h"

#include <platform/win32.h>

#include <string>

#include "ComponentCommon.h"
#include "access/IUsbDevice.h"
#include "access/RegistryValues.h"
#include "logging/Log.h"

namespace ci::controller {

namespace {

constexpr int kTimerOffTimeout = 60;

}  // namespace

// The high byte picks the family and the low byte must reach that family's minimum: 0x250B fails,
// 0x250C passes. Family 0x32 passes with any low byte.
bool hasSwitch(std::uint16_t lightVersion) {
    switch (lightVersion >> 8) {
        case 0x25:
            return lightVersion >= 0x250C;
        case 0x2A:
            return lightVersion >= 0x2A01;
        case 0x2B:
            return lightVersion >= 0x2B03;
        case 0x2C:
            return lightVersion >= 0x2C01;
        case 0x2F:
            return lightVersion >= 0x2F01;
        case 0x30:
            return lightVersion >= 0x3001;
        case 0x32:
            return true;
        default:
            return false;
    }
}

bool notCalibrated(std::uint16_t lightVersion, std::uint8_t status) {
    const int family = lightVersion >> 8;
    return (family == 0x2A || family == 0x2B || family == 0x2C) && status == kStatusNotCalibrated;
}

int reinitialise(bool calibrating, const char* errorLine, const std::function<int()>& shutDown,
                 const std::function<int()>& calibrate) {
    if (calibrating) {
        logLine(errorLine);
        return kNotCalibrated;
    }
    int r = shutDown();
    if (r != 0)
        return r;
    Sleep(300);
    r = calibrate();
    if (r != 0)
        return r;
    Sleep(300);
    return 0;
}

int calibrate(const CalibrationTexts& texts, const CalibrationSteps& steps) {
    logLine(texts.start);
    logLine(texts.init);
    int r = steps.switchOn();
    if (r != 0)
        return r;
    Sleep(150);
    logLine(texts.getState);
    // Leaving here skips the document check as well as the calibrate step, and still counts as
    // success.
    if (steps.skipsStatus()) {
        logLine(texts.end, 0);
        return 0;
    }
    int state = 0;
    r = steps.getState(&state);
    if (r != 0)
        return r;
    // Checked before the calibrate step, so a document on the switch never becomes its baseline.
    if (steps.blocks(state)) {
        logLine(texts.removeDocument);
        return kDocumentPresent;
    }
    logLine(texts.calibrate);
    r = steps.calibrate();
    if (r != 0)
        return r;
    Sleep(100);
    logLine(texts.end, 0);
    return 0;
}

int timerCommand(IUsbDevice* usb, std::recursive_mutex& deviceLock, int cmd, int timeout,
                 const TimerTexts& texts) {
    std::lock_guard lock(deviceLock);
    logLine(texts.command, cmd);
    if (cmd == 1)
        logLine(texts.timeout, timeout);
    // Command and timeout take one byte each, so only values up to 255 arrive whole. Switching off
    // with 60 sends 2E 00 3C.
    const std::uint8_t command[3] = {0x2E, static_cast<std::uint8_t>(cmd),
                                     static_cast<std::uint8_t>(timeout)};
    const int r = usb->Command(command, 3, nullptr, 0);
    if (r != 0)
        logLine(texts.error);
    return r;
}

void switchWatchdog(std::uint8_t on, const std::function<int(int, int)>& timerCommand) {
    // Any value other than 1 switches the watchdog off.
    if (on == 1) {
        std::uint32_t timeout = 0;
        ReadWatchDogTimerTimeout(&timeout);
        timerCommand(1, static_cast<int>(timeout));
    } else {
        timerCommand(0, kTimerOffTimeout);
    }
}

}  // namespace ci::controller
