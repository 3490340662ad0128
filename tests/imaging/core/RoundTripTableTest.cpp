// Every image an encoder accepts the library reads back: each format x {grey, colour, bilevel}
// x {small, at a decoder's limit and one past it, at the size cap} is written through the save
// path, then read back through the buffer search and the file path, whole and equal (lossless)
// or close (lossy); or the encoder refuses it before writing anything, naming its limit.
// Rows at the cap take seconds and hundreds of megabytes under the sanitizers: CI runs the
// small rows, a refusal of each remaining limit and the TIFF grey page past the old raster
// limit; the rest run with PELLAW_IMAGING_TABLE=all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostileImages.h"
#include "ImageTestSupport.h"
#include "imaging/EncodeLimits.h"
#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageOperations.h"
#include "imaging/WorkBudget.h"
#include "text/TextConversion.h"

namespace imaging {
namespace {

enum class Kind { Grey, Colour, Bilevel };

struct Row {
    int format;
    const char* formatName;
    Kind kind;
    int width;
    int height;
    bool written;  // false: the encoder refuses it, naming its limit
    bool inCi;
    bool blank = false;  // a blank page, which the codec compresses to almost nothing
};

// The mean difference of a channel a lossy format may leave on the test page; 0: lossless.
int tolerance(int format) {
    switch (format) {
        case kFormatBmp:
        case kFormatPng:
        case kFormatTiff:
            return 0;
        case kFormatGif:
            return 40;  // a fixed 3-3-2 palette
        case kFormatJpeg2000:
            return 48;  // a rate of 250 to 1 at quality 75, which blurs a bilevel page
        default:
            return 12;
    }
}

bool wholeTable() {
    const char* value = std::getenv("PELLAW_IMAGING_TABLE");
    return value != nullptr && std::string(value) == "all";
}

constexpr int kGreyCap = 11584;
constexpr int kColourCap = 6688;

std::vector<Row> rows() {
    struct Format {
        int id;
        const char* name;
    };
    const Format formats[] = {{kFormatBmp, "bmp"},  {kFormatJpeg, "jpeg"},
                              {kFormatPng, "png"},  {kFormatTiff, "tiff"},
                              {kFormatGif, "gif"},  {kFormatJpeg2000, "jpeg2000"},
                              {kFormatWebP, "webp"}, {kFormatWsq, "wsq"}};
    std::vector<Row> table;
    for (const Format& f : formats) {
        const bool webp = f.id == kFormatWebP;
        const bool gif = f.id == kFormatGif;
        const bool wsq = f.id == kFormatWsq;
        auto add = [&](Kind kind, int width, int height, bool written, bool inCi) {
            table.push_back({f.id, f.name, kind, width, height, written, inCi});
        };
        for (Kind kind : {Kind::Grey, Kind::Colour, Kind::Bilevel})
            add(kind, 253, 189, true, true);
        // At the cap: a grey and a colour page, and a long colour strip.
        add(Kind::Grey, kGreyCap, kGreyCap, !webp && !gif && !wsq, false);
        add(Kind::Colour, kColourCap, kColourCap, true, false);
        add(Kind::Colour, 40000, 1000, !webp, false);
        // Past the old limits of the TIFF raster and the JPEG 2000 samples.
        add(Kind::Grey, 6700, 6700, !gif && !webp, f.id == kFormatTiff || gif);
        add(Kind::Colour, 5984, 5984, true, false);
    }
    // The limits that remain: WebP's side and 24-bit copy, GIF's 24-bit image, WSQ's pixels.
    table.push_back({kFormatWebP, "webp", Kind::Colour, 7999, 5592, true, false});
    table.push_back({kFormatWebP, "webp", Kind::Colour, 8000, 8, false, true});
    table.push_back({kFormatWebP, "webp", Kind::Colour, 7999, 5593, false, false});
    table.push_back({kFormatGif, "gif", Kind::Grey, 6688, 6688, true, false});
    table.push_back({kFormatGif, "gif", Kind::Grey, 6690, 6690, false, true});
    table.push_back({kFormatWsq, "wsq", Kind::Grey, 8192, 8192, true, false});
    table.push_back({kFormatWsq, "wsq", Kind::Grey, 8193, 8192, false, true});
    // A blank JPEG 2000 page: a tile of a megapixel holds a few bytes, far fewer than one a
    // few thousand samples (CI reads it, and a colour one, at a reduced resolution).
    table.push_back({kFormatJpeg2000, "jpeg2000", Kind::Grey, 4200, 4200, true, false, true});
    std::vector<Row> chosen;
    for (const Row& row : table)
        if (row.inCi || wholeTable())
            chosen.push_back(row);
    return chosen;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    const Row& r = info.param;
    const char* kind = r.kind == Kind::Grey ? "grey" : r.kind == Kind::Colour ? "colour" : "bilevel";
    return std::string(r.formatName) + "_" + (r.blank ? "blank_" : "") + kind + "_" +
           std::to_string(r.width) + "x" + std::to_string(r.height);
}

// A page of soft ramps, with sharp steps where they wrap (bilevel: squares of 32 pixels). A
// sparse page has them on every 61st row and the middle row only, and is blank elsewhere:
// large pages are made and coded in a fraction of the time.
RawImageContainer* testPage(Kind kind, int width, int height, bool blank, bool sparse) {
    const int bits = kind == Kind::Grey ? 8 : kind == Kind::Colour ? 24 : 1;
    const auto stride = static_cast<std::size_t>(imageStride(bits, width));
    RawImageContainer* image = CreateRawImage(static_cast<unsigned short>(bits), width, height,
                                              static_cast<int>(stride * height), 11811, 11811);
    if (image == nullptr || blank)
        return image;
    if (kind == Kind::Bilevel) {
        RGBQUAD* palette = imagePalette(&image->header->bmiHeader);
        palette[1] = {255, 255, 255, 0};
        for (int y = 0; y < height; ++y)
            for (std::size_t b = 0; b < stride; ++b)
                image->bits[y * stride + b] = (b / 4 + y / 32) % 2 == 0 ? 0xFF : 0x00;
        return image;
    }
    const int channels = bits / 8;
    for (int y = 0; y < height; ++y) {
        if (sparse && y % 61 != 0 && y != height / 2)
            continue;
        unsigned char* row = image->bits + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width * channels; ++x)
            row[x] = static_cast<unsigned char>((x / (7 * channels) + y / 5 + (x % channels) * 40) &
                                                0xFF);
    }
    return image;
}

// Blue, green and red of a pixel, counted from the top row.
void colourAt(const RawImageContainer* image, int x, int y, int bgr[3]) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const auto stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    const unsigned char* row = image->bits + static_cast<std::size_t>(h.biHeight - 1 - y) * stride;
    if (h.biBitCount >= 24) {
        const int n = h.biBitCount / 8;
        for (int c = 0; c < 3; ++c)
            bgr[c] = row[static_cast<std::size_t>(x) * n + c];
        return;
    }
    unsigned index = 0;
    if (h.biBitCount == 8)
        index = row[x];
    else
        index = (row[x / 8] >> (7 - x % 8)) & 1U;
    const RGBQUAD& entry = imagePalette(const_cast<BITMAPINFOHEADER*>(&h))[index];
    bgr[0] = entry.rgbBlue;
    bgr[1] = entry.rgbGreen;
    bgr[2] = entry.rgbRed;
}

struct Difference {
    double mean = 0;
    int most = 0;
};

// Compares the pixels of a grid of at most 256 x 256 points, the first row, and a whole row and
// column; in
// their brightness alone when the format holds grey only.
Difference compare(const RawImageContainer* source, const RawImageContainer* decoded,
                   bool greyOnly) {
    const BITMAPINFOHEADER& h = source->header->bmiHeader;
    std::vector<std::pair<int, int>> points;
    const int stepX = std::max(1, h.biWidth / 256);
    const int stepY = std::max(1, h.biHeight / 256);
    for (int y = 0; y < h.biHeight; y += stepY)
        for (int x = 0; x < h.biWidth; x += stepX)
            points.emplace_back(x, y);
    for (int x = 0; x < h.biWidth; ++x) {
        points.emplace_back(x, h.biHeight / 2);
        points.emplace_back(x, 0);
    }
    for (int y = 0; y < h.biHeight; ++y)
        points.emplace_back(h.biWidth / 2, y);
    Difference d;
    double sum = 0;
    for (const auto& [x, y] : points) {
        int a[3];
        int b[3];
        colourAt(source, x, y, a);
        colourAt(decoded, x, y, b);
        if (greyOnly) {
            for (int* p : {a, b})
                p[0] = p[1] = p[2] = (114 * p[0] + 587 * p[1] + 299 * p[2] + 500) / 1000;
        }
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(a[c] - b[c]);
            sum += diff;
            d.most = std::max(d.most, diff);
        }
    }
    d.mean = sum / (3.0 * static_cast<double>(points.size()));
    return d;
}

class RoundTripTableTest : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        FreeAllImages();
        if (!file_.empty())
            std::filesystem::remove(file_);
    }

    // Checks an image read back against the page written.
    void expectReadBack(const RawImageContainer* source, const ResultContainer* read,
                        const char* path) {
        ASSERT_NE(read, nullptr) << path;
        const auto* decoded = static_cast<const RawImageContainer*>(read->payload);
        ASSERT_NE(decoded, nullptr) << path;
        const BITMAPINFOHEADER& h = decoded->header->bmiHeader;
        EXPECT_EQ(h.biWidth, GetParam().width) << path;
        EXPECT_EQ(h.biHeight, GetParam().height) << path;
        const Difference d = compare(source, decoded, GetParam().format == kFormatWsq);
        const int allowed = tolerance(GetParam().format);
        if (allowed == 0) {
            EXPECT_EQ(d.most, 0) << path;
        } else {
            EXPECT_LE(d.mean, allowed) << path;
        }
    }

    std::string file_;
};

TEST_P(RoundTripTableTest, WrittenImageIsReadBackOrRefusedBeforeWriting) {
    const Row& row = GetParam();
    const bool sparse = !wholeTable() && std::int64_t{row.width} * row.height > (1 << 24);
    RawImageContainer* page =
        testPage(row.kind, row.width, row.height, row.blank || !row.written, sparse);
    ASSERT_NE(page, nullptr);
    ResultContainer container = test::holding(page);
    void* data = nullptr;
    int size = 0;
    const SaveRequest save{row.format, 75, &container, nullptr, &data, &size};
    const int written = WriteImageToBuffer(&save);
    if (!row.written) {
        EXPECT_NE(written, kImageOk);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0);
        const std::string why = EncodeLimitText(row.format, row.width, row.height);
        EXPECT_TRUE(why.find("limit") != std::string::npos ||
                    why.find("at most") != std::string::npos)
            << why;
        return;
    }
    ASSERT_EQ(written, kImageOk);
    ASSERT_GT(size, 0);
    // The buffer search.
    BufferRequest request{data, static_cast<std::uint32_t>(size), 0};
    ResultContainer* out = nullptr;
    const int read = DecodeImageBuffer(&request, &out, false);
    ASSERT_EQ(read, kImageOk) << DecodeRefusalText(WorkBudget(), data, static_cast<unsigned>(size));
    expectReadBack(page, out, "buffer");
    ReleaseRawImage(static_cast<RawImageContainer*>(out->payload));
    out->payload = nullptr;
    // The file path.
    file_ = (std::filesystem::temp_directory_path() /
             ("roundtrip_" + std::to_string(::getpid()) + "_" + rowName({row, 0}) + ".img"))
                .string();
    {
        std::ofstream stream(file_, std::ios::binary);
        stream.write(static_cast<const char*>(data), size);
    }
    ReleaseImageBlock(data);
    ResultContainer fromFile{};
    const std::wstring wide = common::text::nameToWide(file_);
    ASSERT_EQ(ReadImageFile(wide.c_str(), &fromFile, false, false), kImageOk);
    expectReadBack(page, &fromFile, "file");
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTripTableTest, ::testing::ValuesIn(rows()), rowName);

// Files of other writers past a decoder's limit: the refusal names the limit, so that the
// user is never told the file is damaged.
struct OverLimitRow {
    const char* name;
    test::hostile::Bytes (*make)();
};

const OverLimitRow kOverLimitRows[] = {
    // A screen of 6700 x 6700 delivered at 24 bits is past the cap.
    {"gif_screen_6700", [] { return test::hostile::gif(6700, 6700); }},
    // A bilevel page goes through the raster of four bytes a pixel.
    {"tiff_bilevel_7000", [] { return test::hostile::tiffG4BlankPage(7000); }},
};

class SizeRefusalTest : public ::testing::TestWithParam<OverLimitRow> {
protected:
    void TearDown() override { FreeAllImages(); }
};

TEST_P(SizeRefusalTest, NamesTheDecodersLimit) {
    const test::hostile::Bytes file = GetParam().make();
    BufferRequest request{file.data(), static_cast<std::uint32_t>(file.size()), 0};
    ResultContainer* out = nullptr;
    EXPECT_EQ(DecodeImageBuffer(&request, &out, false), kImageDecodeError);
    const std::string why =
        DecodeRefusalText(WorkBudget(), file.data(), static_cast<unsigned>(file.size()));
    EXPECT_NE(why.find("limit"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Files, SizeRefusalTest, ::testing::ValuesIn(kOverLimitRows),
                         [](const ::testing::TestParamInfo<OverLimitRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace imaging
