// The work one decode call may do, shared by every loop the file drives: scans, packets,
// strips, frames, the bytes read and the positions of a buffer search.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/ImageTypes.h"

namespace imaging {

// One work unit is about one sample handled once. A decode at the size cap in the most
// demanding real layout (a grey page in a progression of eight passes) takes this much;
// no call, however many attempts it makes, takes more.
inline constexpr std::uint64_t kDecodeWorkBudget = 8 * static_cast<std::uint64_t>(kMaxImageBytes);

// What a draw pays for; named in the refusal.
enum class DecodeWork {
    SearchPositions,
    JpegScans,
    Jpeg2000Packets,
    Jpeg2000Samples,
    // The coding passes its code-blocks may take over their samples, from their bit-planes.
    Jpeg2000Passes,
    TiffStrips,
    GifFrame,
    // The entropy-code groups a lossless WebP stream makes libwebp build before any pixel.
    WebPGroups,
    Pixels,
    // Every byte a library reads or skips, headers, markers and chunks included.
    BytesRead,
    // The attempts of a search that did their work and then failed: drawn again, weighted.
    FailedAttempts,
};
inline constexpr int kDecodeWorkKinds = static_cast<int>(DecodeWork::FailedAttempts) + 1;

// What the work of a failed attempt of a search counts, in all: the work of one image at the
// cap that decoded and then failed uses up the call's budget, so copies of it cannot each
// cost an image.
inline constexpr std::uint64_t kFailedAttemptWeight = kDecodeWorkBudget / kMaxImageBytes;

// A budget for one call. Not shared between threads: each call opens its own on its own
// thread, and every decoder that call reaches draws on it through current().
class WorkBudget {
public:
    explicit WorkBudget(std::uint64_t limit = kDecodeWorkBudget) noexcept : limit_(limit) {}
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;

    // Takes `units` for `work`; false, and refused from then on, when they are not left.
    bool draw(std::uint64_t units, DecodeWork work) noexcept;

    bool refused() const noexcept { return refused_; }
    std::uint64_t used() const noexcept { return used_; }
    // What the draws for one kind of work took.
    std::uint64_t usedFor(DecodeWork work) const noexcept {
        return usedFor_[static_cast<int>(work)];
    }
    std::uint64_t limit() const noexcept { return limit_; }
    // Why the call was refused, naming the work and the budget; empty unless refused().
    std::string refusalText() const;

    // The budget of the call running on the calling thread; null outside every call.
    static WorkBudget* current() noexcept;

    // Makes a budget the calling thread's current one for the scope's life.
    class Use {
    public:
        explicit Use(WorkBudget& budget) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        WorkBudget* outer_;
    };

    class Scope;

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    bool refused_ = false;
    DecodeWork refusedFor_ = DecodeWork::Pixels;
    std::uint64_t usedFor_[kDecodeWorkKinds] = {};
};

// Entered by every decode entry point: inside a call that already has a budget (the
// dispatcher's search, a caller's own) it draws on that one, otherwise on one of its own.
// The outermost scope logs a refusal for cost that happened within it.
class WorkBudget::Scope {
public:
    explicit Scope(const char* operation) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    WorkBudget& budget() noexcept { return *budget_; }

private:
    const char* operation_;
    WorkBudget own_;
    WorkBudget* budget_;
    WorkBudget* outer_;
    bool refusedBefore_ = false;
};

// Draws on the calling thread's budget; true outside every call (nothing to bound).
bool drawDecodeWork(std::uint64_t units, DecodeWork work) noexcept;

// Whether the calling thread's budget has refused a draw. A library that reads on past a
// read refused for its cost (as past a damaged strip or a short stream) has not decoded the
// image, whatever it returns.
bool decodeWorkRefused() noexcept;

// Held while the library calls a function of its host's (a warning sink, a log writer): the
// calling thread's budget, open scopes and search memo are set aside, so that a decode the
// host starts from there is a call of its own and the outer call's budget is left alone.
class HostCall {
public:
    HostCall() noexcept;
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

private:
    WorkBudget* budget_;
    int scopes_;
    void* memo_;
};

}  // namespace imaging
