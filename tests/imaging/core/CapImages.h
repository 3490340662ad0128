// Legitimate images at the size cap, one per format, written by the codecs (and a progressive
// JPEG in the library's own progression, which the codec does not write): what a hostile file
// is measured against. Shared by the codec benchmarks and the fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageRegistry.h"

#include "HostileImages.h"
#include "LosslessJpeg2000.h"

#include <png.h>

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
            image->bits[static_cast<std::size_t>(y) * stride + x] = static_cast<unsigned char>(
                (x / (7 * channels) + y / 5 + (x % channels) * 40) & 0xFF);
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

// A progressive grey JPEG in the given progression, or in the library's own when none is given
// (the heaviest JPEG at the cap the library's encoder writes).
inline Bytes progressiveJpeg(int side, const std::vector<jpeg_scan_info>& scans = {}) {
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
    if (!scans.empty()) {
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
    }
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

// {components, component index, Ss, Se, Ah, Al}.
inline jpeg_scan_info scan(int first, int last, int high, int low) {
    return {1, {0, 0, 0, 0}, first, last, high, low};
}

// The DC coefficients and `bands` AC bands of about equal width, each sent at `bits` bits less
// precision first and then refined bit by bit (the DC at `dcBits`).
inline std::vector<jpeg_scan_info> refinedBands(int bands, int dcBits, int acBits) {
    std::vector<jpeg_scan_info> scans = {scan(0, 0, 0, dcBits)};
    for (int bit = dcBits; bit > 0; --bit)
        scans.push_back(scan(0, 0, bit, bit - 1));
    for (int band = 0; band < bands; ++band) {
        const int first = 1 + 63 * band / bands;
        const int last = 63 * (band + 1) / bands;
        scans.push_back(scan(first, last, 0, acBits));
        for (int bit = acBits; bit > 0; --bit)
            scans.push_back(scan(first, last, bit, bit - 1));
    }
    return scans;
}

// A colour PNG in Adam7 with every filter tried on every row, which the codec does not write:
// the heaviest PNG at the cap.
inline Bytes interlacedColourPng(int side) {
    RawImageContainer* image = page(24, side, side);
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, png_size_t length) {
                auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
                bytes->insert(bytes->end(), data, data + length);
            },
            [](png_structp) {});
        png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_set_compression_level(png, 6);
        png_write_info(png, info);
        const std::size_t stride = static_cast<std::size_t>(imageStride(24, side));
        std::vector<png_bytep> rows(static_cast<std::size_t>(side));
        for (int y = 0; y < side; ++y)
            rows[static_cast<std::size_t>(y)] = image->bits + static_cast<std::size_t>(y) * stride;
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    } else {
        out.clear();
    }
    png_destroy_write_struct(&png, &info);
    ReleaseRawImage(image);
    return out;
}

// A blank page: LZW codes its runs in the longest strings, which cost the decoder most.
inline RawImageContainer* blankPage(int side) {
    const int stride = static_cast<int>(imageStride(8, side));
    return CreateRawImage(8, side, side, stride * side, 23622, 23622);
}

struct CapImage {
    const char* name;
    Bytes bytes;
};

// The legitimate image at the cap a format's hostile files are measured against; with
// `shrink` above 1, the same kind of image with its sides divided by it.
inline CapImage legitimateAtCap(int format, int shrink = 1) {
    const int grey = kGreySide / shrink;
    const int colour = kColourSide / shrink;
    switch (format) {
        case kFormatJpeg:
            return {"jpeg_progressive_grey_11584", progressiveJpeg(grey)};
        case kFormatJpeg2000:
            return {"j2k_grey_11584", encoded(kFormatJpeg2000, page(8, grey, grey))};
        // The reader's raster of four bytes a pixel bounds a TIFF page at this side, grey or
        // colour alike.
        case kFormatTiff:
            return {"tiff_grey_6688", encoded(kFormatTiff, page(8, colour, colour))};
        case kFormatPng:
            return {"png_colour_adam7_6688", interlacedColourPng(colour)};
        case kFormatGif:
            return {"gif_blank_6688", encoded(kFormatGif, blankPage(colour))};
        case kFormatBmp:
            return {"bmp_colour_6688", encoded(kFormatBmp, page(24, colour, colour))};
        case kFormatWebP:
            return {"webp_colour_7999x5592",
                    encoded(kFormatWebP, page(24, 7999 / shrink, 5592 / shrink))};
        case kFormatWsq:
            return {"wsq_grey_8192", encoded(kFormatWsq, page(8, 8192 / shrink, 8192 / shrink))};
        default:
            return {"none", {}};
    }
}

// A page of noise over soft ramps: coded losslessly, every code-block codes its every
// bit-plane.
inline RawImageContainer* noisyPage(unsigned short bitCount, int width, int height) {
    const auto stride = static_cast<std::size_t>(imageStride(bitCount, width));
    RawImageContainer* image =
        CreateRawImage(bitCount, width, height, static_cast<int>(stride * height), 0, 0);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y)
        for (std::size_t x = 0; x < stride; ++x) {
            state = state * 1664525U + 1013904223U;
            image->bits[y * stride + x] = static_cast<unsigned char>((x / 3 + y) ^ (state >> 24));
        }
    return image;
}

// An A4 page at 600 dpi.
inline constexpr int kA4Width = 4960;
inline constexpr int kA4Height = 7016;

// Every legitimate page of a format whose decode may cost most at the cap (sides divided by
// `shrink`): the one its codec writes, and the pages of other writers that cost more: a
// lossless JPEG 2000 page of noise, whose blocks code every bit-plane, and a bilevel A4 page
// in CCITT Group 4 stored bottom-up, which the TIFF reader reads through its raster of four
// bytes a pixel.
inline std::vector<CapImage> legitimatePages(int format, int shrink = 1) {
    std::vector<CapImage> pages;
    pages.push_back(legitimateAtCap(format, shrink));
    if (format == kFormatJpeg2000) {
        RawImageContainer* noise = noisyPage(8, kGreySide / shrink, kGreySide / shrink);
        pages.push_back({"j2k_lossless_noise_11584", losslessJpeg2000(noise)});
        ReleaseRawImage(noise);
    }
    if (format == kFormatTiff)
        pages.push_back({"tiff_g4_a4_600dpi_bottom_up",
                         hostile::tiffG4BlankPage(static_cast<std::uint32_t>(kA4Width / shrink),
                                                  static_cast<std::uint32_t>(kA4Height / shrink),
                                                  4)});
    return pages;
}

}  // namespace imaging::test::cap
