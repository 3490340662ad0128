// The calibration table's layouts, the light-mode sharing, the gain ladder, the frame measures
// and the one-frame corrections, worked by hand.
#include <gtest/gtest.h>
#include <ri/Calibration.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Works for every case struct here because each has a `name` member. GoogleTest uses the returned
// text as part of the test's name, so names must be unique within a table and made of letters and
// digits, without spaces.
template <typename T>
std::string caseName(const ::testing::TestParamInfo<T>& info) {
    return info.param.name;
}

// Sets only the two key fields. The others keep whatever a new CalibrationEntry holds, so a test
// that depends on another field has to set it itself.
ri::CalibrationEntry entryOf(int videoMode, int lightMode) {
    ri::CalibrationEntry e;
    e.videoMode = videoMode;
    e.lightMode = lightMode;
    return e;
}

// --- stored records ---------------------------------------------------------------------------

struct RecordCase {
    const char* name;
    int chipId;
    ri::CalibrationEntry entry;
    Bytes record;  // all 16 bytes
    // The encoder's return value. The test body also uses it to tell the layouts apart: 14 for the
    // 16-bit one, otherwise the low-byte one.
    std::size_t wireBytes;
};

// Every measured field has a different value, and its high and low bytes differ too, so swapped
// fields, swapped bytes or a dropped high byte would show up in the record.
ri::CalibrationEntry sample() {
    ri::CalibrationEntry e = entryOf(3, 18);
    e.exposure = 0x03FF;
    e.gain = 0x081F;
    e.blue = 0x0C80;
    e.red = 0x0A81;
    e.greenBlue = 0x0912;
    e.greenRed = 0x0B34;
    e.extraLines = 0x0123;
    return e;
}

const RecordCase kRecordCases[] = {
    {"Micron3BigEndian",
     0x1621,
     sample(),
     {3, 18, 0x03, 0xFF, 0x08, 0x1F, 0x0C, 0x80, 0x0A, 0x81, 0x09, 0x12, 0x0B, 0x34, 0xFF, 0xFF},
     14},
    {"Micron9BigEndian",
     0x2B01,
     sample(),
     {3, 18, 0x03, 0xFF, 0x08, 0x1F, 0x0C, 0x80, 0x0A, 0x81, 0x09, 0x12, 0x0B, 0x34, 0xFF, 0xFF},
     14},
    {"EightBitLowBytesAndElevenBitExposure",
     0x9657,
     sample(),
     {3, 18, 0x1F, 0x80, 0x81, 0x7F, 0x07, 0x01, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     9},
};

class CalibrationRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CalibrationRecordTest, EncodesGoldenBytesAndReadsThemBack) {
    const RecordCase& c = GetParam();
    // Starts as zeros, so the 0xFF bytes expected at the end of each record prove that the encoder
    // fills the unused tail itself.
    std::array<std::uint8_t, 16> record{};
    EXPECT_EQ(ri::EncodeCalibrationRecord(c.entry, c.chipId, record.data()), c.wireBytes);
    EXPECT_EQ(Bytes(record.begin(), record.end()), c.record);

    // Decodes the bytes just encoded, not the table's copy. The round trip is lossy by design of
    // the layouts, so the checks name the values that survive instead of comparing whole entries.
    ri::CalibrationEntry back;
    ri::DecodeCalibrationRecord(record.data(), c.chipId, &back);
    EXPECT_EQ(back.videoMode, 3);
    EXPECT_EQ(back.lightMode, 18);
    EXPECT_EQ(back.exposure, 0x03FF);
    if (c.wireBytes == 14) {
        EXPECT_EQ(back.gain, 0x081F);
        EXPECT_EQ(back.greenRed, 0x0B34);
        EXPECT_EQ(back.extraLines, 0xFFFF);  // not carried
    } else {
        EXPECT_EQ(back.gain, 0x1F);
        EXPECT_EQ(back.blue, 0x80);
        EXPECT_EQ(back.red, 0x81);
        EXPECT_EQ(back.extraLines, 0x0123);
        EXPECT_EQ(back.greenBlue, 0xFFFF);  // not carried
    }
}

// A TEST_P body runs only through an instantiation like this one, once for each row, so a new case
// needs nothing more than a new row in its table.
INSTANTIATE_TEST_SUITE_P(Layouts, CalibrationRecordTest, ::testing::ValuesIn(kRecordCases),
                         caseName<RecordCase>);

// --- look-up ----------------------------------------------------------------------------------

struct FindCase {
    const char* name;
    int videoMode;
    int lightMode;
    bool found;
    // Zero in the rows that find nothing, because the look-up is expected to write 0 then, not to
    // leave the index alone.
    int index;
};

// (1, 18), (1, 1), (3, 2), (1, 1) again, (1, 4); only the first four are in use.
const FindCase kFindCases[] = {
    {"FourSharesEighteen", 1, 4, true, 0},
    {"ThirteenSharesFour", 1, 13, false, 0},
    {"SevenSharesOne", 1, 7, true, 1},
    {"FirstOfTwoWins", 1, 1, true, 1},
    {"TenSharesTwo", 3, 10, true, 2},
    {"OtherVideoMode", 2, 2, false, 0},
    {"BeyondCountIsNotSearched", 1, 5, false, 0},
};

class FindCalibrationRecordTest : public ::testing::TestWithParam<FindCase> {};

// Sharing is applied to the requested light: 4 finds the entry for 18 and 7 the entry for 1. It is
// not chained: 13 is not found in video mode 1, although 4 leads to the entry at index 0. The
// video mode has to match exactly, so (2, 2) does not find (3, 2).
TEST_P(FindCalibrationRecordTest, MapsTheLightAndTakesTheFirst) {
    const FindCase& c = GetParam();
    // Five entries are laid out but the call passes a count of 4. The last one, (1, 5), would
    // match the light 5 case, so finding it would mean the search ran past the count. The two (1,
    // 1) entries at 1 and 3 show that the lower index wins.
    const ri::CalibrationEntry table[] = {entryOf(1, 18), entryOf(1, 1), entryOf(3, 2),
                                          entryOf(1, 1), entryOf(1, 5)};
    // A value no case expects, so an index the look-up failed to write cannot pass for a result.
    std::uint8_t index = 0xAA;
    EXPECT_EQ(ri::FindCalibrationRecord(table, 4, c.videoMode, c.lightMode, &index), c.found);
    EXPECT_EQ(index, c.index);
}

INSTANTIATE_TEST_SUITE_P(Pairs, FindCalibrationRecordTest, ::testing::ValuesIn(kFindCases),
                         caseName<FindCase>);

struct RestoreLightCase {
    const char* name;
    int lightMode;
    int gainLevel;
    int lookedUp;
};

// Light 18 is the one whose entry depends on the gain level here: level 1 gives 18, level 3 gives
// 20, and levels 5 and 7 both give 22. The remaining rows use various levels with lights that map
// to one fixed entry, such as 17 to 1.
const RestoreLightCase kRestoreLightCases[] = {
    {"EighteenLevelSevenIsTwentyTwo", 18, 7, 22},
    {"EighteenLevelOneIsEighteen", 18, 1, 18},
    {"EighteenLevelFiveIsTwentyTwo", 18, 5, 22},
    {"EighteenLevelThreeIsTwenty", 18, 3, 20},
    {"ElevenIsFour", 11, 1, 4},
    {"SeventeenIsOne", 17, 4, 1},
    {"ThreeIsItself", 3, 9, 3},
};

class RestoreLightModeTest : public ::testing::TestWithParam<RestoreLightCase> {};

TEST_P(RestoreLightModeTest, PicksTheEntryOfTheGainLevel) {
    const RestoreLightCase& c = GetParam();
    EXPECT_EQ(ri::RestoreLightMode(c.lightMode, c.gainLevel), c.lookedUp);
}

INSTANTIATE_TEST_SUITE_P(Lights, RestoreLightModeTest, ::testing::ValuesIn(kRestoreLightCases),
                         caseName<RestoreLightCase>);

// --- register lists ---------------------------------------------------------------------------

struct RegistersCase {
    const char* name;
    int chipId;
    ri::CalibrationEntry entry;
    int videoMode;
    int lightMode;
    int gainLevel;
    int frequency;
    Bytes list;
};

// The four colours are signed offsets from the gain, held in unsigned 16-bit fields. For example
// -10 is stored as 0xFFF6, and 0x2020 + 0xFFF6 wraps to 0x2016. The stored exposure 0x0800 appears
// in neither expected list, since both light modes work out their exposure from the gain level.
ri::CalibrationEntry micron9Entry() {
    ri::CalibrationEntry e = entryOf(9, 3);
    e.exposure = 0x0800;
    e.gain = 0x2020;
    e.blue = 10;
    e.red = 0;
    e.greenBlue = static_cast<std::uint16_t>(-10);
    e.greenRed = static_cast<std::uint16_t>(-20);
    return e;
}

// Each colour has 0x3A (58) in its low byte, close enough to the limit of 63 that adding 8 goes
// over it. The high bytes differ so that the test can see them kept: blue 0x0A3A becomes 0x0A3F
// and red 0x0B3A becomes 0x0B3F.
ri::CalibrationEntry micron3Entry() {
    ri::CalibrationEntry e = entryOf(1, 3);
    e.exposure = 0x0300;
    e.gain = 0x0828;
    e.blue = 0x0A3A;
    e.red = 0x0B3A;
    e.greenBlue = 0x083A;
    e.greenRed = 0x083A;
    return e;
}

// Exposure 0x060E is 0xC1 x 8 + 6, so the expected lists hold it as 0xC1 and 0x06. Gain 20 is
// below the limit of 31 and goes out unchanged as 0x14 in the plain case, but light 3 at level 2
// lifts it to 36, and the 5 above the limit turn into extra lines.
ri::CalibrationEntry eightBitEntry() {
    ri::CalibrationEntry e = entryOf(1, 3);
    e.exposure = 0x060E;
    e.gain = 20;
    e.blue = 0x7E;
    e.red = 0x84;
    e.extraLines = 0x0100;
    return e;
}

const RegistersCase kRegistersCases[] = {
    // 336 x 2 + 432 = 1104; the gain and the offsets as stored, offsets wrapping in 16 bits.
    {"Micron9LightThreeModeNine", 0x2B01, micron9Entry(), 9, 3, 2, 0, {0x01, 0x04, 0x00, 0x01, 0x30,
                                                                       0x12, 0x04, 0x50, 0x30, 0x5E,
                                                                       0x20, 0x20, 0x30, 0x56, 0x20,
                                                                       0x0C, 0x30, 0x58, 0x20, 0x2A,
                                                                       0x30, 0x5A, 0x20, 0x20, 0x30,
                                                                       0x5C, 0x20, 0x16, 0x01, 0x04,
                                                                       0x00, 0x00}},
    // 336 x 1 + 1536 = 1872; gain 0x4000 + 0x20.
    {"Micron9LightEighteenModeTen", 0x2B01, micron9Entry(), 10, 18, 1, 0, {0x01, 0x04, 0x00, 0x01,
                                                                           0x30, 0x12, 0x07, 0x50,
                                                                           0x30, 0x5E, 0x40, 0x20,
                                                                           0x30, 0x56, 0x40, 0x0C,
                                                                           0x30, 0x58, 0x40, 0x2A,
                                                                           0x30, 0x5A, 0x40, 0x20,
                                                                           0x30, 0x5C, 0x40, 0x16,
                                                                           0x01, 0x04, 0x00, 0x00}},
    // L = 0x3A + 8 = 66 > 63: E = 0x300 + 200 / 2 + 3 x 100 / 2 = 0x3FA.
    {"Micron3LightThreeOverflowsIntoExposure",
     0x1621,
     micron3Entry(),
     1,
     3,
     2,
     1,
     {0x09, 0x03, 0xFA, 0x2C, 0x0A, 0x3F, 0x2D, 0x0B, 0x3F, 0x2E, 0x08, 0x3F, 0x2B, 0x08, 0x3F}},
    {"Micron3LightSeventeen",
     0x1621,
     micron3Entry(),
     1,
     17,
     3,
     0,
     {0x09, 0x12, 0x58, 0x2C, 0x3F, 0x3F, 0x2D, 0x3F, 0x3F, 0x2E, 0x3F, 0x3F, 0x2B, 0x3F, 0x3F}},
    // G = 36 > 31: X = 0x100 + 320 + 70 x 5 = 926 (0x39E), G = 31.
    {"EightBitLightThree",
     0x9657,
     eightBitEntry(),
     1,
     3,
     2,
     0,
     {0x10, 0xC1, 0x04, 0x06, 0x00, 0x1F, 0x2E, 0x03, 0x2D, 0x9E, 0x01, 0x7E, 0x02, 0x84}},
    {"EightBitPlain",
     0x9657,
     eightBitEntry(),
     1,
     1,
     1,
     0,
     {0x10, 0xC1, 0x04, 0x06, 0x00, 0x14, 0x2E, 0x01, 0x2D, 0x00, 0x01, 0x7E, 0x02, 0x84}},
};

class RestoreRegistersTest : public ::testing::TestWithParam<RegistersCase> {};

// Compares the whole list, so the order of the registers and the length count as much as the
// values.
TEST_P(RestoreRegistersTest, BuildsTheChipsList) {
    const RegistersCase& c = GetParam();
    EXPECT_EQ(
        ri::RestoreRegisters(c.chipId, c.entry, c.videoMode, c.lightMode, c.gainLevel, c.frequency),
        c.list);
}

INSTANTIATE_TEST_SUITE_P(Chips, RestoreRegistersTest, ::testing::ValuesIn(kRegistersCases),
                         caseName<RegistersCase>);

// --- gains ------------------------------------------------------------------------------------

struct LadderCase {
    const char* name;
    int current;
    bool increase;
    int result;
    int next;  // -1: left unwritten
};

// Register values 64 to 95 are skipped when stepping across: 63 goes up to 96 and 96 goes down to
// 63. A value already inside the gap still moves by one, as 70 to 71. At the ends, 0 and 127 stay
// put and still report success; only a value outside 0 to 127 fails.
const LadderCase kLadderCases[] = {
    {"UpOverTheGap", 63, true, 0, 96},
    {"DownOverTheGap", 96, false, 0, 63},
    {"TopStays", 127, true, 0, 127},
    {"BottomStays", 0, false, 0, 0},
    {"PlainUp", 70, true, 0, 71},
    {"PlainDown", 64, false, 0, 63},
    {"TooLarge", 128, true, ri::kGainFailed, -1},
    {"TooSmall", -1, false, ri::kGainFailed, -1},
};

class CalculateNewGainTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(CalculateNewGainTest, StepsAlongTheLadder) {
    const LadderCase& c = GetParam();
    // Matches the -1 in the table, so the failing rows can show that the output was not touched.
    int next = -1;
    EXPECT_EQ(ri::CalculateNewGain(c.current, &next, c.increase), c.result);
    EXPECT_EQ(next, c.next);
}

INSTANTIATE_TEST_SUITE_P(Ladder, CalculateNewGainTest, ::testing::ValuesIn(kLadderCases),
                         caseName<LadderCase>);

// Up to 63 the gain is the register divided by 8, so 32 is 4.0. From 0x60 it is (register - 64) /
// 4, so 0x60 is 8.0 and 0x7F is 63 / 4 = 15.75. Between them lies the gap, where 0x40 gives -1.0.
// Going back, 7.9 x 8 = 63.2 becomes 63, 10.0 becomes 64 + 40 = 0x68, and a negative gain gives
// 0xFF.
TEST(GainRegisterTest, ConvertsBothWays) {
    EXPECT_DOUBLE_EQ(ri::ConvertRegisterToGain(0x40), -1.0);
    EXPECT_DOUBLE_EQ(ri::ConvertRegisterToGain(0x60), 8.0);
    EXPECT_DOUBLE_EQ(ri::ConvertRegisterToGain(32), 4.0);
    EXPECT_DOUBLE_EQ(ri::ConvertRegisterToGain(0x7F), 15.75);
    EXPECT_EQ(ri::ConvertGainToRegister(10.0), 0x68);
    EXPECT_EQ(ri::ConvertGainToRegister(7.9), 63);
    EXPECT_EQ(ri::ConvertGainToRegister(-0.5), 0xFF);
    EXPECT_EQ(ri::ConvertGainToRegister(20.0), 0x90);  // beyond 0x7F: the caller cuts it
}

// --- steps ------------------------------------------------------------------------------------

TEST(Micron3StepTest, ColourTieGoesToRed) {
    int red = 8, green = 8, blue = 8;
    // The first and third readings are both 4 short of 100, beyond the tolerance of 2. One call
    // moves one colour by one step, and the return value is that colour's difference.
    EXPECT_EQ(ri::Micron3CalibrateWB(2, 100, 96, 100, 96, &red, &green, &blue), 4);
    EXPECT_EQ(red, 9);
    EXPECT_EQ(green, 8);
    EXPECT_EQ(blue, 8);
    // Differences of 2, -2 and 1 all count as on target, so the tolerance includes its own limit
    // and the result is 0.
    EXPECT_EQ(ri::Micron3CalibrateWB(2, 100, 98, 102, 99, &red, &green, &blue), 0);
    // With red already at the bottom, a reading of 110 asks for a step down. The call still
    // returns the difference of -10, so a non-zero result does not prove that a gain changed.
    red = 0;
    EXPECT_EQ(ri::Micron3CalibrateWB(2, 100, 110, 100, 100, &red, &green, &blue), -10);
    EXPECT_EQ(red, 0);  // clamped
}

struct BrightnessCase {
    const char* name;
    int deviceType;
    int target;
    int average;
    double rate;
    double targetRate;
    bool fine;
    int exposure;
    int gain;
    // The return value, which is 0 when nothing needs to move. With the 240 target it comes from
    // the rates instead of the averages: 0.03 - 0.01 gives 2 percent.
    int delta;
    int newExposure;
    int newGain;
};

// Rows of exposure per unit of delta depend on the case. Type 4 moves 30 x 2 = 60, type 1 moves 30
// x 5 = 150, and type 12 moves 10 in all. A small delta of -8 moves 8 x 10 = 80. In fine mode 15 x
// 5 = 75 is halved to 37 at 0x300, giving 0x2DB, and doubled to 150 at 0x800. The gain takes one
// ladder step in the plain cases, so 63 becomes 96, and stays as it is in the rate and fine ones.
const BrightnessCase kBrightnessCases[] = {
    {"TypeFourDeltaThirty", 4, 180, 150, 0.0, 0.0, false, 1000, 20, 30, 1060, 21},
    {"OtherDeltaThirty", 1, 180, 150, 0.0, 0.0, false, 1000, 63, 30, 1150, 96},
    {"OtherSmallDown", 1, 150, 158, 0.0, 0.0, false, 1000, 20, -8, 920, 19},
    {"OnTarget", 1, 150, 152, 0.0, 0.0, false, 1000, 20, 0, 1000, 20},
    {"TypeTwelveTenRows", 12, 180, 150, 0.0, 0.0, false, 1000, 20, 30, 1010, 21},
    {"RateOnTarget", 1, 240, 180, 0.03, 0.03, false, 1000, 20, 0, 1000, 20},
    {"RateLow", 1, 240, 180, 0.01, 0.03, false, 1000, 20, 2, 1020, 20},
    {"FineHalvesTheStep", 1, 200, 215, 0.03, 0.0, true, 0x300, 20, -15, 0x2DB, 20},
    {"FineLongExposureDoubles", 1, 200, 215, 0.03, 0.0, true, 0x800, 20, -15, 0x800 - 150, 20},
    {"ExposureAtLeastOne", 1, 150, 250, 0.0, 0.0, false, 5, 0, -100, 1, 0},
};

class Micron3BrightnessTest : public ::testing::TestWithParam<BrightnessCase> {};

TEST_P(Micron3BrightnessTest, MovesExposureAndGain) {
    const BrightnessCase& c = GetParam();
    auto gain = static_cast<std::uint8_t>(c.gain);
    auto exposure = static_cast<std::int16_t>(c.exposure);
    EXPECT_EQ(ri::Micron3CalibrateBrightness(c.deviceType, c.target, c.average, c.rate, &gain,
                                             &exposure, c.fine, c.targetRate, 0.025),
              c.delta);
    EXPECT_EQ(exposure, c.newExposure);
    EXPECT_EQ(gain, c.newGain);
}

INSTANTIATE_TEST_SUITE_P(Steps, Micron3BrightnessTest, ::testing::ValuesIn(kBrightnessCases),
                         caseName<BrightnessCase>);

// --- measures ---------------------------------------------------------------------------------

// A 100 x 100 frame at level base with n pixels at value.
Bytes frameWith(int base, int value, int n) {
    Bytes f(100 * 100, static_cast<std::uint8_t>(base));
    // The changed pixels fill the frame from the top row down, so n must not exceed 10,000, and a
    // small n leaves the middle of the frame at the base level. With n at 0 the frame is flat and
    // value has no effect.
    for (int i = 0; i < n; ++i)
        f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    return f;
}

TEST(FrameMeasureTest, BrightBinAndShare) {
    // 300 of 10,000 pixels are 3.0 percent. Level 229 is counted and 230 is not, so the bin has an
    // upper edge: pixels brighter than it do not add to the share.
    EXPECT_DOUBLE_EQ(ri::BrightBinPercent(frameWith(100, 229, 300).data(), 100, 100), 3.0);
    EXPECT_DOUBLE_EQ(ri::BrightBinPercent(frameWith(100, 230, 300).data(), 100, 100), 0.0);
    // Under a fifth of the frame at 70 or above: no rate, however bright those pixels are.
    EXPECT_DOUBLE_EQ(ri::BrightShareRate(frameWith(10, 255, 1999).data(), 100, 100), 0.0);
    // Exactly a fifth of the frame is enough, where 1,999 pixels were not. All 2,000 qualifying
    // pixels are bright, hence 1.0.
    EXPECT_DOUBLE_EQ(ri::BrightShareRate(frameWith(10, 255, 2000).data(), 100, 100), 1.0);
    // 500 of the 2,500 pixels at 70 or above are bright.
    Bytes f = frameWith(10, 80, 2500);
    // Overwrites part of the 80s, so the number of pixels at 70 or above stays 2,500. The rate is
    // 500 / 2,500 = 0.2; the pixels at level 10 are left out of the divisor.
    std::fill(f.begin(), f.begin() + 500, 240);
    EXPECT_DOUBLE_EQ(ri::BrightShareRate(f.data(), 100, 100), 0.2);
}

TEST(FrameMeasureTest, CentreBandMeanReadsOnlyTheBand) {
    // 8 x 16: rows 6 to 9, columns 2 to 5.
    Bytes f(8 * 16, 0);
    // The band rows hold 106, 107, 108 and 109, whose mean is 107.5 over 4 x 4 = 16 pixels.
    // Everything outside is 0, so one pixel read beyond the band would pull the mean down.
    for (int row = 6; row < 10; ++row)
        for (int column = 2; column < 6; ++column)
            f[static_cast<std::size_t>(row * 8 + column)] = static_cast<std::uint8_t>(100 + row);
    int count = 0;
    EXPECT_DOUBLE_EQ(ri::CentreBandMean(f.data(), 8, 16, &count), 107.5);
    EXPECT_EQ(count, 16);
}

TEST(FrameMeasureTest, SwingsAndRelaxations) {
    ri::SwingCounter swings;
    // The two swings are 2.0 to -1.0 and 3.0 to -2.0. The move from -0.5 to 1.0 is not counted
    // because the 0.0 between them breaks the pair.
    for (double delta : {2.0, -1.0, -0.5, 0.0, 1.0, 3.0, -2.0})
        swings.step(delta);
    EXPECT_EQ(swings.count(), 2);  // 0 does not count as a side

    // Two relaxations are granted and together add 0.02 to the starting 0.025. The third is
    // refused, which gives a loop that relaxes until it gets false a definite end.
    ri::AccuracyRelaxation relaxation(0.025);
    EXPECT_TRUE(relaxation.relax());
    EXPECT_TRUE(relaxation.relax());
    EXPECT_DOUBLE_EQ(relaxation.accuracy(), 0.045);
    EXPECT_FALSE(relaxation.relax());
}

// --- one-frame corrections --------------------------------------------------------------------

struct FastMicronCase {
    const char* name;
    int brightness;
    int exposure;
};

// The frame is the same in all rows, so the brightness argument alone decides. At 215 the exposure
// drops by 37, from 0x300 to 0x2DB, the same figures as the fine brightness step with target 200.
const FastMicronCase kFastMicronCases[] = {
    {"CalibratedAt150", 150, 0x300},
    {"RateOnTargetAt200", 200, 0x300},
    {"TooBrightAt215", 215, 0x2DB},
};

class FastCalibrateMicronTest : public ::testing::TestWithParam<FastMicronCase> {};

TEST_P(FastCalibrateMicronTest, CorrectsOnlyWhatTheFrameAsks) {
    const FastMicronCase& c = GetParam();
    ri::CalibrationEntry e = entryOf(1, 1);
    e.exposure = 0x300;
    e.gain = 0x0828;
    // Puts 3.0 percent of the pixels at 229, the level that the bright bin counts.
    const Bytes frame = frameWith(100, 229, 300);
    ri::FastCalibrateMicronEntry(frame.data(), 100, 100, 1, c.brightness, &e);
    EXPECT_EQ(e.exposure, c.exposure);
    EXPECT_EQ(e.gain, 0x0828);
}

INSTANTIATE_TEST_SUITE_P(Brightness, FastCalibrateMicronTest, ::testing::ValuesIn(kFastMicronCases),
                         caseName<FastMicronCase>);

struct FastOVCase {
    const char* name;
    int brightPixels;  // of 10,000 at 229
    int exposure, gain, extraLines;
    int maxExposure;
    int newExposure, newGain, newExtraLines;
};

// One frame moves one value by one step. Too dark raises exposure by 2 until its maximum, then
// gain by 1 up to 47, then extra lines by 10. Too bright undoes this in reverse order: extra lines
// first (0x300 - 10 = 0x2F6), then gain, and exposure only when both are 0. Changing the order on
// one side alone would stop the two directions from mirroring each other.
const FastOVCase kFastOVCases[] = {
    {"TwoPercentIsCalibrated", 200, 0x100, 10, 0, 0x60E, 0x100, 10, 0},
    {"OnePercentRaisesExposureByTwo", 100, 0x100, 10, 0, 0x60E, 0x102, 10, 0},
    {"AtMaximumTheGainRises", 100, 0x60E, 10, 0, 0x60E, 0x60E, 11, 0},
    {"GainAtLimitGrowsExtraLines", 100, 0x60E, 47, 0, 0x60E, 0x60E, 47, 10},
    {"TooBrightShrinksExtraLines", 500, 0x60E, 47, 0x300, 0x60E, 0x60E, 47, 0x2F6},
    {"TooBrightWithoutLinesLowersGain", 500, 0x60E, 47, 0, 0x60E, 0x60E, 46, 0},
    {"TooBrightWithoutGainLowersExposure", 500, 0x60E, 0, 0, 0x60E, 0x60C, 0, 0},
};

class FastCalibrateOVTest : public ::testing::TestWithParam<FastOVCase> {};

TEST_P(FastCalibrateOVTest, FollowsTheLadders) {
    const FastOVCase& c = GetParam();
    ri::CalibrationEntry e = entryOf(1, 1);
    e.exposure = static_cast<std::uint16_t>(c.exposure);
    e.gain = static_cast<std::uint16_t>(c.gain);
    e.extraLines = static_cast<std::uint16_t>(c.extraLines);
    const Bytes frame = frameWith(100, 229, c.brightPixels);
    // The 47 is the gain limit that the table's rows are built around, so the two must change
    // together.
    ri::FastCalibrateOVEntry(frame.data(), 100, 100, c.maxExposure, 47, &e);
    EXPECT_EQ(e.exposure, c.newExposure);
    EXPECT_EQ(e.gain, c.newGain);
    EXPECT_EQ(e.extraLines, c.newExtraLines);
}

INSTANTIATE_TEST_SUITE_P(Frames, FastCalibrateOVTest, ::testing::ValuesIn(kFastOVCases),
                         caseName<FastOVCase>);

// The entry carries over between calls, so the second step starts from the result of the first.
// The aim is 3 percent of bright pixels: none gives 3 x 30 = 90 rows up, and 10 percent gives 7 x
// 5 = 35 rows down, a much gentler step than the rise.
TEST(FastCalibrateMicron9Test, StepsTheExposureWithinItsCeiling) {
    ri::CalibrationEntry e = entryOf(9, 1);
    e.exposure = 0x400;
    const Bytes none = frameWith(100, 0, 0);  // delta 3: 30 rows a percent
    ri::FastCalibrateMicron9Entry(none.data(), 100, 100, 0xB00, &e);
    EXPECT_EQ(e.exposure, 0x400 + 90);
    const Bytes bright = frameWith(100, 229, 1000);  // delta -7: 5 rows a percent
    ri::FastCalibrateMicron9Entry(bright.data(), 100, 100, 0xB00, &e);
    EXPECT_EQ(e.exposure, 0x400 + 90 - 35);
    // 0xAF0 is 2800, and 90 more would be 2890, above the ceiling of 0xB00 (2816), so the result
    // stops at the ceiling itself.
    e.exposure = 0xAF0;
    ri::FastCalibrateMicron9Entry(none.data(), 100, 100, 0xB00, &e);
    EXPECT_EQ(e.exposure, 0xB00);
}

}  // namespace
