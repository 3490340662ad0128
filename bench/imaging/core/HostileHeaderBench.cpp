// Decoding small files whose headers declare huge images, and the byte-by-byte buffer
// search over 200 TIFF headers that share one directory of 2,000 unknown tags: what each
// costs before it is refused.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/core/HostileImages.h"

namespace {

namespace hostile = imaging::test::hostile;

struct HostileFile {
    int format;
    std::function<hostile::Bytes()> make;
    std::int32_t light = imaging::kDefaultLight;
};

// The sizes of the cases as they were reported.
const HostileFile kFiles[] = {
    {imaging::kFormatJpeg, [] { return hostile::jpeg(16393, 65027, 1, false); }},
    {imaging::kFormatJpeg, [] { return hostile::jpeg(16000, 16000, 3, true); }},
    {imaging::kFormatJpeg2000, [] { return hostile::j2k(8192, 8192, 1, 8192, 8192); }},
    {imaging::kFormatJpeg2000, [] { return hostile::j2k(4080, 4096, 1, 16, 16); }},
    {imaging::kFormatGif, [] { return hostile::gif(24845, 13824); }},
    {imaging::kFormatTiff, [] { return hostile::tiff(4115, 54120); }},
    {imaging::kFormatTiff, [] { return hostile::tiff(16, 16, 32768, 49152); }},
    {imaging::kFormatWsq, [] { return hostile::wsq(8192, 8192); }},
    // Coding styles a tile-part header overrides.
    {imaging::kFormatJpeg2000, [] { return hostile::j2kTilePartStyle(4096, 5, 0, 0); }},
    {imaging::kFormatJpeg2000, [] { return hostile::j2kTilePartStyle(4096, 32, 4); }},
    {imaging::kFormatJpeg2000, [] { return hostile::j2kTilePartStyle(4096, 5, 0); }},
    // Empty scans over a grey page at the cap; colour coefficients read for a grey light.
    {imaging::kFormatJpeg, [] { return hostile::jpeg(11584, 11584, 1, true, 250); }},
    {imaging::kFormatJpeg, [] { return hostile::jpeg(9400, 9400, 3, true); }, 0x18},
    {imaging::kFormatTiff, [] { return hostile::tiffG4BlankPage(11584); }},
    // A cut stream and a whole blank one, neither coding a coefficient.
    {imaging::kFormatWsq, [] { return hostile::wsq(8192, 8192, true); }},
    {imaging::kFormatWsq, [] { return hostile::wsq(8192, 8192, true, true); }},
};
constexpr int kFileCount = static_cast<int>(sizeof kFiles / sizeof kFiles[0]);

// Argument: the row of kFiles.
void BM_HostileDecode(benchmark::State& state) {
    const HostileFile& row = kFiles[state.range(0)];
    const hostile::Bytes file = row.make();
    imaging::CImageCodec* codec = imaging::CodecForFormat(row.format);
    for (auto _ : state) {
        ResultContainer out{};
        out.light = row.light;
        const int result = codec->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        benchmark::DoNotOptimize(result);
        state.counters["result"] = result;
        imaging::ReleaseThreadImages();
    }
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_HostileDecode)->DenseRange(0, kFileCount - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileSearch(benchmark::State& state) {
    const hostile::Bytes buffer = hostile::tiffHeadersOverOneDirectory(200, 2000);
    for (auto _ : state) {
        imaging::BufferRequest request{buffer.data(), static_cast<std::uint32_t>(buffer.size()), 6};
        ResultContainer* out = nullptr;
        const int result = imaging::DecodeImageBuffer(&request, &out, false);
        benchmark::DoNotOptimize(result);
        imaging::ReleaseThreadImages();
    }
}
BENCHMARK(BM_HostileSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
