// Sensor frames of documents on the reader's glass: the scene drawn under the lit groups.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "camreader/SimFrameOutput.h"
#include "scene/SimScene.h"

namespace sim::camscene {

// The scene's grey frame is the sensor's whole pixel array: give the scene settings the array
// size. White and "others" groups count as white light. Thread-safe: the sensor renders under
// its lock, tests change the scene through withScene.
class SimSceneRenderer final : public camreader::SimFrameRenderer {
public:
    explicit SimSceneRenderer(const scene::SceneSettings& settings);

    void render(const camreader::SimFrameRequest& request, std::uint8_t* out) override;
    // Runs change on the scene under the renderer's lock (documents, levels, noise).
    void withScene(const std::function<void(scene::SimScene&)>& change);

private:
    std::mutex mutex_;  // guards scene_
    scene::SimScene scene_;
};

}  // namespace sim::camscene
