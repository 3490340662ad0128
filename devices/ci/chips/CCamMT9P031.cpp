// The MT9P031 driver: bring-up, video modes, frame timing and the triggered frame grab.
#include "chips/CCamMT9P031.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "ci/IFirmware.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// GetRawFrameInternal passes this read result up unchanged, and GetRawFrame answers it by moving
// to interface kind 3.
constexpr int kNeedsAlternateInterface = -31;
// Stays inside GetRawFrameInternal: it marks a short read and leaves there as kBadFrame.
constexpr int kImproperLength = -46;

constexpr std::uint32_t kFx2PacingOffAbility = 0x20000000;  // abilities bit 29
constexpr std::uint8_t kMt9p031Fx3BridgeModeKind1 = 4;
constexpr int kMt9p031DrainPasses = 5;
// Passes count from 0, so the pipe reset falls in the fourth of the five and leaves one more pass
// to look at the result.
constexpr int kDrainResetPass = 3;
constexpr double kExternalClockMHz = 24.0;
// Stands in when the registers give no clock, for example a PLL multiplier of 0, so that the row
// time never becomes a division by zero.
constexpr double kFallbackPixelPeriodUs = 1.0 / 48;

// A snapshot computed from the shadow registers, valid until one of the size, address mode,
// blanking or clock registers is written.
struct Geometry {
    double pixelPeriodUs;
    int width;
    int height;
    int rowBin;
    int rowPixels;  // the row length in pixel pairs the row time counts
};

// What the shadow registers say about the readout: the sensor's own timing formulas.
Geometry geometryOf(const std::uint16_t* r) {
    Geometry g{};
    // The external clock goes through the PLL and then the optional divider. With config 1 at
    // 0x1001 and config 2 at 0x0003, 24 MHz / 2 * 16 / 4 gives 48 MHz; a clock control of 0 leaves
    // it undivided, any other value divides by twice that value.
    const double clock =
        kExternalClockMHz / ((r[mt9p031::kRegPllConfig1] & 0x3F) + 1) *
        (r[mt9p031::kRegPllConfig1] >> 8) / ((r[mt9p031::kRegPllConfig2] & 0x3F) + 1) /
        (r[mt9p031::kRegPixelClockControl] != 0 ? 2.0 * r[mt9p031::kRegPixelClockControl] : 1.0);
    g.pixelPeriodUs = clock > 0 ? 1.0 / clock : kFallbackPixelPeriodUs;
    const int columnSkip = r[mt9p031::kRegColumnAddressMode] & mt9p031::kSkipMask;
    const int rowSkip = r[mt9p031::kRegRowAddressMode] & mt9p031::kSkipMask;
    // The size registers hold the size less one, and the result is rounded down to an even number.
    // A column size of 2591 gives 2592 pixels without skipping and 2 * (2592 / 4) = 1296 with a
    // skip of 1.
    g.width = 2 * ((r[mt9p031::kRegColumnSize] + 1) / (2 * (columnSkip + 1)));
    g.height = 2 * ((r[mt9p031::kRegRowSize] + 1) / (2 * (rowSkip + 1)));
    // The row bin is shifted down because it multiplies the blanking terms; the column bin stays
    // in its register position and is compared with 0x10 as it is.
    g.rowBin = (r[mt9p031::kRegRowAddressMode] & mt9p031::kBinMask) >> 4;
    const int columnBin = r[mt9p031::kRegColumnAddressMode] & mt9p031::kBinMask;
    const int minHorizontalBlank = 346 * g.rowBin + (columnBin == 0      ? 450
                                                     : columnBin == 0x10 ? 430
                                                                         : 420);
    // A requested blanking below the minimum has no effect on the row time. A width of 2592
    // without binning and with a small blanking register gives 1296 + 450 = 1746; the second
    // operand is a floor that matters for very narrow windows.
    g.rowPixels =
        std::max(g.width / 2 + std::max(r[mt9p031::kRegHorizontalBlank] + 1, minHorizontalBlank),
                 486 + 346 * g.rowBin);
    return g;
}

// Returns nullptr for a number the table does not have; SetVideoMode turns that into kBadArgument.
// The pointer refers to the static table and needs no release.
const mt9p031::VideoMode* findMt9p031Mode(int mode) {
    for (const mt9p031::VideoMode& m : mt9p031::kVideoModes) {
        if (m.mode == mode)
            return &m;
    }
    return nullptr;
}

}  // namespace

CCamMT9P031::CCamMT9P031() {
    m_triggerTime = platform::clock::nowMs();
}

// The last value known to the driver, without any bus traffic.
std::uint16_t CCamMT9P031::shadow(int address) const {
    return m_shadow[address];
}

// Binds the reader's components, works out which bridge is in front of the sensor, then quiets the
// transfer path and resets the sensor. It returns the first failure and skips the steps after it.
// No video mode is programmed here: SetVideoMode has to follow.
int CCamMT9P031::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    ReaderInterfaces interfaces;
    const int found = gatherReaderInterfaces(reader, false, &interfaces);
    if (found != 0)
        return found;
    // The lock is taken through the local interfaces so that adopting them already happens under
    // it.
    std::lock_guard lock(*interfaces.mutex);
    adoptReaderInterfaces(reader, interfaces);
    m_firmware = interfaces.firmware;
    logLine("CCamMT9P031::Initialize: START, parameters ok");

    m_deviceType = params != nullptr ? params->deviceType : 0;
    const std::uint32_t abilities = params != nullptr ? params->abilities : 0;
    // Without parameters the device type and the abilities fall back to 0, but m_newFirmware keeps
    // its value.
    if (params != nullptr)
        m_newFirmware = params->newFirmware;
    m_shadow.clear();
    // Done before LoadCalibrationTable, so entries that are not loaded read as 0xFF bytes and not
    // as data from an earlier initialisation.
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    m_sensorId = mt9p031::kSensorId;
    // The sensor is reset below: whatever mode it had is gone.
    m_mode.forget();

    std::uint16_t driverVersion[3] = {};
    std::uint8_t alternate = 0;
    std::uint8_t bridgeMode = 0;
    m_usb->GetInfo(1, driverVersion);
    m_usb->GetInfo(5, &alternate);
    const bool fx3 = m_usb->IsFX3();
    m_usb->GetInfo(6, &bridgeMode);
    // Kind 1 is an FX3 bridge in mode 4 and kind 2 any other FX3; without FX3, kind 3 is the
    // alternate interface and kind 4 the ordinary one. The kind selects the clock table, the line
    // blanking and whether a grab needs the start command.
    m_interfaceKind =
        fx3 ? (bridgeMode == kMt9p031Fx3BridgeModeKind1 ? 1 : 2) : (alternate != 0 ? 3 : 4);
    const std::int32_t interfaceMode = alternate == 1 ? 3 : 1;
    m_usb->SetInfo(12, &interfaceMode);
    // Pacing is on only for a bridge that is not FX3 and whose abilities leave bit 29 clear. It
    // lengthens some lines in blankingFor and takes part in the read mode 2 choice in programMode.
    m_fx2Pacing = !fx3 && (abilities & kFx2PacingOffAbility) == 0 ? 1 : 0;
    const mt9p031::PixelClock* table = m_interfaceKind == 1   ? mt9p031::kPixelClocksKind1
                                       : m_interfaceKind == 3 ? mt9p031::kPixelClocksKind3
                                                              : mt9p031::kPixelClocksKind2And4;
    // All the tables are copied with the same step count, so they must stay equally long. FreqDiv
    // indexes the copy.
    std::copy(table, table + mt9p031::kPixelClockSteps, m_pixelClocks);

    // The FIFO is stopped and a pending read aborted before the reset, because SensorReset starts
    // the FIFO again at its end.
    int r = LoadCalibrationTable();
    if (r == 0)
        r = StopFifo();
    if (r == 0)
        r = AbortRead(0);
    if (r == 0)
        r = SensorReset();
    if (r == 0)
        UpdateFrameTiming();
    return r;
}

// On a failed read *chipId is set to 0 and the error returned. The second id is optional and is
// reported as 0.
int CCamMT9P031::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint16_t value = 0;
    const int r = ReadRegister(mt9p031::kRegChipVersion, &value);
    *chipId = r == 0 ? value : 0;
    if (secondId != nullptr)
        *secondId = 0;
    return r;
}

// Sends the high byte first, so 0x1F82 goes out as 0x1F, 0x82. The shadow takes the value only
// after a successful write, because the timing arithmetic relies on it matching the sensor. The
// device mutex must exist before this is called.
int CCamMT9P031::WriteRegister(int address, const std::uint16_t* value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(*value >> 8),
                                   static_cast<std::uint8_t>(*value)};
    std::lock_guard lock(*m_deviceMutex);
    const int r = m_i2c->WriteReg(m_sensorId, address, bytes, 2);
    if (r == 0)
        m_shadow.store(address, *value);
    return r;
}

// Leaves *value untouched on failure. The value read is not stored in the shadow.
int CCamMT9P031::ReadRegister(int address, std::uint16_t* value) {
    std::uint8_t bytes[2] = {};
    std::lock_guard lock(*m_deviceMutex);
    const int r = m_i2c->ReadReg(m_sensorId, address, bytes, 2);
    if (r == 0)
        *value = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return r;
}

int CCamMT9P031::write(int address, std::uint16_t value) {
    return WriteRegister(address, &value);
}

// Goes on after a failed write and ORs the results. A nonzero result therefore says that something
// failed, not what: -31 and -46 combine to -13. The same holds wherever results are gathered with
// |=.
int CCamMT9P031::writeTable(const mt9p031::RegValue* table, int count) {
    int r = 0;
    for (int i = 0; i < count; ++i)
        r |= write(table[i].reg, table[i].value);
    return r;
}

// Both tuning tables are written with the same count, so they must stay equally long.
int CCamMT9P031::WriteTuningFull() {
    return writeTable(mt9p031::kTuningFull, mt9p031::kTuningWrites);
}

int CCamMT9P031::WriteTuningBinned() {
    return writeTable(mt9p031::kTuningBinned, mt9p031::kTuningWrites);
}

// Derives the two durations that the waits and the read timeout use. It reads the shadow and not
// the sensor, so it must run again after a write that changes the geometry, the clock or the
// shutter.
void CCamMT9P031::UpdateFrameTiming() {
    std::lock_guard lock(*m_deviceMutex);
    const Geometry g = geometryOf(m_shadow.data());
    // The factor 2 turns pixel pairs into pixels: 1746 pairs at 1/48 us each take 72.75 us.
    const double rowTimeUs = 2 * g.pixelPeriodUs * g.rowPixels;
    // A vertical blank register of 0x19 gives 25 + 1 - 8 = 18 rows; at 72.75 us that is 1309 us, a
    // delay of 1 ms. Registers of 7 or less give no delay.
    const int blankRows = std::max(m_shadow[mt9p031::kRegVerticalBlank] + 1 - 8, 0);
    m_nExposeDelay =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(blankRows * rowTimeUs) / 1000);
    const int shutter = std::max<int>(m_shadow[mt9p031::kRegShutterWidth], 1);
    // A shutter longer than the image stretches the blank: 3000 shutter rows over a height of 1944
    // need 1056 blank rows, which makes a frame of 3001 rows.
    const int verticalBlank =
        std::max<int>(m_shadow[mt9p031::kRegVerticalBlank], std::max(8, shutter - g.height));
    const int frameRows = verticalBlank + g.height + 1;
    // Two frame periods in milliseconds, rounded down: 3001 rows of 72.75 us give 436.
    m_doubleFramePeriod = static_cast<std::uint32_t>(2 * frameRows * rowTimeUs / 1000);
}

// Divides the exposure plus a fixed overhead by the row time and drops the fraction. Exposure 860
// is 86000 us; with 8.875 us of overhead and rows of 72.75 us that gives 1182 rows. The result
// holds for the geometry now in the shadow, so the mode must be programmed first.
void CCamMT9P031::ExposureToShutterRows(std::uint32_t exposure, std::uint16_t* rows) {
    std::lock_guard lock(*m_deviceMutex);
    const Geometry g = geometryOf(m_shadow.data());
    const double overheadUs = (416 * g.rowBin + 426) * g.pixelPeriodUs;
    const double value = (overheadUs + exposure * 100.0) / (g.rowPixels * 2 * g.pixelPeriodUs);
    // The register is 16 bits wide: a longer exposure gets the longest shutter, not a cut one.
    *rows = static_cast<std::uint16_t>(std::min<double>(value, mt9p031::kMaxShutterRows));
}

// The analog part changes range at index 24: index 23 gives 0x1F, index 24 gives 0x50, where bit 6
// is set and the low bits start again at 16. The colour gain keeps six bits in the high byte, so
// 64 wraps to 0.
void CCamMT9P031::GainRegisterValue(int gainIndex, int colourGain, std::uint16_t* value) {
    const int analog = gainIndex < 24 ? (gainIndex + 8) & 0x3F : (gainIndex + 56) & 0x7F;
    *value = static_cast<std::uint16_t>((colourGain & 0x3F) << 8 | analog);
}

// Measured from the end of the last read, or from construction before the first one. A clock that
// has not moved past that moment counts as 0 and does not wrap to a huge value.
std::uint32_t CCamMT9P031::millisecondsSinceTrigger() const {
    const std::uint64_t now = platform::clock::nowMs();
    return now > m_triggerTime ? static_cast<std::uint32_t>(now - m_triggerTime) : 0;
}

int CCamMT9P031::CalculateAndSetExpose(std::uint32_t exposure) {
    std::lock_guard lock(*m_deviceMutex);
    const std::uint32_t elapsed = millisecondsSinceTrigger();
    if (elapsed < m_nExposeDelay) {
        logLine("CCamMT9P031::CalculateAndSetExpose: m_nExposeDelay - %d ms", m_nExposeDelay);
        logLine("CCamMT9P031::CalculateAndSetExpose: nTriggerTime - %d ms", elapsed);
        logLine("CCamMT9P031::CalculateAndSetExpose: Sleep - %d ms", m_nExposeDelay - elapsed);
        Sleep(m_nExposeDelay - elapsed);  // a change inside the vertical blank spoils the frame
    }
    // The clamped value is also what m_exposure keeps, so a later mode change or recovery programs
    // an exposure within the range.
    exposure = std::clamp(exposure, mt9p031::kMinExposure, mt9p031::kMaxExposure);
    std::uint16_t rows = 0;
    ExposureToShutterRows(exposure, &rows);
    const int r = WriteRegister(mt9p031::kRegShutterWidth, &rows);
    // Kept even if the write failed, so that the next mode change or recovery tries the same
    // exposure again.
    m_exposure = exposure;
    // A shutter longer than the image lengthens the frame, and the read timeout depends on the
    // frame period.
    UpdateFrameTiming();
    return r;
}

// Brings the sensor from any state to paused, clocked by the PLL at step FreqDiv and waiting for a
// trigger. The waits add up to at least 620 ms under the device mutex. Mode, gains and exposure do
// not survive on the sensor: a caller that needs them must program them again, in that order.
int CCamMT9P031::SensorReset() {
    std::lock_guard lock(*m_deviceMutex);
    int r = DisableInterrupts();
    // The readout is paused and restarted before the outputs are switched off, then released, so
    // that the reset does not cut into a running row transfer.
    r |= write(mt9p031::kRegRestart, mt9p031::kPauseRestart);
    r |= write(mt9p031::kRegRestart, mt9p031::kPauseRestart | mt9p031::kRestart);
    r |= write(mt9p031::kRegOutputControl, 0);
    r |= write(mt9p031::kRegRestart, mt9p031::kRestart);
    r |= write(mt9p031::kRegReset, 1);
    // Must come after the reset write and before the writes below: those store their values on top
    // of the reset defaults.
    m_shadow.sensorReset();
    Sleep(50);  // the reset pulse
    r |= write(mt9p031::kRegReset, 0);
    Sleep(50);  // the sensor comes out of reset
    const mt9p031::PixelClock& clock = pixelClock();
    r |= write(mt9p031::kRegPixelClockControl, clock.control);
    // The PLL is powered but bypassed while its factors change; it is put in use only after the
    // lock time below.
    r |= write(mt9p031::kRegPllControl, mt9p031::kPllPoweredBypassed);
    // Packs the multiplier above the divider less one: m = 16 and n = 2 give 0x1001. geometryOf
    // undoes the same packing.
    r |= write(mt9p031::kRegPllConfig1, static_cast<std::uint16_t>(clock.m << 8 | (clock.n - 1)));
    r |= write(mt9p031::kRegPllConfig2, static_cast<std::uint16_t>(clock.p1 - 1));
    // Holds the readout paused across the clock switch; the plain restart after the 150 ms wait
    // releases it.
    r |= write(mt9p031::kRegRestart, mt9p031::kPauseRestart);
    r |= write(mt9p031::kRegRestart, mt9p031::kPauseRestart | mt9p031::kRestart);
    r |= write(mt9p031::kRegOutputControl, 0x1F82);
    Sleep(10);  // the PLL locks
    r |= write(mt9p031::kRegPllControl, mt9p031::kPllPoweredInUse);
    Sleep(150);  // the readout settles on the new clock
    r |= write(mt9p031::kRegRestart, mt9p031::kRestart);
    // In snapshot mode a frame comes from the trigger that GetRawFrameInternal writes.
    r |= write(mt9p031::kRegReadMode1, mt9p031::kReadMode1Snapshot);
    Sleep(10);
    r |= write(mt9p031::kRegBlackLevel, 2);
    Sleep(300);  // the black-level calibration runs over the next frames
    r |= StartFifo();
    Sleep(50);
    logLine("CCamMT9P031::SensorReset: END, nRes = %x", r);
    return r;
}

// Later rules override earlier ones; the slower bridges and the wide-blanking clock steps get
// longer lines so that a row's data leaves the bridge before the next one comes.
void CCamMT9P031::blankingFor(mt9p031::Blanking blanking, std::uint16_t* h,
                              std::uint16_t* v) const {
    // Wide blanking belongs to the pixel-clock step, so a change of FreqDiv can change the
    // blanking of the same video mode.
    const bool wide = wideBlanking();
    const bool pacing = m_fx2Pacing != 0;
    const int kind = m_interfaceKind;
    const auto set = [h, v](std::uint16_t horizontal, std::uint16_t vertical) {
        *h = horizontal;
        *v = vertical;
    };
    switch (blanking) {
        // On kind 3 with a wide step all three assignments run and the last stays: 0x008B, then
        // 0x0450, then 0x0550.
        case mt9p031::Blanking::A:
            set(0x008B, 0x18);
            if (wide)
                set(0x0450, 0x19);
            if (kind == 3)
                set(0x0550, 0x19);
            break;
        case mt9p031::Blanking::B:
            set(wide || kind == 3 ? 0x0250 : 0x0024, wide || kind == 3 ? 0x19 : 7);
            break;
        case mt9p031::Blanking::C:
            // Wide blanking takes precedence over pacing: on kind 4 the line is 0x0550 when wide,
            // 0x0450 when only paced and 0x0250 otherwise. The last branch serves kind 2.
            if (kind == 4)
                set(wide ? 0x0550 : pacing ? 0x0450 : 0x0250, 8);
            else if (kind == 3)
                set(wide ? 0x0750 : 0x0450, 0x18);
            else if (kind == 1)
                set(0x0050, 8);
            else
                set(wide ? 0x0450 : 0x01D0, wide ? 8 : 0x18);
            break;
        case mt9p031::Blanking::E:
            // Unlike in C, pacing lengthens the line on kind 3 as well, to the same 0x0600 as a
            // wide step.
            if (kind == 4)
                set(wide ? 0x0600 : pacing ? 0x0500 : 0x0250, 8);
            else if (kind == 3)
                set(wide || pacing ? 0x0600 : 0x0250, 8);
            else if (kind == 1)
                set(0x0250, 0x18);
            else
                set(wide ? 0x0450 : 0x0050, wide ? 8 : 0x18);
            break;
        case mt9p031::Blanking::F:
            set(wide || kind == 3 ? 0x0750 : 0x0250, 8);
            break;
        case mt9p031::Blanking::G:
            set(wide || kind == 3 ? 0x0750 : 0x0450, wide || kind == 3 ? 0x19 : 0x18);
            break;
    }
}

// Writes the window, address modes, blanking and tuning of one mode. The caller brackets it with
// the synchronise bit and recomputes the timing afterwards, since the writes change the geometry
// in the shadow.
int CCamMT9P031::programMode(const mt9p031::VideoMode& mode) {
    std::uint16_t readMode2 = mode.readMode2;
    // The table entry is a marker here and not a register value: paced kinds 3 and 4 get 0x40,
    // everything else 0x60.
    if (readMode2 == mt9p031::kReadMode2ByPacing)
        readMode2 =
            (m_interfaceKind == 3 || m_interfaceKind == 4) && m_fx2Pacing != 0 ? 0x40 : 0x60;
    std::uint16_t horizontal = 0;
    std::uint16_t vertical = 0;
    blankingFor(mode.blanking, &horizontal, &vertical);
    int r = write(mt9p031::kRegRowStart, mode.rowStart);
    r |= write(mt9p031::kRegColumnStart, mode.columnStart);
    r |= write(mt9p031::kRegRowSize, mode.rowSize);
    r |= write(mt9p031::kRegColumnSize, mode.columnSize);
    r |= write(mt9p031::kRegRowAddressMode, mode.rowAddressMode);
    r |= write(mt9p031::kRegColumnAddressMode, mode.columnAddressMode);
    r |= write(mt9p031::kRegReadMode2, readMode2);
    r |= write(mt9p031::kRegHorizontalBlank, horizontal);
    r |= write(mt9p031::kRegVerticalBlank, vertical);
    r |= mode.tuning == mt9p031::Tuning::Full ? WriteTuningFull() : WriteTuningBinned();
    return r;
}

int CCamMT9P031::SetVideoMode(int videoMode) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;  // not initialised: nothing to reach the sensor through
    std::lock_guard lock(*m_deviceMutex);
    logLine("USB device speed %d", m_interfaceKind);
    // A mode that is already in place costs no writes and no new exposure.
    if (m_mode.unchanged(videoMode))
        return 0;
    // The bit is set around the mode writes so that the sensor takes them together and not one by
    // one in the middle of a frame. Working from the shadow keeps the other output control bits.
    int r = write(mt9p031::kRegOutputControl,
                  m_shadow[mt9p031::kRegOutputControl] | mt9p031::kSynchroniseChanges);
    const mt9p031::VideoMode* mode = findMt9p031Mode(videoMode);
    r |= mode != nullptr ? programMode(*mode) : kBadArgument;
    // Also runs for an unknown mode, since the bit must not stay set after a rejected request.
    r |= write(mt9p031::kRegOutputControl,
               m_shadow[mt9p031::kRegOutputControl] & ~mt9p031::kSynchroniseChanges);
    if (mode != nullptr)
        m_mode.programmed(videoMode);
    else
        m_mode.reapplyDone();
    // Has to precede the exposure below, which waits for the blank delay computed here.
    UpdateFrameTiming();
    // The shutter counts rows, and the row time changed: the exposure asked for is programmed
    // again in this mode's rows.
    if (mode != nullptr)
        r |= CalculateAndSetExpose(m_exposure);
    return r;
}

int CCamMT9P031::GetVideoMode() {
    if (m_deviceMutex == nullptr)
        return 0;
    std::lock_guard lock(*m_deviceMutex);
    return m_mode.current();
}

// Needed after SensorReset, which puts the window and blanking registers back to their defaults.
// It runs the whole of SetVideoMode, so the exposure is programmed again too.
int CCamMT9P031::reapplyMode() {
    return m_mode.reprogram([this](int mode) { return SetVideoMode(mode); });
}

// The gains as last set: the shadow holds the reset sensor's.
int CCamMT9P031::rewriteGains() {
    int r = 0;
    for (const std::uint16_t reg : {mt9p031::kRegGreen1Gain, mt9p031::kRegBlueGain,
                                    mt9p031::kRegRedGain, mt9p031::kRegGreen2Gain})
        r |= write(reg, m_shadow.kept(reg));
    return r;
}

// Empties the bridge so that old data does not end up at the start of the next frame. It stops as
// soon as the firmware reports empty, and after five passes (at least 300 ms) the grab goes on
// anyway. Only a driver failure is returned as an error.
int CCamMT9P031::drainFifo() {
    for (int pass = 0; pass < kMt9p031DrainPasses; ++pass) {
        bool empty = false;
        const int query = m_firmware->GetBootFlag(&empty);
        if (query == kDriverFailure)
            return kDriverFailure;
        if (query != 0 || empty)
            return 0;  // nothing to learn from a failed query: go on with the transfer
        if (StartFifo() == kDriverFailure)
            return kDriverFailure;
        Sleep(50);  // the bridge pushes out what it holds
        logLine("CCamMT9P031::GetRawFrameInternal: clean FIFO ");
        // Restarting the FIFO alone has not helped three times, so the pending read is aborted and
        // the FIFO stopped and started.
        if (pass == kDrainResetPass) {
            if (AbortRead(0) == kDriverFailure || StopFifo() == kDriverFailure ||
                StartFifo() == kDriverFailure)
                return kDriverFailure;
            Sleep(50);
            logLine("CCamMT9P031::GetRawFrameInternal: Reset Pipe");
        }
        if (pass == kMt9p031DrainPasses - 1)
            logLine("CCamMT9P031::GetRawFrameInternal: clean FIFO isn't clean");
    }
    return 0;
}

// Milliseconds to wait for a frame: two frame periods plus the exposure, with a margin. Exposure
// 860 is e = 86; with f = 286 and the initial coefficient 1.4 the result is 520. Short frames are
// doubled, and a result under 100 is raised by half: e = 10 and f = 12 give 44, then 66.
std::uint32_t CCamMT9P031::computeReadTimeout() const {
    const std::uint32_t e = m_exposure / 10;
    const std::uint32_t f = m_doubleFramePeriod;
    std::uint32_t timeout = 0;
    if (e == 0)
        timeout = static_cast<std::uint32_t>((f + 5) * m_exposeCoefficient);
    else if (e < 30 && f < 15)
        timeout = (f + e) * 2;
    else
        timeout = static_cast<std::uint32_t>((f + e) * m_exposeCoefficient);
    if (timeout < 100)
        timeout = static_cast<std::uint32_t>(timeout * 1.5);
    return timeout;
}

int CCamMT9P031::restartFifoAfterFailure() {
    if (restartFifoAfterBadFrame(60) == kDriverFailure)
        return kDriverFailure;
    // The caller has already counted the current failure, so the extra pause starts with the
    // second one in a row.
    if (m_consecutiveFailures > 1)
        Sleep(20);
    return 0;
}

// One attempt: drain, wait out the blank, queue the read, trigger, collect. Timeouts and short
// reads are counted and come back as kBadFrame; a needed interface change is counted and keeps its
// own code. Other results return uncounted, and clearing the counters is left to the caller.
int CCamMT9P031::GetRawFrameInternal(void* buffer, unsigned byteCount) {
    std::lock_guard lock(*m_deviceMutex);
    if (drainFifo() == kDriverFailure)
        return kDriverFailure;
    // The trigger, like an exposure change, must not fall into the blank after the previous frame.
    const std::uint32_t elapsed = millisecondsSinceTrigger();
    if (elapsed < m_nExposeDelay) {
        Sleep(m_nExposeDelay - elapsed);
        logLine("CCamMT9P031::GetRawFrameInternal: Sleep - %d ms", m_nExposeDelay - elapsed);
    }
    if (FreqDiv >= 2)
        Sleep(20);  // the slower clocks need longer before the trigger

    devices::access::QueuedFrameRead frameRead(*m_usb);
    // Queued before the trigger, so that the transfer is already waiting when the sensor starts to
    // send.
    frameRead.start(buffer, byteCount, false);
    // Computed for every grab, because the exposure, the mode and the coefficient can change
    // between attempts.
    m_readTimeout = computeReadTimeout();
    // Both FX3 kinds need this command after the read is queued and before the trigger.
    if (m_interfaceKind == 1 || m_interfaceKind == 2) {
        const std::uint8_t startGpif[] = {0x1F};
        m_usb->Command(startGpif, 1, nullptr, 0);
    }
    // The trigger bit is set and cleared again. The write results are not checked here: a trigger
    // that does not arrive shows up as a failed read.
    write(mt9p031::kRegRestart, mt9p031::kTrigger);
    write(mt9p031::kRegRestart, 0);

    std::int32_t got = 0;
    int r = frameRead.collect(m_readTimeout, &got);
    // A wrong byte count replaces whatever collect returned, success included; only the request
    // for the alternate interface is kept.
    if (static_cast<unsigned>(got) != byteCount && r != kNeedsAlternateInterface) {
        logLine("CCamMT9P031::GetRawFrameInternal: improper length  get %d, need %d", got,
                byteCount);
        r = kImproperLength;
    }
    // Taken for failed reads too, since the next blank wait is measured from here.
    m_triggerTime = platform::clock::nowMs();
    if (r != kPartTimeout && r != kNeedsAlternateInterface && r != kImproperLength)
        return r;

    m_consecutiveFailures++;
    m_failuresSinceDividerChange++;
    if (restartFifoAfterFailure() == kDriverFailure)
        return kDriverFailure;
    if (r == kNeedsAlternateInterface) {
        logLine("CCamMT9P031::GetRawFrameInternal: need to change Alt interface");
        return kNeedsAlternateInterface;
    }
    return kBadFrame;
}

// Moves to kind 3 and rebuilds the sensor state. The kind is set first because the blanking and
// read mode 2 that reapplyMode writes depend on it. Only a failure to reapply the mode is
// returned.
int CCamMT9P031::switchToAlternateInterface() {
    m_interfaceKind = 3;
    const std::uint8_t on = 1;
    m_usb->SetInfo(5, &on);
    ReInitialize();
    Sleep(50);  // the bridge comes back on the other interface
    SensorReset();
    const int r = reapplyMode();
    if (r != 0)
        return r;
    rewriteGains();
    CalculateAndSetExpose(m_exposure);
    m_consecutiveFailures = 0;
    logLine("CCamMT9P031::GetRawFrame: Change Alt interface ");
    return 0;
}

// Lowers the clock by one step and rebuilds the sensor state. At the last step FreqDiv stays put,
// and the call still serves as a full reset.
int CCamMT9P031::stepPixelClockDown() {
    // Must precede SensorReset and reapplyMode: both look up the clock step through FreqDiv.
    if (FreqDiv < mt9p031::kMaxFreqDiv)
        FreqDiv++;
    SensorReset();
    Sleep(100);  // the sensor runs on the new clock
    const int r = reapplyMode();
    if (r != 0)
        return r;
    Sleep(100);
    rewriteGains();
    CalculateAndSetExpose(m_exposure);
    // Starts the readout afresh, so that the next frame uses the new mode, gains and exposure
    // throughout.
    write(mt9p031::kRegRestart, mt9p031::kRestart);
    Sleep(100);
    m_consecutiveFailures = 0;
    m_failuresSinceDividerChange = 0;
    logLine("CCamMT9P031::GetRawFrame: m_nFreqDivider = %d;", FreqDiv);
    return 0;
}

int CCamMT9P031::giveUp(void* buffer, unsigned byteCount) {
    Sleep(20);
    // The caller gets a black image and not the remains of a partial read.
    std::memset(buffer, 0, byteCount);
    logLine("CCamMT9P031::GetRawFrame: Can't get frame");
    return kBadFrame;
}

// Grabs one frame and climbs a recovery ladder on failure: a longer timeout first, then slower
// pixel clocks, with the interface change on request. The recursive mutex stays held throughout,
// so other operations wait, possibly for seconds.
int CCamMT9P031::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamMT9P031::GetRawFrame: Current FreqDiv = %d", FreqDiv);
    // Counted apart from the ladder's own counters, which its steps reset.
    int failedAttempts = 0;
    for (;;) {
        const int r = GetRawFrameInternal(buffer, byteCount);
        if (r == 0) {
            m_consecutiveFailures = 0;
            return 0;
        }
        failedAttempts++;
        if (r == kNeedsAlternateInterface) {
            // The alternate interface is already in use, so there is nothing left to switch to.
            if (m_interfaceKind == 3) {
                logLine("CCamMT9P031::GetRawFrame: Device ERROR, maybe it is disconnected ");
                return kNeedsAlternateInterface;
            }
            const int switched = switchToAlternateInterface();
            if (switched != 0)
                return switched;
        } else if (r == kDriverFailure) {
            logLine(
                "CCamMT9P031::GetRawFrame: Driver returns error during calling "
                "DeviceIoControl function");
            return kDriverFailure;
        } else if (m_consecutiveFailures >= 1 && m_exposeCoefficient < 1.5) {
            // From 1.4 this goes to 1.9, after which the test no longer passes. Starting from
            // cleared counters, the first failure lands here, the second is simply retried and the
            // third steps the clock down.
            m_exposeCoefficient += 0.5;
            m_consecutiveFailures = 0;
            logLine("CCamMT9P031::GetRawFrame: increase expose coefficient");
        } else if (m_consecutiveFailures > 1 || m_failuresSinceDividerChange > 2) {
            // The second test catches failures scattered between good frames: a good frame clears
            // the consecutive count but not the count since the last clock step.
            const int stepped = stepPixelClockDown();
            if (stepped != 0)
                return stepped;
        }
        // The steps above clear the consecutive count, so failedAttempts is what ends the loop. It
        // also bounds errors that GetRawFrameInternal does not count.
        if (m_consecutiveFailures >= mt9p031::kMaxFailedAttempts ||
            failedAttempts >= mt9p031::kMaxFailedAttempts)
            return giveUp(buffer, byteCount);
    }
}

int CCamMT9P031::GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) {
    if (out == nullptr || byteCount == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // Fills whole words, so the last byte of an odd count stays untouched. A failed read ends the
    // loop and leaves the words already stored.
    for (unsigned at = 0; at + 2 <= *byteCount; at += 2) {
        std::uint16_t value = 0;
        const int r = ReadRegister(address, &value);
        if (r != 0)
            return r;
        // Low byte first, the reverse of the order SetRegisters expects.
        out[at] = static_cast<std::uint8_t>(value);
        out[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return 0;
}

int CCamMT9P031::SetRegisters(const std::uint8_t* entries, unsigned byteCount) {
    // A length that is not a multiple of three is refused before anything is written.
    if (entries == nullptr || byteCount == 0 || byteCount % 3 != 0)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    for (unsigned at = 0; at < byteCount; at += 3) {
        // The value bytes 0x04, 0x9E give 0x049E, which is 1182.
        const int reg = entries[at];
        const int r =
            write(reg, static_cast<std::uint16_t>(entries[at + 1] << 8 | entries[at + 2]));
        // Stops at the first failure; the entries before it stay written.
        if (r != 0)
            return r;
        // The shutter can change the frame length. m_exposure is not updated, so the next mode
        // change programs the earlier exposure over this value.
        if (reg == mt9p031::kRegShutterWidth)
            UpdateFrameTiming();
    }
    return 0;
}

int CCamMT9P031::ReadReg(int address, std::uint8_t* high, std::uint8_t* low) {
    return readRegSplit(high, low,
                        [&](std::uint16_t* value) { return ReadRegister(address, value); });
}

// The mutex is tested here because WriteRegister locks it without a check.
int CCamMT9P031::WriteReg(int address, std::uint8_t high, std::uint8_t low) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    const int r = write(address, static_cast<std::uint16_t>(high << 8 | low));
    if (r == 0 && address == mt9p031::kRegShutterWidth)
        UpdateFrameTiming();
    return r;
}

int CCamMT9P031::GetFrameInfo(FrameInfo* out) {
    return reportFrameInfo(out, [&](FrameInfo& info) {
        // A good frame does not clear this count; the next pixel-clock step does.
        info.badFrames = m_failuresSinceDividerChange;
        info.consecutiveBadFrames = m_consecutiveFailures;
        info.frequencyStep = FreqDiv;
    });
}

int CCamMT9P031::GetPreferredVideoMode(int kind, int* videoMode) {
    return pickPreferredVideoMode(kind, videoMode, {21, 7, 19});
}

int CCamMT9P031::ExecuteCommand(int code, void* data) {
    return answerNoJpegMode(code, data);
}

}  // namespace ci
