// The generated table of hostile layouts: every row decodes once, under the budget of one call,
// with the result its layout earns, in no more processor time and memory than twice its
// format's legitimate image at the cap, measured in the same process.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AllocationMeter.h"
#include "CapImages.h"
#include "HostileLayouts.h"
#include "ImageTestSupport.h"
#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/WorkBudget.h"
#include "text/TextConversion.h"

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
    {"jpeg2000/most_passes_below_refusal", kImageOk},
    {"tiff/headers_past_end_4k", kImageNoImage},
    {"tiff/headers_past_end_16k", kImageNoImage},
    {"tiff/headers_past_end_64k", kImageNoImage},
    {"tiff/headers_over_one_directory_4k", kImageNoImage},
    {"tiff/headers_over_one_directory_16k", kImageNoImage},
    {"tiff/headers_over_one_directory_64k", kImageNoImage},
    {"tiff/deflate_to_cap", kImageOk},
    {"tiff/g4_to_cap", kImageOk},
    {"gif/screen_at_cap", kImageOk},
    {"gif/lzw_to_cap", kImageOk},
    {"webp/groups_below_refusal", kImageOk},
    {"webp/sides_by_size_4k", kImageUnsupported},
    {"webp/sides_by_size_16k", kImageUnsupported},
    {"webp/sides_by_size_64k", kImageUnsupported},
    {"webp/failed_copies_4k", kImageUnsupported},
    {"webp/failed_copies_16k", kImageUnsupported},
    {"webp/failed_copies_64k", kImageUnsupported},
    {"wsq/blank_whole", kImageOk},
};

// Families whose every size has one result: text the decoder has no use for is stepped over,
// and the 1 x 1 image after it decodes, whatever the text's length.
const std::map<std::string, int> kFamilyResults = {
    {"png/ztxt_to_limit_", kImageOk},
    {"png/itxt_to_limit_", kImageOk},
};

int expectedResult(const std::string& key) {
    if (const auto row = kResults.find(key); row != kResults.end())
        return row->second;
    for (const auto& [family, result] : kFamilyResults)
        if (key.compare(0, family.size(), family) == 0)
            return result;
    return kImageDecodeError;
}

const char* codecName(int format) {
    switch (format) {
        case kFormatJpeg:
            return "jpeg";
        case kFormatPng:
            return "png";
        case kFormatJpeg2000:
            return "jpeg2000";
        case kFormatTiff:
            return "tiff";
        case kFormatGif:
            return "gif";
        case kFormatBmp:
            return "bmp";
        case kFormatWebP:
            return "webp";
        case kFormatWsq:
            return "wsq";
        default:
            return "other";
    }
}

std::string rowKey(const layout::Layout& row) {
    return std::string(codecName(row.codec)) + "/" + row.name;
}

// What a decode may hold beyond what it drew for: the libraries' set-up and tables.
constexpr std::int64_t kUndrawnBytes = std::int64_t{64} << 20;

// The rows of the chain, directory and text families that run without PELLAW_IMAGING_TABLE=all:
// those whose cost grew fastest with their size, at a size where the fault shows.
const std::set<std::string> kChainSample = {
    "jpeg/app0_chain_512k",
    "tiff/distinct_directories_64k",
    "png/ztxt_to_limit_1024k",
    // Text is stepped over at every size: the largest row decodes like the smallest.
    "png/itxt_to_limit_4096k",
    "gif/comment_chain_1024k",
    "bmp/short_chain_1024k",
    "jpeg/app0_chain_4096k",
    "gif/comment_chain_1024k_file",
    "jpeg/app0_chain_1024k_file",
};

bool wholeTable() {
    const char* value = std::getenv("PELLAW_IMAGING_TABLE");
    return value != nullptr && std::string(value) == "all";
}

// What a legitimate image of a format at the cap costs to decode in this process and build:
// measured on the same kind of image with its sides divided, and multiplied by the area it
// lost, as decoding is linear in the pixels (set-up counted that often errs on the generous
// side). A quarter of the sides; an eighth for the two whose smaller image still takes
// seconds to make under the sanitizers, and whose set-up is small beside their pixels.
struct CapCost {
    double seconds = 0;
    std::int64_t peak = 0;
};

int shrinkFor(int format) {
    return format == kFormatJpeg || format == kFormatWsq || format == kFormatJpeg2000 ? 8 : 4;
}

// The dearest of the format's legitimate pages, in processor time and in memory each.
CapCost measureCap(int format) {
    const int shrink = shrinkFor(format);
    CapCost dearest;
    for (const test::cap::CapImage& image : test::cap::legitimatePages(format, shrink)) {
        CapCost cost;
        int result = kImageDecodeError;
        const double start = threadSeconds();
        {
            test::AllocationMeter meter;
            ResultContainer out = test::holding(nullptr);
            result = CodecForFormat(format)->ReadBuffer(
                image.bytes.data(), static_cast<unsigned>(image.bytes.size()), &out);
            cost.peak = meter.peakBytes() * shrink * shrink;
        }
        cost.seconds = (threadSeconds() - start) * shrink * shrink;
        FreeAllImages();
        EXPECT_EQ(result, kImageOk) << image.name;
        std::cout << "cap image " << image.name << " (from 1/" << shrink
                  << " of its sides): " << cost.seconds << " s, peak " << cost.peak << " bytes\n";
        dearest.seconds = std::max(dearest.seconds, cost.seconds);
        dearest.peak = std::max(dearest.peak, cost.peak);
    }
    return dearest;
}

std::map<int, CapCost>& capCosts() {
    static std::map<int, CapCost> measured;
    return measured;
}

const CapCost& capCost(int format) {
    auto& measured = capCosts();
    const auto known = measured.find(format);
    if (known != measured.end())
        return known->second;
    return measured.emplace(format, measureCap(format)).first->second;
}

// A row that seems to cost more than the cap image is compared with the cap image measured
// again now: processor time, too, varies with what else the machine runs.
const CapCost& capCostAgain(int format) {
    CapCost& cost = capCosts()[format];
    cost.seconds = std::max(cost.seconds, measureCap(format).seconds);
    return cost;
}

class HostileLayoutTest : public ::testing::TestWithParam<layout::Layout> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(HostileLayoutTest, DecodesOnceWithinTheBudget) {
    const layout::Layout& row = GetParam();
    const layout::Bytes bytes = row.make();
    ASSERT_FALSE(bytes.empty());
    ASSERT_LE(bytes.size(), std::size_t{4} << 20);
    std::string path;
    if (row.file) {
        path = (std::filesystem::temp_directory_path() /
                ("hostile_" + std::to_string(::getpid()) + "_" + row.name))
                   .string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    WorkBudget budget;
    int result = kImageOk;
    std::int64_t peak = 0;
    const double start = threadSeconds();
    {
        const WorkBudget::Use use(budget);
        test::AllocationMeter meter;
        if (row.file) {
            const std::wstring wide = common::text::nameToWide(path);
            ResultContainer out{};
            result = ReadImageFile(wide.c_str(), &out, false, false);
        } else if (row.search) {
            BufferRequest request{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
            ResultContainer* out = nullptr;
            result = DecodeImageBuffer(&request, &out, false);
        } else {
            ResultContainer out = test::holding(nullptr);
            result = CodecForFormat(row.codec)->ReadBuffer(
                bytes.data(), static_cast<unsigned>(bytes.size()), &out);
        }
        peak = meter.peakBytes();
    }
    const double spent = threadSeconds() - start;
    FreeAllImages();
    if (!path.empty())
        std::filesystem::remove(path);
    if (row.anyFailure) {
        EXPECT_NE(result, kImageOk);
    } else {
        EXPECT_EQ(result, expectedResult(rowKey(row)));
    }
    if (test::AllocationMeter::available()) {
        EXPECT_LE(peak, 4 * static_cast<std::int64_t>(budget.used()) + kUndrawnBytes)
            << "drew " << budget.used();
    }
    // Absolute: no layout costs more than twice a legitimate image of its format at the cap, plus
    // a second: a cap image read at its own depth is cheap enough that a layout's fixed cost
    // (a TIFF's thousands of directories) would otherwise weigh against it.
    const CapCost* cap = &capCost(row.codec);
    if (spent > 2 * cap->seconds + 1.0)
        cap = &capCostAgain(row.codec);
    EXPECT_LE(spent, 2 * cap->seconds + 1.0) << "the cap image took " << cap->seconds << " s";
    if (test::AllocationMeter::available()) {
        EXPECT_LE(peak, 2 * cap->peak) << "the cap image held " << cap->peak << " bytes";
    }
    std::cout << "row " << rowKey(row) << ": " << bytes.size() << " bytes, result " << result
              << ", drew " << budget.used() << " (failed "
              << budget.usedFor(DecodeWork::FailedAttempts) << "), peak " << peak << " bytes, "
              << spent << " s\n";
}

std::string rowName(const ::testing::TestParamInfo<layout::Layout>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Jpeg, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatJpeg)), rowName);
INSTANTIATE_TEST_SUITE_P(Png, HostileLayoutTest,
                         ::testing::ValuesIn(layout::hostileLayouts(kFormatPng)), rowName);
// Rows that decode a page near the cap take a minute under the sanitizers: the whole table only.
const std::set<std::string> kWholeTableOnly = {"jpeg2000/most_passes_below_refusal"};

std::vector<layout::Layout> layoutRows(int codec) {
    std::vector<layout::Layout> rows;
    for (layout::Layout& row : layout::hostileLayouts(codec))
        if (wholeTable() || kWholeTableOnly.count(rowKey(row)) == 0)
            rows.push_back(std::move(row));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Jpeg2000, HostileLayoutTest,
                         ::testing::ValuesIn(layoutRows(kFormatJpeg2000)), rowName);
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

// The chain, directory and text families: a sample unless the whole table is asked for.
std::vector<layout::Layout> chainRows() {
    std::vector<layout::Layout> rows;
    for (int codec : layout::kLayoutCodecs)
        for (layout::Layout& row : layout::chainLayouts(codec))
            if (wholeTable() || kChainSample.count(rowKey(row)) != 0)
                rows.push_back(std::move(row));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Chains, HostileLayoutTest, ::testing::ValuesIn(chainRows()),
                         [](const ::testing::TestParamInfo<layout::Layout>& info) {
                             return std::string(codecName(info.param.codec)) + "_" +
                                    info.param.name;
                         });

}  // namespace
}  // namespace imaging::layouttest

namespace imaging::test::hostile {
void PrintTo(const Layout& row, std::ostream* os) {
    *os << row.name;
}
}  // namespace imaging::test::hostile
