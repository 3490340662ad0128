// The rules the three MIPI sensor drivers share, kept once: when a transfer is a frame, how long
// ago the lights changed and how often one request looks at them, which bus width the bridge
// holds, that calibration reads raw pixels, and that it stores only settings it measured.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace ci {

// A transfer is a frame only when its wait ended in time and every byte of it arrived; a shorter
// one leaves an older frame's tail in the buffer.
inline bool wholeTransfer(int waitResult, std::int64_t received, std::uint64_t expected) {
    constexpr int kTimedOut = -36;
    return waitResult != kTimedOut && received >= 0 &&
           static_cast<std::uint64_t>(received) == expected;
}

// Whole milliseconds from `thenNs` to `nowNs`. A time ahead of the clock counts as long past:
// waiting for it to come round could take an hour.
inline std::int64_t elapsedMs(std::int64_t thenNs, std::int64_t nowNs) {
    if (nowNs < thenNs)
        return std::numeric_limits<std::int64_t>::max();
    return (nowNs - thenNs) / 1000000;
}

// How often one frame request looks at the lights: at its first frame, and once more after a
// frame it discarded for them. Lights that change at the capture's own pace would otherwise keep
// the request discarding frames for ever.
class LateLightChecks {
public:
    bool take() {
        if (left_ == 0)
            return false;
        --left_;
        return true;
    }

private:
    int left_ = 2;
};

// The bridge's parallel-interface width as last loaded. Only a load the bridge took is
// remembered: after a failed one the width is unknown, so the next request sends it again.
class GpifWidthCache {
public:
    bool holds(int width) const { return width_ == width; }
    void loaded(int width, int result) { width_ = result == 0 ? width : -1; }
    int width() const { return width_; }

private:
    int width_ = -1;
};

// Calibration and the focus search analyse raw pixels: JPEG is off while one runs and on again
// when it ends, on every path out.
class JpegOffWhileMeasuring {
public:
    JpegOffWhileMeasuring() = default;
    // `setJpeg` switches the mode and answers the driver's result.
    JpegOffWhileMeasuring(bool jpegOn, std::function<int(bool)> setJpeg)
        : setJpeg_(jpegOn ? std::move(setJpeg) : nullptr) {
        if (setJpeg_)
            result_ = setJpeg_(false);
    }
    JpegOffWhileMeasuring(const JpegOffWhileMeasuring&) = delete;
    JpegOffWhileMeasuring& operator=(const JpegOffWhileMeasuring&) = delete;
    ~JpegOffWhileMeasuring() {
        if (setJpeg_)
            setJpeg_(true);
    }
    // The switch-off's result; 0 when JPEG was off already.
    int result() const { return result_; }

private:
    std::function<int(bool)> setJpeg_;
    int result_ = 0;
};

// The longest exposure (100 us units) whose frames a driver with a fixed frame wait still gets from
// a free-running sensor whose frame period stretches to the exposure plus stretchMs: a read that
// starts just after a frame began gets the next one, so two such periods end within the wait.
inline int longestStretchedExposure(std::uint32_t frameWaitMs, double stretchMs) {
    const double exposureMs = frameWaitMs / 2.0 - stretchMs;
    return std::max(1, static_cast<int>(exposureMs * 10));
}

// The settings a search took frames with. A search can end on a step no frame was taken with (an
// error that truncates to 0, or its last step): what it stores is then the last one measured.
// A search that chose the step before the last keeps it, since a frame was taken with that too.
template <typename Settings>
class MeasuredSettings {
public:
    void measured(const Settings& s) {
        previous_ = last_;
        last_ = s;
        if (count_ < 2)
            ++count_;
    }
    // Whether the settings to store are other than those of the last frame, which the sensor
    // still holds: the search then programs them, so that it leaves the sensor as it stores it.
    bool leftOtherThan(const Settings& stored) const { return count_ > 0 && !(stored == last_); }
    Settings toStore(const Settings& reached) const {
        if (count_ == 0 || reached == last_ || (count_ == 2 && reached == previous_))
            return reached;
        return last_;
    }

private:
    Settings last_{};
    Settings previous_{};
    int count_ = 0;
};

}  // namespace ci
