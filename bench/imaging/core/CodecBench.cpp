// Encode and decode of a 2448 × 1840 frame per codec, beside OpenCV's codecs on the same
// pixels. "vs_opencv" is our time per call over OpenCV's, measured in the same run (for
// decoding, call by call in turn); it is missing where this OpenCV build has no codec for
// the format.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageRegistry.h"

namespace {

constexpr int kWidth = 2448;
constexpr int kHeight = 1840;

// A smooth gradient with some texture, so that the encoders have real work to do.
RawImageContainer* frame(int bitCount) {
    const int stride = static_cast<int>(imaging::imageStride(bitCount, kWidth));
    RawImageContainer* image =
        imaging::CreateRawImage(static_cast<unsigned short>(bitCount), kWidth, kHeight,
                                stride * kHeight, 3780, 3780);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < stride; ++x)
            image->bits[y * stride + x] = static_cast<unsigned char>((x / 3 + y / 2 + (x * y) % 7) & 0xFF);
    return image;
}

const char* extension(int format) {
    switch (format) {
    case imaging::kFormatJpeg:
        return ".jpg";
    case imaging::kFormatPng:
        return ".png";
    case imaging::kFormatTiff:
        return ".tif";
    case imaging::kFormatGif:
        return ".gif";
    case imaging::kFormatJpeg2000:
        return ".jp2";
    default:
        return ".webp";
    }
}

// Best of three calls; 0 when this OpenCV build has no codec for the format.
template <typename F>
double bestSeconds(F&& call) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            call();
        } catch (const cv::Exception&) {
            return 0;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Arguments: format id, bit count (8 or 24).
void BM_Encode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const int bitCount = static_cast<int>(state.range(1));
    RawImageContainer* image = frame(bitCount);
    const cv::Mat mat(kHeight, kWidth, bitCount == 8 ? CV_8UC1 : CV_8UC3, image->bits,
                      static_cast<std::size_t>(imaging::imageStride(bitCount, kWidth)));
    std::vector<unsigned char> encoded;
    const double opencv = bestSeconds([&] { cv::imencode(extension(format), mat, encoded); });
    imaging::CImageCodec* codec = imaging::CodecForFormat(format);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        void* data = nullptr;
        int size = 0;
        codec->WriteBuffer(&data, &size, 75, image);
        benchmark::DoNotOptimize(data);
        imaging::ReleaseImageBlock(data);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (opencv > 0)
        state.counters["vs_opencv"] = took.count() / static_cast<double>(state.iterations()) / opencv;
    imaging::ReleaseThreadImages();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Each iteration decodes with our codec and then with OpenCV's, both warm, so that a busy
// machine slows both alike; "vs_opencv" is the ratio of the median times.
void BM_Decode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const int bitCount = static_cast<int>(state.range(1));
    RawImageContainer* image = frame(bitCount);
    imaging::CImageCodec* codec = imaging::CodecForFormat(format);
    void* data = nullptr;
    int size = 0;
    codec->WriteBuffer(&data, &size, 75, image);
    const std::vector<unsigned char> file(static_cast<unsigned char*>(data),
                                          static_cast<unsigned char*>(data) + size);
    imaging::ReleaseThreadImages();
    bool opencv = true;
    try {
        opencv = !cv::imdecode(file, cv::IMREAD_UNCHANGED).empty();
    } catch (const cv::Exception&) {
        opencv = false;
    }
    auto ours = [&] {
        ResultContainer out{};
        out.light = imaging::kDefaultLight;
        codec->ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        benchmark::DoNotOptimize(out.payload);
    };
    ours();
    imaging::ReleaseThreadImages();
    std::vector<double> oursSeconds;
    std::vector<double> opencvSeconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ours();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        imaging::ReleaseThreadImages();
        state.SetIterationTime(took.count());
        oursSeconds.push_back(took.count());
        if (opencv) {
            const auto theirStart = std::chrono::steady_clock::now();
            cv::Mat decoded = cv::imdecode(file, cv::IMREAD_UNCHANGED);
            benchmark::DoNotOptimize(decoded.data);
            opencvSeconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - theirStart)
                    .count());
        }
    }
    if (opencv && !opencvSeconds.empty())
        state.counters["vs_opencv"] = median(oursSeconds) / median(opencvSeconds);
}

void codecArgs(benchmark::internal::Benchmark* b) {
    for (int format : {imaging::kFormatJpeg, imaging::kFormatPng, imaging::kFormatTiff,
                       imaging::kFormatGif, imaging::kFormatJpeg2000, imaging::kFormatWebP})
        for (int bitCount : {8, 24})
            b->Args({format, bitCount});
}

BENCHMARK(BM_Encode)->Apply(codecArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Apply(codecArgs)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
