// The AR1335 sensor driver behind the image co-processor.
#include "chips/CCamAR1335.h"

#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "ComponentCommon.h"
#include "access/IMemory.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "chips/LSCCommands.h"
#include "chips/MipiRules.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// Returned by a transfer, this code ends GetRawFrame at once, without the retries and extra passes
// that a bad frame gets.
constexpr int kFirmwareResponse = -12;
constexpr int kBusConfigurationIndex = 2;
// Bound for retries within one request: failedTransfer counts the bad transfers, the first five
// counted ones are repeated and the sixth makes transferPass answer kBadFrame.
constexpr int kGiveUpAfter = 6;
constexpr int kExtraPasses = 3;
// Bounds one frame wait and also feeds exposureCeiling, so changing it moves the longest exposure
// offered as well.
constexpr std::uint32_t kFrameTimeoutMs = 3000;
constexpr std::uint32_t kImageFirstPart = 0xC0;
// Indexed like m_images: entry 0 belongs to the small image and entry 1 to the large one, so an
// image and its check value must be replaced together.
constexpr std::uint16_t kImageCheck[2] = {0xC391, 0x7E49};
constexpr std::uint16_t kNewFirmwareBusId = 0x4236;

// Holds the image width in JPEG mode and 0 otherwise, which is why switching JPEG on or off has to
// run SetVideoMode again.
constexpr std::uint16_t kRegJpegWidth = 0x2032;
constexpr std::uint16_t kRegExposure = 0x500C;
constexpr std::uint16_t kRegSensorFramePeriod = 0x00E0;
constexpr std::uint16_t kRegFramePeriod = 0x60E8;
constexpr std::uint16_t kRegGlobalGain = 0x305E;

// One row of the mode table. The width serves three places in SetVideoMode: the MIPI set-up, the
// co-processor's output size and, in JPEG mode, the JPEG width register.
struct Ar1335Mode {
    int mode;
    int width;
    int height;
    int outputSelect;  // -1: left as it is
};
constexpr Ar1335Mode kModes[] = {
    {CCamAR1335::kModeFull, 4200, 3120, 0},
    {CCamAR1335::kModeLarge, 3360, 2496, 0},
    {CCamAR1335::kModeHalf, 2100, 1560, 2},
    {CCamAR1335::kModeHd, 1920, 1080, -1},
};

// Answers null for a mode outside the table; SetVideoMode relies on this to refuse the mode before
// it touches the hardware.
const Ar1335Mode* findAr1335Mode(int mode) {
    for (const Ar1335Mode& m : kModes) {
        if (m.mode == mode)
            return &m;
    }
    return nullptr;
}

// Values for three co-processor registers, each field named after its register address.
// SetICPsettings writes them in this order and works out 0x52CA separately.
struct LightPreset {
    std::uint16_t r7006, r700A, r52CC;
};
// Maps a light number to its register values. Numbers without a case are not refused but get the
// default set, whose first two values equal what SensorReset writes to 0x7006 and 0x700A.
LightPreset presetFor(int light) {
    switch (light) {
        case 10:
            return {0x0000, 0x1000, 0x0900};
        case 2:
        case 27:
            return {0x0000, 0x1000, 0x0000};
        case 8:
        case 9:
        case 25:
        case 26:
            return {0x0000, 0x1000, 0x2000};
        case 3:
        case 30:
            return {0x1000, 0x1E00, 0x4000};
        case 23:
        case 24:
            return {0x0800, 0x1000, 0x4000};
        default:
            return {0x0800, 0x1000, 0x2000};
    }
}

}  // namespace

// Finds the end of the JPEG stream that starts at byte 4 and writes its length into the first four
// bytes, so the buffer must hold at least four. `transferred` counts that length word too. The
// search stops at the first end marker; without one the length is 0, which the caller takes as no
// frame.
JpegScan scanJpegTransfer(std::uint8_t* buffer, unsigned transferred) {
    JpegScan scan;
    bool start = false;
    std::uint32_t length = 0;
    // The bound i + 1 keeps the marker's second byte inside the transferred data.
    for (unsigned i = 4; i + 1 < transferred; ++i) {
        if (buffer[i] != 0xFF)
            continue;
        // FF DA opens the JPEG scan data and FF D9 ends the image. Seeing the first before the
        // second shows that the end marker closes real picture data.
        if (buffer[i + 1] == 0xDA) {
            start = true;
        } else if (buffer[i + 1] == 0xD9) {
            // The stream runs from byte 4 through the marker's second byte at i + 1, which makes i
            // + 2 - 4 bytes. A marker at i = 100 gives 98, the bytes 4 to 101.
            length = i - 2;
            scan.startBeforeEnd = start;
            break;
        }
    }
    std::memcpy(buffer, &length, sizeof length);
    scan.length = length;
    return scan;
}

CCamAR1335::CCamAR1335() {
    // The low seven bits are the analog gain in sixteenths, rising in ever finer steps: codes 0 to
    // 4 go from 0x2010 (1.0) to 0x2020 (2.0), codes 5 to 12 from 0x2022 (2.125) to 0x2030 (3.0),
    // and codes 13 to 27 from 0x2031 (3.0625) to 0x203F (3.9375). The three formulas join without
    // a step back, so a larger code means more gain.
    for (int i = 0; i < kGainCodes; ++i) {
        m_gainTable[i] = static_cast<std::uint16_t>(i < 5    ? 0x2010 + 4 * i
                                                    : i < 13 ? 0x2018 + 2 * i
                                                             : 0x2024 + i);
    }
}

// Takes over both images; SensorReset picks one by memory size. As Initialize runs SensorReset,
// the images have to be set before it to be used in that start.
void CCamAR1335::setFirmwareImages(std::vector<std::uint8_t> small,
                                   std::vector<std::uint8_t> large) {
    m_images[0] = std::move(small);
    m_images[1] = std::move(large);
}

// ---- Set-up ----

int CCamAR1335::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    // The interfaces are collected in locals and checked first, so a call refused for a missing
    // one leaves the members as they were.
    if (reader == nullptr)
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
    if (params != nullptr) {
        m_deviceType = params->deviceType;
        m_newFirmware = params->newFirmware;
        params_ = *params;
        // The bus address used for sensor register access through the co-processor; it depends on
        // the firmware generation and must be known before m_ap1302 is initialized.
        m_sensorId = m_newFirmware != 0 ? kNewFirmwareBusId : 0x36;
        m_ap1302.Initialize(i2c, m_sensorId, m_newFirmware);
    }

    std::lock_guard lock(*mutex);
    // From here on m_deviceMutex is set, which the other methods take as the sign that the device
    // can be used. A later failure in this method does not clear it again.
    m_reader = reader;
    m_usb = usb;
    m_deviceMutex = mutex;
    m_memory = memory;
    m_i2c = i2c;
    m_firmware = firmware;
    m_port = port;
    link_.bind(usb, mutex);
    counts_.started();
    logLine("CCamAR1335::Initialize: START, parameters ok");
    // Clears out anything an earlier Initialize left, before LoadCalibrationTable runs.
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    m_nFreqDivider = 0;

    std::uint16_t version[3] = {};
    std::uint8_t usb3 = 0, bridgeMode = 0;
    // The queries run in a chain: the first one that fails skips the rest and its code ends the
    // set-up.
    int res = m_usb->GetInfo(1, version);
    if (res == 0)
        res = m_usb->GetInfo(5, &usb3);
    if (res == 0)
        res = m_usb->GetInfo(6, &bridgeMode);
    if (res != 0)
        return res;
    res = LoadCalibrationTable();
    if (res != 0)
        return res;

    // The all-ones mask covers every port bit. Bit 4, the co-processor's reset line, is set in
    // both words, so the line is driven high here until SensorReset pulses it.
    std::uint32_t directions = 0x001000FD, value = 0x00100010;
    const int dir = RWDirPortFX3(&directions, 0, 0xFFFFFFFF);
    const int level = RWPortFX3(&value, 0, 0xFFFFFFFF);
    // Results are joined with OR here and in much of this class. Zero still means that all steps
    // succeeded, but two different failures can merge into a third number: -12 | -5 gives -1. Test
    // such a result for zero rather than for a particular code.
    if (dir != 0 || level != 0)
        return dir | level;

    res = SensorReset();
    if (res != 0)
        return res;
    // Ends set-up with a stopped, aborted and freshly started FIFO, so the first frame request
    // does not meet leftovers of the reset.
    return StopFifo() | AbortRead(0) | StartFifo();
}

// Pulses the reset line, boots the co-processor, writes its base settings and brings back the
// current video mode. Failures do not stop the sequence; they collect in the result. Initialize
// calls this with the mutex already held, which works because the mutex is recursive. The fixed
// waits alone add up to more than 700 ms, during which other callers block.
int CCamAR1335::SensorReset() {
    std::lock_guard lock(*m_deviceMutex);
    // GPIO 4 holds the co-processor in reset while low.
    std::uint32_t direction = 0x10, low = 0, high = 0x10;
    int res = RWDirPortFX3(&direction, 0, 0x10);
    res |= RWPortFX3(&low, 0, 0x10);
    // Keeps the line low for 100 ms before it is released.
    Sleep(100);
    res |= RWPortFX3(&high, 0, 0x10);

    int size = 0;
    m_memory->GetSize(&size);
    // A negative size counts as 0, and so does a size that GetSize leaves unset; both select the
    // small image.
    const int which = static_cast<std::uint32_t>(std::max(size, 0)) < kLargeMemory ? 0 : 1;
    const auto& image = m_images[which];
    // The descriptor only points into m_images, so the vector must stay unchanged until
    // CoProcessorInit returns.
    const AP1302FirmwareImage descriptor{image.empty() ? nullptr : image.data(),
                                         static_cast<std::uint32_t>(image.size()), kImageFirstPart,
                                         kImageCheck[which]};
    // Without the images the co-processor boots its built-in one, if not already running.
    res |= m_ap1302.CoProcessorInit(image.empty() ? nullptr : &descriptor);

    res |= StartFifo();
    Sleep(60);  // the bridge settles before the end-of-frame mode and again after it
    res |= EOFCommand(m_jpeg ? 1 : 0);
    Sleep(60);

    res |= m_ap1302.WriteReg5100();
    res |= m_ap1302.WriteReg5002();
    res |= m_ap1302.WriteReg100C(3);
    res |= WriteRegICP16(0x549A, 0xFC00);
    res |= m_ap1302.ClearReg2010Bit4();
    res |= m_ap1302.SetReg52CABits();
    res |= m_ap1302.ClearReg5440Bits();
    res |= WriteRegICP16(0x7006, 0x0800);
    res |= WriteRegICP16(0x700A, 0x1000);
    res |= WriteRegICP16(0x7010, 0x1800);

    Sleep(500);  // the co-processor applies the settings before the first mode
    // The reset wiped the co-processor's output settings while m_videoMode still names the mode.
    // Without this flag SetVideoMode would see an unchanged mode and return without writing
    // anything.
    m_reapply = true;
    res |= SetVideoMode(m_videoMode);
    logLine("CCamAR1335::SensorReset: END, res = %x", res);
    loadLensShading();
    return res;
}

// Runs the shared lens shading code with this class's log texts and with sensor writes routed
// through WriteRegSensor. The ci:: prefix is needed, since the plain name would find this member
// function instead of the template.
int CCamAR1335::LSCCommands(int command, std::uint8_t* data) {
    return ci::LSCCommands<Ar1335Texts>(
        m_memory, *m_deviceMutex, command, data,
        [this](std::uint16_t reg, std::uint16_t value) { return WriteRegSensor(reg, &value); });
}

void CCamAR1335::loadLensShading() {
    // Starts zeroed, so if command 1 fails without filling it, the check below ends the method.
    std::uint8_t status[kLensShadingStatusBytes] = {};
    LSCCommands(1, status);
    if (status[0] != 1)
        return;
    // Command 2 takes a switch byte: 0 before command 4 and 1 after it, so the correction is off
    // while command 4 does its work.
    std::uint8_t off = 0, on = 1;
    LSCCommands(2, &off);
    LSCCommands(4, nullptr);
    LSCCommands(2, &on);
}

// ---- Registers ----

int CCamAR1335::WriteRegSensor(std::uint16_t address, const std::uint16_t* value) {
    // The mutex pointer is null until Initialize has found its interfaces; the register methods
    // refuse to work before that.
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_ap1302.WriteRegSensor(m_sensorId, address, value);
    // The value is read again for the log line whatever the result, so the pointer must not be
    // null.
    logLine("CCamAR1335::WriteRegSensor: addr = 0x%04x, pBuf = 0x%04x, length = %u", address,
            *value, 1u);
    return res;
}

int CCamAR1335::ReadRegSensor(std::uint16_t address, std::uint16_t* value) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_ap1302.ReadRegSensor(m_sensorId, address, value);
    // Logs the caller's variable even after a failed read. Callers in this class set it to 0
    // first, so the line never prints an uninitialized value.
    logLine("CCamAR1335::ReadRegSensor: addr = 0x%04x, pBuf = 0x%04x, length = %u", address, *value,
            1u);
    return res;
}

int CCamAR1335::WriteRegICP16(std::uint16_t address, std::uint16_t value) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_ap1302.WriteRegICP(address, &value, 1);
    logLine("CCamAR1335::WriteRegICP: addr = 0x%04x, pBuf = 0x%04x, length = %u", address, value,
            1u);
    return res;
}

int CCamAR1335::ReadRegICP16(std::uint16_t address, std::uint16_t* value) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_ap1302.ReadRegICP(address, value);
    logLine("CCamAR1335::ReadRegICP: addr = 0x%04x, pBuf = 0x%04x, length = %u", address, *value,
            1u);
    return res;
}

// Writes a 32-bit co-processor register; the exposure and frame period registers go through here
// because their values outgrow 16 bits.
int CCamAR1335::WriteRegICP32(std::uint16_t address, std::uint32_t value) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_ap1302.WriteRegICP32(address, &value);
    logLine("CCamAR1335::WriteRegICP: addr = 0x%04x, pBuf = 0x%08x, length = %u", address, value,
            1u);
    return res;
}

int CCamAR1335::ReadRegICP32(std::uint16_t address, std::uint32_t* value) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_ap1302.ReadRegICP32(address, value);
    logLine("CCamAR1335::ReadRegICP: addr = 0x%04x, pBuf = 0x%08x, length = %u", address, *value,
            1u);
    return res;
}

// Byte-wise access for callers that want the halves apart: 0x2010 comes back as high 0x20 and low
// 0x10. Both bytes are stored even when the read fails, so the result has to be checked before
// they are used.
int CCamAR1335::ReadReg(int address, std::uint8_t* high, std::uint8_t* low) {
    if (high == nullptr || low == nullptr)
        return kBadArgument;
    std::uint16_t value = 0;
    const int res = ReadRegSensor(static_cast<std::uint16_t>(address), &value);
    *high = static_cast<std::uint8_t>(value >> 8);
    *low = static_cast<std::uint8_t>(value);
    return res;
}

int CCamAR1335::WriteReg(int address, std::uint8_t high, std::uint8_t low) {
    // The inverse of the split in ReadReg: high 0x20 and low 0x10 make 0x2010.
    const auto value = static_cast<std::uint16_t>((high << 8) | low);
    return WriteRegSensor(static_cast<std::uint16_t>(address), &value);
}

int CCamAR1335::ReadRegICP(int address, std::uint8_t* high, std::uint8_t* low) {
    if (high == nullptr || low == nullptr)
        return kBadArgument;
    std::uint16_t value = 0;
    const int res = ReadRegICP16(static_cast<std::uint16_t>(address), &value);
    *high = static_cast<std::uint8_t>(value >> 8);
    *low = static_cast<std::uint8_t>(value);
    return res;
}

int CCamAR1335::WriteRegICP(int address, std::uint8_t high, std::uint8_t low) {
    return WriteRegICP16(static_cast<std::uint16_t>(address),
                         static_cast<std::uint16_t>((high << 8) | low));
}

// ---- Video modes ----

int CCamAR1335::SetVideoMode(int mode) {
    // Repeating the current mode costs no traffic. Code that changes something the mode set-up
    // depends on, such as a reset or the JPEG switch, sets m_reapply to get past this check.
    if (mode == m_videoMode && !m_reapply)
        return 0;
    // An unknown mode is refused before any traffic and leaves the current one in place.
    const Ar1335Mode* table = findAr1335Mode(mode);
    if (table == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    link_.cxGPIFLoad();
    // The MIPI receiver is put to sleep while its configuration and the co-processor's output size
    // change, and is woken once both agree on the new width.
    link_.cxMIPISleep();
    GetBusConfiguration(kBusConfigurationIndex, &m_busConfig);
    link_.cxMIPIConfig(m_busConfig, table->width);
    int res = 0;
    if (table->outputSelect >= 0)
        res |= m_ap1302.SetOutputSelect(table->outputSelect);
    res |= m_ap1302.SetOutputSize(table->width, table->height);
    res |= WriteRegICP16(kRegJpegWidth, static_cast<std::uint16_t>(m_jpeg ? table->width : 0));
    link_.cxMIPIWakeUp();
    // The frame period is derived from the sensor's own period, which is read back from the
    // co-processor, so it is worked out again after the mode change.
    SetExposure(m_exposure);
    m_videoMode = mode;
    m_reapply = false;
    return res;
}

int CCamAR1335::GetVideoMode() {
    // Before Initialize there is no mutex to take, and the stored mode is returned without one.
    if (m_deviceMutex == nullptr)
        return m_videoMode;
    std::lock_guard lock(*m_deviceMutex);
    return m_videoMode;
}

// Ignores its first argument: the half-size mode is the answer for all values.
int CCamAR1335::GetPreferredVideoMode(int, int* mode) {
    if (mode == nullptr)
        return kBadArgument;
    *mode = kModeHalf;
    return 0;
}

// ---- Exposure, gain and presets ----

int CCamAR1335::SetExposure(int exposure) {
    // Takes the exposure in tenths of a millisecond, writes it and then sets the frame period to
    // fit. m_framePeriod keeps that period in milliseconds for the late-light check in
    // transferPass.
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // The factor 100 turns tenths of a millisecond into microseconds: 500 is 50 ms and is written
    // as 50000. A negative exposure is written as 0.
    int res = WriteRegICP32(kRegExposure, static_cast<std::uint32_t>(std::max(exposure, 0)) * 100u);
    m_exposure = exposure;
    std::uint32_t sensorPeriod = 0;
    res |= ReadRegICP32(kRegSensorFramePeriod, &sensorPeriod);
    const double exposureMs = exposure / 10.0;
    const double sensorMs = sensorPeriod / 1000.0;
    // An exposure longer than the sensor's period sets the pace plus 1 ms, otherwise the sensor's
    // period plus 5 ms does. With a sensor period of 33333 us, exposure 500 (50 ms) gives 51 and
    // exposure 100 (10 ms) gives 38; the cast drops the fraction.
    const unsigned period = exposureMs > sensorMs ? static_cast<unsigned>(exposureMs + 1.0)
                                                  : static_cast<unsigned>(sensorMs + 5.0);
    // The register counts 256000 per millisecond, so 51 ms becomes 13056000. The product fits 32
    // bits up to 16777 ms.
    res |= WriteRegICP32(kRegFramePeriod, period * 256000u);
    // After a failed access the real period is unknown, and 0 is kept instead of a guess.
    m_framePeriod = res == 0 ? period : 0;
    return res;
}

// The frame wait is fixed, while the co-processor stretches the frame period to the exposure and
// 1 ms more.
int CCamAR1335::exposureCeiling() {
    return std::min(0xFFFF, longestStretchedExposure(kFrameTimeoutMs, 1.0));
}

int CCamAR1335::largestGainCode() const {
    return kGainCodes - 1;
}

// Works out the total gain that a set of SetGain arguments stands for, without touching the
// device. An unknown gain code gives 0.
double CCamAR1335::settingsGain(std::uint16_t gainCode, std::uint16_t blue, std::uint16_t red,
                                std::uint16_t greenBlue, std::uint16_t greenRed) const {
    if (gainCode >= kGainCodes)
        return 0;
    // The analog gain in sixteenths, times the mean of the four digital colour gains (64: 1).
    const double analog = (m_gainTable[gainCode] & 0x7F) / 16.0;
    // Code 4 holds 0x2020, thus 32 / 16 = 2.0; with all four colours at 64 the result is 2.0, and
    // with all at 128 it is 4.0.
    return analog * (blue + red + greenBlue + greenRed) / 4.0 / 64.0;
}

int CCamAR1335::SetGain(std::uint16_t gain, std::uint16_t blue, std::uint16_t red,
                        std::uint16_t greenBlue, std::uint16_t greenRed) {
    // The table ends at code 27; a larger code would read past it.
    if (gain >= kGainCodes || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    int res = WriteRegSensor(kRegGlobalGain, &m_gainTable[gain]);
    const std::pair<std::uint16_t, std::uint16_t> colours[] = {
        {0x3056, greenRed}, {0x3058, blue}, {0x305A, red}, {0x305C, greenBlue}};
    for (const auto& [reg, value] : colours) {
        std::uint16_t old = 0;
        ReadRegSensor(reg, &old);
        // The colour gain sits above the low seven bits, which keep what the sensor had. A gain of
        // 64 over an old 0x2001 gives 0x2001 again. Values up to 511 fit; higher bits are cut off
        // by the 16-bit cast.
        const auto next = static_cast<std::uint16_t>((old & 0x7F) | (value << 7));
        res |= WriteRegSensor(reg, &next);
    }
    // Kept in the order of this method's parameters, which differs from the register order above.
    const std::uint16_t stored[5] = {gain, blue, red, greenBlue, greenRed};
    std::copy(std::begin(stored), std::end(stored), m_gains);
    return res;
}

int CCamAR1335::SetICPsettings(int light) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamAR1335::SetICPsettings: Light = %d", light);
    const LightPreset preset = presetFor(light);
    int res = WriteRegICP16(0x7006, preset.r7006);
    res |= WriteRegICP16(0x700A, preset.r700A);
    res |= WriteRegICP16(0x52CC, preset.r52CC);
    // Lights 3 and 30 share a preset and are also the only ones with a different value here, so a
    // change to their case in presetFor should be checked against this line.
    res |= WriteRegICP16(0x52CA, light == 3 || light == 30 ? 0x0402 : 0x0432);
    return res;
}

// ---- Commands ----

int CCamAR1335::setJpegMode(int value) {
    // Switches between JPEG and raw output. Bridge and co-processor have to change together: first
    // the FIFO and its end-of-frame mode, then the output format, then the video mode with its
    // width register. The caller holds the mutex, and the waits block other users for at least 100
    // ms.
    const bool on = value != 0;
    int r = StartFifo();
    Sleep(50);  // the bridge restarts before it takes the end-of-frame mode
    r |= EOFCommand(on ? 1 : 0);
    const int format = m_ap1302.SetFormatByte(on ? 0x01 : 0x8A);
    // m_jpeg decides how GetRawFrameInternal lays out the buffer, so it changes only once the
    // co-processor has taken the new format.
    if (format == 0)
        m_jpeg = on;
    r |= format;
    Sleep(50);
    if (r == 0) {
        // The JPEG width register follows the mode.
        m_reapply = true;
        r = SetVideoMode(m_videoMode);
    }
    m_ap1302.WriteReg100C(on ? 1 : 3);
    if (r != 0)
        logLine("CCamAR1335::ExecuteCommand: ERROR!");
    logLine("CCamAR1335::ExecuteCommand: VEC_SET_JPEG_MODE(%d)", value);
    return r;
}

int CCamAR1335::ExecuteCommand(int command, void* data) {
    // A number outside 1 to 14 is refused before the mutex is taken. One inside the range but
    // without a case below ends in the same kBadArgument.
    if (command < 1 || command > 14 || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // The commands handled below read or write through data, the JPEG and skip-frame ones as a
    // 32-bit integer, so null is refused for all of them.
    if (data == nullptr)
        return kBadArgument;
    switch (command) {
        case VEC_SET_LAST_LIGHT_TIME: {
            storeLightChange(data);
            logLine("CCamAR1335::ExecuteCommand: VEC_SET_LAST_LIGHT_TIME");
            return 0;
        }
        case VEC_SET_JPEG_MODE:
            return setJpegMode(*static_cast<const std::int32_t*>(data));
        case VEC_GET_JPEG_MODE:
            *static_cast<std::int32_t*>(data) = m_jpeg ? 1 : 0;
            logLine("CCamAR1335::ExecuteCommand: VEC_GET_JPEG_MODE");
            return 0;
        case VEC_SET_SKIP_FRAME_FLAG:
            // Any nonzero value requests the extra passes in GetRawFrame, and 0 withdraws a
            // request not yet served.
            m_skipNextFrame = *static_cast<const std::int32_t*>(data) != 0;
            logLine("CCamAR1335::ExecuteCommand: VEC_SET_SKIP_FRAME_FLAG");
            return 0;
        default:
            return kBadArgument;
    }
}

// ---- Frames ----

int CCamAR1335::failedTransfer(int waitResult) {
    // Stops at 255 instead of wrapping to 0, which would restart the retry bound in transferPass.
    if (m_nSimBadFrames < 0xFF)
        ++m_nSimBadFrames;
    ++m_totalBadFrames;
    // The FIFO is restarted after each bad transfer so the next one starts clean. If even that
    // fails in transport, this outweighs the original error and ends the request.
    if (restartFifo(true) == kTransportFailed)
        return kTransportFailed;
    // A short or unreadable transfer is a bad frame even when the wait itself succeeded.
    if (waitResult == kTimedOut || waitResult == kPipeError || waitResult == 0)
        return kBadFrame;
    return waitResult;
}

// In JPEG mode the caller's buffer holds byteCount bytes: the length word, then byteCount - 4
// bytes of stream, so nothing is written past byteCount.
int CCamAR1335::GetRawFrameInternal(void* buffer, unsigned byteCount) {
    std::lock_guard lock(*m_deviceMutex);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (m_jpeg && byteCount <= 4)
        return kBadArgument;
    // With byteCount 1000 in JPEG mode, 996 bytes of stream are requested and land at offset 4,
    // leaving the first four for the length that scanJpegTransfer writes.
    const unsigned transfer = m_jpeg ? byteCount - 4 : byteCount;
    devices::access::QueuedFrameRead frameRead(*m_usb);
    // The read is queued before the start command goes out, so a transfer is already waiting when
    // the bridge begins to send.
    frameRead.start(m_jpeg ? bytes + 4 : bytes, transfer, m_jpeg);
    const std::uint8_t startFrame[] = {0x1F};
    m_usb->Command(startFrame, sizeof startFrame, nullptr, 0);
    std::int32_t received = 0;
    const int r = frameRead.collect(kFrameTimeoutMs, &received);
    if (!m_jpeg) {
        // A raw frame has a known size and must arrive whole. A JPEG stream varies in length, so
        // below its markers are checked instead of the byte count.
        if (wholeTransfer(r, received, transfer))
            return r;
        return failedTransfer(r);
    }
    if (r == kTimedOut)
        return failedTransfer(r);
    logLine("CCamAR1335::GetRawFrameInternal: Check jpeg start");
    // Limits the count to what was requested, with a negative count taken as 0, so the scan stays
    // inside the buffer. The 64-bit comparison avoids mixing signed and unsigned values.
    const unsigned got = static_cast<unsigned>(std::clamp<std::int64_t>(received, 0, transfer));
    const JpegScan scan = scanJpegTransfer(bytes, got + 4);
    if (scan.length != 0 && scan.startBeforeEnd) {
        logLine("CCamAR1335::GetRawFrameInternal: Check jpeg end");
        return r;
    }
    logLine("CCamAR1335::GetRawFrameInternal: Can't Find start and end of frame");
    logLine("CCamAR1335::GetRawFrameInternal: Check jpeg end");
    // A stream without its markers is no frame, whatever the wait said.
    const int failed = failedTransfer(r);
    return failed == 0 ? kBadFrame : failed;
}

// One pass: transfers until a good frame (first pass, retried up to the bound) or one failure
// (extra pass). Sets the skip flag when the lights changed too late for the frame.
int CCamAR1335::transferPass(void* buffer, unsigned byteCount, bool checkLights, bool retry,
                             LateLightChecks& lightChecks) {
    for (;;) {
        // Applies a mode change that is still pending before the transfer, since a frame taken
        // earlier would have the old layout.
        if (m_reapply) {
            const int r = SetVideoMode(m_videoMode);
            if (r != 0)
                return r;
        }
        const int r = GetRawFrameInternal(buffer, byteCount);
        if (r == kTransportFailed) {
            logLine("CCamAR1335::GetRawFrame: nRes = RE_DriverReguest");
            // These two failures end the whole request, and the flag is dropped with it so that
            // the next request does not start with extra passes.
            m_skipNextFrame = false;
            return r;
        }
        if (r == kFirmwareResponse) {
            logLine("CCamAR1335::GetRawFrame: nRes = RE_FirmwareResponse");
            m_skipNextFrame = false;
            return r;
        }
        if (r == kBadArgument)
            return r;
        if (r != 0) {
            // Extra passes are not repeated here: GetRawFrame counts a failed one as used and
            // moves on to the next.
            if (!retry)
                return r;
            if (m_nSimBadFrames >= kGiveUpAfter)
                return kBadFrame;
            continue;
        }
        break;
    }
    // Reached only with a good frame. An already set flag makes the check needless, as the extra
    // passes will follow anyway.
    if (checkLights && !m_skipNextFrame &&
        lateLights(m_framePeriod * m_exposeCoefficient, lightChecks)) {
        m_skipNextFrame = true;
        logLine("CCamAR1335::GetRawFrame: Late lights, skip one more frame");
    }
    return 0;
}

// Delivers one frame, taking more when the light may have changed during exposure. Each pass
// overwrites the same buffer, so the caller gets the last one together with its result.
int CCamAR1335::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || m_deviceMutex == nullptr || m_usb == nullptr)
        return kBadArgument;
    int res = 0;
    int extra = 0;
    bool first = true;
    LateLightChecks lightChecks;
    for (;;) {
        // Taken anew for each pass, so other threads can reach the device between passes.
        std::lock_guard lock(*m_deviceMutex);
        logLine(
            "CCamAR1335::GetRawFrame: Current FreqDiv = %d, bExitDo = %d, m_nSimBadFrames = "
            "%d, frameCntr = %d",
            static_cast<int>(m_nFreqDivider), first ? 1 : 0, static_cast<int>(m_nSimBadFrames),
            extra);
        // The first pass and the last extra pass look at the lights, within the request's checks.
        const bool lastExtra = !first && extra == 1;
        res = transferPass(buffer, byteCount, first || lastExtra, first, lightChecks);
        if (res == kTransportFailed || res == kFirmwareResponse)
            break;
        if (!first)
            --extra;
        first = false;
        // When the first pass ends in a plain bad frame the flag stays set, and the next request
        // still takes its extra frames.
        if (res == 0 && m_skipNextFrame) {
            // The frame may carry the previous light: take three more.
            m_skipNextFrame = false;
            extra = kExtraPasses;
        }
        if (extra <= 0 || (res != 0 && extra == 0))
            break;
    }
    std::lock_guard lock(*m_deviceMutex);
    // The counter covers a single request; left standing, it would use up the next request's
    // retries.
    m_nSimBadFrames = 0;
    return res;
}

// ---- Calibration ----

int CCamAR1335::CalibrateV(int light, int videoMode, std::uint8_t) {
    // The last argument is ignored here and in RestoreSettings; the calibration object does the
    // work.
    return calibration_.CalibrateV(light, videoMode);
}

int CCamAR1335::RestoreSettings(int videoMode, int light, int level, std::uint8_t) {
    return calibration_.RestoreSettings(videoMode, light, level);
}

// Makes the next request discard its first good frame: three more transfers follow and the last of
// them is returned.
void CCamAR1335::skipNextFrame() {
    if (m_deviceMutex == nullptr)
        return;
    std::lock_guard lock(*m_deviceMutex);
    m_skipNextFrame = true;
}

bool CCamAR1335::jpegOn() {
    if (m_deviceMutex == nullptr)
        return m_jpeg;
    std::lock_guard lock(*m_deviceMutex);
    return m_jpeg;
}

int CCamAR1335::setJpegOn(bool on) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // Runs the same switch as VEC_SET_JPEG_MODE, including its waits and the renewed video mode.
    return setJpegMode(on ? 1 : 0);
}

int CCamAR1335::setOutputGain(double gain) {
    if (m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // Acts on the co-processor's output only; the sensor gains and the values SetGain stored in
    // m_gains stay as they are.
    return m_ap1302.SetFixedPointGain(gain);
}

}  // namespace ci
