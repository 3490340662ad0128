// JPEG codec on libjpeg-turbo.
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Decodes to 8-bit grey or 24-bit images, scaling inside the library when an image is
// larger than maxImageSide; encodes 8-bit grey and 24-bit images. Library objects live for
// one call only, so one codec object serves several threads at once.
class CJpegImageCodec final : public CImageCodec {
public:
    constexpr CJpegImageCodec() noexcept = default;
    int ReadFile(const wchar_t* path, ResultContainer* out) override;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteFile(const wchar_t* path, int quality, RawImageContainer* image) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadFileInfo(const wchar_t* path, ImageInfo* info) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

}  // namespace imaging
