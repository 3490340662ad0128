// WSQ grey-scale image compression: encoder to and decoder from memory.
#pragma once

#include "wsq/ByteIo.h"

namespace imaging::wsq {

// Result codes (0 success, negative failure) besides those of the byte and segment readers.
inline constexpr int kErrArgument = -1;
inline constexpr int kErrNoImageMemory = -10;
inline constexpr int kErrBlockSizes = -11;
inline constexpr int kErrNoOutputMemory = -12;
inline constexpr int kErrNoQuantizedMemory = -20;
inline constexpr int kErrNoPixelMemory = -21;
inline constexpr int kErrUnknownHuffmanTable = -51;
inline constexpr int kErrNoTransformMemory = -94;
inline constexpr int kErrMissingTable = -95;
inline constexpr int kErrFrameSize = -96;
inline constexpr int kErrBlockCount = -97;

// Largest image either direction accepts; larger frame headers are refused before allocating.
inline constexpr long long kMaxPixels = 1LL << 26;

// Compresses width x height 8-bit pixels (rows top to bottom, no padding) at `bitRate` bits
// per pixel. On 0, *out is a malloc'd buffer of *outLength bytes that the caller frees.
// `depth` and `ppi` are only recorded in the NIST comment; `comment` may be null, a NIST
// comment to merge, or any text for a second comment segment.
// Reentrant: all working state belongs to the call.
int encodeWsqToMemory(const unsigned char* pixels, int width, int height, int depth, int ppi,
                      const char* comment, float bitRate, unsigned char** out, int* outLength);

// Decompresses a WSQ stream. On 0, *pixels is a malloc'd width x height buffer (rows top to
// bottom) that the caller frees; with infoOnly it is null and only the numbers are filled.
// *ppi is -1 when the stream does not say. Reentrant.
int decodeWsqFromMemory(const unsigned char* data, int length, bool infoOnly,
                        unsigned char** pixels, int* width, int* height, int* depth, int* ppi,
                        int* lossy, const ReadHooks* hooks = nullptr);

}  // namespace imaging::wsq
