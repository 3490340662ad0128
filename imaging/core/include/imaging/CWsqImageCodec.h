// WSQ fingerprint image codec wrapper.
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Recognises its format; decoding and encoding are not available in this build yet and
// answer "unsupported". Stateless.
class CWsqImageCodec final : public CImageCodec {
public:
    constexpr CWsqImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

}  // namespace imaging
