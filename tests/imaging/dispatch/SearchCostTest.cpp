// What a buffer search costs when its copies decode and then fail, when a host decodes from
// inside a decode, and when its headers point past the end.
#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "imaging/CGifImageCodec.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCodecs.h"
#include "imaging/WorkBudget.h"
#include "imaging/core/AllocationMeter.h"
#include "imaging/core/HostileImages.h"
#include "logging/Logger.h"
#include "logging/WriterBase.h"
#include "imaging/core/HostileLayouts.h"
#include "output/LibraryLines.h"

namespace imaging::test {
namespace {

namespace hostile = test::hostile;

// CPU time of the calling thread, in seconds.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct SearchRun {
    int result;
    std::uint64_t work;    // drawn for the work itself, not the weighting of failures
    std::uint64_t pixels;  // drawn for the samples put out
    bool refused;
};

SearchRun search(const hostile::Bytes& bytes, std::uint64_t limit) {
    WorkBudget budget(limit);
    BufferRequest request{bytes.data(), static_cast<std::uint32_t>(bytes.size()), kDefaultLight};
    ResultContainer* out = nullptr;
    int result = kImageOk;
    {
        const WorkBudget::Use use(budget);
        result = DecodeImageBuffer(&request, &out, false);
    }
    FreeAllImages();
    return {result, budget.used() - budget.usedFor(DecodeWork::FailedAttempts),
            budget.usedFor(DecodeWork::Pixels), budget.refused()};
}

struct FailedCopiesCase {
    const char* name;
    std::function<hostile::Bytes()> copy;
    int copies;
    std::size_t pad;  // bytes after the copies
};

// Copies of one image that decodes in full and then fails, back to back.
const FailedCopiesCase kFailedCopiesCases[] = {
    // The next copy's start ends the scan; the copy fails on it after putting out every row.
    {"JpegColour420", [] { return hostile::jpegOpenScan(1024, 1024, 3, true); }, 17, 0},
    {"JpegGrey", [] { return hostile::jpegOpenScan(1024, 1024, 1, false); }, 9, 0},
    // The compressed data stops one row short.
    {"PngBilevelPalette", [] { return hostile::pngPalette(1024, 1024, 1, false, 1); }, 9, 0},
    {"PngBilevelPaletteAdam7", [] { return hostile::pngPalette(1024, 1024, 1, true, 1); }, 9, 0},
    // One empty tile without an end marker: the bytes after it, the next copies and a pad,
    // count as its data.
    {"Jpeg2000EmptyTileNoEnd", [] { return hostile::j2k(1024, 1024, 1, 1024, 1024, 4, false); }, 6,
     4096},
    // The codes run out in the last rows.
    {"GifCutShort", [] { return hostile::gifCutShort(1024, 1024, 64); }, 9, 0},
};

void PrintTo(const FailedCopiesCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedCopiesTest : public ::testing::TestWithParam<FailedCopiesCase> {};

// A budget eight times one copy's work is the budget of a call at the scale of a copy that is
// an image at the cap: the search pays for that one copy, not for one per copy.
TEST_P(FailedCopiesTest, CostNoMoreThanOneCopy) {
    const hostile::Bytes one = GetParam().copy();
    ASSERT_FALSE(one.empty());
    hostile::Bytes copies = hostile::repeated(one, GetParam().copies);
    copies.insert(copies.end(), GetParam().pad, 0);
    // A copy followed by another fails, after its decoder did all its work.
    const hostile::Bytes two = hostile::repeated(one, 2);
    WorkBudget first;
    int result = kImageOk;
    {
        const WorkBudget::Use use(first);
        ResultContainer out = holdingImage(nullptr, kDefaultLight);
        const int format = DetectImageFormat(two.data(), static_cast<unsigned>(two.size()));
        result =
            CodecForFormat(format)->ReadBuffer(two.data(), static_cast<unsigned>(two.size()), &out);
    }
    FreeAllImages();
    EXPECT_NE(result, kImageOk) << "one copy followed by another decodes";
    EXPECT_FALSE(first.refused());
    const std::uint64_t copyWork = first.used();
    ASSERT_GT(copyWork, 0u);
    const SearchRun many = search(copies, 8 * copyWork);
    EXPECT_NE(many.result, kImageOk);
    EXPECT_LE(many.work, copyWork + copyWork / 4)
        << "one copy draws " << copyWork << "; the search drew work of " << many.work / copyWork
        << " copies";
}

INSTANTIATE_TEST_SUITE_P(Copies, FailedCopiesTest, ::testing::ValuesIn(kFailedCopiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A warning sink of the host's that decodes from inside a decode: the hostile file it decodes
// there is refused on its own budget, and neither the small image after it nor the outer
// decode is refused with it.
TEST(NestedDecodeTest, HostDecodeInsideAWarningHasItsOwnBudget) {
    std::vector<unsigned char> truncated = jpegBytes(96, 64);
    truncated.resize(truncated.size() / 2);  // decodes, with a warning
    const hostile::Bytes refused = hostile::j2kLayers(2048, 65535, 6);
    const std::vector<unsigned char> small = jpegBytes(16, 8);
    std::vector<int> inner;
    int warnings = 0;
    SetCodecWarningSink([&](const std::string&) {
        if (warnings++ > 0)
            return;
        ResultContainer a = holdingImage(nullptr, kDefaultLight);
        inner.push_back(
            CodecForFormat(kFormatJpeg2000)
                ->ReadBuffer(refused.data(), static_cast<unsigned>(refused.size()), &a));
        ResultContainer b = holdingImage(nullptr, kDefaultLight);
        inner.push_back(CodecForFormat(kFormatJpeg)
                            ->ReadBuffer(small.data(), static_cast<unsigned>(small.size()), &b));
        BufferRequest request{small.data(), static_cast<std::uint32_t>(small.size()), 0};
        ResultContainer* c = nullptr;
        inner.push_back(DecodeImageBuffer(&request, &c, false));
        inner.push_back(c != nullptr && c->payload != nullptr ? headerOf(c).biWidth : 0);
    });
    WorkBudget outer;
    BufferRequest request{truncated.data(), static_cast<std::uint32_t>(truncated.size()), 0};
    ResultContainer* out = nullptr;
    int result = kImageDecodeError;
    {
        const WorkBudget::Use use(outer);
        result = DecodeImageBuffer(&request, &out, false);
    }
    SetCodecWarningSink({});
    EXPECT_GE(warnings, 1);
    EXPECT_EQ(inner, (std::vector<int>{kImageDecodeError, kImageOk, kImageOk, 16}));
    EXPECT_EQ(result, kImageOk);
    EXPECT_FALSE(outer.refused()) << outer.refusalText();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(headerOf(out).biWidth, 96);
    FreeAllImages();
}

// The same through the library's own command, from a sink on the thread of an outer command:
// the inner call's image is there for the sink, and the outer call's image is whole after it.
TEST(NestedDecodeTest, CommandInsideAWarningKeepsTheOuterImage) {
    std::vector<unsigned char> truncated = jpegBytes(96, 64);
    truncated.resize(truncated.size() / 2);
    const std::vector<unsigned char> small = jpegBytes(16, 8);
    int innerResult = -1;
    int innerWidth = 0;
    SetCodecWarningSink([&](const std::string&) {
        if (innerResult != -1)
            return;
        ResultContainer* c = nullptr;
        innerResult = DecodeImageFromMemory(small.data(), static_cast<int>(small.size()), &c);
        innerWidth = innerResult == kImageOk ? headerOf(c).biWidth : 0;
    });
    ResultContainer* out = nullptr;
    const int result =
        DecodeImageFromMemory(truncated.data(), static_cast<int>(truncated.size()), &out);
    SetCodecWarningSink({});
    EXPECT_EQ(innerResult, kImageOk);
    EXPECT_EQ(innerWidth, 16);
    ASSERT_EQ(result, kImageOk);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(headerOf(out).biWidth, 96);
    EXPECT_EQ(headerOf(out).biHeight, 64);
    FreeAllImages();
}

// A log writer of the host's that decodes an image of its own when the library logs a refusal.
class DecodingWriter : public common::log::writer::writerBase {
public:
    void write(const std::string&, int, const std::string&, const std::string& message) override {
        if (onLine)
            onLine(message);
    }
    std::function<void(const std::string&)> onLine;
};

TEST(NestedDecodeTest, LogWriterDecodeHasItsOwnBudget) {
    const std::shared_ptr<common::log::Logger> logger = common::log::Logger::instance();
    logger->resetForTesting();
    logger->setEnabled(true);
    const std::shared_ptr<DecodingWriter> writer = logger->getWriter<DecodingWriter>();
    const std::vector<unsigned char> small = jpegBytes(16, 8);
    std::vector<int> inner;
    writer->onLine = [&](const std::string& message) {
        if (message.find("refused for the work") == std::string::npos || !inner.empty())
            return;
        ResultContainer b = holdingImage(nullptr, kDefaultLight);
        inner.push_back(CodecForFormat(kFormatJpeg)
                            ->ReadBuffer(small.data(), static_cast<unsigned>(small.size()), &b));
    };
    const hostile::Bytes refused = hostile::j2kLayers(2048, 65535, 6);
    WorkBudget outer;
    int result = kImageOk;
    {
        const WorkBudget::Use use(outer);
        ResultContainer a = holdingImage(nullptr, kDefaultLight);
        result = CodecForFormat(kFormatJpeg2000)
                     ->ReadBuffer(refused.data(), static_cast<unsigned>(refused.size()), &a);
    }
    writer->onLine = nullptr;
    logger->resetForTesting();
    EXPECT_EQ(result, kImageDecodeError);
    EXPECT_TRUE(outer.refused());
    EXPECT_EQ(inner, std::vector<int>{kImageOk});
    FreeAllImages();
}

// 'II*\0' repeated: each fourth position is a TIFF header whose directory lies far past the
// end, refused without copying the rest of the buffer.
TEST(TiffHeaderPastTheEndTest, SearchCopiesNothing) {
    const hostile::Bytes bytes = hostile::tiffHeadersPastTheEnd(65536);
    BufferRequest request{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
    ResultContainer* out = nullptr;
    int result = kImageOk;
    std::int64_t largest = 0;
    std::int64_t allocations = 0;
    const double start = threadSeconds();
    {
        AllocationMeter meter;
        result = DecodeImageBuffer(&request, &out, false);
        largest = meter.largestBytes();
        allocations = meter.allocations();
    }
    const double spent = threadSeconds() - start;
    EXPECT_NE(result, kImageOk);
    if (AllocationMeter::available()) {
        EXPECT_LT(largest, static_cast<std::int64_t>(bytes.size() / 2)) << allocations << " blocks";
        EXPECT_LT(allocations, 1000);
    }
    // A copy of the rest at every fourth byte took seconds; the refusal takes microseconds.
    EXPECT_LT(spent, 2.0);
    FreeAllImages();
}

// A frame wider than a screen at the cap is refused for its size, and the text says so.
TEST(GifFrameRefusalTextTest, NamesTheFrameAndTheLimit) {
    const hostile::Bytes bytes = hostile::gif(64, 1024, 65535, 1024);
    WorkBudget budget;
    EXPECT_EQ(DecodeRefusalText(budget, bytes.data(), static_cast<unsigned>(bytes.size())),
              "the first frame is 65535 x 1024 pixels on a screen of 64 x 1024; the 1024 rows "
              "decoded for it make 201326592 bytes at 24 bits, larger than the decoder's limit "
              "of 134217728 bytes");
    // A frame that fits gives no text.
    const hostile::Bytes fits = hostile::gif(64, 1024, 640, 1024);
    EXPECT_EQ(GifFrameOverLimitText(fits.data(), static_cast<unsigned>(fits.size())), "");
}

struct ChainCase {
    const char* name;
    std::function<hostile::Bytes(std::size_t)> make;
};

// Buffers whose every start position begins a chain of headers running to the buffer's end.
const ChainCase kChainCases[] = {
    {"JpegApp0", hostile::jpegApp0Chain},
    {"WsqComments", hostile::wsqCommentChain},
    {"Jpeg2000UnknownMarkers", hostile::j2kUnknownMarkerChain},
    {"PngAncillaryChunks", hostile::pngAncillaryChain},
    {"WebPUnknownChunks", hostile::webpUnknownChunkChain},
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

class ChainSearchTest : public ::testing::TestWithParam<ChainCase> {
protected:
    void TearDown() override {
        SetCodecWarningSink(nullptr);
        FreeAllImages();
    }
};

// Every byte a decoder reads is paid for: a budget of a few million units, which positions
// alone would never use up, stops the search after it has read that much, once in all.
TEST_P(ChainSearchTest, ReadingIsDrawnFromOneBudget) {
    const hostile::Bytes bytes = GetParam().make(65536);
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 22;
    WorkBudget budget(kLimit);
    BufferRequest request{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
    ResultContainer* out = nullptr;
    int result = kImageOk;
    {
        const WorkBudget::Use use(budget);
        result = DecodeImageBuffer(&request, &out, false);
    }
    EXPECT_NE(result, kImageOk);
    EXPECT_TRUE(budget.refused()) << "drew " << budget.used() << " of " << kLimit;
    EXPECT_GT(budget.usedFor(DecodeWork::BytesRead), 0u);
}

// A chain short enough to be searched whole says each thing once, not once a position.
TEST_P(ChainSearchTest, WarnsOnceNotOnceAPosition) {
    const hostile::Bytes bytes = GetParam().make(8192);
    std::vector<std::string> warned;
    SetCodecWarningSink([&](const std::string& text) { warned.push_back(text); });
    BufferRequest request{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
    ResultContainer* out = nullptr;
    std::vector<std::string> printed;
    {
        tools::output::LibraryLines lines;
        EXPECT_NE(DecodeImageBuffer(&request, &out, false), kImageOk);
        printed = lines.lines();
    }
    // The buffer has over a thousand start positions.
    EXPECT_LE(warned.size(), 16u) << (warned.empty() ? "" : warned.front());
    EXPECT_LE(printed.size(), 16u) << (printed.empty() ? "" : printed.front());
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainSearchTest, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging::test
