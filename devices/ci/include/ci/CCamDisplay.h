// Placeholder for the touch display: counts starts and stops; its start result can be set.
#pragma once

#include <atomic>

#include "ci/IDisplay.h"
#include "ci/StartStopCount.h"

namespace ci {

class CCamDisplay final : public IDisplay {
public:
    int Initialize(IReaderDevice*, int displayType) override {
        counts_.started();
        lastType_ = displayType;
        return initializeResult_;
    }
    int Uninitialize() override {
        counts_.stops++;
        return 0;
    }
    int RunTouchThread() override { return 0; }
    int StopTouchThread() override { return 0; }
    int ClrAll() override { return 0; }
    int AddScreen(const std::uint8_t*, unsigned, bool) override { return 0; }
    int GetScreenSize(int*, int*) override { return -1; }
    int TouchCalibration() override { return 0; }
    int SetFirstActiveScreen() override { return 0; }
    int ChangeStatusString(int) override { return 0; }

    void setInitializeResult(int result) { initializeResult_ = result; }
    const StartStopCount& counts() const { return counts_; }
    int lastType() const { return lastType_; }

private:
    StartStopCount counts_;
    std::atomic<int> initializeResult_{0};
    std::atomic<int> lastType_{0};
};

}  // namespace ci
