// Live video of the document scene on an older reader with the MT9T001: each frame shows the
// scene through the sensor's current window, as bright as its exposure (register 9) and gains
// make it, under the lights the reader has switched on.
#pragma once

#include <functional>
#include <memory>

#include "camreader/SimFrameOutput.h"
#include "camreader/SimMt9t001.h"
#include "camscene/SimSceneRenderer.h"
#include "scene/SimScene.h"

namespace sim::legacy {

class SimLegacyLights;
class SimLegacyReader;
class SimLegacyVideo;

// The scene's grey frame is the sensor's whole pixel array (2048 x 1536). The scene shows its
// reference levels at referenceSeconds of exposure and unit gain: the older readers' live video
// runs at about 40 ms. The model must outlive every render. Thread-safe.
class SimLegacyLiveRenderer final : public camreader::SimFrameRenderer {
public:
    static constexpr double kLiveVideoReferenceSeconds = 0.04;

    SimLegacyLiveRenderer(const camreader::SimMt9t001& model, const scene::SceneSettings& settings,
                           double referenceSeconds = kLiveVideoReferenceSeconds);

    void render(const camreader::SimFrameRequest& request, std::uint8_t* out) override;
    // Runs change on the scene under the renderer's lock.
    void withScene(const std::function<void(scene::SimScene&)>& change);
    // The frame the sensor would put out now under lit, without a read of the pipe.
    void renderNow(const camreader::SimLitGroups& lit, std::uint8_t* out);

private:
    camreader::SimFrameRequest sensorFrame() const;

    const camreader::SimMt9t001& model_;
    const float scale_;
    camscene::SimSceneRenderer scene_;
};

// Scene settings for the MT9T001's array: the glass of the older readers, about 0.13 m across.
scene::SceneSettings simLegacySceneSettings();

// Puts the scene on the reader's frames, lit as the reader's lights controller (or its port
// lamps on device types 5 and 12) say. video must carry the MT9T001; returns the renderer,
// through which tests move documents. The video and the lights must outlive the frames.
std::shared_ptr<SimLegacyLiveRenderer> simShowScene(
    SimLegacyVideo& video, SimLegacyReader& reader, const SimLegacyLights* lights, int deviceType,
    const scene::SceneSettings& settings = simLegacySceneSettings());

}  // namespace sim::legacy
