// imgtool's answers to an output it cannot write, to inputs it cannot read, and to an option
// value out of range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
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
        // Large enough for every encoder: the JPEG 2000 one refuses an 8 x 8 image.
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
ToolRun runProcess(const std::vector<std::string>& args, const std::filesystem::path& dir) {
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
        if (err < 0 || dup2(err, 2) < 0)
            _exit(127);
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

}  // namespace
