// The generic video chip: defaults, the sensor probe, the frame buffer and the bridge commands.
#include "ci/CCamVideoChip.h"

#include <platform/win32.h>

#include <cstring>

#include "ComponentCommon.h"
#include "access/AP1302.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "ci/IReaderDevice.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr std::uint16_t kOv5640Id = 0x5640;
constexpr std::uint16_t kCoProcessorId = 0x0265;
constexpr std::uint16_t kOv5640SecondCamera = 0x073D;
constexpr std::uint16_t kRegOv5640ChipId = 0x300A;
constexpr std::uint16_t kVideoChipIdRegister = 0x0000;
constexpr std::uint16_t kRegSmiaChipId = 0x3000;
constexpr std::uint32_t kCoProcessorResetLine = 0x10;  // FX3 GPIO line that holds the ISP in reset
constexpr int kCoProcessorSensorTries = 2;

// Joins two register bytes, high byte first: 0x56 then 0x40 gives 0x5640, the value compared with
// kOv5640Id.
int chipBe16(const std::uint8_t (&bytes)[2]) {
    return (bytes[0] << 8) | bytes[1];
}

// Candidates listed here are first asked for their id at 0x300A and fall back to register 0x0000
// if that does not identify an OV5640.
bool isOv5640Candidate(std::uint16_t id) {
    return id == 0x073C || id == 0x003C;
}

bool isSmiaCandidate(std::uint16_t id) {
    switch (id) {
        case 0x0510:
        case 0x0010:
        case 0x0537:
        case 0x0037:
        case 0x0536:
        case 0x0036:
            return true;
        default:
            return false;
    }
}

}  // namespace

CCamVideoChip::CCamVideoChip() {
    std::memset(m_calibration, 0, sizeof m_calibration);
}

CCamVideoChip::~CCamVideoChip() = default;

// Collects into a local and copies to out only when everything required is present, so a failed
// call leaves out untouched. The port is fetched and demanded only when needsPort is set.
int CCamVideoChip::gatherReaderInterfaces(IReaderDevice* reader, bool needsPort,
                                          ReaderInterfaces* out) {
    if (reader == nullptr)
        return kBadArgument;
    ReaderInterfaces found;
    found.usb = reader->GetUsbDevice();
    found.i2c = reader->GetI2C();
    found.memory = reader->GetMemory();
    if (needsPort)
        found.port = reader->GetPort();
    found.firmware = reader->GetFirmware();
    if (found.usb == nullptr || found.i2c == nullptr || found.memory == nullptr ||
        (needsPort && found.port == nullptr) || found.firmware == nullptr)
        return kMissingInterface;
    found.mutex = found.usb->GetMutex();
    if (found.mutex == nullptr)
        return kNoMutex;
    *out = found;
    return 0;
}

// Port and firmware are not stored here; a caller that needs them takes them from the gathered
// struct.
void CCamVideoChip::adoptReaderInterfaces(IReaderDevice* reader,
                                          const ReaderInterfaces& interfaces) {
    m_reader = reader;
    m_usb = interfaces.usb;
    m_i2c = interfaces.i2c;
    m_memory = interfaces.memory;
    m_deviceMutex = interfaces.mutex;
}

// Stops at the first step that returns anything but 0 and passes that code on, so a failed stop or
// abort means the FIFO is not started again.
int CCamVideoChip::cycleFifo() {
    int r = StopFifo();
    if (r == 0)
        r = AbortRead(0);
    if (r == 0)
        r = StartFifo();
    return r;
}

// More tolerant than cycleFifo: only kDriverFailure ends the sequence, and any other nonzero code
// is ignored and the next step still runs. With settleMs = 100 a full pass sleeps 60 + 60 + 100 =
// 220 ms.
int CCamVideoChip::restartFifoAfterBadFrame(std::uint32_t settleMs) {
    if (StopFifo() == kDriverFailure)
        return kDriverFailure;
    Sleep(60);
    if (AbortRead(0) == kDriverFailure)
        return kDriverFailure;
    Sleep(60);
    if (StartFifo() == kDriverFailure)
        return kDriverFailure;
    Sleep(settleMs);
    return 0;
}

// A kind outside 0 to 2 still returns 0 and leaves *videoMode as the caller set it, so the caller
// should preset it.
int CCamVideoChip::pickPreferredVideoMode(int kind, int* videoMode, const int (&byKind)[3]) {
    if (videoMode == nullptr)
        return kBadArgument;
    if (kind >= 0 && kind < 3)
        *videoMode = byKind[kind];
    return 0;
}

// Accepts only VEC_GET_JPEG_MODE and answers 0 as a 32-bit value, so data must point to at least
// four writable bytes.
int CCamVideoChip::answerNoJpegMode(int code, void* data) {
    if (code != VEC_GET_JPEG_MODE || data == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    *static_cast<std::int32_t*>(data) = 0;
    return 0;
}

// Every check comes before the first member is written, so a refused call keeps the earlier state.
// The memory interface is not fetched here; takeMemory does that and depends on the m_reader set
// below.
int CCamVideoChip::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    if (reader == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr)
        return kMissingInterface;
    II2C* i2c = reader->GetI2C();
    if (i2c == nullptr)
        return kMissingInterface;
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    m_reader = reader;
    m_usb = usb;
    m_i2c = i2c;
    m_deviceMutex = mutex;
    // Without params the previous m_newFirmware stays in force; it later decides how
    // probeBehindCoProcessor forms sensor addresses.
    if (params != nullptr)
        m_newFirmware = params->newFirmware;
    return 0;
}

int CCamVideoChip::takeMemory() {
    if (m_reader == nullptr)
        return kBadArgument;
    m_memory = m_reader->GetMemory();
    return m_memory == nullptr ? kMissingInterface : 0;
}

int CCamVideoChip::GetCameraCount(std::uint8_t* count) {
    if (count == nullptr)
        return kBadArgument;
    *count = 1;
    return 0;
}

// Hands back no condition variable, so the caller has nothing to wait on or signal; the abort flag
// is ignored.
void CCamVideoChip::SetFrameWaitAbort(std::uint8_t*, std::condition_variable_any** frameReady) {
    if (frameReady != nullptr)
        *frameReady = nullptr;
}

int CCamVideoChip::GetFrameBuffer(void** buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0)
        return kBadArgument;
    // A new size swaps in a zeroed vector and frees the old storage, which invalidates pointers
    // from earlier calls. The same size returns the same block with its old contents, not cleared.
    if (byteCount != m_frameBuffer.size())
        std::vector<std::uint8_t>(byteCount, 0).swap(m_frameBuffer);
    *buffer = m_frameBuffer.data();
    return 0;
}

// Holds the device lock for the whole probe. The port helpers lock it again through bridgeCommand,
// which works because the mutex is recursive.
int CCamVideoChip::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr || m_i2c == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    common::log::print("", 3, kLogCategory, "CCamVideoChip::GetVersion: Start");
    if (m_usb->IsFX3()) {
        std::uint32_t port = 0;
        RWPortFX3(&port, 1, kCoProcessorResetLine);
        // Acts only when the line reads low: a port word of 0x03 masks to 0 and the line is
        // raised, while 0x13 masks to 0x10 and is left alone. The direction command goes out
        // before the level is written.
        if ((port & kCoProcessorResetLine) == 0) {
            std::uint32_t line = kCoProcessorResetLine;
            RWDirPortFX3(&line, 0, kCoProcessorResetLine);
            line = kCoProcessorResetLine;
            RWPortFX3(&line, 0, kCoProcessorResetLine);
        }
    }
    common::log::print("", 3, kLogCategory, "CCamVideoChip::GetVersion: ISP reset");

    int res = probeCandidates(chipId);
    if (secondId != nullptr) {
        *secondId = 0;
        if (*chipId == kOv5640Id) {
            std::uint8_t bytes[2] = {};
            // A failed read here leaves *secondId at 0 and does not change res, so a missing
            // second camera is not an error.
            if (m_i2c->ReadReg(kOv5640SecondCamera, kRegOv5640ChipId, bytes, 2) == 0)
                *secondId = chipBe16(bytes);
        } else if (*chipId == kCoProcessorId) {
            // Here the second probe's result replaces res, so the call can return an error
            // although *chipId is already valid.
            res = probeBehindCoProcessor(secondId);
        }
    }
    return res;
}

// The first candidate whose id register reads successfully names the sensor.
int CCamVideoChip::probeCandidates(int* chipId) {
    int res = 0;
    for (const std::uint16_t id : CandidateSensorIds) {
        std::uint8_t bytes[2] = {};
        if (isOv5640Candidate(id)) {
            // Success alone is not enough at this register: the value must equal 0x5640, otherwise
            // the same address is read again at 0x0000 and whatever id that yields is accepted.
            res = m_i2c->ReadReg(id, kRegOv5640ChipId, bytes, 2);
            if (res == 0 && chipBe16(bytes) == kOv5640Id) {
                *chipId = kOv5640Id;
                return 0;
            }
            res = m_i2c->ReadReg(id, kVideoChipIdRegister, bytes, 2);
        } else {
            res = m_i2c->ReadReg(id, isSmiaCandidate(id) ? kRegSmiaChipId : kVideoChipIdRegister,
                                 bytes, 2);
        }
        if (res == 0) {
            *chipId = chipBe16(bytes);
            return 0;
        }
    }
    *chipId = 0;
    // Reached when no candidate answered; res is the code of the last read tried.
    return res;
}

// The sensor behind the image co-processor: read through its I2C master, or directly on its own
// bus when the bridge firmware reaches it there.
int CCamVideoChip::probeBehindCoProcessor(int* secondId) {
    common::log::print("", 3, kLogCategory,
                       "CCamVideoChip::GetVersion: first chip ISP, check sensor ID");
    AP1302 coProcessor;
    // Keeps the low byte of the configured id and, with new firmware, adds 0x4200: a low byte of
    // 0x3C becomes 0x423C.
    const auto sensorAddress = [this](int i) {
        const int low = m_coProcessorSensorIds[i] & 0xFF;
        return m_newFirmware != 0 ? (low | 0x4200) : low;
    };
    coProcessor.Initialize(m_i2c, static_cast<std::uint16_t>(sensorAddress(0)), m_newFirmware);
    coProcessor.CoProcessorInit(nullptr);
    int res = 0;
    std::uint16_t value = 0;
    // A nonzero id ends the loop, not the return code. Clearing value first keeps one try from
    // counting for the next, and the wait follows each try, so this takes 100 to 200 ms in sleeps.
    for (int i = 0; i < kCoProcessorSensorTries; ++i) {
        value = 0;
        res = coProcessor.ReadRegSensor(sensorAddress(i), kVideoChipIdRegister, &value);
        Sleep(100);  // the sensor needs time after the co-processor's start before it answers
        if (value != 0)
            break;
    }
    *secondId = value;
    return res;
}

// Common path for the bridge commands: checks, lock, transfer, log. endFormat must contain exactly
// one integer conversion, since only res is passed to it.
int CCamVideoChip::bridgeCommand(const std::uint8_t* command, int length, void* data,
                                 std::uint32_t dataLength, const char* endFormat) {
    if (m_usb == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    const int res = m_usb->Command(command, length, data, dataLength);
    common::log::print("", 3, kLogCategory, endFormat, res);
    return res;
}

// The argument is ignored; the second command byte is always 0.
int CCamVideoChip::AbortRead(int) {
    const std::uint8_t command[] = {0x1A, 0x00};
    return bridgeCommand(command, 2, nullptr, 0, "CCamVideoChip::AbortRead: END, nRes = %x");
}

int CCamVideoChip::StopFifo() {
    const std::uint8_t command[] = {0x19};
    return bridgeCommand(command, 1, nullptr, 0, "CCamVideoChip::StopFifo: END, nRes = %x");
}

int CCamVideoChip::StartFifo() {
    const std::uint8_t command[] = {0x18};
    return bridgeCommand(command, 1, nullptr, 0, "CCamVideoChip::StartFifo: END, nRes = %x");
}

int CCamVideoChip::ReInitialize() {
    const std::uint8_t command[] = {0x26};
    return bridgeCommand(command, 1, nullptr, 0, "CCamVideoChip::ReInitialize: END, nRes = %x");
}

int CCamVideoChip::DisableInterrupts() {
    const std::uint8_t command[] = {0x1E};
    return bridgeCommand(command, 1, nullptr, 0,
                         "CCamVideoChip::Disable interrupts: END, nRes = %x");
}

// Repeats the steps of bridgeCommand because its log line prints the value as well as the result,
// which a one-argument format cannot carry.
int CCamVideoChip::EOFCommand(std::uint8_t value) {
    if (m_usb == nullptr)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    const std::uint8_t command[] = {0x2B, value};
    const int res = m_usb->Command(command, 2, nullptr, 0);
    common::log::print("", 3, kLogCategory, "CCamVideoChip::EOFCommand: value = %d, nRes = %x",
                       value, res);
    return res;
}

namespace {

}  // namespace

// Direction 1 reads the port into *value, and mask is then unused. Any other direction sends eight
// bytes, value then mask, low byte first: 0x10 with mask 0x10 goes out as 10 00 00 00 10 00 00 00.
int CCamVideoChip::RWPortFX3(std::uint32_t* value, std::uint8_t direction, std::uint32_t mask) {
    if (value == nullptr)
        return kBadArgument;
    const std::uint8_t command[] = {0x20, direction};
    std::uint8_t data[8] = {};
    if (direction == 1) {
        // The transport replaces the four bytes with the port word, even on a failed read.
        const int res =
            bridgeCommand(command, 2, data, 4, "CCamVideoChip::RWPortFX3: END, res = %x");
        // Without a device or lock bridgeCommand returns before any transfer, so data holds only
        // its initial zeros and *value is left alone.
        if (m_usb != nullptr && m_deviceMutex != nullptr)
            *value = loadLe32(data);
        return res;
    }
    storeLe32(data, *value);
    storeLe32(data + 4, mask);
    return bridgeCommand(command, 2, data, 8, "CCamVideoChip::RWPortFX3: END, res = %x");
}

// Always sends, with the same value and mask layout as a port write; the middle argument is
// ignored and *value is never changed.
int CCamVideoChip::RWDirPortFX3(std::uint32_t* value, int, std::uint32_t mask) {
    if (value == nullptr)
        return kBadArgument;
    const std::uint8_t command[] = {0x21, 0x00};
    std::uint8_t data[8] = {};
    storeLe32(data, *value);
    storeLe32(data + 4, mask);
    return bridgeCommand(command, 2, data, 8, "CCamVideoChip::RWDirPortFX3: END, res = %x");
}

}  // namespace ci
