// Reader firmware model: reset and restart; every other command is refused for now.
#include "rfid/SimRfidReader.h"

#include <algorithm>

namespace sim::rfid {

namespace {

constexpr std::uint8_t kCmdRestart = 0x20;
constexpr std::uint8_t kCmdReset = 0x3F;
constexpr std::uint8_t kCmdApdu = 0x41;
constexpr std::uint8_t kCmdMifareAuth = 0x32;
constexpr std::uint8_t kCmdMifareRead = 0x34;
constexpr std::size_t kMifareBlock = 16;

int sectorOf(int block) {
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

ReaderAnswer noCardAnswer() {
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Error;
    answer.errorCode = 0xFF;
    return answer;
}

}  // namespace

SimRfidReader::SimRfidReader(ReaderIdentity identity) : identity_(identity) {}

ReaderAnswer SimRfidReader::execute(const Bytes& command) {
    std::scoped_lock lock(mutex_);
    log_.push_back(command);
    ReaderAnswer answer;
    if (command.empty())
        return answer;
    switch (command[0]) {
        case kCmdRestart:
            fieldOn_ = false;
            return answer;  // restarts without answering
        case kCmdReset:
            fieldOn_ = false;
            answer.kind = ReaderAnswer::Kind::Plain;
            answer.data = {identity_.firmwareMajor,
                           identity_.firmwareMinor,
                           0x00,
                           0x00,
                           identity_.serial[0],
                           identity_.serial[1],
                           identity_.serial[2],
                           identity_.serial[3]};
            return answer;
        case kCmdMifareAuth:
        case kCmdMifareRead:
            return mifareLocked(command);
        case kCmdApdu:
            if (!apduHandler_) {
                answer.kind = ReaderAnswer::Kind::Error;  // no card answers
                return answer;
            }
            answer.kind = ReaderAnswer::Kind::Apdu;
            answer.data = apduHandler_(Bytes(command.begin() + 2, command.end()));
            return answer;
        default:
            answer.kind = ReaderAnswer::Kind::Error;
            answer.errorCode = 0xFF;
            return answer;
    }
}

void SimRfidReader::setApduHandler(ApduHandler handler) {
    std::scoped_lock lock(mutex_);
    apduHandler_ = std::move(handler);
}

void SimRfidReader::setMifareCard(std::optional<MifareCard> card) {
    std::scoped_lock lock(mutex_);
    mifare_ = std::move(card);
    authenticatedSector_ = -1;
}

ReaderAnswer SimRfidReader::mifareLocked(const Bytes& command) {
    if (!mifare_ || command.size() < 2)
        return noCardAnswer();
    const int block = command[1];
    const bool ultralight = mifare_->atqa == 0x0044;
    if (command[0] == kCmdMifareAuth) {
        const int sector = sectorOf(block);
        authenticatedSector_ = -1;
        if (ultralight || command.size() < 8 || sector >= static_cast<int>(mifare_->keys.size()) ||
            !std::equal(command.begin() + 2, command.begin() + 8, mifare_->keys[sector].begin()))
            return noCardAnswer();
        authenticatedSector_ = sector;
        ReaderAnswer answer;
        answer.kind = ReaderAnswer::Kind::Plain;
        return answer;
    }
    // Ultralight pages are 4 bytes; a read returns four of them.
    const std::size_t offset = ultralight ? block * 4u : block * kMifareBlock;
    if ((!ultralight && sectorOf(block) != authenticatedSector_) ||
        offset + kMifareBlock > mifare_->memory.size())
        return noCardAnswer();
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data.assign(
        mifare_->memory.begin() + static_cast<std::ptrdiff_t>(offset),
        mifare_->memory.begin() + static_cast<std::ptrdiff_t>(offset + kMifareBlock));
    return answer;
}

ReaderIdentity SimRfidReader::identity() const {
    std::scoped_lock lock(mutex_);
    return identity_;
}

void SimRfidReader::setIdentity(const ReaderIdentity& identity) {
    std::scoped_lock lock(mutex_);
    identity_ = identity;
}

bool SimRfidReader::fieldOn() const {
    std::scoped_lock lock(mutex_);
    return fieldOn_;
}

std::vector<Bytes> SimRfidReader::commandLog() const {
    std::scoped_lock lock(mutex_);
    return log_;
}

void SimRfidReader::clearLog() {
    std::scoped_lock lock(mutex_);
    log_.clear();
}

}  // namespace sim::rfid
