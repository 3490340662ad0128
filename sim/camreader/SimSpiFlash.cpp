// The simulated SPI NOR flash and its bridge requests.
#include "camreader/SimSpiFlash.h"

#include <algorithm>

namespace sim::camreader {

namespace {
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kDirectionRead = 0;
constexpr std::uint8_t kReadyStatus = 0x00;  // status register: no write in progress

SimVendorReply failed() {
    return SimVendorReply::failure(ERROR_GEN_FAILURE);
}
SimVendorReply done() {
    return SimVendorReply::bytes({});
}
}  // namespace

// The device starts out fully erased, with one erase and one program counter per sector. The
// buffer and both counter lists are sized from capacity_, so the class has to declare capacity_
// ahead of them.
SimSpiFlash::SimSpiFlash(Capacity capacity)
    : capacity_(capacity == Capacity::Large4M ? kLargeCapacity : kSmallCapacity),
      contents_(capacity_, kErased),
      signature_(capacity == Capacity::Large4M ? kLargeSignature : kSmallSignature),
      erases_(capacity_ / kSectorSize, 0),
      programs_(capacity_ / kSectorSize, 0) {}

void SimSpiFlash::setSignature(std::uint8_t signature) {
    std::lock_guard lock(mutex_);
    signature_ = signature;
}

std::vector<std::uint8_t> SimSpiFlash::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

// Clips to the device: a start at or past the end gives an empty result and a range over the end
// comes back shorter, where readLocked refuses both. Leaves no log entry and works without power.
std::vector<std::uint8_t> SimSpiFlash::bytes(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (address >= capacity_)
        return {};
    const std::size_t end = std::min(capacity_, address + length);
    return {contents_.begin() + static_cast<std::ptrdiff_t>(address),
            contents_.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Overwrites the bytes directly, so unlike a program it can turn 0 bits back to 1. It bypasses the
// counters, the log and the injected faults, and drops whatever runs past the end.
void SimSpiFlash::setBytes(std::size_t address, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (address >= capacity_)
        return;
    const std::size_t count = std::min(data.size(), capacity_ - address);
    std::copy_n(data.begin(), count, contents_.begin() + static_cast<std::ptrdiff_t>(address));
}

int SimSpiFlash::eraseCount(std::size_t sector) const {
    std::lock_guard lock(mutex_);
    return sector < erases_.size() ? erases_[sector] : 0;
}

int SimSpiFlash::programCount(std::size_t sector) const {
    std::lock_guard lock(mutex_);
    return sector < programs_.size() ? programs_[sector] : 0;
}

// Lets count more programs and erases through; the one after them fails and takes the power away.
// With 2, the third fails; with 0 or a negative count, the very next one does.
void SimSpiFlash::powerCutAfter(int count) {
    std::lock_guard lock(mutex_);
    mutationsLeft_ = std::max(count, 0);
}

// The budget has to go too: left at 0, it would cut the power again on the next program or erase.
// Contents, pending bit flips and failNext counts survive.
void SimSpiFlash::restorePower() {
    std::lock_guard lock(mutex_);
    mutationsLeft_.reset();
    powered_ = true;
}

bool SimSpiFlash::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

// Waits until a successful program covers the address, then fires once. Several flips queued for
// one address all apply in that same program.
void SimSpiFlash::flipBitOnProgram(std::uint32_t address, std::uint8_t mask) {
    std::lock_guard lock(mutex_);
    flips_.push_back({address, mask});
}

// Sets the number of failures still to come instead of adding to it, so 0 or a negative count
// cancels those pending.
void SimSpiFlash::failNext(SimSpiOperation operation, int count) {
    std::lock_guard lock(mutex_);
    const int n = std::max(count, 0);
    switch (operation) {
        case SimSpiOperation::Signature:
            failSignature_ = n;
            break;
        case SimSpiOperation::Read:
            failRead_ = n;
            break;
        case SimSpiOperation::Program:
            failProgram_ = n;
            break;
        case SimSpiOperation::Erase:
            failErase_ = n;
            break;
    }
}

bool SimSpiFlash::signature(std::uint8_t& out) {
    std::lock_guard lock(mutex_);
    return signatureLocked(out);
}

bool SimSpiFlash::read(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    return readLocked(address, length, out);
}

bool SimSpiFlash::program(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    return programLocked(address, data);
}

bool SimSpiFlash::eraseSector(std::size_t sector) {
    std::lock_guard lock(mutex_);
    return eraseSectorLocked(sector);
}

// Holds the lock for the whole request, so the helpers below call the Locked forms; the public
// operations would lock mutex_ a second time.
SimVendorReply SimSpiFlash::handle(const SimVendorRequest& request) {
    std::lock_guard lock(mutex_);
    switch (request.bRequest) {
        case kInstructionRequest:
            return handleInstructionLocked(request);
        case kPageRequest:
            return handlePageLocked(request);
        default:
            return SimVendorReply::failure(ERROR_INVALID_FUNCTION);
    }
}

// The handler keeps a plain pointer to this object, so the flash must outlive whatever holds the
// handler.
SimVendorHandler SimSpiFlash::handler() {
    return [this](const SimVendorRequest& request) { return handle(request); };
}

std::vector<SimSpiFlashAccess> SimSpiFlash::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void SimSpiFlash::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Decides whether an operation goes ahead, and uses up the fault counters as it does. The order
// matters: without power nothing is used up, and an injected failure does not count against the
// power-cut budget.
bool SimSpiFlash::admitLocked(SimSpiOperation operation) {
    if (!powered_)
        return false;
    int* failures = nullptr;
    switch (operation) {
        case SimSpiOperation::Signature:
            failures = &failSignature_;
            break;
        case SimSpiOperation::Read:
            failures = &failRead_;
            break;
        case SimSpiOperation::Program:
            failures = &failProgram_;
            break;
        case SimSpiOperation::Erase:
            failures = &failErase_;
            break;
    }
    if (*failures > 0) {
        --*failures;
        return false;
    }
    const bool mutating =
        operation == SimSpiOperation::Program || operation == SimSpiOperation::Erase;
    if (mutating && mutationsLeft_) {
        // The operation that finds the budget spent is the one that cuts the power. From then on
        // signature reads and data reads fail as well, until restorePower.
        if (*mutationsLeft_ == 0) {
            powered_ = false;
            return false;
        }
        --*mutationsLeft_;
    }
    return true;
}

bool SimSpiFlash::signatureLocked(std::uint8_t& out) {
    const bool ok = admitLocked(SimSpiOperation::Signature);
    if (ok)
        out = signature_;
    log_.push_back({SimSpiOperation::Signature, 0, 1, ok});
    return ok;
}

bool SimSpiFlash::readLocked(std::uint32_t address, std::size_t length,
                             std::vector<std::uint8_t>& out) {
    out.clear();
    // The first test keeps the subtraction from wrapping, and comparing with the room left avoids
    // an overflow in address + length. Even an empty read at exactly capacity_ is refused.
    const bool inside = address < capacity_ && length <= capacity_ - address;
    // An out-of-range request never reaches admitLocked, so it uses up neither an injected failure
    // nor, for programs and erases, the power-cut budget.
    const bool ok = inside && admitLocked(SimSpiOperation::Read);
    if (ok) {
        const auto first = contents_.begin() + static_cast<std::ptrdiff_t>(address);
        out.assign(first, first + static_cast<std::ptrdiff_t>(length));
    }
    // Refused operations are logged too, with ok false, so the log shows what was attempted.
    log_.push_back({SimSpiOperation::Read, address, static_cast<std::uint32_t>(length), ok});
    return ok;
}

bool SimSpiFlash::programLocked(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    const std::size_t length = data.size();
    const bool inside = address < capacity_ && length <= capacity_ - address;
    const bool ok = inside && admitLocked(SimSpiOperation::Program);
    log_.push_back({SimSpiOperation::Program, address, static_cast<std::uint32_t>(length), ok});
    if (!ok)
        return false;
    // Programming can only clear bits: 0x5A over an erased 0xFF gives 0x5A, and 0xA5 over that
    // gives 0x00. Only an erase brings the ones back.
    for (std::size_t i = 0; i < length; ++i)
        contents_[address + i] &= data[i];
    // Flips come after the data is merged, so the stored byte differs from what was sent although
    // the program reports success. Comparing addresses first keeps the unsigned subtraction from
    // wrapping.
    for (auto flip = flips_.begin(); flip != flips_.end();) {
        if (flip->address >= address && flip->address - address < length) {
            contents_[flip->address] ^= flip->mask;
            flip = flips_.erase(flip);
        } else {
            ++flip;
        }
    }
    // An empty program touches no sector, and at address 0 the computation of the last sector
    // would wrap below zero. A program that crosses from sector 0 into sector 1 counts once for
    // each.
    if (length > 0) {
        const std::size_t last = (address + length - 1) / kSectorSize;
        for (std::size_t sector = address / kSectorSize; sector <= last; ++sector)
            ++programs_[sector];
    }
    return true;
}

bool SimSpiFlash::eraseSectorLocked(std::size_t sector) {
    const bool inside = sector < erases_.size();
    const bool ok = inside && admitLocked(SimSpiOperation::Erase);
    // The log records an erase by its byte address and the sector size, not by sector number.
    log_.push_back({SimSpiOperation::Erase, static_cast<std::uint32_t>(sector * kSectorSize),
                    static_cast<std::uint32_t>(kSectorSize), ok});
    if (!ok)
        return false;
    const auto first = contents_.begin() + static_cast<std::ptrdiff_t>(sector * kSectorSize);
    std::fill(first, first + static_cast<std::ptrdiff_t>(kSectorSize), kErased);
    ++erases_[sector];
    return true;
}

// For reads wValue selects the signature or the status. Any other direction value counts as a
// write, and there only the sector erase is accepted, with the sector number in wIndex.
SimVendorReply SimSpiFlash::handleInstructionLocked(const SimVendorRequest& request) {
    if (request.direction == kDirectionRead) {
        if (request.wValue == kInstructionSignature) {
            std::uint8_t value = 0;
            if (!signatureLocked(value))
                return failed();
            return SimVendorReply::bytes({value});
        }
        // The status needs power but does not pass through admitLocked, so polling it leaves no
        // log entry and uses up no injected failure.
        if (request.wValue == kInstructionReadStatus && powered_)
            return SimVendorReply::bytes({kReadyStatus});
        return failed();
    }
    if (request.wValue != kInstructionSectorErase)
        return failed();
    return eraseSectorLocked(request.wIndex) ? done() : failed();
}

SimVendorReply SimSpiFlash::handlePageLocked(const SimVendorRequest& request) {
    // wIndex is a page number, so transfers start on a page boundary. A read is as long as the
    // reply capacity and a program as long as the payload.
    const std::uint32_t address = static_cast<std::uint32_t>(request.wIndex) * kPageSize;
    if (request.direction == kDirectionRead) {
        std::vector<std::uint8_t> data;
        if (!readLocked(address, request.replyCapacity, data))
            return failed();
        return SimVendorReply::bytes(std::move(data));
    }
    return programLocked(address, request.payload) ? done() : failed();
}

}  // namespace sim::camreader
