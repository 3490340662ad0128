// The per-call work budget of the decoders.
#include "imaging/WorkBudget.h"

#include "SearchMemo.h"
#include "logging/Log.h"

namespace imaging {
namespace {

// Charges decoding work against the budget current on the calling thread, and logs a refusal when
// the outermost scope ends. A Use installs a caller's budget; a Scope installs its own only when
// none is current. Both put back the pointer they found, so they must end in reverse order on
// their thread. HostCall sets the budget, scope count and memo aside while it lives.
thread_local WorkBudget* currentBudget = nullptr;
// Scopes open on this thread: the outermost one logs a refusal, once.
thread_local int openScopes = 0;

const char* workName(DecodeWork work) {
    switch (work) {
        case DecodeWork::SearchPositions:
            return "the positions searched for an image";
        case DecodeWork::JpegScans:
            return "its JPEG scans";
        case DecodeWork::Jpeg2000Packets:
            return "its JPEG 2000 packets (layers times precincts)";
        case DecodeWork::Jpeg2000Samples:
            return "its JPEG 2000 samples";
        case DecodeWork::Jpeg2000Passes:
            return "the coding passes of its JPEG 2000 code-blocks (bit-planes times samples)";
        case DecodeWork::TiffStrips:
            return "its TIFF strips or tiles";
        case DecodeWork::GifFrame:
            return "its GIF frame";
        case DecodeWork::WebPGroups:
            return "the entropy-code groups of its lossless WebP data";
        case DecodeWork::Pixels:
            return "its pixels";
        case DecodeWork::BytesRead:
            return "the bytes its headers, markers and chunks make the decoder read";
        case DecodeWork::FailedAttempts:
            return "the attempts that decoded and then failed";
    }
    return "its data";
}

}  // namespace

bool WorkBudget::draw(std::uint64_t units, DecodeWork work) noexcept {
    if (refused_)
        return false;
    // Subtracting avoids the overflow that used_ + units could have. With limit_ 100 and used_ 90,
    // 10 units fit and 11 are refused. A refusal charges nothing but is final: even a smaller draw
    // fails afterwards.
    if (units > limit_ - used_) {
        refused_ = true;
        refusedFor_ = work;
        return false;
    }
    used_ += units;
    usedFor_[static_cast<int>(work)] += units;
    return true;
}

std::string WorkBudget::refusalText() const {
    if (!refused_)
        return {};
    return std::string("refused for the work it would take: ") + workName(refusedFor_) +
           " need more than the decoder's budget of " + std::to_string(limit_) +
           " work units (about " +
           std::to_string(limit_ / static_cast<std::uint64_t>(kMaxImageBytes)) +
           " passes over an image at the limit of " + std::to_string(kMaxImageBytes) + " bytes)";
}

WorkBudget* WorkBudget::current() noexcept {
    return currentBudget;
}

WorkBudget::Use::Use(WorkBudget& budget) noexcept : outer_(currentBudget) {
    currentBudget = &budget;
}

WorkBudget::Use::~Use() {
    currentBudget = outer_;
}

WorkBudget::Scope::Scope(const char* operation) noexcept
    : operation_(operation), budget_(currentBudget), outer_(currentBudget) {
    // A nested scope finds the outer scope's budget here and shares it, so its own_ stays unused.
    if (budget_ == nullptr) {
        budget_ = &own_;
        currentBudget = &own_;
    }
    refusedBefore_ = budget_->refused();
    ++openScopes;
}

WorkBudget::Scope::~Scope() {
    currentBudget = outer_;
    --openScopes;
    // A budget that was already refused when this scope opened is not reported here. budget_ may
    // point to own_, which outlives this destructor body.
    if (openScopes == 0 && !refusedBefore_ && budget_->refused()) {
        try {
            const HostCall host;
            common::log::print("", 3, "Imaging", "%s: %s", std::string(operation_),
                               budget_->refusalText());
        } catch (...) {
            // The result code still says the file was not decoded.
        }
    }
}

bool drawDecodeWork(std::uint64_t units, DecodeWork work) noexcept {
    WorkBudget* budget = currentBudget;
    // Without a current budget, work is unlimited.
    return budget == nullptr || budget->draw(units, work);
}

bool decodeWorkRefused() noexcept {
    return currentBudget != nullptr && currentBudget->refused();
}

HostCall::HostCall() noexcept
    : budget_(currentBudget), scopes_(openScopes), memo_(SearchMemo::exchangeCurrent(nullptr)) {
    currentBudget = nullptr;
    // Starting from zero lets a Scope opened during the host call count as outermost and log its
    // own refusal.
    openScopes = 0;
}

HostCall::~HostCall() {
    currentBudget = budget_;
    openScopes = scopes_;
    SearchMemo::exchangeCurrent(static_cast<SearchMemo*>(memo_));
}

}  // namespace imaging
