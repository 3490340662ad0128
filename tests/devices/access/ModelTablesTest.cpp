// The reader model tables: model index, light codes, colour matrices, serial numbers, model
// codes, camera-bus set-ups, frame sizes and driver versions.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "access/ModelCodes.h"
#include "access/ModelTables.h"

namespace {

namespace models = devices::access::models;
namespace access = devices::access;

// Case tables print by their names, in test listings too.
template <typename Case, typename = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    // The second template parameter removes this overload for types without a name member, so
    // other values keep their usual printing. Without the overload, GoogleTest would show a case
    // as raw bytes.
    return os << c.name;
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest builds the test's name from this, so names must be unique within a table and made
    // of letters, digits and underscores.
    return info.param.name;
}

struct ProductCase {
    const char* name;
    std::int32_t deviceType;
    std::uint16_t productId;
    std::int32_t model;
};

class ModelFromProductIdTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ModelFromProductIdTest, GivesTheModelIndex) {
    const ProductCase& c = GetParam();
    EXPECT_EQ(ModelFromProductId(c.deviceType, c.productId), c.model);
}

// For type-coded products the device type picks the model: 0xC006 gives 3 for type 0 and nothing
// for type 99. For the others the product id alone decides, so the types in those rows are
// arbitrary. The result 0 means that there is no model.
const ProductCase kProducts[] = {
    {"TypeCodedType0", 0, 0xC006, 3},          {"TypeCodedUnknownType", 99, 0xC006, 0},
    {"TypeCodedType68", 68, 0xE3A5, 47},       {"TypeCodedBridgeMakerId", 30, 0x00F1, 14},
    {"ByProductLast", 7, 0xE2B2, 55},          {"ByProductFirst", 0, 0xE001, 18},
    {"ByProductModel1", 12, 0xE33A, 1},        {"BootIdHasNoModel", 0, 0xE200, 0},
    {"BridgeMakerIdHasNoModel", 0, 0x8613, 0}, {"UnlistedProduct", 0, 0xE2FF, 0},
};
INSTANTIATE_TEST_SUITE_P(Products, ModelFromProductIdTest, ::testing::ValuesIn(kProducts),
                         caseName<ProductCase>);

TEST(ProductGroupsTest, NameTheirProducts) {
    EXPECT_TRUE(IsTypeCodedProduct(0x00F1));
    EXPECT_FALSE(IsTypeCodedProduct(0xE2A3));
    EXPECT_TRUE(IsFocusCapableProduct(0xE2A3));
    EXPECT_FALSE(IsFocusCapableProduct(0xE2A2));
    EXPECT_TRUE(UsesRfsLights(0xE344));
    EXPECT_FALSE(UsesRfsLights(0xE237 + 1));
    // Both arguments count: 0x1621 passes with 1 but not with 62, and 1 passes with 0x1621 and
    // with 0 but not with 0x5640.
    EXPECT_TRUE(HasTenBitMode(1, 0x1621));
    EXPECT_TRUE(HasTenBitMode(1, 0));
    EXPECT_FALSE(HasTenBitMode(62, 0x1621));
    EXPECT_FALSE(HasTenBitMode(1, 0x5640));
}

struct LightCase {
    const char* name;
    std::int32_t model;
    std::int32_t lightsCode;
    std::int32_t code;
};

class ModelLightCodeTest : public ::testing::TestWithParam<LightCase> {};

TEST_P(ModelLightCodeTest, GivesTheLightCapability) {
    const LightCase& c = GetParam();
    // No row expects -7, so the function has to write its output even when the answer is 0, as for
    // a model it does not list.
    std::int32_t out = -7;
    ModelLightCode(c.model, c.lightsCode, &out);
    EXPECT_EQ(out, c.code);
}

// The same lights code means different things per model: 31 gives 8 for model 4 and 0 for model 5.
const LightCase kLights[] = {
    {"Model27ThirdLights", 27, 0x198FF, 64},
    {"Model4FiveLights", 4, 31, 8},
    {"Model5HasNoFifthLight", 5, 31, 0},
    {"Model40Infrared", 40, 0x180F, 256},
    {"Model9WhiteOnly", 9, 15, 128},
    {"Model47SingleLight", 47, 1, 128},
    {"Model0", 0, 3, 0},
    {"UnlistedModel", 6, 3, 0},
};
INSTANTIATE_TEST_SUITE_P(Lights, ModelLightCodeTest, ::testing::ValuesIn(kLights),
                         caseName<LightCase>);

TEST(ModelLightCodeNullTest, IgnoresANullOutput) {
    // There is nothing to compare; the test passes if the call returns without writing through the
    // null pointer.
    ModelLightCode(4, 3, nullptr);
}

struct MatrixCase {
    const char* name;
    std::uint32_t code;
    std::int32_t lights;
    const double* matrix;
};

class DefaultColorMatrixTest : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(DefaultColorMatrixTest, PicksTheMatrix) {
    const MatrixCase& c = GetParam();
    // This compares addresses, not coefficients: the function must hand out the shared table
    // itself, and a copy with equal values would fail.
    EXPECT_EQ(DefaultColorMatrixFor(c.code, c.lights), c.matrix);
}

// Z30_000 gets M1 with lights value 4 and M6 with 0; a value of 3, which lacks the bit for 4, also
// leads to M6. The M2, M3 and M4 rows get their matrix even with lights value 0. A code that is
// not listed falls back to M5, and a second build is not reduced to its first.
const MatrixCase kMatrices[] = {
    {"WhiteLightFitted", models::kZ30_000, 4, access::kColorMatrixM1},
    {"NoWhiteLight", models::kZ30_000, 0, access::kColorMatrixM6},
    {"OtherLightsOnly", models::kZ41_115, 3, access::kColorMatrixM6},
    {"M2Model", models::kZ14_000, 4, access::kColorMatrixM2},
    {"M2PlainNumber", models::kPlain10000002, 0, access::kColorMatrixM2},
    {"M3Model", models::kZ65_333, 0, access::kColorMatrixM3},
    {"M4Model", models::kZ81_115, 0, access::kColorMatrixM4},
    {"SecondBuildIsAnotherCode", models::kZ33_110Second, 4, access::kColorMatrixM5},
    {"UnknownCode", models::kZ79_001, 4, access::kColorMatrixM5},
};
INSTANTIATE_TEST_SUITE_P(Codes, DefaultColorMatrixTest, ::testing::ValuesIn(kMatrices),
                         caseName<MatrixCase>);

// PicksTheMatrix sees only addresses, so a changed coefficient can show up only here, in one
// sampled entry from each of five tables.
TEST(ColorMatrixValuesTest, HoldTheCalibratedCoefficients) {
    EXPECT_DOUBLE_EQ(access::kColorMatrixM3[3], -4.9554);
    EXPECT_DOUBLE_EQ(access::kColorMatrixM4[7], 3.08);
    EXPECT_DOUBLE_EQ(access::kColorMatrixM6[9], -0.06938);
    EXPECT_DOUBLE_EQ(access::kColorMatrixM1[4], -0.25);
    EXPECT_DOUBLE_EQ(access::kColorMatrixM5[10], 1.0);
}

struct SerialCase {
    const char* name;
    std::uint8_t guidBytes[3];  // bytes 8, 9 and 10 of the GUID
    WORD month;
    std::int32_t chipId;
    std::uint32_t serial;
};

class MakeDeviceSerialTest : public ::testing::TestWithParam<SerialCase> {};

// The serial is put together from the top byte down: month, chip digit with the low half of GUID
// byte 10, byte 9, byte 8. For November that is 0x11, 0x2A, 0x19, 0x18. Months from 10 on have 6
// added so that they read as decimal digits in hex, 11 + 6 = 0x11, while 9 stays 0x09. Chip 0x1621
// supplies the digit 2, and an unknown chip makes the whole serial 0.
TEST_P(MakeDeviceSerialTest, ComposesTheSerial) {
    const SerialCase& c = GetParam();
    GUID guid{};
    // Fills the GUID bytes that must not matter with a pattern, so that reading a wrong byte would
    // put 0xA5 into the serial.
    std::memset(&guid, 0xA5, sizeof guid);
    guid.Data4[0] = c.guidBytes[0];
    guid.Data4[1] = c.guidBytes[1];
    guid.Data4[2] = c.guidBytes[2];
    SYSTEMTIME time{};
    time.wYear = 2024;
    time.wMonth = c.month;
    EXPECT_EQ(MakeDeviceSerial(&guid, &time, c.chipId), c.serial);
}

const SerialCase kSerials[] = {
    {"November", {0x18, 0x19, 0x1A}, 11, 0x1621, 0x112A1918},
    {"March", {0x18, 0x19, 0x1A}, 3, 0x1621, 0x032A1918},
    {"UnknownChip", {0x18, 0x19, 0x1A}, 11, 0x1234, 0},
    {"NoChip", {0x01, 0x02, 0xF3}, 12, 0x0000, 0x12030201},
    {"LastChip", {0x01, 0x02, 0x03}, 9, 0x0265, 0x09E30201},
    // A never-written identity still follows the rule: month 0xFFFF + 6 cut to 8 bits.
    {"ErasedIdentity", {0xFF, 0xFF, 0xFF}, 0xFFFF, 0x5640, 0x059FFFFF},
};
INSTANTIATE_TEST_SUITE_P(Identities, MakeDeviceSerialTest, ::testing::ValuesIn(kSerials),
                         caseName<SerialCase>);

TEST(MakeDeviceSerialNullTest, MissingArgumentsGiveZero) {
    GUID guid{};
    SYSTEMTIME time{};
    EXPECT_EQ(MakeDeviceSerial(nullptr, &time, 0x1621), 0u);
    EXPECT_EQ(MakeDeviceSerial(&guid, nullptr, 0x1621), 0u);
}

struct SensorCase {
    const char* name;
    std::int32_t deviceType;
    std::int32_t chipId;
    std::uint32_t code;
};

class ModelCodeForSensorTest : public ::testing::TestWithParam<SensorCase> {};

TEST_P(ModelCodeForSensorTest, GivesTheModelCode) {
    const SensorCase& c = GetParam();
    EXPECT_EQ(ModelCodeForSensor(c.deviceType, c.chipId), c.code);
}

// For types 1 and 12 the chip matters: type 1 gives two different codes for two chips, and type 12
// gives 0 for a chip it does not know. Type 30 yields its code even for the made-up chip 0x1234.
const SensorCase kSensors[] = {
    {"Type1Aptina", 1, 0x1621, models::kZ49_115},
    {"Type1SecondRevision", 1, 0x2E01, models::kZ66_115},
    {"Type11Variant333", 11, 0x96B1, models::kZ37_333},
    {"Type12", 12, 0x1621, models::kZ14_000},
    {"Type12OtherChip", 12, 0x1801, 0},
    {"Type30AnyChip", 30, 0x1234, models::kZ41_115},
    {"Type54SecondBuild", 54, 0x5640, models::kZ33_110Second},
    {"Type63", 63, 0, models::kZ82_00a},
    {"Type59SharesType50", 59, 0x5640, models::kZ79_005},
    {"UnknownType", 99, 0x1621, 0},
};
INSTANTIATE_TEST_SUITE_P(Sensors, ModelCodeForSensorTest, ::testing::ValuesIn(kSensors),
                         caseName<SensorCase>);

// A second build differs from the first only in the eighth hex digit, which makes it a separate
// code that each lookup has to list on its own.
TEST(ModelCodesTableTest, SecondBuildCarriesOneMoreLeadingDigit) {
    EXPECT_EQ(models::kZ33_110Second - models::kZ33_110, 0x10000000u);
    EXPECT_EQ(models::kZ32_115Second - models::kZ32_115, 0x10000000u);
    EXPECT_TRUE(IsFullVideoModelCode(models::kZ33_110Second));
}

TEST(BusConfigurationTest, SerialisesAsFifteenLittleEndianBytes) {
    BusConfiguration config{};
    ASSERT_TRUE(GetBusConfiguration(2, &config));
    const std::vector<std::uint8_t> expected = {0x03, 0x04, 0x03, 0x9F, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x02, 0x30, 0x13, 0x14, 0x00};
    // Sized by the structure, not by the expected list, so the comparison also fails if padding
    // makes the structure longer than 15 bytes.
    std::vector<std::uint8_t> bytes(sizeof config);
    std::memcpy(bytes.data(), &config, sizeof config);
    EXPECT_EQ(bytes, expected);
    ASSERT_TRUE(GetBusConfiguration(3, &config));
    // Packed fields are read by value: the checks must not bind references to them.
    EXPECT_EQ(+config.f0, 0x0226);
    EXPECT_EQ(+config.f2, 62u);
    EXPECT_EQ(+config.f5, 0);
    EXPECT_EQ(+config.f6, 1920);
    // An index outside the table on either side and a null output are refused with false instead
    // of being read or written.
    EXPECT_FALSE(GetBusConfiguration(7, &config));
    EXPECT_FALSE(GetBusConfiguration(-1, &config));
    EXPECT_FALSE(GetBusConfiguration(0, nullptr));
}

struct FrameCase {
    const char* name;
    std::int32_t mode;
    std::int32_t result;
    std::int32_t width, height, bytes;
};

class VideoModeToFrameSizeTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(VideoModeToFrameSizeTest, GivesTheFrameSize) {
    const FrameCase& c = GetParam();
    // The start value -9 appears in no row, so an unknown mode must actively set all three outputs
    // to 0 besides returning -1.
    std::int32_t width = -9, height = -9, bytes = -9;
    EXPECT_EQ(VideoModeToFrameSize(c.mode, &width, &height, &bytes), c.result);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(bytes, c.bytes);
}

// The byte count is width times height, one byte per pixel: 1075 * 675 = 725,625 for mode 20.
const FrameCase kFrames[] = {
    {"Mode1", 1, 0, 2048, 1536, 3145728}, {"Mode51", 51, 0, 3360, 2496, 8386560},
    {"Mode20", 20, 0, 1075, 675, 725625}, {"Mode4Unknown", 4, -1, 0, 0, 0},
    {"NegativeMode", -1, -1, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Modes, VideoModeToFrameSizeTest, ::testing::ValuesIn(kFrames),
                         caseName<FrameCase>);

TEST(VideoModeToFrameSizeNullTest, ANullOutputIsABadArgument) {
    std::int32_t width = 0, height = 0;
    EXPECT_EQ(VideoModeToFrameSize(1, &width, &height, nullptr), -2);
}

struct VersionCase {
    const char* name;
    std::uint16_t major, minor;
    DriverVersion driver;
    std::uint16_t build;
    bool expected;
};

class VersionAtLeastTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionAtLeastTest, ComparesMostSignificantFirst) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(VersionAtLeast(c.major, c.minor, c.driver, c.build), c.expected);
}

// A lower field counts only when the ones above it are equal: 10.6.0 satisfies 10.5.9 because its
// minor is higher, and 9.9.9 fails 10.5.1 on the major alone. The required build is passed last,
// after the driver's version.
const VersionCase kVersions[] = {
    {"LowerBuild", 10, 5, {10, 5, 0}, 1, false},
    {"HigherMajor", 10, 5, {11, 0, 0}, 1, true},
    {"HigherMinorLowerBuild", 10, 5, {10, 6, 0}, 9, true},
    {"Equal", 10, 5, {10, 5, 4}, 4, true},
    {"LowerMajorHigherMinor", 10, 5, {9, 9, 9}, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Versions, VersionAtLeastTest, ::testing::ValuesIn(kVersions),
                         caseName<VersionCase>);

}  // namespace
