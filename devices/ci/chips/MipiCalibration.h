// The exposure and colour calibration of the MIPI sensors, written once: the frame analysis,
// the brightness and colour-gain searches, and the calibration and restore procedures, driven
// by a policy record per sensor driver.
#pragma once

#include <cstdint>
#include <mutex>

#include "chips/CalibrationProfile.h"
#include "ci/CalibrationRecord.h"

namespace ci {

class CCamVideoChip;

// What the procedures ask of the sensor driver. Each operation takes the device lock itself.
class MipiCalibrationSensor {
public:
    virtual int setCalibrationExposure(int exposure) = 0;  // 100 us units
    virtual int setCalibrationGain(std::uint16_t gainCode, std::uint16_t blue, std::uint16_t red,
                                   std::uint16_t greenBlue, std::uint16_t greenRed) = 0;
    virtual int captureFrame(void* buffer, unsigned byteCount) = 0;
    virtual int currentVideoMode() = 0;
    virtual int changeVideoMode(int videoMode) = 0;
    virtual int calibrationDeviceType() const = 0;
    // The next capture discards the frames taken with the old settings.
    virtual void skipNextFrame() = 0;
    // The longest exposure (100 us units) the sensor integrates as asked and whose frames the
    // driver still waits for, at every line timing its recovery may choose. What a calibration
    // measures, derives or copies and what a restore programs stay within it.
    virtual int exposureCeiling() { return 0xFFFF; }
    // The longest exposure a restore keeps as the pair's own: the ceiling, unless the driver
    // itself bounds an exposure by the mode it programs, when it programs it.
    virtual int restoreCeiling() { return exposureCeiling(); }
    // The largest gain code the sensor's gain takes.
    virtual int largestGainCode() const = 0;
    // How much a frame's plain mean grows with the gain code and colour gains, against the
    // exposure: what makes two entries' exposures comparable. 0 where unknown.
    virtual double settingsGain(std::uint16_t /*gainCode*/, std::uint16_t /*blue*/,
                                std::uint16_t /*red*/, std::uint16_t /*greenBlue*/,
                                std::uint16_t /*greenRed*/) const {
        return 0;
    }
    // The illumination's preset, where the sensor has one.
    virtual int applyLightPreset(int /*light*/) { return 0; }
    // The output gain that scales the frames during a phase, where the sensor has one.
    virtual int setOutputGain(double /*gain*/) { return 0; }
    // The JPEG mode, where the sensor has one: calibration measures raw frames.
    virtual bool jpegOn() { return false; }
    virtual int setJpegOn(bool /*on*/) { return 0; }

protected:
    ~MipiCalibrationSensor() = default;
};

// The outputs of one frame's analysis.
struct MipiFrameStats {
    double up = 0;  // share of highlights (240-255) among the pixels of 70 or more
    int avr = 0;    // mean of the four channel means
    int avrUv = 0;  // plain mean of the measuring window
    int red = 0;
    int greenRed = 0;
    int blue = 0;
    int greenBlue = 0;
};

struct MipiColourGains {
    std::uint16_t blue = 0;
    std::uint16_t red = 0;
    std::uint16_t greenBlue = 0;
    std::uint16_t greenRed = 0;
    bool operator==(const MipiColourGains& o) const {
        return blue == o.blue && red == o.red && greenBlue == o.greenBlue && greenRed == o.greenRed;
    }
};

// A start-value rule; every matching rule applies, in order. A rule with a reference applies
// only when the reference entry exists.
struct MipiStartRule {
    LightSet lights;
    int videoMode = -1;      // -1: any mode being calibrated
    int referenceMode = -1;  // -1: no reference; kSameMode: the mode being calibrated
    int referenceLight = -1;
    std::uint16_t colourMask = 0;  // nonzero: take the reference's colour gains, masked
    double blueRedScale = 0;       // nonzero: the taken blue and red scaled by it
    double greenScale = 0;         // nonzero: the taken greens scaled by it
    bool takeGainAndExposure = false;
    int exposure = -1;  // -1: unchanged
    int gainCode = -1;
    int allColours = -1;    // all four colour gains
    bool borrowed = false;  // the start values count as borrowed even without a reference
};

struct MipiCalibrationTexts {
    const char* lightFormat;
    const char* unknownSize;  // null: a size failure is returned silently
    const char* setVideoModeFormat;
    const char* brightnessStart;  // null: not logged
    const char* exposureError;    // null: a failed exposure setting is ignored
    const char* light18GainError;
    const char* brightnessGainError;
    const char* setParamsFormat;
    const char* brightnessFrameError;
    const char* brightnessOk;
    const char* tooBrightAtShortest;
    const char* tooDarkAtLongest;
    const char* colourStart;
    const char* colourGainError;
    const char* colourSetParamsFormat;  // null: not logged
    const char* colourFrameError;
    const char* repeatStop;
    const char* allTimeFormat;
    const char* saveText;
    const char* analyseError;
    const char* analyseFormat;
    const char* calibrationOk;
    const char* colourOk;
    const char* colourGainsFormat;
    const char* calibrateWho;  // names the calibration in its refusal line
    const char* restoreWho;    // names the restore in its refusal line
    const char* restoreStart;
    const char* restoreLookUp;
    const char* restoreMissing;
    const char* restoreExposure;
    const char* restoreGain;
    const char* restoreBlue;
    const char* restoreRed;
    const char* restoreGreenBlue;
    const char* restoreGreenRed;
    const char* restoreLevel;
    const char* restoreLevelExposure;
};

// What differs between the sensors.
struct MipiCalibrationPolicy {
    int startExposure;
    std::uint16_t startRedBlue;
    std::uint16_t startGreens;
    std::uint16_t startGainCode;
    MipiStartRule startRules[24];  // ends at the first rule with no lights
    TargetRow targets[16];         // ends at the first row with target 0

    // The whole calibration holds the device lock from the frame-size step on.
    bool holdsLock;
    // Calibrating another mode copies this mode's entry of the light; -1: never.
    int shortcutMode;
    // A failed mode change or exposure setting ends the calibration.
    bool settingFailuresEnd;
    // Output gain during the brightness and the colour phase; 0: none.
    double brightnessOutputGain;
    double colourOutputGain;
    int phaseStartWaitMs;  // after the output gain change
    int settleMs;          // after each brightness step's settings
    bool skipFrameAfterSettings;
    // The lights with a colour phase; empty: every light.
    LightSet colourLights;
    // Exposure after the colour phase for lights 1 and 24; -1: unchanged.
    int exposureAfterColourLight1;
    int exposureAfterColourLight24;
    // The AVRUV window leaves this share of the frame at each side; the wide margin for the
    // listed device types.
    double avrUvMargin;
    double avrUvMarginWide;
    DeviceTypes wideMarginTypes;

    // RestoreSettings.
    bool restoreLight27As2;
    LightSet quarterAtLevel1;  // their level is limited to 2, and level 1 uses a quarter
    bool restoreReturnsPreset;

    MipiCalibrationTexts texts;
};

// The first table entry of the video mode and light mode, and of the camera unless it is -1, by
// a plain scan under the device lock: the table's own look-up maps light modes, which the start
// rules of a calibration must not.
bool findCalibrationEntry(const CCamVideoChip& table, std::recursive_mutex* deviceMutex,
                          int videoMode, int light, int camera, CalibrationEntry* out);

const MipiCalibrationPolicy& ar1820hsCalibrationPolicy();
const MipiCalibrationPolicy& ar1335CalibrationPolicy();

// The brightness search's memory between steps, cleared at every CalibrateV.
struct MipiBrightnessMemory {
    std::uint16_t previousExposure = 0;  // 0: no step taken yet
    std::int32_t previousError = 0;
};

// Borrows the driver's calibration table and device mutex and its sensor operations; keeps the
// brightness memory between steps of one CalibrateV.
class MipiCalibration {
public:
    MipiCalibration(const MipiCalibrationPolicy& policy, CCamVideoChip& table,
                    MipiCalibrationSensor& sensor, std::recursive_mutex* const& deviceMutex);

    int CalibrateV(int light, int videoMode);
    int RestoreSettings(int videoMode, int light, int level);

    // The steps.
    // Analyses a frame in memory. False when it is not an even-sized frame of at most
    // byteCount bytes.
    static bool Analyse(const std::uint8_t* frame, unsigned byteCount, int width, int height,
                        double margin, MipiFrameStats* out);
    int GetFrameAndAnalyse(std::uint8_t* frame, unsigned byteCount, int width, int height,
                           MipiFrameStats* out);
    // One exposure step toward the target; 0 when done.
    int CalibrateBrightness(int target, int measured, double up, std::uint16_t* exposure,
                            double tolerance, double upTarget);
    // One colour-gain step; 0 when the channels agree.
    int CalibrateWB(int avr, int red, int greenRed, int blue, int greenBlue,
                    MipiColourGains* gains);

    MipiBrightnessMemory& memory() { return memory_; }
    const MipiCalibrationPolicy& policy() const { return policy_; }

private:
    // Programs a pair's settings as a restore does: the light's preset where the restore applies
    // one, the plain output gain, the gains and the exposure; the next capture skips the old
    // frames. The preset's result.
    int programSettings(int light, std::uint16_t gainCode, const MipiColourGains& gains,
                        int exposure);
    // Light 3's exposure at a gain level, from its own entry toward light 30's.
    int levelExposure(const CalibrationEntry& own, const CalibrationEntry& e30, int level) const;
    struct Run;
    bool findEntry(int videoMode, int light, CalibrationEntry* out) const;
    // An exposure within the field's 16 bits and the sensor's ceiling.
    std::uint16_t withinCeiling(int exposure);
    void applyStartRules(Run& run) const;
    const TargetRow& targetRow(const Run& run) const;
    int brightnessPhase(Run& run, std::uint8_t* frame, unsigned bytes, int width, int height);
    int colourPhase(Run& run, std::uint8_t* frame, unsigned bytes, int width, int height);
    int save(const Run& run, std::uint64_t startMs);
    double marginFor(int deviceType) const;

    const MipiCalibrationPolicy& policy_;
    CCamVideoChip& table_;
    MipiCalibrationSensor& sensor_;
    std::recursive_mutex* const& deviceMutex_;
    MipiBrightnessMemory memory_;
};

}  // namespace ci
