// The OV5640 sensor driver's focus search: a coarse pass over the lens range and a fine pass
// around the sharpest coarse position, each position scored on a full-resolution raw frame.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ComponentCommon.h"
#include "chips/CCamOV5640_2.h"
#include "chips/MipiRules.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr int kFrameWidth = 2592;
constexpr int kFrameHeight = 1944;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kFrameWidth) * kFrameHeight;
const cv::Rect kRegion(300, 300, 1992, 1344);

// The first index in [from, to] whose score is the largest positive one; -1 when none is.
int bestOf(const double* scores, int from, int to, int step) {
    int best = -1;
    double top = 0.0;
    for (int i = std::max(from, 0); i <= std::min(to, 255); i += step) {
        if (scores[i] > top) {
            top = scores[i];
            best = i;
        }
    }
    return best;
}

}  // namespace

// The sharpness of a full-resolution BGGR frame, over the centre region of its colour image.
double focusSharpness(const std::uint8_t* frame) {
    logLine("CCamOV5640_2::CalibrateFocus: CFA2RGB start");
    const cv::Mat bayer(kFrameHeight, kFrameWidth, CV_8UC1, const_cast<std::uint8_t*>(frame));
    // Only the region is scored, so only the region and a margin of two pixels are converted:
    // demosaicing looks one pixel around, and an even offset keeps the colour pattern. Inside
    // the margin the colours equal those of the whole frame's conversion.
    constexpr int kMargin = 2;
    const cv::Rect converted(kRegion.x - kMargin, kRegion.y - kMargin,
                             kRegion.width + 2 * kMargin, kRegion.height + 2 * kMargin);
    cv::Mat colour;
    // On the calling thread: the search is one frame at a time and gains nothing from workers.
    const int workers = cv::getNumThreads();
    cv::setNumThreads(0);
    cv::cvtColor(bayer(converted), colour, cv::COLOR_BayerBG2BGR);
    cv::setNumThreads(workers);
    logLine("CCamOV5640_2::CalibrateFocus: CFA2RGB end");
    const cv::Mat region = colour(cv::Rect(kMargin, kMargin, kRegion.width, kRegion.height));
    // Gradient energy: the squared differences of each channel to the next pixel across and the
    // next row down, summed where they are an edge rather than noise. It grows with contrast, is 0
    // for a flat scene and, in 64 bits, cannot wrap (at most 2 x 255^2 a byte).
    constexpr int kEdge = 32;
    const int bytes = kRegion.width * 3;
    std::uint64_t energy = 0;
    for (int r = 0; r + 1 < kRegion.height; ++r) {
        const std::uint8_t* row = region.ptr<std::uint8_t>(r);
        const std::uint8_t* below = region.ptr<std::uint8_t>(r + 1);
        for (int x = 0; x + 3 < bytes; ++x) {
            const int dv = below[x] - row[x];
            const int dh = row[x + 3] - row[x];
            const int term = dv * dv + dh * dh;
            if (term >= kEdge)
                energy += static_cast<std::uint64_t>(term);
        }
    }
    return static_cast<double>(energy);
}

int CCamOV5640_2::CalibrateFocus(std::uint16_t* focusValue) {
    if (focusValue == nullptr)
        return -2;
    if (m_deviceMutex == nullptr)
        return -11;
    const CalibrationRun run(*this, "CCamOV5640_2::CalibrateFocus");
    if (run.refused())
        return kCalibrationRunning;
    logLine("CCamOV5640_2::CalibrateFocus: Start");
    // The search scores raw frames read here: the stream stops and JPEG is off meanwhile.
    const StreamHold hold(*this);
    const bool wasPlaying = m_play;
    PauseAndWait();
    m_play = false;
    const JpegOffWhileMeasuring rawFrames(m_jpeg,
                                          [this](bool on) { return setJpegMode(on ? 1 : 0); });
    std::unique_lock lock(*m_deviceMutex);
    const int camera = m_camera == 2 ? 2 : 1;
    const std::uint16_t device = cameraDevice(camera);
    if (m_autofocus[camera - 1] == 1)
        SetAutoFocus(device, false);
    SetVideoMode(7);

    std::vector<std::uint8_t> frame(kFrameBytes);
    double scores[256] = {};
    int frames = 0;
    const auto measure = [&](int position) {
        ovSetManualFocus(device, static_cast<std::uint16_t>(position));
        const int r = GetRawFrame(frame.data(), static_cast<unsigned>(frame.size()));
        if (r == 0)
            ++frames;
        scores[position] = r == 0 ? focusSharpness(frame.data()) : 0.0;
        logLine("CCamOV5640_2::CalibrateFocus: focus result[%d]=%f", position,
                static_cast<double>(scores[position]));
    };
    for (int position = 8; position <= 248; position += 8) {
        logLine("CCamOV5640_2::CalibrateFocus: get array 32 points i=%d", position);
        measure(position);
    }
    const int best = bestOf(scores, 0, 248, 8);
    logLine("CCamOV5640_2::CalibrateFocus: Maximum i=%d", best);
    // Nothing sharp anywhere (no frame, a flat scene, a chart sharp only between the coarse
    // steps): there is no position to report, and position 0 would blur every later capture.
    if (best < 0) {
        logLine("CCamOV5640_2::CalibrateFocus: ERROR - no sharp position found (%d frames)",
                frames);
        lock.unlock();
        m_play = wasPlaying;
        return kBadFrame;
    }
    const int low = best <= 8 ? best : best - 8;
    const int high = best >= 248 ? best : best + 8;
    for (int position = low; position < high; ++position)
        measure(position);
    // The coarse best itself scored positive, so the fine pass finds a position.
    const int result = bestOf(scores, best - 8, best + 8, 1);
    *focusValue = static_cast<std::uint16_t>(result);
    logLine("CCamOV5640_2::CalibrateFocus: focusValue=%d", result);
    lock.unlock();
    m_play = wasPlaying;
    return 0;
}

}  // namespace ci
