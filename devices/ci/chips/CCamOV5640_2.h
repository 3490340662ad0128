// The OV5640 sensor driver of one- and two-camera readers: the parts the reader core uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "chips/MipiChipBase.h"

namespace ci {

// The autofocus record of VEC_SET_AUTOFOCUS and VEC_SET_FOCUS.
struct FocusCommand {
    std::uint8_t camera;  // 1 or 2
    std::uint8_t pad;
    std::uint16_t value;  // autofocus on (1) or off; or the lens position
};
// The record of VEC_GET_FOCUS.
struct FocusQuery {
    std::uint8_t camera;
    std::uint8_t pad;
    std::uint16_t lightMode;  // 0: the camera's own position
    std::int16_t* out;
};

class CCamOV5640_2 final : public MipiChipBase {
public:
    static constexpr int VEC_SET_AUTOFOCUS = 3;
    static constexpr int VEC_SET_FOCUS = 4;
    static constexpr int VEC_GET_FOCUS = 5;

    CCamOV5640_2();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int ExecuteCommand(int code, void* data) override;
    int CalibrateFocus(std::uint16_t* focusValue) override;
    int LoadSettings() override;
    int GetCameraCount(std::uint8_t* count) override;

    // The focus value that the next CalibrateFocus reports.
    void setCalibratedFocus(std::uint16_t value) { calibratedFocus_ = value; }
    // The focus value stored for a camera (1, 2) under a light group (1, 2).
    void setGroupFocus(int camera, int lightGroup, std::int16_t value);

private:
    static int cameraDevice(int camera) { return camera == 1 ? 0x73C : 0x73D; }
    int writeRegister(int device, int reg, std::uint8_t value);
    void waitFocusDone(int device, int polls, unsigned intervalMs);

    std::atomic<int> m_autofocus[2] = {{0}, {0}};
    std::atomic<int> m_position[2] = {{-1}, {-1}};
    std::atomic<std::int16_t> m_groupFocus[2][2] = {{{0}, {0}}, {{0}, {0}}};
    std::atomic<bool> m_twoCameras{false};
    std::atomic<std::uint16_t> calibratedFocus_{0};
    std::int64_t m_lightTimes[2] = {0, 0};  // steady-clock stamps of the light records
};

}  // namespace ci
