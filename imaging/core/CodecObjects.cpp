// The one object of each codec class, alive from load to unload.
#include "imaging/ImageCodecs.h"

namespace imaging {
namespace {

// Constant-initialised: no constructor code runs at load.
CBmpImageCodec bmpCodec;
CJpegImageCodec jpegCodec;
CPngImageCodec pngCodec;
CTiffImageCodec tiffCodec;
CGifImageCodec gifCodec;
CWsqImageCodec wsqCodec;
CJpg2KImageCodec jpeg2000Codec;
CWebPImageCodec webpCodec;

// SetMaxImageSideAll walks this table while CodecForFormat has its own switch, so a new codec
// needs an entry in both.
CImageCodec* const kAllCodecs[] = {&bmpCodec, &jpegCodec, &pngCodec,      &tiffCodec,
                                   &gifCodec, &wsqCodec,  &jpeg2000Codec, &webpCodec};

}  // namespace

// Hands out the shared static object, which the caller must not delete; a format without a case
// gives null.
CImageCodec* CodecForFormat(int format) {
    switch (format) {
    case kFormatBmp:
        return &bmpCodec;
    case kFormatJpeg:
        return &jpegCodec;
    case kFormatPng:
        return &pngCodec;
    case kFormatTiff:
        return &tiffCodec;
    case kFormatGif:
        return &gifCodec;
    case kFormatWsq:
        return &wsqCodec;
    case kFormatJpeg2000:
        return &jpeg2000Codec;
    case kFormatWebP:
        return &webpCodec;
    default:
        return nullptr;
    }
}

void SetMaxImageSideAll(std::uint32_t side) {
    // Each store is atomic by itself but the loop is not: a concurrent reader may find the new
    // side in one codec and the old one in the next. Relaxed order publishes no other data.
    for (CImageCodec* codec : kAllCodecs)
        codec->maxImageSide.store(side, std::memory_order_relaxed);
}

}  // namespace imaging
