// GIF codec.
#pragma once

#include <cstdint>

#include "imaging/CImageCodec.h"

namespace imaging {

// Recognises its format; decoding and encoding are not available in this build yet and
// answer "unsupported". Stateless.
class CGifImageCodec final : public CImageCodec {
public:
    constexpr CGifImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;

    // Resolution given to every GIF image: 72 dpi.
    std::int32_t resolution = 2834;
};

}  // namespace imaging
