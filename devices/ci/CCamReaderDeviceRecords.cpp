// The reader's device parameters and the accessors of its device-memory records.
#include <platform/win32.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ComponentCommon.h"
#include "access/I2CProbe.h"
#include "access/IMemory.h"
#include "access/ModelTables.h"
#include "ci/CCamReaderDevice.h"
#include "logging/Log.h"

namespace ci {

namespace {

// The joined text becomes logLine's format string, so name and step must hold no percent sign.
// logEnd relies on the same route: it appends the %d that its result fills.
void logStep(const char* name, const char* step) {
    logLine((std::string("CCamReaderDevice::") + name + step).c_str());
}

void logEnd(const char* name, int result) {
    logLine((std::string("CCamReaderDevice::") + name + ": END(%d)").c_str(), result);
}

// Logs the refusal and returns it in one expression. It runs before the accessor takes the device
// lock, so a refused call leaves neither a START nor an END line in the log.
int invalid(const char* name) {
    logStep(name, ": Invalid parameter");
    return -2;
}

// One byte that differs ends the scan, so a record counts as erased only when its full length is
// 0xFF. A length of 0 would answer true.
bool allBytes(const std::uint8_t* data, std::size_t length, std::uint8_t value) {
    for (std::size_t i = 0; i < length; ++i)
        if (data[i] != value)
            return false;
    return true;
}

// Sizes the stack buffers of ReadLSCData and WriteLSCData, and lscLength refuses a longer length
// before either buffer is touched. Raise it only together with the size of record 19.
constexpr int kMaxLscBytes = 512;
// The stored matrix is made of floats that are widened to double. A power of two is exact in both
// types, so ReadDeviceParam can compare with == and needs no tolerance.
constexpr double kUnsetMatrixValue = 18446744073709551616.0;  // 2^64

// The two-camera reader's OV5640 pair: both start at 7-bit address 0x3C (I2C id 0x73C); the
// start-up moves one to 0x3D (id 0x73D) by writing the 8-bit form 0x7A to its address register.
constexpr int kFirstCamera = 0x73C;
constexpr int kSecondCamera = 0x73D;
constexpr int kRegBusAddress = 0x3100;
constexpr int kRegChipId = 0x300A;
constexpr std::uint8_t kMovedBusAddress = 0x7A;

}  // namespace

// ---- The accessor frame ----

int CCamReaderDevice::readRecord(const char* name, int record, std::uint8_t* buffer, int length) {
    // The lock covers the log lines as well as the transfer, so the START and END of one access
    // are not split by another thread that uses this lock. The buffer is handed on directly: its
    // content after a failure is up to the memory object, which is why several callers read into a
    // local array and copy on success.
    std::lock_guard lock(*m_deviceMutex);
    logStep(name, ": START");
    const int r = m_memory.load()->Read(record, buffer, length, 0);
    logEnd(name, r);
    return r;
}

// Mirror of readRecord. Null checks and byte order are the caller's part; data must point at
// length readable bytes.
int CCamReaderDevice::writeRecord(const char* name, int record, const std::uint8_t* data,
                                  int length) {
    std::lock_guard lock(*m_deviceMutex);
    logStep(name, ": START");
    const int r = m_memory.load()->Write(record, data, length, 0);
    logEnd(name, r);
    return r;
}

// ---- Identity, type, abilities, lights ----

int CCamReaderDevice::GetGUIDAndTime(GUID* guid, SYSTEMTIME* time) {
    std::lock_guard lock(*m_deviceMutex);
    logStep("GetGUIDAndTime", ": START");
    // This check comes after the START line, so a null argument leaves a START without an END in
    // the log.
    if (guid == nullptr || time == nullptr)
        return -2;
    // Record 2 is the 16 GUID bytes followed by the 16 SYSTEMTIME bytes, the same layout
    // SetGUIDAndTime builds and parameter 1 passes as one 32-byte block.
    std::uint8_t bytes[32];
    const int r = m_memory.load()->Read(2, bytes, sizeof bytes, 0);
    // The caller's two structures are filled on success alone; a failed read leaves them as they
    // were.
    if (r == 0) {
        std::memcpy(guid, bytes, 16);
        std::memcpy(time, bytes + 16, 16);
    }
    logEnd("GetGUIDAndTime", r);
    return r;
}

int CCamReaderDevice::SetGUIDAndTime(const GUID* guid, const SYSTEMTIME* time) {
    if (guid == nullptr || time == nullptr)
        return -2;
    std::uint8_t bytes[32];
    std::memcpy(bytes, guid, 16);
    std::memcpy(bytes + 16, time, 16);
    return writeRecord("SetGUIDAndTime", 2, bytes, sizeof bytes);
}

int CCamReaderDevice::GetDeviceType(int* type) {
    if (type == nullptr)
        return -2;
    *type = 0;
    // The type is stored high byte first: type 30 is the bytes 00 1E, read as 0 * 256 + 30. After
    // a failed read the caller sees 0 together with the error.
    std::uint8_t bytes[2];
    const int r = readRecord("GetDeviceType", 1, bytes, 2);
    if (r == 0)
        *type = bytes[0] * 256 + bytes[1];
    return r;
}

// Keeps the low 16 bits: 0x1001E is stored as 00 1E and reads back as 30. m_deviceType is not
// updated here, so the branches that test it go on with the value they had.
int CCamReaderDevice::SetDeviceType(int type) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(type >> 8),
                                   static_cast<std::uint8_t>(type)};
    return writeRecord("SetDeviceType", 1, bytes, 2);
}

int CCamReaderDevice::GDA(std::uint32_t* abilities) {
    if (abilities == nullptr)
        return -2;
    *abilities = 0;
    // Taken after *abilities is set to 0, so each failing path from here on leaves 0 in the
    // caller's variable.
    std::lock_guard lock(*m_deviceMutex);
    logStep("GDA", ": START");
    std::uint8_t b[4];
    const int r = m_memory.load()->Read(3, b, 4, 0);
    if (r != 0)
        return r;
    // The bytes are widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 would not fit a signed int. An erased record, four bytes of 0xFF, means no abilities.
    // Otherwise the low 12 bits are dropped: 01 00 0F FF gives 0x01000000.
    const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
    *abilities = value == 0xFFFFFFFF ? 0 : (value & 0xFFFFF000);
    logLine("CCamReaderDevice::GDA: d= %08X", *abilities);
    logEnd("GDA", 0);
    return 0;
}

// Stores all 32 bits, high byte first, although GDA masks the low 12 away when it reads them back.
// The member m_abilities is not changed here.
int CCamReaderDevice::SetDeviceAbilities(std::uint32_t abilities) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(abilities >> 24),
                               static_cast<std::uint8_t>(abilities >> 16),
                               static_cast<std::uint8_t>(abilities >> 8),
                               static_cast<std::uint8_t>(abilities)};
    std::lock_guard lock(*m_deviceMutex);
    logStep("SetDeviceAbilities", ": START");
    logLine("CCamReaderDevice::SetDeviceAbilities: buf = %02X %02X %02X %02X", b[0], b[1], b[2],
            b[3]);
    const int r = m_memory.load()->Write(3, b, 4, 0);
    logEnd("SetDeviceAbilities", r);
    return r;
}

int CCamReaderDevice::RUD(std::uint8_t* out) {
    if (out == nullptr)
        return -2;
    // Unlike the accessors that go through a local array, this one clears the caller's 16 bytes
    // first and reads straight into them, so earlier content is lost even when the read fails.
    std::memset(out, 0, 16);
    return readRecord("RUD", 10, out, 16);
}

// Precondition: data points at 16 readable bytes. The pointer is passed on without a check of its
// own; on the parameter route WriteDeviceParam has already refused null.
int CCamReaderDevice::WriteUserData(const std::uint8_t* data) {
    return writeRecord("WriteUserData", 10, data, 16);
}

int CCamReaderDevice::GetInstalledLights(int* lights) {
    if (lights == nullptr)
        return -2;
    *lights = 0;
    std::lock_guard lock(*m_deviceMutex);
    logStep("GetInstalledLights", ": START");
    // A 16-bit mask, high byte first: the bytes 00 22 give 0x22, the group measureFocus tests for.
    // There is no erased check here, so FF FF reads as 0xFFFF, with every light bit set.
    std::uint8_t b[2];
    const int r = m_memory.load()->Read(5, b, 2, 0);
    if (r == 0)
        *lights = b[0] * 256 + b[1];
    logLine("CCamReaderDevice::GetInstalledLights: Lights = %08X", *lights);
    logEnd("GetInstalledLights", r);
    return r;
}

// Bits above the low 16 do not reach the record, though the log line shows the full value passed
// in.
int CCamReaderDevice::SetInstalledLights(int lights) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(lights >> 8),
                               static_cast<std::uint8_t>(lights & 0xFF)};
    std::lock_guard lock(*m_deviceMutex);
    logStep("SetInstalledLights", ": START");
    logLine("CCamReaderDevice::SetInstalledLights: lights= %08X", lights);
    const int r = m_memory.load()->Write(5, b, 2, 0);
    logEnd("SetInstalledLights", r);
    return r;
}

// ---- Raw records ----

#define RAW_READ(NAME, RECORD, LENGTH, TYPE)                                          \
    int CCamReaderDevice::NAME(TYPE* out) {                                           \
        if (out == nullptr)                                                           \
            return invalid(#NAME);                                                    \
        std::uint8_t bytes[LENGTH];                                                   \
        const int r = readRecord(#NAME, RECORD, bytes, LENGTH);                       \
        if (r == 0)                                                                   \
            std::memcpy(out, bytes, LENGTH);                                          \
        return r;                                                                     \
    }
// The bytes are copied before writeRecord takes the lock, so the caller's data is read without
// holding it. Multi-byte values go out in the host's byte order, unlike the type, abilities and
// lights records, which are written high byte first. LENGTH counts bytes, and the caller's buffer
// must hold that many.
#define RAW_WRITE(NAME, RECORD, LENGTH, TYPE)                                         \
    int CCamReaderDevice::NAME(const TYPE* data) {                                    \
        if (data == nullptr)                                                          \
            return invalid(#NAME);                                                    \
        std::uint8_t bytes[LENGTH];                                                   \
        std::memcpy(bytes, data, LENGTH);                                             \
        return writeRecord(#NAME, RECORD, bytes, LENGTH);                             \
    }

// The third argument is the length in bytes, whatever the type: one 16-bit value is 2 and one
// 32-bit value is 4. Readers made with RAW_READ pass erased bytes through, so an erased record 25
// arrives as 0xFFFFFFFF; readers that must show 0 instead belong to the second macro below.
RAW_READ(Read2, 14, 16, std::uint8_t)
RAW_WRITE(Write2, 14, 16, std::uint8_t)
RAW_WRITE(WriteDeviceSerial, 16, 8, std::uint8_t)
RAW_WRITE(WriteTouchCalibrationData, 22, 24, std::uint8_t)
RAW_WRITE(WriteDeviceDisplayType, 21, 2, std::uint16_t)
RAW_READ(ReadMagneticData, 25, 4, std::uint32_t)
RAW_WRITE(Write1, 15, 4, std::uint32_t)

#undef RAW_READ
#undef RAW_WRITE

// Erased records of these read as 0.
#define RAW_READ_ERASED_ZERO(NAME, RECORD, LENGTH, TYPE)                              \
    int CCamReaderDevice::NAME(TYPE* out) {                                           \
        if (out == nullptr)                                                           \
            return invalid(#NAME);                                                    \
        std::uint8_t bytes[LENGTH];                                                   \
        const int r = readRecord(#NAME, RECORD, bytes, LENGTH);                       \
        if (r == 0) {                                                                 \
            if (allBytes(bytes, LENGTH, 0xFF))                                        \
                std::memset(bytes, 0, LENGTH);                                        \
            std::memcpy(out, bytes, LENGTH);                                          \
        }                                                                             \
        return r;                                                                     \
    }

RAW_READ_ERASED_ZERO(Read1, 15, 4, std::uint32_t)
RAW_READ_ERASED_ZERO(ReadTouchCalibrationData, 22, 24, std::uint8_t)
RAW_READ_ERASED_ZERO(ReadDeviceSerial, 16, 8, std::uint8_t)
RAW_READ_ERASED_ZERO(ReadDeviceDisplayType, 21, 2, std::uint16_t)
RAW_READ_ERASED_ZERO(ReadInstalledLightsRFS, 24, 4, std::uint32_t)

#undef RAW_READ_ERASED_ZERO

int CCamReaderDevice::WriteInstalledLightsRFS(std::uint32_t value) {
    // Takes the value itself where the macro-made writers take a pointer, but stores the same
    // host-order bytes that ReadInstalledLightsRFS copies back.
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    return writeRecord("WriteInstalledLightsRFS", 24, bytes, 4);
}

int CCamReaderDevice::WriteMagneticData(std::uint32_t value) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    return writeRecord("WriteMagneticData", 25, bytes, 4);
}

// ---- Text serial number ----

int CCamReaderDevice::ReadDeviceSerialNew(char* out) {
    // out must have room for 64 bytes. The text comes from record 20; if that is erased, it is
    // built from the 8-byte serial in record 16 and stored in record 20, so this read can also
    // write to the device memory.
    if (out == nullptr)
        return invalid("ReadDeviceSerialNew");
    std::lock_guard lock(*m_deviceMutex);
    logStep("ReadDeviceSerialNew", ": START");
    std::uint8_t text[64];
    int r = m_memory.load()->Read(20, text, sizeof text, 0);
    if (r != 0)
        return r;
    // A single byte other than 0xFF makes the text record count as written, and it then wins over
    // the binary serial.
    if (!allBytes(text, sizeof text, 0xFF)) {
        std::memcpy(out, text, sizeof text);
        out[63] = '\0';  // callers treat it as a C string
        logEnd("ReadDeviceSerialNew", 0);
        return 0;
    }
    // The zeros do double duty: they terminate the text built below and pad the 64 bytes written
    // to record 20. With both records erased the caller gets an empty string and nothing is
    // stored.
    std::memset(out, 0, 64);
    std::uint8_t serial[8];
    r = m_memory.load()->Read(16, serial, sizeof serial, 0);
    if (r != 0)
        return r;
    if (allBytes(serial, sizeof serial, 0xFF)) {
        logEnd("ReadDeviceSerialNew", 0);
        return 0;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    int at = 0;
    // The serial is stored low byte first, so the walk starts at byte 7. Zero bytes are skipped
    // until the first digit is out, and a leading zero digit is dropped too. Bytes 34 12 05 00 00
    // 00 00 00 give "51234": 05 adds just 5, then 12 and 34 add two digits each. Later zero bytes
    // are kept as 00. Eight bytes make at most 16 digits, and a serial of zeros gives an empty
    // text.
    for (int i = 7; i >= 0; --i) {
        const std::uint8_t b = serial[i];
        if (at == 0 && b == 0)
            continue;
        if (at != 0 || b >= 0x10)
            out[at++] = kDigits[b >> 4];
        out[at++] = kDigits[b & 0x0F];
    }
    // From the next call on, the text is found in record 20 and the conversion is skipped. If this
    // write fails its error is returned, although out already holds the converted text.
    r = m_memory.load()->Write(20, reinterpret_cast<const std::uint8_t*>(out), 64, 0);
    logEnd("ReadDeviceSerialNew", r);
    return r;
}

int CCamReaderDevice::WriteDeviceSerialNew(const char* text) {
    if (text == nullptr)
        return invalid("WriteDeviceSerialNew");
    std::uint8_t bytes[64];
    // Copies 64 bytes whatever the length of the string, so text must point at a buffer of that
    // size and not just at a short literal. A string of 64 characters or more is cut to 63 by the
    // terminator.
    std::memcpy(bytes, text, sizeof bytes);
    bytes[63] = 0;  // the record always holds a terminated text
    return writeRecord("WriteDeviceSerialNew", 20, bytes, sizeof bytes);
}

// ---- High-level settings ----

// Record 9 holds at most what the memory's GetSize reports; a size beyond it is refused
// before anything is allocated or written.
int CCamReaderDevice::checkSettingsSize(std::uint32_t size) {
    // Called with the device lock held; it takes none itself. The room > 0 test must come before
    // the cast, since a negative room would turn into a huge unsigned limit. A size that passes
    // also fits an int, which the callers' casts need.
    int room = 0;
    const int r = m_memory.load()->GetSize(&room);
    if (r != 0)
        return r;
    return room > 0 && size <= static_cast<std::uint32_t>(room) ? 0 : -2;
}

// The four writes form a small commit sequence: status 0, data, status 1, time. Their order is
// what lets ReadHighLevelSettings tell a finished write from a broken one.
int CCamReaderDevice::WriteHighLevelSettings(const void* data, std::uint32_t size) {
    if (data == nullptr || size == 0)
        return -2;
    std::lock_guard lock(*m_deviceMutex);
    logStep("WriteHighLevelSettings", ": START");
    // Checked before the status is cleared: a refused write keeps the stored settings valid.
    int r = checkSettingsSize(size);
    if (r != 0)
        return r;
    // GetSystemTime gives UTC. The time is taken before the first write, so the stored stamp marks
    // the start of the save, not its end.
    SYSTEMTIME now{};
    GetSystemTime(&now);
    // The pointer is loaded once, so the whole sequence goes to the same memory object.
    IMemory* memory = m_memory;
    const std::uint8_t invalidStatus = 0;
    // Must precede the data write. If that write fails or is cut short, the status stays 0 and
    // readers get -21 instead of half-replaced settings.
    r = memory->Write(7, &invalidStatus, 1, 0);
    if (r != 0)
        return r;
    r = memory->Write(9, static_cast<const std::uint8_t*>(data), static_cast<int>(size), 0);
    if (r != 0)
        return r;
    const std::uint8_t validStatus = 1;
    // Reached only after the data write succeeded; moving it earlier would mark incomplete data as
    // valid.
    r = memory->Write(7, &validStatus, 1, 0);
    if (r != 0)
        return r;
    r = memory->Write(8, reinterpret_cast<const std::uint8_t*>(&now), 16, 0);
    logEnd("WriteHighLevelSettings", r);
    return r;
}

// size is an input: it says how many bytes to fetch and is not updated with the length that was
// stored. The caller must therefore know the length it wrote.
int CCamReaderDevice::ReadHighLevelSettings(void* data, std::uint32_t* size) {
    if (data == nullptr || size == nullptr || *size == 0)
        return -2;
    std::lock_guard lock(*m_deviceMutex);
    logStep("ReadHighLevelSettings", ": START");
    int r = checkSettingsSize(*size);
    if (r != 0)
        return r;
    IMemory* memory = m_memory;
    std::uint8_t status = 0;
    r = memory->Read(7, &status, 1, 0);
    if (r != 0)
        return r;
    // Any status but 1 means there are no valid settings; -21 keeps that case apart from a bad
    // argument, -2, and from a memory error.
    if (status != 1)
        return -21;
    // Read into a temporary first, so a failed read leaves the caller's buffer untouched.
    std::vector<std::uint8_t> bytes(*size, 0);
    r = memory->Read(9, bytes.data(), static_cast<int>(*size), 0);
    if (r == 0)
        std::memcpy(data, bytes.data(), bytes.size());
    logEnd("ReadHighLevelSettings", r);
    return r;
}

int CCamReaderDevice::ReadHighLevelSettingsStatus(SYSTEMTIME* time) {
    std::lock_guard lock(*m_deviceMutex);
    logStep("ReadHighLevelSettingsStatus", ": START");
    if (time == nullptr)
        return -2;
    IMemory* memory = m_memory;
    std::uint8_t status = 0;
    int r = memory->Read(7, &status, 1, 0);
    if (r != 0)
        return r;
    // The time record is meaningful only beside a valid status, so it is not read otherwise and
    // the caller's time stays unchanged.
    if (status != 1)
        return -21;
    std::uint8_t bytes[16];
    r = memory->Read(8, bytes, 16, 0);
    if (r != 0)
        return r;
    std::memcpy(time, bytes, 16);
    logEnd("ReadHighLevelSettingsStatus", 0);
    return 0;
}

// Invalidates the settings without touching the data in record 9. The status goes first: even if
// erasing the time then fails, both readers already answer -21.
int CCamReaderDevice::ClearHighLevelSettingsStatus() {
    std::lock_guard lock(*m_deviceMutex);
    logStep("ClearHighLevelSettingsStatus", ": START");
    const std::uint8_t status = 0;
    int r = m_memory.load()->Write(7, &status, 1, 0);
    if (r != 0)
        return r;
    std::uint8_t erased[16];
    std::memset(erased, 0xFF, sizeof erased);
    r = m_memory.load()->Write(8, erased, 16, 0);
    logEnd("ClearHighLevelSettingsStatus", r);
    return r;
}

// ---- The 10-bit pixel mode ----

int CCamReaderDevice::Set10Bits(std::uint8_t mode) {
    // Readers without the mode answer success, so callers such as calibratePairs can send it
    // unconditionally. This test and the next run before the lock is taken.
    if (!HasTenBitMode(m_deviceType, m_chipId)) {
        logLine("CCamReaderDevice::Set10Bits: Exit - not used");
        return 0;
    }
    // An unchanged mode costs no device access, except on chip 0x0050, where the command is sent
    // each time whatever m_tenBitMode says.
    if (mode == m_tenBitMode && m_chipId != 0x0050) {
        logLine("CCamReaderDevice::Set10Bits: Exit - mode is the same");
        return 0;
    }
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::Set10Bits: enter");
    int r;
    // Chip 0x0050 switches through its own command, while the others switch through a port
    // register chosen by the USB controller type. The command gets a local copy because it takes a
    // non-const pointer.
    if (m_chipId == 0x0050) {
        std::uint8_t value = mode;
        r = m_chip.load()->ExecuteCommand(14, &value);
    } else if (m_usb.IsFX3()) {
        r = m_port.Write(3, mode == 1 ? 0x4000000 : 0, 0x4000000);
    } else {
        r = m_port.Write(2, mode == 1 ? 8 : 0, 8);
    }
    if (r == 0)
        m_tenBitMode = mode;  // a failed switch is tried again next time
    logLine("CCamReaderDevice::Set10Bits: end(%d)", r);
    return r;
}

int CCamReaderDevice::Get10Bits(std::uint8_t* mode) {
    logLine("CCamReaderDevice::Get10Bits: enter");
    if (mode == nullptr)
        return -2;
    // Where the mode does not exist the answer is 0 with success, matching Set10Bits, which
    // accepts the call and does nothing.
    if (!HasTenBitMode(m_deviceType, m_chipId)) {
        logLine("CCamReaderDevice::Get10Bits: Exit - not used");
        *mode = 0;
        return 0;
    }
    std::lock_guard lock(*m_deviceMutex);
    // Starts at 0 because the mode is derived from it even when the port read reports an error.
    std::uint32_t value = 0;
    int r;
    if (m_usb.IsFX3()) {
        r = m_port.Read(3, &value);
        *mode = (value >> 24) & 1;
    } else {
        r = m_port.Read(2, &value);
        *mode = (value >> 3) & 1;
    }
    logLine("CCamReaderDevice::Get10Bits: end(%d)", r);
    return r;
}

// ---- Image-correction records ----

int CCamReaderDevice::ReadSpecificData(std::uint8_t* out) {
    if (out == nullptr)
        return invalid("ReadSpecificData");
    // The 1024 bytes sit on the heap and reach the caller only after a complete read; out must
    // have room for that many.
    std::vector<std::uint8_t> bytes(1024);
    const int r = readRecord("ReadSpecificData", 26, bytes.data(), 1024);
    if (r == 0)
        std::memcpy(out, bytes.data(), 1024);
    return r;
}

int CCamReaderDevice::WriteSpecificData(const std::uint8_t* data) {
    if (data == nullptr)
        return invalid("WriteSpecificData");
    // Reads 1024 bytes from data before the lock is taken, so the caller's buffer must be at least
    // that long.
    std::vector<std::uint8_t> bytes(data, data + 1024);
    return writeRecord("WriteSpecificData", 26, bytes.data(), 1024);
}

int CCamReaderDevice::ReadColorCorrectionMat(ColorCorrectionData* out) {
    if (out == nullptr)
        return invalid("ReadColorCorrectionMat");
    // The correction data is spread over four records: 27 holds 12 floats, 29 holds 5, and 28 and
    // 30 hold one flag byte each. One lock spans the four reads, so a write by another thread
    // cannot mix old and new parts.
    std::lock_guard lock(*m_deviceMutex);
    logStep("ReadColorCorrectionMat", ": START");
    IMemory* memory = m_memory;
    // Shared by both float records: 12 * 4 = 48 bytes for the matrix, then 5 * 4 = 20 for the
    // extras. The matrix must be copied out before the second read overwrites the start of the
    // array.
    float values[12];
    int r = memory->Read(27, reinterpret_cast<std::uint8_t*>(values), 48, 0);
    if (r == 0) {
        for (int i = 0; i < 12; ++i)
            out->matrix[i] = values[i];
        r = memory->Read(29, reinterpret_cast<std::uint8_t*>(values), 20, 0);
    }
    if (r == 0) {
        for (int i = 0; i < 5; ++i)
            out->extra[i] = values[i];
        r = memory->Read(28, &out->flag1, 1, 0);
    }
    // Each step runs only if the one before it succeeded. On an error the parts already copied
    // stay in out, so the structure must not be used unless the result is 0.
    if (r == 0)
        r = memory->Read(30, &out->flag2, 1, 0);
    logEnd("ReadColorCorrectionMat", r);
    return r;
}

int CCamReaderDevice::WriteColorCorrectionMat(const ColorCorrectionData* data) {
    if (data == nullptr)
        return invalid("WriteColorCorrectionMat");
    std::lock_guard lock(*m_deviceMutex);
    logStep("WriteColorCorrectionMat", ": START");
    IMemory* memory = m_memory;
    // The records hold floats while the caller's values are doubles, so a value such as 0.1 reads
    // back slightly changed. Compare stored values with a tolerance.
    float matrix[12];
    float extra[5];
    for (int i = 0; i < 12; ++i)
        matrix[i] = static_cast<float>(data->matrix[i]);
    for (int i = 0; i < 5; ++i)
        extra[i] = static_cast<float>(data->extra[i]);
    // The writes stop at the first error, and records already written keep their new content. A
    // caller that gets an error should repeat the whole write.
    int r = memory->Write(27, reinterpret_cast<const std::uint8_t*>(matrix), 48, 0);
    if (r == 0)
        r = memory->Write(29, reinterpret_cast<const std::uint8_t*>(extra), 20, 0);
    if (r == 0)
        r = memory->Write(28, &data->flag1, 1, 0);
    if (r == 0)
        r = memory->Write(30, &data->flag2, 1, 0);
    logEnd("WriteColorCorrectionMat", r);
    return r;
}

int CCamReaderDevice::ReadLSCStatus(std::uint32_t* status) {
    if (status == nullptr)
        return invalid("ReadLSCStatus");
    // The four bytes are passed on uninterpreted; lscLength is where they get their meaning: byte
    // 0 the initialized mark, bytes 1 and 2 a count, byte 3 two flags.
    std::uint8_t bytes[4];
    const int r = readRecord("ReadLSCStatus", 18, bytes, 4);
    if (r == 0)
        std::memcpy(status, bytes, 4);
    return r;
}

// Has to come before WriteLSCData, which takes its length from the stored status. Changing the
// status later also changes how many bytes ReadLSCData returns.
int CCamReaderDevice::WriteLSCStatus(const std::uint32_t* status) {
    if (status == nullptr)
        return invalid("WriteLSCStatus");
    std::uint8_t bytes[4];
    std::memcpy(bytes, status, 4);
    return writeRecord("WriteLSCStatus", 18, bytes, 4);
}

// Reads the status under the device lock (held by the caller) and derives the data length.
int CCamReaderDevice::lscLength(const char* name, int* length) {
    std::uint8_t status[4];
    const int r = m_memory.load()->Read(18, status, 4, 0);
    if (r != 0)
        return r;
    // Without the mark the count and flags mean nothing, so no length is derived and both data
    // accessors pass -49 on.
    if (status[0] != 1) {
        logLine((std::string("CCamReaderDevice::") + name +
                 ": LSC NOT Initialized. Write LSC STATUS DATA!!!(%d)")
                    .c_str(),
                -49);
        return -49;
    }
    // The count is low byte first. Flag bit 0 selects three bytes per count instead of two, and
    // bit 1 adds half again. Status 01 64 00 03 gives 100 * 3 = 300, plus 150 = 450. A count of
    // 128 with the same flags gives 384 + 192 = 576, which is refused. Halving rounds down: 15
    // becomes 15 + 7 = 22.
    const int count = status[1] | (status[2] << 8);
    int l = (status[3] & 1) != 0 ? count * 3 : count * 2;
    if ((status[3] & 2) != 0)
        l += l / 2;
    // This bound protects the fixed buffers in ReadLSCData and WriteLSCData. *length is set only
    // once it has passed.
    if (l > kMaxLscBytes)
        return -2;  // more than the data record holds
    *length = l;
    return 0;
}

int CCamReaderDevice::ReadLSCData(std::uint8_t* out) {
    if (out == nullptr)
        return invalid("ReadLSCData");
    // Held over the status read and the data read, so the length cannot go stale between them. out
    // must hold the length the status implies, up to 512 bytes.
    std::lock_guard lock(*m_deviceMutex);
    logStep("ReadLSCData", ": START");
    int length = 0;
    int r = lscLength("ReadLSCData", &length);
    if (r == 0) {
        std::uint8_t bytes[kMaxLscBytes];
        r = m_memory.load()->Read(19, bytes, length, 0);
        if (r == 0)
            std::memcpy(out, bytes, length);
    }
    logEnd("ReadLSCData", r);
    return r;
}

int CCamReaderDevice::WriteLSCData(const std::uint8_t* data) {
    if (data == nullptr)
        return invalid("WriteLSCData");
    std::lock_guard lock(*m_deviceMutex);
    logStep("WriteLSCData", ": START");
    int length = 0;
    int r = lscLength("WriteLSCData", &length);
    if (r == 0) {
        std::uint8_t bytes[kMaxLscBytes];
        // The number of bytes taken from data follows from the stored status, not from the caller,
        // whose buffer must match it.
        std::memcpy(bytes, data, length);
        r = m_memory.load()->Write(19, bytes, length, 0);
    }
    logEnd("WriteLSCData", r);
    return r;
}

// ---- Two-camera start-up and product id ----

int CCamReaderDevice::InitializeZ15() {
    // Other device types have nothing to set up here and get success without any port or I2C
    // access.
    if (m_deviceType != 30)
        return 0;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::InitializeZ15: START");
    int r = m_port.Write(3, 0, 0x1);
    if (r != 0)
        return r;
    // A camera answering at 0x3D holds that address in its register.
    std::uint8_t address = 0;
    // Makes a repeated call harmless to the addresses. Without this check a second run would write
    // the new address to the camera that still answers at 0x3C. The register value is compared as
    // well, so a mere answer at 0x3D is not enough.
    if (ProbeRegister(m_i2c, kSecondCamera, kRegBusAddress, &address) == 0 &&
        address == kMovedBusAddress) {
        logLine("CCamReaderDevice::InitializeZ15: already ok %x", address);
        return m_port.Write(3, 0x1, 0x400001);
    }
    // Read for the log alone; its result is not checked and does not decide whether the address is
    // written.
    m_i2c.ReadReg(kFirstCamera, kRegBusAddress, &address, 1);
    logLine("CCamReaderDevice::InitializeZ15: old address %x", address);
    r = m_i2c.WriteReg(kFirstCamera, kRegBusAddress, &kMovedBusAddress, 1);
    if (r != 0)
        return r;
    // Starts at 0 so that a failed probe, whose result is not looked at, fails the comparison
    // below and ends in -1.
    std::uint8_t readBack = 0;
    ProbeRegister(m_i2c, kSecondCamera, kRegBusAddress, &readBack);
    logLine("CCamReaderDevice::InitializeZ15: new address %x", readBack);
    if (readBack != kMovedBusAddress) {
        logLine("CCamReaderDevice::InitializeZ15: error in change address");
        return -1;
    }
    r = m_port.Write(3, 0x1, 0x400001);
    if (r != 0)
        return r;
    // The chip ids are for the log. They start at zero, and a failed read of either does not
    // change the result.
    std::uint8_t id1[2] = {};
    std::uint8_t id2[2] = {};
    m_i2c.ReadReg(kFirstCamera, kRegChipId, id1, 2);
    m_i2c.ReadReg(kSecondCamera, kRegChipId, id2, 2);
    logLine("CCamReaderDevice::InitializeZ15: chipId = %x%x, chipId2 = %x%x", id1[0], id1[1],
            id2[0], id2[1]);
    logLine("CCamReaderDevice::InitializeZ15: END(%d)", 0);
    return 0;
}

std::uint16_t CCamReaderDevice::GetDevicePID() {
    logLine("CCamReaderDevice::GetDevicePID: Start");
    std::lock_guard lock(*m_deviceMutex);
    std::uint16_t productId = 0;  // a failed query answers 0
    if (m_usb.GetInfo(2, &productId) != 0)
        return 0;
    return productId;
}

// ---- The parameter gateway ----

int CCamReaderDevice::ReadDeviceParam(int id, void* data) {
    // What data points at depends on id, and the caller must size it: 32 bytes for 1, 64 for 18,
    // 1024 for 28, up to 512 for 34. The gateway cannot check this.
    if (data == nullptr || id < 1 || id > 34)
        return -2;
    // The accessors called below lock the same mutex again, so it has to be one that its owning
    // thread may re-enter.
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::ReadDeviceParam , devParameter - (%x): START", id);
    auto* bytes = static_cast<std::uint8_t*>(data);
    int r = -2;
    switch (id) {
        case 1:
            // After the first successful read the identity is answered from m_identity without
            // touching the memory. A failed read is not cached, and WriteDeviceParam drops the
            // cache when it stores a new identity.
            if (m_identityCached) {
                std::memcpy(data, m_identity, 32);
                r = 0;
            } else {
                r = GetGUIDAndTime(reinterpret_cast<GUID*>(bytes),
                                   reinterpret_cast<SYSTEMTIME*>(bytes + 16));
                if (r == 0) {
                    std::memcpy(m_identity, data, 32);
                    m_identityCached = true;
                }
            }
            break;
        case 2: {
            auto* request = static_cast<HighLevelSettingsRequest*>(data);
            // A local copy goes to the reader, so the caller's request keeps its size.
            std::uint32_t size = request->size;
            r = ReadHighLevelSettings(request->data, &size);
            break;
        }
        case 3: r = ReadHighLevelSettingsStatus(static_cast<SYSTEMTIME*>(data)); break;
        case 4: r = GetDeviceType(static_cast<int*>(data)); break;
        case 5: r = GDA(static_cast<std::uint32_t*>(data)); break;
        case 8: r = RUD(bytes); break;
        case 10: r = GetInstalledLights(static_cast<int*>(data)); break;
        case 11:
            r = 0;
            // Without the mode the call succeeds and data is not written, so the caller should
            // initialize it.
            if (HasTenBitMode(m_deviceType, m_chipId)) {
                std::uint8_t mode = 0;
                r = Get10Bits(&mode);
                *static_cast<std::int32_t*>(data) = mode == 1 ? 1 : 0;
            }
            break;
        case 13: r = Read2(bytes); break;
        case 14: r = Read1(static_cast<std::uint32_t*>(data)); break;
        case 15: r = ReadDeviceSerial(bytes); break;
        case 16: r = 0; break;
        case 17:
            // Returns directly, so a product without focus gets -1 and no END line. The write side
            // of 17 does the same.
            if (!IsFocusCapableProduct(GetDevicePID()))
                return -1;
            r = m_chip.load()->ExecuteCommand(5, data);
            break;
        case 18: r = ReadDeviceSerialNew(static_cast<char*>(data)); break;
        case 20: r = ReadDeviceDisplayType(static_cast<std::uint16_t*>(data)); break;
        case 22: r = ReadTouchCalibrationData(bytes); break;
        case 24: r = ReadInstalledLightsRFS(static_cast<std::uint32_t*>(data)); break;
        case 25: r = ReadMagneticData(static_cast<std::uint32_t*>(data)); break;
        case 27: {
            auto* celsius = static_cast<float*>(data);
            *celsius = 0.0f;
            // A reader without the temperature sensor reports success with the 0.0 set above, so
            // 0.0 alone does not prove a measurement.
            r = m_temperature.IsPresent() ? m_temperature.GetTemperatureValue(celsius) : 0;
            break;
        }
        case 28: r = ReadSpecificData(bytes); break;
        case 29: {
            auto* colour = static_cast<ColorCorrectionData*>(data);
            r = ReadColorCorrectionMat(colour);
            // The defaults step in only if each matrix value is the unset mark; one real value
            // keeps the stored matrix. extra and the flags are not replaced.
            bool unset = true;
            for (double v : colour->matrix)
                unset = unset && v == kUnsetMatrixValue;
            if (unset) {
                int lights = 0;
                // Or-ing keeps an error from either read non-zero: 0 | -21 is -21. If the lights
                // cannot be read, lights is 0 and the default matrix is still filled in for that
                // value.
                r |= GetInstalledLights(&lights);
                const double* matrix =
                    DefaultColorMatrixFor(ModelCodeForSensor(m_deviceType, m_chipId), lights);
                std::memcpy(colour->matrix, matrix, sizeof colour->matrix);
            }
            break;
        }
        case 33: r = ReadLSCStatus(static_cast<std::uint32_t*>(data)); break;
        case 34: r = ReadLSCData(bytes); break;
        default: r = -2; break;  // 6, 7, 9, 12, 19, 21, 23, 26, 30-32
    }
    logLine("CCamReaderDevice::ReadDeviceParam: END(%d)", r);
    return r;
}

int CCamReaderDevice::WriteDeviceParam(int id, const void* data) {
    if (data == nullptr || id < 1 || id > 34)
        return -2;
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::WriteDeviceParam , devParameter - (%x): START", id);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copies 4 bytes instead of dereferencing a cast pointer, so data needs no particular
    // alignment for the ids that use it.
    const auto word = [&] {
        std::uint32_t v;
        std::memcpy(&v, data, 4);
        return v;
    };
    int r = -2;
    switch (id) {
        case 1:
            r = SetGUIDAndTime(reinterpret_cast<const GUID*>(bytes),
                               reinterpret_cast<const SYSTEMTIME*>(bytes + 16));
            if (r == 0)
                m_identityCached = false;  // the next read shows the new identity
            break;
        case 2: {
            const auto* request = static_cast<const HighLevelSettingsRequest*>(data);
            r = WriteHighLevelSettings(request->data, request->size);
            break;
        }
        case 3:
        // Parameters 3 and 21 do the same on writing: a first byte of 1 clears the status, and any
        // other value is accepted without effect.
        case 21: r = bytes[0] == 1 ? ClearHighLevelSettingsStatus() : 0; break;
        case 4: r = SetDeviceType(static_cast<int>(word())); break;
        case 5: r = SetDeviceAbilities(word()); break;
        case 8: r = WriteUserData(bytes); break;
        case 10: r = SetInstalledLights(static_cast<int>(word())); break;
        case 11:
            // Only the lowest bit counts, so 2 means off. calibratePairs passes a 32-bit 0 or 1,
            // whose low byte comes first on this platform.
            r = HasTenBitMode(m_deviceType, m_chipId) ? Set10Bits(bytes[0] & 1) : 0;
            break;
        // The chip's settings are cleared only on an exact 1; other values succeed and change
        // nothing.
        case 12: r = bytes[0] == 1 ? m_chip.load()->ClearSettings() : 0; break;
        case 13: r = Write2(bytes); break;
        case 14: r = Write1(static_cast<const std::uint32_t*>(data)); break;
        case 15: r = WriteDeviceSerial(bytes); break;
        case 16:
            // Other products accept this parameter and ignore it, while 17 below refuses them with
            // -1. The const_cast is there because ExecuteCommand takes a non-const pointer.
            r = IsFocusCapableProduct(GetDevicePID())
                    ? m_chip.load()->ExecuteCommand(3, const_cast<void*>(data))
                    : 0;
            break;
        case 17:
            if (!IsFocusCapableProduct(GetDevicePID()))
                return -1;
            r = m_chip.load()->ExecuteCommand(4, const_cast<void*>(data));
            break;
        case 18: r = WriteDeviceSerialNew(static_cast<const char*>(data)); break;
        case 20: r = WriteDeviceDisplayType(static_cast<const std::uint16_t*>(data)); break;
        case 22: r = WriteTouchCalibrationData(bytes); break;
        case 24: r = WriteInstalledLightsRFS(word()); break;
        case 25: r = WriteMagneticData(word()); break;
        case 26:
            // 0x11 starts the RAM mapping and 0x22 finishes it; another value is a successful
            // no-op.
            if (bytes[0] == 0x11)
                r = m_memory.load()->StartRamMapping();
            else if (bytes[0] == 0x22)
                r = m_memory.load()->FinishRamMapping();
            else
                r = 0;
            break;
        // The temperature can only be read, so a write is accepted and dropped.
        case 27: r = 0; break;
        case 28: r = WriteSpecificData(bytes); break;
        case 29: r = WriteColorCorrectionMat(static_cast<const ColorCorrectionData*>(data)); break;
        case 33: r = WriteLSCStatus(static_cast<const std::uint32_t*>(data)); break;
        case 34: r = WriteLSCData(bytes); break;
        // Reached by 6, 7, 9, 19, 23 and 30 to 32. Parameters 12, 21 and 26 can be written but not
        // read, so this set is smaller than the one in ReadDeviceParam.
        default: r = -2; break;
    }
    logLine("CCamReaderDevice::WriteDeviceParam: END(%d)", r);
    return r;
}

}  // namespace ci
