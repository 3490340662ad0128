// Frames from a started reader and their image files: what grab, calibrate and the demo share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class IReaderDevice;

namespace tools::output {
struct SaveOutcome;
}

namespace readertool {

// One raw frame, one byte per pixel in the sensor's colour-filter layout.
struct RawFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // top row first
};

// What failed on the way and with which result, for the user.
struct StepFailure {
    std::string step;
    int result = 0;
};

// The full capture sequence: video mode, the stored settings of (videoMode, light), the light
// on, one frame, the lights off again (also after a failed frame). Light 0 (none) takes the
// white light's settings. False with failure filled when a step fails; a reader holding no
// settings for the pair fails at "settings".
bool grabFrame(IReaderDevice& device, int videoMode, int light, RawFrame& frame,
               StepFailure& failure);

// Whether the reader's stored calibration holds the pair.
bool hasCalibration(IReaderDevice& device, int videoMode, int light);

// The (video mode, light) pairs the reader's stored calibration holds, in table order.
std::vector<std::pair<int, int>> calibratedPairs(IReaderDevice& device);

// The pairs as "mode 1 light 1, mode 1 light 2", or "none".
std::string pairsText(const std::vector<std::pair<int, int>>& pairs);

// The light modes a calibration can use on this reader: those of the light groups its
// installed-lights record names (white 1 and 39, infrared 2 and 27, ultraviolet 3 and 30).
std::vector<int> calibratableLights(IReaderDevice& device);

// Whether the reader's sensor takes the video mode (switching to it); when not, the modes the
// sensor prefers, as a hint, in text.
bool takesVideoMode(IReaderDevice& device, int videoMode, std::string& preferred);

// A sensor whose calibration measures one video mode (its live video's) under one light only,
// and passes over that mode's other lights without measuring them.
struct OnlyLightRule {
    std::string sensor;  // the sensor's name, for the user
    int videoMode = 0;
    int light = 0;
};
// The reader's sensor's rule; nothing for a sensor without one.
std::optional<OnlyLightRule> onlyLightRule(IReaderDevice& device);

// Whether the path's extension names a format the image codecs write.
bool writableExtension(const std::string& path);

// Width, height and bytes of one frame of the video mode as the reader's family sizes it; 0, or
// non-zero for a mode without a size.
int frameSize(IReaderDevice& device, int videoMode, std::int32_t* width, std::int32_t* height,
              std::int32_t* bytes);

// Writes the frame through the image codecs, in the format the path's extension names: grey as
// captured, or in colour after demosaicing. Returns the codecs' result (0 success); an unknown
// extension gives 255. A failed write's system error and the libraries' lines go to outcome.
int writeFrame(const RawFrame& frame, bool colour, const std::string& path,
               tools::output::SaveOutcome* outcome = nullptr);

// A calibration run of every video mode with every light on camera 1; progress is called with
// each percentage the reader reports. Returns the reader's result.
int calibrate(IReaderDevice& device, const std::vector<int>& videoModes,
              const std::vector<int>& lights, const std::function<void(int)>& progress);

}  // namespace readertool
