// The RFID reader over PC/SC.
#include "rfupdate/RfidDevice.h"

#include <algorithm>
#include <cstring>

#include "rfupdate/StatusCallback.h"
#include "rfupdate/UpdateRecord.h"
#include "rfupdate/UpdateRun.h"
#include "rfupdate/UpdaterResults.h"

namespace rfupdate {

// Finds the one attached reader whose PC/SC name contains kReaderName, holds a direct connection
// to it and exchanges vendor requests over that connection. Connecting releases old handles, lists
// the readers, picks one and opens it; the serial and version queries then both go through
// Transceive. One mutex guards the handles and the connection count, and status reports are made
// after it is let go. After an update, readerRunsFirmware polls with silent short-lived devices of
// its own until a reader answers or time runs out.
RfidDevice::RfidDevice(DWORD controlCode, bool silent)
    : silent_(silent), controlCode_(controlCode) {}

RfidDevice::~RfidDevice() {
    Disconnect();
}

void RfidDevice::report(int code, const char* text) {
    if (!silent_)
        reportStatus(this, code, text);
}

int RfidDevice::Connect() {
    const char* text = nullptr;
    int rc = result::kOk;
    {
        // The lock covers the connecting only. report runs the host's callback after the block, so
        // a callback that calls back into this device does not meet a held lock.
        const std::lock_guard lock(mutex_);
        rc = connectLocked(text);
    }
    report(rc == result::kOk ? status::kConnected : status::kError, rc == result::kOk ? "" : text);
    return rc;
}

// Needs mutex_ held. A failure sets text and returns at once; what was acquired up to then stays
// in the members until the next releaseLocked, from Connect, Disconnect or the destructor.
int RfidDevice::connectLocked(const char*& text) {
    // Whatever a nested call connected since this one began is let go, not overwritten.
    releaseLocked();
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS ||
        context_ == 0 || SCardIsValidContext(context_) != SCARD_S_SUCCESS) {
        text = status::kNoContextOnConnect;
        return result::kNoContext;
    }

    // With SCARD_AUTOALLOCATE the service allocates the list and stores its address in readers_,
    // hence the cast. The memory belongs to this context and goes back through SCardFreeMemory.
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG rc =
        SCardListReadersA(context_, nullptr, reinterpret_cast<LPSTR>(&readers_), &length);
    // A service with no reader at all says so instead of giving an empty list.
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_READERS_AVAILABLE) {
        text = status::kNoReaderList;
        return result::kNoReaderList;
    }

    std::string chosen;
    // With no reader attached readers_ is still null from releaseLocked, so that case ends here as
    // kDeviceNotFound and not as a list failure.
    switch (findReader(chosen)) {
        case Match::None:
            text = status::kNoReader;
            return result::kDeviceNotFound;
        case Match::Several:
            text = status::kSeveralReaders;
            return result::kSeveralDevices;
        case Match::One:
            break;
    }

    DWORD activeProtocol = 0;
    // Direct sharing with no protocol opens the reader itself, so no card has to be present.
    if (SCardConnectA(context_, chosen.c_str(), SCARD_SHARE_DIRECT, 0, &card_, &activeProtocol) !=
        SCARD_S_SUCCESS) {
        card_ = 0;
        text = status::kConnectFailed;
        return result::kConnectFailed;
    }
    // Counts successful connects only; the number identifies a connection for
    // DisconnectUnlessReconnected.
    ++connections_;
    return result::kOk;
}

// The list is a run of NUL-terminated names closed by an empty one. The second match ends the
// walk, so chosen names the reader to use only when the answer is One.
RfidDevice::Match RfidDevice::findReader(std::string& chosen) const {
    if (readers_ == nullptr)
        return Match::None;
    int matches = 0;
    for (const char* name = readers_; *name != '\0'; name += std::strlen(name) + 1) {
        if (std::strstr(name, kReaderName) == nullptr)
            continue;
        if (++matches == 2)
            return Match::Several;
        chosen = name;
    }
    return matches == 0 ? Match::None : Match::One;
}

// Needs mutex_ held. The list is freed before the context it was allocated from, and the zeroed
// members make a second call do nothing.
void RfidDevice::releaseLocked() {
    if (card_ != 0)
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (context_ != 0) {
        if (readers_ != nullptr)
            SCardFreeMemory(context_, readers_);
        SCardReleaseContext(context_);
    }
    card_ = 0;
    context_ = 0;
    readers_ = nullptr;
}

void RfidDevice::Disconnect() {
    {
        const std::lock_guard lock(mutex_);
        releaseLocked();
    }
    report(status::kDisconnected, "");
}

std::uint64_t RfidDevice::connection() const {
    const std::lock_guard lock(mutex_);
    return connections_;
}

// Lets a caller close only the connection it knew. If it read 3 from connection() and a nested
// Connect has since made it 4, the newer connection stays open and nothing is reported.
void RfidDevice::DisconnectUnlessReconnected(std::uint64_t connection) {
    {
        const std::lock_guard lock(mutex_);
        if (connections_ != connection)
            return;
        releaseLocked();
    }
    report(status::kDisconnected, "");
}

int RfidDevice::Reconnect() {
    Disconnect();
    return Connect();
}

// A failed exchange, or one that returns no bytes, leaves reply as it was, so callers pass an
// empty vector. The lock is held for the whole exchange.
bool RfidDevice::Transceive(const std::vector<std::uint8_t>& request,
                            std::vector<std::uint8_t>& reply) {
    std::vector<std::uint8_t> buffer(kReplyBufferSize);
    DWORD returned = 0;
    const std::lock_guard lock(mutex_);
    if (SCardControl(card_, controlCode_, request.data(), static_cast<DWORD>(request.size()),
                     buffer.data(), kReplyBufferSize, &returned) != SCARD_S_SUCCESS)
        return false;
    if (returned != 0)
        reply.assign(buffer.begin(), buffer.begin() + std::min(returned, kReplyBufferSize));
    return true;
}

std::vector<std::uint8_t> RfidDevice::ReadSerial() {
    bool valid = false;
    {
        const std::lock_guard lock(mutex_);
        valid = SCardIsValidContext(context_) == SCARD_S_SUCCESS;
    }
    // Only an invalid context is reported here. A failed exchange below just gives an empty
    // serial.
    if (!valid) {
        report(status::kError, status::kNoContext);
        return {};
    }
    std::vector<std::uint8_t> reply;
    Transceive(makeVendorEscapeRequest(VendorCommand::ReadSerial), reply);
    return reply;
}

std::string RfidDevice::GetFirmwareVersion() {
    std::vector<std::uint8_t> reply;
    const bool ok = Transceive(makeVendorEscapeRequest(VendorCommand::GetFirmwareVersion), reply);
    // Three bytes fit neither form, and taking 4 from that size would wrap around.
    if (!ok || reply.size() < 2 || reply.size() == 3) {
        report(status::kError, status::kNoFirmwareVersion);
        return {};
    }
    // The long form ends with a two-byte status word after major and minor.
    const std::size_t at = reply.size() == 2 ? 0 : reply.size() - 4;
    // For a reply 01 0A 90 00, at is 0 and the text is "1.10". GetFileVersion writes the same
    // decimal form, so the two can be compared as strings.
    return std::to_string(reply[at]) + "." + std::to_string(reply[at + 1]);
}

// The first version read in time decides: a different one gives false with no further looks, and
// an empty expected accepts whichever is read. serial is a by-product; failing to read it does not
// by itself change the result.
bool readerRunsFirmware(DWORD controlCode, const std::string& expected, const Deadline& update,
                        std::string& serial) {
    const Deadline window(kComeBackBudgetMs, update);
    const Deadline finish(kComeBackBudgetMs + kComeBackFinishMs, update);
    // Each exchange starts only while the look's end holds its worst; one that ends past it
    // counts for nothing, whatever it answered.
    const auto step = [&finish] { return finish.allows(kStepWorstMs); };
    for (;;) {
        // Taken before the look, so that a sleep ending at the window's end is still followed by
        // one final look, which finish gives time to complete.
        const bool last = window.remainingMs() == 0;
        // A new device each round, so no handle from before the reader's restart is used again.
        RfidDevice look(controlCode, true);
        if (step() && look.Connect() == result::kOk && step()) {
            const std::string version = look.GetFirmwareVersion();
            if (!version.empty() && !finish.passed()) {
                if (!expected.empty() && version != expected)
                    return false;
                std::vector<std::uint8_t> reply;
                if (step() &&
                    look.Transceive(makeVendorEscapeRequest(VendorCommand::ReadSerial), reply) &&
                    !finish.passed())
                    serial = readerSerialText(reply);
                return !finish.passed();
            }
        }
        // The next look a step later, or at the window's end when that is sooner.
        if (last || window.passed() ||
            !window.sleep(std::min<std::uint64_t>(kComeBackStepMs, window.remainingMs())))
            return false;
    }
}

}  // namespace rfupdate
