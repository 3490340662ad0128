// A video chip for parts that only hand their chip a moment now and then: every operation
// fails (-1), a command is refused (-2). Rigs override what they want to see.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "ci/IVideoChip.h"

namespace citest {

// Holds no state, so no call changes the result of a later one. Output arguments are never
// written: after GetVersion, for example, both integers still hold what the caller put there, so
// the return code has to be checked before they are used.
class IdleVideoChip : public IVideoChip {
public:
    int ExecuteCommand(int, void*) override { return -2; }
    // Neither pointer is kept; a rig that needs the reader or the parameters must store them in
    // its override.
    int Initialize(IReaderDevice*, const VideoChipInitParams*) override { return -1; }
    int Uninitialize() override { return -1; }
    int GetVersion(int*, int*) override { return -1; }
    int SetVideoMode(int) override { return -1; }
    // The result doubles as the error code here, so a caller sees -1 in place of a mode.
    int GetVideoMode() override { return -1; }
    int GetRawFrame(void*, unsigned) override { return -1; }
    int GetRegisters(std::uint8_t*, unsigned*, std::uint8_t) override { return -1; }
    int SetRegisters(const std::uint8_t*, unsigned) override { return -1; }
    int ReadReg(int, std::uint8_t*, std::uint8_t*) override { return -1; }
    int WriteReg(int, std::uint8_t, std::uint8_t) override { return -1; }
    int ReadRegICP(int, std::uint8_t*, std::uint8_t*) override { return -1; }
    int WriteRegICP(int, std::uint8_t, std::uint8_t) override { return -1; }
    int CalibrateV(int, int, std::uint8_t) override { return -1; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -1; }
    int ClearSettings() override { return -1; }
    int SaveSettingsV() override { return -1; }
    int FastCalibrateV(std::uint8_t, int, int, int, std::uint32_t*, unsigned) override {
        return -1;
    }
    int SetSensorStandby(bool) override { return -1; }
    int GetFrameInfo(FrameInfo*) override { return -1; }
    int GetPreferredVideoMode(int, int*) override { return -1; }
    int GetCameraCount(std::uint8_t*) override { return -1; }
    int CalibrateFocus(std::uint16_t*) override { return -1; }
    int LoadSettings() override { return -1; }
    int GetFrameBuffer(void**, unsigned) override { return -1; }
    // With no state behind them, pause and play need no pairing or order.
    void pause() override {}
    void play() override {}
    // Returns nothing and leaves both arguments untouched, so a caller gets no sign that no flag
    // or condition variable was registered.
    void SetFrameWaitAbort(std::uint8_t*, std::condition_variable_any**) override {}
    int ResyncVideo() override { return -1; }
    int GetVideoFrequency() override { return -1; }
    int SetVideoFrequency(int, bool) override { return -1; }
    int SetModeOption(int) override { return -1; }
    int GetModeOption() override { return -1; }
    int EnableDataBus(bool, int) override { return -1; }
    void SetDataBusDefault(bool) override {}
    void SetMaxVSYNC(bool, bool) override {}
    int SetWindow(int, int, int, int) override { return -1; }
    // A plain answer rather than a failure: a bool cannot carry the error code, and -1 would
    // convert to true.
    bool IsContinuousOutput() override { return false; }
};

}  // namespace citest
