// The host's side of an older reader's sensor callback, as the sensor tests share it: it
// records the reports and may act on the sensor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace ritest {

inline constexpr int kWaitMs = 20000;  // only reached when the code under test hangs

// Records what the host's callback is told. The action runs after each report, on the
// sensor's thread inside the reader's critical section.
template <typename Report>
class CallbackHost {
public:
    // keep false counts the report as handled without recording it.
    void record(const Report& r, bool keep = true) {
        std::function<void()> action;
        {
            std::lock_guard guard(mutex_);
            if (keep)
                reports_.push_back(r);
            action = onReport_;
        }
        if (action)
            action();
        std::lock_guard guard(mutex_);
        ++handled_;
        changed_.notify_all();
    }
    bool waitReports(std::size_t n) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return handled_ >= n; });
    }
    std::vector<Report> reports() const {
        std::lock_guard guard(mutex_);
        return reports_;
    }
    void setAction(std::function<void()> action) {
        std::lock_guard guard(mutex_);
        onReport_ = std::move(action);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::size_t handled_ = 0;
    std::function<void()> onReport_;
};

// Every report whole, as the host's callback gets it.
struct CallbackReport {
    HANDLE device;
    int kind;
    unsigned value;
    void* data;
    bool operator==(const CallbackReport& o) const {
        return std::tie(device, kind, value, data) == std::tie(o.device, o.kind, o.value, o.data);
    }
};

class ReportingHost : public CallbackHost<CallbackReport> {
public:
    static inline ReportingHost* current = nullptr;
    static void WINAPI callback(HANDLE device, int kind, unsigned value, void* data) {
        current->record({device, kind, value, data});
    }
};

}  // namespace ritest
