// The MT9T001's exposure and colour calibration: the shared procedure with this sensor's record.
#include "chips/CCamMT9T001.h"

namespace ci {

int CCamMT9T001::CalibrateV(int lightMode, int videoMode, std::uint8_t) {
    return m_calibrator.CalibrateV(lightMode, videoMode);
}

int CCamMT9T001::RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t) {
    return m_calibrator.RestoreSettings(videoMode, lightMode, uvGain);
}

int CCamMT9T001::FastCalibrateV(std::uint8_t kind, int, int, int, std::uint32_t* exposureOut,
                                unsigned level) {
    return m_calibrator.FastCalibrateV(kind, exposureOut, level);
}

int CCamMT9T001::captureFrame(void* buffer, unsigned byteCount) {
    // Through the slot, as a driver built on this one would capture.
    return GetRawFrame(buffer, byteCount);
}

std::uint16_t CCamMT9T001::lightVersion() {
    return readerLightVersion(m_reader);
}

}  // namespace ci
