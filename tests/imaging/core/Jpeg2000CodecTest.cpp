// JPEG 2000 codec: reduction levels, component checks, quality clamp, JP2 and J2K input.
#include "imaging/CJpg2KImageCodec.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <algorithm>

#include "CodecTestFiles.h"
#include "HostileImages.h"
#include "ImageTestSupport.h"
#include "AllocationMeter.h"
#include "CapImages.h"
#include "imaging/WorkBudget.h"
#include "imaging/CBmpImageCodec.h"

namespace imaging {
namespace {

using test::holding;
using test::imageOf;

// Each reduction step halves the side. The expected value is the number of halvings, limited to
// one less than the number of levels.
struct ReductionCase {
    const char* name;
    unsigned longerSide;
    unsigned maxSide;
    unsigned levels;
    unsigned expected;
};

// 4000 / 4 is exactly 1000, so two steps do, while 4001 / 4 rounds up to 1001 and needs a third.
// Where levels run out the result may stay over the limit: with three levels 20000 only comes down
// to 5000.
const ReductionCase kReductionCases[] = {
    {"WithinLimit", 1000, 1000, 6, 0},
    {"QuarterFits", 4000, 1000, 6, 2},
    {"OnePixelOverNeedsAnotherStep", 4001, 1000, 6, 3},
    {"VeryWideClampedToLevels", 20000, 100, 6, 5},
    {"WideWithinLevels", 20000, 1000, 6, 5},
    {"ThreeLevelsOnly", 20000, 1000, 3, 2},
    {"ZeroMeansNoLimit", 4000, 0, 6, 0},
};

class ReductionFactorTest : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(ReductionFactorTest, SmallestFactorThatFits) {
    EXPECT_EQ(Jpeg2000ReductionFactor(GetParam().longerSide, GetParam().maxSide, GetParam().levels),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sides, ReductionFactorTest, ::testing::ValuesIn(kReductionCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Jpeg2000CodecTest : public ::testing::Test {
protected:
    void TearDown() override { FreeAllImages(); }

    // Returns a copy of the coded bytes, so tests can compare and reread them without keeping
    // track of the codec's own block.
    std::vector<std::uint8_t> encode(RawImageContainer* image, int quality) {
        void* data = nullptr;
        int size = 0;
        // EXPECT rather than ASSERT, because the fatal macros work only in functions that return
        // void.
        EXPECT_EQ(codec_.WriteBuffer(&data, &size, quality, image), kImageOk);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return {bytes, bytes + size};
    }
    // GoogleTest builds a new fixture for each test, so a maxImageSide set in one doesn't carry
    // over to the next.
    CJpg2KImageCodec codec_;
};

// Every byte of stored row y is y * 2, so a sample tells which row it came from. The value wraps
// at 128 rows, which matters only for the taller pictures, whose samples are not compared.
RawImageContainer* gradient(unsigned short bitCount, int width, int height) {
    const int stride = static_cast<int>(imageStride(bitCount, width));
    RawImageContainer* image = CreateRawImage(bitCount, width, height, stride * height, 0, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < stride; ++x)
            image->bits[y * stride + x] = static_cast<unsigned char>(y * 2);
    return image;
}

TEST_F(Jpeg2000CodecTest, Jp2RoundTripKeepsPictureUpright) {
    RawImageContainer* image = gradient(24, 64, 48);
    // The highest quality the codec uses, so that the samples come back within the tolerance of 4
    // below.
    const auto file = encode(image, 99);
    EXPECT_EQ(codec_.DetectFormat(file.data(), static_cast<unsigned>(file.size())),
              kFormatJpeg2000);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const RawImageContainer* decoded = imageOf(out);
    EXPECT_EQ(decoded->header->bmiHeader.biBitCount, 24);
    EXPECT_EQ(decoded->header->bmiHeader.biWidth, 64);
    EXPECT_EQ(decoded->header->bmiHeader.biHeight, 48);
    // The source was created with resolution 0, so this value comes from the codec. ReadBufferInfo
    // has to report the same one.
    EXPECT_EQ(decoded->header->bmiHeader.biXPelsPerMeter, 11811);  // as its information says
    EXPECT_NEAR(decoded->bits[0], 0, 4);                           // bottom row
    // The stride is 64 * 3 = 192 and row 47 holds 47 * 2 = 94. In a picture decoded upside down,
    // 94 would sit at byte 0 instead.
    EXPECT_NEAR(decoded->bits[47 * 192 + 1], 94, 4);               // top row
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.xPelsPerMeter, 11811);
    EXPECT_EQ(info.bitCount, 24);
    EXPECT_EQ(info.width, 64);
}

TEST_F(Jpeg2000CodecTest, CodestreamDecodes) {
    const auto file = test::writeJ2k(40, 30, 1, 1, 77);
    // A bare codestream opens with a marker, whose first byte is 0xFF, whereas a JP2 file opens
    // with a box length. This makes sure that the bare form is what gets tested.
    ASSERT_EQ(file[0], 0xFF);
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biBitCount, 8);
    EXPECT_EQ(imageOf(out)->bits[0], 77);
}

TEST_F(Jpeg2000CodecTest, SubsampledComponentsAreRefused) {
    const auto file = test::writeJ2k(40, 30, 3, 2, 100);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageDecodeError);
}

TEST_F(Jpeg2000CodecTest, LargeImageDecodesAtReducedLevel) {
    RawImageContainer* image = gradient(8, 2000, 1500);
    const auto file = encode(image, 50);
    // Two halvings reach the limit exactly: 2000 / 4 = 500 and 1500 / 4 = 375.
    codec_.maxImageSide = 500;
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 500);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biHeight, 375);
    // The limit of 500 is still set, but a container asking for high resolution gets the full 2000
    // pixels.
    out = holding(nullptr, kLightHighResolution);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 2000);
}

TEST_F(Jpeg2000CodecTest, VeryWideImageDoesNotFail) {
    RawImageContainer* image = gradient(8, 20000, 64);
    const auto file = encode(image, 50);
    // Four halvings leave 1250, still too wide, so a fifth is taken. The 64 rows then shrink to 2.
    codec_.maxImageSide = 1000;
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    EXPECT_EQ(imageOf(out)->header->bmiHeader.biWidth, 625);  // 20000 / 32
}

// Blank pages read back at a reduced resolution: the limits are checked on the whole image
// whatever resolution is read, so a small read shows that the page is not refused. A tile of a
// megapixel of a blank page holds a few bytes, far fewer than a byte a few thousand samples.
std::vector<std::uint8_t> encodedBlankPage(unsigned short bitCount, int side) {
    const std::int64_t bytes = imageStride(bitCount, side) * side;
    // Its rows start at zero: black.
    RawImageContainer* image = CreateRawImage(bitCount, side, side, static_cast<int>(bytes), 0, 0);
    // Failures come back as an empty vector, which the calling test checks for before decoding.
    if (image == nullptr)
        return {};
    void* data = nullptr;
    int size = 0;
    CJpg2KImageCodec codec;
    const int rc = codec.WriteBuffer(&data, &size, 75, image);
    // Released before the result is looked at, so the large source page goes away on both paths.
    ReleaseRawImage(image);
    if (rc != kImageOk)
        return {};
    const auto* coded = static_cast<const std::uint8_t*>(data);
    return {coded, coded + size};
}

struct BlankPageCase {
    const char* name;
    unsigned short bitCount;
    int side;
    int level;  // of every sample read back
    // A function instead of the bytes themselves: the table is built at program start, but a page
    // is made only when its test runs.
    std::vector<std::uint8_t> (*make)();
};

// GoogleTest finds this by the argument's type and prints the case name, not the raw bytes of the
// struct.
void PrintTo(const BlankPageCase& c, std::ostream* os) {
    *os << c.name;
}

// The expected levels differ because 8-bit samples are coded relative to 128. A black page carries
// that offset in its data, while empty code-blocks decode to the midpoint itself.
const BlankPageCase kBlankPageCases[] = {
    // Past the few million samples a page once needed data for.
    {"EncodedGrey4200", 8, 4200, 0, [] { return encodedBlankPage(8, 4200); }},
    // More samples than a fifth of the decoder's memory, in the encoder's tiles of a megapixel
    // (coding such a page takes seconds under the sanitizers; its empty code-blocks are grey).
    {"TiledColour6144", 24, 6144, 128, [] { return test::hostile::j2kTiledBlank(6144, 3); }},
};

// Takes the codec and the clean-up from the existing fixture. Only the parameter interface is
// added, as TestWithParam would bring in a second Test base.
class Jpeg2000BlankPageTest : public Jpeg2000CodecTest,
                              public ::testing::WithParamInterface<BlankPageCase> {};

TEST_P(Jpeg2000BlankPageTest, IsReadBack) {
    const BlankPageCase& c = GetParam();
    const std::vector<std::uint8_t> file = c.make();
    ASSERT_FALSE(file.empty());
    // Three halvings are not enough for either page (4200 / 8 = 525, 6144 / 8 = 768), so both are
    // read four levels down.
    codec_.maxImageSide = 512;
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk)
        << file.size() << " bytes";
    const RawImageContainer* decoded = imageOf(out);
    const BITMAPINFOHEADER& h = decoded->header->bmiHeader;
    // Adding 15 rounds up: 4200 / 16 = 262.5 gives 263, and 6144 / 16 is exactly 384.
    EXPECT_EQ(h.biWidth, (c.side + 15) / 16);  // four levels down
    EXPECT_EQ(h.biHeight, h.biWidth);
    EXPECT_EQ(h.biBitCount, c.bitCount);
    const std::int64_t decodedBytes = imageStride(h.biBitCount, h.biWidth) * h.biHeight;
    // Row padding is included in the scan. The grey page has one such byte a row (263 padded to
    // 264), which must be near its level of 0 too; the colour rows of 1152 bytes have none.
    const auto [least, most] = std::minmax_element(decoded->bits, decoded->bits + decodedBytes);
    EXPECT_GE(*least, c.level - 2);
    EXPECT_LE(*most, c.level + 2);
}

INSTANTIATE_TEST_SUITE_P(Pages, Jpeg2000BlankPageTest, ::testing::ValuesIn(kBlankPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A flat strip has one value throughout and codes to very little data; the others carry a pattern.
struct StripCase {
    const char* name;
    unsigned short bitCount;
    int width;
    int height;
    bool flat;
};

// Strips a side of 40000 and more failed to encode, flat or not: the output was sized by the
// rate, which the headers alone outgrow.
const StripCase kStripCases[] = {
    {"GreyFlat", 8, 40000, 2, true},      {"GreyPattern", 8, 40000, 16, false},
    {"ColourFlat", 24, 40000, 2, true},   {"ColourPattern", 24, 8, 40000, false},
    {"GreyFlatLong", 8, 120000, 2, true},
};

void PrintTo(const StripCase& c, std::ostream* os) {
    *os << c.name;
}

class Jpeg2000StripTest : public Jpeg2000CodecTest,
                          public ::testing::WithParamInterface<StripCase> {};

TEST_P(Jpeg2000StripTest, EncodesAndReadsBack) {
    const StripCase& c = GetParam();
    RawImageContainer* image =
        c.flat ? CreateRawImage(c.bitCount, c.width, c.height,
                                static_cast<int>(imageStride(c.bitCount, c.width)) * c.height, 0, 0)
               : test::cap::page(c.bitCount, c.width, c.height);
    // Kept in 64 bits, as it is multiplied by the height for the offsets below.
    const std::int64_t stride = imageStride(c.bitCount, c.width);
    if (c.flat)
        std::fill(image->bits, image->bits + stride * c.height, 0xC8);
    // First byte of the last pixel in the last stored row, the corner farthest from byte 0. It is
    // read now because the image is released before decoding.
    const unsigned char last =
        image->bits[stride * (c.height - 1) + c.bitCount / 8 * (c.width - 1)];
    const auto file = encode(image, 75);
    ReleaseRawImage(image);
    ASSERT_FALSE(file.empty());
    // High resolution switches off the side limit, which could otherwise shrink a strip this long
    // and break the size checks.
    ResultContainer out = holding(nullptr, kLightHighResolution);
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const RawImageContainer* decoded = imageOf(out);
    EXPECT_EQ(decoded->header->bmiHeader.biWidth, c.width);
    EXPECT_EQ(decoded->header->bmiHeader.biHeight, c.height);
    // The source's stride and pixel size are used on the decoded image, which works only if both
    // have the same depth. Quality 75 is lossy, hence the wide tolerance.
    EXPECT_NEAR(decoded->bits[stride * (c.height - 1) + c.bitCount / 8 * (c.width - 1)], last, 24);
}

INSTANTIATE_TEST_SUITE_P(Strips, Jpeg2000StripTest, ::testing::ValuesIn(kStripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A colour page is coded a tile at a time: the encoder holds about what a plain BMP round
// trip of the same page holds, not four bytes a sample of it twice over.
TEST_F(Jpeg2000CodecTest, ColourPageEncodesWithinTwiceABmpRoundTrip) {
    if (!test::AllocationMeter::available())
        GTEST_SKIP() << "no allocation meter in this build";
    constexpr int kSide = 2048;
    // Created before either meter starts, so the source page is the same background for both
    // measurements.
    RawImageContainer* image = test::cap::page(24, kSide, kSide);
    std::int64_t bmpPeak = 0;
    {
        test::AllocationMeter meter;
        CBmpImageCodec bmp;
        void* data = nullptr;
        int size = 0;
        ASSERT_EQ(bmp.WriteBuffer(&data, &size, 75, image), kImageOk);
        ResultContainer out = holding(nullptr);
        ASSERT_EQ(bmp.ReadBuffer(data, static_cast<unsigned>(size), &out), kImageOk);
        // Both results are released inside the block, so that the JPEG 2000 measurement doesn't
        // start with the leftovers of this one.
        ReleaseImageBlock(data);
        ReleaseRawImage(imageOf(out));
        // Read as the last step in the block, while the meter still exists and after the whole
        // round trip.
        bmpPeak = meter.peakBytes();
    }
    std::int64_t peak = 0;
    void* data = nullptr;
    int size = 0;
    {
        // Only the encoding is measured. Decoding comes after this block and merely confirms that
        // the file is usable.
        test::AllocationMeter meter;
        ASSERT_EQ(codec_.WriteBuffer(&data, &size, 75, image), kImageOk);
        peak = meter.peakBytes();
    }
    ResultContainer out = holding(nullptr);
    ASSERT_EQ(codec_.ReadBuffer(data, static_cast<unsigned>(size), &out), kImageOk);
    EXPECT_NEAR(imageOf(out)->bits[3 * 1000 + 1], image->bits[3 * 1000 + 1], 24);
    ReleaseImageBlock(data);
    ReleaseRawImage(image);
    // The bound is relative to the measured BMP peak, not a fixed number of bytes, so it follows
    // the page size.
    EXPECT_LE(peak, 2 * bmpPeak) << "a BMP round trip held " << bmpPeak;
}

TEST_F(Jpeg2000CodecTest, QualityIsClampedToTenAndNinetyNine) {
    RawImageContainer* image = gradient(24, 64, 48);
    // Whole files are compared: equal bytes mean that 100 was coded exactly as 99, and 0 below
    // exactly as 10.
    EXPECT_EQ(encode(image, 100), encode(image, 99));
    EXPECT_EQ(encode(image, 0), encode(image, 10));
    // Shows that quality does change the output; without this the two equalities would hold for a
    // codec that ignores it.
    EXPECT_NE(encode(image, 10), encode(image, 99));
}

TEST_F(Jpeg2000CodecTest, ShortOrForeignBufferIsUnsupported) {
    const std::uint8_t twelve[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                     0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    ImageInfo info{};
    // The same twelve bytes get a different code from each entry point: unsupported for the
    // information, not this format for detection, bad argument for reading.
    EXPECT_EQ(codec_.ReadBufferInfo(twelve, sizeof(twelve), &info), kImageUnsupported);
    EXPECT_EQ(codec_.DetectFormat(twelve, sizeof(twelve)), kImageNotThisFormat);
    ResultContainer out = holding(nullptr);
    EXPECT_EQ(codec_.ReadBuffer(twelve, sizeof(twelve), &out), kImageBadArgument);
}

}  // namespace
}  // namespace imaging

namespace imaging::passestest {
namespace {

using test::holding;
using test::imageOf;

struct PassCase {
    const char* name;
    // Returns the file and hands the picture it was made from back through source, or null when
    // there is no picture to compare with.
    std::vector<std::uint8_t> (*make)(RawImageContainer** source);
    bool decodes;
};

constexpr int kSide = 1024;

// The lossless cases use noisy pages, which compress badly and so need many coding passes for
// honest content.
const PassCase kPassCases[] = {
    {"LosslessGrey",
     [](RawImageContainer** source) {
         *source = test::cap::noisyPage(8, kSide, kSide);
         return test::losslessJpeg2000(*source);
     },
     true},
    {"LosslessColour",
     [](RawImageContainer** source) {
         *source = test::cap::noisyPage(24, kSide, kSide);
         return test::losslessJpeg2000(*source);
     },
     true},
    // Code-blocks of 30 bit-planes, each with 88 passes on one byte.
    {"MostPassesOnAByte",
     [](RawImageContainer** source) {
         *source = nullptr;
         return test::hostile::j2kPassHeavy(kSide, kSide);
     },
     false},
};

void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.name;
}

class Jpeg2000PassesTest : public ::testing::TestWithParam<PassCase> {
protected:
    void TearDown() override { FreeAllImages(); }
};

// Under the budget a call has for as many samples as the page holds (the cap's budget, scaled):
// a legitimate lossless page decodes whole, and one whose code-blocks take every pass of the
// most bit-planes on a byte each is refused for its passes before any is decoded.
TEST_P(Jpeg2000PassesTest, PassesAreDrawnBeforeDecoding) {
    RawImageContainer* source = nullptr;
    const std::vector<std::uint8_t> file = GetParam().make(&source);
    ASSERT_FALSE(file.empty());
    // The null test comes first because the pass-heavy case has no source; it is then counted as
    // one channel.
    const bool colour = source != nullptr && source->header->bmiHeader.biBitCount == 24;
    const std::uint64_t samples = std::uint64_t{kSide} * kSide * (colour ? 3 : 1);
    // The full budget divided by the largest image's bytes is the work allowed for one byte, and
    // an 8-bit sample is one byte. A grey page gets 1024 * 1024 = 1048576 such shares, a colour
    // page three times that.
    WorkBudget budget(kDecodeWorkBudget / static_cast<std::uint64_t>(kMaxImageBytes) * samples);
    ResultContainer out = holding(nullptr);
    int result = kImageOk;
    {
        // The budget applies while this object lives, so the braces limit it to the one ReadBuffer
        // call. The counters are read afterwards.
        const WorkBudget::Use use(budget);
        result =
            CJpg2KImageCodec().ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
    }
    if (!GetParam().decodes) {
        EXPECT_EQ(result, kImageDecodeError);
        // A decode error alone could have other causes; the text proves that the passes were what
        // used up the budget.
        EXPECT_NE(budget.refusalText().find("coding passes"), std::string::npos)
            << budget.refusalText();
        // No pixel work was charged, so the refusal came before decoding rather than partway
        // through it.
        EXPECT_EQ(budget.usedFor(DecodeWork::Pixels), 0U) << "refused after decoding";
        return;
    }
    ASSERT_EQ(result, kImageOk) << budget.refusalText();
    const RawImageContainer* decoded = imageOf(out);
    // Source is not null from here on, since the case without one has already returned.
    const BITMAPINFOHEADER& h = source->header->bmiHeader;
    ASSERT_EQ(decoded->header->bmiHeader.biBitCount, h.biBitCount);
    // Rows of 1024 and 3072 bytes are multiples of 4, so there is no padding and memcmp sees only
    // pixels.
    const auto bytes = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth) * h.biHeight);
    EXPECT_EQ(std::memcmp(decoded->bits, source->bits, bytes), 0) << "not lossless";
    // Guards against the opposite mistake: a page that decodes while its passes are never charged
    // would leave this counter at 0.
    EXPECT_GT(budget.usedFor(DecodeWork::Jpeg2000Passes), samples) << "passes not drawn";
}

INSTANTIATE_TEST_SUITE_P(Pages, Jpeg2000PassesTest, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging::passestest
