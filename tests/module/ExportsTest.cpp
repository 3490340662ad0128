// The library's exports, reached through dlopen like a host does.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "LoadedLibrary.h"

namespace {

using moduletest::LoadedLibrary;

// Drives the library through its three entry points and compares return values and the debugger
// output with exact expectations. The fixture captures output first, loads the library, switches
// logging on with command 203 and empties the capture, so each test sees only what its own calls
// wrote. bodies() takes the captured lines and strips their prefixes; taking them empties the
// capture, so a second call returns only newer lines.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::debugOutput::startCapture();
        ASSERT_TRUE(library.loaded()) << dlerror();
        // Logging on, so that a missing line means the call wrote none.
        ASSERT_EQ(library.processgl(203, nullptr, nullptr, 0, nullptr), 0);
        platform::debugOutput::takeCaptured();
    }
    void TearDown() override {
        // The library goes while capture is still on; the member's destructor then finds a null
        // handle and does nothing.
        library.close();
        platform::debugOutput::stopCapture();
    }
    static std::vector<std::string> bodies() {
        std::vector<std::string> result;
        for (const std::string& line : platform::debugOutput::takeCaptured()) {
            const auto brace = line.find("} ");
            // Cuts after the first "} ", two characters long, so the expectations need not know
            // the prefix; a line without one is kept whole.
            result.push_back(brace == std::string::npos ? line : line.substr(brace + 2));
        }
        return result;
    }
    LoadedLibrary library{PELLAW_LIBRARY};
};

struct CommandCase {
    const char* name;
    unsigned command;
    std::vector<std::string> lines;
};

class ExportsCommandTest : public ExportsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ExportsCommandTest, AnswersNotHandled) {
    const char* text = nullptr;
    // Here 1 means not handled, and the output pointer must stay as it was.
    EXPECT_EQ(library.processgl(GetParam().command, nullptr, nullptr, 0, &text), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(bodies(), GetParam().lines);
}

// The rows probe both edges of a silent range: 12201 to 12299 write nothing, while 12200 and 12300
// fall just outside and are logged like any unregistered command.
const CommandCase kCommandCases[] = {
    {"ReservedFirst", 12201, {}},
    {"ReservedMiddle", 12250, {}},
    {"ReservedLast", 12299, {}},
    {"BelowReserved", 12200, {"Modularity: Command 12200 not registered from any known modules\n"}},
    {"AboveReserved", 12300, {"Modularity: Command 12300 not registered from any known modules\n"}},
    {"Unlisted", 1000, {"Modularity: Command 1000 not registered from any known modules\n"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, ExportsCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// processgl answers 203, 204 and 207 with 0, yet the query reports them unsupported. Asking also
// writes no line, although logging is on.
TEST_F(ExportsTest, GlobalCommandsAreNotSupportedModuleCommands) {
    for (const int command : {200, 203, 204, 207, 12250, 1000})
        EXPECT_FALSE(library.isCommandSupported(command)) << command;
    EXPECT_TRUE(bodies().empty());
}

TEST_F(ExportsTest, FilePathFunctionLogsNullPointer) {
    // Eight bytes print as the sixteen zeros expected below.
    static_assert(sizeof(void*) == 8, "the pointer text below is 64-bit");
    EXPECT_EQ(library.processgl(202, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(bodies(), (std::vector<std::string>{
                            "tarvikconfig: setPathFunc = 0000000000000000\n",
                            "ModuleOrchestrtator: Called global ePC_SetFilePathFunction\n"}));
}

// Command 204 still logs its own call. Command 1000 would normally add a "not registered" line, so
// its absence shows that logging is off; 207 still returns 0 without a line.
TEST_F(ExportsTest, LogOffWritesItsLineThenNothing) {
    EXPECT_EQ(library.processgl(204, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(library.processgl(1000, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(library.processgl(207, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(bodies(),
              (std::vector<std::string>{"ModuleOrchestrtator: Called global ePC_SetLogOFF\n"}));
}

// Only its address matters to the test below.
void STDCALL ignoreStatus(const void*, int, const char*) {}

TEST_F(ExportsTest, SetStatusCallbackReturnsThePointerStored) {
    EXPECT_EQ(library.setStatusCallback(&ignoreStatus), &ignoreStatus);
    EXPECT_EQ(library.setStatusCallback(nullptr), nullptr);
}

TEST_F(ExportsTest, ExportsExactlyTheThreeEntryPoints) {
    // The quotes keep a path with spaces as one shell argument.
    const std::string command = std::string("nm -D --defined-only '") + PELLAW_LIBRARY + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // nm puts the symbol name last, so the text after the last space is the name. With no
        // space, rfind gives npos and adding 1 wraps to 0, which keeps the whole line.
        names.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(pclose(pipe), 0);
    // Comparing whole sets fails on an extra export as well as on a missing one.
    EXPECT_EQ(names,
              (std::set<std::string>{"SetStatusCallback", "isCommandSupported", "processgl"}));
}

TEST_F(ExportsTest, UnloadsOnClose) {
    library.close();
    EXPECT_FALSE(library.stillMapped());
}

}  // namespace
