// What one parallel-bus sensor's exposure and colour calibration needs to know of the sensor:
// start values, limits, factors, the target table, the Bayer order, the analysis window and
// the derived-light and restore rules. One record per sensor model.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace ci {

// The mean level (0-255) of a frame's measuring window below which a user reads nothing on it.
// A search that ends there with nothing left to brighten (a dead lamp, a covered sensor, a black
// scene) fails the pair rather than store settings that whiten every ordinary card.
inline constexpr int kDarkestReadableLevel = 16;
inline constexpr bool unreadablyDark(int windowMean) {
    return windowMean < kDarkestReadableLevel;
}

// Its mirror: the level from which a frame is white to a user.
inline constexpr int kBrightestReadableLevel = 250;
inline constexpr bool unreadablyBright(int windowMean) {
    return windowMean >= kBrightestReadableLevel;
}

// A set of light modes 0-63.
class LightSet {
public:
    constexpr LightSet() = default;
    constexpr LightSet(std::initializer_list<int> lights) {
        for (int light : lights)
            bits_ |= bit(light);
    }
    static constexpr LightSet range(int first, int last) {
        LightSet set;
        for (int light = first; light <= last; ++light)
            set.bits_ |= bit(light);
        return set;
    }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr bool contains(int light) const { return (bits_ & bit(light)) != 0; }

private:
    static constexpr std::uint64_t bit(int light) {
        return light >= 0 && light < 64 ? std::uint64_t{1} << light : 0;
    }
    std::uint64_t bits_ = 0;
};

// Up to four device types; empty matches every type.
struct DeviceTypes {
    int types[4] = {-1, -1, -1, -1};
    bool excluded = false;  // match every type but these

    constexpr bool matches(int deviceType) const {
        bool listed = false, any = true;
        for (int t : types) {
            if (t < 0)
                continue;
            any = false;
            listed = listed || t == deviceType;
        }
        return any || (excluded ? !listed : listed);
    }
};

enum class Measure : std::uint8_t { Avr, AvrUv };
enum class BayerChannel : std::uint8_t { Red, GreenRed, Blue, GreenBlue };

// One row of the brightness target table; the first matching row applies.
struct TargetRow {
    LightSet lights;  // empty: any light
    DeviceTypes deviceTypes;
    int colourKnown = -1;                   // -1 any, else 0 or 1
    std::uint16_t lightVersionAtLeast = 0;  // 0: any
    std::uint16_t lightVersionBelow = 0;    // 0: any
    int target = 0;                         // kTargetByLight: 20 x light - 210
    int targetColourKnown = -1;             // when >= 0: the target once the colours are known
    Measure measure = Measure::Avr;
    double tolerance = 0.025;
    double upTarget = 0;
    int videoMode = -1;  // -1 any
};
inline constexpr int kTargetByLight = -1;

// A start-value rule of CalibrateV; every matching rule applies, in order.
struct StartRule {
    LightSet lights;  // empty: any light
    bool lightsExcluded = false;
    int videoMode = -1;  // -1 any
    int exposure = -1;   // -1: unchanged
    int gainIndex = -1;
    int redGain = -1;
    bool colourKnown = false;  // set colourKnown whether or not a reference is found
    // The reference entry: its video mode (kSameMode: this pair's) and light (kSameLight).
    int referenceMode = -1;  // -1: no reference
    int referenceLight = -1;
    bool takeColours = false;
    bool takeGain = false;
    bool fixGain = false;       // the gain of a found reference stays fixed
    int colourGain = -1;        // all four colour gains; -1: unchanged
    DeviceTypes deviceTypes{};  // empty: every type
    bool last = false;          // a matching rule ends the start rules
};
inline constexpr int kSameMode = -2;
inline constexpr int kSameLight = -2;

// A video mode that calibrates only one light mode; the others end at once with 0.
struct OnlyLightRule {
    int videoMode = -1;
    int light = -1;
};

struct CalibrationProfile {
    const char* name;  // the class name that starts the log lines

    // Start values.
    int startExposure;
    int startGainIndex;
    int startColourGain;
    OnlyLightRule onlyLight;
    StartRule startRules[48];

    // Frame analysis.
    BayerChannel bayer[2][2];  // [row parity][column parity]
    int darkCut;
    int brightCut;
    int brightCutType4;  // device type 4 during the brightness passes
    double centreMargin;
    double wideCentreMargin;
    DeviceTypes wideMarginTypes;
    bool centreWindow = true;  // false: no AVRUV, and the analysis line leaves it out

    // Brightness search.
    int gainLimit;               // cap of the up-guided rule (and of the plain rule when capped)
    bool plainGainCapped;        // the plain rule caps the gain at gainLimit
    bool upInterpolationCapped;  // an interpolation with an up reading caps the gain
    int exposureLimit;           // 0: no ceiling
    double plainGainSlope;       // plain rule gain factor 1 + slope x d / 255
    double upGainDivisor;        // up-guided gain factor 1 + d / divisor
    double upExposureFloor;      // 0: no floor
    bool interpolateWithoutUp;   // a sign change without an up reading interpolates
    bool equalStepEnds;          // a step that lands on the previous settings ends the search
    int gainStepLimit;
    int iterations;
    // The largest gain index whose register value does not wrap to a small gain.
    int largestGainIndex = 255;
    int gainFloor = 0;  // the least gain a step proposes (an interpolation without an up
                        // reading excepted)
    // The longest exposure the sensor's exposure arithmetic takes (100 us units): the shutter
    // rows of the MT9T001 and MT9P031 are formed from exposure x 100000 in 32 bits.
    int exposureCeiling = 21474;
    // Light forcing the gain and the four colour gains to forcedGain in every brightness trial;
    // -1: none.
    int forcedGainLight = -1;
    int forcedGain = 0;
    // Sensors whose brightness moves only the exposure: the gain stays as started and the plain
    // rule moves an exposure that would stay the same by one.
    bool exposureOnly = false;
    int settleMs = 0;  // wait after the settings of each brightness pass

    // Colour balance: the lights that get a colour pass.
    LightSet colourPassLights;
    int colourOffset;
    int colourGainMax;
    int colourTolerance;
    int colourGainMin = 0;
    // The largest colour gain the sensor's gain registers take from a stored entry, and the
    // largest stored gain a restore programs (-1: largestGainIndex).
    int largestColourGain = 255;
    int largestStoredGain = -1;
    // The bits a stored gain may hold, where it is a register's bit field (0: any).
    int storedGainBits = 0;
    bool zeroMeanAsOne = false;  // a channel mean of 0 counts as 1 instead of proposing 0

    // Derived lights: 18 copies light 4; 19-22 follow light 18.
    double light22Factor;
    DeviceTypes light22FactorTypes;  // the types that use light22FactorHigh
    double light22FactorHigh;
    int derivedGainLimit;
    int derivedExposureLimit;             // 0: none
    bool measureWithoutLight22;           // lights 19-21 without a light-22 entry are measured
    bool derivedLight18Writes = true;     // light 18 writes its copied settings to the sensor
    bool derivedLight22GainFixed = true;  // light 22's brightness pass keeps the derived gain
    // Light 18 takes the light-4 colours, lights 19-21 interpolate only the exposure and light
    // 22 is measured from its start exposure; the gain stays as started.
    bool derivedExposureOnly = false;

    TargetRow targets[20];  // ends at the first row with target 0

    // CalibrateV changes the video mode before anything else, also for the pairs it skips.
    bool modeChangeFirst = false;

    // RestoreSettings.
    bool waitFrameGap;
    int light3GainStep;
    int light3ExposureStep;
    int light3ExposureStepMode19;  // the step in video mode 19; 0: as the others
    int light3GainCeiling;
    int exposurePerGainAboveCeiling;
    int light17ExposureBase;  // exposure = base + 200 x level
    bool light27ShortenOnType1;
    // Light 3 moves only the exposure toward the light-30 entry, lights 3 (level 6) and 27 map
    // without looking, light 17 restores as stored, and write failures are not reported.
    bool restoreExposureOnly = false;

    // FastCalibrateV.
    int fastStepDown;  // kind 3

    // Gain registers by channel; the order CalibrateV writes them in.
    int gainRegisters[4];
    BayerChannel calibrationWriteOrder[4];

    // Log texts that differ between the sensors.
    const char* analyseFormat;
    const char* allTimeFormat;
    const char* saveText;
    const char* balancedText;  // logged when the colours are balanced; null: nothing
    // Null: the texts the MT9T001 logs.
    const char* correctExposureText = nullptr;  // with the excess gain
    const char* gainErrorText = nullptr;        // with the failure
    const char* trialFormat = nullptr;          // each brightness trial: exposure, R, B, Gr, Gb
    // Null: not logged, or the shared text.
    const char* wbSetParamsFormat = nullptr;  // each colour trial: R, B, Gr, Gb
    const char* wbGainsFormat = nullptr;      // the new colour gains
};

const CalibrationProfile& mt9t001CalibrationProfile();
const CalibrationProfile& mt9p031CalibrationProfile();
const CalibrationProfile& mt9f002CalibrationProfile();
const CalibrationProfile& mt9j003CalibrationProfile();

}  // namespace ci
