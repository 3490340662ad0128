// The older reader's simulated USB bridge chip.
#include "legacy/SimEzUsb.h"

#include <algorithm>
#include <cstring>

#include "legacy/SimLegacyDriver.h"
#include "legacy/SimLegacyFirmware.h"

namespace sim::legacy {
namespace {

using platform::devices::Request;

constexpr std::uint8_t kRequestFirmwareLoad = 0xA0;
// The one register that the kIoctlVendorRequest handler lets the host write.
constexpr std::uint16_t kCpuControlRegister = 0xE600;
constexpr std::uint8_t kRequestEeprom = 0xA2;
constexpr std::uint8_t kBootIdentity = 0xC0;
constexpr std::uint8_t kBootProgram = 0xC2;
constexpr std::size_t kBootHeaderBytes = 8;
// Second byte of the reply when a command is too short for its own fields.
constexpr std::uint8_t kBadCommandStatus = 0xFE;
constexpr std::size_t kMaxCommand = 64;

// The caller must have checked that at + 1 is inside bytes. The low byte comes first: 34 12 gives
// 0x1234.
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Widens each character with a zero high byte, so the text should be plain ASCII. The length byte
// is filled in last and counts the two header bytes: the 15 characters of "Document reader" give 2
// + 30 = 32. It can describe at most 126 characters.
std::vector<std::uint8_t> utf16Descriptor(const char* text) {
    std::vector<std::uint8_t> raw{0, 0x03};
    for (const char* c = text; *c != '\0'; ++c) {
        raw.push_back(static_cast<std::uint8_t>(*c));
        raw.push_back(0);
    }
    raw[0] = static_cast<std::uint8_t>(raw.size());
    return raw;
}

}  // namespace

// The identity is kept twice because powerCycle may overwrite identity_ from the EEPROM and needs
// the default to start from again.
SimEzUsb::SimEzUsb(SimBridgeIdentity identity)
    : defaultIdentity_(identity),
      programRam_(kProgramRam, 0),
      scratchRam_(kScratchBytes, 0),
      identity_(identity),
      string_(utf16Descriptor("Document reader")) {}

// The range must lie wholly in one of the two RAM areas. The sum is made in 32 bits, so a 16-bit
// address near 0xFFFF plus a length does not wrap round to a low address.
bool SimEzUsb::inRam(std::uint32_t address, std::size_t length) {
    const std::uint32_t end = address + static_cast<std::uint32_t>(length);
    return end <= kProgramRam || (address >= kScratchRam && end <= kScratchRam + kScratchBytes);
}

// Makes no range check of its own; callers test the address with inRam first, as anything outside
// would index past the vectors.
std::uint8_t* SimEzUsb::cell(std::uint32_t address) {
    return address < kProgramRam ? &programRam_[address] : &scratchRam_[address - kScratchRam];
}

// The caller must hold mutex_. The program is recognised by the bytes found at kSignatureAddress,
// not by how they got there, so a download and an EEPROM boot are identified the same way.
SimBridgeProgram SimEzUsb::identifyLocked() const {
    const char* signature = reinterpret_cast<const char*>(programRam_.data() + kSignatureAddress);
    if (std::memcmp(signature, kLoaderSignature, kSignatureBytes) == 0)
        return SimBridgeProgram::EepromLoader;
    if (std::memcmp(signature, kFirmwareSignature, kSignatureBytes) == 0)
        return SimBridgeProgram::ReaderFirmware;
    return SimBridgeProgram::Unknown;
}

// The host's download sequence is hold, writeRam, release. The program is identified at the moment
// of release, so its code must be in RAM by then. Holding forgets the program and records an event
// even if the CPU was already held, but leaves RAM as it was.
void SimEzUsb::setHold(bool hold) {
    std::lock_guard lock(mutex_);
    if (hold) {
        held_ = true;
        program_ = SimBridgeProgram::None;
        events_.push_back({SimEzUsbEvent::Kind::Hold});
        return;
    }
    if (!held_)
        return;  // already running: the register write changes nothing
    held_ = false;
    program_ = identifyLocked();
    events_.push_back({SimEzUsbEvent::Kind::Run, 0, 0, program_});
}

bool SimEzUsb::isHeld() const {
    std::lock_guard lock(mutex_);
    return held_;
}

SimBridgeProgram SimEzUsb::program() const {
    std::lock_guard lock(mutex_);
    return program_;
}

bool SimEzUsb::writeRam(std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    // A refused write changes no RAM at all, and its address and size are still recorded. RAM can
    // be written only while the CPU is held.
    if (!held_ || bytes.size() > kMaxRamWrite || !inRam(address, bytes.size())) {
        events_.push_back({SimEzUsbEvent::Kind::RamRefused, address, bytes.size()});
        return false;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
        *cell(address + static_cast<std::uint32_t>(i)) = bytes[i];
    events_.push_back({SimEzUsbEvent::Kind::RamWrite, address, bytes.size()});
    return true;
}

// Stops at the first address outside RAM, so the result can be shorter than length. It works
// whether or not the CPU is held.
std::vector<std::uint8_t> SimEzUsb::ram(std::uint16_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        if (!inRam(at, 1))
            break;
        out.push_back(at < kProgramRam ? programRam_[at] : scratchRam_[at - kScratchRam]);
    }
    return out;
}

// Runs from powerCycle with mutex_ held, RAM cleared and the CPU held. An early return leaves the
// CPU held and no program identified, though records copied before it stay in RAM.
void SimEzUsb::bootFromEepromLocked() {
    // After the header come records {length high, length low, address high, address low, data};
    // bit 7 of the length's high byte marks the last one, which writes the CPU control register.
    std::size_t at = kBootHeaderBytes;
    for (;;) {
        const auto head = eeprom_.bytes(at, 4);
        if (head.size() < 4)
            return;  // ran off the EEPROM: the CPU stays held
        const bool last = (head[0] & 0x80) != 0;
        // Two bits of the high byte count, so a record has at most 1023 data bytes. Bytes 02 10
        // give 0x210, or 528.
        const std::size_t length = static_cast<std::size_t>((head[0] & 0x03) << 8 | head[1]);
        const std::uint32_t address = static_cast<std::uint32_t>(head[2] << 8 | head[3]);
        // The last record's address and data are not examined; reaching it is what releases the
        // CPU below.
        if (last)
            break;
        const auto data = eeprom_.bytes(at + 4, length);
        // Data cut short by the end of the EEPROM, or aimed outside RAM, stops the boot before any
        // of this record is copied.
        if (data.size() < length || !inRam(address, length))
            return;
        for (std::size_t i = 0; i < length; ++i)
            *cell(address + static_cast<std::uint32_t>(i)) = data[i];
        at += 4 + length;
    }
    held_ = false;
    program_ = identifyLocked();
    events_.push_back({SimEzUsbEvent::Kind::Run, 0, 0, program_});
}

// Clears both RAM areas and restores the default identity before looking at the EEPROM, so nothing
// loaded earlier survives. The string descriptor, port value and recorded events are kept.
void SimEzUsb::powerCycle() {
    std::lock_guard lock(mutex_);
    events_.push_back({SimEzUsbEvent::Kind::PowerCycle});
    std::fill(programRam_.begin(), programRam_.end(), 0);
    std::fill(scratchRam_.begin(), scratchRam_.end(), 0);
    held_ = true;
    program_ = SimBridgeProgram::None;
    identity_ = defaultIdentity_;
    const auto header = eeprom_.bytes(0, kBootHeaderBytes);
    if (header[0] == kBootIdentity) {
        // This kind of header changes the identity alone. No program is loaded, so the CPU stays
        // held until the host downloads one and releases it.
        identity_.vendorId = le16(header, 1);
        identity_.productId = le16(header, 3);
        identity_.release = le16(header, 5);
    } else if (header[0] == kBootProgram) {
        bootFromEepromLocked();
    }
}

SimBridgeIdentity SimEzUsb::identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

// Takes one copy of the identity under the lock, so vendor, product and release belong together.
// The layout is the 18-byte USB device descriptor, with 16-bit fields low byte first.
std::vector<std::uint8_t> SimEzUsb::deviceDescriptor() const {
    const SimBridgeIdentity id = identity();
    return {18,
            1,
            0x00,
            0x02,
            0xFF,
            0xFF,
            0xFF,
            64,
            static_cast<std::uint8_t>(id.vendorId & 0xFF),
            static_cast<std::uint8_t>(id.vendorId >> 8),
            static_cast<std::uint8_t>(id.productId & 0xFF),
            static_cast<std::uint8_t>(id.productId >> 8),
            static_cast<std::uint8_t>(id.release & 0xFF),
            static_cast<std::uint8_t>(id.release >> 8),
            1,
            2,
            0,
            1};
}

// Stores the bytes as given, header included. Unlike utf16Descriptor, it does not work out the
// length byte, so the caller supplies it.
void SimEzUsb::setStringDescriptor(std::vector<std::uint8_t> raw) {
    std::lock_guard lock(mutex_);
    string_ = std::move(raw);
}

std::vector<std::uint8_t> SimEzUsb::stringDescriptor() const {
    std::lock_guard lock(mutex_);
    return string_;
}

std::uint8_t SimEzUsb::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

// Replaces all eight bits and leaves portWrites_ alone; that list holds just the writes that come
// through answerPortWrite.
void SimEzUsb::setPort(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    port_ = value;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> SimEzUsb::portWrites() const {
    std::lock_guard lock(mutex_);
    return portWrites_;
}

std::vector<SimEzUsbEvent> SimEzUsb::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void SimEzUsb::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// The command is {code, address shifted left by one, length, data}. For D3 A0 02 11 22 the bytes
// 11 22 go to address 0x50. Bytes beyond the stated length are ignored. The command must not be
// empty, which the kIoctlCommand handler ensures for host requests.
std::vector<std::uint8_t> SimEzUsb::answerI2CWrite(const std::vector<std::uint8_t>& command) {
    const std::uint8_t code = command[0];
    if (command.size() < 3 || command.size() < 3u + command[2])
        return {code, kBadCommandStatus};
    const std::vector<std::uint8_t> data(command.begin() + 3, command.begin() + 3 + command[2]);
    const auto ack = i2c_.write(static_cast<std::uint16_t>(command[1] >> 1), data);
    return {code, ack == camreader::SimI2CAck::Ack ? std::uint8_t{0} : kI2CNackStatus};
}

std::vector<std::uint8_t> SimEzUsb::answerI2CRead(const std::vector<std::uint8_t>& command) {
    const std::uint8_t code = command[0];
    if (command.size() < 3)
        return {code, kBadCommandStatus};
    const std::size_t length = command[2];
    std::vector<std::uint8_t> data;
    const auto ack = i2c_.read(static_cast<std::uint16_t>(command[1] >> 1), length, data);
    std::vector<std::uint8_t> reply{
        code, ack == camreader::SimI2CAck::Ack ? std::uint8_t{0} : kI2CNackStatus};
    if (ack == camreader::SimI2CAck::Ack)
        reply.insert(reply.end(), data.begin(), data.end());
    // Fixes the reply at 2 + length bytes whatever the bus returned. A refused read of 4 bytes
    // still gives 6: the code, the nack status and four zeros.
    reply.resize(2 + length, 0);
    return reply;
}

std::vector<std::uint8_t> SimEzUsb::answerPortRead(const std::vector<std::uint8_t>& command) {
    return {command[0], 0, port()};
}

std::vector<std::uint8_t> SimEzUsb::answerPortWrite(const std::vector<std::uint8_t>& command) {
    if (command.size() < 3)
        return {command[0], kBadCommandStatus};
    std::lock_guard lock(mutex_);
    // command[2] is a mask of the bits to change and command[1] holds their new values. With port
    // 0xF0, value 0x0F and mask 0x03 the result is 0xF3. The lock spans the read and the write, so
    // a concurrent setPort cannot be lost between them.
    port_ = static_cast<std::uint8_t>((port_ & ~command[2]) | (command[1] & command[2]));
    // Records value and mask as sent, so bits outside the mask remain visible in the list.
    portWrites_.emplace_back(command[1], command[2]);
    return {command[0], 0};
}

// Connects the bridge to the driver's ioctls and to the firmware's commands. The handlers share
// ownership of the bridge, which keeps it alive while they exist. The firmware is captured by
// reference, so it must outlive the kIoctlCommand handler.
void SimEzUsb::attach(const std::shared_ptr<SimEzUsb>& bridge, SimLegacyDriver& driver) {
    SimLegacyFirmware& firmware = driver.firmware();
    driver.setIoctlHandler(kIoctlGetDeviceDescriptor,
                           [bridge](Request& r) { r.reply(bridge->deviceDescriptor()); });
    driver.setIoctlHandler(kIoctlVendorRequest, [bridge](Request& r) {
        const auto& in = r.input();
        // Only the CPU control register write is served.
        if (in.size() < 10 || in[0] != kRequestFirmwareLoad || le16(in, 2) != kCpuControlRegister ||
            le16(in, 4) != 0 || le16(in, 6) != 1 || in[8] != 0) {
            r.complete(ERROR_GEN_FAILURE);
            return;
        }
        // Bit 0 of the data byte is the hold state: 1 stops the CPU, 0 lets it run and identifies
        // the program in RAM.
        bridge->setHold((in[9] & 1) != 0);
        r.complete(ERROR_SUCCESS);
    });
    driver.setIoctlHandler(kIoctlRamDownload, [bridge](Request& r) {
        if (r.input().size() < 2) {
            r.complete(ERROR_INVALID_PARAMETER);
            return;
        }
        const auto& data = r.directInput();
        // The target address comes from the input buffer and the data from the direct buffer.
        // writeRam refuses while the CPU runs, so the host has to hold it first through
        // kIoctlVendorRequest.
        if (!bridge->writeRam(le16(r.input(), 0), data)) {
            r.complete(ERROR_GEN_FAILURE);
            return;
        }
        r.reply(data);
    });
    driver.setIoctlHandler(kIoctlGetStringDescriptor, [bridge](Request& r) {
        if (r.input().size() < 3 || r.input()[0] != 1) {
            r.complete(ERROR_GEN_FAILURE);
            return;
        }
        r.reply(bridge->stringDescriptor());
    });
    driver.setIoctlHandler(kIoctlControlTransfer, [bridge](Request& r) {
        const auto& in = r.input();
        // Only the EEPROM loader serves its vendor request; anything else stalls.
        if (bridge->program() != SimBridgeProgram::EepromLoader || in.size() < 10 || in[1] != 2 ||
            in[2] != 0 || in[4] != kRequestEeprom) {
            r.complete(ERROR_GEN_FAILURE);
            return;
        }
        const std::uint16_t address = le16(in, 6);
        // A first byte of 1 reads as many bytes as the output buffer holds; any other value writes
        // the direct buffer to the EEPROM.
        if (in[0] == 1) {
            const auto data = bridge->eeprom().read(address, r.outputCapacity());
            if (!data)
                r.complete(ERROR_GEN_FAILURE);
            else
                r.reply(*data);
            return;
        }
        if (!bridge->eeprom().write(address, r.directInput())) {
            r.complete(ERROR_GEN_FAILURE);
            return;
        }
        r.reply(r.directInput());
    });
    driver.setIoctlHandler(kIoctlCommand, [bridge, &firmware](Request& r) {
        // Only the reader firmware serves the command channel; another program never answers.
        if (bridge->program() != SimBridgeProgram::ReaderFirmware) {
            r.complete(ERROR_GEN_FAILURE);
            return;
        }
        if (r.input().empty() || r.input().size() > kMaxCommand) {
            r.complete(ERROR_INVALID_PARAMETER);
            return;
        }
        // Called without mutex_ held, since the port handlers that exchange can reach take the
        // lock themselves.
        const Bytes reply = firmware.exchange(r.input());
        // No reply, or no room for one, still completes the request successfully, just without
        // data.
        if (reply.empty() || r.outputCapacity() == 0)
            r.complete(ERROR_SUCCESS);
        else
            r.reply(reply);
    });
    // Each handler receives the whole command, code included, because the answer functions read
    // their fields from index 1 and repeat the code as the first reply byte.
    firmware.setHandler(0xD2, [bridge](const Bytes& c) { return bridge->answerI2CRead(c); });
    firmware.setHandler(0xD3, [bridge](const Bytes& c) { return bridge->answerI2CWrite(c); });
    firmware.setHandler(0xE5, [bridge](const Bytes& c) { return bridge->answerPortRead(c); });
    firmware.setHandler(0xE6, [bridge](const Bytes& c) { return bridge->answerPortWrite(c); });
}

}  // namespace sim::legacy
