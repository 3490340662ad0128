// WebP codec: feature query, decoding into our own rows, one-shot lossy encoding.
#include "imaging/CWebPImageCodec.h"

#include <webp/decode.h>
#include <webp/encode.h>
#include <cstdlib>
#include <string>

#include "CodecOutput.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "imaging/PixelConversion.h"
#include "imaging/WorkBudget.h"
#include "imaging/EncodeLimits.h"
#include "logging/Log.h"
#include "LosslessWebPGroups.h"

namespace imaging {
namespace {

constexpr std::int32_t kWebPPpm = 2834;  // 72 dpi
constexpr int kMaxSide = kWebPReadSide;

// libwebp walks the container's chunks up to the image data and decodes from the whole
// buffer: every byte the container holds is drawn from the call's budget before it starts.
// A blank page compresses a thousandfold, so no ratio of pixels to bytes is refused: the
// pixels are drawn for before any is decoded.
bool drawContainer(const unsigned char* bytes) {
    const std::uint64_t riff =
        bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (std::uint64_t{bytes[7]} << 24);
    return drawDecodeWork(riff + 8, DecodeWork::BytesRead);
}

// Work units of a byte of entropy-code group tables: libwebp allocates and fills five code
// tables, twelve to twenty kilobytes, for each group before it decodes a pixel, and a stream
// may ask for one a 4 x 4 block in a few bits each. At this price tables as large as an image
// at the cap take the whole budget, so that no count of groups holds more memory than the image
// at the cap; an encoder makes a few hundred groups at most.
constexpr std::uint64_t kGroupTableByteWork = kDecodeWorkBudget / kMaxImageBytes;

// Draws for the groups libwebp will build, read from the lossless streams' own headers.
bool drawLosslessGroups(const unsigned char* bytes, unsigned size) {
    const LosslessGroups groups = losslessWebPGroups(bytes, size);
    return drawDecodeWork(groups.tableBytes * kGroupTableByteWork, DecodeWork::WebPGroups);
}

int ReadWebPInfo(CImageCodec& codec, const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || size == 0 || info == nullptr ||
        codec.DetectFormat(data, size) != kFormatWebP)
        return kImageBadArgument;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!drawContainer(bytes))
        return kImageDecodeError;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes, size, &features) != VP8_STATUS_OK)
        return kImageBadArgument;
    int width = 0;
    int height = 0;
    const int ok = WebPGetInfo(bytes, size, &width, &height);
    info->xPelsPerMeter = kWebPPpm;
    info->yPelsPerMeter = kWebPPpm;
    if (!ok || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        return kImageNoImage;
    info->width = width;
    info->height = height;
    info->bitCount = 24;
    info->format = kFormatWebP;
    return kImageOk;
}

}  // namespace

std::string ReadRuleText(const void* data, unsigned size) {
    if (data == nullptr || size <= 12 ||
        !looksLikeWebP(static_cast<const unsigned char*>(data), size))
        return {};
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(static_cast<const std::uint8_t*>(data), size, &width, &height))
        return {};
    return EncodeLimitText(kFormatWebP, width, height);
}

int CWebPImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kImageUnsupported;
    const WorkBudget::Scope scope("CWebPImageCodec::ReadBuffer()");
    ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
    if (ReadWebPInfo(*this, data, size, &info) != kImageOk ||
        !imageFitsCap(24, info.width, info.height))
        return kImageDecodeError;
    const std::int64_t stride = imageStride(24, info.width);
    const std::int64_t bytes = stride * info.height;
    if (!drawDecodeWork(static_cast<std::uint64_t>(bytes), DecodeWork::Pixels) ||
        !drawLosslessGroups(static_cast<const unsigned char*>(data), size))
        return kImageDecodeError;
    RawImageContainer* image =
        CreateRawImage(24, info.width, info.height, static_cast<int>(bytes), kWebPPpm, kWebPPpm);
    if (image == nullptr)
        return kImageNoMemory;
    placeImage(out, image);
    // libwebp writes the rows bottom-up itself (flipped), straight into the image.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return kImageUnsupported;
    config.options.flip = 1;
    config.output.colorspace = MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image->bits;
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = static_cast<std::size_t>(bytes);
    const VP8StatusCode status = WebPDecode(static_cast<const std::uint8_t*>(data), size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK)
        return kImageUnsupported;  // the container keeps the blank image
    LimitImageSide(out);
    return kImageOk;
}

int CWebPImageCodec::WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || image == nullptr || image->header == nullptr ||
        image->bits == nullptr)
        return kImageBadArgument;
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    if (h.biWidth <= 0 || h.biHeight <= 0)
        return kImageBadArgument;
    // What the decoder would refuse is not written.
    if (const std::string limit = EncodeLimitText(kFormatWebP, h.biWidth, std::abs(h.biHeight));
        !limit.empty()) {
        common::log::print("", 3, "Imaging", "CWebPImageCodec::WriteBuffer(): %s", limit);
        return kImageNoImage;
    }
    const std::int64_t stride = imageStride(24, h.biWidth);
    if (stride * h.biHeight > kMaxImageBytes)
        return kImageBadArgument;
    RawImageContainer* copy =
        CreateRawImage(24, h.biWidth, h.biHeight, static_cast<int>(stride * h.biHeight),
                       h.biXPelsPerMeter, h.biYPelsPerMeter);
    if (copy == nullptr || !PixelsToBgr24(&image->header->bmiHeader, image->bits,
                                          &copy->header->bmiHeader, copy->bits)) {
        ReleaseRawImage(copy);
        return kImageBadArgument;
    }
    FlipRowsInPlace(copy);  // libwebp reads the top row first
    std::uint8_t* encoded = nullptr;
    const std::size_t length =
        WebPEncodeBGR(copy->bits, h.biWidth, h.biHeight, static_cast<int>(stride),
                      static_cast<float>(quality), &encoded);
    ReleaseRawImage(copy);
    int result = kImageOk;
    if (length == 0)
        result = kImageNoImage;  // the encoder refused the image: no success, no file
    else if (!handOverEncoded(encoded, length, data, size))
        result = kImageNoMemory;
    WebPFree(encoded);
    return result;
}

int CWebPImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    return ReadWebPInfo(*this, data, size, info);
}

int CWebPImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 12)
        return kImageNotThisFormat;
    return looksLikeWebP(static_cast<const unsigned char*>(data), size) ? kFormatWebP
                                                                        : kImageNotThisFormat;
}

}  // namespace imaging
