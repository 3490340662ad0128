// The illumination contract of every reader, its records and its command and light-mode codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ci/TimeStamp.h"

class IReaderDevice;

// What the reader tells a light at Initialize.
struct LightInitParams {
    std::int32_t deviceType;
    std::uint32_t abilities;
    std::uint8_t continuousOutput;  // the video chip's IsContinuousOutput answer
    std::uint8_t filterFitted;      // the abilities hold the switchable-filter bit
    std::uint8_t switchOnAtStart;   // no presence sensor, or the video-based one
};
static_assert(offsetof(LightInitParams, abilities) == 4);
static_assert(offsetof(LightInitParams, continuousOutput) == 8);
static_assert(offsetof(LightInitParams, filterFitted) == 9);
static_assert(offsetof(LightInitParams, switchOnAtStart) == 10);
static_assert(std::is_trivially_copyable_v<LightInitParams>);

// One indicator diode's setting (LEC_DIODE_COLOR, LEC_GET_DIODE_COLOR).
struct DiodeColorParams {
    std::int32_t colour;  // 0 off, 1, 2, 3
    std::uint8_t diode;   // 0-3
    std::uint8_t mode;    // sent with the colour on diodes 0 and 1
};
static_assert(offsetof(DiodeColorParams, diode) == 4);
static_assert(offsetof(DiodeColorParams, mode) == 5);
static_assert(std::is_trivially_copyable_v<DiodeColorParams>);

// Light modes with names of their own; the others are plain numbers.
inline constexpr int LM_OFF = 0;
inline constexpr int LM_WHITE = 1;
inline constexpr int LM_IR = 2;
inline constexpr int LM_IR_OFF_VD = 31;

// ExecuteCommand codes; any other code gives -2.
inline constexpr int LEC_GET_LIGHT_MODE = 1;  // int*
inline constexpr int LEC_GET_CHARGE = 2;      // uint8[2]: [0] result, [1] selector
inline constexpr int LEC_ENABLE_BEEP = 3;     // uint8*
inline constexpr int LEC_BEEP = 4;            // ignored
inline constexpr int LEC_DIODE_COLOR = 5;     // DiodeColorParams*
inline constexpr int LEC_SET_FAMILY = 6;      // uint8*
inline constexpr int LEC_UNINITIALIZE = 7;    // null
inline constexpr int LEC_GET_LAST_CHARGE = 8;
inline constexpr int LEC_KEYBOARD_LIGHT = 9;    // uint8*
inline constexpr int LEC_EXTERNAL_LIGHT = 10;   // uint8*
inline constexpr int LEC_GET_DIODE_COLOR = 11;  // DiodeColorParams*: diode in, colour and mode out
inline constexpr int LEC_SET_POWER_LIMIT = 12;  // uint8*
inline constexpr int LEC_GET_POWER_LIMIT = 13;  // bool*
inline constexpr int LEC_GET_POWER_STATE = 14;  // bool*

// A reader's illumination. The owner destroys the light by its concrete type.
class ILight {
public:
    virtual int Initialize(IReaderDevice* reader, const LightInitParams* params) = 0;
    // Only the low byte of mask is used.
    virtual int SetLight(int lightMode, int mask) = 0;
    // Family in the high byte, revision in the low; without refresh a known version is kept.
    virtual int GetVersion(std::uint16_t* version, bool refresh) = 0;
    virtual int ExecuteCommand(int command, void* data) = 0;

protected:
    ILight() = default;
    ILight(const ILight&) = default;
    ILight& operator=(const ILight&) = default;
    ~ILight() = default;
};
