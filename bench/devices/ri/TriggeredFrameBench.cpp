// A triggered 3 MB frame of an older reader, from posting its reads and the trigger to the
// return of the video chip, against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <platform/win32.h>

#include <cstring>
#include <memory>
#include <vector>

#include "access/MakerIds.h"
#include "ci/IReaderDevice.h"
#include "legacy/SimLegacyReader.h"
#include "legacy/SimLegacyVideo.h"
#include "ri/CUsbDevice.h"
#include "ri/CVideoChip.h"

namespace {

// Measures a capture through the older driver's USB device and video chip classes, which talk to a
// simulated reader. The chip reaches its transport through a minimal hub that offers nothing else.
// The order matters: the reader is configured and plugged in, the simulated video attached, the
// device opened by its path, the chip initialised with the hub and the shutter written, and only
// then are frames timed. The size equals 2048 × 1536 bytes.
constexpr std::uint32_t kFrameBytes = 3145728;

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
}

void BM_MemcpyFrame(benchmark::State& state) {
    // Both buffers are written in full when constructed, so first-touch page faults fall outside
    // the timed copy.
    std::vector<std::uint8_t> source(kFrameBytes, 0x5A);
    std::vector<std::uint8_t> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

// The hub the chip takes its transport from.
class Hub final : public IReaderDevice {
public:
    // The pointer is borrowed: the USB device must outlive the hub.
    explicit Hub(IUsbDevice* usb) : usb_(usb) {}
    IUsbDevice* GetUsbDevice() override { return usb_; }
    // Null stands for a part this hub does not have. A chip change that needs any part but the USB
    // device would have to supply it here.
    IFirmware* GetFirmware() override { return nullptr; }
    ILight* GetLight(bool) override { return nullptr; }
    ISensor* GetSensor(bool) override { return nullptr; }
    IPort* GetPort() override { return nullptr; }
    II2C* GetI2C() override { return nullptr; }
    IVideoChip* GetVideoChip() override { return nullptr; }
    IMemory* GetMemory() override { return nullptr; }
    IDisplay* GetDisplay() override { return nullptr; }
    int Initialize(int, int, bool, bool, bool) override { return 0; }
    int UnInitialize() override { return 0; }
    int SetLog(int) override { return 0; }
    // Calls the hub does not support answer -30, while set-up and log calls that have nothing to
    // do answer 0.
    int ReadDeviceParam(int, void*) override { return -30; }
    int WriteDeviceParam(int, const void*) override { return -30; }
    int IsCamReader(int* isCamReader) override {
        *isCamReader = 0;
        return 0;
    }
    int Calibrate(const CalibrateParams*) override { return -30; }
    int FastCalibrate(int, const std::uint8_t*, int, int, std::uint32_t*, int) override {
        return -30;
    }
    void GetPassportEventFlag(bool* flag) override { *flag = false; }
    int CalibrateReaderFocus(bool, std::uint8_t, const FocusEntry*) override { return -30; }
    int Synchronized() override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -30; }

private:
    IUsbDevice* const usb_;
};

void BM_TriggeredFrame(benchmark::State& state) {
    sim::legacy::SimLegacyReaderConfig config;
    config.vendorId = devices::access::kMakerVendorId;
    config.productId = 0xC006;
    // The configuration has to be complete before the reader is constructed from it.
    sim::legacy::useXhciHost(config);
    sim::legacy::SimLegacyReader reader(config);
    reader.plug();
    {
        sim::legacy::SimLegacyVideo video(reader);
        video.frames().setReuseFrames(true);
        // Declared before the hub and the chip, so it is destroyed after both and the hub's
        // pointer stays valid throughout.
        ri::CUsbDevice usb;
        ri::CVideoChip chip;
        Hub hub(&usb);
        VideoChipInitParams params{};
        if (usb.Open(reader.pathA().c_str(), 0) != 0 || chip.Initialize(&hub, &params) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        // The shortest shutter: no wait between frames.
        const std::uint8_t shutter[] = {0x09, 0x00, 0x01};
        // Comes after Initialize, which hands the chip the hub and with it the transport for
        // register writes.
        chip.SetRegisters(shutter, sizeof shutter);
        std::vector<std::uint8_t> frame(kFrameBytes);
        for (auto _ : state) {
            // The whole call is timed, and a failed one ends the loop, so no later frame is timed
            // after a loss.
            if (chip.GetRawFrame(frame.data(), kFrameBytes) != 0) {
                state.SkipWithError("frame lost");
                break;
            }
            benchmark::DoNotOptimize(frame.data());
        }
        setBytes(state);
    }
    // Unplugged only once the scope has destroyed the chip, the USB device and the simulated
    // video.
    reader.unplug();
}
BENCHMARK(BM_TriggeredFrame)->Unit(benchmark::kMillisecond);

}  // namespace
