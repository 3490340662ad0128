// The scene in front of an older reader's image sensor: the printed target its presence sensors
// look for, documents that may cover it, and the lamps that light it, drawn in whatever frame or
// window the sensor's registers program and as bright as the sensor's gain makes it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "camreader/SimFrameOutput.h"
#include "scene/SimScene.h"

namespace sim::legacy {

class SimLegacyLights;
class SimLegacyReader;
class SimLegacySensor;
class SimLegacyVideo;

// The sensors' field: what chip 0x1621's pixel array sees, and what the 8-bit chips' XGA frames
// bin by two. An XGA frame pixel (x, y) shows field pixel (2x, 2y).
inline constexpr int kLegacyFieldWidth = 2048;
inline constexpr int kLegacyFieldHeight = 1536;

// How bright the scene comes out at a gain code (the high byte of register 0x35 on chip 0x1621,
// register 0x00 on the 8-bit chips): (8 + code) / 24, so that code 16, which chip 0x1621's XGA
// list sets, shows the target's print at its template levels.
float simLegacyBrightness(int gainCode);

// Draws the scene for one sensor. Frames show the scene under the lit groups that the frame
// engine passes, scaled by the brightness of the sensor's gain code at the time of the frame.
// Thread-safe: the engine renders under its lock, tests change the scene through withScene.
class SimLegacySceneRenderer final : public camreader::SimFrameRenderer {
public:
    explicit SimLegacySceneRenderer(std::shared_ptr<const SimLegacySensor> sensor);

    void render(const camreader::SimFrameRequest& request, std::uint8_t* out) override;
    void withScene(const std::function<void(scene::SimScene&)>& change);
    // Replaces simLegacyBrightness (null: back to it).
    void setGainResponse(std::function<float(int gainCode)> response);
    // The gain code of the last frame drawn; -1 before the first.
    int lastGainCode() const;

private:
    const std::shared_ptr<const SimLegacySensor> sensor_;
    mutable std::mutex mutex_;  // guards the members below
    scene::SimScene scene_;
    std::function<float(int)> response_;
    int lastGain_ = -1;
};

// Installs a scene on a reader's video: its renderer, and the reader's lamps as the lights
// (the lights controller's on device type 2, the port lamps on types 5 and 12; see
// simLegacyLitGroups). Gives the video back its flat card when destroyed. The video, the reader
// and the controller must outlive it.
class SimLegacyTargetScene final {
public:
    SimLegacyTargetScene(SimLegacyVideo& video, SimLegacyReader& reader,
                         const SimLegacyLights* controller, int deviceType);
    ~SimLegacyTargetScene();
    SimLegacyTargetScene(const SimLegacyTargetScene&) = delete;
    SimLegacyTargetScene& operator=(const SimLegacyTargetScene&) = delete;

    // The bar target with its top-left corner at XGA frame pixel (x, y): field (2x, 2y), each
    // template pixel covering 2 x 2 field pixels, so that the XGA frame shows the template.
    void placeBarTarget(int x, int y);
    // Any target at field pixel origin, each template pixel covering scale x scale of them.
    void placeTarget(scene::TargetPattern pattern, cv::Point origin, int scale);
    void removeTarget();
    // Lays a document of the ID-1 format over the target (true) or takes every document away.
    void coverTarget(bool covered);
    SimLegacySceneRenderer& renderer() { return *renderer_; }

private:
    SimLegacyVideo& video_;
    std::shared_ptr<SimLegacySceneRenderer> renderer_;
};

}  // namespace sim::legacy
