// Planning and runs of the asynchronous initializer.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ModularityFixture.h"
#include "TestModules.h"
#include "modularity/AsyncInitializer.h"

namespace {

using common::modularity::AsyncInitializer;
using common::modularity::InitEntry;
using common::modularity::ModuleOrchestratorDebugger;
using common::modularity::internal::ModuleContainer;
using modtest::ModularityTest;

// Tests the asynchronous initializer in two halves. The plan tests call the static plan() on bare
// entries and compare the resulting ids and priorities in run order; the run tests start workers
// on real containers and look at what the modules saw. Jobs run on other threads, so a test waits
// with waitUntilStopped() or stop() before it reads final results. The run fixture keeps the
// containers alive, because an entry whose container is gone is expected to leave the list.
eProcessGlCommands command(unsigned number) {
    return static_cast<eProcessGlCommands>(number);
}

struct PlanEntry {
    unsigned id;
    std::vector<eProcessGlCommands> dependencies;
};

struct PlanCase {
    const char* name;
    std::vector<PlanEntry> entries;
    // A dependency names a command, not a module, so this map is what turns it into ids. A command
    // without a row has no server and raises nobody.
    std::map<unsigned, std::vector<unsigned>> servers;   // command -> ids serving it
    std::vector<std::pair<unsigned, unsigned>> planned;  // {id, priority}, in run order
};

class AsyncInitializerPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(AsyncInitializerPlanTest, OrdersByDependency) {
    std::list<InitEntry> entries;
    // The list order is the starting order that ties must keep, and the priorities start at 0. The
    // container member stays empty, as these plans get by on ids and dependencies.
    for (const PlanEntry& entry : GetParam().entries)
        entries.push_back(InitEntry{0, entry.id, {}, entry.dependencies});
    const auto& servers = GetParam().servers;
    // Uses find() because the map is const, and gives an empty list for a command that no module
    // serves.
    const AsyncInitializer::ModulesForCommand lookup = [&servers](eProcessGlCommands c) {
        const auto it = servers.find(c);
        return it != servers.end() ? it->second : std::vector<unsigned>{};
    };
    // Sorts the list in place and writes the priorities into its entries. The third argument holds
    // commands whose servers are raised although no entry depends on them; the 12100 case relies
    // on that.
    AsyncInitializer::plan(entries, lookup, {ePC_InitialCommand}, nullptr);
    std::vector<std::pair<unsigned, unsigned>> planned;
    for (const InitEntry& entry : entries)
        planned.emplace_back(entry.id, entry.priority);
    EXPECT_EQ(planned, GetParam().planned);
}

// A server ends one priority above its highest dependent, and equal priorities keep the list
// order. In ChainOfThree, 1 needs 3002 from 2, and 2 needs 3003 from 3, so 1 stays at 0, 2 gets 1,
// 3 gets 2 and the order is 3, 2, 1. In the shared case 3 gets 1, not 2, since two dependents at 0
// do not add up.
const PlanCase kPlanCases[] = {
    {"NoDependenciesKeepOrder", {{1, {}}, {2, {}}}, {}, {{1, 0}, {2, 0}}},
    {"ServerOfDependencyFirst", {{1, {command(3001)}}, {2, {}}}, {{3001, {2}}}, {{2, 1}, {1, 0}}},
    {"ChainOfThree",
     {{1, {command(3002)}}, {2, {command(3003)}}, {3, {}}},
     {{3002, {2}}, {3003, {3}}},
     {{3, 2}, {2, 1}, {1, 0}}},
    {"SharedServerAboveBothDependents",
     {{1, {command(3001)}}, {2, {command(3001)}}, {3, {}}},
     {{3001, {3}}},
     {{3, 1}, {1, 0}, {2, 0}}},
    {"InitialCommandServerAboveEarlierEntries",
     {{1, {}}, {2, {}}},
     {{12100, {2}}},
     {{2, 1}, {1, 0}}},
};

// The case name becomes part of the test name, so it must be unique in its table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Plan, AsyncInitializerPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Entry 1 needs 3002 from 2, and entry 2 needs 3001 from 1. The order of a cycle is left open: the
// test asks that plan() returns and loses no entry.
TEST(AsyncInitializerCycleTest, TwoModuleCycleEndsPlanning) {
    std::list<InitEntry> entries{InitEntry{0, 1, {}, {command(3002)}},
                                 InitEntry{0, 2, {}, {command(3001)}}};
    const AsyncInitializer::ModulesForCommand lookup = [](eProcessGlCommands c) {
        return std::vector<unsigned>{c == 3001 ? 1u : 2u};
    };
    AsyncInitializer::plan(entries, lookup, {}, nullptr);
    EXPECT_EQ(entries.size(), 2u);
}

class AsyncInitializerTest : public ModularityTest {
protected:
    std::shared_ptr<ModuleOrchestratorDebugger> debugger =
        std::make_shared<ModuleOrchestratorDebugger>(common::log::Logger::instance());
    // Owns the containers beyond the test body's local initializer and keeps them in the order of
    // add(), for checks after a run.
    std::vector<std::shared_ptr<ModuleContainer>> containers;

    // The lookup finds no servers and there are no initial commands, so nothing is reordered and
    // jobs start in the order they were added.
    std::unique_ptr<AsyncInitializer> makeInitializer(unsigned workers) {
        return std::make_unique<AsyncInitializer>(
            debugger, [](eProcessGlCommands) { return std::vector<unsigned>{}; },
            std::vector<eProcessGlCommands>{}, workers);
    }
    // Stores the container before handing it over, so that it still exists when the run reaches
    // its entry.
    void add(AsyncInitializer& initializer, unsigned id,
             std::shared_ptr<moduleprocessgl::IProcessFunction> module) {
        containers.push_back(std::make_shared<ModuleContainer>(
            std::move(module), "class M" + std::to_string(id), std::vector<eProcessGlCommands>{}));
        initializer.addEntry(id, containers.back());
    }
};

// Yields between start and end so that parallel jobs would interleave.
class SlowRecordingModule : public moduleprocessgl::IProcessFunction {
public:
    SlowRecordingModule(std::string name, modtest::Recorder& recorder)
        : IProcessFunction({}), name_(std::move(name)), recorder_(recorder) {}
    // Answers 0 to whatever it is asked, which the container takes as a successful initialisation.
    int process(unsigned, void*, const char*, int, void*) override {
        recorder_.add(name_ + " start");
        for (int i = 0; i < 100; ++i)
            std::this_thread::yield();
        recorder_.add(name_ + " end");
        return 0;
    }

private:
    std::string name_;
    // Borrowed: the recorder has to exist until the run has ended, which the wait in the test body
    // ensures.
    modtest::Recorder& recorder_;
};

TEST_F(AsyncInitializerTest, OneWorkerRunsJobsInTurn) {
    modtest::Recorder recorder;
    const auto initializer = makeInitializer(1);
    add(*initializer, 1, std::make_shared<SlowRecordingModule>("a", recorder));
    add(*initializer, 2, std::make_shared<SlowRecordingModule>("b", recorder));
    add(*initializer, 3, std::make_shared<SlowRecordingModule>("c", recorder));
    EXPECT_TRUE(initializer->start(nullptr, nullptr));
    initializer->waitUntilStopped();
    // With one worker a job's end must come before the next job's start. An overlap would show up
    // as two starts in a row.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"a start", "a end", "b start", "b end",
                                                           "c start", "c end"}));
    for (const auto& container : containers)
        EXPECT_TRUE(container->initialized());
}

TEST_F(AsyncInitializerTest, SecondStartDuringRunStartsNothing) {
    const auto initializer = makeInitializer(2);
    const auto module = std::make_shared<modtest::GatedModule>();
    add(*initializer, 1, module);
    EXPECT_TRUE(initializer->start(nullptr, nullptr));
    // Without this wait the job might not have begun yet. The gate then holds the run open until
    // release(), so the refused start() below is certain to fall inside a run.
    module->waitUntilEntered();
    EXPECT_TRUE(initializer->isRunning());
    EXPECT_FALSE(initializer->start(nullptr, nullptr));
    module->release();
    initializer->waitUntilStopped();
    EXPECT_EQ(module->initCalls(), 1);
    // The module failed, so it stays listed and a later run asks it again.
    EXPECT_TRUE(initializer->start(nullptr, nullptr));
    // The gate needs no second release(); the repeated run ends by itself.
    initializer->waitUntilStopped();
    EXPECT_EQ(module->initCalls(), 2);
}

class IntThrowingModule : public moduleprocessgl::IProcessFunction {
public:
    IntThrowingModule() : IProcessFunction({}) {}
    // An int is not a std::exception, so a handler for that type alone would let it through.
    int process(unsigned, void*, const char*, int, void*) override { throw 7; }
};

// Covers both kinds of exception. Either one leaves the result at 1, the value for a command not
// handled, and keeps the entry listed for a later run.
TEST_F(AsyncInitializerTest, ThrowingJobsAreRecordedAsFailures) {
    const auto initializer = makeInitializer(2);
    add(*initializer, 1, std::make_shared<modtest::ThrowingModule>());
    add(*initializer, 2, std::make_shared<IntThrowingModule>());
    EXPECT_TRUE(initializer->start(nullptr, nullptr));
    initializer->waitUntilStopped();
    for (const auto& container : containers) {
        EXPECT_FALSE(container->initialized());
        EXPECT_EQ(container->initResult(), 1);
    }
    EXPECT_EQ(initializer->entryIds(), (std::vector<unsigned>{1, 2}));
}

TEST_F(AsyncInitializerTest, InitialisedAndGoneModulesLeaveTheList) {
    const auto initializer = makeInitializer(2);
    const auto done = std::make_shared<modtest::ScriptedModule>(std::vector<eProcessGlCommands>{},
                                                                std::map<unsigned, int>{{205, 0}});
    add(*initializer, 1, done);
    // Marks the container as initialised without calling the module, so the zero calls of 205 at
    // the end show that the run passed it over.
    containers.back()->recordInit(0);
    {
        // The container's one owner in the test is this local, so it is gone when the block ends
        // while its entry remains.
        auto gone = std::make_shared<ModuleContainer>(
            std::make_shared<modtest::ScriptedModule>(std::vector<eProcessGlCommands>{}),
            "class Gone", std::vector<eProcessGlCommands>{});
        initializer->addEntry(2, gone);
    }
    initializer->addEntry(1, containers.back());  // a second entry for an id is refused
    // Both are still listed here: entries are cleared out by a run, not when they are added or
    // when their container dies.
    EXPECT_EQ(initializer->entryIds(), (std::vector<unsigned>{1, 2}));
    EXPECT_TRUE(initializer->start(nullptr, nullptr));
    initializer->waitUntilStopped();
    EXPECT_TRUE(initializer->empty());
    EXPECT_EQ(done->calls(205), 0);
}

TEST_F(AsyncInitializerTest, StopWaitsForTheRunInProgress) {
    const auto initializer = makeInitializer(1);
    const auto module = std::make_shared<modtest::GatedModule>();
    add(*initializer, 1, module);
    initializer->start(nullptr, nullptr);
    module->waitUntilEntered();
    // Released from another thread because stop() blocks until the held module returns. A release
    // placed after stop() on this thread would not be reached.
    std::thread releaser([&module] { module->release(); });
    initializer->stop();
    releaser.join();
    EXPECT_FALSE(initializer->isRunning());
    EXPECT_EQ(module->initCalls(), 1);
}

}  // namespace
