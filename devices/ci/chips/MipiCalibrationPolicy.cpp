// The calibration policies of the two MIPI sensors.
#include "chips/MipiCalibration.h"

namespace ci {
namespace {

// These lights have no fixed target of their own: both target tables pair the set with
// kTargetByLight instead of a number.
constexpr LightSet kMipiDerived = LightSet::range(18, 22);
// An empty set, for target rows that leave the light open. It must not go into a start rule,
// because a rule with no lights ends that list.
constexpr LightSet kMipiAny{};

// The exposure counts in units of 100 us, so 330 starts the search at 33 ms. Without a videoMode
// the rule keeps -1 and fits whichever mode is being calibrated.
MipiStartRule exposureRule(LightSet lights, int exposure, int videoMode = -1) {
    MipiStartRule r;
    r.lights = lights;
    r.exposure = exposure;
    r.videoMode = videoMode;
    return r;
}

// Takes the colour gains of the reference entry (mode, light), masked.
MipiStartRule borrowRule(LightSet lights, int mode, int light, std::uint16_t mask) {
    // The mask cuts each gain to its low bits: 300 (0x12C) stays 300 under 0x1FF but becomes 44
    // (0x2C) under 0xFF. If the reference entry is missing, the rule does nothing and the gains
    // set before it stand.
    MipiStartRule r;
    r.lights = lights;
    r.referenceMode = mode;
    r.referenceLight = light;
    r.colourMask = mask;
    return r;
}

// Gives blue, red and both greens the same value, replacing whatever an earlier rule took from a
// reference. The borrowed flag matters later, when the target row is chosen: see unborrowed.
MipiStartRule coloursRule(LightSet lights, int colours, bool borrowed = false) {
    MipiStartRule r;
    r.lights = lights;
    r.allColours = colours;
    r.borrowed = borrowed;
    return r;
}

TargetRow row(LightSet lights, int target, Measure measure, double tolerance, double upTarget = 0) {
    TargetRow t;
    t.lights = lights;
    t.target = target;
    t.measure = measure;
    t.tolerance = tolerance;
    t.upTarget = upTarget;
    return t;
}

// Fills the first type slot, so a row wrapped here names one device type. The row comes in by
// value and goes back changed, which lets these wrappers nest: with mipiForMode around it, both
// type and mode must match.
TargetRow mipiForTypes(TargetRow t, int type) {
    t.deviceTypes.types[0] = type;
    return t;
}

TargetRow mipiForMode(TargetRow t, int videoMode) {
    t.videoMode = videoMode;
    return t;
}

// Limits the row to runs whose start values were not borrowed. On the AR1335, light 8 aims at 210
// once light 2's entry has supplied its gains, and at 200 without that entry. Calibrating the
// reference lights first therefore changes the result, not just the speed.
TargetRow unborrowed(TargetRow t) {
    t.colourKnown = 0;
    return t;
}

MipiCalibrationPolicy makeAr1820hs() {
    // Value-initialised so that the entries not filled below mark the end of both lists.
    MipiCalibrationPolicy p{};
    p.startExposure = 300;
    p.startRedBlue = 128;
    p.startGreens = 64;
    p.startGainCode = 20;
    // Order matters, since a later rule overwrites an earlier one: light 3 takes light 1's gains,
    // then light 30's if that entry exists, and light 25 ends with 84 in all four gains whatever
    // light 2 supplied. The pointer is not checked against the array; 14 of its 24 places are
    // used.
    MipiStartRule* r = p.startRules;
    // Plays two parts. In exposureRule it limits the rule to this mode; in borrowRule it names
    // where the gains come from, whichever mode is calibrated. Light 8 in mode 28 thus keeps the
    // start exposure of 300 but borrows the gains of light 2 in mode 38.
    constexpr int kFull = 38;
    *r++ = exposureRule({1}, 330, kFull);
    *r++ = exposureRule({33}, 1500, kFull);
    *r++ = exposureRule({22}, 3000, kFull);
    *r++ = exposureRule({2}, 1000, kFull);
    *r++ = exposureRule({30}, 600, kFull);
    *r++ = exposureRule({25, 26}, 2100, kFull);
    *r++ = exposureRule({8, 9}, 1500, kFull);
    *r++ = exposureRule({13}, 700, kFull);
    *r++ = borrowRule({3, 4, 5, 6, 11, 12, 13, 23, 24, 30}, kFull, 1, 0xFF);
    *r++ = borrowRule({8, 9, 10, 25, 26, 34}, kFull, 2, 0x1FF);
    *r++ = coloursRule({25, 26}, 84);
    *r++ = exposureRule({4}, 400);
    *r++ = borrowRule({3}, kFull, 30, 0xFFFF);
    *r++ = coloursRule({2}, 100, true);

    // Narrow rows stand before wide ones, and the row open to any light must stay last. In mode
    // 28, device type 21 gets 80 and the others 90; swapping those two rows would hide the first.
    // 14 of the 16 places are used.
    TargetRow* t = p.targets;
    *t++ = row({4, 11, 12, 13}, 150, Measure::Avr, 0.025);
    *t++ = row({3}, 150, Measure::AvrUv, 0.025);
    *t++ = row({30}, 235, Measure::AvrUv, 0.025);
    *t++ = mipiForTypes(row(kMipiAny, 180, Measure::Avr, 0.025), 12);
    *t++ = row(kMipiDerived, kTargetByLight, Measure::Avr, 0.025);
    *t++ = mipiForMode(mipiForTypes(row(kMipiAny, 80, Measure::AvrUv, 0.025), 21), 28);
    *t++ = mipiForMode(row(kMipiAny, 90, Measure::AvrUv, 0.025), 28);
    *t++ = unborrowed(row(kMipiAny, 200, Measure::Avr, 0.005));
    *t++ = row({2, 8, 9, 10}, 240, Measure::Avr, 0.005, 0.07);
    *t++ = mipiForTypes(row({25}, 240, Measure::Avr, 0.005, 0.25), 21);
    *t++ = mipiForTypes(row({26, 34}, 240, Measure::Avr, 0.005, 0.15), 21);
    *t++ = row({25, 26, 34}, 240, Measure::Avr, 0.005, 0.45);
    *t++ = row({23, 24, 33}, 240, Measure::Avr, 0.005, 0.2);
    *t++ = row(kMipiAny, 240, Measure::Avr, 0.005, 0.15);

    // The sensor operations lock the device again inside this hold, which works because the mutex
    // is recursive. Other threads that need the device wait until the calibration ends.
    p.holdsLock = true;
    p.shortcutMode = -1;
    // Goes with the null exposureError below: a failed exposure setting is neither logged nor a
    // reason to stop.
    p.settingFailuresEnd = false;
    p.brightnessOutputGain = 0;
    p.colourOutputGain = 0;
    p.phaseStartWaitMs = 0;
    p.settleMs = 150;
    p.skipFrameAfterSettings = false;
    // Lights outside this set keep the gains their start rules gave them. Light 4, for example,
    // ends with the gains taken from light 1 in mode 38.
    p.colourLights = LightSet{1, 33, 18, 19, 20, 21, 22};
    p.exposureAfterColourLight1 = -1;
    p.exposureAfterColourLight24 = -1;
    // On a frame 1000 pixels wide, 0.1 leaves out 100 columns at the left and at the right; the
    // wide margin leaves out 130.
    p.avrUvMargin = 0.1;
    p.avrUvMarginWide = 0.13;
    p.wideMarginTypes.types[0] = 21;
    p.restoreLight27As2 = true;
    p.quarterAtLevel1 = LightSet{33, 34};
    p.restoreReturnsPreset = false;

    MipiCalibrationTexts& x = p.texts;
    x.lightFormat = "CCamAR1820HS::CalibrateV: Light = %d";
    x.unknownSize = nullptr;
    x.setVideoModeFormat = "CCamAR1820HS::CalibrateV: setVideoMode - %d ";
    x.brightnessStart = nullptr;
    x.exposureError = nullptr;
    x.light18GainError = "CCamAR1820HS::WriteReg Error - %d";
    x.brightnessGainError = "CCamAR1820HS::SetGain Error - %d";
    // Exposure comes first, then the gains as R, B, Gr, Gb. Both sensors' texts go through the
    // same logging calls, so a changed text must keep the number, order and types of its
    // conversions.
    x.setParamsFormat =
        "CCamAR1820HS::Calibrate:Set Params  Expose:%-6d  GainR:%-3d GainB:%-3d GainGr:%-3d "
        "GainGb:%-3d";
    x.brightnessFrameError = "CCamAR1820HS::Calibrate: Get Frame ERROR = %d";
    x.brightnessOk = "CCamAR1820HS::CalibrateMicron: OK";
    x.tooBrightAtShortest =
        "CCamAR1820HS::Calibrate: ERROR - the frame stays too bright at the shortest exposure "
        "(%d * 100 us)";
    x.tooDarkAtLongest =
        "CCamAR1820HS::Calibrate: ERROR - the frame stays too dark at the longest exposure and "
        "highest "
        "gain (%d * 100 us)";
    x.colourStart = "CCamAR1820HS::CalibrateMicron: COLOR CALIBRATION";
    x.colourGainError = "CCamAR1820HS::SetGain Error - %d ";
    x.colourSetParamsFormat =
        "CCamAR1820HS::CalibrateWB:Set Params  GainR:%-3d GainB:%-3d GainGr:%-3d GainGb:%-3d";
    x.colourFrameError = "CCamAR1820HS::Calibrate: Get Frame ERROR = %d";
    x.repeatStop = "CCamAR1820HS::Calibrate: STOP COLOR (REPEAT)";
    // The gains run R, Gr, B, Gb here, unlike in setParamsFormat. Copying one format over the
    // other would print blue under a green label without any error.
    x.allTimeFormat =
        "CCamAR1820HS::Calibrate: ALL TIME = %ld Ex = %d Gain = %d R = %d Gr = %d B = %d Gb = %d";
    x.saveText = "CCamAR1820HS::Calibrate: Save data to the table";
    x.analyseError = "CCamAR1820HS::GetFrameAndAnalyse: ERROR - could not get frame %d";
    x.analyseFormat =
        "CCamAR1820HS::GetFrameAndAnalyse: Up = %5.6f AVR = %3d AVRUV = %3d R:%-3d B:%-3d "
        "Gr:%-3d Gb:%-3d";
    x.calibrationOk = "CCamAR1820HS::CalibrateBrightness: CALIBRATION OK";
    x.colourOk = "CCamAR1820HS::CalibrateWB: Color calibration - OK";
    x.colourGainsFormat = "CCamAR1820HS::CalibrateWB: gR:%-3d gB:%-3d gGr:%-3d gGb:%-3d";
    x.calibrateWho = "CCamAR1820HS::CalibrateV";
    x.restoreWho = "CCamAR1820HS::RestoreSettings";
    x.restoreStart = "CCamAR1820HS::RestoreSettings: START";
    x.restoreLookUp =
        "CCamAR1820HS::RestoreSettings: Calibration data for video mode 0x%X and light mode 0x%X "
        "(Gain = %d)";
    x.restoreMissing = "CCamAR1820HS::RestoreSettings: ERROR - Calibration data was not found";
    x.restoreExposure = "CCamAR1820HS::RestoreSettings: Exposure = %d * 100 us";
    x.restoreGain = "CCamAR1820HS::RestoreSettings: Gain = 0x%X   (0-87)";
    x.restoreBlue = "CCamAR1820HS::RestoreSettings: Blue = 0x%X";
    x.restoreRed = "CCamAR1820HS::RestoreSettings: Red = 0x%X";
    x.restoreGreenBlue = "CCamAR1820HS::RestoreSettings: GreenBlue = 0x%X";
    x.restoreGreenRed = "CCamAR1820HS::RestoreSettings: GreenRed = 0x%X";
    x.restoreLevel = "CCamAR1820HS::RestoreSettings: nGainUV = %d (1-10)";
    x.restoreLevelExposure = "CCamAR1820HS::RestoreSettings: nExposure = %d * 100 us";
    return p;
}

MipiCalibrationPolicy makeAr1335() {
    MipiCalibrationPolicy p{};
    p.startExposure = 100;
    p.startRedBlue = 128;
    p.startGreens = 64;
    p.startGainCode = 5;
    // References lie in the mode being calibrated, so the order of lights counts within each mode:
    // 1 before 30 and 30 before 3, 2 before 8, 9, 10, 25, 26 and 27, and 24 before 23.
    MipiStartRule* r = p.startRules;
    MipiStartRule light2 = exposureRule({2}, 1000);
    // Light 2 keeps the plain start gains, yet must count as borrowed: otherwise the unborrowed
    // row would claim it with target 200 before its own row with 210 is reached.
    light2.borrowed = true;
    *r++ = light2;
    *r++ = exposureRule({3}, 40);
    *r++ = borrowRule({3}, kSameMode, 30, 0xFFFF);
    *r++ = exposureRule({30}, 360);
    // Scales what light 30 takes from light 1: a red of 200 starts at 96 and a green of 100 at 45.
    MipiStartRule dimmed = borrowRule({30}, kSameMode, 1, 0xFF);
    dimmed.blueRedScale = 0.48;
    dimmed.greenScale = 0.45;
    *r++ = dimmed;
    *r++ = exposureRule({39}, 160);
    *r++ = borrowRule({4, 11, 12, 13, 39}, kSameMode, 1, 0xFF);
    // Mask 0 takes no colours; the rule before has already done that. The reference serves as a
    // condition: lights 11 and 12 start at 200 if light 1 has an entry in this mode, and at 100 if
    // not.
    MipiStartRule longer = borrowRule({11, 12}, kSameMode, 1, 0);
    longer.exposure = 200;
    *r++ = longer;
    *r++ = exposureRule({25, 26}, 250);
    *r++ = borrowRule({8, 9, 10, 25, 26}, kSameMode, 2, 0x1FF);
    *r++ = coloursRule({25, 26}, 84);
    *r++ = exposureRule({22}, 400);
    MipiStartRule copy = borrowRule({23}, kSameMode, 24, 0xFFFF);
    // Adds gain code and exposure to the colours, so light 23 starts from light 24's complete
    // settings.
    copy.takeGainAndExposure = true;
    *r++ = copy;
    // Gain code 20 and exposure 600 depend on light 2's entry as well. Without it light 27 starts
    // from the general values, 5 and 100.
    MipiStartRule infrared = borrowRule({27}, kSameMode, 2, 0x1FF);
    infrared.gainCode = 20;
    infrared.exposure = 600;
    *r++ = infrared;

    TargetRow* t = p.targets;
    *t++ = row({4, 11, 12, 13}, 150, Measure::Avr, 0.025);
    *t++ = row({3}, 150, Measure::AvrUv, 0.025);
    *t++ = row({30}, 230, Measure::AvrUv, 0.025);
    *t++ = row(kMipiDerived, kTargetByLight, Measure::Avr, 0.025);
    *t++ = unborrowed(row(kMipiAny, 200, Measure::Avr, 0.02));
    *t++ = row({2}, 210, Measure::Avr, 0.005, 0.01);
    *t++ = row({8, 9, 10}, 210, Measure::Avr, 0.005, 0.03);
    *t++ = row({23, 24}, 190, Measure::Avr, 0.005);
    *t++ = row({25, 26}, 200, Measure::Avr, 0.005);
    *t++ = row(kMipiAny, 230, Measure::Avr, 0.005, 0.05);

    // Each sensor operation still locks for itself, so other threads can reach the device between
    // the steps.
    p.holdsLock = false;
    // The references to the same mode above therefore matter mostly in mode 50, as other modes can
    // copy its finished entry of the light.
    p.shortcutMode = 50;
    p.settingFailuresEnd = true;
    // Frames are measured brighter than a restore shows them, since a restore goes back to the
    // plain output gain: a mean of 200 reached at 1.15 corresponds to about 174.
    p.brightnessOutputGain = 1.15;
    p.colourOutputGain = 1.2;
    p.phaseStartWaitMs = 500;
    p.settleMs = 100;
    p.skipFrameAfterSettings = true;
    // Empty means every light here, so borrowed gains are a starting point that the colour phase
    // still adjusts.
    p.colourLights = LightSet{};
    p.exposureAfterColourLight1 = 150;
    p.exposureAfterColourLight24 = 40;
    // No margin: AVRUV covers the whole frame. Both values are equal, so the device type makes no
    // difference and wideMarginTypes can stay unset.
    p.avrUvMargin = 0;
    p.avrUvMarginWide = 0;
    p.restoreLight27As2 = false;
    p.quarterAtLevel1 = LightSet{};
    p.restoreReturnsPreset = true;

    MipiCalibrationTexts& x = p.texts;
    x.lightFormat = "CCamAR1335::CalibrateV: Light = %d";
    x.unknownSize = "CCamAR1335::CalibrateV: Unable to convert VM(%d) to size!";
    x.setVideoModeFormat = "CCamAR1335::CalibrateV: SetVideoMode - %d ";
    x.brightnessStart = "CCamAR1335::CalibrateV: BRIGHTNESS CALIBRATION";
    x.exposureError = "CCamAR1335::CalibrateV: CalculateAndSetExpose ERROR - %d!";
    x.light18GainError = "CCamAR1335::CalibrateV: SetGain ERROR - %d";
    x.brightnessGainError = "CCamAR1335::CalibrateV: SetGain ERROR - %d!";
    x.setParamsFormat =
        "CCamAR1335::Calibrate:Set Params  Expose:%-6d  GainR:%-3d GainB:%-3d GainGr:%-3d "
        "GainGb:%-3d";
    x.brightnessFrameError = "CCamAR1335::CalibrateV: GetFrameAndAnalyse ERROR - %d!";
    x.brightnessOk = "CCamAR1335::CalibrateV: Calibrate OK";
    x.tooBrightAtShortest =
        "CCamAR1335::CalibrateV: ERROR - the frame stays too bright at the shortest exposure "
        "(%d * 100 us)";
    x.tooDarkAtLongest =
        "CCamAR1335::CalibrateV: ERROR - the frame stays too dark at the longest exposure and "
        "highest "
        "gain (%d * 100 us)";
    x.colourStart = "CCamAR1335::CalibrateV: COLOR CALIBRATION";
    x.colourGainError = "CCamAR1335::CalibrateV: CalculateAndSetExpose or SetGain ERROR - %d!";
    x.colourSetParamsFormat = nullptr;
    x.colourFrameError = "CCamAR1335::Calibrate: Get Frame ERROR = %d";
    x.repeatStop = "CCamAR1820HS::Calibrate: STOP COLOR (REPEAT)";
    x.allTimeFormat =
        "CCamAR1335::Calibrate: ALL TIME = %ld Ex = %d Gain = %d R = %d Gr = %d B = %d Gb = %d";
    x.saveText = "CCamAR1335::CalibrateV: Save data to the table";
    x.analyseError = "CCamAR1335::GetFrameAndAnalyse: ERROR - could not get frame %d";
    x.analyseFormat =
        "CCamAR1335::GetFrameAndAnalyse: Up = %5.6f AVR = %3d AVRUV = %3d R:%-3d B:%-3d Gr:%-3d "
        "Gb:%-3d";
    x.calibrationOk = "CCamAR1335::CalibrateBrightness: CALIBRATION OK";
    x.colourOk = "CCamAR1335::CalibrateWB: Color calibration - OK";
    x.colourGainsFormat = "CCamAR1335::CalibrateWB: gR:%-3d gB:%-3d gGr:%-3d gGb:%-3d";
    x.calibrateWho = "CCamAR1335::CalibrateV";
    x.restoreWho = "CCamAR1335::RestoreSettings";
    x.restoreStart = "CCamAR1335::RestoreSettings: START";
    x.restoreLookUp =
        "CCamAR1335::RestoreSettings: Calibration data for video mode 0x%X and light mode 0x%X "
        "(Gain = %d)";
    x.restoreMissing = "CCamAR1335::RestoreSettings: ERROR - Calibration data was not found";
    x.restoreExposure = "CCamAR1335::RestoreSettings: Exposure = %d * 100 us";
    x.restoreGain = "CCamAR1335::RestoreSettings: Gain = 0x%X   (0-87)";
    x.restoreBlue = "CCamAR1335::RestoreSettings: WB QX = 0x%X";
    x.restoreRed = "CCamAR1335::RestoreSettings: WB QY = 0x%X";
    // These two lines carry the other sensor's name; log readers match them as they are.
    x.restoreGreenBlue = "CCamAR1820HS::RestoreSettings: GreenBlue = 0x%X";
    x.restoreGreenRed = "CCamAR1820HS::RestoreSettings: GreenRed = 0x%X";
    x.restoreLevel = "CCamAR1335::RestoreSettings: nGainUV = %d (1-10)";
    x.restoreLevelExposure = "CCamAR1335::RestoreSettings: nExposure = %d * 100 us";
    return p;
}

}  // namespace

// Built on the first call, which C++ makes safe between threads, and kept until the program ends.
// MipiCalibration stores a reference to the policy, so a temporary would not do.
const MipiCalibrationPolicy& ar1820hsCalibrationPolicy() {
    static const MipiCalibrationPolicy policy = makeAr1820hs();
    return policy;
}

// The text pointers in the record refer to string literals, so they stay valid after the builder
// function returns.
const MipiCalibrationPolicy& ar1335CalibrationPolicy() {
    static const MipiCalibrationPolicy policy = makeAr1335();
    return policy;
}

}  // namespace ci
