// Windows bitmap files with a BITMAPINFOHEADER: the library's own image layout on disk.
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Copies header, colour table and rows; understands no compression. Stateless.
class CBmpImageCodec final : public CImageCodec {
public:
    constexpr CBmpImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

}  // namespace imaging
