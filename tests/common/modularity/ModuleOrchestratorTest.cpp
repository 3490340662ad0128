// Registration, dispatch, global commands and 205 through the orchestrator.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ModularityFixture.h"
#include "TestModules.h"
#include "logging/BufferLog.h"
#include "modularity/ModuleOrchestrator.h"
#include "modularity/ProcessObjectTable.h"

namespace modtest {

// Default-constructible modules for registerModule<T>.
class CountingModule : public ScriptedModule {
public:
    // Answers 0, which differs from the 1 of an unhandled command, so a dispatch result of 0 shows
    // that the module was reached.
    CountingModule() : ScriptedModule({static_cast<eProcessGlCommands>(1000)}, {{1000, 0}}) {}
};

// Puts a namespaced type inside the template argument, for the check that the name loses its outer
// namespace and keeps the inner one.
template <typename T>
class Holder : public T {};

}  // namespace modtest

// Declared outside any namespace, so its name has nothing to cut off.
class GlobalModule : public modtest::CountingModule {};

namespace {

using common::modularity::ModuleOrchestrator;
using modtest::ModularityTest;
using modtest::ScriptedModule;

// Neither one of the global commands nor 205 or 206, so it takes the plain dispatch path.
constexpr auto kCommand = static_cast<eProcessGlCommands>(1000);

class OrchestratorTest : public ModularityTest {
protected:
    // The base comes first, so that logging and capture are on while the orchestrator is built.
    // The bodies() call then throws away what has been captured, which lets tests compare the
    // complete list of their own lines.
    void SetUp() override {
        ModularityTest::SetUp();
        orchestrator = std::make_unique<ModuleOrchestrator>(2);
        bodies();
    }
    // The orchestrator goes before the base resets the logger and ends the capture, so that both
    // are still in place during its destruction.
    void TearDown() override {
        orchestrator.reset();
        ModularityTest::TearDown();
    }
    // Hands the module back so that a test can count its calls later. That pointer is a second
    // owner beside the orchestrator's, which the use_count() check after a removal relies on.
    std::shared_ptr<ScriptedModule> add(unsigned id, std::vector<eProcessGlCommands> commands,
                                        std::map<unsigned, int> answers,
                                        std::vector<eProcessGlCommands> dependencies = {}) {
        auto module = std::make_shared<ScriptedModule>(std::move(commands), std::move(answers));
        EXPECT_TRUE(
            orchestrator->addModule(module, id, "class M" + std::to_string(id), dependencies));
        return module;
    }
    std::unique_ptr<ModuleOrchestrator> orchestrator;
};

struct ModuleSetup {
    std::vector<eProcessGlCommands> commands;
    std::map<unsigned, int> answers;
    // How often 1000 must reach this module, whatever result the whole dispatch gives.
    int expectedCalls;
};

struct DispatchCase {
    const char* name;
    std::vector<ModuleSetup> modules;
    int result;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class OrchestratorDispatchTest : public OrchestratorTest,
                                 public ::testing::WithParamInterface<DispatchCase> {};

// Ids count up from 1 in table order, which is also the order the modules are called in.
TEST_P(OrchestratorDispatchTest, MergesModuleResults) {
    std::vector<std::shared_ptr<ScriptedModule>> modules;
    unsigned id = 1;
    for (const ModuleSetup& setup : GetParam().modules)
        modules.push_back(add(id++, setup.commands, setup.answers));
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), GetParam().result);
    for (std::size_t i = 0; i < modules.size(); ++i)
        EXPECT_EQ(modules[i]->calls(1000), GetParam().modules[i].expectedCalls) << "module " << i;
}

const auto k1000 = static_cast<eProcessGlCommands>(1000);
const auto k1001 = static_cast<eProcessGlCommands>(1001);

// An answer of 1 means not handled and is passed over when results are merged. With answers 1, -7
// and 3 the dispatch returns -7, yet the third module is still called: a result does not end the
// round. With no module, or with nothing but 1, the result is 1. Listing a command twice makes two
// calls to the same module.
const DispatchCase kDispatchCases[] = {
    {"NoModule", {}, 1},
    {"ModuleAnswerReturned", {{{k1000}, {{1000, -7}}, 1}}, -7},
    {"NotHandledAnswer", {{{k1000}, {{1000, 1}}, 1}}, 1},
    {"FirstResultOtherThanOneInCallOrder",
     {{{k1000}, {{1000, 1}}, 1}, {{k1000}, {{1000, -7}}, 1}, {{k1000}, {{1000, 3}}, 1}},
     -7},
    {"CommandListedTwiceCalledTwice", {{{k1000, k1000}, {{1000, 4}}, 2}}, 4},
    {"ModulesOfOtherCommandsNotCalled", {{{k1000}, {{1000, 0}}, 1}, {{k1001}, {{1000, 5}}, 0}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, OrchestratorDispatchTest, ::testing::ValuesIn(kDispatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exception stays inside the dispatch: it counts as answer 1, and its text goes into the log
// together with the module name and the command.
TEST_F(OrchestratorTest, StandardExceptionBecomesNotHandledWithErrorLine) {
    orchestrator->registerModule<modtest::ThrowingModule>({});
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(contains(
        bodies(), "Modularity: Exception on module 'class ThrowingModule' with call 1000: boom\n"));
}

TEST_F(OrchestratorTest, UnregisteredCommandLogsFrameworkLine) {
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), 1);
    // Compares the whole list, so a second line for the same call would fail as well.
    EXPECT_EQ(bodies(), (std::vector<std::string>{
                            "Modularity: Command 1000 not registered from any known modules\n"}));
}

// A repeated registration returns the first id and changes nothing. If it had listed the module
// again, the command would have two ids, the initializer two entries, and one dispatch would make
// two calls.
TEST_F(OrchestratorTest, DuplicateRegistrationKeepsTheFirstModule) {
    const unsigned first = orchestrator->registerModule<modtest::CountingModule>({});
    // Holds the first object so that the later lookup can be compared with it by pointer.
    const auto module = orchestrator->getModule<modtest::CountingModule>().lock();
    const unsigned second = orchestrator->registerModule<modtest::CountingModule>({});
    EXPECT_EQ(first, second);
    EXPECT_EQ(orchestrator->getModule<modtest::CountingModule>().lock(), module);
    EXPECT_EQ(orchestrator->getModulesForCommand(kCommand), (std::vector<unsigned>{first}));
    EXPECT_EQ(orchestrator->initializer().entryIds(), (std::vector<unsigned>{first}));
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(module->calls(1000), 1);
}

TEST_F(OrchestratorTest, ModuleNameIsTheClassNameWithoutItsNamespaces) {
    using common::modularity::moduleNameOf;
    EXPECT_EQ(moduleNameOf<modtest::CountingModule>(), "class CountingModule");
    // The namespace in front of Holder is cut, but the one inside the angle brackets stays, so
    // cutting at the last "::" would give a wrong name.
    EXPECT_EQ(moduleNameOf<modtest::Holder<modtest::CountingModule>>(),
              "class Holder<modtest::CountingModule>");
    EXPECT_EQ(moduleNameOf<GlobalModule>(), "class GlobalModule");
    const unsigned id = orchestrator->registerModule<modtest::CountingModule>({});
    // The same short name must reach both the container and the debugger.
    EXPECT_EQ(orchestrator->getModuleContainer(id).lock()->name(), "class CountingModule");
    EXPECT_EQ(orchestrator->debugger()->getModuleName(id), "class CountingModule");
}

struct ReleaseCase {
    const char* name;
    unsigned command;
    // Whether the table must be empty after the dispatch.
    bool emptied;
};

class OrchestratorReleaseTest : public OrchestratorTest,
                                public ::testing::WithParamInterface<ReleaseCase> {
protected:
    // The table is shared by the whole process, so the entries of cases that do not empty it would
    // otherwise live on into later tests.
    void TearDown() override {
        common::modularity::ProcessObjectTable::instance().clear();
        OrchestratorTest::TearDown();
    }
};

// The process-wide table is emptied by a dispatched 206 alone, also when no module lists 206.
TEST_P(OrchestratorReleaseTest, ReleaseCommandEmptiesTheProcessTable) {
    common::modularity::ProcessObjectTable& table =
        common::modularity::ProcessObjectTable::instance();
    add(1, {kCommand}, {{1000, 0}});
    // The table becomes the sole owner through the move. The weak pointer can then tell whether
    // the object was destroyed and not merely taken off the list.
    auto kept = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = kept;
    table.put("first", std::move(kept));
    table.put("second", std::make_shared<int>(8));
    orchestrator->processgl(static_cast<eProcessGlCommands>(GetParam().command), nullptr, nullptr,
                            0, nullptr);
    EXPECT_EQ(table.size(), GetParam().emptied ? 0u : 2u);
    EXPECT_EQ(watch.expired(), GetParam().emptied);
}

// Initialisation, an ordinary module command and a global command must leave both entries in
// place; 206 alone removes them.
const ReleaseCase kReleaseCases[] = {
    {"Release", 206, true},
    {"Initialise", 205, false},
    {"ModuleCommand", 1000, false},
    {"GlobalLogOn", 203, false},
};

INSTANTIATE_TEST_SUITE_P(Release, OrchestratorReleaseTest, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After the first removal the id is unknown, so the second one returns false. The command, the
// initializer entry and the dispatch must all have forgotten the module.
TEST_F(OrchestratorTest, RemovedModuleNoLongerServesItsCommands) {
    const auto module = add(7, {kCommand}, {{1000, 0}});
    EXPECT_TRUE(orchestrator->isCommandRegistered(kCommand));
    EXPECT_TRUE(orchestrator->removeModule(7));
    EXPECT_FALSE(orchestrator->removeModule(7));
    EXPECT_FALSE(orchestrator->isCommandRegistered(kCommand));
    EXPECT_TRUE(orchestrator->initializer().empty());
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(module->calls(1000), 0);
    EXPECT_EQ(module.use_count(), 1);  // the orchestrator let go of it
    // Taking a module out does not send it 206.
    EXPECT_EQ(module->calls(ePC_ReleaseModules), 0);
}

// Runs an action of the test when it is called, as a module that unloads another would.
class ActingModule : public moduleprocessgl::IProcessFunction {
public:
    explicit ActingModule(std::function<void()> action)
        : IProcessFunction({kCommand}), action_(std::move(action)) {}
    // Returns 1 so that it adds no result of its own to the dispatch in which its action runs.
    int process(unsigned, void*, const char*, int, void*) override {
        action_();
        return 1;
    }

private:
    std::function<void()> action_;
};

// A dispatch calls the modules it looked up at its start: one that an earlier module of the same
// call removed is skipped with its two lines (the id in hex) and adds no result.
TEST_F(OrchestratorTest, ModuleRemovedDuringADispatchIsSkippedWithItsLines) {
    // Added first, so it is called before 0x1F, which has been looked up by then but not yet
    // called. Had the removed module still run, its -7 would be the result instead of 1.
    const auto remover =
        std::make_shared<ActingModule>([this] { EXPECT_TRUE(orchestrator->removeModule(0x1F)); });
    ASSERT_TRUE(orchestrator->addModule(remover, 1, "class M1", {}));
    const auto removed = add(0x1F, {kCommand}, {{1000, -7}});
    // Drops the lines written while registering, so that the comparison sees the dispatch alone.
    bodies();
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(removed->calls(1000), 0);
    EXPECT_EQ(bodies(),
              (std::vector<std::string>{
                  "Modularity: Unknown module requested (ID 1f)\n",
                  "Modularity: Call module 1f failed: module object not exists (previously "
                  "removed?)\n"}));
}

TEST_F(OrchestratorTest, RegistrationSignalsFollowTheMaps) {
    std::vector<std::string> events;
    orchestrator->moduleAdded.connect([&events](unsigned id, const std::string& name) {
        events.push_back("added " + name + " " + std::to_string(id));
    });
    orchestrator->commandRegistered.connect([&events](eProcessGlCommands command, unsigned id) {
        events.push_back("registered " + std::to_string(command) + " " + std::to_string(id));
    });
    orchestrator->commandUnregistered.connect([&events](eProcessGlCommands command) {
        events.push_back("unregistered " + std::to_string(command));
    });
    orchestrator->moduleRemoved.connect(
        [&events](unsigned id) { events.push_back("removed " + std::to_string(id)); });
    // The command is listed twice and so is registered twice, but it is unregistered once. The
    // order is fixed too: a module is announced before its commands, and its removal is reported
    // after them.
    add(3, {kCommand, kCommand}, {});
    orchestrator->removeModule(3);
    EXPECT_EQ(events,
              (std::vector<std::string>{"added class M3 3", "registered 1000 3",
                                        "registered 1000 3", "unregistered 1000", "removed 3"}));
}

TEST_F(OrchestratorTest, GlobalCommandsAnswerZeroWithoutDispatch) {
    std::vector<unsigned> processed;
    orchestrator->commandProcessed.connect(
        [&processed](eProcessGlCommands command, eProcessCommandsResult) {
            processed.push_back(command);
        });
    // These are answered with 0 although no module is registered, and they raise no
    // commandProcessed. The plain command afterwards does raise it, even though nobody serves it
    // and the result is 1.
    for (const unsigned command : {200u, 201u, 202u, 203u, 207u, 204u})
        EXPECT_EQ(orchestrator->processgl(static_cast<eProcessGlCommands>(command), nullptr,
                                          nullptr, 0, nullptr),
                  0)
            << command;
    EXPECT_TRUE(processed.empty());
    EXPECT_EQ(orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(processed, (std::vector<unsigned>{1000}));
}

TEST_F(OrchestratorTest, GlobalCommandLines) {
    // A null pointer is written as two hex digits per byte, so the sixteen zeros below hold for
    // 8-byte pointers. On another size the build stops here instead of failing at the text.
    static_assert(sizeof(void*) == 8, "the pointer text below is 64-bit");
    // Setting the path function writes its own line ahead of the general one; the other two write
    // the general line alone.
    orchestrator->processgl(ePC_SetFilePathFunction, nullptr, nullptr, 0, nullptr);
    orchestrator->processgl(ePC_SetLogFunction, nullptr, nullptr, 0, nullptr);
    orchestrator->processgl(ePC_SetNotifyFunction, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(bodies(), (std::vector<std::string>{
                            "tarvikconfig: setPathFunc = 0000000000000000\n",
                            "ModuleOrchestrtator: Called global ePC_SetFilePathFunction\n",
                            "ModuleOrchestrtator: Called global ePC_SetLogFunction\n",
                            "ModuleOrchestrtator: Called global ePC_SetNotifyFunction\n"}));
}

TEST_F(OrchestratorTest, LogOffWritesItsLineThenNothing) {
    orchestrator->processgl(ePC_SetLogOFF, nullptr, nullptr, 0, nullptr);
    // An unserved command would normally log that it is not registered. That this line is missing
    // shows that logging is off.
    orchestrator->processgl(kCommand, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(bodies(),
              (std::vector<std::string>{"ModuleOrchestrtator: Called global ePC_SetLogOFF\n"}));
    EXPECT_FALSE(common::log::Logger::instance()->isEnabled());
}

TEST_F(OrchestratorTest, LogOnWritesItsLineAfterSwitchingOn) {
    // Starts from off. The line could not appear if it were written before the switch.
    common::log::Logger::instance()->setEnabled(false);
    orchestrator->processgl(ePC_SetLogON, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(bodies(),
              (std::vector<std::string>{"ModuleOrchestrtator: Called global ePC_SetLogON\n"}));
}

TEST_F(OrchestratorTest, LogSessionTwiceGivesOneCapturingWriter) {
    const auto logger = common::log::Logger::instance();
    orchestrator->processgl(ePC_SetLogSession, nullptr, nullptr, 0, nullptr);
    // Kept to compare with the writer found after the second 207, which must be the same object
    // and not a replacement.
    const auto first = logger->getWriter<common::log::BufferLog>();
    orchestrator->processgl(ePC_SetLogSession, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(logger->getWriter<common::log::BufferLog>(), first);
    EXPECT_TRUE(first->isCapturing());
    // Each 207's line was captured once: one writer, capturing from the first 207 on.
    const std::string line = "ModuleOrchestrtator: Called global ePC_SetLogSession\n";
    const std::string text = first->text();
    const auto firstLine = text.find(line);
    ASSERT_NE(firstLine, std::string::npos);
    // Starts behind the first match so as not to find it again. The third search must come up
    // empty, giving exactly two lines for two calls.
    const auto secondLine = text.find(line, firstLine + line.size());
    ASSERT_NE(secondLine, std::string::npos);
    EXPECT_EQ(text.find(line, secondLine + line.size()), std::string::npos);
}

// The dependent is added first and has the lower id, so registration order alone would start it
// first. "server end" before "dependent start" also shows that the dependent waits for its server
// to finish, not merely to begin.
TEST_F(OrchestratorTest, InitialisationRunsServerOfDependencyFirst) {
    modtest::Recorder recorder;
    const auto dependent = std::make_shared<modtest::RecordingModule>("dependent", recorder);
    const auto server = std::make_shared<modtest::RecordingModule>(
        "server", recorder, std::vector<eProcessGlCommands>{static_cast<eProcessGlCommands>(3001)});
    orchestrator->addModule(dependent, 1, "class Dependent",
                            {static_cast<eProcessGlCommands>(3001)});
    orchestrator->addModule(server, 2, "class Server", {});
    orchestrator->processgl(ePC_InitModules, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"server start", "server end",
                                                           "dependent start", "dependent end"}));
    // Both initialised: the next run finds nothing to do.
    orchestrator->processgl(ePC_InitModules, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(recorder.events().size(), 4u);
    EXPECT_TRUE(orchestrator->initializer().empty());
}

// The result 1 is what the failure left in the container, so it stays uninitialised. The log line
// has the same form as for a dispatched command, with 205 as the call number.
TEST_F(OrchestratorTest, ThrowingInitialisationIsRecordedAsFailure) {
    const unsigned id = orchestrator->registerModule<modtest::ThrowingModule>({});
    EXPECT_EQ(orchestrator->processgl(ePC_InitModules, nullptr, nullptr, 0, nullptr), 1);
    const auto container = orchestrator->getModuleContainer(id).lock();
    EXPECT_FALSE(container->initialized());
    EXPECT_EQ(container->initResult(), 1);
    EXPECT_TRUE(contains(
        bodies(), "Modularity: Exception on module 'class ThrowingModule' with call 205: boom\n"));
    // Still in the list: the next 205 tries again.
    EXPECT_EQ(orchestrator->initializer().entryIds(), (std::vector<unsigned>{id}));
}

// The module serves 3001 and also depends on it, the smallest possible cycle. Planning must log
// the cycle and still let the module be initialised once. The dispatch itself answers 1 because no
// module lists 205.
TEST_F(OrchestratorTest, DependencyCycleEndsPlanning) {
    const auto self = static_cast<eProcessGlCommands>(3001);
    const auto module = add(1, {self}, {{205, 0}}, {self});
    EXPECT_EQ(orchestrator->processgl(ePC_InitModules, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(module->calls(205), 1);
    bool cycleLogged = false;
    for (const std::string& line : bodies())
        cycleLogged =
            cycleLogged || line.rfind("Modularity: [initializerAsync] Dependency cycle", 0) == 0;
    EXPECT_TRUE(cycleLogged);
}

// A module that lists 205 could be reached twice by one command, through the initializer and
// through the dispatch. The container's cache keeps it at one call. For 206 the container turns
// the module's -3 into 0.
TEST_F(OrchestratorTest, ModuleListingInitialisationAnswersFromCache) {
    const auto module = add(1, {ePC_InitModules, ePC_ReleaseModules}, {{205, 0}, {206, -3}});
    EXPECT_EQ(orchestrator->processgl(ePC_InitModules, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(module->calls(205), 1);  // the initializer's call; the dispatch used the cache
    EXPECT_EQ(orchestrator->processgl(ePC_ReleaseModules, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(module->calls(206), 1);
}

}  // namespace
