// The glass target of the older type 12 readers as their strip frames (1536 x 500) show it: the
// striped template at a place a test chooses, lit by the infrared lamp on the bridge's port,
// hidden by a document on the glass.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "camreader/SimFrameOutput.h"
#include "scene/SimScene.h"

namespace sim::legacy {

class SimLegacyReader;
class SimLegacyVideo;

// Frames of the strip size show the scene under the lamps that shine (infrared before white,
// dark with neither); frames of any other size go to the renderer given, or a flat grey card.
// Thread-safe: the frame engine renders under its lock while tests move the target.
class SimLegacyGlassTarget final : public camreader::SimFrameRenderer {
public:
    static constexpr int kWidth = 1536;
    static constexpr int kHeight = 500;

    explicit SimLegacyGlassTarget(std::shared_ptr<camreader::SimFrameRenderer> others = nullptr);

    // Top-left corner of the target in the frame.
    void placeTarget(int x, int y);
    // A document on the glass covers the target; its paper fills the target's place.
    void setDocument(bool present);
    // Grey levels of sensor noise (0: none).
    void setNoise(float sigma);

    void render(const camreader::SimFrameRequest& request, std::uint8_t* out) override;

private:
    std::mutex mutex_;  // guards scene_
    scene::SimScene scene_;
    const std::shared_ptr<camreader::SimFrameRenderer> others_;
};

// Draws the reader's frames with a glass target lit by its port lamps (0x80 infrared, 0x40
// white), as a type 12 reader is wired; returns the target for the test to move or cover.
std::shared_ptr<SimLegacyGlassTarget> showGlassTarget(
    SimLegacyReader& reader, SimLegacyVideo& video,
    std::shared_ptr<camreader::SimFrameRenderer> others = nullptr);

}  // namespace sim::legacy
