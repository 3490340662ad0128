// The exposure and colour calibration of the parallel-bus sensors, written once and driven by
// the sensor's calibration record.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>

#include "chips/CalibrationProfile.h"
#include "ci/CalibrationRecord.h"

class IReaderDevice;

namespace ci {

class CCamVideoChip;
struct ColourGains;

// The reader's lights controller version, 0 without lights; for the sensors' lightVersion.
std::uint16_t readerLightVersion(IReaderDevice* reader);

// What the procedure asks of the sensor driver. Called with the device mutex held.
class CalibrationSensor {
public:
    // Programs the exposure (100 us units) and remembers it as the current one.
    virtual int setCalibrationExposure(unsigned exposure) = 0;
    virtual unsigned calibrationExposure() const = 0;
    virtual std::uint16_t gainRegisterValue(int gainIndex, int colourGain) const = 0;
    // Writes a register and keeps its shadow.
    virtual int writeGainRegister(int reg, std::uint16_t value) = 0;
    virtual std::uint16_t gainRegisterShadow(int reg) const = 0;
    virtual int captureFrame(void* buffer, unsigned byteCount) = 0;
    virtual int currentVideoMode() = 0;
    virtual int changeVideoMode(int videoMode) = 0;
    virtual int calibrationDeviceType() const = 0;
    // The lights controller's version, 0 when there is none.
    virtual std::uint16_t lightVersion() = 0;
    virtual bool alternateInterface() const = 0;
    // Platform milliseconds at the end of the last frame.
    virtual std::uint64_t lastFrameEndMs() const = 0;
    // Sets the four colour gains in one step, where the sensor has one for them; returns false
    // when it has none and the gain registers are written one by one.
    virtual bool setColourGains(std::uint16_t /*gain*/, const ColourGains&, int* /*result*/) {
        return false;
    }
    // The longest exposure (100 us units) whose frame the driver still waits for in the mode it
    // runs and in videoMode (-1: none other), at every line timing its recovery may choose; the
    // search, the derived lights and a restore stay within it. By default the driver's wait
    // grows with the exposure.
    virtual int longestExposure(int /*videoMode*/) const { return std::numeric_limits<int>::max(); }

protected:
    ~CalibrationSensor() = default;
};

// The outputs of one frame's analysis.
struct FrameAnalysis {
    double up = 0;  // share of bright pixels among the lit ones
    int avr = 0;    // average of the four channel means
    int avruv = 0;  // mean of the centre window
    int red = 0;
    int greenRed = 0;
    int blue = 0;
    int greenBlue = 0;
    int mean = 0;  // plain mean of the whole frame
};

struct ColourGains {
    int red = 0;
    int greenRed = 0;
    int blue = 0;
    int greenBlue = 0;
    bool operator==(const ColourGains& o) const {
        return red == o.red && greenRed == o.greenRed && blue == o.blue && greenBlue == o.greenBlue;
    }
    int& channel(BayerChannel c);
};

// The brightness search's memory between its steps, cleared at every CalibrateV.
struct BrightnessMemory {
    std::uint16_t previousGain = 0;
    std::uint16_t previousExposure = 0;
    std::int32_t previousError = 0;
};

// Borrows the driver's calibration table (and its device mutex) and the driver's sensor
// operations; keeps the brightness memory. Not thread-safe by itself: the public operations
// take the device mutex, the steps expect it held.
class ParallelCalibration {
public:
    ParallelCalibration(const CalibrationProfile& profile, CCamVideoChip& table,
                        CalibrationSensor& sensor, std::recursive_mutex* const& deviceMutex);

    int CalibrateV(int lightMode, int videoMode);
    int RestoreSettings(int videoMode, int lightMode, int level);
    int FastCalibrateV(std::uint8_t kind, std::uint32_t* exposureOut, unsigned level);

    // The steps.
    // Analyses a frame already in memory; false when it is smaller than width x height or
    // the image library refuses it.
    static bool Analyse(const CalibrationProfile& profile, const std::uint8_t* frame,
                        unsigned byteCount, int width, int height, int brightCut, int deviceType,
                        FrameAnalysis* out);
    int GetFrameAndAnalyse(void* buffer, unsigned byteCount, int width, int height, int brightCut,
                           FrameAnalysis* out);
    int CalibrateBrightness(int target, int measure, double up, std::uint16_t* gainIndex,
                            std::uint16_t* exposure, bool gainFixed, double tolerance,
                            double upTarget);
    int CalibrateWB(int avr, const FrameAnalysis& means, ColourGains* gains);

    BrightnessMemory& memory() { return memory_; }
    const CalibrationProfile& profile() const { return profile_; }

private:
    struct Run;
    // Within the sensor's exposure range and, while searching, what the driver waits for.
    int clampExposure(double value, bool searching = true) const;
    // What a stored or derived exposure of videoMode may be: within the sensor's exposure
    // arithmetic and what the driver waits for, but not the search's own limit.
    int boundStoredExposure(int exposure, int videoMode) const;
    // What a restore programs: the pair's whole value, within the sensor's exposure arithmetic.
    int restoredExposure(int exposure) const;

    static bool tooBright(const TargetRow& row, int target, int measure, double up);
    int plainRule(double d, double tolerance, std::uint16_t* gain, std::uint16_t* exposure,
                  bool gainFixed);
    int upRule(double target, double measure, double up, double tolerance, double upTarget,
               std::uint16_t* gain, std::uint16_t* exposure, bool gainFixed);
    const TargetRow& targetRow(int light, int videoMode, bool colourKnown, int deviceType,
                               std::uint16_t version) const;
    bool findEntry(int videoMode, int lightMode, CalibrationEntry* out) const;
    void applyStartRules(Run& run) const;
    int deriveLights(Run& run, bool* measure, bool* store);
    int writeGains(const Run& run);
    int brightnessPass(Run& run, void* buffer, unsigned bytes, int width, int height);
    int colourPass(Run& run, void* buffer, unsigned bytes, int width, int height);
    int store(const Run& run, std::uint64_t startMs);
    int restoreExposure(int videoMode, int lightMode, int k, const CalibrationEntry& entry);
    int lookUpLight(int videoMode, int lightMode, int level, bool* light27Missing) const;

    const CalibrationProfile& profile_;
    CCamVideoChip& table_;
    CalibrationSensor& sensor_;
    std::recursive_mutex* const& deviceMutex_;
    BrightnessMemory memory_;
};

}  // namespace ci
