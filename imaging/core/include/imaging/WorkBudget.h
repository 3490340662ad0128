// The work one decode call may do, shared by every loop the file drives: scans, packets,
// strips, frames and the positions of a buffer search.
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
    TiffStrips,
    GifFrame,
    Pixels,
};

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

}  // namespace imaging
