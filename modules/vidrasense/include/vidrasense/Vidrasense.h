// The live-video document detection module: commands 205, 206 and 1400-1406 of processgl.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "modularity/IProcessFunction.h"
#include "modularity/ReplyTexts.h"
#include "vidrasense/DetectionStates.h"
#include "vidrasense/FrameExchange.h"
#include "vidrasense/PassImages.h"
#include "vidrasense/VideoDetection.h"

namespace vidrasense {

// A camera frame of command 1405; the caller keeps the pixels, the module copies them.
struct VideoFrameDesc {
    std::int32_t width;   // columns
    std::int32_t height;  // rows
    const std::uint8_t* pixels;
    std::int32_t kind;  // 6: three 8-bit channels, any other: one; 7 grey, 1-4 raw Bayer
};

inline constexpr int kImageKindColour = 6;
inline constexpr int kImageKindGrey = 7;
// The largest frame 1405 takes, in pixels: nearly twice a 4896 x 3680 sensor's. Every pass of the
// worker over a frame then takes a bounded time, so a stop never waits long for one.
inline constexpr std::int64_t kMaxFramePixels = std::int64_t{1} << 25;

// State shared between the command thread and the worker, each field under its own mutex.
class ResultSync {
public:
    int setResult(const VideoDetectionState& state);
    int getResult(VideoDetectionState& state);
    void setNeedLight(int light);
    int needLight();
    void setReaderOpen(int open);
    int readerOpen();

private:
    std::mutex needLightLock_;
    int needLight_ = 0;
    std::mutex readerOpenLock_;
    int readerOpen_ = 0;
    std::mutex resultLock_;
    VideoDetectionState result_{};
};

using common::modularity::ReplyTexts;

// The worker's buffers, kept by the module from one worker to the next, so that a start after a
// stop finds its memory already touched: the pass's images, its frames (each swapping buffers
// with the exchange) and the former detector's images.
struct WorkerImages {
    PassImages pass;
    std::array<cv::Mat, PassImages::kMaxImages> frames;
    DetectionImages detection;
};

// What the worker reads of the module. The detector values that command 1406 changes while the
// worker runs travel through the atomics and reach the detector at the start of each pass.
struct WorkerView {
    ResultSync* shared = nullptr;
    std::atomic<bool> running{false};
    std::atomic<int> lastImageKind{0};
    FrameExchange* exchange = nullptr;
    WorkerImages* images = nullptr;  // used by the running worker only
    VideoDetection* detector = nullptr;
    std::atomic<int> detectMode{0};
    std::atomic<int> onlyFormatted{1};
    std::atomic<int> scale{0};            // the detector's scale as the worker last set it
    std::atomic<int> requestedScale{-1};  // -1: none pending
    std::function<void()> starting;       // see Vidrasense::setWorkerProbe; set before the start
    std::function<void()> ending;         // likewise
    std::function<void()> passed;         // likewise
    // The worker found no memory for a frame's images; the next 1405 tells the host.
    std::atomic<bool> allocationFailed{false};
};

// Test and benchmark control: watches the worker's threads. stopping runs on the stopping
// thread, under the command lock, just before a stop reaches a running worker, with that
// worker's thread; starting runs on the worker's thread as its first act, ending as its last,
// passed after each of its passes.
struct WorkerProbe {
    std::function<void(std::thread::native_handle_type worker)> stopping;
    std::function<void()> starting;
    std::function<void()> ending;
    std::function<void()> passed;
};

class Vidrasense : public moduleprocessgl::IProcessFunction {
public:
    using DetectorFactory = std::function<std::shared_ptr<VideoDetection>()>;

    Vidrasense();
    ~Vidrasense() override;

    // Serialised: one command at a time, whatever thread sends it, but for a 1405's copy of its
    // frame, during which the other commands go on; a stop waits for the worker's end after it
    // has let the other commands go on. A reply stays valid for the thread that
    // asked until that thread's next 1403, 1404 or 1405.
    int process(unsigned command, void* p1, const char* p2, int p3, void* p4) override;

    // Test and benchmark control: makes the detectors of later worker starts.
    void setDetectorFactory(DetectorFactory factory);
    // Test and benchmark control: watches the workers of later starts.
    void setWorkerProbe(WorkerProbe probe);
    // How many threads hold a reply text of this module; a thread's text goes when it ends.
    std::size_t replyTextCount() const;

private:
    int dispatch(unsigned command, void* p1, const char* p2, void* p4, bool& replied,
                 std::unique_lock<std::mutex>& guard, std::thread& stopped);
    int init();
    // Both take the command lock held and wait (releasing it) while a stopped worker ends.
    int startThread(std::unique_lock<std::mutex>& guard);
    // Asks the worker to end and hands its thread out, to be joined without the lock.
    std::thread stopThread(std::unique_lock<std::mutex>& guard);
    // Joins a worker handed out by stopThread, then releases its detector; takes the lock.
    void joinStopped(std::thread worker);
    int setDeviceTypeCommand(const char* p2);
    void setDeviceType(int code);
    int needLightAndState(void* p4);
    int readerOpen(void* p4);
    // Hands the frame over without the command lock, which guard holds again on return.
    int updateImage(void* p1, const char* p2, void* p4, std::unique_lock<std::mutex>& guard);
    int settings(const char* p2);
    int getNeedLight();
    void getStatus(VideoDetectionState& state);
    void mapCorners(VideoDetectionState& state) const;
    const char* storeReply(const std::string& text);
    void setSleepTimes();

    std::mutex commandLock_;
    std::condition_variable joined_;  // a stopped worker has ended (joining_ cleared)
    bool joining_ = false;            // under commandLock_
    std::thread worker_;
    WorkerView view_;
    float kResolution_ = 0.13003175f;
    int deviceThreshold_ = -1;
    int deviceType_ = 0;
    ResultSync sync_;
    FrameExchange exchange_;
    WorkerImages workerImages_;
    float m_imageROI[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // left, 1 - top, right, 1 - bottom
    int m_imageROIPix[4] = {0, 0, 0, 0};             // x, y, width, height
    int m_imageSizeIn[2] = {0, 0};
    int sleepTimeAbsent_ = 0;
    int sleepTimeMoving_ = 0;
    int sleepTimeOther_ = 0;
    bool initialised_ = false;
    std::shared_ptr<ReplyTexts> replies_;
    std::shared_ptr<VideoDetection> detectorOwner_;
    std::shared_ptr<VideoDetection> stoppingDetector_;  // the detector of a worker being joined
    DetectorFactory detectorFactory_;
    WorkerProbe probe_;
};

// The worker: runs passes until the view's running flag is cleared.
void VideoDetectionThread(WorkerView* view);

// Gives a fresh detector its settings for a reader model before its worker starts.
void prepareDetector(VideoDetection& detector, float kResolution, int deviceThreshold,
                     int deviceType);

}  // namespace vidrasense
