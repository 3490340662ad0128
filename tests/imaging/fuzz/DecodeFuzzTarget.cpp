// Decodes each input with one codec, or through the dispatcher's buffer search, under one work
// budget, and fails an input whose decode costs more than one legitimate image at the size cap:
//   - more processor time than the bound (by default, twice what decoding the dearest
//     legitimate page at the cap of the fuzzed format took in this process at start-up, and a
//     second), or
//   - more heap held at once than the bound (the decoder's limit plus two images at the cap).
// libFuzzer's -timeout and -rss_limit_mb stay as the backstop for what hangs or explodes.
//
//   IMAGING_FUZZ=jpeg ./imaging_fuzz -rss_limit_mb=4096 corpus/
//
// IMAGING_FUZZ names a codec (bmp, jpeg, png, tiff, gif, wsq, jp2, webp) or "search" (the
// default), which also tries every codec's information read first. IMAGING_FUZZ_SECONDS sets
// the processor-time bound instead of measuring it. IMAGING_FUZZ_SEEDS names a directory the
// target first writes seeds to, one of each chain family of the hostile-layout table (headers
// that reach the end from every position, distinct directories, text chunks) for the fuzzed
// format, or for every format when fuzzing the search:
//
//   IMAGING_FUZZ=jpeg IMAGING_FUZZ_SEEDS=corpus ./imaging_fuzz -rss_limit_mb=4096 corpus/
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "imaging/core/AllocationMeter.h"
#include "imaging/core/CapImages.h"
#include "imaging/core/HostileLayouts.h"

namespace {

int chosenFormat() {
    const char* name = std::getenv("IMAGING_FUZZ");
    const std::string chosen = name == nullptr ? "search" : name;
    const struct {
        const char* name;
        int format;
    } kNames[] = {{"bmp", imaging::kFormatBmp},      {"jpeg", imaging::kFormatJpeg},
                  {"png", imaging::kFormatPng},      {"tiff", imaging::kFormatTiff},
                  {"gif", imaging::kFormatGif},      {"wsq", imaging::kFormatWsq},
                  {"jp2", imaging::kFormatJpeg2000}, {"webp", imaging::kFormatWebP}};
    for (const auto& row : kNames)
        if (chosen == row.name)
            return row.format;
    return -1;
}

const int kFormat = chosenFormat();

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void decode(const std::uint8_t* data, std::size_t size) {
    if (kFormat >= 0) {
        ResultContainer out{};
        out.light = imaging::kDefaultLight;
        imaging::CodecForFormat(kFormat)->ReadBuffer(data, static_cast<unsigned>(size), &out);
        imaging::ImageInfo info{};
        imaging::CodecForFormat(kFormat)->ReadBufferInfo(data, static_cast<unsigned>(size), &info);
    } else {
        imaging::BufferRequest request{data, static_cast<std::uint32_t>(size), 0};
        ResultContainer* out = nullptr;
        imaging::DecodeImageBuffer(&request, &out, true);
    }
    imaging::FreeAllImages();
}

// Heap a decode may hold at once: the decoder's own limit and two images at the cap.
constexpr std::int64_t kHeapBound = imaging::kMaxDecoderBytes + 2 * imaging::kMaxImageBytes;
double cpuBound = 0;

}  // namespace

// The smallest row of each chain family, written as a seed file named after it.
void writeSeeds(const char* directory) {
    namespace layout = imaging::test::hostile;
    int written = 0;
    for (int codec : layout::kLayoutCodecs) {
        if (kFormat >= 0 && codec != kFormat)
            continue;
        std::string family;
        for (const layout::Layout& row : layout::chainLayouts(codec)) {
            const std::string name = row.name.substr(0, row.name.rfind('_'));
            if (name == family)
                continue;  // the larger sizes of a family already seeded
            family = name;
            const layout::Bytes bytes = row.make();
            const std::string path =
                std::string(directory) + "/seed_" + std::to_string(codec) + "_" + row.name;
            if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                written += std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
                std::fclose(file);
            }
        }
    }
    std::fprintf(stderr, "imaging_fuzz: wrote %d seeds to %s\n", written, directory);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("IMAGING_FUZZ_SEEDS"))
        writeSeeds(seeds);
    if (const char* given = std::getenv("IMAGING_FUZZ_SECONDS")) {
        cpuBound = std::atof(given);
    } else {
        // Twice the dearest legitimate page of the format, and a second: a page at the cap read
        // at its own depth is cheap enough that a layout's fixed cost would weigh against it.
        double dearest = 0;
        for (const imaging::test::cap::CapImage& legitimate : imaging::test::cap::legitimatePages(
                 kFormat >= 0 ? kFormat : imaging::kFormatJpeg)) {
            const double start = threadSeconds();
            decode(legitimate.bytes.data(), legitimate.bytes.size());
            const double spent = threadSeconds() - start;
            std::fprintf(stderr, "imaging_fuzz: %s decodes in %.2f s\n", legitimate.name, spent);
            dearest = std::max(dearest, spent);
        }
        cpuBound = 2 * dearest + 1;
    }
    std::fprintf(stderr,
                 "imaging_fuzz: an input fails past %.2f s of processor time or %lld bytes of "
                 "heap held at once%s\n",
                 cpuBound, static_cast<long long>(kHeapBound),
                 imaging::test::AllocationMeter::available() ? "" : " (heap not measured)");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    imaging::WorkBudget budget;
    std::int64_t peak = 0;
    const double start = threadSeconds();
    {
        const imaging::WorkBudget::Use use(budget);
        imaging::test::AllocationMeter meter;
        decode(data, size);
        peak = meter.peakBytes();
    }
    const double spent = threadSeconds() - start;
    if (spent > cpuBound || peak > kHeapBound) {
        std::fprintf(
            stderr,
            "imaging_fuzz: %zu bytes cost %.2f s of processor time and %lld bytes of heap "
            "(bounds %.2f s, %lld bytes); the budget drew %llu units%s\n",
            size, spent, static_cast<long long>(peak), cpuBound, static_cast<long long>(kHeapBound),
            static_cast<unsigned long long>(budget.used()), budget.refused() ? ", refused" : "");
        std::abort();
    }
    return 0;
}
