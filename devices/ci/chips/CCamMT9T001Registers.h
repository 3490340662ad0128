// The three-megapixel parallel-bus sensor's registers as its driver programs them: addresses,
// the shadow's start values, and the window, binning and blanking of each video mode.
#pragma once

#include <cstdint>

namespace ci::mt9t001 {

// Register addresses.
inline constexpr int kChipVersion = 0x00;
inline constexpr int kRowStart = 0x01;
inline constexpr int kColumnStart = 0x02;
inline constexpr int kRowSize = 0x03;     // rows - 1
inline constexpr int kColumnSize = 0x04;  // columns - 1
inline constexpr int kHorizontalBlank = 0x05;
inline constexpr int kVerticalBlank = 0x06;
inline constexpr int kOutputControl = 0x07;
inline constexpr int kShutterUpper = 0x08;
inline constexpr int kShutterLower = 0x09;
inline constexpr int kPixelClock = 0x0A;  // 0 full, 1 half, 2 quarter of the 48 MHz clock
inline constexpr int kRestart = 0x0B;
inline constexpr int kReset = 0x0D;
inline constexpr int kReadOptions = 0x1E;
inline constexpr int kRowAddressMode = 0x22;  // bits 0-2 skip, bits 4-5 bin
inline constexpr int kColumnAddressMode = 0x23;
inline constexpr int kGreenRedGain = 0x2B;
inline constexpr int kBlueGain = 0x2C;
inline constexpr int kRedGain = 0x2D;
inline constexpr int kGreenBlueGain = 0x2E;
inline constexpr int kBlackLevel = 0x49;
inline constexpr int kShadowSize = 80;

// Output control values.
inline constexpr std::uint16_t kStandby = 0;
inline constexpr std::uint16_t kRunning = 2;
inline constexpr std::uint16_t kRunningHeld = 3;

// Written at every reset: read options and black-level calibration as the sensor's maker
// recommends for this board.
inline constexpr std::uint16_t kResetReadOptions = 0x8140;
inline constexpr std::uint16_t kResetBlackLevel = 2;

// The shadow before the first write: the sensor's full window and timing.
struct ShadowDefault {
    int reg;
    std::uint16_t value;
};
inline constexpr ShadowDefault kShadowDefaults[] = {
    {kRowStart, 20},
    {kColumnStart, 32},
    {kRowSize, 1535},
    {kColumnSize, 2047},
    {kHorizontalBlank, 0x8E},
    {kVerticalBlank, 0x19},
    {kOutputControl, 2},
    {kShutterLower, 0x619},
    {kReadOptions, 0xC040},
    {kRowAddressMode, 0},
    {kColumnAddressMode, 0},
    // Ours: the sensor's power-on gain (unit analog, no digital gain), so that re-programming
    // before any colour calibration restores the gain the sensor had rather than zero.
    {kGreenRedGain, 0x0008},
    {kBlueGain, 0x0008},
    {kRedGain, 0x0008},
    {kGreenBlueGain, 0x0008},
};

// Window and binning of one video mode; the window mode takes its rows and columns from the
// stored window.
struct ModeWindow {
    int videoMode;
    std::uint16_t rowStart;
    std::uint16_t columnStart;
    std::uint16_t rowSize;
    std::uint16_t columnSize;
    std::uint16_t binning;  // both address-mode registers
};
inline constexpr int kWindowMode = 11;
inline constexpr ModeWindow kModeWindows[] = {
    {1, 20, 32, 1535, 2047, 0x00},   {3, 20, 32, 1535, 2047, 0x11},
    {15, 20, 32, 1535, 2047, 0x33},  {13, 552, 288, 499, 1535, 0x00},
    {23, 248, 96, 1079, 1919, 0x00}, {kWindowMode, 20, 32, 0, 0, 0x11},
};

// Horizontal and vertical blanking of one video mode by bandwidth step, and the overrides of
// the alternate interface and of the second interface kind.
struct Blanking {
    std::uint16_t horizontal;
    std::uint16_t vertical;
};
struct ModeBlanking {
    int videoMode;
    Blanking step0or2;
    Blanking step3or4;
    Blanking step1;
    std::uint8_t alternateSteps;  // bit n: the alternate override applies at step n
    Blanking alternate;
    bool kind2Override;  // at step 0 on interface kind 2
    Blanking kind2;
};
inline constexpr ModeBlanking kModeBlanking[] = {
    {1, {0x08B, 0x18}, {0x7FF, 0x19}, {0x600, 0x19}, 0b101, {0x500, 0x19}, true, {0x200, 0x19}},
    {3, {0x024, 0x07}, {0x7FF, 0x50}, {0x300, 0x19}, 0b101, {0x250, 0x19}, false, {}},
    {15, {0x024, 0x07}, {0x250, 0x19}, {0x250, 0x19}, 0b101, {0x250, 0x19}, false, {}},
    {13, {0x025, 0x03}, {0x100, 0x19}, {0x100, 0x19}, 0b111, {0x250, 0x19}, false, {}},
    {kWindowMode, {0x025, 0x03}, {0x100, 0x19}, {0x100, 0x19}, 0b111, {0x250, 0x19}, false, {}},
    {23, {0x08B, 0x18}, {0x600, 0x19}, {0x600, 0x19}, 0b011, {0x300, 0x19}, false, {}},
};

}  // namespace ci::mt9t001
