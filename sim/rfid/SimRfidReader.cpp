// Reader firmware model: reset, restart, the cards in the field and the Mifare memory.
#include "rfid/SimRfidReader.h"

#include <kernel/Clock.h>

#include <algorithm>

namespace sim::rfid {

namespace {

// Answers reader commands from a model of the RF field, its cards and their states. execute()
// first applies the card changes whose time has come, then logs the command and checks for a
// planned failure. After that isoCardLocked() handles field, activation and halt commands, while
// identity, Mifare and APDU commands are answered further on. Cards move from Idle through Ready
// to Protocol, type A ones by way of Active, and selected_ is the index of the one being talked
// to. mutex_ guards this state, so methods ending in Locked expect it to be held. The await
// methods sleep on activation_, which is notified when the counters grow.
constexpr std::uint8_t kCmdRestart = 0x20;
constexpr std::uint8_t kCmdReset = 0x3F;
constexpr std::uint8_t kCmdApdu = 0x41;
constexpr std::uint8_t kCmdMifareAuth = 0x32;
constexpr std::uint8_t kCmdMifareRead = 0x34;
constexpr std::size_t kMifareBlock = 16;

// Sectors hold 4 blocks below block 128 and 16 from there on: block 63 is in sector 15, block 128
// in 32, block 144 in 33 and block 255 in 39.
int sectorOf(int block) {
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

// Shared refusal for a missing card, a card in the wrong state, a failed authentication and a read
// out of range; the caller cannot tell these apart.
ReaderAnswer noCardAnswer() {
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Error;
    answer.errorCode = 0xFF;
    return answer;
}

// What the reader tells cards apart by: the UID of a type A card, the PUPI of a type B one.
Bytes identifierOf(const SimRfidReader::IsoCard& card) {
    if (card.type == SimRfidReader::IsoCard::Type::A)
        return card.uid;
    // A shorter ATQB gives a shorter identifier instead of a read past its end.
    return Bytes(card.atqb.begin(), card.atqb.begin() + std::min<std::size_t>(card.atqb.size(), 4));
}

// Up to 4 UID bytes take one level, 5 to 7 take two and longer UIDs three.
int cascadeLevelsOf(const SimRfidReader::IsoCard& card) {
    return card.uid.size() <= 4 ? 1 : card.uid.size() <= 7 ? 2 : 3;
}

}  // namespace

SimRfidReader::SimRfidReader(ReaderIdentity identity) : identity_(identity) {}

ReaderAnswer SimRfidReader::execute(const Bytes& command) {
    std::scoped_lock lock(mutex_);
    // Timed card changes take effect here, so a card due before this command is already in or out
    // of the field when the command is handled.
    applyScheduleLocked();
    // Logged before any check, so empty commands and those made to fail are in the log too.
    log_.push_back(command);
    ReaderAnswer answer;
    if (command.empty())
        return answer;
    // The oldest planned failure for this code is used up; entries for other codes stay queued.
    // The command then has no effect on field or cards.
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
    // An APDU with no card in the field skips the card model and goes straight to apduHandler_.
    // With cards present, isoCardLocked() first checks that one is in Protocol state.
    if (!cards_.empty() || command[0] != kCmdApdu) {
        const ReaderAnswer iso = isoCardLocked(command);
        // Kind::None normally means that the switch below must answer. A restart really has no
        // answer, so it returns here with the field already switched off.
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
            // The code and count bytes are cut off, leaving the bare APDU. The handler runs with
            // mutex_ held, so other threads' calls on the reader wait until it returns.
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
    // A sector opened with the old card's key must not stay readable on the new card.
    authenticatedSector_ = -1;
}

// Authenticates a sector or reads 16 bytes. The selected card's own memory takes precedence;
// mifare_ serves when no card is selected or the selected one has no Mifare memory.
ReaderAnswer SimRfidReader::mifareLocked(const Bytes& command) {
    const FieldCard* selected = selectedLocked();
    const std::optional<MifareCard>& mifare =
        selected != nullptr && selected->card.mifare ? selected->card.mifare : mifare_;
    if (!mifare || command.size() < 2)
        return noCardAnswer();
    const int block = command[1];
    const bool ultralight = mifare->atqa == 0x0044;
    if (command[0] == kCmdMifareAuth) {
        const int sector = sectorOf(block);
        // Cleared before the key is checked, so a failed attempt also closes the sector that was
        // open.
        authenticatedSector_ = -1;
        // The command needs 8 bytes: code, block and a six-byte key. Its size and the sector are
        // checked before the key comparison, which would otherwise read past the command or the
        // key list.
        if (ultralight || command.size() < 8 || sector >= static_cast<int>(mifare->keys.size()) ||
            !std::equal(command.begin() + 2, command.begin() + 8, mifare->keys[sector].begin()))
            return noCardAnswer();
        authenticatedSector_ = sector;
        ReaderAnswer answer;
        answer.kind = ReaderAnswer::Kind::Plain;
        return answer;
    }
    // Ultralight pages are 4 bytes; a read returns four of them.
    const std::size_t offset = ultralight ? block * 4u : block * kMifareBlock;
    // Only the sector authenticated last can be read: after block 4 (sector 1), block 7 is
    // readable but block 8 (sector 2) is refused. Ultralight cards skip this check, and page 5
    // gives bytes 20 to 35. The read must lie wholly inside the memory.
    if ((!ultralight && sectorOf(block) != authenticatedSector_) ||
        offset + kMifareBlock > mifare->memory.size())
        return noCardAnswer();
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data.assign(mifare->memory.begin() + static_cast<std::ptrdiff_t>(offset),
                       mifare->memory.begin() + static_cast<std::ptrdiff_t>(offset + kMifareBlock));
    return answer;
}

void SimRfidReader::insertCard(IsoCard card) {
    std::scoped_lock lock(mutex_);
    replaceCardsLocked(std::move(card));
}

void SimRfidReader::removeCard() {
    std::scoped_lock lock(mutex_);
    replaceCardsLocked(std::nullopt);
}

// Swaps the whole field content for one card or none. selected_ is an index into cards_, so it has
// to go along with the old list, as do the cascade progress and the open sector. The field itself
// stays as it was, on or off.
void SimRfidReader::replaceCardsLocked(std::optional<IsoCard> card) {
    cards_.clear();
    selected_.reset();
    cascadeLevel_ = 0;
    selectNext_ = false;
    authenticatedSector_ = -1;
    if (card) {
        // A random UID does not exist before power-up; it stays empty until powerLocked() draws
        // it.
        if (card->randomUid)
            card->uid.clear();
        cards_.push_back(FieldCard{std::move(*card), CardState::Idle});
    }
}

// Unlike insertCard(), leaves the other cards and the selection alone. Appending at the end keeps
// selected_ pointing at the same card.
void SimRfidReader::addCard(IsoCard card) {
    std::scoped_lock lock(mutex_);
    if (card.randomUid)
        card.uid.clear();
    cards_.push_back(FieldCard{std::move(card), CardState::Idle});
}

// Removes the first card whose identifier matches, which for type B means the start of the ATQB.
// Returns false if there is none.
bool SimRfidReader::removeCardWithUid(const Bytes& uid) {
    std::scoped_lock lock(mutex_);
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (identifierOf(cards_[i].card) != uid)
            continue;
        cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(i));
        // Erasing moves later cards down by one, so the index must follow: with card 2 selected,
        // removing card 0 makes it 1. Removing the selected card leaves none selected.
        if (selected_ == i)
            selected_.reset();
        else if (selected_ && *selected_ > i)
            --*selected_;
        return true;
    }
    return false;
}

void SimRfidReader::insertCardAt(std::uint64_t atMs, IsoCard card) {
    std::scoped_lock lock(mutex_);
    // upper_bound keeps the schedule sorted and puts a change after those with the same time. An
    // insertion and then a removal, both at 100 ms, run in that order and leave the field empty.
    const auto later = std::upper_bound(
        schedule_.begin(), schedule_.end(), atMs,
        [](std::uint64_t at, const ScheduledChange& change) { return at < change.atMs; });
    schedule_.insert(later, ScheduledChange{atMs, std::move(card)});
}

// Empties the whole field at that time, including cards put there by addCard(), since the change
// goes through replaceCardsLocked().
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
    // Due changes run oldest first, so the last one decides what is in the field. With changes at
    // 100, 200 and 300 and the clock at 250, two are applied and erased and the third stays.
    for (; done < schedule_.size() && schedule_[done].atMs <= now; ++done) {
        replaceCardsLocked(std::move(schedule_[done].card));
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

// Called for restart and reset. Clearing powered makes a card with a random UID draw a new one at
// its next wake-up, while activated is kept.
void SimRfidReader::fieldOffLocked() {
    fieldOn_ = false;
    fieldType_ = 0;
    // Without the field the cards lose power: all idle again.
    for (FieldCard& field : cards_) {
        field.state = CardState::Idle;
        field.powered = false;
    }
    selected_.reset();
    cascadeLevel_ = 0;
    selectNext_ = false;
}

// A card gets power from the field: a random UID is drawn then, different from the last one.
void SimRfidReader::powerLocked(FieldCard& field) {
    if (field.powered)
        return;
    field.powered = true;
    if (!field.card.randomUid)
        return;
    Bytes uid = field.card.uid;
    // The old UID is empty before the first power-up, so one draw is enough then; later the loop
    // repeats if the draw gives the same UID. The generator's state is a member, so the same run
    // of draws gives the same UIDs.
    while (uid == field.card.uid) {
        uidDraws_ = uidDraws_ * 1103515245u + 12345u;
        uid = {0x08, static_cast<std::uint8_t>(uidDraws_ >> 24),
               static_cast<std::uint8_t>(uidDraws_ >> 16),
               static_cast<std::uint8_t>(uidDraws_ >> 8)};
    }
    field.card.uid = uid;
}

// The pointer leads into cards_ and is good only while mutex_ is held and no card is added or
// removed.
SimRfidReader::FieldCard* SimRfidReader::selectedLocked() {
    return selected_ ? &cards_[*selected_] : nullptr;
}

// The selected card, when it is of this type and the field is on in that type's mode.
SimRfidReader::FieldCard* SimRfidReader::selectedOfTypeLocked(IsoCard::Type type) {
    // The mode is compared as well because switching the field from one type to the other does not
    // clear selected_.
    FieldCard* selected = selectedLocked();
    const char mode = type == IsoCard::Type::A ? 'A' : 'B';
    if (selected == nullptr || !fieldOn_ || fieldType_ != mode || selected->card.type != type)
        return nullptr;
    return selected;
}

// REQA/WUPA or REQB/WUPB: wakes the idle cards of the type (and the halted ones for a wake-up)
// and selects the ready card with the lowest identifier. Its ATQA or ATQB is the answer.
ReaderAnswer SimRfidReader::wakeLocked(IsoCard::Type type, bool wakeHalted) {
    const char mode = type == IsoCard::Type::A ? 'A' : 'B';
    if (!fieldOn_ || fieldType_ != mode)
        return noCardAnswer();
    // A card left active takes the request for a protocol error and goes idle, unanswering.
    std::optional<std::size_t> dropped;
    if (FieldCard* selected = selectedLocked();
        selected != nullptr &&
        (selected->state == CardState::Active || selected->state == CardState::Protocol)) {
        selected->state = CardState::Idle;
        // Remembered so that the loop below passes over this card, which is Idle again and would
        // otherwise wake at once. The next request finds it.
        dropped = selected_;
    }
    selected_.reset();
    cascadeLevel_ = 0;
    selectNext_ = false;
    authenticatedSector_ = -1;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        FieldCard& field = cards_[i];
        // Ready cards answer again, so a repeated request picks the same card. Take two cards with
        // UIDs starting 04 and 08: the first request selects 04; once it is halted, a plain
        // request selects 08, but a wake-up selects 04 again.
        const bool wakes = field.state == CardState::Idle || field.state == CardState::Ready ||
                           (wakeHalted && field.state == CardState::Halt);
        if (field.card.type != type || i == dropped || !wakes)
            continue;
        // Must come before the identifiers are compared, because a random UID is drawn here.
        powerLocked(field);
        field.state = CardState::Ready;
        if (!selected_ || identifierOf(field.card) < identifierOf(cards_[*selected_].card))
            selected_ = i;
    }
    const FieldCard* selected = selectedLocked();
    if (selected == nullptr) {
        // Only a field without a card of the type is empty: a card at rest in it is still there.
        if (std::none_of(cards_.begin(), cards_.end(),
                         [type](const FieldCard& field) { return field.card.type == type; })) {
            ++unanswered_;
            ++looks_;
            activation_.notify_all();
        }
        return noCardAnswer();
    }
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    if (type == IsoCard::Type::A)
        answer.data = {selected->card.atqa[0], selected->card.atqa[1]};
    else
        answer.data = selected->card.atqb;
    return answer;
}

// HLTA, HLTB or DESELECT: only the selected card halts; the others keep their state.
ReaderAnswer SimRfidReader::haltLocked() {
    FieldCard* selected = selectedLocked();
    if (!fieldOn_ || selected == nullptr || selected->state == CardState::Idle)
        return noCardAnswer();
    // A card that never halts goes back to Idle, so the next plain request finds it again instead
    // of needing a wake-up.
    selected->state = selected->card.neverHalts ? CardState::Idle : CardState::Halt;
    selected_.reset();
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    return answer;
}

// One cascade level: CT and three UID bytes while more levels follow, else four bytes; BCC.
ReaderAnswer SimRfidReader::anticollisionLocked() {
    FieldCard* selected = selectedOfTypeLocked(IsoCard::Type::A);
    if (selected == nullptr || selected->state != CardState::Ready)
        return noCardAnswer();
    const Bytes& uid = selected->card.uid;
    Bytes part;
    // Each finished level has used up three UID bytes. A 7-byte UID gives 88 u0 u1 u2 at level 0
    // and u3 to u6 at level 1; a 10-byte one starts its last level at u6.
    const std::size_t start = static_cast<std::size_t>(cascadeLevel_) * 3;
    if (cascadeLevel_ + 1 < cascadeLevelsOf(selected->card)) {
        part = {0x88, uid[start], uid[start + 1], uid[start + 2]};
    } else {
        part.assign(uid.begin() + static_cast<std::ptrdiff_t>(start), uid.end());
    }
    // The check byte is the XOR of four bytes, so the last level must have four left, as it does
    // with UIDs of 4, 7 or 10 bytes.
    part.push_back(static_cast<std::uint8_t>(part[0] ^ part[1] ^ part[2] ^ part[3]));
    if (selected->card.garbledAnticollision)
        part.back() ^= 0x5A;
    // Tells older firmware's shared code that a select comes next. The level does not advance
    // here, so repeating the step gives the same bytes.
    selectNext_ = true;
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data = part;
    return answer;
}

ReaderAnswer SimRfidReader::selectLocked() {
    FieldCard* selected = selectedOfTypeLocked(IsoCard::Type::A);
    if (selected == nullptr || selected->state != CardState::Ready)
        return noCardAnswer();
    selectNext_ = false;
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    // Finishes one level. A 7-byte UID has two: the first select raises the level to 1 and answers
    // 0x04, the second raises it to 2, makes the card Active and answers its SAK.
    if (++cascadeLevel_ < cascadeLevelsOf(selected->card)) {
        answer.data = {0x04};  // UID not complete
    } else {
        selected->state = CardState::Active;
        answer.data = {selected->card.sak};
    }
    return answer;
}

ReaderAnswer SimRfidReader::ratsLocked() {
    FieldCard* selected = selectedOfTypeLocked(IsoCard::Type::A);
    // Needs a fully selected card whose SAK has bit 0x20 set, the mark of ISO 14443-4 support;
    // others get no ATS.
    if (selected == nullptr || selected->state != CardState::Active ||
        (selected->card.sak & 0x20) == 0)
        return noCardAnswer();
    activatedLocked(*selected);
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data = selected->card.ats;
    return answer;
}

ReaderAnswer SimRfidReader::typeACardLocked(const Bytes& command) {
    // Firmware below major version 5 refuses the separate codes 0x60 to 0x62, and newer firmware
    // refuses 0x31. setIdentity() can therefore change which set works.
    const bool old = identity_.firmwareMajor < 5;
    switch (command[0]) {
        case 0x26:
        case 0x3D:
            return wakeLocked(IsoCard::Type::A, command[0] == 0x3D);
        case 0x60:
            return old ? noCardAnswer() : anticollisionLocked();
        case 0x61:
            return old ? noCardAnswer() : selectLocked();
        case 0x62:
            return old ? noCardAnswer() : ratsLocked();
        case 0x31: {  // older firmware: one code for anticollision, select and RATS, in sequence
            const FieldCard* selected = selectedOfTypeLocked(IsoCard::Type::A);
            if (!old || selected == nullptr)
                return noCardAnswer();
            // The card's state and selectNext_ choose the step. For a 7-byte UID five equal
            // commands run anticollision, select, anticollision, select and RATS.
            if (selected->state == CardState::Active)
                return ratsLocked();
            return selectNext_ ? selectLocked() : anticollisionLocked();
        }
        default: {  // PPS
            const FieldCard* selected = selectedOfTypeLocked(IsoCard::Type::A);
            if (selected == nullptr || selected->state != CardState::Protocol)
                return noCardAnswer();
            ReaderAnswer ok;
            ok.kind = ReaderAnswer::Kind::Plain;
            return ok;
        }
    }
}

ReaderAnswer SimRfidReader::typeBCardLocked(const Bytes& command) {
    if (command[0] != 0x51)
        return wakeLocked(IsoCard::Type::B, command[0] == 0x58);
    FieldCard* selected = selectedOfTypeLocked(IsoCard::Type::B);
    if (selected == nullptr || selected->state != CardState::Ready)
        return noCardAnswer();
    // Type B has no cascade and no Active state: the card goes from Ready straight to Protocol.
    activatedLocked(*selected);
    ReaderAnswer answer;
    answer.kind = ReaderAnswer::Kind::Plain;
    answer.data = {selected->card.attribAnswer};
    return answer;
}

// Commands that talk to the cards; Kind::None for the ones that are not about them.
ReaderAnswer SimRfidReader::isoCardLocked(const Bytes& command) {
    ReaderAnswer ok;
    ok.kind = ReaderAnswer::Kind::Plain;
    const std::uint8_t code = command[0];
    switch (code) {
        case 0x5B:
        case 0x5C:
        case 0x54:
        case 0x53:
            // Turning the field on wakes no card; that takes a request. The whole command is kept
            // for lastRfSetUp().
            fieldOn_ = true;
            fieldType_ = (code == 0x5B || code == 0x54) ? 'A' : 'B';
            rfSetUp_ = command;
            return ok;
        case 0x20:
        case 0x3F:
            // Only the field part is done here. Kind::None lets execute() add the identity answer
            // for a reset, while a restart stays unanswered.
            fieldOffLocked();
            return ReaderAnswer{};
        case 0x26:
        case 0x3D:
        case 0x60:
        case 0x61:
        case 0x62:
        case 0x31:
        case 0x63:
        case 0x55:
            return typeACardLocked(command);
        case 0x50:
        case 0x58:
        case 0x51:
            return typeBCardLocked(command);
        case 0x3C:
        case 0x3A:
        case 0x52:
            return haltLocked();
        default:
            break;
    }
    const FieldCard* selected = selectedLocked();
    // True once RATS or ATTRIB has succeeded and until the card is halted, dropped by a new
    // request, removed or without field.
    const bool talking = fieldOn_ && selected != nullptr && selected->state == CardState::Protocol;
    switch (code) {
        case 0x65:
            // Counted whether or not the card answers, so awaitLooks() also sees checks that find
            // the card gone.
            ++looks_;
            activation_.notify_all();
            return talking ? ok : noCardAnswer();
        case kCmdApdu:
            if (!talking)
                return noCardAnswer();
            if (selected->card.apdu) {
                ReaderAnswer answer;
                answer.kind = ReaderAnswer::Kind::Apdu;
                answer.data = selected->card.apdu(Bytes(command.begin() + 2, command.end()));
                return answer;
            }
            return ReaderAnswer{};  // the reader's own handler answers
        default:
            return ReaderAnswer{};
    }
}

// The common end of type A and type B activation. activated stays set when the card later halts or
// loses power, so awaitActivation() can still find it.
void SimRfidReader::activatedLocked(FieldCard& card) {
    card.state = CardState::Protocol;
    card.activated = true;
    ++activations_;
    ++looks_;
    activation_.notify_all();
}

bool SimRfidReader::awaitActivations(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The count is a running total and is checked before sleeping, so activations that came before
    // the call count too. False means that the bound ran out.
    return activation_.wait_for(lock, bound, [&] { return activations_ >= count; });
}

std::size_t SimRfidReader::activations() const {
    std::scoped_lock lock(mutex_);
    return activations_;
}

// Counts only requests made while no card of the requested type was in the field; a halted or
// dropped card does not add to it.
bool SimRfidReader::awaitUnansweredRequests(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return activation_.wait_for(lock, bound, [&] { return unanswered_ >= count; });
}

// A look is an activation, a request to a field without a card of the type, or a 0x65 command, so
// this wakes whether or not a card is there.
bool SimRfidReader::awaitLooks(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return activation_.wait_for(lock, bound, [&] { return looks_ >= count; });
}

std::size_t SimRfidReader::looks() const {
    std::scoped_lock lock(mutex_);
    return looks_;
}

std::size_t SimRfidReader::unansweredRequests() const {
    std::scoped_lock lock(mutex_);
    return unanswered_;
}

// Shows the field as of the last command, since scheduled changes wait for execute(). A random UID
// not yet drawn appears as an empty entry.
std::vector<Bytes> SimRfidReader::uidsInField() const {
    std::scoped_lock lock(mutex_);
    std::vector<Bytes> uids;
    for (const FieldCard& field : cards_) {
        if (field.card.type == IsoCard::Type::A)
            uids.push_back(field.card.uid);
    }
    return uids;
}

// Looks at the cards now in the field, so an activated card that has since been removed no longer
// counts.
bool SimRfidReader::awaitActivation(const Bytes& identifier, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return activation_.wait_for(lock, bound, [&] {
        return std::any_of(cards_.begin(), cards_.end(), [&](const FieldCard& field) {
            return field.activated && identifierOf(field.card) == identifier;
        });
    });
}

ReaderIdentity SimRfidReader::identity() const {
    std::scoped_lock lock(mutex_);
    return identity_;
}

// Leaves field, cards and selection alone; the next command already uses the new firmware version
// and serial.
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
