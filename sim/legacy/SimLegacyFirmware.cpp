// The simulated older reader's firmware command interpreter.
#include "legacy/SimLegacyFirmware.h"

#include <algorithm>

namespace sim::legacy {

namespace {

// Interprets command byte strings and answers from the records, the settings block and the
// calibration table. A command starts with its code; a normal reply repeats that code and adds a
// status byte and any data. exchange logs the command, applies a planned refusal, lets a handler
// or builtin make the reply, and last spoils the reply if faults are planned. Tests reach the same
// state through the other methods, all under one mutex.
constexpr std::uint8_t kDone = 0;
constexpr std::uint8_t kBadCommand = 1;  // too short, or a settings piece outside the block
constexpr std::size_t kMaxPiece = 32;

Bytes status(std::uint8_t code, std::uint8_t value) {
    return Bytes{code, value};
}

template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Copies exactly N bytes, so the caller must first make sure the command holds at + N bytes.
template <std::size_t N>
void copyFrom(std::array<std::uint8_t, N>& to, const Bytes& command, std::size_t at) {
    std::copy_n(command.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

}  // namespace

SimLegacyFirmware::SimLegacyFirmware() : SimLegacyFirmware(SimLegacyRecords{}) {}

// The settings block and the calibration table start as 0xFF and are kept apart from the records,
// so the records passed in do not affect them.
SimLegacyFirmware::SimLegacyFirmware(const SimLegacyRecords& records)
    : records_(records),
      settings_(kSettingsBytes, 0xFF),
      calibration_(kCalibrationRecords * kCalibrationRecordBytes, 0xFF) {}

// An index past the table gives an empty result.
Bytes SimLegacyFirmware::calibrationRecord(std::size_t index) const {
    std::lock_guard lock(mutex_);
    if (index >= kCalibrationRecords)
        return {};
    const auto at =
        calibration_.begin() + static_cast<std::ptrdiff_t>(index * kCalibrationRecordBytes);
    return Bytes(at, at + kCalibrationRecordBytes);
}

// A short record replaces only the first bytes and leaves the rest as they were; extra bytes are
// cut off.
void SimLegacyFirmware::setCalibrationRecord(std::size_t index, const Bytes& record) {
    std::lock_guard lock(mutex_);
    if (index >= kCalibrationRecords)
        return;
    std::copy_n(
        record.begin(), std::min(record.size(), kCalibrationRecordBytes),
        calibration_.begin() + static_cast<std::ptrdiff_t>(index * kCalibrationRecordBytes));
}

// An empty command gets an empty reply and is not logged. Other commands are logged first, even
// those that are then refused.
Bytes SimLegacyFirmware::exchange(const Bytes& command) {
    if (command.empty())
        return {};
    const std::uint8_t code = command[0];
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(command);
        // Here times counts the commands still let through. refuse(0xD0, 3, 2) passes two, answers
        // the third with {0xD0, 3} and is then gone. A refused command reaches neither handler nor
        // builtin, so it changes nothing, and it uses up none of the other faults.
        if (const auto refused = refusals_.find(code); refused != refusals_.end()) {
            if (refused->second.times == 0) {
                const Bytes reply{code, refused->second.value};
                refusals_.erase(refused);
                return reply;
            }
            --refused->second.times;
        }
        const auto it = handlers_.find(code);
        if (it != handlers_.end())
            handler = it->second;
    }
    // A handler runs without the lock so that it can take other locks or call this object; builtin
    // works on the shared state and needs the lock.
    Bytes reply;
    if (handler) {
        reply = handler(command);
    } else {
        std::lock_guard lock(mutex_);
        reply = builtin(command);
    }
    // From here only the reply is altered. The command has already taken effect, so a setter that
    // reports a failed status has still stored its data.
    std::lock_guard lock(mutex_);
    Fault fault;
    // Shortening comes first and stops at zero: six bytes made four short leave two. The other
    // faults then work on what is left, and each uses up one of its times even when the reply is
    // too short to show it.
    if (take(shortFaults_, code, &fault))
        reply.resize(reply.size() > fault.value ? reply.size() - fault.value : 0);
    if (take(statusFaults_, code, &fault) && reply.size() > 1)
        reply[1] = fault.value;
    // The echoed code is made wrong in a fixed way: 0xD0 becomes 0x8A.
    if (take(echoFaults_, code, &fault) && !reply.empty())
        reply[0] = static_cast<std::uint8_t>(reply[0] ^ 0x5A);
    return reply;
}

// The caller holds mutex_ and passes a command of at least one byte. Setters change records_
// through r, so later commands see the new values. A command that fails its checks returns before
// it stores anything.
Bytes SimLegacyFirmware::builtin(const Bytes& c) {
    const std::uint8_t code = c[0];
    SimLegacyRecords& r = records_;
    // Lengths include the code byte, so need(17) asks for the code and 16 bytes of data.
    const auto need = [&](std::size_t n) { return c.size() >= n; };
    Bytes out{code, kDone};
    switch (code) {
        case 0xD0:
            append(out, r.abilities);
            return out;
        case 0xD1:
            if (!need(5))
                return status(code, kBadCommand);
            copyFrom(r.abilities, c, 1);
            return out;
        case 0xD4:
            append(out, r.fkds);
            return out;
        case 0xD5:
            if (!need(17))
                return status(code, kBadCommand);
            copyFrom(r.fkds, c, 1);
            return out;
        case 0xDA:
            append(out, r.userData);
            return out;
        case 0xDB:
            if (!need(17))
                return status(code, kBadCommand);
            copyFrom(r.userData, c, 1);
            return out;
        case 0xEA:
            append(out, r.guid);
            append(out, r.time);
            return out;
        case 0xEB:
            // The code, then guid from byte 1 and time from byte 17, in the same order as 0xEA
            // returns them.
            if (!need(33))
                return status(code, kBadCommand);
            copyFrom(r.guid, c, 1);
            copyFrom(r.time, c, 17);
            return out;
        case 0xE1: {
            // The length is checked first, so c[1] is read only when it is there.
            if (!need(2) || c[1] >= kCalibrationRecords)
                return status(code, kBadCommand);
            const auto at =
                calibration_.begin() + static_cast<std::ptrdiff_t>(c[1] * kCalibrationRecordBytes);
            out.insert(out.end(), at, at + kCalibrationRecordBytes);
            return out;
        }
        case 0xE2: {
            // The record's bytes that follow the index; the rest of the record keeps its bytes.
            if (!need(3) || c[1] >= kCalibrationRecords)
                return status(code, kBadCommand);
            // At least three bytes are certain here, so the subtraction leaves one or more. A
            // five-byte command replaces the first three bytes of the record.
            const std::size_t length = std::min(c.size() - 2, kCalibrationRecordBytes);
            std::copy_n(
                c.begin() + 2, length,
                calibration_.begin() + static_cast<std::ptrdiff_t>(c[1] * kCalibrationRecordBytes));
            return out;
        }
        case 0xEC:
            out.push_back(r.settingsValid);
            append(out, r.settingsTime);
            return out;
        case 0xED:
            if (!need(18))
                return status(code, kBadCommand);
            r.settingsValid = c[1];
            copyFrom(r.settingsTime, c, 2);
            return out;
        case 0xEE:
            // These numbers go low byte first, unlike the chip id, lights and device type below:
            // 0x0123 is sent as 0x23, 0x01 here and as 0x01, 0x23 there.
            out.push_back(static_cast<std::uint8_t>(r.firmwareVersion & 0xFF));
            out.push_back(static_cast<std::uint8_t>(r.firmwareVersion >> 8));
            out.push_back(static_cast<std::uint8_t>(r.memorySize & 0xFF));
            out.push_back(static_cast<std::uint8_t>(r.memorySize >> 8));
            return out;
        case 0xEF:
            out.push_back(static_cast<std::uint8_t>(r.lightsVersion & 0xFF));
            out.push_back(static_cast<std::uint8_t>(r.lightsVersion >> 8));
            return out;
        case 0xF0:
            out.push_back(static_cast<std::uint8_t>(r.chipId >> 8));
            out.push_back(static_cast<std::uint8_t>(r.chipId & 0xFF));
            return out;
        case 0xF2:
        case 0xF3: {
            if (!need(4))
                return status(code, kBadCommand);
            // The offset is high byte first: 1 and 2 give 258.
            const std::size_t offset = static_cast<std::size_t>(c[1]) * 256 + c[2];
            const std::size_t n = c[3];
            // A piece has at most 32 bytes and must lie wholly inside the block. A write must also
            // carry all its data, so 32 bytes need a command of 36. A length of zero passes and
            // moves nothing.
            if (n > kMaxPiece || offset + n > settings_.size() || (code == 0xF3 && !need(4 + n)))
                return status(code, kBadCommand);
            const auto at = settings_.begin() + static_cast<std::ptrdiff_t>(offset);
            if (code == 0xF2) {
                out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(n));
            } else {
                std::copy_n(c.begin() + 4, n, at);
            }
            return out;
        }
        case 0xF4:
            return out;
        // Two codes read the same field, and the two setters below both write it.
        case 0xF5:
        case 0xFE:
            out.push_back(static_cast<std::uint8_t>(r.installedLights >> 8));
            out.push_back(static_cast<std::uint8_t>(r.installedLights & 0xFF));
            return out;
        case 0xF6:
        case 0xFF:
            if (!need(3))
                return status(code, kBadCommand);
            r.installedLights = static_cast<std::uint16_t>(c[1] * 256 + c[2]);
            return out;
        case 0xF7:
            out.push_back(static_cast<std::uint8_t>(r.deviceType >> 8));
            out.push_back(static_cast<std::uint8_t>(r.deviceType & 0xFF));
            return out;
        case 0xF8:
            if (!need(4))
                return status(code, kBadCommand);
            r.deviceType = static_cast<std::uint16_t>(c[1] * 256 + c[2]);
            return out;
        case 0xFB:
            if (!need(2))
                return status(code, kBadCommand);
            r.tenBitMode = c[1];
            return out;
        // Unknown codes are answered as done with no data, so a reply with status 0 does not prove
        // that a code is handled here.
        default:
            return out;
    }
}

// The caller holds mutex_. Positive counts run down and are erased at zero, negative ones last
// until cleared, and zero never fires. refusals_ does not go through here, since its count means
// something else.
bool SimLegacyFirmware::take(std::map<std::uint8_t, Fault>& faults, std::uint8_t code,
                             Fault* fault) {
    const auto it = faults.find(code);
    if (it == faults.end() || it->second.times == 0)
        return false;
    *fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0)
        faults.erase(it);
    return true;
}

// A null handler gives the code back to builtin.
void SimLegacyFirmware::setHandler(std::uint8_t code, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[code] = std::move(handler);
}

void SimLegacyFirmware::failStatus(std::uint8_t code, std::uint8_t value, int times) {
    std::lock_guard lock(mutex_);
    statusFaults_[code] = Fault{times, value};
}

void SimLegacyFirmware::wrongEcho(std::uint8_t code, int times) {
    std::lock_guard lock(mutex_);
    echoFaults_[code] = Fault{times, 0};
}

// The amount is kept in one byte, so it is capped at 255 instead of wrapping: 300 would otherwise
// become 44.
void SimLegacyFirmware::shortReply(std::uint8_t code, std::size_t bytesShort, int times) {
    std::lock_guard lock(mutex_);
    shortFaults_[code] =
        Fault{times, static_cast<std::uint8_t>(std::min<std::size_t>(bytesShort, 255))};
}

// The count is the number of commands to let through first; a negative one is taken as zero, which
// refuses the next command.
void SimLegacyFirmware::refuse(std::uint8_t code, std::uint8_t status, int after) {
    std::lock_guard lock(mutex_);
    refusals_[code] = Fault{after < 0 ? 0 : after, status};
}

// Handlers, records and the log are left alone.
void SimLegacyFirmware::clearFaults() {
    std::lock_guard lock(mutex_);
    refusals_.clear();
    statusFaults_.clear();
    echoFaults_.clear();
    shortFaults_.clear();
}

SimLegacyRecords SimLegacyFirmware::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void SimLegacyFirmware::setRecords(const SimLegacyRecords& records) {
    std::lock_guard lock(mutex_);
    records_ = records;
}

// The range is cut at the end of the block, and an offset at or past the end gives an empty
// result.
Bytes SimLegacyFirmware::settings(std::size_t offset, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (offset >= settings_.size())
        return {};
    const std::size_t n = std::min(length, settings_.size() - offset);
    const auto at = settings_.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(at, at + static_cast<std::ptrdiff_t>(n));
}

// Bytes that would fall past the end are ignored.
void SimLegacyFirmware::setSettings(std::size_t offset, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size() && offset + i < settings_.size(); ++i)
        settings_[offset + i] = bytes[i];
}

std::vector<Bytes> SimLegacyFirmware::commands() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<Bytes> SimLegacyFirmware::commandsWith(std::uint8_t code) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> picked;
    for (const auto& c : log_)
        if (!c.empty() && c[0] == code)
            picked.push_back(c);
    return picked;
}

void SimLegacyFirmware::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

}  // namespace sim::legacy
