// The image-sensor contract of every reader: the 38 operations, the VEC_ command codes and the
// records that cross it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <type_traits>

class IReaderDevice;

// What the reader tells a driver at Initialize. The reader fills and keeps it.
struct VideoChipInitParams {
    std::int32_t deviceType;
    std::uint32_t abilities;
    std::uint8_t frequencyDivider;  // bandwidth step to start with; 0 = the driver's default
    std::uint8_t onlyEnumerate;     // 1 when the reader is opened only to be listed
    std::uint8_t newFirmware;       // ci::isNewFirmwareForSensors of the bridge version
};
static_assert(offsetof(VideoChipInitParams, abilities) == 4);
static_assert(offsetof(VideoChipInitParams, frequencyDivider) == 8);
static_assert(offsetof(VideoChipInitParams, onlyEnumerate) == 9);
static_assert(offsetof(VideoChipInitParams, newFirmware) == 10);
static_assert(std::is_trivially_copyable_v<VideoChipInitParams>);

// Capture health, as GetFrameInfo reports it.
struct FrameInfo {
    std::int32_t badFrames;  // since the driver object was built
    std::int32_t consecutiveBadFrames;
    std::int32_t frequencyStep;  // the driver's current bandwidth step
};
static_assert(sizeof(FrameInfo) == 12);
static_assert(offsetof(FrameInfo, consecutiveBadFrames) == 4);
static_assert(offsetof(FrameInfo, frequencyStep) == 8);

// ExecuteCommand codes. Codes outside 1-14 and codes a driver does not answer give -2.
inline constexpr int VEC_SET_CAMERA = 1;      // uint8 camera 1 or 2
inline constexpr int VEC_GET_CAMERA = 2;      // uint8* camera
inline constexpr int VEC_SET_AUTOFOCUS = 3;   // {uint8 camera, uint8 pad, uint16 on}
inline constexpr int VEC_SET_FOCUS = 4;       // {uint8 camera, uint8 pad, uint16 position}
inline constexpr int VEC_GET_FOCUS = 5;       // {uint8 camera, pad, uint16 lightMode, int16* out}
inline constexpr int VEC_GET_LIGHT_TIME = 6;  // light-timing report record
inline constexpr int VEC_SET_LAST_LIGHT_TIME = 7;  // TimeStamp* of the last light switch
inline constexpr int VEC_SET_JPEG_MODE = 8;        // int32: 1 = deliver JPEG
inline constexpr int VEC_GET_JPEG_MODE = 9;        // int32* out
inline constexpr int VEC_SET_TEST_MODE = 10;       // int32: 1 = test pattern
inline constexpr int VEC_SET_PLAY = 11;            // int32: 1 resumes the frame thread, 0 pauses it
inline constexpr int VEC_GET_PLAY = 12;            // int32* out
inline constexpr int VEC_SET_SKIP_FRAME_FLAG = 13;  // int32 flag
inline constexpr int VEC_SET_LOW_BITS = 14;         // uint8 pixel data width selection

// Video modes with names of their own (the others are plain numbers).
inline constexpr int VM_VD = 11;    // the window last given to SetWindow
inline constexpr int VM_RZ14 = 13;  // the 1536 x 500 strip

// One image sensor driver. The owner destroys the driver by its concrete type.
// Results: 0 success, negative failure, unless an operation says otherwise.
class IVideoChip {
public:
    virtual int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) = 0;
    virtual int Uninitialize() = 0;
    // secondId may be null; it receives the id of a second device or 0.
    virtual int GetVersion(int* chipId, int* secondId) = 0;
    virtual int SetVideoMode(int videoMode) = 0;
    virtual int GetVideoMode() = 0;  // the current video mode number
    virtual int GetRawFrame(void* buffer, unsigned byteCount) = 0;
    virtual int GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) = 0;
    // Entries of three bytes: a register and its 16-bit value.
    virtual int SetRegisters(const std::uint8_t* entries, unsigned byteCount) = 0;
    virtual int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) = 0;
    virtual int WriteReg(int address, std::uint8_t high, std::uint8_t low) = 0;
    virtual int ReadRegICP(int address, std::uint8_t* high, std::uint8_t* low) = 0;
    virtual int WriteRegICP(int address, std::uint8_t high, std::uint8_t low) = 0;
    virtual int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) = 0;
    virtual int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) = 0;
    virtual int ClearSettings() = 0;
    virtual int SaveSettingsV() = 0;
    virtual int FastCalibrateV(std::uint8_t kind, int unused1, int unused2, int unused3,
                               std::uint32_t* exposureOut, unsigned level) = 0;
    virtual int SetSensorStandby(bool standby) = 0;
    virtual int GetFrameInfo(FrameInfo* out) = 0;
    // kind 0 preview, 1 full resolution, 2 half resolution.
    virtual int GetPreferredVideoMode(int kind, int* videoMode) = 0;
    virtual int GetCameraCount(std::uint8_t* count) = 0;
    // The caller passes storage of the type its VEC_ code names; data is not checked.
    virtual int ExecuteCommand(int code, void* data) = 0;
    virtual int CalibrateFocus(std::uint16_t* focusValue) = 0;
    virtual int LoadSettings() = 0;
    // A driver-owned buffer, kept between calls of the same size.
    virtual int GetFrameBuffer(void** buffer, unsigned byteCount) = 0;
    virtual void pause() = 0;
    virtual void play() = 0;
    // A set abort flag ends a wait for a frame on the calling thread only (a driver may end
    // every wait on it); frameReady receives the condition variable that signals a new frame,
    // or null.
    virtual void SetFrameWaitAbort(std::uint8_t* abortFlag,
                                   std::condition_variable_any** frameReady) = 0;
    virtual int ResyncVideo() = 0;
    virtual int GetVideoFrequency() = 0;
    virtual int SetVideoFrequency(int frequency, bool apply) = 0;
    virtual int SetModeOption(int value) = 0;
    virtual int GetModeOption() = 0;
    virtual int EnableDataBus(bool enable, int value) = 0;
    virtual void SetDataBusDefault(bool value) = 0;
    virtual void SetMaxVSYNC(bool value, bool apply) = 0;
    virtual int SetWindow(int x, int y, int width, int height) = 0;
    virtual bool IsContinuousOutput() = 0;

protected:
    IVideoChip() = default;
    IVideoChip(const IVideoChip&) = default;
    IVideoChip& operator=(const IVideoChip&) = default;
    ~IVideoChip() = default;
};
