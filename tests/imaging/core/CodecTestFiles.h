// Test images written directly with the codec libraries, for inputs our encoders never make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imaging::test {

struct JpegSpec {
    int width = 16;
    int height = 8;
    int components = 3;           // 1 grey, 3 RGB, 4 CMYK
    std::vector<std::uint8_t> pixel = {200, 100, 50};  // every pixel, in input order
    int densityUnit = 1;
    int xDensity = 72;
    int yDensity = 72;
    bool exifFirst = false;       // APP1 instead of the JFIF APP0
    int quality = 95;
};
std::vector<std::uint8_t> writeJpeg(const JpegSpec& spec);

struct PngSpec {
    int width = 2;
    int height = 1;
    int colourType = 0;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    std::vector<std::uint8_t> rows;  // packed rows as PNG stores them, top first
    std::vector<std::uint8_t> palette;  // RGB triples
    bool metresPhys = false;
    std::uint32_t ppm = 0;
};
std::vector<std::uint8_t> writePng(const PngSpec& spec);

struct TiffSpec {
    int width = 2;
    int height = 1;
    int samples = 3;
    int bitsPerSample = 8;
    int photometric = 2;
    bool associatedAlpha = false;
    std::vector<std::uint8_t> rows;  // top first, contiguous samples
    std::vector<std::uint16_t> colourMap;  // red, green, blue maps one after the other
    float xResolution = 0;
    int resolutionUnit = 0;  // 0: no tag
};
std::vector<std::uint8_t> writeTiff(const TiffSpec& spec, const std::string& scratchFile);

// Chunk data of the first chunk of a type in a PNG file; empty when absent.
std::vector<std::uint8_t> pngChunk(const std::vector<std::uint8_t>& file, const char* type);

}  // namespace imaging::test

namespace imaging::test {

struct GifFrame {
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    std::vector<std::uint8_t> localColours;  // RGB triples; empty: none
    std::vector<std::uint8_t> indices;
};

struct GifSpec {
    int width = 1;
    int height = 1;
    int background = 0;
    std::vector<std::uint8_t> globalColours;  // RGB triples, a power of two of them
    std::vector<GifFrame> frames;
};
std::vector<std::uint8_t> writeGif(const GifSpec& spec);

// A raw codestream with OpenJPEG directly; dx of every component after the first as given.
std::vector<std::uint8_t> writeJ2k(int width, int height, int components, int subsampling,
                                   std::uint8_t value);

}  // namespace imaging::test
