// The MT9P031's register map as the driver uses it: addresses, start values, the pixel-clock
// steps per bridge, the video-mode windows and the maker's tuning sets.
#pragma once

#include <cstdint>

namespace ci::mt9p031 {

inline constexpr std::uint16_t kSensorId = 0x0448;  // bus 4, 7-bit address 0x48
inline constexpr std::uint16_t kSensorIdUnbound = 0x0048;
inline constexpr std::uint16_t kChipId = 0x1801;
inline constexpr int kShadowSize = 0x50;

inline constexpr std::uint16_t kRegChipVersion = 0x00;
inline constexpr std::uint16_t kRegRowStart = 0x01;
inline constexpr std::uint16_t kRegColumnStart = 0x02;
inline constexpr std::uint16_t kRegRowSize = 0x03;
inline constexpr std::uint16_t kRegColumnSize = 0x04;
inline constexpr std::uint16_t kRegHorizontalBlank = 0x05;
inline constexpr std::uint16_t kRegVerticalBlank = 0x06;
// Output control. Bit 0 holds register changes until it is cleared again, so a mode's window,
// binning and blanking reach the sensor as one change.
inline constexpr std::uint16_t kRegOutputControl = 0x07;
inline constexpr std::uint16_t kSynchroniseChanges = 0x0001;
inline constexpr std::uint16_t kRegShutterWidth = 0x09;
inline constexpr std::uint16_t kRegPixelClockControl = 0x0A;
// Restart and trigger: 1 restart, 2 pause restart, 4 trigger (a snapshot on its falling edge).
inline constexpr std::uint16_t kRegRestart = 0x0B;
inline constexpr std::uint16_t kRestart = 1;
inline constexpr std::uint16_t kPauseRestart = 2;
inline constexpr std::uint16_t kTrigger = 4;
inline constexpr std::uint16_t kRegReset = 0x0D;
inline constexpr std::uint16_t kRegPllControl = 0x10;
inline constexpr std::uint16_t kPllPoweredBypassed = 0x51;
inline constexpr std::uint16_t kPllPoweredInUse = 0x53;
inline constexpr std::uint16_t kRegPllConfig1 = 0x11;  // M << 8 | (N - 1)
inline constexpr std::uint16_t kRegPllConfig2 = 0x12;  // P1 - 1
inline constexpr std::uint16_t kRegReadMode1 = 0x1E;
inline constexpr std::uint16_t kReadMode1Snapshot = 0x4306;  // the triggered (snapshot) readout
inline constexpr std::uint16_t kRegReadMode2 = 0x20;
// Row and column address modes: bits 5-4 bin, bits 2-0 skip.
inline constexpr std::uint16_t kRegRowAddressMode = 0x22;
inline constexpr std::uint16_t kRegColumnAddressMode = 0x23;
inline constexpr std::uint16_t kSkipMask = 0x07;
inline constexpr std::uint16_t kBinMask = 0x30;
// Gains: bits 13-8 digital (colour) gain, bits 6-0 analog code with bit 6 doubling.
inline constexpr std::uint16_t kRegGreen1Gain = 0x2B;
inline constexpr std::uint16_t kRegBlueGain = 0x2C;
inline constexpr std::uint16_t kRegRedGain = 0x2D;
inline constexpr std::uint16_t kRegGreen2Gain = 0x2E;
inline constexpr std::uint16_t kRegBlackLevel = 0x49;

struct RegValue {
    std::uint16_t reg;
    std::uint16_t value;
};

// The sensor's power-up values of the registers the timing reads; all others start at 0.
inline constexpr RegValue kShadowDefaults[] = {
    {kRegRowStart, 0x0036},     {kRegColumnStart, 0x0010},   {kRegRowSize, 0x0797},
    {kRegColumnSize, 0x0A1F},   {kRegVerticalBlank, 0x0019}, {kRegOutputControl, 0x8066},
    {kRegShutterWidth, 0x0797}, {kRegPllControl, 0x0050},    {kRegPllConfig1, 0x6404},
    {kRegReadMode1, 0x4006},    {kRegReadMode2, 0x0040},     {kRegGreen1Gain, 0x0008},
    {kRegBlueGain, 0x0008},     {kRegRedGain, 0x0008},       {kRegGreen2Gain, 0x0008},
};

// One pixel-clock step: PLL multiplier M, pre-divider N (plus one), output divider P1 (plus
// one), whether the modes need their wide blanking at this clock, and the 0x0A divider.
struct PixelClock {
    std::uint8_t m;
    std::uint8_t n;
    std::uint8_t p1;
    std::uint8_t wideBlanking;
    std::uint8_t control;
};
inline constexpr int kPixelClockSteps = 7;
inline constexpr int kMaxFreqDiv = kPixelClockSteps - 1;

// By interface kind: 1 FX3 in bridge mode 4, 2 other FX3 (and 4, FX2 without the alternate
// interface), 3 FX2 on the alternate interface. Each step is slower or blanks longer.
inline constexpr PixelClock kPixelClocksKind1[kPixelClockSteps] = {
    {24, 3, 2, 0, 0}, {20, 3, 2, 0, 0}, {16, 3, 2, 0, 0}, {16, 2, 4, 0, 0},
    {16, 2, 4, 1, 0}, {28, 2, 8, 0, 0}, {28, 2, 8, 0, 0},
};
inline constexpr PixelClock kPixelClocksKind2And4[kPixelClockSteps] = {
    {16, 2, 4, 0, 0}, {28, 2, 8, 0, 0}, {24, 2, 8, 0, 0}, {18, 2, 8, 0, 0},
    {16, 2, 8, 0, 0}, {16, 2, 8, 1, 0}, {16, 2, 8, 1, 0},
};
inline constexpr PixelClock kPixelClocksKind3[kPixelClockSteps] = {
    {16, 2, 4, 0, 0}, {24, 2, 8, 1, 0}, {16, 2, 4, 1, 1}, {28, 2, 8, 1, 1},
    {16, 2, 8, 1, 0}, {16, 2, 4, 1, 1}, {16, 2, 8, 1, 0},
};

// How a mode's blanking is chosen (see blankingFor in the driver).
enum class Blanking : std::uint8_t { A, B, C, E, F, G };
enum class Tuning : std::uint8_t { Full, Binned };
// Read mode 2 of the 2 x 2 binned full-field mode depends on the bridge's pacing.
inline constexpr std::uint16_t kReadMode2ByPacing = 0xFFFF;

struct VideoMode {
    int mode;
    std::uint16_t rowStart;
    std::uint16_t columnStart;
    std::uint16_t rowSize;
    std::uint16_t columnSize;
    std::uint16_t rowAddressMode;
    std::uint16_t columnAddressMode;
    std::uint16_t readMode2;
    Blanking blanking;
    Tuning tuning;
};

inline constexpr VideoMode kVideoModes[] = {
    {1, 0x0102, 0x0120, 0x05FF, 0x07FF, 0x00, 0x00, 0x40, Blanking::A, Tuning::Full},
    {3, 0x0014, 0x0020, 0x05FF, 0x07FF, 0x11, 0x11, 0x40, Blanking::B, Tuning::Binned},
    {7, 0x0036, 0x0010, 0x0797, 0x0A1F, 0x00, 0x00, 0x40, Blanking::C, Tuning::Full},
    {19, 0x0036, 0x0010, 0x0797, 0x0A1F, 0x11, 0x11, kReadMode2ByPacing, Blanking::E,
     Tuning::Binned},
    {21, 0x0036, 0x0010, 0x0797, 0x0A1F, 0x33, 0x33, 0x60, Blanking::F, Tuning::Binned},
    {23, 0x00F8, 0x0060, 0x0437, 0x077F, 0x00, 0x00, 0x40, Blanking::G, Tuning::Full},
    {30, 0x0042, 0x0020, 0x077F, 0x09FF, 0x00, 0x00, 0x40, Blanking::C, Tuning::Full},
};

// The sensor maker's recommended values for reserved registers, per readout.
inline constexpr int kTuningWrites = 21;
inline constexpr RegValue kTuningFull[kTuningWrites] = {
    {0x70, 0x0079}, {0x71, 0x7800}, {0x72, 0x7800}, {0x73, 0x0300}, {0x74, 0x0300}, {0x75, 0x3C00},
    {0x76, 0x4E3D}, {0x77, 0x4E3D}, {0x78, 0x774F}, {0x79, 0x7900}, {0x7A, 0x7900}, {0x7B, 0x7800},
    {0x7C, 0x7800}, {0x7E, 0x7800}, {0x7F, 0x7800}, {0x29, 0x0481}, {0x3E, 0x0087}, {0x3F, 0x0007},
    {0x41, 0x0003}, {0x48, 0x0018}, {0x5F, 0x1C16},
};
inline constexpr RegValue kTuningBinned[kTuningWrites] = {
    {0x70, 0x005C}, {0x71, 0x5B00}, {0x72, 0x5900}, {0x73, 0x0200}, {0x74, 0x0200}, {0x75, 0x2800},
    {0x76, 0x3E29}, {0x77, 0x3E29}, {0x78, 0x583F}, {0x79, 0x5B00}, {0x7A, 0x5A00}, {0x7B, 0x5900},
    {0x7C, 0x5900}, {0x7E, 0x5900}, {0x7F, 0x5900}, {0x29, 0x0481}, {0x3E, 0x0087}, {0x3F, 0x0007},
    {0x41, 0x0003}, {0x48, 0x0018}, {0x5F, 0x1C16},
};
static_assert(kTuningFull[0].reg == 0x70 && kTuningBinned[kTuningWrites - 1].reg == 0x5F);

// Longest exposure (100 us units) whose shutter arithmetic stays within 32 bits, and the
// widest value the shutter register holds. Both bounds are ours: the sensor's own limit is the
// register width, and callers may ask for any exposure.
inline constexpr std::uint32_t kMinExposure = 1;
inline constexpr std::uint32_t kMaxExposure = 21474;
inline constexpr std::uint32_t kMaxShutterRows = 0xFFFF;

// Failed attempts one GetRawFrame makes before it gives up with a zeroed buffer. Our bound: the
// recovery steps reset the failure counts they act on, so those alone never end a grab.
inline constexpr int kMaxFailedAttempts = 6;

}  // namespace ci::mt9p031
