// The OV5640 sensor driver: set-up, register access, video modes and frame delivery.
#include "chips/CCamOV5640_2.h"

#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#endif

#include "ComponentCommon.h"
#include "access/II2C.h"
#include "access/IMemory.h"
#include "access/IUsbDevice.h"
#include "access/QueuedFrameRead.h"
#include "access/RegistryValues.h"
#include "chips/MipiLinkCommands.h"
#include "ci/FrameWaitOwner.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

// The waiter's abort byte is written by another thread (the presence sensor's caller).
// Which chip's frame thread the calling thread is, and its generation.
thread_local const void* tFrameThreadOf = nullptr;
// Holds a value worth reading only on a thread where tFrameThreadOf names this chip;
// stopAskedLocked checks that first. FrameThread sets both before its loop, so a late thread from
// an earlier start compares its own generation with the stops and not that of its successor.
thread_local std::uint64_t tFrameGeneration = 0;

// The acquire load pairs with the atomic store of the thread that sets the byte, so whatever that
// thread wrote before raising the flag is visible here once the flag is seen.
bool abortSet(std::uint8_t* abort) {
    return __atomic_load_n(abort, __ATOMIC_ACQUIRE) != 0;
}

// One of the three codes transportGaveUp knows. A read that ends with it is handed on at once,
// without the bad-frame recovery and without a change of divider.
constexpr int kRequestFailed = -12;
// The frame thread left a read undone for a pause; never seen outside the thread.
constexpr int kGaveWay = -1000;
// Reads that fail in a way the recovery does not count end the direct path after this many.
constexpr int kUncountedFailuresAllowed = 6;
// Slept after each of the three steps in recoverAfterBadFrame, so one completed recovery takes at
// least 180 ms, all of it with the device lock held.
constexpr int kRecoveryPauseMs = 60;

// These two modes program the sensor's clock themselves and run the bridge with interface 1; the
// others share the clock of SetupDefaultPLLRAW and interface 0. SetVideoMode branches on this, and
// m_busWidth16 remembers which side the sensor is on.
bool isRawMode(int mode) {
    return mode == 26 || mode == 27;
}

// The result is a bit set in the form SetFlip takes: bit 0 flips vertically, bit 1 mirrors. Device
// type 53 gives 2, a mirrored picture that is not flipped; type 30 gives 1, flipped but not
// mirrored.
int flipModeFor(int deviceType) {
    switch (deviceType) {
        case 21:
        case 53:
        case 54:
            return 2;
        case 30:
        case 32:
        case 34:
        case 57:
        case 58:
        case 67:
        case 68:
            return 1;
        default:
            return 0;
    }
}

// Separates failures of the connection from bad frames. Both read paths stop on these codes:
// directFrame returns them, threadFrame passes on the one the thread left in m_lastReadResult, and
// the thread itself just waits before it tries again.
bool transportGaveUp(int r) {
    return r == kTransportFailed || r == kRequestFailed || r == kDisconnected;
}

}  // namespace

// The time stamps start at the present and not at zero, so the first waits and frame checks
// measure from construction instead of seeing an enormous elapsed time.
CCamOV5640_2::CCamOV5640_2() {
    const std::int64_t now = nowNs();
    for (int c = 0; c < 2; ++c) {
        m_paramTime[c] = now;
        m_lastLight[c].SetNow();
        // The defaults fill the shadow from the fourth slot before its end. Their order must
        // therefore match the tail of kShadowed, because shadow() finds a value by the register's
        // index in that list.
        std::copy(std::begin(ov5640::kIspDefaults), std::end(ov5640::kIspDefaults),
                  m_shadows[c] + (ov5640::kShadowCount - 4));
    }
    m_readStart = m_readEnd = now;
    m_lastBadFrame = now;
}

// Joins the frame thread before the members it uses go away; destroying a std::thread that is
// still joinable would end the process. The rule of Uninitialize holds here too: the destroying
// thread must not hold the device lock.
CCamOV5640_2::~CCamOV5640_2() {
    Uninitialize();
}

// ---- Set-up ----

int CCamOV5640_2::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    // All interfaces and the mutex are fetched and checked before the first member is bound, so a
    // reader that lacks one of them leaves the chip's earlier bindings as they were.
    IUsbDevice* usb = reader->GetUsbDevice();
    II2C* i2c = reader->GetI2C();
    IMemory* memory = reader->GetMemory();
    IPort* port = reader->GetPort();
    IFirmware* firmware = reader->GetFirmware();
    if (usb == nullptr || i2c == nullptr || memory == nullptr || port == nullptr ||
        firmware == nullptr)
        return kMissingInterface;
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;

    // Held for the whole rest of the set-up. The methods called below lock the same mutex again,
    // which works because it is recursive.
    std::lock_guard lock(*mutex);
    // The frame thread reads the transport and its lock before it takes that lock: a second
    // start on the same reader, with the thread still running, leaves them as they are.
    const auto bind = [](auto*& bound, auto* interface) {
        if (bound != interface)
            bound = interface;
    };
    bind(m_reader, reader);
    bind(m_usb, usb);
    bind(m_i2c, i2c);
    bind(m_memory, memory);
    bind(m_port, port);
    bind(m_firmware, firmware);
    bind(m_deviceMutex, mutex);
    counts_.started();
    params_ = *params;
    m_newFirmware = params->newFirmware;
    logLine("CCamOV5640_2::Initialize: START, parameters ok");
    m_deviceType = params->deviceType;
    // Cameras are numbered from 1 in the loops of this driver, while the per-camera arrays are
    // indexed from 0: camera c keeps its exposure in m_exposure[c - 1].
    m_cameraCount = m_deviceType == 30 ? 2 : 1;

    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    for (int c = 0; c < 2; ++c) {
        // Mode 0 makes the SetVideoMode(7) inside SensorReset take effect on a repeated start.
        // With the old mode still stored, a 7 would be taken as already set and skipped.
        m_videoMode[c] = 0;
        m_restored[c].videoMode = 0;
        m_focusPosition[c] = 0;
        m_firstTimingScale[c] = 1.0;
    }
    // A new start forgets the slowdown that bad frames forced on the previous one; the ladder
    // begins again at its fastest step.
    m_freqDivider = 0;
    SetFrameWaitAbort(nullptr, nullptr);

    std::uint32_t version[2] = {0, 0};
    m_usb->GetInfo(1, version);
    // Must come before SensorReset: the link byte decides the value of clock register 0x3035 in
    // SetupDefaultPLLRAW and in the raw modes.
    m_usb->GetInfo(6, &m_linkByte);

    // Both loads come before the reset, which finishes by restoring the settings of each camera.
    // If either fails, Initialize ends here and neither the reset nor the frame thread is started.
    int r = LoadCalibrationTable();
    if (r != 0)
        return r;
    r = LoadSettings();
    if (r != 0)
        return r;

    int lights = 0;
    m_reader->ReadDeviceParam(10, &lights);
    m_focusDifference[0] = m_focusDifference[1] = 0;
    // Either of bits 1 and 5 is enough. As lights starts at 0, a parameter read that leaves it
    // untouched keeps both focus differences at zero.
    if ((lights & 0x22) != 0)
        computeFocusDifferences();

    // The first step that fails skips the rest of the chain. Stop, abort and start of the FIFO run
    // in the same order as in recoverAfterBadFrame: what is left of an old transfer has to go
    // before the FIFO runs again.
    r = SensorReset();
    if (r == 0)
        r = StopFifo();
    if (r == 0)
        r = AbortRead(0);
    if (r == 0)
        r = StartFifo();
    if (r != 0)
        return r;

    ReadExtraTimeout(&m_extraTimeout);
    CalcAndSetExposeDelay();
    EOFCommand(0);

    // On a first start without the thread, m_threadRunning stays false, mayStreamLocked refuses to
    // stream, and GetRawFrame reads each frame directly in the caller's thread.
    if (params->onlyEnumerate == 0 && m_deviceType != 30)
        prepareThread();
    return 0;
}

// Sets the frame thread waiting at its pause point, starting it when there is none.
void CCamOV5640_2::prepareThread() {
    std::lock_guard life(m_lifeMutex);
    // A thread that survived an earlier start is reused and only sent back to its pause.
    // m_lifeMutex keeps a concurrent Uninitialize from moving m_thread away between this test and
    // the start below.
    const bool start = !m_thread.joinable();
    std::uint64_t generation = 0;
    {
        std::lock_guard pauseLock(m_pauseMutex);
        m_paused = true;
        m_atPausePoint = true;
        m_threadRunning = true;
        // The generation is drawn under m_pauseMutex, the lock under which stops are asked for and
        // checked. A stop is thus clearly before or after this start, and one meant for an older
        // thread does not end the new one.
        generation = start ? m_stops.starting() : 0;
    }
    m_streaming = false;
    if (start) {
        m_thread = std::thread([this, generation] { FrameThread(generation); });
#ifndef _WIN32
        // Time-critical where the system lets us; without the right it runs as it is.
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(m_thread.native_handle(), SCHED_FIFO, &param);
#endif
    }
    m_play = IsPlayAllowed();
    // Clears what an earlier thread left behind. With m_threadEnded still set, the first wait in
    // threadFrame would return kBadFrame at once, and an old m_newFrame would pass off a stale
    // buffer as new.
    std::lock_guard frameLock(m_frameMutex);
    m_newFrame = false;
    m_threadEnded = false;
}

bool CCamOV5640_2::threadRunning() const {
    std::lock_guard pauseLock(m_pauseMutex);
    return m_threadRunning;
}

// Compares a thread-local pointer, so it needs no lock. Other threads see null or the chip whose
// frames they read, which keeps two chips with a thread each apart.
bool CCamOV5640_2::onFrameThread() const {
    return tFrameThreadOf == this;
}

// The caller holds m_pauseMutex, as the name says. Off the frame thread the answer is false, so a
// stop does not disturb ordinary callers.
bool CCamOV5640_2::stopAskedLocked() const {
    return onFrameThread() && m_stops.stopped(tFrameGeneration);
}

// The caller must not hold the device lock: the thread may be waiting for it.
int CCamOV5640_2::Uninitialize() {
    counts_.stops++;
    std::thread ending;
    std::uint64_t generation = 0;
    {
        std::lock_guard life(m_lifeMutex);
        {
            std::lock_guard pauseLock(m_pauseMutex);
            // Releasing the pause and recording the stop happen under the mutex the thread waits
            // with, so it cannot check its condition, miss the change and then sleep through the
            // notification below.
            m_paused = false;
            generation = m_stops.stopAll();
        }
        // The handle is moved out under m_lifeMutex but joined after that lock is released. An
        // Initialize that comes meanwhile finds no joinable thread and starts its own instead of
        // waiting for the old one.
        ending = std::move(m_thread);
    }
    m_pauseChanged.notify_all();
    if (ending.joinable())
        ending.join();
    // A later Initialize starts a fresh thread from a clean state, unless one already has.
    std::lock_guard life(m_lifeMutex);
    std::lock_guard pauseLock(m_pauseMutex);
    if (m_stops.newest(generation)) {
        m_threadRunning = false;
        m_paused = true;
        m_atPausePoint = true;
        m_streaming = false;
    }
    return 0;
}

// For these types prepareThread leaves m_play false, and mayStreamLocked then keeps GetRawFrame on
// the direct path even when a frame thread exists.
bool CCamOV5640_2::IsPlayAllowed() const {
    return m_deviceType != 30 && m_deviceType != 57 && m_deviceType != 58;
}

// Reads the counters one after the other without the device lock, so it does not wait for a
// running read, but the three values need not belong to the same moment. The consecutive count
// returns to 0 after a good frame or a raised divider; the total goes on.
int CCamOV5640_2::GetFrameInfo(FrameInfo* info) {
    if (info == nullptr)
        return kBadArgument;
    info->badFrames = m_totalBad;
    info->consecutiveBadFrames = m_consecutiveBad;
    info->frequencyStep = m_freqDivider;
    return 0;
}

int CCamOV5640_2::GetPreferredVideoMode(int kind, int* mode) {
    if (mode == nullptr)
        return kBadArgument;
    // Another kind than 0, 1 or 2 leaves *mode as the caller set it and still returns 0, so a
    // caller that may pass one should give *mode a start value.
    if (kind == 0 || kind == 2)
        *mode = 29;
    else if (kind == 1)
        *mode = 7;
    return 0;
}

int CCamOV5640_2::GetCameraCount(std::uint8_t* count) {
    if (count == nullptr)
        return kBadArgument;
    *count = m_cameraCount;
    return 0;
}

// Lets another thread end a wait in threadFrame: it sets the byte and notifies the condition
// variable handed out here. The owner is recorded with the byte, so only the wait of that thread
// is ended. The byte must outlive its registration; Initialize drops it by registering null.
void CCamOV5640_2::SetFrameWaitAbort(std::uint8_t* abortFlag,
                                     std::condition_variable_any** frameReady) {
    {
        std::lock_guard lock(m_abortMutex);
        m_abort = abortFlag;
        m_abortOwner = ci::frameWaitOwner();
    }
    if (frameReady != nullptr)
        *frameReady = &m_frameReady;
}

// Returns null for a thread that did not register the byte. threadFrame then waits on a local byte
// that stays zero, so one caller's abort cannot cut short the wait of another.
std::uint8_t* CCamOV5640_2::abortOfThisThread() {
    std::lock_guard lock(m_abortMutex);
    return m_abortOwner == std::this_thread::get_id() ? m_abort : nullptr;
}

int CCamOV5640_2::SetWindow(int x, int y, int width, int height) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    m_window[0] = x;
    m_window[1] = y;
    m_window[2] = width;
    m_window[3] = height;
    return 0;
}

// ---- Registers ----

int CCamOV5640_2::WriteReg8(std::uint16_t device, std::uint16_t reg, std::uint8_t value) {
    if (m_i2c == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const int r = m_i2c->WriteReg(device, reg, &value, 1);
    // The shadow changes only after a successful write, so it holds what the sensor accepted.
    // JpegControl, SetFlip and the frame timing work from it without reading back; a shadowed
    // register written by another way than this would leave them with an old value.
    if (r == 0) {
        const auto* at = std::find(std::begin(ov5640::kShadowed), std::end(ov5640::kShadowed), reg);
        if (at != std::end(ov5640::kShadowed))
            m_shadows[cameraIndex(device)][at - std::begin(ov5640::kShadowed)] = value;
    }
    return r;
}

// The value is cleared before the other checks, so a caller that goes on after a failure, as
// SetVideoMode does with the frame length, works with 0 and not with an uninitialised byte.
int CCamOV5640_2::ReadReg8(std::uint16_t device, std::uint16_t reg, std::uint8_t* value) {
    if (value == nullptr)
        return kBadArgument;
    *value = 0;
    if (m_i2c == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    return m_i2c->ReadReg(device, reg, value, 1);
}

// A register outside kShadowed gives 0, which looks the same as a shadowed register that holds 0.
// Before using this for a new register, add it to the list.
std::uint8_t CCamOV5640_2::shadow(std::uint16_t device, std::uint16_t reg) const {
    const auto* at = std::find(std::begin(ov5640::kShadowed), std::end(ov5640::kShadowed), reg);
    return at == std::end(ov5640::kShadowed)
               ? 0
               : m_shadows[cameraIndex(device)][at - std::begin(ov5640::kShadowed)];
}

int CCamOV5640_2::ReadReg(int address, std::uint8_t* camera, std::uint8_t* value) {
    if (camera == nullptr || value == nullptr)
        return kBadArgument;
    return ReadReg8(*camera == 2 ? ov5640::kCamera2 : ov5640::kCamera1,
                    static_cast<std::uint16_t>(address), value);
}

int CCamOV5640_2::WriteReg(int address, std::uint8_t camera, std::uint8_t value) {
    return WriteReg8(camera == 2 ? ov5640::kCamera2 : ov5640::kCamera1,
                     static_cast<std::uint16_t>(address), value);
}

// Goes on after a failed write, so that the rest of a table still reaches the sensor. The results
// are combined with OR: 0 means that every write succeeded, but a non-zero result need not be one
// of the codes, as -12 and -5 together give -1.
int CCamOV5640_2::writeAll(std::uint16_t device, const ov5640::RegWrite* writes,
                           std::size_t count) {
    int res = 0;
    for (std::size_t i = 0; i < count; ++i)
        res |= WriteReg8(device, writes[i].reg, writes[i].value);
    return res;
}

int CCamOV5640_2::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr || (m_cameraCount == 2 && secondId == nullptr))
        return kBadArgument;
    if (m_i2c == nullptr || m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::uint8_t bytes[2] = {0, 0};
    // Reads both id bytes in one transfer, the high one first: 0x56 and 0x40 give 86 * 256 + 64 =
    // 22080, which is 0x5640.
    int r = m_i2c->ReadReg(ov5640::kCamera1, ov5640::kChipIdHigh, bytes, 2);
    if (r != 0)
        return r;
    *chipId = bytes[0] * 256 + bytes[1];
    if (m_cameraCount == 2) {
        r = m_i2c->ReadReg(ov5640::kCamera2, ov5640::kChipIdHigh, bytes, 2);
        if (r != 0)
            return r;
        *secondId = bytes[0] * 256 + bytes[1];
    } else if (secondId != nullptr) {
        *secondId = 0;
    }
    return 0;
}

int CCamOV5640_2::WriteI2CBig(std::uint16_t device, const std::uint8_t* data, int length) {
    if (m_usb == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    if (data == nullptr || length <= 0)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // Three bytes go in front of the data: the command and the device address, high byte first.
    // Four data bytes for device 0x1234 make a command of seven, beginning 0x29 0x12 0x34. The
    // shadow is not updated, so this way is not for registers that JpegControl or SetFlip rely on.
    std::vector<std::uint8_t> command(static_cast<std::size_t>(length) + 3);
    command[0] = 0x29;
    command[1] = static_cast<std::uint8_t>(device >> 8);
    command[2] = static_cast<std::uint8_t>(device);
    std::memcpy(command.data() + 3, data, static_cast<std::size_t>(length));
    logLine("CCamOV5640_2::WriteI2CBig devadddres = 0x%x, length = %d", device, length);
    const int r = m_usb->Command(command.data(), length + 3, nullptr, 0);
    logLine("CCamOV5640_2::WriteI2CBig: END, nRes = %x", r);
    return r;
}

// ---- Bridge link ----

int CCamOV5640_2::cxGPIFLoad(int busWidth) {
    if (m_usb == nullptr || m_deviceMutex == nullptr || busWidth < 0)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    // Saves the command and its 200 ms when the bridge already has this interface, which is the
    // usual case for a change between two modes that are not raw. The result of the load is passed
    // to the tracker along with the width.
    if (m_gpifWidth.holds(busWidth)) {
        logLine("CCamOV5640_2::cxGPIFLoad: nBusWidth is the same = %d", busWidth);
        return 0;
    }
    logLine("CCamOV5640_2::cxGPIFLoad: nBusWidth = %d", busWidth);
    const std::uint8_t command[] = {0x30, static_cast<std::uint8_t>(busWidth), 0x01};
    const int r = m_usb->Command(command, sizeof command, nullptr, 0);
    // The bridge needs this long to take the new interface, also after refusing it.
    Sleep(200);
    m_gpifWidth.loaded(busWidth, r);
    logLine("CCamOV5640_2::cxGPIFLoad: END, nRes = %x", r);
    return r;
}

int CCamOV5640_2::cxMIPIConfig(const BusConfiguration& config) {
    if (m_usb == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    logLine("CCamOV5640_2::cxMIPIConfig");
    // Unlike the interface load, this is sent on every call, without comparing it with the last
    // configuration. The encoded block follows the two command bytes; 0x28 is shared with sleep
    // (0x03) and wake-up (0x02).
    std::lock_guard lock(*m_deviceMutex);
    std::uint8_t command[2 + kMipiConfigBytes] = {0x28, 0x01};
    encodeMipiConfig(config, config.f6, command + 2);
    const int r = m_usb->Command(command, sizeof command, nullptr, 0);
    logLine("CCamOV5640_2::cxMIPIConfig: END, nRes = %x", r);
    return r;
}

// SetVideoMode sends this before it touches the sensor and cxMIPIWakeUp when it is done, so the
// bridge's receiver rests while clock and timing change. A new way out of that function between
// the two would leave it asleep.
int CCamOV5640_2::cxMIPISleep() {
    logLine("CCamOV5640_2::cxMIPISleep");
    if (m_usb == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const std::uint8_t command[] = {0x28, 0x03};
    const int r = m_usb->Command(command, sizeof command, nullptr, 0);
    logLine("CCamOV5640_2::cxMIPISleep: END, nRes = %x", r);
    return r;
}

int CCamOV5640_2::cxMIPIWakeUp() {
    logLine("CCamOV5640_2::cxMIPIWakeUp");
    if (m_usb == nullptr || m_deviceMutex == nullptr)
        return kBadArgument;
    std::lock_guard lock(*m_deviceMutex);
    const std::uint8_t command[] = {0x28, 0x02};
    const int r = m_usb->Command(command, sizeof command, nullptr, 0);
    logLine("CCamOV5640_2::cxMIPIWakeUp: END, nRes = %x", r);
    return r;
}

// ---- Sensor programming ----

int CCamOV5640_2::SensorReset() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    logLine("CCamOV5640_2::SensorReset: Start");
    // A transport failure left from before would otherwise make threadFrame return it to the next
    // caller before looking for a frame.
    m_lastReadResult = 0;
    // Any value other than 0 does here: WriteInitialRegisters asks for matrix 0, and SetCMXMode
    // would skip it if 0 were still noted, although the reset has just cleared the sensor's
    // registers.
    m_cmxMode[0] = m_cmxMode[1] = 1;
    std::lock_guard lock(*m_deviceMutex);
    int res = 0;
    for (int c = 1; c <= m_cameraCount; ++c) {
        const std::uint16_t device = cameraDevice(c);
        res |= WriteInitialRegisters(device);
        res |= LoadAutoFocusFirmware(device);
        res |= SetAutoFocus(device, false);
        res |= ovSetManualFocus(device, startFocus(c));
    }
    res |= cxGPIFLoad(0);
    BusConfiguration config{};
    GetBusConfiguration(5, &config);
    res |= cxMIPIConfig(config);
    for (int c = 1; c <= m_cameraCount; ++c)
        res |= SensorPowerDown(cameraDevice(c));
    for (int c = 1; c <= m_cameraCount; ++c)
        res |= SetupDefaultPLLRAW(cameraDevice(c));
    // SetupDefaultPLLRAW programmed the timing of mode 7 but did not record it. This call applies
    // the mode in full, with the bridge interface, flip, exposure and the size of the frame
    // buffers.
    SetVideoMode(7);
    for (int c = 1; c <= m_cameraCount; ++c)
        res |= SensorWakeUp(cameraDevice(c));
    Sleep(50);
    for (int c = 1; c <= m_cameraCount; ++c) {
        const ov5640::RegWrite manual[] = {{ov5640::kManualControl, 0x03},
                                           {ov5640::kWhiteBalanceManual, 0x01},
                                           {0x350A, 0x00},
                                           {ov5640::kGain, 0x08},
                                           {0x4002, 0xC5}};
        res |= writeAll(cameraDevice(c), manual);
    }
    for (int c = 1; c <= m_cameraCount; ++c)
        RestoreSettings(7, 1, 1, static_cast<std::uint8_t>(c));
    // The reset reports success whatever its writes did; the line keeps what they did.
    logLine("CCamOV5640_2::SensorReset: END, nRes = %x", res);
    return 0;
}

int CCamOV5640_2::WriteInitialRegisters(std::uint16_t device) {
    int res = writeAll(device, ov5640::kStartReset);
    res |= writeAll(device, ov5640::kStartClock);
    res |= writeAll(device, ov5640::kStartSensorCore.writes);
    res |= writeAll(device, ov5640::kStartTimingHead);
    // Works on a copy, so the shared mode table keeps its own values for a later SetVideoMode(6).
    // The table must contain mode 6, as the pointer is used without a test. Line length and frame
    // length come straight from the entry, independent of the divider.
    ov5640::ModeTiming start = *ov5640::findMode(6);
    start.yStart = 0x0004;
    start.yOffset = 0x0006;
    const auto timing = ov5640::timingWrites(start, start.hts, start.vts);
    res |= writeAll(device, timing.data(), timing.size());
    res |= writeAll(device, ov5640::kStartFormat);
    res |= writeAll(device, ov5640::kStartWhiteBalance.writes);
    res |= SetCMXMode(device, 0);
    res |= writeAll(device, ov5640::kStartColourTail);
    res |= writeAll(device, ov5640::kStartSharpness.writes);
    res |= writeAll(device, ov5640::kStartGamma.writes);
    res |= writeAll(device, ov5640::kStartEffects.writes);
    res |= writeLensShading(device);
    res |= writeAll(device, ov5640::kStartClosing);
    return res;
}

// The stored patch (parameters 33 and 34) in place of the default table. An entry is a
// register of one or two bytes (high first) and a value of one or two (the second written).
int CCamOV5640_2::writeLensShading(std::uint16_t device) {
    constexpr int kPatchLimit = 512;
    std::uint8_t header[4] = {0, 0, 0, 0};
    // No patch, or a header that cannot be read, falls back to the default table. A patch that is
    // announced but fails the size test or the read gives an error instead, and neither table is
    // written.
    if (m_reader == nullptr || m_reader->ReadDeviceParam(33, header) != 0 || header[0] != 1)
        return writeAll(device, ov5640::kDefaultLensShading.writes);
    // Header bytes 1 and 2 are the number of entries, low byte first. In byte 3, bit 0 asks for
    // two-byte values and bit 1 for two-byte registers.
    const int count = header[1] | (header[2] << 8);
    const int flags = header[3];
    const int registerBytes = 1 + ((flags >> 1) & 1);
    const int valueBytes = 1 + (flags & 1);
    // What the reader reads for parameter 34 from the header.
    int announced = (flags & 1) != 0 ? count * 3 : count * 2;
    // With flags 3 and 100 entries the reader sends 300 + 150 = 450 bytes, of which 100 * 4 = 400
    // are used, so the patch is taken. With 120 entries it would send 540, over the limit of 512,
    // and the patch is refused before the read can overrun data.
    if ((flags & 2) != 0)
        announced += announced / 2;
    const int needed = count * (registerBytes + valueBytes);
    if (announced > kPatchLimit || needed > announced) {
        logLine("CCamOV5640_2::SensorReset: lens patch of %d bytes refused", announced);
        return kBadArgument;
    }
    std::uint8_t data[528] = {};
    const int r = m_reader->ReadDeviceParam(34, data);
    if (r != 0)
        return r;
    int res = 0;
    const std::uint8_t* p = data;
    for (int i = 0; i < count; ++i) {
        const std::uint16_t reg =
            registerBytes == 2 ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : p[0];
        p += registerBytes;
        const std::uint8_t value = valueBytes == 2 ? p[1] : p[0];
        p += valueBytes;
        res |= WriteReg8(device, reg, value);
    }
    return res;
}

std::uint16_t CCamOV5640_2::lineLength(const ov5640::ModeTiming& mode) const {
    return lineLengthAt(mode, m_freqDivider);
}

// A longer line lowers the data rate without touching the clock. Modes 7 and 48 go from 2844 to
// 3612 at dividers 1 and 3, about 27 percent more; mode 29 goes from 1892 to 3684, but only at
// divider 1 and without JPEG. The divider is an argument so that other steps than the current one
// can be asked for.
std::uint16_t CCamOV5640_2::lineLengthAt(const ov5640::ModeTiming& mode, int divider) const {
    if (mode.mode == 7 || mode.mode == 48)
        return (divider == 1 || divider == 3) ? 0x0E1C : 0x0B1C;
    if (mode.mode == 29)
        return (divider == 1 && !m_jpeg) ? 0x0E64 : 0x0764;
    return mode.hts;
}

// Programs one mode into one camera; callers check m_deviceMutex first, since it is used here
// untested. The frame length is a separate argument because SetupDefaultPLLRAW wants mode 7 with
// 0x07B0, 1968 lines, whatever the table says.
int CCamOV5640_2::setMode(std::uint16_t device, const ov5640::ModeTiming& mode, std::uint16_t vts) {
    std::lock_guard lock(*m_deviceMutex);
    const auto timing = ov5640::timingWrites(mode, lineLength(mode), vts);
    int res = 0;
    if (isRawMode(mode.mode)) {
        const std::uint8_t dividers = m_linkByte == 4 ? 0x11 : 0x21;
        const ov5640::RegWrite clock[] = {
            {0x3034, 0x18}, {0x3035, dividers}, {0x3036, 0x54}, {0x3037, 0x13}, {0x3108, 0x01}};
        if (mode.mode == 26) {
            const ov5640::RegWrite head[] = {
                {0x3008, 0x42}, {0x3103, 0x03}, {0x3017, 0x00}, {0x3018, 0x00}};
            res |= writeAll(device, head);
        } else {
            const ov5640::RegWrite head[] = {
                {0x3103, 0x11}, {0x3008, 0x42}, {0x3103, 0x03}, {0x3017, 0x00}, {0x3018, 0x00}};
            res |= writeAll(device, head);
        }
        // The clock changes while 0x3008 holds 0x42, the sensor's software power-down, set by
        // either head above. The tails end with 0x3008 at 0x02, which starts the sensor again, so
        // that write has to stay last.
        res |= writeAll(device, clock);
        res |= JpegControl(device, false);
        res |= writeAll(device, timing.data(), timing.size());
        if (mode.mode == 26) {
            const ov5640::RegWrite tail[] = {
                {0x3002, 0x1C}, {0x3006, 0xC3}, {0x300E, 0x45}, {0x302E, 0x08}, {0x4300, 0x30},
                {0x501F, 0x00}, {0x4713, 0x02}, {0x4407, 0x04}, {0x460B, 0x37}, {0x460C, 0x20},
                {0x4827, 0x16}, {0x3824, 0x04}, {0x4800, 0x34}, {0x3008, 0x02}};
            res |= writeAll(device, tail);
        } else {
            const ov5640::RegWrite tail[] = {
                {0x300E, 0x45}, {0x302E, 0x08}, {0x4300, 0x30}, {0x501F, 0x00}, {0x440E, 0x00},
                {0x4827, 0x16}, {0x3824, 0x01}, {0x5001, 0x83}, {0x4800, 0x34}, {0x3008, 0x02}};
            res |= writeAll(device, tail);
        }
        // Remembers that clock and bridge are now set for a raw mode. The next change to another
        // mode reads this as fromRaw and programs both anew.
        m_busWidth16 = 1;
        return res;
    }
    // JPEG is switched off first, also when it is wanted in the end, so the raw format is set up
    // from the same state each time; the block for m_jpeg below turns it on again.
    res |= JpegControl(device, false);
    res |= writeAll(device, timing.data(), timing.size());
    const ov5640::RegWrite link[] = {{0x300E, 0x45}, {0x302E, 0x08}};
    res |= writeAll(device, link);
    if (mode.mode == 7 || mode.mode == 48) {
        const ov5640::RegWrite raw[] = {{0x4300, 0x00}, {0x501F, 0x05}, {0x440E, 0x00},
                                        {0x4827, 0x16}, {0x3824, 0x01}, {0x5001, 0x83},
                                        {0x4800, 0x34}, {0x3008, 0x02}};
        res |= writeAll(device, raw);
    } else {
        const ov5640::RegWrite raw[] = {{0x460C, 0x22}, {0x4827, 0x16}, {0x3824, 0x01},
                                        {0x4300, 0x00}, {0x501F, 0x05}, {0x5001, 0x83},
                                        {0x4800, 0x34}, {0x3008, 0x02}};
        res |= writeAll(device, raw);
    }
    // Must follow the raw writes, as it overrides two of them: 0x4300 goes from 0x00 to 0x30 and
    // 0x501F from 0x05 to 0x00. The other way round the sensor would be left with the raw output
    // format.
    if (m_jpeg) {
        const ov5640::RegWrite head[] = {{0x3002, 0x00}, {0x3006, 0xFF}};
        const ov5640::RegWrite tail[] = {{0x4300, 0x30}, {0x501F, 0x00}, {0x4713, 0x02},
                                         {0x460C, 0x22}, {0x3824, 0x04}, {0x460B, 0x35},
                                         {0x3008, 0x02}};
        res |= writeAll(device, head);
        res |= JpegControl(device, true);
        res |= writeAll(device, tail);
    }
    m_busWidth16 = 0;
    return res;
}

int CCamOV5640_2::SetupDefaultPLLRAW(std::uint16_t device) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamOV5640_2::SetupDefaultPLLRAW: Start");
    const int divider = m_freqDivider;
    // The slower clock and the longer line of lineLengthAt together make the divider's steps. With
    // link byte 2, JPEG and mode 7: step 0 is 0x11 with the short line, 1 is 0x11 with the long
    // line, 2 is 0x21 with the short line, 3 is 0x21 with the long line.
    const bool slow = m_linkByte == 2 && (!m_jpeg || divider == 2 || divider == 3);
    const ov5640::RegWrite clock[] = {{0x3103, 0x11},
                                      {0x3008, 0x42},
                                      {0x3103, 0x03},
                                      {0x3034, 0x18},
                                      {0x3035, static_cast<std::uint8_t>(slow ? 0x21 : 0x11)},
                                      {0x3036, 0x54},
                                      {0x3037, 0x13},
                                      {0x3108, 0x01}};
    int res = writeAll(device, clock);
    // Leaves the sensor in mode 7 whatever m_videoMode says. A caller that wants another mode must
    // apply it afterwards, and needs m_reapply for that if it is the mode already recorded.
    res |= setMode(device, *ov5640::findMode(7), 0x07B0);
    m_busWidth16 = 0;
    logLine("CCamOV5640_2::SetupDefaultPLLRAW: End, nRes = %x", res);
    return res;
}

int CCamOV5640_2::SensorPowerDown(std::uint16_t device) {
    return WriteReg8(device, ov5640::kSystemControl, 0x40);
}

int CCamOV5640_2::SensorWakeUp(std::uint16_t device) {
    int res = WriteReg8(device, 0x4740, 0x21);
    res |= WriteReg8(device, ov5640::kSystemControl, 0x02);
    return res;
}

int CCamOV5640_2::JpegControl(std::uint16_t device, bool on) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // The current state comes from the shadow and not from the sensor, so the frequent calls from
    // setMode cost no bus access when nothing changes. The other bits of the register, among them
    // the mirror bits of SetFlip, are kept.
    const std::uint8_t current = shadow(device, ov5640::kTiming21);
    const bool old = (current & ov5640::kJpegBit) != 0;
    if (old == on) {
        logLine("CCamOV5640_2::JpegControl: The same jpeg mode = %d", on ? 1 : 0);
        return 0;
    }
    const auto value = static_cast<std::uint8_t>(on ? (current | ov5640::kJpegBit)
                                                    : (current & ~ov5640::kJpegBit));
    const int r = WriteReg8(device, ov5640::kTiming21, value);
    logLine("CCamOV5640_2::JpegControl: END, jpeg mode = %d, nRes = %x", old ? 1 : 0, r);
    return r;
}

int CCamOV5640_2::SetFlip(std::uint16_t device, int mode) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    const std::uint8_t r20 = shadow(device, ov5640::kTiming20);
    const std::uint8_t r21 = shadow(device, ov5640::kTiming21);
    const bool jpeg = (r21 & ov5640::kJpegBit) != 0;
    // In JPEG mode the sensor reads its vertical flip bits the other way round.
    const bool vertical =
        jpeg ? (r20 & ov5640::kFlipBits) == 0 : (r20 & ov5640::kFlipBits) == ov5640::kFlipBits;
    const bool mirror = (r21 & ov5640::kFlipBits) == ov5640::kFlipBits;
    // Bit 0 stands for the vertical flip and bit 1 for the mirror, as in the mode argument, so the
    // two can be compared directly.
    const int current = (vertical ? 1 : 0) | (mirror ? 2 : 0);
    if (current == mode) {
        logLine("CCamOV5640_2::JpegControl: The same flip mode = %d", mode);
        return 0;
    }
    std::uint8_t new20 = r20;
    std::uint8_t new21 = r21;
    if (mode >= 0 && mode <= 3) {
        const bool wantVertical = (mode & 1) != 0;
        // The vertical bits are set when exactly one of flip wanted and JPEG holds. Mode 1 sets
        // them for raw output but clears them in JPEG; mode 0 in JPEG sets them. A mode outside 0
        // to 3 writes the old values back.
        new20 = static_cast<std::uint8_t>((wantVertical != jpeg) ? (r20 | ov5640::kFlipBits)
                                                                 : (r20 & ~ov5640::kFlipBits));
        new21 = static_cast<std::uint8_t>((mode & 2) != 0 ? (r21 | ov5640::kFlipBits)
                                                          : (r21 & ~ov5640::kFlipBits));
    }
    int res = WriteReg8(device, ov5640::kTiming20, new20);
    res |= WriteReg8(device, ov5640::kTiming21, new21);
    logLine("CCamOV5640_2::SetBrightness: END, flip = %d, nRes = %x", current, res);
    return res;
}

int CCamOV5640_2::TestMode(std::uint16_t device, bool on) {
    const int r = WriteReg8(device, ov5640::kTestPattern, on ? 0x82 : 0x00);
    logLine("CCamOV5640_2::TestMode: END, nRes = %x", r);
    return r;
}

int CCamOV5640_2::SetCMXMode(std::uint16_t device, std::uint8_t mode) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    const int index = cameraIndex(device);
    // The noted mode is trusted in place of a read from the sensor, per camera. Code that resets
    // the sensor's registers must therefore spoil the note first, as SensorReset does.
    if (m_cmxMode[index] == mode) {
        logLine("CCamOV5640_2::SetCMXMode: Mode is the same = %d, camera = %d, return", mode,
                index);
        return 0;
    }
    logLine("CCamOV5640_2::SetCMXMode: Set CMX = %d", mode);
    const auto matrix = ov5640::colourMatrix(mode);
    int res = 0;
    for (std::size_t i = 0; i < matrix.size(); ++i)
        res |= WriteReg8(device, static_cast<std::uint16_t>(ov5640::kColourMatrixFirst + i),
                         matrix[i]);
    m_cmxMode[index] = mode;
    return res;
}

// ---- Video modes ----

int CCamOV5640_2::SetVideoMode(int mode) {
    logLine("CCamOV5640_2::SetVideoMode: Start");
    // m_reapply forces a mode that is already recorded. It is needed after a change of divider,
    // when SetupDefaultPLLRAW has put mode 7 into the sensor while m_videoMode still names the
    // mode to return to.
    if (mode == m_videoMode[0] && !m_reapply) {
        logLine("CCamOV5640_2::SetVideoMode: skip, already set");
        return 0;
    }
    const ov5640::ModeTiming* timing = ov5640::findMode(mode);
    if (timing == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    // Taken before the pause, so that a GetRawFrame on another thread cannot set the frame thread
    // going again while the mode is changing.
    const StreamHold hold(*this);
    bool pausedHere = false;
    // The frame thread's own change (after bad frames) must not wait for itself.
    if (m_streaming && !onFrameThread()) {
        logLine("CCamOV5640_2::SetVideoMode: Try to pause");
        // Done before the device lock is taken, because the thread may still need that lock to
        // finish or cancel its transfer on the way to its pause point.
        PauseAndWait();
        logLine("CCamOV5640_2::SetVideoMode: paused");
        pausedHere = true;
    }

    std::lock_guard lock(*m_deviceMutex);
    int res = cxMIPISleep();
    if (isRawMode(mode)) {
        for (int c = 1; c <= m_cameraCount; ++c)
            res |= SensorPowerDown(cameraDevice(c));
        for (int c = 1; c <= m_cameraCount; ++c)
            res |= setMode(cameraDevice(c), *timing, timing->vts);
        res |= cxGPIFLoad(1);
        BusConfiguration config{};
        GetBusConfiguration(timing->mipiConfig, &config);
        res |= cxMIPIConfig(config);
        for (int c = 1; c <= m_cameraCount; ++c)
            res |= SensorWakeUp(cameraDevice(c));
    } else {
        // Has to be read before the loop below: SetupDefaultPLLRAW sets m_busWidth16 to 0. Only a
        // change out of a raw mode needs the common clock and the bridge configuration again;
        // between the other modes setMode and the interface check are enough.
        const bool fromRaw = m_busWidth16 == 1;
        if (fromRaw) {
            for (int c = 1; c <= m_cameraCount; ++c) {
                res |= SensorPowerDown(cameraDevice(c));
                res |= SetupDefaultPLLRAW(cameraDevice(c));
            }
        }
        for (int c = 1; c <= m_cameraCount; ++c)
            res |= setMode(cameraDevice(c), *timing, timing->vts);
        res |= cxGPIFLoad(0);
        if (fromRaw) {
            BusConfiguration config{};
            GetBusConfiguration(5, &config);
            res |= cxMIPIConfig(config);
            for (int c = 1; c <= m_cameraCount; ++c)
                res |= SensorWakeUp(cameraDevice(c));
            Sleep(200);
        }
    }
    // Comes after setMode, which may have switched JPEG on or off. The vertical flip bits mean the
    // opposite in JPEG, so setting them earlier could turn the picture over.
    const int flip = flipModeFor(m_deviceType);
    for (int c = 1; c <= m_cameraCount; ++c)
        res |= SetFlip(cameraDevice(c), flip);
    res |= cxMIPIWakeUp();
    // The frame length is taken back from the sensor and not from the table: bytes 0x07 and 0xB0
    // give 1968 lines. It is read from the first camera and serves for both.
    std::uint8_t high = 0, low = 0;
    res |= ReadReg8(ov5640::kCamera1, ov5640::kVtsHigh, &high);
    res |= ReadReg8(ov5640::kCamera1, ov5640::kVtsLow, &low);
    m_baseFrameLength = static_cast<std::uint16_t>((high << 8) | low);
    for (int c = 1; c <= m_cameraCount; ++c) {
        CalculateAndSaveTRow(cameraDevice(c));
        saveFirstTimingScale(cameraDevice(c), *timing);
    }
    m_videoMode[0] = m_videoMode[1] = mode;
    m_reapply = false;
    forgetRestored();
    // The exposure is worked out again for the new timing from the stored value, for each camera
    // on its own.
    for (int c = 1; c <= m_cameraCount; ++c)
        CalcAndSetExpose(cameraDevice(c), static_cast<int>(m_exposure[c - 1]));
    // The frame thread writes into its buffer without m_bufferMutex, so the vectors may be
    // reallocated only while it is at its pause point, or when it makes this call itself between
    // two reads.
    resizeFrameBuffers(timing->frameBytes);
    if (pausedHere) {
        // The argument 1 below stands for the hold this function took itself; a higher count means
        // that someone else wants the stream to stay paused. Then the next GetRawFrame that finds
        // no hold resumes it.
        std::lock_guard pauseLock(m_pauseMutex);
        // Resumed only when no one else holds the stream paused, for a while or until play.
        if (!m_streaming && mayStreamLocked(1)) {
            m_paused = false;
            m_streaming = true;
            m_pauseChanged.notify_all();
            logLine("CCamOV5640_2::play: End");
        }
    }
    // The mode change reports success whatever its writes did; the line keeps what they did.
    logLine("CCamOV5640_2::SetVideoMode: END, nRes = %x", res);
    return 0;
}

void CCamOV5640_2::resizeFrameBuffers(std::size_t bytes) {
    std::lock_guard lock(m_bufferMutex);
    for (auto& buffer : m_buffers) {
        // A buffer that already has the right size keeps its memory and its contents. Otherwise it
        // is zeroed, and shrink_to_fit asks for the memory of a larger mode to be given back.
        if (buffer.size() != bytes) {
            buffer.assign(bytes, 0);
            buffer.shrink_to_fit();
        }
    }
}

std::size_t CCamOV5640_2::frameBufferBytes() const {
    std::lock_guard lock(m_bufferMutex);
    return m_buffers[0].size();
}

StreamedFrame CCamOV5640_2::lastCopiedFrame() const {
    std::lock_guard lock(m_bufferMutex);
    return m_lastCopied;
}

// ---- Frame delivery ----

// On the frame thread a pause asked for meanwhile wins over the lock: the one pausing may hold
// the lock and wait for the thread to reach its pause point. Elsewhere a plain lock.
std::unique_lock<std::recursive_mutex> CCamOV5640_2::lockDevice() {
    // The result may come back without the lock. Each caller has to test owns_lock() and leave the
    // device alone when it is false.
    std::unique_lock lock(*m_deviceMutex, std::defer_lock);
    if (!onFrameThread()) {
        lock.lock();
        return lock;
    }
    while (!lock.try_lock()) {
        std::unique_lock pauseLock(m_pauseMutex);
        // Whoever releases the device lock tells no one, so the thread looks again every
        // millisecond; a pause request ends the look at once. A poll, not a time-out: it must
        // not move virtual time on.
        if (m_pauseChanged.wait_for(pauseLock, std::chrono::milliseconds(1),
                                    [this] { return m_paused || stopAskedLocked(); }))
            return {};
    }
    return lock;
}

// Not for the frame thread, which would wait for itself to reach the pause point. Returns at once
// when nothing is streaming.
void CCamOV5640_2::PauseAndWait() {
    if (!m_streaming)
        return;
    {
        std::unique_lock pauseLock(m_pauseMutex);
        m_paused = true;
        m_pauseChanged.notify_all();
        logLine("CCamOV5640_2::pause: wait");
        // A thread that has ended never reaches its pause point.
        m_pauseChanged.wait(pauseLock, [this] { return m_atPausePoint || !m_threadRunning; });
    }
    m_streaming = false;
    std::lock_guard frameLock(m_frameMutex);
    // A frame that was finished just before the pause is dropped, so after a mode change the
    // caller does not receive one taken with the old settings.
    m_newFrame = false;
}

// The caller holds m_pauseMutex and passes the number of holds it has taken itself: 0 in
// GetRawFrame, 1 in SetVideoMode. Only JPEG is streamed by the thread; raw frames go the direct
// way.
bool CCamOV5640_2::mayStreamLocked(int ownHolds) const {
    return m_play && m_jpeg && m_threadRunning && m_streamHolds == ownHolds;
}

CCamOV5640_2::StreamHold::StreamHold(CCamOV5640_2& chip)
    : chip_(chip), held_(!chip.onFrameThread()) {
    // Holds are counted, so nested or simultaneous ones work. The frame thread takes none: its own
    // mode change must not block the stream it is part of. held_ keeps that decision for the
    // destructor.
    if (held_) {
        std::lock_guard pauseLock(chip_.m_pauseMutex);
        ++chip_.m_streamHolds;
    }
}

CCamOV5640_2::StreamHold::~StreamHold() {
    if (held_) {
        std::lock_guard pauseLock(chip_.m_pauseMutex);
        --chip_.m_streamHolds;
    }
}

void CCamOV5640_2::pause() {
    // Closes the gap between the pause and m_play = false, in which another caller's GetRawFrame
    // could otherwise start the stream again.
    const StreamHold hold(*this);
    PauseAndWait();
    m_play = false;
}

void CCamOV5640_2::waitForLight() {
    int lightMode = 0;
    ILight* light = m_reader != nullptr ? m_reader->GetLight(false) : nullptr;
    if (light != nullptr)
        light->ExecuteCommand(1, &lightMode);
    unsigned extra = lightMode == 3 ? 60 : 0;
    // Divider 1 replaces the addition for light mode 3; the two do not add up. With an expose
    // delay of 100, light mode 3 asks for 160 ms since the last light change, or 120 at divider 1.
    // If 45 ms have passed at divider 1, the wait is 75.
    if (m_freqDivider == 1)
        extra = 20;
    const int camera = m_camera == 2 ? 1 : 0;
    std::int64_t lightTime = 0;
    {
        std::lock_guard bufferLock(m_bufferMutex);
        lightTime = m_lastLight[camera].time;
    }
    const std::int64_t elapsed = elapsedMs(lightTime, nowNs());
    const std::int64_t wanted = static_cast<std::int64_t>(m_exposeDelay) + extra;
    if (elapsed < wanted) {
        logLine("CCamOV5640_2::GetRawFrameInternal: wait Time start, %d",
                static_cast<int>(wanted - elapsed));
        Sleep(static_cast<DWORD>(wanted - elapsed));
        logLine("CCamOV5640_2::GetRawFrameInternal: wait Time end");
    }
}

// Counts the bad frame, then restarts the FIFO. The result is kBadFrame even when the restart
// worked, because the frame itself is still lost; only a transport failure changes it. Other
// errors of the three steps do not stop the sequence.
int CCamOV5640_2::recoverAfterBadFrame() {
    ++m_consecutiveBad;
    ++m_totalBad;
    // A thread that gives way to a pause leaves the restart to whoever reads next.
    const std::unique_lock lock = lockDevice();
    if (!lock.owns_lock())
        return kBadFrame;
    if (StopFifo() == kTransportFailed)
        return kTransportFailed;
    Sleep(kRecoveryPauseMs);
    if (AbortRead(0) == kTransportFailed)
        return kTransportFailed;
    Sleep(kRecoveryPauseMs);
    if (StartFifo() == kTransportFailed)
        return kTransportFailed;
    Sleep(kRecoveryPauseMs);
    return kBadFrame;
}

int CCamOV5640_2::GetRawFrameInternal(std::uint8_t* buffer, unsigned size, bool waitForLight) {
    logLine("CCamOV5640_2::GetRawFrameInternal: Start, thread ID = %x",
            static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    const bool jpeg = m_jpeg;
    if (buffer == nullptr || (jpeg && size < 4))
        return kBadArgument;
    if (m_usb == nullptr || m_deviceMutex == nullptr)
        return kNoMutex;
    m_readStart = nowNs();
    // A JPEG buffer begins with four bytes for the length, filled in after the scan, and the
    // picture follows. Raw frames use the whole buffer.
    std::uint8_t* destination = jpeg ? buffer + 4 : buffer;
    const unsigned capacity = jpeg ? size - 4 : size;
    if (waitForLight)
        this->waitForLight();
    // Declared before the lock: should a read still be queued when this ends, its cancellation
    // takes the device lock itself.
    devices::access::QueuedFrameRead frameRead(*m_usb);
    std::unique_lock lock = lockDevice();
    if (!lock.owns_lock())
        return kGaveWay;
    // The transfer is queued before the start command goes out, so the pipe is ready when the
    // first bytes of the frame arrive.
    frameRead.start(destination, capacity, jpeg);
    // The limit grows with each read until it reaches 100, and the wait below allows twice as
    // much: from 50 it becomes 75, then 112, where it stays, for a wait of 224.
    m_readTimeout = grownReadTimeout(m_readTimeout);
    const std::uint8_t start[] = {0x1F};
    m_usb->Command(start, sizeof start, nullptr, 0);
    // The frame thread waits for its transfer without the lock, so the reader's other work goes
    // on meanwhile. A caller's own read keeps it: another caller's read would share the
    // bridge's one frame pipe with it.
    if (onFrameThread())
        lock.unlock();
    std::int32_t transferred = 0;
    int r = frameRead.collect(2 * m_readTimeout, &transferred);
    // A JPEG stream is shorter than its buffer; a raw frame cut short keeps an older frame's
    // tail even when its wait succeeded.
    bool bad = r == kTimedOut || (!jpeg && r == 0 && !wholeTransfer(r, transferred, capacity));
    m_readEnd = nowNs();
    // A reader that is gone or refuses the transfer is no bad frame: no recovery can help, and
    // its code is what the caller must learn.
    if (transportGaveUp(r)) {
        // Stored so that a caller waiting in threadFrame gets this code too, though the read
        // failed on another thread.
        m_lastReadResult = r;
        return r;
    }
    if (jpeg && !bad) {
        logLine("CCamOV5640_2::GetRawFrameInternal: Check jpeg start");
        // Only what arrived is searched: older bytes further on may hold stale markers.
        const std::size_t end =
            std::min<std::size_t>(size, 4 + static_cast<std::size_t>(std::max(transferred, 0)));
        // A frame counts as whole when a start-of-scan marker (FF DA) comes before the first
        // end-of-image marker (FF D9). An end without a scan is rejected like a missing end.
        bool scanSeen = false;
        bool ended = false;
        std::uint32_t length = 0;
        for (std::size_t i = 4; i + 1 < end; ++i) {
            if (buffer[i] != 0xFF)
                continue;
            if (buffer[i + 1] == 0xDA) {
                scanSeen = true;
            } else if (buffer[i + 1] == 0xD9) {
                ended = true;
                // i counts from the start of the buffer, with its four length bytes, and the
                // marker ends at i + 1, so the picture has i + 2 - 4 bytes. A marker found at 1002
                // means 1000 bytes, at positions 4 to 1003.
                length = static_cast<std::uint32_t>(i - 2);
                break;
            }
        }
        std::memcpy(buffer, &length, 4);
        if (!ended || !scanSeen) {
            logLine("CCamOV5640_2::GetRawFrameInternal:Can't Find start and end of frame");
            bad = true;
        }
        logLine("CCamOV5640_2::GetRawFrameInternal: Check jpeg end");
    }
    if (bad) {
        r = recoverAfterBadFrame();
        if (r == kTransportFailed)
            return r;
    }
    m_lastReadResult = r;
    return r;
}

int CCamOV5640_2::raiseDivider() {
    std::lock_guard lock(*m_deviceMutex);
    // Raised first, because both the clock set-up and the line length read m_freqDivider.
    // m_reapply then brings the recorded mode back over the mode 7 that the clock set-up leaves
    // behind.
    ++m_freqDivider;
    for (int c = 1; c <= m_cameraCount; ++c)
        SetupDefaultPLLRAW(cameraDevice(c));
    m_reapply = true;
    const int r = SetVideoMode(m_videoMode[0]);
    if (r != 0)
        return r;
    for (int c = 1; c <= m_cameraCount; ++c)
        CalcAndSetExpose(cameraDevice(c), static_cast<int>(m_exposure[c - 1]));
    // Each step gets a fresh count, so two more bad frames are needed before the next one. If the
    // mode change fails, the count stays and the caller gets the error.
    m_consecutiveBad = 0;
    logLine("CCamOV5640_2::GetRawFrame: Set Max Hsync - bad frame");
    return 0;
}

int CCamOV5640_2::directFrame(std::uint8_t* buffer, unsigned byteCount) {
    logLine("CCamOV5640_2::GetRawFrame: Current FreqDiv = %d, simbad = %d", m_freqDivider.load(),
            m_consecutiveBad.load());
    int uncounted = 0;
    for (;;) {
        const int r = GetRawFrameInternal(buffer, byteCount, true);
        if (r == 0) {
            m_consecutiveBad = 0;
            return 0;
        }
        if (transportGaveUp(r) || r == kBadArgument || r == kNoMutex)
            return r;
        // Starting from divider 0 with no bad frames counted, every second bad frame raises the
        // divider, up to 3 after six. Four more in a row at the last step then end the capture,
        // ten in all.
        if (m_consecutiveBad >= 2 && m_freqDivider < 3) {
            const int raised = raiseDivider();
            if (raised != 0)
                return raised;
            continue;
        }
        if (m_consecutiveBad > 3)
            return r;
        // A failure the recovery did not count would otherwise be retried for ever.
        if (r != kBadFrame && ++uncounted >= kUncountedFailuresAllowed)
            return r;
    }
}

int CCamOV5640_2::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr)
        return kBadArgument;
    bool fromThread = false;
    {
        std::lock_guard pauseLock(m_pauseMutex);
        // The first call after a mode change or a start sets the waiting thread going. The choice
        // between the two paths and the hold for a direct read are made under one lock, so the
        // thread cannot be resumed between them.
        if (!m_streaming && mayStreamLocked(0)) {
            m_paused = false;
            m_streaming = true;
            m_pauseChanged.notify_all();
        }
        fromThread = m_streaming;
        // A frame read here keeps the thread from being resumed until it is done: the two
        // would share the bridge's one frame pipe.
        if (!fromThread && !onFrameThread())
            ++m_streamHolds;
    }
    int r;
    if (fromThread) {
        r = threadFrame(static_cast<std::uint8_t*>(buffer), byteCount);
    } else {
        r = directFrame(static_cast<std::uint8_t*>(buffer), byteCount);
        m_copyMeter.AddFrame();
        if (!onFrameThread()) {
            std::lock_guard pauseLock(m_pauseMutex);
            --m_streamHolds;
        }
    }
    logLine("CCamOV5640_2::GetRawFrame: End, nRes=%x, fps hw = %d, fps copy = %d", r,
            m_hwMeter.GetRate(), m_copyMeter.GetRate());
    return r;
}

// Waits for the thread's next frame and takes it only if frameRejectedBy finds it exposed under
// the current light and settings. A rejected frame costs one of the 20 passes, as does a wait that
// ends without a frame.
int CCamOV5640_2::threadFrame(std::uint8_t* buffer, unsigned byteCount) {
    constexpr int kPasses = 20;
    constexpr DWORD kPassWaitMs = 1000;
    std::int64_t credit = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        logLine("CCamOV5640_2::GetRawFrame: From thread");
        std::uint8_t localAbort = 0;
        std::uint8_t* abort = abortOfThisThread();
        if (abort == nullptr)
            abort = &localAbort;
        {
            std::unique_lock frameLock(m_frameMutex);
            logLine("CCamOV5640_2::GetRawFrame: Wait for new frame = %d", m_newFrame ? 1 : 0);
            platform::clock::waitFor(m_frameReady, frameLock, kPassWaitMs, [&] {
                return m_newFrame || m_threadEnded || abortSet(abort);
            });
            if (abortSet(abort)) {
                // The request is used up by this one wait; left set, it would also end the next
                // call at once.
                __atomic_store_n(abort, std::uint8_t{0}, __ATOMIC_RELEASE);
                return -49;
            }
            // A thread that lost the device reports it; the caller never gets an old frame.
            const int last = m_lastReadResult;
            if (transportGaveUp(last)) {
                logLine("CCamOV5640_2::GetRawFrame: Exit");
                return last;
            }
            if (!m_newFrame) {
                if (m_threadEnded)
                    return kBadFrame;  // no frame will come
                continue;
            }
            m_newFrame = false;
        }
        logLine("CCamOV5640_2::GetRawFrame: Current FreqDiv = %d, simbad = %d, totalBad = %d",
                m_freqDivider.load(), m_consecutiveBad.load(), m_totalBad.load());
        const int c = m_camera == 2 ? 1 : 0;
        const std::uint16_t device = cameraDevice(c + 1);
        FrameTiming t{};
        {
            std::lock_guard lock(*m_deviceMutex);
            // Starts as the negative time of the last parameter change in nanoseconds. Once the
            // buffer is locked its start is added, which leaves the milliseconds from that change
            // to the start of the frame.
            t.P = -m_paramTime[c];
            t.E = m_exposure[c] / 20;
            t.V = static_cast<std::int64_t>(
                ((shadow(device, ov5640::kVtsHigh) << 8) | shadow(device, ov5640::kVtsLow)) *
                m_rowTime[c] / 2000.0);
            t.R = m_readoutTime;
        }
        // Held until the copy is done. The thread needs this mutex to exchange the buffers, so it
        // cannot begin to fill the one being copied. The device lock has been released by now, so
        // the two are not held together here.
        std::lock_guard bufferLock(m_bufferMutex);
        const int latest = m_latest;
        const std::int64_t light = m_lastLight[c].time;
        t.S = (light - m_bufferStart[latest]) / 1000000;
        // After a frame refused because the light changed once its read had begun, the time it was
        // late by is taken off the light time of the next one. With 12 ms noted in pass 0, a light
        // time of 90 in pass 1 counts as 78. From pass 3 on nothing is taken off.
        t.L = (m_bufferEnd[latest] - light) / 1000000 - ((pass == 1 || pass == 2) ? credit : 0);
        t.P = (m_bufferStart[latest] + t.P) / 1000000;
        logLine("CCamOV5640_2::GetRawFrame: VTS %d", static_cast<int>(t.V));
        logLine(
            "CCamOV5640_2::GetRawFrame: nStartVSLightTime=%d, nLightTime=%d, nParamTime=%d, "
            "nExposure=%d",
            static_cast<int>(t.S), static_cast<int>(t.L), static_cast<int>(t.P),
            static_cast<int>(t.E));
        const int rule = frameRejectedBy(t);
        if (rule == 1) {
            logLine("CCamOV5640_2::GetRawFrame: Skip frame due to StartVSLight frame = %d", pass);
            credit = t.S;
            continue;
        }
        credit = 0;
        if (rule == 2) {
            logLine("CCamOV5640_2::GetRawFrame: Skip frame due to less than frame VTS = %d", pass);
            continue;
        }
        if (rule == 3) {
            logLine(
                "CCamOV5640_2::GetRawFrame: Exposure %d, light time = %d, delay time = %d, "
                "total frame %d, param Time %d",
                static_cast<int>(t.E), static_cast<int>(t.L), static_cast<int>(t.R + t.E),
                static_cast<int>(t.R), static_cast<int>(t.P));
            logLine("CCamOV5640_2::GetRawFrame: Skip due to param Time");
            continue;
        }
        if (rule == 4) {
            logLine("CCamOV5640_2::GetRawFrame: Skip frame due to light time %d", pass);
            continue;
        }
        const std::vector<std::uint8_t>& frame = m_buffers[latest];
        std::size_t length = frame.size();
        if (m_jpeg && frame.size() >= 4) {
            std::uint32_t jpegLength = 0;
            std::memcpy(&jpegLength, frame.data(), 4);
            // The stored length leaves out its own four bytes, so a picture of 1000 bytes is
            // copied as 1004, prefix included. It is limited to the buffer's size, and the copy
            // below also to the caller's byteCount.
            length = std::min<std::size_t>(frame.size(), static_cast<std::size_t>(jpegLength) + 4);
        }
        logLine("CCamOV5640_2::GetRawFrame: Copy buffer %d, size = %d", latest,
                static_cast<int>(length));
        std::memcpy(buffer, frame.data(), std::min<std::size_t>(length, byteCount));
        m_lastCopied = {latest, m_bufferStart[latest], m_bufferEnd[latest]};
        m_copyMeter.AddFrame();
        return 0;
    }
    return kBadFrame;
}

void CCamOV5640_2::FrameThread(std::uint64_t generation) {
    tFrameThreadOf = this;
    tFrameGeneration = generation;
    // The thread fills buffer 0 first, so the finished one is noted as 1. From here on the two
    // numbers are only ever exchanged, and the buffer being filled is not the one a caller copies.
    int fill = 0;
    {
        std::lock_guard bufferLock(m_bufferMutex);
        m_latest = 1;
        m_lastCopied = {0, 0, 0};
    }
    logLine("Frame thread Started");
    for (;;) {
        logLine("Frame thread check wait");
        {
            std::unique_lock pauseLock(m_pauseMutex);
            // A stopped thread writes nothing more: a fresh thread may own the state by now.
            if (stopAskedLocked())
                break;
            // Tells PauseAndWait that no read is running. The flag is cleared under the same lock
            // once the pause is over, so a pause asked for after that waits until the thread comes
            // round again.
            m_atPausePoint = true;
            m_pauseChanged.notify_all();
            m_pauseChanged.wait(pauseLock, [this] { return !m_paused || stopAskedLocked(); });
            if (stopAskedLocked())
                break;
            m_atPausePoint = false;
        }
        logLine("Frame thread end wait");
        // Filled without m_bufferMutex: threadFrame copies only from m_latest, and a mode change
        // pauses the thread before it resizes. The buffers are empty until a mode is set; such a
        // pass ends as kBadArgument without touching the device.
        std::vector<std::uint8_t>& target = m_buffers[fill];
        const int r =
            target.empty()
                ? kBadArgument
                : GetRawFrameInternal(target.data(), static_cast<unsigned>(target.size()), false);
        if (r == 0) {
            m_consecutiveBad = 0;
            m_hwMeter.AddFrame();
            {
                // Publishes the frame: its times are stored and the two buffers change roles in
                // one step. m_newFrame is set only afterwards, so a woken caller finds the new
                // frame behind m_latest.
                std::lock_guard bufferLock(m_bufferMutex);
                m_bufferStart[fill] = m_readStart;
                m_bufferEnd[fill] = m_readEnd;
                const int filled = fill;
                fill = m_latest;
                m_latest = static_cast<std::uint8_t>(filled);
            }
            {
                std::lock_guard frameLock(m_frameMutex);
                m_newFrame = true;
            }
            m_frameReady.notify_all();
        } else if (transportGaveUp(r)) {
            // Keeps the loop from spinning on a reader that is gone. The thread goes on trying, so
            // it delivers again if the transport recovers.
            Sleep(500);
        } else if (r == kGaveWay) {
            // A pause came while the device lock was taken: on to the pause point.
        } else {
            frameThreadBadFrame(r);
        }
    }
    // A thread that ends after a fresh one was started leaves the state to its successor.
    bool current = false;
    {
        std::lock_guard pauseLock(m_pauseMutex);
        current = m_stops.newest(generation);
        if (current) {
            m_threadRunning = false;
            m_atPausePoint = true;
        }
    }
    m_pauseChanged.notify_all();
    // A waiting caller learns at once that no frame will come.
    if (current) {
        std::lock_guard frameLock(m_frameMutex);
        m_threadEnded = true;
    }
    m_frameReady.notify_all();
}

// Decides whether the thread slows the sensor. The time since the last bad frame counts as well as
// the run, since a good frame in between sets the run back to 0: at divider 0, two bad frames 800
// ms apart are enough. Later steps need two in a row.
void CCamOV5640_2::frameThreadBadFrame(int result) {
    const std::int64_t now = nowNs();
    const auto elapsed = static_cast<int>((now - m_lastBadFrame) / 1000000);
    logLine("CCamOV5640_2::Frame thread: Param time freqDiv = %d", elapsed);
    m_lastBadFrame = now;
    Sleep(5);
    const int divider = m_freqDivider;
    if (m_jpeg && divider < 3 && (elapsed < 1000 || m_consecutiveBad >= 2)) {
        const int needed = divider == 0 ? 1 : 2;
        const std::unique_lock lock =
            m_consecutiveBad >= needed ? lockDevice() : std::unique_lock<std::recursive_mutex>();
        // Without the lock a pause or a stop is waiting, and the step is left out; the count
        // stays, so a later bad frame can still bring it.
        if (lock.owns_lock()) {
            ++m_freqDivider;
            for (int c = 1; c <= m_cameraCount; ++c)
                SetupDefaultPLLRAW(cameraDevice(c));
            m_reapply = true;
            // On this thread SetVideoMode neither pauses nor takes a hold, so the change can be
            // made from inside the loop.
            SetVideoMode(m_videoMode[0]);
            for (int c = 1; c <= m_cameraCount; ++c)
                CalcAndSetExpose(cameraDevice(c), static_cast<int>(m_exposure[c - 1]));
            logLine("CCamOV5640_2::Frame thread: Set freq divider = %d", m_freqDivider.load());
            m_consecutiveBad = 0;
        }
    }
    logLine(
        "CCamOV5640_2::Frame thread Bad frame, thread ID = %x, simBad = %d, freq div = %d, "
        "total bads =%d, nRes = %x",
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())),
        m_consecutiveBad.load(), m_freqDivider.load(), m_totalBad.load(), result);
}

// ---- Frame acceptance and rate ----

unsigned grownReadTimeout(unsigned timeoutMs) {
    // The product is cut to whole numbers: 99 becomes 148, and 100 or more stays. A start value of
    // 0 or 1 would not grow at all.
    return timeoutMs < 100 ? static_cast<unsigned>(timeoutMs * 1.5) : timeoutMs;
}

// Checks the rules in order and returns the number of the first one broken, or 0 to accept; all
// values are in milliseconds. With V 66, R 30 and E 20, a frame with S -60, P 70 and L 50 is
// taken: 60 reaches the bound of 56, 70 reaches 66 and 50 reaches R + E. At L 45 it breaks rule 4,
// at S -40 rule 2.
int frameRejectedBy(const FrameTiming& t) {
    if (t.S > 0)
        return 1;
    // A negative bound (a frame shorter than its readout) rejects nothing.
    const std::int64_t bound = t.V - t.R + t.E;
    if (bound > 0 && (t.S < 0 ? -t.S : t.S) < bound)
        return 2;
    if (t.P < t.V)
        return 3;
    if (t.L < t.R + t.E || t.L < 0)
        return 4;
    return 0;
}

FrameRateMeter::FrameRateMeter() {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    frequency_ = static_cast<std::uint32_t>(value.QuadPart);
    // GetRate divides by the frequency, so it must not be zero. The first stamp is the time of
    // construction and serves as the start for the first frame.
    if (frequency_ == 0)
        frequency_ = 1;
    QueryPerformanceCounter(&value);
    stamps_[0] = value.QuadPart;
}

void FrameRateMeter::AddFrame() {
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    std::lock_guard lock(mutex_);
    if (count_ == 49) {
        std::memmove(stamps_ + 1, stamps_ + 2, 48 * sizeof stamps_[0]);
        stamps_[49] = value.QuadPart;
    } else {
        stamps_[++count_] = value.QuadPart;
    }
}

unsigned FrameRateMeter::GetRate() const {
    std::lock_guard lock(mutex_);
    const float seconds =
        static_cast<float>(stamps_[count_] - stamps_[0]) / static_cast<float>(frequency_);
    // No time has passed when no frame has been added yet, as first and last stamp are then the
    // same; the test avoids dividing by zero.
    if (seconds == 0.0f)
        return 0;
    // In hundredths of a frame per second, rounded up: 30 frames in 2 seconds give 1500.
    return static_cast<unsigned>(std::ceil(static_cast<float>(count_) / seconds * 100.0f));
}

}  // namespace ci
