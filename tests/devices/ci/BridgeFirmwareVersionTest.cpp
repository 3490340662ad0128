// The transport's and the reader's readings of "new bridge firmware" on their boundaries.
#include <gtest/gtest.h>

#include <string>

#include "ci/BridgeFirmwareVersion.h"

namespace {

// Checks two readings of one version number side by side, each case giving the answer expected
// from both functions, so a change to one that drifts into the other shows up.
struct VersionCase {
    const char* name;
    std::uint32_t version;
    bool family;   // the transport's reading
    bool sensors;  // the reader's reading
};

class BridgeFirmwareVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(BridgeFirmwareVersionTest, ReadsBothNotions) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(ci::isNewFirmwareFamily(c.version), c.family);
    EXPECT_EQ(ci::isNewFirmwareForSensors(c.version), c.sensors);
}

// A version is new for the transport from 0x3300 to 0x33FF, and for the reader from 0x330A to
// 0x33FF. 0x3412 is false for both although its low byte lies above 0x0A, because the high byte
// has to be 0x33.
const VersionCase kVersionCases[] = {
    {"Old32FF", 0x32FF, false, false},
    {"FamilyStart3300", 0x3300, true, false},
    {"LastBeforeSensorForm3309", 0x3309, true, false},
    {"FirstSensorForm330A", 0x330A, true, true},
    {"Family3312", 0x3312, true, true},
    {"FamilyEnd33FF", 0x33FF, true, true},
    {"NextFamily3410", 0x3410, false, false},
    {"NextFamily3412", 0x3412, false, false},
    {"Zero", 0x0000, false, false},
};

INSTANTIATE_TEST_SUITE_P(Contracts, BridgeFirmwareVersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
