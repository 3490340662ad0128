// WSQ fingerprint image codec wrapper.
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Adapts the WSQ coder to the codec interface: decoded grey pictures become bottom-up 8-bit
// images, and any image is encoded as 8-bit grey at 0.75 bits per pixel. The resolution
// travels as pixels per inch in the stream and as pixels per metre in the image. Stateless;
// the coder keeps all its working state per call, so threads may use this at once.
class CWsqImageCodec final : public CImageCodec {
public:
    constexpr CWsqImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    // The quality is not used: the bit rate is fixed.
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadFileInfo(const wchar_t* path, ImageInfo* info) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

}  // namespace imaging
