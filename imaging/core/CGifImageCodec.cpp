// GIF codec.
#include "imaging/CGifImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CGifImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CGifImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CGifImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CGifImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 6)
        return kImageNotThisFormat;
    return looksLikeGif(static_cast<const unsigned char*>(data)) ? kFormatGif : kImageNotThisFormat;
}

}  // namespace imaging
