// PNG codec.
#include "imaging/CPngImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CPngImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CPngImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CPngImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CPngImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 8)
        return kImageNotThisFormat;
    return looksLikePng(static_cast<const unsigned char*>(data)) ? kFormatPng : kImageNotThisFormat;
}

}  // namespace imaging
