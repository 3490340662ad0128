// The AR1820HS sensor driver: an 18-megapixel MIPI sensor behind the USB 3 bridge, in three
// video modes, with 8-bit or packed 12-bit transfer and a recovery ladder for lost frames.
#pragma once

#include <cstdint>
#include <vector>

#include "access/ModelTables.h"
#include "chips/AR1820HSRegisters.h"
#include "chips/MipiCalibration.h"
#include "chips/MipiChipBase.h"
#include "chips/MipiLinkCommands.h"

class IFirmware;
class IPort;

namespace ci {

struct Ar1820hsTexts {
    static constexpr const char* kClass = "CCamAR1820HS";
    static constexpr const char* kResult = "nRes";
};

// Borrows the reader's parts (as the base does) and the firmware and port the reader hands
// out; owns the register shadow and the 12-bit transfer buffer. Every public operation that
// reaches the device holds the reader's recursive device lock for its whole run, so the
// driver is safe to call from several threads; GetRawFrame drops it between a discarded frame
// and the next capture.
class CCamAR1820HS final : public CountedMipiChip, private MipiCalibrationSensor {
public:
    static constexpr std::uint16_t kSensorId = 0x0537;
    static constexpr int kModeFull = 38;
    static constexpr int kModeHalf = 39;
    static constexpr int kModeQuarter = 40;

    CCamAR1820HS();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int mode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t*, unsigned*, std::uint8_t) override { return 0; }
    int SetRegisters(const std::uint8_t*, unsigned) override { return 0; }
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    int SetSensorStandby(bool) override { return 0; }
    int GetPreferredVideoMode(int kind, int* mode) override;
    int ExecuteCommand(int command, void* data) override;
    int CalibrateFocus(std::uint16_t*) override { return -1; }
    int LoadSettings() override { return -1; }
    // The camera argument is for two-camera readers; this sensor has one.
    int CalibrateV(int light, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int light, int level, std::uint8_t camera) override;

    // Exposure in 100 us units; the gain code 0-87 and the four colour gains.
    int SetExposure(int exposure);
    int SetGain(std::uint16_t gain, std::uint16_t blue, std::uint16_t red, std::uint16_t greenBlue,
                std::uint16_t greenRed);

    // State the calibration and the tests read.
    double pixelClock() const { return m_pixelClock; }
    unsigned framePeriod() const { return m_framePeriod; }
    double exposeCoefficient() const { return m_exposeCoefficient; }
    int freqDivider() const { return m_nFreqDivider; }
    int dataDepth() const { return m_dataDepth; }
    int lowBitsMode() const { return m_lowBits; }
    int busWidth() const { return link_.busWidth(); }
    std::uint16_t shadow(std::uint16_t address) const {
        return address < ar1820hs::kShadowSize ? m_shadow[address] : 0;
    }

    MipiCalibration& calibration() { return calibration_; }

private:
    int setCalibrationExposure(int exposure) override { return SetExposure(exposure); }
    int setCalibrationGain(std::uint16_t gain, std::uint16_t blue, std::uint16_t red,
                           std::uint16_t greenBlue, std::uint16_t greenRed) override {
        return SetGain(gain, blue, red, greenBlue, greenRed);
    }
    int captureFrame(void* buffer, unsigned byteCount) override {
        return GetRawFrame(buffer, byteCount);
    }
    int currentVideoMode() override { return GetVideoMode(); }
    int changeVideoMode(int videoMode) override { return SetVideoMode(videoMode); }
    int calibrationDeviceType() const override { return m_deviceType; }
    // The coarse step (bits 4 up) plus one fills the register's three bits.
    int largestGainCode() const override { return 0x6F; }
    void skipNextFrame() override;
    int exposureCeiling() override;
    // SetExposure bounds an exposure by the mode it programs, and SetVideoMode by its own.
    int restoreCeiling() override { return 0xFFFF; }
    int exposureCeilingOf(int mode) const;
    // The shortest line the driver may run mode at: the recovery stretches them, the depth
    // changes them.
    std::uint16_t shortestLineOf(int mode) const;
    int applyExposure(int exposure, int mode);

    int WriteReg16(std::uint16_t address, std::uint16_t value, bool oneByte = false);
    int ReadReg16(std::uint16_t address, std::uint16_t* out);
    int writeAll(const ar1820hs::RegWrite* table, std::size_t count, bool stopAtFailure);
    template <std::size_t N>
    int writeAll(const ar1820hs::RegWrite (&table)[N], bool stopAtFailure) {
        return writeAll(table, N, stopAtFailure);
    }
    int SensorReset();
    int analogAndSequencer();
    void loadLensShading();
    int LSCCommands(int command, std::uint8_t* data);
    int SetDataFormat8();
    int SetDataFormat12();
    int programMode(const ar1820hs::ModeTable& table);
    void writeDepthSettings(std::uint16_t readMode);
    int GetRawFrameInternal(void* buffer, unsigned byteCount);
    int captureOnce(void* buffer, unsigned byteCount, bool repeated, LateLightChecks& lightChecks);
    int climbLadder();

    MipiLinkCommands<Ar1820hsTexts> link_;
    IFirmware* m_firmware = nullptr;
    IPort* m_port = nullptr;
    bool m_reapply = false;
    double m_exposeCoefficient = 1.4;
    double m_pixelClock = 1.0;
    int m_deviceType = 0;
    int m_videoMode = 0;
    BusConfiguration m_busConfig{};
    std::uint8_t m_dataDepth = 0;
    std::uint16_t m_sensorId = kSensorId;
    int m_exposure = 540;
    std::uint16_t m_gains[5] = {0, 0, 0, 0, 0};
    std::vector<std::uint16_t> m_shadow;
    bool m_skipNextFrame = false;
    unsigned m_framePeriod = 1000;
    std::uint8_t m_lowBits = 1;
    std::vector<std::uint8_t> m_packed;  // the 12-bit transfer lands here
    MipiCalibration calibration_{ar1820hsCalibrationPolicy(), *this, *this, m_deviceMutex};
};

}  // namespace ci
