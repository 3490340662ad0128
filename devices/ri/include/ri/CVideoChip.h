// The older readers' image-sensor driver. The sensor sits behind the reader's bridge: every
// register access is a command on the reader's command channel, and frames arrive as reads of
// the driver handle. One class serves every sensor these readers carry and picks register
// format, mode lists and frame path by the chip id it reads at Initialize.
#pragma once

#include <platform/win32.h>

#include <cstdint>

#include "ci/IVideoChip.h"
#include "ri/CUsbDevice.h"

namespace ri {

// Chip ids that choose a register format of their own.
inline constexpr int kChipMt9t001 = 0x1621;  // 8-bit registers, 16-bit values
inline constexpr int kChipWide = 0x2B01;     // 16-bit addresses, 16-bit values

inline constexpr int kFrameLost = -13;
inline constexpr int kNoCriticalSection = -11;

// Every operation with a body runs inside the reader's critical section; the frame paths hold
// it for the whole frame. Operations before a successful Initialize give -2.
class CVideoChip : public IVideoChip {
public:
    CVideoChip() = default;
    virtual ~CVideoChip() = default;
    CVideoChip(const CVideoChip&) = delete;
    CVideoChip& operator=(const CVideoChip&) = delete;

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int Uninitialize() override { return 0; }
    // The second pointer is not touched.
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    // Triggered overlapped reads on the continuous-output readers, one blocking read elsewhere.
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) override;
    // Whole entries of the chip's size only.
    int SetRegisters(const std::uint8_t* entries, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    int ReadRegICP(int, std::uint8_t*, std::uint8_t*) override { return 0; }
    int WriteRegICP(int, std::uint8_t, std::uint8_t) override { return 0; }
    // The older readers calibrate in the reader object.
    int CalibrateV(int, int, std::uint8_t) override { return -1; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -1; }
    int ClearSettings() override { return -1; }
    int SaveSettingsV() override { return -1; }
    int FastCalibrateV(std::uint8_t, int, int, int, std::uint32_t*, unsigned) override {
        return -1;
    }
    int SetSensorStandby(bool) override { return 0; }
    // {timed-out triggered frames, 0, 0}.
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int GetCameraCount(std::uint8_t* count) override;
    int ExecuteCommand(int, void*) override { return -1; }
    int CalibrateFocus(std::uint16_t*) override { return -1; }
    int LoadSettings() override { return -1; }
    int GetFrameBuffer(void**, unsigned) override { return -1; }
    void pause() override {}
    void play() override {}
    void SetFrameWaitAbort(std::uint8_t* abortFlag,
                           std::condition_variable_any** frameReady) override;
    // {F1}, then the current mode again.
    int ResyncVideo() override;
    int GetVideoFrequency() override;
    // 0-255 only (-2 otherwise).
    int SetVideoFrequency(int frequency, bool apply) override;
    int SetModeOption(int value) override;
    int GetModeOption() override;
    // force writes the state again even when it is already in effect.
    int EnableDataBus(bool enable, int force) override;
    void SetDataBusDefault(bool value) override;
    void SetMaxVSYNC(bool value, bool apply) override;
    int SetWindow(int x, int y, int width, int height) override;
    bool IsContinuousOutput() override;

    // The soft-reset pulse of chip 0x1621; 0 on the other chips.
    int SensorReset();
    // The registry's frequency divider, then the chip's first video mode.
    int SetDefaultVideoMode();
    int GetRawFrameSync(void* buffer, unsigned byteCount);
    int GetRawFrameOverlapped(void* buffer, unsigned byteCount);

    // What the triggered reader waits between the end of a frame and the next trigger.
    std::uint32_t MinFrameInterval();
    // Lets a test of the reader object act as a triggered reader without its frame path.
    void setContinuousOutput(bool on);

private:
    struct Piece;

    bool bound() const { return lock_ != nullptr && usb_ != nullptr; }
    int entrySize() const;
    int pieceLimit() const;
    // One exchange on the command channel with the echo and status rules.
    int exchange(const std::uint8_t* command, unsigned length, std::uint8_t* reply,
                 unsigned replyLength);
    // A command written straight on the driver handle, its result not looked at.
    void rawCommand(const std::uint8_t* command, DWORD length);
    bool driverControl(DWORD code, const void* in, DWORD inSize);
    // One read of a whole frame that ends within a bound the frame's size sets: a read still
    // pending then is cancelled and waited for, so it never outlives the buffer. False with
    // the read's error, or with *timedOut set.
    bool readFrameBounded(void* buffer, unsigned byteCount, DWORD* got, DWORD* error,
                          bool* timedOut);
    void waitMinFrameInterval();
    int recoverMt9t001();
    int setRegistersLocked(const std::uint8_t* entries, unsigned byteCount);
    void patchEightBit(int mode, std::uint8_t* list, std::size_t size) const;
    void patchMt9t001(int mode, std::uint8_t* list, std::size_t size) const;
    void patchWide(std::uint8_t* list, std::size_t size) const;

    CriticalSection* lock_ = nullptr;
    IUsbDevice* usb_ = nullptr;
    IReaderDevice* reader_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    int m_nVideoMode = 0;
    int m_nChipId = 0;
    int m_nVideoStreamFrequency = 0;
    int m_nModeOption = 0;
    bool m_bEnableDataBus = false;
    bool m_bDataBusDefault = true;
    bool m_bMaxVSYNC = false;
    bool m_bContinuousOutput = false;
    std::uint32_t m_nMinFrameInterval = 0;
    std::uint32_t m_nLastFrameTick = 0;
    int m_nFrameTimeouts = 0;
    int m_nWindowX = 0;
    int m_nWindowY = 0;
    int m_nWindowWidth = 0;
    int m_nWindowHeight = 0;
};

// Bytes of one 8-bit frame of videoMode, its width and height; -2 for a mode without a size.
// Any output pointer may be null.
int VideoMode2PictureSize(int videoMode, int* bytes, int* width, int* height);

}  // namespace ri
