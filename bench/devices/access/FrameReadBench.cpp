// Collecting a 3 MB frame in 8 overlapped parts through the transport, against memcpy of the
// same bytes in the same run.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include <cstring>
#include <memory>
#include <vector>

#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"

namespace {

// A simulated camera is plugged in and opened by path; each pass then queues the reads for one
// frame and waits until it has arrived. A plain memcpy of the same size is the yardstick, and both
// loops report bytes per second.
constexpr std::uint32_t kFrameBytes = 3145728;

void setBytes(benchmark::State& state) {
    // The product is taken in 64 bits, since 683 frames already exceed the signed 32-bit range.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> source(kFrameBytes, 0x5A);
    std::vector<std::uint8_t> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        // Makes the copied bytes count as observed, so the memcpy can't be dropped.
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(BM_MemcpyFrame);

void BM_CollectFrameInEightParts(benchmark::State& state) {
    sim::camreader::SimCameraReaderConfig config;
    config.vendorId = devices::access::kMakerVendorId;
    config.productId = 0xE2A5;
    sim::camreader::SimCameraReader reader(config);
    reader.plug();
    reader.frames().pushFrame(std::vector<std::uint8_t>(kFrameBytes, 0x5A));
    reader.frames().setRepeat(true);
    auto transport = std::make_unique<hwdevicetvk::UsbDeviceCommon>();
    if (transport->Open(reader.pathA().c_str(), 0) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (auto _ : state) {
        // Held from queueing the reads until their result is in, and released after each pass.
        std::lock_guard lock(*transport->GetMutex());
        transport->AsyncRead(frame.data(), kFrameBytes, false);
        std::int32_t bytes = 0;
        // A short frame must fail too, because setBytes credits each pass with the full 3145728
        // bytes.
        if (transport->GetResultsBlocked(1000, &bytes) != 0 ||
            bytes != static_cast<std::int32_t>(kFrameBytes)) {
            state.SkipWithError("frame incomplete");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    setBytes(state);
    // Closed while the device it has open is still plugged in.
    transport->Close();
    transport.reset();
    reader.unplug();
    platform::devices::reset();
    platform::devicetree::reset();
}
BENCHMARK(BM_CollectFrameInEightParts);

}  // namespace
