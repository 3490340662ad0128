// The older type 12 readers' glass target in their strip frames.
#include "legacy/SimLegacyGlassTarget.h"

#include <cstring>

#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyReader.h"
#include "legacy/SimLegacyVideo.h"

namespace sim::legacy {
namespace {

// Draws a glass target scene for frames of exactly kWidth by kHeight and passes other sizes to
// another renderer. Tests move or cover the target and set noise through the setters, which share
// a mutex with render. showGlassTarget connects it all to a video and takes the lighting from the
// reader's bridge port.
constexpr int kDeviceType = 12;

scene::SceneSettings stripScene() {
    scene::SceneSettings settings;
    settings.frameSize = {SimLegacyGlassTarget::kWidth, SimLegacyGlassTarget::kHeight};
    return settings;
}

}  // namespace

// The target is placed at once because placeTarget and setDocument use scene_.target() without a
// check.
SimLegacyGlassTarget::SimLegacyGlassTarget(std::shared_ptr<camreader::SimFrameRenderer> others)
    : scene_(stripScene()), others_(std::move(others)) {
    scene_.placeTarget({scene::TargetPattern::GlassTargetOld, {0, 0}, false, 1});
}

void SimLegacyGlassTarget::placeTarget(int x, int y) {
    std::lock_guard lock(mutex_);
    scene_.target()->origin = {x, y};
}

void SimLegacyGlassTarget::setDocument(bool present) {
    std::lock_guard lock(mutex_);
    scene_.target()->covered = present;
}

void SimLegacyGlassTarget::setNoise(float sigma) {
    std::lock_guard lock(mutex_);
    scene_.settings().noiseSigma = sigma;
}

void SimLegacyGlassTarget::render(const camreader::SimFrameRequest& request, std::uint8_t* out) {
    // Both sizes must match. Other frames go to the renderer given at construction, or to a flat
    // one when that is null.
    if (request.width != kWidth || request.height != kHeight) {
        if (others_ != nullptr) {
            others_->render(request, out);
        } else {
            camreader::SimFlatRenderer flat;
            flat.render(request, out);
        }
        return;
    }
    scene::Light light = scene::Light::Off;
    // Infrared wins when several groups are lit, since a frame is drawn with one light.
    if (request.lit.infrared)
        light = scene::Light::Infrared;
    else if (request.lit.white || request.lit.others)
        light = scene::Light::White;
    std::lock_guard lock(mutex_);
    const cv::Mat frame = scene_.render(light);
    // The caller's buffer must hold kWidth * kHeight bytes, one for each pixel.
    std::memcpy(out, frame.data, static_cast<std::size_t>(kWidth) * kHeight);
}

std::shared_ptr<SimLegacyGlassTarget> showGlassTarget(
    SimLegacyReader& reader, SimLegacyVideo& video,
    std::shared_ptr<camreader::SimFrameRenderer> others) {
    // The video and the caller share the target, so the caller can go on changing the scene while
    // frames are drawn.
    auto target = std::make_shared<SimLegacyGlassTarget>(std::move(others));
    video.frames().setRenderer(target);
    // The engine asks under its lock; the port is the bridge's, which never calls back.
    video.frames().setLights(
        [&reader] { return simLegacyLitGroups(nullptr, reader, kDeviceType); });
    return target;
}

}  // namespace sim::legacy
