// Placeholder for the MT9J003 parallel-bus sensor driver: binds to the reader and counts its
// starts and stops, with the base's other operations.
#pragma once

#include "chips/MipiChipBase.h"

namespace ci {

class CCamMT9J003 final : public MipiChipBase {
public:
    bool IsContinuousOutput() override { return true; }
    int ExecuteCommand(int, void*) override { return -1; }
};

}  // namespace ci
