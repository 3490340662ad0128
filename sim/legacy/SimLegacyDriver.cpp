// The simulated older readers' driver endpoint.
#include "legacy/SimLegacyDriver.h"

#include <algorithm>

namespace sim::legacy {

using platform::devices::Request;

namespace {

// Plays the driver's side of the simulated device: it opens, answers reads and ioctls, and logs
// what it was asked. An ioctl is checked for the overlapped rule, then for a planned fault, and is
// then logged and given to a test's handler or to the built-in answers. The command ioctl goes on
// to the firmware model, whose reply becomes the request's output. Handlers, faults, logs and
// counters share mutex_, which is released before a handler or a built-in answer runs.
constexpr std::size_t kMaxCommand = 64;

// Multi-byte fields go low byte first, as USB requires: vendor 0x1234 gives d[8] = 0x34 and d[9] =
// 0x12. Bytes not set here stay zero.
Bytes deviceDescriptor(std::uint16_t vendorId, std::uint16_t productId) {
    Bytes d(18, 0);
    d[0] = 18;
    d[1] = 1;     // device descriptor
    d[2] = 0x00;  // USB 2.0
    d[3] = 0x02;
    // Largest packet of endpoint 0.
    d[7] = 64;
    d[8] = static_cast<std::uint8_t>(vendorId & 0xFF);
    d[9] = static_cast<std::uint8_t>(vendorId >> 8);
    d[10] = static_cast<std::uint8_t>(productId & 0xFF);
    d[11] = static_cast<std::uint8_t>(productId >> 8);
    // One configuration.
    d[17] = 1;
    return d;
}

// The first byte is the lowest: {0x02, 0x01, 0, 0} gives 0x0102, or 258. Missing bytes count as
// zero and bytes after the fourth are ignored.
std::uint32_t littleEndian32(const Bytes& b) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i)
        v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    return v;
}

}  // namespace

// A null firmware is replaced by a default one, because the command ioctl uses firmware_ without a
// check.
SimLegacyDriver::SimLegacyDriver(Identity identity, std::shared_ptr<SimLegacyFirmware> firmware)
    : identity_(std::move(identity)),
      firmware_(firmware ? std::move(firmware) : std::make_shared<SimLegacyFirmware>()) {}

// A handler replaces the built-in answer for its code. Setting an empty one brings the built-in
// answer back.
void SimLegacyDriver::setIoctlHandler(DWORD code, IoctlHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[code] = std::move(handler);
}

void SimLegacyDriver::setReadHandlers(ReadHandler read, CancelHandler cancel) {
    std::lock_guard lock(mutex_);
    readHandler_ = std::move(read);
    cancelHandler_ = std::move(cancel);
}

// The handler is copied under the lock and called after it is released, so it may take its time or
// call this driver again. It then owns the completion of the request.
void SimLegacyDriver::read(const std::shared_ptr<Request>& request) {
    ReadHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = readHandler_;
    }
    if (handler)
        handler(request);
    else
        request->complete(ERROR_INVALID_FUNCTION);
}

// Without a cancel handler nothing happens here, and the request is not completed.
void SimLegacyDriver::cancel(const Request& request) {
    CancelHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = cancelHandler_;
    }
    if (handler)
        handler(request);
}

// A positive count fails that many calls, a negative one fails them until clearFaults, and zero
// plans nothing. A later call for the same code replaces the earlier plan.
void SimLegacyDriver::failIoctl(DWORD code, DWORD lastError, int times) {
    std::lock_guard lock(mutex_);
    faults_[code] = {lastError, times};
}

void SimLegacyDriver::failOpen(DWORD lastError, int times) {
    std::lock_guard lock(mutex_);
    openFault_ = {lastError, times};
}

// Drops planned faults only; handlers, logs and open counts stay.
void SimLegacyDriver::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    openFault_ = {ERROR_SUCCESS, 0};
}

std::vector<SimLegacyIoctl> SimLegacyDriver::ioctlLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<SimLegacyIoctl> SimLegacyDriver::ioctlsWith(DWORD code) const {
    std::lock_guard lock(mutex_);
    std::vector<SimLegacyIoctl> picked;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(picked),
                 [code](const SimLegacyIoctl& e) { return e.code == code; });
    return picked;
}

// Also empties the alternate setting and pipe reset lists, but the open counts keep running.
void SimLegacyDriver::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    altSettings_.clear();
    pipeResets_.clear();
}

std::vector<std::uint8_t> SimLegacyDriver::altSettings() const {
    std::lock_guard lock(mutex_);
    return altSettings_;
}

std::vector<std::uint32_t> SimLegacyDriver::pipeResets() const {
    std::lock_guard lock(mutex_);
    return pipeResets_;
}

int SimLegacyDriver::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int SimLegacyDriver::overlappedOpens() const {
    std::lock_guard lock(mutex_);
    return overlappedOpens_;
}

// A failed open is not counted. With two planned failures, the first two calls return the error
// and the third returns ERROR_SUCCESS and makes opens_ go up by one.
DWORD SimLegacyDriver::open(DWORD, DWORD, DWORD flags) {
    std::lock_guard lock(mutex_);
    if (openFault_.second != 0) {
        if (openFault_.second > 0)
            --openFault_.second;
        return openFault_.first;
    }
    ++opens_;
    if ((flags & FILE_FLAG_OVERLAPPED) != 0)
        ++overlappedOpens_;
    return ERROR_SUCCESS;
}

// The caller holds mutex_. The error is written only when a fault is taken.
bool SimLegacyDriver::takeFaultLocked(DWORD code, DWORD* error) {
    const auto it = faults_.find(code);
    if (it == faults_.end() || it->second.second == 0)
        return false;
    *error = it->second.first;
    // A negative count skips the decrement and so never runs out; a positive one is erased on
    // reaching zero.
    if (it->second.second > 0 && --it->second.second == 0)
        faults_.erase(it);
    return true;
}

// The caller holds mutex_. The flag tells whether the call got past the overlapped check and the
// planned faults, not how it finally ended.
void SimLegacyDriver::record(const Request& request, bool ok) {
    log_.push_back(SimLegacyIoctl{request.code(), request.input(), request.outputCapacity(),
                                  request.directInput(), request.isOverlapped(), ok});
}

void SimLegacyDriver::ioctl(const std::shared_ptr<Request>& request) {
    Request& r = *request;
    const DWORD code = r.code();
    IoctlHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The real driver would complete such a call later while the caller's buffers are gone.
        if (r.isOverlappedHandle() && !r.isOverlapped()) {
            record(r, false);
            r.complete(ERROR_INVALID_PARAMETER);
            return;
        }
        // Planned faults come before handlers, so a test can fail a code that also has a handler
        // without that handler running.
        DWORD error = ERROR_SUCCESS;
        if (takeFaultLocked(code, &error)) {
            record(r, false);
            r.complete(error);
            return;
        }
        // Logged before the answer is made, so a call refused below for short input still stands
        // in the log as ok.
        record(r, true);
        const auto it = handlers_.find(code);
        if (it != handlers_.end())
            handler = it->second;
        // These two lists fill only when the built-in answer is used; a handler for the code has
        // to keep its own record.
        if (!handler) {
            if (code == kIoctlSetAlternateSetting && r.input().size() >= 2)
                altSettings_.push_back(r.input()[1]);
            if (code == kIoctlResetPipe && r.input().size() >= 4)
                pipeResets_.push_back(littleEndian32(r.input()));
        }
    }
    // Runs without the lock, and the handler must complete the request itself since nothing below
    // is reached.
    if (handler) {
        handler(r);
        return;
    }
    switch (code) {
        case kIoctlGetDeviceDescriptor:
            r.reply(deviceDescriptor(identity_.vendorId, identity_.productId));
            return;
        case kIoctlGetConfigDescriptor: {
            Bytes d(identity_.configDescriptorLength, 0);
            // The header is filled in only when all nine bytes fit; a shorter descriptor goes out
            // as zeros. The total length is low byte first: 300 bytes give 0x2C, 0x01.
            if (d.size() >= 9) {
                d[0] = 9;
                d[1] = 2;  // configuration descriptor
                d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
                d[3] = static_cast<std::uint8_t>(d.size() >> 8);
                d[4] = 1;
            }
            r.reply(d);
            return;
        }
        // Only the input length is checked. No pipe state is kept, so both calls succeed for any
        // pipe number.
        case kIoctlResetPipe:
        case kIoctlAbortPipe:
            r.complete(r.input().size() >= 4 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
            return;
        case kIoctlSetAlternateSetting:
            r.complete(r.input().size() >= 2 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
            return;
        case kIoctlCommand: {
            // Commands of 1 to 64 bytes reach the firmware; an empty one or one of 65 is refused
            // and does not appear in the firmware's log.
            if (r.input().empty() || r.input().size() > kMaxCommand) {
                r.complete(ERROR_INVALID_PARAMETER);
                return;
            }
            const Bytes reply = firmware_->exchange(r.input());
            // With no reply bytes or no room for them the call still succeeds, just without data.
            if (reply.empty() || r.outputCapacity() == 0)
                r.complete(ERROR_SUCCESS);
            else
                r.reply(reply);
            return;
        }
        case kIoctlDriverVersion: {
            // Three 16-bit numbers, each low byte first, make a six-byte reply.
            const SimLegacyDriverVersion& v = identity_.version;
            const Bytes b{
                static_cast<std::uint8_t>(v.major & 0xFF), static_cast<std::uint8_t>(v.major >> 8),
                static_cast<std::uint8_t>(v.minor & 0xFF), static_cast<std::uint8_t>(v.minor >> 8),
                static_cast<std::uint8_t>(v.third & 0xFF), static_cast<std::uint8_t>(v.third >> 8)};
            r.reply(b);
            return;
        }
        case kIoctlGetInterfaceName: {
            // The name is sent with a closing zero, so a name of five characters takes six bytes.
            Bytes name(identity_.interfaceName.begin(), identity_.interfaceName.end());
            name.push_back(0);
            r.reply(name);
            return;
        }
        default:
            r.complete(ERROR_INVALID_FUNCTION);
            return;
    }
}

}  // namespace sim::legacy
