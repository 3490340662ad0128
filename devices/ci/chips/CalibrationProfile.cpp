// The calibration records of the MT9T001, MT9P031, MT9F002 and MT9J003 sensors.
#include "chips/CalibrationProfile.h"

namespace ci {
namespace {

using C = BayerChannel;

// The exposure both sensors can express in shutter rows (100 us units).
constexpr int kMaxShutterExposure = 21474;

// Starts from a default TargetRow, so whatever is not a parameter here (device types, colourKnown,
// version bounds, video mode) keeps the struct's own default. The other row builders work by
// changing the result.
constexpr TargetRow lightRow(LightSet lights, int target, Measure measure, double tolerance,
                             double upTarget = 0) {
    TargetRow row;
    row.lights = lights;
    row.target = target;
    row.measure = measure;
    row.tolerance = tolerance;
    row.upTarget = upTarget;
    return row;
}

// Measure::Avr is fixed here. A row that needs both a device type and AvrUv has to set deviceTypes
// by hand on a lightRow, as preview21 does in makeMt9j003.
constexpr TargetRow typeRow(DeviceTypes types, LightSet lights, int target, double tolerance,
                            double upTarget) {
    TargetRow row = lightRow(lights, target, Measure::Avr, tolerance, upTarget);
    row.deviceTypes = types;
    return row;
}

// The row comes in and goes back by value, so the modifiers nest:
// withColourKnown(typeRow(types(4), kAny, 180, 0.005, 0), 0) yields one finished row.
constexpr TargetRow withColourKnown(TargetRow row, int colourKnown) {
    row.colourKnown = colourKnown;
    return row;
}

// The two calls in the MT9T001 table each give one bound as 0x2B06 and pass 0 for the other.
constexpr TargetRow withVersion(TargetRow row, std::uint16_t atLeast, std::uint16_t below) {
    row.lightVersionAtLeast = atLeast;
    row.lightVersionBelow = below;
    return row;
}

// Holds at most four types, and unused slots are filled with -1. types(4, 17, 56, 36) takes all
// four, so a fifth would need a larger DeviceTypes as well as another parameter.
constexpr DeviceTypes types(int a, int b = -1, int c = -1, int d = -1) {
    DeviceTypes t;
    t.types[0] = a;
    t.types[1] = b;
    t.types[2] = c;
    t.types[3] = d;
    return t;
}

// The same list with its sense reversed. types(21) and allBut(21) split the device types into two
// groups with no overlap, which is how twoExposures uses them.
constexpr DeviceTypes allBut(int a, int b = -1) {
    DeviceTypes t = types(a, b);
    t.excluded = true;
    return t;
}

// kFilteredGroup repeats this list and adds 25 and 26, so a light added here usually has to be
// added there too.
constexpr const LightSet kWhiteGroup{2, 8, 9, 10};
constexpr const LightSet kFilteredGroup{2, 8, 9, 10, 25, 26};
constexpr const LightSet kDerived = LightSet::range(18, 22);
// An empty set serves as the light condition of the catch-all rows, which is why those rows stand
// below the narrower ones in the target tables.
constexpr const LightSet kAny{};

// This is also the base of the other three profiles, which copy it and then override fields. A
// change here reaches each of them that does not set the field itself: darkCut, iterations and
// colourTolerance, for example, are set only here and so are common to all four.
CalibrationProfile makeMt9t001() {
    CalibrationProfile p{};
    p.name = "CCamMT9T001";
    p.startExposure = 210;
    p.startGainIndex = 33;
    p.startColourGain = 8;
    p.onlyLight = {15, 27};
    // The pointer walks through the array without a bound, so startRules needs at least the eight
    // slots filled here. The values are positional and follow the declaration order of StartRule,
    // so reordering its fields changes what these lines mean.
    StartRule* r = p.startRules;
    *r++ = {{27}, false, -1, 50, -1, -1, false, 1, 27, true, true, true};
    *r++ = {{27}, true, 3, 50, 38, -1, false, 1, kSameLight, true, false, false};
    *r++ = {
        {23, 24, 6, 5, 30, 4, 11, 12, 13}, false, 1, -1, -1, -1, false, 1, 1, true, false, false};
    *r++ = {{25, 26, 9, 8, 10}, false, 1, -1, -1, -1, false, 1, 2, true, false, false};
    *r++ = {{3}, false, -1, 800, -1, -1, false, kSameMode, 30, true, true, true};
    *r++ = {{30}, false, -1, 900};
    *r++ = {{13, 4}, false, -1, 400};
    *r++ = {{2}, false, -1, -1, -1, 7, true};
    // The two greens sit at [0][0] and [1][1]. The MT9P031 and MT9J003 profiles inherit this
    // layout, while makeMt9f002 sets its own.
    p.bayer[0][0] = C::GreenRed;
    p.bayer[0][1] = C::Red;
    p.bayer[1][0] = C::Blue;
    p.bayer[1][1] = C::GreenBlue;
    p.darkCut = 70;
    p.brightCut = 240;
    p.brightCutType4 = 230;
    p.centreMargin = 0.10;
    p.wideCentreMargin = 0.13;
    p.wideMarginTypes = types(20, 21);
    p.gainLimit = 60;
    p.plainGainCapped = true;
    p.upInterpolationCapped = false;
    p.exposureLimit = 3500;
    p.plainGainSlope = 0.25;
    p.upGainDivisor = 100;
    p.upExposureFloor = 0.4;
    p.interpolateWithoutUp = false;
    p.equalStepEnds = true;
    p.gainStepLimit = 3;
    p.iterations = 50;
    // Worked through: 87 + 40 = 127, which the mask leaves alone, while 88 + 40 = 128 becomes 0,
    // so one step past the limit would turn the highest code into the lowest.
    p.largestGainIndex = 87;  // (87 + 40) & 0x7F is the top code
    p.colourPassLights = {1, 2, 18, 19, 20, 21, 22};
    p.colourOffset = 8;
    p.colourGainMax = 15;
    p.largestColourGain = 0x3F;  // six bits above the analog gain
    p.colourTolerance = 2;
    // makeMt9j003 inherits this factor, its type list and light22FactorHigh. The MT9P031 and
    // MT9F002 profiles replace the factor and the list but keep the 1.8.
    p.light22Factor = 1.37;
    p.light22FactorTypes = types(4, 17, 56, 36);
    p.light22FactorHigh = 1.8;
    p.derivedGainLimit = 60;
    p.derivedExposureLimit = 3000;
    p.measureWithoutLight22 = true;
    // Rows run from narrow to wide, which suits a search that takes the first fitting row. Type 12
    // with light 2 (target 195) stands above type 12 with any light (180), and the unconditional
    // row closes the table. Put a new narrow row above any wider one that also covers its case.
    TargetRow* t = p.targets;
    *t++ = lightRow({11, 12, 4, 13}, 150, Measure::Avr, 0.025);
    *t++ = lightRow({3}, 150, Measure::AvrUv, 0.025);
    *t++ = lightRow({30}, 222, Measure::AvrUv, 0.025);
    *t++ = typeRow(types(12), {2}, 195, 0.025, 0);
    *t++ = typeRow(types(12), kAny, 180, 0.025, 0);
    *t++ = lightRow(kDerived, kTargetByLight, Measure::Avr, 0.025);
    *t++ = lightRow({27}, 150, Measure::Avr, 0.025);
    *t++ = withColourKnown(typeRow(types(4), kAny, 180, 0.005, 0), 0);
    *t++ = typeRow(types(4), kFilteredGroup, 230, 0.005, 0.01);
    *t++ = typeRow(types(4), kAny, 230, 0.005, 0.05);
    *t++ = withColourKnown(lightRow(kAny, 180, Measure::Avr, 0.005), 0);
    *t++ = lightRow(kWhiteGroup, 240, Measure::Avr, 0.005, 0.07);
    *t++ = typeRow(types(21), {25, 26}, 240, 0.005, 0.15);
    *t++ = withVersion(typeRow(types(20), {25, 26}, 240, 0.005, 0.15), 0x2B06, 0);
    *t++ = typeRow(types(20), {25, 26}, 240, 0.005, 0.25);
    *t++ = typeRow(types(36), {25, 26}, 240, 0.005, 0.35);
    *t++ = lightRow({25, 26}, 240, Measure::Avr, 0.005, 0.45);
    *t++ = withVersion(typeRow(types(20), {23, 24}, 240, 0.005, 0.3), 0, 0x2B06);
    *t++ = lightRow({23, 24}, 240, Measure::Avr, 0.005, 0.1);
    *t++ = lightRow(kAny, 240, Measure::Avr, 0.005, 0.05);
    // True in this profile only, so each of the three makers that copy it has to switch it off.
    p.waitFrameGap = true;
    p.light3GainStep = 4;
    p.light3ExposureStep = 70;
    p.light3ExposureStepMode19 = 0;
    p.light3GainCeiling = 55;
    p.exposurePerGainAboveCeiling = 70;
    p.light17ExposureBase = 4000;
    p.light27ShortenOnType1 = true;
    p.fastStepDown = 60;
    // The array is indexed by channel, not by address or by the order of writing. A new order of
    // BayerChannel values therefore needs no change here, as long as they stay within the array.
    p.gainRegisters[static_cast<int>(C::Red)] = 0x2D;
    p.gainRegisters[static_cast<int>(C::GreenRed)] = 0x2B;
    p.gainRegisters[static_cast<int>(C::Blue)] = 0x2C;
    p.gainRegisters[static_cast<int>(C::GreenBlue)] = 0x2E;
    // The order is kept apart from the addresses: here it gives 0x2C, 0x2D, 0x2B, 0x2E. Each
    // channel must appear exactly once, because a repeated one would take the place of another.
    p.calibrationWriteOrder[0] = C::Blue;
    p.calibrationWriteOrder[1] = C::Red;
    p.calibrationWriteOrder[2] = C::GreenRed;
    p.calibrationWriteOrder[3] = C::GreenBlue;
    // Takes one floating-point value and six ints, with the colours in the order R, B, Gr, Gb. The
    // arguments must follow the text exactly, since printf-style formatting cannot check them at
    // run time.
    p.analyseFormat =
        "CCamMT9T001::GetFrameAndAnalyse:  Up = %5.6f   AVR = %3d  AVRUV = %3d  R:%-3d B:%-3d "
        "Gr:%-3d Gb:%-3d";
    // The first value is a long and the other six are ints. The colours run R, Gr, B, Gb here,
    // unlike the R, B, Gr, Gb of analyseFormat, so the two argument lists are not interchangeable.
    p.allTimeFormat =
        "CCamMT9T001::Calibrate: ALL TIME = %ld   Ex = %d  Gain = %d   R = %d   Gr = %d   B = %d  "
        "Gb = %d ";
    p.saveText = "CReaderDevice::Calibrate: Save data to the table";
    return p;
}

// What is not assigned below stays as in the MT9T001 profile, including the Bayer layout, the gain
// registers, their write order and colourOffset.
CalibrationProfile makeMt9p031() {
    CalibrationProfile p = makeMt9t001();
    p.name = "CCamMT9P031";
    p.startExposure = 140;
    p.startGainIndex = 7;
    p.startColourGain = 5;
    p.onlyLight = {21, 27};
    // The copied rules are cleared first because the lines below only overwrite as many slots as
    // they fill. Any slot beyond them would otherwise still hold an MT9T001 rule.
    for (StartRule& rule : p.startRules)
        rule = StartRule{};
    StartRule* r = p.startRules;
    *r++ = {{27}, false, -1, 50, -1, -1, false, 7, 2, true, true, true};
    *r++ = {{27}, true, 19, 150, 15, -1, false, 7, kSameLight, true, false, false};
    *r++ = {
        {4, 5, 6, 11, 12, 13, 23, 24, 30}, false, 7, -1, -1, -1, false, 7, 1, true, false, false};
    *r++ = {{8, 9, 10, 15, 25, 26}, false, 7, -1, -1, -1, false, 7, 2, true, false, false};
    *r++ = {{3}, false, -1, 300, -1, -1, false, kSameMode, 30, true, true, true};
    *r++ = {{4, 13}, false, -1, 400};
    *r++ = {{30}, false, -1, 500};
    *r++ = {{2}, false, -1, -1, -1, -1, true};
    p.brightCutType4 = 240;
    p.colourPassLights = {1, 2, 14, 18, 19, 20, 21, 22};
    p.gainLimit = 40;
    p.largestGainIndex = 71;  // from 72 on, (g + 56) & 0x7F wraps to the smallest codes
    p.largestColourGain = 0x3F;  // six bits above the analog gain
    // These two flags are the reverse of the MT9T001 values. makeMt9f002 makes the same swap,
    // while makeMt9j003 keeps the inherited pair.
    p.plainGainCapped = false;
    p.upInterpolationCapped = true;
    p.exposureLimit = kMaxShutterExposure;
    p.plainGainSlope = 0.5;
    p.upGainDivisor = 130;
    p.upExposureFloor = 0;
    p.interpolateWithoutUp = true;
    p.equalStepEnds = false;
    p.light22Factor = 1.2;
    p.light22FactorTypes = types(4);
    p.derivedGainLimit = 40;
    p.derivedExposureLimit = 0;
    p.measureWithoutLight22 = false;
    // Needed here because this table has 15 rows against the 20 copied: without it the last five
    // MT9T001 rows would remain behind the catch-all.
    for (TargetRow& row : p.targets)
        row = TargetRow{};
    // The 0.45 row for lights 25 and 26 leaves out types 20 and 21. With the colours known, those
    // types are matched only by the closing row, whose upTarget is 0.15.
    TargetRow* t = p.targets;
    *t++ = lightRow({4, 11, 12, 13}, 150, Measure::Avr, 0.025);
    *t++ = lightRow({3}, 150, Measure::AvrUv, 0.025);
    *t++ = lightRow({30}, 222, Measure::AvrUv, 0.025);
    *t++ = typeRow(types(12), kAny, 180, 0.025, 0);
    *t++ = lightRow(kDerived, kTargetByLight, Measure::Avr, 0.025);
    *t++ = lightRow({27}, 170, Measure::Avr, 0.025);
    // This row carries two targets, 150 and a separate 40 in targetColourKnown. lightRow has no
    // parameter for the second, so the row is completed in a local before it is stored.
    TargetRow row14 = lightRow({14}, 150, Measure::AvrUv, 0.025);
    row14.targetColourKnown = 40;
    *t++ = row14;
    TargetRow row15 = lightRow({15}, 150, Measure::AvrUv, 0.025);
    row15.targetColourKnown = 60;
    *t++ = row15;
    *t++ = withColourKnown(lightRow(kAny, 180, Measure::Avr, 0.02), 0);
    *t++ = typeRow(types(4), kWhiteGroup, 230, 0.005, 0.01);
    *t++ = typeRow(types(4), kAny, 230, 0.005, 0.05);
    *t++ = lightRow(kWhiteGroup, 240, Measure::Avr, 0.005, 0.07);
    *t++ = lightRow({23, 24}, 240, Measure::Avr, 0.005, 0.1);
    *t++ = typeRow(allBut(20, 21), {25, 26}, 240, 0.005, 0.45);
    *t++ = lightRow(kAny, 240, Measure::Avr, 0.005, 0.15);
    p.waitFrameGap = false;
    p.light3GainStep = 3;
    p.light3ExposureStep = 20;
    p.light3ExposureStepMode19 = 11;
    p.exposurePerGainAboveCeiling = 60;
    p.light17ExposureBase = 4096;
    p.light27ShortenOnType1 = false;
    p.fastStepDown = 20;
    p.balancedText = "CCamMT9P031::CalibrateWB: COLOR CALIBRATION OK";
    p.analyseFormat =
        "CCamMT9P031::GetFrameAndAnalyse:  Up = %5.6f   AVR = %3d  AVRUV = %3d R:%-3d B:%-3d "
        "Gr:%-3d Gb:%-3d";
    p.allTimeFormat =
        "CCamMT9P031::Calibrate: ALL TIME = %ld   Ex = %d  Gain = %d   R = %d   Gr = %d   B = %d "
        "Gb = %d ";
    p.saveText = "CCamMT9P031::Calibrate: Save data to the table";
    return p;
}

// Its gain is only recorded: the exposure and the 7-bit colour gains are what reach the sensor.
CalibrationProfile makeMt9f002() {
    // The copy is taken from the MT9T001 profile, not from the MT9P031 one. Values this sensor has
    // in common with the latter, such as plainGainSlope 0.5 and upGainDivisor 130, are repeated
    // below, and a change there does not carry over.
    CalibrationProfile p = makeMt9t001();
    p.name = "CCamMT9F002";
    p.startExposure = 600;
    p.startGainIndex = 63;
    p.startColourGain = 63;
    p.onlyLight = {21, 2};
    p.modeChangeFirst = true;
    // Seven rules follow while eight were copied, so without this the MT9T001 rule for light 2,
    // with its colour gain of 7, would survive in the eighth slot.
    for (StartRule& rule : p.startRules)
        rule = StartRule{};
    // One light may have several rules that complete each other. Light 4 takes its colours from
    // entry (22, 1) in one rule and its exposure of 400 from a later one, with -1 in the fields a
    // rule does not supply. Stopping at the first match would lose the exposure.
    StartRule* r = p.startRules;
    *r++ = {{2}, false, 21, 150};
    *r++ = {kAny, false, 19, 150, 15, -1, false, 7, kSameLight, true, false, false};
    *r++ = {{3, 4, 5, 6, 11, 12, 13}, false, -1, -1, -1, -1, false, 22, 1, true, false, false};
    *r++ = {{8, 9, 10}, false, -1, -1, -1, -1, false, 22, 2, true, false, false};
    *r++ = {{3}, false, -1, 800};
    *r++ = {{4, 13}, false, -1, 400};
    *r++ = {{2}, false, -1, -1, -1, -1, true, -1, -1, false, false, false, 16};
    // Here the greens lie on the other diagonal, [0][1] and [1][0], so all four cells have to be
    // replaced.
    p.bayer[0][0] = C::Red;
    p.bayer[0][1] = C::GreenRed;
    p.bayer[1][0] = C::GreenBlue;
    p.bayer[1][1] = C::Blue;
    p.brightCutType4 = 240;
    p.centreWindow = false;
    p.gainLimit = 112;
    p.plainGainCapped = false;
    p.upInterpolationCapped = true;
    p.exposureLimit = 0;
    p.plainGainSlope = 0.5;
    p.upGainDivisor = 130;
    p.upExposureFloor = 0;
    p.interpolateWithoutUp = true;
    p.equalStepEnds = false;
    p.gainFloor = 12;
    // The exposure is a 16-bit value all the way to the stored table: it saturates there.
    p.exposureCeiling = 0xFFFF;
    // The forced gain of 127 lies above this profile's gainLimit of 112, so applying that limit
    // afterwards would undo it.
    p.forcedGainLight = 2;
    p.forcedGain = 127;
    // colourGainMax and colourOffset add up to 112 + 15 = 127, exactly largestColourGain. Raising
    // either one takes the sum beyond seven bits.
    p.colourOffset = 15;
    p.colourGainMin = 9;
    p.colourGainMax = 112;
    p.largestColourGain = 0x7F;    // the colour gain registers' seven bits
    p.largestStoredGain = 0xFFFF;  // a restore programs the colour gains only
    p.zeroMeanAsOne = true;
    p.light22Factor = 1.2;
    p.light22FactorTypes = types(4);
    p.derivedGainLimit = 112;
    p.derivedExposureLimit = 0;
    p.measureWithoutLight22 = false;
    p.derivedLight22GainFixed = false;
    p.largestGainIndex = 255;        // the search's gain reaches no register
    p.derivedLight18Writes = false;  // light 18 only takes over the light-4 values
    for (TargetRow& row : p.targets)
        row = TargetRow{};
    // Every row of this table measures Avr, and light 3 shares the first row instead of having an
    // AvrUv row of its own.
    TargetRow* t = p.targets;
    *t++ = lightRow({3, 4, 11, 12, 13}, 150, Measure::Avr, 0.025);
    *t++ = typeRow(types(12), kAny, 180, 0.025, 0);
    *t++ = lightRow(kDerived, kTargetByLight, Measure::Avr, 0.025);
    *t++ = withColourKnown(typeRow(types(4), kAny, 180, 0.005, 0), 0);
    *t++ = typeRow(types(4), kWhiteGroup, 230, 0.005, 0.01);
    *t++ = typeRow(types(4), kAny, 230, 0.005, 0.05);
    *t++ = withColourKnown(lightRow(kAny, 200, Measure::Avr, 0.005), 0);
    *t++ = lightRow(kWhiteGroup, 240, Measure::Avr, 0.005, 0.07);
    *t++ = lightRow(kAny, 240, Measure::Avr, 0.005, 0.15);
    p.waitFrameGap = false;
    // These addresses and the write order below are repeated in makeMt9j003, so a correction to
    // one profile has to be made in the other as well.
    p.gainRegisters[static_cast<int>(C::Red)] = 0x305A;
    p.gainRegisters[static_cast<int>(C::GreenRed)] = 0x3056;
    p.gainRegisters[static_cast<int>(C::Blue)] = 0x3058;
    p.gainRegisters[static_cast<int>(C::GreenBlue)] = 0x305C;
    p.calibrationWriteOrder[0] = C::Red;
    p.calibrationWriteOrder[1] = C::Blue;
    p.calibrationWriteOrder[2] = C::GreenBlue;
    p.calibrationWriteOrder[3] = C::GreenRed;
    // This text has no AVRUV field, so it takes one int fewer than the analyse texts of the other
    // three profiles.
    p.analyseFormat =
        "CCamMT9F002::GetFrameAndAnalyse:  Up = %5.6f   AVR = %3d    R:%-3d B:%-3d Gr:%-3d "
        "Gb:%-3d";
    p.allTimeFormat =
        "CCamMT9F002::Calibrate: ALL TIME = %ld   Ex = %d  Gain = %d   R = %d   Gr = %d   B = %d "
        "Gb = %d ";
    p.saveText = "CReaderDevice::Calibrate: Save data to the table";
    p.balancedText = "CCamMT9F002::CalibrateWB: COLOR CALIBRATION OK";
    p.correctExposureText = "CCamMT9F002::CalibrateMicron9: Correct Expose Value = %d";
    p.gainErrorText = "SetGain Error - %d ";
    p.trialFormat =
        "CCamMT9F002::Calibrate:Set Params  Expose:%-6d  GainR:%-3d GainB:%-3d GainGr:%-3d "
        "GainGb:%-3d";
    return p;
}

// Assigns by field name, so these rules do not depend on the declaration order of StartRule. A -1
// marks a value the rule does not supply, and the reference argument ends up in colourKnown.
constexpr StartRule startRule(LightSet lights, int videoMode, int exposure, int gain = -1,
                              int colourGain = -1, bool reference = false) {
    StartRule rule;
    rule.lights = lights;
    rule.videoMode = videoMode;
    rule.exposure = exposure;
    rule.gainIndex = gain;
    rule.colourGain = colourGain;
    rule.colourKnown = reference;
    return rule;
}

constexpr StartRule forTypes(StartRule rule, DeviceTypes deviceTypes) {
    rule.deviceTypes = deviceTypes;
    return rule;
}

// The colours of the entry (referenceMode, referenceLight), which then count as known.
constexpr StartRule coloursOf(LightSet lights, int videoMode, int referenceMode,
                              int referenceLight) {
    StartRule rule;
    rule.lights = lights;
    rule.videoMode = videoMode;
    rule.referenceMode = referenceMode;
    rule.referenceLight = referenceLight;
    rule.takeColours = true;
    return rule;
}

// Carries no start values, only the last flag. It has to follow the rules of its mode: for lights
// 1, 2 and 22 in mode 24 it closes the list before the reference rules further down, whose video
// mode is -1.
constexpr StartRule endRules(LightSet lights, int videoMode) {
    StartRule rule;
    rule.lights = lights;
    rule.videoMode = videoMode;
    rule.last = true;
    return rule;
}

// The video mode is set on a copy, so it combines with the other row builders in the same way as
// withColourKnown.
constexpr TargetRow forMode(TargetRow row, int videoMode) {
    row.videoMode = videoMode;
    return row;
}

// A start exposure for device type 21 and another for the other types.
StartRule* twoExposures(StartRule* r, LightSet lights, int videoMode, int type21, int others,
                        int colourGain = -1, bool reference = false) {
    *r++ = forTypes(startRule(lights, videoMode, type21, -1, colourGain, reference), types(21));
    *r++ = forTypes(startRule(lights, videoMode, others, -1, colourGain, reference), allBut(21));
    // The pointer came in by value and has moved on two slots. The caller must store the result,
    // or its next rule would overwrite the pair just written.
    return r;
}

CalibrationProfile makeMt9j003() {
    CalibrationProfile p = makeMt9t001();
    p.name = "CCamMT9J003";
    p.startExposure = 150;
    // Gains in this profile are register bits, one of 0x1000, 0x1800 and 0x1C00, not positions on
    // a scale like the 33 or 7 of the MT9T001 and MT9P031.
    p.startGainIndex = 0x1C00;
    p.startColourGain = 5;
    p.onlyLight = {28, 2};
    for (StartRule& rule : p.startRules)
        rule = StartRule{};
    // The rules below fill 42 slots, as each twoExposures call takes two. Their order matters: the
    // blocks for single modes come first, and the rules for any mode come last, where the endRules
    // entries can cut them off.
    StartRule* r = p.startRules;
    // The full-resolution mode.
    r = twoExposures(r, {1}, 24, 200, 330);
    // Light 2 gets its colour gain of 40 directly and counts as known, without a look at another
    // entry. Entry (24, 2) is in turn the colour reference for lights 8, 9, 10, 25 and 26 further
    // down.
    r = twoExposures(r, {2}, 24, 1000, 1500, 40, true);
    r = twoExposures(r, {3}, 24, 210, 410);
    r = twoExposures(r, {30}, 24, 660, 1050);
    r = twoExposures(r, {13}, 24, 700, 1050);
    *r++ = startRule({5, 6}, 24, 300);
    *r++ = startRule({8, 9}, 24, 1500);
    *r++ = startRule({25, 26}, 24, 2100);
    *r++ = startRule({22}, 24, 3000);
    *r++ = startRule({23, 24}, 24, -1, 0x1800);
    *r++ = endRules({1, 2, 22}, 24);
    // The preview mode calibrates light 2 only.
    *r++ = startRule({2}, 28, 130, 0x1000, 40, true);
    *r++ = endRules({}, 28);
    // The half-resolution mode, whose colours follow the full mode's entry of the light.
    *r++ = startRule({}, 25, -1, 0x1800);
    // The rule just above gives the whole of mode 25 the gain 0x1800, and the later rule for
    // lights 23 and 24 gives 0x1000. The general rule has to stay first so that the special one
    // can replace its value.
    r = twoExposures(r, {1}, 25, 40, 170);
    r = twoExposures(r, {2}, 25, 250, 770);
    r = twoExposures(r, {3}, 25, 45, 200);
    r = twoExposures(r, {30}, 25, 160, 680);
    r = twoExposures(r, {13}, 25, 160, 550);
    r = twoExposures(r, {22}, 25, 960, 1400);
    *r++ = startRule({8, 9}, 25, 1500);
    *r++ = startRule({5, 6}, 25, 720);
    *r++ = startRule({25, 26}, 25, 750);
    *r++ = startRule({23, 24}, 25, 60, 0x1000);
    *r++ = coloursOf({}, 25, 24, kSameLight);
    // References from the full mode's table entries.
    *r++ = coloursOf({3, 4, 5, 6, 11, 12, 13, 23, 24, 30}, -1, 24, 1);
    *r++ = coloursOf({8, 9, 10, 25, 26}, -1, 24, 2);
    *r++ = startRule({25, 26}, -1, -1, -1, 20);
    *r++ = startRule({4}, -1, 400);
    *r++ = coloursOf({3}, -1, 24, 30);
    *r++ = startRule({2}, -1, -1, -1, 40, true);
    p.brightCut = 240;
    p.brightCutType4 = 240;
    p.wideMarginTypes = types(21);
    p.exposureOnly = true;
    p.exposureCeiling = 0xFFFF;  // the exposure is kept in 16 bits
    p.settleMs = 150;
    // With this limit at 0, the bound this profile gives for the exposure is exposureCeiling,
    // 65535.
    p.exposureLimit = 0;
    p.upExposureFloor = 0;
    p.interpolateWithoutUp = true;
    p.equalStepEnds = false;
    p.colourOffset = 15;
    p.colourGainMin = 9;
    p.colourGainMax = 63;
    // The global gain bits a calibration stores (0x1000, 0x1800, 0x1C00) and the register field
    // they fill; any other bit would land among the colour gain's.
    p.largestStoredGain = 0x1C00;
    // The maximum alone is not enough: 0x1234 is below 0x1C00 yet has bits outside the field.
    // Masking with 0x1C00 leaves 0x1000, and the difference reveals the stray bits.
    p.storedGainBits = 0x1C00;
    p.zeroMeanAsOne = true;
    p.derivedExposureOnly = true;
    p.measureWithoutLight22 = false;
    p.derivedExposureLimit = 0;
    // Fourteen rows follow, so this clears the last six of the twenty copied ones as well.
    for (TargetRow& row : p.targets)
        row = TargetRow{};
    TargetRow* t = p.targets;
    *t++ = lightRow({4, 11, 12, 13}, 150, Measure::Avr, 0.025);
    *t++ = lightRow({3}, 150, Measure::AvrUv, 0.025);
    *t++ = lightRow({30}, 230, Measure::AvrUv, 0.025);
    *t++ = typeRow(types(12), kAny, 180, 0.025, 0);
    *t++ = lightRow(kDerived, kTargetByLight, Measure::Avr, 0.025);
    // Type 21 gets the target 80 in mode 28 and the other types 90. This row must stay above the
    // general mode 28 row, which fits type 21 too.
    TargetRow preview21 = forMode(lightRow(kAny, 80, Measure::AvrUv, 0.025), 28);
    preview21.deviceTypes = types(21);
    *t++ = preview21;
    *t++ = forMode(lightRow(kAny, 90, Measure::AvrUv, 0.025), 28);
    *t++ = withColourKnown(lightRow(kAny, 200, Measure::Avr, 0.005), 0);
    *t++ = lightRow(kWhiteGroup, 240, Measure::Avr, 0.005, 0.07);
    *t++ = lightRow({23, 24}, 240, Measure::Avr, 0.005, 0.2);
    *t++ = typeRow(types(21), {25}, 240, 0.005, 0.25);
    *t++ = typeRow(types(21), {26}, 240, 0.005, 0.15);
    *t++ = lightRow({25, 26}, 240, Measure::Avr, 0.005, 0.45);
    *t++ = lightRow(kAny, 240, Measure::Avr, 0.005, 0.15);
    p.waitFrameGap = false;
    p.restoreExposureOnly = true;
    p.light27ShortenOnType1 = false;
    p.gainRegisters[static_cast<int>(C::Red)] = 0x305A;
    p.gainRegisters[static_cast<int>(C::GreenRed)] = 0x3056;
    p.gainRegisters[static_cast<int>(C::Blue)] = 0x3058;
    p.gainRegisters[static_cast<int>(C::GreenBlue)] = 0x305C;
    p.calibrationWriteOrder[0] = C::Red;
    p.calibrationWriteOrder[1] = C::Blue;
    p.calibrationWriteOrder[2] = C::GreenBlue;
    p.calibrationWriteOrder[3] = C::GreenRed;
    // Stated outright, since the MT9P031 and MT9F002 profiles do have such a text. Code that
    // prints it has to allow for null.
    p.balancedText = nullptr;
    p.analyseFormat =
        "CCamMT9J003::GetFrameAndAnalyse:  Up = %5.6f   AVR = %3d  AVRUV = %3d   R:%-3d B:%-3d "
        "Gr:%-3d Gb:%-3d";
    p.allTimeFormat =
        "CCamMT9J003::Calibrate: ALL TIME = %ld   Ex = %d  Gain = %d   R = %d   Gr = %d   B = %d "
        "Gb = %d ";
    p.saveText = "CReaderDevice::Calibrate: Save data to the table";
    p.trialFormat =
        "CCamMT9J003::Calibrate:Set Params  Expose:%-6d  GainR:%-3d GainB:%-3d GainGr:%-3d "
        "GainGb:%-3d";
    // This text and the next take four ints in the order R, B, Gr, Gb. Only this profile sets
    // them.
    p.wbSetParamsFormat =
        "CCamMT9J003::CalibrateWB:Set Params  GainR:%-3d GainB:%-3d GainGr:%-3d GainGb:%-3d";
    p.wbGainsFormat =
        "CCamMT9J003::CalibrateWB:                            gR:%-3d gB:%-3d gGr:%-3d gGb:%-3d ";
    p.gainErrorText = "SetGain Error - %d ";
    return p;
}
}  // namespace

// The profile is built on the first call, and C++ makes that initialisation happen once even with
// several threads. All callers share the one const object, so the reference stays valid until
// static objects are destroyed at exit.
const CalibrationProfile& mt9t001CalibrationProfile() {
    static const CalibrationProfile profile = makeMt9t001();
    return profile;
}

// makeMt9p031 builds its own MT9T001 base instead of reading the static object above, so the
// accessors may be called in any order.
const CalibrationProfile& mt9p031CalibrationProfile() {
    static const CalibrationProfile profile = makeMt9p031();
    return profile;
}

const CalibrationProfile& mt9f002CalibrationProfile() {
    static const CalibrationProfile profile = makeMt9f002();
    return profile;
}

const CalibrationProfile& mt9j003CalibrationProfile() {
    static const CalibrationProfile profile = makeMt9j003();
    return profile;
}

}  // namespace ci
