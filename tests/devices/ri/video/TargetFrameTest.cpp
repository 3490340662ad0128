// What the older readers' image sensors show of the printed target: where it lies in a full frame
// and in a window, how the gain and the lamps change it, and a document over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <opencv2/core.hpp>

#include "ChipRig.h"
#include "legacy/SimLegacyTarget.h"
#include "scene/TargetPatterns.h"
#include "sensors/TargetAnalysis.h"

namespace ritest {
namespace {

using sim::scene::TargetPattern;

// Video mode numbers, as SetVideoMode takes them. The tests read them one byte a pixel: 1024 x 768
// in mode 3, 1280 x 1024 in 2, 256 x 64 in 11 and 416 x 64 in 14.
constexpr int kXga = 3, kSxga = 2, kWindow = 11, kWideWindow = 14;

// A test opens a rig, places a pattern in the scene, reads pixels back through the chip and
// compares them with the drawn pattern. scene_ works on the simulated video, reader and lights
// that rig_ owns, so it must go before rig_.
class TargetFrameTest : public devicetest::LoggedDeviceTest {
protected:
    void TearDown() override {
        scene_.reset();
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    // Leaves the reader ready for frames: chip initialised, data bus on, infrared lit. The calls
    // use EXPECT because gtest's ASSERT macros need a void function. Reset scene_ before opening
    // again in one test, since rig_ is replaced first.
    ChipRig& open(std::uint16_t chip, int deviceType = 2) {
        RigConfig config;
        config.video.chipId = chip;
        rig_ = std::make_unique<ChipRig>(config);
        EXPECT_EQ(rig_->initialize(), 0);
        EXPECT_EQ(rig_->chip.EnableDataBus(true, 0), 0);
        scene_ = std::make_unique<sim::legacy::SimLegacyTargetScene>(
            *rig_->video, *rig_->sim, rig_->lights.get(), deviceType);
        infrared(true);
        return *rig_;
    }
    // The lights controller's infrared LEDs.
    void infrared(bool on) {
        // Goes straight to the simulated firmware, past the transport and the chip.
        rig_->sim->firmware().exchange({0xE9, 0x05, static_cast<std::uint8_t>(on ? 0xFF : 0x00)});
    }
    // bytes must be the size of the mode's frame, as it is both the buffer's size and the length
    // asked of the chip.
    std::vector<std::uint8_t> frame(int mode, std::size_t bytes) {
        EXPECT_EQ(rig_->chip.SetVideoMode(mode), 0);
        std::vector<std::uint8_t> out(bytes, 0);
        EXPECT_EQ(rig_->chip.GetRawFrame(out.data(), static_cast<unsigned>(out.size())), 0);
        return out;
    }
    // The 256 x 64 window over XGA pixel (x, y) at a gain.
    std::vector<std::uint8_t> window(int x, int y, int gain) {
        // SetWindow takes the origin at twice the XGA coordinates but the size as it is: XGA (120,
        // 250) becomes (240, 500), still 256 x 64.
        EXPECT_EQ(rig_->chip.SetWindow(2 * x, 2 * y, 256, 64), 0);
        EXPECT_EQ(rig_->chip.SetModeOption(gain), 0);
        return frame(kWindow, 256 * 64);
    }
    // The 0.0 makes the sum a double. pixels must not be empty, or this divides zero by zero.
    static double mean(const std::vector<std::uint8_t>& pixels) {
        return std::accumulate(pixels.begin(), pixels.end(), 0.0) /
               static_cast<double>(pixels.size());
    }

    std::unique_ptr<ChipRig> rig_;
    std::unique_ptr<sim::legacy::SimLegacyTargetScene> scene_;
};

TEST_F(TargetFrameTest, XgaFrameShowsTheBarTargetWhereItWasPlaced) {
    open(0x1621);
    scene_->placeBarTarget(300, 402);
    const std::vector<std::uint8_t> xga = frame(kXga, 1024 * 768);
    const std::vector<std::uint8_t> bars = sim::scene::DrawTarget(TargetPattern::BarTarget);
    const ci::TargetOrigin at = ci::FindTemplate(xga.data(), 1024, 768, bars.data(), 256, 64);
    EXPECT_EQ(at.x, 300);
    EXPECT_EQ(at.y, 402);
    // The XGA list's gain shows the print at its own levels over the glass's ambient level.
    EXPECT_EQ(xga[static_cast<std::size_t>(402 + 30) * 1024 + 300 + 60], bars[30 * 256 + 60] + 5);
}

// The sampled offsets are the first pixel, (60, 30), (100, 40) and the last pixel (255, 63), so a
// shifted or cropped window would show at the corners. AnalyseTargetZ17 returns false over the
// bars and true where they are not seen.
TEST_F(TargetFrameTest, WindowOverTheTargetShowsTheBars) {
    open(0x1621);
    scene_->placeBarTarget(120, 250);
    const std::vector<std::uint8_t> shown = window(120, 250, 16);
    const std::vector<std::uint8_t> bars = sim::scene::DrawTarget(TargetPattern::BarTarget);
    for (const int at : {0, 30 * 256 + 60, 40 * 256 + 100, 63 * 256 + 255})
        EXPECT_EQ(shown[static_cast<std::size_t>(at)], bars[static_cast<std::size_t>(at)] + 5)
            << at;
    EXPECT_FALSE(ci::AnalyseTargetZ17(shown.data()));
    // Elsewhere the window sees bare glass.
    EXPECT_TRUE(ci::AnalyseTargetZ17(window(500, 100, 16).data()));
}

TEST_F(TargetFrameTest, DocumentOverTheTargetHidesIt) {
    open(0x1621);
    scene_->placeBarTarget(120, 250);
    scene_->coverTarget(true);
    EXPECT_TRUE(ci::AnalyseTargetZ17(window(120, 250, 16).data()));
    scene_->coverTarget(false);
    EXPECT_FALSE(ci::AnalyseTargetZ17(window(120, 250, 16).data()));
}

TEST_F(TargetFrameTest, WindowBrightnessFollowsTheGainInRegister35) {
    open(0x1621);
    scene_->placeBarTarget(120, 250);
    const double dim = mean(window(120, 250, 4));
    const double bright = mean(window(120, 250, 10));
    // The gain sits in the register's high byte. It is read after the second window, so it is 10
    // and no longer 4.
    EXPECT_EQ(rig_->video->mt9t001()->effective(0x35) >> 8, 10);
    // (8 + 10) / (8 + 4): the whole scene, ambient light included, scales with the gain.
    EXPECT_NEAR(bright / dim, 1.5, 0.01);
}

TEST_F(TargetFrameTest, WindowIsDarkWithTheLampOff) {
    open(0x1621);
    scene_->placeBarTarget(120, 250);
    infrared(false);
    const std::vector<std::uint8_t> shown = window(120, 250, 16);
    EXPECT_LT(*std::max_element(shown.begin(), shown.end()), 10);
    EXPECT_TRUE(ci::AnalyseTargetZ17(shown.data()));
}

// Each scene gets no lights object, so the port alone decides: port 0x00 must be dark although
// open switched the infrared LEDs on. Type 5 is lit by 0x20 or 0x40, type 12 by 0xC0 or 0x80.
TEST_F(TargetFrameTest, PortLampsLightTheScenesOfTypes5And12) {
    struct Case {
        int deviceType;
        std::uint8_t port;
        bool lit;
    };
    open(0x1621, 5);
    scene_.reset();
    for (const Case& c : {Case{5, 0x20, true}, Case{5, 0x40, true}, Case{5, 0x00, false},
                          Case{12, 0xC0, true}, Case{12, 0x80, true}, Case{12, 0x00, false}}) {
        scene_ = std::make_unique<sim::legacy::SimLegacyTargetScene>(*rig_->video, *rig_->sim,
                                                                     nullptr, c.deviceType);
        scene_->placeBarTarget(120, 250);
        rig_->sim->bridge().setPort(c.port);
        EXPECT_EQ(ci::AnalyseTargetZ17(window(120, 250, 16).data()), !c.lit)
            << c.deviceType << " " << int{c.port};
        // make_unique builds the new scene before the assignment destroys the old one; this reset
        // keeps two scenes from being attached to the rig at once.
        scene_.reset();
    }
}

TEST_F(TargetFrameTest, Chip96B1ShowsItsSxgaFieldUnbinned) {
    open(0x96B1, 5);
    rig_->sim->bridge().setPort(0x40);
    // SXGA pixel (x, y) is field pixel (x + 240, y + 16).
    scene_->placeTarget(TargetPattern::StripTargetB, cv::Point(240 + 500, 16 + 300), 1);
    // The gain is set before frame selects the mode and still holds for the frame read.
    ASSERT_EQ(rig_->chip.SetModeOption(16), 0);
    const std::vector<std::uint8_t> sxga = frame(kSxga, 1280 * 1024);
    EXPECT_EQ(rig_->video->frames().readSizes().back(), 1310720u);
    const std::vector<std::uint8_t> strips = sim::scene::DrawTarget(TargetPattern::StripTargetB);
    const ci::TargetOrigin at = ci::FindTemplate(sxga.data(), 1280, 1024, strips.data(), 256, 32);
    EXPECT_EQ(at.x, 500);
    EXPECT_EQ(at.y, 300);
}

// The target at field x 704 lies 80 columns into a window that starts at 624. Bar pixel (60, 30)
// is therefore wide pixel (140, 30), at 30 * 416 + 140 = 12620.
TEST_F(TargetFrameTest, Chip96B1WideWindowIs416By64) {
    open(0x96B1);
    // The wide window's list starts it at field (624, 144).
    scene_->placeTarget(TargetPattern::BarTarget, cv::Point(624 + 80, 144), 1);
    ASSERT_EQ(rig_->chip.SetModeOption(16), 0);
    const std::vector<std::uint8_t> wide = frame(kWideWindow, 416 * 64);
    const sim::legacy::SimLegacyGeometry g = rig_->video->sensor().geometry();
    EXPECT_EQ(g.width, 416);
    EXPECT_EQ(g.height, 64);
    const std::vector<std::uint8_t> bars = sim::scene::DrawTarget(TargetPattern::BarTarget);
    EXPECT_EQ(wide[30 * 416 + 80 + 60], bars[30 * 256 + 60] + 5);
    EXPECT_EQ(rig_->video->sensor().gainCode(), 16);
}

// The placement and the expected origin are those of the 0x1621 test, so both chips must show the
// target at the same XGA pixel.
TEST_F(TargetFrameTest, EightBitChipXgaBinsTheFieldByTwo) {
    open(0x5621);
    scene_->placeBarTarget(300, 402);
    const std::vector<std::uint8_t> xga = frame(kXga, 1024 * 768);
    const std::vector<std::uint8_t> bars = sim::scene::DrawTarget(TargetPattern::BarTarget);
    const ci::TargetOrigin at = ci::FindTemplate(xga.data(), 1024, 768, bars.data(), 256, 64);
    EXPECT_EQ(at.x, 300);
    EXPECT_EQ(at.y, 402);
}

}  // namespace
}  // namespace ritest
