// The RFID reader's firmware as a model: version, serial number, RF field and the commands it
// answers. It knows nothing of USB; SimRfidUsbDevice frames its answers.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::rfid {

using Bytes = std::vector<std::uint8_t>;

struct ReaderIdentity {
    std::uint8_t firmwareMajor = 22;
    std::uint8_t firmwareMinor = 7;
    std::array<std::uint8_t, 4> serial = {0x01, 0x02, 0x03, 0x04};
};

// What the firmware does with one whole command.
struct ReaderAnswer {
    enum class Kind { None, Plain, Error, Apdu };
    Kind kind = Kind::None;
    // Plain: the answer bytes after the frame's two leading bytes; Apdu: the card's response.
    Bytes data;
    std::uint8_t errorCode = 0xFF;  // Error: second byte of the error frame
};

// Thread-safe: the driver's threads and the test may call it at the same time.
class SimRfidReader {
public:
    explicit SimRfidReader(ReaderIdentity identity = {});

    // A whole command: code, count byte, data. For 0x41 the data is the APDU.
    ReaderAnswer execute(const Bytes& command);

    // Answers APDUs (command 0x41) while a card is in the field; without one the reader
    // reports that no card answers.
    using ApduHandler = std::function<Bytes(const Bytes& apdu)>;
    void setApduHandler(ApduHandler handler);

    // A Mifare Classic (ATQA 0x0004 1K, 0x0002 4K) or Ultralight (0x0044) card in the field:
    // its memory and the key A of each sector. Reads of a Classic sector need its key first.
    struct MifareCard {
        std::uint16_t atqa = 0x0004;
        Bytes memory;
        std::vector<std::array<std::uint8_t, 6>> keys;
    };
    void setMifareCard(std::optional<MifareCard> card);

    // An ISO/IEC 14443 card in the field. Type A: UID of 4, 7 or 10 bytes, ATQA, final SAK
    // and ATS (TL first). Type B: the ATQB after its first byte (PUPI, application data,
    // protocol bytes) and the ATTRIB answer byte. APDUs go to apdu, or to the reader's
    // handler when the card has none. A type A card whose SAK lacks 0x20 is a Mifare card;
    // mifare, when given, is its memory, else reads go to the reader's setMifareCard memory.
    struct IsoCard {
        enum class Type { A, B };
        Type type = Type::A;
        Bytes uid;
        std::array<std::uint8_t, 2> atqa = {0x04, 0x00};
        std::uint8_t sak = 0x20;
        Bytes ats = {0x05, 0x78, 0x80, 0x70, 0x02};
        Bytes atqb;
        std::uint8_t attribAnswer = 0x11;
        ApduHandler apdu;
        std::optional<MifareCard> mifare;
        // A type A card with a random UID (ISO/IEC 14443-3: single size, first byte 08h), as
        // most identity documents have: it draws a new one each time it is powered, when it
        // comes into the field and whenever the field comes on again. uid is then ignored.
        bool randomUid = false;
        // A tag that takes HLTA and DESELECT without going to rest: it answers the next
        // request again, as if it had never been halted.
        bool neverHalts = false;
        // Its anticollision answer always arrives with a BCC that does not match the UID bytes,
        // as when the answers of several cards overlap: it cannot be identified.
        bool garbledAnticollision = false;
    };
    // The field holds just this card afterwards (any others leave it).
    void insertCard(IsoCard card);
    // Every card leaves the field.
    void removeCard();
    // Several cards in the field at once. A REQA (WUPA) wakes every type A card that is idle
    // (WUPA: or halted); the reader then talks to the woken card with the lowest UID, compared
    // byte by byte, through anticollision, select and RATS, while the others stay ready and
    // answer the next REQA again. HLTA or DESELECT halts only that card. REQB/WUPB and ATTRIB
    // do the same for type B cards, by the lowest PUPI. A selected card that a new request
    // finds unhalted drops back to idle without answering it.
    void addCard(IsoCard card);
    // Takes the card with this UID (type B: PUPI) out of the field; false when none has it.
    bool removeCardWithUid(const Bytes& uid);
    // The same as insertCard/removeCard on the platform clock: the card comes or goes at
    // atMs, seen by the first command the reader gets at or after that time.
    void insertCardAt(std::uint64_t atMs, IsoCard card);
    void removeCardAt(std::uint64_t atMs);
    // The next command with this code fails with an error frame (second byte errorCode; a CRC
    // error sets the CRC flag).
    void failNextCommand(std::uint8_t code, std::uint8_t errorCode = 0xFF, bool crc = false);
    // Waits until the card with this UID (type B: PUPI) has been activated (ISO/IEC 14443-4
    // protocol reached) since it came into the field: the driver's scan has found it. False
    // when bound ran out first.
    bool awaitActivation(const Bytes& identifier, std::chrono::milliseconds bound);
    // Waits until cards have been activated this many times in all since the reader was made;
    // every activation counts, also of a card found again. False when bound ran out first.
    bool awaitActivations(std::size_t count, std::chrono::milliseconds bound);
    std::size_t activations() const;
    // The same for requests and wake-ups that no card answered with the field on and no card
    // of their type in it (a card at rest does not count as gone): a scan that found the field
    // empty.
    bool awaitUnansweredRequests(std::size_t count, std::chrono::milliseconds bound);
    std::size_t unansweredRequests() const;
    // The same for every look at the field that tells a scan happened: an activation, a request
    // into a field without a card of its type, or a presence check.
    bool awaitLooks(std::size_t count, std::chrono::milliseconds bound);
    std::size_t looks() const;
    // The UID of each type A card in the field, in the order they came (a random UID as drawn
    // at its last power-up; empty before the card was first powered).
    std::vector<Bytes> uidsInField() const;
    // Tuning bytes of the last RF set-up and its type ('A' or 'B', 0 with the field off).
    char fieldType() const;
    Bytes lastRfSetUp() const;

    ReaderIdentity identity() const;
    void setIdentity(const ReaderIdentity& identity);
    bool fieldOn() const;
    // Every command received, whole, in order.
    std::vector<Bytes> commandLog() const;
    void clearLog();

private:
    mutable std::mutex mutex_;            // guards every member below
    std::condition_variable activation_;  // a card reached the protocol state, or none answered
    ReaderIdentity identity_;
    bool fieldOn_ = false;
    std::vector<Bytes> log_;
    ApduHandler apduHandler_;
    std::optional<MifareCard> mifare_;

    enum class CardState { Idle, Ready, Active, Protocol, Halt };
    struct FieldCard {
        IsoCard card;
        CardState state = CardState::Idle;
        bool activated = false;  // reached CardState::Protocol since it came
        bool powered = false;    // has had the field since it came or the field last went off
    };
    std::size_t activations_ = 0;
    std::size_t unanswered_ = 0;
    std::size_t looks_ = 0;
    std::uint32_t uidDraws_ = 0;           // a fixed sequence, so that runs repeat
    std::vector<FieldCard> cards_;         // in the order they came
    std::optional<std::size_t> selected_;  // index in cards_ of the card the reader talks to
    int cascadeLevel_ = 0;
    bool selectNext_ = false;  // old firmware: the next 0x31 is a select
    char fieldType_ = 0;
    Bytes rfSetUp_;
    struct InjectedFailure {
        std::uint8_t code;
        std::uint8_t errorCode;
        bool crc;
    };
    std::vector<InjectedFailure> failures_;
    struct ScheduledChange {
        std::uint64_t atMs;
        std::optional<IsoCard> card;  // empty: removal
    };
    std::vector<ScheduledChange> schedule_;  // in time order

    void replaceCardsLocked(std::optional<IsoCard> card);
    void applyScheduleLocked();
    void fieldOffLocked();
    void powerLocked(FieldCard& field);

    FieldCard* selectedLocked();
    FieldCard* selectedOfTypeLocked(IsoCard::Type type);
    ReaderAnswer wakeLocked(IsoCard::Type type, bool wakeHalted);
    ReaderAnswer haltLocked();
    ReaderAnswer isoCardLocked(const Bytes& command);
    ReaderAnswer typeACardLocked(const Bytes& command);
    ReaderAnswer typeBCardLocked(const Bytes& command);
    ReaderAnswer anticollisionLocked();
    ReaderAnswer selectLocked();
    ReaderAnswer ratsLocked();
    int authenticatedSector_ = -1;

    ReaderAnswer mifareLocked(const Bytes& command);
    void activatedLocked(FieldCard& card);
};

}  // namespace sim::rfid
