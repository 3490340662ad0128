// The older reader's video chip. For now it binds and reads the image sensor's chip id; frames,
// registers and calibration come later and answer 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "ci/IVideoChip.h"
#include "ri/Binding.h"

namespace ri {

class CVideoChip : public IVideoChip {
public:
    CVideoChip() = default;
    virtual ~CVideoChip() = default;
    CVideoChip(const CVideoChip&) = delete;
    CVideoChip& operator=(const CVideoChip&) = delete;

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int Uninitialize() override;
    // {F0}: the chip id, high byte first in the reply; secondId gets 0.
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) override;
    int SetRegisters(const std::uint8_t* entries, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    int ReadRegICP(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteRegICP(int address, std::uint8_t high, std::uint8_t low) override;
    int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) override;
    int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) override;
    int ClearSettings() override;
    int SaveSettingsV() override;
    int FastCalibrateV(std::uint8_t kind, int unused1, int unused2, int unused3,
                       std::uint32_t* exposureOut, unsigned level) override;
    int SetSensorStandby(bool standby) override;
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int GetCameraCount(std::uint8_t* count) override;
    int ExecuteCommand(int code, void* data) override;
    int CalibrateFocus(std::uint16_t* focusValue) override;
    int LoadSettings() override;
    int GetFrameBuffer(void** buffer, unsigned byteCount) override;
    void pause() override {}
    void play() override {}
    void SetFrameWaitAbort(std::uint8_t* abortFlag,
                           std::condition_variable_any** frameReady) override;
    int ResyncVideo() override;
    int GetVideoFrequency() override;
    int SetVideoFrequency(int frequency, bool apply) override;
    int SetModeOption(int value) override;
    int GetModeOption() override;
    int EnableDataBus(bool enable, int value) override;
    void SetDataBusDefault(bool) override {}
    void SetMaxVSYNC(bool, bool) override {}
    int SetWindow(int x, int y, int width, int height) override;
    bool IsContinuousOutput() override;

    // Test and later use: what IsContinuousOutput answers.
    void setContinuousOutput(bool on) { continuousOutput_ = on; }

private:
    Binding binding_;
    VideoChipInitParams params_{};
    std::atomic<bool> continuousOutput_{false};
};

}  // namespace ri
