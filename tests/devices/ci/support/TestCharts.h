// Scenes for the sensor models' frames that the calibration and focus tests share.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camreader/SimFrameOutput.h"

namespace citest {

// A checkerboard of 4-pixel squares around a grey whose contrast falls by `fall` levels a lens
// step away from focus: `contrast` levels at focus (14 by default), none `contrast / fall` steps
// away. The grey is dim by default; a printed chart is lighter (80-128), often of more contrast.
class FocusChart final : public sim::camreader::SimFrameRenderer {
public:
    explicit FocusChart(float grey = 24.0f, float fall = 1.5f, float contrast = 14.0f)
        : grey_(grey), fall_(fall), contrast_(contrast) {}
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        const float contrast = std::max(0.0f, contrast_ - fall_ * request.defocus);
        const auto light = static_cast<std::uint8_t>(std::lround(grey_ + contrast));
        const auto dark = static_cast<std::uint8_t>(std::lround(grey_ - contrast));
        // Two kinds of row, by the square row's parity: each drawn once, then copied.
        const auto width = static_cast<std::size_t>(request.width);
        std::vector<std::uint8_t> rows[2] = {std::vector<std::uint8_t>(width),
                                             std::vector<std::uint8_t>(width)};
        for (std::size_t x = 0; x < width; ++x) {
            rows[0][x] = ((x / 4) & 1) != 0 ? light : dark;
            rows[1][x] = ((x / 4) & 1) != 0 ? dark : light;
        }
        for (int y = 0; y < request.height; ++y)
            std::memcpy(out + static_cast<std::size_t>(y) * width, rows[(y / 4) & 1].data(), width);
    }

private:
    const float grey_;
    const float fall_;
    const float contrast_;
};

// A card that looks the same whatever the exposure: per thousand pixels, `highlights` at 255 and
// the rest at `level`, so every frame measures alike.
class PatternCard final : public sim::camreader::SimFrameRenderer {
public:
    PatternCard(std::uint8_t level, int highlights) : level_(level), highlights_(highlights) {}
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        const std::size_t n = static_cast<std::size_t>(request.width) * request.height;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<int>(i % 1000) < highlights_ ? 255 : level_;
    }

private:
    const std::uint8_t level_;
    const int highlights_;
};

}  // namespace citest
