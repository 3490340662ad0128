// BMP codec: round trips, top-down files, damaged and hostile headers, file and memory paths.
#include "imaging/CBmpImageCodec.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "imaging/PixelConversion.h"
#include "text/TextConversion.h"

namespace imaging {
namespace {

using test::BmpFields;
using test::greyTable;
using test::imageOf;
using test::makeBmp;

// Runs a BMP codec over files built in memory by makeBmp or encoded by the codec itself, and
// checks result codes, exact file sizes and pixel bytes. A decoded image is reached through a
// ResultContainer, and the memory behind it is left for TearDown to free. The parameterised suites
// run one test body over tables of bit counts or of impossible headers, while the other tests
// build their own input. The tests that touch the disk share one scratch directory per process and
// delete it as their last step.
class BmpCodecTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early, so a test can return at any point without
    // releasing its images. Pointers taken from imageOf or CreateRawImage must not be kept beyond
    // this call.
    void TearDown() override {
        codec_.maxImageSide = kNoSideLimit;
        FreeAllImages();
    }
    CBmpImageCodec codec_;
};

// The expected sizes are literal numbers, not results of imageStride, so a mistake in that helper
// cannot cancel itself out in the comparison.
struct RoundTripCase {
    const char* name;
    unsigned short bitCount;
    int width;
    int height;
    bool bitfields565;  // masks F800 / 07E0 / 001F in table entries 0-2
    unsigned fileSize;
    unsigned offBits;
};

// The offset is 14 + 40 header bytes plus the table, and rows are padded to 4 bytes. For OneBit,
// 54 + 2 entries of 4 bytes gives 62; 10 pixels need 2 bytes, padded to 4, and 3 rows add 12,
// which makes 74. For SixteenBit565 the three masks take 12 bytes, so pixels start at 66 and two
// rows of 8 end at 82.
const RoundTripCase kRoundTripCases[] = {
    {"OneBit", 1, 10, 3, false, 74, 62},
    {"FourBit", 4, 5, 2, false, 126, 118},
    {"EightBit", 8, 3, 2, false, 1086, 1078},
    {"SixteenBit565", 16, 3, 2, true, 82, 66},
    {"SixteenBit555", 16, 3, 2, false, 70, 54},
    {"TwentyFourBit", 24, 3, 2, false, 78, 54},
    {"ThirtyTwoBit", 32, 3, 2, false, 78, 54},
};

class BmpRoundTripTest : public BmpCodecTest,
                         public ::testing::WithParamInterface<RoundTripCase> {};

// Encodes a filled image, checks the file's layout, then decodes that file and compares the
// header, pixels and table with the source image. Both images stay allocated until TearDown, which
// is what makes the comparisons at the end possible.
TEST_P(BmpRoundTripTest, DecodesWhatItEncoded) {
    const RoundTripCase& c = GetParam();
    const int size = static_cast<int>(imageStride(c.bitCount, c.width) * c.height);
    RawImageContainer* image = CreateRawImage(c.bitCount, c.width, c.height, size, 3780, 2835);
    ASSERT_NE(image, nullptr);
    // The factor is odd, so the byte values do not repeat within 256 bytes and a shifted or
    // swapped row shows up. Padding bytes are filled too, which means the codec has to carry them
    // through unchanged.
    for (int i = 0; i < size; ++i)
        image->bits[i] = static_cast<unsigned char>(i * 37 + 11);
    RGBQUAD* table = imagePalette(image->header);
    table[1] = RGBQUAD{10, 20, 30, 0};  // a colour entry survives for 1 to 8 bits
    if (c.bitfields565) {
        image->header->bmiHeader.biCompression = BI_BITFIELDS;
        // The masks are written byte by byte in little-endian order: 00 F8 00 00 is the 32-bit
        // value 0x0000F800. This replaces the colour entry set in table[1] above.
        table[0] = RGBQUAD{0x00, 0xF8, 0x00, 0x00};
        table[1] = RGBQUAD{0xE0, 0x07, 0x00, 0x00};
        table[2] = RGBQUAD{0x1F, 0x00, 0x00, 0x00};
    }

    void* file = nullptr;
    int fileSize = 0;
    ASSERT_EQ(codec_.WriteBuffer(&file, &fileSize, 0, image), kImageOk);
    EXPECT_EQ(fileSize, static_cast<int>(c.fileSize));
    const auto* bytes = static_cast<const std::uint8_t*>(file);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    // Reading the low two bytes of the offset is enough here, as the largest expected value is
    // 1078.
    EXPECT_EQ(bytes[10] | (bytes[11] << 8), static_cast<int>(c.offBits));
    EXPECT_EQ(codec_.DetectFormat(file, static_cast<unsigned>(fileSize)), kFormatBmp);

    ResultContainer out{};
    ASSERT_EQ(codec_.ReadBuffer(file, static_cast<unsigned>(fileSize), &out), kImageOk);
    EXPECT_EQ(out.type, KDPM_ResultType_RawImage);
    const RawImageContainer* decoded = imageOf(out);
    // The comparison spans the whole info header, so the compression, the image size and both
    // resolutions (3780 and 2835) have to survive as well as the dimensions.
    EXPECT_EQ(std::memcmp(decoded->header, image->header, sizeof(BITMAPINFOHEADER)), 0);
    EXPECT_EQ(std::memcmp(decoded->bits, image->bits, static_cast<std::size_t>(size)), 0);
    // Gives 2, 16 or 256 entries for 1, 4 or 8 bits, 3 for the masks and otherwise 0. With 0
    // entries memcmp compares nothing and the check passes.
    const unsigned tableEntries = c.bitCount <= 8 ? (1u << c.bitCount) : (c.bitfields565 ? 3 : 0);
    EXPECT_EQ(std::memcmp(imagePalette(decoded->header), table, tableEntries * 4), 0);
}

INSTANTIATE_TEST_SUITE_P(BitCounts, BmpRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks that the masks stored after the header are still in effect when ConvertTo24 runs. The
// pixel bytes E0 07 form 0x07E0, whose six green bits are all set: 63 shifted left by 2 gives 252.
// The other two bytes pad the row to 4.
TEST_F(BmpCodecTest, BitfieldMasksReachTheColourConversion) {
    // One 565 pixel of pure green: 555 would read it as green 248 with a trace of red.
    const std::vector<std::uint8_t> masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    BmpFields f;
    f.bitCount = 16;
    f.compression = BI_BITFIELDS;
    f.sizeImage = 4;
    const auto file = makeBmp(f, masks, {0xE0, 0x07, 0, 0});
    ResultContainer out{};
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    ASSERT_EQ(ConvertTo24(&out), kImageOk);
    // Taken after the conversion, because a pointer fetched earlier could refer to the 16-bit
    // pixels.
    const unsigned char* pixel = imageOf(out)->bits;
    EXPECT_EQ(pixel[0], 0);    // blue
    EXPECT_EQ(pixel[1], 252);  // green
    EXPECT_EQ(pixel[2], 0);    // red
}

struct TopDownCase {
    const char* name;
    std::uint16_t bitCount;
};

const TopDownCase kTopDownCases[] = {{"OneBit", 1},     {"FourBit", 4},
                                     {"EightBit", 8},   {"SixteenBit", 16},
                                     {"TwentyFourBit", 24}, {"ThirtyTwoBit", 32}};

class BmpTopDownTest : public BmpCodecTest, public ::testing::WithParamInterface<TopDownCase> {};

// A negative height marks a file whose first stored row is the top one. The decoder has to swap
// the rows and report the height as positive: the row 11 22 33 44 comes first in the file and last
// in the image. The row of one pixel is compared with its padding, so whole rows must move.
TEST_P(BmpTopDownTest, ComesOutBottomUp) {
    BmpFields f;
    f.bitCount = GetParam().bitCount;
    f.width = 1;  // one 4-byte row whatever the bit count
    f.height = -2;
    const auto table = f.bitCount <= 8 ? greyTable(f.bitCount) : std::vector<std::uint8_t>{};
    const auto file = makeBmp(f, table, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    ResultContainer out{};
    ASSERT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out), kImageOk);
    const RawImageContainer* image = imageOf(out);
    EXPECT_EQ(image->header->bmiHeader.biHeight, 2);
    const std::vector<std::uint8_t> bottomUp(image->bits, image->bits + 8);
    EXPECT_EQ(bottomUp, (std::vector<std::uint8_t>{0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44}));
}

INSTANTIATE_TEST_SUITE_P(BitCounts, BmpTopDownTest, ::testing::ValuesIn(kTopDownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two rows of three pixels: 9 bytes a row padded to 12, so 24 pixel bytes after 54 header bytes.
// The values run from 1 to 24, which makes each byte distinct and the padding non-zero.
std::vector<std::uint8_t> validColourBmp() {
    BmpFields f;
    f.width = 3;
    f.height = 2;
    f.sizeImage = 24;
    std::vector<std::uint8_t> pixels(24);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i + 1);
    return makeBmp(f, {}, pixels);
}

// Tries the lengths 1 to 77, so the cut falls in the file header, the info header and the pixels
// in turn. Length 0 is left out because it is reported as a bad argument instead.
TEST_F(BmpCodecTest, TruncatedFileGivesDecodeError) {
    const auto file = validColourBmp();  // 78 bytes
    for (unsigned length = 1; length < file.size(); ++length) {
        ResultContainer out{};
        EXPECT_EQ(codec_.ReadBuffer(file.data(), length, &out), kImageDecodeError) << length;
    }
}

// A complete header with no pixel data still yields an image along with the error, so callers can
// find a payload even when the result is not kImageOk. Two pixels need 6 bytes, padded to 8, and
// two rows give the 16 bytes that must read as zero.
TEST_F(BmpCodecTest, HeaderWithoutPixelsGivesZeroedImageAndDecodeError) {
    BmpFields f;
    f.width = 2;
    f.height = 2;
    const auto file = makeBmp(f, {}, {});  // 54 bytes
    ResultContainer out{};
    ASSERT_EQ(codec_.ReadBuffer(file.data(), 54, &out), kImageDecodeError);
    ASSERT_NE(out.payload, nullptr);
    const RawImageContainer* image = imageOf(out);
    EXPECT_EQ(image->header->bmiHeader.biWidth, 2);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(image->bits[i], 0);
}

// The pixel bytes are a well-formed run-length stream, so the error must come from the compression
// type or from the data being shorter than the plain rows, not from a damaged header.
TEST_F(BmpCodecTest, RunLengthCompressedFileGivesDecodeError) {
    BmpFields f;
    f.bitCount = 8;
    f.width = 4;
    f.height = 4;
    f.compression = BI_RLE8;
    f.sizeImage = 6;  // less than the 16 bytes of uncompressed rows
    const auto file = makeBmp(f, greyTable(8), {0x04, 0x01, 0x00, 0x00, 0x00, 0x01});
    ResultContainer out{};
    EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageDecodeError);
}

// A zero length counts as a bad argument, unlike a length that is merely too short, which is a
// decode error. For writing, a container whose header pointer is null is refused in the same way
// as a null container.
TEST_F(BmpCodecTest, NullArgumentsGiveBadArgument) {
    const auto file = validColourBmp();
    ResultContainer out{};
    EXPECT_EQ(codec_.ReadBuffer(nullptr, 78, &out), kImageBadArgument);
    EXPECT_EQ(codec_.ReadBuffer(file.data(), 0, &out), kImageBadArgument);
    EXPECT_EQ(codec_.ReadBuffer(file.data(), 78, nullptr), kImageBadArgument);
    void* data = nullptr;
    int size = 0;
    RawImageContainer headless{nullptr, nullptr};
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 0, &headless), kImageBadArgument);
    EXPECT_EQ(codec_.WriteBuffer(&data, &size, 0, nullptr), kImageBadArgument);
}

// The pixel byte count is kept apart from the fields, so that a case can claim one size and supply
// another.
struct HostileCase {
    const char* name;
    BmpFields fields;
    std::size_t pixelBytes;  // bytes actually present after the header
};

// Sets just the fields the cases vary and leaves the rest at the defaults of BmpFields. The
// default infoSize of 40 is the size of a plain BITMAPINFOHEADER.
BmpFields hostile(std::uint16_t bitCount, std::int32_t width, std::int32_t height,
                  std::uint32_t infoSize = 40, std::uint32_t offBits = 0) {
    BmpFields f;
    f.bitCount = bitCount;
    f.width = width;
    f.height = height;
    f.infoSize = infoSize;
    f.offBits = offBits;
    return f;
}

// Each case aims at one step of the size arithmetic. INT32_MIN has no positive counterpart in 32
// bits, so it cannot simply be negated. A width of 0x20000001 at 8 bits pads to 0x20000004, and
// eight rows make 0x100000020, whose low 32 bits are the 32 bytes supplied. With both sides at
// 0x7FFFFFFF the product is just under 2^64, too large for a signed 64-bit value. 0xFFFFFFF0
// becomes -16 when read as a signed 32-bit number.
const HostileCase kHostileCases[] = {
    {"ZeroWidth", hostile(24, 0, 2), 16},
    {"NegativeWidth", hostile(24, -3, 2), 16},
    {"ZeroHeight", hostile(24, 3, 0), 16},
    {"MostNegativeHeight", hostile(24, 3, INT32_MIN), 16},
    {"UnknownBitCount", hostile(7, 3, 2), 16},
    {"ZeroBitCount", hostile(0, 3, 2), 16},
    {"HugeBitCount", hostile(0xFFFF, 0x7FFFFFFF, 2), 16},
    // Stride × height wraps to 32 bytes in 32-bit arithmetic.
    {"RowBytesWrapIn32Bits", hostile(8, 0x20000001, 8), 32},
    {"BothSidesHuge", hostile(32, 0x7FFFFFFF, 0x7FFFFFFF), 16},
    {"PixelOffsetNearFourGigabytes", hostile(24, 1, 1, 40, 0xFFFFFFF0), 4},
    {"InfoSizeNearFourGigabytes", hostile(8, 4, 1, 0xFFFFFFF0), 4},
};

class BmpHostileHeaderTest : public BmpCodecTest,
                             public ::testing::WithParamInterface<HostileCase> {};

TEST_P(BmpHostileHeaderTest, GivesDecodeError) {
    const auto file = makeBmp(GetParam().fields, {},
                              std::vector<std::uint8_t>(GetParam().pixelBytes, 0x5A));
    ResultContainer out{};
    EXPECT_EQ(codec_.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out),
              kImageDecodeError);
}

INSTANTIATE_TEST_SUITE_P(Headers, BmpHostileHeaderTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes six valid files, changes one byte at a time and accepts either an image or a decode error,
// since some changes leave a readable file. The added files have a negative height, so the
// row-swapping path is exercised as well.
TEST_F(BmpCodecTest, DamagedFilesNeverCrash) {
    std::vector<std::vector<std::uint8_t>> valid = {validColourBmp()};
    for (std::uint16_t bitCount : {1, 4, 8, 16, 32}) {
        BmpFields f;
        f.bitCount = bitCount;
        f.width = 5;
        f.height = -3;
        const auto table = bitCount <= 8 ? greyTable(bitCount) : std::vector<std::uint8_t>{};
        valid.push_back(makeBmp(f, table, std::vector<std::uint8_t>(
                                              static_cast<std::size_t>(imageStride(bitCount, 5) * 3), 0x3C)));
    }
    for (const auto& file : valid) {
        // The first 80 bytes cover the 54 header bytes and the start of the table or pixels. The
        // minimum matters for shorter files, such as the 78-byte colour one.
        for (std::size_t offset = 0; offset < std::min<std::size_t>(file.size(), 80); ++offset)
            for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                // Copies the intact file anew each time, so damage does not build up from one step
                // to the next.
                std::vector<std::uint8_t> damaged(file);
                damaged[offset] ^= flip;
                ResultContainer out{};
                const int result = codec_.ReadBuffer(damaged.data(),
                                                     static_cast<unsigned>(damaged.size()), &out);
                EXPECT_TRUE(result == kImageOk || result == kImageDecodeError)
                    << "offset " << offset << " result " << result;
                ImageInfo info{};
                // The result is deliberately not checked; the call just has to return. It gets the
                // same damaged bytes as the full decode.
                codec_.ReadBufferInfo(damaged.data(), static_cast<unsigned>(damaged.size()), &info);
                FreeAllImages();  // a damaged size may have made a large image
            }
    }
}

// The height of -5 must be reported as 5. The two resolutions differ by one, so swapping them
// would be noticed. Seven 8-bit pixels pad to 8 bytes, and five rows give the 40 pixel bytes.
TEST_F(BmpCodecTest, InfoReportsHeaderFields) {
    BmpFields f;
    f.bitCount = 8;
    f.width = 7;
    f.height = -5;
    f.xPels = 11811;
    f.yPels = 11810;
    const auto file = makeBmp(f, greyTable(8), std::vector<std::uint8_t>(40));
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    ASSERT_EQ(codec_.ReadBufferInfo(file.data(), static_cast<unsigned>(file.size()), &info),
              kImageOk);
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 5);
    EXPECT_EQ(info.xPelsPerMeter, 11811);
    EXPECT_EQ(info.yPelsPerMeter, 11810);
    EXPECT_EQ(info.bitCount, 8);
    EXPECT_EQ(info.format, kFormatBmp);
    // One byte less than the 14 + 40 header bytes, so asking for the info alone still needs both
    // headers complete.
    EXPECT_EQ(codec_.ReadBufferInfo(file.data(), 53, &info), kImageDecodeError);
}

// The process id in the name keeps test processes running side by side out of each other's files.
// Repeated calls in one process return the same directory and create it again if it has been
// removed.
std::filesystem::path scratchDir() {
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("bmp_codec_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The codec's file functions take wide paths; the narrow form of the path is treated as UTF-8.
std::wstring wide(const std::filesystem::path& path) {
    return common::text::utf8ToWide(path.string());
}

// A file that cannot be opened yields an empty vector rather than an error, so callers check the
// size before comparing contents.
std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes a file from memory, then writes the image both to disk and to a buffer. The two outputs
// must match each other and the source bytes, which also proves that decoding and encoding again
// loses nothing, padding included.
TEST_F(BmpCodecTest, FileAndMemoryPathsAreBitExact) {
    const auto source = validColourBmp();
    ResultContainer fromMemory{};
    ASSERT_EQ(codec_.ReadBuffer(source.data(), static_cast<unsigned>(source.size()), &fromMemory),
              kImageOk);
    const auto path = scratchDir() / "sub dir" / "image.bmp";  // parent made on the way
    ASSERT_EQ(codec_.WriteFile(wide(path).c_str(), 0, imageOf(fromMemory)), kImageOk);
    void* encoded = nullptr;
    int encodedSize = 0;
    ASSERT_EQ(codec_.WriteBuffer(&encoded, &encodedSize, 0, imageOf(fromMemory)), kImageOk);
    const auto onDisk = readAll(path);
    // Must stop the test on a mismatch, because the memcmp below reads onDisk.size() bytes from
    // the encoded buffer.
    ASSERT_EQ(onDisk.size(), static_cast<std::size_t>(encodedSize));
    EXPECT_EQ(std::memcmp(onDisk.data(), encoded, onDisk.size()), 0);
    EXPECT_EQ(onDisk, source);

    ResultContainer fromFile{};
    ASSERT_EQ(codec_.ReadFile(wide(path).c_str(), &fromFile), kImageOk);
    EXPECT_EQ(std::memcmp(imageOf(fromFile)->bits, imageOf(fromMemory)->bits, 24), 0);
    ImageInfo info{};
    ASSERT_EQ(codec_.ReadFileInfo(wide(path).c_str(), &info), kImageOk);
    EXPECT_EQ(info.width, 3);
    std::filesystem::remove_all(scratchDir());
}

// An empty file on disk is a file error, whereas an empty buffer passed to ReadBuffer is a bad
// argument. A null path is a bad argument too, not a missing file.
TEST_F(BmpCodecTest, MissingOrEmptyFileGivesFileError) {
    const auto dir = scratchDir();
    ResultContainer out{};
    EXPECT_EQ(codec_.ReadFile(wide(dir / "missing.bmp").c_str(), &out), kImageFileError);
    std::ofstream(dir / "empty.bmp").close();
    EXPECT_EQ(codec_.ReadFile(wide(dir / "empty.bmp").c_str(), &out), kImageFileError);
    ImageInfo info{};
    EXPECT_EQ(codec_.ReadFileInfo(nullptr, &info), kImageBadArgument);
    std::filesystem::remove_all(dir);
}

TEST_F(BmpCodecTest, FailedWriteGivesFileErrorAndLeavesWhatWasThere) {
    const auto dir = scratchDir();
    RawImageContainer* image = CreateRawImage(8, 4, 4, 16, 0, 0);
    // A parent that is a regular file: the file cannot be created.
    std::ofstream(dir / "plain").close();
    EXPECT_EQ(codec_.WriteFile(wide(dir / "plain" / "x.bmp").c_str(), 0, image), kImageFileError);
    EXPECT_FALSE(std::filesystem::exists(dir / "plain" / "x.bmp"));
    // A device that accepts the open but not the data: the write or close fails, and the
    // user's link to it stays.
    const auto full = dir / "full.bmp";
    // On Linux, writes to /dev/full fail for lack of space. The whole BMP is only 1094 bytes (54 +
    // 1024 + 16), so with buffered output the failure may not appear until the file is closed, and
    // an error at that point has to be reported too.
    std::filesystem::create_symlink("/dev/full", full);
    EXPECT_EQ(codec_.WriteFile(wide(full).c_str(), 0, image), kImageFileError);
    // symlink_status looks at the link itself; status would follow it to the device and could not
    // tell whether the link survived.
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(full)));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace imaging
