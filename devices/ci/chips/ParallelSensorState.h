// What the four parallel-bus sensor drivers know alike about the state of their sensor: the
// video mode they programmed into it, and a shadow of its registers that follows it through a
// reset. One place for these rules, so that a mend reaches every driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ci {

// The video mode a driver last programmed, and whether the next SetVideoMode has to program it
// again although it is unchanged. The driver's early return reads it without the device mutex;
// everything else changes it under the mutex.
class ProgrammedMode {
public:
    int current() const { return current_; }
    bool isSet() const { return current_ != 0; }
    bool reapplyPending() const { return reapply_; }
    // Whether SetVideoMode(mode) finds nothing to do.
    bool unchanged(int mode) const { return mode == current_ && !reapply_; }
    void programmed(int mode) {
        current_ = mode;
        reapply_ = false;
    }
    void requestReapply() { reapply_ = true; }
    void reapplyDone() { reapply_ = false; }
    // Initialize resets the sensor to its full window: no mode of the driver's runs any more,
    // so the first SetVideoMode programs the sensor whatever mode it names.
    void forget() {
        current_ = 0;
        reapply_ = false;
    }
    // After a reset of the sensor, the mode it ran before (by default the current one)
    // programmed once more through setMode (the driver's SetVideoMode). Before any mode was
    // set there is none to program: 0, and the next SetVideoMode programs the sensor.
    template <typename SetMode>
    int reprogram(int modeBefore, SetMode setMode) {
        reapply_ = true;
        return modeBefore != 0 ? setMode(modeBefore) : 0;
    }
    template <typename SetMode>
    int reprogram(SetMode setMode) {
        return reprogram(current_, setMode);
    }

private:
    std::atomic<int> current_{0};
    std::atomic<bool> reapply_{false};
};

// The value last written to each register of [first, first + size), and after a reset of the
// sensor the value the reset gave it (the reset values given, 0 for the others), so that what
// a driver works out from the shadow is what the sensor holds. Registers listed as kept also
// remember the value last written to them across a reset: the values a recovery programs
// again. Guarded by the driver's device mutex.
class RegisterShadow {
public:
    struct Value {
        int reg;
        std::uint16_t value;
    };

    // Every register resets to 0.
    RegisterShadow(int first, int size);
    // resetValues: a range of {reg, value}.
    template <typename Values>
    RegisterShadow(int first, int size, const Values& resetValues,
                   std::initializer_list<int> kept = {})
        : RegisterShadow(first, size) {
        for (const auto& v : resetValues)
            resetValues_.push_back({v.reg, v.value});
        for (int reg : kept)
            kept_.push_back({reg, 0});
        clear();
    }

    // 0 outside the shadowed range.
    std::uint16_t operator[](int reg) const;
    // Indexed from the first register.
    const std::uint16_t* data() const { return values_.data(); }
    bool covers(int reg) const { return reg >= first_ && reg < first_ + size(); }
    // A write the sensor took.
    void store(int reg, std::uint16_t value);
    // The sensor was reset: every register holds its reset value again; kept values stay.
    void sensorReset();
    // Back to the state before any write: reset values, kept values included.
    void clear();
    // The value last written to a kept register (its reset value before any write).
    std::uint16_t kept(int reg) const;

private:
    int size() const { return static_cast<int>(values_.size()); }

    const int first_;
    std::vector<Value> resetValues_;
    std::vector<Value> kept_;
    std::vector<std::uint16_t> values_;
};

// The longest exposure (100 us units) whose frame a driver with a fixed frame wait (ms) still
// gets: after the exposure the frame of frameLength lines of lineLength pixel clocks is read
// out and then sent, each taking up to a frame time. Without a programmed mode (no line
// length) there is no frame to bound: the largest int.
int longestExposureWithin(std::uint32_t frameWaitMs, std::uint32_t frameLength,
                          std::uint32_t lineLength, std::uint32_t pixelClockMHz);

// The coarse integration register's 16 bits: the most rows a frame integrates.
inline constexpr std::uint32_t kMaxIntegrationRows = 0xFFFF;

// One line timing of a video mode: lines per frame and pixel clocks per line.
struct LineTiming {
    std::uint32_t frameLength;
    std::uint32_t lineLength;
};

// The longest exposure (100 us units) that the sensor integrates as asked and whose frame the
// driver still gets, at every given timing of the mode: the integration register holds at most
// maxRows lines after the fine integration's clocks, so a longer value would integrate less
// than it says, and the frame must come within the fixed wait (longestExposureWithin). A stored
// exposure is restored at whichever timing the driver then runs, its recovery's slower one
// included, so every timing the mode may run at bounds it. Timings without a line length bound
// nothing.
int longestExposureAtTimings(std::uint32_t frameWaitMs, std::initializer_list<LineTiming> timings,
                             std::uint32_t fineIntegration, std::uint32_t maxRows,
                             std::uint32_t pixelClockMHz);

}  // namespace ci
