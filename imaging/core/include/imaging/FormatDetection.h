// Recognising an image format from its first bytes or from a file extension.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"

namespace imaging {

// The format id of the content, 255 when nothing matches.
int DetectImageFormat(const void* data, unsigned size);
// The format id of the path's extension (case-insensitive substring match), 255 when none.
int FormatFromExtension(const wchar_t* path);
// The first extension of a format id (".jpg", ".bmp", ...), null for ids without one.
const wchar_t* ExtensionForFormat(int format);
// Every extension that chooses a format, for people: "png, bmp, jpg, jpeg, ...".
std::string ExtensionsText();

// Byte tests shared by DetectImageFormat and the codecs' own DetectFormat; each checks
// only the bytes, the callers apply the minimum sizes.
bool looksLikeBmp(const unsigned char* data, unsigned size);
bool looksLikeJpeg(const unsigned char* data);
bool looksLikePng(const unsigned char* data);
bool looksLikeTiff(const unsigned char* data);
bool looksLikeWebP(const unsigned char* data, unsigned size);
bool looksLikeWsq(const unsigned char* data);
bool looksLikeGif(const unsigned char* data);
bool looksLikeJpeg2000(const unsigned char* data);

}  // namespace imaging
