// The older reader's calibration run: the walk over video and light modes, and the algorithm of
// the 0x2B01 sensor.
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "ri/CReaderDevice.h"
#include "ri/CommandChannel.h"
#include "ri/Logging.h"
#include "ri/SectionWait.h"

namespace ri {

namespace {

constexpr int kSensorRunning = -34;
constexpr int kNotCalibrated = -18;
// Calibrate checks the caller's counts against these two limits before it reads either mode array,
// so a larger count is refused with kBadArgument and no pair is run.
constexpr std::size_t kMaxVideoModes = 4;
constexpr std::size_t kMaxLightModes = 32;
// A new record is appended only while calibrationCount_ is below this value, so 58 is the highest
// index a new pair can get. Pairs that already have a record are not bound by it.
constexpr std::uint8_t kLastNewEntry = 59;
constexpr std::uint32_t kFilterAbility = 0x1000000;

// Address and value both go out high byte first: address 0x3012 with value 0x400 appends 30 12 04
// 00. The value is cut to 16 bits, so a negative number travels as its two's complement and a
// larger one loses its upper bits.
void putWide(std::vector<std::uint8_t>& list, std::uint16_t address, int value) {
    const auto v = static_cast<std::uint16_t>(value);
    list.insert(list.end(),
                {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)});
}

// Calibrate asks this twice for each light: once for the value it writes to device parameter 11 (0
// for these lights, 1 for the rest) and once to switch light 128 on or off. A new filter light
// added here changes both.
bool filterLight(int lightMode) {
    return lightMode == 2 || lightMode == 8 || lightMode == 9 || lightMode == 10;
}

// Tells a record that no algorithm has written from a calibrated one. The four fields must all
// hold 0xFFFF; one measured value is enough to make the record count as filled.
bool unfilled(const CalibrationEntry& e) {
    return e.gain == 0xFFFF && e.exposure == 0xFFFF && e.blue == 0xFFFF && e.red == 0xFFFF;
}

// Reports whether the value is among the last N and then records it. The loops use this to notice
// that they are going round in circles. With N = 3 the sequence A, B, C, D, A gives no hit,
// because storing D has already pushed the first A out.
template <typename T, std::size_t N>
bool remembered(std::deque<T>& history, const T& value) {
    // The search has to come before the push, or each value would find itself and the first call
    // would already report a repeat.
    const bool seen = std::find(history.begin(), history.end(), value) != history.end();
    history.push_back(value);
    if (history.size() > N)
        history.pop_front();
    return seen;
}

}  // namespace

// Makes up to three attempts of two reads each, so a dead sensor costs six reads before the last
// error code is returned. On failure the buffer contents mean nothing and the caller has to leave.
int CReaderDevice::grabMicronFrame(std::uint8_t* buffer, unsigned bytes, const char* who) {
    int r = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::memset(buffer, 0x01, bytes);
        Synchronized();
        r = videoChip_.GetRawFrame(buffer, bytes);
        if (r != 0) {
            Synchronized();
            r = videoChip_.GetRawFrame(buffer, bytes);
        }
        if (r == 0)
            return 0;
    }
    logLine((std::string(who) + ": ERROR - could not get frame %d").c_str(), r);
    return r;
}

// Finds brightness first, then balances colours for lights 1 and 18, and for light 1 checks
// brightness once more. The table entry is written only at the very end, so each early return
// leaves calibration_[index] as it was. maxExposure is a ceiling, not a starting point: the first
// exposure is chosen here from the mode and light.
int CReaderDevice::CalibrateMicron9(std::uint8_t index, int lightMode, int, int maxExposure) {
    std::lock_guard guard(lock());
    logLine("CReaderDevice::CalibrateMicron9: --------------------- Light = %d   ", lightMode);
    const DWORD started = GetTickCount();
    const int mode = videoChip_.GetVideoMode();
    int bytes = 0, width = 0, height = 0;
    int result = VideoMode2PictureSize(mode, &bytes, &width, &height);
    const auto end = [&](int r) {
        logLine("CReaderDevice::CalibrateMicron9: END(%d)", r);
        return r;
    };
    if (result != 0)
        return end(result);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytes));

    int exposure = mode == 10 ? 0x500 : 0x400;
    int gain = mode == 10 ? 0x3020 : 0x2020;
    // Offsets of blue, red, green in red rows and green in blue rows from the global gain.
    int blue = 10, red = 0, greenRed = -10, greenBlue = -10;
    if (lightMode == 2) {
        exposure = 0xE00;
        gain = mode == 10 ? 0x6020 : 0x4020;
        blue = greenRed = greenBlue = 0;
    }
    // Two measures of brightness are used. These lights, and device type 12 with any light, aim
    // for a mean of 150 in the centre band; the others aim for 3 percent in BrightBinPercent. Both
    // give a delta that is positive when the picture is too dark.
    const bool meanMode = lightMode == 4 || lightMode == 11 || lightMode == 12 || lightMode == 13 ||
                          lightMode == 18 || deviceType_ == 12;
    AccuracyRelaxation accuracy(0.025);
    SwingCounter swings;
    // Both histories live outside the loops, so they carry over from one accuracy level to the
    // next and, for light 1, from the first brightness run into the second.
    std::deque<int> exposures;
    std::deque<std::array<int, 4>> offsetSets;
    bool checkAgain = false;

    for (;;) {
        // Brightness: up to 100 frames a level of accuracy.
        for (;;) {
            bool calibrated = false;
            int frame = 1;
            for (; frame <= 100; ++frame) {
                std::vector<std::uint8_t> list;
                // Exposure and the four gains stay between the writes of 1 and 0 to register
                // 0x0104, so keep additions inside that pair. The offsets are added to the global
                // gain: with gain 0x2020, blue at +10 is sent as 0x202A and a green at -10 as
                // 0x2016.
                putWide(list, 0x0104, 1);
                putWide(list, 0x3012, exposure);
                putWide(list, 0x3058, gain + blue);
                putWide(list, 0x305C, gain + greenBlue);
                putWide(list, 0x3056, gain + greenRed);
                putWide(list, 0x305A, gain + red);
                putWide(list, 0x0104, 0);
                if ((result = videoChip_.SetRegisters(list.data(),
                                                      static_cast<unsigned>(list.size()))) != 0)
                    return end(result);
                Synchronized();
                if ((result = grabMicronFrame(buffer.data(), static_cast<unsigned>(bytes),
                                              "CReaderDevice::CalibrateMicron9")) != 0)
                    return end(result);
                double delta = 0.0;
                if (meanMode) {
                    int count = 0;
                    const double mean = CentreBandMean(buffer.data(), width, height, &count);
                    logLine("CReaderDevice::CalibrateMicron9: count = %d   mean = %f", count, mean);
                    delta = 150 - mean;
                    // Dividing by 100 puts grey levels on the same scale as the accuracy. At an
                    // accuracy of 0.025 a mean strictly between 147.5 and 152.5 is accepted.
                    calibrated = std::fabs(delta) / 100 < accuracy.accuracy();
                } else {
                    delta = 3.0 - BrightBinPercent(buffer.data(), width, height);
                    // The bright share can jump from one side of the target to the other without
                    // landing in the window, so six counted swings are taken as good enough. The
                    // mean mode has no such exit and relies on the exposure history below.
                    swings.step(delta);
                    calibrated =
                        std::fabs(delta) / 100 < accuracy.accuracy() || swings.count() >= 6;
                }
                if (calibrated) {
                    logLine("CReaderDevice::CalibrateMicron9: CALIBRATION OK");
                    break;
                }
                // Only a clear shortage of light takes the big step of 30 per unit; small
                // shortages and all reductions move by 5. A mean of 140 gives delta 10 and adds
                // 300 to the exposure, while a mean of 160 gives -10 and takes off only 50.
                exposure = delta > 0 && std::fabs(delta) > 2 ? Trunc16(exposure + delta * 30)
                                                             : Trunc16(exposure + delta * 5);
                exposure = std::min(std::max(exposure, 1), maxExposure);
                logLine("CReaderDevice::CalibrateMicron9: %3d.  Delta:%-6.2f   New E:%-8d  (%x)",
                        frame, delta, exposure, exposure);
                // An exposure seen among the last five means the search is cycling or pinned at a
                // limit, and it is accepted as the result. When the picture stays too dark at
                // maxExposure, the same value comes up again on the next frame and the loop ends
                // here rather than using up its 100 frames.
                if (remembered<int, 5>(exposures, exposure)) {
                    calibrated = true;
                    break;
                }
            }
            // A break leaves frame at the number of the frame that ended the search, while a
            // search without a result leaves it at 101. In the second case the tolerance is
            // widened and the search goes on from the current exposure; when it cannot be widened
            // again, the calibration fails.
            if (frame < 100)
                break;
            if (!accuracy.relax())
                return end(kNotCalibrated);
            logLine("CReaderDevice::CalibrateMicron9: Change accuracy = %f", accuracy.accuracy());
            if (calibrated)
                break;
        }
        // Lights other than 1 and 18 finish with brightness alone. checkAgain is set after light 1
        // has been balanced, so its second brightness run leaves here and does not start another
        // balance.
        if (checkAgain || (lightMode != 1 && lightMode != 18))
            break;

        logLine("CReaderDevice::CalibrateMicron9: COLOR CALIBRATION");
        bool balanced = false;
        for (int pass = 1; pass <= 50 && !balanced; ++pass) {
            std::vector<std::uint8_t> list;
            putWide(list, 0x3056, gain + greenRed);
            putWide(list, 0x305A, gain + red);
            putWide(list, 0x3058, gain + blue);
            putWide(list, 0x305C, gain + greenBlue);
            if ((result =
                     videoChip_.SetRegisters(list.data(), static_cast<unsigned>(list.size()))) != 0)
                return end(result);
            Synchronized();
            if ((result = grabMicronFrame(buffer.data(), static_cast<unsigned>(bytes),
                                          "CReaderDevice::CalibrateMicron9")) != 0)
                return end(result);
            // Even rows: green, red; odd rows: blue, green.
            const BayerMeans m = MeanBayerSites(buffer.data(), width, height, 70);
            // Site index is row parity times two plus column parity, which matches the layout
            // above: 0 is green in a red row, 1 red, 2 blue, 3 green in a blue row.
            const long r = m.site[1], b = m.site[2], gr = m.site[0], gb = m.site[3];
            const long average = (r + b + gr + gb) / 4;
            logLine("CReaderDevice::CalibrateMicron9: %3d. ColAv:%-3d    R:%ld B:%ld GR:%ld GB:%ld",
                    pass, static_cast<int>(average), r, b, gr, gb);
            // A positive deviation means the channel is darker than the average and needs more
            // gain. The order of this array must match that of the offset pointers on the next
            // line, since one index runs through both.
            const long deviation[4] = {average - r, average - b, average - gr, average - gb};
            int* offset[4] = {&red, &blue, &greenRed, &greenBlue};
            long largest = 0;
            for (long d : deviation)
                largest = std::max(largest, std::labs(d));
            if (largest <= 3) {
                logLine("CReaderDevice::CalibrateMicron9: COLOR CALIBRATION OK");
                balanced = true;
                break;
            }
            // Only the channel furthest from the average moves, by one step, and channels that tie
            // for furthest move together. With R 100, B 108 and both greens 104 the average is
            // 104, so red goes up by one, blue goes down by one and the greens stay.
            for (int i = 0; i < 4; ++i) {
                if (std::labs(deviation[i]) == largest)
                    *offset[i] = std::clamp(*offset[i] + (deviation[i] > 0 ? 1 : -1), -20, 127);
            }
            logLine(
                "CReaderDevice::CalibrateMicron9:                 R:%-6d  B:%-6d  GR:%-6d  "
                "GB:%-6d ",
                red, blue, greenRed, greenBlue);
            // A set of offsets seen in the last three passes counts as balanced. This ends a
            // channel flipping between two neighbouring steps, and also one held at -20 or 127,
            // where clamping gives the same set again.
            if (remembered<std::array<int, 4>, 3>(offsetSets, {red, blue, greenRed, greenBlue}))
                balanced = true;
        }
        logLine("CReaderDevice::CalibrateMicron9: TIME = %ld   Ex = %d  Blue = %d   Re= %d ",
                static_cast<long>(GetTickCount() - started), exposure, blue, red);
        // An unbalanced entry is not saved; the caller must not store it either.
        if (!balanced)
            return end(kNotCalibrated);
        // Changed colour gains shift the brightness too, so light 1 goes back to the top of the
        // outer loop with its new offsets. Light 18 keeps the exposure found before the balance.
        if (lightMode != 1)
            break;
        logLine("CReaderDevice::CalibrateMicron9: CHECK AGAIN");
        checkAgain = true;
    }

    logLine("CReaderDevice::CalibrateMicron9: Save data to the table");
    const bool borrowsColours = lightMode == 3 || lightMode == 4 || lightMode == 5 ||
                                lightMode == 6 || lightMode == 11 || lightMode == 12 ||
                                lightMode == 13;
    std::uint8_t white = 0;
    // These lights take their colour offsets from light 1 of the same video mode, so light 1
    // should be calibrated before them. Without such a record they keep the offsets they were
    // measured with.
    if (borrowsColours &&
        ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, mode, 1, &white)) {
        // The table holds unsigned words, so the cast through int16_t brings the sign back: a
        // stored 0xFFF6 becomes -10 again and not 65526.
        red = static_cast<std::int16_t>(calibration_[white].red);
        blue = static_cast<std::int16_t>(calibration_[white].blue);
        greenBlue = static_cast<std::int16_t>(calibration_[white].greenBlue);
        greenRed = static_cast<std::int16_t>(calibration_[white].greenRed);
    }
    CalibrationEntry& entry = calibration_[index];
    entry.exposure = static_cast<std::uint16_t>(exposure);
    entry.gain = static_cast<std::uint16_t>(gain);
    entry.red = static_cast<std::uint16_t>(red);
    entry.blue = static_cast<std::uint16_t>(blue);
    entry.greenBlue = static_cast<std::uint16_t>(greenBlue);
    entry.greenRed = static_cast<std::uint16_t>(greenRed);
    return end(kOk);
}

// Reads one frame and returns the mean of each colour, counting only pixels brighter than 70 so
// that dark background does not pull the result down. The overall average is the plain mean of the
// three colours, so green weighs no more than red or blue. up is set to 0 and stays there; after a
// failed read all outputs are 0.
int CReaderDevice::GetFrameAndAnalyse(std::uint8_t* buffer, unsigned byteCount, int width,
                                      int height, double* up, int* average, int* red, int* green,
                                      int* blue) {
    *up = 0.0;
    *average = *red = *green = *blue = 0;
    int r = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::memset(buffer, 0x01, byteCount);
        Synchronized();
        Synchronized();
        if ((r = videoChip_.GetRawFrame(buffer, byteCount)) == 0)
            break;
        Synchronized();
        // Device type 12 gets an extra half second before the second read of an attempt. With
        // three attempts a failing device of this type therefore holds the caller for at least 1.5
        // seconds.
        if (deviceType_ == 12)
            Sleep(500);
        r = videoChip_.GetRawFrame(buffer, byteCount);
        logLine("CReaderDevice::GetFrameAndAnalyse: GetRawFrame_2 = %d", r);
        if (r == 0)
            break;
    }
    if (r != 0) {
        logLine("CReaderDevice::GetFrameAndAnalyse: ERROR - could not get frame %d", r);
        return r;
    }
    // Even rows: green, red; odd rows: blue, green.
    long sums[3] = {0, 0, 0};  // red, green, blue
    // Starting at one avoids a division by zero when no pixel of a colour passes the threshold;
    // the mean is then 0. The cost is a slightly low result: 99 pixels of value 100 give 9900 /
    // 100 = 99.
    long counts[3] = {1, 1, 1};
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const int value = buffer[static_cast<std::size_t>(row) * width + column];
            if (value <= 70)
                continue;
            // Equal parity of row and column is green. Otherwise an even row means red (index 0)
            // and an odd row means blue (index 2).
            const int colour = (row & 1) == (column & 1) ? 1 : (row & 1) == 0 ? 0 : 2;
            sums[colour] += value;
            ++counts[colour];
        }
    }
    *red = static_cast<int>(sums[0] / counts[0]);
    *green = static_cast<int>(sums[1] / counts[1]);
    *blue = static_cast<int>(sums[2] / counts[2]);
    *average = (*red + *blue + *green) / 3;
    logLine("CReaderDevice::GetFrameAndAnalyse:  Up = %5.6f   AVR = %3d    R:%-3d B:%-3d G:%-3d ",
            *up, *average, *red, *blue, *green);
    return kOk;
}

// Chooses starting values, borrows what the table already knows, runs the brightness loop where it
// is needed, balances colours for some lights and then writes the entry. Lights 18 to 22 depend on
// one another through the table, so the order in which the caller asks for them changes the path
// taken. Failures return before the entry is touched.
int CReaderDevice::CalibrateMicron(std::uint8_t index, int lightMode, int videoMode,
                                   int startExposure) {
    const int L = lightMode;
    const bool continuous = videoChip_.IsContinuousOutput();
    int exposure = startExposure / 2;
    int gain = continuous ? (videoMode == 1 ? 40 : 45) : (videoMode == 1 ? 17 : 33);
    int digitalBlue = 8, digitalRed = 8, digitalGreen = 8;
    AccuracyRelaxation accuracy(0.025);
    const int colourTolerance = 2;
    // fine is handed to the brightness step and is set once the analog gain starts to alternate.
    // colourKnown and checkAgain each suppress the colour balance: the first because the digital
    // gains came from the table, the second because the light was derived from light 18.
    bool fine = false, colourKnown = false, checkAgain = false;
    if (L >= 18 && L <= 22) {
        // Starting values rise with the light number: light 20 in video mode 1 begins at gain 50
        // and startExposure + 240. They are replaced further down if the table has a record to
        // derive the light from.
        const int d = L - 18;
        gain = videoMode == 1 ? 5 * d + 40 : 5 * d + 100;
        exposure = startExposure + 120 * d;
    } else if (L == 4 || L == 13) {
        gain = videoMode == 1 ? 40 : 98;
        exposure =
            videoMode == 1 ? startExposure : static_cast<int>(std::trunc(startExposure * 1.2));
    }
    logLine("CReaderDevice::CalibrateMicron: --------------------- Light = %d   ", L);
    std::lock_guard guard(lock());
    // A stored colour word has the digital gain in its high byte and the analog gain in its low
    // byte, so only the high byte is taken. One green is enough because the save step writes the
    // same word to both.
    const auto coloursOf = [&](const CalibrationEntry& e) {
        digitalBlue = e.blue >> 8;
        digitalRed = e.red >> 8;
        digitalGreen = e.greenBlue >> 8;
    };
    std::uint8_t found = 0;
    const bool borrowsWhite = L == 1 || L == 2 || L == 5 || L == 6 || (L >= 18 && L <= 22);
    // Video modes 3 and 15 reuse the digital gains that video mode 1 found for the same light,
    // which saves a colour balance. Video mode 1 therefore has to be calibrated first for this to
    // apply; otherwise the light is balanced on its own.
    if ((videoMode == 3 || videoMode == 15) && borrowsWhite &&
        ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, 1, L, &found)) {
        coloursOf(calibration_[found]);
        colourKnown = true;
    } else if (videoMode == 1 && (L == 5 || L == 6) &&
               ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, 1, 1, &found)) {
        coloursOf(calibration_[found]);
    }

    const DWORD started = GetTickCount();
    const auto end = [&](int r) {
        logLine("CReaderDevice::CalibrateMicron: END(%d)", r);
        return r;
    };
    const int mode = videoChip_.GetVideoMode();
    int bytes = 0, width = 0, height = 0;
    int result = VideoMode2PictureSize(mode, &bytes, &width, &height);
    if (result != 0)
        return end(result);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytes));
    // Each group of three bytes is a register followed by a 16-bit value, high byte first. The
    // fixed 0x08 before the gain is the same 0x0800 that is added to the gain word when the entry
    // is saved.
    const auto shutterAndGain = [&] {
        const std::uint8_t list[] = {0x09,
                                     static_cast<std::uint8_t>((exposure >> 8) & 0xFF),
                                     static_cast<std::uint8_t>(exposure & 0xFF),
                                     0x35,
                                     0x08,
                                     static_cast<std::uint8_t>(gain)};
        return videoChip_.SetRegisters(list, sizeof list);
    };
    // Sends the digital gain as high byte and the analog gain as low byte, the same words that are
    // stored in the entry. The analog gain is part of these words too, so a change to it needs
    // both this list and shutterAndGain; the brightness loop sends the two for each frame.
    const auto colours = [&] {
        const auto g = static_cast<std::uint8_t>(gain);
        const std::uint8_t list[] = {0x2C, static_cast<std::uint8_t>(digitalBlue),  g,
                                     0x2D, static_cast<std::uint8_t>(digitalRed),   g,
                                     0x2E, static_cast<std::uint8_t>(digitalGreen), g,
                                     0x2B, static_cast<std::uint8_t>(digitalGreen), g};
        return videoChip_.SetRegisters(list, sizeof list);
    };
    const auto logTime = [&] {
        logLine("");
        logLine(
            "CReaderDevice::CalibrateMicron: ALL TIME = %ld   Ex = %d  Gain = %d   R = %d   "
            "G = %d   B = %d  ",
            static_cast<long>(GetTickCount() - started), exposure, gain, digitalRed, digitalGreen,
            digitalBlue);
        logLine("");
    };

    // Declared outside the lambda because it outlives one call: it is cleared when the analog gain
    // gets fixed and again before the second brightness run of lights 1 and 2.
    SwingCounter swings;
    // The brightness loop: 0, or the result that ends the calibration.
    const auto brightness = [&]() -> int {
        std::deque<std::pair<int, int>> pairs;
        for (;;) {
            std::vector<int> gains;
            int frame = 1;
            bool left = false;
            for (; frame <= 50 && !left; ++frame) {
                if (const int r = shutterAndGain(); r != 0) {
                    logLine("CReaderDevice::CalibrateMicron: SetRegisters = %d", r);
                    return r;
                }
                Synchronized();
                if (const int r = colours(); r != 0) {
                    logLine("CReaderDevice::CalibrateMicron: SetRegisters2 = %d", r);
                    return r;
                }
                double up = 0.0;
                int average = 0, red = 0, green = 0, blue = 0;
                if (const int r =
                        GetFrameAndAnalyse(buffer.data(), static_cast<unsigned>(bytes), width,
                                           height, &up, &average, &red, &green, &blue);
                    r != 0) {
                    logLine("CReaderDevice::CalibrateMicron: Get Frame ERROR = %d", r);
                    return r;
                }
                // The order of the tests matters: device type 12 is checked before lights 18 to
                // 22, so on that device they all aim for 180. Elsewhere their targets climb in
                // steps of 20, from 150 for light 18 to 230 for light 22.
                int target = 240;
                double targetRate = 0.03;
                if (L == 3 || L == 4 || L == 11 || L == 12 || L == 13) {
                    target = 150;
                    targetRate = 0;
                } else if (deviceType_ == 12) {
                    target = 180;
                    targetRate = 0;
                } else if (L >= 18 && L <= 22) {
                    target = 20 * L - 210;
                    targetRate = 0;
                }
                // The step function works on narrow copies through pointers. The exposure goes in
                // as a signed 16-bit value and comes back through uint16_t, so 0x9000 survives the
                // round trip and does not turn negative.
                auto g8 = static_cast<std::uint8_t>(gain);
                auto e16 = static_cast<std::int16_t>(exposure);
                const int delta =
                    Micron3CalibrateBrightness(deviceType_, target, average, up, &g8, &e16, fine,
                                               targetRate, accuracy.accuracy());
                gain = g8;
                exposure = static_cast<std::uint16_t>(e16);
                if (delta == 0) {
                    logLine("CReaderDevice::CalibrateMicron: OK");
                    left = true;
                    break;
                }
                swings.step(delta);
                logLine(
                    "CReaderDevice::CalibrateMicron: %3d.  Delta:%-6.2f   New E:%-6d(0x%04X)   "
                    "New GAnalog:%-6d(0x%04X)",
                    frame, static_cast<double>(delta), exposure, exposure, gain, gain);
                // More than five swings around the target are accepted as the best this accuracy
                // can give. The settings kept are those produced by the last step.
                if (swings.count() > 5) {
                    logLine("CReaderDevice::CalibrateMicron: STOP (SWING)");
                    left = true;
                    break;
                }
                gains.push_back(gain);
                const std::size_t k = gains.size();
                // Detects a gain going A, B, A, for example 33, 34, 33. From then on fine is true,
                // and the swing count starts again so that the swings made before the switch do
                // not end the finer search early.
                if (k >= 3 && !fine && gains[k - 1] == gains[k - 3] &&
                    gains[k - 2] != gains[k - 1]) {
                    logLine("CReaderDevice::CalibrateMicron: SWING - fix analog gain");
                    fine = true;
                    swings.clear();
                }
                if (remembered<std::pair<int, int>, 5>(pairs, {exposure, gain}))
                    logLine("CReaderDevice::CalibrateMicron: STOP (SWING) repeat");
            }
            if (frame < 50)
                return kOk;
            if (!accuracy.relax())
                return kNotCalibrated;
            logLine("CReaderDevice::CalibrateMicron: Change accuracy = %f", accuracy.accuracy());
            if (left)
                return kOk;
        }
    };

    bool runLoop = true;
    std::uint8_t other = 0;
    // Light 18 takes exposure and analog gain from the stored light 4 of the same mode and skips
    // the brightness loop. The mask removes the 0x08 high byte that was added on saving. The
    // registers must be written here because no brightness loop will do it before the colour
    // balance reads its frames.
    if (L == 18 && ri::FindStoredEntry(calibration_.data(), calibrationCount_, mode, 4, &other)) {
        exposure = calibration_[other].exposure;
        gain = calibration_[other].gain & 0xFF;
        if ((result = shutterAndGain()) != 0) {
            logLine("CReaderDevice::CalibrateMicron: SetRegisters = %d", result);
            return end(result);
        }
        Synchronized();
        runLoop = false;
    } else if (L >= 19 && L <= 22 &&
               ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, mode, 18,
                                         &other)) {
        // Lights 19 to 22 are placed on a scale that starts at light 18, with d running from 1 to
        // 4. Light 22 is the far end and is still measured, while 19 to 21 are computed between
        // the two stored records. The useful order is therefore 18, then 22, then the rest.
        const CalibrationEntry e18 = calibration_[other];
        const int d = L - 18;
        const int exposure18 = e18.exposure;
        int exposure22 = 0;
        std::uint8_t at22 = 0;
        const bool have22 =
            ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, mode, 22, &at22);
        if (have22)
            exposure22 = calibration_[at22].exposure;
        if (L == 22) {
            const double k = deviceType_ == 4 ? 1.8 : 1.37;
            // The increase is cut to a multiple of four so that it divides evenly into the four
            // steps of the scale. With factor 1.8 an exposure of 502 becomes about 903; the
            // difference of 401 is cut to 400, giving 902. This is a starting value, as light 22
            // still goes through the brightness loop.
            exposure =
                exposure18 + 4 * static_cast<int>((Trunc16(exposure18 * k) - exposure18) / 4);
        } else {
            // Each light lies d quarters of the way from light 18 to light 22. With exposures 502
            // and 902, light 19 gets 602, light 20 gets 702 and light 21 gets 802.
            exposure = Trunc16(exposure18 + d * ((exposure22 - exposure18) / 4));
        }
        // The interpolation is done on gains and not on register values, with a conversion on
        // either side. The gain grows by an eighth of light 18's for each step, so light 20 gets
        // 1.25 times and light 22 gets 1.5 times.
        const double gain18 = ConvertRegisterToGain(static_cast<std::uint8_t>(e18.gain & 0xFF));
        double g = gain18 + (1.5 * gain18 - gain18) * 0.25 * d;
        int reg = ConvertGainToRegister(g);
        gain = reg;
        if (reg > 0x7F && L != 22 && have22) {
            // Light 22's pair was measured at the capped gain, so the exposure above already
            // carries what the cap took: adding the excess again put 19-21 past light 22, up to
            // white. Between two stored pairs, the gain follows them as the exposure does.
            const double gain22 =
                ConvertRegisterToGain(static_cast<std::uint8_t>(calibration_[at22].gain & 0xFF));
            g = gain18 + (gain22 - gain18) * 0.25 * d;
            reg = std::min(ConvertGainToRegister(g), 0x7F);
            gain = reg;
        } else if (reg > 0x7F) {
            logLine("CReaderDevice::CalibrateMicron: Correct Expose Value = %d", reg - 0x7F);
            // Gain beyond the cap of 0x7F is made up with exposure. A register value of 0x87 is 8
            // over, which at a frequency value of 1 adds 8 * 200 / 2 = 800. Adding one to the
            // frequency keeps a value of 0 from dividing by zero.
            exposure += (reg - 0x7F) * 200 / (videoChip_.GetVideoFrequency() + 1);
            gain = 0x7F;
        }
        coloursOf(e18);
        // Light 22 is still checked against real frames, but with light 18's colours and the finer
        // step from the start. For 19 to 21 the computed values are final, and no frame is taken.
        if (L == 22) {
            colourKnown = true;
            fine = true;
        } else {
            runLoop = false;
            checkAgain = true;  // straight to saving
        }
    }
    if (runLoop && (result = brightness()) != 0)
        return end(result);

    const bool colourLight = L == 1 || L == 2 || (L >= 18 && L <= 22);
    if (!checkAgain && !colourKnown && colourLight) {
        logLine("CReaderDevice::CalibrateMicron: COLOR CALIBRATION");
        std::deque<std::array<int, 3>> triples;
        bool balanced = false;
        for (int pass = 1; pass <= 50 && !balanced; ++pass) {
            if ((result = colours()) != 0) {
                logLine("CReaderDevice::CalibrateMicron: SetRegisters2 = %d", result);
                return end(result);
            }
            double up = 0.0;
            int average = 0, red = 0, green = 0, blue = 0;
            GetFrameAndAnalyse(buffer.data(), static_cast<unsigned>(bytes), width, height, &up,
                               &average, &red, &green, &blue);
            // A zero return means the colours are within tolerance; otherwise the three digital
            // gains have been adjusted through the pointers. A set already seen in the last three
            // passes is accepted as well, since further passes would only repeat the cycle.
            if (Micron3CalibrateWB(colourTolerance, average, red, green, blue, &digitalRed,
                                   &digitalGreen, &digitalBlue) == 0) {
                balanced = true;
            } else if (remembered<std::array<int, 3>, 3>(triples,
                                                         {digitalRed, digitalGreen, digitalBlue})) {
                logLine("CReaderDevice::CalibrateMicron: STOP COLOR (REPEAT)");
                balanced = true;
            }
        }
        if (!balanced) {
            logTime();
            // The caller must not store a half-balanced entry.
            return end(kNotCalibrated);
        }
        // New digital gains change the brightness, so lights 1 and 2 run the loop a second time.
        // fine and the swing count are reset to give it a fresh start, but an accuracy already
        // relaxed stays relaxed.
        if (L == 1 || L == 2) {
            logLine("CReaderDevice::CalibrateMicron: CHECK AGAIN");
            checkAgain = true;
            fine = false;
            swings.clear();
            if ((result = brightness()) != 0)
                return end(result);
        }
    }

    logTime();
    logLine("CReaderDevice::CalibrateMicron: Save data to the table");
    const bool borrowsColours =
        L == 3 || L == 4 || L == 5 || L == 6 || L == 11 || L == 12 || L == 13;
    // Only the digital gains come from light 1; the analog gain stays the one measured for this
    // light and is combined with them below.
    if (borrowsColours &&
        ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, mode, 1, &found))
        coloursOf(calibration_[found]);
    if (deviceType_ == 2 && mode == 15 && L == 2)
        exposure /= 2;
    CalibrationEntry& entry = calibration_[index];
    // The words are stored just as the registers take them. Digital red 9 with analog gain 33
    // gives 9 * 256 + 33 = 0x0921, and the gain word becomes 0x0821. coloursOf and the & 0xFF
    // masks above rely on this packing.
    entry.exposure = static_cast<std::uint16_t>(exposure);
    entry.gain = static_cast<std::uint16_t>(0x0800 + gain);
    entry.red = static_cast<std::uint16_t>(digitalRed * 256 + gain);
    entry.blue = static_cast<std::uint16_t>(digitalBlue * 256 + gain);
    entry.greenBlue = entry.greenRed = static_cast<std::uint16_t>(digitalGreen * 256 + gain);
    return end(kOk);
}

// Sets brightness with three controls in a fixed order: exposure, then gain, then extra lines.
// startExposure is both the first exposure and its upper limit. Brightness is searched in two
// passes, with the colour balance between them for lights 1, 2 and 18. The entry is written only
// after success.
int CReaderDevice::CalibrateOV(std::uint8_t index, int lightMode, int startExposure,
                               std::uint8_t gainLimit, int) {
    const int limit = gainLimit;
    int exposure = startExposure;
    int gain = lightMode == 3 ? limit : 10;
    int extraLines = 0;
    int blue = 0x80, red = 0x80;
    AccuracyRelaxation accuracy(0.015);  // counts the colour tolerance's widenings as well
    int tolerance = 1;
    logLine("CReaderDevice::CalibrateOV: Light = 0x%X", lightMode);
    const DWORD started = GetTickCount();
    std::lock_guard guard(lock());
    const auto end = [&](int r) {
        logLine("CReaderDevice::CalibrateOV: END(%d)", r);
        return r;
    };
    const int mode = videoChip_.GetVideoMode();
    int bytes = 0, width = 0, height = 0;
    int result = VideoMode2PictureSize(mode, &bytes, &width, &height);
    if (result != 0)
        return end(result);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytes));
    // Exposure is split into its upper eight bits and its lowest three: 0x60E is sent as 0xC1 and
    // 6. The two registers together hold at most 0x7FF, so a larger exposure would lose its top
    // bits here.
    const auto settings = [&] {
        return std::vector<std::uint8_t>{0x10, static_cast<std::uint8_t>((exposure >> 3) & 0xFF),
                                         0x04, static_cast<std::uint8_t>(exposure & 7),
                                         0x00, static_cast<std::uint8_t>(gain),
                                         0x2E, static_cast<std::uint8_t>((extraLines >> 8) & 0xFF),
                                         0x2D, static_cast<std::uint8_t>(extraLines & 0xFF),
                                         0x01, static_cast<std::uint8_t>(blue),
                                         0x02, static_cast<std::uint8_t>(red)};
    };
    // Waits 300 ms before each of up to five reads, so a sensor that gives no frame costs at least
    // 1.5 seconds. The colour balance asks for a zeroed buffer before each read; the brightness
    // loop does not.
    const auto grab = [&](bool clear) {
        int r = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (clear)
                std::fill(buffer.begin(), buffer.end(), 0);
            Synchronized();
            Sleep(300);
            if ((r = videoChip_.GetRawFrame(buffer.data(), static_cast<unsigned>(bytes))) == 0)
                return 0;
        }
        logLine("CReaderDevice::CalibrateOV: ERROR - could not get frame %d", r);
        return r;
    };

    std::vector<std::uint8_t> list = settings();
    if ((result = videoChip_.SetRegisters(list.data(), static_cast<unsigned>(list.size()))) != 0)
        return end(result);
    Synchronized();
    std::fill(buffer.begin(), buffer.end(), 0);
    Synchronized();
    videoChip_.GetRawFrame(buffer.data(), static_cast<unsigned>(bytes));  // discarded

    const bool meanMode = lightMode == 4 || lightMode == 11 || lightMode == 12 || lightMode == 13 ||
                          lightMode == 18 || deviceType_ == 12;
    SwingCounter swings;
    bool success = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            swings.restart();
            int frame = 0;
            bool left = false;
            while (!left) {
                ++frame;
                // The reset is sent for each frame, so the video mode and the complete settings
                // list have to follow it each time, in this order. That is why settings() also
                // carries the colour gains, although the brightness loop does not change them.
                const std::uint8_t reset[] = {0x12, 0x80};
                if ((result = videoChip_.SetRegisters(reset, sizeof reset)) != 0 ||
                    (result = videoChip_.SetVideoMode(mode)) != 0)
                    return end(result);
                list = settings();
                if ((result = videoChip_.SetRegisters(list.data(),
                                                      static_cast<unsigned>(list.size()))) != 0)
                    return end(result);
                Synchronized();
                if ((result = grab(false)) != 0)
                    return end(result);
                double delta = 0.0;
                if (!meanMode) {
                    const double rate = BrightShareRate(buffer.data(), width, height);
                    // Scaled to percent so that the step sizes below suit both measures: a bright
                    // share of 0.01 against the target of 0.03 gives delta 2. At an accuracy of
                    // 0.015 a share between 0.015 and 0.045 is accepted.
                    delta = (0.03 - rate) * 100;
                    swings.step(delta);
                    if (std::fabs(rate - 0.03) < accuracy.accuracy() || swings.count() >= 6) {
                        logLine("CReaderDevice::CalibrateOV: E:0x%04X  G:0x%02X Acc:0x%04X ",
                                exposure, gain, extraLines);
                        logLine("CReaderDevice::CalibrateOV: CALIBRATION OK");
                        success = true;
                        break;
                    }
                } else {
                    int count = 0;
                    const double mean = CentreBandMean(buffer.data(), width, height, &count);
                    logLine("CReaderDevice::CalibrateOV: count = %d   mean = %f", count, mean);
                    delta = 100 - mean;
                    logLine("CReaderDevice::CalibrateOV: nDelta = %6.3f   nNewDelta = %6.3f",
                            swings.previous(), delta);
                    swings.step(delta);
                    if (std::fabs(delta) / 100 < accuracy.accuracy() || swings.count() > 5) {
                        logLine("CReaderDevice::CalibrateOV: CALIBRATION OK");
                        success = true;
                        break;
                    }
                }
                // Candidates for all three controls are worked out first, and the branches below
                // then pick which one to apply. Exposure moves by 4 per unit of delta when it is
                // more than 3 off and by 2 otherwise, and stays between 1 and startExposure.
                const int nextE =
                    std::max(std::min(std::fabs(delta) > 3 ? Trunc16(exposure + 4 * delta)
                                                           : Trunc16(exposure + 2 * delta),
                                      startExposure),
                             1);
                // The minus sign and the -20 cancel out, so a dark picture adds lines: delta 5
                // gives 100 more. The result is kept between 0 and 0x2000.
                const int nextX =
                    std::max(std::min(Trunc16(extraLines - std::trunc(delta * -20)), 0x2000), 0);
                const int nextG = StepGainOV(gain, delta, limit);
                bool changed = true;
                // Too dark: exposure is raised first, then gain once exposure is at its ceiling,
                // then extra lines once gain is at its limit. With startExposure 780, exposure 770
                // and delta 5, the candidate is capped at 780, so exposure is set to 780 and the
                // gain takes the step.
                if (delta > 0) {
                    if (nextE < startExposure) {
                        exposure = nextE;
                    } else if (nextG < limit) {
                        gain = nextG;
                        exposure = startExposure;
                    } else if (nextX < 0x2000) {
                        extraLines = nextX;
                        gain = limit;
                        exposure = startExposure;
                    } else {
                        changed = false;
                    }
                } else if (extraLines > 0) {
                    // Too bright: the controls are taken back in reverse order, extra lines first,
                    // then gain, then exposure. A lower control is not touched until the one above
                    // it has reached zero.
                    extraLines = nextX;
                } else if (gain > 0) {
                    gain = nextG;
                    extraLines = 0;
                } else if (exposure > 0) {
                    exposure = nextE;
                    gain = 0;
                    extraLines = 0;
                } else {
                    logLine("CReaderDevice::CalibrateOV: ERROR - LIMIT");
                    changed = false;
                }
                // With all controls at their upper ends the picture cannot get brighter, so the
                // present settings are accepted as the best available and not treated as a
                // failure.
                if (!changed) {
                    logLine("CReaderDevice::CalibrateOV: NOTHING WAS CHANGED");
                    success = true;
                }
                logLine(
                    "CReaderDevice::CalibrateOV: %3d. Delta:%-6.2f  New E:%-6d  New G:%-6d   "
                    "New Acc:%-6d ",
                    frame, delta, exposure, gain, extraLines);
                // A frame count of 100 without success leads to a wider accuracy and another
                // round, which starts from the settings reached so far.
                left = !changed || frame >= 100;
            }
            if (frame < 100)
                break;
            if (!accuracy.relax())
                return end(kNotCalibrated);
            logLine("CReaderDevice::CalibrateOV: Change accuracy = %f", accuracy.accuracy());
            if (success)
                break;
        }

        if (pass == 0 && (lightMode == 1 || lightMode == 2 || lightMode == 18)) {
            logLine("CReaderDevice::CalibrateOV: COLOR CALIBRATION");
            // The flag is reused for the colour balance, so the success of the first brightness
            // pass must not carry over; otherwise an unbalanced result could be saved.
            success = false;
            for (;;) {
                int colourPass = 1;
                for (;; ++colourPass) {
                    const std::uint8_t gains[] = {0x01, static_cast<std::uint8_t>(blue), 0x02,
                                                  static_cast<std::uint8_t>(red)};
                    if ((result = videoChip_.SetRegisters(gains, sizeof gains)) != 0)
                        return end(result);
                    if ((result = grab(true)) != 0)
                        return end(result);
                    // Even rows: blue, green; odd rows: green, red. Quarter-scale means.
                    std::uint64_t sums[4] = {0, 0, 0, 0};
                    for (int row = 0; row < height; ++row)
                        for (int column = 0; column < width; ++column)
                            sums[(row & 1) * 2 + (column & 1)] +=
                                buffer[static_cast<std::size_t>(row) * width + column];
                    // Each of the four sums covers a quarter of the pixels but is divided by the
                    // whole count, so a site with a true mean of 100 shows as about 25. One unit
                    // of tolerance therefore stands for roughly four grey levels. The added one
                    // prevents a division by zero.
                    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height + 1;
                    const long b = static_cast<long>(sums[0] / pixels);
                    const long gb = static_cast<long>(sums[1] / pixels);
                    const long gr = static_cast<long>(sums[2] / pixels);
                    const long r = static_cast<long>(sums[3] / pixels);
                    const long average = (r + b + gr + gb) >> 2;
                    logLine(
                        "CReaderDevice::CalibrateOV: %3d. ColAv:%-3d    R:%ld B:%ld GR:%ld GB:%ld",
                        colourPass, static_cast<int>(average), r, b, gr, gb);
                    const long dR = average - r, dB = average - b, dGR = average - gr,
                               dGB = average - gb;
                    if (std::labs(dR) <= tolerance && std::labs(dB) <= tolerance &&
                        std::labs(dGR) <= tolerance && std::labs(dGB) <= tolerance) {
                        logLine("CReaderDevice::CalibrateOV: COLOR CALIBRATION OK");
                        success = true;
                        break;
                    }
                    // The gains stop at their ends rather than wrap to the other one.
                    if (std::labs(dR) > tolerance)
                        red = std::clamp(red + (dR > 0 ? 1 : -1), 0, 255);
                    if (std::labs(dB) > tolerance)
                        blue = std::clamp(blue + (dB > 0 ? 1 : -1), 0, 255);
                    // Green has no gain in this list, so a green that is too dark is corrected by
                    // lowering red and blue, and one that is too bright by raising them. Either
                    // green being off moves both gains. The steps add to those above: red too dark
                    // with its green too bright moves red by two.
                    if (std::labs(dGB) > tolerance || std::labs(dGR) > tolerance) {
                        red = std::clamp(red + (dGR > 0 ? -1 : 1), 0, 255);
                        blue = std::clamp(blue + (dGB > 0 ? -1 : 1), 0, 255);
                    }
                    logLine("CReaderDevice::CalibrateOV: R:%-6d  B:%-6d", red, blue);
                    if (colourPass >= 100)
                        break;
                }
                if (colourPass < 100)
                    break;
                // The tolerance goes 1, 3, 5 and so on. The shared counter limits how often it can
                // be widened, so relaxations already used by the brightness search leave fewer for
                // the colours.
                tolerance += 2;
                if (!accuracy.count())
                    return end(kNotCalibrated);
                logLine("CReaderDevice::CalibrateOV: Change color accuracy = %d", tolerance);
                if (success)
                    break;
            }
        }
        logLine(
            "CReaderDevice::CalibrateOV: TIME = %ld   Ex = %d  Gain = %d  Acc = %d  Blue = %d   "
            "Red = %d ",
            static_cast<long>(GetTickCount() - started), exposure, gain, extraLines, blue, red);
    }
    // A run that never reached its target stores nothing, and says so.
    if (!success)
        return end(kNotCalibrated);
    logLine("CReaderDevice::CalibrateOV: Save data to the table");
    const bool borrowsColours = lightMode == 3 || lightMode == 4 || lightMode == 5 ||
                                lightMode == 6 || lightMode == 11 || lightMode == 12 ||
                                lightMode == 13;
    std::uint8_t white = 0;
    if (borrowsColours &&
        ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, mode, 1, &white)) {
        red = calibration_[white].red & 0xFF;
        blue = calibration_[white].blue & 0xFF;
    }
    // extraLines belongs to the result here and is saved with the rest. The two green fields are
    // left as they were, because this algorithm does not measure them.
    CalibrationEntry& entry = calibration_[index];
    entry.gain = static_cast<std::uint16_t>(gain);
    entry.blue = static_cast<std::uint16_t>(blue);
    entry.red = static_cast<std::uint16_t>(red);
    entry.exposure = static_cast<std::uint16_t>(exposure);
    entry.extraLines = static_cast<std::uint16_t>(extraLines);
    return end(kOk);
}

// Picks the algorithm for the fitted chip. kOk can also mean that the pair was passed over without
// writing anything, so the caller has to look at the entry itself to know whether it was filled.
int CReaderDevice::calibratePair(std::uint8_t index, int videoMode, int lightMode,
                                 int startExposure, int gainLimit, bool* light18Done) {
    logLine("CReaderDevice::Calibrate: Calibrate...");
    if (chipId_ == kChipMicron9) {
        if (lightMode >= 19 && lightMode <= 22)
            return kOk;
        // For this chip the start value is passed as the upper limit of the exposure, so 0x2F00
        // from Calibrate is a ceiling here.
        return CalibrateMicron9(index, lightMode, videoMode, startExposure);
    }
    if (chipId_ == kChipMicron3) {
        int r = kOk;
        // Light 18 is run at most once for each video mode, as the caller clears the flag when it
        // starts the next one. In video mode 15 only light 2 is calibrated and the others are
        // passed over.
        if (lightMode == 18 && *light18Done)
            r = kOk;
        else if (videoMode == 15)
            r = lightMode == 2 ? CalibrateMicron(index, 2, 15, startExposure) : kOk;
        else
            r = CalibrateMicron(index, lightMode, videoMode, startExposure);
        if (lightMode == 18)
            *light18Done = true;
        return r;
    }
    if (lightMode >= 19 && lightMode <= 22)
        return kOk;
    return CalibrateOV(index, lightMode, startExposure, static_cast<std::uint8_t>(gainLimit),
                       0x2000);
}

// The count goes down only when the record is the last one, so other records never change their
// index. A record in the middle would just be reset. Calibrate calls this for an entry it has just
// appended, which is always the last.
void CReaderDevice::dropNewEntry(std::uint8_t index) {
    calibration_[index] = CalibrationEntry{};
    if (index + 1u == calibrationCount_)
        --calibrationCount_;
}

// Runs each light within each video mode: set mode and light, find or append the record,
// calibrate, switch the light off, save. Problems with setting a mode or light skip to the next
// pair, while a failed calibration, a full table or a failed save ends the run. The result is the
// last error seen, so later successes do not hide an earlier failure.
int CReaderDevice::Calibrate(const CalibrateParams* params) {
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::Calibrate"))
        return kFailed;
    logLine("CReaderDevice::Calibrate: START");
    // Refusals leave the device alone: a running sensor keeps its light and bus.
    if (chosenSensor_.load()->IsRunning()) {
        logLine("CReaderDevice::Calibrate: END(%d)", kSensorRunning);
        return kSensorRunning;
    }
    if (params == nullptr || params->videoModeCount > kMaxVideoModes ||
        params->lightModeCount > kMaxLightModes) {
        logLine("CReaderDevice::Calibrate: Incorrect parameter");
        logLine("CReaderDevice::Calibrate: END(%d)", kBadArgument);
        return kBadArgument;
    }
    ILight* light = chosenLight_.load();
    // From here on the device state is changed, so there is no early return below: stops break out
    // of both loops and reach the block at the end that gives the bus back. Keep it that way when
    // adding error paths.
    videoChip_.EnableDataBus(true, false);
    const int keptVideoMode = videoChip_.GetVideoMode();
    int keptLightMode = 0;
    if (light->ExecuteCommand(1, &keptLightMode) != 0)
        keptLightMode = 0;
    // The stored table is not cleared: each pair replaces its own record, and a new pair is
    // appended, so a run that fails or stops half-way leaves a whole table behind.
    int result = stampCalibrationCleared();
    // If the stamp fails, no pair is run, but the restoring steps at the end still take place and
    // the error is returned.
    const bool stamped = result == 0;
    const int frequency = videoChip_.GetVideoFrequency();
    const std::uint32_t videoModes = params->videoModeCount;
    const std::uint32_t lightModes = params->lightModeCount;

    for (std::uint32_t vi = 0; stamped && vi < videoModes; ++vi) {
        const int videoMode = static_cast<int>(params->videoModes[vi]);
        // Defaults for a video mode the chip's branch does not know. Such a mode is only logged
        // here; whether its pairs run is decided by SetVideoMode further down.
        int start = 0x300;
        int gainLimit = 31;
        bool known = false;
        if (chipId_ == kChipMicron3) {
            known = videoMode == 1 || videoMode == 13 || videoMode == 3 || videoMode == 15;
            start = videoMode == 3 ? 0x310 : videoMode == 15 ? 0x180 : known ? 0x610 : 0x300;
            // The start exposure shrinks as the frequency value grows: 0x610 is 1552 at 0 and 776
            // at 1. Adding one keeps the division valid for 0.
            start /= frequency + 1;
        } else if (chipId_ == kChipMicron9) {
            known = videoMode == 9 || videoMode == 10;
            start = known ? 0x2F00 : 0x300;
        } else {
            // Indexed directly by video mode; the range check before the lookup keeps modes
            // outside 1 to 7 from reading past the table, and the first slot is a filler for mode
            // 0.
            static constexpr int kStart[] = {0, 0x60E, 0x418, 0x30C, 0xC8, 0x208, 0x1F2, 0x7CC};
            known = videoMode >= 1 && videoMode <= 7;
            if (known) {
                start = kStart[videoMode];
                gainLimit = videoMode == 7 ? 255 : 31;
            }
        }
        if (!known)
            logLine("CReaderDevice::Calibrate: ERROR - incorrect video mode");
        logLine(
            "CReaderDevice::Calibrate: ------------------------------- Video mode = %d "
            "--------------------------",
            videoMode);
        bool light18Done = false;
        bool stop = false;
        for (std::uint32_t li = 0; li < lightModes && !stop; ++li) {
            const int lightMode = static_cast<int>(params->lightModes[li]);
            if (lightMode == 17)
                continue;
            const int pixels = filterLight(lightMode) ? 0 : 1;
            // Written before the test for light 30, so that light still sets this parameter even
            // though nothing is calibrated for it. Light 17 is left out before this point and
            // changes nothing.
            WriteDeviceParam(11, &pixels);
            if (lightMode == 30)
                continue;
            if (const int r = videoChip_.SetVideoMode(videoMode); r != 0) {
                result = r;
                continue;
            }
            if ((abilities_ & kFilterAbility) != 0) {
                logLine(filterLight(lightMode) ? "CReaderDevice::Calibrate: Set filter ON"
                                               : "CReaderDevice::Calibrate: Set filter OFF");
                light->SetLight(128, filterLight(lightMode) ? 1 : 0);
            }
            logLine("CReaderDevice::Calibrate: Set light mode = 0x%X", lightMode);
            // The light is set twice, 5 ms apart, and only the second answer decides whether the
            // pair is run.
            light->SetLight(lightMode, 0xFF);
            Sleep(5);
            if (const int r = light->SetLight(lightMode, 0xFF); r != 0) {
                result = r;
                continue;
            }
            if (params->progress != nullptr) {
                // Progress is reported before the pair is measured, so 100 can arrive while the
                // last pair is still to be done. With two video modes and three lights, the first
                // light of the second mode gives (3 + 0 + 1) / 6, sent as 66. Lights 17 and 30
                // count in the total but send no report.
                const double done = static_cast<double>(lightModes * vi + li + 1) /
                                    static_cast<double>(videoModes * lightModes);
                params->progress(static_cast<std::uint8_t>(static_cast<int>(done * 100)));
                Sleep(100);
            }
            std::uint8_t index = 0;
            bool created = false;
            // The record is found and saved under the mapped light mode, while calibratePair gets
            // the one the caller asked for, since the algorithms choose their targets by it.
            const int storedLight = CalibratedLightMode(lightMode);
            if (!ri::FindStoredEntry(calibration_.data(), calibrationCount_, videoMode, storedLight,
                                     &index)) {
                created = true;
                // A full table has no room; no other pair's entry is borrowed.
                if (calibrationCount_ >= kLastNewEntry) {
                    light->SetLight(0, 0);
                    result = kBadArgument;
                    stop = true;
                    break;
                }
                // The record has to exist before the algorithm runs, because the algorithm writes
                // its values through the index and does not fill in the two mode fields that
                // identify the pair.
                index = calibrationCount_++;
                calibration_[index] = CalibrationEntry{};
                calibration_[index].videoMode = videoMode;
                calibration_[index].lightMode = storedLight;
            }
            if (const int r =
                    calibratePair(index, videoMode, lightMode, start, gainLimit, &light18Done);
                r != 0) {
                // A stored entry keeps its values: the algorithms write only on success.
                if (created)
                    dropNewEntry(index);
                light->SetLight(0, 0);
                result = r;
                stop = true;
                break;
            }
            logLine("CReaderDevice::Calibrate: Turn off light");
            if (const int r = light->SetLight(0, 0); r != 0) {
                result = r;
                stop = true;
                break;
            }
            // A pair the chip's algorithm passed over has nothing to keep.
            if (created && unfilled(calibration_[index])) {
                dropNewEntry(index);
                continue;
            }
            logLine("CReaderDevice::Calibrate: Save settings");
            // Saved after each pair and not once at the end, so pairs already finished are kept
            // when a later one stops the run. A pair that was passed over but had a stored record
            // is saved again with its old values.
            if (const int r = SaveSettings(videoMode, storedLight); r != 0) {
                result = r;
                stop = true;
                break;
            }
        }
        // Only a stop ends the run: a video mode the chip refuses fails its own pairs.
        if (stop)
            break;
    }

    // Runs after success and failure alike. The light goes off first, the kept video mode comes
    // back before the settings for it are restored, and the bus is released last. Return values
    // are not looked at, so the result still describes the calibration.
    light->SetLight(0, 0);
    videoChip_.SetVideoMode(keptVideoMode);
    RestoreSettings(keptVideoMode, keptLightMode, 1, 0);
    videoChip_.ResyncVideo();
    videoChip_.EnableDataBus(false, false);
    logLine("CReaderDevice::Calibrate: END(%d)", result);
    return result;
}

}  // namespace ri
