// The OV5640 sensor driver: exposure, stored settings, focus and the driver's own commands.
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IMemory.h"
#include "access/IUsbDevice.h"
#include "chips/CCamOV5640_2.h"
#include "ci/IPort.h"
#include "logging/Log.h"

namespace pellaw_data {
// LoadAutoFocusFirmware copies this image to the sensor block by block. The array is declared
// without a length, so ov5640FocusProgramSize is the only bound the loop has.
extern const std::uint8_t ov5640FocusProgram[];
extern const std::size_t ov5640FocusProgramSize;
}  // namespace pellaw_data

namespace ci {
namespace {

// Bounds pollFocusAck: 50 polls with 10 ms sleeps make about half a second for SetAutoFocus, and
// with 2 ms sleeps about 100 ms for ovSetManualFocus, bus time not counted.
constexpr int kFocusPolls = 50;

// The focus light group of a light mode.
int lightGroup(int lightMode) {
    switch (lightMode) {
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 13:
        case 14:
        case 18:
        case 23:
        case 24:
            return 1;
        case 8:
        case 9:
        case 10:
        case 15:
        case 25:
        case 26:
            return 2;
        default:
            // An unlisted mode is its own group. Modes 1 and 2 therefore match groups 1 and 2
            // directly, while mode 30 finds a focus entry only if one was stored under group 30.
            return lightMode;
    }
}

// Reads the high byte first, whatever the host's byte order: the bytes 0x01 0x2C give 300.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

// ---- Exposure ----

double CCamOV5640_2::rowTimeWith(std::uint16_t device, int hts, std::uint8_t dividers) const {
    const auto s = [&](std::uint16_t reg) { return shadow(device, reg); };
    const int n = s(ov5640::kPllRoot) & 0x0F;
    // Codes 5 and 7 stand for the fractional dividers 1.5 and 2.5, and 0, 1 and anything above 8
    // divide by 1. The remaining codes, 2, 3, 4, 6 and 8, are the divider itself.
    const double preDivider = (n == 0 || n == 1 || n > 8) ? 1.0 : n == 5 ? 1.5 : n == 7 ? 2.5 : n;
    const double rootDivider = (s(ov5640::kPllRoot) & 0x10) != 0 ? 2.0 : 1.0;
    // With bit 7 of the root register set, the multiplier uses all eight bits but loses its lowest
    // one; otherwise it has seven bits. A stored 0x69 counts as 104 in the first case and 105 in
    // the second.
    const int multiplier = (s(ov5640::kPllRoot) & 0x80) != 0 ? (s(ov5640::kPllMultiplier) & 0xFE)
                                                             : (s(ov5640::kPllMultiplier) & 0x7F);
    // A divider the shadows do not know yet (0) counts as 1.
    const int systemDivider = std::max(1, dividers >> 4);
    const int bitMode = s(ov5640::kPllBitMode) & 0x0F;
    const double bitDivider = bitMode == 8 ? 2.0 : bitMode == 0x0A ? 2.5 : 1.0;
    const double clockRoot = static_cast<double>(1 << (s(ov5640::kClockRoot) & 0x03));
    // With pre-divider 3, multiplier 105, system divider 1, root divider 2, bit divider 2.5 and
    // clock root 2 this gives 84, and a line length of 2844 then has a row time of about 67.7.
    const double sclk =
        24.0 / preDivider * multiplier / systemDivider / rootDivider / bitDivider / clockRoot;
    // A multiplier of 0 makes the clock 0. The row time 0 returned then means "unknown":
    // CalcAndSetExpose, ExposeConvert and saveFirstTimingScale each test for it before dividing.
    return sclk > 0.0 ? 2.0 * hts / sclk : 0.0;
}

void CCamOV5640_2::CalculateAndSaveTRow(std::uint16_t device) {
    logLine("CCamOV5640_2::CalculateAndSaveTRow: Start");
    // Only the low five bits of the high byte belong to the line length: 0x0B and 0x1C give 2844.
    // The row time saved below is what saveFirstTimingScale divides by, so this method has to run
    // before it whenever the timing changes.
    const int hts =
        ((shadow(device, ov5640::kHtsHigh) & 0x1F) << 8) | shadow(device, ov5640::kHtsLow);
    const double rowTime = rowTimeWith(device, hts, shadow(device, ov5640::kPllDividers));
    m_rowTime[cameraIndex(device)] = rowTime;
    logLine("CCamOV5640_2::CalculateAndSaveTRow: End tRow=%d", static_cast<int>(rowTime));
}

// The frame recovery lengthens the lines of some modes and slows the pixel clock of others; the
// sensor's brightness follows the lines an exposure is programmed in. Stored and searched
// exposures are meant at the first timing the driver runs the mode at (its frequency step 0),
// so they are converted with that timing's row time whatever step runs: a pair restored after
// a recovery gives the frame it was calibrated with.
void CCamOV5640_2::saveFirstTimingScale(std::uint16_t device, const ov5640::ModeTiming& mode) {
    // The raw modes (26, 27) program their own clock, the same at every step.
    std::uint8_t dividers = shadow(device, ov5640::kPllDividers);
    // rowTimeWith uses only the upper four bits, so 0x21 divides the clock by 2 and 0x11 by 1. Raw
    // frames over link 2 thus start at half the clock, which doubles the row time.
    if (mode.mode != 26 && mode.mode != 27)
        dividers = (m_linkByte == 2 && !m_jpeg) ? 0x21 : 0x11;
    const int index = cameraIndex(device);
    // The scale turns the present row time back into the first one when ExposeConvert multiplies
    // the two. If the first timing had 50 and the present one has 100, the scale is 0.5 and
    // exposures are still converted with 50. An unknown time on either side leaves the scale at 1.
    const double first = rowTimeWith(device, lineLengthAt(mode, 0), dividers);
    m_firstTimingScale[index] =
        first > 0.0 && m_rowTime[index] > 0.0 ? first / m_rowTime[index] : 1.0;
}

void CCamOV5640_2::ExposeConvert(std::uint16_t device, int exposure, std::uint8_t* r3500,
                                 std::uint8_t* r3501, std::uint8_t* r3502) {
    logLine("CCamOV5640_2::ExposeConvert: Start");
    const int index = cameraIndex(device);
    const double rowTime = m_rowTime[index] * m_firstTimingScale[index];
    double exact = rowTime > 0.0 ? exposure * 100.0 / rowTime : 0.0;
    // Converting a double outside the range of an int is undefined in C++, so the value is limited
    // before the cast.
    exact = std::clamp(exact, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    // The three bytes hold the line count shifted up by four bits. An exposure of 100 at a row
    // time of 50 is 200 lines, 0xC8, which gives 0x00, 0x0C and 0x80.
    const auto lines = static_cast<std::int32_t>(exact);
    *r3500 = static_cast<std::uint8_t>(lines >> 12);
    *r3501 = static_cast<std::uint8_t>((lines >> 4) & 0xFF);
    *r3502 = static_cast<std::uint8_t>((lines << 4) & 0xFF);
    logLine("CCamOV5640_2::ExposeConvert: End");
}

int CCamOV5640_2::CalcAndSetExpose(std::uint16_t device, int exposure) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    // restoreLocked calls this with the lock already held by the same thread, so m_deviceMutex has
    // to be a mutex that its owner can take again.
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamOV5640_2::CalcAndSetExpose: Start");
    const int index = cameraIndex(device);
    const double rowTime = m_rowTime[index];
    // Without a row time the line count means nothing; the sensor keeps its exposure.
    if (rowTime > 0.0) {
        std::uint8_t e[3] = {0, 0, 0};
        ExposeConvert(device, exposure, &e[0], &e[1], &e[2]);
        // Undoes the split made by ExposeConvert to get the plain line count for the frame length:
        // 0x00, 0x0C and 0x80 become 200 again.
        const auto lines = static_cast<std::uint16_t>((((e[0] << 8) | e[1]) << 4) | (e[2] >> 4));
        const int height =
            (shadow(device, ov5640::kHeightHigh) << 8) | shadow(device, ov5640::kHeightLow);
        // The readout runs at the present timing, so it takes the unscaled row time, unlike the
        // exposure. A height of 1944 at a row time of 100 gives 97, the fraction being dropped.
        m_readoutTime = static_cast<unsigned>(height * rowTime / 2000.0);
        const auto baseHigh = static_cast<std::uint8_t>(m_baseFrameLength >> 8);
        const auto baseLow = static_cast<std::uint8_t>(m_baseFrameLength);
        // An exposure longer than the base frame needs a longer frame. With a base of 1968, 2400
        // lines write 0x09 and 0x60; a later exposure of 200 lines puts 0x07 and 0xB0 back. The
        // shadow comparison saves the two bus writes when the base length is already set.
        if (lines > m_baseFrameLength) {
            WriteReg8(device, ov5640::kVtsHigh, static_cast<std::uint8_t>(lines >> 8));
            WriteReg8(device, ov5640::kVtsLow, static_cast<std::uint8_t>(lines));
        } else if (shadow(device, ov5640::kVtsHigh) != baseHigh ||
                   shadow(device, ov5640::kVtsLow) != baseLow) {
            WriteReg8(device, ov5640::kVtsHigh, baseHigh);
            WriteReg8(device, ov5640::kVtsLow, baseLow);
        }
        // The exposure follows the frame length, so a long exposure arrives when the frame has
        // already been made long enough to hold it.
        WriteReg8(device, ov5640::kExposureHigh, e[0]);
        WriteReg8(device, ov5640::kExposureMid, e[1]);
        WriteReg8(device, ov5640::kExposureLow, e[2]);
    }
    // The delay and the time stamp are renewed even when the row time was unknown and no register
    // was written.
    CalcAndSetExposeDelay();
    m_paramTime[index] = nowNs();
    // What the sensor integrates from now on, whoever asked for it: the restore's skip of an
    // unchanged exposure and the frame timing read it.
    m_exposure[index] = static_cast<unsigned>(exposure);
    logLine("CCamOV5640_2::CalculateAndSetExpose: END(%d)", 0);
    return 0;
}

int CCamOV5640_2::CalcAndSetExposeDelay() {
    logLine("CCamOV5640_2::CalcAndSetExposeDelay: Start");
    // The link byte is refreshed on each call, since the delays below depend on it; without a USB
    // device the last known value stays in use.
    if (m_usb != nullptr)
        m_usb->GetInfo(6, &m_linkByte);
    const bool mode29 = m_videoMode[0] == 29;
    if (m_linkByte == 2)
        m_exposeDelay = m_jpeg ? (mode29 ? 40 : 70) : (mode29 ? 60 : 135);
    else
        m_exposeDelay = mode29 ? 30 : 40;
    // Set back to the default first, so that an m_extraTimeout outside 1 to 4 ends an earlier,
    // longer timeout.
    m_readTimeout = 250;
    switch (m_extraTimeout) {
        case 1:
            m_readTimeout = 1500;
            break;
        case 2:
            m_readTimeout = 3000;
            break;
        case 3:
            m_readTimeout = 5000;
            break;
        case 4:
            m_readTimeout = 7000;
            break;
        default:
            break;
    }
    logLine("CCamOV5640_2::CalcAndSetExposeDelay: END(%d)", 0);
    return 0;
}

// ---- Stored settings ----

int CCamOV5640_2::LoadSettings() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    if (m_memory == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamOV5640_2::LoadSettings: START");
    // RestoreSettings compares this number with the one it remembered, so after a reload the same
    // arguments program the sensor again. It is raised before the first read, so a load that fails
    // also counts as a change.
    ++m_tableGeneration;
    m_focusCount = 0;
    std::uint8_t focus[4 * kFocusTableEntries];
    // The fill equals the end mark tested in the loop below, so entries that the read does not
    // supply end the table instead of being taken as data.
    std::memset(focus, 0xFF, sizeof focus);
    int r = m_memory->Read(kFocusRecord, focus, sizeof focus, 0);
    if (r != 0)
        return r;
    for (int i = 0; i < kFocusTableEntries && focus[4 * i] != 0xFF; ++i) {
        const std::uint8_t* e = focus + 4 * i;
        m_focusTable[i] = {e[0], e[1], be16(e + 2)};
        m_focusCount = i + 1;
    }

    // The table is read in blocks of 20, and the loop tests the limit once per block.
    // kMaxCalibrationEntries therefore has to be a multiple of 20, or the last block could run
    // past it.
    constexpr std::size_t kPerBlock = 20;
    m_calibrationCount = 0;
    std::uint8_t block[kPerBlock * sizeof(CalibrationRecord)];
    for (std::size_t first = 0; first < kMaxCalibrationEntries; first += kPerBlock) {
        std::memset(block, 0xFF, sizeof block);
        // The buffer also carries the request: its first byte is the index of the first record
        // wanted, 0, 20, 40 and so on. It has to be written after the fill, which would otherwise
        // wipe it.
        const std::uint8_t head[] = {static_cast<std::uint8_t>(first), 0x10, 0x01, 0x40};
        std::memcpy(block, head, sizeof head);
        r = m_memory->Read(kCalibrationTableRecord, block, sizeof block, 0);
        if (r != 0)
            return r;
        for (std::size_t i = 0; i < kPerBlock; ++i) {
            CalibrationRecord record;
            // Copied rather than cast, because the byte buffer is not guaranteed to have the
            // alignment a CalibrationRecord needs.
            std::memcpy(&record, block + i * sizeof record, sizeof record);
            if (record.videoMode == kCalibrationTableEnd)
                return 0;
            m_calibration[first + i] = toCalibrationEntry(record);
            // Counted record by record, so if a later block cannot be read, the entries already
            // converted stay usable.
            m_calibrationCount = static_cast<std::uint32_t>(first + i + 1);
        }
    }
    logLine("CCamOV5640_2::LoadSettings: END(%d)", 0);
    return 0;
}

int CCamOV5640_2::RestoreSettings(int videoMode, int lightMode, int gain, std::uint8_t camera) {
    // Light 0 touches neither the sensor nor the remembered settings, so going back to the
    // previous light is still recognised as unchanged.
    if (lightMode == 0) {
        logLine("CCamOV5640_2::RestoreSettings: Light OFF - return");
        return 0;
    }
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    // Taken from the camera the caller asked for, before the lookup below gets a pointer to camera
    // and may change it.
    const int index = camera == 2 ? 1 : 0;
    int v = videoMode;
    if (v == 29) {
        logLine("CCamOV5640_2::RestoreSettings: Takes parameters from QSXGA");
        v = 7;
    }
    std::uint8_t found = 0;
    // Light 27 is looked up under mode 7 first. If that fails, the entries of mode 29 are used,
    // whether the caller asked for 29 or for 7.
    if (lightMode == 27 && !FindCalibrationRecord(v, 27, &found, &camera)) {
        logLine("CCamOV5640_2::RestoreSettings: Old calibration, back to previous");
        if (v == 7)
            v = 29;
    }
    std::lock_guard lock(*m_deviceMutex);
    if (calibrationRunsElsewhere("CCamOV5640_2::RestoreSettings"))
        return kCalibrationRunning;
    const Restored& last = m_restored[index];
    if (last.videoMode == videoMode && last.lightMode == lightMode && last.gain == gain &&
        last.camera == camera && last.table == m_tableGeneration) {
        logLine("CCamOV5640_2::RestoreSettings: Mode is the same - return");
        return 0;
    }
    // A missing entry is no error to the caller; the next call simply tries again. An entry out
    // of the sensor's ranges is refused.
    const int r = restoreLocked(v, lightMode, gain, camera);
    // Has to come after restoreLocked: its focus step can call forgetRestored, which would clear
    // an entry stored earlier. The caller's own videoMode is remembered, not v, because that is
    // what the next call is compared with.
    if (r == 0)
        m_restored[index] = {videoMode, lightMode, gain, camera, m_tableGeneration};
    return r == kBadArgument ? r : 0;
}

void CCamOV5640_2::forgetRestored() {
    if (m_deviceMutex == nullptr)
        return;
    // Both cameras are forgotten, whichever one changed, so the next RestoreSettings for either
    // goes through the full programming.
    std::lock_guard lock(*m_deviceMutex);
    for (Restored& r : m_restored)
        r = Restored{};
}

// The lookup and programming of RestoreSettings; v is the video mode the entries are under.
int CCamOV5640_2::restoreLocked(int v, int lightMode, int gain, std::uint8_t camera) {
    logLine("CCamOV5640_2::RestoreSettings: START");
    const int index = camera == 2 ? 1 : 0;
    // The cast comes before the clamp, so a negative gain turns into a huge number and ends as 10,
    // while 0 becomes 1.
    const unsigned g = std::clamp(static_cast<unsigned>(gain), 1u, 10u);
    int l = lightMode;
    // Chooses the light whose entry stands in for the one asked for. Light 18 spreads over entries
    // 18 to 22 for gains 1 to 5 and stays at 22 above that; light 3 at gain 6 is light 30's own
    // entry.
    switch (lightMode) {
        case 4:
        case 11:
        case 12:
        case 13:
            l = 4;
            break;
        case 14:
        case 17:
        case 37:
        case 38:
        case 39:
            l = 1;
            break;
        case 15:
            l = 2;
            break;
        case 18:
            l = g <= 5 ? static_cast<int>(17 + g) : 22;
            break;
        case 3:
            l = g == 6 ? 30 : 3;
            break;
        default:
            break;
    }
    logLine(
        "CCamOV5640_2::RestoreSettings: Calibration data for Video Mode 0x%X and Light Mode "
        "0x%X  (Gain = %d) ",
        v, l, g);
    std::uint8_t found = 0;
    if (!FindRestoreEntry(v, lightMode, l, &camera, &found, &l)) {
        logLine("CCamOV5640_2::RestoreSettings: ERROR - Calibration data was not found");
        // The caller keeps the last restored settings as they were.
        return -1;
    }
    const CalibrationEntry entry = m_calibration[found];
    // The gain register's eight bits and the colour gains' twelve, and no exposure past what a
    // search ever stores (one past the frame wait is restored within the wait below).
    if (!storedEntryInRange(entry, {0xFF, 0xFFF, kLongestStoredExposure},
                            "CCamOV5640_2::RestoreSettings"))
        return kBadArgument;
    logLine("CCamOV5640_2::RestoreSettings:    Exposure = %d * 100 us", entry.exposure);
    logLine("CCamOV5640_2::RestoreSettings:    Gain = 0x%X   (0-87)", entry.gainIndex);
    logLine("CCamOV5640_2::RestoreSettings:    Blue = 0x%X", entry.blue);
    logLine("CCamOV5640_2::RestoreSettings:    Red = 0x%X", entry.red);
    logLine("CCamOV5640_2::RestoreSettings:    GreenBlue = 0x%X", entry.greenBlue);
    logLine("CCamOV5640_2::RestoreSettings:    GreenRed = 0x%X", entry.greenRed);
    int e = entry.exposure;
    const CalibrationEntry* toward = nullptr;
    // Level 1 is light 3's entry as stored, and level 6 has already been sent to light 30, so
    // neither needs interpolating.
    if (lightMode == 3 && g != 1 && g != 6) {
        for (std::uint32_t i = 0; i < m_calibrationCount && toward == nullptr; ++i) {
            const CalibrationEntry& c = m_calibration[i];
            if (c.videoMode == v && c.lightMode == 30 && c.cameraGroup == camera)
                toward = &c;
        }
    }
    // Without light 30 nothing brackets the levels (the table's first entry may be any light):
    // light 3's own entry at every level.
    if (toward != nullptr) {
        // Only the exposure moves, light 3's gain kept: light 30's exposure is taken at that
        // gain, so that each level lies between the two lights' frames (light 30's search may
        // have stored another gain).
        int e30 = toward->exposure;
        // Exposure times gain is kept constant: an e30 of 100 at gain 32 becomes 200 at gain 16. A
        // gain of 0 on either side skips the conversion, which also avoids dividing by zero.
        const int gain3 = entry.gainIndex & 0xFF, gain30 = toward->gainIndex & 0xFF;
        if (gain3 != 0 && gain30 != 0 && gain3 != gain30)
            e30 = static_cast<int>(static_cast<double>(e30) * gain30 / gain3);
        const int e3 = e;
        // Five equal steps lead from light 3 to light 30. With 100 and 200, level 3 gives 140 and
        // level 8 gives 240. Going down from 200 to 100, level 10 would give 20, and the limit
        // below holds it at 100.
        e = e + static_cast<int>(g - 1) * ((e30 - e) / 5);
        // Past light 30 the levels go on in its direction, never below the darker light.
        if (g > 6)
            e = std::max(e, std::min(e3, e30));
        logLine("CCamOV5640_2::RestoreSettings:    n350GainUV = %d (1-10)", g);
        logLine("CCamOV5640_2::RestoreSettings:    Exposure = %d * 100 us", e);
    }
    // Lights 14, 15 and 39 derive their settings from light 1's or 2's entry; one calibrated
    // under its own number is restored as it was measured.
    const bool derived = l != lightMode;
    if (derived && (lightMode == 14 || lightMode == 15))
        e = static_cast<int>(e * 2.5);
    const std::uint16_t device = cameraDevice(camera == 2 ? 2 : 1);
    std::uint16_t gainValue = entry.gainIndex;
    std::uint16_t red = entry.red, greenRed = entry.greenRed, blue = entry.blue;
    if (derived && lightMode == 39) {
        for (int i = 0; i < 4; ++i)
            m_savedIsp[index][i] = shadow(device, ov5640::kIspControls[i]);
        WriteReg8(device, ov5640::kWhiteBalanceManual, 0x01);
        WriteReg8(device, ov5640::kIspControls[0], 0x00);
        // Raw frames drop the gain and all colour gains to 0 and take six times the exposure. JPEG
        // keeps the entry's colour gains and takes five times, so a stored 100 becomes 600 or 500.
        if (!m_jpeg) {
            WriteReg8(device, ov5640::kIspControls[1], 0x00);
            WriteReg8(device, ov5640::kIspControls[2], 0x00);
            WriteReg8(device, ov5640::kIspControls[3], 0x00);
            gainValue = red = greenRed = blue = 0;
            e *= 6;
        } else {
            WriteReg8(device, ov5640::kIspControls[1], 0x03);
            WriteReg8(device, 0x4407, 0x02);
            gainValue = 0;
            e *= 5;
        }
    } else {
        // Four zeros mean that nothing was saved for this camera. Otherwise only the controls that
        // differ from their saved value are written.
        const std::uint8_t* saved = m_savedIsp[index];
        if (saved[0] != 0 || saved[1] != 0 || saved[2] != 0 || saved[3] != 0) {
            for (int i = 0; i < 4; ++i) {
                if (saved[i] != shadow(device, ov5640::kIspControls[i]))
                    WriteReg8(device, ov5640::kIspControls[i], saved[i]);
            }
        }
        WriteReg8(device, 0x4407, 0x04);
    }
    SetCMXMode(device, (l == 3 || l == 30) ? 1 : 0);
    // Moved toward light 30, lengthened for its light or stored by an earlier version, an
    // exposure may lie past what the driver waits for: restored within it.
    e = std::clamp(e, 1, std::max(1, longestExposure()));
    if (static_cast<unsigned>(e) == m_exposure[index]) {
        logLine("CCamOV5640_2::RestoreSettings: Exposure the same, skip = 0x%X", e);
    } else {
        logLine("CCamOV5640_2::RestoreSettings:    Set Expose = 0x%X", e);
        CalcAndSetExpose(device, e);
        m_exposure[index] = static_cast<unsigned>(e);
    }
    // Splits a twelve-bit value over two neighbouring registers, upper four bits first: 0x0432 is
    // written as 0x04 and 0x32.
    const auto pair = [&](std::uint16_t reg, std::uint16_t value) {
        WriteReg8(device, reg, static_cast<std::uint8_t>((value >> 8) & 0x0F));
        WriteReg8(device, static_cast<std::uint16_t>(reg + 1), static_cast<std::uint8_t>(value));
    };
    WriteReg8(device, ov5640::kGain, static_cast<std::uint8_t>(gainValue));
    pair(ov5640::kWhiteBalanceRed, red);
    pair(ov5640::kWhiteBalanceGreen, greenRed);
    pair(ov5640::kWhiteBalanceBlue, blue);
    std::uint8_t focusIndex = 0;
    // Looked up with the light asked for, not with l, because lightGroup does its own mapping.
    // Without an entry the lens stays where it is.
    if (FindFocusEntry(lightMode, camera, &focusIndex))
        ovSetManualFocus(device, m_focusTable[focusIndex].position);
    logLine("CCamOV5640_2::RestoreSettings:    FocusValue = 0x%X",
            m_focusTable[focusIndex].position);
    return 0;
}

// ---- Focus ----

int CCamOV5640_2::LoadAutoFocusFirmware(std::uint16_t device) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // The controller is held in reset until the last write of this method, so it does not start
    // before the program is complete and its command registers are cleared.
    int res = WriteReg8(device, ov5640::kSystemReset, 0x20);
    const std::uint8_t* program = pellaw_data::ov5640FocusProgram;
    const std::size_t size = pellaw_data::ov5640FocusProgramSize;
    std::uint8_t block[2 + ov5640::kFocusBlockBytes];
    for (std::size_t offset = 0; offset < size; offset += ov5640::kFocusBlockBytes) {
        // The last block may be shorter. Each block starts with its own target address, high byte
        // first, hence the two extra bytes in the buffer and in the length sent.
        const std::size_t n = std::min(ov5640::kFocusBlockBytes, size - offset);
        const auto address = static_cast<std::uint16_t>(ov5640::kFocusProgramAddress + offset);
        block[0] = static_cast<std::uint8_t>(address >> 8);
        block[1] = static_cast<std::uint8_t>(address);
        std::memcpy(block + 2, program + offset, n);
        res |= WriteI2CBig(device, block, static_cast<int>(n + 2));
    }
    // Clears everything from the command to the low position register, which relies on these
    // constants being in ascending order.
    for (std::uint16_t reg = ov5640::kFocusCommand; reg <= ov5640::kFocusPositionLow; ++reg)
        res |= WriteReg8(device, reg, 0x00);
    res |= WriteReg8(device, ov5640::kFocusStatus, 0x7F);
    res |= WriteReg8(device, ov5640::kSystemReset, 0x00);
    return res;
}

// Waits until the focus controller clears its acknowledge; the device lock is let go between
// the polls so that other parts of the reader reach the bus meanwhile.
void CCamOV5640_2::pollFocusAck(std::uint16_t device, unsigned sleepMs) {
    for (int i = 0; i < kFocusPolls; ++i) {
        std::uint8_t ack = 0;
        {
            std::lock_guard lock(*m_deviceMutex);
            // A failed read counts as acknowledged and ends the wait. Neither that nor running out
            // of polls is reported, so callers carry on in both cases.
            if (m_i2c->ReadReg(device, ov5640::kFocusAck, &ack, 1) != 0)
                ack = 0;
        }
        if (ack == 0)
            return;
        Sleep(sleepMs);
    }
}

int CCamOV5640_2::SetAutoFocus(std::uint16_t device, bool on) {
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    int res;
    {
        // The acknowledge is set to 1 before the command is given, so that its return to 0 shows
        // the command was taken. The inner block drops this lock before the polling starts; a lock
        // held by the caller stays held throughout.
        std::lock_guard lock(*m_deviceMutex);
        res = WriteReg8(device, ov5640::kFocusAck, 0x01);
        res |= WriteReg8(device, ov5640::kFocusCommand,
                         on ? ov5640::kFocusContinuous : ov5640::kFocusPause);
    }
    pollFocusAck(device, 10);
    m_autofocus[cameraIndex(device)] = on ? 1 : 0;
    forgetRestored();
    return res;
}

int CCamOV5640_2::ovSetManualFocus(std::uint16_t device, std::uint16_t position) {
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    const int index = cameraIndex(device);
    // Returns before forgetRestored as well, so a request that moves nothing keeps the remembered
    // settings of both cameras.
    if (position == m_focusPosition[index]) {
        logLine("CCamOV5640_2::ovSetManualFocus: Focus is the same, return");
        return 0;
    }
    logLine("CCamOV5640_2::ovSetManualFocus: Focus - %x", position);
    int res;
    {
        std::lock_guard lock(*m_deviceMutex);
        res = WriteReg8(device, ov5640::kFocusPositionHigh, 0x00);
        // The position is a single byte and the high register stays 0, so positions have to lie
        // within 0 to 255.
        res |= WriteReg8(device, ov5640::kFocusPositionLow, static_cast<std::uint8_t>(position));
        res |= WriteReg8(device, ov5640::kFocusAck, 0x01);
        res |= WriteReg8(device, ov5640::kFocusCommand, ov5640::kFocusManual);
    }
    pollFocusAck(device, 2);
    m_focusPosition[index] = position;
    forgetRestored();
    logLine("CCamOV5640_2::ovSetManualFocus: End");
    return res;
}

bool CCamOV5640_2::FindFocusEntry(int lightMode, std::uint8_t camera, std::uint8_t* index) const {
    if (index == nullptr)
        return false;
    *index = 0;
    const int group = lightGroup(lightMode);
    // The first match in table order wins. On a miss the index stays 0, so the return value has to
    // be checked before the entry is used as a match.
    for (int i = 0; i < m_focusCount; ++i) {
        if (m_focusTable[i].lightGroup == group && m_focusTable[i].camera == camera) {
            *index = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    return false;
}

std::uint16_t CCamOV5640_2::startFocus(int camera) const {
    std::uint8_t index = 0;
    // A stored position for light 1 takes precedence; the fixed values below serve only a camera
    // without one.
    if (FindFocusEntry(1, static_cast<std::uint8_t>(camera), &index))
        return m_focusTable[index].position;
    if (camera == 2)
        return 150;
    switch (m_deviceType) {
        case 32:
        case 34:
        case 53:
        case 54:
        case 57:
        case 58:
        case 67:
        case 68:
            return 100;
        case 21:
            return 75;
        default:
            return 150;
    }
}

void CCamOV5640_2::computeFocusDifferences() {
    for (int camera = 1; camera <= 2; ++camera) {
        std::uint8_t group1 = 0, group2 = 0;
        const auto c = static_cast<std::uint8_t>(camera);
        // Both entries are needed; if one is missing, the camera's difference keeps its earlier
        // value. Positions 130 for light 2 and 150 for light 1 give -20.
        if (FindFocusEntry(2, c, &group2) && FindFocusEntry(1, c, &group1))
            m_focusDifference[camera - 1] =
                m_focusTable[group2].position - m_focusTable[group1].position;
    }
}

int CCamOV5640_2::executeFocus(int code, void* data) {
    if (code == VEC_GET_LIGHT_TIME) {
        auto* out = static_cast<FocusDifferences*>(data);
        out->zero = 0;
        out->camera1 = m_focusDifference[0];
        // With one camera, twoCameras and camera2 are not written, so the caller has to initialise
        // them.
        if (m_cameraCount == 2) {
            out->twoCameras = 1;
            out->camera2 = m_focusDifference[1];
        }
        out->cameraCount = m_cameraCount;
        return 0;
    }
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    if (code == VEC_GET_FOCUS) {
        const auto* query = static_cast<const FocusQuery*>(data);
        if ((query->camera != 1 && query->camera != 2) || query->out == nullptr)
            return kBadArgument;
        *query->out = static_cast<std::int16_t>(m_focusPosition[query->camera - 1]);
        // The current position is the fallback. A stored one replaces it only when the query names
        // a light and the table has an entry for it.
        std::uint8_t index = 0;
        if (query->lightMode != 0 && FindFocusEntry(query->lightMode, query->camera, &index))
            *query->out = static_cast<std::int16_t>(m_focusTable[index].position);
        return 0;
    }
    // Both remaining codes carry a FocusCommand, and whatever is not VEC_SET_AUTOFOCUS moves the
    // lens. A new code sent here by ExecuteCommand needs its own branch before this point.
    const auto* command = static_cast<const FocusCommand*>(data);
    if (command->camera != 1 && command->camera != 2)
        return kBadArgument;
    const std::uint16_t device = cameraDevice(command->camera);
    if (code == VEC_SET_AUTOFOCUS)
        return SetAutoFocus(device, command->value == 1);
    return ovSetManualFocus(device, command->value);
}

// ---- Commands ----

int CCamOV5640_2::selectCamera(std::uint8_t camera) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // Only device type 30 switches cameras through the port; for others the request succeeds with
    // m_camera unchanged.
    if (m_deviceType != 30)
        return 0;
    if (camera != 1 && camera != 2)
        return kBadArgument;
    if (camera == m_camera)
        return 0;
    const int r = m_port->Write(3, camera == 1 ? 0x800000u : 0u, 0x800000u);
    m_camera = camera;
    return r;
}

int CCamOV5640_2::setJpegMode(int value) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    // The stream is held and stopped before m_jpeg changes, so no frame is being streamed while
    // the format switches.
    const StreamHold hold(*this);
    PauseAndWait();
    m_jpeg = value == 1;
    forgetRestored();
    m_reapply = true;
    // Held to the end, both sleeps included, so other users of the device wait at least 120 ms.
    std::lock_guard lock(*m_deviceMutex);
    const int r = StartFifo();
    Sleep(60);
    EOFCommand(m_jpeg ? 1 : 0);
    // Each camera gets its default clock setup again before the video mode is set on top of it.
    // Only the result of StartFifo is returned.
    for (int c = 1; c <= m_cameraCount; ++c)
        SetupDefaultPLLRAW(cameraDevice(c));
    SetVideoMode(m_videoMode[0]);
    Sleep(60);
    return r;
}

int CCamOV5640_2::ExecuteCommand(int code, void* data) {
    if (code < 1 || code > 12)
        return kBadArgument;
    // The cases below use data without testing it again. The code decides its type: one byte for
    // the camera commands, an int for JPEG, test and play, and a structure for the focus commands.
    if (data == nullptr)
        return kBadArgument;
    switch (code) {
        case VEC_SET_CAMERA:
            return selectCamera(*static_cast<std::uint8_t*>(data));
        case VEC_GET_CAMERA:
            *static_cast<std::uint8_t*>(data) = m_camera;
            return 0;
        case VEC_SET_AUTOFOCUS:
        case VEC_SET_FOCUS:
        case VEC_GET_FOCUS:
        case VEC_GET_LIGHT_TIME:
            return executeFocus(code, data);
        case VEC_SET_LAST_LIGHT_TIME: {
            const int camera = m_camera == 2 ? 1 : 0;
            std::lock_guard bufferLock(m_bufferMutex);
            // Exactly 12 bytes are read, so the caller's buffer has to be at least that long. The
            // buffer mutex guards this copy, not the device lock.
            std::memcpy(&m_lastLight[camera], data, 12);
            logLine("CCamOV5640_2::ExecuteCommand: VEC_SET_LAST_LIGHT_TIME");
            return 0;
        }
        case VEC_SET_JPEG_MODE:
            return setJpegMode(*static_cast<int*>(data));
        case VEC_GET_JPEG_MODE:
            *static_cast<int*>(data) = m_jpeg ? 1 : 0;
            return 0;
        case VEC_SET_TEST_MODE: {
            if (m_deviceMutex == nullptr)
                return kNoMutex;
            std::lock_guard lock(*m_deviceMutex);
            const bool on = *static_cast<int*>(data) == 1;
            for (int c = 1; c <= m_cameraCount; ++c)
                TestMode(cameraDevice(c), on);
            return 0;
        }
        case VEC_SET_PLAY: {
            const int value = *static_cast<int*>(data);
            // Acts only on a change of state; values other than 0 and 1 do nothing. The command
            // returns 0 even when IsPlayAllowed refuses, so VEC_GET_PLAY is the way to learn the
            // outcome.
            if (value == 1 && !m_play && IsPlayAllowed())
                play();
            else if (value == 0 && m_play)
                pause();
            return 0;
        }
        case VEC_GET_PLAY:
            *static_cast<int*>(data) = m_play ? 1 : 0;
            return 0;
        default:
            return kBadArgument;
    }
}

}  // namespace ci
