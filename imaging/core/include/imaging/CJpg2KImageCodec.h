// JPEG 2000 codec (JP2 files and raw codestreams).
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Recognises its format; decoding and encoding are not available in this build yet and
// answer "unsupported". Stateless.
class CJpg2KImageCodec final : public CImageCodec {
public:
    constexpr CJpg2KImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

}  // namespace imaging
