/*
 * Translates a sensor's frame request into the scene's lighting and Bayer request and draws into
 * the caller's buffer, with one mutex serialising drawing and scene changes.
 */
#include "camscene/SimSceneRenderer.h"

namespace sim::camscene {

SimSceneRenderer::SimSceneRenderer(const scene::SceneSettings& settings) : scene_(settings) {}

void SimSceneRenderer::render(const camreader::SimFrameRequest& request, std::uint8_t* out) {
    scene::Lighting lighting;
    lighting.white = request.lit.white || request.lit.others;
    lighting.infrared = request.lit.infrared;
    lighting.ultraviolet = request.lit.ultraviolet;
    scene::BayerRequest bayer;
    bayer.size = cv::Size(request.width, request.height);
    // The cast below carries the number over unchanged, so both enums must number their orders
    // alike.
    static_assert(static_cast<int>(camreader::SimBayerOrder::BGGR) ==
                  static_cast<int>(scene::BayerOrder::BGGR));
    bayer.order = static_cast<scene::BayerOrder>(request.order);
    bayer.view = cv::Rect2f(request.viewX, request.viewY, request.viewWidth, request.viewHeight);
    bayer.siteScale = request.siteScale;
    std::lock_guard lock(mutex_);
    scene_.renderBayer(lighting, bayer, out);
}

void SimSceneRenderer::withScene(const std::function<void(scene::SimScene&)>& change) {
    // The mutex is not recursive, so change must not call render() or withScene() on this
    // renderer.
    std::lock_guard lock(mutex_);
    change(scene_);
}

}  // namespace sim::camscene
