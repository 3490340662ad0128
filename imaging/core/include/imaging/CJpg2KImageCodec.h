// JPEG 2000 codec on OpenJPEG: JP2 files and raw codestreams in, JP2 files out.
#pragma once

#include "imaging/CImageCodec.h"

namespace imaging {

// Decodes 1-, 3- and 4-component images to 8, 24 or 32 bits, at a reduced resolution level
// when an image exceeds maxImageSide; encodes layered, irreversible JP2. Library objects
// live for one call only.
class CJpg2KImageCodec final : public CImageCodec {
public:
    constexpr CJpg2KImageCodec() noexcept = default;
    int ReadBuffer(const void* data, unsigned size, ResultContainer* out) override;
    int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) override;
    int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) override;
    int DetectFormat(const void* data, unsigned size) override;
};

// The smallest reduction r (each step halves both sides) that brings the longer side m to
// at most maxSide, never beyond levels - 1.
unsigned Jpeg2000ReductionFactor(unsigned longerSide, unsigned maxSide, unsigned levels);

}  // namespace imaging
