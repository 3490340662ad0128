// The driver of the ten-megapixel parallel-bus sensor (chip id 0x2C01): power-up with the
// parallel-port and PLL set-up, lens-shading correction from device memory or the built-in
// table, three video modes, exposure and gains under grouped parameter hold, and captures with
// a two-step recovery from bad frames.
#pragma once

#include <cstdint>

#include "chips/CCamMT9J003Registers.h"
#include "chips/ParallelCalibration.h"
#include "chips/ParallelSensorState.h"
#include "ci/CCamVideoChip.h"

class IFirmware;
class IPort;

namespace ci {

// Keeps a shadow of the registers below 0x3ECE it wrote, so that the exposure arithmetic needs
// no reads. A capture that keeps failing first lengthens its wait once, then resets the sensor
// onto the slower line timing once; it always ends, at worst with -13 and a zeroed buffer.
// Every operation holds the reader's recursive device mutex, which also guards all members.
class CCamMT9J003 final : public CCamVideoChip, private CalibrationSensor {
public:
    CCamMT9J003();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int ExecuteCommand(int code, void* data) override;
    int SetWindow(int, int, int, int) override { return 0; }
    bool IsContinuousOutput() override { return false; }
    // Exposure and colour calibration (CCamMT9J003Calibration.cpp).
    int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) override;
    int FastCalibrateV(std::uint8_t, int, int, int, std::uint32_t*, unsigned) override { return 0; }
    ParallelCalibration& calibration() { return m_calibrator; }

    // Internal operations, open to the calibration and to tests.
    int WriteReg16(int address, const std::uint16_t* value, bool eightBit);
    int ReadReg16(int address, std::uint16_t* value);
    // Exposure in 100 us units; write failures are not reported.
    void SetExposure(std::uint32_t exposure);
    // The coarse integration rows of an exposure, kept within what the register holds.
    void ExposureToRows(std::uint32_t exposure, std::uint16_t* rows);
    int SetGains(std::uint16_t global, std::uint16_t blue, std::uint16_t red,
                 std::uint16_t greenBlue, std::uint16_t greenRed);
    int SensorReset();
    int SensorLoadParralelSetup();
    int SensorLoadDefaultRegisterChanges();
    int LoadSensorCorrectionFun();
    // 1 reads the stored header into data (4 bytes); 2 switches the correction on (data[0] != 0)
    // or off; 4 writes the stored entries to the sensor; others do nothing.
    int LSCCommands(int command, std::uint8_t* data);
    int GetRawFrameInternal(void* buffer, unsigned byteCount);

    // Observations, each under the device mutex.
    std::uint16_t shadow(int address) const;
    std::uint16_t sensorId() const;
    int interfaceKind() const;
    int pixelClock() const;
    int dividerIndex() const;
    double exposeCoefficient() const;
    std::uint32_t exposure() const;
    bool reapply() const;
    void setReapply(bool reapply);

private:
    // The calibration's view of the sensor (CCamMT9J003Calibration.cpp).
    int setCalibrationExposure(unsigned exposure) override;
    unsigned calibrationExposure() const override { return m_exposure; }
    std::uint16_t gainRegisterValue(int gainIndex, int colourGain) const override;
    int writeGainRegister(int reg, std::uint16_t value) override;
    std::uint16_t gainRegisterShadow(int reg) const override { return shadow(reg); }
    bool setColourGains(std::uint16_t gain, const ColourGains& colours, int* result) override;
    int captureFrame(void* buffer, unsigned byteCount) override;
    int longestExposure(int videoMode) const override;
    int currentVideoMode() override { return m_mode.current(); }
    int changeVideoMode(int videoMode) override { return SetVideoMode(videoMode); }
    int calibrationDeviceType() const override { return m_deviceType; }
    std::uint16_t lightVersion() override { return 0; }  // this sensor's targets ignore it
    bool alternateInterface() const override { return m_interfaceKind == 3; }
    std::uint64_t lastFrameEndMs() const override { return 0; }

    int write(int address, std::uint16_t value);
    int hold(bool on);
    int giveUp(void* buffer, unsigned byteCount);
    int recoverOnSlowerTiming();

    IFirmware* m_firmware = nullptr;
    IPort* m_port = nullptr;
    ProgrammedMode m_mode;
    std::int32_t m_deviceType = 0;
    std::uint8_t m_dividerIndex = 0;
    std::uint16_t m_sensorId = mt9j003::kSensorId;
    RegisterShadow m_shadow{0, mt9j003::kShadowSize};
    std::uint32_t m_exposure = 860;
    std::int32_t m_frameWait = 3000;
    double m_exposeCoefficient = 1.4;
    std::uint8_t m_consecutiveFailures = 0;
    std::int32_t m_totalFailures = 0;
    std::int32_t m_interfaceKind = 4;
    std::uint8_t m_pixelClock = 40;
    std::uint16_t m_lastGains[5] = {};  // red, green-red, green-blue, blue, global
    ParallelCalibration m_calibrator{mt9j003CalibrationProfile(), *this, *this, m_deviceMutex};
};

}  // namespace ci
