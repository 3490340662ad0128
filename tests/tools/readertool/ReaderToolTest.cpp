// readertool run as a process on its simulated benches: exit status and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The path the default bench's reader is plugged under.
const char* const kDefaultPath =
    "\\\\?\\usb#vid_3a8d&pid_e2a5#5&1a2b3c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}";

// The older readers' paths on their benches: their own driver's interface class.
const char* const kSwitchPath =
    "\\\\?\\usb#vid_3a8d&pid_c002#6&3d5e7f&0&1#{3c7a1d42-58e9-4b06-9f2d-a1c4e7b3d860}";
const char* const kGlassPath =
    "\\\\?\\usb#vid_3a8d&pid_c002#6&5f7091&0&1#{3c7a1d42-58e9-4b06-9f2d-a1c4e7b3d860}";
const char* const kVideoPath =
    "\\\\?\\usb#vid_3a8d&pid_c002#6&6081a2&0&1#{3c7a1d42-58e9-4b06-9f2d-a1c4e7b3d860}";

class ReaderToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/readertool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A full disk: every write fails with ENOSPC after the open succeeded.
        for (const char* name : {"/full.png", "/full.jpg"})
            std::filesystem::create_symlink("/dev/full", dir_ + name);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

public:
    // Who runs the tool: this process's user, the same user without privileges, or another
    // user (see OrdinaryUser.h).
    enum class User { ThisOne, Ordinary, Another };

protected:
    // The tool with args, its log off whatever this process's environment says, and the
    // variables of extraEnv_ ("NAME=VALUE"; "!NAME" removes NAME); in the current folder here_
    // when set, with the
    // standard streams of closed_ closed (bit n for stream n); as the user asked, exit status 126
    // when that cannot be; held to one of the processors this process may use when asked, 125 when
    // that cannot be.
    ToolRun run(const std::vector<std::string>& args, User user = User::ThisOne,
                bool onOneProcessor = false) {
        const std::string outPath = dir_ + "/stdout.txt";
        const std::string errPath = dir_ + "/stderr.txt";
        std::vector<std::string> argv = {READERTOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argvPointers;
        for (std::string& arg : argv)
            argvPointers.push_back(arg.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('='));
            const bool replaced =
                std::any_of(extraEnv_.begin(), extraEnv_.end(), [&name](const std::string& extra) {
                    return extra.rfind(name + "=", 0) == 0 || extra == "!" + name;
                });
            if (name != "TARVIK_LOG" && name != "PELLAW_DEBUG_OUTPUT" && !replaced)
                env.push_back(text);
        }
        for (const std::string& extra : extraEnv_)
            if (extra[0] != '!')
                env.push_back(extra);
        std::vector<char*> envPointers;
        for (std::string& entry : env)
            envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);

        ToolRun result;
        const pid_t child = fork();
        if (child == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            if ((!here_.empty() && chdir(here_.c_str()) != 0) ||
                ((closed_ & 1) != 0 && close(0) != 0) || ((closed_ & 2) != 0 && close(1) != 0) ||
                ((closed_ & 4) != 0 && close(2) != 0))
                _exit(127);
            if ((user == User::Ordinary && !tools::testing::becomeOrdinaryUser()) ||
                (user == User::Another && !tools::testing::becomeAnotherUser()))
                _exit(126);
            if (onOneProcessor && !holdToOneProcessor())
                _exit(125);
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

    std::string dir_;
    std::vector<std::string> extraEnv_;
    std::string here_;
    int closed_ = 0;

private:
    // The last processor of this process's set: every thread of the tool then takes turns on it.
    static bool holdToOneProcessor() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return false;
        int last = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed))
                last = cpu;
        }
        if (last < 0)
            return false;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
};

struct ToolCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> outHas;  // lines or pieces of lines, each expected somewhere
    std::vector<std::string> errHas;
};

void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderToolCaseTest : public ReaderToolTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ReaderToolCaseTest, ExitsAndPrintsAsExpected) {
    const ToolCase& c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg.rfind("@dir", 0) == 0)  // this test's own directory
            arg = dir_ + arg.substr(4);
    }
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& piece : c.outHas)
        EXPECT_NE(r.out.find(piece), std::string::npos) << "missing: " << piece << "\n" << r.out;
    for (const std::string& piece : c.errHas)
        EXPECT_NE(r.err.find(piece), std::string::npos) << "missing: " << piece << "\n" << r.err;
}

// Serials by hand: GUID bytes 8 and 9, the MT9T001's nibble 2 over byte 10's low nibble, and
// the month (November packs as 0x11).
const ToolCase kToolCases[] = {
    {"ListDefaultBench",
     {"list"},
     0,
     {"1 reader\n", std::string("[0] ") + kDefaultPath + "\n", "description: Camera reader",
      "serial: 0x032D649F (53306527), label \"T1-240314-017\"", "firmware: 0x3312",
      "lights: code 0x0003, controller version 0x2C10"},
     {}},
    {"ListTwoReaders",
     {"--bench", "two-fx3", "list"},
     0,
     {"2 readers\n", "serial: 0x032D649F", "serial: 0x11247A21 (287603233)"},
     {}},
    {"ListNoReader", {"--bench=none", "list"}, 1, {"no camera reader attached"}, {}},
    {"ParamsDeviceType", {"params", kDefaultPath, "4"}, 0, {" 4 device type: 1\n"}, {}},
    {"ParamsByListIndex",
     {"params", "0", "1", "18", "0x0A"},
     0,
     {" 1 identity: GUID {5A3C9E17-42B8-4D21-9F64-1D078B3EC255}, time 2024-03-14 10:21:05.000",
      "18 label serial: \"T1-240314-017\"", "10 installed lights: 0x0003"},
     {}},
    {"ParamsDefaultSet",
     {"params", kDefaultPath},
     0,
     {" 4 device type: 1\n", "15 device serial: 0x0000000000BC614E (12345678)",
      " 3 high-level settings time: failed (-21)"},
     {}},
    {"ParamsAskedForFails", {"params", kDefaultPath, "4", "17"}, 1, {"17 focus: failed (-1)"}, {}},
    {"ParamsNotAParameter", {"params", kDefaultPath, "7"}, 1, {" 7: not a device parameter"}, {}},
    {"ParamsNotAnId", {"params", kDefaultPath, "four"}, 2, {}, {"four is not a parameter id"}},
    {"ParamsWithoutPath", {"params"}, 2, {}, {"needs a reader path"}},
    {"ParamsUnpluggedPath",
     {"params", "\\\\?\\usb#vid_3a8d&pid_e2a5#5&1a2b3c&0&9#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}",
      "4"},
     1,
     {},
     {"could not open the reader\n",
      "readertool: no reader is plugged at this path on the bench (readertool list shows the "
      "bench's readers)\n"}},
    {"ParamsOfNoSuchPath",
     {"params", "/no/such/reader"},
     1,
     {},
     {"readertool: /no/such/reader: could not open the reader\nreadertool: no reader is plugged "
      "at this path on the bench (readertool list shows the bench's readers)\n"}},
    // The tool's own options after the command: the line as it should be.
    {"LogAfterTheCommand",
     {"watch", "0", "--no-video", "--log"},
     2,
     {},
     {"readertool: --log is an option of readertool itself and goes before the command: "
      "readertool --log watch 0 --no-video\n"}},
    {"BenchAfterTheCommand",
     {"list", "--bench", "mixed"},
     2,
     {},
     {"readertool: --bench is an option of readertool itself and goes before the command: "
      "readertool --bench mixed list\n"}},
    {"ParamsIndexBeyondList", {"params", "1", "4"}, 1, {}, {"the list has no reader 1"}},
    {"Help",
     {"--help"},
     0,
     {"list ",
      "params PATH [ID...]",
      "grab PATH --mode VM --light LM [--colour] OUT",
      "calibrate PATH [--modes VM,...] [--lights LM,...]",
      "demo DIR",
      "watch PATH [--seconds N] [--no-video] [--jpeg]",
      "fx3 ",
      "(default)",
      "two-fx3 ",
      "fx3-blank ",
      "fx2 ",
      "fx3-mt9f002 ",
      "fx3-mt9j003 ",
      "fx3-display ",
      "fx3-ar1820hs ",
      "fx3-ar1335 ",
      "fx3-ov5640 ",
      "none ",
      "* 4 device type",
      "firmware-load PATH FILE",
      "older-switch ",
      "older-target ",
      "older-glass ",
      "older-video ",
      "mixed "},
     {}},
    {"CalibrateWhiteAndInfraredByDefault",
     {"--bench", "fx3-blank", "calibrate", "0"},
     0,
     {"calibrating: 50% 100% done\n", "  mode 1 light 1: exposure ", "  mode 1 light 2: exposure "},
     {}},
    {"CalibrateBadLightList", {"calibrate", "0", "--lights", "1,x"}, 2, {}, {"1,x is not a list"}},
    {"CalibrateTooManyModes",
     {"calibrate", "0", "--modes", "1,2,3,4,5"},
     2,
     {},
     {"at most 4 modes"}},
    {"GrabWithoutCalibration",
     {"--bench", "fx3-blank", "grab", "0", "--mode", "1", "--light", "1", "never.png"},
     1,
     {},
     {"holds no calibration for video mode 1 and light 1; it holds none\n",
      "a calibrate command's result lasts for that command only", "grab (settings) failed (-1)"}},
    {"GrabAPairTheReaderLacksNamesThoseItHolds",
     {"grab", "0", "--mode", "15", "--light", "27", "never.png"},
     1,
     {},
     {"holds no calibration for video mode 15 and light 27; it holds mode 1 light 1, mode 1 "
      "light 2, mode 15 light 1, mode 15 light 2\n"}},
    {"GrabWithoutLight", {"grab", "0", "--mode", "1", "out.png"}, 2, {}, {"grab needs PATH"}},
    // Refused before anything is captured: nothing of the reader's start is shown.
    {"GrabUnknownFormat",
     {"grab", "0", "--mode", "1", "--light", "1", "frame.xyz"},
     2,
     {},
     {"readertool: frame.xyz: no image format for this extension (png, bmp, jpg, jpeg, tif, "
      "tiff, gif, jp2, j2k, j2c, jpt, webp, wsq)\n"}},
    // The ten-megapixel sensor has no mode 1: a calibration there measured another mode and
    // reported success, and the capture after it failed.
    {"CalibrateRefusesAModeTheSensorLacks",
     {"--bench", "fx3-mt9j003", "calibrate", "0"},
     2,
     {},
     {"the reader's sensor has no video mode 1; the modes it prefers: 28, 24, 25\n"}},
    // The older readers' empty glass follows the exposure: their calibration converges.
    {"CalibrateOlderSwitchReader",
     {"--bench", "older-switch", "calibrate", "0"},
     0,
     {"calibrating: 50% 100% done\n", "  mode 1 light 1: exposure ", "  mode 1 light 2: exposure "},
     {}},
    {"CalibrateOlderTargetReader",
     {"--bench", "older-target", "calibrate", "0"},
     0,
     {"calibrating: 50% 100% done\n", "  mode 1 light 1: exposure ", "  mode 1 light 2: exposure "},
     {}},
    {"CalibrateOlderGlassReader",
     {"--bench", "older-glass", "calibrate", "0"},
     0,
     {"calibrating: 50% 100% done\n", "  mode 1 light 1: exposure ", "  mode 1 light 2: exposure "},
     {}},
    // A mode the sensor lacks is refused alike, whichever command names it.
    {"GrabRefusesAModeTheSensorLacks",
     {"grab", "0", "--mode", "99", "--light", "1", "@dir/never.png"},
     2,
     {},
     {"the reader's sensor has no video mode 99"}},
    {"CalibrateRefusesAModeTheSensorLacksAsGrabDoes",
     {"calibrate", "0", "--modes", "99"},
     2,
     {},
     {"the reader's sensor has no video mode 99"}},
    {"BenchWithoutAName", {"--bench"}, 2, {}, {"readertool: --bench needs a bench name"}},
    {"BenchNameLeftOutBeforeTheCommand",
     {"--bench", "list"},
     2,
     {},
     {"readertool: --bench needs a bench name"}},
    {"BenchNameLeftOutBeforeAnOption",
     {"--bench", "--log", "list"},
     2,
     {},
     {"readertool: --bench needs a bench name"}},
    {"CalibrateRefusesLightOff",
     {"calibrate", "0", "--lights", "0"},
     2,
     {},
     {"the reader has no light 0 to calibrate under; its lights are 1, 2, 27, 39\n"}},
    {"CalibrateRefusesALightTheReaderLacks",
     {"calibrate", "0", "--lights", "1,99"},
     2,
     {},
     {"the reader has no light 99 to calibrate under"}},
    {"ListOlderReaderAtItsDriversPath",
     {"--bench", "older-switch", "list"},
     0,
     {"no camera reader attached\n", "1 older reader", std::string("[0] ") + kSwitchPath + "\n",
      "description: Older reader (document switch)", "serial: 0x052F36A8 (86980264)",
      "firmware: 0x0812"},
     {}},
    {"ListMixedBenchNumbersTheOlderReaderAfterTheCameraReader",
     {"--bench", "mixed", "list"},
     0,
     {"1 reader\n", std::string("[0] ") + kDefaultPath + "\n", "serial: 0x032D649F",
      "1 older reader", std::string("[1] ") + kVideoPath + "\n", "serial: 0x112D49B7"},
     {}},
    {"ParamsOfAnOlderReaderByIndex",
     {"--bench", "mixed", "params", "1", "4", "1"},
     0,
     {std::string(kVideoPath) + "\n", " 4 device type: 1\n",
      " 1 identity: GUID {58D017F4-0E6B-4A32-B749-2D8613CA5F0E}, time 2017-11-16 10:05:38.000"},
     {}},
    {"ParamsOfAnOlderReaderByPath",
     {"--bench", "older-glass", "params", kGlassPath, "4", "10"},
     0,
     {" 4 device type: 12\n", "10 installed lights: 0x0003"},
     {}},
    {"WatchOlderSwitch",
     {"--bench", "older-switch", "watch", "0"},
     0,
     {"presence sensor: lights-controller switch, timeline of 3 steps",
      "scene: document placed at (0.50, 0.50)", "callback kind 1: 1 (document present)",
      "scene: document removed", "callback kind 1: 0 (document absent)",
      "timeline: all 3 steps seen by the sensor"},
     {}},
    {"WatchOlderLiveVideoGivesThePosition",
     {"--bench", "older-video", "watch", kVideoPath},
     0,
     {"presence sensor: live video, timeline of 3 steps", "image 512 x 384 light 24",
      "callback kind 1: 1 (document present)", "document position (0.1",
      "callback kind 1: 0 (document absent)", "timeline: all 3 steps seen by the sensor"},
     {}},
    {"WatchOlderTargetWindow",
     {"--bench", "older-target", "watch", "0", "--no-video"},
     0,
     {"presence sensor: target window", "callback kind 1: 1 (document present)",
      "callback kind 1: 0 (document absent)", "timeline: all 3 steps seen by the sensor"},
     {}},
    {"WatchOlderTargetWindowReaderVideo",
     {"--bench", "older-target", "watch", "0"},
     0,
     {"presence sensor: live video", "scene: document placed at (0.50, 0.50)",
      "callback kind 1: 0 (document absent)", "timeline: all 3 steps seen by the sensor"},
     {}},
    {"WatchOlderGlassTarget",
     {"--bench", "older-glass", "watch", "0"},
     0,
     {"presence sensor: glass target", "callback kind 1: 1 (document present)",
      "callback kind 1: 0 (document absent)", "timeline: all 3 steps seen by the sensor"},
     {}},
    {"WatchTheOlderReaderOfTheMixedBench",
     {"--bench", "mixed", "watch", "1"},
     0,
     {std::string("watching ") + kVideoPath, "presence sensor: live video",
      "callback kind 1: 1 (document present)", "timeline: all 3 steps seen by the sensor"},
     {}},
    {"FirmwareLoadRefusesACameraReader",
     {"firmware-load", "0", "never.hex"},
     1,
     {},
     {"not an older reader"}},
    {"FirmwareLoadMissingFile",
     {"--bench", "older-switch", "firmware-load", "0", "/nonexistent/bridge.hex"},
     1,
     {},
     {"/nonexistent/bridge.hex cannot be opened: No such file or directory (-8)"}},
    {"FirmwareLoadOfADirectory",
     {"--bench", "older-switch", "firmware-load", "0", "/tmp"},
     1,
     {},
     {"/tmp cannot be opened: a directory, not a bridge program (-8)"}},
    {"FirmwareLoadUnderAPlainFile",
     {"--bench", "older-switch", "firmware-load", "0", "/dev/null/bridge.hex"},
     1,
     {},
     {"/dev/null/bridge.hex cannot be opened: Not a directory (-8)"}},
    {"FirmwareLoadOfANameTooLong",
     {"--bench", "older-switch", "firmware-load", "0", "/tmp/" + std::string(300, 'h')},
     1,
     {},
     {"/tmp/" + std::string(300, 'h') + " cannot be opened: File name too long (-8)"}},
    {"FirmwareLoadWithoutFile",
     {"--bench", "older-switch", "firmware-load", "0"},
     2,
     {},
     {"firmware-load needs PATH FILE"}},
    // The presence sensor while the bench's timeline plays: the switch sees the document come
    // and go; the video sensors also see the lid and hand over images and positions.
    {"WatchSwitchSensor",
     {"watch", "0", "--no-video"},
     0,
     {"presence sensor: switch, timeline of 6 steps", "scene: document placed at (0.42, 0.48)",
      "callback kind 1: 1 (document present)", "scene: document removed",
      "callback kind 1: 0 (document absent)",
      "timeline: all 6 steps played; the sensor saw 3 and cannot see the other 3 (document "
      "moved, reader opened, reader closed): a switch reports only whether a document is "
      "present\n"},
     {}},
    {"WatchSwitchSensorOfAReaderWithoutVideo",
     {"--bench", "fx3-mt9f002", "watch", "0"},
     0,
     {"presence sensor: switch, timeline of 6 steps",
      "the sensor saw 3 and cannot see the other 3 (document moved, reader opened, reader "
      "closed)"},
     {}},
    {"WatchAr1820hsVideo",
     {"--bench", "fx3-ar1820hs", "watch", "0"},
     0,
     {"presence sensor: live video", "callback kind 1: 1 (document present)",
      "callback kind 6: value 0, image 1224 x 920 light 24, status 1, position (",
      "scene: document moved to (0.58, 0.53)", "callback kind 1: 0 (document absent)",
      "callback kind 1: 6 (reader open)", "callback kind 1: 5 (reader closed)",
      "timeline: all 6 steps seen by the sensor"},
     {}},
    // Every reader with a live-video sensor holds the calibration that sensor restores.
    {"WatchDefaultBenchVideo",
     {"watch", "0"},
     0,
     {"presence sensor: live video", "callback kind 1: 1 (document present)",
      "callback kind 1: 6 (reader open)", "timeline: all 6 steps seen by the sensor"},
     {}},
    // The lid opens and closes on the readers whose live video restores other sensors' modes.
    {"WatchFx2BenchVideo",
     {"--bench", "fx2", "watch", "0"},
     0,
     {"presence sensor: live video", "callback kind 1: 6 (reader open)",
      "callback kind 1: 5 (reader closed)", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchMt9j003BenchVideo",
     {"--bench", "fx3-mt9j003", "watch", "0"},
     0,
     {"presence sensor: live video", "callback kind 1: 6 (reader open)",
      "callback kind 1: 5 (reader closed)", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchDisplayBenchVideo",
     {"--bench", "fx3-display", "watch", "0"},
     0,
     {"presence sensor: live video", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchMixedBenchCameraReaderVideo",
     {"--bench", "mixed", "watch", "0"},
     0,
     {"presence sensor: live video", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchSecondReaderVideo",
     {"--bench", "two-fx3", "watch", "1"},
     0,
     {"presence sensor: live video", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchAr1335Video",
     {"--bench", "fx3-ar1335", "watch", "0"},
     0,
     {"presence sensor: live video", "timeline: all 6 steps seen by the sensor"},
     {}},
    // Without the pair the live video restores, the watch says which one it is.
    {"WatchWithoutCalibrationNamesThePair",
     {"--bench", "fx3-blank", "watch", "0", "--seconds", "4"},
     1,
     {"timeline: 1 of 6 steps seen by the sensor"},
     {"the reader holds no calibration for video mode 15 and light 2, which its presence sensor "
      "restores"}},
    // The demo calibrates and captures in the modes and lights the reader's factory table has.
    {"DemoLiveVideoReaderInItsMode",
     {"--bench", "fx3-ar1820hs", "demo", "@dir"},
     0,
     {"== calibration of video mode 40 for white and video-infrared\n",
      "reader-mode40-white.png (1224 x 920)", "reader-mode40-video-infrared.png (1224 x 920)"},
     {}},
    {"DemoCoProcessorReaderInItsMode",
     {"--bench", "fx3-ar1335", "demo", "@dir"},
     0,
     {"== calibration of video mode 50 for white and video-infrared\n",
      "reader-mode50-video-infrared.png (2100 x 1560)"},
     {}},
    {"DemoOv5640ReaderInItsMode",
     {"--bench", "fx3-ov5640", "demo", "@dir"},
     0,
     {"== calibration of video mode 7 for white and video-infrared\n",
      "reader-mode7-video-infrared.png (2592 x 1944)"},
     {}},
    {"WatchOv5640Video",
     {"--bench", "fx3-ov5640", "watch", "0"},
     0,
     {"presence sensor: live video", "image 1296 x 968 light 24, status 1, position (",
      "callback kind 1: 0 (document absent)", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchEndsAfterItsSeconds",
     {"--bench", "fx3-ar1820hs", "watch", "0", "--seconds", "2"},
     1,
     {"scene: glass empty", "timeline: 1 of 6 steps seen by the sensor"},
     {}},
    {"WatchAr1335JpegFrames",
     {"--bench", "fx3-ar1335", "watch", "0", "--jpeg"},
     0,
     {"presence sensor: live video", "image 2100 x 1560 light 24, status 1, position (",
      "callback kind 1: 0 (document absent)", "timeline: all 6 steps seen by the sensor"},
     {}},
    {"WatchJpegFromACameraWithout",
     {"--bench", "fx3-ar1820hs", "watch", "0", "--jpeg"},
     1,
     {},
     {"the camera delivers no JPEG frames"}},
    {"WatchWithoutPath",
     {"watch"},
     2,
     {},
     {"watch needs PATH [--seconds N] [--no-video] [--jpeg]"}},
    {"WatchBadSeconds",
     {"watch", "0", "--seconds", "soon"},
     2,
     {},
     {"soon is not a number of seconds"}},
    {"UnknownBench", {"--bench", "fx9", "list"}, 2, {}, {"unknown bench fx9"}},
    {"UnknownCommand", {"scan"}, 2, {}, {"unknown command scan"}},
    {"UnknownOption", {"--fast", "list"}, 2, {}, {"unknown option --fast"}},
    {"NoCommand", {"--bench", "fx3"}, 2, {}, {"no command given"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, ReaderToolCaseTest, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new user's first captures on the live-video benches: factory settings for the video modes
// their sensors use, one frame per light written where asked.
struct GrabCase {
    const char* name;
    const char* bench;
    const char* mode;
    const char* light;
    const char* shown;
};

class ReaderToolGrabTest : public ReaderToolTest, public ::testing::WithParamInterface<GrabCase> {};

TEST_P(ReaderToolGrabTest, WritesTheFrameOfTheFactorySettings) {
    const GrabCase& c = GetParam();
    const std::string file = dir_ + "/frame.png";
    const ToolRun r =
        run({"--bench", c.bench, "grab", "0", "--mode", c.mode, "--light", c.light, file});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(file + ": " + c.shown), std::string::npos) << r.out;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

const GrabCase kGrabCases[] = {
    {"Ar1820hsInfrared", "fx3-ar1820hs", "40", "27", "1224 x 920 grey"},
    {"Ar1820hsWhite", "fx3-ar1820hs", "39", "1", "2448 x 1840 grey"},
    {"Ar1335White", "fx3-ar1335", "50", "1", "2100 x 1560 grey"},
    {"Ov5640Infrared", "fx3-ov5640", "7", "27", "2592 x 1944 grey"},
};
INSTANTIATE_TEST_SUITE_P(LiveVideoBenches, ReaderToolGrabTest, ::testing::ValuesIn(kGrabCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure names its cause, and what is found out before the work stops it before the work
// (nothing of it shows).
struct CauseCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> errHas;
    std::vector<std::string> outHas;
    std::vector<std::string> outLacks;
    std::vector<std::string> errLacks;
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderToolCauseTest : public ReaderToolTest,
                            public ::testing::WithParamInterface<CauseCase> {};

TEST_P(ReaderToolCauseTest, FailureNamesItsCause) {
    const CauseCase& c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg.rfind("@dir", 0) == 0)
            arg = dir_ + arg.substr(4);
    }
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    auto expand = [this](std::string text) {
        if (const std::size_t at = text.find("@dir"); at != std::string::npos)
            text.replace(at, 4, dir_);
        return text;
    };
    for (const std::string& piece : c.errHas)
        EXPECT_NE(r.err.find(expand(piece)), std::string::npos) << "missing: " << piece << "\n"
                                                                << r.err;
    for (const std::string& piece : c.outHas)
        EXPECT_NE(r.out.find(expand(piece)), std::string::npos) << "missing: " << piece << "\n"
                                                                << r.out;
    for (const std::string& piece : c.outLacks)
        EXPECT_EQ(r.out.find(piece), std::string::npos) << "unexpected: " << piece << "\n" << r.out;
    for (const std::string& piece : c.errLacks)
        EXPECT_EQ(r.err.find(piece), std::string::npos) << "unexpected: " << piece << "\n" << r.err;
    // What the tool did not make stays, failed writes through them included.
    for (const char* name : {"/full.png", "/full.jpg"}) {
        ASSERT_TRUE(std::filesystem::is_symlink(dir_ + name)) << name << " is a link no more";
        EXPECT_EQ(std::filesystem::read_symlink(dir_ + name), "/dev/full") << name;
    }
}

const CauseCase kCauseCases[] = {
    // The default reader holds mode 15 for white and infrared, which its live video restores;
    // its sensor's calibration measures mode 15 under the video infrared only.
    {"CalibrateOfPairsTheSensorPassesOverNamesThem",
     {"calibrate", "0", "--modes", "15"},
     1,
     {"readertool: calibration failed (-2)\n",
      "readertool: no pair was measured, so none could be saved: tried mode 15 light 1, mode 15 "
      "light 2; the MT9T001's calibration measures video mode 15 only under light 27 and passes "
      "over its other lights\n"},
     {"calibrating: 50% 100% stopped\n"},
     {},
     {"the library logged no error"}},
    {"CalibrateNotesThePairsPassedOver",
     {"calibrate", "0", "--modes", "1,15"},
     0,
     {},
     {"  mode 1 light 2: exposure ",
      "  passed over, not measured: mode 15 light 1, mode 15 light 2 (the MT9T001's calibration "
      "measures video mode 15 only under light 27"},
     {},
     {}},
    // The library's own line, as grab and calibrate show it.
    {"WatchShowsTheLibrarysErrorLine",
     {"--bench", "older-video", "watch", "0", "--no-video"},
     1,
     {"could not start the reader (-11)\n",
      "readertool: library log: ", "Could not callibrate sensor"},
     {},
     {"watching"},
     {"the library logged no error"}},
    // The readers calibrated for live video only: the demo says what it calibrates and why.
    {"DemoOnAReaderCalibratedForLiveVideoOnly",
     {"--bench", "fx2", "demo", "@dir"},
     0,
     {},
     {"== video mode 21, calibrated at the factory for white and infrared, is left out: the "
      "MT9P031's calibration measures video mode 21 only under light 27",
      "== the demo calibrates video mode 1 under white and infrared instead\n",
      "== calibration of video mode 1 for white and infrared\n", "@dir/reader-mode1-white.png"},
     {"calibration of video mode 21"},
     {"failed"}},
    {"DemoOnTheDisplayReaderCalibratedForLiveVideoOnly",
     {"--bench", "fx3-display", "demo", "@dir"},
     0,
     {},
     {"== video mode 15, calibrated at the factory for white and infrared, is left out: the "
      "MT9T001's calibration measures video mode 15 only under light 27",
      "@dir/reader-mode1-infrared.png"},
     {"calibration of video mode 15"},
     {"failed"}},
    // A write that fails after the check: the system's error of the write itself (a full disk).
    {"GrabOntoAFullDevice",
     {"grab", "0", "--mode", "1", "--light", "1", "@dir/full.png"},
     1,
     {"readertool: @dir/full.png: cannot be written (No space left on device)\n"},
     {},
     {" grey"},
     {"libpng", "result"}},
    {"GrabOntoAFullDeviceAsJpeg",
     {"grab", "0", "--mode", "1", "--light", "1", "@dir/full.jpg"},
     1,
     {"readertool: @dir/full.jpg: cannot be written (No space left on device)\n"},
     {},
     {" grey"},
     {"result"}},
    // The image library makes a missing folder before it saves: the check refuses none.
    {"GrabIntoAFolderNotMadeYet",
     {"grab", "0", "--mode", "1", "--light", "1", "@dir/new/deeper/frame.png"},
     0,
     {},
     {"@dir/new/deeper/frame.png: 2048 x 1536 grey\n"},
     {},
     {"cannot be written"}},
    // An output place that cannot be made is found out before the capture or calibration.
    {"GrabUnderAPlainFile",
     {"grab", "0", "--mode", "1", "--light", "1", "/dev/null/frame.png"},
     1,
     {"readertool: /dev/null/frame.png: cannot be written (Not a directory)\n"},
     {},
     {},
     {}},
    {"DemoUnderAPlainFile",
     {"demo", "/dev/null/demo"},
     1,
     {"readertool: /dev/null/demo: no images can be written there (Not a directory)\n"},
     {},
     {"calibrating", "== "},
     {}},
    // The demo makes its folder, as the library would at its first frame.
    {"DemoIntoAFolderNotMadeYet",
     {"--bench", "fx2", "demo", "@dir/new/deeper"},
     0,
     {},
     {"@dir/new/deeper/reader-mode1-white.png (2048 x 1536)\n",
      "@dir/new/deeper/reader-mode1-infrared.png (2048 x 1536)\n"},
     {},
     {"no images can be written"}},
};

INSTANTIATE_TEST_SUITE_P(Causes, ReaderToolCauseTest, ::testing::ValuesIn(kCauseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bench's clock moves only while every thread of the tool waits: however fast or busy the
// machine, a second watch sees the same frames at the same times as the first. The camera
// readers' video sensors call back with every frame; the older live-video sensor only on a
// change, and the tool plays its steps.
struct RepeatCase {
    const char* name;
    const char* bench;
    const char* reader;
    const char* allSeen;
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderToolRepeatTest : public ReaderToolTest,
                             public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ReaderToolRepeatTest, WatchPrintsTheSameLinesEveryRun) {
    const std::vector<std::string> args = {"--bench", GetParam().bench, "watch", GetParam().reader};
    const ToolRun first = run(args);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_NE(first.out.find(GetParam().allSeen), std::string::npos) << first.out;
    // The second run's threads share one processor, so they take turns where the first ran side
    // by side: a schedule as unlike the first as a busy machine makes, at no processor time of
    // its own.
    const ToolRun second = run(args, User::ThisOne, true);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
}

INSTANTIATE_TEST_SUITE_P(
    LiveVideoBenches, ReaderToolRepeatTest,
    ::testing::Values(
        RepeatCase{"Ar1820hs", "fx3-ar1820hs", "0", "timeline: all 6 steps seen by the sensor"},
        RepeatCase{"Fx2", "fx2", "0", "timeline: all 6 steps seen by the sensor"},
        RepeatCase{"OlderVideo", "older-video", "0", "timeline: all 3 steps seen by the sensor"},
        RepeatCase{"MixedOlderReader", "mixed", "1", "timeline: all 3 steps seen by the sensor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// One Intel HEX record with its checksum.
std::string hexRecord(std::uint16_t address, const std::vector<std::uint8_t>& data,
                      std::uint8_t type = 0) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                       static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    bytes.push_back(static_cast<std::uint8_t>(0x100 - sum));
    std::string text = ":";
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text + "\n";
}

std::vector<std::uint8_t> signature(const char* text) {
    std::vector<std::uint8_t> bytes(text, text + std::strlen(text));
    bytes.resize(16, 0);
    return bytes;
}

// The reader firmware's program as the bridge knows it: its signature at 0x0040.
const std::string kFirmwareProgram = hexRecord(0x0000, {0x02, 0x00, 0x80}) +
                                     hexRecord(0x0040, signature("PLW-RI-FIRMWARE")) +
                                     hexRecord(0x1000, {0x11, 0x22, 0x33, 0x44});
const std::string kEnd = hexRecord(0x0000, {}, 1);

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct HexCase {
    const char* name;
    std::string file;
    int exitCode;
    std::vector<std::string> outHas;
    std::vector<std::string> errHas;
};

void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareLoadTest : public ReaderToolTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(FirmwareLoadTest, LoadsTheBridgeOrSaysWhyNot) {
    const HexCase& c = GetParam();
    const std::string file = dir_ + "/bridge.hex";
    std::ofstream(file, std::ios::binary) << c.file;

    const ToolRun r = run({"--bench", "older-switch", "firmware-load", "0", file});

    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& piece : c.outHas)
        EXPECT_NE(r.out.find(piece), std::string::npos) << "missing: " << piece << "\n" << r.out;
    for (const std::string& piece : c.errHas)
        EXPECT_NE(r.err.find(piece), std::string::npos) << "missing: " << piece << "\n" << r.err;
}

const char* const kRefused = "is not a bridge program";
const char* const kHalted = "the bridge is left halted";

const HexCase kHexCases[] = {
    {"ReaderFirmwareRunsAndAnswers",
     kFirmwareProgram + kEnd,
     0,
     {"3 records, 23 bytes loaded into the bridge of", "firmware version 8.18"},
     {}},
    {"LowerCaseDigitsLoadTheSame",
     lowerCase(kFirmwareProgram + kEnd),
     0,
     {"3 records, 23 bytes loaded", "firmware version 8.18"},
     {}},
    {"ScratchRamTopLoads",
     kFirmwareProgram + hexRecord(0xE1FF, {0x5A}) + kEnd,
     0,
     {"4 records, 24 bytes loaded"},
     {}},
    {"AnotherProgramRunsButDoesNotAnswer",
     hexRecord(0x0040, signature("SOME-OTHER-CODE")) + kEnd,
     0,
     {"1 records, 16 bytes loaded", "does not answer the reader's commands (-4)"},
     {}},
    {"WithoutEndRecordLoadsWithANote",
     kFirmwareProgram,
     0,
     {"3 records, 23 bytes loaded", "no end record", "firmware version 8.18"},
     {}},
    // A damaged file's message names the line and what is wrong there, and only that.
    {"LineCutShort",
     kFirmwareProgram.substr(0, kFirmwareProgram.size() - 9),
     1,
     {},
     {kRefused, "(-2)", kHalted, "bridge.hex:3: fewer data digits than the record's length"}},
    {"WrongChecksum",
     hexRecord(0x0000, {0x02, 0x00, 0x80}).substr(0, 15) + "00\n" + kEnd,
     1,
     {},
     {kRefused, "(-2)", kHalted, "bridge.hex:1: the checksum does not hold\n"}},
    {"NotHexDigits",
     kFirmwareProgram + ":03000000020G80FB\n" + kEnd,
     1,
     {},
     {kRefused, "(-2)",
      "bridge.hex:4: fewer data digits than the record's length, or a "
      "character that is no hex digit\n"}},
    {"PastProgramRam",
     hexRecord(0x3FFF, {0x01, 0x02}) + kEnd,
     1,
     {},
     {kRefused, "(-2)", "bridge.hex:1: data outside the bridge RAM"}},
    {"NotAHexFile",
     "firmware image\n",
     1,
     {},
     {kRefused, "(-2)", "bridge.hex:1: the text does not start with a record"}},
    {"EmptyFile", "", 1, {}, {"is empty (-5)"}},
};

INSTANTIATE_TEST_SUITE_P(Files, FirmwareLoadTest, ::testing::ValuesIn(kHexCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST_F(ReaderToolTest, DemoOnTheMixedBenchShowsBothFamiliesAndWritesTheirFrames) {
    const ToolRun r = run({"--bench", "mixed", "demo", dir_});

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string expected[] = {
        "1 reader\n",
        "1 older reader",
        "connect 0, copy 0: serial \"032D649F\"",
        "== an older reader, opened at its own driver's path\n" + std::string(kVideoPath) + "\n",
        "device type 1, sensor chip 0x1621",
    };
    for (const std::string& piece : expected)
        EXPECT_NE(r.out.find(piece), std::string::npos) << "missing: " << piece << "\n" << r.out;
    for (const char* file : {"reader-mode1-white.png", "reader-mode1-infrared.png",
                             "older-mode1-white.png", "older-mode1-infrared.png"})
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + file)) << file;
}

}  // namespace

namespace {

TEST_F(ReaderToolTest, GrabOnAnOlderBenchWritesWhiteInfraredAndUnlitFrames) {
    for (const char* light : {"1", "2", "0"}) {
        const std::string out = dir_ + "/older-" + light + ".png";
        const ToolRun r =
            run({"--bench", "older-video", "grab", "0", "--mode", "15", "--light", light, out});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(out + ": 512 x 384 grey"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::exists(out)) << out;
    }
}

}  // namespace

namespace {

std::set<std::string> namesUnder(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(entry.path().string().substr(dir.size()));
    return names;
}

// Names that are not UTF-8 name the files the tool writes, byte for byte, and no other.
struct ByteNameCase {
    const char* name;
    std::vector<std::string> args;  // "@dir" leads a path in the test directory
    std::set<std::string> written;  // what the test directory holds afterwards
};

void PrintTo(const ByteNameCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderToolByteNameTest : public ReaderToolTest,
                               public ::testing::WithParamInterface<ByteNameCase> {};

TEST_P(ReaderToolByteNameTest, WritesUnderTheGivenBytes) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        if (arg.rfind("@dir", 0) == 0)
            arg = dir_ + arg.substr(4);
    }
    const std::set<std::string> before = namesUnder(dir_);
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::set<std::string> after = namesUnder(dir_);
    for (const std::string& name : before)
        after.erase(name);
    after.erase("/stdout.txt");
    after.erase("/stderr.txt");
    EXPECT_EQ(after, GetParam().written);
}

const ByteNameCase kByteNameCases[] = {
    {"GrabIntoALatin1Name",
     {"grab", "0", "--mode", "1", "--light", "1", "@dir/caf\xe9.png"},
     {"/caf\xe9.png"}},
    {"GrabIntoAFolderOfStrayBytes",
     {"grab", "0", "--mode", "1", "--light", "1", "@dir/\xff\xfe/\xed\xa0\x80.jpg"},
     {"/\xff\xfe", "/\xff\xfe/\xed\xa0\x80.jpg"}},
    {"DemoIntoALatin1Folder",
     {"--bench", "fx2", "demo", "@dir/d\xe9mo"},
     {"/d\xe9mo", "/d\xe9mo/reader-mode1-white.png", "/d\xe9mo/reader-mode1-infrared.png"}},
};

INSTANTIATE_TEST_SUITE_P(Names, ReaderToolByteNameTest, ::testing::ValuesIn(kByteNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder the demo cannot use is refused without leaving the folders it made on the way.
TEST_F(ReaderToolTest, DemoRefusedForANameTooLongLeavesNoFolder) {
    const std::string out = dir_ + "/d/" + std::string(300, 'n');
    const ToolRun r = run({"--bench", "fx2", "demo", out});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(out + ": no images can be written there (File name too long)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/d"));
}

// A grab whose write is cut short half way, by a file-size limit that fails the write or by
// the signal that ends the tool there: the frame written before stays, and nothing else is left.
TEST_F(ReaderToolTest, GrabCutShortLeavesTheOldFrame) {
    const std::string out = dir_ + "/frame.png";
    ASSERT_EQ(run({"grab", "0", "--mode", "1", "--light", "1", out}).exitCode, 0);
    const std::string old = readFile(out);
    // The infrared frame, written whole elsewhere: the limit cuts both files part way.
    ASSERT_EQ(run({"grab", "0", "--mode", "1", "--light", "2", dir_ + "/whole.png"}).exitCode, 0);
    const std::size_t smaller = std::min(old.size(), readFile(dir_ + "/whole.png").size());
    ASSERT_GT(smaller, 20000u);
    const std::set<std::string> before = namesUnder(dir_);
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "the tool ended by the signal" : "the write failed");
        // The limit and the signal's disposition pass to the tool; this process writes nothing
        // large meanwhile.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        const rlimit limit{smaller / 2, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
        const auto disposition = std::signal(SIGXFSZ, ended ? SIG_DFL : SIG_IGN);
        const ToolRun r = run({"grab", "0", "--mode", "1", "--light", "2", out});
        std::signal(SIGXFSZ, disposition);
        setrlimit(RLIMIT_FSIZE, &saved);
        if (ended) {
            EXPECT_EQ(r.exitCode, 128 + SIGXFSZ) << r.out << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(out + ": cannot be written (File too large)"), std::string::npos)
                << r.err;
        }
        EXPECT_EQ(readFile(out), old);
        std::set<std::string> after = namesUnder(dir_);
        after.erase("/stdout.txt");
        after.erase("/stderr.txt");
        std::set<std::string> expected = before;
        expected.erase("/stdout.txt");
        expected.erase("/stderr.txt");
        EXPECT_EQ(after, expected);
    }
}

}  // namespace

namespace {

// A PNG's width and height, from its header; zero when the bytes are no PNG.
std::pair<unsigned, unsigned> pngSize(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {0, 0};
    const auto at = [&bytes](std::size_t offset) {
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

// A place to write to (see PlaceSetup.h), who writes there, and what the grab does.
struct GrabPlaceCase {
    const char* name;
    std::vector<std::string> setup;
    const char* output;
    const char* reason;   // the system's words for a refusal; empty when the frame is written
    const char* frameAt;  // where the frame lands, when it is written
    ReaderToolTest::User user = ReaderToolTest::User::Ordinary;
    const char* frameOwner = "";  // "UID:GID MODE" the frame is to have; empty: not asked
};

void PrintTo(const GrabPlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderToolGrabPlaceTest : public ReaderToolTest,
                                public ::testing::WithParamInterface<GrabPlaceCase> {
protected:
    void TearDown() override {
        place_.reset();
        ReaderToolTest::TearDown();
    }
    std::optional<tools::testing::Place> place_;
};

// What is under the test directory but the tool's own output files.
std::map<std::string, std::string> placeTree(const std::string& dir) {
    std::map<std::string, std::string> tree = tools::testing::treeOf(dir);
    tree.erase("/stdout.txt");
    tree.erase("/stderr.txt");
    return tree;
}

// grab through links, into a folder the user may not add to, in a folder that lets only a
// file's owner replace it, beside the user's hidden files, onto a full disk: the frame lands
// whole where a plain write would put it, or the refusal says why and the old file stays whole;
// nothing else changes, in the folder or the current folder, and the user's links stay links.
TEST_P(ReaderToolGrabPlaceTest, WritesWhereAPlainWriteWouldOrSaysWhyNot) {
    const GrabPlaceCase& c = GetParam();
    if (c.user != User::Ordinary && geteuid() != 0)
        GTEST_SKIP() << "only the superuser runs the tool as another user or with privileges";
    if (c.user == User::Another) {
        if (const std::string why = tools::testing::whyAnotherUserCannotRun({READERTOOL, "list"});
            !why.empty())
            GTEST_SKIP() << why;
    }
    // Another user finds its way to the places, and may write in its current folder.
    chmod(dir_.c_str(), 0755);
    here_ = dir_ + "/here";
    std::filesystem::create_directory(here_);
    chmod(here_.c_str(), 0777);
    const std::map<std::string, std::string> links = place_.emplace(dir_).make(c.setup);
    ASSERT_EQ(place_->error(), "");
    if (!place_->cannotMake().empty())
        GTEST_SKIP() << place_->cannotMake();
    const std::map<std::string, std::string> before = placeTree(dir_);
    const std::string output = dir_ + "/" + c.output;
    const ToolRun r = run({"grab", "0", "--mode", "1", "--light", "1", output}, c.user);
    ASSERT_NE(r.exitCode, 126) << "the tool could not be run as the row's user";
    for (const auto& [link, target] : links) {
        ASSERT_TRUE(std::filesystem::is_symlink(link)) << link << " is a link no more";
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), target) << link;
    }
    std::map<std::string, std::string> after = placeTree(dir_);
    if (*c.reason != '\0') {
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "readertool: " + output + ": cannot be written (" + c.reason + ")\n");
        EXPECT_EQ(after, before);
        return;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, output + ": 2048 x 1536 grey\n");
    const std::string frame = dir_ + "/" + c.frameAt;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(frame)));
    EXPECT_EQ(pngSize(readFile(frame)), (std::pair<unsigned, unsigned>{2048, 1536}));
    if (*c.frameOwner != '\0') {
        struct stat st {};
        ASSERT_EQ(stat(frame.c_str(), &st), 0);
        std::ostringstream owner;
        owner << st.st_uid << ":" << st.st_gid << " 0" << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(owner.str(), c.frameOwner);
    }
    after.erase("/" + std::string(c.frameAt));
    std::map<std::string, std::string> expected = before;
    expected.erase("/" + std::string(c.frameAt));
    EXPECT_EQ(after, expected);
}

const GrabPlaceCase kGrabPlaceCases[] = {
    {"DanglingLink", {"folder sub", "link out.png sub/new.png"}, "out.png", "", "sub/new.png"},
    {"DanglingLinkIntoNoFolder",
     {"link out.png none/new.png"},
     "out.png",
     "No such file or directory",
     ""},
    {"WritableFileInALockedFolder",
     {"folder locked", "file locked/out.png", "locked locked"},
     "locked/out.png",
     "",
     "locked/out.png"},
    {"NewFileInALockedFolder",
     {"folder locked", "locked locked"},
     "locked/new.png",
     "Permission denied",
     ""},
    // The frame is made whole first and its room reserved: none is left.
    {"FullDiskInALockedFolder",
     {"full locked", "file locked/out.png", "locked locked"},
     "locked/out.png",
     "No space left on device",
     ""},
    // A copy-on-write file system with room for a quarter of the frame, over a larger file.
    {"CopyOnWriteInALockedFolder",
     {"cow locked 1024", "bigfile locked/out.png 4096", "locked locked"},
     "locked/out.png",
     "No space left on device",
     ""},
    {"UsersHiddenLookalikes",
     {"file out.png", "hidden .out.png.backup", "hidden .out.png.240101", "hidden .out.png.before",
      "hidden .out.png.Ab3dE9"},
     "out.png",
     "",
     "out.png"},
    {"StickyGroupFolderAsAnotherUser",
     {"folder s", "file s/out.png", "owner s 0:100", "owner s/out.png 0:100", "mode s 1775",
      "mode s/out.png 0664"},
     "s/out.png",
     "",
     "s/out.png",
     ReaderToolTest::User::Another,
     "0:100 0664"},
    {"SuperuserReplacesAUsersFile",
     {"file out.png", "owner out.png 65534:100", "mode out.png 0640"},
     "out.png",
     "",
     "out.png",
     ReaderToolTest::User::ThisOne,
     "65534:100 0640"},
};

INSTANTIATE_TEST_SUITE_P(Places, ReaderToolGrabPlaceTest, ::testing::ValuesIn(kGrabPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How the demo is started: a temporary folder it cannot use, or a standard stream closed.
struct DemoStartCase {
    const char* name;
    std::vector<std::string> setup;  // the place (see PlaceSetup.h)
    const char* tmpdir;              // under the test directory
    int closed;                      // the standard streams closed, bit n for stream n
    const char* reason;              // why the temporary folder cannot be used; empty: it runs
};

void PrintTo(const DemoStartCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderToolDemoStartTest : public ReaderToolTest,
                                public ::testing::WithParamInterface<DemoStartCase> {
protected:
    void TearDown() override {
        place_.reset();
        ReaderToolTest::TearDown();
    }
    std::optional<tools::testing::Place> place_;
};

// The demo says which temporary folder it could not use and why, and makes nothing anywhere;
// with a standard stream closed it runs as it would, and leaves nothing in its temporary
// folder. It never ends by a signal.
TEST_P(ReaderToolDemoStartTest, SaysWhyOrRunsAndWritesNowhereElse) {
    const DemoStartCase& c = GetParam();
    here_ = dir_ + "/here";
    std::filesystem::create_directory(here_);
    place_.emplace(dir_).make(c.setup);
    ASSERT_EQ(place_->error(), "");
    if (!place_->cannotMake().empty())
        GTEST_SKIP() << place_->cannotMake();
    const std::string tmp = dir_ + "/" + c.tmpdir;
    extraEnv_ = {"TMPDIR=" + tmp};
    closed_ = c.closed;
    const std::map<std::string, std::string> before = placeTree(dir_);
    const std::string demo = dir_ + "/demo";
    const ToolRun r = run({"--bench", "fx3", "demo", demo}, User::Ordinary);
    ASSERT_NE(r.exitCode, 126) << "the tool could not be run as an ordinary user";
    if (*c.reason != '\0') {
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "readertool: " + tmp + ": the temporary folder (TMPDIR) cannot be used (" +
                             c.reason + ")\n");
        EXPECT_EQ(placeTree(dir_), before);
        return;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if ((c.closed & 2) == 0)
        EXPECT_NE(r.out.find("connect 0, copy 0: serial \"032D649F\""), std::string::npos) << r.out;
    std::map<std::string, std::string> after = placeTree(dir_);
    for (const char* made :
         {"/demo", "/demo/reader-mode1-white.png", "/demo/reader-mode1-infrared.png"})
        EXPECT_EQ(after.erase(made), 1u) << made;
    EXPECT_EQ(after, before);
}

const DemoStartCase kDemoStartCases[] = {
    {"TmpdirMissing", {}, "none", 0, "No such file or directory"},
    {"TmpdirAFile", {"file tmp"}, "tmp", 0, "Not a directory"},
    {"TmpdirUnwritable", {"folder tmp", "locked tmp"}, "tmp", 0, "Permission denied"},
    // A full disk: the demo's world writes no file there, and the demo is done.
    {"TmpdirFull", {"full tmp"}, "tmp", 0, ""},
    {"StdinClosed", {"folder tmp"}, "tmp", 1, ""},
    {"StdoutClosed", {"folder tmp"}, "tmp", 2, ""},
    {"StderrClosed", {"folder tmp"}, "tmp", 4, ""},
    {"AllStreamsClosed", {"folder tmp"}, "tmp", 7, ""},
};

// CI runs the temporary-folder rows and stdin closed (a demo that goes on with a stream closed
// costs seconds); PELLAW_TOOL_TABLE=all runs every row.
std::vector<DemoStartCase> demoStartCases() {
    const char* whole = std::getenv("PELLAW_TOOL_TABLE");
    std::vector<DemoStartCase> cases;
    for (const DemoStartCase& c : kDemoStartCases) {
        if ((whole != nullptr && std::strcmp(whole, "all") == 0) || c.closed <= 1)
            cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Starts, ReaderToolDemoStartTest, ::testing::ValuesIn(demoStartCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while the demo's simulated world (the RFID reader's) holds its folder: nothing of the
// run is left in the temporary folder once the tool is gone, and the tool ends by the signal.
TEST_F(ReaderToolTest, CtrlCWhileTheDemosWorldIsThereLeavesNothingInTheTemporaryFolder) {
    const std::string tmp = dir_ + "/tmp";
    std::filesystem::create_directory(tmp);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("TMPDIR=", 0) != 0)
            env.emplace_back(*entry);
    }
    env.push_back("TMPDIR=" + tmp);
    // What the tool leaves running once it is gone comes to this process, to be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        tools::testing::TracedTool tool({READERTOOL, "--bench", "fx3", "demo", dir_ + "/demo"},
                                        env);
        ASSERT_TRUE(tool.traced()) << "the tool could not be traced";
        ASSERT_TRUE(tool.signalAt(tools::testing::TracedTool::madeFolderUnder(tmp, "pellaw-world-"),
                                  SIGINT))
            << "the demo ended before its world was made";
        const int status = tool.reap();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    // Anything the tool started goes just after it: waits for that, with a bound against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << *std::filesystem::directory_iterator(tmp);
}

// The whole process group killed while the demo's world holds its folder (its watcher goes
// too): the next run removes the folder that run left, and nothing else in the temporary
// folder: not a folder a running tool holds, nor the user's own of a like name.
TEST_F(ReaderToolTest, TheNextRunRemovesTheFolderOfAKilledProcessGroup) {
    const std::string tmp = dir_ + "/tmp";
    std::filesystem::create_directory(tmp);
    const std::set<std::string> kept = {"readertool-Ab3dE9", "readertool.pellaw-partial-Held01"};
    for (const std::string& name : kept) {
        std::filesystem::create_directory(tmp + "/" + name);
        ASSERT_TRUE(tools::testing::writtenAnHourAgo(tmp + "/" + name));
    }
    const int holder = open((tmp + "/readertool.pellaw-partial-Held01").c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("TMPDIR=", 0) != 0)
            env.emplace_back(*entry);
    }
    env.push_back("TMPDIR=" + tmp);
    const std::set<std::string> left = tools::testing::leftByAKilledGroup(
        {READERTOOL, "--bench", "fx3", "demo", dir_ + "/killed"}, env, tmp);
    ASSERT_EQ(left.size(), 1u) << "the killed group left no folder";
    // Killed a while ago.
    ASSERT_TRUE(tools::testing::writtenAnHourAgo(tmp + "/" + *left.begin()));

    extraEnv_ = {"TMPDIR=" + tmp};
    const ToolRun r = run({"--bench", "fx3", "demo", dir_ + "/demo"});
    close(holder);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, kept);
}

// A bench is a simulated machine: its registry is not the user's, and no command of the tool
// makes or touches the user's registry store (the demo's serial copy included).
TEST_F(ReaderToolTest, ABenchLeavesTheUsersRegistryAlone) {
    const std::string home = dir_ + "/home";
    std::filesystem::create_directory(home);
    extraEnv_ = {"HOME=" + home, "!PELLAW_REGISTRY_STORE", "!PELLAW_REGISTRY_SEED",
                 "!XDG_STATE_HOME"};
    const ToolRun r = run({"--bench", "fx3", "demo", dir_ + "/demo"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(home)) << *std::filesystem::directory_iterator(home);
}

}  // namespace
