// PNG codec: libpng reading and writing over files and memory streams.
#include "imaging/CPngImageCodec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <png.h>
#include <zlib.h>

#include "CodecOutput.h"
#include "FileHelpers.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "DrawnInput.h"
#include "SearchMemo.h"

namespace imaging {
namespace {

constexpr unsigned kSignatureSize = 8;

// The library allocates and zeroes an ancillary chunk as long as its header declares, before
// reading its bytes, and its own chunk limit does not hold it: a few bytes declaring 600 MB
// would cost that. No block it needs for an image within the cap is larger than the image.
png_voidp boundedMalloc(png_structp, png_alloc_size_t size) {
    return size <= static_cast<png_alloc_size_t>(kMaxImageBytes) ? std::malloc(size) : nullptr;
}

void boundedFree(png_structp, png_voidp block) {
    std::free(block);
}

enum class PngTask { Decode, Info, Encode };

// Memory input; the position starts after the signature.
struct PngReader {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};

// Memory output, grown as libpng writes.
struct PngWriter {
    unsigned char* block;
    std::size_t capacity;
    std::size_t used;
};

// Everything one library call works on, outside the frame that calls setjmp.
struct PngJob {
    PngTask task;
    std::FILE* file;
    PngReader reader;  // the signature is tested beforehand: reading starts after it
    PngWriter writer;
    const CImageCodec* codec;
    ResultContainer* out;
    ImageInfo* info;
    RawImageContainer* image;
    bool writeScale;  // sCAL goes into files only
    int warnings;     // the library's warnings of this decode so far
    png_bytep* rows;  // row pointers, malloc'ed
};

// Every read, chunks the decoder ignores included, is drawn from the call's budget.
void readDrawn(png_structp png, png_bytep target, png_size_t length) {
    auto* input = static_cast<DrawnInput*>(png_get_io_ptr(png));
    if (input->read(target, length) != length)
        png_error(png, "PNG Read Error");
}

// The library's words, on standard error as its own handlers put them, but said once in a
// buffer search rather than once for every start position that looks like a PNG.
void sayOnce(const char* kind, png_const_charp text) {
    const std::string line = std::string("libpng ") + kind + ": " + (text != nullptr ? text : "");
    if (SearchMemo* search = SearchMemo::current();
        search == nullptr || search->firstSaying(line.c_str()))
        std::fprintf(stderr, "%s\n", line.c_str());
}

void reportError(png_structp png, png_const_charp text) {
    sayOnce("error", text);
    png_longjmp(png, 1);
}

// A few warnings of one decode are said; a file of thousands of damaged chunks would
// otherwise cost more in warnings than in reading.
constexpr int kWarningsPerDecode = 8;

void reportWarning(png_structp png, png_const_charp text) {
    auto* said = static_cast<int*>(png_get_error_ptr(png));
    if (said != nullptr && ++*said > kWarningsPerDecode)
        return;
    sayOnce("warning", text);
}

// Known chunks the decoder has no use for: text, profiles, times and the like. They are
// stepped over unread, never inflated or kept, however many a file holds.
constexpr png_byte kIgnoredChunks[] = {
    't',  'E',  'X',  't', '\0', 'z',  'T',  'X',  't', '\0', 'i',  'T',  'X', 't',
    '\0', 'i',  'C',  'C', 'P',  '\0', 's',  'P',  'L', 'T',  '\0', 't',  'I', 'M',
    'E',  '\0', 'h',  'I', 'S',  'T',  '\0', 'o',  'F', 'F',  's',  '\0', 'p', 'C',
    'A',  'L',  '\0', 's', 'C',  'A',  'L',  '\0', 'e', 'X',  'I',  'f',  '\0'};

void ignoreUnusedChunks(png_structp png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                                static_cast<int>(sizeof kIgnoredChunks / 5));
}

void writeToMemory(png_structp png, png_bytep source, png_size_t length) {
    auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
    if (length > writer->capacity - writer->used) {
        std::size_t capacity = writer->capacity == 0 ? 65536 : writer->capacity;
        while (capacity - writer->used < length)
            capacity *= 2;
        void* grown = std::realloc(writer->block, capacity);
        if (grown == nullptr)
            png_error(png, "PNG Write Error");
        writer->block = static_cast<unsigned char*>(grown);
        writer->capacity = capacity;
    }
    std::memcpy(writer->block + writer->used, source, length);
    writer->used += length;
}

void flushMemory(png_structp) {}

std::int32_t metresOrZero(png_structp png, png_infop info, bool horizontal) {
    const png_uint_32 value =
        horizontal ? png_get_x_pixels_per_meter(png, info) : png_get_y_pixels_per_meter(png, info);
    return value > 0x7FFFFFFF ? 0 : static_cast<std::int32_t>(value);
}

// Runs inside the setjmp frame: locals are trivially destructible.
int DecodePng(png_structp png, png_infop info, PngJob& job) {
    if (png == nullptr || info == nullptr || job.out == nullptr)
        return kImageNoImage;
    png_set_sig_bytes(png, kSignatureSize);
    png_read_info(png, info);
    const int colourType = png_get_color_type(png, info);
    png_set_strip_16(png);
    if ((colourType & PNG_COLOR_MASK_PALETTE) != 0)
        png_set_expand(png);
    // Grey of 1, 2 or 4 bits would otherwise arrive packed in a one-byte-per-pixel image.
    if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) != 0)
        png_set_bgr(png);
    png_set_strip_alpha(png);
    png_color_16 white{};
    white.red = white.green = white.blue = white.gray = 255;
    png_set_background(png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    png_read_update_info(png, info);

    const int channels = (colourType & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
    const std::uint32_t width = png_get_image_width(png, info);
    const std::uint32_t height = png_get_image_height(png, info);
    const std::int64_t stride = (std::int64_t{width} * channels + 3) & ~std::int64_t{3};
    if (!imageFitsCap(channels * 8, width, height) ||
        png_get_rowbytes(png, info) > static_cast<std::size_t>(stride) ||
        !drawDecodeWork(static_cast<std::uint64_t>(stride) * height, DecodeWork::Pixels))
        return kImageDecodeError;
    RawImageContainer* image =
        CreateRawImage(static_cast<unsigned short>(channels * 8), static_cast<int>(width),
                       static_cast<int>(height), static_cast<int>(stride * height),
                       metresOrZero(png, info, true), metresOrZero(png, info, false));
    if (image == nullptr)
        return kImageNoMemory;
    placeImage(job.out, image);
    job.rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * (height == 0 ? 1 : height)));
    if (job.rows == nullptr)
        return kImageNoMemory;
    for (std::uint32_t i = 0; i < height; ++i)  // the first PNG row is the last in memory
        job.rows[i] = image->bits +
                      static_cast<std::size_t>(height - 1 - i) * static_cast<std::size_t>(stride);
    png_read_image(png, job.rows);
    job.codec->LimitImageSide(job.out);
    return kImageOk;
}

int ReadPngInfo(png_structp png, png_infop info, PngJob& job) {
    png_set_sig_bytes(png, kSignatureSize);
    png_read_info(png, info);
    job.info->width = static_cast<std::int32_t>(png_get_image_width(png, info));
    job.info->height = static_cast<std::int32_t>(png_get_image_height(png, info));
    job.info->bitCount = png_get_channels(png, info) * png_get_bit_depth(png, info);
    job.info->xPelsPerMeter = metresOrZero(png, info, true);
    job.info->yPelsPerMeter = metresOrZero(png, info, false);
    job.info->format = kFormatPng;
    return kImageOk;
}

int EncodePng(png_structp png, png_infop info, PngJob& job) {
    const BITMAPINFOHEADER& h = job.image->header->bmiHeader;
    const bool grey = h.biBitCount == 8;
    png_set_compression_level(png, grey ? 9 : 2);
    png_set_compression_strategy(png, grey ? Z_DEFAULT_STRATEGY : Z_HUFFMAN_ONLY);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, grey ? PNG_FILTER_NONE : PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(h.biWidth),
                 static_cast<png_uint_32>(h.biHeight), 8,
                 grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A scale of 0 is no scale: the chunk would only draw the library's complaint on reading.
    if (job.writeScale && h.biXPelsPerMeter > 0 && h.biYPelsPerMeter > 0)
        png_set_sCAL(png, info, PNG_SCALE_METER, static_cast<double>(h.biXPelsPerMeter),
                     static_cast<double>(h.biYPelsPerMeter));
    png_set_pHYs(png, info, static_cast<png_uint_32>(h.biXPelsPerMeter),
                 static_cast<png_uint_32>(h.biYPelsPerMeter), PNG_RESOLUTION_METER);
    png_write_info(png, info);
    png_set_bgr(png);
    const std::size_t stride = static_cast<std::size_t>(imageStride(grey ? 8 : 24, h.biWidth));
    const auto height = static_cast<std::size_t>(h.biHeight);
    job.rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (job.rows == nullptr)
        return kImageNoMemory;
    for (std::size_t i = 0; i < height; ++i)
        job.rows[i] = job.image->bits + (height - 1 - i) * stride;
    png_write_image(png, job.rows);
    png_write_end(png, nullptr);
    return kImageOk;
}

// The one function of this codec that calls setjmp; a libpng error lands here with 4.
int runPngJob(PngJob& job) {
    const bool writing = job.task == PngTask::Encode;
    png_structp png =
        writing ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)
                : png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &job.warnings, reportError,
                                           reportWarning, nullptr, boundedMalloc, boundedFree);
    if (png == nullptr)
        return job.task == PngTask::Info && job.file == nullptr ? kImageNoImage : kImageDecodeError;
    png_infop info = png_create_info_struct(png);
    DrawnInput input = writing || job.file != nullptr
                           ? DrawnInput(writing ? nullptr : job.file)
                           : DrawnInput(job.reader.data + job.reader.position,
                                        job.reader.size - job.reader.position);
    volatile int result = kImageDecodeError;  // read again after a jump
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        if (writing && job.file != nullptr)
            png_init_io(png, job.file);
        else if (writing)
            png_set_write_fn(png, &job.writer, writeToMemory, flushMemory);
        if (!writing) {
            png_set_read_fn(png, &input, readDrawn);
            ignoreUnusedChunks(png);
        }
        if (job.task == PngTask::Decode)
            result = DecodePng(png, info, job);
        else if (job.task == PngTask::Info)
            result = ReadPngInfo(png, info, job);
        else
            result = EncodePng(png, info, job);
    }
    if (writing)
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    else
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::free(job.rows);
    job.rows = nullptr;
    return result;
}

bool encodable(const RawImageContainer* image) {
    if (image == nullptr || image->header == nullptr || image->bits == nullptr)
        return false;
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    return (h.biBitCount == 8 || h.biBitCount == 24) && h.biWidth > 0 && h.biHeight > 0;
}

// Opens the file and checks its signature: 0, or 3 (cannot open) or 4 (not PNG).
int openPng(const wchar_t* path, PngJob& job) {
    job.file = openImageFile(path, "rb");
    if (job.file == nullptr)
        return kImageFileError;
    unsigned char signature[kSignatureSize];
    if (std::fread(signature, 1, kSignatureSize, job.file) != kSignatureSize ||
        CheckPngSignature(signature, kSignatureSize) != 0) {
        std::fclose(job.file);
        return kImageDecodeError;
    }
    return kImageOk;
}

}  // namespace

int CheckPngSignature(const void* data, unsigned size) {
    if (data == nullptr || size < kSignatureSize)
        return 1;
    return png_sig_cmp(static_cast<png_const_bytep>(data), 0, kSignatureSize) == 0 ? 0 : 1;
}

int CPngImageCodec::ReadFile(const wchar_t* path, ResultContainer* out) {
    if (path == nullptr || out == nullptr)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CPngImageCodec::ReadFile()");
    PngJob job{};
    job.task = PngTask::Decode;
    job.codec = this;
    job.out = out;
    const int opened = openPng(path, job);
    if (opened != kImageOk)
        return opened;
    const int result = runPngJob(job);
    std::fclose(job.file);
    return result;
}

int CPngImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kImageBadArgument;
    if (CheckPngSignature(data, size) != 0)
        return kImageDecodeError;
    const WorkBudget::Scope scope("CPngImageCodec::ReadBuffer()");
    PngJob job{};
    job.task = PngTask::Decode;
    job.codec = this;
    job.out = out;
    job.reader = {static_cast<const unsigned char*>(data), size, kSignatureSize};
    return runPngJob(job);
}

int CPngImageCodec::WriteFile(const wchar_t* path, int, RawImageContainer* image) {
    if (path == nullptr || image == nullptr || image->header == nullptr || image->bits == nullptr)
        return kImageBadArgument;
    if (!encodable(image))
        return kImageBadArgument;
    makeParentDirectory(path);
    PngJob job{};
    job.task = PngTask::Encode;
    job.image = image;
    job.writeScale = true;
    WrittenFile opened;
    job.file = openWrittenStream(path, &opened);
    if (job.file == nullptr)
        return kImageFileError;
    const int result = runPngJob(job);
    if (!finishWrittenFile(job.file, opened, path, result == kImageOk))
        return result == kImageOk ? kImageFileError : result;
    return result;
}

int CPngImageCodec::WriteBuffer(void** data, int* size, int, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || !encodable(image))
        return kImageBadArgument;
    PngJob job{};
    job.task = PngTask::Encode;
    job.image = image;
    int result = runPngJob(job);
    if (result == kImageOk && !handOverEncoded(job.writer.block, job.writer.used, data, size))
        result = kImageFileError;
    std::free(job.writer.block);
    return result;
}

int CPngImageCodec::ReadFileInfo(const wchar_t* path, ImageInfo* info) {
    if (path == nullptr || info == nullptr)
        return kImageBadArgument;
    PngJob job{};
    job.task = PngTask::Info;
    job.info = info;
    const int opened = openPng(path, job);
    if (opened != kImageOk)
        return opened;
    info->format = kFormatPng;
    const int result = runPngJob(job);
    std::fclose(job.file);
    return result;
}

int CPngImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || size == 0 || info == nullptr || CheckPngSignature(data, size) != 0)
        return kImageNoImage;
    PngJob job{};
    job.task = PngTask::Info;
    job.info = info;
    job.reader = {static_cast<const unsigned char*>(data), size, kSignatureSize};
    return runPngJob(job);
}

int CPngImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 8)
        return kImageNotThisFormat;
    return looksLikePng(static_cast<const unsigned char*>(data)) ? kFormatPng : kImageNotThisFormat;
}

}  // namespace imaging
