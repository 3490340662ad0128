// The MT9F002 parallel-bus sensor driver: register shadow, bring-up with its lens-shading, power
// and parallel-port tables, four video modes with a fallback line timing, exposure and colour
// gains under grouped hold, and the frame grab with its recovery ladder.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "chips/CCamMT9F002Registers.h"
#include "chips/ParallelCalibration.h"
#include "chips/ParallelSensorState.h"
#include "ci/CCamVideoChip.h"

class IFirmware;
class IPort;

namespace ci {

// Borrows the reader's transport, I2C access, memory, port and firmware component. Every
// operation but GetFrameInfo, ExecuteCommand and an unchanged SetVideoMode holds the reader's
// recursive device mutex, which also guards all members; it runs no threads of its own.
class CCamMT9F002 final : public CCamVideoChip, private CalibrationSensor {
public:
    CCamMT9F002() = default;

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    // {failures since construction, consecutive failures, FreqDiv}.
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int ExecuteCommand(int code, void* data) override;
    // Exposure and colour calibration (CCamMT9F002Calibration.cpp).
    int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int lightMode, int level, std::uint8_t camera) override;
    ParallelCalibration& calibration() { return m_calibrator; }

    // Sensor-level operations, shared with the calibration.
    int WriteReg16(int address, const std::uint16_t* value, bool eightBit);
    int ReadReg16(int address, std::uint16_t* value);
    // Exposure in 100 us units. Without a line length (no mode programmed yet) nothing is
    // written and the exposure stays; rows beyond the register's range get its largest value.
    void SetExposure(std::uint32_t exposure);
    int SetGains(int blue, int red, int greenBlue, int greenRed);
    int SensorReset();

    // State the tests and the calibration read.
    std::uint8_t freqDiv() const { return FreqDiv.load(); }
    int interfaceKind() const { return m_interfaceKind; }
    int pixelClockMHz() const { return m_pixelClock; }
    std::uint16_t sensorId() const { return m_sensorId; }
    std::uint32_t exposure() const { return m_exposure; }
    double exposeCoefficient() const { return m_exposeCoefficient; }
    std::uint16_t shadow(int address) const;
    void lastGains(int out[4]) const;  // blue, red, green-blue, green-red as last given
    void setReapply() { m_mode.requestReapply(); }

private:
    // The calibration's view of the sensor (CCamMT9F002Calibration.cpp).
    int setCalibrationExposure(unsigned exposure) override;
    unsigned calibrationExposure() const override { return m_exposure; }
    std::uint16_t gainRegisterValue(int gainIndex, int colourGain) const override;
    int writeGainRegister(int reg, std::uint16_t value) override;
    std::uint16_t gainRegisterShadow(int reg) const override { return shadow(reg); }
    bool setColourGains(std::uint16_t gain, const ColourGains& gains, int* result) override;
    int captureFrame(void* buffer, unsigned byteCount) override;
    int longestExposure(int videoMode) const override;
    int currentVideoMode() override { return m_mode.current(); }
    int changeVideoMode(int videoMode) override;
    int calibrationDeviceType() const override { return m_deviceType; }
    std::uint16_t lightVersion() override { return 0; }  // this sensor's targets do not use it
    bool alternateInterface() const override { return m_interfaceKind == 3; }
    std::uint64_t lastFrameEndMs() const override { return 0; }

    int write(int address, std::uint16_t value, bool eightBit = false);
    int readModifyWrite(int address, std::uint16_t clear, std::uint16_t set);
    int hold(bool on);
    int LoadSensorCorrectionFun();
    int SensorLoadPowerContext();
    int SensorLoadParralelSetup();
    int GetRawFrameInternal(void* buffer, unsigned byteCount);
    int stepFreqDiv();

    IFirmware* m_firmware = nullptr;
    IPort* m_port = nullptr;
    // Read without the mutex by an unchanged SetVideoMode; written under it.
    ProgrammedMode m_mode;
    std::int32_t m_deviceType = 0;
    std::atomic<std::uint8_t> FreqDiv{0};
    std::uint16_t m_sensorId = mt9f002::kSensorId;
    RegisterShadow m_shadow{mt9f002::kShadowFirst, mt9f002::kShadowSize};
    std::uint32_t m_exposure = 860;
    std::uint32_t m_readTimeout = 3000;
    double m_exposeCoefficient = 1.4;
    std::atomic<std::uint8_t> m_consecutiveFailures{0};
    std::atomic<std::int32_t> m_totalFailures{0};
    std::int32_t m_interfaceKind = 3;
    std::uint8_t m_pixelClock = 48;
    std::uint16_t m_lastGains[4] = {};
    // Where a frame is read before it is copied out, with the slack the bridge may send beyond
    // it: kept between frames (under the device mutex), since a fresh one for every frame
    // cleared tens of megabytes a second.
    std::vector<std::uint8_t> m_scratch;
    ParallelCalibration m_calibrator{mt9f002CalibrationProfile(), *this, *this, m_deviceMutex};
};

}  // namespace ci
