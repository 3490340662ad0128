// WSQ fingerprint image codec wrapper.
#include "imaging/CWsqImageCodec.h"

#include "imaging/FormatDetection.h"

namespace imaging {

int CWsqImageCodec::ReadBuffer(const void*, unsigned, ResultContainer*) { return kImageUnsupported; }

int CWsqImageCodec::WriteBuffer(void**, int*, int, RawImageContainer*) { return kImageUnsupported; }

int CWsqImageCodec::ReadBufferInfo(const void*, unsigned, ImageInfo*) { return kImageUnsupported; }

int CWsqImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 4)
        return kImageNotThisFormat;
    return looksLikeWsq(static_cast<const unsigned char*>(data)) ? kFormatWsq : kImageNotThisFormat;
}

}  // namespace imaging
