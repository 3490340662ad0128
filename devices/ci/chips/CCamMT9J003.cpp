// The MT9J003 driver: bring-up, lens-shading correction, video modes, exposure and gains, and
// the frame grab with its recovery ladder.
#include "chips/CCamMT9J003.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IMemory.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "ci/IFirmware.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// Drives the sensor over I2C and fetches its frames over USB. Initialize adopts the reader's
// interfaces, classifies the USB bridge and runs SensorReset, which leaves the sensor in mode 24
// with lens shading loaded. Successful register writes are mirrored in a shadow, from which the
// exposure arithmetic takes line length and fine integration, so a mode has to be programmed
// before an exposure means anything. GetRawFrame repeats GetRawFrameInternal and uses the failure
// counters to choose between another try, a reset onto slower line timing and giving up. Public
// operations call each other with the device mutex held, which works because it is recursive.
constexpr int kUnknownRevision = -19;
constexpr std::uint8_t kMt9j003Fx3BridgeModeKind1 = 4;
constexpr int kGpioWord = 3;

// The result points into the constant mode table, so it stays valid and nobody frees it; a mode
// number outside the table gives nullptr.
const mt9j003::VideoMode* findMt9j003Mode(int mode) {
    for (const mt9j003::VideoMode& m : mt9j003::kVideoModes) {
        if (m.mode == mode)
            return &m;
    }
    return nullptr;
}

// A colour gain of 64 is the zero point of the seven colour bits: global 0x1000 with colour 80
// gives 0x1000 | 16 = 0x1010. Colours 64 to 191 map to 0 to 127; values outside that range wrap
// within the seven bits and do not spill into the global ones. gainRegisterValue, used by the
// calibration, packs the same way, so the two must change together.
std::uint16_t gainBits(std::uint16_t global, std::uint16_t colour) {
    return static_cast<std::uint16_t>(global | ((colour - 64) & 0x7F));
}

}  // namespace

CCamMT9J003::CCamMT9J003() = default;

// ---- Register access ----

int CCamMT9J003::WriteReg16(int address, const std::uint16_t* value, bool eightBit) {
    if (value == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // The sensor takes the high byte first, so 0x10D8 goes out as 0x10, 0xD8. An 8-bit register
    // gets one byte, and the low half of the value is therefore moved into the first slot.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(eightBit ? *value : *value >> 8),
                                   static_cast<std::uint8_t>(*value)};
    const int r = m_i2c->WriteReg(m_sensorId, address, bytes, eightBit ? 1 : 2);
    // The shadow follows successful writes alone; recording a failed one would make the exposure
    // arithmetic work with a line length the sensor does not have.
    if (r == 0)
        m_shadow.store(address, *value);
    return r;
}

int CCamMT9J003::ReadReg16(int address, std::uint16_t* value) {
    if (value == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint8_t bytes[2] = {};
    const int r = m_i2c->ReadReg(m_sensorId, address, bytes, 2);
    // On failure *value keeps what the caller put there, which is why callers in this file start
    // it at 0. The shadow is not refreshed from reads.
    if (r == 0)
        *value = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return r;
}

int CCamMT9J003::write(int address, std::uint16_t value) {
    return WriteReg16(address, &value, false);
}

// While the hold is on, the sensor keeps back changes to its grouped parameters and applies them
// together on release. Each hold(true) needs its hold(false) on the same path, or the new settings
// stay pending.
int CCamMT9J003::hold(bool on) {
    const std::uint16_t value = on ? 1 : 0;
    return WriteReg16(mt9j003::kRegGroupedHold, &value, true);
}

std::uint16_t CCamMT9J003::shadow(int address) const {
    // An address outside the shadow reads as 0 instead of indexing past it. The value is the
    // driver's own record, not a bus read.
    if (address < 0 || address >= mt9j003::kShadowSize)
        return 0;
    // Before Initialize there is no mutex to take, so the value is read without one.
    if (m_deviceMutex == nullptr)
        return m_shadow[address];
    std::lock_guard lock(*m_deviceMutex);
    return m_shadow[address];
}

// ---- Start-up ----

int CCamMT9J003::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    ReaderInterfaces interfaces;
    const int found = gatherReaderInterfaces(reader, true, &interfaces);
    if (found != 0)
        return found;
    // The lock is taken through the freshly gathered set because the members are filled in under
    // it.
    std::lock_guard lock(*interfaces.mutex);
    adoptReaderInterfaces(reader, interfaces);
    m_port = interfaces.port;
    m_firmware = interfaces.firmware;
    logLine("CCamMT9J003::Initialize: START, parameters ok");

    m_deviceType = params != nullptr ? params->deviceType : 0;
    if (params != nullptr)
        m_newFirmware = params->newFirmware;
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    // Initialize is what brings the driver back to the faster line timing; once
    // recoverOnSlowerTiming has set the index to 1, it stays there until the next call.
    m_dividerIndex = 0;

    std::uint16_t version[3] = {};
    m_usb->GetInfo(1, version);
    // Version 1.4 selects 0x0010, without a bus byte, and 1.5 selects 0x0510. The array starts at
    // zero, so a GetInfo that fills nothing in selects the old form. This has to be settled before
    // the first register access, which sends the id.
    m_sensorId = version[0] <= 1 && version[1] <= 4 ? mt9j003::kOldSensorId : mt9j003::kSensorId;

    std::uint8_t usb3 = 0;
    std::uint8_t bridgeMode = 0;
    m_usb->GetInfo(5, &usb3);
    const bool fx3 = m_usb->IsFX3();
    m_usb->GetInfo(6, &bridgeMode);
    // Kind 1 is the one SensorReset runs at the doubled pixel clock, and kind 3 is what
    // alternateInterface reports to the calibration.
    m_interfaceKind =
        fx3 ? (bridgeMode == kMt9j003Fx3BridgeModeKind1 ? 1 : 2) : (usb3 != 0 ? 3 : 4);

    // Each step runs if the one before returned 0, so a failed calibration table load leaves the
    // sensor untouched.
    int r = LoadCalibrationTable();
    if (r == 0)
        r = SensorReset();
    if (r == 0)
        r = cycleFifo();
    return r;
}

int CCamMT9J003::SensorReset() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // Without forgetting the mode, the SetVideoMode(24) below could be skipped as unchanged
    // although the reset has wiped the registers.
    m_mode.forget();
    std::uint16_t revision = 0;
    // The revision is read before anything is written, so a silent sensor or one of an unknown
    // revision is left as it was.
    const int read = ReadReg16(mt9j003::kRegRevision, &revision);
    if (read != 0)
        return read;
    if (std::find(std::begin(mt9j003::kRevisions), std::end(mt9j003::kRevisions), revision) ==
        std::end(mt9j003::kRevisions))
        return kUnknownRevision;

    const std::uint16_t one = 1;
    WriteReg16(mt9j003::kRegSoftwareReset, &one, true);
    // The reset discards the values written so far; the shadow has to follow, or rows would be
    // computed from registers that no longer hold them.
    m_shadow.sensorReset();
    Sleep(50);  // the soft reset
    SensorLoadParralelSetup();
    write(mt9j003::kRegResetRegister, 0x10D8);
    Sleep(100);
    write(mt9j003::kRegResetRegister, 0x10D0);
    write(0x301E, 0x0002);
    write(mt9j003::kRegResetRegister, 0x10D8);
    write(mt9j003::kRegVtPixelClockDivider, 4);
    write(mt9j003::kRegPrePllDivider, 3);
    // Both system clock dividers, the clock select line and m_pixelClock describe one choice and
    // must agree. Changing the dividers alone would make every exposure wrong by the same ratio.
    const bool fast = m_interfaceKind == 1;
    write(mt9j003::kRegVtSystemClockDivider, fast ? 1 : 2);
    write(mt9j003::kRegOpSystemClockDivider, fast ? 1 : 2);

    // Results are ORed together from here on: nonzero means that some step failed, but the number
    // need not be any single step's code. The second argument is the level and the third the mask,
    // so the other GPIO lines keep their state.
    int nRes =
        m_port->Write(kGpioWord, fast ? mt9j003::kClockSelectLine : 0, mt9j003::kClockSelectLine);
    m_pixelClock = fast ? 80 : 40;
    nRes |= write(mt9j003::kRegPllMultiplier, 0x0050);
    nRes |= write(mt9j003::kRegOpPixelClockDivider, 0x0008);
    nRes |= write(mt9j003::kRegDataFormat, 0x0C0C);
    nRes |= write(0x3016, 0x0111);
    nRes |= SensorLoadDefaultRegisterChanges();
    nRes |= write(0x3064, 0x0805);
    nRes |= hold(true);
    nRes |= write(0x3018, 0);
    std::uint16_t value = 0;
    // Bit 1 is cleared, left low for 150 ms and set again; reading the register before each change
    // preserves its other bits.
    nRes |= ReadReg16(mt9j003::kRegResetRegister, &value);
    nRes |= write(mt9j003::kRegResetRegister, value & 0xFFFD);
    Sleep(150);
    nRes |= ReadReg16(mt9j003::kRegResetRegister, &value);
    nRes |= write(mt9j003::kRegResetRegister, value | 0x0002);
    nRes |= hold(false);
    nRes |= write(mt9j003::kRegResetRegister, 0x10D8);
    SetVideoMode(24);
    nRes |= write(mt9j003::kRegResetRegister, 0x10DC);
    Sleep(100);
    nRes |= write(mt9j003::kRegResetRegister, 0x10D8);
    // This replaces the integration SetVideoMode has just derived from m_exposure. The sensor runs
    // with 21 rows until the next SetExposure, while m_exposure still holds the requested value.
    nRes |= write(mt9j003::kRegCoarseIntegration, 0x0015);

    std::uint8_t header[4] = {};
    // The header is zeroed beforehand, so a record that yields nothing falls through to the
    // built-in table.
    LSCCommands(1, header);
    if (header[0] == 1) {
        std::uint8_t off[1] = {0};
        std::uint8_t on[1] = {1};
        // The correction is off while its entries are replaced, so no frame is corrected with a
        // mixture of old and new coefficients.
        LSCCommands(2, off);
        LSCCommands(4, header);
        LSCCommands(2, on);
    } else {
        LoadSensorCorrectionFun();
    }
    logLine("CCamMT9J003::SensorReset: END, nRes = %x", nRes);
    return nRes;
}

int CCamMT9J003::SensorLoadParralelSetup() {
    std::lock_guard lock(*m_deviceMutex);
    int r = 0;
    // Read, mask, then set: an AND mask of 0xFFFF keeps all bits. Over the four reset-register
    // steps a start value of 0 becomes 0x0090, 0x1090, 0x1080 and again 0x1080, so bits 7 and 12
    // end up set and bit 4 clear.
    const auto modify = [&](std::uint16_t reg, std::uint16_t andMask, std::uint16_t orMask) {
        std::uint16_t value = 0;
        r |= ReadReg16(reg, &value);
        r |= write(reg, static_cast<std::uint16_t>((value & andMask) | orMask));
    };
    modify(mt9j003::kRegResetRegister, 0xFFFF, 0x0090);
    std::uint16_t ignored = 0;
    r |= ReadReg16(0x31AE, &ignored);
    r |= write(0x31AE, 0x0301);
    modify(mt9j003::kRegResetRegister, 0xFFFF, 0x1000);
    modify(0x3064, 0xFEFF, 0);
    modify(mt9j003::kRegResetRegister, 0xFFEF, 0);
    modify(mt9j003::kRegResetRegister, 0xFFFF, 0x0080);
    logLine("CCamMT9J003::SensorLoadParralelSetup: END, nRes = %x", r);
    return r;
}

int CCamMT9J003::SensorLoadDefaultRegisterChanges() {
    std::lock_guard lock(*m_deviceMutex);
    int r = 0;
    // A failed write does not stop the rest. SetVideoMode later writes 0xE412 to 0x3EDE, over the
    // 0xE41A from this table, so the table has to go in before the mode.
    for (const mt9j003::RegValue& change : mt9j003::kDefaultRegisterChanges)
        r |= write(change.reg, change.value);
    logLine("CCamMT9J003::SensorLoadDefaultRegisterChanges: END, nRes = %x", r);
    return r;
}

int CCamMT9J003::LoadSensorCorrectionFun() {
    std::lock_guard lock(*m_deviceMutex);
    int r = write(mt9j003::kRegResetRegister, 0x0010);
    Sleep(100);
    r |= write(mt9j003::kRegResetRegister, 0x0010);
    for (int bank = 0; bank < 5; ++bank) {
        // Registers are two addresses apart while the coefficients lie back to back: bank 2, i = 3
        // writes coefficient 2 * 20 + 3 = 43 to 0x3680 + 6 = 0x3686.
        for (int i = 0; i < mt9j003::kShadingBankSize; ++i)
            write(mt9j003::kShadingBanks[bank] + 2 * i,
                  mt9j003::kShadingCoefficients[bank * mt9j003::kShadingBankSize + i]);
    }
    for (const mt9j003::RegValue& centre : mt9j003::kShadingCentre)
        write(centre.reg, centre.value);
    // Switched on after the coefficients and the centre are in place.
    r |= write(mt9j003::kRegShadingControl, mt9j003::kShadingOn);
    r |= write(mt9j003::kRegResetRegister, 0x0010);
    Sleep(100);
    logLine("CCamMT9J003::LoadSensor Correction Fun: END, nRes = %x", r);
    return r;
}

int CCamMT9J003::LSCCommands(int command, std::uint8_t* data) {
    std::lock_guard lock(*m_deviceMutex);
    int r = 0;
    std::uint8_t header[4] = {};
    switch (command) {
        case 1:
            r = m_memory->Read(mt9j003::kShadingHeaderRecord, header, 4, 0);
            // The header is copied out whatever the read returned; a caller has to check that byte
            // 0 is 1 before using the rest.
            if (data != nullptr)
                std::memcpy(data, header, sizeof header);
            break;
        case 2:
            // Null data counts as off.
            r = write(mt9j003::kRegShadingControl,
                      data != nullptr && data[0] != 0 ? mt9j003::kShadingOn : 0);
            break;
        case 4: {
            r = m_memory->Read(mt9j003::kShadingHeaderRecord, header, 4, 0);
            // No valid stored correction is not an error in itself: the read's own result is
            // returned and nothing is written.
            if (header[0] != 1)
                break;
            // The count is stored low byte first. Header {1, 0x2C, 0x01, 3} means 300 entries of 4
            // bytes, 1200 in all, which is refused; with that entry size 128 entries fill the
            // 512-byte record exactly.
            const int count = header[1] | header[2] << 8;
            const bool wideValue = (header[3] & 1) != 0;
            const bool wideAddress = (header[3] & 2) != 0;
            const int entrySize = 2 + (wideValue ? 1 : 0) + (wideAddress ? 1 : 0);
            // The count comes from the device's memory: never read past the data record.
            if (count * entrySize > mt9j003::kShadingDataMax) {
                r = kBadArgument;
                break;
            }
            std::vector<std::uint8_t> entries(static_cast<std::size_t>(count * entrySize));
            r = m_memory->Read(mt9j003::kShadingDataRecord, entries.data(), count * entrySize, 0);
            if (r != 0)
                break;
            for (int i = 0; i < count; ++i) {
                // An entry is the address, low byte first, followed by the value, low byte first.
                // With both flags set, 00 36 50 05 writes 0x0550 to 0x3600; without the
                // wide-address flag, registers up to 0xFF can be reached.
                const std::uint8_t* e = &entries[static_cast<std::size_t>(i * entrySize)];
                int at = 0;
                int address = e[at++];
                if (wideAddress)
                    address |= e[at++] << 8;
                std::uint16_t value = e[at++];
                if (wideValue)
                    value = static_cast<std::uint16_t>(value | e[at] << 8);
                r = write(address, value);
            }
            break;
        }
        default:
            break;
    }
    logLine("CCamMT9J003::LSCCommands: END, nRes = %x", r);
    return r;
}

// ---- Video modes, exposure and gains ----

int CCamMT9J003::SetVideoMode(int videoMode) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    if (m_mode.unchanged(videoMode))
        return 0;
    // The hold is released below for an unknown mode as well, so a refused request does not leave
    // the sensor holding its parameters.
    int r = hold(true);
    const mt9j003::VideoMode* mode = findMt9j003Mode(videoMode);
    if (mode != nullptr) {
        const int d = m_dividerIndex;
        // The modes share one window of 3775 - 112 + 1 = 3664 columns by 2751 - 8 + 1 = 2744 rows.
        // With scaling at 0, the read mode does the reduction, and the output size must match it:
        // 1832 is half the width, 916 a quarter. The divider index picks the timing: mode 25 takes
        // 1920 * 1463 clocks a frame at index 0 and 2688 * 1536 at index 1.
        const mt9j003::RegValue list[] = {
            {mt9j003::kRegXAddrStart, 112},
            {mt9j003::kRegXAddrEnd, 3775},
            {mt9j003::kRegYAddrStart, 8},
            {mt9j003::kRegYAddrEnd, 2751},
            {mt9j003::kRegReadMode, mode->readMode},
            {mt9j003::kRegScalingMode, 0},
            {mt9j003::kRegScaleM, 16},
            {mt9j003::kRegOutputWidth, mode->width},
            {mt9j003::kRegOutputHeight, mode->height},
            {0x3010, 0x0048},
            {mt9j003::kRegFineIntegration, 0x020A},
            {0x306E, 0xD880},
            {0x3178, mode->reg3178},
            {0x3EDE, 0xE412},
            {0x3170, 0x0071},
            {0x30D4, mode->reg30D4},
            {mt9j003::kRegLineLength, mode->lineLength[d]},
            {mt9j003::kRegFrameLength, mode->frameLength[d]},
        };
        for (const mt9j003::RegValue& w : list)
            r |= write(w.reg, w.value);
    } else {
        r |= kBadArgument;
    }
    r |= hold(false);
    // A rejected mode keeps the one the sensor runs, so asking again is refused again.
    if (mode != nullptr) {
        // Recorded before SetExposure runs, because longestExposure looks up the timings of the
        // current mode.
        m_mode.programmed(videoMode);
        // The integration register counts lines, and the lines changed: the exposure asked for
        // is programmed again, within this mode's bound.
        SetExposure(m_exposure);
    } else {
        m_mode.reapplyDone();
    }
    return r;
}

int CCamMT9J003::GetVideoMode() {
    if (m_deviceMutex == nullptr)
        return m_mode.current();
    std::lock_guard lock(*m_deviceMutex);
    return m_mode.current();
}

void CCamMT9J003::ExposureToRows(std::uint32_t exposure, std::uint16_t* rows) {
    std::lock_guard lock(*m_deviceMutex);
    // The shadow has no line length until a mode has been written; the check below then yields 0
    // rows instead of dividing by zero.
    const double lineLength = m_shadow[mt9j003::kRegLineLength];
    // Exposure counts 100 us units and the pixel clock is in MHz, hence the factor 100. Exposure
    // 860 at 40 MHz in mode 24 is 3,440,000 clocks; less the fine integration of 522 and divided
    // by 3776 that is 910.9, stored as 910. Very short exposures turn negative here and are
    // clamped to 0.
    const double clocks = static_cast<double>(m_pixelClock) * exposure * 100.0 -
                          m_shadow[mt9j003::kRegFineIntegration];
    const double value = lineLength > 0 ? clocks / lineLength : 0;
    // The register holds 16 bits: a longer exposure takes the longest integration, not a
    // wrapped short one.
    *rows = static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

void CCamMT9J003::SetExposure(std::uint32_t exposure) {
    std::lock_guard lock(*m_deviceMutex);
    // The exposure asked for is kept whole for a mode that takes it; the one running gets what
    // its frames come with.
    const auto longest = static_cast<std::uint32_t>(std::max(1, longestExposure(-1)));
    std::uint16_t rows = 0;
    // The -1 given to longestExposure matches no mode, so the bound comes from the running mode
    // alone, at both of its line timings. An exposure accepted now therefore still fits after
    // recoverOnSlowerTiming. The floor of 1 keeps a zero or negative bound from turning into a
    // huge unsigned one.
    ExposureToRows(std::min(exposure, longest), &rows);
    hold(true);
    write(mt9j003::kRegCoarseIntegration, rows);
    hold(false);
    // Stored unclamped: SetVideoMode and recoverOnSlowerTiming pass it in again, and a mode with
    // longer frames may then take more of it.
    m_exposure = exposure;
}

int CCamMT9J003::SetGains(std::uint16_t global, std::uint16_t blue, std::uint16_t red,
                          std::uint16_t greenBlue, std::uint16_t greenRed) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    int r = hold(true);
    r |= write(mt9j003::kRegRedGain, gainBits(global, red));
    r |= write(mt9j003::kRegBlueGain, gainBits(global, blue));
    r |= write(mt9j003::kRegGreenBlueGain, gainBits(global, greenBlue));
    r |= write(mt9j003::kRegGreenRedGain, gainBits(global, greenRed));
    r |= hold(false);
    // Kept for recoverOnSlowerTiming, since the sensor loses its gains in a reset. The order here
    // differs from the parameter order.
    m_lastGains[0] = red;
    m_lastGains[1] = greenRed;
    m_lastGains[2] = greenBlue;
    m_lastGains[3] = blue;
    m_lastGains[4] = global;
    return r;
}

// ---- Frames ----

int CCamMT9J003::GetRawFrameInternal(void* buffer, unsigned byteCount) {
    std::lock_guard lock(*m_deviceMutex);
    devices::access::QueuedFrameRead frameRead(*m_usb);
    // The read is queued before the bridge and the sensor are started, so the first bytes of the
    // frame already have a buffer waiting.
    frameRead.start(buffer, byteCount, false);
    const std::uint8_t startTransfer[] = {0x1F};
    m_usb->Command(startTransfer, 1, nullptr, 0);
    // The whole register is written instead of single bits, so streaming starts the same way
    // whatever value the set-up left there.
    write(mt9j003::kRegResetRegister, mt9j003::kStreamOn);
    std::int32_t received = 0;
    const int r = frameRead.collect(static_cast<std::uint32_t>(m_frameWait), &received);
    // Streaming stops however the read ended; the next attempt starts from a quiet sensor.
    write(mt9j003::kRegResetRegister, mt9j003::kStreamOff);
    const bool fullLength = static_cast<unsigned>(received) == byteCount;
    if (fullLength && r != kPartTimeout)
        return r;
    // The consecutive count drives the ladder in GetRawFrame and is cleared there; the total is
    // what GetFrameInfo reports and keeps growing.
    m_consecutiveFailures++;
    m_totalFailures++;
    // A short or late frame may leave stale data in the FIFO, which would shift the next frame.
    if (restartFifoAfterBadFrame(50) == kDriverFailure)
        return kDriverFailure;
    return r == kPartTimeout || !fullLength ? kBadFrame : r;
}

int CCamMT9J003::recoverOnSlowerTiming() {
    // Remembered first, because SensorReset forgets the mode and puts the sensor into mode 24.
    const int mode = m_mode.current();
    SensorReset();
    Sleep(100);  // the sensor comes back up
    // Has to be set before the mode is programmed again, as SetVideoMode uses it to choose the
    // line and frame length.
    m_dividerIndex = 1;
    const int r = m_mode.reprogram(mode, [this](int m) { return SetVideoMode(m); });
    if (r != 0)
        return r;
    // m_lastGains holds red, green-red, green-blue, blue, global, while SetGains takes global,
    // blue, red, green-blue, green-red; hence the indices 4, 3, 0, 2, 1.
    SetGains(m_lastGains[4], m_lastGains[3], m_lastGains[0], m_lastGains[2], m_lastGains[1]);
    SetExposure(m_exposure);
    // The slower timing starts with a fresh count, so it gets its own run of attempts before the
    // ladder gives up.
    m_consecutiveFailures = 0;
    logLine("CCamMT9J003::GetRawFrame: m_nFreqDivider = 1;");
    return 0;
}

int CCamMT9J003::giveUp(void* buffer, unsigned byteCount) {
    Sleep(20);
    // The caller gets a black buffer, not the remains of a partial frame.
    std::memset(buffer, 0, byteCount);
    logLine("CCamMT9J003::GetRawFrame: Can't get frame");
    return kBadFrame;
}

int CCamMT9J003::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_usb == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamMT9J003::GetRawFrame: Current FreqDiv = %d", m_dividerIndex);
    // Counted apart from the ladder's own counter: a full-length frame that fails with another
    // error leaves that counter alone and would otherwise be retried forever.
    int failedAttempts = 0;
    // With every frame bad on a new driver: attempt 1 raises the coefficient and clears the count,
    // attempt 2 just retries, attempt 3 reaches a count of 2 and switches to the slower timing,
    // and attempts 4 to 9 count up to 6, where giveUp ends the grab. An error that leaves the
    // count at 0 takes none of these steps and ends at the ninth attempt.
    for (;;) {
        const int r = GetRawFrameInternal(buffer, byteCount);
        if (r == 0) {
            m_consecutiveFailures = 0;
            return 0;
        }
        // Device and driver errors end the grab at once, as another attempt could not help; the
        // buffer is not cleared on these paths.
        if (r == kDeviceError) {
            logLine("CCamMT9J003::GetRawFrame: Device ERROR, maybe it is disconnected ");
            return kDeviceError;
        }
        if (r == kDriverFailure) {
            logLine(
                "CCamMT9J003::GetRawFrame: Driver returns error during calling "
                "DeviceIoControl function");
            return kDriverFailure;
        }
        ++failedAttempts;
        const int c = m_consecutiveFailures;
        if (c >= 1 && m_exposeCoefficient < 1.5) {
            // From 1.4 this goes to 1.9, which is past the 1.5 limit. Nothing lowers it again, so
            // the step is taken once in the object's lifetime.
            m_exposeCoefficient += 0.5;
            m_consecutiveFailures = 0;
            logLine("CCamMT9J003::GetRawFrame: increase expose coefficient");
        } else if (c >= 2 && m_dividerIndex == 0) {
            const int recovered = recoverOnSlowerTiming();
            if (recovered != 0)
                return recovered;
        } else if (c >= 6 || failedAttempts >= mt9j003::kMaxFailedAttempts) {
            return giveUp(buffer, byteCount);
        }
    }
}

// ---- Other operations ----

int CCamMT9J003::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint16_t value = 0;
    const int r = ReadReg16(mt9j003::kRegChipVersion, &value);
    *chipId = r == 0 ? value : 0;
    // The second id is optional and reported as 0, even when the read fails.
    if (secondId != nullptr)
        *secondId = 0;
    return r;
}

int CCamMT9J003::ReadReg(int address, std::uint8_t* high, std::uint8_t* low) {
    return readRegSplit(high, low, [&](std::uint16_t* value) { return ReadReg16(address, value); });
}

int CCamMT9J003::WriteReg(int address, std::uint8_t high, std::uint8_t low) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // Going through write keeps the shadow in step with registers set from outside: high 0x10 and
    // low 0xD8 store 0x10D8.
    return write(address, static_cast<std::uint16_t>(high << 8 | low));
}

int CCamMT9J003::GetFrameInfo(FrameInfo* out) {
    return reportFrameInfo(out, [&](FrameInfo& info) {
        info.badFrames = m_totalFailures;
        info.consecutiveBadFrames = m_consecutiveFailures;
        info.frequencyStep = m_dividerIndex;
    });
}

int CCamMT9J003::GetPreferredVideoMode(int kind, int* videoMode) {
    return pickPreferredVideoMode(kind, videoMode, {28, 24, 25});
}

int CCamMT9J003::ExecuteCommand(int code, void* data) {
    return answerNoJpegMode(code, data);
}

// ---- Observations ----

namespace {
template <typename T, typename F>
T observe(std::recursive_mutex* mutex, F read) {
    // Lets the getters work on a driver that has not been initialized and so has no mutex yet.
    if (mutex == nullptr)
        return read();
    std::lock_guard lock(*mutex);
    return read();
}
}  // namespace

std::uint16_t CCamMT9J003::sensorId() const {
    return observe<std::uint16_t>(m_deviceMutex, [this] { return m_sensorId; });
}
int CCamMT9J003::interfaceKind() const {
    return observe<int>(m_deviceMutex, [this] { return m_interfaceKind; });
}
int CCamMT9J003::pixelClock() const {
    return observe<int>(m_deviceMutex, [this] { return m_pixelClock; });
}
int CCamMT9J003::dividerIndex() const {
    return observe<int>(m_deviceMutex, [this] { return m_dividerIndex; });
}
double CCamMT9J003::exposeCoefficient() const {
    return observe<double>(m_deviceMutex, [this] { return m_exposeCoefficient; });
}
std::uint32_t CCamMT9J003::exposure() const {
    return observe<std::uint32_t>(m_deviceMutex, [this] { return m_exposure; });
}
bool CCamMT9J003::reapply() const {
    return observe<bool>(m_deviceMutex, [this] { return m_mode.reapplyPending(); });
}
void CCamMT9J003::setReapply(bool reapply) {
    // Borrows observe for its locking although it changes state; the 0 is there because observe
    // has to return something.
    observe<int>(m_deviceMutex, [this, reapply] {
        if (reapply)
            m_mode.requestReapply();
        else
            m_mode.reapplyDone();
        return 0;
    });
}

}  // namespace ci
