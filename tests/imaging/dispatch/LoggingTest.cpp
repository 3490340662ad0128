// What directory reading and buffer decoding write to the log.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "imaging/core/HostileImages.h"
#include "logging/Logger.h"

namespace imaging::test {
namespace {

// Checks what the library logs when it reads a directory or refuses a buffer. The fixture switches
// the process-wide logger on and captures debug output around each test; a test then makes a
// library call, takes the captured lines and searches them with logged. The log matters here
// because the return codes are too coarse: they are the same for different causes.
class DispatchLoggingTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        // The logger is one shared instance, so settings left by an earlier test are cleared
        // before it is enabled; TearDown resets it again for the tests that follow.
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    void TearDown() override {
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        DispatchTest::TearDown();
    }
    // Matches part of a line, so whatever the logger puts around the message does not matter. Two
    // calls may be satisfied by two different lines.
    static bool logged(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
};

TEST_F(DispatchLoggingTest, DirectoryReadingLogsEveryEntry) {
    // The first name has no light in it, the second has one but ends in .txt; both must be
    // reported.
    std::ofstream(dir_ / "nolight.jpg") << "x";
    std::ofstream(dir_ / "WHITE.txt") << "x";
    PageList* list = nullptr;
    EXPECT_EQ(read_dir(wide(dir_).c_str(), &list, false, true), 1);
    const std::vector<std::string> lines = platform::debugOutput::takeCaptured();
    EXPECT_TRUE(logged(lines, "read_dir(): bad file 'nolight.jpg'"));
    EXPECT_TRUE(logged(lines, "read_dir(): bad file 'WHITE.txt'"));
    // A missing directory returns 1 just as the bad files did, so only the logged text tells the
    // two apart.
    EXPECT_EQ(read_dir(wide(dir_ / "none").c_str(), &list, false, true), 1);
    EXPECT_TRUE(logged(platform::debugOutput::takeCaptured(),
                       "read_dir(): no directory found at '" + (dir_ / "none").string() + "'"));
}

// An image refused for its size is logged with its size and the limit; the code stays the
// one of a damaged file.
TEST_F(DispatchLoggingTest, OverLimitImageIsLoggedWithItsSize) {
    const hostile::Bytes gif = hostile::gif(24845, 13824);
    BufferRequest request{gif.data(), static_cast<std::uint32_t>(gif.size()), 0};
    ResultContainer* out = nullptr;
    EXPECT_EQ(DecodeImageBuffer(&request, &out, true), kImageDecodeError);
    const std::vector<std::string> lines = platform::debugOutput::takeCaptured();
    // Stops before the bit and byte counts; the limit at the end of the message is checked
    // separately.
    EXPECT_TRUE(logged(lines, "DecodeImageBuffer(): the image is 24845 x 13824 pixels at "));
    EXPECT_TRUE(logged(lines, "larger than the decoder's limit of 134217728 bytes"));
}

// A refusal for the work a file would take is logged as such, with the budget.
TEST_F(DispatchLoggingTest, CostRefusalIsLoggedWithTheBudget) {
    const hostile::Bytes file = hostile::j2kLayers(2048, 65535, 6);
    BufferRequest request{file.data(), static_cast<std::uint32_t>(file.size()), 0};
    ResultContainer* out = nullptr;
    // The same code as for an oversized image, which leaves the log to name the work budget as the
    // cause.
    EXPECT_EQ(DecodeImageBuffer(&request, &out, true), kImageDecodeError);
    const std::vector<std::string> lines = platform::debugOutput::takeCaptured();
    EXPECT_TRUE(logged(lines,
                       "DecodeImageBuffer(): refused for the work it would take: its "
                       "JPEG 2000 packets"));
    EXPECT_TRUE(logged(lines, "the decoder's budget of 1073741824 work units"));
}

}  // namespace
}  // namespace imaging::test
