// Load-time registration and unload order, through a test build of the library.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LoadedLibrary.h"

namespace {

using moduletest::LoadedLibrary;

// Loads a test build whose modules are registered at load, and checks how commands reach them,
// what happens to their exceptions and how they end at unload. Each test owns its LoadedLibrary,
// while the fixture captures the debugger output around it. That capture stays readable after the
// library is closed, which is how the modules' destructors are observed.
class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override { platform::debugOutput::startCapture(); }
    void TearDown() override { platform::debugOutput::stopCapture(); }
};

TEST_F(UnloadTest, RegisteredModulesServeTheirCommands) {
    LoadedLibrary library(PELLAW_TEST_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    EXPECT_TRUE(library.isCommandSupported(3001));
    EXPECT_TRUE(library.isCommandSupported(3002));
    EXPECT_TRUE(library.isCommandSupported(205));
    EXPECT_EQ(library.processgl(205, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(library.processgl(3001, nullptr, nullptr, 0, nullptr), 0);
    // The module's own negative result comes back unchanged.
    EXPECT_EQ(library.processgl(3002, nullptr, nullptr, 0, nullptr), -4);
}

TEST_F(UnloadTest, NothingThrownCrossesTheEntryPoint) {
    LoadedLibrary library(PELLAW_TEST_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    EXPECT_EQ(library.processgl(203, nullptr, nullptr, 0, nullptr), 0);
    platform::debugOutput::takeCaptured();
    // Command 3003 throws the int 42, which has no message to report; the host sees 1, as for a
    // command not handled.
    EXPECT_EQ(library.processgl(3003, nullptr, nullptr, 0, nullptr), 1);
    std::vector<std::string> errors;
    for (const std::string& piece : platform::debugOutput::takeCaptured()) {
        if (piece.find("Modularity: Exception in processgl") != std::string::npos)
            errors.push_back(piece.substr(piece.find("} ") + 2));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"Modularity: Exception in processgl with call "
                                                "3003: unknown exception\n"}));
}

// A standard exception out of a module: the module host's line names the module by its class
// name alone, and the call is not handled.
TEST_F(UnloadTest, ExceptionLineNamesTheModuleClass) {
    LoadedLibrary library(PELLAW_TEST_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    EXPECT_EQ(library.processgl(203, nullptr, nullptr, 0, nullptr), 0);
    platform::debugOutput::takeCaptured();
    // Command 3004 throws a std::runtime_error, whose text ends the expected line.
    EXPECT_EQ(library.processgl(3004, nullptr, nullptr, 0, nullptr), 1);
    std::vector<std::string> errors;
    for (const std::string& piece : platform::debugOutput::takeCaptured()) {
        if (piece.find("Exception on module") != std::string::npos)
            errors.push_back(piece.substr(piece.find("} ") + 2));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"Modularity: Exception on module 'class "
                                                "SecondModule' with call 3004: no such thing\n"}));
}

// A thread that decoded through the image library's commands, and is still alive, does not
// keep the library loaded once the host closes it.
TEST_F(UnloadTest, ThreadThatDecodedDoesNotKeepTheLibrary) {
    LoadedLibrary library(PELLAW_TEST_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    ASSERT_TRUE(library.isCommandSupported(3005));
    std::promise<int> decoded;
    std::future<int> result = decoded.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The thread answers, then waits on its own copy of the shared future. It has to be alive
    // during the close: one that had ended would hold no per-thread state that could keep the
    // library loaded.
    std::thread decoder([&, released] {
        decoded.set_value(library.processgl(3005, nullptr, nullptr, 0, nullptr));
        released.wait();
    });
    const bool answered = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the decode did not end within 60 s";
    // Without an answer the thread may still be running library code, so the library is not closed
    // here, and get() would block.
    if (answered) {
        EXPECT_EQ(result.get(), 0);
        library.close();
        EXPECT_FALSE(library.stillMapped()) << "the decoding thread keeps the library loaded";
    }
    // Reached on both paths, because the checks since the thread started are EXPECTs: an ASSERT
    // would return early and destroy a joinable std::thread, which terminates the process. The
    // join also comes before the library's destructor.
    release.set_value();
    decoder.join();
}

TEST_F(UnloadTest, ModulesEndInReverseOrderWithoutRelease) {
    LoadedLibrary library(PELLAW_TEST_LIBRARY);
    ASSERT_TRUE(library.loaded()) << dlerror();
    EXPECT_EQ(library.processgl(203, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(library.processgl(205, nullptr, nullptr, 0, nullptr), 0);
    // Discards output from the load and from commands 203 and 205, leaving only what the close
    // writes.
    platform::debugOutput::takeCaptured();
    library.close();
    EXPECT_FALSE(library.stillMapped());
    // Logging is on: every piece, log lines included, is listed; none is a release.
    std::vector<std::string> ends;
    for (const std::string& piece : platform::debugOutput::takeCaptured()) {
        // rfind with position 0 matches only at the start of the piece, so "206 first" would fail
        // here while a log line with 206 further in would not.
        EXPECT_EQ(piece.rfind("206", 0), std::string::npos) << piece;
        if (piece.rfind("destroyed", 0) == 0)
            ends.push_back(piece);
    }
    // The first module is registered before the second, so the second must end first. The codec
    // module writes nothing at its end and is not listed.
    EXPECT_EQ(ends, (std::vector<std::string>{"destroyed second\n", "destroyed first\n"}));
}

}  // namespace
