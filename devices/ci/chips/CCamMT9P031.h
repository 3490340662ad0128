// The MT9P031 five-megapixel parallel-bus sensor driver: register shadow, pixel-clock fallback,
// video modes, frame timing and the triggered frame grab with its recovery ladder.
#pragma once

#include <cstdint>

#include "chips/CCamMT9P031Registers.h"
#include "chips/ParallelCalibration.h"
#include "chips/ParallelSensorState.h"
#include "ci/CCamVideoChip.h"

class IFirmware;

namespace ci {

// Borrows the reader's transport, I2C access, memory and firmware component; every operation
// but GetPreferredVideoMode holds the reader's recursive device mutex, which also guards all
// members. Thread-safe in that sense; it runs no threads of its own.
class CCamMT9P031 final : public CCamVideoChip, private CalibrationSensor {
public:
    CCamMT9P031();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) override;
    // Entries of three bytes {register, value high byte, value low byte}.
    int SetRegisters(const std::uint8_t* entries, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    // {failures since the last pixel-clock step, consecutive failures, FreqDiv}.
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int ExecuteCommand(int code, void* data) override;
    // Exposure and colour calibration (CCamMT9P031Calibration.cpp).
    int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) override;
    int FastCalibrateV(std::uint8_t kind, int, int, int, std::uint32_t* exposureOut,
                       unsigned level) override;
    ParallelCalibration& calibration() { return m_calibrator; }

    // Sensor-level operations, shared with the calibration.
    int WriteRegister(int address, const std::uint16_t* value);
    int ReadRegister(int address, std::uint16_t* value);
    void UpdateFrameTiming();
    // Exposure in 100 us units; the rows are cut to what the shutter register holds.
    void ExposureToShutterRows(std::uint32_t exposure, std::uint16_t* rows);
    static void GainRegisterValue(int gainIndex, int colourGain, std::uint16_t* value);
    // Waits out the vertical blank after a frame, then programs the exposure (kept within
    // the range the shutter arithmetic represents). Returns the register write's result.
    int CalculateAndSetExpose(std::uint32_t exposure);
    int SensorReset();

    // State the frame grab and calibration read.
    std::uint8_t freqDiv() const { return FreqDiv; }
    int interfaceKind() const { return m_interfaceKind; }
    std::uint32_t exposeDelay() const { return m_nExposeDelay; }
    std::uint32_t doubleFramePeriod() const { return m_doubleFramePeriod; }
    std::uint32_t exposure() const { return m_exposure; }
    std::uint32_t readTimeout() const { return m_readTimeout; }
    double exposeCoefficient() const { return m_exposeCoefficient; }
    std::uint16_t shadow(int address) const;

private:
    // The calibration's view of the sensor (CCamMT9P031Calibration.cpp).
    int setCalibrationExposure(unsigned exposure) override;
    unsigned calibrationExposure() const override { return m_exposure; }
    std::uint16_t gainRegisterValue(int gainIndex, int colourGain) const override;
    int writeGainRegister(int reg, std::uint16_t value) override;
    std::uint16_t gainRegisterShadow(int reg) const override { return shadow(reg); }
    int captureFrame(void* buffer, unsigned byteCount) override;
    int currentVideoMode() override { return m_mode.current(); }
    int changeVideoMode(int videoMode) override;
    int calibrationDeviceType() const override { return m_deviceType; }
    std::uint16_t lightVersion() override;
    bool alternateInterface() const override { return m_interfaceKind == 3; }
    std::uint64_t lastFrameEndMs() const override { return m_triggerTime; }

    const mt9p031::PixelClock& pixelClock() const { return m_pixelClocks[FreqDiv]; }
    bool wideBlanking() const { return pixelClock().wideBlanking != 0; }
    void blankingFor(mt9p031::Blanking blanking, std::uint16_t* horizontal,
                     std::uint16_t* vertical) const;
    int write(int address, std::uint16_t value);
    int writeTable(const mt9p031::RegValue* table, int count);
    int WriteTuningFull();
    int WriteTuningBinned();
    int programMode(const mt9p031::VideoMode& mode);
    int reapplyMode();
    int rewriteGains();
    int GetRawFrameInternal(void* buffer, unsigned byteCount);
    int drainFifo();
    std::uint32_t computeReadTimeout() const;
    int restartFifoAfterFailure();
    int switchToAlternateInterface();
    int stepPixelClockDown();
    int giveUp(void* buffer, unsigned byteCount);
    std::uint32_t millisecondsSinceTrigger() const;

    IFirmware* m_firmware = nullptr;
    ProgrammedMode m_mode;
    std::int32_t m_deviceType = 0;
    std::int32_t m_interfaceKind = 3;
    std::uint8_t FreqDiv = 0;
    std::uint16_t m_sensorId = mt9p031::kSensorIdUnbound;
    // The gains are kept across a reset: the recovery programs them again.
    RegisterShadow m_shadow{0,
                            mt9p031::kShadowSize,
                            mt9p031::kShadowDefaults,
                            {mt9p031::kRegGreen1Gain, mt9p031::kRegBlueGain, mt9p031::kRegRedGain,
                             mt9p031::kRegGreen2Gain}};
    std::uint32_t m_nExposeDelay = 0;
    std::uint32_t m_doubleFramePeriod = 1000;
    std::uint32_t m_exposure = 860;
    std::uint64_t m_triggerTime = 0;  // virtual-clock milliseconds at the end of the last read
    std::uint32_t m_readTimeout = 3000;
    double m_exposeCoefficient = 1.4;
    std::uint8_t m_consecutiveFailures = 0;
    std::int32_t m_failuresSinceDividerChange = 0;
    std::uint8_t m_fx2Pacing = 0;
    mt9p031::PixelClock m_pixelClocks[mt9p031::kPixelClockSteps] = {};
    ParallelCalibration m_calibrator{mt9p031CalibrationProfile(), *this, *this, m_deviceMutex};
};

}  // namespace ci
