// imgtool's answers to an output it cannot write and to an option value out of range.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        ASSERT_TRUE(cv::imwrite((dir_ / "in.png").string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(90))));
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
        EXPECT_EQ(run.err, "imgtool: " + output + ": cannot be written (" + GetParam().reason + ")\n")
            << input;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, ImgToolUnwritableTest,
    ::testing::Values(UnwritableCase{"MissingFolder", "missing/out.png", "No such file or directory"},
                      UnwritableCase{"UnderAPlainFile", "plain-file/out.png", "Not a directory"},
                      UnwritableCase{"AFolder", "folder.png", "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImgToolOutputTest, AQualityOutOfRangeNamesTheRange) {
    for (const char* quality : {"500", "0", "high"}) {
        const ToolRun run =
            runTool({"convert", (dir_ / "in.png").string(), (dir_ / "out.jpg").string(),
                     "--quality", quality});
        EXPECT_EQ(run.rc, 2) << quality;
        EXPECT_EQ(run.err, std::string("imgtool: --quality takes a whole number from 1 to 100, not '") +
                               quality + "'\n");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.jpg"));
    }
    EXPECT_EQ(runTool({"convert", (dir_ / "in.png").string(), (dir_ / "out.jpg").string(),
                       "--quality", "100"})
                  .rc,
              0);
}

}  // namespace
