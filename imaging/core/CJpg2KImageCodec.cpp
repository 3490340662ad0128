// JPEG 2000 codec (JP2 files and raw codestreams).
#include "imaging/CJpg2KImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CJpg2KImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CJpg2KImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CJpg2KImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CJpg2KImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 12)
        return kImageNotThisFormat;
    return looksLikeJpeg2000(static_cast<const unsigned char*>(data)) ? kFormatJpeg2000 : kImageNotThisFormat;
}

}  // namespace imaging
