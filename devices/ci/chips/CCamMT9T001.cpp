// The three-megapixel parallel-bus sensor's driver.
#include "chips/CCamMT9T001.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "chips/CCamMT9T001Registers.h"
#include "ci/IFirmware.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// Read result that GetRawFrame answers by switching to the alternate interface, or by ending the
// capture when that interface is already in use.
constexpr int kNeedsAlternate = -31;
constexpr int kMt9t001DrainPasses = 5;
// Counted from 0: the fourth of the five drain passes also aborts the pending read.
constexpr int kDrainAbortPass = 3;
constexpr int kMaxFreqDiv = 4;

// Returns nullptr for a mode without a window entry. SetVideoMode needs both this and findBlanking
// to succeed before it programs a window.
const mt9t001::ModeWindow* findWindow(int mode) {
    for (const mt9t001::ModeWindow& window : mt9t001::kModeWindows) {
        if (window.videoMode == mode)
            return &window;
    }
    return nullptr;
}

const mt9t001::ModeBlanking* findBlanking(int mode) {
    for (const mt9t001::ModeBlanking& blanking : mt9t001::kModeBlanking) {
        if (blanking.videoMode == mode)
            return &blanking;
    }
    return nullptr;
}

}  // namespace

// Members are initialised in the order of their declaration, so m_exposureStart has to stay
// declared ahead of m_lastFrame, which copies it.
CCamMT9T001::CCamMT9T001() : m_exposureStart(nowMs()), m_lastFrame(m_exposureStart) {}

std::uint64_t CCamMT9T001::nowMs() {
    return platform::clock::nowMs();
}

template <typename T>
T CCamMT9T001::observe(const T& member) const {
    // The member comes in by reference, so the copy made for the caller happens under the lock.
    // Without a mutex there is nothing to lock and the member is read directly.
    if (m_deviceMutex == nullptr)
        return member;
    std::lock_guard lock(*m_deviceMutex);
    return member;
}

std::uint16_t CCamMT9T001::shadow(int reg) const {
    if (m_deviceMutex == nullptr)
        return m_shadow[reg];
    std::lock_guard lock(*m_deviceMutex);
    return m_shadow[reg];
}
int CCamMT9T001::interfaceKind() const {
    return observe(m_interfaceKind);
}
int CCamMT9T001::freqDiv() const {
    return observe(m_freqDiv);
}
double CCamMT9T001::exposeCoefficient() const {
    return observe(m_exposeCoefficient);
}
std::uint32_t CCamMT9T001::exposure() const {
    return observe(m_exposure);
}
std::uint32_t CCamMT9T001::frameTimeMs() const {
    return observe(m_frameTime);
}
std::uint32_t CCamMT9T001::longExposureWaitMs() const {
    return observe(m_longExposureWait);
}
std::uint32_t CCamMT9T001::lastTimeoutMs() const {
    return observe(m_timeout);
}
bool CCamMT9T001::alternateInterface() const {
    return observe(m_altInterface) != 0;
}

// ---- Register access ----

int CCamMT9T001::WriteRegister(int reg, std::uint16_t value) {
    // A missing bus interface and a missing mutex give the same code, so a call made before
    // Initialize fails here instead of dereferencing null.
    if (m_i2c == nullptr || m_deviceMutex == nullptr)
        return kNoMutex;
    // Methods such as SetVideoMode hold this mutex while they call WriteRegister, so it has to be
    // a recursive one.
    std::lock_guard lock(*m_deviceMutex);
    // High byte first: 0x1234 goes out as 0x12, 0x34. ReadRegister puts the bytes together in the
    // same order.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value)};
    const int res = m_i2c->WriteReg(m_sensorId, reg, bytes, 2);
    // The shadow takes the value after a successful write, so timing(), which works from the
    // shadow, describes what the sensor accepted. ReadRegister does not update the shadow.
    if (res == 0)
        m_shadow.store(reg, value);
    return res;
}

int CCamMT9T001::ReadRegister(int reg, std::uint16_t* value) {
    if (value == nullptr)
        return kBadArgument;
    if (m_i2c == nullptr || m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint8_t bytes[2] = {};
    // On failure *value keeps what the caller had in it.
    const int res = m_i2c->ReadReg(m_sensorId, reg, bytes, 2);
    if (res == 0)
        *value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    return res;
}

// ---- Start-up ----

int CCamMT9T001::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    ReaderInterfaces interfaces;
    const int found = gatherReaderInterfaces(reader, false, &interfaces);
    if (found != 0)
        return found;
    // Taken on the gathered mutex ahead of adoptReaderInterfaces, so the members set from here on
    // change under the lock.
    std::lock_guard lock(*interfaces.mutex);
    adoptReaderInterfaces(reader, interfaces);
    m_firmware = interfaces.firmware;
    m_newFirmware = params->newFirmware;
    logLine("CCamMT9T001::Initialize: START, parameters ok");
    m_deviceType = params->deviceType;
    // Steps beyond the last have no timing of their own.
    m_frequencyDivider = std::min<std::uint8_t>(params->frequencyDivider, kMaxFreqDiv);

    m_shadow.clear();
    // Filled before LoadCalibrationTable runs, so bytes it does not set read as 0xFF.
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    // Step 0 is the fastest. SensorReset below replaces it with the configured step if that is not
    // 0.
    m_freqDiv = 0;
    // The sensor is reset below: whatever mode it had is gone.
    m_mode.forget();

    std::uint16_t version[3] = {};
    m_usb->GetInfo(1, version);
    // Up to version 1.4 the sensor is addressed as 0x005D; 1.5 or 2.0, for instance, selects
    // 0x045D. This has to be settled before SensorReset makes the first register write.
    m_sensorId = (version[0] > 1 || version[1] > 4) ? 0x045D : 0x005D;

    std::uint8_t flag = 0;
    m_usb->GetInfo(5, &flag);
    m_altInterface = flag;
    std::uint8_t bridgeMode = 0;
    m_usb->GetInfo(6, &bridgeMode);
    // Kind 1 is FX3 in bridge mode 4, 2 other FX3, 3 FX2 on the alternate interface and 4 FX2 on
    // the primary one. Kinds 1 and 2 need a start command per frame, and kind 2 can have its own
    // blanking at step 0.
    if (m_usb->IsFX3())
        m_interfaceKind = bridgeMode == 4 ? 1 : 2;
    else
        m_interfaceKind = m_altInterface != 0 ? 3 : 4;
    const std::int32_t interfaceMode = m_altInterface == 1 ? 3 : 1;
    m_usb->SetInfo(12, &interfaceMode);

    // A failed step skips those after it, and its code is what the caller gets.
    int res = LoadCalibrationTable();
    if (res == 0)
        res = SensorReset();
    if (res == 0)
        res = cycleFifo();
    if (res == 0)
        UpdateFrameTiming();
    return res;
}

// Pulses the reset register, then rewrites output control, read options, black level and the pixel
// clock. Mode, gains and exposure are not restored here: the recovery paths do that afterwards
// with reprogram or its steps. Results are combined with OR, so a non-zero value may mix several
// codes.
int CCamMT9T001::SensorReset() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    DisableInterrupts();
    int res = WriteRegister(mt9t001::kReset, 1);
    // The sensor has dropped its settings, so the shadow is told at once; the writes that follow
    // then fill it in again.
    m_shadow.sensorReset();
    Sleep(50);
    res |= WriteRegister(mt9t001::kReset, 0);
    Sleep(15);
    WriteRegister(mt9t001::kOutputControl, mt9t001::kRunning);
    Sleep(5);
    res |= WriteRegister(mt9t001::kReadOptions, mt9t001::kResetReadOptions);
    Sleep(5);
    res |= WriteRegister(mt9t001::kBlackLevel, mt9t001::kResetBlackLevel);
    // A configured step is put back on each reset, which undoes a step escalate has just raised.
    // With 0 configured, m_freqDiv keeps its present value, and the slowdown lasts.
    if (m_frequencyDivider != 0)
        m_freqDiv = m_frequencyDivider;
    // Steps 2 and 3 run at 24 MHz and step 4 at 12 MHz, as timingWith reads these values. Steps 0
    // and 1 write nothing and stay at 48 MHz.
    if (m_freqDiv >= 4)
        res |= WriteRegister(mt9t001::kPixelClock, 2);
    else if (m_freqDiv >= 2)
        res |= WriteRegister(mt9t001::kPixelClock, 1);
    UpdateFrameTiming();
    logLine("CCamMT9T001::SensorReset: END, nRes = %x", res);
    return res;
}

int CCamMT9T001::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint16_t value = 0;
    const int res = ReadRegister(mt9t001::kChipVersion, &value);
    if (res == 0)
        *chipId = value;
    if (secondId != nullptr)
        *secondId = 0;
    return res;
}

// ---- Video modes ----

int CCamMT9T001::SetVideoMode(int videoMode) {
    // After a sensor reset this shortcut would leave the window unprogrammed, which is why
    // Initialize calls forget and the recovery goes through reapplyMode.
    if (m_mode.unchanged(videoMode)) {
        logLine("CCamMT9T001::SetVideoMode: skip, already set");
        return 0;
    }
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // The sensor stays in the held state until kRunning is written below, so window, binning and
    // blanking belong to one change.
    int res = WriteRegister(mt9t001::kOutputControl, mt9t001::kRunningHeld);
    const mt9t001::ModeWindow* window = findWindow(videoMode);
    const mt9t001::ModeBlanking* blanking = findBlanking(videoMode);
    if (window != nullptr && blanking != nullptr) {
        std::uint16_t rowStart = window->rowStart, columnStart = window->columnStart;
        std::uint16_t rowSize = window->rowSize, columnSize = window->columnSize;
        // The caller's window replaces the table's position and size. Size registers hold one less
        // than the count, and two sensor columns are taken per requested one: width 640 gives
        // 1279, which is 1280 columns.
        if (videoMode == mt9t001::kWindowMode) {
            rowStart = static_cast<std::uint16_t>(m_window[1] + 20);
            columnStart = static_cast<std::uint16_t>(m_window[0] + 32);
            rowSize = static_cast<std::uint16_t>(2 * m_window[3] - 1);
            columnSize = static_cast<std::uint16_t>(2 * m_window[2] - 1);
        }
        res |= WriteRegister(mt9t001::kRowStart, rowStart);
        res |= WriteRegister(mt9t001::kColumnStart, columnStart);
        res |= WriteRegister(mt9t001::kRowSize, rowSize);
        res |= WriteRegister(mt9t001::kColumnSize, columnSize);
        res |= WriteRegister(mt9t001::kRowAddressMode, window->binning);
        res |= WriteRegister(mt9t001::kColumnAddressMode, window->binning);

        // Blanking follows the current step, not the configured one, so a mode programmed again
        // during recovery gets the slower step's values.
        const mt9t001::Blanking b = blankingAt(*blanking, m_freqDiv, m_altInterface != 0);
        res |= WriteRegister(mt9t001::kHorizontalBlank, b.horizontal);
        res |= WriteRegister(mt9t001::kVerticalBlank, b.vertical);
    } else {
        res = kBadArgument;
    }
    // Runs for an unknown mode too, so the sensor is not left held.
    const int release = WriteRegister(mt9t001::kOutputControl, mt9t001::kRunning);
    UpdateFrameTiming();
    // An unknown mode leaves before programmed(), so the recorded mode remains the one whose
    // window is in the sensor.
    if (res == kBadArgument)
        return res;
    // Has to come before SetExposure, because rowsAtRunningTiming looks up the blanking of the
    // recorded mode.
    m_mode.programmed(videoMode);
    // The shutter counts rows, and the row time changed: the exposure asked for is programmed
    // again in this mode's rows.
    return res | release | SetExposure(m_exposure);
}

int CCamMT9T001::GetVideoMode() {
    if (m_deviceMutex == nullptr)
        return m_mode.current();
    std::lock_guard lock(*m_deviceMutex);
    return m_mode.current();
}

// Stores the rectangle without touching the sensor or checking its range; SetVideoMode turns it
// into register values when it programs kWindowMode.
int CCamMT9T001::SetWindow(int x, int y, int width, int height) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    m_window[0] = x;
    m_window[1] = y;
    m_window[2] = width;
    m_window[3] = height;
    return 0;
}

int CCamMT9T001::GetPreferredVideoMode(int kind, int* videoMode) {
    return pickPreferredVideoMode(kind, videoMode, {15, 1, 3});
}

int CCamMT9T001::ExecuteCommand(int code, void* data) {
    return answerNoJpegMode(code, data);
}

// ---- Timing ----

mt9t001::Blanking CCamMT9T001::blankingAt(const mt9t001::ModeBlanking& blanking, int freqDiv,
                                          bool alternate) const {
    // Steps 0 and 2 share one entry, steps 3 and up another; step 1 has its own.
    mt9t001::Blanking b =
        freqDiv == 1 ? blanking.step1 : (freqDiv >= 3 ? blanking.step3or4 : blanking.step0or2);
    // alternateSteps has one bit per step: a mask of binary 110 selects the alternate blanking at
    // steps 1 and 2. The test against 8 keeps the shift within eight bits.
    if (alternate && freqDiv < 8 && (blanking.alternateSteps >> freqDiv) & 1)
        b = blanking.alternate;
    // Checked last, so at step 0 it wins over the alternate interface's blanking.
    if (m_interfaceKind == 2 && freqDiv == 0 && blanking.kind2Override)
        b = blanking.kind2;
    return b;
}

CCamMT9T001::Timing CCamMT9T001::timing() const {
    return timingWith(m_shadow[mt9t001::kHorizontalBlank], m_shadow[mt9t001::kVerticalBlank],
                      m_shadow[mt9t001::kPixelClock]);
}

// Window and binning come from the shadow, while blanking and clock are parameters, so that
// rowsAtRunningTiming can work out a timing the sensor is not running at. Lengths are in pixel
// clocks; divided by clockMhz they give microseconds.
CCamMT9T001::Timing CCamMT9T001::timingWith(std::uint16_t horizontalBlank,
                                            std::uint16_t verticalBlank,
                                            std::uint16_t pixelClock) const {
    Timing t{};
    // The size register holds the last index and the low three bits of the address mode the rows
    // skipped: 0x05FF with skip 1 gives 1536 / 2 = 768 rows.
    t.height = (m_shadow[mt9t001::kRowSize] + 1) / ((m_shadow[mt9t001::kRowAddressMode] & 7) + 1);
    t.width =
        (m_shadow[mt9t001::kColumnSize] + 1) / ((m_shadow[mt9t001::kColumnAddressMode] & 7) + 1);
    // Bits 5-4 are the binning: none, 0x10, or more. Stronger binning costs more clocks per row,
    // hence the larger overheads.
    const int rowBin = m_shadow[mt9t001::kRowAddressMode] & 0x30;
    const int columnBin = m_shadow[mt9t001::kColumnAddressMode] & 0x30;
    t.rowOverhead = rowBin == 0 ? 331 : (rowBin == 0x10 ? 673 : 999);
    t.columnOffset = columnBin == 0 ? 38 : (columnBin == 0x10 ? 22 : 14);
    t.minRowLength = columnBin == 0 ? 316 : (columnBin == 0x10 ? 632 : 948);
    t.horizontalBlank = horizontalBlank;
    t.rowTime = std::max(t.width + horizontalBlank + t.columnOffset + t.rowOverhead, t.rowOverhead);
    t.frameRows = verticalBlank + t.height + 1;
    const int clock = pixelClock;
    t.clockMhz = clock == 1 ? 24 : (clock == 2 ? 12 : 48);
    // At the two slower clocks shutterRows takes 9 percent off the row count.
    t.clockFactor = (clock == 1 || clock == 2) ? 0.91 : 1.0;
    return t;
}

// Derives the frame time and the long-exposure wait from the shadow, so it has to run after writes
// that change window, blanking, clock or shutter. Capture timeouts and the waits before new
// settings rest on both results.
void CCamMT9T001::UpdateFrameTiming() {
    if (m_deviceMutex == nullptr)
        return;
    std::lock_guard lock(*m_deviceMutex);
    const Timing t = timing();
    const std::uint64_t shutter =
        (static_cast<std::uint64_t>(m_shadow[mt9t001::kShutterUpper]) << 16) |
        m_shadow[mt9t001::kShutterLower];
    const std::uint64_t rowTime = static_cast<std::uint64_t>(t.rowTime);
    // A shutter that fits in the frame needs no wait. Otherwise it is twice the exposure plus 16
    // ms: 4000 rows of 2400 clocks at 48 MHz last 200 ms, which gives 416.
    const std::uint32_t wait =
        shutter > static_cast<std::uint64_t>(t.frameRows)
            ? static_cast<std::uint32_t>(rowTime * shutter * 2 / t.clockMhz / 1000 + 16)
            : 0;
    // The clock starts when a wait first appears. Going from one long exposure to another keeps
    // the earlier start, so time already passed still counts.
    if (m_longExposureWait == 0 && wait != 0)
        m_exposureStart = nowMs();
    m_longExposureWait = wait;
    m_frameTime = static_cast<std::uint32_t>(rowTime * t.frameRows / t.clockMhz / 1000);
}

int CCamMT9T001::ExposureToShutterRows(std::uint32_t exposure) const {
    return shutterRows(exposure, timing());
}

int CCamMT9T001::shutterRows(std::uint32_t exposure, const Timing& t) const {
    // The product below is 32-bit on the wire of the calculation this mirrors: keep the
    // exposure where it fits.
    exposure = std::clamp(exposure, kMinExposure, kMaxExposure);
    // Unlike Timing::rowTime, this row length has a lower bound that depends on the column
    // binning, so narrow windows get fewer shutter rows than a plain division by rowTime would
    // give.
    const int rowTime =
        t.rowOverhead + std::max(t.horizontalBlank + t.columnOffset + t.width, t.minRowLength);
    const double p = 100000.0 / t.clockMhz;
    const auto product = static_cast<std::int32_t>(exposure * 100000u);
    // Exposure is in units of 100 us. An exposure of 100 at 48 MHz is 480000 clocks; with an
    // overhead of 331 the sum is 480199, and rows of 2400 clocks make that 200.
    int rows = static_cast<int>((product / p * 100 + t.rowOverhead - 132) / rowTime);
    rows = static_cast<int>(rows * t.clockFactor);
    // Short exposures can round down to no rows, so one row is the least.
    return rows == 0 ? 1 : rows;
}

// Sets the pixel clock, waits out a running long exposure, then writes the shutter. The clock has
// to be settled first because the conversion into rows reads it from the shadow.
int CCamMT9T001::SetExposure(std::uint32_t exposure) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    exposure = std::clamp(exposure, kMinExposure, kMaxExposure);
    const Timing t = timing();
    const double q = 100000.0 / 480;
    const long long clocks =
        (static_cast<long long>(t.rowTime) * t.frameRows - t.rowOverhead + 132) / 10;
    // The frame's length in 100 us units as it would be at 48 MHz, whatever clock is running, so
    // the choice below does not shift its own threshold. 1557 rows of 2400 clocks with an overhead
    // of 331 give 778, about 78 ms.
    m_frameUnits = static_cast<std::uint32_t>(static_cast<double>(clocks) * q / 100000);
    int res = 0;
    if (exposure >= m_frameUnits) {
        // At steps 0 and 1 an exposure of a frame or longer runs at half the pixel rate, and a
        // shorter one goes back to the full rate. From step 2 on the clock belongs to the step and
        // is left alone.
        if (m_freqDiv < 2 && m_shadow[mt9t001::kPixelClock] != 1)
            res |= WriteRegister(mt9t001::kPixelClock, 1);
    } else if (m_freqDiv < 2 && m_shadow[mt9t001::kPixelClock] == 1) {
        res |= WriteRegister(mt9t001::kPixelClock, 0);
    }
    // Unsigned milliseconds since the exposure began. The shutter is not changed until the wait
    // worked out for the previous setting is over.
    const std::uint64_t passed = nowMs() - m_exposureStart;
    if (passed < m_longExposureWait)
        Sleep(static_cast<DWORD>(m_longExposureWait - passed));
    // The lower shutter register holds 16 bits; longer exposures stay at its end.
    const int rows = std::min(rowsAtRunningTiming(exposure), 0xFFFF);
    res |= WriteRegister(mt9t001::kShutterLower, static_cast<std::uint16_t>(rows));
    // The clamped time is kept, not the rows, so that a new mode or a recovery can convert it
    // again for another row time.
    m_exposure = exposure;
    UpdateFrameTiming();
    return res;
}

// The conversion into rows bounds each row's length from below, which the sensor's own row time
// does not: a value means a different time at each pixel rate and blanking. Stored and searched
// values are meant at the first timing the driver runs a mode at (its configured step, on the
// primary interface): the time they integrate there is what the running timing programs, so a
// pair restored after the recovery slowed the sensor integrates what it was calibrated with.
int CCamMT9T001::rowsAtRunningTiming(std::uint32_t exposure) const {
    const Timing running = timing();
    const mt9t001::ModeBlanking* blanking = findBlanking(m_mode.current());
    // Without a recorded mode there is no first timing to refer to, so the running one is used
    // directly.
    if (blanking == nullptr || !m_mode.isSet())
        return shutterRows(exposure, running);
    const int firstStep = m_frequencyDivider;
    const mt9t001::Blanking b = blankingAt(*blanking, firstStep, false);
    // The same step-to-clock mapping as in SensorReset.
    std::uint16_t clock = firstStep >= 4 ? 2 : (firstStep >= 2 ? 1 : 0);
    if (firstStep < 2) {
        // As SetExposure chooses it at that step: half rate from a frame's length on.
        const Timing full = timingWith(b.horizontal, b.vertical, 0);
        const long long clocks =
            (static_cast<long long>(full.rowTime) * full.frameRows - full.rowOverhead + 132) / 10;
        const auto frameUnits =
            static_cast<std::uint32_t>(static_cast<double>(clocks) * (100000.0 / 480) / 100000);
        if (exposure >= frameUnits)
            clock = 1;
    }
    const Timing first = timingWith(b.horizontal, b.vertical, clock);
    const int firstRows = shutterRows(exposure, first);
    // With equal row time and clock the count is used as it is, without a rounding trip through
    // microseconds.
    if (first.rowTime == running.rowTime && first.clockMhz == running.clockMhz)
        return firstRows;
    // 200 rows of 2400 clocks at 48 MHz are 10000 us; at 24 MHz with the same row length that
    // becomes 100 rows.
    const double microseconds = static_cast<double>(firstRows) * first.rowTime / first.clockMhz;
    const double rows = microseconds * running.clockMhz / running.rowTime;
    return std::max(1, static_cast<int>(std::lround(rows)));
}

std::uint16_t CCamMT9T001::GainRegisterValue(int gainIndex, int colourGain) {
    // Index 0 gives code 8 and 55 gives 63. From 56 on bit 6, which doubles, is set: 56 gives 96,
    // that is 32 doubled, or 64, so the gain goes on without a jump. Index 87 reaches 127; beyond
    // it the mask wraps to 0.
    const int analog = gainIndex <= 55 ? ((gainIndex + 8) & 0x3F) : ((gainIndex + 40) & 0x7F);
    return static_cast<std::uint16_t>(((colourGain & 0x3F) << 8) | analog);
}

// ---- Capture ----

int CCamMT9T001::GetRawFrameInternal(void* buffer, unsigned byteCount) {
    // One capture attempt: drains the FIFO, waits out a long exposure, queues the read, restarts
    // the sensor and collects. It counts a failure but leaves retrying and slowing down to
    // GetRawFrame and escalate.
    if (m_deviceMutex == nullptr || m_firmware == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamMT9T001::GetRawFrameInternal: Start");
    // Leftover data would shift the new frame, so the FIFO is restarted until it reports empty. If
    // it is still not empty after five passes, that is logged and the capture goes on.
    for (int pass = 0; pass < kMt9t001DrainPasses; ++pass) {
        bool empty = false;
        int res = m_firmware->GetBootFlag(&empty);
        if (res != 0) {
            logLine("CCamMT9T001::GetRawFrameInternal: Error nRes = %x ", res);
            return res;
        }
        if (empty)
            break;
        if ((res = StartFifo()) != 0) {
            logLine("CCamMT9T001::GetRawFrameInternal: Error nRes = %x ", res);
            return res;
        }
        Sleep(50);
        logLine("CCamMT9T001::GetRawFrameInternal: clean FIFO ");
        if (pass == kDrainAbortPass) {
            if ((res = AbortRead(0)) != 0 || (res = StopFifo()) != 0 || (res = StartFifo()) != 0) {
                logLine("CCamMT9T001::GetRawFrameInternal: Error nRes = %x ", res);
                return res;
            }
            Sleep(50);
            logLine("CCamMT9T001::GetRawFrameInternal: Abort Pipe");
        }
        if (pass == kMt9t001DrainPasses - 1)
            logLine("CCamMT9T001::GetRawFrameInternal: clean FIFO isn't clean");
    }

    const std::uint64_t passed = nowMs() - m_exposureStart;
    if (passed < m_longExposureWait) {
        const auto rest = static_cast<int>(m_longExposureWait - passed);
        logLine("CCamMT9T001::GetRawFrameInternal: wait Time start, %d", rest);
        Sleep(static_cast<DWORD>(rest));
        logLine("CCamMT9T001::GetRawFrameInternal: wait Time end");
    }
    if (m_shadow[mt9t001::kPixelClock] == 2)
        Sleep(20);
    if (m_altInterface != 0 && m_freqDiv >= 1)
        Sleep(m_freqDiv);

    devices::access::QueuedFrameRead frameRead(*m_usb);
    // The read is queued before the bridge and the sensor start, so a transfer is already waiting
    // for the first bytes. The buffer has to stay valid until collect returns.
    frameRead.start(buffer, byteCount, false);
    logLine("CCamMT9T001::GetRawFrameInternal: Async read");
    m_exposureStart = nowMs();

    // Exposure in whole milliseconds; below 1 ms the timeout uses a fixed 5 ms instead.
    const std::uint32_t e = m_exposure / 10;
    double timeout;
    if (e == 0)
        timeout = (m_frameTime + 5) * m_exposeCoefficient;
    else if (e < 30 && m_frameTime < 15)
        timeout = (m_frameTime + e) * 2.0;
    else
        timeout = (m_frameTime + e) * m_exposeCoefficient;
    m_timeout = static_cast<std::uint32_t>(timeout);
    // Short timeouts get half as much again: a 10 ms frame with a 20 ms exposure gives 60, then 90
    // ms.
    if (m_timeout < 100)
        m_timeout = static_cast<std::uint32_t>(m_timeout * 1.5);

    if (m_interfaceKind == 1 || m_interfaceKind == 2) {
        const std::uint8_t startGpif[] = {0x1F};
        m_usb->Command(startGpif, 1, nullptr, 0);
        logLine("CCamMT9T001::GetRawFrameInternal: Start GPIF");
    }
    // Comes last, since the frame this starts needs both the queued read and the running bridge.
    WriteRegister(mt9t001::kRestart, 1);
    logLine("CCamMT9T001::GetRawFrameInternal: Current TIMEOUT = %d", static_cast<int>(m_timeout));

    std::int32_t bytes = 0;
    int r = frameRead.collect(m_timeout, &bytes);
    m_lastFrame = nowMs();
    if (bytes == static_cast<std::int32_t>(byteCount) && r != kTimedOut && r != kNeedsAlternate)
        return r;

    // Three counts with different lives: recovery steps clear m_badRun, m_stuckRun is cleared when
    // a step changed something, and m_badTotal is the total GetFrameInfo reports.
    ++m_badRun;
    ++m_badTotal;
    ++m_stuckRun;
    if (restartFifoAfterBadFrame(60) == kTransportFailed)
        return kTransportFailed;
    if (r == kNeedsAlternate) {
        logLine("CCamMT9T001::GetRawFrameInternal: need to change Alt interface");
        return kNeedsAlternate;
    }
    // A transfer that ended short without a transport error is as bad as one that timed out.
    if (r == kTimedOut || r == 0)
        return kBadFrame;
    return r;
}

int CCamMT9T001::reapplyMode() {
    return m_mode.reprogram([this](int mode) { return SetVideoMode(mode); });
}

// The gains come from the shadow's kept values, because the reset before this call has already
// gone through m_shadow.sensorReset().
int CCamMT9T001::rewriteGains() {
    int res = 0;
    for (int reg :
         {mt9t001::kGreenRedGain, mt9t001::kBlueGain, mt9t001::kRedGain, mt9t001::kGreenBlueGain})
        res |= WriteRegister(reg, m_shadow.kept(reg));
    return res;
}

// Restores mode, gains and exposure after a reset of the sensor.
int CCamMT9T001::reprogram() {
    // Mode first: its window and blanking set the row time the exposure is converted with. If it
    // fails, gains and exposure are not attempted.
    int res = reapplyMode();
    if (res != 0)
        return res;
    res |= rewriteGains();
    res |= SetExposure(m_exposure);
    return res;
}

void CCamMT9T001::giveUp(void* buffer, unsigned byteCount) {
    logLine("CCamMT9T001::GetRawFrame: bad frame ");
    std::memset(buffer, 0, byteCount);
}

// One step of the recovery after a bad frame. Returns true to try again; otherwise *result
// holds how the capture ends.
bool CCamMT9T001::escalate(int* result) {
    // The measures grow stronger: longer timeouts, slower steps, then a full reinitialisation of
    // the device. Thresholds use m_badRun, so after a step that clears it the new setting gets a
    // fresh count.
    const int n = m_badRun;
    // Checked before the steps, because they clear m_badRun and that count alone might not end the
    // loop.
    if (m_stuckRun >= kGiveUpRun) {
        *result = kBadFrame;
        return false;
    }
    if (n >= 1 && m_exposeCoefficient < 1.5) {
        m_exposeCoefficient += 0.5;
        m_badRun = 0;
        m_stuckRun = 0;
        logLine("CCamMT9T001::GetRawFrame: expose coefficient + ");
        return true;
    }
    // Two bad frames in a row are needed; a single one falls through to the plain retry at the
    // end.
    if (n >= 2 && m_freqDiv <= 2) {
        const int before = m_freqDiv;
        // Raised before SensorReset, which picks the pixel clock from the step.
        const int next = ++m_freqDiv;
        SensorReset();
        if (next == 2 || next == 3) {
            const int res = WriteRegister(mt9t001::kPixelClock, 1);
            if (res != 0) {
                *result = res;
                return false;
            }
        }
        const int res = reprogram();
        if (res != 0) {
            *result = res;
            return false;
        }
        m_badRun = 0;
        // SensorReset may have put the configured step back. With 2 configured, next is 3 but
        // m_freqDiv is 2 again, so nothing was gained and m_stuckRun goes on towards kGiveUpRun.
        if (m_freqDiv > before)
            m_stuckRun = 0;
        logLine(next == 1   ? "CCamMT9T001::GetRawFrame: Set Max Vsync "
                : next == 2 ? "CCamMT9T001::GetRawFrame: Set 24 Mhz"
                            : "CCamMT9T001::GetRawFrame: Set 24 Mhz and HSYNC freq div =3");
        return true;
    }
    if (n >= 2 && m_freqDiv == 3) {
        logLine("CCamMT9T001::GetRawFrame: reInit ");
        ReInitialize();
        Sleep(30);
        // Set after ReInitialize and before SensorReset, so that the reset already selects the
        // slowest clock.
        m_freqDiv = 4;
        SensorReset();
        int res = WriteRegister(mt9t001::kPixelClock, 2);
        if (res != 0) {
            logLine("CCamMT9T001::GetRawFrame: 1 ");
            *result = res;
            return false;
        }
        if ((res = reapplyMode()) != 0) {
            logLine("CCamMT9T001::GetRawFrame: 2 ");
            *result = res;
            return false;
        }
        rewriteGains();
        SetExposure(m_exposure);
        Sleep(20);
        m_badRun = 0;
        // As above, the run counts as ended if the reset kept step 4.
        if (m_freqDiv == 4)
            m_stuckRun = 0;
        logLine("CCamMT9T001::GetRawFrame: Set 12 Mhz and HSYNC again");
        return true;
    }
    // There is no slower step left, so the device is reinitialised with longer pauses. m_badRun is
    // not cleared here: it climbs from 2 to 5, and a sixth bad frame goes on to the limit below,
    // unless m_stuckRun ended the capture earlier.
    if (n >= 2 && n <= 5 && m_freqDiv == 4) {
        logLine("CCamMT9T001::GetRawFrame: reInit ");
        ReInitialize();
        Sleep(150);
        SensorReset();
        Sleep(150);
        int res = WriteRegister(mt9t001::kPixelClock, 2);
        if (res != 0) {
            logLine("CCamMT9T001::GetRawFrame: 1 ");
            *result = res;
            return false;
        }
        if ((res = reapplyMode()) != 0) {
            logLine("CCamMT9T001::GetRawFrame: 2 ");
            *result = res;
            return false;
        }
        Sleep(100);
        rewriteGains();
        SetExposure(m_exposure);
        Sleep(500);
        logLine("CCamMT9T001::GetRawFrame: Set 12 Mhz and HSYNC again");
        return true;
    }
    if (n > 3) {
        *result = kBadFrame;
        return false;
    }
    return true;
}

// Repeats GetRawFrameInternal until a frame is complete, a device error occurs or escalate gives
// up. The mutex is held throughout, pauses included, so other threads' locked calls wait until the
// capture ends.
int CCamMT9T001::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_usb == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    if (m_standby != 0)
        SetSensorStandby(false);
    int result = 0;
    for (;;) {
        logLine("CCamMT9T001::GetRawFrame: Current FreqDiv = %d, simbad = %d",
                static_cast<int>(m_freqDiv), static_cast<int>(m_badRun));
        const int r = GetRawFrameInternal(buffer, byteCount);
        if (r == 0) {
            m_badRun = 0;
            m_stuckRun = 0;
            result = 0;
            break;
        }
        if (r == kNeedsAlternate) {
            // The switch is made once. The same answer on the alternate interface ends the
            // capture.
            if (m_altInterface != 0) {
                logLine("CCamMT9T001::GetRawFrame: Device ERROR, maybe it is disconnected ");
                result = kNeedsAlternate;
                break;
            }
            m_altInterface = 1;
            // Selector 5 is the one Initialize read the flag from. The device is then
            // reinitialised and the sensor reset, so mode, gains and exposure have to be
            // programmed again before the next attempt.
            m_usb->SetInfo(5, &m_altInterface);
            ReInitialize();
            Sleep(50);
            SensorReset();
            const int res = reprogram();
            if (res != 0) {
                result = res;
                break;
            }
            logLine("CCamMT9T001::GetRawFrame: Change Alt interface ");
            m_badRun = 0;
            m_stuckRun = 0;
            continue;
        }
        if (r == kTransportFailed) {
            logLine(
                "CCamMT9T001::GetRawFrame: Driver returns error during calling "
                "DeviceIoControl function");
            result = kTransportFailed;
            break;
        }
        // Recovery is meant for bad frames; other codes end the capture at once.
        if (r != kBadFrame) {
            logLine("CCamMT9T001::GetRawFrame: Device ERROR, maybe it is disconnected ");
            result = r;
            break;
        }
        if (!escalate(&result)) {
            // Only this ending zeroes the buffer. Other failures return with it as the transfer
            // left it, so the caller has to check the result.
            if (result == kBadFrame)
                giveUp(buffer, byteCount);
            break;
        }
    }
    logLine("CCamMT9T001::GetRawFrame: End, nRes=%x", result);
    return result;
}

// ---- Other slots ----

int CCamMT9T001::SetSensorStandby(bool standby) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // Other device types report success without a register write.
    if (m_deviceType != 4 && m_deviceType != 36)
        return 0;
    if (standby) {
        WriteRegister(mt9t001::kOutputControl, mt9t001::kStandby);
        m_standby = 1;
    } else {
        WriteRegister(mt9t001::kOutputControl, mt9t001::kRunning);
        m_standby = 0;
        // The sensor gets 150 ms to wake before the caller goes on, which GetRawFrame relies on.
        Sleep(150);
    }
    return 0;
}

int CCamMT9T001::GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) {
    if (out == nullptr || byteCount == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    for (unsigned i = 0; i + 1 < *byteCount; i += 2) {
        std::uint16_t value = 0;
        const int res = ReadRegister(address, &value);
        if (res != 0)
            return res;
        out[i] = static_cast<std::uint8_t>(value);
        out[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return 0;
}

int CCamMT9T001::SetRegisters(const std::uint8_t* entries, unsigned byteCount) {
    if (entries == nullptr && byteCount != 0)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    int res = 0;
    // Entries are three bytes: register, low byte, high byte. {0x09, 0x34, 0x12} writes 0x1234 to
    // register 9. One or two bytes left at the end are ignored, and the first failed write stops
    // the loop with the earlier ones in effect.
    for (unsigned i = 0; i + 3 <= byteCount; i += 3) {
        const int reg = entries[i];
        res = WriteRegister(reg, static_cast<std::uint16_t>(entries[i + 2] * 256 + entries[i + 1]));
        if (res != 0)
            return res;
        // The frame wait depends on the shutter, so it is worked out again after a direct write.
        if (reg == mt9t001::kShutterLower)
            UpdateFrameTiming();
    }
    return res;
}

int CCamMT9T001::ReadReg(int address, std::uint8_t* high, std::uint8_t* low) {
    return readRegSplit(high, low,
                        [&](std::uint16_t* value) { return ReadRegister(address, value); });
}

int CCamMT9T001::WriteReg(int address, std::uint8_t high, std::uint8_t low) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    const int res = WriteRegister(address, static_cast<std::uint16_t>(high * 256 + low));
    // m_exposure is not changed by a direct shutter write, so the next programmed mode or recovery
    // goes back to the last SetExposure value.
    if (res == 0 && address == mt9t001::kShutterLower)
        UpdateFrameTiming();
    return res;
}

int CCamMT9T001::GetFrameInfo(FrameInfo* out) {
    return reportFrameInfo(out, [&](FrameInfo& info) {
        info.badFrames = static_cast<std::int32_t>(m_badTotal);
        // Recovery steps clear this count, so it can read 0 although the latest attempts failed.
        info.consecutiveBadFrames = m_badRun;
        info.frequencyStep = m_freqDiv;
    });
}

}  // namespace ci
