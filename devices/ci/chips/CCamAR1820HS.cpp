// The AR1820HS sensor driver.
#include "chips/CCamAR1820HS.h"

#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "ComponentCommon.h"
#include "access/HWDevice.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "chips/LSCCommands.h"
#include "ci/IReaderDevice.h"
#include "imaging/Packed12To8.h"
#include "logging/Log.h"

namespace ci {
namespace {

// SensorReset returns this when a write fails up to and including the sequencer load; later
// failures come back as the combined result of the writes.
constexpr int kResetFailed = -1;
constexpr int kAr1820hsBusConfigurationIndex = 2;
// captureOnce gives up at this many failed transfers in a row, and then only if the frame-timing
// stretch is already at its last step.
constexpr int kAr1820hsGiveUpAfter = 6;

// The result points into the mode table itself, so nothing is to be freed. An unknown mode gives
// nullptr, which callers have to check.
const ar1820hs::ModeTable* findAr1820hsMode(int mode) {
    for (const ar1820hs::ModeTable& table : ar1820hs::kModes) {
        if (table.mode == mode)
            return &table;
    }
    return nullptr;
}

// The frame-timing stretch of a divider step, kept to the register's 16 bits.
std::uint16_t stretch(std::uint16_t value, int divider) {
    // The fraction is cut off, not rounded: 1001 becomes 1501. Any divider other than 1 or 2
    // leaves the value as it is.
    if (divider == 1)
        return static_cast<std::uint16_t>(static_cast<unsigned>(value * 1.5));
    if (divider == 2)
        return static_cast<std::uint16_t>(value * 2u);
    return value;
}

}  // namespace

// The shadow starts at zero, so a register that has not been written successfully reads as 0
// there. Code that divides by a shadowed value has to test for that.
CCamAR1820HS::CCamAR1820HS() : m_shadow(ar1820hs::kShadowSize, 0) {}

// ---- Set-up ----

int CCamAR1820HS::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    // Everything the driver needs is collected in locals and checked first, so a refused call
    // leaves the members as they were.
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr)
        return kMissingInterface;
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;
    IMemory* memory = reader->GetMemory();
    II2C* i2c = reader->GetI2C();
    IFirmware* firmware = reader->GetFirmware();
    IPort* port = reader->GetPort();
    if (memory == nullptr || i2c == nullptr || firmware == nullptr || port == nullptr)
        return kMissingInterface;

    // The local pointer is locked because m_deviceMutex is not set yet. The mutex is recursive, so
    // SensorReset and the register writes below can lock it again on this thread.
    std::lock_guard lock(*mutex);
    m_reader = reader;
    m_usb = usb;
    m_deviceMutex = mutex;
    m_memory = memory;
    m_i2c = i2c;
    m_firmware = firmware;
    m_port = port;
    link_.bind(usb, mutex);
    counts_.started();
    params_ = *params;
    m_newFirmware = params->newFirmware;
    logLine("CCamAR1820HS::Initialize: START, parameters ok");

    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    m_deviceType = params->deviceType;
    m_nFreqDivider = 0;
    // The reset below loses the window and the line timing: the next SetVideoMode programs its
    // mode again, the same one too.
    m_reapply = true;

    std::uint16_t version[3] = {};
    std::uint8_t usb3 = 0, bridgeMode = 0;
    // Each query runs only if the one before it succeeded, and a failure ends the set-up before
    // any sensor register is written.
    int res = m_usb->GetInfo(1, version);
    if (res == 0)
        res = m_usb->GetInfo(5, &usb3);
    if (res == 0)
        res = m_usb->GetInfo(6, &bridgeMode);
    if (res != 0)
        return res;
    m_sensorId = kSensorId;

    res = LoadCalibrationTable();
    if (res != 0)
        return res;

    // Line 0 drives the sensor's reset, line 7 its power; both outputs, the sensor running.
    std::uint32_t directions = 0x81, value = 1;
    // 0x81 selects bits 0 and 7; the value 1 sets bit 0 and clears bit 7. Both calls are made even
    // if the first fails, and a failure of either ends the set-up.
    const int dir = RWDirPortFX3(&directions, 0, 0xFFFFFFFF);
    const int level = RWPortFX3(&value, 0, 0xFFFFFFFF);
    if (dir != 0 || level != 0)
        return dir | level;

    // The order matters: the sensor is reset first, then the FIFO is stopped and a pending read
    // aborted before the FIFO starts again. The first failing step ends the sequence with its own
    // code.
    for (int step = 0; step < 4; ++step) {
        const int r = step == 0   ? SensorReset()
                      : step == 1 ? StopFifo()
                      : step == 2 ? AbortRead(0)
                                  : StartFifo();
        if (r != 0)
            return r;
    }
    return 0;
}

// Works in two parts. Up to the sequencer load a failure ends the reset with kResetFailed; the
// final timing and scaler tables are written to their end and their results combined. The pixel
// clock is then worked out from what was written, and the lens shading is loaded last.
int CCamAR1820HS::SensorReset() {
    std::lock_guard lock(*m_deviceMutex);
    // Soft reset, then the sensor needs 10 ms before it takes the next write.
    if (WriteReg16(ar1820hs::kResetRegister, 0x0019) != 0)
        return kResetFailed;
    Sleep(10);
    if (WriteReg16(ar1820hs::kResetRegister, 0x0018) != 0)
        return kResetFailed;
    Sleep(10);
    if (WriteReg16(ar1820hs::kResetRegister, 0x0218) != 0 || WriteReg16(0x3064, 0x5800) != 0 ||
        writeAll(ar1820hs::kPll, true) != 0 || writeAll(ar1820hs::kFormat8, true) != 0)
        return kResetFailed;
    // Records the 8-bit format just written. SetVideoMode selects the depth again from m_lowBits
    // before it programs a mode.
    m_dataDepth = 8;
    if (writeAll(ar1820hs::kMipiTiming, true) != 0)
        return kResetFailed;
    link_.cxGPIFLoad();
    if (writeAll(ar1820hs::kSetUp, true) != 0 || analogAndSequencer() != 0)
        return kResetFailed;

    int res = writeAll(ar1820hs::kFinalTiming, false);
    writeAll(ar1820hs::kAnalogTuning, false);
    res |= writeAll(ar1820hs::kFinalScaler, false);
    // Multiplier times input clock times two, over both dividers, in MHz: a multiplier of 80 with
    // dividers 4 and 5 gives 8 times the input clock. The values come from the shadow, so no
    // register is read back. A divider that was not written is 0, and the previous clock is then
    // kept.
    const double divisor = static_cast<double>(m_shadow[ar1820hs::kPrePllDivider]) *
                           m_shadow[ar1820hs::kVtPixelDivider];
    if (divisor != 0)
        m_pixelClock = m_shadow[ar1820hs::kPllMultiplier] * ar1820hs::kInputClockMHz * 2 / divisor;
    logLine("CCamAR1820HS::SensorReset: END, nRes = %x", res);
    loadLensShading();
    return res;
}

// A failed write does not stop the sequence, but it shows in the combined result, which
// SensorReset turns into kResetFailed.
int CCamAR1820HS::analogAndSequencer() {
    int res = writeAll(ar1820hs::kAnalog, false);
    // The analog core settles before the sequencer is loaded.
    Sleep(100);
    res |= writeAll(ar1820hs::kSequencerLoad.data(), ar1820hs::kSequencerLoad.size(), false);
    res |= writeAll(ar1820hs::kAfterSequencer, false);
    return res;
}

// ---- Registers ----

int CCamAR1820HS::WriteReg16(std::uint16_t address, std::uint16_t value, bool oneByte) {
    // The pointers are null until Initialize has run, so an earlier call is refused here.
    if (m_i2c == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // The high byte goes first: 0x1234 is sent as 0x12, 0x34. With oneByte only the low byte is
    // sent, as the grouped-hold writes need.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value)};
    const int res = oneByte ? m_i2c->WriteReg(m_sensorId, address, bytes + 1, 1)
                            : m_i2c->WriteReg(m_sensorId, address, bytes, 2);
    // The shadow takes a value only after a successful write, so it holds what the sensor accepted
    // last. SetGain, the pixel clock and the line-length bounds depend on this. Addresses beyond
    // its size are written but not recorded.
    if (res == 0 && address < ar1820hs::kShadowSize)
        m_shadow[address] = value;
    return res;
}

int CCamAR1820HS::ReadReg16(std::uint16_t address, std::uint16_t* out) {
    if (out == nullptr || m_i2c == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    std::uint8_t bytes[2] = {0, 0};
    const int res = m_i2c->ReadReg(m_sensorId, address, bytes, 2);
    // On failure the caller's variable keeps its value, which is why callers set theirs to 0
    // beforehand.
    if (res == 0)
        *out = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    return res;
}

// The codes are ORed together, so a non-zero result tells that something failed but need not equal
// any single error code. With stopAtFailure the rest of the table is left unwritten.
int CCamAR1820HS::writeAll(const ar1820hs::RegWrite* table, std::size_t count, bool stopAtFailure) {
    int res = 0;
    for (std::size_t i = 0; i < count; ++i) {
        res |= WriteReg16(table[i].reg, table[i].value);
        if (res != 0 && stopAtFailure)
            return res;
    }
    return res;
}

int CCamAR1820HS::ReadReg(int address, std::uint8_t* high, std::uint8_t* low) {
    if (high == nullptr || low == nullptr)
        return kBadArgument;
    std::uint16_t value = 0;
    // A failed read leaves value at 0, so both output bytes become 0 and the result code alone
    // tells a failure from a real zero.
    const int res = ReadReg16(static_cast<std::uint16_t>(address), &value);
    *high = static_cast<std::uint8_t>(value >> 8);
    *low = static_cast<std::uint8_t>(value);
    return res;
}

int CCamAR1820HS::WriteReg(int address, std::uint8_t high, std::uint8_t low) {
    // Going through WriteReg16 keeps the shadow in step with registers written from outside.
    return WriteReg16(static_cast<std::uint16_t>(address),
                      static_cast<std::uint16_t>((high << 8) | low));
}

int CCamAR1820HS::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    std::uint16_t id = 0;
    const int res = ReadReg16(ar1820hs::kChipVersion, &id);
    *chipId = id;
    if (secondId != nullptr)
        *secondId = 0;
    return res;
}

// ---- Lens shading ----

int CCamAR1820HS::LSCCommands(int command, std::uint8_t* data) {
    // The shared routine gets its register access through this lambda, so the writes it makes that
    // way reach the shadow as well.
    return ci::LSCCommands<Ar1820hsTexts>(
        m_memory, *m_deviceMutex, command, data,
        [this](std::uint16_t reg, std::uint16_t value) { return WriteReg16(reg, value); });
}

void CCamAR1820HS::loadLensShading() {
    std::uint8_t status[kLensShadingStatusBytes] = {};
    // The status starts zeroed, so if command 1 leaves it untouched the loading ends here. Command
    // 4 runs between command 2 with 0 and command 2 with 1; the results do not affect the reset.
    LSCCommands(1, status);
    if (status[0] != 1)
        return;
    std::uint8_t off = 0, on = 1;
    LSCCommands(2, &off);
    LSCCommands(4, nullptr);
    LSCCommands(2, &on);
}

// ---- Video modes ----

int CCamAR1820HS::SetDataFormat8() {
    // programMode, writeDepthSettings and GetRawFrameInternal all read this depth, so the format
    // has to be selected before the mode is programmed.
    m_dataDepth = 8;
    return writeAll(ar1820hs::kFormat8, false);
}

int CCamAR1820HS::SetDataFormat12() {
    m_dataDepth = 12;
    return writeAll(ar1820hs::kFormat12, false);
}

// Switches with the stream off: the link sleeps while its configuration, the data format and the
// mode registers change, then it wakes, the exposure is fitted to the new line length and the
// stream starts again. Asking for the current mode does nothing unless m_reapply is set, as
// Initialize, a changed low-bits setting and the recovery ladder do.
int CCamAR1820HS::SetVideoMode(int mode) {
    if (mode == m_videoMode && !m_reapply)
        return 0;
    // An unknown mode is refused before any traffic and leaves the current one in place.
    const ar1820hs::ModeTable* table = findAr1820hsMode(mode);
    if (table == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    int res = WriteReg16(ar1820hs::kResetRegister, ar1820hs::kStreamOff);
    // The low-bits value 1, which is also the initial one, selects 12-bit transfer; any other
    // value selects 8-bit.
    const bool twelve = m_lowBits == 1;
    if (twelve) {
        if (HWDevice* device = m_usb->GetHWDevice())
            device->ResetPipeHW();
        Sleep(50);  // the pipe reset completes in the bridge
    }
    link_.cxMIPISleep();
    // Fills m_busConfig, which the link configuration below uses together with the mode's width.
    GetBusConfiguration(kAr1820hsBusConfigurationIndex, &m_busConfig);
    link_.cxMIPIConfig(m_busConfig, table->width);
    if (twelve)
        SetDataFormat12();
    else
        SetDataFormat8();
    // Up to here res holds only the result of switching the stream off; if that failed, the mode
    // registers are left alone.
    if (res == 0)
        res |= programMode(*table);
    writeDepthSettings(table->readMode);
    link_.cxMIPIWakeUp();
    if (twelve && restartFifo(false) == kTransportFailed)
        return kTransportFailed;
    // The line length changed, so the integration time in lines has to follow, within this
    // mode's bound.
    res |= applyExposure(m_exposure, mode);
    res |= WriteReg16(ar1820hs::kResetRegister, ar1820hs::kStreamOn);
    Sleep(50);
    // Stored at the end, so an early return above leaves the old mode and the re-apply flag as
    // they were. This is also why the exposure is given the new mode explicitly.
    m_videoMode = mode;
    m_reapply = false;
    return res;
}

// Both frame length and line length are stretched, so the effects multiply: divider 1 makes a
// frame last about 2.25 times as long, divider 2 four times. The line length also depends on the
// data depth, which must be set before this runs.
int CCamAR1820HS::programMode(const ar1820hs::ModeTable& t) {
    const bool twelve = m_dataDepth == 12;
    const ar1820hs::RegWrite block[] = {
        {ar1820hs::kFirstColumn, t.firstColumn},
        {ar1820hs::kFirstRow, t.firstRow},
        {ar1820hs::kLastColumn, t.lastColumn},
        {ar1820hs::kLastRow, t.lastRow},
        {ar1820hs::kOutputWidth, static_cast<std::uint16_t>(t.width)},
        {ar1820hs::kOutputHeight, static_cast<std::uint16_t>(t.height)},
        {ar1820hs::kReadMode, t.readMode},
        {ar1820hs::kFrameLength, stretch(t.frameLength, m_nFreqDivider)},
        {ar1820hs::kAdcTiming1, twelve ? ar1820hs::kAdcTiming1For12 : ar1820hs::kAdcTiming1For8},
        {ar1820hs::kAdcTiming2, twelve ? ar1820hs::kAdcTiming2For12 : ar1820hs::kAdcTiming2For8},
        {ar1820hs::kLineLength, stretch(twelve ? t.lineLength12 : t.lineLength8, m_nFreqDivider)},
    };
    // The hold makes the sensor take the window and timing together instead of running on a
    // half-changed mode. The block is written without stopping at a failure, so the release below
    // is reached either way.
    int res = WriteReg16(ar1820hs::kGroupedHold, 1, true);
    res |= writeAll(block, false);
    res |= WriteReg16(ar1820hs::kGroupedHold, 0, true);
    return res;
}

void CCamAR1820HS::writeDepthSettings(std::uint16_t readMode) {
    const bool full = readMode == ar1820hs::kFullReadMode;
    // Depth and read mode select one of four value lists. Each runs parallel to kDepthRegisters,
    // so a register added there needs a value at the same place in all four.
    const std::uint16_t* values = m_dataDepth == 12
                                      ? (full ? ar1820hs::kDepth12Full : ar1820hs::kDepth12Binned)
                                      : (full ? ar1820hs::kDepth8Full : ar1820hs::kDepth8Binned);
    for (std::size_t i = 0; i < std::size(ar1820hs::kDepthRegisters); ++i)
        WriteReg16(ar1820hs::kDepthRegisters[i], values[i]);
}

int CCamAR1820HS::GetVideoMode() {
    // Before Initialize there is no lock to take, and the initial mode is returned.
    if (m_deviceMutex == nullptr)
        return m_videoMode;
    std::lock_guard lock(*m_deviceMutex);
    return m_videoMode;
}

int CCamAR1820HS::GetPreferredVideoMode(int kind, int* mode) {
    if (mode == nullptr)
        return kBadArgument;
    // An unknown kind leaves *mode untouched and still returns 0, so a caller should set it
    // beforehand.
    if (kind == 0)
        *mode = kModeQuarter;
    else if (kind == 1)
        *mode = kModeFull;
    else if (kind == 2)
        *mode = kModeHalf;
    return 0;
}

// ---- Exposure and gain ----

int CCamAR1820HS::SetExposure(int exposure) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    return applyExposure(exposure, m_videoMode);
}

// Keeps the exposure asked for, so that a mode that takes more of it gets it whole when it is
// programmed, and integrates as much of it as mode takes at its shortest lines.
int CCamAR1820HS::applyExposure(int exposure, int mode) {
    // The request is stored before it is bounded. SetVideoMode passes it in again, so a cut made
    // for one mode does not carry over to the next.
    m_exposure = exposure;
    std::uint16_t lineLength = 0;
    ReadReg16(ar1820hs::kLineLength, &lineLength);
    // Beyond the register's range, at the mode's shortest lines, the longest integration is the
    // best that can be had.
    double lines = 0xFFFF, most = 0xFFFF;
    // If the read failed, the line length is 0 and the division is skipped; the longest
    // integration is then written.
    if (lineLength != 0) {
        // Exposure units of 100 us times the clock in MHz give pixel clocks, and the line length
        // turns these into lines. At 120 MHz with lines of 6000, an exposure of 540 is 540 * 100 *
        // 120 / 6000 = 1080 lines.
        lines = exposure * 100.0 * m_pixelClock / lineLength;
        const std::uint16_t shortest = shortestLineOf(mode);
        // Limits the time to what 65535 of the shortest lines last, so stretched lines do not
        // allow a longer exposure. With a shortest line of 4000 and a current one of 6000, that is
        // 43690 lines.
        most = 65535.0 * (shortest != 0 ? shortest : lineLength) / lineLength;
    }
    // A negative exposure becomes 0, and the upper bound keeps the conversion to 16 bits below in
    // range.
    lines = std::clamp(lines, 0.0, std::min(most, 65535.0));
    int res = WriteReg16(ar1820hs::kGroupedHold, 1, true);
    res |= WriteReg16(ar1820hs::kCoarseIntegration, static_cast<std::uint16_t>(lines));
    res |= WriteReg16(ar1820hs::kGroupedHold, 0, true);

    std::uint16_t frameLength = 0;
    const int a = ReadReg16(ar1820hs::kLineLength, &lineLength);
    const int b = ReadReg16(ar1820hs::kFrameLength, &frameLength);
    if (a != 0 || b != 0) {
        m_framePeriod = 0;
    } else {
        // Pixels per frame over clocks per millisecond: 3000 lines of 6000 at 120 MHz take 150 ms.
        // An exposure of 540 lasts 54 ms, so the 150 stands; an exposure of 2000 would raise the
        // period to 200 ms. GetRawFrameInternal derives its timeout from this.
        const auto period = static_cast<unsigned>(static_cast<double>(frameLength) * lineLength /
                                                  (m_pixelClock * 1000));
        m_framePeriod = std::max(period, static_cast<unsigned>(std::max(exposure, 0) / 10));
    }
    return res;
}

int CCamAR1820HS::SetGain(std::uint16_t gain, std::uint16_t blue, std::uint16_t red,
                          std::uint16_t greenBlue, std::uint16_t greenRed) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    int res = WriteReg16(ar1820hs::kGroupedHold, 1, true);
    // Gain code: fine step in bits 0-3 goes to bits 3-6, coarse step (bits 4 up) plus one to
    // bits 0-2. The mask keeps an out-of-range code off the register's upper bits.
    const auto steps = static_cast<std::uint16_t>((((gain & 0xF) << 3) | ((gain >> 4) + 1)) & 0x7F);
    // For gain code 0x25 the fine step 5 gives 0x28 and the coarse step 2 gives 3, together 0x2B.
    // The register's upper nine bits are carried over from the shadow, which saves a read.
    res |=
        WriteReg16(ar1820hs::kGlobalGain,
                   static_cast<std::uint16_t>((m_shadow[ar1820hs::kGlobalGain] & 0xFF80) | steps));
    const std::pair<std::uint16_t, std::uint16_t> colours[] = {
        {ar1820hs::kGreenRedGain, greenRed},
        {ar1820hs::kBlueGain, blue},
        {ar1820hs::kRedGain, red},
        {ar1820hs::kGreenBlueGain, greenBlue}};
    // Each colour gain sits from bit 7 up, and the low seven bits are kept from the shadow. A gain
    // of 64 is written as 0x2000; nine bits are available, so 511 is the largest value that fits.
    for (const auto& [reg, value] : colours)
        res |= WriteReg16(reg, static_cast<std::uint16_t>((m_shadow[reg] & 0x007F) | (value << 7)));
    res |= WriteReg16(ar1820hs::kGroupedHold, 0, true);
    // Kept in the order of SetGain's parameters, because climbLadder passes them back by index
    // after it has programmed the mode again.
    const std::uint16_t stored[5] = {gain, blue, red, greenBlue, greenRed};
    std::copy(std::begin(stored), std::end(stored), m_gains);
    return res;
}

// ---- Commands ----

int CCamAR1820HS::ExecuteCommand(int command, void* data) {
    if (command < 1 || command > 14 || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    if (data == nullptr)
        return kBadArgument;
    // What data points to depends on the command: the skip flag and the JPEG mode are 32-bit
    // integers, the low-bits setting a single byte. A number within the accepted range but without
    // a case ends in kBadArgument.
    switch (command) {
        case VEC_SET_LAST_LIGHT_TIME: {
            storeLightChange(data);
            logLine("CCamAR1820HS::ExecuteCommand: VEC_SET_LAST_LIGHT_TIME");
            return 0;
        }
        case VEC_GET_JPEG_MODE:
            *static_cast<std::int32_t*>(data) = 0;
            logLine("CCamAR1820HS::ExecuteCommand: VEC_GET_JPEG_MODE");
            return 0;
        case VEC_SET_SKIP_FRAME_FLAG:
            m_skipNextFrame = *static_cast<const std::int32_t*>(data) != 0;
            logLine("CCamAR1820HS::ExecuteCommand: VEC_SET_SKIP_FRAME_FLAG");
            return 0;
        case VEC_SET_LOW_BITS: {
            const std::uint8_t bits = *static_cast<const std::uint8_t*>(data);
            // No register is written here. The change only marks the mode for re-programming,
            // which happens at the next SetVideoMode or capture; an unchanged value avoids that
            // cost.
            if (bits == m_lowBits) {
                logLine("CCamAR1820HS::ChangeLowBits: Mode is the same");
            } else {
                m_lowBits = bits;
                m_reapply = true;
            }
            logLine("CCamAR1820HS::ExecuteCommand: VEC_SET_LOW_BITS = %d", static_cast<int>(bits));
            return 0;
        }
        default:
            return kBadArgument;
    }
}

// ---- Frames ----

int CCamAR1820HS::GetRawFrameInternal(void* buffer, unsigned byteCount) {
    std::lock_guard lock(*m_deviceMutex);
    // The transfer follows the depth actually programmed into the sensor.
    const bool twelve = m_dataDepth == 12;
    const ar1820hs::ModeTable* table = findAr1820hsMode(m_videoMode);
    // The unpacking writes width times height pixels into the caller's buffer, so in 12-bit
    // operation the byte count has to match the mode exactly.
    if (twelve &&
        (table == nullptr || byteCount != static_cast<unsigned>(table->width) * table->height))
        return kBadArgument;
    // Two 12-bit pixels are packed into three bytes, so 1000 pixels arrive as 1500 bytes. They
    // land in m_packed, since the caller's buffer has room for the 8-bit result only.
    const unsigned transfer = twelve ? byteCount / 2 * 3 : byteCount;
    void* target = buffer;
    if (twelve) {
        m_packed.resize(transfer);
        target = m_packed.data();
    }
    // The read is queued before the start command goes out, so that a buffer is already waiting
    // when the frame data arrives.
    devices::access::QueuedFrameRead frameRead(*m_usb);
    frameRead.start(target, transfer, false);
    const std::uint8_t startFrame[] = {0x1F};
    m_usb->Command(startFrame, sizeof startFrame, nullptr, 0);
    // Two frame periods times the expose coefficient: with the initial 1000 ms and 1.4 about 2800
    // ms, and about 3800 ms once the ladder has raised the coefficient to 1.9.
    const auto timeout = static_cast<std::uint32_t>(m_framePeriod * 2 * m_exposeCoefficient);
    std::int32_t bytes = 0;
    const int r = frameRead.collect(timeout, &bytes);
    if (wholeTransfer(r, bytes, transfer)) {
        if (r == 0 && twelve)
            imaging::ConvertPacked12To8(m_packed.data(), static_cast<std::uint8_t*>(buffer),
                                        static_cast<unsigned>(table->width), table->height);
        return r;
    }
    // The count stops at 255 instead of wrapping to 0, which would send the recovery ladder back
    // to its start.
    if (m_nSimBadFrames < 0xFF)
        ++m_nSimBadFrames;
    ++m_totalBadFrames;
    if (restartFifo(true) == kTransportFailed)
        return kTransportFailed;
    // A short transfer is a bad frame even when the wait itself succeeded.
    if (r == kTimedOut || r == kPipeError || r == 0)
        return kBadFrame;
    // Other codes pass through unchanged, so that captureOnce can recognise a device error and
    // stop retrying.
    return r;
}

int CCamAR1820HS::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || m_deviceMutex == nullptr || m_usb == nullptr)
        return kBadArgument;
    // Once a frame has been discarded, repeated makes captureOnce return a failed transfer after
    // one climb of the ladder instead of trying again.
    bool repeated = false;
    LateLightChecks lightChecks;
    for (;;) {
        // The lock belongs to one turn of the loop, so other threads get a chance at the device
        // between a discarded frame and its replacement.
        std::lock_guard lock(*m_deviceMutex);
        logLine(
            "CCamAR1820HS::GetRawFrame: Current FreqDiv = %d, bExitDo = %d, m_nSimBadFrames = "
            "%d, frameCntr = %d",
            static_cast<int>(m_nFreqDivider), 0, static_cast<int>(m_nSimBadFrames), 0);
        const int res = captureOnce(buffer, byteCount, repeated, lightChecks);
        if (res != 0 || !m_skipNextFrame) {
            // The count of consecutive failures starts afresh with each call, whereas the raised
            // coefficient and the frame-timing divider stay in force for later frames.
            m_nSimBadFrames = 0;
            return res;
        }
        // The frame may carry the previous light: drop it and take the next one.
        m_skipNextFrame = false;
        repeated = true;
    }
}

// One pass of GetRawFrame: transfers until a good frame or an end of the ladder. Leaves the
// skip flag set when the good frame is to be discarded.
int CCamAR1820HS::captureOnce(void* buffer, unsigned byteCount, bool repeated,
                              LateLightChecks& lightChecks) {
    for (;;) {
        // Carries out a re-programming that Initialize or a low-bits change has left pending, so
        // that the transfer size and the sensor's format agree.
        if (m_reapply) {
            const int r = SetVideoMode(m_videoMode);
            if (r != 0)
                return r;
        }
        const int r = GetRawFrameInternal(buffer, byteCount);
        if (r == 0)
            break;
        // A device or transport error, or a bad argument, ends the capture at once, because longer
        // waits or slower timing cannot cure it.
        if (r == kDeviceError) {
            logLine("CCamAR1820HS::GetRawFrame: Device ERROR, maybe it is disconnected");
            return r;
        }
        if (r == kTransportFailed) {
            logLine(
                "CCamAR1820HS::GetRawFrame: Driver returns error during calling DeviceIoControl "
                "function");
            return r;
        }
        if (r == kBadArgument)
            return r;
        const int ladder = climbLadder();
        if (ladder != 0)
            return ladder;
        // From the initial state, the first failure raises the coefficient, the second and third
        // set the divider to 1 and 2, the fourth and fifth just try again, and the sixth ends
        // here. The buffer is cleared so that the caller does not get part of a frame.
        if (m_nSimBadFrames >= kAr1820hsGiveUpAfter && m_nFreqDivider == 2) {
            std::memset(buffer, 0, byteCount);
            logLine("CCamAR1820HS::GetRawFrame: Can't get frame");
            return kBadFrame;
        }
        if (repeated)
            return r;
    }
    // A skip already requested makes the light check unnecessary, as this frame is discarded
    // anyway.
    if (!m_skipNextFrame && lateLights(m_framePeriod * m_exposeCoefficient, lightChecks)) {
        m_skipNextFrame = true;
        logLine("CCamAR1820HS::GetRawFrame: Late lights, skip one more frame");
    }
    return 0;
}

// Lengthens the waits, then the frame timing, after a failed transfer. Returns a failed
// re-application of the video mode, else 0.
int CCamAR1820HS::climbLadder() {
    // This step happens once, as 1.4 becomes 1.9 and then fails the test. It returns straight
    // away, so the longer wait is tried before the timing is slowed.
    if (m_nSimBadFrames >= 1 && m_exposeCoefficient < 1.5) {
        m_exposeCoefficient += 0.5;
        logLine("CCamAR1820HS::GetRawFrame: increase expose coefficient");
        return 0;
    }
    if (m_nSimBadFrames >= 2 && m_nFreqDivider < 2) {
        m_nFreqDivider = m_nFreqDivider == 0 ? 1 : 2;
        logLine(m_nFreqDivider == 1 ? "CCamAR1820HS::GetRawFrame: m_nFreqDivider = 1"
                                    : "CCamAR1820HS::GetRawFrame: m_nFreqDivider = 2");
        // Without the flag SetVideoMode would return at once, since the mode number is unchanged,
        // and the new divider would not reach the sensor.
        m_reapply = true;
        const int r = SetVideoMode(m_videoMode);
        if (r != 0)
            return r;
        SetGain(m_gains[0], m_gains[1], m_gains[2], m_gains[3], m_gains[4]);
        SetExposure(m_exposure);
    }
    return 0;
}

// ---- Calibration ----

int CCamAR1820HS::CalibrateV(int light, int videoMode, std::uint8_t) {
    // The calibration works through the private overrides of this class, so it uses the same
    // SetExposure, SetGain and GetRawFrame, with their locking, as other callers.
    return calibration_.CalibrateV(light, videoMode);
}

int CCamAR1820HS::RestoreSettings(int videoMode, int light, int level, std::uint8_t) {
    return calibration_.RestoreSettings(videoMode, light, level);
}

void CCamAR1820HS::skipNextFrame() {
    if (m_deviceMutex == nullptr)
        return;
    std::lock_guard lock(*m_deviceMutex);
    // This is the same flag that VEC_SET_SKIP_FRAME_FLAG sets; GetRawFrame clears it when it drops
    // the frame.
    m_skipNextFrame = true;
}

// The longest exposure whose integration still fits the 16-bit line count at every line timing
// the driver may run the mode at: the recovery stretches the lines and the data depth changes
// them, so the shortest bounds. The frame wait grows with the exposure.
int CCamAR1820HS::exposureCeiling() {
    if (m_deviceMutex == nullptr)
        return 0xFFFF;
    std::lock_guard lock(*m_deviceMutex);
    return exposureCeilingOf(m_videoMode);
}

// Turns applyExposure's formula round: at 120 MHz with a shortest line of 4000, 65535 lines last
// 65535 * 4000 / 12000 = 21845 units, about 2.18 s. Without a known line length or clock it
// returns the general limit of 65535.
int CCamAR1820HS::exposureCeilingOf(int mode) const {
    const std::uint16_t lineLength = shortestLineOf(mode);
    if (lineLength == 0 || m_pixelClock <= 0)
        return 0xFFFF;
    const double longest = 65535.0 * lineLength / (100.0 * m_pixelClock);
    return static_cast<int>(std::min(longest, 65535.0));
}

std::uint16_t CCamAR1820HS::shortestLineOf(int mode) const {
    // The shadow may hold a stretched length, so the mode's own two lengths are compared with it:
    // 8000 in the shadow against 4000 and 5000 gives 4000. Zero means not written yet and is
    // replaced by a table value; for an unknown mode the shadow's value is returned alone.
    std::uint16_t lineLength = m_shadow[ar1820hs::kLineLength];
    if (const ar1820hs::ModeTable* table = findAr1820hsMode(mode)) {
        for (std::uint16_t line : {table->lineLength8, table->lineLength12})
            lineLength = lineLength == 0 ? line : std::min(lineLength, line);
    }
    return lineLength;
}

}  // namespace ci
