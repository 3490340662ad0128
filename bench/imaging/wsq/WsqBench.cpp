// WSQ encode and decode of an 800 x 750 fingerprint-sized image, against a memcpy baseline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wsq/Wsq.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 750;

// Ridges of period about 9 px inside an oval, white margins outside.
std::vector<unsigned char> makeImage() {
    // Starting all white lets the loop below skip pixels outside the oval and still leave a clean
    // margin there.
    std::vector<unsigned char> image(static_cast<std::size_t>(kWidth) * kHeight, 255);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // dx and dy are offsets from the centre (400, 337.5) divided by the half-axes, 288 px
            // across and 315 px down, so a squared sum above 1 lies outside the oval.
            const double dx = (x - kWidth * 0.5) / (kWidth * 0.36);
            const double dy = (y - kHeight * 0.45) / (kHeight * 0.42);
            if (dx * dx + dy * dy > 1.0)
                continue;
            // Scaling y by 0.8 stretches the rings into ellipses: the period is 9 px along x and 9
            // / 0.8 = 11.25 px along y.
            const double r = std::hypot(x - kWidth * 0.5, (y - kHeight * 0.45) * 0.8);
            // The sine swings the value between 50 and 230, so the cast to a byte cannot wrap.
            image[static_cast<std::size_t>(y) * kWidth + x] =
                static_cast<unsigned char>(140.0 + 90.0 * std::sin(2.0 * M_PI * r / 9.0));
        }
    }
    return image;
}

// items_per_second is pixels per second (18.8M/s reads as 18.8 megapixels per second).
void setCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.SetLabel("pixels");
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const std::vector<unsigned char> image = makeImage();
    std::vector<unsigned char> copy(image.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), image.size());
        // Without these two calls the compiler could drop the copy, as nothing reads its result.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

void BM_WsqEncode(benchmark::State& state) {
    const std::vector<unsigned char> image = makeImage();
    for (auto _ : state) {
        unsigned char* out = nullptr;
        int length = 0;
        if (imaging::wsq::encodeWsqToMemory(image.data(), kWidth, kHeight, 8, 500, "", 0.75f,
                                            &out, &length) != 0)
            state.SkipWithError("encode failed");
        // Each pass gets a new buffer that the caller must free; the free is part of the measured
        // time.
        std::free(out);
    }
    setCounters(state);
}

void BM_WsqDecode(benchmark::State& state) {
    const std::vector<unsigned char> image = makeImage();
    unsigned char* stream = nullptr;
    int length = 0;
    // Encoded once ahead of the loop, so only decoding is timed; the same stream serves every
    // iteration and is freed after the last.
    if (imaging::wsq::encodeWsqToMemory(image.data(), kWidth, kHeight, 8, 500, "", 0.75f, &stream,
                                        &length) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    for (auto _ : state) {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0, depth = 0, ppi = 0, lossy = 0;
        if (imaging::wsq::decodeWsqFromMemory(stream, length, false, &pixels, &width, &height,
                                              &depth, &ppi, &lossy) != 0)
            state.SkipWithError("decode failed");
        std::free(pixels);
    }
    std::free(stream);
    setCounters(state);
}

}  // namespace

// This row reports in the default nanoseconds and the codecs in milliseconds, so compare them by
// items_per_second.
BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_WsqEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsqDecode)->Unit(benchmark::kMillisecond);
