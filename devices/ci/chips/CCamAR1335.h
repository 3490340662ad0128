// The AR1335 sensor driver behind the image co-processor: the co-processor boots from an image
// this driver downloads, owns the sensor and delivers 8-bit frames or JPEG streams.
#pragma once

#include <cstdint>
#include <vector>

#include "access/AP1302.h"
#include "access/ModelTables.h"
#include "chips/MipiCalibration.h"
#include "chips/MipiChipBase.h"
#include "chips/MipiLinkCommands.h"

class IFirmware;
class IPort;

namespace ci {

struct Ar1335Texts {
    static constexpr const char* kClass = "CCamAR1335";
    static constexpr const char* kResult = "res";
};

// Where the JPEG scan found the stream in a transfer: the stored length (0 without an end
// marker) and whether a start of scan came before the end marker.
struct JpegScan {
    std::uint32_t length = 0;
    bool startBeforeEnd = false;
};
// Scans only the bytes transferred (`transferred` counts from buffer[0]) for the start of scan
// FF DA and the end marker FF D9, from offset 4 on; stores the length at buffer[0].
JpegScan scanJpegTransfer(std::uint8_t* buffer, unsigned transferred);

// Borrows the reader's parts as the base does and owns the co-processor's access object. Every
// operation that reaches the device holds the reader's recursive device lock for its run;
// GetRawFrame drops it between passes.
class CCamAR1335 final : public CountedMipiChip, private MipiCalibrationSensor {
public:
    static constexpr int kModeHd = 23;
    static constexpr int kModeFull = 49;
    static constexpr int kModeHalf = 50;
    static constexpr int kModeLarge = 51;
    static constexpr int kGainCodes = 28;
    static constexpr std::uint32_t kLargeMemory = 400000;

    CCamAR1335();

    // The two co-processor images; SensorReset picks one by the device memory's size.
    void setFirmwareImages(std::vector<std::uint8_t> small, std::vector<std::uint8_t> large);

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int Uninitialize() override { return 0; }
    int SetVideoMode(int mode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t*, unsigned*, std::uint8_t) override { return 0; }
    int SetRegisters(const std::uint8_t*, unsigned) override { return 0; }
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    int ReadRegICP(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteRegICP(int address, std::uint8_t high, std::uint8_t low) override;
    int SetSensorStandby(bool) override { return 0; }
    int GetPreferredVideoMode(int kind, int* mode) override;
    int ExecuteCommand(int command, void* data) override;
    int CalibrateFocus(std::uint16_t*) override { return -1; }
    int LoadSettings() override { return -1; }
    // The camera argument is for two-camera readers; this sensor has one.
    int CalibrateV(int light, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int light, int level, std::uint8_t camera) override;

    // Exposure in 100 us units; the gain code 0-27 and the four colour gains.
    int SetExposure(int exposure);
    int SetGain(std::uint16_t gain, std::uint16_t blue, std::uint16_t red, std::uint16_t greenBlue,
                std::uint16_t greenRed);
    // The co-processor preset of one illumination.
    int SetICPsettings(int light);

    const AP1302& coProcessor() const { return m_ap1302; }
    unsigned framePeriod() const { return m_framePeriod; }
    bool jpegMode() const { return m_jpeg; }
    std::uint16_t busId() const { return m_sensorId; }
    int busWidth() const { return link_.busWidth(); }
    MipiCalibration& calibration() { return calibration_; }

private:
    int setCalibrationExposure(int exposure) override { return SetExposure(exposure); }
    int exposureCeiling() override;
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
    int largestGainCode() const override;
    double settingsGain(std::uint16_t gainCode, std::uint16_t blue, std::uint16_t red,
                        std::uint16_t greenBlue, std::uint16_t greenRed) const override;
    void skipNextFrame() override;
    int applyLightPreset(int light) override { return SetICPsettings(light); }
    int setOutputGain(double gain) override;
    bool jpegOn() override;
    int setJpegOn(bool on) override;

    int WriteRegSensor(std::uint16_t address, const std::uint16_t* value);
    int ReadRegSensor(std::uint16_t address, std::uint16_t* value);
    int WriteRegICP16(std::uint16_t address, std::uint16_t value);
    int ReadRegICP16(std::uint16_t address, std::uint16_t* value);
    int WriteRegICP32(std::uint16_t address, std::uint32_t value);
    int ReadRegICP32(std::uint16_t address, std::uint32_t* value);
    int SensorReset();
    void loadLensShading();
    int LSCCommands(int command, std::uint8_t* data);
    int setJpegMode(int value);
    int GetRawFrameInternal(void* buffer, unsigned byteCount);
    int failedTransfer(int waitResult);
    int transferPass(void* buffer, unsigned byteCount, bool checkLights, bool retry,
                     LateLightChecks& lightChecks);

    MipiLinkCommands<Ar1335Texts> link_;
    IFirmware* m_firmware = nullptr;
    IPort* m_port = nullptr;
    bool m_reapply = false;
    double m_exposeCoefficient = 1.4;
    int m_deviceType = 0;
    int m_videoMode = kModeHd;
    BusConfiguration m_busConfig{};
    std::uint16_t m_sensorId = 0x36;
    int m_exposure = 540;
    bool m_skipNextFrame = false;
    unsigned m_framePeriod = 1000;
    bool m_jpeg = false;
    AP1302 m_ap1302;
    std::uint16_t m_gainTable[kGainCodes];
    std::uint16_t m_gains[5] = {0, 0, 0, 0, 0};
    std::vector<std::uint8_t> m_images[2];
    MipiCalibration calibration_{ar1335CalibrationPolicy(), *this, *this, m_deviceMutex};
};

}  // namespace ci
