// Test images written directly with libjpeg-turbo, libpng and libtiff.
#include "CodecTestFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace imaging::test {

// Builds small JPEG, PNG, TIFF, GIF and JPEG 2000 files by calling the format libraries directly,
// with properties chosen through a spec or plain arguments, and returns the bytes. JPEG is
// collected in a buffer the library allocates, and TIFF goes through a scratch file. PNG, GIF and
// JPEG 2000 reach a vector through write callbacks that get their target back from the library as
// a user pointer. One further function takes the data of a single chunk out of a finished PNG.
std::vector<std::uint8_t> writeJpeg(const JpegSpec& spec) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(spec.width);
    cinfo.image_height = static_cast<JDIMENSION>(spec.height);
    cinfo.input_components = spec.components;
    cinfo.in_color_space = spec.components == 1 ? JCS_GRAYSCALE
                           : spec.components == 3 ? JCS_RGB
                                                  : JCS_CMYK;
    // Has to come after the input colour space is set, as the defaults depend on it, and before
    // the density and JFIF settings, which it would otherwise reset.
    jpeg_set_defaults(&cinfo);
    cinfo.density_unit = static_cast<UINT8>(spec.densityUnit);
    cinfo.X_density = static_cast<UINT16>(spec.xDensity);
    cinfo.Y_density = static_cast<UINT16>(spec.yDensity);
    cinfo.write_JFIF_header = spec.exifFirst ? FALSE : TRUE;
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Extra markers must be written after jpeg_start_compress and before the first scanline. With
    // the JFIF header switched off, this block becomes the first application marker in the file.
    if (spec.exifFirst) {
        static const unsigned char kExif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, kExif, sizeof(kExif));
    }
    // One row is built and sent for every scanline, which gives a page of a single colour.
    // spec.pixel must hold spec.components values, since the library reads width x components
    // bytes from the row.
    std::vector<std::uint8_t> row;
    for (int x = 0; x < spec.width; ++x)
        row.insert(row.end(), spec.pixel.begin(), spec.pixel.end());
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    // Writes out the remaining data and sets the final buffer address and size, so the copy below
    // must not be made earlier.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> file(buffer, buffer + size);
    // The memory destination allocates with malloc and leaves the buffer to the caller; destroying
    // the compressor does not free it.
    std::free(buffer);
    return file;
}

namespace {
void appendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Has nothing to do, as the bytes are already in the vector. It is still passed, because with a
// null flush function libpng falls back to its own, which treats the user pointer as a FILE.
void flushPng(png_structp) {}
}  // namespace

// Expects spec.rows to hold the rows top down in PNG's own packing, without padding between them,
// and a height of at least 1.
std::vector<std::uint8_t> writePng(const PngSpec& spec) {
    std::vector<std::uint8_t> file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &file, appendPng, flushPng);
    png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width),
                 static_cast<png_uint_32>(spec.height), spec.bitDepth, spec.colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    // Takes the palette in RGB triples and ignores an incomplete one at the end: 7 bytes give two
    // colours.
    for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3)
        palette.push_back({spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (spec.metresPhys)
        png_set_pHYs(png, info, spec.ppm, spec.ppm, PNG_RESOLUTION_METER);
    // Writes the chunks that precede the pixels, so the palette and resolution have to be set by
    // now.
    png_write_info(png, info);
    const std::size_t rowBytes = spec.rows.size() / static_cast<std::size_t>(spec.height);
    for (int y = 0; y < spec.height; ++y)
        png_write_row(png, spec.rows.data() + rowBytes * static_cast<std::size_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

// The scratch file is overwritten if it exists and removed before returning. Rows are unpadded and
// of equal length, and the whole image goes into one strip because the rows per strip equal the
// height.
std::vector<std::uint8_t> writeTiff(const TiffSpec& spec, const std::string& scratchFile) {
    TIFF* tif = TIFFOpen(scratchFile.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(spec.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(spec.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(spec.samples));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(spec.bitsPerSample));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(spec.photometric));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(spec.height));
    // The alpha channel must already be counted in spec.samples: RGB with alpha has 4 samples, one
    // of them extra.
    if (spec.associatedAlpha) {
        const std::uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // The map holds all reds, then all greens, then all blues. libtiff reads 2^bitsPerSample
    // entries from each pointer, so 8 bits need 768 values in total, and the bit depth has to be
    // set before this tag.
    if (!spec.colourMap.empty()) {
        const std::size_t n = spec.colourMap.size() / 3;
        std::vector<std::uint16_t> map(spec.colourMap);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // A unit of 0 leaves out all three resolution tags. Otherwise both axes get the same value.
    if (spec.resolutionUnit != 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, spec.xResolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, spec.xResolution);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<std::uint16_t>(spec.resolutionUnit));
    }
    const std::size_t rowBytes = spec.rows.size() / static_cast<std::size_t>(spec.height);
    std::vector<std::uint8_t> row(rowBytes);
    for (int y = 0; y < spec.height; ++y) {
        // TIFFWriteScanline takes a writable buffer and may change it while encoding, so it is
        // given a copy instead of the spec's data.
        std::memcpy(row.data(), spec.rows.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
        TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    // Closing writes the directory, so the file is not complete until after this call.
    TIFFClose(tif);
    std::ifstream in(scratchFile, std::ios::binary);
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
    std::remove(scratchFile.c_str());
    return file;
}

// Returns the data of the first chunk of that type, without length, type or checksum. An empty
// result can mean either that the chunk is absent or that it has no data.
std::vector<std::uint8_t> pngChunk(const std::vector<std::uint8_t>& file, const char* type) {
    std::size_t at = 8;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data: a 13-byte IHDR
    // at 8 has its data at 16, and the next chunk begins at 33.
    while (at + 12 <= file.size()) {
        const std::uint32_t length = (std::uint32_t{file[at]} << 24) | (file[at + 1] << 16) |
                                     (file[at + 2] << 8) | file[at + 3];
        if (std::memcmp(&file[at + 4], type, 4) == 0 && at + 12 + length <= file.size())
            return {file.begin() + static_cast<long>(at + 8),
                    file.begin() + static_cast<long>(at + 8 + length)};
        at += 12 + length;
    }
    return {};
}

}  // namespace imaging::test

#include <gif_lib.h>
#include <openjpeg.h>

namespace imaging::test {
namespace {

// giflib treats a returned count other than n as a failed write.
int appendGif(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// giflib accepts only a power of two as the number of colours and otherwise returns null. The
// colours are copied into the map, which the caller frees with GifFreeMapObject.
ColorMapObject* makeMap(const std::vector<std::uint8_t>& rgb) {
    std::vector<GifColorType> colours;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        colours.push_back({rgb[i], rgb[i + 1], rgb[i + 2]});
    return GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
}

// The write position is kept apart from the size, so that the encoder can go back and overwrite
// earlier bytes without cutting off what follows.
struct J2kSink {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};

// Grows the vector only when the write passes its end. With 10 bytes present and the position at
// 4, writing 3 bytes replaces bytes 4 to 6, leaves the size at 10 and moves the position to 7.
OPJ_SIZE_T sinkWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* sink = static_cast<J2kSink*>(user);
    if (sink->bytes.size() < sink->position + n)
        sink->bytes.resize(sink->position + n);
    std::memcpy(sink->bytes.data() + sink->position, buffer, n);
    sink->position += n;
    return n;
}
// Moves the position without adding bytes; a later write past the end fills the gap with zeros.
OPJ_OFF_T sinkSkip(OPJ_OFF_T n, void* user) {
    static_cast<J2kSink*>(user)->position += static_cast<std::size_t>(n);
    return n;
}
OPJ_BOOL sinkSeek(OPJ_OFF_T offset, void* user) {
    static_cast<J2kSink*>(user)->position = static_cast<std::size_t>(offset);
    return OPJ_TRUE;
}

}  // namespace

std::vector<std::uint8_t> writeGif(const GifSpec& spec) {
    std::vector<std::uint8_t> file;
    int error = 0;
    GifFileType* gif = EGifOpen(&file, appendGif, &error);
    gif->SWidth = spec.width;
    gif->SHeight = spec.height;
    gif->SColorResolution = 8;
    gif->SBackGroundColor = spec.background;
    ColorMapObject* globalMap = spec.globalColours.empty() ? nullptr : makeMap(spec.globalColours);
    gif->SColorMap = globalMap;
    for (const GifFrame& f : spec.frames) {
        // May move the array of saved images, so this pointer is good only until the next frame is
        // added.
        SavedImage* saved = GifMakeSavedImage(gif, nullptr);
        saved->ImageDesc = GifImageDesc{f.left, f.top, f.width, f.height, false,
                                        f.localColours.empty() ? nullptr : makeMap(f.localColours)};
        // EGifSpew reads width x height indices for each frame, so f.indices must hold that many.
        saved->RasterBits = static_cast<GifByteType*>(std::malloc(f.indices.size()));
        std::memcpy(saved->RasterBits, f.indices.data(), f.indices.size());
    }
    // The count and the array are saved now because a successful EGifSpew closes and frees gif.
    const int count = gif->ImageCount;
    SavedImage* saved = gif->SavedImages;
    EGifSpew(gif);  // writes copies of the maps; what it was given stays ours
    for (int i = 0; i < count; ++i) {
        GifFreeMapObject(saved[i].ImageDesc.ColorMap);
        std::free(saved[i].RasterBits);
    }
    std::free(saved);
    GifFreeMapObject(globalMap);
    return file;
}

// Writes a bare codestream in which every sample has the same value, so enlarging the reduced
// components cannot change the expected colours. At most 4 components fit the parameter array.
std::vector<std::uint8_t> writeJ2k(int width, int height, int components, int subsampling,
                                   std::uint8_t value) {
    opj_image_cmptparm_t parameters[4];
    std::memset(parameters, 0, sizeof(parameters));
    for (int c = 0; c < components; ++c) {
        const int d = c == 0 ? 1 : subsampling;
        parameters[c].dx = parameters[c].dy = static_cast<OPJ_UINT32>(d);
        // Rounds up so that the last column is covered: a width of 5 with a subsampling of 2 gives
        // 3 samples.
        parameters[c].w = static_cast<OPJ_UINT32>((width + d - 1) / d);
        parameters[c].h = static_cast<OPJ_UINT32>((height + d - 1) / d);
        parameters[c].prec = 8;
    }
    opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(components), parameters,
                                          components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // opj_image_create leaves the image area at zero, so its far corner has to be set here for the
    // encoder to have anything to code.
    image->x1 = static_cast<OPJ_UINT32>(width);
    image->y1 = static_cast<OPJ_UINT32>(height);
    for (int c = 0; c < components; ++c)
        for (OPJ_UINT32 i = 0; i < parameters[c].w * parameters[c].h; ++i)
            image->comps[c].data[i] = value;
    opj_cparameters_t settings;
    opj_set_default_encoder_parameters(&settings);
    settings.numresolution = 3;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &settings, image);
    J2kSink sink;
    opj_stream_t* stream = opj_stream_default_create(OPJ_FALSE);
    // The null argument means there is no function to free the sink, which is a local variable and
    // must outlive the stream.
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, sinkWrite);
    opj_stream_set_skip_function(stream, sinkSkip);
    opj_stream_set_seek_function(stream, sinkSeek);
    opj_start_compress(codec, image, stream);
    opj_encode(codec, stream);
    // Writes the end of the codestream and flushes the stream's buffer, so sink.bytes is complete
    // only after this.
    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return sink.bytes;
}

}  // namespace imaging::test
