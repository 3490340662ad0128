// The MT9J003's exposure and colour calibration: the shared procedure with this sensor's record.
#include "chips/CCamMT9J003.h"

namespace ci {

int CCamMT9J003::CalibrateV(int lightMode, int videoMode, std::uint8_t) {
    return m_calibrator.CalibrateV(lightMode, videoMode);
}

int CCamMT9J003::RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t) {
    return m_calibrator.RestoreSettings(videoMode, lightMode, uvGain);
}

int CCamMT9J003::setCalibrationExposure(unsigned exposure) {
    SetExposure(exposure);
    return 0;
}

std::uint16_t CCamMT9J003::gainRegisterValue(int gainIndex, int colourGain) const {
    return static_cast<std::uint16_t>(gainIndex | ((colourGain - 64) & 0x7F));
}

int CCamMT9J003::writeGainRegister(int reg, std::uint16_t value) {
    return write(reg, value);
}

// The gains go in one grouped hold, so that a frame never shows half of them.
bool CCamMT9J003::setColourGains(std::uint16_t gain, const ColourGains& colours, int* result) {
    *result = SetGains(gain, static_cast<std::uint16_t>(colours.blue),
                       static_cast<std::uint16_t>(colours.red),
                       static_cast<std::uint16_t>(colours.greenBlue),
                       static_cast<std::uint16_t>(colours.greenRed));
    return true;
}

int CCamMT9J003::captureFrame(void* buffer, unsigned byteCount) {
    return GetRawFrame(buffer, byteCount);
}

// The frame wait is fixed, however long the exposure: what is measured or restored stays within
// it at both line timings of the mode it runs and of videoMode, and within what the integration
// register holds.
int CCamMT9J003::longestExposure(int videoMode) const {
    const LineTiming current{shadow(mt9j003::kRegFrameLength), shadow(mt9j003::kRegLineLength)};
    LineTiming timings[4] = {current, current, current, current};
    for (const mt9j003::VideoMode& mode : mt9j003::kVideoModes) {
        for (int d = 0; d < 2; ++d) {
            if (mode.mode == m_mode.current())
                timings[d] = {mode.frameLength[d], mode.lineLength[d]};
            if (mode.mode == videoMode)
                timings[2 + d] = {mode.frameLength[d], mode.lineLength[d]};
        }
    }
    return longestExposureAtTimings(static_cast<std::uint32_t>(m_frameWait),
                                    {current, timings[0], timings[1], timings[2], timings[3]},
                                    shadow(mt9j003::kRegFineIntegration), kMaxIntegrationRows,
                                    m_pixelClock);
}

}  // namespace ci
