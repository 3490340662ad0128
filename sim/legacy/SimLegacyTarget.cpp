// The older readers' target scene.
#include "legacy/SimLegacyTarget.h"

#include <algorithm>

#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyReader.h"
#include "legacy/SimLegacyVideo.h"

namespace sim::legacy {
namespace {

// Renders a target scene for the older readers, with brightness set by the sensor's gain code.
// SimLegacyTargetScene installs the renderer and a lights callback in the video's frame engine,
// and its placing and covering methods edit the scene through withScene(). One mutex covers the
// scene, the gain response and the last gain code, so an edit cannot fall in the middle of a
// rendered frame.
scene::SceneSettings legacySettings() {
    scene::SceneSettings settings;
    settings.frameSize = cv::Size(kLegacyFieldWidth, kLegacyFieldHeight);
    // The window sensors judge plain grey levels: every pixel answers every light alike.
    for (scene::ChannelResponse& response : settings.response)
        response = {1.0f, 1.0f, 1.0f};
    return settings;
}

}  // namespace

// Linear in the code: 0 gives a third, 16 gives 1.0 and 40 gives 2.0. A negative code counts as
// neutral brightness.
float simLegacyBrightness(int gainCode) {
    if (gainCode < 0)
        return 1.0f;
    return (8.0f + static_cast<float>(gainCode)) / 24.0f;
}

SimLegacySceneRenderer::SimLegacySceneRenderer(std::shared_ptr<const SimLegacySensor> sensor)
    : sensor_(std::move(sensor)), scene_(legacySettings()) {}

// A response set through setGainResponse() replaces the default curve; it is called with mutex_
// held, as are the changes passed to withScene().
void SimLegacySceneRenderer::render(const camreader::SimFrameRequest& request, std::uint8_t* out) {
    const int code = sensor_->gainCode();
    std::lock_guard lock(mutex_);
    lastGain_ = code;
    const float brightness = response_ ? response_(code) : simLegacyBrightness(code);
    scene::Lighting lighting;
    // The scene has no separate channel for the other lights, so they count as white.
    lighting.white = request.lit.white || request.lit.others;
    lighting.infrared = request.lit.infrared;
    lighting.ultraviolet = request.lit.ultraviolet;
    scene::BayerRequest bayer;
    bayer.size = cv::Size(request.width, request.height);
    bayer.view = cv::Rect2f(request.viewX, request.viewY, request.viewWidth, request.viewHeight);
    // The same factor on all four Bayer sites changes brightness without tinting the picture.
    bayer.siteScale = {brightness, brightness, brightness, brightness};
    scene_.renderBayer(lighting, bayer, out);
}

void SimLegacySceneRenderer::withScene(const std::function<void(scene::SimScene&)>& change) {
    std::lock_guard lock(mutex_);
    change(scene_);
}

void SimLegacySceneRenderer::setGainResponse(std::function<float(int)> response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
}

int SimLegacySceneRenderer::lastGainCode() const {
    std::lock_guard lock(mutex_);
    return lastGain_;
}

// The lights callback keeps the controller pointer and a reference to the reader, so both must
// outlive this scene.
SimLegacyTargetScene::SimLegacyTargetScene(SimLegacyVideo& video, SimLegacyReader& reader,
                                           const SimLegacyLights* controller, int deviceType)
    : video_(video), renderer_(std::make_shared<SimLegacySceneRenderer>(video.sensorPtr())) {
    video_.frames().setRenderer(renderer_);
    video_.frames().setLights([controller, &reader, deviceType] {
        camreader::SimLitGroups lit = simLegacyLitGroups(controller, reader, deviceType);
        // A type 5 reader's window lamp (0x40, also its lights' off value) shines on the
        // target alone, so it lights this scene but not the glass of a live-video one.
        if (deviceType == 5 && (reader.bridge().port() & 0x40) != 0)
            lit.infrared = true;
        return lit;
    });
}

// Takes the callback out of the frame engine, so that a later frame cannot reach the reader or the
// controller through it. The video must still exist here.
SimLegacyTargetScene::~SimLegacyTargetScene() {
    video_.frames().setLights(nullptr);
    video_.frames().setRenderer(nullptr);
}

// Position and scale are both doubled: (100, 50) puts the target's origin at (200, 100) with scale
// 2.
void SimLegacyTargetScene::placeBarTarget(int x, int y) {
    placeTarget(scene::TargetPattern::BarTarget, cv::Point(2 * x, 2 * y), 2);
}

void SimLegacyTargetScene::placeTarget(scene::TargetPattern pattern, cv::Point origin, int scale) {
    renderer_->withScene([&](scene::SimScene& s) {
        scene::PlacedTarget target;
        target.pattern = pattern;
        target.origin = origin;
        target.scale = scale;
        s.placeTarget(target);
    });
}

void SimLegacyTargetScene::removeTarget() {
    renderer_->withScene([](scene::SimScene& s) { s.removeTarget(); });
}

// Old documents go first, so covering twice leaves one document and covered = false leaves none.
// Without a target there is nothing to cover.
void SimLegacyTargetScene::coverTarget(bool covered) {
    renderer_->withScene([covered](scene::SimScene& s) {
        s.clearDocuments();
        if (!covered || !s.target())
            return;
        const scene::PlacedTarget& target = *s.target();
        const scene::PatternSize size = scene::SizeOf(target.pattern);
        const int scale = std::max(1, target.scale);
        scene::PlacedDocument doc;
        doc.size = scene::kId1;
        // The document is centred on the target: an origin x of 300 and a pattern 100 wide at
        // scale 2 give 400. A scale below 1 counts as 1.
        doc.centre = cv::Point2f(static_cast<float>(target.origin.x + size.width * scale / 2),
                                 static_cast<float>(target.origin.y + size.height * scale / 2));
        s.addDocument(doc);
    });
}

}  // namespace sim::legacy
