// WebP codec.
#include "imaging/CWebPImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CWebPImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CWebPImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CWebPImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CWebPImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 12)
        return kImageNotThisFormat;
    return looksLikeWebP(static_cast<const unsigned char*>(data), size) ? kFormatWebP : kImageNotThisFormat;
}

}  // namespace imaging
