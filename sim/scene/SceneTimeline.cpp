/*
 * Turns the steps of a scripted scene into changes of a SimScene and into the document corners to
 * expect from them. A step's position is a fraction of the frame; both drawing and expected
 * corners take it through the same conversion to pixels, so they rest on the same geometry. The
 * expected corners go back to fractions of the frame, and a distance function tells how far two
 * such sets lie apart.
 */
#include "scene/SceneTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim::scene {
namespace {

PlacedDocument placed(const SceneStep& step, const SceneSettings& settings) {
    PlacedDocument doc;
    doc.size = step.size;
    // In a frame 1000 pixels wide, x = 0.42 puts the centre at pixel 420.
    doc.centre = {step.x * static_cast<float>(settings.frameSize.width),
                  step.y * static_cast<float>(settings.frameSize.height)};
    doc.angle = step.angle;
    return doc;
}

// Drops the fraction just as SimScene::scale() does; if the two differed, the expected corners
// would drift from the drawn ones.
int pixelsPerMetre(const SceneSettings& settings) {
    return static_cast<int>(static_cast<float>(settings.frameSize.width) /
                            static_cast<float>(settings.kResolution));
}

}  // namespace

const char* sceneEventName(SceneEvent event) {
    switch (event) {
        case SceneEvent::Empty:
            return "glass empty";
        case SceneEvent::Place:
            return "document placed";
        case SceneEvent::Move:
            return "document moved";
        case SceneEvent::Remove:
            return "document removed";
        case SceneEvent::Open:
            return "reader opened";
        case SceneEvent::Close:
            return "reader closed";
    }
    return "?";
}

SceneTimeline SceneTimeline::presence() {
    return SceneTimeline({
        {0, SceneEvent::Empty},
        {3000, SceneEvent::Place, 0.42f, 0.48f, 4.0f},
        {8000, SceneEvent::Move, 0.58f, 0.53f, -6.0f},
        {13000, SceneEvent::Remove},
        {17000, SceneEvent::Open},
        {21000, SceneEvent::Close},
    });
}

void SceneTimeline::apply(const SceneStep& step, SimScene& scene) {
    switch (step.event) {
        case SceneEvent::Empty:
        case SceneEvent::Remove:
            scene.clearDocuments();
            break;
        case SceneEvent::Place:
        case SceneEvent::Move:
            // A move is a fresh placement: without clearing first, the document would also stay at
            // its old position.
            scene.clearDocuments();
            scene.addDocument(placed(step, scene.settings()));
            break;
        case SceneEvent::Open:
            scene.settings().ambientOffset = kRoomLight;
            break;
        case SceneEvent::Close:
            scene.settings().ambientOffset = 0.0f;
            break;
    }
}

Corners SceneTimeline::truth(const SceneStep& step, const SceneSettings& settings) {
    Corners corners = documentCorners(placed(step, settings), pixelsPerMetre(settings));
    for (cv::Point2f& c : corners) {
        c.x /= static_cast<float>(settings.frameSize.width);
        c.y /= static_cast<float>(settings.frameSize.height);
    }
    return corners;
}

// For each corner of a, takes the nearest corner of b and returns the worst of these distances.
// The order of the corners does not matter, but swapping a and b can change the result.
float cornerDistance(const Corners& a, const Corners& b) {
    float worst = 0.0f;
    for (const cv::Point2f& p : a) {
        float nearest = std::numeric_limits<float>::max();
        for (const cv::Point2f& q : b)
            nearest = std::min(nearest, std::hypot(p.x - q.x, p.y - q.y));
        worst = std::max(worst, nearest);
    }
    return worst;
}

}  // namespace sim::scene
