// The MT9J003's register map as the driver uses it: addresses, the video-mode table, the
// maker's recommended register changes and the built-in lens-shading correction.
#pragma once

#include <cstdint>

namespace ci::mt9j003 {

inline constexpr std::uint16_t kSensorId = 0x0510;     // bus 5, 7-bit address 0x10
inline constexpr std::uint16_t kOldSensorId = 0x0010;  // drivers up to 1.4 take no bus byte
inline constexpr std::uint16_t kChipId = 0x2C01;
inline constexpr int kShadowSize = 0x3ECE;

inline constexpr std::uint16_t kRegChipVersion = 0x0000;
inline constexpr std::uint16_t kRegSoftwareReset = 0x0103;  // 8-bit
inline constexpr std::uint16_t kRegGroupedHold = 0x0104;    // 8-bit: 1 holds, 0 releases
inline constexpr std::uint16_t kRegDataFormat = 0x0112;
inline constexpr std::uint16_t kRegVtPixelClockDivider = 0x0300;
inline constexpr std::uint16_t kRegVtSystemClockDivider = 0x0302;
inline constexpr std::uint16_t kRegPrePllDivider = 0x0304;
inline constexpr std::uint16_t kRegPllMultiplier = 0x0306;
inline constexpr std::uint16_t kRegOpPixelClockDivider = 0x0308;
inline constexpr std::uint16_t kRegOpSystemClockDivider = 0x030A;
inline constexpr std::uint16_t kRegOutputWidth = 0x034C;
inline constexpr std::uint16_t kRegOutputHeight = 0x034E;
inline constexpr std::uint16_t kRegScalingMode = 0x0400;
inline constexpr std::uint16_t kRegScaleM = 0x0404;
inline constexpr std::uint16_t kRegYAddrStart = 0x3002;
inline constexpr std::uint16_t kRegXAddrStart = 0x3004;
inline constexpr std::uint16_t kRegYAddrEnd = 0x3006;
inline constexpr std::uint16_t kRegXAddrEnd = 0x3008;
inline constexpr std::uint16_t kRegFrameLength = 0x300A;
inline constexpr std::uint16_t kRegLineLength = 0x300C;
inline constexpr std::uint16_t kRegCoarseIntegration = 0x3012;
inline constexpr std::uint16_t kRegFineIntegration = 0x3014;
inline constexpr std::uint16_t kRegResetRegister = 0x301A;
inline constexpr std::uint16_t kRegReadMode = 0x3040;
inline constexpr std::uint16_t kRegGreenRedGain = 0x3056;
inline constexpr std::uint16_t kRegBlueGain = 0x3058;
inline constexpr std::uint16_t kRegRedGain = 0x305A;
inline constexpr std::uint16_t kRegGreenBlueGain = 0x305C;
inline constexpr std::uint16_t kRegRevision = 0x31FE;
inline constexpr std::uint16_t kRegShadingControl = 0x3780;
inline constexpr std::uint16_t kShadingOn = 0x8000;

// Reset-register values: streaming on and off around a frame, and the idle value.
inline constexpr std::uint16_t kStreamOn = 0x10D4;
inline constexpr std::uint16_t kStreamOff = 0x10D0;
inline constexpr std::uint16_t kIdle = 0x10D8;

// The sensor revisions this driver knows.
inline constexpr std::uint16_t kRevisions[] = {0x0003, 0x0032};

// The global gain bits of the gain registers; the colour gain fills bits 0-6.
inline constexpr std::uint16_t kGlobalGainLow = 0x1000;
inline constexpr std::uint16_t kGlobalGainMiddle = 0x1800;
inline constexpr std::uint16_t kGlobalGainHigh = 0x1C00;

// The bridge's GPIO line that selects the faster pixel clock.
inline constexpr std::uint32_t kClockSelectLine = 0x80000;

struct RegValue {
    std::uint16_t reg;
    std::uint16_t value;
};

struct VideoMode {
    int mode;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t readMode;
    std::uint16_t reg3178;
    std::uint16_t reg30D4;
    std::uint16_t lineLength[2];  // by divider index
    std::uint16_t frameLength[2];
};

inline constexpr VideoMode kVideoModes[] = {
    {24, 3664, 2744, 0x0241, 0x0000, 0xB080, {3776, 4608}, {2892, 3488}},
    {25, 1832, 1372, 0x3AC3, 0x0070, 0x9080, {1920, 2688}, {1463, 1536}},
    {28, 916, 686, 0x3BC7, 0x0070, 0x9080, {1022, 2688}, {784, 1536}},
};

// The maker's recommended changes to reserved registers, in the order they are written.
inline constexpr RegValue kDefaultRegisterChanges[] = {
    {0x316C, 0x0429}, {0x3174, 0x8000}, {0x3E40, 0xDC05}, {0x3E42, 0x6E22}, {0x3E44, 0xDC22},
    {0x3E46, 0xFF00}, {0x3ED4, 0xF998}, {0x3ED6, 0x9789}, {0x3EDE, 0xE41A}, {0x3EE0, 0xA43F},
    {0x3EE2, 0xA4BF}, {0x3EEC, 0x1221}, {0x3EEE, 0x1224},
};

// The built-in lens-shading correction: five banks of twenty coefficients, the first register
// of each bank below, registers ascending in steps of 2.
inline constexpr std::uint16_t kShadingBanks[5] = {0x3600, 0x3640, 0x3680, 0x36C0, 0x3700};
inline constexpr int kShadingBankSize = 20;
// One bank on two lines.
// clang-format off
inline constexpr std::uint16_t kShadingCoefficients[5 * kShadingBankSize] = {
    0x0550, 0xF60A, 0xFE46, 0x746B, 0x58EF, 0x0494, 0x5CDF, 0x1E14, 0xA2C0, 0x534D,
    0x9654, 0xD906, 0x3C75, 0xA440, 0xCC47, 0x9C78, 0xAC87, 0x809F, 0xD6A5, 0x952F,
    0xC5C5, 0x7E17, 0xDB9F, 0xB658, 0xCC60, 0x3978, 0x874B, 0xFDA8, 0xC2A9, 0x85D6,
    0xAB57, 0x4699, 0x0850, 0xD160, 0x5647, 0xB5E3, 0x12DE, 0x1CB2, 0x7D60, 0x5417,
    0x8506, 0x06FB, 0x7290, 0x9A3F, 0xE48B, 0x99BC, 0xDCE7, 0x4475, 0x807A, 0x06AD,
    0xA4AC, 0x060F, 0xE51A, 0xC128, 0x78CC, 0x302F, 0x5E06, 0xAA6A, 0x50BE, 0x0F2A,
    0x316E, 0x4413, 0x055C, 0xE9DE, 0x0819, 0x1351, 0x2684, 0x3C0B, 0x9019, 0xBC4A,
    0x41F7, 0x9903, 0xC187, 0x7777, 0x5A8E, 0xA339, 0x4E8B, 0xA6C6, 0xD747, 0x5294,
    0xB238, 0xC213, 0xCD05, 0x1FE1, 0x4CB4, 0x1D76, 0x636D, 0x1F33, 0x41EA, 0x70A9,
    0xC69F, 0xBF19, 0x62FB, 0xAD7A, 0x387D, 0xBF26, 0x2C68, 0x3C61, 0xBEF2, 0x760E,
};
// clang-format on
// The correction's centre (column, row).
inline constexpr RegValue kShadingCentre[] = {{0x3782, 0x07FE}, {0x3784, 0x044A}};

// Device-memory records of a stored correction: a 4-byte header {valid, count low, count high,
// flags} and the entries. Flag bit 0: 16-bit values; bit 1: 16-bit register addresses.
inline constexpr int kShadingHeaderRecord = 0x12;
inline constexpr int kShadingDataRecord = 0x13;
inline constexpr int kShadingDataMax = 512;  // the size of the data record

// Failed attempts one GetRawFrame makes before it gives up with a zeroed buffer. Our bound:
// attempts that fail without touching the failure count would otherwise never end a grab.
inline constexpr int kMaxFailedAttempts = 9;

}  // namespace ci::mt9j003
