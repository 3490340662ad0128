// How the tool shows each kind of device parameter, and the lens-shading data length.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceParams.h"

namespace readertool {
namespace {

struct DecodeCase {
    const char* name;
    int id;
    std::vector<std::uint8_t> bytes;  // as the reader fills the buffer (host order)
    const char* expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of DecodeCase.
// Failures then show the case's name and not the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ShowsTheBytesAsText) {
    const DecodeCase& c = GetParam();
    const ParamInfo* param = findParam(c.id);
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->decode(c.bytes), c.expected);
}

// The parentheses matter: with braces the vector would hold the two numbers count and value
// instead of count copies.
std::vector<std::uint8_t> repeated(std::size_t count, std::uint8_t value) {
    return std::vector<std::uint8_t>(count, value);
}

// Colour correction: matrix 1..12, extra 0.5 x 5, flags 1 and 0xFF, as doubles in host order.
std::vector<std::uint8_t> colourBytes() {
    double values[17];
    for (int i = 0; i < 12; ++i)
        values[i] = i + 1;
    for (int i = 12; i < 17; ++i)
        values[i] = 0.5;
    // 17 doubles take 136 bytes and 8 more follow, 144 in all: the two flags at 136 and 137, then
    // six zero bytes.
    std::vector<std::uint8_t> bytes(sizeof values + 8, 0);
    std::memcpy(bytes.data(), values, sizeof values);
    bytes[sizeof values] = 1;
    bytes[sizeof values + 1] = 0xFF;
    return bytes;
}

// Numbers of more than one byte stand low byte first: in DisplayType, 0x02 0x01 is 0x0102, shown
// as 258. The expected texts are compared exactly, line breaks and padding included.
const DecodeCase kDecodeCases[] = {
    {"Identity",
     1,
     {0x17, 0x9E, 0x3C, 0x5A, 0xB8, 0x42, 0x21, 0x4D, 0x9F, 0x64, 0x1D,
      0x07, 0x8B, 0x3E, 0xC2, 0x55, 0xE8, 0x07, 0x03, 0x00, 0x04, 0x00,
      0x0E, 0x00, 0x0A, 0x00, 0x15, 0x00, 0x05, 0x00, 0x07, 0x00},
     "GUID {5A3C9E17-42B8-4D21-9F64-1D078B3EC255}, time 2024-03-14 10:21:05.007"},
    {"DeviceTypeErased", 4, {0xFF, 0xFF, 0x00, 0x00}, "65535"},
    {"AbilitiesNamed",
     5,
     {0x00, 0x00, 0x10, 0x07},
     "0x07100000 (switchable filter, touch display, "
     "presence sensor)"},
    {"AbilitiesUnnamed", 5, {0x00, 0x00, 0x90, 0x00}, "0x00900000"},
    {"InstalledLights", 10, {0x3F, 0x03, 0x00, 0x00}, "0x033F"},
    {"TenBitOn", 11, {0x01, 0x00, 0x00, 0x00}, "on"},
    {"DataWord", 14, {0x78, 0x56, 0x34, 0x12}, "0x12345678"},
    {"DeviceSerial", 15, {0x4E, 0x61, 0xBC, 0, 0, 0, 0, 0}, "0x0000000000BC614E (12345678)"},
    {"LabelStopsAtNul", 18, {'A', '1', 0, 'X'}, "\"A1\""},
    {"LabelEscapesBytes", 18, {'A', 0x07, '"', 0xFF}, "\"A\\x07\\x22\\xFF\""},
    {"DisplayType", 20, {0x02, 0x01}, "258"},
    {"TouchCalibration",
     22,
     {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 5, 0, 0, 0},
     "1 -2 256 0 -2147483648 5"},
    {"Temperature", 27, {0x00, 0x00, 0xBC, 0x41}, "23.50 C"},
    {"ColourCorrection", 29, colourBytes(),
     "matrix 1 2 3 4\n       5 6 7 8\n       9 10 11 12\nextra  0.5 0.5 0.5 0.5 0.5\n"
     "flags 0x01 0xFF"},
    {"LensShadingValid",
     33,
     {0x01, 0x40, 0x00, 0x03},
     "0x03004001 (64 entries, format 0x03, "
     "288 data bytes)"},
    {"LensShadingNotValid", 33, {0x00, 0x40, 0x00, 0x03}, "0x03004000 (not valid)"},
    {"UserDataRows",
     8,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n10"},
    {"ErasedBlock", 28, repeated(1024, 0xFF), "1024 bytes of 0xFF"},
    {"WriteOnly", 26, {}, "write only"},
};

INSTANTIATE_TEST_SUITE_P(Params, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// status is the 32-bit word that parameter 33 shows above; expected is the data length in bytes, 0
// when there is nothing usable to read.
struct LengthCase {
    const char* name;
    std::uint32_t status;
    std::size_t expected;
};

class LensShadingLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LensShadingLengthTest, FollowsCountAndFormat) {
    EXPECT_EQ(lensShadingLength(GetParam().status), GetParam().expected);
}

// Bit 0 marks the status valid, bits 8 to 23 hold the count and the top byte the format.
// 0x03006401 has 100 entries in format 3: three bytes each make 300, and half again 450. 256
// entries of two bytes come to exactly 512; at three bytes they would need 768, so the length is
// 0.
const LengthCase kLengthCases[] = {
    {"TwoBytesAnEntry", 0x00006401, 200}, {"ThreeBytesAnEntry", 0x01006401, 300},
    {"HalfAgain", 0x02006401, 300},       {"ThreeAndHalfAgain", 0x03006401, 450},
    {"OddHalfRoundsDown", 0x02000301, 9}, {"NotValid", 0x03006400, 0},
    {"BeyondTheRecord", 0x01010001, 0},   {"FillsTheRecord", 0x00010001, 512},
};

INSTANTIATE_TEST_SUITE_P(Status, LensShadingLengthTest, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParamTableTest, DefaultSetIsReadableAndIdsAreServed) {
    // Every id read by default needs a table entry that can be read; a write-only one such as 26
    // must not get in.
    for (int id : defaultParamIds()) {
        const ParamInfo* param = findParam(id);
        ASSERT_NE(param, nullptr) << id;
        EXPECT_NE(param->read, ParamRead::WriteOnly) << id;
    }
    // Ids without an entry give a null pointer, which callers have to check before they use the
    // result.
    for (int id : {0, 6, 7, 9, 19, 23, 30, 31, 32, 35})
        EXPECT_EQ(findParam(id), nullptr) << id;
}

}  // namespace
}  // namespace readertool
