// The MT9F002's exposure and colour calibration: the shared procedure with this sensor's record,
// and its own restore, which applies a stored pair as it stands.
#include <algorithm>
#include <mutex>

#include "ComponentCommon.h"
#include "chips/CCamMT9F002.h"
#include "logging/Log.h"

namespace ci {
namespace {

int lookUpLight(int lightMode, unsigned level) {
    switch (lightMode) {
        case 4:
        case 11:
        case 12:
        case 13:
            return 4;
        case 17:
            return 1;
        case 18:
            return level <= 5 ? 17 + static_cast<int>(level) : 22;
        case 27:
            return 2;
        default:
            return lightMode;
    }
}

}  // namespace

int CCamMT9F002::CalibrateV(int lightMode, int videoMode, std::uint8_t) {
    return m_calibrator.CalibrateV(lightMode, videoMode);
}

int CCamMT9F002::RestoreSettings(int videoMode, int lightMode, int level, std::uint8_t) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    if (calibrationRunsElsewhere("CCamMT9F002::RestoreSettings"))
        return kCalibrationRunning;
    logLine("CCamMT9F002::RestoreSettings: START");
    unsigned k = static_cast<unsigned>(level);
    if (k == 0)
        k = 1;
    if (k > 10)
        k = 10;
    int light = lookUpLight(lightMode, k);
    logLine(
        "CCamMT9F002::RestoreSettings: Calibration data for Video Mode 0x%X and Light Mode "
        "0x%X  (Gain = %d) ",
        videoMode, light, static_cast<int>(k));
    std::uint8_t index = 0;
    if (!FindRestoreEntry(videoMode, lightMode, light, nullptr, &index, &light)) {
        logLine("CCamMT9F002::RestoreSettings: ERROR - Calibration data was not found");
        return 0;
    }
    const CalibrationEntry e = calibrationEntry(index);
    const CalibrationProfile& profile = m_calibrator.profile();
    if (!storedEntryInRange(
            e,
            {profile.largestStoredGain >= 0 ? profile.largestStoredGain : profile.largestGainIndex,
             profile.largestColourGain, profile.exposureCeiling},
            "CCamMT9F002::RestoreSettings"))
        return kBadArgument;
    logLine("CCamMT9F002::RestoreSettings:    Exposure = %d * 100 us", e.exposure);
    logLine("CCamMT9F002::RestoreSettings:    Gain = 0x%X   (0-87)", e.gainIndex);
    logLine("CCamMT9F002::RestoreSettings:    Blue = 0x%X", e.blue);
    logLine("CCamMT9F002::RestoreSettings:    Red = 0x%X", e.red);
    logLine("CCamMT9F002::RestoreSettings:    GreenBlue = 0x%X", e.greenBlue);
    logLine("CCamMT9F002::RestoreSettings:    GreenRed = 0x%X", e.greenRed);
    // A table stored by an earlier version may hold more than the frame wait allows: SetExposure
    // programs what the running mode's frames come with, and keeps the pair's whole value for
    // its own mode when that runs again.
    const auto exposure = static_cast<std::uint16_t>(std::max(1, int{e.exposure}));
    m_exposure = exposure;  // also before any mode: the first one programs it
    SetGains(e.blue, e.red, e.greenBlue, e.greenRed);
    SetExposure(exposure);
    return 0;
}

int CCamMT9F002::setCalibrationExposure(unsigned exposure) {
    SetExposure(exposure);
    return 0;
}

std::uint16_t CCamMT9F002::gainRegisterValue(int, int colourGain) const {
    return static_cast<std::uint16_t>(mt9f002::kColourGainBase | (colourGain & 0x7F));
}

int CCamMT9F002::writeGainRegister(int reg, std::uint16_t value) {
    return write(reg, value);
}

bool CCamMT9F002::setColourGains(std::uint16_t, const ColourGains& gains, int* result) {
    *result = SetGains(gains.blue, gains.red, gains.greenBlue, gains.greenRed);
    return true;
}

int CCamMT9F002::captureFrame(void* buffer, unsigned byteCount) {
    return GetRawFrame(buffer, byteCount);
}

int CCamMT9F002::changeVideoMode(int videoMode) {
    return SetVideoMode(videoMode);
}

// The frame wait is fixed, however long the exposure: what is measured or restored stays within
// it at both line timings of the mode it runs and of videoMode, and within what the integration
// register holds.
int CCamMT9F002::longestExposure(int videoMode) const {
    const LineTiming current{shadow(mt9f002::kFrameLength), shadow(mt9f002::kLineLength)};
    LineTiming timings[4] = {current, current, current, current};
    for (const mt9f002::VideoMode& mode : mt9f002::kVideoModes) {
        for (int pair = 0; pair < 2; ++pair) {
            if (mode.mode == m_mode.current())
                timings[pair] = {mode.frameLength[pair], mode.lineLength[pair]};
            if (mode.mode == videoMode)
                timings[2 + pair] = {mode.frameLength[pair], mode.lineLength[pair]};
        }
    }
    return longestExposureAtTimings(static_cast<std::uint32_t>(m_readTimeout),
                                    {current, timings[0], timings[1], timings[2], timings[3]},
                                    shadow(mt9f002::kFineIntegration), kMaxIntegrationRows,
                                    m_pixelClock);
}

}  // namespace ci
