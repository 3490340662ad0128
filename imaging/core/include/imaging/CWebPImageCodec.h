// WebP codec on libwebp's simple interfaces.
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Decodes to 24-bit images; encodes lossy WebP from a 24-bit copy of any image. Stateless.
class CWebPImageCodec final : public CImageCodec {
public:
    constexpr CWebPImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

}  // namespace imaging
