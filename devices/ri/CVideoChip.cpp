// The older readers' image-sensor driver.
#include "ri/CVideoChip.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ci/IReaderDevice.h"
#include "ri/CVideoChipModes.h"
#include "ri/DriverInterface.h"
#include "ri/Logging.h"
#include "ri/Results.h"
#include "ri/SectionWait.h"

namespace ri {

namespace {

// Drives an image sensor behind a USB bridge: short commands read and write sensor registers, and
// frames arrive through separate reads. Initialize comes first, since it stores the transport, its
// handle and the critical section that later methods enter. Methods call each other while holding
// that section, so it must be recursive. Many setters only store state, which SetVideoMode patches
// into a copy of a mode list before sending it. GetRawFrame takes one of two read paths according
// to m_bContinuousOutput, and a lost frame normally leads to a resync.
constexpr std::uint8_t kReadRegisters = 0xE3;
constexpr std::uint8_t kWriteRegisters = 0xE4;
constexpr std::uint8_t kChipIdCommand = 0xF0;
constexpr std::uint8_t kResync = 0xF1;
constexpr std::uint8_t kI2CRead = 0xD2;
constexpr std::uint8_t kI2CWrite = 0xD3;
constexpr std::uint8_t kSensorBusAddress = 0x90;

constexpr unsigned kMaxPayload = 62;  // a 64-byte command less its code and one spare
constexpr unsigned kPieceBytes = 384000;
constexpr unsigned kMaxPieces = 30;
// Limits one wait for a piece. The single-read path multiplies it by the number of pieces its
// frame would need.
constexpr DWORD kPieceWaitMs = 1500;
constexpr unsigned kLargeFrameBytes = 3000000;
constexpr std::uint32_t kFramePipe = 2;

// Register write that starts a frame. GetRawFrameOverlapped sends it once all its reads are
// waiting.
constexpr std::uint8_t kTrigger[] = {kWriteRegisters, 0x0B, 0x00, 0x01};

// These are the product ids that CUsbDevice::Open reopens for overlapped use. The two lists must
// agree, because GetRawFrameOverlapped posts several reads on the main handle.
bool isContinuousProduct(std::uint16_t productId) {
    return productId == 0xC006 || productId == 0xC012 || productId == 0xC018;
}

// The chip's first video mode, or 0 for a chip without mode lists of its own.
int firstMode(int chipId) {
    switch (chipId) {
        case 0x1621:
        case 0x3610:
            return 1;
        case 0x9657:
        case 0x96B1:
            return 2;
        case 0x5621:
            return 7;
        case 0x2B01:
            return 9;
        default:
            return 0;
    }
}

std::uint8_t low(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

// Sensor registers take the high byte first: 1279 is 0x04FF and is stored as 04 FF.
void put16(std::uint8_t* at, int value) {
    at[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    at[1] = low(value);
}

// Closes its events on every way out.
struct EventSet {
    // Entries may be null: the list gets its full size before the events are created one by one.
    std::vector<HANDLE> events;
    ~EventSet() {
        for (HANDLE e : events)
            if (e != nullptr)
                CloseHandle(e);
    }
};

}  // namespace

// One read of a frame split into parts. While posted is set and done is not, the system may still
// write to status and to the caller's buffer, so such a piece has to be cancelled and waited for
// before either goes away.
struct CVideoChip::Piece {
    OVERLAPPED status{};
    DWORD size = 0;
    bool posted = false;
    bool done = false;
};

// Binds the reader, identifies the chip, resets it and loads its first mode. The members are
// stored before GetVersion runs because the other methods refuse to work unbound. The chip id must
// be known before any register is written, since it sets the size of a register entry. The
// returned result is that of the default mode; the final resync's own result is dropped.
int CVideoChip::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    if (reader == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr)
        return kBadArgument;
    CriticalSection* lock = CriticalSectionOf(usb->GetCriticalSection());
    if (lock == nullptr)
        return kNoCriticalSection;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock);
    if (sectionBusy(guard, lock, "CVideoChip::Initialize"))
        return kFailed;
    reader_ = reader;
    usb_ = usb;
    lock_ = lock;
    // This is a copy. Opening or closing the transport again replaces the real handle, and
    // Initialize must then run again.
    handle_ = usb->GetDeviceHandle();
    // Enumeration stops here: the object is bound, but no chip has been identified and no mode
    // loaded.
    if (params != nullptr && params->onlyEnumerate != 0)
        return kOk;

    std::uint16_t productId = 0;
    // Answer 2 is the product id, two bytes wide. The variable starts at 0, so an unanswered query
    // means no continuous output.
    usb->GetInfo(2, &productId);
    m_bContinuousOutput = isContinuousProduct(productId);

    int chipId = 0;
    const int version = GetVersion(&chipId, nullptr);
    m_nChipId = chipId;
    if (version != 0)
        return version;
    SensorReset();

    if (m_bContinuousOutput) {
        std::uint8_t output[2] = {};
        std::uint8_t readMode[2] = {};
        unsigned n = 2;
        GetRegisters(output, &n, 0x07);
        n = 2;
        GetRegisters(readMode, &n, 0x1E);
        // The output runs outside the triggered configuration: stop it and drop what it sent.
        if (readMode[0] != 0x81 && output[1] != 0) {
            const std::uint8_t off[] = {0x07, 0x00, 0x00};
            SetRegisters(off, sizeof off);
            driverControl(IOCTL_READER_RESET_PIPE, &kFramePipe, sizeof kFramePipe);
        }
    }
    const int result = SetDefaultVideoMode();
    ResyncVideo();
    return result;
}

// Sends a command and checks the reply, whose first byte repeats the command code and whose second
// is a status; data starts at byte 2. The reply F0 00 16 21 to command F0 gives result 0 and chip
// id 0x1621. A transport error comes back unchanged, a wrong first byte gives kNoEcho, and
// otherwise the status byte is the result. With replyLength 0 nothing is checked.
int CVideoChip::exchange(const std::uint8_t* command, unsigned length, std::uint8_t* reply,
                         unsigned replyLength) {
    std::memset(reply, 0, replyLength);
    const int sent = usb_->Command(command, static_cast<std::int32_t>(length), reply, replyLength);
    if (sent != 0)
        return sent;
    if (replyLength == 0)
        return kOk;
    if (reply[0] != command[0])
        return kNoEcho;
    return replyLength > 1 ? reply[1] : kOk;
}

// Prefers the transport's Ioctl, which takes its lock and copes with an overlapped handle. A
// transport of another type is reached through the stored handle with a plain blocking call.
bool CVideoChip::driverControl(DWORD code, const void* in, DWORD inSize) {
    auto* transport = dynamic_cast<CUsbDevice*>(usb_);
    if (transport != nullptr)
        return transport->Ioctl(code, in, inSize, nullptr, 0, nullptr);
    DWORD returned = 0;
    return DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, nullptr, 0, &returned,
                           nullptr) != FALSE;
}

// Sends a command without looking at the outcome. It serves the frame trigger and the recovery
// steps, where a failure shows up later as a frame that does not arrive.
void CVideoChip::rawCommand(const std::uint8_t* command, DWORD length) {
    std::uint8_t reply[2] = {};
    auto* transport = dynamic_cast<CUsbDevice*>(usb_);
    if (transport != nullptr) {
        transport->Ioctl(IOCTL_READER_COMMAND, command, length, reply, sizeof reply, nullptr);
        return;
    }
    DWORD returned = 0;
    DeviceIoControl(handle_, IOCTL_READER_COMMAND, const_cast<std::uint8_t*>(command), length,
                    reply, sizeof reply, &returned, nullptr);
}

// Asks the bridge for the chip id and, if that answers 0, reads the id from the sensor over its
// own bus. The first step selects a register, the second reads two bytes from it.
int CVideoChip::GetVersion(int* chipId, int*) {
    if (chipId == nullptr || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetVersion"))
        return kFailed;
    std::uint8_t reply[4];
    const std::uint8_t ask[] = {kChipIdCommand};
    int result = exchange(ask, sizeof ask, reply, sizeof reply);
    // Only negative results stop here. A status byte lies between 0 and 255, so the id is still
    // stored when the status is not 0, and the caller gets both.
    if (result < 0)
        return result;
    *chipId = (reply[2] << 8) | reply[3];
    if (*chipId != 0)
        return result;
    // The bridge does not know its sensor: ask the sensor itself.
    const std::uint8_t select[] = {kI2CWrite, kSensorBusAddress, 0x01, 0x00};
    std::uint8_t ack[2];
    result = usb_->Command(select, sizeof select, ack, sizeof ack);
    if (result != 0)
        return result;
    const std::uint8_t read[] = {kI2CRead, kSensorBusAddress, 0x02};
    result = exchange(read, sizeof read, reply, sizeof reply);
    if (result < 0)
        return result;
    *chipId = (reply[2] << 8) | reply[3];
    return result;
}

// Bytes in one register entry: address plus value. That is 1 + 2 for the MT9T001, 2 + 2 for the
// wide chip and 1 + 1 for the others. The patch functions and the splitting of writes rely on this
// layout.
int CVideoChip::entrySize() const {
    if (m_nChipId == kChipMt9t001)
        return 3;
    return m_nChipId == kChipWide ? 4 : 2;
}

// The largest number of whole entries that fits one write command.
int CVideoChip::pieceLimit() const {
    // Counted in bytes, after the command code: 63 is 21 entries of 3, 60 is 15 entries of 4, and
    // 62 is 31 entries of 2. A limit that is not a multiple of the entry size would tear an entry
    // across two commands.
    if (m_nChipId == kChipMt9t001)
        return 63;
    return m_nChipId == kChipWide ? 60 : 62;
}

// Pulses the reset register of the MT9T001 for 50 ms. For other chips nothing is sent and the
// result is 0.
int CVideoChip::SensorReset() {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SensorReset"))
        return kFailed;
    int result = 0;
    if (m_nChipId == kChipMt9t001) {
        const std::uint8_t on[] = {0x0D, 0x00, 0x01};
        const std::uint8_t off[] = {0x0D, 0x00, 0x00};
        setRegistersLocked(on, sizeof on);
        Sleep(50);
        result = setRegistersLocked(off, sizeof off);
    }
    logLine("CCamMT9T001::SensorReset: END, nRes = %x", result);
    return result;
}

// Takes the frequency divider from the driver's registry key if a valid one is there, then loads
// the chip's first mode. A missing or refused value leaves the current divider in place and does
// not stop the mode from being set.
int CVideoChip::SetDefaultVideoMode() {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetDefaultVideoMode"))
        return kFailed;
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarvikReader", 0,
                      KEY_QUERY_VALUE, &key);
    if (status == ERROR_SUCCESS) {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof value;
        status = RegQueryValueExA(key, "FrequencyDivider", nullptr, &type,
                                  reinterpret_cast<LPBYTE>(&value), &size);
        RegCloseKey(key);
        if (status == ERROR_SUCCESS) {
            // The divider goes into the mode lists as one byte, and the calibration divides by
            // it plus one: a value outside a byte is no divider.
            if (type != REG_DWORD || size != sizeof value || value > 255) {
                logLine("CVideoChip::SetDefaultVideoMode: ERROR - FrequencyDivider 0x%X refused",
                        static_cast<unsigned>(value));
                status = ERROR_INVALID_DATA;
            } else {
                m_nVideoStreamFrequency = static_cast<int>(value);
            }
        }
    }
    // A chip without a first mode gets no register writes; the registry status is then the result.
    const int mode = firstMode(m_nChipId);
    if (mode == 0)
        return static_cast<int>(status);
    return SetVideoMode(mode);
}

// Adapts a copied list of address and value pairs to the stored settings. The list keeps its
// length and order; only value bytes change.
void CVideoChip::patchEightBit(int mode, std::uint8_t* list, std::size_t size) const {
    const std::size_t entries = size / 2;
    if ((mode == 2 || mode == 11 || mode == 14) && entries > 0)
        list[1] = low(m_nModeOption);
    // Only the lists whose second to fifth entries are the window registers take a window.
    if (mode == 11 && m_nWindowWidth > 8 && m_nWindowHeight > 8 && entries >= 5 &&
        list[2] == 0x17 && list[4] == 0x18 && list[6] == 0x19 && list[8] == 0x1A) {
        // The sensor's window registers count in steps of 8 pixels and hold start and end. With x
        // = 160 and width = 320 they become 20 and 60; lower bits of the position are lost.
        list[3] = low(m_nWindowX / 8);
        list[5] = low((m_nWindowX + m_nWindowWidth) / 8);
        list[7] = low(m_nWindowY / 8);
        list[9] = low((m_nWindowY + m_nWindowHeight) / 8);
    }
    // A mode list would otherwise switch the data bus off again. Register 0x0D with value 0 means
    // bus on here, the same value EnableDataBus writes.
    const bool busOn = m_bEnableDataBus || m_bDataBusDefault;
    for (std::size_t i = 0; i < entries; ++i) {
        std::uint8_t* e = list + 2 * i;
        if (m_bMaxVSYNC && e[0] == 0x2A && e[1] == 0)
            e[1] = 0xA0;
        else if (e[0] == 0x11 && e[1] == 0)
            e[1] = low(m_nVideoStreamFrequency);
        else if (e[0] == 0x0D && e[1] == 1 && busOn)
            e[1] = 0;
    }
}

// Adapts a copied list of three-byte entries. Mode 11 takes the option and the window, mode 13
// takes a nonzero option, and a second pass puts in the divider, the bus state and the blanking
// values.
void CVideoChip::patchMt9t001(int mode, std::uint8_t* list, std::size_t size) const {
    const std::size_t entries = size / 3;
    const bool window = m_nWindowWidth > 8 && m_nWindowHeight > 8;
    for (std::size_t i = 0; i < entries; ++i) {
        std::uint8_t* e = list + 3 * i;
        if (mode == 11) {
            if (e[0] == 0x35)
                e[1] = low(m_nModeOption);
            // The lists skip every second row and column, so the picture is width x height.
            if (window) {
                // The size registers hold the count less one, over twice the picture size: width
                // 640 is written as 1279. The start registers get the position plus a fixed
                // offset, 32 for columns and 20 for rows.
                if (e[0] == 0x04)
                    put16(e + 1, 2 * m_nWindowWidth - 1);
                else if (e[0] == 0x03)
                    put16(e + 1, 2 * m_nWindowHeight - 1);
                else if (e[0] == 0x02)
                    put16(e + 1, m_nWindowX + 32);
                else if (e[0] == 0x01)
                    put16(e + 1, m_nWindowY + 20);
            }
        } else if (mode == 13 && m_nModeOption != 0 && e[0] == 0x35) {
            e[1] = low(m_nModeOption);
        }
    }
    const bool busOn = m_bEnableDataBus || m_bDataBusDefault;
    for (std::size_t i = 0; i < entries; ++i) {
        std::uint8_t* e = list + 3 * i;
        // The divider applies to every mode but 15, whose list keeps its own value.
        if (e[0] == 0x0A && mode != 15)
            e[2] = low(m_nVideoStreamFrequency);
        // With continuous output the bus and blanking entries keep the values of the list; only
        // the divider above is changed.
        if (m_bContinuousOutput)
            continue;
        if (e[0] == 0x07)
            e[2] = busOn ? 2 : 0;
        else if (e[0] == 0x05 && m_bMaxVSYNC)
            put16(e + 1, 0x07FF);
        else if (e[0] == 0x06)
            put16(e + 1, m_nVideoStreamFrequency == 0   ? 0x0100
                         : m_nVideoStreamFrequency == 1 ? 0x0050
                                                        : 0x0020);
    }
}

// Adds the divider to the low byte of the first entry for register 0x0304, then overwrites the
// very last byte of the list with the bus setting. Any list for this chip therefore has to end
// with the bus entry.
void CVideoChip::patchWide(std::uint8_t* list, std::size_t size) const {
    const std::size_t entries = size / 4;
    for (std::size_t i = 0; i < entries; ++i) {
        std::uint8_t* e = list + 4 * i;
        if (e[0] == 0x03 && e[1] == 0x04) {
            e[3] = static_cast<std::uint8_t>(e[3] + m_nVideoStreamFrequency);
            break;
        }
    }
    if (entries > 0)
        list[size - 1] = (m_bEnableDataBus || m_bDataBusDefault) ? 0xD4 : 0xD0;
}

// Copies the mode's list, patches the copy for the chip's entry format and writes it in pieces.
// Stored settings such as window, option, divider and bus state reach the sensor through this
// call. If a piece fails, earlier pieces are already in the chip, but m_nVideoMode still names the
// previous mode.
int CVideoChip::SetVideoMode(int videoMode) {
    logLine("CVideoChip::SetVideoMode: Mode = %d", videoMode);
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetVideoMode"))
        return kFailed;
    // The same mode number can have different lists for a chip, depending on continuous output, so
    // that flag must be settled before a mode is set.
    const modes::ModeList* list = modes::FindModeList(m_nChipId, m_bContinuousOutput, videoMode);
    if (list == nullptr)
        return kBadArgument;
    // The shared list is constant. Patching a copy lets the next call start again from the list's
    // own values; this matters above all for the wide chip, where the divider is added and would
    // pile up.
    std::vector<std::uint8_t> work(list->bytes, list->bytes + list->size);
    if (m_nChipId == kChipMt9t001)
        patchMt9t001(videoMode, work.data(), work.size());
    else if (m_nChipId == kChipWide)
        patchWide(work.data(), work.size());
    else
        patchEightBit(videoMode, work.data(), work.size());

    const std::size_t limit = static_cast<std::size_t>(pieceLimit());
    std::size_t at = 0;
    do {
        // Each piece holds whole entries within one command, so setRegistersLocked does not divide
        // it further.
        const std::size_t n = std::min(limit, work.size() - at);
        const int result = setRegistersLocked(work.data() + at, static_cast<unsigned>(n));
        if (result != 0)
            return result;
        at += n;
    } while (at < work.size());
    m_nVideoMode = videoMode;
    return kOk;
}

int CVideoChip::GetVideoMode() {
    if (!bound())
        return m_nVideoMode;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetVideoMode"))
        return kFailed;
    return m_nVideoMode;
}

std::uint32_t CVideoChip::MinFrameInterval() {
    if (!bound())
        return m_nMinFrameInterval;
    // Waits for the section without a limit, unlike the methods that can report kFailed: there is
    // no error value to return here.
    std::lock_guard guard(*lock_);
    return m_nMinFrameInterval;
}

// Changes only the flag. Lists already written to the sensor stay until a mode is set again.
void CVideoChip::setContinuousOutput(bool on) {
    if (!bound()) {
        m_bContinuousOutput = on;
        return;
    }
    std::lock_guard guard(*lock_);
    m_bContinuousOutput = on;
}

// Sleeps for whatever remains of the minimum interval since the last frame. With an interval of 53
// ms and 20 ms passed it sleeps 33. The unsigned subtraction stays correct when the tick counter
// wraps round.
void CVideoChip::waitMinFrameInterval() {
    if (m_nMinFrameInterval == 0)
        return;
    const std::uint32_t passed = GetTickCount() - m_nLastFrameTick;
    if (passed < m_nMinFrameInterval)
        Sleep(m_nMinFrameInterval - passed);
}

int CVideoChip::SetRegisters(const std::uint8_t* entries, unsigned byteCount) {
    if (entries == nullptr || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetRegisters"))
        return kFailed;
    return setRegistersLocked(entries, byteCount);
}

// The caller holds the section. byteCount must be a multiple of the entry size, or nothing is
// sent. Longer input is split into several commands, and the first failure ends the loop with the
// earlier entries already written.
int CVideoChip::setRegistersLocked(const std::uint8_t* entries, unsigned byteCount) {
    const unsigned size = static_cast<unsigned>(entrySize());
    if (byteCount % size != 0)
        return kBadArgument;
    // Only this chip with triggered frames needs an interval. Its shutter register 0x09 is looked
    // for first, so that a frame still being exposed under the old setting can finish before the
    // new one arrives.
    if (m_bContinuousOutput && m_nChipId == kChipMt9t001) {
        for (unsigned i = 0; i < byteCount; i += size) {
            if (entries[i] != 0x09)
                continue;
            // A longer shutter must not be cut by the next trigger.
            waitMinFrameInterval();
            const std::uint32_t rows = (entries[i + 1] << 8) | entries[i + 2];
            // Converts the shutter's row count to milliseconds at 53 microseconds a row: 1000 rows
            // give 53 ms. The division rounds down.
            m_nMinFrameInterval = rows * 53 / 1000;
            break;
        }
    }
    const unsigned limit = static_cast<unsigned>(pieceLimit());
    unsigned at = 0;
    int result = 0;
    // Runs at least once, so an empty list still sends a bare write command.
    do {
        const unsigned n = std::min(limit, byteCount - at);
        std::uint8_t command[kMaxChannelBytes];
        command[0] = kWriteRegisters;
        if (n > 0)
            std::memcpy(command + 1, entries + at, n);
        std::uint8_t reply[2];
        result = exchange(command, n + 1, reply, sizeof reply);
        if (result != 0)
            return result;
        at += n;
    } while (at < byteCount);
    return result;
}

// Reads consecutive registers from address on. byteCount counts bytes, not registers, and out is
// cleared first, so after a failure the part not read is zero.
int CVideoChip::GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) {
    if (out == nullptr || byteCount == nullptr || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetRegisters"))
        return kFailed;
    const unsigned total = *byteCount;
    std::memset(out, 0, total);
    std::uint8_t reply[kMaxChannelBytes];
    if (m_nChipId == kChipWide) {
        // 16-bit addresses: one register a request.
        if (total % 2 != 0)
            return kBadArgument;
        for (unsigned i = 0; i < total; i += 2) {
            // The address rises by one for every two bytes, since each register holds 16 bits. The
            // reply carries them in bytes 2 and 3.
            const int reg = address + static_cast<int>(i / 2);
            const std::uint8_t ask[] = {kReadRegisters, static_cast<std::uint8_t>(reg >> 8),
                                        low(reg), 2};
            const int result = exchange(ask, sizeof ask, reply, 4);
            if (result != 0)
                return result;
            out[i] = reply[2];
            out[i + 1] = reply[3];
        }
        return kOk;
    }
    const unsigned bytesPerRegister = m_nChipId == kChipMt9t001 ? 2 : 1;
    unsigned read = 0;
    std::uint8_t reg = address;
    int result = 0;
    do {
        // At most 62 data bytes fit, because echo and status take two of the reply's 64.
        const unsigned n = std::min(kMaxPayload, total - read);
        const std::uint8_t ask[] = {kReadRegisters, reg, static_cast<std::uint8_t>(n)};
        result = exchange(ask, sizeof ask, reply, n + 2);
        if (result != 0)
            return result;
        std::memcpy(out + read, reply + 2, n);
        read += n;
        // Moves on by registers, not bytes. After a full piece of 62 bytes the next address is 31
        // higher on the MT9T001 and 62 higher on chips with 8-bit registers.
        reg = static_cast<std::uint8_t>(reg + n / bytesPerRegister);
    } while (read < total);
    return result;
}

// Reads one 16-bit register. The wide chip needs a two-byte address, the MT9T001 one byte; other
// chips are refused because their registers hold only 8 bits. The outputs are written only on
// success.
int CVideoChip::ReadReg(int address, std::uint8_t* high, std::uint8_t* low8) {
    if (high == nullptr || low8 == nullptr || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::ReadReg"))
        return kFailed;
    std::uint8_t reply[4];
    int result = 0;
    if (m_nChipId == kChipMt9t001) {
        const std::uint8_t ask[] = {kReadRegisters, low(address), 2};
        result = exchange(ask, sizeof ask, reply, sizeof reply);
    } else if (m_nChipId == kChipWide) {
        const std::uint8_t ask[] = {kReadRegisters, static_cast<std::uint8_t>(address >> 8),
                                    low(address), 2};
        result = exchange(ask, sizeof ask, reply, sizeof reply);
    } else {
        return kBadArgument;
    }
    if (result != 0)
        return result;
    *high = reply[2];
    *low8 = reply[3];
    return kOk;
}

// Builds one entry in the chip's own format. It passes through setRegistersLocked, so a write to
// the MT9T001 shutter also updates the minimum frame interval when output is continuous.
int CVideoChip::WriteReg(int address, std::uint8_t high, std::uint8_t low8) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::WriteReg"))
        return kFailed;
    if (m_nChipId == kChipMt9t001) {
        const std::uint8_t entry[] = {low(address), high, low8};
        return setRegistersLocked(entry, sizeof entry);
    }
    if (m_nChipId == kChipWide) {
        const std::uint8_t entry[] = {static_cast<std::uint8_t>(address >> 8), low(address), high,
                                      low8};
        return setRegistersLocked(entry, sizeof entry);
    }
    return kBadArgument;
}

int CVideoChip::GetFrameInfo(FrameInfo* out) {
    if (out == nullptr)
        return kBadArgument;
    if (!bound()) {
        *out = FrameInfo{m_nFrameTimeouts, 0, 0};
        return kOk;
    }
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetFrameInfo"))
        return kFailed;
    *out = FrameInfo{m_nFrameTimeouts, 0, 0};
    return kOk;
}

// Only the MT9T001 has preferences. An unknown kind returns kOk and leaves videoMode unchanged, so
// the caller should preset it.
int CVideoChip::GetPreferredVideoMode(int kind, int* videoMode) {
    if (videoMode == nullptr || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetPreferredVideoMode"))
        return kFailed;
    if (m_nChipId != kChipMt9t001)
        return kBadArgument;
    if (kind == 0)
        *videoMode = 15;
    else if (kind == 1)
        *videoMode = 1;
    else if (kind == 2)
        *videoMode = 3;
    return kOk;
}

int CVideoChip::GetCameraCount(std::uint8_t* count) {
    if (count == nullptr)
        return kBadArgument;
    *count = 1;
    return kOk;
}

// This chip offers no condition to wait on, so the caller gets a null pointer and must test for
// it.
void CVideoChip::SetFrameWaitAbort(std::uint8_t*, std::condition_variable_any** frameReady) {
    if (frameReady != nullptr)
        *frameReady = nullptr;
}

// Restarts the bridge's video stream and then writes the current mode again with its patches.
// Register values set by hand, such as shutter or gains, may be replaced by those of the list.
int CVideoChip::ResyncVideo() {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::ResyncVideo"))
        return kFailed;
    const std::uint8_t ask[] = {kResync};
    std::uint8_t reply[2];
    const int result = exchange(ask, sizeof ask, reply, sizeof reply);
    if (result != 0)
        return result;
    return SetVideoMode(m_nVideoMode);
}

int CVideoChip::GetVideoFrequency() {
    if (!bound())
        return m_nVideoStreamFrequency;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetVideoFrequency"))
        return kFailed;
    return m_nVideoStreamFrequency;
}

// The divider must fit one byte because it goes into the lists as such. Without apply it only
// takes effect with the next mode that is set.
int CVideoChip::SetVideoFrequency(int frequency, bool apply) {
    if (frequency < 0 || frequency > 255 || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetVideoFrequency"))
        return kFailed;
    m_nVideoStreamFrequency = frequency;
    logLine("CVideoChip::SetVideoFrequency: m_nVideoStreamFrequency = %d", frequency);
    return apply ? SetVideoMode(m_nVideoMode) : kOk;
}

// Stores the value for the next SetVideoMode; the sensor itself is not touched. It may be set
// before the chip is bound.
int CVideoChip::SetModeOption(int value) {
    if (!bound()) {
        m_nModeOption = value;
        return kOk;
    }
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetModeOption"))
        return kFailed;
    m_nModeOption = value;
    return kOk;
}

int CVideoChip::GetModeOption() {
    if (!bound())
        return m_nModeOption;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetModeOption"))
        return kFailed;
    return m_nModeOption;
}

// Switches the sensor's data output. A nonzero force writes the register even if the stored state
// already agrees, which is needed when the chip may have lost it.
int CVideoChip::EnableDataBus(bool enable, int force) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::EnableDataBus"))
        return kFailed;
    // Either the default or continuous output keeps the bus on, so a request to switch it off then
    // has no effect.
    const bool wanted = m_bDataBusDefault || m_bContinuousOutput || enable;
    if (wanted == m_bEnableDataBus && force == 0)
        return kOk;
    int result = 0;
    if (m_nChipId == 0x96B1) {
        const std::uint8_t entry[] = {0x0D, static_cast<std::uint8_t>(wanted ? 0 : 1)};
        result = setRegistersLocked(entry, sizeof entry);
    } else if (m_nChipId == kChipMt9t001) {
        const std::uint8_t entry[] = {0x07, 0x00, static_cast<std::uint8_t>(wanted ? 2 : 0)};
        result = setRegistersLocked(entry, sizeof entry);
    } else if (m_nChipId == kChipWide) {
        const std::uint8_t entry[] = {0x30, 0x1A, 0x10,
                                      static_cast<std::uint8_t>(wanted ? 0xDC : 0xD8)};
        result = setRegistersLocked(entry, sizeof entry);
    }
    // The stored state changes only after a successful write; otherwise the next call would skip a
    // write that is still needed. Chips with no register entry above just record the state.
    if (result != 0)
        return result;
    m_bEnableDataBus = wanted;
    logLine("CVideoChip::EnableDataBus: m_bEnableDataBus = %d", wanted ? 1 : 0);
    return kOk;
}

void CVideoChip::SetDataBusDefault(bool value) {
    if (!bound())
        return;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetDataBusDefault"))
        return;
    m_bDataBusDefault = value;
    // Set to the opposite on purpose, so that EnableDataBus sees a difference and writes the
    // register. With value false and continuous output the bus stays on, and no write is needed.
    m_bEnableDataBus = !value;
    EnableDataBus(value, 0);
}

// The flag is worked into the lists by the patch functions, so without apply it waits for the next
// mode change.
void CVideoChip::SetMaxVSYNC(bool value, bool apply) {
    if (!bound())
        return;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetMaxVSYNC"))
        return;
    m_bMaxVSYNC = value;
    logLine("CVideoChip::SetMaxVSYNC: m_bMaxVSYNC = %d", value ? 1 : 0);
    if (apply)
        SetVideoMode(m_nVideoMode);
}

// Only stored here; a later SetVideoMode(11) uses it. A width or height of 8 or less leaves the
// window of the mode list in force.
int CVideoChip::SetWindow(int x, int y, int width, int height) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::SetWindow"))
        return kFailed;
    m_nWindowX = x;
    m_nWindowY = y;
    m_nWindowWidth = width;
    m_nWindowHeight = height;
    return kOk;
}

bool CVideoChip::IsContinuousOutput() {
    if (!bound())
        return m_bContinuousOutput;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::IsContinuousOutput"))
        return false;
    return m_bContinuousOutput;
}

int CVideoChip::GetRawFrame(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0 || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetRawFrame"))
        return kFailed;
    // Continuous output leaves the bus on and fetches a triggered frame in pieces. The other path
    // switches the bus on for one read and off again.
    return m_bContinuousOutput ? GetRawFrameOverlapped(buffer, byteCount)
                               : GetRawFrameSync(buffer, byteCount);
}

// Turns the bus on, reads one frame and turns the bus off again, whatever happened. A failed or
// short read gives kFrameLost after a resync, so the next call starts from a fresh stream.
int CVideoChip::GetRawFrameSync(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0 || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetRawFrameSync"))
        return kFailed;
    int result = EnableDataBus(true, 0);
    if (result == 0) {
        DWORD got = 0;
        DWORD error = ERROR_SUCCESS;
        bool timedOut = false;
        const bool ok = readFrameBounded(buffer, byteCount, &got, &error, &timedOut);
        if (timedOut)
            ++m_nFrameTimeouts;
        // A time-out, or an error other than ERROR_GEN_FAILURE, gets short pauses of 20 ms around
        // the resync. The general failure and a read that came up short fall to the branch below,
        // with longer pauses.
        if (!ok && (timedOut || error != ERROR_GEN_FAILURE)) {
            // The bus goes off before the resync because the resync rewrites the mode list with
            // the stored bus state; left on, the sensor would keep sending.
            EnableDataBus(false, 0);
            Sleep(20);
            ResyncVideo();
            Sleep(20);
            result = kFrameLost;
        } else if (got < byteCount) {
            EnableDataBus(false, 0);
            Sleep(150);
            ResyncVideo();
            Sleep(50);
            result = kFrameLost;
        }
    }
    // After a lost frame this is a repeat and returns without a write, as the stored state already
    // matches.
    EnableDataBus(false, 0);
    return result;
}

// One read with a time limit. The result is false on failure, with the system's code in error; on
// a time-out timedOut is set and error remains ERROR_IO_PENDING. got may be less than byteCount
// even when the result is true, so the caller compares the two.
bool CVideoChip::readFrameBounded(void* buffer, unsigned byteCount, DWORD* got, DWORD* error,
                                  bool* timedOut) {
    *got = 0;
    *timedOut = false;
    // The frame pipe needs a handle whose reads can be waited for and cancelled.
    auto* transport = dynamic_cast<CUsbDevice*>(usb_);
    const HANDLE h = transport != nullptr ? transport->FrameReadHandle() : handle_;
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    OVERLAPPED status{};
    status.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (status.hEvent == nullptr) {
        *error = GetLastError();
        return false;
    }
    bool ok = ReadFile(h, buffer, byteCount, got, &status) != FALSE;
    *error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && *error == ERROR_IO_PENDING) {
        // As long as the triggered frame may take for the pieces it would be read in.
        const DWORD pieces = std::max(1u, (byteCount + kPieceBytes - 1) / kPieceBytes);
        if (WaitForSingleObject(status.hEvent, kPieceWaitMs * pieces) == WAIT_TIMEOUT) {
            // Cancelling only asks for an end. The blocking call after it makes sure the system
            // has let go of status and buffer before this function returns.
            CancelIoEx(h, &status);
            GetOverlappedResult(h, &status, got, TRUE);
            *timedOut = true;
            ok = false;
        } else {
            ok = GetOverlappedResult(h, &status, got, FALSE) != FALSE;
            *error = ok ? ERROR_SUCCESS : GetLastError();
        }
    }
    CloseHandle(status.hEvent);
    return ok;
}

// Posts all reads of a frame, triggers it once and then collects the pieces in order. It relies on
// a handle opened for overlapped use. A piece that is short, fails or does not come in time makes
// the whole frame lost, and the sensor is then brought back into step.
int CVideoChip::GetRawFrameOverlapped(void* buffer, unsigned byteCount) {
    if (buffer == nullptr || byteCount == 0 || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CVideoChip::GetRawFrameOverlapped"))
        return kFailed;
    // Rounded down, so a piece can exceed kPieceBytes. A frame of 9131008 bytes gives 23 pieces:
    // 22 of 397000 bytes and a last one of 397008.
    const unsigned n = std::max(1u, byteCount / kPieceBytes);
    if (n > kMaxPieces)
        return kBadArgument;
    const unsigned pieceSize = byteCount / n;
    auto* bytes = static_cast<std::uint8_t*>(buffer);

    // Sized once and never resized, because the system holds the address of each status while its
    // read is pending.
    std::vector<Piece> pieces(n);
    EventSet events;
    events.events.assign(n, nullptr);
    bool lost = false;
    // Every piece is posted before the trigger: the bridge streams the frame at once.
    for (unsigned i = 0; i < n && !lost; ++i) {
        Piece& p = pieces[i];
        // The last piece takes the remainder, so nothing of the frame stays in the pipe.
        p.size = i + 1 < n ? pieceSize : byteCount - pieceSize * (n - 1);
        events.events[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (events.events[i] == nullptr) {
            lost = true;
            break;
        }
        p.status.hEvent = events.events[i];
        DWORD got = 0;
        const BOOL ok = ReadFile(handle_, bytes + static_cast<std::size_t>(pieceSize) * i, p.size,
                                 &got, &p.status);
        if (ok == FALSE && GetLastError() != ERROR_IO_PENDING) {
            lost = true;
            break;
        }
        p.posted = true;
    }
    if (!lost) {
        // Waits before the trigger, as a new one too soon would cut into an exposure still
        // running.
        waitMinFrameInterval();
        rawCommand(kTrigger, sizeof kTrigger);
        for (unsigned i = 0; i < n && !lost; ++i) {
            Piece& p = pieces[i];
            // The result is asked for first and waited for only if still incomplete, so pieces
            // that have already arrived cost no wait. The time limit applies to each wait, not to
            // the whole frame.
            for (;;) {
                DWORD got = 0;
                if (GetOverlappedResult(handle_, &p.status, &got, FALSE) != FALSE) {
                    p.done = true;
                    lost = got != p.size;
                    break;
                }
                if (GetLastError() != ERROR_IO_INCOMPLETE) {
                    p.done = true;
                    lost = true;
                    break;
                }
                if (WaitForSingleObject(p.status.hEvent, kPieceWaitMs) == WAIT_TIMEOUT) {
                    lost = true;
                    break;
                }
            }
        }
    }
    if (lost) {
        // No read may outlive its OVERLAPPED and its place in the caller's buffer.
        for (Piece& p : pieces) {
            // Pieces never posted have nothing to cancel, and finished ones are already released.
            if (!p.posted || p.done)
                continue;
            CancelIoEx(handle_, &p.status);
            DWORD got = 0;
            GetOverlappedResult(handle_, &p.status, &got, TRUE);
            p.done = true;
        }
    }
    // Taken after lost frames too, since the trigger may have started an exposure.
    // waitMinFrameInterval measures from this moment.
    m_nLastFrameTick = GetTickCount();
    if (m_nVideoStreamFrequency > 0 && byteCount > kLargeFrameBytes)
        Sleep(100);
    if (!lost)
        return kOk;

    ++m_nFrameTimeouts;
    if (m_nChipId == kChipMt9t001)
        return recoverMt9t001();
    // Chips other than the MT9T001 are resynchronised twice with pauses, and the results are
    // ignored: this frame is lost either way.
    ResyncVideo();
    Sleep(100);
    ResyncVideo();
    Sleep(100);
    return kFrameLost;
}

// Resets the sensor after a lost frame without losing its exposure. Shutter and gains are read
// first, since the reset and the mode list may change them, and are written back afterwards. If
// either read fails, its error is returned and no reset is made. Even a full recovery returns
// kFrameLost, as the caller's buffer holds no complete frame.
int CVideoChip::recoverMt9t001() {
    std::uint8_t shutter[4];
    const std::uint8_t askShutter[] = {kReadRegisters, 0x09, 0x02};
    int result = exchange(askShutter, sizeof askShutter, shutter, sizeof shutter);
    if (result != 0)
        return result;
    std::uint8_t gains[10];
    // Eight bytes from 0x2B on cover the four registers 0x2B to 0x2E. With echo and status in
    // front, their values lie in bytes 2 to 9 of the reply.
    const std::uint8_t askGains[] = {kReadRegisters, 0x2B, 0x08};
    result = exchange(askGains, sizeof askGains, gains, sizeof gains);
    if (result != 0)
        return result;

    const std::uint8_t resetOn[] = {kWriteRegisters, 0x0D, 0x00, 0x01};
    const std::uint8_t resetOff[] = {kWriteRegisters, 0x0D, 0x00, 0x00};
    rawCommand(resetOn, sizeof resetOn);
    // The pipe is aborted while the sensor is held in reset, so nothing new arrives behind the
    // data being dropped.
    driverControl(IOCTL_READER_ABORT_PIPE, &kFramePipe, sizeof kFramePipe);
    Sleep(10);
    rawCommand(resetOff, sizeof resetOff);
    ResyncVideo();

    // Written after ResyncVideo, whose mode list could otherwise replace the saved shutter again;
    // the gains follow for the same reason.
    const std::uint8_t restoreShutter[] = {kWriteRegisters, 0x09, shutter[2], shutter[3]};
    rawCommand(restoreShutter, sizeof restoreShutter);
    Sleep(100);
    const std::uint8_t restoreGains[] = {kWriteRegisters, 0x2B, gains[2], gains[3], 0x2C, gains[4],
                                         gains[5],        0x2D, gains[6], gains[7], 0x2E, gains[8],
                                         gains[9]};
    rawCommand(restoreGains, sizeof restoreGains);
    Sleep(100);

    // A bare resync command this time: ResyncVideo would also send the mode list and could undo
    // the values just restored.
    const std::uint8_t resync[] = {kResync};
    std::uint8_t reply[2];
    result = usb_->Command(resync, sizeof resync, reply, sizeof reply);
    return result != 0 ? result : kFrameLost;
}

// Looks up the frame size of a mode. Each output pointer may be null if its value is not wanted,
// and an unknown mode leaves them all untouched. The window modes 11 and 14 are not in the table,
// as their size depends on the window.
int VideoMode2PictureSize(int videoMode, int* bytes, int* width, int* height) {
    struct Size {
        int mode, bytes, width, height;
    };
    // Buffers must be sized from the byte count, not from width times height: mode 9 delivers
    // 9131008 bytes, while 3488 x 2616 is only 9124608. Mode 10 has such a surplus too.
    static constexpr Size kSizes[] = {
        {1, 3145728, 2048, 1536},  {2, 1310720, 1280, 1024}, {3, 786432, 1024, 768},
        {6, 307200, 640, 480},     {7, 5038848, 2592, 1944}, {9, 9131008, 3488, 2616},
        {10, 2284544, 1744, 1308}, {13, 768000, 1536, 500},  {15, 196608, 512, 384},
    };
    for (const Size& s : kSizes) {
        if (s.mode != videoMode)
            continue;
        if (bytes != nullptr)
            *bytes = s.bytes;
        if (width != nullptr)
            *width = s.width;
        if (height != nullptr)
            *height = s.height;
        return kOk;
    }
    logLine("CReaderDevice::VideoMode2PictureSize: ERROR - incorrect video mode 0x%X",
            static_cast<unsigned>(videoMode));
    return kBadArgument;
}

}  // namespace ri
