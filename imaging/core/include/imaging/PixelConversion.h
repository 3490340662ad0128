// Conversions of every decoded pixel layout to 8-bit grey or 24-bit blue-green-red.
#pragma once

#include "imaging/ImageTypes.h"

namespace imaging {

// Leaves 8-bit grey and 24-bit images alone; others become 8-bit grey when their table is
// grey and the light has a grey bit, else 24-bit. 5 for a container without an image.
int NormalizeImage(ResultContainer* image);
// Replace the container's image by a converted copy (the old blocks are released); 1 when
// the container holds no image.
int ConvertToGrey8(ResultContainer* image);
int ConvertTo24(ResultContainer* image);

// Source and destination have the same width and height; rows are walked with each image's
// own stride. False for a null pointer.
bool PixelsToGrey8(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
                   BITMAPINFOHEADER* dstHeader, unsigned char* dstBits);
bool PixelsToBgr24(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
                   BITMAPINFOHEADER* dstHeader, unsigned char* dstBits);
// The grey of each pixel's colour-table entry (1, 4 or 8 bits whose table is grey); false for
// a null pointer or another layout.
bool PaletteToGrey8(const BITMAPINFOHEADER* srcHeader, const unsigned char* srcBits,
                    BITMAPINFOHEADER* dstHeader, unsigned char* dstBits);
// True when every entry an image of this bit count (at most 8) can index is grey.
bool HasGreyTable(const BITMAPINFOHEADER* header);
// Exchanges the first and third byte of every 24- or 32-bit pixel.
void SwapRedBlue(unsigned char* bits, unsigned width, int height, unsigned bitCount);

}  // namespace imaging
