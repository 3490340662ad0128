// imgtool: info output and conversion between every pair of writable formats.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "ImgTool.h"
#include "imaging/FormatDetection.h"
#include "imaging/core/HostileImages.h"

namespace imaging::test {
namespace {

// Runs imgtool inside the test process and checks its exit code, its two output streams and the
// files it leaves. A test puts an input in dir_, either through SaveImage from a generated image
// or as raw bytes built to be cut short or too large, and passes its path to runTool. Successful
// conversions are mostly checked by a second run, info on the new file. Code 0 is success, even
// with a warning; 1 is an input or image that could not be handled; 2 is a wrong command line.
// Much of the message text is matched literally, so rewording it breaks tests here.
struct ToolFormat {
    std::string extension;
    int id;
    std::string name;
};

// The extension picks the output format in convert and becomes part of the test name, so it must
// stay plain letters and digits. The name must equal what info prints after "format: ".
const std::vector<ToolFormat> kWritable = {
    {"bmp", kFormatBmp, "BMP"},    {"jpg", kFormatJpeg, "JPEG"},
    {"png", kFormatPng, "PNG"},    {"tif", kFormatTiff, "TIFF"},
    {"gif", kFormatGif, "GIF"},    {"jp2", kFormatJpeg2000, "JPEG 2000"},
    {"webp", kFormatWebP, "WebP"}, {"wsq", kFormatWsq, "WSQ"}};

struct PairCase {
    std::string name;
    ToolFormat from;
    ToolFormat to;
};

// Pairs every format with every other and with itself: eight formats give 64 cases, named like
// bmp_to_jpg.
std::vector<PairCase> allPairs() {
    std::vector<PairCase> cases;
    for (const ToolFormat& from : kWritable)
        for (const ToolFormat& to : kWritable)
            cases.push_back({from.extension + "_to_" + to.extension, from, to});
    return cases;
}

struct ToolRun {
    int rc;
    std::string out;
    std::string err;
};

// The arguments leave out the program name, so the first one is the command or option; an empty
// list is a call without a command.
ToolRun runTool(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int rc = imgtool::run(args, out, err);
    return {rc, out.str(), err.str()};
}

// Returns void because ASSERT_EQ needs that. A failed assertion ends only this helper, and the
// calling test goes on unless it checks for itself.
void writeImage(const std::filesystem::path& path, int format, int width, int height) {
    ResultContainer c = holdingImage(patternImage(24, width, height), 6);
    // Kept in a variable because the request holds only a pointer to its characters, which must
    // live until SaveImage returns.
    const std::wstring name = wide(path);
    SaveRequest request{format, 90, &c, name.c_str(), nullptr, nullptr};
    ASSERT_EQ(SaveImage(&request), 0);
    ReleaseRawImage(static_cast<RawImageContainer*>(c.payload));
}

class ImgToolPairTest : public DispatchTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(ImgToolPairTest, ConvertsAndReportsTheNewFormat) {
    // The stems differ so that a same-format pair, such as png to png, does not write over its own
    // input.
    const auto in = dir_ / ("in." + GetParam().from.extension);
    const auto out = dir_ / ("out." + GetParam().to.extension);
    writeImage(in, GetParam().from.id, 64, 48);
    const ToolRun convert = runTool({"convert", in.string(), out.string(), "--quality", "90"});
    ASSERT_EQ(convert.rc, 0) << convert.err;
    const ToolRun info = runTool({"info", out.string()});
    ASSERT_EQ(info.rc, 0) << info.err;
    // The newline closes the match: without it, "format: JPEG" would also be found in "format:
    // JPEG 2000" and a wrong format could pass.
    EXPECT_NE(info.out.find("format: " + GetParam().to.name + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("size: 64 x 48\n"), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Pairs, ImgToolPairTest, ::testing::ValuesIn(allPairs()),
                         [](const auto& info) { return info.param.name; });

using ImgToolTest = DispatchTest;

// What the tool writes as WebP it reads back, a flat page included; a WebP its decoder's
// read rule refuses is named by the rule, which is also why such a page is not written.
TEST_F(ImgToolTest, FlatWebPPageIsReadBackAndTheSideRuleIsNamed) {
    const int stride = static_cast<int>(imageStride(24, 1000));
    RawImageContainer* flat = CreateRawImage(24, 1000, 1000, stride * 1000, 11811, 11811);
    // One value in every byte makes the page flat, which is the case this half of the test is
    // about.
    std::fill(flat->bits, flat->bits + stride * 1000, 0xF0);
    ResultContainer page = holdingImage(flat, 6);
    const std::wstring bmp = wide(dir_ / "flat.bmp");
    SaveRequest request{kFormatBmp, 90, &page, bmp.c_str(), nullptr, nullptr};
    ASSERT_EQ(SaveImage(&request), 0);
    ReleaseRawImage(flat);
    const std::string webp = (dir_ / "flat.webp").string();
    ASSERT_EQ(runTool({"convert", (dir_ / "flat.bmp").string(), webp}).rc, 0);
    const ToolRun info = runTool({"info", webp});
    EXPECT_EQ(info.rc, 0) << info.err;
    EXPECT_NE(info.out.find("size: 1000 x 1000\n"), std::string::npos) << info.out;

    const std::string wide8000 = (dir_ / "wide.webp").string();
    // Sixteen rows of 8000 pixels at three bytes each, 384000 bytes. The width is one past the
    // 7999 the rule allows, while the height stays small to keep the encoding cheap.
    std::vector<std::uint8_t> row(8000 * 3 * 16, 0x40);
    std::uint8_t* encoded = nullptr;
    // Calls the WebP library directly, since the tool does not write a page this wide. It returns
    // the encoded length, or 0 on failure.
    const std::size_t length = WebPEncodeBGR(row.data(), 8000, 16, 8000 * 3, 75.0f, &encoded);
    ASSERT_GT(length, 0u);
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // the tool opens it.
    std::ofstream(wide8000, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded), static_cast<std::streamsize>(length));
    // The encoder allocated this buffer, so it has to be given back through WebPFree and not
    // delete or free.
    WebPFree(encoded);
    const std::string rule =
        "WebP holds at most 7999 pixels a side as this library reads it; the image is 8000 x 16 "
        "pixels";
    const ToolRun refused = runTool({"info", wide8000});
    EXPECT_EQ(refused.rc, 1);
    EXPECT_NE(refused.err.find(rule), std::string::npos) << refused.err;
    // Both commands must name the rule, so the explanation may not depend on which of them reads
    // the file.
    const ToolRun converted = runTool({"convert", wide8000, (dir_ / "out.png").string()});
    EXPECT_EQ(converted.rc, 1);
    EXPECT_NE(converted.err.find(rule), std::string::npos) << converted.err;
}

TEST_F(ImgToolTest, InfoPrintsFormatSizeBitCountAndResolution) {
    writeImage(dir_ / "page.bmp", kFormatBmp, 30, 20);
    const ToolRun info = runTool({"info", (dir_ / "page.bmp").string()});
    ASSERT_EQ(info.rc, 0);
    // Compares the whole output, which also fixes the order of the four lines and rules out extra
    // ones.
    EXPECT_EQ(info.out, "format: BMP\nsize: 30 x 20\nbit count: 24\nresolution: 96 x 96 dpi\n");
}

// The input is saved from a 24-bit image, so a bit count of 8 in the output shows that the light
// option took effect.
TEST_F(ImgToolTest, GreyLightGivesAGreyImage) {
    writeImage(dir_ / "in.png", kFormatPng, 16, 8);
    const auto out = dir_ / "out.bmp";
    ASSERT_EQ(runTool({"convert", (dir_ / "in.png").string(), out.string(), "--light", "IR"}).rc,
              0);
    EXPECT_NE(runTool({"info", out.string()}).out.find("bit count: 8\n"), std::string::npos);
}

// Separates the two failure codes: a command line that cannot be accepted gives 2, while a
// well-formed one whose input is missing gives 1. The input for the first kind really exists, so a
// missing file cannot be the cause of the 2.
TEST_F(ImgToolTest, BadUseIsReported) {
    writeImage(dir_ / "in.png", kFormatPng, 8, 8);
    const std::string in = (dir_ / "in.png").string();
    EXPECT_EQ(runTool({}).rc, 2);
    EXPECT_EQ(runTool({"convert", in, (dir_ / "out.xyz").string()}).rc, 2);
    EXPECT_EQ(runTool({"convert", in, (dir_ / "o.png").string(), "--quality", "0"}).rc, 2);
    EXPECT_EQ(runTool({"convert", in, (dir_ / "o.png").string(), "--light", "NOPE"}).rc, 2);
    EXPECT_EQ(runTool({"convert", (dir_ / "missing.png").string(), (dir_ / "o.png").string()}).rc,
              1);
    EXPECT_EQ(runTool({"info", (dir_ / "missing.png").string()}).rc, 1);
}

class ImgToolHelpTest : public DispatchTest, public ::testing::WithParamInterface<const char*> {};

// Asking for help is a success with nothing on the error stream, unlike a call without arguments,
// which gives 2.
TEST_P(ImgToolHelpTest, HelpGoesToStandardOutputAndSucceeds) {
    const ToolRun result = runTool({GetParam()});
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("usage: imgtool info FILE\n"), std::string::npos) << result.out;
    // The full list of extensions is matched, aliases such as jpeg and j2k included, so adding an
    // output extension to the help means changing this text too.
    EXPECT_NE(result.out.find("  OUT's extension chooses the format: png, bmp, jpg, jpeg, tif, "
                              "tiff, gif, jp2, j2k, j2c, jpt, webp, wsq.\n"),
              std::string::npos)
        << result.out;
}

INSTANTIATE_TEST_SUITE_P(Options, ImgToolHelpTest, ::testing::Values("--help", "-h"),
                         [](const auto& info) {
                             // Test names may not contain dashes, so the option itself cannot
                             // serve. The second character decides: "--help" has '-' there and
                             // becomes Long, "-h" has 'h' and becomes Short.
                             return std::string(info.param[1] == '-' ? "Long" : "Short");
                         });

struct BadInputCase {
    std::string name;
    std::string input;  // under the test directory
    // The text after the input's path and a colon, without the closing newline.
    std::string message;
};

class ImgToolBadInputTest : public DispatchTest,
                            public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(ImgToolBadInputTest, ConvertFailsWithOneClearLine) {
    // Made for every case, though only the directory case reads it; missing.png is deliberately
    // never created.
    std::filesystem::create_directories(dir_ / "scans");
    const std::string input = (dir_ / GetParam().input).string();
    const ToolRun run = runTool({"convert", input, (dir_ / "out.png").string()});
    EXPECT_EQ(run.rc, 1);
    // Equality, not a search, is what proves there is just one line on the error stream.
    EXPECT_EQ(run.err, "imgtool: " + input + ": " + GetParam().message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, ImgToolBadInputTest,
                         ::testing::ValuesIn(std::vector<BadInputCase>{
                             {"directory", "scans", "is a directory, not an image file"},
                             {"missing", "missing.png",
                              "cannot be read (No such file or directory)"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImgToolTest, TruncatedJpegConvertsWithTheCodecsWarning) {
    const std::vector<unsigned char> jpeg = jpegBytes(64, 48);
    // The first half keeps the start of the file, with enough for the decoder to produce an image,
    // and loses the end of the compressed data.
    const std::vector<unsigned char> half(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    {
        // The inner scope closes the stream, so all bytes are on disk before the tool reads the
        // file.
        std::ofstream file(dir_ / "cut.jpg", std::ios::binary);
        file.write(reinterpret_cast<const char*>(half.data()), static_cast<long>(half.size()));
    }
    const std::string input = (dir_ / "cut.jpg").string();
    const ToolRun run = runTool({"convert", input, (dir_ / "cut.png").string()});
    EXPECT_EQ(run.rc, 0);
    // The middle of this line is the JPEG library's own warning text. A warning leaves the exit
    // code at 0 and the output file is still written.
    EXPECT_EQ(run.err, "imgtool: " + input + ": warning: Premature end of JPEG file\n");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "cut.png"));
}

// An image larger than the decoder takes is refused with the code of a damaged file; the
// tool says which limit it passed and by how much.
TEST_F(ImgToolTest, OverLimitImageNamesTheLimitAndItsSize) {
    // 24845 x 13824 is 343457280 pixels, so even one byte a pixel passes the limit of 134217728
    // bytes.
    const hostile::Bytes gif = hostile::gif(24845, 13824);
    {
        std::ofstream file(dir_ / "wide.gif", std::ios::binary);
        file.write(reinterpret_cast<const char*>(gif.data()), static_cast<long>(gif.size()));
    }
    BufferRequest request{gif.data(), static_cast<std::uint32_t>(gif.size()), 0};
    ResultContainer* decoded = nullptr;
    // Decodes the same bytes without the tool first, to show that the library's code alone does
    // not tell an oversized image from a damaged one.
    EXPECT_EQ(DecodeImageBuffer(&request, &decoded, true), kImageDecodeError);
    FreeAllImages();
    const std::string input = (dir_ / "wide.gif").string();
    const ToolRun run = runTool({"convert", input, (dir_ / "wide.png").string()});
    EXPECT_EQ(run.rc, 1);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check. The bit and byte counts that follow "pixels at " are left open.
    EXPECT_EQ(run.err.rfind("imgtool: " + input +
                                ": cannot be decoded (4): the image is 24845 x "
                                "13824 pixels at ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("larger than the decoder's limit of 134217728 bytes\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "wide.png"));
}

// A bilevel page within the cap as a bitmap, stored bottom-up, whose reader's raster is not.
TEST_F(ImgToolTest, OverLimitRasterNamesTheLimitAndTheRasterSize) {
    // At one bit a pixel a row takes 875 bytes, 876 when padded to four, so the bitmap is about 6
    // million bytes and well within the cap. At four bytes a pixel it is 7000 x 7000 x 4 =
    // 196000000, over the 178956968 named below. That limit is four bytes for each of 44739242
    // pixels, as many as 134217728 bytes hold at three bytes each.
    const hostile::Bytes tiff = hostile::tiffG4BlankPage(7000, 7000, 4);
    {
        std::ofstream file(dir_ / "page.tif", std::ios::binary);
        file.write(reinterpret_cast<const char*>(tiff.data()), static_cast<long>(tiff.size()));
    }
    const std::string input = (dir_ / "page.tif").string();
    const ToolRun run = runTool({"convert", input, (dir_ / "page.png").string()});
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.err, "imgtool: " + input +
                           ": cannot be decoded (4): the image is 7000 x 7000 pixels, whose raster "
                           "of four bytes a pixel (196000000 bytes) is larger than the decoder's "
                           "limit of 178956968 bytes\n");
}

void writeBytes(const std::filesystem::path& path, const hostile::Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

struct RefusalCase {
    std::string name;
    std::string file;
    // A function and not the bytes themselves, so the file is built when its test runs and not
    // while the cases are being registered.
    std::function<hostile::Bytes()> make;
    // Everything after "cannot be decoded (4): " up to the newline.
    std::string reason;
};

class ImgToolRefusalTest : public DispatchTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

// A refusal keeps the code of a damaged file; the tool says why, in the imaging layer's words.
TEST_P(ImgToolRefusalTest, SaysWhyTheFileWasRefused) {
    writeBytes(dir_ / GetParam().file, GetParam().make());
    const std::string input = (dir_ / GetParam().file).string();
    const ToolRun run = runTool({"convert", input, (dir_ / "out.png").string()});
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.err,
              "imgtool: " + input + ": cannot be decoded (4): " + GetParam().reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.png"));
}

// The budget in the first text is eight times the size limit: 8 x 134217728 = 1073741824. In the
// second, two sides near 2^31 at 8192 bytes a pixel come to about 2^75 bytes, so the message gives
// the largest signed 64-bit value as a lower bound.
INSTANTIATE_TEST_SUITE_P(
    Files, ImgToolRefusalTest,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        // 103 bytes of empty packets: 65535 layers of 64 x 64 precincts.
        {"work", "layers.j2k", [] { return hostile::j2kLayers(2048, 65535, 6); },
         "refused for the work it would take: its JPEG 2000 packets (layers times precincts) "
         "need more than the decoder's budget of 1073741824 work units (about 8 passes over an "
         "image at the limit of 134217728 bytes)"},
        // Sides and bit count whose byte count does not fit 64 bits.
        {"largest_header", "huge.bmp", [] { return hostile::bmpLargestHeader(); },
         "the image is 2147483647 x 2147483647 pixels at 65536 bits (more than "
         "9223372036854775807 bytes), larger than the decoder's limit of 134217728 bytes"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImgToolTest, InfoPrintsThreeHundredDpi) {
    RawImageContainer* image = patternImage(24, 16, 8);
    // 11811 pixels a metre times 0.0254 is 299.9994 dpi, so the 300 expected below also depends on
    // rounding to the nearest whole number.
    image->header->bmiHeader.biXPelsPerMeter = 11811;
    image->header->bmiHeader.biYPelsPerMeter = 11811;
    ResultContainer c = holdingImage(image, 6);
    for (const std::string extension : {"jpg", "tif", "png"}) {
        const std::filesystem::path path = dir_ / ("page." + extension);
        const std::wstring name = wide(path);
        SaveRequest request{
            FormatFromExtension(name.c_str()), 90, &c, name.c_str(), nullptr, nullptr};
        ASSERT_EQ(SaveImage(&request), 0);
        const ToolRun info = runTool({"info", path.string()});
        ASSERT_EQ(info.rc, 0);
        EXPECT_NE(info.out.find("resolution: 300 x 300 dpi\n"), std::string::npos) << info.out;
    }
}


// Pages past 44.7 megapixels, as BMP holds them: a colour-table page is refused before any file
// is made, with the limit named; a bilevel A3 page at 600 dpi is written, bilevel in TIFF and
// grey elsewhere.
struct LargePageCase {
    std::string name;
    int bits;  // 8: a table of colours; 1: black and white
    int width;
    int height;
    std::string extension;
    std::string bitCount;  // as info says it; empty: refused
};

// 7000 x 7000 pixels take 49000000 bytes with a colour table but 147000000 at three bytes a pixel,
// over the limit of 134217728. The A3 page has 69605736 pixels, which fit at one byte each and
// would not at three.
const LargePageCase kLargePageCases[] = {
    {"palette_7000_to_png", 8, 7000, 7000, "png", ""},
    {"bilevel_a3_to_tif", 1, 7016, 9921, "tif", "1"},
    {"bilevel_a3_to_png", 1, 7016, 9921, "png", "8"},
};

class ImgToolLargePageTest : public DispatchTest,
                             public ::testing::WithParamInterface<LargePageCase> {};

TEST_P(ImgToolLargePageTest, IsWrittenAsItsFormatTakesItOrRefusedNamingTheLimit) {
    const LargePageCase& c = GetParam();
    const auto stride = static_cast<std::size_t>(imageStride(c.bits, c.width));
    RawImageContainer* page = CreateRawImage(static_cast<unsigned short>(c.bits), c.width, c.height,
                                             static_cast<int>(stride * c.height), 23622, 23622);
    ASSERT_NE(page, nullptr);
    RGBQUAD* table = imagePalette(&page->header->bmiHeader);
    // The first two channels are i and 255 - i, which are never equal, so no entry is a grey and
    // the page cannot be reduced to a grey image.
    for (unsigned i = 0; i < kPaletteEntries; ++i)
        table[i] = {static_cast<BYTE>(i), static_cast<BYTE>(255 - i), 40, 0};
    // Black and white replace the first two colours, so that the page counts as bilevel and not as
    // a page of two colours.
    if (c.bits == 1) {
        table[0] = {0, 0, 0, 0};
        table[1] = {255, 255, 255, 0};
    }
    // Marks every 97th row so the page is not uniform. At 8 bits 0x5A is table entry 90; at 1 bit
    // it is the pixel pattern 01011010.
    for (int y = 0; y < c.height; y += 97)
        std::fill_n(page->bits + stride * static_cast<std::size_t>(y), stride, 0x5A);
    ResultContainer holder = holdingImage(page, 6);
    const std::wstring in = wide(dir_ / "page.bmp");
    SaveRequest bmp{kFormatBmp, 90, &holder, in.c_str(), nullptr, nullptr};
    ASSERT_EQ(SaveImage(&bmp), 0);
    FreeAllImages();
    const auto out = dir_ / ("page." + c.extension);
    const ToolRun run = runTool({"convert", (dir_ / "page.bmp").string(), out.string()});
    if (c.bitCount.empty()) {
        EXPECT_EQ(run.rc, 1);
        // The wording differs from the decoding refusals above, which say "the decoder's limit".
        EXPECT_NE(run.err.find("larger than the limit of 134217728 bytes"), std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        return;
    }
    ASSERT_EQ(run.rc, 0) << run.err;
    const ToolRun info = runTool({"info", out.string()});
    ASSERT_EQ(info.rc, 0) << info.err;
    EXPECT_NE(info.out.find("bit count: " + c.bitCount + "\n"), std::string::npos) << info.out;
    // The size is written out because both accepted cases share it; an accepted case with other
    // sides needs this line changed.
    EXPECT_NE(info.out.find("size: 7016 x 9921\n"), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Pages, ImgToolLargePageTest, ::testing::ValuesIn(kLargePageCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace imaging::test
