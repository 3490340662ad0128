// Decoding small files whose headers declare huge images or huge work, and byte-by-byte
// buffer searches over many copies of a refused file: what each costs before it is refused,
// beside a legitimate image of the same format at the size cap. Each row reports its
// result, the work units it drew from its call's budget and its bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "imaging/core/HostileImages.h"

// clang-format off
// After the platform's types: the library defines TRUE and FALSE unless they are defined.
#include <jpeglib.h>
// clang-format on

namespace {

namespace hostile = imaging::test::hostile;

// The longer side of a square grey page at the size cap.
constexpr int kCapSide = 11584;

// A square grey image of a soft pattern, so that every encoder has something to code.
RawImageContainer* greyPage(int width, int height) {
    const int stride = static_cast<int>(imaging::imageStride(8, width));
    RawImageContainer* image =
        imaging::CreateRawImage(8, width, height, stride * height, 23622, 23622);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->bits[static_cast<std::size_t>(y) * stride + x] =
                static_cast<unsigned char>((x / 7 + y / 5) & 0xFF);
    return image;
}

hostile::Bytes encoded(int format, RawImageContainer* image) {
    void* data = nullptr;
    int size = 0;
    imaging::CodecForFormat(format)->WriteBuffer(&data, &size, 75, image);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    hostile::Bytes out(bytes, bytes + size);
    imaging::ReleaseImageBlock(data);
    imaging::ReleaseRawImage(image);
    return out;
}

// A progressive grey JPEG in the library's own progression, which the codec does not write.
hostile::Bytes progressiveJpeg(int side) {
    RawImageContainer* image = greyPage(side, side);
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
    const std::size_t stride = static_cast<std::size_t>(imaging::imageStride(8, side));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image->bits + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    hostile::Bytes bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    imaging::ReleaseRawImage(image);
    return bytes;
}

struct BenchFile {
    const char* name;
    int format;  // the codec to call, or -1 for the dispatcher's buffer search
    std::function<hostile::Bytes()> make;
    std::int32_t light = imaging::kDefaultLight;
};

// The cases as they were reported, then the legitimate images at the cap of each format.
const BenchFile kFiles[] = {
    {"jpeg_grey_16393x65027", imaging::kFormatJpeg,
     [] { return hostile::jpeg(16393, 65027, 1, false); }},
    {"jpeg_progressive_16000", imaging::kFormatJpeg,
     [] { return hostile::jpeg(16000, 16000, 3, true); }},
    {"j2k_empty_8192", imaging::kFormatJpeg2000,
     [] { return hostile::j2k(8192, 8192, 1, 8192, 8192); }},
    {"j2k_tiles_16", imaging::kFormatJpeg2000, [] { return hostile::j2k(4080, 4096, 1, 16, 16); }},
    {"gif_screen_24845x13824", imaging::kFormatGif, [] { return hostile::gif(24845, 13824); }},
    {"tiff_strip_4115x54120", imaging::kFormatTiff, [] { return hostile::tiff(4115, 54120); }},
    {"tiff_tile_32768x49152", imaging::kFormatTiff,
     [] { return hostile::tiff(16, 16, 32768, 49152); }},
    {"wsq_frame_8192", imaging::kFormatWsq, [] { return hostile::wsq(8192, 8192); }},
    {"j2k_tile_part_precincts", imaging::kFormatJpeg2000,
     [] { return hostile::j2kTilePartStyle(4096, 5, 0, 0); }},
    {"j2k_tile_part_levels", imaging::kFormatJpeg2000,
     [] { return hostile::j2kTilePartStyle(4096, 32, 4); }},
    {"j2k_tile_part_code_blocks", imaging::kFormatJpeg2000,
     [] { return hostile::j2kTilePartStyle(4096, 5, 0); }},
    {"jpeg_250_scans_11584", imaging::kFormatJpeg,
     [] { return hostile::jpeg(kCapSide, kCapSide, 1, true, 250); }},
    {"jpeg_colour_as_grey_9400", imaging::kFormatJpeg,
     [] { return hostile::jpeg(9400, 9400, 3, true); }, 0x18},
    {"tiff_g4_blank_11584", imaging::kFormatTiff,
     [] { return hostile::tiffG4BlankPage(kCapSide); }},
    {"wsq_blank_cut_8192", imaging::kFormatWsq, [] { return hostile::wsq(8192, 8192, true); }},
    {"wsq_blank_whole_8192", imaging::kFormatWsq,
     [] { return hostile::wsq(8192, 8192, true, true); }},
    // Quality layers times precincts, strips sharing one JPEG of many scans, a frame larger
    // than its screen, and copies of a refused JPEG searched byte by byte.
    {"j2k_65535_layers_2048", imaging::kFormatJpeg2000,
     [] { return hostile::j2kLayers(2048, 65535, 6); }},
    {"j2k_65535_layers_4096", imaging::kFormatJpeg2000,
     [] { return hostile::j2kLayers(4096, 65535, 6); }},
    {"tiff_jpeg_strips_6500", imaging::kFormatTiff,
     [] { return hostile::tiffJpegStrips(6500, 6500, 16, 99); }},
    {"gif_frame_11584_screen_6688", imaging::kFormatGif,
     [] { return hostile::gifFrameOverScreen(kCapSide, 6688, 6688); }},
    {"png_608_mb_chunk", imaging::kFormatPng, [] { return hostile::pngLongChunk(); }},
    {"search_1_copy_jpeg_250_scans", -1,
     [] { return hostile::jpeg(kCapSide, kCapSide, 1, true, 250); }},
    {"search_16_copies_jpeg_250_scans", -1,
     [] { return hostile::repeated(hostile::jpeg(kCapSide, kCapSide, 1, true, 250), 16); }},
    {"search_250_copies_jpeg_300_scans", -1,
     [] { return hostile::repeated(hostile::jpeg(1024, 1024, 1, true, 300), 250); }},
    {"search_200_tiff_headers", -1, [] { return hostile::tiffHeadersOverOneDirectory(200, 2000); }},
    // Legitimate images at the cap (grey, the longer side at the cap for square pages).
    {"cap_jpeg_progressive_11584", imaging::kFormatJpeg, [] { return progressiveJpeg(kCapSide); }},
    {"cap_j2k_grey_a4_600dpi", imaging::kFormatJpeg2000,
     [] { return encoded(imaging::kFormatJpeg2000, greyPage(4961, 7016)); }},
    // The RGBA reader's raster of four bytes a pixel is what bounds a TIFF page.
    {"cap_tiff_grey_6688", imaging::kFormatTiff,
     [] { return encoded(imaging::kFormatTiff, greyPage(6688, 6688)); }},
    {"cap_png_grey_11584", imaging::kFormatPng,
     [] { return encoded(imaging::kFormatPng, greyPage(kCapSide, kCapSide)); }},
    {"cap_gif_6688", imaging::kFormatGif,
     [] { return encoded(imaging::kFormatGif, greyPage(6688, 6688)); }},
    {"cap_search_jpeg_progressive_11584", -1, [] { return progressiveJpeg(kCapSide); }},
};

void BM_Hostile(benchmark::State& state, const BenchFile* row) {
    const hostile::Bytes file = row->make();
    int result = -1;
    std::uint64_t work = 0;
    for (auto _ : state) {
        imaging::WorkBudget budget;
        {
            const imaging::WorkBudget::Use use(budget);
            if (row->format >= 0) {
                ResultContainer out{};
                out.light = row->light;
                result = imaging::CodecForFormat(row->format)
                             ->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
            } else {
                imaging::BufferRequest request{file.data(), static_cast<std::uint32_t>(file.size()),
                                               row->light};
                ResultContainer* out = nullptr;
                result = imaging::DecodeImageBuffer(&request, &out, false);
            }
        }
        benchmark::DoNotOptimize(result);
        work = budget.used();
        imaging::ReleaseThreadImages();
    }
    state.counters["result"] = result;
    state.counters["work"] = static_cast<double>(work);
    state.counters["bytes"] = static_cast<double>(file.size());
}

const bool kRegistered = [] {
    for (const BenchFile& row : kFiles)
        benchmark::RegisterBenchmark((std::string("BM_Hostile/") + row.name).c_str(), BM_Hostile,
                                     &row)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    return true;
}();

}  // namespace
