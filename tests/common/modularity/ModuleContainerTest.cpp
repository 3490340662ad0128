// Initialisation caching of a module container for 205 and 206.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TestModules.h"
#include "modularity/ModuleContainer.h"

namespace {

using common::modularity::internal::ModuleContainer;
using modtest::ScriptedModule;

// Drives a module container through scripted commands and checks when 205 reaches the module and
// when the container answers from its cache. A table step first sets the module's answer and then
// calls the container, so answer and expected differ where the container does not pass the
// module's answer on. The last test follows the status signal through a failure, a success, a
// cached call and a directly recorded result.
struct Step {
    unsigned command;
    int answer;    // what the module answers this time
    int expected;  // what the container returns
};

struct ContainerCase {
    const char* name;
    std::vector<Step> steps;
    int initCalls;  // 205 calls that reached the module
    bool initialized;
};

class ModuleContainerTest : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ModuleContainerTest, CachesSuccessfulInitialisation) {
    const auto module = std::make_shared<ScriptedModule>(std::vector<eProcessGlCommands>{});
    ModuleContainer container(module, "class Scripted", {});
    std::vector<bool> raised;
    container.initStatus.connect([&raised](bool initialized) { raised.push_back(initialized); });
    for (const Step& step : GetParam().steps) {
        // Set even if the call should not reach the module: the second step of AcceptedCached
        // scripts 0 and still expects the cached 6.
        module->setAnswer(step.command, step.answer);
        EXPECT_EQ(container.processgl(step.command, nullptr, nullptr, 0, nullptr), step.expected)
            << "command " << step.command;
    }
    EXPECT_EQ(module->calls(ePC_InitModules), GetParam().initCalls);
    EXPECT_EQ(container.initialized(), GetParam().initialized);
}

// 0 and 6 count as initialised and are cached, while 1 and -5 are asked again. In the failed
// release case the module's -3 for 206 comes back as 0 and the state is cleared all the same, so
// the third step calls the module a second time.
const ContainerCase kContainerCases[] = {
    {"SuccessCalledOnce", {{205, 0, 0}, {205, 0, 0}}, 1, true},
    {"AcceptedCached", {{205, 6, 6}, {205, 0, 6}}, 1, true},
    {"FailureRetried", {{205, -5, -5}, {205, -5, -5}}, 2, false},
    {"NotHandledRetried", {{205, 1, 1}, {205, 1, 1}}, 2, false},
    {"FailedReleaseStillAnswersSuccess", {{205, 0, 0}, {206, -3, 0}, {205, 0, 0}}, 2, true},
    {"ReleaseLeavesUninitialised", {{205, 0, 0}, {206, 0, 0}}, 1, false},
    {"OtherCommandPassesThrough", {{1000, 1, 1}, {1000, -7, -7}, {1001, 42, 42}}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Container, ModuleContainerTest, ::testing::ValuesIn(kContainerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleContainerInitStatusTest, RaisedAfterEveryInitialisationCall) {
    const auto module = std::make_shared<ScriptedModule>(std::vector<eProcessGlCommands>{},
                                                         std::map<unsigned, int>{{205, -5}});
    ModuleContainer container(module, "class Scripted", {});
    std::vector<bool> raised;
    container.initStatus.connect([&raised](bool initialized) { raised.push_back(initialized); });
    container.processgl(205, nullptr, nullptr, 0, nullptr);
    module->setAnswer(205, 6);
    container.processgl(205, nullptr, nullptr, 0, nullptr);
    container.processgl(205, nullptr, nullptr, 0, nullptr);  // cached: no call, no raise
    // Stores a result without calling the module and still raises the signal. The three values
    // come from -5, 6 and this -1; the cached call adds none.
    container.recordInit(-1);
    EXPECT_EQ(raised, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(container.initResult(), -1);
}

}  // namespace
