// GIF codec: giflib slurp of the first frame, spew of one frame over a 3-3-2 palette.
#include "imaging/CGifImageCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gif_lib.h>

#include "CodecOutput.h"
#include "FileHelpers.h"
#include "imaging/EncodeLimits.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "DrawnInput.h"
#include "logging/Log.h"

namespace imaging {
namespace {

struct GifWriter {
    unsigned char* block;  // malloc'ed, grown as giflib writes
    std::size_t capacity;
    std::size_t used;
};

// Every block giflib reads, extensions it skips included, is drawn from the call's budget.
int readFromMemory(GifFileType* gif, GifByteType* target, int n) {
    auto* input = static_cast<DrawnInput*>(gif->UserData);
    return static_cast<int>(input->read(target, static_cast<std::size_t>(n < 0 ? 0 : n)));
}

constexpr std::size_t kWriterGrowth = 102400;

int writeToMemory(GifFileType* gif, const GifByteType* source, int n) {
    auto* writer = static_cast<GifWriter*>(gif->UserData);
    if (n < 0)
        return 0;
    const auto count = static_cast<std::size_t>(n);
    if (writer->used + count > writer->capacity) {
        const std::size_t capacity = writer->used + count + kWriterGrowth;
        void* grown = std::realloc(writer->block, capacity);
        if (grown == nullptr)
            return 0;
        writer->block = static_cast<unsigned char*>(grown);
        writer->capacity = capacity;
    }
    std::memcpy(writer->block + writer->used, source, count);
    writer->used += count;
    return n;
}

// A frame's own colour map overrides the screen's.
const ColorMapObject* firstFrameMap(const GifFileType* gif) {
    const ColorMapObject* local = gif->SavedImages[0].ImageDesc.ColorMap;
    if (local != nullptr && local->ColorCount > 0 && local->Colors != nullptr)
        return local;
    const ColorMapObject* global = gif->SColorMap;
    if (global != nullptr && global->ColorCount > 0 && global->Colors != nullptr)
        return global;
    return nullptr;
}

void putColour(unsigned char* pixel, const GifColorType& colour) {
    pixel[0] = colour.Blue;
    pixel[1] = colour.Green;
    pixel[2] = colour.Red;
}

// The first frame placed on the logical screen. Parts of the screen the frame does not
// cover get the background colour; indexes beyond the map read as 0.
RawImageContainer* GifToRawImage(const GifFileType* gif, std::int32_t resolution) {
    if (gif->ImageCount < 1 || gif->SavedImages == nullptr ||
        gif->SavedImages[0].RasterBits == nullptr)
        return nullptr;
    const int width = gif->SWidth;
    const int height = gif->SHeight;
    const std::int64_t stride = imageStride(24, width);
    if (width <= 0 || height <= 0 || stride * height > kMaxImageBytes)
        return nullptr;
    RawImageContainer* image = CreateRawImage(24, width, height, static_cast<int>(stride * height),
                                              resolution, resolution);
    if (image == nullptr)
        return nullptr;
    const ColorMapObject* map = firstFrameMap(gif);
    if (map == nullptr)
        return image;  // no colours: the picture stays black
    const GifImageDesc& frame = gif->SavedImages[0].ImageDesc;
    const GifByteType* raster = gif->SavedImages[0].RasterBits;
    auto colourOf = [map](int index) -> const GifColorType& {
        return map->Colors[index < map->ColorCount ? index : 0];
    };
    const GifColorType background = gif->SColorMap != nullptr &&
                                            gif->SColorMap->Colors != nullptr &&
                                            gif->SBackGroundColor < gif->SColorMap->ColorCount
                                        ? gif->SColorMap->Colors[gif->SBackGroundColor]
                                        : GifColorType{0, 0, 0};
    for (int i = 0; i < height; ++i) {
        unsigned char* row = image->bits + static_cast<std::size_t>(height - 1 - i) * stride;
        const int frameRow = i - frame.Top;
        for (int j = 0; j < width; ++j) {
            const int frameColumn = j - frame.Left;
            const bool inside = frameRow >= 0 && frameRow < frame.Height && frameColumn >= 0 &&
                                frameColumn < frame.Width;
            putColour(
                row + 3 * j,
                inside ? colourOf(
                             raster[static_cast<std::size_t>(frameRow) * frame.Width + frameColumn])
                       : background);
        }
    }
    RGBQUAD* table = imagePalette(image->header);
    for (int k = 0; k < std::min<int>(map->ColorCount, kPaletteEntries); ++k)
        table[k] = RGBQUAD{map->Colors[k].Blue, map->Colors[k].Green, map->Colors[k].Red, 0};
    return image;
}

// giflib's way in, from memory or an open file alike; null when the source cannot be opened
// as a GIF. reader must outlive the returned handle.
GifFileType* openGifMemory(DrawnInput& reader) {
    int error = 0;
    return DGifOpen(&reader, readFromMemory, &error);
}

bool skipExtension(GifFileType* gif) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return false;
    while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
            return false;
    return true;
}

constexpr int kPassStart[] = {0, 4, 2, 1};
constexpr int kPassStep[] = {8, 8, 4, 2};

// Rows of the frame decoded, in the order the data holds them, until every row above `kept`
// is in: an interlaced frame's earlier passes run to its bottom.
std::int64_t rowsToDecode(const GifImageDesc& frame, int kept) {
    if (kept <= 0)
        return 0;
    if (!frame.Interlace)
        return kept;
    std::int64_t rows = 0;
    for (int pass = 0; pass < 3; ++pass)
        rows += (frame.Height - kPassStart[pass] + kPassStep[pass] - 1) / kPassStep[pass];
    return rows + (kept - kPassStart[3] + kPassStep[3] - 1) / kPassStep[3];
}

// The rows of the first frame that its decoding passes through, whole, at the frame's width.
struct FrameRows {
    int keptWidth;
    int keptHeight;
    std::int64_t rows;
    // What is decoded may be no more than the frame of a screen at the cap.
    bool fitCap(int width) const { return rows == 0 || imageFitsCap(24, width, rows); }
};

FrameRows frameRows(const GifFileType* gif, const GifImageDesc& desc) {
    FrameRows f{};
    f.keptWidth = std::max(0, std::min(desc.Width, gif->SWidth - desc.Left));
    f.keptHeight = std::max(0, std::min(desc.Height, gif->SHeight - desc.Top));
    f.rows = f.keptWidth == 0 ? 0 : rowsToDecode(desc, f.keptHeight);
    return f;
}

// The part of the first frame that lies on the logical screen, de-interlaced, into the frame
// record giflib made for it, which then describes that part. The data runs row by row at the
// frame's width, so the decoder passes through whole rows, but none below the screen, and
// keeps only what the screen shows.
bool readRaster(GifFileType* gif, SavedImage& frame) {
    GifImageDesc& desc = frame.ImageDesc;
    const int width = desc.Width;
    const FrameRows f = frameRows(gif, desc);
    const int keptWidth = f.keptWidth;
    const int keptHeight = f.keptHeight;
    const std::int64_t rows = f.rows;
    // A pixel of the frame is a string of codes followed, de-interlaced and copied: measured,
    // about the work of six bytes of the screen's picture filled.
    constexpr std::uint64_t kWorkPerFramePixel = 6;
    if (!f.fitCap(width) ||
        !drawDecodeWork(kWorkPerFramePixel * static_cast<std::uint64_t>(rows * width),
                        DecodeWork::GifFrame))
        return false;
    frame.RasterBits = static_cast<GifByteType*>(
        std::malloc(std::max<std::size_t>(1, static_cast<std::size_t>(keptWidth) * keptHeight)));
    auto* line = static_cast<GifByteType*>(std::malloc(std::max(1, width)));
    bool ok = frame.RasterBits != nullptr && line != nullptr;
    std::int64_t decoded = 0;
    for (int pass = desc.Interlace ? 0 : 3; ok && pass < 4 && decoded < rows; ++pass) {
        const int start = desc.Interlace ? kPassStart[pass] : 0;
        const int step = desc.Interlace ? kPassStep[pass] : 1;
        for (int row = start; ok && row < desc.Height && decoded < rows; row += step, ++decoded) {
            ok = DGifGetLine(gif, line, width) == GIF_OK;
            if (ok && row < keptHeight)
                std::memcpy(frame.RasterBits + static_cast<std::size_t>(row) * keptWidth, line,
                            static_cast<std::size_t>(keptWidth));
        }
    }
    std::free(line);
    desc.Width = keptWidth;
    desc.Height = keptHeight;
    return ok;
}

// Reads the records up to the first frame's descriptor; null when there is none.
SavedImage* firstFrameRecord(GifFileType* gif) {
    while (true) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE)
            return nullptr;
        if (type == EXTENSION_RECORD_TYPE && !skipExtension(gif))
            return nullptr;
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return nullptr;
        return &gif->SavedImages[gif->ImageCount - 1];
    }
}

// Reads the records up to the end of the first frame, checking the screen and the frame
// sizes before anything is allocated for them; later frames are never decoded.
int readFirstFrame(GifFileType* gif) {
    if (!imageFitsCap(24, gif->SWidth, gif->SHeight))
        return kImageDecodeError;
    SavedImage* frame = firstFrameRecord(gif);
    if (frame == nullptr || !imageFitsCap(8, frame->ImageDesc.Width, frame->ImageDesc.Height))
        return kImageDecodeError;
    return readRaster(gif, *frame) ? kImageOk : kImageDecodeError;
}

int slurpInto(GifFileType* gif, const CGifImageCodec& codec, ResultContainer* out) {
    int result = readFirstFrame(gif);
    // The screen's picture is filled pixel by pixel, whatever part the frame covers.
    if (result == kImageOk &&
        !drawDecodeWork(static_cast<std::uint64_t>(imageStride(24, gif->SWidth)) *
                            static_cast<std::uint64_t>(std::max(0, gif->SHeight)),
                        DecodeWork::Pixels))
        result = kImageDecodeError;
    if (result == kImageOk) {
        RawImageContainer* image = GifToRawImage(gif, codec.resolution);
        if (image == nullptr) {
            result = kImageNoMemory;
        } else {
            placeImage(out, image);
            codec.LimitImageSide(out);
        }
    }
    int error = 0;
    if (DGifCloseFile(gif, &error) != GIF_OK && result == kImageOk)
        result = kImageNoImage;
    return result;
}

int describe(GifFileType* gif, const CGifImageCodec& codec, ImageInfo* info) {
    info->width = gif->SWidth;
    info->height = gif->SHeight;
    info->xPelsPerMeter = codec.resolution;
    info->yPelsPerMeter = codec.resolution;
    info->bitCount = 8;
    info->format = kFormatGif;
    int error = 0;
    return DGifCloseFile(gif, &error) != GIF_OK ? kImageNoImage : kImageOk;
}

// L for red and green, M for blue: the levels of the 3-3-2 palette.
constexpr std::uint8_t kLevels3[8] = {0, 32, 64, 96, 159, 191, 223, 255};
constexpr std::uint8_t kLevels2[4] = {0, 64, 191, 255};

ColorMapObject* MakeRgb332ColorMap() {
    GifColorType colours[256];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 4; ++k)
                colours[i * 32 + j * 4 + k] = GifColorType{kLevels3[i], kLevels3[j], kLevels2[k]};
    return GifMakeMapObject(256, colours);
}

// Index raster, top row first; 8-bit pixels are grey levels, other layouts give 0.
GifByteType* QuantizeRgb332(const RawImageContainer* image) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const auto width = static_cast<std::size_t>(h.biWidth);
    const auto height = static_cast<std::size_t>(h.biHeight);
    auto* raster = static_cast<GifByteType*>(std::calloc(width * height, 1));
    if (raster == nullptr)
        return nullptr;
    const auto stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    for (std::size_t y = 0; y < height; ++y) {
        const unsigned char* row = image->bits + (height - 1 - y) * stride;
        for (std::size_t x = 0; x < width; ++x) {
            GifByteType index = 0;
            if (h.biBitCount == 24)
                index = QuantizeRgb332Pixel(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
            else if (h.biBitCount == 8)
                index = QuantizeRgb332Pixel(row[x], row[x], row[x]);
            raster[y * width + x] = index;
        }
    }
    return raster;
}

}  // namespace

std::string GifFrameOverLimitText(const void* data, unsigned size) {
    if (data == nullptr || size == 0)
        return {};
    DrawnInput reader(data, size);
    GifFileType* gif = openGifMemory(reader);
    if (gif == nullptr)
        return {};
    std::string why;
    const SavedImage* frame =
        imageFitsCap(24, gif->SWidth, gif->SHeight) ? firstFrameRecord(gif) : nullptr;
    if (frame != nullptr) {
        const GifImageDesc& desc = frame->ImageDesc;
        const FrameRows f = frameRows(gif, desc);
        if (!imageFitsCap(8, desc.Width, desc.Height) || !f.fitCap(desc.Width)) {
            const std::int64_t rows =
                imageFitsCap(8, desc.Width, desc.Height) ? f.rows : desc.Height;
            why = "the first frame is " + std::to_string(desc.Width) + " x " +
                  std::to_string(desc.Height) + " pixels on a screen of " +
                  std::to_string(gif->SWidth) + " x " + std::to_string(gif->SHeight) + "; the " +
                  std::to_string(rows) + " rows decoded for it make " +
                  std::to_string(imageStride(24, desc.Width) * rows) +
                  " bytes at 24 bits, larger than the decoder's limit of " +
                  std::to_string(kMaxImageBytes) + " bytes";
        }
    }
    int error = 0;
    DGifCloseFile(gif, &error);
    return why;
}

std::uint8_t QuantizeRgb332Pixel(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    return static_cast<std::uint8_t>((red & 0xE0) | ((green & 0xE0) >> 3) | (blue >> 6));
}

int CGifImageCodec::ReadFile(const wchar_t* path, ResultContainer* out) {
    if (path == nullptr || out == nullptr)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CGifImageCodec::ReadFile()");
    // Read through the same drawn input as a buffer: every byte giflib reads is paid for.
    std::FILE* file = openImageFile(path, "rb");
    if (file == nullptr)
        return kImageFileError;
    DrawnInput reader(file);
    GifFileType* gif = openGifMemory(reader);
    const int result = gif == nullptr ? kImageFileError : slurpInto(gif, *this, out);
    std::fclose(file);
    return result;
}

int CGifImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CGifImageCodec::ReadBuffer()");
    DrawnInput reader(data, size);
    GifFileType* gif = openGifMemory(reader);
    return gif == nullptr ? kImageFileError : slurpInto(gif, *this, out);
}

int CGifImageCodec::WriteBuffer(void** data, int* size, int, RawImageContainer* image) {
    if (data == nullptr || *data != nullptr || size == nullptr || *size != 0 || image == nullptr ||
        image->header == nullptr || image->bits == nullptr)
        return kImageBadArgument;
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    if (h.biWidth <= 0 || h.biHeight <= 0 || h.biWidth > 0xFFFF || h.biHeight > 0xFFFF)
        return kImageBadArgument;  // the logical screen holds 16-bit sides
    // What the decoder would refuse is not written.
    if (const std::string limit = EncodeLimitText(kFormatGif, h.biWidth, h.biHeight);
        !limit.empty()) {
        common::log::print("", 3, "Imaging", "CGifImageCodec::WriteBuffer(): %s", limit);
        return kImageNoImage;
    }
    GifWriter writer{};
    int error = 0;
    GifFileType* gif = EGifOpen(&writer, writeToMemory, &error);
    if (gif == nullptr)
        return kImageFileError;
    gif->SWidth = h.biWidth;
    gif->SHeight = h.biHeight;
    gif->SColorResolution = 8;
    gif->SBackGroundColor = 0;
    // giflib writes a copy of the screen map and never frees the map or the saved images
    // it was given, so both stay ours to release.
    ColorMapObject* map = MakeRgb332ColorMap();
    gif->SColorMap = map;
    SavedImage* frame = GifMakeSavedImage(gif, nullptr);
    SavedImage* savedImages = gif->SavedImages;
    GifByteType* raster = QuantizeRgb332(image);
    int result = kImageGifEncodeFailed;
    if (map != nullptr && frame != nullptr && raster != nullptr) {
        frame->ImageDesc = GifImageDesc{0, 0, h.biWidth, h.biHeight, false, nullptr};
        frame->RasterBits = raster;
        gif->Image = frame->ImageDesc;
        // EGifSpew closes the GIF on success; our writer cannot fail, so a failure comes
        // before that close and the GIF is still ours to close.
        if (EGifSpew(gif) == GIF_OK) {
            result = kImageOk;
        } else {
            if (gif->SColorMap == map)
                gif->SColorMap = nullptr;
            EGifCloseFile(gif, &error);
        }
    } else {
        gif->SColorMap = nullptr;
        EGifCloseFile(gif, &error);
        std::free(raster);
    }
    GifFreeMapObject(map);
    if (savedImages != nullptr) {
        std::free(savedImages[0].RasterBits);
        std::free(savedImages);
    }
    if (result == kImageOk && !handOverEncoded(writer.block, writer.used, data, size))
        result = kImageNoMemory;
    std::free(writer.block);
    return result;
}

int CGifImageCodec::ReadFileInfo(const wchar_t* path, ImageInfo* info) {
    if (path == nullptr || info == nullptr)
        return kImageBadArgument;
    std::FILE* file = openImageFile(path, "rb");
    if (file == nullptr)
        return kImageFileError;
    DrawnInput reader(file);
    GifFileType* gif = openGifMemory(reader);
    const int result = gif == nullptr ? kImageFileError : describe(gif, *this, info);
    std::fclose(file);
    return result;
}

int CGifImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || size == 0 || info == nullptr)
        return kImageBadArgument;
    DrawnInput reader(data, size);
    GifFileType* gif = openGifMemory(reader);
    return gif == nullptr ? kImageFileError : describe(gif, *this, info);
}

int CGifImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 6)
        return kImageNotThisFormat;
    return looksLikeGif(static_cast<const unsigned char*>(data)) ? kFormatGif : kImageNotThisFormat;
}

}  // namespace imaging
