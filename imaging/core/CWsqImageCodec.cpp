// WSQ fingerprint image codec wrapper.
#include "imaging/CWsqImageCodec.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CodecOutput.h"
#include "FileHelpers.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageRegistry.h"
#include "imaging/PixelConversion.h"
#include "imaging/WorkBudget.h"
#include "wsq/Resolution.h"
#include "wsq/Wsq.h"
#include "imaging/CImageCodec.h"

namespace imaging {
namespace {

constexpr float kWsqBitRate = 0.75f;
constexpr int kWsqDepth = 8;

struct FreeDeleter {
    void operator()(unsigned char* bytes) const noexcept { std::free(bytes); }
};
using CoderBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

struct ImageReleaser {
    void operator()(RawImageContainer* image) const noexcept { ReleaseRawImage(image); }
};

struct DecodedWsq {
    CoderBuffer pixels;  // null in information-only mode
    int width = 0;
    int height = 0;
    int depth = 0;
    int ppi = 0;
};

// The coder's reads are drawn from the call's budget, and its complaints reach the warning
// sink, where a buffer search says each once.
bool drawStreamBytes(std::size_t bytes) {
    return drawDecodeWork(bytes, DecodeWork::BytesRead);
}
void complainOfStream(const char* text) {
    ReportCodecWarning(text);
}
constexpr wsq::ReadHooks kReadHooks{drawStreamBytes, complainOfStream};

// The coder takes the stream length as an int; longer input cannot be a stream it wrote.
int decodeStream(const void* data, unsigned size, bool infoOnly, DecodedWsq& decoded) {
    if (size > static_cast<unsigned>(INT_MAX))
        return kImageDecodeError;
    unsigned char* pixels = nullptr;
    int lossy = 0;
    const int rc = wsq::decodeWsqFromMemory(
        static_cast<const unsigned char*>(data), static_cast<int>(size), infoOnly, &pixels,
        &decoded.width, &decoded.height, &decoded.depth, &decoded.ppi, &lossy, &kReadHooks);
    decoded.pixels.reset(pixels);
    if (rc != 0 || (!infoOnly && decoded.pixels == nullptr))
        return kImageDecodeError;
    return kImageOk;
}

// The coder's rows run top-down; the image's run bottom-up.
int decodeToImage(const void* data, unsigned size, RawImageContainer** made) {
    // The frame header alone says how large the picture is: checked before the coder sizes
    // its buffers from it.
    DecodedWsq header;
    if (const int rc = decodeStream(data, size, true, header); rc != kImageOk)
        return rc;
    // Coefficients are decoded and pass through the inverse transform's planes.
    constexpr std::uint64_t kWorkPerPixel = 4;
    if (!imageFitsCap(kWsqDepth, header.width, header.height) ||
        !drawDecodeWork(kWorkPerPixel * static_cast<std::uint64_t>(header.width) *
                            static_cast<std::uint64_t>(header.height),
                        DecodeWork::Pixels))
        return kImageDecodeError;
    DecodedWsq decoded;
    if (const int rc = decodeStream(data, size, false, decoded); rc != kImageOk)
        return rc;
    // Each row is copied as width bytes, which holds only for the 8-bit pictures it makes.
    if (decoded.depth != kWsqDepth || decoded.width <= 0 || decoded.height <= 0)
        return kImageDecodeError;
    const std::int64_t stride = imageStride(kWsqDepth, decoded.width);
    if (stride * decoded.height > kMaxImageBytes)
        return kImageDecodeError;
    const std::int32_t ppm = wsq::ppiToPixelsPerMetre(decoded.ppi);
    RawImageContainer* image = CreateRawImage(kWsqDepth, decoded.width, decoded.height,
                                              static_cast<int>(stride * decoded.height), ppm, ppm);
    if (image == nullptr)
        return kImageNoMemory;
    const auto width = static_cast<std::size_t>(decoded.width);
    for (int row = 0; row < decoded.height; ++row)
        std::memcpy(image->bits + static_cast<std::size_t>(stride) * (decoded.height - 1 - row),
                    decoded.pixels.get() + width * row, width);
    *made = image;
    return kImageOk;
}

// An 8-bit grey copy of any image, bottom-up with padded rows like every image.
int greyCopy(RawImageContainer* image, std::unique_ptr<RawImageContainer, ImageReleaser>& copy) {
    const BITMAPINFOHEADER& header = image->header->bmiHeader;
    const std::int64_t stride = imageStride(8, header.biWidth);
    if (stride * header.biHeight > kMaxImageBytes)
        return kImageNoMemory;
    copy.reset(CreateRawImage(8, header.biWidth, header.biHeight,
                              static_cast<int>(stride * header.biHeight), header.biXPelsPerMeter,
                              header.biYPelsPerMeter));
    if (copy == nullptr)
        return kImageNoMemory;
    if (header.biBitCount == 8) {
        // Byte for byte: the colour table is not consulted.
        std::memcpy(copy->bits, image->bits, static_cast<std::size_t>(stride * header.biHeight));
        return kImageOk;
    }
    return PixelsToGrey8(&image->header->bmiHeader, image->bits, &copy->header->bmiHeader,
                         copy->bits)
               ? kImageOk
               : kImageNoMemory;
}

// The coder is given exactly width x height pixels, top row first: the rows' filler bytes
// would otherwise become extra black columns of the stored picture.
std::vector<unsigned char> tightTopDownRows(const RawImageContainer& grey) {
    const int width = grey.header->bmiHeader.biWidth;
    const int height = grey.header->bmiHeader.biHeight;
    const auto stride = static_cast<std::size_t>(imageStride(8, width));
    std::vector<unsigned char> rows(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
        std::memcpy(rows.data() + static_cast<std::size_t>(width) * row,
                    grey.bits + stride * (height - 1 - row), static_cast<std::size_t>(width));
    return rows;
}

int encodeImage(RawImageContainer* image, void** data, int* size) {
    const BITMAPINFOHEADER& header = image->header->bmiHeader;
    if (header.biWidth <= 0 || header.biHeight <= 0)
        return kImageBadArgument;
    std::unique_ptr<RawImageContainer, ImageReleaser> grey;
    if (const int rc = greyCopy(image, grey); rc != kImageOk)
        return rc;
    const std::vector<unsigned char> pixels = tightTopDownRows(*grey);
    const int ppi = wsq::pixelsPerMetreToPpi(header.biXPelsPerMeter, header.biYPelsPerMeter);
    unsigned char* encoded = nullptr;
    int length = 0;
    const int rc = wsq::encodeWsqToMemory(pixels.data(), header.biWidth, header.biHeight, kWsqDepth,
                                          ppi, "", kWsqBitRate, &encoded, &length);
    const CoderBuffer owner(encoded);
    if (rc != 0 || encoded == nullptr || length <= 0)
        return kImageNoImage;
    void* block = AllocImageBlock(static_cast<unsigned>(length));
    if (block == nullptr)
        return kImageNoMemory;
    std::memcpy(block, encoded, static_cast<std::size_t>(length));
    *data = block;
    *size = length;
    return kImageOk;
}

// A length that cannot be had, or bytes that cannot all be read (a directory, a file cut
// while reading), both mean the file cannot be read whole.
bool readWholeFile(std::FILE* file, std::vector<unsigned char>& bytes) {
    if (std::fseek(file, 0, SEEK_END) != 0)
        return false;
    const long length = std::ftell(file);
    if (length < 0 || length > INT_MAX || std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    bytes.resize(static_cast<std::size_t>(length));
    return std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

}  // namespace

int CWsqImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kImageNoImage;
    const WorkBudget::Scope scope("CWsqImageCodec::ReadBuffer()");
    try {
        RawImageContainer* image = nullptr;
        if (const int rc = decodeToImage(data, size, &image); rc != kImageOk)
            return rc;
        placeImage(out, image);
        LimitImageSide(out);
        return kImageOk;
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    } catch (...) {
        return kImageDecodeError;
    }
}

int CWsqImageCodec::WriteBuffer(void** data, int* size, int, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || image == nullptr || image->header == nullptr ||
        image->bits == nullptr)
        return kImageBadArgument;
    try {
        return encodeImage(image, data, size);
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    } catch (...) {
        return kImageNoImage;
    }
}

int CWsqImageCodec::ReadFileInfo(const wchar_t* path, ImageInfo* info) {
    if (path == nullptr || info == nullptr)
        return kImageBadArgument;
    const std::unique_ptr<std::FILE, FileCloser> file(openImageFile(path, "rb"));
    if (file == nullptr)
        return kImageFileError;
    try {
        std::vector<unsigned char> bytes;
        if (!readWholeFile(file.get(), bytes))
            return kImageDecodeError;
        return ReadBufferInfo(bytes.empty() ? nullptr : bytes.data(),
                              static_cast<unsigned>(bytes.size()), info);
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
}

int CWsqImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || size == 0 || info == nullptr)
        return kImageNoImage;
    DecodedWsq decoded;
    if (const int rc = decodeStream(data, size, true, decoded); rc != kImageOk)
        return rc;
    const std::int32_t ppm = wsq::ppiToPixelsPerMetre(decoded.ppi);
    info->width = decoded.width;
    info->height = decoded.height;
    info->bitCount = decoded.depth;
    info->xPelsPerMeter = ppm;
    info->yPelsPerMeter = ppm;
    info->format = kFormatWsq;
    return kImageOk;
}

int CWsqImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 4)
        return kImageNotThisFormat;
    return looksLikeWsq(static_cast<const unsigned char*>(data)) ? kFormatWsq : kImageNotThisFormat;
}

}  // namespace imaging
