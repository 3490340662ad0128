// The touch display's graphics controller: memory map, registers, host commands, co-processor
// commands and display-list instructions. All multi-byte values on the chip are little-endian.
#pragma once

#include <cstdint>

namespace ci::display {

// Memory map.
inline constexpr std::uint32_t kRamG = 0x000000;  // logo at 0, decoded picture at kPictureAt
inline constexpr std::uint32_t kRamDl = 0x100000;
inline constexpr std::uint32_t kRamCmd = 0x108000;  // the co-processor's command ring
inline constexpr std::uint32_t kRingSize = 4096;
inline constexpr std::uint32_t kWriteFlag = 0x800000;  // address phase of a write
inline constexpr std::uint32_t kPictureAt = 5000;

// Registers.
inline constexpr std::uint32_t kRegId = 0x102400;  // reads kChipId
inline constexpr std::uint8_t kChipId = 0x7C;
inline constexpr std::uint32_t kRegHCycle = 0x102428, kRegHOffset = 0x10242C, kRegHSize = 0x102430,
                               kRegHSync0 = 0x102434, kRegHSync1 = 0x102438;
inline constexpr std::uint32_t kRegVCycle = 0x10243C, kRegVOffset = 0x102440, kRegVSize = 0x102444,
                               kRegVSync0 = 0x102448, kRegVSync1 = 0x10244C;
inline constexpr std::uint32_t kRegDlSwap = 0x102450;  // 2: swap at the frame's end
inline constexpr std::uint32_t kRegSwizzle = 0x102460, kRegPclkPol = 0x102468, kRegPclk = 0x10246C,
                               kRegVolSound = 0x102480;
inline constexpr std::uint32_t kRegGpioDir = 0x10248C, kRegGpio = 0x102490;   // bit 7: enable
inline constexpr std::uint32_t kRegPwmHz = 0x1024C0, kRegPwmDuty = 0x1024C4;  // backlight
inline constexpr std::uint32_t kRegCmdRead = 0x1024E4, kRegCmdWrite = 0x1024E8;
inline constexpr std::uint32_t kRegTouchMode = 0x1024F0, kRegTouchAdcMode = 0x1024F4;
// x in bits 31-16, y in bits 15-0; kNoTouch in a half when nothing touches the panel.
inline constexpr std::uint32_t kRegTouchScreenXY = 0x102510;
inline constexpr std::uint16_t kNoTouch = 0x8000;
inline constexpr std::uint32_t kRegTouchTransformA = 0x10251C;  // A .. F, 4 bytes apart

// Host commands, sent as {command, 0, 0}.
inline constexpr std::uint8_t kHostActive = 0x00, kHostClkExt = 0x44, kHostClk48M = 0x62,
                              kHostCoreReset = 0x68;

// Co-processor commands.
inline constexpr std::uint32_t kCmdDlStart = 0xFFFFFF00, kCmdSwap = 0xFFFFFF01,
                               kCmdGradient = 0xFFFFFF0B, kCmdText = 0xFFFFFF0C,
                               kCmdCalibrate = 0xFFFFFF15, kCmdLoadImage = 0xFFFFFF24;

// Display-list instructions.
inline constexpr std::uint32_t kDisplay = 0x00000000;
inline constexpr std::uint32_t kClear = 0x26000007;  // colour, stencil and tag
inline constexpr std::uint32_t kEnd = 0x21000000;
inline constexpr int kPrimitiveBitmaps = 1, kPrimitiveLines = 3, kPrimitiveLineStrip = 4,
                     kPrimitiveRects = 9;
inline constexpr int kFormatArgb1555 = 0, kFormatRgb565 = 7;
inline constexpr int kOptCenterX = 0x200, kOptRightX = 0x800;

constexpr std::uint32_t bitmapSource(std::uint32_t address) {
    return 0x01000000 | address;
}
constexpr std::uint32_t clearColorRgb(std::uint32_t rgb) {
    return 0x02000000 | rgb;
}
constexpr std::uint32_t colorRgb(std::uint32_t rgb) {
    return 0x04000000 | rgb;
}
constexpr std::uint32_t bitmapHandle(std::uint32_t handle) {
    return 0x05000000 | handle;
}
constexpr std::uint32_t bitmapLayout(std::uint32_t format, std::uint32_t stride,
                                     std::uint32_t height) {
    return 0x07000000 | format << 19 | stride << 9 | height;
}
// Filter NEAREST, no wrap.
constexpr std::uint32_t bitmapSize(std::uint32_t width, std::uint32_t height) {
    return 0x08000000 | width << 9 | height;
}
constexpr std::uint32_t lineWidth(std::uint32_t sixteenths) {
    return 0x0E000000 | sixteenths;
}
constexpr std::uint32_t begin(int primitive) {
    return 0x1F000000 | static_cast<std::uint32_t>(primitive);
}
// The coordinate fields are 9 bits wide: positions are taken modulo 512.
constexpr std::uint32_t vertex2ii(int x, int y, int handle = 0, int cell = 0) {
    return 0x80000000 | (static_cast<std::uint32_t>(x) & 0x1FF) << 21 |
           (static_cast<std::uint32_t>(y) & 0x1FF) << 12 |
           (static_cast<std::uint32_t>(handle) & 0x1F) << 7 |
           (static_cast<std::uint32_t>(cell) & 0x7F);
}
static_assert(vertex2ii(320, 210) == 0xA80D2000);

}  // namespace ci::display
