// Handing decoded images and encoded bytes over to the codecs' callers.
#pragma once

#include <cstddef>

#include "imaging/ImageRegistry.h"

namespace imaging {

// Makes out carry image as its raw-image payload.
void placeImage(ResultContainer* out, RawImageContainer* image);
// Copies encoded bytes into a new image block for the caller; false, with *data and *size
// untouched, when they exceed the image size limit or no block can be had.
bool handOverEncoded(const void* bytes, std::size_t length, void** data, int* size);

}  // namespace imaging
