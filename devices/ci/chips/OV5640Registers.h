// The OV5640's registers as the driver programs them: addresses, the video modes' timing, and
// the start-up groups. The long start-up groups (sensor core, white balance, sharpness, gamma,
// effects and the default lens-shading table) are our own placeholder values: what matters to
// the driver is their place and count in the sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ci::ov5640 {

// One byte for one 16-bit address. A wider quantity takes two of these, high byte at the lower
// address.
struct RegWrite {
    std::uint16_t reg;
    std::uint8_t value;
};

inline constexpr std::uint16_t kCamera1 = 0x073C;
inline constexpr std::uint16_t kCamera2 = 0x073D;
// Spans two registers: 0x56 is read at kChipIdHigh and 0x40 at the address after it.
inline constexpr int kChipId = 0x5640;

// Registers.
inline constexpr std::uint16_t kSystemReset = 0x3000;
inline constexpr std::uint16_t kSystemControl = 0x3008;  // 0x42 power-down, 0x02 running
inline constexpr std::uint16_t kChipIdHigh = 0x300A;
inline constexpr std::uint16_t kPllBitMode = 0x3034;
inline constexpr std::uint16_t kPllDividers = 0x3035;
inline constexpr std::uint16_t kPllMultiplier = 0x3036;
inline constexpr std::uint16_t kPllRoot = 0x3037;
inline constexpr std::uint16_t kClockRoot = 0x3108;
inline constexpr std::uint16_t kHeightHigh = 0x380A;
inline constexpr std::uint16_t kHeightLow = 0x380B;
inline constexpr std::uint16_t kHtsHigh = 0x380C;
inline constexpr std::uint16_t kHtsLow = 0x380D;
inline constexpr std::uint16_t kVtsHigh = 0x380E;
inline constexpr std::uint16_t kVtsLow = 0x380F;
inline constexpr std::uint16_t kSubsample = 0x3814;
inline constexpr std::uint16_t kTiming20 = 0x3820;  // vertical flip, bits 1-2
inline constexpr std::uint16_t kTiming21 = 0x3821;  // mirror, bits 1-2; JPEG, bit 5
inline constexpr std::uint8_t kJpegBit = 0x20;
// The same mask serves kTiming20 and kTiming21. Both registers carry other bits, such as kJpegBit
// in kTiming21, so a flip must change these two bits and keep the rest.
inline constexpr std::uint8_t kFlipBits = 0x06;
inline constexpr std::uint16_t kFocusCommand = 0x3022;
inline constexpr std::uint16_t kFocusAck = 0x3023;
inline constexpr std::uint16_t kFocusPositionHigh = 0x3027;
inline constexpr std::uint16_t kFocusPositionLow = 0x3028;
inline constexpr std::uint16_t kFocusStatus = 0x3029;
inline constexpr std::uint16_t kExposureHigh = 0x3500;
inline constexpr std::uint16_t kExposureMid = 0x3501;
inline constexpr std::uint16_t kExposureLow = 0x3502;
inline constexpr std::uint16_t kManualControl = 0x3503;
inline constexpr std::uint16_t kGain = 0x350B;
inline constexpr std::uint16_t kWhiteBalanceRed = 0x3400;  // pairs: red, green, blue
inline constexpr std::uint16_t kWhiteBalanceGreen = 0x3402;
inline constexpr std::uint16_t kWhiteBalanceBlue = 0x3404;
inline constexpr std::uint16_t kWhiteBalanceManual = 0x3406;
inline constexpr std::uint16_t kIspControls[4] = {0x5000, 0x5001, 0x5003, 0x5005};
// Matched to kIspControls by index, so 0x5003 goes with 0x08 and 0x5005 with 0x36; reorder both
// arrays together.
inline constexpr std::uint8_t kIspDefaults[4] = {0x00, 0x00, 0x08, 0x36};
inline constexpr std::uint16_t kTestPattern = 0x503D;
inline constexpr std::uint16_t kColourMatrixFirst = 0x5381;

// Focus-controller commands.
inline constexpr std::uint8_t kFocusContinuous = 0x04;
inline constexpr std::uint8_t kFocusPause = 0x06;
inline constexpr std::uint8_t kFocusManual = 0x1A;
inline constexpr std::uint16_t kFocusProgramAddress = 0x8000;
inline constexpr std::size_t kFocusProgramBytes = 3875;
// The focus program does not divide evenly: 3875 bytes make 15 full blocks (3840 bytes) and a last
// one of 35, so the final block must be cut to what is left.
inline constexpr std::size_t kFocusBlockBytes = 256;

// The registers whose last written value the driver keeps per camera.
inline constexpr std::uint16_t kShadowed[] = {0x380C, 0x380D, 0x3037, 0x3036, 0x3035, 0x3034,
                                              0x3108, 0x380A, 0x380B, 0x380E, 0x380F, 0x3814,
                                              0x3820, 0x3821, 0x5000, 0x5001, 0x5003, 0x5005};
// Comes to 18, and follows the list by itself when an address is added. The addresses are not in
// numeric order, so a slot has to be found by searching, not by arithmetic on the address.
inline constexpr std::size_t kShadowCount = std::size(kShadowed);

// One video mode's timing registers, in the order they are written.
struct ModeTiming {
    int mode;
    // 0x11 reads every pixel, 0x31 every second one in each direction. With 0x31 the 2624 columns
    // of mode 29 become 1312, enough for its 1296 wide output.
    std::uint8_t subsample;  // 0x3814 and 0x3815
    // Start and end are both inside the window, and the offsets trim it to the output size. In
    // mode 26 the window is 0x08EF - 0x0150 + 1 = 1952 columns; an xOffset of 16 on either side
    // leaves the width of 1920. Change one of these and the others have to follow.
    std::uint16_t xStart, yStart, xEnd, yEnd, width, height, hts, vts, xOffset, yOffset;
    std::uint8_t r3618, r3612, r3708, r3709, r370C;
    // The band steps are exposure steps that span whole flickers of the mains light, so the 50 Hz
    // step is the longer by 6 to 5: 336 against 280 in mode 26. They depend on the line time, and
    // so on the clock and hts.
    std::uint16_t maxExposure60, bandStep50, bandStep60;
    std::uint8_t bands60, bands50;  // 0x3A0E, 0x3A0D
    std::uint16_t maxExposure50;
    // Equals width x height x bytes per pixel, and must be kept in step with them because a
    // transfer of another length is not a whole frame. Modes with busWidth 1 use two bytes (26:
    // 1920 x 1080 x 2 = 4147200), those with busWidth 0 use one (6: 640 x 480 = 307200).
    std::uint32_t frameBytes;
    int busWidth;    // of the bridge's parallel interface
    int mipiConfig;  // the receiver configuration a raw mode loads; -1 for the others
};

// Rows are found by mode number, so their order is free but the numbers must stay unique. Mode 48
// is the bottom strip of mode 7: its yOffset 1176 plus 772 lines ends at 1948, just where mode 7
// ends with 4 plus 1944.
inline constexpr ModeTiming kModes[] = {
    {26,     0x11,   0x0150, 0x01B2, 0x08EF, 0x05F1,  0x0780, 0x0438, 0x09C4,
     0x0460, 0x0010, 0x0004, 0x04,   0x2B,   0x64,    0x12,   0x00,   0x0460,
     0x0150, 0x0118, 0x03,   0x04,   0x0460, 4147200, 1,      3},
    {27,     0x11,   0x0000, 0x0000, 0x0A3F, 0x079F,   0x0A20, 0x0798, 0x0B1C,
     0x07B0, 0x0010, 0x0004, 0x04,   0x2B,   0x64,     0x12,   0x00,   0x07B0,
     0x0127, 0x00F6, 0x06,   0x08,   0x07B0, 10077696, 1,      4},
    {7,      0x11,   0x0000, 0x0000, 0x0A3F, 0x079F,  0x0A20, 0x0798, 0x0B1C,
     0x0890, 0x000C, 0x0004, 0x04,   0x2B,   0x64,    0x12,   0x00,   0x07B0,
     0x0127, 0x00F6, 0x06,   0x08,   0x07B0, 5038848, 0,      -1},
    {48,     0x11,   0x0000, 0x0000, 0x0A3F, 0x079F,  0x0A20, 0x0304, 0x0B1C,
     0x0890, 0x000C, 0x0498, 0x04,   0x2B,   0x64,    0x12,   0x00,   0x07B0,
     0x0127, 0x00F6, 0x06,   0x08,   0x07B0, 2001024, 0,      -1},
    {29,     0x31,   0x0000, 0x0000, 0x0A3F, 0x07A1,  0x0510, 0x03C8, 0x0764,
     0x04E4, 0x000C, 0x0007, 0x00,   0x29,   0x64,    0x52,   0x03,   0x03D8,
     0x0127, 0x00F6, 0x03,   0x04,   0x03D8, 1254528, 0,      -1},
    {6,      0x31,   0x0000, 0x0000, 0x0A3F, 0x079B, 0x0280, 0x01E0, 0x0768,
     0x03D8, 0x0010, 0x0004, 0x00,   0x29,   0x64,   0x52,   0x03,   0x03D8,
     0x0127, 0x00F6, 0x03,   0x04,   0x03D8, 307200, 0,      -1},
};

// The result points into the constant table, so it stays valid and is not to be freed. An unknown
// mode gives null, which the caller must rule out before passing the row to timingWrites.
inline const ModeTiming* findMode(int mode) {
    for (const ModeTiming& m : kModes) {
        if (m.mode == mode)
            return &m;
    }
    return nullptr;
}

// The 37 timing writes of a mode; hts replaces the table's line length (the divider rule).
inline std::array<RegWrite, 37> timingWrites(const ModeTiming& m, std::uint16_t hts,
                                             std::uint16_t vts) {
    // Splits a value over a register pair: a width of 0x0780 sends 0x07 to 0x3808 and 0x80 to
    // 0x3809.
    auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
    // The frame length also comes from the caller; m.vts is not read here. 0x3820 and 0x3821 are
    // left out, so a mode change keeps flip, mirror and JPEG as they were. The array size must
    // match the rows: an extra row fails to compile, but a missing one leaves a zeroed entry that
    // would write 0 to address 0.
    return {{{0x3814, m.subsample},
             {0x3815, m.subsample},
             {0x3800, hi(m.xStart)},
             {0x3801, lo(m.xStart)},
             {0x3802, hi(m.yStart)},
             {0x3803, lo(m.yStart)},
             {0x3804, hi(m.xEnd)},
             {0x3805, lo(m.xEnd)},
             {0x3806, hi(m.yEnd)},
             {0x3807, lo(m.yEnd)},
             {0x3808, hi(m.width)},
             {0x3809, lo(m.width)},
             {0x380A, hi(m.height)},
             {0x380B, lo(m.height)},
             {0x380C, hi(hts)},
             {0x380D, lo(hts)},
             {0x380E, hi(vts)},
             {0x380F, lo(vts)},
             {0x3810, hi(m.xOffset)},
             {0x3811, lo(m.xOffset)},
             {0x3812, hi(m.yOffset)},
             {0x3813, lo(m.yOffset)},
             {0x3618, m.r3618},
             {0x3612, m.r3612},
             {0x3708, m.r3708},
             {0x3709, m.r3709},
             {0x370C, m.r370C},
             {0x3A02, hi(m.maxExposure60)},
             {0x3A03, lo(m.maxExposure60)},
             {0x3A08, hi(m.bandStep50)},
             {0x3A09, lo(m.bandStep50)},
             {0x3A0A, hi(m.bandStep60)},
             {0x3A0B, lo(m.bandStep60)},
             {0x3A0E, m.bands60},
             {0x3A0D, m.bands50},
             {0x3A14, hi(m.maxExposure50)},
             {0x3A15, lo(m.maxExposure50)}}};
}

// ---- Start-up groups, in the order they are written ----

inline constexpr RegWrite kStartReset[] = {
    {0x3103, 0x11}, {0x3008, 0x82}, {0x3008, 0x42}, {0x3103, 0x03}};
// Goes in while the sensor is in power-down, the state the reset group ends in with 0x42 in
// 0x3008.
inline constexpr RegWrite kStartClock[] = {{0x3017, 0x00}, {0x3018, 0x00}, {0x3034, 0x18},
                                           {0x3035, 0x12}, {0x3036, 0x38}, {0x3037, 0x13},
                                           {0x3108, 0x01}};
// Clears the flip, mirror and JPEG bits once; timingWrites does not set these two registers.
inline constexpr RegWrite kStartTimingHead[] = {{0x3820, 0x40}, {0x3821, 0x00}};
inline constexpr RegWrite kStartFormat[] = {
    {0x4001, 0x02}, {0x4004, 0x02}, {0x3000, 0x00}, {0x3002, 0x1C}, {0x3004, 0xFF}, {0x3006, 0xC3},
    {0x300E, 0x25}, {0x302E, 0x08}, {0x4300, 0x30}, {0x501F, 0x00}, {0x4713, 0x03}, {0x4407, 0x04},
    {0x440E, 0x00}, {0x460B, 0x35}, {0x460C, 0x22}, {0x3824, 0x02}, {0x5000, 0xA7}, {0x5001, 0xA3}};
// Continues straight after the nine registers of colourMatrix, which end at 0x5389.
inline constexpr RegWrite kStartColourTail[] = {{0x538A, 0x01}, {0x538B, 0x98}};
// Writing 0x02 to 0x3008 ends the power-down begun by kStartReset, so groups meant for a stopped
// sensor must come before it. The three writes after it reach a running sensor; the first of them
// turns the test pattern off.
inline constexpr RegWrite kStartClosing[] = {
    {0x5025, 0x00}, {0x5842, 0x01}, {0x5043, 0x2B}, {0x5844, 0x01}, {0x5045, 0xAA},
    {0x3A0F, 0x30}, {0x3A10, 0x28}, {0x3A1B, 0x30}, {0x3A1E, 0x26}, {0x3A11, 0x60},
    {0x3A1F, 0x14}, {0x3008, 0x02}, {0x503D, 0x00}, {0x3031, 0x00}, {0x4033, 0xD9}};

// Placeholder groups: fixed addresses, values from a simple pattern of our own.
template <std::size_t N>
struct Group {
    // Wraps the array because a function cannot return a bare one, which lets the groups be built
    // at compile time.
    RegWrite writes[N];
};
// N is taken from the address list, so group and list cannot differ in length. Entry i gets base +
// step x i, cut to 8 bits.
template <std::size_t N>
constexpr Group<N> patternGroup(const std::uint16_t (&addresses)[N], std::uint8_t base,
                                std::uint8_t step) {
    Group<N> g{};
    for (std::size_t i = 0; i < N; ++i)
        g.writes[i] = {addresses[i], static_cast<std::uint8_t>(base + step * i)};
    return g;
}
// For consecutive addresses; N cannot be deduced and must be given. The gamma group, for instance,
// runs from 0x5480 with 0x04 to 0x5490 with 4 + 9 x 16 = 0x94.
template <std::size_t N>
constexpr Group<N> runGroup(std::uint16_t first, std::uint8_t base, std::uint8_t step) {
    Group<N> g{};
    for (std::size_t i = 0; i < N; ++i)
        g.writes[i] = {static_cast<std::uint16_t>(first + i),
                       static_cast<std::uint8_t>(base + step * i)};
    return g;
}

// Listed one by one because the addresses have gaps. A value depends on its position, so inserting
// an address shifts the value of every later one.
inline constexpr std::uint16_t kSensorCoreAddresses[37] = {
    0x3630, 0x3631, 0x3632, 0x3633, 0x3634, 0x3635, 0x3636, 0x3637, 0x3638, 0x3639,
    0x363A, 0x363B, 0x363C, 0x363D, 0x363E, 0x363F, 0x3640, 0x3641, 0x3650, 0x3651,
    0x3652, 0x3653, 0x3654, 0x3655, 0x3656, 0x3657, 0x3658, 0x3659, 0x365A, 0x365B,
    0x365C, 0x365D, 0x365E, 0x365F, 0x3C00, 0x3C01, 0x3C0B};
inline constexpr auto kStartSensorCore = patternGroup(kSensorCoreAddresses, 0x10, 3);
inline constexpr auto kStartWhiteBalance = runGroup<31>(0x5180, 0x20, 5);
inline constexpr std::uint16_t kSharpnessAddresses[12] = {
    0x5300, 0x5301, 0x5302, 0x5303, 0x5304, 0x5305, 0x5306, 0x5307, 0x5309, 0x530A, 0x530B, 0x530C};
inline constexpr auto kStartSharpness = patternGroup(kSharpnessAddresses, 0x08, 2);
inline constexpr auto kStartGamma = runGroup<17>(0x5480, 0x04, 9);
inline constexpr std::uint16_t kEffectAddresses[8] = {0x5580, 0x5581, 0x5582, 0x5583,
                                                      0x5584, 0x5585, 0x5586, 0x5588};
inline constexpr auto kStartEffects = patternGroup(kEffectAddresses, 0x06, 0x10);
// Covers 0x5800 to 0x583D, with values from 0x40 to 0x7D.
inline constexpr auto kDefaultLensShading = runGroup<62>(0x5800, 0x40, 1);

// The colour matrix 0x5381-0x5389 by matrix mode; 0x5383 carries mode x 16 + 8.
inline std::array<std::uint8_t, 9> colourMatrix(std::uint8_t mode) {
    // Puts the mode in the upper four bits: mode 1 gives 0x18, mode 2 gives 0x28. Only modes 0 to
    // 15 stay distinct, as 16 wraps round to 0x08 like mode 0.
    const auto middle = static_cast<std::uint8_t>(mode * 16 + 8);
    // Any mode but 1 takes the second matrix, where only the middle byte tells the modes apart.
    if (mode == 1)
        return {0x30, 0x74, middle, 0x18, 0x78, 0xD8, 0xA8, 0x98, 0x10};
    return {0x1E, 0x5B, middle, 0x0A, 0x7E, 0x88, 0x7C, 0x6C, 0x10};
}

}  // namespace ci::ov5640
