// TIFF codec.
#include "imaging/CTiffImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CTiffImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CTiffImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CTiffImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CTiffImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 8)
        return kImageNotThisFormat;
    return looksLikeTiff(static_cast<const unsigned char*>(data)) ? kFormatTiff : kImageNotThisFormat;
}

}  // namespace imaging
