// TIFF codec on libtiff.
#pragma once

#include <string>

#include "imaging/CImageCodec.h"

namespace imaging {

// Decodes what libtiff's RGBA reader understands into 8-, 24- or 32-bit images; encodes 8-bit
// grey and 24-bit images as Deflate strips. Memory input and output go through a memory
// stream of its own. libtiff's messages are silenced on first use.
class CTiffImageCodec final : public CImageCodec {
public:
    constexpr CTiffImageCodec() noexcept = default;
    int ReadFile(const wchar_t* path, ResultContainer* out) override;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteFile(const wchar_t* path, int quality, RawImageContainer* image) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadFileInfo(const wchar_t* path, ImageInfo* info) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

// Why the decoder refuses the TIFF in these bytes for its layout: the depth or count of its
// samples, naming what it reads, or a layout it does not read at its own depth whose raster of
// four bytes a pixel is past the limit. Empty when it takes them (or they are no TIFF).
std::string TiffLayoutText(const void* data, unsigned size);

}  // namespace imaging
