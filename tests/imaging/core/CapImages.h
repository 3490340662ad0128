// Legitimate images at the size cap, one per format, written by the codecs (and a progressive
// JPEG in the library's own progression, which the codec does not write): what a hostile file
// is measured against. Shared by the codec benchmarks and the fuzz target.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageRegistry.h"

// clang-format off
// After the platform's types: the library defines TRUE and FALSE unless they are defined.
#include <jpeglib.h>
// clang-format on

namespace imaging::test::cap {

using Bytes = std::vector<std::uint8_t>;

// The side of a square grey page at the size cap.
inline constexpr int kGreySide = 11584;
// The side of a square colour page at the cap; also the grey TIFF page whose reader's raster
// of four bytes a pixel is at its limit.
inline constexpr int kColourSide = 6688;

// A page of a soft pattern, so that every encoder has something to code.
inline RawImageContainer* page(int bitCount, int width, int height) {
    const int stride = static_cast<int>(imageStride(bitCount, width));
    RawImageContainer* image = CreateRawImage(static_cast<unsigned short>(bitCount), width, height,
                                              stride * height, 23622, 23622);
    const int channels = bitCount / 8;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * channels; ++x)
            image->bits[static_cast<std::size_t>(y) * stride + x] =
                static_cast<unsigned char>((x / (7 * channels) + y / 5 + (x % channels) * 40) & 0xFF);
    return image;
}

// The image written by the format's codec; the image is released.
inline Bytes encoded(int format, RawImageContainer* image) {
    void* data = nullptr;
    int size = 0;
    CodecForFormat(format)->WriteBuffer(&data, &size, 75, image);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Bytes out(bytes, bytes + size);
    ReleaseImageBlock(data);
    ReleaseRawImage(image);
    return out;
}

// A progressive grey JPEG in the library's own progression: the heaviest JPEG at the cap.
inline Bytes progressiveJpeg(int side) {
    RawImageContainer* image = page(8, side, side);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(side);
    cinfo.image_height = static_cast<JDIMENSION>(side);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(imageStride(8, side));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image->bits + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    ReleaseRawImage(image);
    return bytes;
}

struct CapImage {
    const char* name;
    Bytes bytes;
};

// The legitimate image at the cap a format's hostile files are measured against.
inline CapImage legitimateAtCap(int format) {
    switch (format) {
        case kFormatJpeg:
            return {"jpeg_progressive_grey_11584", progressiveJpeg(kGreySide)};
        case kFormatJpeg2000:
            return {"j2k_grey_a4_600dpi", encoded(kFormatJpeg2000, page(8, 4961, 7016))};
        case kFormatTiff:
            return {"tiff_grey_6688", encoded(kFormatTiff, page(8, kColourSide, kColourSide))};
        case kFormatPng:
            return {"png_grey_11584", encoded(kFormatPng, page(8, kGreySide, kGreySide))};
        case kFormatGif:
            return {"gif_6688", encoded(kFormatGif, page(8, kColourSide, kColourSide))};
        case kFormatBmp:
            return {"bmp_colour_6688", encoded(kFormatBmp, page(24, kColourSide, kColourSide))};
        case kFormatWebP:
            return {"webp_colour_7999x5592", encoded(kFormatWebP, page(24, 7999, 5592))};
        case kFormatWsq:
            return {"wsq_grey_8192", encoded(kFormatWsq, page(8, 8192, 8192))};
        default:
            return {"none", {}};
    }
}

}  // namespace imaging::test::cap
