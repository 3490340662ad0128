// The older readers' lights. For now a light binds, reads the lights controller's version and
// switches everything off; the light modes come later and answer 0.
#pragma once

#include <cstdint>

#include "ci/ILight.h"
#include "ri/Binding.h"

namespace ri {

class CLight : public ILight {
public:
    CLight() = default;
    virtual ~CLight() = default;
    CLight(const CLight&) = delete;
    CLight& operator=(const CLight&) = delete;

    int Initialize(IReaderDevice* reader, const LightInitParams* params) override;
    // Mode 0 with mask 0: the controller's all-off command {E9 00 00}.
    int SetLight(int lightMode, int mask) override;
    // {EF}: the controller's version, little-endian in the reply. -2 while unbound.
    int GetVersion(std::uint16_t* version, bool refresh) override;
    int ExecuteCommand(int command, void* data) override;

    bool bound() const { return binding_.bound(); }

protected:
    Binding binding_;
    LightInitParams params_{};
};

}  // namespace ri
