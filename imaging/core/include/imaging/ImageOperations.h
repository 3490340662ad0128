// Geometric operations on device-independent pixel buffers (8, 24 and 32 bits per pixel).
#pragma once

#include "imaging/ImageTypes.h"

namespace imaging {

// Crop rectangle in storage order: row 0 is the first row in memory.
struct CropRect {
    int left;
    int top;
    int right;
    int bottom;
};

// Into a destination buffer the caller sized for dstWidth × dstHeight; bilinear or bicubic.
int ResizeImage(const unsigned char* bits, int bitCount, int width, int height,
                unsigned char* dstBits, int dstWidth, int dstHeight, bool linear);
// 10 when the resized image would not fit into the current buffer; nothing changes then.
int ResizeInPlace(unsigned char* bits, int bitCount, int* width, int* height, int newWidth,
                  int newHeight);
int CropImage(unsigned char* bits, int bitCount, int* width, int* height, CropRect rect);
// Type 1 reverses the rows, 2 the pixels of every row, 3 both.
int FlipImage(unsigned char* bits, int bitCount, int width, int height, int type);
// Type 1 turns the displayed picture 90° clockwise, 2 by 180°, 3 90° counter-clockwise.
// Rows of a turned image that do not fit into the buffer are dropped from the height.
int RotateImage(unsigned char* bits, int bitCount, int* width, int* height, int type);
// Resizes the image's pixels in place and updates its header and resolution.
bool ScaleImageTo(RawImageContainer* image, int newWidth, int newHeight);
// Reverses the row order of an image of any bit count.
bool FlipRowsInPlace(RawImageContainer* image);

}  // namespace imaging
