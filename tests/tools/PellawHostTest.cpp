// pellaw-host run as a process: exit status, output, and what it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scene/SimScene.h"
#include "tools/KilledGroup.h"
#include "tools/OrdinaryUser.h"
#include "tools/PlaceSetup.h"
#include "tools/TracedTool.h"

extern char** environ;

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tool's environment: this one without the variables that steer its output, plus extra
// ("NAME=..." replaces NAME, "!NAME" removes it). The sanitizer build's OpenMP runtime leaks a
// few bytes at unload; that is not the tool's.
std::vector<std::string> toolEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> replaced = {"TARVIK_LOG", "PELLAW_DEBUG_OUTPUT", "PELLAW_LIBRARY",
                                         "ASAN_OPTIONS"};
    for (const std::string& entry : extra)
        replaced.push_back(entry[0] == '!' ? entry.substr(1) : entry.substr(0, entry.find('=')));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (std::find(replaced.begin(), replaced.end(), name) == replaced.end())
            env.push_back(text);
    }
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (const std::string& entry : extra)
        if (entry[0] != '!')
            env.push_back(entry);
    return env;
}

// How the tool's process starts beyond its arguments and variables: in a current folder of its
// own, with standard streams closed (bit n for stream n), as an ordinary user (see OrdinaryUser.h;
// exit status 126 when that cannot be).
struct Start {
    std::string folder;
    int closed = 0;
    bool ordinaryUser = false;
};

class PellawHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/pellaw-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = new std::string(pattern);
        sim::scene::SceneSettings settings;
        settings.frameSize = cv::Size(640, 480);
        settings.kResolution = 0.13003175;
        settings.noiseSigma = 2.0f;
        sim::scene::SimScene scene(settings);
        scene.addDocument({sim::scene::kId1, cv::Point2f(330.0f, 250.0f), 8.0f});
        ASSERT_TRUE(cv::imwrite(file("card.png"), scene.render(sim::scene::Light::Infrared)));
        ASSERT_TRUE(cv::imwrite(file("dark.png"), scene.render(sim::scene::Light::Off)));
        ASSERT_TRUE(cv::imwrite(file("bright.png"), scene.render(sim::scene::Light::White)));
        const std::string card = readFile(file("card.png"));
        std::ofstream(file("cut.png"), std::ios::binary) << card.substr(0, 300);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return *dir_ + "/" + name; }

    static ToolRun run(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const Start& start = {}) {
        ToolRun result;
        const std::string outPath = file("stdout.txt");
        const std::string errPath = file("stderr.txt");
        std::vector<std::string> argv = {PELLAW_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argvPointers;
        for (std::string& arg : argv)
            argvPointers.push_back(arg.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> envp = toolEnvironment(env);
        std::vector<char*> envPointers;
        for (std::string& entry : envp)
            envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            if ((!start.folder.empty() && chdir(start.folder.c_str()) != 0) ||
                ((start.closed & 1) != 0 && close(0) != 0) ||
                ((start.closed & 2) != 0 && close(1) != 0) ||
                ((start.closed & 4) != 0 && close(2) != 0))
                _exit(127);
            if (start.ordinaryUser && !tools::testing::becomeOrdinaryUser())
                _exit(126);
            execve(argvPointers[0], argvPointers.data(), envPointers.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    static bool has(const std::string& text, const std::string& piece) {
        return text.find(piece) != std::string::npos;
    }

private:
    static std::string* dir_;
};

std::string* PellawHostTest::dir_ = nullptr;

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* outHas;  // "" when nothing is asked of the output
    const char* errHas;
    std::vector<std::string> env = {};
};

class PellawHostCommandTest : public PellawHostTest,
                              public ::testing::WithParamInterface<CommandCase> {};

TEST_P(PellawHostCommandTest, ExitStatusAndMessage) {
    const CommandCase& c = GetParam();
    const ToolRun result = run(c.args, c.env);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_TRUE(has(result.out, c.outHas)) << result.out;
    EXPECT_TRUE(has(result.err, c.errHas)) << result.err;
}

const CommandCase kCommandCases[] = {
    {"Success", {"cmd", "2100"}, 0, "processgl(2100) = 0\n", ""},
    {"NotHandled", {"cmd", "1000"}, 1, "processgl(1000) = 1\n", ""},
    {"FrameCommandWithoutFrame", {"cmd", "1405", "null"}, 1, "processgl(1405) = 1\n", ""},
    {"NumberForFrameRecord", {"cmd", "1405", "1"}, 2, "", "p1 of command 1405 is the address"},
    {"NumberForSettingsRecord", {"cmd", "1406", "0x1000", "{}"}, 2, "", "p1 of command 1406"},
    {"NumberPassedForUpdateMode",
     {"cmd", "2102", "0", "firmware.dfu"},
     1,
     "processgl(2102) = -10607\n",
     ""},
    {"Supported", {"supported", "1405"}, 0, "isCommandSupported(1405) = 1\n", ""},
    {"NotSupported", {"supported", "203"}, 1, "isCommandSupported(203) = 0\n", ""},
    {"NoArguments", {}, 2, "", "usage: pellaw-host"},
    {"NoCommandNumber", {"cmd"}, 2, "", "cmd takes N"},
    {"BadCommandNumber", {"cmd", "twelve"}, 2, "", "bad command number 'twelve'"},
    {"BadP3", {"cmd", "1000", "null", "", "x"}, 2, "", "bad p3 'x'"},
    {"TooManyArguments", {"cmd", "1000", "null", "", "0", "extra"}, 2, "", "cmd takes N"},
    {"UnknownSubcommand", {"frobnicate"}, 2, "", "unknown subcommand 'frobnicate'"},
    {"LibraryMissing",
     {"--lib", "/nonexistent/libPellaw.so", "cmd", "2100"},
     1,
     "",
     "/nonexistent/libPellaw.so"},
    {"UnknownBench", {"--bench", "fx9", "cmd", "2105"}, 2, "", "unknown bench 'fx9'"},
    {"BenchWithoutName", {"--bench"}, 2, "", "--bench needs a bench name"},
    {"BenchNameLeftOutBeforeTheSubcommand",
     {"--bench", "cmd", "2105"},
     2,
     "",
     "--bench needs a bench name"},
    {"BenchBesideDetect", {"--bench", "fx3", "detect", "x.png"}, 2, "", "--bench goes with cmd"},
    {"DetectWithoutImage", {"detect"}, 2, "", "detect needs at least one image"},
    // The tool's own options after the subcommand: their place, not a bad argument.
    {"LogAfterTheCommand",
     {"cmd", "1400", "--log"},
     2,
     "",
     "pellaw-host: --log is an option of pellaw-host itself and goes before the subcommand: "
     "pellaw-host --log cmd 1400\n"},
    {"LibAfterDetect",
     {"detect", "--lib", "/x/libPellaw.so", "frame.png"},
     2,
     "",
     "pellaw-host: --lib is an option of pellaw-host itself and goes before the subcommand: "
     "pellaw-host --lib /x/libPellaw.so detect frame.png\n"},
    {"UnwritableDebugOutputIsSaid",
     {"--log", "cmd", "2100"},
     0,
     "processgl(2100) = 0\n",
     "PELLAW_DEBUG_OUTPUT: /nonexistent-folder/pellaw.log cannot be written (No such file or "
     "directory); the log is lost\n",
     {"PELLAW_DEBUG_OUTPUT=/nonexistent-folder/pellaw.log"}},
    {"DetectOptionWithoutFile", {"detect", "--off"}, 2, "", "--off needs a file"},
    {"DetectUnreadableImage",
     {"detect", "/nonexistent/frame.png"},
     1,
     "",
     "cannot read image '/nonexistent/frame.png' (No such file or directory)"},
};

INSTANTIATE_TEST_SUITE_P(Commands, PellawHostCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An image detect cannot read: the tool's one line, with the system's or the codec library's
// words, and no line of a library underneath beside it.
struct UnreadableCase {
    const char* name;
    const char* image;  // in the test directory
    const char* cause;
};

class PellawHostUnreadableTest : public PellawHostTest,
                                 public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(PellawHostUnreadableTest, OneLineWithItsCause) {
    const std::string image = file(GetParam().image);
    const ToolRun result = run({"detect", "--ir", image});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "pellaw-host: cannot read image '" + image + "' (" + GetParam().cause + ")\n");
}

INSTANTIATE_TEST_SUITE_P(
    Images, PellawHostUnreadableTest,
    ::testing::Values(UnreadableCase{"Missing", "missing.png", "No such file or directory"},
                      UnreadableCase{"CutShort", "cut.png",
                                     "not an image the codecs read: libpng error: Read Error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The serial copy reaches the camera readers the host plugs through the platform library it
// shares with the loaded library, and writes to the simulated RFID reader beside them.
struct SerialCopyCase {
    const char* name;
    const char* bench;
    const char* text;   // the reply text of 2105; "" for none
    const char* after;  // the RFID reader's serial afterwards, least significant byte first
};

void PrintTo(const SerialCopyCase& c, std::ostream* os) {
    *os << c.name;
}

class PellawHostSerialCopyTest : public PellawHostTest,
                                 public ::testing::WithParamInterface<SerialCopyCase> {};

TEST_P(PellawHostSerialCopyTest, CopiesTheOneCameraReadersSerial) {
    const SerialCopyCase& c = GetParam();
    const ToolRun result = run({"--bench", c.bench, "cmd", "2105"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(has(result.out, "RFID reader serial before: 01 00 00 00\n")) << result.out;
    EXPECT_TRUE(has(result.out, "processgl(2101) = 0\n")) << result.out;
    const std::string copy = "processgl(2105) = 0\n" +
                             (*c.text ? "  text: " + std::string(c.text) + "\n" : std::string()) +
                             "RFID reader serial after:  " + c.after + "\n";
    EXPECT_TRUE(has(result.out, copy)) << result.out;
    EXPECT_TRUE(has(result.out, "processgl(2103) = 0\n")) << result.out;
}

const SerialCopyCase kSerialCopyCases[] = {
    {"DefaultBench", "fx3", "032D649F", "9F 64 2D 03"},
    {"EepromReader", "fx2", "067C118D", "8D 11 7C 06"},
    // Which of two readers is meant is unknown: nothing is written.
    {"TwoReaders", "two-fx3", "", "01 00 00 00"},
    {"NoReader", "none", "", "01 00 00 00"},
    // An older reader plugged beside it is not a camera reader: the one camera reader is meant.
    {"CameraReaderBesideAnOlderReader", "mixed", "032D649F", "9F 64 2D 03"},
    // An older reader alone is none.
    {"OlderReaderAlone", "older-video", "", "01 00 00 00"},
};

INSTANTIATE_TEST_SUITE_P(Benches, PellawHostSerialCopyTest, ::testing::ValuesIn(kSerialCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PellawHostTest, HelpListsTheBenches) {
    const ToolRun result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(has(result.out, "--bench NAME")) << result.out;
    EXPECT_TRUE(has(result.out, "\n  fx3  one FX3 reader")) << result.out;
    EXPECT_TRUE(has(result.out, "\n  two-fx3  ")) << result.out;
}

class PellawHostHelpTest : public PellawHostTest,
                           public ::testing::WithParamInterface<const char*> {};

// The library named does not exist: help must not need it.
TEST_P(PellawHostHelpTest, PrintsUsageWithoutLoadingTheLibrary) {
    const ToolRun result = run({GetParam()}, {"PELLAW_LIBRARY=/nonexistent/libPellaw.so"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("usage: pellaw-host", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Options, PellawHostHelpTest, ::testing::Values("--help", "-h"),
                         [](const auto& info) {
                             return std::string(info.param[1] == 'h' ? "Short" : "Long");
                         });

TEST_F(PellawHostTest, HelpAfterTheSubcommandToo) {
    const ToolRun result = run({"detect", "--help"}, {"PELLAW_LIBRARY=/nonexistent/libPellaw.so"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(has(result.out, "--ir FILE")) << result.out;
}

// Nothing follows the result: the updater's report at unload does not reach the output.
TEST_F(PellawHostTest, NothingAfterTheResult) {
    const ToolRun result = run({"cmd", "2100"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "processgl(2100) = 0\n");
}

TEST_F(PellawHostTest, StatusReportsNameTheirCode) {
    const ToolRun result = run({"cmd", "2101"});
    EXPECT_EQ(result.out.rfind("  status 3 (disconnected)\n", 0), 0u) << result.out;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  status ", 0) == 0) {
            EXPECT_TRUE(has(line, " (connected)") || has(line, " (disconnected)") ||
                        has(line, " (error): ") || has(line, " (progress): "))
                << line;
        }
    }
}

struct LogCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool logged;
    // A line logged only after the detection module's start, whose registry default would
    // switch a log that is merely on by default off again; "" when not asked for.
    const char* late = "";
};

class PellawHostLogTest : public PellawHostTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(PellawHostLogTest, LogReachesStandardOutputWhenOn) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
        if (arg.rfind("@", 0) == 0)
            arg = file(arg.substr(1));
    const ToolRun result = run(args, GetParam().env);
    EXPECT_EQ(has(result.out, "  log: "), GetParam().logged) << result.out;
    EXPECT_EQ(has(result.out, "Vidrasense.dll: Vidrasense::process start"), GetParam().logged)
        << result.out;
    if (*GetParam().late != '\0') {
        EXPECT_TRUE(has(result.out, GetParam().late)) << result.out;
    }
}

const LogCase kLogCases[] = {
    {"CommandOff", {"cmd", "1403"}, {}, false},
    {"CommandOption", {"--log", "cmd", "1403"}, {}, true},
    {"CommandVariable", {"cmd", "1403"}, {"TARVIK_LOG=1"}, true},
    {"DetectOff",
     {"detect", "--rounds", "3", "--ir", "@card.png", "--off", "@dark.png"},
     {},
     false},
    {"DetectOption",
     {"--log", "detect", "--rounds", "3", "--ir", "@card.png", "--off", "@dark.png"},
     {},
     true,
     "Vidrasense.dll: VideoDetectionThread: "},
};

INSTANTIATE_TEST_SUITE_P(Log, PellawHostLogTest, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PellawHostTest, LogGoesWhereTheDebugOutputVariableSays) {
    const std::string logFile = file("debug.log");
    const ToolRun result = run({"--log", "cmd", "1403"}, {"PELLAW_DEBUG_OUTPUT=" + logFile});
    EXPECT_FALSE(has(result.out, "  log: ")) << result.out;
    EXPECT_TRUE(has(readFile(logFile), "Vidrasense::process start"));
}

TEST_F(PellawHostTest, DetectFindsTheCardAtRest) {
    const ToolRun result =
        run({"detect", "--rounds", "2000", "--ir", file("card.png"), "--off", file("dark.png")});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(has(result.out, "frame " + file("card.png") + ": light 2 (ir), 640 x 480\n"))
        << result.out;
    EXPECT_TRUE(has(result.out, "frame " + file("dark.png") + ": light 0 (off), 640 x 480\n"));
    EXPECT_TRUE(has(result.out, "round 0: status 0 (not ready), needs light 2 (ir)\n"));
    EXPECT_TRUE(has(result.out, ": status 11 (ready), needs light")) << result.out;
    EXPECT_TRUE(has(result.out, "\nDocPos: corners (0.1")) << result.out;
    EXPECT_TRUE(has(result.out, ", docType 0\n")) << result.out;
    EXPECT_FALSE(has(result.out, ": 1405 ")) << "rounds are shown only with --verbose";
}

TEST_F(PellawHostTest, DetectVerboseShowsEveryRound) {
    const ToolRun result = run({"detect", "--verbose", "--rounds", "2", "--ir", file("card.png"),
                                "--off", file("dark.png")});
    EXPECT_TRUE(has(result.out, "round 0: 1405 " + file("card.png") + " (light 2 (ir)) = 0: {"))
        << result.out;
}

TEST_F(PellawHostTest, DetectSaysTheOffFrameIsMissing) {
    const ToolRun result =
        run({"detect", "--rounds", "2000", "--mode", "0", "--ir", file("card.png")});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_TRUE(has(result.err, "light 0 (off) and no file gives one: the off frame is missing"))
        << result.err;
}

// The light comes from the file name unless an option gives it.
TEST_F(PellawHostTest, DetectLightFromNameOrOption) {
    const std::string offByName = file("frame_off.png");
    std::filesystem::copy_file(file("dark.png"), offByName,
                               std::filesystem::copy_options::overwrite_existing);
    const ToolRun result =
        run({"detect", "--rounds", "1", offByName, file("card.png"), "--white", offByName});
    EXPECT_TRUE(has(result.out, "frame " + offByName + ": light 0 (off)")) << result.out;
    EXPECT_TRUE(has(result.out, "frame " + file("card.png") + ": light 2 (ir)")) << result.out;
    EXPECT_TRUE(has(result.out, "frame " + offByName + ": light 1 (white)")) << result.out;
}

// In mode 9 the detector asks for white frames only and never analyses; the first pass, begun
// before the mode was set, is answered without an ir frame.
TEST_F(PellawHostTest, DetectWhiteModeRunsWithoutIrFrame) {
    const ToolRun result =
        run({"detect", "--mode", "9", "--rounds", "100", "--white", file("bright.png")});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(has(result.out, "needs light 1 (white)")) << result.out;
    EXPECT_TRUE(has(result.out, "no document at rest after 100 rounds")) << result.out;
}

// What a Ctrl-C while a simulated world holds its folder leaves in the temporary folder once the
// tool and whatever it started are gone: the tool is stopped just after the world's folder is
// made, and is to end by the signal.
void expectNothingLeftByCtrlC(const std::vector<std::string>& args, const std::string& tmp) {
    std::filesystem::create_directory(tmp);
    // What the tool leaves running once it is gone comes to this process, to be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        std::vector<std::string> argv = {PELLAW_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        tools::testing::TracedTool tool(argv, toolEnvironment({"TMPDIR=" + tmp}));
        ASSERT_TRUE(tool.traced()) << "the tool could not be traced";
        ASSERT_TRUE(tool.signalAt(tools::testing::TracedTool::madeFolderUnder(tmp, "pellaw-world-"),
                                  SIGINT))
            << "the tool ended before its world was made";
        const int status = tool.reap();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    // Anything the tool started goes just after it: waits for that, with a bound against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << *std::filesystem::directory_iterator(tmp);
    std::filesystem::remove_all(tmp);
}

TEST_F(PellawHostTest, CtrlCDuringTheDemoLeavesNothingInTheTemporaryFolder) {
    expectNothingLeftByCtrlC({"demo"}, file("tmp"));
}

TEST_F(PellawHostTest, CtrlCDuringACommandOnABenchLeavesNothingInTheTemporaryFolder) {
    expectNothingLeftByCtrlC({"--bench", "fx3", "cmd", "2105"}, file("bench-tmp"));
}

// The whole process group killed while a bench's world holds its folder (its watcher goes
// too): the next run removes the folder that run left, and nothing else in the temporary
// folder: not a folder a running tool holds, nor the user's own of a like name.
TEST_F(PellawHostTest, TheNextRunRemovesTheFolderOfAKilledProcessGroup) {
    const std::string tmp = file("group-tmp");
    std::filesystem::create_directory(tmp);
    const std::set<std::string> kept = {"pellaw-host-Ab3dE9", "pellaw-host.pellaw-partial-Held01"};
    for (const std::string& name : kept) {
        std::filesystem::create_directory(tmp + "/" + name);
        ASSERT_TRUE(tools::testing::writtenAnHourAgo(tmp + "/" + name));
    }
    const int holder = open((tmp + "/pellaw-host.pellaw-partial-Held01").c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::set<std::string> left = tools::testing::leftByAKilledGroup(
        {PELLAW_HOST, "--bench", "fx3", "cmd", "2105"}, toolEnvironment({"TMPDIR=" + tmp}), tmp);
    ASSERT_EQ(left.size(), 1u) << "the killed group left no folder";
    // Killed a while ago.
    ASSERT_TRUE(tools::testing::writtenAnHourAgo(tmp + "/" + *left.begin()));

    const ToolRun result = run({"--bench", "fx3", "cmd", "2105"}, {"TMPDIR=" + tmp});
    close(holder);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, kept);
    std::filesystem::remove_all(tmp);
}

// A command that makes a simulated world, started with a temporary folder it cannot use or a
// standard stream closed.
struct StartCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> setup;  // the place, under the row's folder (see PlaceSetup.h)
    const char* tmpdir;              // under the row's folder
    int closed;                      // the standard streams closed, bit n for stream n
    const char* reason;              // why the temporary folder cannot be used; empty: it runs
    int exitCode = 0;                // when it runs
    std::vector<std::string> printed = {};     // pieces of what it prints, when it runs
    std::vector<std::string> notPrinted = {};  // what it must not say, after what the library
                                               // answered (an update it refused is not done)
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class PellawHostStartTest : public PellawHostTest,
                            public ::testing::WithParamInterface<StartCase> {};

// The tool says which temporary folder it could not use and why, and makes nothing anywhere;
// with a standard stream closed it runs as it would, and leaves nothing in its temporary
// folder. It never ends by a signal.
TEST_P(PellawHostStartTest, SaysWhyOrRunsAndWritesNowhereElse) {
    const StartCase& c = GetParam();
    const std::string dir = file("start-" + c.name);
    std::filesystem::create_directories(dir + "/here");
    std::optional<tools::testing::Place> place;
    place.emplace(dir).make(c.setup);
    ASSERT_EQ(place->error(), "");
    if (!place->cannotMake().empty())
        GTEST_SKIP() << place->cannotMake();
    const std::string tmp = dir + "/" + c.tmpdir;
    const std::map<std::string, std::string> before = tools::testing::treeOf(dir);
    const ToolRun result = run(c.args, {"TMPDIR=" + tmp}, {dir + "/here", c.closed, true});
    ASSERT_NE(result.exitCode, 126) << "the tool could not be run as an ordinary user";
    if (*c.reason != '\0') {
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.err, "pellaw-host: " + tmp +
                                  ": the temporary folder (TMPDIR) cannot be used (" + c.reason +
                                  ")\n");
    } else {
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        for (const std::string& piece : c.printed)
            EXPECT_TRUE(has(result.out, piece)) << piece << " not in:\n" << result.out;
        for (const std::string& piece : c.notPrinted)
            EXPECT_FALSE(has(result.out, piece)) << piece << " in:\n" << result.out;
    }
    EXPECT_EQ(tools::testing::treeOf(dir), before);
    place.reset();
    std::filesystem::remove_all(dir);
}

bool wholeTable() {
    const char* whole = std::getenv("PELLAW_TOOL_TABLE");
    return whole != nullptr && std::strcmp(whole, "all") == 0;
}

std::vector<StartCase> startCases() {
    std::vector<StartCase> cases;
    for (const auto& [command, args] :
         {std::pair<std::string, std::vector<std::string>>{"Demo", {"demo"}},
          {"Bench", {"--bench", "fx3", "cmd", "2105"}}}) {
        const StartCase starts[] = {
            {"TmpdirMissing", args, {}, "none", 0, "No such file or directory"},
            {"TmpdirAFile", args, {"file tmp"}, "tmp", 0, "Not a directory"},
            {"TmpdirUnwritable", args, {"folder tmp", "locked tmp"}, "tmp", 0, "Permission denied"},
            {"StdinClosed", args, {"folder tmp"}, "tmp", 1, ""},
            {"StdoutClosed", args, {"folder tmp"}, "tmp", 2, ""},
            {"StderrClosed", args, {"folder tmp"}, "tmp", 4, ""},
            {"AllStreamsClosed", args, {"folder tmp"}, "tmp", 7, ""},
        };
        for (const StartCase& start : starts) {
            // CI runs every temporary-folder row and the bench command with stdin or every
            // stream closed (a run that goes on with a stream closed costs seconds);
            // PELLAW_TOOL_TABLE=all runs every row.
            const bool sampled = start.closed == 0 ||
                                 (command == "Bench" && (start.closed == 1 || start.closed == 7));
            if (!sampled && !wholeTable())
                continue;
            cases.push_back(start);
            cases.back().name = command + start.name;
        }
    }
    // A temporary folder on a full disk: the simulated worlds cannot make their files, and the
    // demo says so and that it did not do what it shows, never that an update was made; the
    // bench's serial copy writes no file there and is done.
    cases.push_back({"DemoTmpdirFull",
                     {"demo"},
                     {"full tmp"},
                     "tmp",
                     0,
                     "",
                     1,
                     {"the simulated RFID reader cannot be set up: cannot write ",
                      "rf_22_9.dfu: No space left on device",
                      "the simulated driver's reader cannot be set up: cannot write ",
                      "the demonstration did not do every step it shows"},
                     {"equal to the file's image", "took the new file"}});
    // Room for the firmware file but not for its copy on the reader's drive: the update by DFU
    // is made, the one by the drive is refused, and the demo says so.
    cases.push_back({"DemoTmpdirRoomForTheFileOnly",
                     {"demo"},
                     {"tight tmp 48"},
                     "tmp",
                     0,
                     "",
                     1,
                     {"reader image: 24576 bytes, equal to the file's image",
                      "the library refused the update (result ",
                      "the demonstration did not do every step it shows"},
                     {"took the new file"}});
    cases.push_back({"BenchTmpdirFull",
                     {"--bench", "fx3", "cmd", "2105"},
                     {"full tmp"},
                     "tmp",
                     0,
                     "",
                     0,
                     {"processgl(2105) = 0", "RFID reader serial after:  9F 64 2D 03"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Starts, PellawHostStartTest, ::testing::ValuesIn(startCases()),
                         [](const auto& info) { return info.param.name; });

// A simulated bench is another machine: its world starts with no record of a cut update, but the
// records in the user's own registry store stay as they were.
TEST_F(PellawHostTest, ABenchLeavesTheUsersRegistryStoreAlone) {
    const std::string home = file("home");
    const std::string store = home + "/.local/state/pellaw/registry.json";
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    const std::string record =
        "{\n  \"HKEY_CURRENT_USER\": {\n    \"Software\\\\Tarvik\\\\RfUpdate\\\\00000001\": {\n"
        "      \"ReaderVersionBeforeUpdate\": \"23.1\"\n    }\n  }\n}\n";
    std::ofstream(store) << record;

    const ToolRun result =
        run({"--bench", "fx3", "cmd", "2100"},
            {"HOME=" + home, "!PELLAW_REGISTRY_STORE", "!PELLAW_REGISTRY_SEED", "!XDG_STATE_HOME"});

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(readFile(store), record);
}

}  // namespace
