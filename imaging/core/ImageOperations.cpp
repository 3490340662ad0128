// Resize, crop, flip and rotate over the caller's pixel memory, done with OpenCV.
#include "imaging/ImageOperations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace imaging {
namespace {

// Gate for every path into OpenCV here: only whole-byte samples pass, so 1-, 4- and 16-bit images
// are turned away before wrap sees them.
bool isMatBitCount(int bitCount) { return bitCount == 8 || bitCount == 24 || bitCount == 32; }

// One unsigned 8-bit channel per byte of the pixel: 8 gives one channel, 24 gives three, 32 gives
// four. Needs a bit count that isMatBitCount accepts.
int matType(int bitCount) { return CV_8UC(bitCount / 8); }

std::size_t strideOf(int bitCount, int width) {
    return static_cast<std::size_t>(imageStride(bitCount, width));
}

// The Mat is only a view: it neither copies nor frees bits, so the buffer must outlive it and hold
// stride times height bytes. Passing the stride makes OpenCV step over any padding at the end of a
// row.
cv::Mat wrap(unsigned char* bits, int bitCount, int width, int height) {
    return cv::Mat(height, width, matType(bitCount), bits, strideOf(bitCount, width));
}

}  // namespace

// Scales into a second buffer of the caller's, which must already hold dstHeight rows of the
// stride for dstWidth; its size can't be checked here. The source is left unchanged.
int ResizeImage(const unsigned char* bits, int bitCount, int width, int height,
                unsigned char* dstBits, int dstWidth, int dstHeight, bool linear) {
    if (bits == nullptr || dstBits == nullptr || width <= 0 || height <= 0 || dstWidth <= 0 ||
        dstHeight <= 0 || !isMatBitCount(bitCount))
        return kImageBadArgument;
    try {
        // The const_cast is needed only because Mat takes a non-const pointer; src is read and
        // never written.
        const cv::Mat src = wrap(const_cast<unsigned char*>(bits), bitCount, width, height);
        cv::Mat dst = wrap(dstBits, bitCount, dstWidth, dstHeight);
        // dst already has the requested size and type, so OpenCV keeps its memory and the result
        // lands in dstBits. With another size or type it would allocate a new buffer and dstBits
        // would stay untouched.
        cv::resize(src, dst, dst.size(), 0, 0, linear ? cv::INTER_LINEAR : cv::INTER_CUBIC);
    } catch (const cv::Exception&) {
        return kImageBadArgument;
    }
    return kImageOk;
}

// Scales within the caller's buffer, whose capacity is taken to be what the current width and
// height occupy. After a shrink the smaller size counts as the capacity, so growing back is
// refused even if the block was once larger. Width and height change only on success.
int ResizeInPlace(unsigned char* bits, int bitCount, int* width, int* height, int newWidth,
                  int newHeight) {
    if (bits == nullptr || width == nullptr || height == nullptr || *width <= 0 ||
        *height <= 0 || newWidth <= 0 || newHeight <= 0 || !isMatBitCount(bitCount))
        return kImageBadArgument;
    const std::size_t oldBytes = strideOf(bitCount, *width) * static_cast<std::size_t>(*height);
    const std::size_t newStride = strideOf(bitCount, newWidth);
    const std::size_t newBytes = newStride * static_cast<std::size_t>(newHeight);
    // Bytes are compared, not sides: an image twice as high still fits if its rows take half the
    // stride.
    if (oldBytes < newBytes)
        return kImageResizeTooLarge;
    try {
        // The result is built aside because source and target share bits; scaling straight into it
        // would overwrite pixels still to be read.
        std::vector<unsigned char> scaled(newBytes);
        cv::Mat dst = wrap(scaled.data(), bitCount, newWidth, newHeight);
        cv::resize(wrap(bits, bitCount, *width, *height), dst, dst.size(), 0, 0,
                   cv::INTER_LINEAR);
        std::memcpy(bits, scaled.data(), newBytes);
    } catch (const cv::Exception&) {
        return kImageBadArgument;
    }
    *width = newWidth;
    *height = newHeight;
    return kImageOk;
}

// Cuts the image down to rect, with right and bottom exclusive, and packs the kept rows at the
// start of the same buffer. Rows count from the first one in memory.
int CropImage(unsigned char* bits, int bitCount, int* width, int* height, CropRect rect) {
    if (bits == nullptr || width == nullptr || height == nullptr || *width <= 0 ||
        *height <= 0 || !isMatBitCount(bitCount))
        return kImageBadArgument;
    // The rectangle is clipped to the image first: on a width of 100, left -10 and right 40 become
    // 0 and 40, giving a new width of 40. A rectangle wholly outside ends up with a side below 1
    // and is refused.
    const int left = std::max(rect.left, 0);
    const int top = std::max(rect.top, 0);
    const int right = std::min(rect.right, *width);
    const int bottom = std::min(rect.bottom, *height);
    const int newWidth = right - left;
    const int newHeight = bottom - top;
    if (newWidth < 1 || newHeight < 1)
        return kImageBadArgument;
    if (newWidth >= *width && newHeight >= *height)
        return kImageBadArgument;  // nothing to cut away
    const std::size_t oldStride = strideOf(bitCount, *width);
    const std::size_t newStride = strideOf(bitCount, newWidth);
    const std::size_t pixelBytes = static_cast<std::size_t>(bitCount / 8);
    // The narrower rows are written over the area the old ones are read from, so the reads go to a
    // copy.
    const std::vector<unsigned char> copy(bits, bits + oldStride * static_cast<std::size_t>(*height));
    for (int r = 0; r < newHeight; ++r)
        std::memcpy(bits + static_cast<std::size_t>(r) * newStride,
                    copy.data() + static_cast<std::size_t>(top + r) * oldStride +
                        static_cast<std::size_t>(left) * pixelBytes,
                    static_cast<std::size_t>(newWidth) * pixelBytes);
    *width = newWidth;
    *height = newHeight;
    return kImageOk;
}

// Mirrors in place: type 1 reverses the order of rows, 2 the pixels within each row, 3 both.
int FlipImage(unsigned char* bits, int bitCount, int width, int height, int type) {
    if (bits == nullptr || width <= 0 || height <= 0 || bitCount < 8 || type == 0)
        return kImageBadArgument;
    // These cases report success with the pixels untouched, for example 16-bit images or type 4,
    // whereas type 0 and fewer than 8 bits are errors above.
    if (!isMatBitCount(bitCount) || type < 1 || type > 3)
        return kImageOk;
    // Indexed by type; slot 0 is filler, since type 0 has already been refused.
    static constexpr int kFlipCode[] = {0, 0, 1, -1};  // rows, pixels, both
    try {
        cv::Mat image = wrap(bits, bitCount, width, height);
        cv::Mat flipped;
        cv::flip(image, flipped, kFlipCode[type]);
        // copyTo finds image with matching size and type, so it writes through the view into bits
        // instead of reallocating.
        flipped.copyTo(image);
    } catch (const cv::Exception&) {
        return kImageBadArgument;
    }
    return kImageOk;
}

// Turns by quarter steps within the same buffer. Types 1 and 3 swap width and height; type 2 is a
// half turn and keeps them.
int RotateImage(unsigned char* bits, int bitCount, int* width, int* height, int type) {
    if (bits == nullptr || width == nullptr || height == nullptr || *width <= 0 ||
        *height <= 0 || bitCount < 8 || type == 0)
        return kImageBadArgument;
    if (!isMatBitCount(bitCount) || type < 1 || type > 3)
        return kImageOk;
    // A half turn equals reversing both rows and pixels, which is flip type 3.
    if (type == 2)
        return FlipImage(bits, bitCount, *width, *height, 3);
    try {
        const std::size_t oldBytes = strideOf(bitCount, *width) * static_cast<std::size_t>(*height);
        const std::size_t turnedStride = strideOf(bitCount, *height);
        std::vector<unsigned char> turned(turnedStride * static_cast<std::size_t>(*width));
        cv::Mat dst = wrap(turned.data(), bitCount, *height, *width);
        cv::transpose(wrap(bits, bitCount, *width, *height), dst);
        cv::Mat flipped;
        // A transpose plus one mirror makes a quarter turn: reversing the rows turns one way (type
        // 1), reversing the pixels the other (type 3).
        cv::flip(dst, flipped, type == 1 ? 0 : 1);
        flipped.copyTo(dst);
        // Row padding can make the turned image larger than the buffer, so only what fits is
        // copied and the height counts whole rows. With a 20-byte buffer and 3 turned rows of 8
        // bytes, 20 of 24 bytes are kept and the height becomes 2.
        const std::size_t kept = std::min(turned.size(), oldBytes);
        std::memcpy(bits, turned.data(), kept);
        // Saved because *height is overwritten before it can serve as the new width.
        const int oldHeight = *height;
        *height = static_cast<int>(kept / turnedStride);
        *width = oldHeight;
    } catch (const cv::Exception&) {
        return kImageBadArgument;
    }
    return kImageOk;
}

// Resizes the pixels and scales the pixels-per-metre values along, so the printed size stays about
// the same: 200 pixels at 3000 per metre reduced to 100 become 1500 per metre. Both values are
// computed before the resize, which overwrites biWidth and biHeight through the pointers it is
// given.
bool ScaleImageTo(RawImageContainer* image, int newWidth, int newHeight) {
    if (image == nullptr || image->header == nullptr)
        return false;
    BITMAPINFOHEADER& header = image->header->bmiHeader;
    if (header.biWidth <= 0 || header.biHeight <= 0)
        return false;  // no resolution ratio to scale by, and nothing to resize
    auto x = static_cast<std::int32_t>(static_cast<float>(newWidth) /
                                       static_cast<float>(header.biWidth) *
                                       static_cast<float>(header.biXPelsPerMeter));
    auto y = static_cast<std::int32_t>(static_cast<float>(newHeight) /
                                       static_cast<float>(header.biHeight) *
                                       static_cast<float>(header.biYPelsPerMeter));
    // Rounding of the two sides makes the resolutions drift apart; under 1 % they stay one.
    if (x != 0 && y != 0 &&
        std::fabs(static_cast<float>(x - y)) / (static_cast<float>(x + y) * 0.5f) < 0.01f)
        y = x;
    const bool resized = ResizeInPlace(image->bits, header.biBitCount, &header.biWidth,
                                       &header.biHeight, newWidth, newHeight) == kImageOk;
    if (resized) {
        header.biXPelsPerMeter = x;
        header.biYPelsPerMeter = y;
    }
    // Recomputed after a failed resize too; the header then still has its old sides, so the size
    // matches them.
    header.biSizeImage =
        static_cast<DWORD>(imageStride(header.biBitCount, header.biWidth) * header.biHeight);
    return resized;
}

bool FlipRowsInPlace(RawImageContainer* image) {
    if (image == nullptr || image->header == nullptr || image->bits == nullptr)
        return false;
    const BITMAPINFOHEADER& header = image->header->bmiHeader;
    if (header.biWidth <= 0 || header.biHeight <= 0)
        return false;
    // By stride, so that 1-, 4- and 16-bit images are turned the right way up as well.
    const std::size_t stride = static_cast<std::size_t>(imageStride(header.biBitCount, header.biWidth));
    std::vector<unsigned char> row(stride);
    unsigned char* low = image->bits;
    unsigned char* high = image->bits + stride * static_cast<std::size_t>(header.biHeight - 1);
    // Swaps the outermost rows and moves inward. With 5 rows, 0 and 4 then 1 and 3 change places,
    // and row 2 stays because the pointers meet there.
    for (; low < high; low += stride, high -= stride) {
        std::memcpy(row.data(), low, stride);
        std::memcpy(low, high, stride);
        std::memcpy(high, row.data(), stride);
    }
    return true;
}

}  // namespace imaging
