// Synthetic test images for the WSQ codec tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace imaging::wsq::testing {

// Concentric ridges (period about 9 px) inside an oval print area, white blank margins.
inline std::vector<std::uint8_t> fingerprintImage(int width, int height) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height, 255);
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 4.0);
    const double cx = width * 0.5;
    const double cy = height * 0.45;
    const double rx = width * 0.36;
    const double ry = height * 0.42;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx = (x - cx) / rx;
            const double dy = (y - cy) / ry;
            if (dx * dx + dy * dy > 1.0)
                continue;
            const double r = std::hypot(x - cx, (y - cy) * 0.8);
            const double v = 140.0 + 90.0 * std::sin(2.0 * M_PI * r / 9.0) + noise(rng);
            image[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return image;
}

// Texture over the whole frame: crossing gratings of several periods plus noise.
inline std::vector<std::uint8_t> texturedImage(int width, int height) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 12.0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double v = 128.0 + 40.0 * std::sin(x * 0.31 + y * 0.17) +
                             30.0 * std::sin(x * 0.05 - y * 0.23) +
                             20.0 * std::cos(std::hypot(x - 100.0, y - 80.0) * 0.7) + noise(rng);
            image[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return image;
}

}  // namespace imaging::wsq::testing
