// What the parallel-bus sensor drivers' tests share: a sensor driver with its model over a
// simulated reader (frame sizes, captures into a marked buffer, the model's writes picked by
// register, the frame counters) and a grey card for the calibration runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ComponentFixture.h"
#include "access/ModelTables.h"
#include "camreader/SimFrameSource.h"
#include "camreader/SimSensorBase.h"
#include "ci/IVideoChip.h"

namespace citest {

// A card of spread greys (reflectance 0.25-1, fixed pattern per 2 x 2 cell) under the sensor's
// exposure and gains, with a sensitivity per colour site in the frame's site order.
class SpreadRenderer final : public sim::camreader::SimFrameRenderer {
public:
    SpreadRenderer(float level, std::array<float, 4> sensitivity)
        : level_(level), sensitivity_(sensitivity) {}
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        for (int row = 0; row < request.height; ++row) {
            for (int col = 0; col < request.width; ++col) {
                const int cell = (row / 2) * 13 + (col / 2) * 7;
                const float reflectance = 0.25f + 0.75f * static_cast<float>(cell % 97) / 96.0f;
                const int site = (row & 1) * 2 + (col & 1);
                const float v = level_ * reflectance * request.siteScale[site] * sensitivity_[site];
                out[static_cast<std::size_t>(row) * request.width + col] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }

private:
    const float level_;
    const std::array<float, 4> sensitivity_;
};

// The driver (chip_) and its sensor model (sensor_), which the fixture's own start() sets up.
template <typename Chip, typename Sensor>
class SensorDriverFixture : public ComponentFixture {
protected:
    FakeReader& reader() { return *reader_; }
    sim::camreader::SimFrameSource& frames() { return reader_->sim().frames(); }
    static std::size_t frameBytes(int mode) {
        std::int32_t width = 0, height = 0, bytes = 0;
        EXPECT_EQ(VideoModeToFrameSize(mode, &width, &height, &bytes), 0);
        return static_cast<std::size_t>(bytes);
    }
    // Into a buffer marked 0xAB, so that what the driver leaves is seen.
    int capture(std::size_t bytes) {
        buffer_.assign(bytes, 0xAB);
        return chip_.GetRawFrame(buffer_.data(), static_cast<unsigned>(bytes));
    }
    bool zeroed() const {
        return std::all_of(buffer_.begin(), buffer_.end(), [](auto b) { return b == 0; });
    }
    std::vector<sim::camreader::SimRegisterWrite> writesTo(
        std::initializer_list<std::uint16_t> regs) const {
        std::vector<sim::camreader::SimRegisterWrite> picked;
        for (const auto& w : sensor_->writes()) {
            if (std::find(regs.begin(), regs.end(), w.reg) != regs.end())
                picked.push_back(w);
        }
        return picked;
    }
    FrameInfo info() {
        FrameInfo out{};
        EXPECT_EQ(chip_.GetFrameInfo(&out), 0);
        return out;
    }

    std::shared_ptr<Sensor> sensor_;
    Chip chip_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace citest
