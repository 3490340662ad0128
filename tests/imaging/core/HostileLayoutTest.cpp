// The generated table of hostile layouts: every row decodes once, under the budget of one call,
// with the result its layout earns, and what it held in memory was drawn for.
#include <gtest/gtest.h>

#include <time.h>

#include <iostream>
#include <map>
#include <string>

#include "AllocationMeter.h"
#include "HostileLayouts.h"
#include "ImageTestSupport.h"
#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/WorkBudget.h"

namespace imaging::layouttest {
namespace {

namespace layout = test::hostile;

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The result of each row; rows not listed are refused with 4. OpenJPEG's failure is 2,
// libwebp's 8; a TIFF header whose directory cannot be read is no image (1).
const std::map<std::string, int> kResults = {
    {"jpeg/sides_at_cap", kImageOk},
    {"png/zlib_to_cap", kImageOk},
    {"png/zlib_to_cap_adam7", kImageOk},
    {"jpeg2000/failed_copies_16k", kImageBadArgument},
    {"jpeg2000/failed_copies_64k", kImageBadArgument},
    {"jpeg2000/sides_at_cap_16k", kImageOk},
    {"jpeg2000/sides_at_cap_64k", kImageOk},
    {"tiff/headers_past_end_4k", kImageNoImage},
    {"tiff/headers_past_end_16k", kImageNoImage},
    {"tiff/headers_past_end_64k", kImageNoImage},
    {"tiff/headers_over_one_directory_4k", kImageNoImage},
    {"tiff/headers_over_one_directory_16k", kImageNoImage},
    {"tiff/headers_over_one_directory_64k", kImageNoImage},
    {"tiff/deflate_to_cap", kImageOk},
    {"gif/screen_at_cap", kImageOk},
    {"gif/lzw_to_cap", kImageOk},
    {"webp/sides_by_size_4k", kImageUnsupported},
    {"webp/sides_by_size_16k", kImageUnsupported},
    {"webp/sides_by_size_64k", kImageUnsupported},
    {"webp/failed_copies_4k", kImageUnsupported},
    {"webp/failed_copies_16k", kImageUnsupported},
    {"webp/failed_copies_64k", kImageUnsupported},
    {"wsq/blank_whole", kImageOk},
};

const char* codecName(int format) {
    switch (format) {
        case kFormatJpeg: return "jpeg";
        case kFormatPng: return "png";
        case kFormatJpeg2000: return "jpeg2000";
        case kFormatTiff: return "tiff";
        case kFormatGif: return "gif";
        case kFormatBmp: return "bmp";
        case kFormatWebP: return "webp";
        case kFormatWsq: return "wsq";
        default: return "other";
    }
}

std::string rowKey(const layout::Layout& row) {
    return std::string(codecName(row.codec)) + "/" + row.name;
}

// What a decode may hold beyond what it drew for: the libraries' set-up and tables.
constexpr std::int64_t kUndrawnBytes = std::int64_t{64} << 20;
// A bound on a row's processor time, far above what any row takes: the budget is what keeps
// rows near the cost of one image at the cap, and the benchmark measures it.
constexpr double kRowSeconds = 60;

class HostileLayoutTest : public ::testing::TestWithParam<layout::Layout> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(HostileLayoutTest, DecodesOnceWithinTheBudget) {
    const layout::Layout& row = GetParam();
    const layout::Bytes bytes = row.make();
    ASSERT_FALSE(bytes.empty());
    ASSERT_LE(bytes.size(), std::size_t{80} << 10);
    WorkBudget budget;
    int result = kImageOk;
    std::int64_t peak = 0;
    const double start = threadSeconds();
    {
        const WorkBudget::Use use(budget);
        test::AllocationMeter meter;
        if (row.search) {
            BufferRequest request{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
            ResultContainer* out = nullptr;
            result = DecodeImageBuffer(&request, &out, false);
        } else {
            ResultContainer out = test::holding(nullptr);
            result = CodecForFormat(row.codec)
                         ->ReadBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), &out);
        }
        peak = meter.peakBytes();
    }
    const double spent = threadSeconds() - start;
    FreeAllImages();
    const auto expected = kResults.find(rowKey(row));
    EXPECT_EQ(result, expected == kResults.end() ? kImageDecodeError : expected->second);
    EXPECT_LE(budget.used(), budget.limit());
    // The work itself, without the weighting of failed attempts, is at most one call's.
    EXPECT_LE(budget.used() - budget.usedFor(DecodeWork::FailedAttempts), kDecodeWorkBudget);
    if (test::AllocationMeter::available())
        EXPECT_LE(peak, 4 * static_cast<std::int64_t>(budget.used()) + kUndrawnBytes)
            << "drew " << budget.used();
    EXPECT_LT(spent, kRowSeconds);
    std::cout << "row " << rowKey(row) << ": " << bytes.size() << " bytes, result " << result
              << ", drew " << budget.used() << " (failed " << budget.usedFor(DecodeWork::FailedAttempts)
              << "), peak " << peak << " bytes, " << spent << " s\n";
}

std::string rowName(const ::testing::TestParamInfo<layout::Layout>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Jpeg, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatJpeg)), rowName);
INSTANTIATE_TEST_SUITE_P(Png, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatPng)), rowName);
INSTANTIATE_TEST_SUITE_P(Jpeg2000, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatJpeg2000)), rowName);
INSTANTIATE_TEST_SUITE_P(Tiff, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatTiff)), rowName);
INSTANTIATE_TEST_SUITE_P(Gif, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatGif)), rowName);
INSTANTIATE_TEST_SUITE_P(Bmp, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatBmp)), rowName);
INSTANTIATE_TEST_SUITE_P(WebP, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatWebP)), rowName);
INSTANTIATE_TEST_SUITE_P(Wsq, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatWsq)), rowName);

}  // namespace
}  // namespace imaging::layouttest

namespace imaging::test::hostile {
void PrintTo(const Layout& row, std::ostream* os) { *os << row.name; }
}  // namespace imaging::test::hostile
