// What a sensor model needs to put frames out: where they go, which lights shine on the scene
// and what draws it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "camreader/SimLightController.h"

namespace sim::camreader {

class SimBridge;
class SimFrameSource;

// The colour filter over each pixel of a 2x2 cell, named row by row from the top left.
enum class SimBayerOrder : std::uint8_t { RGGB, GRBG, GBRG, BGGR };

// One frame as the sensor's registers describe it.
struct SimFrameRequest {
    int width = 0;
    int height = 0;
    SimBayerOrder order = SimBayerOrder::GRBG;
    // The part of the sensor's pixel array the frame shows, in array pixels (skipping and
    // binning make it larger than width x height).
    float viewX = 0.0f;
    float viewY = 0.0f;
    float viewWidth = 0.0f;
    float viewHeight = 0.0f;
    // Exposure times gain for each pixel of a 2x2 cell, in row order; 1 is the exposure at
    // which the scene shows its reference levels.
    std::array<float, 4> siteScale{1.0f, 1.0f, 1.0f, 1.0f};
    SimLitGroups lit;
    // Put out as MIPI RAW12, two pixels in three bytes (bits 11-4 of each, then both low
    // nibbles), each rendered level v becoming the 12-bit value v * 16 + v / 16.
    bool packed12 = false;
    // Put out as a compressed stream: start of image FF D8, start of scan FF DA, an eighth of the
    // rendered bytes (none of them 0xFF), end of image FF D9.
    bool jpeg = false;
    // How far the lens is from its sharpest position, in lens steps; 0 is in focus.
    float defocus = 0.0f;
    bool operator==(const SimFrameRequest& o) const {
        return width == o.width && height == o.height && order == o.order &&
               packed12 == o.packed12 && jpeg == o.jpeg && viewX == o.viewX && viewY == o.viewY &&
               viewWidth == o.viewWidth && viewHeight == o.viewHeight && siteScale == o.siteScale &&
               lit == o.lit && defocus == o.defocus;
    }
};

// Draws frames. Called with the sensor's lock held; must not call back into the sensor.
class SimFrameRenderer {
public:
    virtual ~SimFrameRenderer() = default;
    // Writes width x height bytes to out.
    virtual void render(const SimFrameRequest& request, std::uint8_t* out) = 0;
};

// A grey card filling the view: level times the site's scale, dimmed to a twentieth when no
// light shines. Cheap, without a scene.
class SimFlatRenderer final : public SimFrameRenderer {
public:
    explicit SimFlatRenderer(float level = 100.0f) : level_(level) {}
    void render(const SimFrameRequest& request, std::uint8_t* out) override;

private:
    const float level_;
};

// Where a sensor's frames go. A frame is put out only while the bridge's FIFO runs (no bridge:
// always) and reaches the reads that wait for one (see SimFrameSource::deliverFrame).
struct SimFrameOutput {
    SimFrameSource* frames = nullptr;
    const SimBridge* bridge = nullptr;
    // Which groups shine while a frame is taken; for a board's real wiring pass
    // [&] { return simLitGroups(wiring, &controller, expander, &bridge); }. Null: every light off.
    std::function<SimLitGroups()> lights;
    std::shared_ptr<SimFrameRenderer> renderer;  // null: a SimFlatRenderer
    // Renders once and serves the same bytes again while the request stays the same (no fresh
    // noise), for benchmarks and long captures.
    bool reuseFrames = false;
};

}  // namespace sim::camreader
