// The older readers' calibration table layouts, the light-mode sharing, the gain ladder and the
// frame measures of the calibration algorithms.
#include "ri/Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ri/Logging.h"

namespace ri {

namespace {

// The FastCalibrate functions steer toward this share of the frame, in percent of all pixels, as
// measured by BrightBinPercent.
constexpr double kTargetPercent = 3.0;
// BrightBinPercent reads this one grey level alone, while BrightShareRate uses it as the lower
// edge of its bright range.
constexpr int kBrightBin = 229;
constexpr int kDarkBelow = 70;
constexpr int kExtraLinesMax = 0x2000;

void putBig(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint16_t getBig(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

int trunc16(double value) {
    return Trunc16(value);
}

// Appends four bytes, the address and then the value, each high byte first. The value is cut to 16
// bits, so a negative sum is kept in two's complement: -1 is stored as FF FF.
void putCalibrationWord(std::vector<std::uint8_t>& list, std::uint16_t address, int value) {
    const auto v = static_cast<std::uint16_t>(value);
    list.insert(list.end(),
                {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)});
}

std::uint8_t calibrationLow(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

bool validFrame(const std::uint8_t* frame, int width, int height) {
    return frame != nullptr && width > 0 && height > 0;
}

}  // namespace

// Drops the fraction toward zero, then wraps modulo 65536 into the signed 16-bit range: -2.9 gives
// -2 and 40000.7 gives -25536. The callers here clamp after this step, so they clamp the wrapped
// number.
int Trunc16(double value) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<long>(std::trunc(value))));
}

BayerMeans MeanBayerSites(const std::uint8_t* frame, int width, int height, int brighterThan) {
    long sums[4] = {0, 0, 0, 0};
    // Starting at 1 lets a site with no pixel above the threshold divide 0 by 1 and read 0. The
    // extra one also lowers the other means a little: 99 pixels of 200 give 19800 / 100 = 198.
    long counts[4] = {1, 1, 1, 1};
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const int value = frame[static_cast<std::size_t>(row) * width + column];
            if (value <= brighterThan)
                continue;
            // Row parity picks the pair and column parity the place in it, so even rows fill sites
            // 0 and 1 and odd rows fill 2 and 3.
            const int site = (row & 1) * 2 + (column & 1);
            sums[site] += value;
            ++counts[site];
        }
    }
    BayerMeans means{};
    for (int i = 0; i < 4; ++i)
        means.site[i] = sums[i] / counts[i];
    return means;
}

bool WideCalibrationLayout(int chipId) {
    return chipId == kChipMicron3 || chipId == kChipMicron9;
}

// Writes one table record in the layout of the chip and returns how many bytes carry data, 14 or
// 9. The buffer must hold kCalibrationRecordBytes whatever the layout, because the whole record is
// first filled with 0xFF and the unused tail keeps that value. The wide layout has no place for
// extraLines, and the narrow one has none for the two green fields.
std::size_t EncodeCalibrationRecord(const CalibrationEntry& entry, int chipId,
                                    std::uint8_t* record) {
    std::memset(record, 0xFF, kCalibrationRecordBytes);
    record[0] = calibrationLow(entry.videoMode);
    record[1] = calibrationLow(entry.lightMode);
    if (WideCalibrationLayout(chipId)) {
        putBig(record + 2, entry.exposure);
        putBig(record + 4, entry.gain);
        putBig(record + 6, entry.blue);
        putBig(record + 8, entry.red);
        putBig(record + 10, entry.greenBlue);
        putBig(record + 12, entry.greenRed);
        return 14;
    }
    // In the narrow layout gain, blue and red keep just their low byte.
    record[2] = calibrationLow(entry.gain);
    record[3] = calibrationLow(entry.blue);
    record[4] = calibrationLow(entry.red);
    // Exposure is split into a byte of value / 8 and a byte with the low three bits: 1550 becomes
    // 193 and 6, and decoding gives 193 * 8 + 6 = 1550. Two bytes used this way hold values up to
    // 2047.
    record[5] = calibrationLow(entry.exposure >> 3);
    record[6] = calibrationLow(entry.exposure & 7);
    record[7] = calibrationLow(entry.extraLines >> 8);
    record[8] = calibrationLow(entry.extraLines);
    return 9;
}

// Reverses EncodeCalibrationRecord and must change together with it. Fields that the chip's layout
// does not carry are left as the caller had them, so the entry should be initialised first.
void DecodeCalibrationRecord(const std::uint8_t* record, int chipId, CalibrationEntry* entry) {
    entry->videoMode = record[0];
    entry->lightMode = record[1];
    if (WideCalibrationLayout(chipId)) {
        entry->exposure = getBig(record + 2);
        entry->gain = getBig(record + 4);
        entry->blue = getBig(record + 6);
        entry->red = getBig(record + 8);
        entry->greenBlue = getBig(record + 10);
        entry->greenRed = getBig(record + 12);
        return;
    }
    entry->gain = record[2];
    entry->blue = record[3];
    entry->red = record[4];
    entry->exposure = static_cast<std::uint16_t>((record[5] << 3) | (record[6] & 7));
    entry->extraLines = static_cast<std::uint16_t>((record[7] << 8) | record[8]);
}

// Maps a light mode to the mode whose record it shares. The mapping is a single step and is not
// chained: 13 gives 4, although 4 itself gives 18.
int CalibrationLightMode(int lightMode) {
    switch (lightMode) {
        case 7:
            return 1;
        case 10:
            return 2;
        case 13:
            return 4;
        case 4:
        case 18:
            return 18;
        default:
            return lightMode;
    }
}

// Searches under the shared mode, so asking for 7 finds a record stored as 1 and not one stored as
// 7. A miss also sets the index to 0, which is a valid position, so the return value has to be
// checked before the index is used.
bool FindCalibrationRecord(const CalibrationEntry* entries, std::size_t count, int videoMode,
                           int lightMode, std::uint8_t* index) {
    const int light = CalibrationLightMode(lightMode);
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].videoMode == videoMode && entries[i].lightMode == light) {
            *index = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    *index = 0;
    return false;
}

// Chooses the mode whose stored values serve as the base when restoring. Mode 18 has a separate
// slot for each gain level: level 1 gives 18, level 3 gives 20, and level 5 and above give 22.
int RestoreLightMode(int lightMode, int gainLevel) {
    switch (lightMode) {
        case 4:
        case 11:
        case 12:
        case 13:
            return 4;
        case 17:
            return 1;
        case 18:
            return gainLevel <= 5 ? 17 + gainLevel : 22;
        default:
            return lightMode;
    }
}

int CalibratedLightMode(int lightMode) {
    switch (lightMode) {
        case 4:
        case 11:
        case 12:
        case 18:
            return lightMode;
        case 13:
            return 4;
        default:
            // Mode 18 has been handled above, so the gain level of 1 passed here has no effect on
            // the result. Mode 17 goes to 1 in the first mapping, and 7 goes to 1 in the second.
            return CalibrationLightMode(RestoreLightMode(lightMode, 1));
    }
}

// Compares the light mode exactly as stored, without the sharing that FindCalibrationRecord
// applies. On a miss the index is 0 here too.
bool FindStoredEntry(const CalibrationEntry* entries, std::size_t count, int videoMode,
                     int lightMode, std::uint8_t* index) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].videoMode == videoMode && entries[i].lightMode == lightMode) {
            *index = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    *index = 0;
    return false;
}

// Tries the most specific record first and falls back to a related one. Mode 18 at level 3 looks
// for 20 and then for 18. Mode 11 looks for 11, then takes base mode 4, which the sharing in
// FindCalibrationRecord turns into 18. The second search overwrites the index 0 left by the first
// miss.
bool FindRestoreEntry(const CalibrationEntry* entries, std::size_t count, int videoMode,
                      int lightMode, int gainLevel, std::uint8_t* index) {
    const int mapped = RestoreLightMode(lightMode, gainLevel);
    const int own = CalibratedLightMode(lightMode);
    if (lightMode == 18 && mapped != 18)
        return FindStoredEntry(entries, count, videoMode, mapped, index) ||
               FindStoredEntry(entries, count, videoMode, own, index);
    return FindStoredEntry(entries, count, videoMode, own, index) ||
           FindCalibrationRecord(entries, count, videoMode, mapped, index);
}

// Builds the register writes for one calibrated mode. The byte format depends on the chip:
// address, high, low for kChipMicron3; 16-bit address and 16-bit value for kChipMicron9; address
// and one byte for the rest. The entry is taken by value, so the adjustments for the light mode do
// not reach the caller's table.
std::vector<std::uint8_t> RestoreRegisters(int chipId, CalibrationEntry entry, int videoMode,
                                           int lightMode, int gainLevel, int frequency) {
    std::vector<std::uint8_t> list;
    // Scales the exposure additions of light mode 3 on kChipMicron3; the other branches ignore it.
    // A frequency of -1 would make it zero.
    const int divider = frequency + 1;
    if (chipId == kChipMicron3) {
        int e = entry.exposure;
        // One low byte, taken from blue, is written to all four colour registers; the high bytes
        // stay separate for each colour.
        int l = entry.blue & 0xFF;
        int hb = entry.blue >> 8;
        int hr = entry.red >> 8;
        int hgb = entry.greenBlue >> 8;
        int hgr = entry.greenRed >> 8;
        if (lightMode == 3) {
            l += 4 * gainLevel;
            e += 100 * gainLevel / divider;
            // The low part stops at 63, and each step beyond it is paid for with exposure instead.
            // With a low part of 60, exposure 500, level 2 and frequency 0, the sums are 68 and
            // 700; the 5 steps over the limit add 500, giving 63 and 1200.
            if (l > 63) {
                e += (l - 63) * 100 / divider;
                l = 63;
            }
        } else if (lightMode == 17) {
            // Mode 17 ignores the stored values altogether: exposure follows from the gain level
            // and all colour parts are set to 0x3F.
            e = 0x1000 + 200 * gainLevel;
            l = hb = hr = hgb = hgr = 0x3F;
        }
        list = {0x09, calibrationLow(e >> 8), calibrationLow(e),
                0x2C, calibrationLow(hb),     calibrationLow(l),
                0x2D, calibrationLow(hr),     calibrationLow(l),
                0x2E, calibrationLow(hgb),    calibrationLow(l),
                0x2B, calibrationLow(hgr),    calibrationLow(l)};
        return list;
    }
    if (chipId == kChipMicron9) {
        int e = entry.exposure;
        int g = entry.gain;
        // Exposure comes from the gain level alone here, not from the record. Level 2 gives 1104
        // in video mode 9 and 2208 in the others, where the gain also keeps its stored low byte
        // under a fixed high byte.
        if (lightMode == 3 || lightMode == 18) {
            if (videoMode == 9) {
                e = 336 * gainLevel + 432;
            } else {
                e = 336 * gainLevel + 1536;
                g = 0x4000 + (g & 0xFF);
            }
        } else if (lightMode == 17) {
            e = 5376 + 1280 * gainLevel;
            g = 0x2220;
            // With zero offsets the four colour registers below all receive the plain gain.
            entry.blue = entry.red = entry.greenBlue = entry.greenRed = 0;
        }
        // The colour fields are signed offsets kept in 16 bits; the sums wrap in 16 bits.
        putCalibrationWord(list, 0x0104, 1);
        putCalibrationWord(list, 0x3012, e);
        putCalibrationWord(list, 0x305E, g);
        // An offset of 0xFFF0 stands for -16: added to a gain of 0x4020 it makes 0x14010, which is
        // stored as 0x4010.
        putCalibrationWord(list, 0x3056, entry.greenRed + g);
        putCalibrationWord(list, 0x3058, entry.blue + g);
        putCalibrationWord(list, 0x305A, entry.red + g);
        putCalibrationWord(list, 0x305C, entry.greenBlue + g);
        // Pairs with the write of 1 that opens the list; the exposure, gain and colour writes lie
        // between the two.
        putCalibrationWord(list, 0x0104, 0);
        return list;
    }
    int e = entry.exposure;
    int g = entry.gain;
    int x = entry.extraLines;
    // Gain is raised first and held at 31, and what goes over is turned into extra lines, 70 for
    // each step. A stored gain of 20 at level 2 with no extra lines gives 36 and 320, then 31 and
    // 320 + 5 * 70 = 670. Mode 18 works the same way with a smaller raise and 50 lines a step.
    if (lightMode == 3) {
        g += 16;
        x += 320 * (gainLevel - 1);
        if (g > 31) {
            x += 70 * (g - 31);
            g = 31;
        }
    } else if (lightMode == 17) {
        e = 0x60E;
        g = 31;
        x = 0x2000 + 1000 * gainLevel;
    } else if (lightMode == 18) {
        g += 5;
        x += 320 * (gainLevel - 1);
        if (g > 31) {
            x += 50 * (g - 31);
            g = 31;
        }
    }
    // Register and value alternate. Exposure is split at three bits as in the narrow record, and
    // the extra lines go out high byte first.
    list = {0x10, calibrationLow(e >> 3),   0x04, calibrationLow(e & 7),
            0x00, calibrationLow(g),        0x2E, calibrationLow(x >> 8),
            0x2D, calibrationLow(x),        0x01, calibrationLow(entry.blue),
            0x02, calibrationLow(entry.red)};
    return list;
}

// The gain code has two scales: up to 63 it counts eighths, reaching 7.875, and from 0x51 to 0x7F
// it counts quarters above 64, so 96 means 8.0. Codes 0x40 to 0x50 and those above 0x7F are
// refused with -1.
double ConvertRegisterToGain(std::uint8_t reg) {
    if (reg <= 63)
        return reg * 0.125;
    if (reg >= 0x51 && reg <= 0x7F)
        return (reg - 64) * 0.25;
    logLine("CReaderDevice::ConvertRegisterToGain: Bad input parameter");
    return -1.0;
}

// Picks the scale by size: 7.9 gives 63 and 8.0 gives 32 + 64 = 96. Fractions are dropped, so the
// result never stands for more than the gain asked for. There is no upper limit: 16.0 gives 128,
// which ConvertRegisterToGain refuses. A negative gain returns 0xFF.
int ConvertGainToRegister(double gain) {
    if (gain < 0) {
        logLine("CReaderDevice::ConvertGainToRegister: Bad input parameter");
        return 0xFF;
    }
    if (gain < 8.0)
        return static_cast<int>(std::trunc(gain * 8));
    return static_cast<int>(std::trunc(gain * 4)) + 0x40;
}

// Moves one step along the gain ladder, jumping between 63 and 96 because those codes are
// neighbours in real gain, 7.875 and 8.0. The ends hold: 127 cannot rise and 0 cannot fall. On a
// current value outside 0 to 127 the output is not written, so the caller's variable keeps its
// earlier value.
int CalculateNewGain(int current, int* next, bool increase) {
    int result = 0;
    if (current < 0) {
        logLine("CReaderDevice::CalculateNewGain: Bad current gain (too small)");
        result = kGainFailed;
    } else if (current > 127) {
        logLine("CReaderDevice::CalculateNewGain: Bad current gain (too large)");
        result = kGainFailed;
    } else if (increase) {
        *next = current == 127 ? 127 : current == 63 ? 96 : current + 1;
    } else {
        *next = current == 0 ? 0 : current == 96 ? 63 : current - 1;
    }
    // After a failure the output may hold nothing meaningful, so the current gain is logged in its
    // place.
    logLine("CReaderDevice::CalculateNewGain: Old Gain - (%x), new gain - (%x), increase - (%d)",
            current, result == 0 ? *next : current, increase ? 1 : 0);
    return result;
}

// Averages the middle half of the columns over a quarter of the rows around the centre. A 640 by
// 480 frame uses rows 180 to 299 and columns 160 to 479, 38400 pixels. A height below 8 leaves no
// rows, and both mean and count are then 0. The count pointer may be null, but the frame is not
// checked.
double CentreBandMean(const std::uint8_t* frame, int width, int height, int* count) {
    double sum = 0.0;
    int n = 0;
    for (int row = height / 2 - height / 8; row < height / 2 + height / 8; ++row) {
        for (int column = width / 4; column < width - width / 4; ++column) {
            sum += frame[static_cast<std::size_t>(row) * width + column];
            ++n;
        }
    }
    if (count != nullptr)
        *count = n;
    return n == 0 ? 0.0 : sum / n;
}

// Returns 256 bins whatever the input; for a null frame or a size that is not positive they are
// all zero, so callers can index without checking.
std::vector<float> FrameHistogram(const std::uint8_t* frame, int width, int height) {
    std::vector<float> bins(256, 0.0f);
    if (!validFrame(frame, width, height))
        return bins;
    // A header on the caller's pixels; calcHist only reads them.
    const cv::Mat image(height, width, CV_8UC1, const_cast<std::uint8_t*>(frame));
    const int channels[] = {0};
    const int sizes[] = {256};
    // The upper bound is exclusive, so 256 bins over this range hold exactly one grey level each.
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&image, 1, channels, cv::Mat(), hist, 1, sizes, ranges, true, false);
    for (int i = 0; i < 256; ++i)
        bins[static_cast<std::size_t>(i)] = hist.at<float>(i);
    return bins;
}

double BrightBinPercent(const std::uint8_t* frame, int width, int height) {
    if (!validFrame(frame, width, height))
        return 0.0;
    const std::vector<float> bins = FrameHistogram(frame, width, height);
    // Pixels brighter than the bin do not count. In a 640 by 480 frame, 9216 pixels at that level
    // give 3.0 percent. The cast comes before the product, so a large frame cannot overflow an
    // int.
    return 100.0 * bins[kBrightBin] / (static_cast<double>(width) * height);
}

// Returns a fraction from 0 to 1, not a percentage, and measures it against the pixels that are
// not dark. With 1000 pixels, 400 of them dark and 60 bright, the result is 60 / 600 = 0.1.
double BrightShareRate(const std::uint8_t* frame, int width, int height) {
    if (!validFrame(frame, width, height))
        return 0.0;
    const std::vector<float> bins = FrameHistogram(frame, width, height);
    double bright = 0.0;
    double dark = 0.0;
    for (int i = 0; i < 256; ++i) {
        if (i >= kBrightBin)
            bright += bins[static_cast<std::size_t>(i)];
        if (i < kDarkBelow)
            dark += bins[static_cast<std::size_t>(i)];
    }
    const double all = static_cast<double>(width) * height;
    // When less than a fifth of the frame is lit the share would rest on few pixels, so it reads
    // 0. This also keeps the divisor below from being zero.
    if ((all - dark) / all < 0.2)
        return 0.0;
    return bright / (all - dark);
}

// Counts sign changes between successive deltas: +5, -5, +5 adds two. A zero is remembered as well
// and breaks the comparison, so +5, 0, -5 adds none.
void SwingCounter::step(double delta) {
    if ((previous_ > 0 && delta < 0) || (previous_ < 0 && delta > 0))
        ++count_;
    previous_ = delta;
}

// Widens the tolerance and tells whether the count of relaxations is still below 3. The step is
// added even on the call that returns false.
bool AccuracyRelaxation::relax(double step) {
    accuracy_ += step;
    return ++relaxations_ < 3;
}

// Makes one correction step and returns the signed delta it was based on; the caller repeats it
// with new frames. With targetRate at 0 or below it compares mean brightness with target,
// otherwise it compares the bright rate with targetRate. Gain and exposure are updated in place,
// and neither is touched when the measurement is within tolerance.
int Micron3CalibrateBrightness(int deviceType, int target, int average, double rate,
                               std::uint8_t* gain, std::int16_t* exposure, bool fine,
                               double targetRate, double tolerance) {
    int delta = 0;
    if (targetRate <= 0) {
        delta = target - average;
        // The tolerance is scaled by 100 grey levels, so 0.03 accepts a difference of up to 2.
        if (std::abs(delta) / 100.0 < tolerance) {
            logLine("CReaderDevice::Micron3CalibrateBrightness: CALIBRATION OK");
            return 0;
        }
    } else {
        // With almost no bright pixels the rate says little about how far off the exposure is, so
        // the mean difference is used. Otherwise delta is in whole percentage points: a target of
        // 0.03 and a rate of 0.005 give 2.5, cut to 2. From a mean of 210 up, delta is zero or
        // negative and exposure goes down.
        const bool darkCount = average < 210 && rate < 0.001;
        if (average < 210)
            delta = darkCount ? target - average
                              : static_cast<int>(std::trunc(targetRate * 100 - rate * 100));
        else
            delta = 210 - average;
        // Compared in percentage points, so a tolerance of 0.03 allows 0.3 of a point.
        if (!darkCount && std::fabs(targetRate * 100 - rate * 100) < tolerance * 10) {
            logLine("CReaderDevice::Micron3CalibrateBrightness: CALIBRATION OK");
            return 0;
        }
    }
    const int e = *exposure;
    int next = e;
    int g = *gain;
    if (deviceType == 12) {
        next = delta > 0 ? e + 10 : e - 10;
        if (!fine && delta > 10)
            CalculateNewGain(*gain, &g, true);
        else if (!fine && delta < -10)
            CalculateNewGain(*gain, &g, false);
    } else {
        // The multiplier grows as the delta shrinks, so small errors still move the exposure
        // noticeably. A delta of 20 adds 40 for device type 4 and 100 for the other types in this
        // branch.
        const int size = std::abs(delta);
        if (deviceType == 4)
            next = size > 50 ? e + delta : size > 10 ? e + 2 * delta : e + 5 * delta;
        else
            next = size > 100  ? e + delta
                   : size > 50 ? e + 2 * delta
                   : size > 10 ? e + 5 * delta
                               : e + 10 * delta;
        if (!fine && delta > 5)
            CalculateNewGain(*gain, &g, true);
        else if (!fine && delta < -5)
            CalculateNewGain(*gain, &g, false);
    }
    next = std::max(next, 1);
    g = std::max(g, 0);
    if (!fine) {
        *exposure = static_cast<std::int16_t>(next);
        *gain = static_cast<std::uint8_t>(g);
        return delta;
    }
    // A fine call leaves gain alone and rescales the exposure move: half of it up to 0x700, above
    // that double, or unchanged when delta is within 4. With a multiplier of 10 and a delta of 8
    // the step is 80, so 1000 becomes 1040 and 2000 becomes 2160.
    const int step = std::abs(e - next);
    int moved = e;
    if (e <= 0x700)
        moved = delta > 0 ? e + step / 2 : e - step / 2;
    else {
        const int by = delta >= -4 && delta <= 4 ? step : 2 * step;
        moved = delta > 0 ? e + by : e - by;
    }
    *exposure = static_cast<std::int16_t>(moved);
    return delta;
}

// Moves a single colour gain by one step per call, the one furthest from the average, so balancing
// takes repeated calls. With average 120, red 110, green 118 and blue 130, red and blue tie at 10:
// the red gain rises by one and blue's -10 is returned. A gain already at 0 or 63 stays there
// while the deviation is still returned.
int Micron3CalibrateWB(int tolerance, int average, int red, int green, int blue, int* digitalRed,
                       int* digitalGreen, int* digitalBlue) {
    const int dR = average - red;
    const int dG = average - green;
    const int dB = average - blue;
    if (std::abs(dR) <= tolerance && std::abs(dG) <= tolerance && std::abs(dB) <= tolerance) {
        logLine("CReaderDevice::Micron3CalibrateWB: COLOR CALIBRATION OK");
        return 0;
    }
    // Red, blue, green: the first of the largest moves, the last of them is reported.
    const int deviations[3] = {dR, dB, dG};
    int* gains[3] = {digitalRed, digitalBlue, digitalGreen};
    // This equals at least one of the three magnitudes, so the loop is certain to set the index
    // used after it.
    const int largest = std::max({std::abs(dR), std::abs(dG), std::abs(dB)});
    int moved = -1;
    int reported = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::abs(deviations[i]) != largest)
            continue;
        if (moved < 0)
            moved = i;
        reported = deviations[i];
    }
    *gains[moved] = std::clamp(*gains[moved] + (deviations[moved] > 0 ? 1 : -1), 0, 63);
    logLine(
        "CReaderDevice::Micron3CalibrateWB:                            gR:%-3d gB:%-3d gG:%-3d ",
        *digitalRed, *digitalBlue, *digitalGreen);
    return reported;
}

// Takes height before width, the reverse of the measuring helpers, and two ints swapped by mistake
// would still compile.
void FastCalibrateMicronEntry(const std::uint8_t* frame, int height, int width, int deviceType,
                              int brightness, CalibrationEntry* entry) {
    std::int16_t e = static_cast<std::int16_t>(entry->exposure);
    std::uint8_t g = calibrationLow(entry->gain);
    // The high byte of the gain is put aside and joined again at the end, because the brightness
    // step works on the low byte.
    const int gh = entry->gain >> 8;
    const double percent = BrightBinPercent(frame, width, height);
    const double rate = percent / 100;
    if (std::fabs(percent - kTargetPercent) < 2.0 && brightness < 200) {
        logLine("CReaderDevice::FastCalibrateMicron: CALIBRATION OK");
        return;
    }
    logLine(
        "CReaderDevice::FastCalibrateMicron: Current Rate:%-6.2f   Delta:%-6.2f   E:%04X  G:%04X ",
        rate, kTargetPercent - percent, static_cast<int>(static_cast<std::uint16_t>(e)),
        gh * 256 + g);
    // An overexposed frame is steered by its mean toward 200: a brightness of 230 gives a delta of
    // -30. Below 210 the bright rate is steered toward 0.03, and the 240 matters when there are
    // almost no bright pixels. The call is a fine one, so exposure alone changes.
    const bool high = brightness >= 210;
    Micron3CalibrateBrightness(deviceType, high ? 200 : 240, brightness, rate, &g, &e, true,
                               high ? 0.0 : 0.03, 0.03);
    logLine("CReaderDevice::FastCalibrateMicron: Rate:%-6.2f   Delta:%-6.2f   E:%04X  G:%04X ",
            rate, kTargetPercent - percent, static_cast<int>(static_cast<std::uint16_t>(e)),
            gh * 256 + g);
    entry->exposure = static_cast<std::uint16_t>(e);
    entry->gain = static_cast<std::uint16_t>(gh * 256 + g);
    logLine("CReaderDevice::FastCalibrateMicron: END(%d)", 0);
}

void FastCalibrateMicron9Entry(const std::uint8_t* frame, int height, int width, int maxExposure,
                               CalibrationEntry* entry) {
    int e = entry->exposure;
    const double percent = BrightBinPercent(frame, width, height);
    if (std::fabs(percent - kTargetPercent) < 2.0) {
        logLine("CReaderDevice::FastCalibrateMicron9: CALIBRATION OK");
        return;
    }
    const double delta = kTargetPercent - percent;
    // Delta cannot exceed 3, as the percentage is not negative, so a dark frame needs the larger
    // factor to move at all quickly. No bright pixels add 90, while 10 percent gives a delta of -7
    // and takes off 35.
    e = delta > 0 && std::fabs(delta) > 2 ? trunc16(e + delta * 30) : trunc16(e + delta * 5);
    // The upper limit is applied last and wins if it is below 1.
    e = std::min(std::max(e, 1), maxExposure);
    logLine("CReaderDevice::FastCalibrateMicron9: Rate:%-6.2f   Delta:%-6.2f   E:%-6d  G:%-6d ",
            percent / 100, delta, e, entry->gain & 0xFF);
    entry->exposure = static_cast<std::uint16_t>(e);
    logLine("CReaderDevice::FastCalibrateMicron9: END(%d)", 0);
}

// Uses steps of 3 for deltas beyond 10 either way and 1 otherwise; a delta of 0 steps down. A gain
// of 2 with a delta of -12 would reach -1 and is held at 0. The limit must not be negative.
int StepGainOV(int gain, double delta, int gainLimit) {
    const int step = delta > 10 ? 3 : delta > 0 ? 1 : delta >= -10 ? -1 : -3;
    return std::clamp(gain + step, 0, gainLimit);
}

// Spreads one correction over exposure, gain and extra lines in a fixed order. A dark frame raises
// exposure first, then gain, then extra lines; a bright one takes them back in reverse. The gain
// is read and stored as its low byte, so a high byte is not preserved.
void FastCalibrateOVEntry(const std::uint8_t* frame, int height, int width, int maxExposure,
                          int gainLimit, CalibrationEntry* entry) {
    int g = entry->gain & 0xFF;
    int e = entry->exposure;
    int x = entry->extraLines;
    // In percent of the frame, so that whole pixel counts give whole deltas.
    const double percent = BrightBinPercent(frame, width, height);
    if (std::fabs(percent - kTargetPercent) < 1.5) {
        logLine("CReaderDevice::FastCalibrateOV: CALIBRATION OK");
        return;
    }
    const double delta = kTargetPercent - percent;
    // Only an overexposed frame can reach the factor of 5, since delta is at most 3: 23 percent
    // lowers exposure by 100, while 13 percent lowers it by 10.
    const int nextE = std::max(
        std::min(std::fabs(delta) > 15 ? trunc16(e + 5 * delta) : trunc16(e + delta), maxExposure),
        1);
    const int nextX = std::max(std::min(trunc16(x + 5 * delta), kExtraLinesMax), 0);
    const int nextG = StepGainOV(g, delta, gainLimit);
    if (delta > 0) {
        // Each candidate is already capped, so reaching the cap means that control is used up and
        // the next takes over. With a limit of 16 and a gain of 15, the next gain equals the
        // limit, so gain is set to 16 and extra lines grow in the same call. With all three at
        // their caps nothing changes.
        if (nextE < maxExposure) {
            e = nextE;
        } else if (nextG < gainLimit) {
            g = nextG;
            e = maxExposure;
        } else if (nextX < kExtraLinesMax) {
            x = nextX;
            g = gainLimit;
            e = maxExposure;
        }
    } else if (delta < 0) {
        // Extra lines must be down to 0 before gain falls, and gain to 0 before exposure does. The
        // exposure candidate is at least 1, so this path cannot bring it to 0.
        if (x > 0) {
            x = nextX;
        } else if (g > 0) {
            g = nextG;
            x = 0;
        } else if (e > 0) {
            e = nextE;
            g = 0;
            x = 0;
        }
    }
    logLine("CReaderDevice::FastCalibrateOV: Delta:%-6.2f   E:%-6d  G:%-6d  A:%-6d ", delta, e, g,
            x);
    entry->gain = static_cast<std::uint16_t>(g);
    entry->exposure = static_cast<std::uint16_t>(e);
    entry->extraLines = static_cast<std::uint16_t>(x);
    logLine("CReaderDevice::FastCalibrateOV: END(%d)", 0);
}

}  // namespace ri
