// Every image an encoder accepts the library reads back: each format x every pixel kind a
// container may hold (bilevel, 4-bit and 8-bit over a colour table, 8-bit grey, 16, 24 and 32
// bits) x {small, past 44.7 megapixels, at the size cap}, and each format at a decoder's limit
// and one past it, is written through the save path, then read back through the buffer search
// and the file path, whole and equal (lossless) or close (lossy); or it is refused before
// anything is written, naming the limit. A page is saved in its grey form when its colours are
// grey (a bilevel page; in TIFF and BMP, bilevel), else in colour; a form past the size cap is
// refused (BMP keeps it).
// Rows past 16 megapixels take seconds and hundreds of megabytes under the sanitizers: CI runs
// the small rows, the refusals, a bilevel A3 page in TIFF and the TIFF grey page past the old
// raster limit, on sparse pages; the rest run with PELLAW_IMAGING_TABLE=all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

enum class Kind { Bilevel, Nibble, Palette, Grey, Rgb16, Colour, Colour32 };

int bitsOf(Kind kind) {
    switch (kind) {
        case Kind::Bilevel:
            return 1;
        case Kind::Nibble:
            return 4;
        case Kind::Palette:
        case Kind::Grey:
            return 8;
        case Kind::Rgb16:
            return 16;
        case Kind::Colour:
            return 24;
        case Kind::Colour32:
            return 32;
    }
    return 8;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Bilevel:
            return "bilevel";
        case Kind::Nibble:
            return "nibble";
        case Kind::Palette:
            return "palette";
        case Kind::Grey:
            return "grey";
        case Kind::Rgb16:
            return "rgb16";
        case Kind::Colour:
            return "colour";
        case Kind::Colour32:
            return "colour32";
    }
    return "other";
}

// A kind whose colours are all grey is saved in its grey form, the others in colour.
bool greyForm(Kind kind) { return kind == Kind::Bilevel || kind == Kind::Grey; }

struct Row {
    int format;
    const char* formatName;
    Kind kind;
    int width;
    int height;
    bool written;  // false: refused before writing, naming its limit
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
// The largest square a 32-bit container holds within the cap.
constexpr int kColour32Cap = 5792;
// An A3 page at 600 dpi: 69.6 megapixels.
constexpr int kA3Width = 7016;
constexpr int kA3Height = 9921;

struct Format {
    int id;
    const char* name;
};
constexpr Format kFormats[] = {{kFormatBmp, "bmp"},  {kFormatJpeg, "jpeg"},
                               {kFormatPng, "png"},  {kFormatTiff, "tiff"},
                               {kFormatGif, "gif"},  {kFormatJpeg2000, "jpeg2000"},
                               {kFormatWebP, "webp"}, {kFormatWsq, "wsq"}};

// Whether the format takes a page of this kind and size: its form for saving within the size
// cap (BMP holds every kind as it is), and the format's own limits.
bool takes(int format, Kind kind, int width, int height) {
    const std::int64_t form =
        imageStride(greyForm(kind) ? 8 : 24, width) * std::int64_t{height};
    if (format != kFormatBmp && form > kMaxImageBytes)
        return false;
    return EncodeLimitText(format, width, height).empty();
}

std::vector<Row> rows() {
    std::vector<Row> table;
    for (const Format& f : kFormats) {
        const bool tiff = f.id == kFormatTiff;
        auto add = [&](Kind kind, int width, int height, bool inCi) {
            table.push_back({f.id, f.name, kind, width, height, takes(f.id, kind, width, height),
                             inCi});
        };
        for (Kind kind : {Kind::Bilevel, Kind::Nibble, Kind::Palette, Kind::Grey, Kind::Rgb16,
                          Kind::Colour, Kind::Colour32}) {
            add(kind, 253, 189, true);
            // At the cap of the kind's form (and of the 32-bit container).
            const int cap = kind == Kind::Colour32 ? kColour32Cap
                                                   : greyForm(kind) ? kGreyCap : kColourCap;
            add(kind, cap, cap, false);
        }
        // Past 44.7 megapixels, where a colour form is past the cap: CI draws each refusal
        // (on the formats that take a colour form), and a bilevel A3 page written.
        const bool refusesColour = !takes(f.id, Kind::Palette, 7000, 7000);
        add(Kind::Bilevel, kA3Width, kA3Height, tiff);
        add(Kind::Nibble, 7000, 7000, refusesColour);
        add(Kind::Palette, 7000, 7000, refusesColour);
        add(Kind::Grey, 7000, 7000, false);
        add(Kind::Rgb16, 7000, 7000, refusesColour);
        // The 16-bit container at the cap: its colour form is three times the cap.
        add(Kind::Rgb16, 8192, 8192, false);
        // A long colour strip, and past the old limits of the TIFF raster and the JPEG 2000
        // samples.
        add(Kind::Colour, 40000, 1000, false);
        add(Kind::Grey, 6700, 6700, tiff || f.id == kFormatGif);
        add(Kind::Colour, 5984, 5984, false);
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
    return std::string(r.formatName) + "_" + (r.blank ? "blank_" : "") + kindName(r.kind) + "_" +
           std::to_string(r.width) + "x" + std::to_string(r.height);
}

// A colour table of the kind: black and white for a bilevel page, 16 or 256 colours that no
// grey form holds for the others.
void fillTable(RawImageContainer* image, Kind kind) {
    RGBQUAD* palette = imagePalette(&image->header->bmiHeader);
    if (kind == Kind::Bilevel) {
        palette[0] = {0, 0, 0, 0};
        palette[1] = {255, 255, 255, 0};
        return;
    }
    if (kind != Kind::Nibble && kind != Kind::Palette)
        return;
    for (unsigned i = 0; i < kPaletteEntries; ++i)
        palette[i] = {static_cast<BYTE>(i * 37), static_cast<BYTE>(255 - i * 11),
                      static_cast<BYTE>(i * 3 + 64), 0};
}

// A page of soft ramps, with sharp steps where they wrap (bilevel: squares of 32 pixels; a
// table's pages: runs of one index). A sparse page has them on every 61st row and the middle
// row only, and is blank elsewhere: large pages are made and coded in a fraction of the time.
RawImageContainer* testPage(Kind kind, int width, int height, bool blank, bool sparse) {
    const int bits = bitsOf(kind);
    const auto stride = static_cast<std::size_t>(imageStride(bits, width));
    RawImageContainer* image = CreateRawImage(static_cast<unsigned short>(bits), width, height,
                                              static_cast<int>(stride * height), 11811, 11811);
    if (image == nullptr)
        return image;
    fillTable(image, kind);
    if (blank)
        return image;
    for (int y = 0; y < height; ++y) {
        if (sparse && y % 61 != 0 && y != height / 2)
            continue;
        unsigned char* row = image->bits + static_cast<std::size_t>(y) * stride;
        if (kind == Kind::Bilevel) {
            for (std::size_t b = 0; b < stride; ++b)
                row[b] = (b / 4 + y / 32) % 2 == 0 ? 0xFF : 0x00;
            continue;
        }
        if (kind == Kind::Rgb16) {
            for (int x = 0; x < width; ++x) {
                const unsigned p = ((static_cast<unsigned>(x / 9 + y / 7) & 0x1F) << 10) |
                                   ((static_cast<unsigned>(x / 5) & 0x1F) << 5) |
                                   (static_cast<unsigned>(y / 4) & 0x1F);
                row[2 * x] = static_cast<unsigned char>(p & 0xFF);
                row[2 * x + 1] = static_cast<unsigned char>(p >> 8);
            }
            continue;
        }
        if (kind == Kind::Nibble || kind == Kind::Palette) {
            const int indices = kind == Kind::Nibble ? 16 : 256;
            for (std::size_t b = 0; b < stride; ++b) {
                const auto index = static_cast<unsigned>((b / 8 + y / 16) % indices);
                row[b] = static_cast<unsigned char>(kind == Kind::Nibble ? index * 0x11 : index);
            }
            continue;
        }
        const std::size_t bytes = static_cast<std::size_t>(width) * bits / 8;
        const int channels = bits / 8;
        for (std::size_t x = 0; x < bytes; ++x)
            row[x] = static_cast<unsigned char>(
                (x / (7 * static_cast<std::size_t>(channels)) + y / 5 + (x % channels) * 40) &
                0xFF);
    }
    return image;
}

// Blue, green and red of a pixel, counted from the top row, as the image's layout shows it.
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
    if (h.biBitCount == 16) {
        const unsigned p = row[2 * x] | (row[2 * x + 1] << 8);
        bgr[0] = static_cast<int>((p & 0x1F) << 3);
        bgr[1] = static_cast<int>(((p >> 5) & 0x1F) << 3);
        bgr[2] = static_cast<int>(((p >> 10) & 0x1F) << 3);
        return;
    }
    unsigned index = 0;
    if (h.biBitCount == 8)
        index = row[x];
    else if (h.biBitCount == 4)
        index = x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0FU;
    else
        index = (row[x / 8] >> (7 - x % 8)) & 1U;
    const RGBQUAD& entry = imagePalette(&h)[index];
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
        // A bilevel page is judged as a bilevel reader sees it: each pixel's side of middle grey.
        if (h.biBitCount == 1) {
            for (int c = 0; c < 3; ++c)
                b[c] = b[c] < 128 ? 0 : 255;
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
        // Refused for its size, not as a bad argument: the page is a legitimate one.
        EXPECT_EQ(written, kImageNoImage);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0);
        const std::string why = SaveLimitText(row.format, page->header->bmiHeader);
        EXPECT_TRUE(why.find("limit") != std::string::npos ||
                    why.find("at most") != std::string::npos)
            << why;
        // Saved over a file that is there: refused before the file is touched.
        file_ = (std::filesystem::temp_directory_path() /
                 ("roundtrip_" + std::to_string(::getpid()) + "_" + rowName({row, 0}) + ".img"))
                    .string();
        std::ofstream(file_, std::ios::binary) << "the old page";
        const std::wstring wide = common::text::nameToWide(file_);
        const SaveRequest overFile{row.format, 75, &container, wide.c_str(), nullptr, nullptr};
        EXPECT_EQ(SaveImage(&overFile), kImageNoImage);
        std::ifstream kept(file_, std::ios::binary);
        const std::string left((std::istreambuf_iterator<char>(kept)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(left, "the old page");
        return;
    }
    ASSERT_EQ(written, kImageOk) << SaveLimitText(row.format, page->header->bmiHeader);
    ASSERT_GT(size, 0);
    // A bilevel page in TIFF and BMP is stored as one.
    if ((row.format == kFormatTiff || row.format == kFormatBmp) && row.kind == Kind::Bilevel) {
        ImageInfo info{};
        ASSERT_EQ(ProbeBufferInfo(data, static_cast<unsigned>(size), &info), kImageOk);
        EXPECT_EQ(info.bitCount, 1);
    }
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
    // A bilevel page is read as 8-bit grey, past the cap here.
    {"tiff_bilevel_11600", [] { return test::hostile::tiffG4BlankPage(11600); }},
    // One stored bottom-up goes through the raster of four bytes a pixel.
    {"tiff_bilevel_bottom_up_7000", [] { return test::hostile::tiffG4BlankPage(7000, 7000, 4); }},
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
