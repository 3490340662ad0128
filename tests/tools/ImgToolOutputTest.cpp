// imgtool's answers to an output it cannot write, to inputs it cannot read, and to an option
// value out of range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ImgTool.h"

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

// imgtool as a user runs it: its exit status and everything it prints on standard error, so
// that no line of a library underneath shows beside its own.
ToolRun runProcess(const std::vector<std::string>& args, const std::filesystem::path& dir,
                   void (*inChild)() = nullptr) {
    const std::string errPath = (dir / "stderr.txt").string();
    std::vector<std::string> argv = {IMGTOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ToolRun result{-1, "", ""};
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int none = open("/dev/null", O_WRONLY);
        if (err < 0 || dup2(err, 2) < 0 || none < 0 || dup2(none, 1) < 0)
            _exit(127);
        if (inChild != nullptr)
            inChild();
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return result;
    result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(errPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    result.err = text.str();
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

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

// The same cut in a folder the tool made for the output: the folder goes with the write.
TEST_F(ImgToolOutputTest, AWriteCutShortInANewFolderLeavesNoFolder) {
    cv::Mat noise(256, 256, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    ASSERT_TRUE(cv::imwrite((dir_ / "noise.png").string(), noise));
    g_sizeLimit = 4096;
    const std::filesystem::path output = dir_ / "new" / "deeper" / "out.bmp";
    const ToolRun run = runProcess({"convert", (dir_ / "noise.png").string(), output.string()},
                                   dir_, &limitFileSizeFailingTheWrite);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.err, "imgtool: " + output.string() + ": cannot be written (File too large)\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
}

// Ctrl-C while the image is being written: the tool ends by the signal, and what it leaves is
// the old file or the whole new image (when the signal came after the rename), never a part,
// and no temporary file.
TEST_F(ImgToolOutputTest, CtrlCWhileWritingLeavesTheOldFileOrTheWholeNewOne) {
    cv::Mat noise(2000, 2000, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    ASSERT_TRUE(cv::imwrite((dir_ / "noise.png").string(), noise));
    const std::filesystem::path whole = dir_ / "whole.png";
    ASSERT_EQ(runProcess({"convert", (dir_ / "noise.png").string(), whole.string()}, dir_).rc, 0);
    const std::filesystem::path output = dir_ / "out.png";
    std::ofstream(output, std::ios::binary) << "the old file";
    const std::set<std::string> before = namesIn(dir_);

    const std::string errPath = (dir_ / "stderr.txt").string();
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0)
            _exit(127);
        execl(IMGTOOL, IMGTOOL, "convert", (dir_ / "noise.png").c_str(), output.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Waits, with a bound, for the new image's first bytes under another name, or for the end.
    bool partWritten = false;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!partWritten && !ended && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            std::error_code error;
            if (before.count(name) == 0 && name != "stderr.txt" &&
                std::filesystem::file_size(entry.path(), error) > 0 && !error)
                partWritten = true;
        }
        ended = waitpid(child, &status, WNOHANG) == child;
    }
    ASSERT_TRUE(partWritten || ended) << "the tool neither wrote nor ended within 60 s";
    if (!ended) {
        kill(child, SIGINT);
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    std::filesystem::remove(errPath);
    const std::string left = contentOf(output);
    EXPECT_TRUE(left == "the old file" || left == contentOf(whole))
        << "a part of the new image was left: " << left.size() << " bytes";
    EXPECT_EQ(namesIn(dir_), before);
    if (partWritten && left == "the old file") {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    }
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
