// Reader firmware model: reset and restart; every other command is refused for now.
#include "rfid/SimRfidReader.h"

#include <kernel/Clock.h>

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
    applyScheduleLocked();
    log_.push_back(command);
    ReaderAnswer answer;
    if (command.empty())
        return answer;
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->code == command[0]) {
            answer.kind = ReaderAnswer::Kind::Error;
            answer.errorCode = it->errorCode;
            if (it->crc)
                answer.data = {0, 0, 0, 0, 0, 0, 0, 0, 1};  // byte 10 of the frame
            failures_.erase(it);
            return answer;
        }
    }
    if (card_ || command[0] != 0x41) {
        const ReaderAnswer iso = isoCardLocked(command);
        if (iso.kind != ReaderAnswer::Kind::None || command[0] == 0x20)
            return iso;
    }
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

void SimRfidReader::insertCard(IsoCard card) {
    std::scoped_lock lock(mutex_);
    insertCardLocked(std::move(card));
}

void SimRfidReader::insertCardLocked(IsoCard card) {
    card_ = std::move(card);
    cardState_ = CardState::Idle;
    cascadeLevel_ = 0;
    selectNext_ = false;
}

void SimRfidReader::removeCard() {
    std::scoped_lock lock(mutex_);
    card_.reset();
}

void SimRfidReader::insertCardAt(std::uint64_t atMs, IsoCard card) {
    std::scoped_lock lock(mutex_);
    const auto later = std::upper_bound(
        schedule_.begin(), schedule_.end(), atMs,
        [](std::uint64_t at, const ScheduledChange& change) { return at < change.atMs; });
    schedule_.insert(later, ScheduledChange{atMs, std::move(card)});
}

void SimRfidReader::removeCardAt(std::uint64_t atMs) {
    std::scoped_lock lock(mutex_);
    const auto later = std::upper_bound(
        schedule_.begin(), schedule_.end(), atMs,
        [](std::uint64_t at, const ScheduledChange& change) { return at < change.atMs; });
    schedule_.insert(later, ScheduledChange{atMs, std::nullopt});
}

void SimRfidReader::applyScheduleLocked() {
    const std::uint64_t now = platform::kernel::clock::nowMs();
    std::size_t done = 0;
    for (; done < schedule_.size() && schedule_[done].atMs <= now; ++done) {
        if (schedule_[done].card)
            insertCardLocked(std::move(*schedule_[done].card));
        else
            card_.reset();
    }
    schedule_.erase(schedule_.begin(), schedule_.begin() + static_cast<std::ptrdiff_t>(done));
}

void SimRfidReader::failNextCommand(std::uint8_t code, std::uint8_t errorCode, bool crc) {
    std::scoped_lock lock(mutex_);
    failures_.push_back({code, errorCode, crc});
}

char SimRfidReader::fieldType() const {
    std::scoped_lock lock(mutex_);
    return fieldType_;
}

Bytes SimRfidReader::lastRfSetUp() const {
    std::scoped_lock lock(mutex_);
    return rfSetUp_;
}

int SimRfidReader::cascadeLevelsLocked() const {
    return card_->uid.size() <= 4 ? 1 : card_->uid.size() <= 7 ? 2 : 3;
}

// One cascade level: CT and three UID bytes while more levels follow, else four bytes; BCC.
ReaderAnswer SimRfidReader::anticollisionLocked() {
    if (card_->type != IsoCard::Type::A || cardState_ != CardState::Ready)
        return noCardAnswer();
    const int levels = cascadeLevelsLocked();
    Bytes part;
    const std::size_t start = static_cast<std::size_t>(cascadeLevel_) * 3;
    if (cascadeLevel_ + 1 < levels) {
        part = {0x88, card_->uid[start], card_->uid[start + 1], card_->uid[start + 2]};
    } else {
        part.assign(card_->uid.begin() + static_cast<std::ptrdiff_t>(start), card_->uid.end());
    }
    part.push_back(static_cast<std::uint8_t>(part[0] ^ part[1] ^ part[2] ^ part[3]));
    selectNext_ = true;
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data = part;
    return answer;
}

ReaderAnswer SimRfidReader::selectLocked() {
    if (card_->type != IsoCard::Type::A || cardState_ != CardState::Ready)
        return noCardAnswer();
    selectNext_ = false;
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    if (++cascadeLevel_ < cascadeLevelsLocked()) {
        answer.data = {0x04};  // UID not complete
    } else {
        cardState_ = CardState::Active;
        answer.data = {card_->sak};
    }
    return answer;
}

ReaderAnswer SimRfidReader::ratsLocked() {
    if (cardState_ != CardState::Active || (card_->sak & 0x20) == 0)
        return noCardAnswer();
    cardState_ = CardState::Protocol;
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data = card_->ats;
    return answer;
}

// Commands that talk to the ISO card; Kind::None for the ones that are not about it.
ReaderAnswer SimRfidReader::isoCardLocked(const Bytes& command) {
    ReaderAnswer ok;
    ok.kind = ReaderAnswer::Kind::Plain;
    const bool old = identity_.firmwareMajor < 5;
    const std::uint8_t code = command[0];
    switch (code) {
        case 0x5B:
        case 0x5C:
        case 0x54:
        case 0x53: {
            fieldOn_ = true;
            fieldType_ = (code == 0x5B || code == 0x54) ? 'A' : 'B';
            rfSetUp_ = command;
            return ok;
        }
        case 0x20:
        case 0x3F:
            fieldOn_ = false;
            fieldType_ = 0;
            cardState_ = CardState::Idle;
            cascadeLevel_ = 0;
            selectNext_ = false;
            return ReaderAnswer{};
        default:
            break;
    }
    const bool inField = card_ && fieldOn_;
    const bool typeA = inField && card_->type == IsoCard::Type::A && fieldType_ == 'A';
    const bool typeB = inField && card_->type == IsoCard::Type::B && fieldType_ == 'B';
    switch (code) {
        case 0x26:
        case 0x3D:
            if (!typeA ||
                !(cardState_ == CardState::Idle || (code == 0x3D && cardState_ == CardState::Halt)))
                return noCardAnswer();
            cardState_ = CardState::Ready;
            cascadeLevel_ = 0;
            ok.data = {card_->atqa[0], card_->atqa[1]};
            return ok;
        case 0x60:
            return typeA && !old ? anticollisionLocked() : noCardAnswer();
        case 0x61:
            return typeA && !old ? selectLocked() : noCardAnswer();
        case 0x62:
            return typeA && !old ? ratsLocked() : noCardAnswer();
        case 0x31:  // older firmware: one code for anticollision, select and RATS, in sequence
            if (!typeA || !old)
                return noCardAnswer();
            if (cardState_ == CardState::Active)
                return ratsLocked();
            return selectNext_ ? selectLocked() : anticollisionLocked();
        case 0x50:
        case 0x58:
            if (!typeB ||
                !(cardState_ == CardState::Idle || (code == 0x58 && cardState_ == CardState::Halt)))
                return noCardAnswer();
            cardState_ = CardState::Ready;
            ok.data = card_->atqb;
            return ok;
        case 0x51:
            if (!typeB || cardState_ != CardState::Ready)
                return noCardAnswer();
            cardState_ = CardState::Protocol;
            ok.data = {card_->attribAnswer};
            return ok;
        case 0x63:
        case 0x55:
            return typeA && cardState_ == CardState::Protocol ? ok : noCardAnswer();
        case 0x3C:
        case 0x3A:
        case 0x52:
            if (!inField || cardState_ == CardState::Idle)
                return noCardAnswer();
            cardState_ = CardState::Halt;
            return ok;
        case 0x65:
            return inField && cardState_ == CardState::Protocol ? ok : noCardAnswer();
        case 0x41:
            if (!inField || cardState_ != CardState::Protocol)
                return noCardAnswer();
            if (card_->apdu) {
                ReaderAnswer answer;
                answer.kind = ReaderAnswer::Kind::Apdu;
                answer.data = card_->apdu(Bytes(command.begin() + 2, command.end()));
                return answer;
            }
            return ReaderAnswer{};  // the reader's own handler answers
        default:
            return ReaderAnswer{};
    }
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
