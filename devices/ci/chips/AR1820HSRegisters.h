// The 18-megapixel MIPI sensor's registers as its driver programs them: the run-time registers
// by name, the power-up sequences and the three video modes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ci::ar1820hs {

struct RegWrite {
    std::uint16_t reg;
    std::uint16_t value;
};

// Run-time registers.
inline constexpr std::uint16_t kChipVersion = 0x0000;
inline constexpr std::uint16_t kCoarseIntegrationDefault = 0x0202;
inline constexpr std::uint16_t kGroupedHold = 0x0104;  // one byte: 1 holds, 0 releases
inline constexpr std::uint16_t kVtPixelDivider = 0x0300;
inline constexpr std::uint16_t kVtSystemDivider = 0x0302;
inline constexpr std::uint16_t kPrePllDivider = 0x0304;
inline constexpr std::uint16_t kPllMultiplier = 0x0306;
inline constexpr std::uint16_t kOpPixelDivider = 0x0308;
inline constexpr std::uint16_t kDataFormat = 0x0112;  // 0x0808 RAW8, 0x0C0C packed RAW12
inline constexpr std::uint16_t kOutputWidth = 0x034C;
inline constexpr std::uint16_t kOutputHeight = 0x034E;
inline constexpr std::uint16_t kFirstRow = 0x3002;
inline constexpr std::uint16_t kFirstColumn = 0x3004;
inline constexpr std::uint16_t kLastRow = 0x3006;
inline constexpr std::uint16_t kLastColumn = 0x3008;
inline constexpr std::uint16_t kFrameLength = 0x300A;  // lines
inline constexpr std::uint16_t kLineLength = 0x300C;   // pixel clocks
inline constexpr std::uint16_t kCoarseIntegration = 0x3012;
inline constexpr std::uint16_t kResetRegister = 0x301A;
inline constexpr std::uint16_t kReadMode = 0x3040;
inline constexpr std::uint16_t kGreenRedGain = 0x3056;
inline constexpr std::uint16_t kBlueGain = 0x3058;
inline constexpr std::uint16_t kRedGain = 0x305A;
inline constexpr std::uint16_t kGreenBlueGain = 0x305C;
inline constexpr std::uint16_t kGlobalGain = 0x305E;  // bits 0-2 coarse step, 3-6 fine step
inline constexpr std::uint16_t kAnalogControl = 0x3172;
inline constexpr std::uint16_t kShadingControl = 0x3780;  // 0x8000 correction on, 0 off
inline constexpr std::uint16_t kAdcTiming1 = 0x3F00;
inline constexpr std::uint16_t kAdcTiming2 = 0x3F02;
// The shadow keeps the registers below this address.
inline constexpr std::size_t kShadowSize = 0x3FE2;

// Reset register values around a mode change: streaming off, then on again.
inline constexpr std::uint16_t kStreamOff = 0x10D8;
inline constexpr std::uint16_t kStreamOn = 0x071C;

// Data format sets: 0x0308, 0x0112, 0x3172.
inline constexpr RegWrite kFormat8[] = {
    {kOpPixelDivider, 8}, {kDataFormat, 0x0808}, {kAnalogControl, 0x0286}};
inline constexpr RegWrite kFormat12[] = {
    {kOpPixelDivider, 12}, {kDataFormat, 0x0C0C}, {kAnalogControl, 0x4286}};

// PLL: 24 MHz x 2 x 0x0306 / 0x0304 / 0x0300 = 512 MHz of pixel clock.
inline constexpr RegWrite kPll[] = {{kVtPixelDivider, 3},
                                    {kVtSystemDivider, 1},
                                    {kPrePllDivider, 3},
                                    {kPllMultiplier, 0x0060},
                                    {0x030A, 1}};
inline constexpr double kInputClockMHz = 24.0;

inline constexpr RegWrite kMipiTiming[] = {
    {0x31B0, 0x0078}, {0x31B2, 0x004F}, {0x31B4, 0x2390}, {0x31B6, 0x1389},
    {0x31B8, 0x2013}, {0x31BA, 0x1861}, {0x31BC, 0x058A},
};

inline constexpr RegWrite kSetUp[] = {
    {0x306E, 0},
    {0x30D4, 2},
    {0x30DE, 0},
    {0x31AE, 0x0204},
    {0x31BE, 0x2003},
    {0x303E, 0},
    {kCoarseIntegrationDefault, 3000},
    {kResetRegister, 0x0210},
    {0x301E, 0},
    {kResetRegister, 0x0218},
    {kGreenRedGain, 0x2001},
    {kBlueGain, 0x2001},
    {kRedGain, 0x2001},
    {kGreenBlueGain, 0x2001},
};

// The analog block: 0x3EFA appears twice, and 0x3F2F is an odd address written as the board's
// bring-up sequence has it.
inline constexpr RegWrite kAnalog[] = {
    {0x3042, 0x0004}, {0x30C0, 0xA000}, {0x30D4, 0x3000}, {0x30D6, 0x6800}, {0x30DA, 0x0060},
    {0x30DC, 0x0080}, {0x30EE, 0x3138}, {0x316A, 0x0000}, {0x316C, 0x0400}, {0x316E, 0x0400},
    {0x3170, 0x236E}, {0x3172, 0x0286}, {0x3174, 0x0000}, {0x3176, 0x9000}, {0x3178, 0x0000},
    {0x3180, 0xF800}, {0x317A, 0x416E}, {0x317C, 0xE104}, {0x3ED0, 0x00FF}, {0x3ED4, 0x50C8},
    {0x3EDE, 0x00E0}, {0x3EE0, 0x3558}, {0x3EE2, 0x8A3C}, {0x3EE4, 0x2B79}, {0x3EE6, 0xF87A},
    {0x3EEA, 0x6400}, {0x3EEC, 0x0400}, {0x3EEE, 0x0000}, {0x3EF0, 0x043F}, {0x3EFA, 0xA484},
    {0x3EFA, 0xA484}, {0x3EFC, 0x2020}, {0x3EFE, 0x9096}, {0x3F20, 0x0249}, {0x3F26, 0x4428},
    {0x3F2C, 0x111D}, {0x3F32, 0x1104}, {0x3F38, 0x1328}, {0x3F2F, 0x1123}, {0x3F38, 0x1328},
    {0x3ECE, 0xA8A6},
};
static_assert(std::size(kAnalog) == 41);

// The sequencer load: 0x3D00 to 0x3EC6, step 2, with the run 0x3E7A-0x3E88 written twice.
// PLACEHOLDER: the sensor maker's sequencer program is not available to us. Only the first
// four words and the zeroed tail are the real ones; the rest is a synthetic filler that keeps
// the load's length, order and repeated run, so the sensor model and the tests see the same
// traffic as with the real program. Replace the filler when the program is supplied.
inline constexpr std::uint16_t kSequencerFirst = 0x3D00;
inline constexpr std::uint16_t kSequencerLast = 0x3EC6;
inline constexpr std::uint16_t kSequencerRepeatFirst = 0x3E7A;
inline constexpr std::uint16_t kSequencerRepeatLast = 0x3E88;
inline constexpr std::uint16_t kSequencerZeroFrom = 0x3EAA;
inline constexpr std::size_t kSequencerWrites = 236;

constexpr std::uint16_t sequencerWord(std::uint16_t reg) {
    constexpr std::uint16_t kFirstWords[] = {0x0465, 0xB8FF, 0xFFFF, 0xFFFF};
    const std::size_t index = (reg - kSequencerFirst) / 2;
    if (index < std::size(kFirstWords))
        return kFirstWords[index];
    if (reg >= kSequencerZeroFrom)
        return 0;
    return static_cast<std::uint16_t>(0x5A00 | (index & 0xFF));  // synthetic filler
}

constexpr std::array<RegWrite, kSequencerWrites> makeSequencerLoad() {
    std::array<RegWrite, kSequencerWrites> load{};
    std::size_t at = 0;
    for (std::uint16_t reg = kSequencerFirst; reg <= kSequencerLast; reg += 2) {
        load[at++] = {reg, sequencerWord(reg)};
        if (reg == kSequencerRepeatLast) {
            for (std::uint16_t again = kSequencerRepeatFirst; again <= kSequencerRepeatLast;
                 again += 2)
                load[at++] = {again, sequencerWord(again)};
        }
    }
    return load;
}
inline constexpr std::array<RegWrite, kSequencerWrites> kSequencerLoad = makeSequencerLoad();
static_assert(kSequencerLoad[0].reg == 0x3D00 && kSequencerLoad[0].value == 0x0465);
static_assert(kSequencerLoad[kSequencerWrites - 1].reg == kSequencerLast);

// After the sequencer; 0x3F3F is an odd address written as given.
inline constexpr RegWrite kAfterSequencer[] = {
    {0x3180, 0xBFFF}, {0x3F38, 0x1328}, {0x3F3F, 0x0001}, {0x3EE8, 0x1100}, {0x3ED6, 0x786B},
    {0x3F3C, 0x0001}, {0x30D2, 0x000C}, {0x31E0, 0x0741}, {0x31E6, 0x1000}, {0x3F04, 0x0002},
    {0x3F06, 0x0004}, {0x3F08, 0x0008}, {0x3F10, 0x0303}, {0x3F12, 0x0303}, {0x3F14, 0x0101},
    {0x3F16, 0x0204}, {0x3F1C, 0x0080},
};
static_assert(std::size(kAfterSequencer) == 17);

inline constexpr RegWrite kFinalTiming[] = {{0x3160, 0x00EC}, {0x3166, 0x0327}, {0x3168, 0}};

inline constexpr RegWrite kAnalogTuning[] = {
    {0x3ED2, 0x449D}, {0x3EDC, 0x01C9}, {0x3EE0, 0x1558}, {0x3EC8, 0x0074}, {0x3ED8, 0x60A0},
    {0x3ECC, 0x7386}, {0x3F1A, 0x0F04}, {0x3F44, 0x0C0C}, {0x3F3A, 0x002D}, {0x3EDA, 0x2162},
    {0x3EF2, 0x6457}, {0x3154, 0x0A60}, {0x3120, 0x0000},
};
static_assert(std::size(kAnalogTuning) == 13);

// Scaler and output cropping off.
inline constexpr RegWrite kFinalScaler[] = {
    {0x0400, 0}, {0x0404, 0x0010}, {0x0408, 0x1010}, {0x040A, 0x0210}, {0x306E, 0},
};

// The three video modes. Line length and ADC timing depend on the data depth.
struct ModeTable {
    int mode;
    int width;
    int height;
    std::uint16_t firstColumn;
    std::uint16_t firstRow;
    std::uint16_t lastColumn;
    std::uint16_t lastRow;
    std::uint16_t readMode;
    std::uint16_t frameLength;
    std::uint16_t lineLength12;
    std::uint16_t lineLength8;
};
inline constexpr ModeTable kModes[] = {
    {38, 4896, 3680, 4, 8, 4899, 3687, 0x0041, 4006, 14800, 9216},
    {39, 2448, 1840, 8, 8, 4901, 3693, 0x28C3, 2400, 8000, 6000},
    {40, 1224, 920, 16, 8, 4905, 3681, 0x29C7, 1200, 5000, 5000},
};
inline constexpr std::uint16_t kAdcTiming1For12 = 76, kAdcTiming1For8 = 112;
inline constexpr std::uint16_t kAdcTiming2For12 = 616, kAdcTiming2For8 = 908;
inline constexpr std::uint16_t kFullReadMode = 0x0041;

// Analog settings by data depth and read mode: 0x3F0A, 0x3F0C, 0x3F1E, 0x3F40, 0x3F42, 0x3F18.
inline constexpr std::uint16_t kDepthRegisters[] = {0x3F0A, 0x3F0C, 0x3F1E, 0x3F40, 0x3F42, 0x3F18};
inline constexpr std::uint16_t kDepth12Full[] = {0x0303, 0x0B05, 0x0032, 0x1414, 0x0C0C, 0x0704};
inline constexpr std::uint16_t kDepth12Binned[] = {0x0302, 0x0403, 0x000E, 0x0909, 0x0303, 0x0304};
inline constexpr std::uint16_t kDepth8Full[] = {0x0505, 0x0D07, 0x000E, 0x1414, 0x0C0C, 0x0604};
inline constexpr std::uint16_t kDepth8Binned[] = {0x0302, 0x0403, 0x0004, 0x0909, 0x0303, 0x0304};

}  // namespace ci::ar1820hs
