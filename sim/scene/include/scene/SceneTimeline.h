// What happens on a reader's glass over time: the glass empty, a document placed, moved and
// taken away, the lid opened and closed again. Steps carry the time they are due at; whoever
// plays them decides when that is (a clock, or the previous step having been seen).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "scene/SimScene.h"

namespace sim::scene {

enum class SceneEvent : std::uint8_t { Empty, Place, Move, Remove, Open, Close };
const char* sceneEventName(SceneEvent event);

// Room light falling through an open lid: grey levels added to every pixel under every light,
// so that even the unlit frame is bright.
inline constexpr float kRoomLight = 170.0f;

struct SceneStep {
    std::uint32_t atMs = 0;  // after the timeline's start
    SceneEvent event = SceneEvent::Empty;
    // Place and Move: where the document's centre goes, as fractions of the frame's width and
    // height, and how it is turned (degrees, clockwise on screen).
    float x = 0.5f;
    float y = 0.5f;
    float angle = 0.0f;
    PaperSize size = kId1;
};

// The document's corners as fractions of the frame's width and height, in box-point order.
using Corners = std::array<cv::Point2f, 4>;

class SceneTimeline final {
public:
    SceneTimeline() = default;
    explicit SceneTimeline(std::vector<SceneStep> steps) : steps_(std::move(steps)) {}

    // Empty glass, an ID card placed left of the middle, moved right, removed, the lid opened
    // and closed again: every change a presence sensor reports.
    static SceneTimeline presence();

    const std::vector<SceneStep>& steps() const { return steps_; }
    bool empty() const { return steps_.empty(); }

    // Changes the scene as the step says; Place and Move leave exactly one document.
    static void apply(const SceneStep& step, SimScene& scene);
    // Where the document of a Place or Move step lies on a frame showing the whole scene.
    static Corners truth(const SceneStep& step, const SceneSettings& settings);

private:
    std::vector<SceneStep> steps_;
};

// The largest distance between a corner of a and the nearest corner of b (fractions); the
// order in which each lists its corners does not matter.
float cornerDistance(const Corners& a, const Corners& b);

}  // namespace sim::scene
