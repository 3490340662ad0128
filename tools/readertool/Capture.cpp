// Capture, calibration and image files through the reader library and the codecs.
#include "Capture.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "access/ModelTables.h"
#include "chips/CCamMT9F002.h"
#include "chips/CCamMT9J003.h"
#include "chips/CCamMT9P031.h"
#include "chips/CCamMT9T001.h"
#include "ci/CCamReaderDevice.h"
#include "ci/CCamVideoChip.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "imaging/EncodeLimits.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/ImageTypes.h"
#include "output/OutputPlace.h"
#include "output/PendingFile.h"
#include "ri/CReaderDevice.h"
#include "text/TextConversion.h"

namespace readertool {
namespace {

// The frame's resolution is not known to the tool; files say 96 dots per inch.
constexpr int kPixelsPerMetre = 3780;

// The level (1-10) the stored settings are restored at: the middle one, which the calibration
// itself restores at; only ultraviolet and light 17 read it.
constexpr int kCalibratedLevel = 6;

// The frame's pixel rows as a bottom-up image of bytesPerPixel bytes a pixel.
RawImageContainer* bottomUpImage(const cv::Mat& rows) {
    const int bytesPerPixel = static_cast<int>(rows.elemSize());
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes make 15, which becomes 16.
    const int stride = (rows.cols * bytesPerPixel + 3) & ~3;
    RawImageContainer* image =
        imaging::CreateRawImageFromChannels(rows.channels(), 8, rows.cols, rows.rows,
                                            stride * rows.rows, kPixelsPerMetre, kPixelsPerMetre);
    if (image == nullptr)
        return nullptr;
    // The order of the rows is reversed: of 4 rows, row 0 is copied to offset 3 * stride and row 3
    // to offset 0. Only the pixel bytes are copied, not the padding.
    for (int row = 0; row < rows.rows; ++row)
        std::memcpy(image->bits + static_cast<std::size_t>(rows.rows - 1 - row) * stride,
                    rows.ptr(row), static_cast<std::size_t>(rows.cols) * bytesPerPixel);
    return image;
}

// Borrows the address of the caller's function, so it may be set only while that function is
// alive. calibrate sets it and clears it again.
struct ProgressTarget {
    const std::function<void(int)>* progress = nullptr;
};
// The reader's progress function takes no context; one run at a time in this tool.
ProgressTarget g_progress;

// Drops the report when no run is active or when the caller passed an empty function, since
// calling an empty std::function throws.
void forwardProgress(std::uint8_t percent) {
    if (g_progress.progress != nullptr && *g_progress.progress)
        (*g_progress.progress)(percent);
}

}  // namespace

// Tells whether settings are stored for this mode and light. The index the look-up needs is thrown
// away. grabFrame relies on this answer before it restores settings.
bool hasCalibration(IReaderDevice& device, int videoMode, int light) {
    std::uint8_t index = 0;
    // The older readers keep their table in the reader object, not in the chip.
    if (auto* older = dynamic_cast<ri::CReaderDevice*>(&device))
        return older->FindCalibrationRecord(videoMode, light, &index);
    // A missing chip also makes the cast give null, so a reader without a chip, or with one of
    // another class, counts as having no calibration.
    auto* chip = dynamic_cast<ci::CCamVideoChip*>(device.GetVideoChip());
    return chip != nullptr && chip->FindCalibrationRecord(videoMode, light, &index, nullptr);
}

// Lists the stored pairs in table order, without sorting them or removing repeats. A reader that
// matches neither class gives an empty list.
std::vector<std::pair<int, int>> calibratedPairs(IReaderDevice& device) {
    std::vector<std::pair<int, int>> pairs;
    if (auto* older = dynamic_cast<ri::CReaderDevice*>(&device)) {
        for (int i = 0; i < older->calibrationCount(); ++i) {
            const ri::CalibrationEntry e = older->calibrationEntry(static_cast<std::size_t>(i));
            // Erased entries still take up a position in the older table, so they are passed over
            // here.
            if (!e.erased())
                pairs.emplace_back(e.videoMode, e.lightMode);
        }
    } else if (auto* chip = dynamic_cast<ci::CCamVideoChip*>(device.GetVideoChip())) {
        for (std::uint32_t i = 0; i < chip->calibrationCount(); ++i) {
            const CalibrationEntry e = chip->calibrationEntry(i);
            pairs.emplace_back(e.videoMode, e.lightMode);
        }
    }
    return pairs;
}

// Pairs (6, 1) and (6, 39) give "mode 6 light 1, mode 6 light 39"; an empty list gives "none".
std::string pairsText(const std::vector<std::pair<int, int>>& pairs) {
    std::string text;
    for (const auto& [mode, light] : pairs)
        text += (text.empty() ? "mode " : ", mode ") + std::to_string(mode) + " light " +
                std::to_string(light);
    return text.empty() ? "none" : text;
}

std::vector<int> calibratableLights(IReaderDevice& device) {
    // Stays 0 when the reader is of neither class, which leads to an empty list.
    int installed = 0;
    if (auto* older = dynamic_cast<ri::CReaderDevice*>(&device))
        older->GetInstalledLights(&installed);
    else if (auto* camera = dynamic_cast<ci::CCamReaderDevice*>(&device))
        camera->GetInstalledLights(&installed);
    // Each installed group's own mode and the mode the live video uses for it.
    constexpr int kGroups[3][2] = {{1, 39}, {2, 27}, {3, 30}};
    std::vector<int> lights;
    // Bit n of the mask selects row n of the table. A mask of 5 takes rows 0 and 2, that is 1, 39,
    // 3 and 30, which are then sorted to 1, 3, 30, 39.
    for (int bit = 0; bit < 3; ++bit) {
        if ((installed & (1 << bit)) == 0)
            continue;
        // One at a time: g++ 12 takes a range insert into the empty vector for an overflow.
        for (int light : kGroups[bit])
            lights.push_back(light);
    }
    std::sort(lights.begin(), lights.end());
    return lights;
}

// Finds out by setting the mode, so an accepted mode stays set on the chip. A reader without a
// chip passes as well. preferred is written only when the answer is false.
bool takesVideoMode(IReaderDevice& device, int videoMode, std::string& preferred) {
    IVideoChip* chip = device.GetVideoChip();
    if (chip == nullptr || chip->SetVideoMode(videoMode) == 0)
        return true;
    std::vector<int> modes;
    // The three kinds may name the same mode, and a repeat is left out: answers 6, 6 and 2 give
    // "6, 2". A query that fails, or a mode of 0 or less, adds nothing.
    for (int kind = 0; kind < 3; ++kind) {
        int mode = -1;
        if (chip->GetPreferredVideoMode(kind, &mode) == 0 && mode > 0 &&
            std::find(modes.begin(), modes.end(), mode) == modes.end())
            modes.push_back(mode);
    }
    preferred.clear();
    for (int mode : modes)
        preferred += (preferred.empty() ? "" : ", ") + std::to_string(mode);
    return false;
}

namespace {

// Tries the chip as one sensor class, since the profile is reached through the concrete class. The
// result is empty when the chip is of another class, or when a negative videoMode marks a profile
// without such a rule.
template <typename Chip>
std::optional<OnlyLightRule> ruleOf(IVideoChip* chip, const char* name) {
    auto* sensor = dynamic_cast<Chip*>(chip);
    if (sensor == nullptr)
        return std::nullopt;
    const ci::OnlyLightRule& rule = sensor->calibration().profile().onlyLight;
    if (rule.videoMode < 0)
        return std::nullopt;
    return OnlyLightRule{name, rule.videoMode, rule.light};
}

}  // namespace

// An empty answer from one sensor class moves on to the next. A null chip fails each cast and so
// ends with no rule.
std::optional<OnlyLightRule> onlyLightRule(IReaderDevice& device) {
    IVideoChip* chip = device.GetVideoChip();
    if (auto rule = ruleOf<ci::CCamMT9T001>(chip, "MT9T001"))
        return rule;
    if (auto rule = ruleOf<ci::CCamMT9P031>(chip, "MT9P031"))
        return rule;
    if (auto rule = ruleOf<ci::CCamMT9F002>(chip, "MT9F002"))
        return rule;
    return ruleOf<ci::CCamMT9J003>(chip, "MT9J003");
}

// Uses the same look-up by extension as writeFrameAt, so a caller can refuse a path before it
// takes a frame. The file itself is not touched.
bool writableExtension(const std::string& path) {
    return imaging::FormatFromExtension(common::text::nameToWide(path).c_str()) !=
           imaging::kFormatUnknown;
}

// Returns 0 on success. Take care with the order of the outputs: the older family's function wants
// the byte count first, the other one wants it last.
int frameSize(IReaderDevice& device, int videoMode, std::int32_t* width, std::int32_t* height,
              std::int32_t* bytes) {
    // The two families size some modes differently.
    if (dynamic_cast<ri::CReaderDevice*>(&device) != nullptr)
        return ri::VideoMode2PictureSize(videoMode, bytes, width, height);
    return VideoModeToFrameSize(videoMode, width, height, bytes);
}

// Works in a fixed order: size, sensor mode, stored settings, light, frame. The first step to fail
// is named in failure with the device's code, or with -1 where the check is made here. The
// contents of frame count only when the result is true.
bool grabFrame(IReaderDevice& device, int videoMode, int light, RawFrame& frame,
               StepFailure& failure) {
    std::int32_t width = 0, height = 0, bytes = 0;
    IVideoChip* chip = device.GetVideoChip();
    ILight* lights = device.GetLight(false);
    // The buffer is sized from bytes further down, so a mode without a usable size has to stop
    // here.
    if (frameSize(device, videoMode, &width, &height, &bytes) != 0 || bytes <= 0) {
        failure = {"video mode", -1};
        return false;
    }
    if (chip == nullptr || lights == nullptr) {
        failure = {chip == nullptr ? "sensor" : "lights", -1};
        return false;
    }
    if (const int r = chip->SetVideoMode(videoMode); r != 0) {
        failure = {"video mode", r};
        return false;
    }
    // No light has no calibration of its own: the unlit frame is taken at the white light's
    // settings, so that it shows what the light adds.
    const int settingsLight = light == LM_OFF ? LM_WHITE : light;
    // The reader takes a missing pair quietly and keeps whatever the sensor had.
    if (!hasCalibration(device, videoMode, settingsLight)) {
        failure = {"settings", -1};
        return false;
    }
    if (const int r = device.RestoreSettings(videoMode, settingsLight, kCalibratedLevel, 1);
        r != 0) {
        failure = {"settings", r};
        return false;
    }
    // The light gets the value that was asked for, so an unlit frame is taken with LM_OFF even
    // though its settings came from LM_WHITE.
    if (const int r = lights->SetLight(light, 0xFF); r != 0) {
        failure = {"light", r};
        return false;
    }
    frame.width = width;
    frame.height = height;
    // The buffer is made exactly as long as the size given to GetRawFrame, whatever an earlier
    // frame left in it.
    frame.pixels.assign(static_cast<std::size_t>(bytes), 0);
    const int r = chip->GetRawFrame(frame.pixels.data(), static_cast<unsigned>(bytes));
    // Switched off before the frame's result is looked at, so that a failed grab does not leave
    // the light burning.
    lights->SetLight(LM_OFF, 0xFF);
    if (r != 0) {
        failure = {"frame", r};
        return false;
    }
    return true;
}

namespace {

// Converts the frame and saves it in the format its extension names. The encoder writes to the
// pending file's path, and commit comes only after a successful save. saved carries the cause for
// the caller where one is known.
int writeFrameAt(const RawFrame& frame, bool colour, const std::string& path,
                 tools::output::SaveOutcome& saved) {
    const int format = imaging::FormatFromExtension(common::text::nameToWide(path).c_str());
    if (format == imaging::kFormatUnknown)
        return imaging::kFormatUnknown;
    // Asked before any conversion or file work. An empty text means that the format can hold an
    // image of this size.
    saved.cause = imaging::EncodeLimitText(format, frame.width, frame.height);
    if (!saved.cause.empty())
        return saved.result = imaging::kImageBadArgument;
    // Wraps the frame's pixels without copying them, so the frame must hold at least width *
    // height bytes and outlive raw. The cast is there because the constructor takes a non-const
    // pointer; the pixels are only read.
    const cv::Mat raw(frame.height, frame.width, CV_8UC1,
                      const_cast<std::uint8_t*>(frame.pixels.data()));
    // Shares raw's data at first. For colour, cvtColor gives rows a new three-channel buffer, so
    // the caller's frame is not overwritten.
    cv::Mat rows = raw;
    if (colour) {
        // Green first on the top row, red beside it: OpenCV names the layout by its second row.
        cv::cvtColor(raw, rows, cv::COLOR_BayerGB2BGR);
    }
    // This copy belongs to the function, and each return after the null check must release it
    // first.
    RawImageContainer* image = bottomUpImage(rows);
    if (image == nullptr)
        return saved.result = imaging::kImageNoMemory;
    ResultContainer container{};
    container.type = KDPM_ResultType_RawImage;
    container.light = imaging::kDefaultLight;
    container.length = static_cast<std::int32_t>(sizeof(RawImageContainer));
    container.payload = image;
    tools::output::PendingFile pending(path);
    if (!pending.ready()) {
        imaging::ReleaseRawImage(image);
        saved.cause = pending.reason();
        return saved.result = imaging::kImageFileError;
    }
    // Kept in a variable of its own because the request holds only the pointer: a temporary string
    // would be gone before SaveImage reads it.
    const std::wstring writePath = common::text::nameToWide(pending.writePath());
    const imaging::SaveRequest save{format, 90, &container, writePath.c_str(), nullptr, nullptr};
    saved = tools::output::saveKeepingSystemError([&] { return imaging::SaveImage(&save); });
    // Released before the result is examined, so success and failure both free it.
    imaging::ReleaseRawImage(image);
    if (saved.result != imaging::kImageOk) {
        pending.abandon();
        return saved.result;
    }
    // An empty text means the commit succeeded. Any other text is the reason, kept for the caller
    // while the pending file is given up.
    saved.cause = pending.commit();
    if (!saved.cause.empty()) {
        pending.abandon();
        return saved.result = imaging::kImageFileError;
    }
    return imaging::kImageOk;
}

}  // namespace

// Collects the outcome in a local variable, so a caller that needs only the code may pass null.
int writeFrame(const RawFrame& frame, bool colour, const std::string& path,
               tools::output::SaveOutcome* outcome) {
    tools::output::SaveOutcome saved;
    const int result = writeFrameAt(frame, colour, path, saved);
    if (outcome != nullptr)
        *outcome = std::move(saved);
    return result;
}

int calibrate(IReaderDevice& device, const std::vector<int>& videoModes,
              const std::vector<int>& lights, const std::function<void(int)>& progress) {
    CalibrateParams params{};
    // At most 4 modes and 32 lights fit the request, and entries beyond that are not passed on: of
    // six modes the first four are calibrated.
    params.videoModeCount = static_cast<std::uint32_t>(std::min<std::size_t>(videoModes.size(), 4));
    for (std::uint32_t i = 0; i < params.videoModeCount; ++i)
        params.videoModes[i] = static_cast<std::uint32_t>(videoModes[i]);
    params.lightModeCount = static_cast<std::uint32_t>(std::min<std::size_t>(lights.size(), 32));
    for (std::uint32_t i = 0; i < params.lightModeCount; ++i)
        params.lightModes[i] = static_cast<std::uint32_t>(lights[i]);
    params.progress = forwardProgress;
    params.cameraCount = 1;
    // Set for the length of the call only, since it points at the caller's function. A report that
    // came after the reset would find null and be dropped.
    g_progress.progress = &progress;
    const int r = device.Calibrate(&params);
    g_progress.progress = nullptr;
    return r;
}

}  // namespace readertool
