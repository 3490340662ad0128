// The older reader's records kept by its firmware: identity, type, abilities, lights, user and
// FkDS records, the high-level settings block and the 10-bit pixel mode.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "ri/CReaderDevice.h"
#include "ri/CommandChannel.h"
#include "ri/Logging.h"

namespace ri {

namespace {

// Returned when the head's mark is not 1, that is, when a write of the block was never finished or
// its status was cleared.
constexpr int kSettingsNotComplete = -21;
constexpr int kMaxSettingsLength = 65535;  // offsets on the channel are 16-bit
// Payload bytes carried by one exchange of the settings block; a longer block is split.
constexpr int kPiece = 32;
constexpr std::size_t kTimeBytes = 16;
constexpr std::size_t kRecordBytes = 16;

// START on construction; END(result) when told.
class Traced {
public:
    // The name becomes part of the log format string, so it must not contain a percent sign.
    explicit Traced(const char* name) : name_(name) { logLine((name_ + ": START").c_str()); }
    // Hands the result back so that a return statement can log and return at once. A path that
    // returns without it leaves a START with no END.
    int end(int result) const {
        logLine((name_ + ": END(%d)").c_str(), result);
        return result;
    }

private:
    std::string name_;
};

}  // namespace

// Writes the head of the settings block: mark 0 for unfinished, 1 for complete, followed by 16
// bytes of time. Callers hold the lock.
int CReaderDevice::sendHead(std::uint8_t mark, const std::uint8_t* time) {
    std::uint8_t command[2 + kTimeBytes] = {0xED, mark};
    std::memcpy(command + 2, time, kTimeBytes);
    std::uint8_t reply[2] = {};
    return Exchange(&usb_, command, sizeof command, reply, sizeof reply);
}

int CReaderDevice::GetGUIDAndTime(GUID* guid, SYSTEMTIME* time) {
    if (guid == nullptr || time == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::GetGUIDAndTime");
    const std::uint8_t command[1] = {0xEA};
    // Two leading bytes, then 16 of GUID and 16 of time, hence the offsets 2 and 18. Both outputs
    // are left alone on failure.
    std::uint8_t reply[34] = {};
    const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply);
    if (r == 0) {
        std::memcpy(guid, reply + 2, 16);
        std::memcpy(time, reply + 18, 16);
    }
    return t.end(r);
}

int CReaderDevice::SetGUIDAndTime(const GUID* guid, const SYSTEMTIME* time) {
    if (guid == nullptr || time == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::SetGUIDAndTime");
    // One code byte plus 16 and 16. Unlike the reply to a read, the data starts right after the
    // code.
    std::uint8_t command[33] = {0xEB};
    std::memcpy(command + 1, guid, 16);
    std::memcpy(command + 17, time, 16);
    std::uint8_t reply[2] = {};
    return t.end(Exchange(&usb_, command, sizeof command, reply, sizeof reply));
}

// Brackets the data with two heads: mark 0, the pieces, then mark 1. If any exchange fails the
// closing head is not sent, so the block stays marked unfinished and reads refuse it. A 70-byte
// block goes out as 32, 32 and 6 bytes at offsets 0, 32 and 64.
int CReaderDevice::WriteHighLevelSettings(const void* data, int length) {
    if (data == nullptr || length <= 0 || length > kMaxSettingsLength)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::WriteHighLevelSettings");
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::uint8_t stamp[kTimeBytes];
    std::memcpy(stamp, &now, kTimeBytes);
    // Must come before the first piece; otherwise an interrupted rewrite would leave the old mark
    // 1 over mixed data.
    if (const int r = sendHead(0, stamp); r != 0)
        return t.end(r);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (int offset = 0; offset < length;) {
        const int n = std::min(kPiece, length - offset);
        // The offset goes high byte first: 320 is sent as 0x01, 0x40. The length fits one byte
        // because a piece is at most 32.
        std::uint8_t command[4 + kPiece] = {0xF3, static_cast<std::uint8_t>(offset >> 8),
                                            static_cast<std::uint8_t>(offset & 0xFF),
                                            static_cast<std::uint8_t>(n)};
        std::memcpy(command + 4, bytes + offset, static_cast<std::size_t>(n));
        std::uint8_t reply[2] = {};
        // Sends only the bytes in use, so a last piece of 6 makes a 10-byte command.
        if (const int r =
                Exchange(&usb_, command, static_cast<unsigned>(4 + n), reply, sizeof reply);
            r != 0)
            return t.end(r);
        offset += n;
    }
    return t.end(sendHead(1, stamp));
}

// On entry *length is the number of bytes wanted, and buffer must hold that many. Only the mark in
// the head is checked, so the caller has to know how much was written.
int CReaderDevice::ReadHighLevelSettings(void* buffer, int* length) {
    if (buffer == nullptr || length == nullptr || *length <= 0 || *length > kMaxSettingsLength)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::ReadHighLevelSettings");
    const int total = *length;  // *length reports the progress below
    const std::uint8_t head[1] = {0xEC};
    std::uint8_t headReply[3 + kTimeBytes] = {};
    if (const int r = Exchange(&usb_, head, sizeof head, headReply, sizeof headReply); r != 0)
        return t.end(r);
    // Checked before any data is read, so an unfinished block leaves the buffer untouched.
    if (headReply[2] != 1)
        return t.end(kSettingsNotComplete);
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (int offset = 0; offset < total;) {
        const int n = std::min(kPiece, total - offset);
        const std::uint8_t command[4] = {0xF2, static_cast<std::uint8_t>(offset >> 8),
                                         static_cast<std::uint8_t>(offset & 0xFF),
                                         static_cast<std::uint8_t>(n)};
        std::uint8_t reply[2 + kPiece] = {};
        // The reply is the piece plus two leading bytes, which are skipped when copying. If the
        // third piece fails, *length is 64 and those first 64 bytes are in the buffer.
        if (const int r =
                Exchange(&usb_, command, sizeof command, reply, static_cast<unsigned>(2 + n));
            r != 0)
            return t.end(r);
        std::memcpy(out + offset, reply + 2, static_cast<std::size_t>(n));
        offset += n;
        *length = offset;
    }
    return t.end(kOk);
}

// Reads the head alone. The time, stamped when the write began, is delivered only for a complete
// block; otherwise *time is unchanged.
int CReaderDevice::ReadHighLevelSettingsStatus(SYSTEMTIME* time) {
    if (time == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::ReadHighLevelSettingsStatus");
    const std::uint8_t command[1] = {0xEC};
    // Two leading bytes, the mark at index 2, then the time from index 3.
    std::uint8_t reply[3 + kTimeBytes] = {};
    if (const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply); r != 0)
        return t.end(r);
    if (reply[2] != 1)
        return t.end(kSettingsNotComplete);
    std::memcpy(time, reply + 3, kTimeBytes);
    return t.end(kOk);
}

// Invalidates the block through its head, with mark 0 and an all-0xFF time. The data pieces are
// not rewritten.
int CReaderDevice::ClearHighLevelSettingsStatus() {
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::ClearHighLevelSettingsStatus");
    std::uint8_t erased[kTimeBytes];
    std::memset(erased, 0xFF, sizeof erased);
    return t.end(sendHead(0, erased));
}

int CReaderDevice::GetDeviceType(int* type) {
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::GetDeviceType");
    if (type == nullptr)
        return kBadArgument;
    *type = 0;
    const std::uint8_t command[1] = {0xF7};
    std::uint8_t reply[4] = {};
    const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply);
    // The type comes high byte first: bytes 1 and 4 give 260. A negative result leaves the 0 set
    // above.
    if (r >= 0)
        *type = reply[2] * 256 + reply[3];
    return t.end(r);
}

// Sends the type high byte first, 260 as 1 and 4, with a zero byte behind it. The deviceType_
// member is not updated here, so lightsCode keeps choosing by the old value.
int CReaderDevice::SetDeviceType(int type) {
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::SetDeviceType");
    const std::uint8_t command[4] = {0xF8, static_cast<std::uint8_t>((type / 256) & 0xFF),
                                     static_cast<std::uint8_t>(type % 256), 0};
    std::uint8_t reply[2] = {};
    return t.end(Exchange(&usb_, command, sizeof command, reply, sizeof reply));
}

int CReaderDevice::GetDeviceAbilities(std::uint32_t* abilities) {
    if (abilities == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::GetDeviceAbilities");
    *abilities = 0;
    const std::uint8_t command[1] = {0xD0};
    std::uint8_t reply[6] = {};
    const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply);
    // Logged before the result is tested, so a failed exchange can show zeros from the initialised
    // buffer.
    logLine("CReaderDevice::GetDeviceAbilities: buf = %02X %02X %02X %02X %02X %02X", reply[0],
            reply[1], reply[2], reply[3], reply[4], reply[5]);
    if (r == 0) {
        // Each byte is widened to unsigned before shifting, since a set top bit shifted by 24
        // would not fit a signed int. Bytes 12 34 56 78 (hex) give 0x12345678, reported as
        // 0x12345000.
        const std::uint32_t value = (static_cast<std::uint32_t>(reply[2]) << 24) |
                                    (static_cast<std::uint32_t>(reply[3]) << 16) |
                                    (static_cast<std::uint32_t>(reply[4]) << 8) | reply[5];
        // An erased record reads as no abilities; the low twelve bits are not abilities.
        *abilities = value == 0xFFFFFFFFu ? 0 : value & 0xFFFFF000u;
        logLine("CReaderDevice::GetDeviceAbilities: device capabilities = %08X", *abilities);
    }
    return t.end(r);
}

int CReaderDevice::SetDeviceAbilities(std::uint32_t abilities) {
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::SetDeviceAbilities");
    // All 32 bits are sent, high byte first, including the low twelve that GetDeviceAbilities
    // masks off: 0x1234 would be reported back as 0x1000.
    const std::uint8_t command[5] = {0xD1, static_cast<std::uint8_t>(abilities >> 24),
                                     static_cast<std::uint8_t>(abilities >> 16),
                                     static_cast<std::uint8_t>(abilities >> 8),
                                     static_cast<std::uint8_t>(abilities)};
    logLine("CReaderDevice::SetDeviceAbilities: buf = %02X %02X %02X %02X %02X", command[0],
            command[1], command[2], command[3], command[4]);
    std::uint8_t reply[2] = {};
    return t.end(Exchange(&usb_, command, sizeof command, reply, sizeof reply));
}

namespace {

// Shared by the user and FkDS reads. The caller's buffer must hold 16 bytes; it is zeroed first,
// so a failed read leaves zeros rather than old contents.
int readRecord(IUsbDevice* usb, std::uint8_t code, std::uint8_t* data) {
    std::memset(data, 0, kRecordBytes);
    const std::uint8_t command[1] = {code};
    std::uint8_t reply[2 + kRecordBytes] = {};
    const int r = Exchange(usb, command, sizeof command, reply, sizeof reply);
    if (r == 0)
        std::memcpy(data, reply + 2, kRecordBytes);
    return r;
}

// Counterpart of readRecord: always sends 16 bytes after the code, so data must point to at least
// that many.
int writeRecord(IUsbDevice* usb, std::uint8_t code, const std::uint8_t* data) {
    std::uint8_t command[1 + kRecordBytes] = {code};
    std::memcpy(command + 1, data, kRecordBytes);
    std::uint8_t reply[2] = {};
    return Exchange(usb, command, sizeof command, reply, sizeof reply);
}

}  // namespace

// No length is passed, so the caller must provide 16 bytes. The null test has to stay ahead of
// readRecord, which clears the buffer at once.
int CReaderDevice::ReadUserData(std::uint8_t* data) {
    if (data == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::ReadUserData");
    return t.end(readRecord(&usb_, 0xDA, data));
}

// Replaces the whole 16-byte record; to change part of it, read it first and write it back.
int CReaderDevice::WriteUserData(const std::uint8_t* data) {
    if (data == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::WriteUserData");
    return t.end(writeRecord(&usb_, 0xDB, data));
}

// Same 16-byte format as the user record, told apart only by the command code.
int CReaderDevice::ReadFkDS(std::uint8_t* data) {
    if (data == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::ReadFkDS");
    return t.end(readRecord(&usb_, 0xD4, data));
}

int CReaderDevice::WriteFkDS(const std::uint8_t* data) {
    if (data == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::WriteFkDS");
    return t.end(writeRecord(&usb_, 0xD5, data));
}

// Device type 11 uses its own pair of codes for the lights record, so deviceType_ must be set
// before either lights method is called.
std::uint8_t CReaderDevice::lightsCode(bool write) const {
    if (deviceType_ == 11)
        return write ? 0xFF : 0xFE;
    return write ? 0xF6 : 0xF5;
}

int CReaderDevice::GetInstalledLights(int* lights) {
    if (lights == nullptr)
        return kBadArgument;
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::GetInstalledLights");
    *lights = 0;
    const std::uint8_t command[1] = {lightsCode(false)};
    std::uint8_t reply[4] = {};
    const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply);
    // High byte first, so bytes 1 and 2 give 0x0102. On a negative result the 0 set above is what
    // gets logged and returned.
    if (r >= 0)
        *lights = reply[2] * 256 + reply[3];
    logLine("CReaderDevice::GetInstalledLights: Lights = %08X", *lights);
    return t.end(r);
}

int CReaderDevice::SetInstalledLights(int lights) {
    std::lock_guard guard(lock());
    const Traced t("CReaderDevice::SetInstalledLights");
    logLine("CReaderDevice::SetInstalledLights: lights= %08X", lights);
    // Only the low 16 bits travel: 0x10203 is sent as 2 and 3, dropping the bit above them.
    const std::uint8_t command[3] = {lightsCode(true),
                                     static_cast<std::uint8_t>((lights / 256) & 0xFF),
                                     static_cast<std::uint8_t>(lights % 256)};
    std::uint8_t reply[2] = {};
    return t.end(Exchange(&usb_, command, sizeof command, reply, sizeof reply));
}

int CReaderDevice::Set10Bits(bool mode) {
    const std::uint8_t wanted = mode ? 1 : 0;
    // Skips the exchange only when output is continuous, the mode matches and a mode has been sent
    // before. With continuousOutput_ at any other value the command goes out on each call.
    if (continuousOutput_ == 1 && tenBitMode_ == wanted && tenBitSent_ == 1) {
        logLine("CReaderDevice::Set10Bits: Exit - mode is the same");
        return kOk;
    }
    std::lock_guard guard(lock());
    logLine("CReaderDevice::Set10Bits: enter");
    tenBitSent_ = 1;
    logLine("CReaderDevice::Set10Bits: Set new 10Bits mode = %d", static_cast<int>(wanted));
    const std::uint8_t command[2] = {0xFB, wanted};
    std::uint8_t reply[2] = {};
    if (const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply); r != 0)
        return r;
    // Recorded only once the firmware has accepted it, so a failed exchange keeps the previous
    // mode on record.
    tenBitMode_ = wanted;
    logLine("CReaderDevice::Set10Bits: end(%d)", 0);
    return kOk;
}

// Exchanges nothing with the device and takes no lock: any non-null pointer receives 0.
int CReaderDevice::ReadBase(int* value) {
    if (value == nullptr)
        return kBadArgument;
    const Traced t("CReaderDevice::ReadBase");
    *value = 0;
    return t.end(kOk);
}

}  // namespace ri
