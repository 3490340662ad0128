// Stand-in for an illumination class until it is built: accepts Initialize and the
// uninitialise command, counting them; every other command is refused with -2.
#pragma once

#include "ci/ILight.h"
#include "ci/StartStopCount.h"

namespace ci {

class LightPlaceholder : public ILight {
public:
    int Initialize(IReaderDevice*, const LightInitParams* params) override {
        counts_.starts++;
        if (params != nullptr)
            params_ = *params;
        return 0;
    }
    int SetLight(int, int) override { return 0; }
    int GetVersion(std::uint16_t* version, bool) override {
        if (version == nullptr)
            return -2;
        *version = 0;
        return 0;
    }
    int ExecuteCommand(int command, void*) override {
        if (command != LEC_UNINITIALIZE)
            return -2;
        counts_.stops++;
        return 0;
    }

    const StartStopCount& counts() const { return counts_; }
    const LightInitParams& lastParams() const { return params_; }

private:
    StartStopCount counts_;
    LightInitParams params_{};
};

}  // namespace ci
