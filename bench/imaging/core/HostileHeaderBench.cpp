// Decoding small files whose headers declare huge images or huge work, and byte-by-byte
// buffer searches over many copies of a refused file: what each costs before it is refused,
// beside a legitimate image of the same format at the size cap. Each row reports its
// result, the work units it drew from its call's budget and its bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "imaging/core/CapImages.h"
#include "imaging/core/HostileImages.h"
#include "imaging/core/HostileLayouts.h"

namespace {

namespace hostile = imaging::test::hostile;
namespace cap = imaging::test::cap;

constexpr int kCapSide = cap::kGreySide;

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
    // Blank pages at the cap in tiles of a megapixel, some tens of bytes a tile: decoded.
    {"j2k_tiled_blank_11584", imaging::kFormatJpeg2000,
     [] { return hostile::j2kTiledBlank(kCapSide, 1); }},
    {"j2k_tiled_blank_colour_6688", imaging::kFormatJpeg2000,
     [] { return hostile::j2kTiledBlank(cap::kColourSide, 3); }},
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
    // The RGBA reader's raster of four bytes a pixel is what bounds a TIFF page; the other
    // formats' images at the cap are the layout table's (BM_Cap).
    {"cap_search_jpeg_progressive_11584", -1, [] { return cap::progressiveJpeg(kCapSide); }},
    // Progressions of up to sixteen scans at the cap, and the pages at the cap that once were
    // written but not read back (a grey TIFF, JPEG 2000 in colour and grey).
    {"cap_jpeg_16_scans_bands_11584", imaging::kFormatJpeg,
     [] { return cap::progressiveJpeg(kCapSide, cap::refinedBands(15, 0, 0)); }},
    {"cap_jpeg_16_scans_refined_once_11584", imaging::kFormatJpeg,
     [] { return cap::progressiveJpeg(kCapSide, cap::refinedBands(7, 1, 1)); }},
    {"cap_jpeg_15_scans_refined_3_times_11584", imaging::kFormatJpeg,
     [] { return cap::progressiveJpeg(kCapSide, cap::refinedBands(3, 2, 3)); }},
    {"cap_tiff_grey_11584", imaging::kFormatTiff,
     [] { return cap::encoded(imaging::kFormatTiff, cap::page(8, kCapSide, kCapSide)); }},
    {"cap_j2k_colour_6688", imaging::kFormatJpeg2000,
     [] {
         return cap::encoded(imaging::kFormatJpeg2000,
                             cap::page(24, cap::kColourSide, cap::kColourSide));
     }},
};

// One decode of `bytes` under a budget of its own, as the codec or the search.
struct Decoded {
    int result;
    std::uint64_t work;
};

Decoded decodeOnce(const hostile::Bytes& file, int format, bool search, std::int32_t light) {
    imaging::WorkBudget budget;
    int result = -1;
    {
        const imaging::WorkBudget::Use use(budget);
        if (!search) {
            ResultContainer out{};
            out.light = light;
            result = imaging::CodecForFormat(format)->ReadBuffer(
                file.data(), static_cast<unsigned>(file.size()), &out);
        } else {
            imaging::BufferRequest request{file.data(), static_cast<std::uint32_t>(file.size()),
                                           light};
            ResultContainer* out = nullptr;
            result = imaging::DecodeImageBuffer(&request, &out, false);
        }
    }
    imaging::ReleaseThreadImages();
    return {result, budget.used()};
}

void report(benchmark::State& state, const Decoded& last, std::size_t bytes) {
    state.counters["result"] = last.result;
    state.counters["work"] = static_cast<double>(last.work);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Hostile(benchmark::State& state, const BenchFile* row) {
    const hostile::Bytes file = row->make();
    Decoded last{};
    for (auto _ : state) {
        last = decodeOnce(file, row->format, row->format < 0, row->light);
        benchmark::DoNotOptimize(last.result);
    }
    report(state, last, file.size());
}

// One decode of a file through the library's file path, under a budget of its own.
Decoded decodeFileOnce(const std::string& path) {
    imaging::WorkBudget budget;
    int result = -1;
    {
        const imaging::WorkBudget::Use use(budget);
        const std::wstring wide(path.begin(), path.end());
        ResultContainer out{};
        result = imaging::ReadImageFile(wide.c_str(), &out, false, false);
    }
    imaging::ReleaseThreadImages();
    return {result, budget.used()};
}

// A row of the generated layout table, made once when it first runs.
void BM_Layout(benchmark::State& state, const hostile::Layout* row) {
    const hostile::Bytes file = row->make();
    std::string path;
    if (row->file) {
        path = (std::filesystem::temp_directory_path() / ("hostile_bench_" + row->name)).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }
    Decoded last{};
    for (auto _ : state) {
        last = row->file ? decodeFileOnce(path)
                         : decodeOnce(file, row->codec, row->search, imaging::kDefaultLight);
        benchmark::DoNotOptimize(last.result);
    }
    if (!path.empty())
        std::filesystem::remove(path);
    report(state, last, file.size());
}

// A legitimate page at the cap of a format; the dearest is what its layout rows are measured
// against.
void BM_Cap(benchmark::State& state, int format, std::size_t page) {
    const cap::CapImage image = cap::legitimatePages(format).at(page);
    Decoded last{};
    for (auto _ : state) {
        last = decodeOnce(image.bytes, format, false, imaging::kDefaultLight);
        benchmark::DoNotOptimize(last.result);
    }
    report(state, last, image.bytes.size());
    state.SetLabel(image.name);
}

const char* codecName(int format) {
    switch (format) {
        case imaging::kFormatJpeg:
            return "jpeg";
        case imaging::kFormatPng:
            return "png";
        case imaging::kFormatJpeg2000:
            return "jpeg2000";
        case imaging::kFormatTiff:
            return "tiff";
        case imaging::kFormatGif:
            return "gif";
        case imaging::kFormatBmp:
            return "bmp";
        case imaging::kFormatWebP:
            return "webp";
        case imaging::kFormatWsq:
            return "wsq";
        default:
            return "other";
    }
}

const std::vector<hostile::Layout>& layouts() {
    static const std::vector<hostile::Layout> rows = [] {
        std::vector<hostile::Layout> all;
        for (int codec : hostile::kLayoutCodecs)
            for (auto* family : {&hostile::hostileLayouts, &hostile::chainLayouts})
                for (hostile::Layout& row : (*family)(codec))
                    all.push_back(std::move(row));
        return all;
    }();
    return rows;
}

const bool kRegistered = [] {
    for (const BenchFile& row : kFiles)
        benchmark::RegisterBenchmark((std::string("BM_Hostile/") + row.name).c_str(), BM_Hostile,
                                     &row)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    // Each codec's legitimate image at the cap, then its rows of the table.
    for (int codec : hostile::kLayoutCodecs) {
        // The pages' names without making them: a lossless page at the cap takes a while.
        const std::size_t pages =
            codec == imaging::kFormatJpeg2000 || codec == imaging::kFormatTiff ? 2 : 1;
        for (std::size_t page = 0; page < pages; ++page)
            benchmark::RegisterBenchmark(
                (std::string("BM_Cap/") + codecName(codec) + "/" + std::to_string(page)).c_str(),
                BM_Cap, codec, page)
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
        for (const hostile::Layout& row : layouts())
            if (row.codec == codec)
                benchmark::RegisterBenchmark(
                    (std::string("BM_Layout/") + codecName(codec) + "/" + row.name).c_str(),
                    BM_Layout, &row)
                    ->Unit(benchmark::kMillisecond)
                    ->MeasureProcessCPUTime()
                    ->UseRealTime();
    }
    return true;
}();

}  // namespace
