// One update's bound, on the platform clock, and what the command hands its update step.
#pragma once

#include <platform/win32.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

namespace rfupdate {

// One 2102, whatever the device, the file and the mode: every step of it draws on this bound.
inline constexpr std::uint64_t kUpdateBoundMs = 600000;

// The time left to an update or a phase of it. A phase's deadline never lies past the update's.
class Deadline {
public:
    explicit Deadline(std::uint64_t budgetMs) : end_(GetTickCount64() + budgetMs) {}
    Deadline(std::uint64_t budgetMs, const Deadline& within)
        : end_(std::min(GetTickCount64() + budgetMs, within.end_)) {}
    // Sleeps ms unless that would pass the deadline; false (without sleeping) then, and once
    // the deadline has passed.
    bool sleep(std::uint64_t ms) const {
        if (!allows(ms))
            return false;
        if (ms != 0)
            Sleep(static_cast<DWORD>(ms));
        return true;
    }
    // Whether something that takes ms still ends within the deadline.
    bool allows(std::uint64_t ms) const {
        const std::uint64_t now = GetTickCount64();
        return now <= end_ && ms <= end_ - now;
    }
    bool passed() const { return !allows(0); }
    // What is left of it; 0 once it has passed.
    std::uint64_t remainingMs() const {
        const std::uint64_t now = GetTickCount64();
        return now < end_ ? end_ - now : 0;
    }

private:
    std::uint64_t end_;
};

// The longest a step without a time-out of the module's own may take: a libusb reset, a claim
// with its alternate setting, one PC/SC exchange (the USB and PC/SC stacks' own time-outs). A
// step starts only while the update's bound still holds that much.
inline constexpr std::uint64_t kStepWorstMs = 5000;

// One 2102 as its update step sees it.
struct UpdateRun {
    UpdateRun() : total(kUpdateBoundMs) {}
    Deadline total;
    // The version the reader must run afterwards; empty when the file names none (any will do).
    std::string fileVersion;
    // Judges the boot loader found, by the reader serial it shows (empty when it shows none),
    // before anything is written to it: 0 to go on, or the result to end with.
    std::function<int(const std::string& bootSerial)> admit;
    // The serial of the reader seen back on the new image (set on success).
    std::string readerBack;
    // The reader refused the request for its boot loader (or could not be asked): it never
    // left its firmware, unless it was in its boot loader already.
    bool bootRequestRefused = false;
    // Whether a step may start: the bound holds its worst.
    bool allowsStep() const { return total.allows(kStepWorstMs); }
};

// Whether the reader answers again in its PC/SC mode, running the version expected (any when
// empty): looks every kComeBackStepMs for kComeBackBudgetMs, the last look at its very end, and
// a look started in time may finish its exchanges within kComeBackFinishMs more; all within the
// update's bound. A reader answering another version runs another image: that ends the look at
// once. serial receives the reader's serial text when it answered the version expected. Reports
// nothing.
bool readerRunsFirmware(DWORD controlCode, const std::string& expected, const Deadline& update,
                        std::string& serial);
// How long the reader may take to come back from its boot loader on the new image.
inline constexpr std::uint64_t kComeBackBudgetMs = 30000;
inline constexpr DWORD kComeBackStepMs = 500;
// A look's exchanges: the connection, the version and the serial, each at its worst.
inline constexpr std::uint64_t kComeBackFinishMs = 3 * kStepWorstMs;

}  // namespace rfupdate
