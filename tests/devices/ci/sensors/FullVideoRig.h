// What the live-video presence sensor's tests share: a detection module that replays scripted
// answers on processgl 1400-1406 and records the frames it is handed, an image sensor that
// delivers frames drawn for the light that is on (raw, or JPEG as a chip puts it out), and a
// reader made of them, the simulated illumination controller and a recording light.
#pragma once

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SensorRig.h"
#include "modularity/IProcessFunction.h"
#include "modularity/ModuleOrchestrator.h"
#include "sensors/CCamSensorFullVideo.h"
#include "sensors/TargetTemplates.h"
#include "vidrasense/Vidrasense.h"

namespace sensortest {

// One analysis the scripted module answers: its status, position and reader-open judgement.
struct Pass {
    int status = 0;
    int readerOpen = 0;
    float corner0x = 0.0f;
};

// A frame the module was handed.
struct HandedFrame {
    int width;
    int height;
    int kind;
    int light;  // "ImageLigthType"
    std::vector<std::uint8_t> pixels;
    std::uint64_t timeMs;  // virtual time at the hand-over
};

// The script and the record, shared by the module object the orchestrator makes.
class ModuleScript {
public:
    static ModuleScript& instance() {
        static ModuleScript script;
        return script;
    }
    void reset(Signal* signal) {
        std::lock_guard lock(mutex_);
        signal_ = signal;
        passes_.clear();
        lights_.clear();
        current_ = Pass{};
        needLight_ = 1;
        lightOffAfter_ = 0;
        failOpen_ = false;
        queryStatuses_.clear();
        frames_.clear();
        commands_.clear();
    }
    // Each analysed frame takes the next pass; the last one repeats.
    void setPasses(std::vector<Pass> passes) {
        std::lock_guard lock(mutex_);
        passes_.assign(passes.begin(), passes.end());
    }
    // Listed among the first need-light answers: a reply whose NeedLight is no number, which
    // the module's adaptor throws on.
    static constexpr int kMalformed = -1000;
    // The light answered to need-light queries: the listed answers first, then `light`.
    void setNeedLight(int light, std::vector<int> first = {}) {
        std::lock_guard lock(mutex_);
        needLight_ = light;
        lights_.assign(first.begin(), first.end());
    }
    // The statuses the next need-light queries answer, before the last analysis's own.
    void setQueryStatuses(std::vector<int> statuses) {
        std::lock_guard lock(mutex_);
        queryStatuses_.assign(statuses.begin(), statuses.end());
    }
    void setLightOffAfter(int value) {
        std::lock_guard lock(mutex_);
        lightOffAfter_ = value;
    }
    // The reader-open query fails (no module answers it).
    void failReaderOpen(bool fail) {
        std::lock_guard lock(mutex_);
        failOpen_ = fail;
    }
    std::vector<HandedFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<unsigned> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    bool waitForFrames(std::size_t n) {
        return signal_->waitUntil([&] {
            std::lock_guard lock(mutex_);
            return frames_.size() >= n;
        });
    }

    int process(unsigned command, void* p1, const char* p2, void* p4) {
        thread_local std::string reply;
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(command);
            char text[256];
            switch (command) {
                case 1403: {
                    int light = needLight_;
                    if (!lights_.empty()) {
                        light = lights_.front();
                        lights_.pop_front();
                    }
                    int status = current_.status;
                    if (!queryStatuses_.empty()) {
                        status = queryStatuses_.front();
                        queryStatuses_.pop_front();
                    }
                    std::snprintf(text, sizeof text,
                                  R"({"NeedLight":%d,"LightOffAfter":%d,"DetectStatus":%d,)"
                                  R"("DocPos":{"corners0x":%g}})",
                                  light, lightOffAfter_, status, current_.corner0x);
                    reply = light == kMalformed ? R"({"NeedLight":"white"})" : text;
                    break;
                }
                case 1404:
                    if (failOpen_) {
                        reply.clear();
                        break;
                    }
                    std::snprintf(text, sizeof text, R"({"IsReaderOpen":%d})", current_.readerOpen);
                    reply = text;
                    break;
                case 1405: {
                    const auto* desc = static_cast<const vidrasense::VideoFrameDesc*>(p1);
                    HandedFrame f{desc->width, desc->height, desc->kind, lightOf(p2), {}, 0};
                    f.pixels.assign(
                        desc->pixels,
                        desc->pixels + static_cast<std::size_t>(desc->width) * desc->height);
                    f.timeMs = platform::clock::nowMs();
                    frames_.push_back(std::move(f));
                    if (!passes_.empty()) {
                        current_ = passes_.front();
                        if (passes_.size() > 1)
                            passes_.pop_front();
                    }
                    std::snprintf(text, sizeof text,
                                  R"({"SleepTime":50,"DetectStatus":%d,"DocPos":{"corners0x":%g}})",
                                  current_.status, current_.corner0x);
                    reply = text;
                    break;
                }
                default:
                    reply.clear();
                    break;
            }
        }
        bool failed = false;
        {
            std::lock_guard lock(mutex_);
            failed = command == 1404 && failOpen_;
        }
        if (p4 != nullptr && !reply.empty())
            *static_cast<const char**>(p4) = reply.c_str();
        if (signal_ != nullptr)
            signal_->notify();
        return failed ? 1 : 0;
    }

private:
    static int lightOf(const char* text) {
        int light = -1;
        if (text != nullptr)
            std::sscanf(text, R"({"ImageLigthType":%d})", &light);
        return light;
    }

    std::mutex mutex_;
    Signal* signal_ = nullptr;
    std::deque<Pass> passes_;
    std::deque<int> lights_;
    std::deque<int> queryStatuses_;
    Pass current_;
    int needLight_ = 1;
    int lightOffAfter_ = 0;
    bool failOpen_ = false;
    std::vector<HandedFrame> frames_;
    std::vector<unsigned> commands_;
};

class ScriptedModule final : public moduleprocessgl::IProcessFunction {
public:
    ScriptedModule()
        : IProcessFunction(
              {static_cast<eProcessGlCommands>(1400), static_cast<eProcessGlCommands>(1401),
               static_cast<eProcessGlCommands>(1402), static_cast<eProcessGlCommands>(1403),
               static_cast<eProcessGlCommands>(1404), static_cast<eProcessGlCommands>(1405),
               static_cast<eProcessGlCommands>(1406)}) {}
    int process(unsigned command, void* p1, const char* p2, int, void* p4) override {
        return ModuleScript::instance().process(command, p1, p2, p4);
    }
};

// Grey pixels (rows top to bottom) as a JPEG with `components` 1 or 3 (colour: the grey value
// in all three channels but red raised by `redBoost`).
inline std::vector<std::uint8_t> encodeJpeg(const std::vector<std::uint8_t>& grey, int width,
                                            int height, int components, int redBoost = 0) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * components);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* src =
            grey.data() + static_cast<std::size_t>(cinfo.next_scanline) * width;
        for (int x = 0; x < width; ++x) {
            if (components == 1) {
                row[x] = src[x];
            } else {
                row[3 * x] = static_cast<std::uint8_t>(std::min(255, src[x] + redBoost));
                row[3 * x + 1] = src[x];
                row[3 * x + 2] = src[x];
            }
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// What one grab delivers.
enum class Delivery { Raw, Jpeg, ColourJpeg, HugeJpegLength, SmallJpeg };

// An image sensor in video mode 15 (512 x 384) for preview and mode 6 (640 x 480) for the
// other kinds. A frame repeats four bytes chosen by the light that is on when it is grabbed,
// or is flat with the grab's number in it. Takes the device lock as a real driver does.
class FrameChip final : public citest::IdleVideoChip {
public:
    static constexpr int kWidth = 512;
    static constexpr int kHeight = 384;

    FrameChip(std::recursive_mutex& lock, RecordingLight& light) : lock_(lock), light_(light) {}
    // The switch sensor beside a live-video one rests the image sensor while it polls; the frames
    // go on regardless.
    int SetSensorStandby(bool) override { return 0; }
    // A window sensor beside it points the window at the bar target; its frames (the XGA frame of
    // its search and the window) go by their sizes, apart from the live video's.
    int SetWindow(int, int, int, int) override { return 0; }
    static constexpr unsigned kXgaBytes = 1024u * 768u;
    static constexpr unsigned kWindowBytes = 256u * 64u;
    // While on, the windows show the target covered and uncovered by turns of four (off while
    // the window sensor calibrates, which needs it seen).
    void reportWindows(bool on) { reportWindows_ = on; }
    std::size_t windows() const { return windows_; }

    void setLitPattern(std::array<std::uint8_t, 4> p) { lit_ = p; }
    void setUnlitPattern(std::array<std::uint8_t, 4> p) { unlit_ = p; }
    // Every pixel of grab n (from 1) is 40 x n: which grab a frame came from shows in it.
    void numberGrabs(bool on) { stamp_ = on; }
    // The deliveries of the next grabs; Raw (or Jpeg in JPEG mode) afterwards.
    void queue(std::vector<Delivery> d) {
        std::lock_guard lock(mutex_);
        queued_.assign(d.begin(), d.end());
    }
    void setJpeg(bool on) { jpeg_ = on; }
    // The chip has no buffer of its own to give.
    void refuseBuffers() { refuse_ = true; }
    // The light mode in force at each grab.
    std::vector<int> grabLights() {
        std::lock_guard lock(mutex_);
        return grabLights_;
    }
    std::vector<unsigned> bufferRequests() {
        std::lock_guard lock(mutex_);
        return bufferRequests_;
    }

    int GetVersion(int* chipId, int* secondId) override {
        *chipId = 0x0050;
        if (secondId != nullptr)
            *secondId = 0;
        return 0;
    }
    int SetVideoMode(int) override { return 0; }
    int GetPreferredVideoMode(int kind, int* mode) override {
        *mode = kind == 0 ? 15 : 6;
        return 0;
    }
    int ExecuteCommand(int code, void* data) override {
        if (code == VEC_GET_JPEG_MODE) {
            *static_cast<int*>(data) = jpeg_ ? 1 : 0;
            return 0;
        }
        return -2;
    }
    int GetFrameBuffer(void** buffer, unsigned byteCount) override {
        std::lock_guard device(lock_);
        std::lock_guard lock(mutex_);
        bufferRequests_.push_back(byteCount);
        if (refuse_)
            return -1;
        chipBuffer_.assign(byteCount, 0);
        *buffer = chipBuffer_.data();
        return 0;
    }
    int GetRawFrame(void* buffer, unsigned byteCount) override {
        std::lock_guard device(lock_);
        if (byteCount == kXgaBytes || byteCount == kWindowBytes)
            return targetFrame(static_cast<std::uint8_t*>(buffer), byteCount);
        const int light = light_.currentMode();
        Delivery d = jpeg_ ? Delivery::Jpeg : Delivery::Raw;
        int grab = 0;
        {
            std::lock_guard lock(mutex_);
            grabLights_.push_back(light);
            grab = static_cast<int>(grabLights_.size());
            if (!queued_.empty()) {
                d = queued_.front();
                queued_.pop_front();
            }
        }
        auto* out = static_cast<std::uint8_t*>(buffer);
        const auto& pattern = light != 0 ? lit_ : unlit_;
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(kWidth) * kHeight);
        for (std::size_t i = 0; i < grey.size(); ++i)
            grey[i] = pattern[i % 4];
        if (stamp_)
            std::fill(grey.begin(), grey.end(), static_cast<std::uint8_t>(40 * grab));
        if (d == Delivery::Raw) {
            std::memcpy(out, grey.data(), std::min<std::size_t>(byteCount, grey.size()));
            return 0;
        }
        std::vector<std::uint8_t> jpeg;
        std::uint32_t length = 0;
        if (d == Delivery::SmallJpeg) {
            std::vector<std::uint8_t> small(64 * 48, grey[0]);
            jpeg = encodeJpeg(small, 64, 48, 1);
        } else {
            jpeg = encodeJpeg(grey, kWidth, kHeight, d == Delivery::ColourJpeg ? 3 : 1, 40);
        }
        length = static_cast<std::uint32_t>(jpeg.size());
        if (jpeg.size() + 4 > byteCount)
            return -1;
        if (d == Delivery::HugeJpegLength)
            length = byteCount - 3;  // one byte more than the buffer holds after the length
        std::memcpy(out, &length, 4);
        std::memcpy(out + 4, jpeg.data(), jpeg.size());
        return 0;
    }

private:
    // The bar target at XGA (300, 200) on a flat card, or the window on it.
    int targetFrame(std::uint8_t* out, unsigned byteCount) {
        const ci::TargetTemplate bars = ci::BarTargetTemplate();
        if (bars.pixels == nullptr)
            return -1;
        const auto width = static_cast<std::size_t>(bars.width);
        if (byteCount == kWindowBytes) {
            const bool covered = reportWindows_ && (windows_ / 4) % 2 == 1;
            ++windows_;
            if (covered)
                std::memset(out, 90, byteCount);
            else
                std::memcpy(out, bars.pixels, width * static_cast<std::size_t>(bars.height));
            return 0;
        }
        std::memset(out, 128, byteCount);
        for (int row = 0; row < bars.height; ++row)
            std::memcpy(out + static_cast<std::size_t>(200 + row) * 1024 + 300,
                        bars.pixels + static_cast<std::size_t>(row) * width, width);
        return 0;
    }

    std::recursive_mutex& lock_;
    RecordingLight& light_;
    std::atomic<bool> reportWindows_{false};
    std::atomic<std::size_t> windows_{0};
    std::array<std::uint8_t, 4> lit_{200, 100, 30, 255};
    std::array<std::uint8_t, 4> unlit_{50, 150, 30, 0};
    bool stamp_ = false;
    bool jpeg_ = false;
    bool refuse_ = false;
    std::mutex mutex_;
    std::deque<Delivery> queued_;
    std::vector<int> grabLights_;
    std::vector<unsigned> bufferRequests_;
    std::vector<std::uint8_t> chipBuffer_;
};

// The reader: the simulated controller and transport of SensorRig, with the frame chip.
class VideoRig : public SensorRig {
public:
    explicit VideoRig(std::uint16_t version) : SensorRig(version), frames_(deviceLock(), light()) {}
    FrameChip& frames() { return frames_; }
    IVideoChip* GetVideoChip() override { return &frames_; }
    int WriteDeviceParam(int, const void*) override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return 0; }

private:
    FrameChip frames_;
};

// What the host's functions received: kind, value, and for a list its two containers.
struct Delivered {
    int kind;
    unsigned value;
    bool hasData = false;
    int count = 0;
    int imageType = 0;
    int imageLight = 0;
    int imageStatus = 0;
    int imageWidth = 0;
    int boundsType = 0;
    int boundsLength = 0;
    float corner0x = 0.0f;
    int stateAtCall = -1;  // GetState inside the call
};

class VideoHost {
public:
    static VideoHost*& current() {
        static VideoHost* host = nullptr;
        return host;
    }
    VideoHost(Signal& signal, ci::CCamSensorFullVideo& sensor) : signal_(signal), sensor_(sensor) {
        current() = this;
    }
    ~VideoHost() { current() = nullptr; }

    static void WINAPI callback(HANDLE, int kind, unsigned value, void* data) {
        VideoHost* host = current();
        Delivered d{kind, value};
        int state = -1;
        host->sensor_.GetState(&state);
        d.stateAtCall = state;
        if (data != nullptr) {
            d.hasData = true;
            const auto* list = static_cast<const ci::ResultContainerList*>(data);
            d.count = list->count;
            const ResultContainer* image = list->items[0];
            const ResultContainer* bounds = list->items[1];
            d.imageType = image->type;
            d.imageLight = image->light;
            d.imageStatus = image->status;
            const auto* raw = static_cast<const RawImageContainer*>(image->payload);
            if (raw != nullptr && raw->header != nullptr)
                d.imageWidth = raw->header->bmiHeader.biWidth;
            d.boundsType = bounds->type;
            d.boundsLength = bounds->length;
            d.corner0x = static_cast<const ci::DocumentBounds*>(bounds->payload)->corners0x;
        }
        {
            std::lock_guard lock(host->mutex_);
            host->delivered_.push_back(d);
        }
        if (kind == 1 && host->hook_)
            host->hook_(value);
        if (host->callHook_)
            host->callHook_(kind, data != nullptr);
        host->signal_.notify();
    }
    // Runs inside each kind-1 call, on the sensor's thread; set before the sensor runs.
    void onState(std::function<void(unsigned)> hook) { hook_ = std::move(hook); }
    // Runs inside every call, after it was recorded: the kind and whether data came.
    void onCall(std::function<void(int, bool)> hook) { callHook_ = std::move(hook); }
    std::vector<Delivered> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::vector<Delivered> ofKinds(std::initializer_list<int> kinds) {
        std::vector<Delivered> picked;
        for (const auto& d : delivered()) {
            if (std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end())
                picked.push_back(d);
        }
        return picked;
    }
    // Waits until kind 1 has reported each value in order (other values may come between).
    bool waitForStates(std::vector<unsigned> values) {
        return signal_.waitUntil([&] {
            std::size_t i = 0;
            for (const auto& d : delivered()) {
                if (d.kind == 1 && i < values.size() && d.value == values[i])
                    ++i;
            }
            return i == values.size();
        });
    }

    SensorCallback state = &VideoHost::callback;
    SensorCallback image = &VideoHost::callback;
    SensorCallback all = &VideoHost::callback;

private:
    Signal& signal_;
    ci::CCamSensorFullVideo& sensor_;
    std::mutex mutex_;
    std::vector<Delivered> delivered_;
    std::function<void(unsigned)> hook_;
    std::function<void(int, bool)> callHook_;
};

}  // namespace sensortest
