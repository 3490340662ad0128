// The parameters every older target and window sensor answers before it is initialised.
#include <gtest/gtest.h>

#include <memory>

#include "ri/CSensorZ11.h"
#include "ri/CSensorZ14.h"
#include "ri/CSensorZ16.h"
#include "ri/CSensorZ17.h"

namespace ritest {
namespace {

enum class Kind { Z17, Z16, Z11, Z14 };

// Has no default: Z14 leaves the switch and reaches the final return, so each path gives back a
// sensor. A new Kind needs its own case, or it would silently be tested as a Z14.
std::unique_ptr<ri::CSensor> make(Kind kind) {
    switch (kind) {
        case Kind::Z17:
            return std::make_unique<ri::CSensorZ17>();
        case Kind::Z16:
            return std::make_unique<ri::CSensorZ16>();
        case Kind::Z11:
            return std::make_unique<ri::CSensorZ11>();
        case Kind::Z14:
            break;
    }
    return std::make_unique<ri::CSensorZ14>();
}

// One row: the sensor kind, the parameter id, whether the data pointer is null, and the exact
// return code expected.
struct ParameterCase {
    const char* name;
    Kind kind;
    int id;
    bool nullData;
    int expected;
};

class TargetSensorParameterTest : public ::testing::TestWithParam<ParameterCase> {};

// Each row builds a fresh sensor and never calls Initialize on it, so no answer can depend on an
// earlier row.
TEST_P(TargetSensorParameterTest, Answers) {
    const ParameterCase& c = GetParam();
    const auto sensor = make(c.kind);
    // The sensor is handed the address of this single byte, so a row with data suits only ids that
    // read at most one byte through it.
    std::uint8_t byte = 1;
    EXPECT_EQ(sensor->SetParameter(c.id, c.nullData ? nullptr : &byte), c.expected);
}

// The same id can answer differently by kind: id 1 with null data gives -2 on Z14, Z17 and Z16 but
// 0 on Z11. The kinds can't share one row.
INSTANTIATE_TEST_SUITE_P(
    Ids, TargetSensorParameterTest,
    ::testing::Values(ParameterCase{"Z14FlagWithoutData", Kind::Z14, 1, true, -2},
                      ParameterCase{"Z14Flag", Kind::Z14, 1, false, 0},
                      ParameterCase{"Z14Bounds", Kind::Z14, 2, false, -1},
                      ParameterCase{"Z14Twenty", Kind::Z14, 20, false, -2},
                      ParameterCase{"Z14Five", Kind::Z14, 5, false, 0},
                      ParameterCase{"Z17FlagWithoutData", Kind::Z17, 1, true, -2},
                      ParameterCase{"Z17Bounds", Kind::Z17, 2, false, -1},
                      ParameterCase{"Z17Fourteen", Kind::Z17, 14, false, -2},
                      ParameterCase{"Z17NullHolder", Kind::Z17, 10, true, 0},
                      ParameterCase{"Z16FlagWithoutData", Kind::Z16, 1, true, -2},
                      ParameterCase{"Z16Thirteen", Kind::Z16, 13, false, 0},
                      ParameterCase{"Z11FlagWithoutDataIsIgnored", Kind::Z11, 1, true, 0},
                      ParameterCase{"Z11Bounds", Kind::Z11, 2, false, -1},
                      ParameterCase{"Z11Zero", Kind::Z11, 0, false, -2}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ritest

namespace ritest {
namespace {

struct ChipCase {
    const char* name;
    std::uint16_t chipId;
    std::uint8_t lamp;
    int x;  // window origin for a target found at (100, 50)
    int y;
};

class PortLampSensorChipTest : public ::testing::TestWithParam<ChipCase> {};

// The lamp value and the window origin are checked separately because they don't go together:
// chips 0x96B1 and 0x9657 share lamp 0x40, yet the target at (100, 50) gives (340, 66) on the
// first and (200, 100) on the second.
TEST_P(PortLampSensorChipTest, LampAndWindowFollowTheChip) {
    const ChipCase& c = GetParam();
    EXPECT_EQ(ri::CSensorZ11::LampOn(c.chipId), c.lamp);
    EXPECT_EQ(ri::CSensorZ11::kLampMask, 0xF0);
    EXPECT_EQ(ri::CSensorZ11::kLampOff, 0x00);
    const ci::TargetOrigin origin = ri::CSensorZ11::WindowOrigin(c.chipId, 100, 50);
    EXPECT_EQ(origin.x, c.x);
    EXPECT_EQ(origin.y, c.y);
}

INSTANTIATE_TEST_SUITE_P(Chips, PortLampSensorChipTest,
                         ::testing::Values(ChipCase{"Mt9t001", 0x1621, 0x20, 200, 100},
                                           ChipCase{"Ov96B1", 0x96B1, 0x40, 340, 66},
                                           ChipCase{"Ov9657", 0x9657, 0x40, 200, 100}),
                         [](const ::testing::TestParamInfo<ChipCase>& info) {
                             // gtest makes the test's name from this, so a name must be unique in
                             // the table and hold only letters, digits and underscores.
                             return info.param.name;
                         });

}  // namespace
}  // namespace ritest
