// The environment's default logging switch, applied when the library loads.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "LoadedLibrary.h"

namespace {

using moduletest::LoadedLibrary;

// Each row fixes TARVIK_LOG, loads the library, then sends unregistered command 1000, which makes
// the library write one line if logging is on and none if it is off. The variable has to be set or
// cleared before LoadedLibrary is constructed, because the load applies it.
struct SwitchCase {
    const char* name;
    std::optional<std::string> tarvikLog;  // unset when empty
    bool explicitOff;                      // the host sends 204 after loading
    bool written;
};

class DefaultSwitchTest : public ::testing::TestWithParam<SwitchCase> {
protected:
    void SetUp() override { platform::debugOutput::startCapture(); }
    void TearDown() override {
        // Keeps the last row's value from leaking into later tests of the same process.
        unsetenv("TARVIK_LOG");
        platform::debugOutput::stopCapture();
    }
};

TEST_P(DefaultSwitchTest, EnvironmentSwitchesLoggingAtLoad) {
    if (GetParam().tarvikLog)
        setenv("TARVIK_LOG", GetParam().tarvikLog->c_str(), 1);
    else
        unsetenv("TARVIK_LOG");
    LoadedLibrary library(PELLAW_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    if (GetParam().explicitOff)
        library.processgl(204, nullptr, nullptr, 0, nullptr);
    // Drops whatever the load and command 204 wrote, so that the count below covers command 1000
    // alone.
    platform::debugOutput::takeCaptured();
    library.processgl(1000, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(platform::debugOutput::takeCaptured().size(), GetParam().written ? 1u : 0u);
}

// Presence decides, not content: an empty string takes the setenv branch and "0" switches logging
// on as well, while nullopt removes the variable.
const SwitchCase kSwitchCases[] = {
    {"AbsentLeavesLoggingOff", std::nullopt, false, false},
    {"EmptyValueSwitchesOn", std::string(), false, true},
    {"AnyValueSwitchesOn", std::string("0"), false, true},
    {"HostCommandWins", std::string("1"), true, false},
};

INSTANTIATE_TEST_SUITE_P(Environment, DefaultSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
