// The MT9F002 driver: bring-up, video modes, exposure and gains, and the frame grab.
#include "chips/CCamMT9F002.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// All bits are set, so ORing later register results into it, as SetVideoMode does with the release
// of the hold, still gives -1.
constexpr int kUnknownMode = -1;

constexpr std::uint8_t kMt9f002Fx3BridgeModeKind1 = 4;
constexpr int kGpioPort = 3;
constexpr int kGiveUpFailures = 6;
constexpr unsigned kScratchSlack = 2192;  // the bridge may send a little beyond the frame
constexpr std::uint32_t kMaxRows = 0xFFFF;

// Returns a pointer into the constant mode table, or null for a number it does not list.
// SetVideoMode uses that null to leave the geometry registers alone.
const mt9f002::VideoMode* findMt9f002Mode(int mode) {
    for (const mt9f002::VideoMode& m : mt9f002::kVideoModes) {
        if (m.mode == mode)
            return &m;
    }
    return nullptr;
}

}  // namespace

// Answers from the record that WriteReg16 keeps, without bus traffic: a register's last successful
// write, not a fresh reading of the sensor.
std::uint16_t CCamMT9F002::shadow(int address) const {
    return m_shadow[address];
}

void CCamMT9F002::lastGains(int out[4]) const {
    for (int i = 0; i < 4; ++i)
        out[i] = m_lastGains[i];
}

int CCamMT9F002::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    ReaderInterfaces interfaces;
    // Nothing in the object has changed yet, so a failure here leaves it as it was.
    const int found = gatherReaderInterfaces(reader, true, &interfaces);
    if (found != 0)
        return found;
    // The lock is taken through the gathered interfaces because the object has not adopted the
    // reader's mutex yet. It stays held to the end, and the calls below lock the same recursive
    // mutex again.
    std::lock_guard lock(*interfaces.mutex);
    adoptReaderInterfaces(reader, interfaces);
    m_port = interfaces.port;
    m_firmware = interfaces.firmware;
    logLine("CCamMT9F002::Initialize: START, parameters ok");

    m_deviceType = params != nullptr ? params->deviceType : 0;
    m_shadow.clear();
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    // Back to the first line-timing pair, so the grab may step down once more. The failure counts
    // and the expose coefficient are not reset here.
    FreqDiv = 0;
    // The sensor is reset below: whatever mode it had is gone, so the next mode programs it.
    m_mode.forget();

    // These start at zero because the GetInfo results are not checked: a query that fills nothing
    // in leads to the old-driver sensor address and to interface kind 2 on FX3 or 4 elsewhere.
    std::uint16_t driverVersion[3] = {};
    std::uint8_t alternate = 0;
    std::uint8_t bridgeMode = 0;
    m_usb->GetInfo(1, driverVersion);
    // Either number is enough on its own: 1.5 and 2.0 both select kSensorId, while 1.4 selects
    // kOldDriverSensorId. This must be settled before the first register access, which uses it as
    // the I2C address.
    m_sensorId = driverVersion[0] > 1 || driverVersion[1] > 4 ? mt9f002::kSensorId
                                                              : mt9f002::kOldDriverSensorId;
    m_usb->GetInfo(5, &alternate);
    const bool fx3 = m_usb->IsFX3();
    m_usb->GetInfo(6, &bridgeMode);
    // SensorReset picks the clock by this value, so it has to be known before the reset. Kind 1
    // gets the fast clock, and kind 3 is what the calibration sees as the alternate interface.
    m_interfaceKind =
        fx3 ? (bridgeMode == kMt9f002Fx3BridgeModeKind1 ? 1 : 2) : (alternate != 0 ? 3 : 4);

    // Each step runs only if the one before it returned 0, and the first failing code is the
    // result.
    int r = LoadCalibrationTable();
    if (r == 0)
        r = SensorReset();
    if (r == 0)
        r = cycleFifo();
    return r;
}

// The chip id is read from the sensor itself and becomes 0 when the read fails. The second id is
// optional and is set to 0.
int CCamMT9F002::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    // Unlike most methods here, this one can be called before Initialize has supplied the mutex
    // and the I2C access.
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint16_t value = 0;
    const int r = ReadReg16(mt9f002::kChipVersion, &value);
    *chipId = r == 0 ? value : 0;
    if (secondId != nullptr)
        *secondId = 0;
    return r;
}

// Sends the high byte first: 0xD880 goes out as 0xD8, 0x80. An eight-bit write sends the low byte
// alone. The shadow changes only after a successful write, so it never records a value the bus
// refused.
int CCamMT9F002::WriteReg16(int address, const std::uint16_t* value, bool eightBit) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(*value >> 8),
                                   static_cast<std::uint8_t>(*value)};
    std::lock_guard lock(*m_deviceMutex);
    const int r = eightBit ? m_i2c->WriteReg(m_sensorId, address, bytes + 1, 1)
                           : m_i2c->WriteReg(m_sensorId, address, bytes, 2);
    if (r == 0)
        m_shadow.store(address, *value);
    return r;
}

// Goes to the sensor, not to the shadow. On failure the caller's value is left untouched, so
// callers initialise it first.
int CCamMT9F002::ReadReg16(int address, std::uint16_t* value) {
    std::uint8_t bytes[2] = {};
    std::lock_guard lock(*m_deviceMutex);
    const int r = m_i2c->ReadReg(m_sensorId, address, bytes, 2);
    if (r == 0)
        *value = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return r;
}

int CCamMT9F002::write(int address, std::uint16_t value, bool eightBit) {
    return WriteReg16(address, &value, eightBit);
}

// Clears first and sets second, so a bit in both masks ends up set. With 0x0090 in the register,
// clear 0x0010 and set 0 give 0x0080. The two results are ORed, so a nonzero return says that a
// step failed but may not be a single known code.
int CCamMT9F002::readModifyWrite(int address, std::uint16_t clear, std::uint16_t set) {
    std::uint16_t value = 0;
    int r = ReadReg16(address, &value);
    value = static_cast<std::uint16_t>((value & ~clear) | set);
    r |= write(address, value);
    return r;
}

// Registers written between hold(true) and hold(false) take effect together. The hold is a plain
// on/off register and does not nest: an inner hold(false) also ends an outer hold.
int CCamMT9F002::hold(bool on) {
    return write(mt9f002::kGroupedHold, on ? 1 : 0, true);
}

void CCamMT9F002::SetExposure(std::uint32_t exposure) {
    std::lock_guard lock(*m_deviceMutex);
    const std::uint32_t lineLength = shadow(mt9f002::kLineLength);
    // Before the first mode there is no line to count the exposure in.
    if (lineLength == 0)
        return;
    // The exposure asked for is kept whole for a mode that takes it; the one running gets what
    // its frames come with.
    const auto longest = static_cast<std::uint32_t>(std::max(1, longestExposure(-1)));
    // MHz times 100 us units times 100 gives pixel clocks. At 48 MHz an exposure of 860 is
    // 4,128,000 clocks; less a fine time of 1316 and divided by a line of, say, 4000 clocks, that
    // is 1031 rows. The product is 64 bits wide because long exposures would overflow 32.
    const std::uint64_t clocks = std::uint64_t{m_pixelClock} * std::min(exposure, longest) * 100;
    const std::uint64_t fine = shadow(mt9f002::kFineIntegration);
    // The comparison keeps the unsigned subtraction from wrapping: an exposure shorter than the
    // fine part gives 0 rows.
    const std::uint64_t rows = clocks > fine ? (clocks - fine) / lineLength : 0;
    hold(true);
    write(mt9f002::kCoarseIntegration,
          static_cast<std::uint16_t>(std::min<std::uint64_t>(rows, kMaxRows)));
    hold(false);
    m_exposure = exposure;
}

// The register takes the low seven bits of each gain on top of a fixed base, so 0x85 is written as
// 0x05. The gains are remembered as given, before masking and whatever the writes return, for
// stepFreqDiv to put back after a reset.
int CCamMT9F002::SetGains(int blue, int red, int greenBlue, int greenRed) {
    std::lock_guard lock(*m_deviceMutex);
    const auto code = [](int gain) {
        return static_cast<std::uint16_t>(mt9f002::kColourGainBase | (gain & 0x7F));
    };
    int r = hold(true);
    r |= write(mt9f002::kRedGain, code(red));
    r |= write(mt9f002::kBlueGain, code(blue));
    r |= write(mt9f002::kGreenBlueGain, code(greenBlue));
    r |= write(mt9f002::kGreenRedGain, code(greenRed));
    r |= hold(false);
    m_lastGains[0] = static_cast<std::uint16_t>(blue);
    m_lastGains[1] = static_cast<std::uint16_t>(red);
    m_lastGains[2] = static_cast<std::uint16_t>(greenBlue);
    m_lastGains[3] = static_cast<std::uint16_t>(greenRed);
    return r;
}

int CCamMT9F002::LoadSensorCorrectionFun() {
    int r = write(mt9f002::kResetRegister, 0x0010);
    Sleep(100);
    r |= write(mt9f002::kResetRegister, 0x0010);
    // Registers are two bytes wide, so coefficient i sits 2 * i above its bank's base. Coefficient
    // 3 of bank 1 goes to 0x3600 + kLensBankStride + 6 and comes from table index kLensBankSize +
    // 3.
    for (int bank = 0; bank < mt9f002::kLensBanks; ++bank) {
        for (int i = 0; i < mt9f002::kLensBankSize; ++i)
            r |= write(0x3600 + bank * mt9f002::kLensBankStride + 2 * i,
                       mt9f002::kLensCoefficients[bank * mt9f002::kLensBankSize + i]);
    }
    r |= write(mt9f002::kLensShadingCentreX, 0x0920);
    r |= write(mt9f002::kLensShadingCentreY, 0x0820);
    for (int reg = 0x37C0; reg <= 0x37C6; reg += 2)
        r |= write(reg, 0);
    // The correction is enabled only after its coefficients and centre are in place.
    r |= write(mt9f002::kLensShadingEnable, 0x8000);
    r |= write(mt9f002::kResetRegister, 0x0010);
    Sleep(100);
    logLine("CCamMT9F002::LoadSensor Correction Fun: END, nRes = %x", r);
    return r;
}

int CCamMT9F002::SensorLoadPowerContext() {
    int r = write(mt9f002::kPowerContext, 0xE525);
    r |= write(mt9f002::kDataAddress, 0);
    // Every word goes to the same port after one address write, so the order of the table decides
    // where each word lands.
    for (const std::uint16_t word : mt9f002::kPowerContextWords)
        r |= write(mt9f002::kDataPort, word);
    r |= write(0x3176, 0x8000);
    r |= write(mt9f002::kPowerContext, 0xE525);
    logLine("CCamMT9F002::SensorLoadPowerContext: END, nRes = %x", r);
    return r;
}

// Bit 0x0010 stays set while 0x31AE and the serial format change, and is cleared after them. A
// reset register reading 0x0010 goes through 0x0090 and 0x1090 to 0x1080.
int CCamMT9F002::SensorLoadParralelSetup() {
    int r = readModifyWrite(mt9f002::kResetRegister, 0, 0x0090);
    r |= write(0x31AE, 0x0301);
    r |= readModifyWrite(mt9f002::kResetRegister, 0, 0x1000);
    r |= readModifyWrite(mt9f002::kSerialFormat, 0x0100, 0);
    r |= readModifyWrite(mt9f002::kResetRegister, 0x0010, 0);
    r |= readModifyWrite(mt9f002::kResetRegister, 0, 0x0080);
    r |= write(mt9f002::kDataControl, 0xD880);
    logLine("CCamMT9F002::SensorLoadParralelSetup: END, nRes = %x", r);
    return r;
}

// Leaves the sensor configured but not streaming and without a video mode. It does not touch
// m_mode, so a caller has to see to it that the mode is programmed again: Initialize forgets it
// and stepFreqDiv reprograms it.
int CCamMT9F002::SensorReset() {
    std::lock_guard lock(*m_deviceMutex);
    write(mt9f002::kSoftwareReset, 1, true);
    // Told here, ahead of the set-up writes, so that their values are recorded on top of the reset
    // state.
    m_shadow.sensorReset();
    Sleep(50);  // the sensor comes out of its reset
    LoadSensorCorrectionFun();
    SensorLoadPowerContext();
    write(mt9f002::kDataPedestal, 0x000F);
    SensorLoadParralelSetup();
    write(mt9f002::kSerialFormat, 0x0805);
    write(mt9f002::kResetRegister, mt9f002::kStreamingOff);
    Sleep(100);
    write(mt9f002::kScalingMode, 0);
    write(mt9f002::kVtPixelClockDivider, 8);
    write(mt9f002::kVtSystemClockDivider, 1);

    int r = 0;
    // The clock line, the PLL pre-divider and m_pixelClock must change together. Half the divider
    // goes with twice the clock, and SetExposure turns time into rows by m_pixelClock, so a
    // mismatch would scale every exposure.
    if (m_interfaceKind == 1) {
        r = m_port->Write(kGpioPort, mt9f002::kFastClockLine, mt9f002::kFastClockLine);
        r |= write(mt9f002::kPllPreDivider, 4);
        m_pixelClock = 96;
    } else {
        r = m_port->Write(kGpioPort, 0, mt9f002::kFastClockLine);
        r |= write(mt9f002::kPllPreDivider, 8);
        m_pixelClock = 48;
    }
    r |= write(mt9f002::kPllMultiplier, 0x0080);
    r |= write(mt9f002::kOpPixelClockDivider, 8);
    r |= write(mt9f002::kOpSystemClockDivider, 1);
    r |= write(mt9f002::kDataFormat, 0x0C0C);
    r |= hold(true);
    r |= write(mt9f002::kModeSelect, 0, true);
    r |= write(0x3176, 0x4000);
    r |= write(0x3016, 0x0111);

    r |= readModifyWrite(0x3178, 0x0030, 0);
    r |= readModifyWrite(0x3178, 0x00C0, 0);
    r |= readModifyWrite(0x3178, 0x0600, 0);
    r |= readModifyWrite(0x3178, 0x0800, 0);
    r |= readModifyWrite(0x3EE8, 0x0010, 0);
    r |= readModifyWrite(0x30D4, 0, 0x6000);
    r |= write(0x30EE, 0x0020);
    r |= write(0x3018, 0);
    // 1316 pixel clocks. SetExposure and longestExposure read this back from the shadow as the
    // part of the exposure that is not counted in rows.
    r |= write(mt9f002::kFineIntegration, 0x0524);
    r |= readModifyWrite(0x3EE4, 0, 0x00C0);
    // Bit 0x0002 stays cleared, after a settling wait, while the registers below are changed, and
    // is set again at the end of the block.
    r |= readModifyWrite(mt9f002::kResetRegister, 0x0002, 0);
    Sleep(150);
    r |= write(mt9f002::kDataAddress, 0x8001);
    r |= readModifyWrite(0x317C, 0x2000, 0);
    r |= readModifyWrite(0x3EE8, 0x0001, 0);
    r |= readModifyWrite(0x3EEA, 0x0010, 0);
    r |= readModifyWrite(0x3EEA, 0x0020, 0);
    r |= readModifyWrite(0x3EEA, 0x0040, 0);
    r |= readModifyWrite(0x3EE8, 0x0C00, 0);
    r |= readModifyWrite(0x3EE8, 0x0300, 0);
    r |= readModifyWrite(mt9f002::kResetRegister, 0, 0x0002);

    r |= hold(false);
    r |= write(mt9f002::kResetRegister, mt9f002::kStreamingOff);
    // Streams for 100 ms and stops again. From here on GetRawFrameInternal switches streaming on
    // for each frame.
    r |= write(mt9f002::kResetRegister, mt9f002::kStreamingOn);
    Sleep(100);
    r |= write(mt9f002::kResetRegister, mt9f002::kStreamingOff);
    r |= write(mt9f002::kCoarseIntegration, 0x0510);
    logLine("CCamMT9F002::SensorReset: END, nRes = %x", r);
    return r;
}

int CCamMT9F002::SetVideoMode(int videoMode) {
    if (m_mode.unchanged(videoMode))
        return 0;
    std::lock_guard lock(*m_deviceMutex);
    int r = hold(true);
    const mt9f002::VideoMode* mode = findMt9f002Mode(videoMode);
    if (mode != nullptr) {
        // Index into the mode's two line timings: 0 is the normal one, 1 the one stepFreqDiv falls
        // back to.
        const int pair = FreqDiv != 0 ? 1 : 0;
        r |= write(mt9f002::kXStart, mode->xStart);
        r |= write(mt9f002::kXEnd, mode->xEnd);
        r |= write(mt9f002::kYStart, mode->yStart);
        r |= write(mt9f002::kYEnd, mode->yEnd);
        r |= write(mt9f002::kReadMode, mode->readMode);
        r |= write(mt9f002::kScalingMode, mode->scalingMode);
        r |= write(mt9f002::kScaleFactor, mode->scaleFactor);
        r |= write(mt9f002::kOutputWidth, mode->width);
        r |= write(mt9f002::kOutputHeight, mode->height);
        r |= write(mt9f002::kRowSpeed, 0x0094);
        r |= write(mt9f002::kLineLength, mode->lineLength[pair]);
        r |= write(mt9f002::kFrameLength, mode->frameLength[pair]);
        // The fine integration limits are written while bit 0x0008 is cleared, and the bit is set
        // again after them; keep both writes between the two steps.
        r |= readModifyWrite(mt9f002::kResetRegister, 0x0008, 0);
        r |= write(mt9f002::kFineIntegrationMin, 0x02B0);
        r |= write(mt9f002::kFineIntegrationMax, 0x0212);
        r |= readModifyWrite(mt9f002::kResetRegister, 0, 0x0008);
    } else {
        r = kUnknownMode;
    }
    // Released before SetExposure runs, which opens and closes a hold of its own and needs the new
    // line length in the shadow.
    r |= hold(false);
    if (mode != nullptr) {
        m_mode.programmed(videoMode);
        // The integration register counts lines, and the lines changed: the exposure asked for
        // is programmed again, within this mode's bound.
        SetExposure(m_exposure);
    } else {
        m_mode.reapplyDone();
    }
    return r;
}

int CCamMT9F002::GetVideoMode() {
    std::lock_guard lock(*m_deviceMutex);
    return m_mode.current();
}

int CCamMT9F002::GetRawFrameInternal(void* buffer, unsigned byteCount) {
    std::lock_guard lock(*m_deviceMutex);
    if (m_scratch.size() < static_cast<std::size_t>(byteCount) + kScratchSlack)
        m_scratch.resize(static_cast<std::size_t>(byteCount) + kScratchSlack);
    std::uint8_t* const scratch = m_scratch.data();
    devices::access::QueuedFrameRead frameRead(*m_usb);
    // The read is queued before the bridge and the sensor are started, so the first bytes of the
    // frame find a transfer waiting for them.
    frameRead.start(scratch, byteCount, false);
    const std::uint8_t startGpif[] = {0x1F};
    m_usb->Command(startGpif, 1, nullptr, 0);
    write(mt9f002::kResetRegister, mt9f002::kStreamingOn);
    std::int32_t got = 0;
    const int r = frameRead.collect(m_readTimeout, &got);
    write(mt9f002::kResetRegister, mt9f002::kStreamingOff);
    // What a short frame did not bring reads as nothing, not as the frame before it.
    const unsigned whole = got < 0 ? 0u : std::min(static_cast<unsigned>(got), byteCount);
    // With 1000 bytes asked for and 600 received, bytes 600 to 999 become zero. A negative count
    // clears the whole frame, and a count above the request is capped.
    std::memset(scratch + whole, 0, byteCount - whole);
    // The caller's buffer is filled on a bad frame too, with whatever arrived followed by zeros.
    std::memcpy(buffer, scratch, byteCount);
    if (static_cast<unsigned>(got) == byteCount && r != kPartTimeout)
        return r;

    m_consecutiveFailures++;
    m_totalFailures++;
    // The FIFO is restarted before the next attempt, and a driver failure in doing so takes
    // precedence over the frame's own code.
    if (restartFifoAfterBadFrame(50) == kDriverFailure)
        return kDriverFailure;
    // A transfer that ended early is a bad frame even when the transport reported success;
    // device and driver failures keep their own codes, which end the grab.
    return r == 0 || r == kPartTimeout ? kBadFrame : r;
}

// The slower line timing: a fresh sensor, its second line-length pair, and what it had.
int CCamMT9F002::stepFreqDiv() {
    SensorReset();
    Sleep(100);
    // Set before the mode is reprogrammed, because SetVideoMode picks the line timing by it. It
    // stays 1 if that fails, so the step is not tried again until Initialize clears it.
    FreqDiv = 1;
    const int r = m_mode.reprogram([this](int mode) { return SetVideoMode(mode); });
    if (r != 0)
        return r;
    SetGains(m_lastGains[0], m_lastGains[1], m_lastGains[2], m_lastGains[3]);
    SetExposure(m_exposure);
    // The slower timing gets a full run of attempts of its own.
    m_consecutiveFailures = 0;
    logLine("CCamMT9F002::GetRawFrame: m_nFreqDivider = 1;");
    return 0;
}

int CCamMT9F002::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamMT9F002::GetRawFrame: Current FreqDiv = %d", static_cast<int>(FreqDiv));
    for (;;) {
        const int r = GetRawFrameInternal(buffer, byteCount);
        if (r == 0) {
            m_consecutiveFailures = 0;
            return 0;
        }
        if (r == kDeviceError) {
            logLine("CCamMT9F002::GetRawFrame: Device ERROR, maybe it is disconnected ");
            return kDeviceError;
        }
        if (r == kDriverFailure) {
            logLine(
                "CCamMT9F002::GetRawFrame: Driver returns error during calling "
                "DeviceIoControl function");
            return kDriverFailure;
        }
        // From a fresh object, the first bad frame raises the coefficient from 1.4 to 1.9 and
        // clears the count. Two more in a row bring the slower line timing, which clears it again,
        // and six more end the grab. A good frame at any point returns at once.
        if (m_consecutiveFailures >= 1 && m_exposeCoefficient < 1.5) {
            m_exposeCoefficient += 0.5;
            m_consecutiveFailures = 0;
            logLine("CCamMT9F002::GetRawFrame: increase expose coefficient");
        } else if (m_consecutiveFailures >= 2 && FreqDiv == 0) {
            const int stepped = stepFreqDiv();
            if (stepped != 0)
                return stepped;
        }
        // The count is not cleared on giving up, so if the next call also starts with a bad frame,
        // it gives up after that one.
        if (m_consecutiveFailures >= kGiveUpFailures) {
            Sleep(20);
            std::memset(buffer, 0, byteCount);
            logLine("CCamMT9F002::GetRawFrame: Can't get frame");
            return kBadFrame;
        }
    }
}

// Both bytes are left untouched when the read fails.
int CCamMT9F002::ReadReg(int address, std::uint8_t* high, std::uint8_t* low) {
    if (high == nullptr || low == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    std::uint16_t value = 0;
    const int r = ReadReg16(address, &value);
    if (r == 0) {
        *high = static_cast<std::uint8_t>(value >> 8);
        *low = static_cast<std::uint8_t>(value);
    }
    return r;
}

// Joins the bytes high first, so 0x12 and 0x34 write 0x1234, always as a sixteen-bit register, and
// the shadow follows.
int CCamMT9F002::WriteReg(int address, std::uint8_t high, std::uint8_t low) {
    std::lock_guard lock(*m_deviceMutex);
    return write(address, static_cast<std::uint16_t>(high << 8 | low));
}

int CCamMT9F002::GetFrameInfo(FrameInfo* out) {
    if (out == nullptr)
        return kBadArgument;
    // These are separate atomic reads without the mutex: a caller need not wait for a grab in
    // progress, but the three values may come from different moments.
    out->badFrames = m_totalFailures;
    out->consecutiveBadFrames = m_consecutiveFailures;
    out->frequencyStep = FreqDiv;
    return 0;
}

// Reports success and leaves the caller's mode as it was.
int CCamMT9F002::GetPreferredVideoMode(int, int*) {
    return 0;
}

// Answers one query, for which data must point to a 32-bit integer; it receives 0. Any other code,
// or a null pointer, is a bad argument.
int CCamMT9F002::ExecuteCommand(int code, void* data) {
    if (code != VEC_GET_JPEG_MODE || data == nullptr)
        return kBadArgument;
    *static_cast<std::int32_t*>(data) = 0;
    return 0;
}

}  // namespace ci
