// The result record the SDK's subsystems exchange, with its deep copy and release.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "modularity/ResultType.h"

// The payload of the image result types: a header block and the pixel rows (bottom-up, each
// row padded to 4 bytes). In a copy the header block is kRawImageHeaderBytes long: the
// BITMAPINFOHEADER and a 256-entry colour table.
struct RawImageContainer {
    BITMAPINFO* header;
    BYTE* bits;
};

inline constexpr std::size_t kRawImagePaletteEntries = 256;
inline constexpr std::size_t kRawImageHeaderBytes =
    sizeof(BITMAPINFOHEADER) + kRawImagePaletteEntries * sizeof(RGBQUAD);
static_assert(kRawImageHeaderBytes == 1064);

// One result. The type (a KDPM_ResultType value) selects what payload points to and whether
// length counts its bytes. Plain data: it holds pointers, so its size follows the pointer width.
struct ResultContainer {
    std::int32_t type;
    std::int32_t light;   // illumination bit set set by the producer
    std::int32_t length;  // payload bytes where the type has a byte payload
    void* payload;
    std::int32_t extraLength;  // bytes in extraBuffer
    char* extraBuffer;
    std::int32_t status;
    std::int32_t flag;  // copies keep 255 and turn anything else into 0
};

static_assert(std::is_standard_layout_v<ResultContainer> &&
              std::is_trivially_copyable_v<ResultContainer>);
static_assert(offsetof(ResultContainer, light) == 4 && offsetof(ResultContainer, length) == 8);

// Pixel block size of an image: biSizeImage, or when that is 0 the padded row stride times the
// number of rows (a negative height means top-down rows, not a negative size). Throws
// std::length_error when the size does not fit in memory at all.
std::size_t rawImagePixelBytes(const BITMAPINFOHEADER& header);

// Fills *destination with a deep copy of *source and returns destination; a null source leaves
// destination untouched. Every block of the copy is new and belongs to the copy.
// Throws std::runtime_error("Unknown container type: N") for a type without a known payload
// form that has a payload; destination then holds the fields copied before the payload and a
// null payload. Allocation failures throw std::bad_alloc.
ResultContainer* copyResultContainer(const ResultContainer* source, ResultContainer* destination);

// Releases what *container owns and resets it: type, length, extra length, status and flag
// become 0, both pointers null; light stays. The record itself stays with the caller. Returns
// container (null for null).
// Only copies made by copyResultContainer may be released here: containers a codec hands out
// belong to the image library's block registry and are released there.
ResultContainer* freeResultContainer(ResultContainer* container);
