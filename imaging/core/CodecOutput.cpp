// Result placement shared by the codecs.
#include "CodecOutput.h"

#include <cstring>

namespace imaging {

// Wraps a built image in a result container without copying it, and copies encoder output into a
// new image block, writing the caller's pointer and size only once the copy is done.
void placeImage(ResultContainer* out, RawImageContainer* image) {
    out->type = KDPM_ResultType_RawImage;
    out->payload = image;
    out->length = static_cast<int>(sizeof(RawImageContainer));
}

bool handOverEncoded(const void* bytes, std::size_t length, void** data, int* size) {
    // Comparing the full length before the cast keeps one wider than unsigned from wrapping round
    // to a small block.
    void* block = length <= static_cast<std::size_t>(kMaxImageBytes)
                      ? AllocImageBlock(static_cast<unsigned>(length))
                      : nullptr;
    if (block == nullptr)
        return false;
    std::memcpy(block, bytes, length);
    *data = block;
    *size = static_cast<int>(length);
    return true;
}

}  // namespace imaging
