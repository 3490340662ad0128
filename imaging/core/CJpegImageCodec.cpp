// JPEG codec.
#include "imaging/CJpegImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CJpegImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CJpegImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CJpegImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CJpegImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 4)
        return kImageNotThisFormat;
    return looksLikeJpeg(static_cast<const unsigned char*>(data)) ? kFormatJpeg : kImageNotThisFormat;
}

}  // namespace imaging
