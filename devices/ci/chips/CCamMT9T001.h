// The driver of the three-megapixel parallel-bus sensor (chip id 0x1621): video modes, the frame
// timing model, exposure and gain codes, and captures with a staged recovery from bad frames.
#pragma once

#include <atomic>
#include <cstdint>

#include "chips/CCamMT9T001Registers.h"
#include "chips/ParallelCalibration.h"
#include "chips/ParallelSensorState.h"
#include "ci/CCamVideoChip.h"

class IFirmware;

namespace ci {

// Keeps a shadow of the registers it wrote, so that the timing model and the calibration work
// without reading the sensor back. A capture that keeps failing first lengthens its timeout,
// then slows the pixel rate step by step (FreqDiv 0-4), and moves to the bridge's alternate
// interface when the transport asks for it; it always ends, at worst with -13 and a zeroed
// buffer. Every operation holds the device mutex.
class CCamMT9T001 : public CCamVideoChip, private CalibrationSensor {
public:
    static constexpr int kChipId = 0x1621;
    // Bad frames in a row without the recovery getting anywhere, after which a capture gives up.
    static constexpr int kGiveUpRun = 6;
    // The exposure range (100 us units) the shutter conversion can represent.
    static constexpr std::uint32_t kMinExposure = 1;
    static constexpr std::uint32_t kMaxExposure = 21474;

    CCamMT9T001();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) override;
    int SetRegisters(const std::uint8_t* entries, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    int SetSensorStandby(bool standby) override;
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int ExecuteCommand(int code, void* data) override;
    int SetWindow(int x, int y, int width, int height) override;
    // Exposure and colour calibration (CCamMT9T001Calibration.cpp).
    int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) override;
    int FastCalibrateV(std::uint8_t kind, int, int, int, std::uint32_t* exposureOut,
                       unsigned level) override;
    ParallelCalibration& calibration() { return m_calibrator; }

    // Internal operations, open to the calibration and to tests.
    int SensorReset();
    int GetRawFrameInternal(void* buffer, unsigned byteCount);
    int WriteRegister(int reg, std::uint16_t value);
    int ReadRegister(int reg, std::uint16_t* value);
    void UpdateFrameTiming();
    int SetExposure(std::uint32_t exposure);
    int ExposureToShutterRows(std::uint32_t exposure) const;
    static std::uint16_t GainRegisterValue(int gainIndex, int colourGain);

    // Observations, each under the device mutex.
    std::uint16_t shadow(int reg) const;
    int interfaceKind() const;
    int freqDiv() const;
    double exposeCoefficient() const;
    std::uint32_t exposure() const;
    std::uint32_t frameTimeMs() const;
    std::uint32_t longExposureWaitMs() const;
    std::uint32_t lastTimeoutMs() const;
    bool alternateInterface() const override;

private:
    // The calibration's view of the sensor (CCamMT9T001Calibration.cpp).
    int setCalibrationExposure(unsigned exposure) override { return SetExposure(exposure); }
    unsigned calibrationExposure() const override { return m_exposure; }
    std::uint16_t gainRegisterValue(int gainIndex, int colourGain) const override {
        return GainRegisterValue(gainIndex, colourGain);
    }
    int writeGainRegister(int reg, std::uint16_t value) override {
        return WriteRegister(reg, value);
    }
    std::uint16_t gainRegisterShadow(int reg) const override { return shadow(reg); }
    int captureFrame(void* buffer, unsigned byteCount) override;
    int currentVideoMode() override { return m_mode.current(); }
    int changeVideoMode(int videoMode) override { return SetVideoMode(videoMode); }
    int calibrationDeviceType() const override { return m_deviceType; }
    std::uint16_t lightVersion() override;
    std::uint64_t lastFrameEndMs() const override { return m_lastFrame; }

protected:
    // The timing of the programmed window, from the shadow.
    struct Timing {
        int width;
        int height;
        int rowOverhead;   // H
        int columnOffset;  // C
        int minRowLength;  // L
        int rowTime;       // pixel clocks
        int frameRows;
        int clockMhz;
        double clockFactor;
        int horizontalBlank;
    };
    Timing timing() const;
    Timing timingWith(std::uint16_t horizontalBlank, std::uint16_t verticalBlank,
                      std::uint16_t pixelClock) const;
    mt9t001::Blanking blankingAt(const mt9t001::ModeBlanking& blanking, int freqDiv,
                                 bool alternate) const;
    int shutterRows(std::uint32_t exposure, const Timing& t) const;
    int rowsAtRunningTiming(std::uint32_t exposure) const;
    int reprogram();
    int reapplyMode();
    int rewriteGains();
    bool escalate(int* result);
    void giveUp(void* buffer, unsigned byteCount);
    static std::uint64_t nowMs();
    template <typename T>
    T observe(const T& member) const;

    IFirmware* m_firmware = nullptr;
    ProgrammedMode m_mode;
    std::int32_t m_deviceType = 0;
    std::int32_t m_interfaceKind = 4;
    std::uint8_t m_altInterface = 0;
    std::uint8_t m_freqDiv = 0;
    std::uint8_t m_frequencyDivider = 0;
    std::uint16_t m_sensorId = 0x005D;
    // The gains are kept across a reset: the recovery programs them again.
    RegisterShadow m_shadow{
        0,
        mt9t001::kShadowSize,
        mt9t001::kShadowDefaults,
        {mt9t001::kGreenRedGain, mt9t001::kBlueGain, mt9t001::kRedGain, mt9t001::kGreenBlueGain}};
    std::uint32_t m_longExposureWait = 0;
    std::uint32_t m_frameUnits = 830;
    std::uint32_t m_frameTime = 1000;
    std::uint32_t m_exposure = 860;
    std::uint64_t m_exposureStart;
    std::uint64_t m_lastFrame;
    std::uint32_t m_timeout = 3000;
    double m_exposeCoefficient = 1.4;
    std::uint8_t m_badRun = 0;
    std::uint32_t m_badTotal = 0;
    // Bad frames since the last good one or the last recovery step that changed something; the
    // steps themselves never reset it, so a ladder that cannot climb still ends.
    int m_stuckRun = 0;
    // The calibration's memory of its previous step.
    std::uint16_t m_prevExposure = 0;
    std::uint8_t m_prevGainIndex = 0;
    std::int32_t m_prevError = 0;
    std::uint8_t m_standby = 0;
    std::int32_t m_window[4] = {0, 0, 256, 64};
    ParallelCalibration m_calibrator{mt9t001CalibrationProfile(), *this, *this, m_deviceMutex};
};

}  // namespace ci
