// The MT9P031's exposure and colour calibration: the shared procedure with this sensor's record.
#include "chips/CCamMT9P031.h"

namespace ci {

// The light and video modes go on to m_calibrator; the unnamed byte has no effect for this sensor.
int CCamMT9P031::CalibrateV(int lightMode, int videoMode, std::uint8_t) {
    return m_calibrator.CalibrateV(lightMode, videoMode);
}

int CCamMT9P031::RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t) {
    return m_calibrator.RestoreSettings(videoMode, lightMode, uvGain);
}

int CCamMT9P031::FastCalibrateV(std::uint8_t kind, int, int, int, std::uint32_t* exposureOut,
                                unsigned level) {
    return m_calibrator.FastCalibrateV(kind, exposureOut, level);
}

int CCamMT9P031::setCalibrationExposure(unsigned exposure) {
    return CalculateAndSetExpose(exposure);
}

// value starts at 0, so a GainRegisterValue call that leaves it unwritten yields 0 rather than an
// indeterminate number.
std::uint16_t CCamMT9P031::gainRegisterValue(int gainIndex, int colourGain) const {
    std::uint16_t value = 0;
    GainRegisterValue(gainIndex, colourGain, &value);
    return value;
}

// WriteRegister takes the value by address, so it gets the address of this call's own copy, which
// ends when the call returns.
int CCamMT9P031::writeGainRegister(int reg, std::uint16_t value) {
    return WriteRegister(reg, &value);
}

int CCamMT9P031::captureFrame(void* buffer, unsigned byteCount) {
    return GetRawFrame(buffer, byteCount);
}

int CCamMT9P031::changeVideoMode(int videoMode) {
    return SetVideoMode(videoMode);
}

std::uint16_t CCamMT9P031::lightVersion() {
    return readerLightVersion(m_reader);
}

}  // namespace ci
