// The document scene as the older readers' MT9T001 sees it.
#include "legacy/SimLegacyScene.h"

#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyReader.h"
#include "legacy/SimLegacyVideo.h"

namespace sim::legacy {

// Renders the document scene through the MT9T001 model's current registers. simShowScene()
// installs the renderer and a lights callback in the video's frame engine, which then asks for
// frames through render(); renderNow() draws one directly, at the sensor's own size. Both start
// from sensorFrame(), so window, exposure and gains come from the model in either case.
SimLegacyLiveRenderer::SimLegacyLiveRenderer(const camreader::SimMt9t001& model,
                                               const scene::SceneSettings& settings,
                                               double referenceSeconds)
    : model_(model),
      scale_(
          static_cast<float>(camreader::SimMt9t001::kReferenceExposureSeconds / referenceSeconds)),
      scene_(settings) {}

camreader::SimFrameRequest SimLegacyLiveRenderer::sensorFrame() const {
    camreader::SimFrameRequest frame = model_.frameRequest();
    for (float& site : frame.siteScale)
        site *= scale_;
    return frame;
}

void SimLegacyLiveRenderer::render(const camreader::SimFrameRequest& request, std::uint8_t* out) {
    // The frame engine knows only the output size; the window, exposure and gains are the
    // sensor's.
    camreader::SimFrameRequest frame = sensorFrame();
    frame.width = request.width;
    frame.height = request.height;
    frame.lit = request.lit;
    scene_.render(frame, out);
}

void SimLegacyLiveRenderer::withScene(const std::function<void(scene::SimScene&)>& change) {
    scene_.withScene(change);
}

void SimLegacyLiveRenderer::renderNow(const camreader::SimLitGroups& lit, std::uint8_t* out) {
    camreader::SimFrameRequest frame = sensorFrame();
    frame.lit = lit;
    scene_.render(frame, out);
}

scene::SceneSettings simLegacySceneSettings() {
    scene::SceneSettings settings;
    settings.frameSize =
        cv::Size(camreader::SimMt9t001::kArrayWidth, camreader::SimMt9t001::kArrayHeight);
    settings.kResolution = 0.13;
    return settings;
}

// Returns null and installs nothing when the video was built with another sensor.
std::shared_ptr<SimLegacyLiveRenderer> simShowScene(SimLegacyVideo& video, SimLegacyReader& reader,
                                                     const SimLegacyLights* lights, int deviceType,
                                                     const scene::SceneSettings& settings) {
    if (video.mt9t001() == nullptr)
        return nullptr;
    auto renderer = std::make_shared<SimLegacyLiveRenderer>(*video.mt9t001(), settings);
    video.frames().setRenderer(renderer);
    // The callback keeps the lights pointer and a reference to the reader, so both must outlive
    // its use by the frame engine.
    video.frames().setLights(
        [lights, &reader, deviceType] { return simLegacyLitGroups(lights, reader, deviceType); });
    return renderer;
}

}  // namespace sim::legacy
