// imgtool's answers to an output it cannot write, to inputs it cannot read, and to an option
// value out of range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ImgTool.h"
#include "tools/ChildProcess.h"
#include "tools/OrdinaryUser.h"
#include "tools/PlaceSetup.h"
#include "tools/TracedTool.h"

namespace {

struct ToolRun {
    int rc;
    std::string out;
    std::string err;
};

ToolRun runTool(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int rc = imgtool::run(args, out, err);
    return {rc, out.str(), err.str()};
}

class ImgToolOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/imgtool-output-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A size every encoder takes with its default settings.
        ASSERT_TRUE(
            cv::imwrite((dir_ / "in.png").string(), cv::Mat(64, 64, CV_8UC1, cv::Scalar(90))));
        std::ofstream(dir_ / "not-an-image.png") << "not an image";
        std::ofstream(dir_ / "plain-file") << "a file, not a folder";
        std::filesystem::create_directories(dir_ / "folder.png");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

struct UnwritableCase {
    const char* name;
    const char* output;  // under the test directory
    const char* reason;  // the system's words
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

class ImgToolUnwritableTest : public ImgToolOutputTest,
                              public ::testing::WithParamInterface<UnwritableCase> {};

// Found out before the input is read: an input that cannot even be decoded gets the same answer.
TEST_P(ImgToolUnwritableTest, NamesTheSystemsReasonBeforeReadingTheInput) {
    const std::string output = (dir_ / GetParam().output).string();
    for (const char* input : {"in.png", "not-an-image.png"}) {
        const ToolRun run = runTool({"convert", (dir_ / input).string(), output});
        EXPECT_EQ(run.rc, 1) << input;
        EXPECT_EQ(run.err,
                  "imgtool: " + output + ": cannot be written (" + GetParam().reason + ")\n")
            << input;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, ImgToolUnwritableTest,
    ::testing::Values(UnwritableCase{"UnderAPlainFile", "plain-file/out.png", "Not a directory"},
                      UnwritableCase{"UnderAPlainFileDeeper", "plain-file/new/out.png",
                                     "Not a directory"},
                      UnwritableCase{"AFolder", "folder.png", "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The image library makes a missing folder, with its parents, before it saves: the check before
// the work refuses none.
TEST_F(ImgToolOutputTest, WritesIntoAFolderThatDoesNotExistYet) {
    const std::filesystem::path output = dir_ / "new" / "deeper" / "out.png";
    const ToolRun run = runTool({"convert", (dir_ / "in.png").string(), output.string()});
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_GT(std::filesystem::file_size(output), 0u);
}

// How the tool's process starts beyond its arguments: in a current folder of its own, with
// variables set ("NAME=VALUE") or a standard stream closed.
struct ProcessStart {
    std::string folder;
    std::vector<std::string> env;
    int closed = -1;
};

// How long a run of the tool is waited for before it is taken for one that hangs: a guard, never
// a measure (the tool's own longest wait, for another writer's lock, is about 5 s).
constexpr std::chrono::seconds kHangGuard{120};

// imgtool as a user runs it: its exit status and everything it prints on standard error, so
// that no line of a library underneath shows beside its own. A run still going at the hang
// guard is killed, its status tools::testing::kStillRunning.
ToolRun runProcess(const std::vector<std::string>& args, const std::filesystem::path& dir,
                   void (*inChild)() = nullptr, const ProcessStart& start = {}) {
    const std::string errPath = (dir / "stderr.txt").string();
    std::vector<std::string> argv = {IMGTOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = tools::testing::runChild(
        argv,
        [&] {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || dup2(err, 2) < 0)
                _exit(127);
            for (const std::string& entry : start.env)
                putenv(const_cast<char*>(entry.c_str()));
            if ((!start.folder.empty() && chdir(start.folder.c_str()) != 0) ||
                (start.closed >= 0 && close(start.closed) != 0))
                _exit(127);
            if (inChild != nullptr)
                inChild();
        },
        kHangGuard);
    ToolRun result{rc, "", ""};
    if (rc == tools::testing::kNotRun)
        return result;
    result.err = tools::testing::contentOf(errPath);
    std::filesystem::remove(errPath);
    return result;
}

struct MessageCase {
    const char* name;
    std::vector<std::string> args;  // "@dir" stands for the test directory
    int rc;
    std::string err;  // the whole of standard error
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class ImgToolMessageTest : public ImgToolOutputTest,
                           public ::testing::WithParamInterface<MessageCase> {
protected:
    void SetUp() override {
        ImgToolOutputTest::SetUp();
        // A full disk: every write fails with ENOSPC after the open succeeded.
        for (const char* ext : {"png", "jpg", "bmp", "tif", "gif", "jp2", "webp", "wsq"})
            std::filesystem::create_symlink("/dev/full", dir_ / (std::string("full.") + ext));
        cv::Mat noise(256, 256, CV_8UC3);
        cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
        std::vector<unsigned char> png;
        ASSERT_TRUE(cv::imencode(".png", noise, png));
        std::ofstream(dir_ / "cut.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), 300);
        std::ofstream(dir_ / "empty.png");
    }
};

TEST_P(ImgToolMessageTest, NamesTheCauseAndNothingElse) {
    const auto expand = [this](std::string text) {
        for (std::size_t at; (at = text.find("@dir")) != std::string::npos;)
            text.replace(at, 4, dir_.string());
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(expand(arg));
    const ToolRun run = runProcess(args, dir_);
    EXPECT_EQ(run.rc, GetParam().rc);
    EXPECT_EQ(run.err, expand(GetParam().err));
    // The links to the full device stay, failed writes through them included.
    for (const char* ext : {"png", "jpg", "bmp", "tif", "gif", "jp2", "webp", "wsq"}) {
        const std::filesystem::path link = dir_ / (std::string("full.") + ext);
        ASSERT_TRUE(std::filesystem::is_symlink(link)) << link << " is a link no more";
        EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/full") << link;
    }
}

MessageCase fullDevice(const char* ext) {
    const std::string out = std::string("@dir/full.") + ext;
    return {ext,
            {"convert", "@dir/in.png", out},
            1,
            "imgtool: " + out + ": cannot be written (No space left on device)\n"};
}

const char* const kNoCodec =
    "no codec here recognises its data as an image (BMP, JPEG, PNG, TIFF, GIF, WSQ, JPEG 2000, "
    "WebP)\n";

INSTANTIATE_TEST_SUITE_P(FullDevice, ImgToolMessageTest,
                         ::testing::Values(fullDevice("png"), fullDevice("jpg"), fullDevice("bmp"),
                                           fullDevice("tif"), fullDevice("gif"), fullDevice("jp2"),
                                           fullDevice("webp"), fullDevice("wsq")),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Inputs, ImgToolMessageTest,
    ::testing::Values(
        MessageCase{"InfoOfAMissingFile",
                    {"info", "@dir/missing.png"},
                    1,
                    "imgtool: @dir/missing.png: cannot be read (No such file or directory)\n"},
        MessageCase{"ConvertOfAMissingFile",
                    {"convert", "@dir/missing.png", "@dir/out.bmp"},
                    1,
                    "imgtool: @dir/missing.png: cannot be read (No such file or directory)\n"},
        MessageCase{"InfoOfAnEmptyFile",
                    {"info", "@dir/empty.png"},
                    1,
                    "imgtool: @dir/empty.png: cannot be read (the file is empty)\n"},
        MessageCase{"ConvertOfACutPng",
                    {"convert", "@dir/cut.png", "@dir/out.bmp"},
                    1,
                    "imgtool: @dir/cut.png: cannot be decoded (4): the image data is damaged or "
                    "cut short (libpng error: PNG Read Error)\n"},
        MessageCase{
            "ConvertOfNoImage",
            {"convert", "@dir/not-an-image.png", "@dir/out.bmp"},
            1,
            std::string("imgtool: @dir/not-an-image.png: cannot be decoded (1): ") + kNoCodec},
        MessageCase{"ConvertToAnUnknownExtension",
                    {"convert", "@dir/in.png", "@dir/out.xyz"},
                    2,
                    "imgtool: @dir/out.xyz: no image format for this extension (png, bmp, jpg, "
                    "jpeg, tif, tiff, gif, jp2, j2k, j2c, jpt, webp, wsq)\n"},
        MessageCase{
            "InfoOfNoImage",
            {"info", "@dir/not-an-image.png"},
            1,
            std::string("imgtool: @dir/not-an-image.png: not a readable image (8): ") + kNoCodec}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImgToolOutputTest, AQualityOutOfRangeNamesTheRange) {
    for (const char* quality : {"500", "0", "high"}) {
        const ToolRun run = runTool({"convert", (dir_ / "in.png").string(),
                                     (dir_ / "out.jpg").string(), "--quality", quality});
        EXPECT_EQ(run.rc, 2) << quality;
        EXPECT_EQ(run.err,
                  std::string("imgtool: --quality takes a whole number from 1 to 100, not '") +
                      quality + "'\n");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.jpg"));
    }
    EXPECT_EQ(runTool({"convert", (dir_ / "in.png").string(), (dir_ / "out.jpg").string(),
                       "--quality", "100"})
                  .rc,
              0);
}

using tools::testing::contentOf;
using tools::testing::treeOf;

std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

const char* const kFormats[] = {"png", "jpg", "bmp", "tif", "gif", "jp2", "webp", "wsq"};

// The file-size limit a cut-short run is started with; the signal that limit sends is either
// ignored (the write fails) or left to end the tool part way, as Ctrl-C would.
rlim_t g_sizeLimit = 0;

void limitFileSize() {
    const rlimit size{g_sizeLimit, g_sizeLimit};
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_FSIZE, &size);
    setrlimit(RLIMIT_CORE, &noCore);
}

void limitFileSizeFailingTheWrite() {
    limitFileSize();
    signal(SIGXFSZ, SIG_IGN);
}

void limitFileSizeEndingTheTool() {
    limitFileSize();
    signal(SIGXFSZ, SIG_DFL);
}

enum class Cut { WriteFails, ToolEnds };

class ImgToolCutShortTest : public ImgToolOutputTest,
                            public ::testing::WithParamInterface<std::tuple<const char*, Cut>> {};

// A write cut short half way, in every format: the file that was there stays as it was, and
// nothing else is left beside it (no part of the new image under any name).
TEST_P(ImgToolCutShortTest, LeavesTheOldFileAndNothingElse) {
    const auto [ext, cut] = GetParam();
    cv::Mat noise(256, 256, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    ASSERT_TRUE(cv::imwrite((dir_ / "noise.png").string(), noise));
    const std::filesystem::path whole = dir_ / (std::string("whole.") + ext);
    ASSERT_EQ(runProcess({"convert", (dir_ / "noise.png").string(), whole.string()}, dir_).rc, 0);
    const auto size = std::filesystem::file_size(whole);
    // Room for the error message in the limit too (standard error goes to a file).
    ASSERT_GT(size, 400u);
    const std::filesystem::path output = dir_ / (std::string("out.") + ext);
    std::ofstream(output, std::ios::binary) << "the old file";
    const std::set<std::string> before = namesIn(dir_);

    g_sizeLimit = size / 2;
    const ToolRun run = runProcess(
        {"convert", (dir_ / "noise.png").string(), output.string()}, dir_,
        cut == Cut::WriteFails ? &limitFileSizeFailingTheWrite : &limitFileSizeEndingTheTool);
    if (cut == Cut::WriteFails) {
        EXPECT_EQ(run.rc, 1);
        EXPECT_EQ(run.err,
                  "imgtool: " + output.string() + ": cannot be written (File too large)\n");
    } else {
        EXPECT_EQ(run.rc, 128 + SIGXFSZ) << run.err;
    }
    EXPECT_EQ(contentOf(output), "the old file");
    EXPECT_EQ(namesIn(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ImgToolCutShortTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::Values(Cut::WriteFails, Cut::ToolEnds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Cut::WriteFails ? "WriteFails"
                                                                                : "ToolEnds");
                         });

class ImgToolNewFolderCutTest : public ImgToolOutputTest,
                                public ::testing::WithParamInterface<Cut> {};

// The same cut in folders the tool made for the output, whether the write fails or the signal
// ends the tool: the folders go with the write.
TEST_P(ImgToolNewFolderCutTest, LeavesNoFolder) {
    cv::Mat noise(256, 256, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    ASSERT_TRUE(cv::imwrite((dir_ / "noise.png").string(), noise));
    g_sizeLimit = 4096;
    const std::filesystem::path output = dir_ / "new" / "deeper" / "out.bmp";
    const ToolRun run =
        runProcess({"convert", (dir_ / "noise.png").string(), output.string()}, dir_,
                   GetParam() == Cut::WriteFails ? &limitFileSizeFailingTheWrite
                                                 : &limitFileSizeEndingTheTool);
    if (GetParam() == Cut::WriteFails) {
        EXPECT_EQ(run.rc, 1);
        EXPECT_EQ(run.err,
                  "imgtool: " + output.string() + ": cannot be written (File too large)\n");
    } else {
        EXPECT_EQ(run.rc, 128 + SIGXFSZ) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
}

INSTANTIATE_TEST_SUITE_P(BothWays, ImgToolNewFolderCutTest,
                         ::testing::Values(Cut::WriteFails, Cut::ToolEnds), [](const auto& info) {
                             return std::string(info.param == Cut::WriteFails ? "WriteFails"
                                                                              : "ToolEnds");
                         });

// A noise image that no codec makes much smaller, and the size it is written at as a PNG.
std::uintmax_t writeNoiseImage(const std::filesystem::path& dir) {
    cv::Mat noise(600, 600, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    EXPECT_TRUE(cv::imwrite((dir / "noise.png").string(), noise));
    const std::filesystem::path whole = dir / "whole.png";
    EXPECT_EQ(runProcess({"convert", (dir / "noise.png").string(), whole.string()}, dir).rc, 0);
    return std::filesystem::file_size(whole);
}

struct CtrlCCase {
    const char* name;
    const char* output;  // under the test directory
    bool oldFile;        // "the old file" is there before
};

void PrintTo(const CtrlCCase& c, std::ostream* os) {
    *os << c.name;
}

class ImgToolCtrlCTest : public ImgToolOutputTest,
                         public ::testing::WithParamInterface<CtrlCCase> {};

// Ctrl-C while the image is being written, wherever the tool writes it: the tool ends by the
// signal, and leaves the old file, or no file and none of the folders it made, and nothing else.
TEST_P(ImgToolCtrlCTest, LeavesWhatWasThereAndNothingElse) {
    const std::uintmax_t whole = writeNoiseImage(dir_);
    const std::filesystem::path output = dir_ / GetParam().output;
    if (GetParam().oldFile)
        std::ofstream(output, std::ios::binary) << "the old file";
    const std::set<std::string> before = namesIn(dir_);

    // Ctrl-C once half the image is written, wherever the tool writes it.
    tools::testing::TracedTool tool(
        {IMGTOOL, "convert", (dir_ / "noise.png").string(), output.string()});
    ASSERT_TRUE(tool.traced()) << "the tool could not be traced";
    ASSERT_TRUE(
        tool.signalAt(tools::testing::TracedTool::writingUnder(dir_.string(), whole / 2), SIGINT))
        << "the tool ended before it had written half the image";
    const int status = tool.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    if (GetParam().oldFile) {
        const std::string left = contentOf(output);
        EXPECT_TRUE(left == "the old file") << "not the old file, but " << left.size() << " bytes";
    }
    EXPECT_EQ(namesIn(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Places, ImgToolCtrlCTest,
                         ::testing::Values(CtrlCCase{"OverAnOldFile", "out.png", true},
                                           CtrlCCase{"IntoNewFolders", "new/deeper/out.png",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Backdates a file by an hour: it was last written before the run that looks at it began.
void writtenAnHourAgo(const std::filesystem::path& file) {
    ASSERT_TRUE(tools::testing::writtenAnHourAgo(file)) << file;
}

// A run killed outright part way (SIGKILL leaves no code of its own to run) leaves its hidden
// temporary beside the output; the next run of the tool for the same output removes it, and
// nothing else: not a running tool's temporary, another file's, or a name of another pattern.
TEST_F(ImgToolOutputTest, TheNextRunRemovesTheTemporaryOfARunThatWasKilled) {
    const std::uintmax_t whole = writeNoiseImage(dir_);
    const std::filesystem::path output = dir_ / "out.png";
    const std::set<std::string> before = namesIn(dir_);
    {
        tools::testing::TracedTool tool(
            {IMGTOOL, "convert", (dir_ / "noise.png").string(), output.string()});
        ASSERT_TRUE(tool.traced()) << "the tool could not be traced";
        ASSERT_TRUE(tool.signalAt(
            tools::testing::TracedTool::writingUnder(dir_.string(), whole / 2), SIGKILL))
            << "the tool ended before it had written half the image";
        tool.reap();
    }
    std::set<std::string> left = namesIn(dir_);
    for (const std::string& name : before)
        left.erase(name);
    ASSERT_EQ(left.size(), 1u) << "the killed run left no temporary";
    const std::string killed = *left.begin();
    ASSERT_EQ(killed.rfind(".out.png.pellaw-partial-", 0), 0u) << killed;
    writtenAnHourAgo(dir_ / killed);

    // A running tool's temporary: its pattern, as old, but held locked by its writer (here).
    const std::filesystem::path held = dir_ / ".out.png.pellaw-partial-Held01";
    std::ofstream(held) << "being written";
    const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Besides: the user's own hidden files that look like temporaries (a point and six letters
    // or digits after the output's name), as old.
    const std::vector<std::string> kept = {
        held.filename().string(), ".other.png.pellaw-partial-Abc123",
        ".out.png.pellaw-partial-Abc12", ".out.png.pellaw-partial-Abc1234",
        "out.png.pellaw-partial-Abc123", ".out.png.backup", ".out.png.240101", ".out.png.before",
        ".out.png.Ab3dE9"};
    for (const std::string& name : kept) {
        if (name != held.filename().string())
            std::ofstream(dir_ / name) << "not the killed run's";
        writtenAnHourAgo(dir_ / name);
    }
    // Another user's, of the pattern, as old and held by nobody: not this user's to remove
    // (made only where this process may give a file away).
    const std::filesystem::path othersOwn = dir_ / ".out.png.pellaw-partial-Other1";
    std::ofstream(othersOwn) << "another user's";
    const bool othersMade =
        lchown(othersOwn.c_str(), tools::testing::kAnotherUser, tools::testing::kAnotherUser) == 0;
    if (othersMade)
        writtenAnHourAgo(othersOwn);
    else
        std::filesystem::remove(othersOwn);
    // Of the pattern and held by nobody, but written after the next run began (another run's,
    // between making it and holding it).
    const std::filesystem::path later = dir_ / ".out.png.pellaw-partial-Later1";
    std::ofstream(later) << "not the killed run's";
    const timespec inAnHour[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, later.c_str(), inAnHour, 0), 0);

    const ToolRun run = runProcess({"convert", (dir_ / "in.png").string(), output.string()}, dir_);
    close(holder);
    EXPECT_EQ(run.rc, 0) << run.err;
    std::set<std::string> expected = before;
    expected.insert("out.png");
    expected.insert(kept.begin(), kept.end());
    expected.insert(later.filename().string());
    if (othersMade)
        expected.insert(othersOwn.filename().string());
    EXPECT_EQ(namesIn(dir_), expected);
    EXPECT_EQ(cv::imread(output.string(), cv::IMREAD_GRAYSCALE).cols, 64);
}

struct TwoWritersCase {
    const char* name;
    bool inPlace;  // in a folder nobody may add to, as an ordinary user; else beside the output
};

void PrintTo(const TwoWritersCase& c, std::ostream* os) {
    *os << c.name;
}

class ImgToolTwoWritersTest : public ImgToolOutputTest,
                              public ::testing::WithParamInterface<TwoWritersCase> {
protected:
    void TearDown() override {
        std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
        ImgToolOutputTest::TearDown();
    }
};

// Two runs for one output at once, the first held still half way through writing while the
// second starts. Beside the output the second leaves the first's temporary alone, however old
// (its writer holds it); in place the second waits for the first. The output ends as one of
// the two images whole, and nothing else is left in its folder.
TEST_P(ImgToolTwoWritersTest, TheOutputEndsAsOneImageWhole) {
    const bool inPlace = GetParam().inPlace;
    const std::uintmax_t whole = writeNoiseImage(dir_);
    ASSERT_EQ(runProcess({"convert", (dir_ / "in.png").string(), (dir_ / "small.png").string()},
                         dir_)
                  .rc,
              0);
    const std::filesystem::path folder = dir_ / "locked";
    std::filesystem::create_directory(folder);
    const std::filesystem::path output = folder / "out.png";
    std::ofstream(output, std::ios::binary) << "the old file";
    chmod(output.c_str(), 0666);
    if (inPlace)
        chmod(folder.c_str(), 0555);
    const std::set<std::string> before = namesIn(folder);
    bool (*const user)() = inPlace ? &tools::testing::becomeOrdinaryUser : nullptr;

    using tools::testing::TracedTool;
    TracedTool first({IMGTOOL, "convert", (dir_ / "noise.png").string(), output.string()}, {},
                     user);
    ASSERT_TRUE(first.traced()) << "the tool could not be traced";
    // In place the file has its whole size once its room is reserved: half way is after the
    // first of its writes.
    int writesToOutput = 0;
    const auto halfWay = [&](const TracedTool::SystemCall& call) {
        if (!inPlace)
            return TracedTool::writingUnder(folder.string(), whole / 2)(call);
        return call.entering && call.number == SYS_pwrite64 &&
               TracedTool::fileOf(call.pid, call.firstArgument) == output.string() &&
               ++writesToOutput == 2;
    };
    ASSERT_TRUE(first.signalAt(halfWay, SIGSTOP))
        << "the tool ended before it had written half the image";
    ASSERT_TRUE(first.waitStopped());
    if (!inPlace) {
        std::set<std::string> made = namesIn(folder);
        for (const std::string& name : before)
            made.erase(name);
        ASSERT_EQ(made.size(), 1u) << "the first run writes no temporary";
        writtenAnHourAgo(folder / *made.begin());
    }

    TracedTool second({IMGTOOL, "convert", (dir_ / "in.png").string(), output.string()}, {},
                      user);
    ASSERT_TRUE(second.traced()) << "the tool could not be traced";
    // Beside the output the second runs to its end. In place it is held still as it asks for the
    // output's lock, which the first holds, until the first has ended (traced no further: the
    // address sanitizer's end does not run under a tracer; held on the way in, so that a wait
    // for the lock without bound cannot keep the test waiting too).
    if (inPlace) {
        ASSERT_TRUE(second.signalAt(
            [&](const TracedTool::SystemCall& call) {
                return call.entering && call.number == SYS_flock &&
                       TracedTool::fileOf(call.pid, call.firstArgument) == output.string();
            },
            SIGSTOP))
            << "the second ended without waiting for the first";
        ASSERT_TRUE(second.waitStopped());
    } else {
        ASSERT_TRUE(second.signalAt([](const TracedTool::SystemCall&) { return true; }, 0));
    }
    first.signal(SIGCONT);
    const int firstStatus = first.reap();
    second.signal(SIGCONT);
    const int secondStatus = second.reap();
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
    const std::string left = contentOf(output);
    EXPECT_TRUE(left == contentOf(dir_ / "whole.png") || left == contentOf(dir_ / "small.png"))
        << "neither image whole: " << left.size() << " bytes";
    EXPECT_EQ(namesIn(folder), before);
}

INSTANTIATE_TEST_SUITE_P(Places, ImgToolTwoWritersTest,
                         ::testing::Values(TwoWritersCase{"BesideTheOutput", false},
                                           TwoWritersCase{"InPlace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while an in-place write waits for another program's lock on the file: the tool ends by
// the signal at once, and the old file stays whole.
TEST_F(ImgToolOutputTest, CtrlCEndsTheWaitForAnotherWritersLock) {
    writeNoiseImage(dir_);
    const std::filesystem::path folder = dir_ / "locked";
    std::filesystem::create_directory(folder);
    const std::filesystem::path output = folder / "out.png";
    std::ofstream(output, std::ios::binary) << "the old file";
    chmod(output.c_str(), 0666);
    chmod(folder.c_str(), 0555);
    const int holder = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    using tools::testing::TracedTool;
    TracedTool tool({IMGTOOL, "convert", (dir_ / "noise.png").string(), output.string()}, {},
                    &tools::testing::becomeOrdinaryUser);
    ASSERT_TRUE(tool.traced()) << "the tool could not be traced";
    // Ctrl-C as the tool first asks for the lock. A tool that ends by it asks no more; one that
    // holds the signal back goes on asking until its wait runs out.
    int asked = 0;
    const bool askedAgain = tool.signalAt(
        [&](const TracedTool::SystemCall& call) {
            if (!call.entering || call.number != SYS_flock ||
                TracedTool::fileOf(call.pid, call.firstArgument) != output.string())
                return false;
            if (++asked == 1)
                kill(call.pid, SIGINT);
            return asked > 1;
        },
        0);
    ASSERT_GE(asked, 1) << "the tool ended before it asked for the file's lock";
    EXPECT_FALSE(askedAgain) << "the tool asked for the file's lock again after Ctrl-C: it held "
                                "the signal back while it waited";
    // A tool that holds the signal back ends only once the lock is let go (a guard, not a
    // measure: the tool that keeps its bound ends at once).
    int status = -1;
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !tool.ended(&status) && std::chrono::steady_clock::now() < guard;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    }
    close(holder);
    status = tool.reap();
    chmod(folder.c_str(), 0755);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const std::string left = contentOf(output);
    EXPECT_TRUE(left == "the old file") << "not the old file, but " << left.size() << " bytes";
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"out.png"});
}

// Runs the tool as an ordinary user (see OrdinaryUser.h); 126 when that cannot be.
void asOrdinaryUser() {
    if (!tools::testing::becomeOrdinaryUser())
        _exit(126);
}

void asAnotherUser() {
    if (!tools::testing::becomeAnotherUser())
        _exit(126);
}

// Who runs the tool: the user who made the place without privileges (see OrdinaryUser.h),
// another user (see OrdinaryUser.h), or the superuser with all its privileges.
enum class RunAs { OrdinaryUser, AnotherUser, Superuser };

// A place to write to (see PlaceSetup.h; "@dir" stands for the test directory) and what a
// run of the tool there does.
struct PlaceCase {
    const char* name;
    std::vector<std::string> setup;
    const char* output;
    const char* reason;   // the system's words for a refusal; empty when the image is written
    const char* imageAt;  // where the image lands, when it is written
    RunAs runAs = RunAs::OrdinaryUser;
    const char* imageOwner = "";  // "UID:GID MODE" the image is to have; empty: not asked
    ProcessStart start = {};      // the current folder is always "here", made empty
    const char* input = "in.png";  // "noise.png": an image no codec makes small;
                                   // "big-noise.png": the same of about 1 MiB
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class ImgToolPlaceTest : public ImgToolOutputTest, public ::testing::WithParamInterface<PlaceCase> {
protected:
    void SetUp() override {
        ImgToolOutputTest::SetUp();
        // Another user finds its way to the input and the places; it may write in its current
        // folder, so that a stray file there would show.
        chmod(dir_.c_str(), 0755);
        std::filesystem::create_directory(dir_ / "here");
        chmod((dir_ / "here").c_str(), 0777);
        cv::Mat noise(256, 256, CV_8UC3);
        cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
        ASSERT_TRUE(cv::imwrite((dir_ / "noise.png").string(), noise));
    }

    void TearDown() override {
        place_.reset();
        ImgToolOutputTest::TearDown();
    }

    std::string expand(std::string text) const {
        for (std::size_t at; (at = text.find("@dir")) != std::string::npos;)
            text.replace(at, 4, dir_.string());
        return text;
    }

    std::optional<tools::testing::Place> place_;
};

// Writing through links, into a folder the user may not add to, in a folder that lets only a
// file's owner replace it, beside the user's hidden files, with a temporary folder that cannot
// be used or a standard stream closed: the image lands whole where a plain write would put it,
// or the refusal says why in the system's words and the old file stays whole; nothing else
// changes, in the folder or the current folder, and the user's links stay links.
TEST_P(ImgToolPlaceTest, WritesWhereAPlainWriteWouldOrSaysWhyNot) {
    const PlaceCase& c = GetParam();
    if (c.runAs != RunAs::OrdinaryUser && geteuid() != 0)
        GTEST_SKIP() << "only the superuser runs the tool as another user or with privileges";
    if (c.runAs == RunAs::AnotherUser) {
        if (const std::string why = tools::testing::whyAnotherUserCannotRun({IMGTOOL, "--help"});
            !why.empty())
            GTEST_SKIP() << why;
    }
    std::vector<std::string> setup;
    for (const std::string& line : c.setup)
        setup.push_back(expand(line));
    const std::map<std::string, std::string> links = place_.emplace(dir_).make(setup);
    ASSERT_EQ(place_->error(), "");
    if (!place_->cannotMake().empty())
        GTEST_SKIP() << place_->cannotMake();
    if (std::string(c.input) == "big-noise.png") {
        cv::Mat noise(600, 600, CV_8UC3);
        cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
        ASSERT_TRUE(cv::imwrite((dir_ / c.input).string(), noise));
    }
    const std::map<std::string, std::string> before = treeOf(dir_);
    const std::filesystem::path output = dir_ / c.output;
    ProcessStart start = c.start;
    start.folder = (dir_ / "here").string();
    for (std::string& entry : start.env)
        entry = expand(entry);
    const ToolRun run = runProcess(
        {"convert", (dir_ / c.input).string(), output.string()}, dir_,
        c.runAs == RunAs::OrdinaryUser ? &asOrdinaryUser
        : c.runAs == RunAs::AnotherUser ? &asAnotherUser
                                        : nullptr,
        start);
    const bool lockHeld = std::any_of(c.setup.begin(), c.setup.end(), [](const std::string& line) {
        return line.rfind("held ", 0) == 0;
    });
    ASSERT_NE(run.rc, tools::testing::kStillRunning)
        << "the tool was still running " << kHangGuard.count()
        << " s after it started, when the test stopped waiting for its exit and killed it"
        << (lockHeld ? ": it waited for the lock another program holds on " + output.string() +
                           " without a bound"
                     : std::string());
    ASSERT_NE(run.rc, 126) << "the tool could not be run as the row's user";
    for (const auto& [link, target] : links) {
        ASSERT_TRUE(std::filesystem::is_symlink(link)) << link << " is a link no more";
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), target) << link;
    }
    if (*c.reason != '\0') {
        EXPECT_EQ(run.rc, 1);
        EXPECT_EQ(run.err,
                  "imgtool: " + output.string() + ": cannot be written (" + c.reason + ")\n");
        EXPECT_EQ(treeOf(dir_), before);
        return;
    }
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::filesystem::path image = dir_ / c.imageAt;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(image))) << image;
    const cv::Mat read = cv::imread(image.string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(read.empty()) << image;
    EXPECT_EQ(read.cols, 64);
    EXPECT_EQ(read.at<unsigned char>(10, 10), 90);
    if (*c.imageOwner != '\0') {
        struct stat st {};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        std::ostringstream owner;
        owner << st.st_uid << ":" << st.st_gid << " 0" << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(owner.str(), c.imageOwner);
    }
    // Nothing beside it: no temporary, no other file; the folders as they were.
    std::map<std::string, std::string> after = treeOf(dir_);
    after.erase("/" + std::string(c.imageAt));
    std::map<std::string, std::string> expected = before;
    expected.erase("/" + std::string(c.imageAt));
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ImgToolPlaceTest,
    ::testing::Values(PlaceCase{"DanglingLink",
                                {"folder sub", "link out.png sub/new.png"},
                                "out.png",
                                "",
                                "sub/new.png"},
                      PlaceCase{"DanglingLinkAbsolute",
                                {"folder sub", "link out.png @dir/sub/new.png"},
                                "out.png",
                                "",
                                "sub/new.png"},
                      PlaceCase{"DanglingLinkThroughALink",
                                {"folder sub", "link out.png hop.png", "link hop.png sub/new.png"},
                                "out.png",
                                "",
                                "sub/new.png"},
                      PlaceCase{"DanglingLinkInAFolder",
                                {"folder a", "folder sub", "link a/out.png ../sub/new.png"},
                                "a/out.png",
                                "",
                                "sub/new.png"},
                      PlaceCase{"LinkToAFile",
                                {"folder sub", "file sub/old.png", "link out.png sub/old.png"},
                                "out.png",
                                "",
                                "sub/old.png"},
                      PlaceCase{"DanglingLinkIntoNoFolder",
                                {"link out.png none/new.png"},
                                "out.png",
                                "No such file or directory",
                                ""},
                      PlaceCase{"LoopOfLinks",
                                {"link a.png b.png", "link b.png a.png"},
                                "a.png",
                                "Too many levels of symbolic links",
                                ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LockedFolder, ImgToolPlaceTest,
    ::testing::Values(PlaceCase{"WritableFile",
                                {"folder locked", "file locked/out.png", "locked locked"},
                                "locked/out.png",
                                "",
                                "locked/out.png"},
                      PlaceCase{"LinkToAWritableFile",
                                {"folder locked", "file locked/out.png",
                                 "link out.png locked/out.png", "locked locked"},
                                "out.png",
                                "",
                                "locked/out.png"},
                      PlaceCase{"NewFile",
                                {"folder locked", "locked locked"},
                                "locked/new.png",
                                "Permission denied",
                                ""},
                      PlaceCase{"DanglingLink",
                                {"folder locked", "link out.png locked/new.png", "locked locked"},
                                "out.png",
                                "Permission denied",
                                ""},
                      PlaceCase{"ReadOnlyFile",
                                {"folder locked", "readonly locked/out.png", "locked locked"},
                                "locked/out.png",
                                "Permission denied",
                                ""},
                      // Another program holds the file locked for writing, longer than the
                      // tool's wait for it.
                      PlaceCase{"LockHeldByAnotherProgram",
                                {"folder locked", "file locked/out.png", "held locked/out.png",
                                 "locked locked"},
                                "locked/out.png",
                                "another program holds the file locked for writing, and did not "
                                "let go within 5 s",
                                ""},
                      // The image is made whole first and its room reserved: none is left.
                      PlaceCase{"FullDisk",
                                {"full locked", "file locked/out.png", "locked locked"},
                                "locked/out.png",
                                "No space left on device",
                                "",
                                RunAs::OrdinaryUser,
                                "",
                                {},
                                "noise.png"},
                      // A copy-on-write file system writes an overwrite to new blocks, which a
                      // reservation over the old bytes does not take: a 1 MiB image goes over a
                      // 2 MiB file only where the free space holds all of it.
                      PlaceCase{"CopyOnWriteRoomForTheOldFileOnly",
                                {"cow locked 256", "bigfile locked/out.png 2048", "locked locked"},
                                "locked/out.png",
                                "No space left on device",
                                "",
                                RunAs::OrdinaryUser,
                                "",
                                {},
                                "big-noise.png"},
                      PlaceCase{"CopyOnWriteRoomForTheNewFile",
                                {"cow locked 4096", "bigfile locked/out.png 2048", "locked locked"},
                                "locked/out.png",
                                "",
                                "locked/out.png"},
                      // A file kept out of copy-on-write is written over in its own blocks: it
                      // needs no room beyond them, though less is free than the new image.
                      PlaceCase{"CopyOnWriteFileKeptOut",
                                {"cow locked 32", "nocow locked", "bigfile locked/out.png 2048",
                                 "locked locked"},
                                "locked/out.png",
                                "",
                                "locked/out.png"},
                      // Unless it shares its blocks with a clone: the overwrite then takes new
                      // blocks, as on any copy-on-write file.
                      PlaceCase{"CopyOnWriteFileKeptOutSharingItsBlocks",
                                {"cow locked 256", "nocow locked", "bigfile locked/out.png 2048",
                                 "clone locked/copy.png locked/out.png", "locked locked"},
                                "locked/out.png",
                                "No space left on device",
                                "",
                                RunAs::OrdinaryUser,
                                "",
                                {},
                                "big-noise.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that lets only a file's owner (or the folder's) replace it, as another user: a file
// that user may write is written in place, and keeps its owner, group and mode. A file replaced
// keeps what the user may give it.
INSTANTIATE_TEST_SUITE_P(
    Owners, ImgToolPlaceTest,
    ::testing::Values(
        PlaceCase{"StickyGroupFolder",
                  {"folder s", "file s/out.png", "owner s 0:100", "owner s/out.png 0:100",
                   "mode s 1775", "mode s/out.png 0664"},
                  "s/out.png",
                  "",
                  "s/out.png",
                  RunAs::AnotherUser,
                  "0:100 0664"},
        PlaceCase{"StickyOpenFolder",
                  {"folder s", "file s/out.png", "mode s 1777"},
                  "s/out.png",
                  "",
                  "s/out.png",
                  RunAs::AnotherUser,
                  "0:0 0666"},
        PlaceCase{"StickyFolderReadOnlyFile",
                  {"folder s", "readonly s/out.png", "mode s 1777"},
                  "s/out.png",
                  "Permission denied",
                  "",
                  RunAs::AnotherUser},
        PlaceCase{"StickyFolderFullDisk",
                  {"full s", "file s/out.png", "mode s 1777"},
                  "s/out.png",
                  "No space left on device",
                  "",
                  RunAs::AnotherUser,
                  "",
                  {},
                  "noise.png"},
        // Room for the temporary copy beside the file, not for the one written over it after.
        PlaceCase{"StickyCopyOnWriteRoomForOneCopy",
                  {"cow s 1536", "bigfile s/out.png 2048", "mode s 1777"},
                  "s/out.png",
                  "No space left on device",
                  "",
                  RunAs::AnotherUser,
                  "",
                  {},
                  "big-noise.png"},
        // Only the group the writer is in can be kept; the owner becomes the writer.
        PlaceCase{"OpenFolderAnotherUsersFile",
                  {"folder s", "file s/out.png", "owner s/out.png 0:100", "mode s 0777",
                   "mode s/out.png 0662"},
                  "s/out.png",
                  "",
                  "s/out.png",
                  RunAs::AnotherUser,
                  "65534:100 0662"},
        PlaceCase{"SuperuserReplacesAUsersFile",
                  {"file out.png", "owner out.png 65534:100", "mode out.png 0640"},
                  "out.png",
                  "",
                  "out.png",
                  RunAs::Superuser,
                  "65534:100 0640"}),
    [](const auto& info) { return std::string(info.param.name); });

// A row whose image replaces out.png, written as the ordinary user started as start says.
PlaceCase replacesOutput(const char* name, std::vector<std::string> setup,
                         ProcessStart start = {}) {
    return {name, std::move(setup), "out.png", "", "out.png", RunAs::OrdinaryUser, "", start};
}

// The user's hidden files that look like a temporary's name; a temporary folder that is
// missing, a file, full or unwritable (imgtool uses none); a standard stream closed.
INSTANTIATE_TEST_SUITE_P(
    Surroundings, ImgToolPlaceTest,
    ::testing::Values(
        replacesOutput("UsersHiddenLookalikes",
                       {"file out.png", "hidden .out.png.backup", "hidden .out.png.240101",
                        "hidden .out.png.before", "hidden .out.png.Ab3dE9"}),
        replacesOutput("TmpdirMissing", {"file out.png"}, {"", {"TMPDIR=@dir/none"}}),
        replacesOutput("TmpdirAFile", {"file out.png"}, {"", {"TMPDIR=@dir/plain-file"}}),
        replacesOutput("TmpdirFull", {"full tmp", "file out.png"}, {"", {"TMPDIR=@dir/tmp"}}),
        replacesOutput("TmpdirUnwritable", {"folder tmp", "file out.png", "locked tmp"},
                       {"", {"TMPDIR=@dir/tmp"}}),
        replacesOutput("StdinClosed", {"file out.png"}, {"", {}, 0}),
        replacesOutput("StdoutClosed", {"file out.png"}, {"", {}, 1}),
        replacesOutput("StderrClosed", {"file out.png"}, {"", {}, 2})),
    [](const auto& info) { return std::string(info.param.name); });

// A save the image library refuses for a reason of its own names the library's words, not an
// error number a step of the save left behind though it succeeded.
TEST_F(ImgToolOutputTest, ASaveTheLibraryRefusesNamesTheLibrarysWords) {
    // Wider than libpng writes (a million pixels), narrower than any limit the tool checks.
    ASSERT_TRUE(cv::imwrite((dir_ / "wide.bmp").string(),
                            cv::Mat(1, 1000001, CV_8UC3, cv::Scalar(10, 200, 40))));
    const std::filesystem::path output = dir_ / "wide.png";
    const ToolRun run =
        runProcess({"convert", (dir_ / "wide.bmp").string(), output.string()}, dir_);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.err, "imgtool: " + output.string() +
                           ": cannot be written (the image library could not encode the image "
                           "(result 4): libpng warning: Image width exceeds user limit in IHDR; "
                           "libpng error: Invalid IHDR data)\n");
    EXPECT_FALSE(std::filesystem::exists(output));
}

struct RefusalCase {
    const char* ext;
    const char* limit;  // empty: written
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.ext;
}

class ImgToolRefusalTest : public ImgToolOutputTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

// An image too wide for the format, into a folder that does not exist yet: the refusal names
// the format's limit (not the error of a step before it), and no folder or file is made.
TEST_P(ImgToolRefusalTest, NamesTheFormatsLimitAndMakesNothing) {
    ASSERT_TRUE(cv::imwrite((dir_ / "wide.png").string(),
                            cv::Mat(2, 70000, CV_8UC3, cv::Scalar(10, 200, 40))));
    const std::filesystem::path output = dir_ / "m" / (std::string("wide.") + GetParam().ext);
    const ToolRun run =
        runProcess({"convert", (dir_ / "wide.png").string(), output.string()}, dir_);
    if (*GetParam().limit == '\0') {
        EXPECT_EQ(run.rc, 0) << run.err;
        EXPECT_EQ(runProcess({"info", output.string()}, dir_).rc, 0);
        return;
    }
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.err, "imgtool: " + output.string() + ": cannot be written (" + GetParam().limit +
                           "; the image is 70000 x 2 pixels)\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "m"));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImgToolRefusalTest,
    ::testing::Values(
        RefusalCase{"jpg", "JPEG holds at most 65500 pixels a side"},
        RefusalCase{"webp", "WebP holds at most 7999 pixels a side as this library reads it"},
        RefusalCase{"gif", "GIF holds at most 65535 pixels a side (its sides are 16-bit numbers)"},
        RefusalCase{"wsq", "WSQ holds at most 65535 pixels a side (its sides are 16-bit numbers)"},
        RefusalCase{"jp2", ""}, RefusalCase{"png", ""}, RefusalCase{"bmp", ""},
        RefusalCase{"tif", ""}),
    [](const auto& info) { return std::string(info.param.ext); });

// A name that is not UTF-8 is the file it names, both ways: the image is written under those
// bytes, read back from them, and a sibling whose name shows the same on a terminal (U+FFFD
// where the stray byte was) is neither read nor written.
TEST_F(ImgToolOutputTest, ANameOfStrayBytesNamesThatFileAndNoOther) {
    const std::filesystem::path latin1 = dir_ / "caf\xe9.png";
    const std::filesystem::path lookalike = dir_ / "caf\xef\xbf\xbd.png";
    std::ofstream(lookalike, std::ios::binary) << "not an image";
    const std::filesystem::path back = dir_ / "\xff\xfe" / "b\xed\xa0\x80.bmp";
    EXPECT_EQ(runProcess({"convert", (dir_ / "in.png").string(), latin1.string()}, dir_).rc, 0);
    const ToolRun read = runProcess({"convert", latin1.string(), back.string()}, dir_);
    EXPECT_EQ(read.rc, 0) << read.err;
    EXPECT_EQ(contentOf(lookalike), "not an image");
    const cv::Mat image = cv::imread(back.string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.cols, 64);
    EXPECT_EQ(image.at<unsigned char>(10, 10), 90);
}

}  // namespace
