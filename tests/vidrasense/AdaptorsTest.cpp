// The callers' plain-value functions against a module that records what reaches it.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modularity/IProcessFunction.h"
#include "modularity/ModuleOrchestrator.h"
#include "vidrasense/Adaptors.h"
#include "vidrasense/Vidrasense.h"

namespace {

using common::modularity::ModuleRegistration;

// Checks that the plain-value functions turn their arguments into a command number with JSON text,
// and turn the JSON reply back into output values. Most tests register a module that stores each
// command it receives and answers with fixed text, so both directions can be compared exactly. The
// stored list is shared by the tests and emptied before each fixture test. The last test registers
// the real module instead and checks results only.
struct Received {
    unsigned command;
    std::string text;  // "<null>" for a null p2
};

// Serves the detection commands in place of the detection module and answers fixed replies.
class RecordingModule : public moduleprocessgl::IProcessFunction {
public:
    // These numbers are the commands this module registers for; a command that a new test needs
    // must be added here as well as in process().
    RecordingModule()
        : IProcessFunction({static_cast<eProcessGlCommands>(1400),
                            static_cast<eProcessGlCommands>(1402),
                            static_cast<eProcessGlCommands>(1403),
                            static_cast<eProcessGlCommands>(1404),
                            static_cast<eProcessGlCommands>(1405),
                            static_cast<eProcessGlCommands>(1406)}) {}

    // Records the call first, then answers by command. Only 1403, 1404 and 1405 write through p4;
    // the others leave it untouched and still return 0.
    int process(unsigned command, void* /*p1*/, const char* p2, int /*p3*/, void* p4) override {
        // The text is copied into a std::string, so the record does not depend on the caller's
        // buffer after the call returns.
        received().push_back({command, p2 != nullptr ? p2 : "<null>"});
        const char* text = nullptr;
        if (command == 1403)
            text = R"({"NeedLight":31,"LightOffAfter":1,"DetectStatus":11,"DocPos":{"corners0x":0.25,"corners0y":0.5,"ugol":3.5,"area":0.4,"docType":1}})";
        else if (command == 1404)
            text = R"({"IsReaderOpen":1})";
        else if (command == 1405)
            text = R"({"SleepTime":50,"DetectStatus":12,"DocPos":{"corners0x":0.75}})";
        // The replies are string literals, so the pointer handed out stays valid after process()
        // returns.
        if (text != nullptr)
            *static_cast<const char**>(p4) = text;
        return 0;
    }

    // The list is static because the registration takes only the module's type, which leaves a
    // test no instance to ask.
    static std::vector<Received>& received() {
        static std::vector<Received> list;
        return list;
    }
};

class AdaptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list outlives each test, so without this the size checks would count commands from
        // earlier tests.
        RecordingModule::received().clear();
        registration_ = std::make_unique<ModuleRegistration<RecordingModule>>();
    }
    // Ends the registration with the test, so the recording module is not left registered for a
    // later test that brings its own.
    void TearDown() override { registration_.reset(); }

    static const std::vector<Received>& received() { return RecordingModule::received(); }

    std::unique_ptr<ModuleRegistration<RecordingModule>> registration_;
};

TEST_F(AdaptorsTest, FrameWithoutPositionSendsNothing) {
    vidrasense::VideoFrameDesc desc{};
    int light = 2, status = -1, sleep = -1;
    // With a null position the call gives 1 before any command goes out, and status keeps its
    // starting -1.
    EXPECT_EQ(vidrasense::processFunc(0, &desc, &light, &status, nullptr, &sleep), 1);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(status, -1);
}

TEST_F(AdaptorsTest, FrameSendsItsLightAndReadsTheReply) {
    vidrasense::VideoFrameDesc desc{};
    int light = 31, status = -1, sleep = -1;
    vidrasense::DocPos pos{};
    ASSERT_EQ(vidrasense::processFunc(0, &desc, &light, &status, &pos, &sleep), 0);
    // An ASSERT rather than an EXPECT, since indexing an empty list below would be undefined.
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].command, 1405u);
    EXPECT_EQ(received()[0].text, R"({"ImageLigthType":31})");
    EXPECT_EQ(status, 12);
    EXPECT_EQ(sleep, 50);
    EXPECT_FLOAT_EQ(pos.corners[0], 0.75f);
}

TEST_F(AdaptorsTest, DeviceTypeWithoutValueGivesOne) {
    EXPECT_EQ(vidrasense::processFunc(1, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(received().empty());
    // 0x47115 is 291093 in decimal, the form expected in the JSON.
    int code = 0x47115;
    EXPECT_EQ(vidrasense::processFunc(1, &code, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, R"({"DeviceType":291093})");
}

TEST_F(AdaptorsTest, NeedLightFillsStatusOnlyWithPosition) {
    int light = -1, lightOff = -1, status = -1;
    // Light values are filled without a position, but status stays -1 although its pointer is
    // given.
    EXPECT_EQ(vidrasense::processFunc(2, &light, &lightOff, &status, nullptr, nullptr), 0);
    EXPECT_EQ(light, 31);
    EXPECT_EQ(lightOff, 1);
    EXPECT_EQ(status, -1);
    vidrasense::DocPos pos{};
    // The reverse case: null light pointers are accepted, and the position lets status through as
    // 11. corners0y lands in corners[1], next to corners0x in corners[0].
    EXPECT_EQ(vidrasense::processFunc(2, nullptr, nullptr, &status, &pos, nullptr), 0);
    EXPECT_EQ(status, 11);
    EXPECT_FLOAT_EQ(pos.corners[1], 0.5f);
    EXPECT_FLOAT_EQ(pos.ugol, 3.5f);
}

TEST_F(AdaptorsTest, ReaderOpenAndUnknownKind) {
    int open = -1;
    EXPECT_EQ(vidrasense::processFunc(3, &open, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(vidrasense::processFunc(4, &open, nullptr, nullptr, nullptr, nullptr), 1);
    // Still one command, from kind 3; the unknown kind 4 sent nothing.
    EXPECT_EQ(received().size(), 1u);
}

struct SettingCase {
    const char* name;
    int kind;
    int value;
    bool withValues;
    const char* expected;
};

class SetDetectModeTest : public AdaptorsTest,
                          public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SetDetectModeTest, SendsTheSettingAsJson) {
    const SettingCase& c = GetParam();
    // The order is left, top, right, bottom for kind 19, while kind 20 uses only the first value,
    // 0.5, as its factor.
    const float values[4] = {0.5f, 0.75f, 0.25f, 0.125f};
    EXPECT_EQ(vidrasense::setDetectMode(c.kind, c.value, c.withValues ? values : nullptr), 0);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].command, 1406u);
    EXPECT_EQ(received()[0].text, c.expected);
}

// The expected "null" is JSON text that really was sent, unlike the "<null>" recorded for a null
// pointer. An unknown kind therefore still reaches the module and gives 0.
const SettingCase kSettings[] = {
    {"OnlyFormatted", 0, 1, false, R"({"DetectOnlyFormattedDoc":1})"},
    {"DetectMode", 5, 8, false, R"({"DetectMode":8})"},
    {"FrameMode", 6, 1, false, R"({"VideodetectionFrameMode":1})"},
    {"Region", 19, 0, true,
     R"({"ImageROI":{"bottom":0.125,"left":0.5,"right":0.25,"top":0.75}})"},
    {"RegionWithoutValues", 19, 0, false, "null"},
    {"ResolutionWithFactor", 20, 12, true,
     R"({"VideodetectionFramePpm":12,"VideodetectionKResolution":0.5})"},
    {"ResolutionAlone", 20, 12, false, R"({"VideodetectionFramePpm":12})"},
    {"UnknownKind", 7, 3, true, "null"},
};
// The name field becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Kinds, SetDetectModeTest, ::testing::ValuesIn(kSettings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdaptorsWithModuleTest, InitStartsTheModuleAndNullSettingsChangeNothing) {
    const ModuleRegistration<vidrasense::Vidrasense> registration;
    EXPECT_EQ(processglInit(), 0);
    EXPECT_EQ(vidrasense::setDetectMode(19, 0, nullptr), 0);
    EXPECT_EQ(vidrasense::setDetectMode(7, 0, nullptr), 0);
    int light = -1;
    EXPECT_EQ(vidrasense::processFunc(2, &light, nullptr, nullptr, nullptr, nullptr), 0);
    // light starts at -1, so a value of 0 or more shows that the real module's reply was read
    // after the two null settings.
    EXPECT_GE(light, 0);
}

}  // namespace
