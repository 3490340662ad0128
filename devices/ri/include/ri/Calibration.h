// The older readers' calibration table and the small measures and steps its algorithms share.
// Everything here is pure apart from the log lines; the reader object drives the sensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ri {

inline constexpr std::uint16_t kChipMicron3 = 0x1621;  // MT9T001, 16-bit registers, 8-bit numbers
inline constexpr std::uint16_t kChipMicron9 = 0x2B01;  // 16-bit register addresses
inline constexpr int kGainFailed = static_cast<int>(0x80004005u);

// One pair's exposure and gains. An erased entry has every byte 0xFF.
struct CalibrationEntry {
    int videoMode = -1;
    int lightMode = -1;
    std::uint16_t gain = 0xFFFF;
    std::uint16_t blue = 0xFFFF;
    std::uint16_t red = 0xFFFF;
    std::uint16_t greenBlue = 0xFFFF;
    std::uint16_t greenRed = 0xFFFF;
    std::uint16_t exposure = 0xFFFF;
    std::uint16_t extraLines = 0xFFFF;

    bool erased() const { return videoMode == -1; }
};

inline constexpr std::size_t kCalibrationRecordBytes = 16;

// The two Micron chips store every field 16-bit big-endian; the 8-bit-register chips keep the
// low bytes and an 11-bit exposure.
bool WideCalibrationLayout(int chipId);

// Fills record (16 bytes, 0xFF where the layout writes nothing); returns the bytes that go on
// the wire after the index: 14 or 9.
std::size_t EncodeCalibrationRecord(const CalibrationEntry& entry, int chipId,
                                    std::uint8_t* record);
// Fields the layout does not carry keep what entry held.
void DecodeCalibrationRecord(const std::uint8_t* record, int chipId, CalibrationEntry* entry);

// Light modes that share one entry: 7 as 1, 10 as 2, 13 as 4, 4 and 18 as 18.
int CalibrationLightMode(int lightMode);
// The first of entries[0..count-1] holding the pair; *index is 0 when there is none.
bool FindCalibrationRecord(const CalibrationEntry* entries, std::size_t count, int videoMode,
                           int lightMode, std::uint8_t* index);

// The light mode whose entry RestoreSettings writes for a light mode and a gain level (1-10).
int RestoreLightMode(int lightMode, int gainLevel);
// The light mode a calibrated pair's entry is kept under: its own for 4, 11, 12 and 18 (13 as
// 4), which a restore of that light finds first; otherwise the one a restore at gain level 1
// finds (7 and 17 as 1, 10 as 2), so that no calibration succeeds into an entry no restore reads.
int CalibratedLightMode(int lightMode);
// The first of entries[0..count-1] kept under exactly that pair; *index is 0 when there is none.
bool FindStoredEntry(const CalibrationEntry* entries, std::size_t count, int videoMode,
                     int lightMode, std::uint8_t* index);
// The entry RestoreSettings writes for a light mode and a gain level: the light's own, and only
// without one the entry of RestoreLightMode through FindCalibrationRecord, as tables stored by
// earlier versions restore. Light 18 above level 1 looks for its level's light first and falls
// back on its own.
bool FindRestoreEntry(const CalibrationEntry* entries, std::size_t count, int videoMode,
                      int lightMode, int gainLevel, std::uint8_t* index);

// The register list that puts an entry on the sensor (SetRegisters format of the chip), for the
// light mode as given and a gain level of 1-10; frequency is the chip's divider (0-255).
std::vector<std::uint8_t> RestoreRegisters(int chipId, CalibrationEntry entry, int videoMode,
                                           int lightMode, int gainLevel, int frequency);

// MT9T001 gain register: 0-63 count eighths, 0x51-0x7F count quarters above the 2x bit.
double ConvertRegisterToGain(std::uint8_t reg);
// May exceed 0x7F (the caller moves the excess into the exposure); 0xFF for a negative gain.
int ConvertGainToRegister(double gain);
// One step on the ladder 0..63, 96..127; kGainFailed leaves *next unwritten.
int CalculateNewGain(int current, int* next, bool increase);

// The mean of the centre band of a w x h 8-bit frame; *count receives the pixels summed.
double CentreBandMean(const std::uint8_t* frame, int width, int height, int* count = nullptr);
// The 256-bin histogram of a w x h 8-bit frame.
std::vector<float> FrameHistogram(const std::uint8_t* frame, int width, int height);
// Pixels at exactly 229 in percent of the frame.
double BrightBinPercent(const std::uint8_t* frame, int width, int height);
// Pixels at 229 and above among those at 70 and above, when these are at least a fifth of the
// frame; otherwise 0.
double BrightShareRate(const std::uint8_t* frame, int width, int height);

// Counts sign changes of the successive deltas.
class SwingCounter {
public:
    void step(double delta);
    void restart() { previous_ = 0.0; }
    void clear() { count_ = 0; }
    int count() const { return count_; }
    double previous() const { return previous_; }

private:
    double previous_ = 0.0;
    int count_ = 0;
};

// Widens the accuracy of a loop that ran out of frames; the third widening gives up.
class AccuracyRelaxation {
public:
    explicit AccuracyRelaxation(double accuracy) : accuracy_(accuracy) {}
    // false when this was the third relaxation.
    bool relax(double step = 0.01);
    // Counts a relaxation made elsewhere (the colour tolerance); false at the third.
    bool count() { return ++relaxations_ < 3; }
    double accuracy() const { return accuracy_; }

private:
    double accuracy_;
    int relaxations_ = 0;
};

// One brightness step of the MT9T001 loops. deviceType picks the exposure ladder; gain and
// exposure are updated in place; 0 means on target.
int Micron3CalibrateBrightness(int deviceType, int target, int average, double rate,
                               std::uint8_t* gain, std::int16_t* exposure, bool fine,
                               double targetRate, double tolerance);
// One colour step; 0 when balanced.
int Micron3CalibrateWB(int tolerance, int average, int red, int green, int blue, int* digitalRed,
                       int* digitalGreen, int* digitalBlue);

// The one-frame corrections of an entry.
void FastCalibrateMicronEntry(const std::uint8_t* frame, int height, int width, int deviceType,
                              int brightness, CalibrationEntry* entry);
void FastCalibrateMicron9Entry(const std::uint8_t* frame, int height, int width, int maxExposure,
                               CalibrationEntry* entry);
void FastCalibrateOVEntry(const std::uint8_t* frame, int height, int width, int maxExposure,
                          int gainLimit, CalibrationEntry* entry);

// Truncates to the sensors' 16-bit signed exposure arithmetic.
int Trunc16(double value);

// Means of the four sites of 2x2 Bayer cells over the pixels brighter than a level, each count
// starting at 1: sites in row order (top-left, top-right, bottom-left, bottom-right).
struct BayerMeans {
    long site[4];
};
BayerMeans MeanBayerSites(const std::uint8_t* frame, int width, int height, int brighterThan);

// Candidate gain of the 8-bit-register sensors' step: +-1 within 10 of the target, +-3 beyond.
int StepGainOV(int gain, double delta, int gainLimit);

}  // namespace ri
