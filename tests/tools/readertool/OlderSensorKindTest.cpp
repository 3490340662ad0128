// How the tool names what each of the older readers' presence sensors watches.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "OlderReaders.h"
#include "ri/CSensor.h"
#include "ri/CSensorFullVideo.h"
#include "ri/CSensorZ11.h"
#include "ri/CSensorZ14.h"
#include "ri/CSensorZ16.h"
#include "ri/CSensorZ17.h"

namespace readertool {
namespace {

struct KindCase {
    const char* name;
    // A factory instead of a sensor: the table holds no sensor objects, and each test builds and
    // destroys its own.
    std::function<std::unique_ptr<ri::CSensor>()> make;
    const char* expected;
};

class OlderSensorKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(OlderSensorKindTest, NamesWhatTheSensorWatches) {
    // Held through the base type, so the row's concrete class reaches olderSensorKind only in the
    // object itself.
    const std::unique_ptr<ri::CSensor> sensor = GetParam().make();
    EXPECT_EQ(olderSensorKind(*sensor), GetParam().expected);
}

// Sensor must be default-constructible and be ri::CSensor or convert to it by pointer.
template <typename Sensor>
std::unique_ptr<ri::CSensor> make() {
    return std::make_unique<Sensor>();
}

// The base class has a row of its own, and the Z17, Z16 and Z11 classes share one expected text.
const KindCase kKindCases[] = {
    {"Switch", make<ri::CSensor>, "lights-controller switch"},
    {"TargetWindowZ17", make<ri::CSensorZ17>, "target window"},
    {"WindowZ16", make<ri::CSensorZ16>, "target window"},
    {"PortLampWindowZ11", make<ri::CSensorZ11>, "target window"},
    {"GlassTarget", make<ri::CSensorZ14>, "glass target"},
    {"LiveVideo", make<ri::CSensorFullVideo>, "live video"},
};

INSTANTIATE_TEST_SUITE_P(Sensors, OlderSensorKindTest, ::testing::ValuesIn(kKindCases),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             // Becomes the test's suffix, as in NamesWhatTheSensorWatches/Switch,
                             // so names must be unique and hold only letters, digits or
                             // underscores.
                             return info.param.name;
                         });

}  // namespace
}  // namespace readertool
