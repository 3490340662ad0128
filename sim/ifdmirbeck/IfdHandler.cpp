// pcsc-lite reader driver entry points over one hosted smart-card reader driver, so that the
// real PC/SC service can list the reader and pass requests to it. Test stand-in only.
//
// The one translation unit that includes pcsc-lite's driver header: its DWORD and friends
// must not meet the Windows substitutes, which is why the host speaks only plain types.
// The header declares the entry points without C linkage of its own.
extern "C" {
#include <ifdhandler.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_ifdmirbeck/ControlChannel.h"
#include "sim_ifdmirbeck/ReaderSetup.h"
#include "sim_mirbeckhost/MirbeckReaderHost.h"

namespace {

using sim::mirbeckhost::ControlReply;
using sim::mirbeckhost::MirbeckReaderHost;
using Bytes = std::vector<std::uint8_t>;

// Windows errors (MirbeckReaderHost::win32ErrorOf) that mean more than "it failed".
constexpr std::uint32_t kInvalidFunction = 1;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kNoMedia = 1112;
constexpr std::uint32_t kTimeout = 1460;
constexpr std::uint32_t kDeviceNotConnected = 1167;

struct AfterPowerDown;

// The reader behind the one channel pcscd opened. The host serialises requests itself; the
// mutex guards the slot (host lifetime and the last ATR), and every host call is made under it.
struct Slot {
    DWORD lun = 0;
    std::unique_ptr<MirbeckReaderHost> host;
    // A test's card changes; its handler uses the host's reader, so it ends before the host.
    std::unique_ptr<sim::ifdmirbeck::ControlChannel> control;
    std::shared_ptr<AfterPowerDown> afterPowerDown;
    Bytes atr;
    // The thread of the last power-down, the removals the driver had reported before it, and
    // whether that thread has since been told the card is absent. pcscd's reconnect powers down
    // and up on the client's thread with only its own look at the card between, whatever its
    // reader thread sees meanwhile; the reader thread powers down a card left unused and powers
    // up the next card once its poll has seen the first go.
    std::optional<std::thread::id> poweredDownBy;
    // The threads that have served a client's exchange, protocol or control request. pcscd's
    // reader thread, whose polls alone move the service's card state, serves none; a client's
    // thread looks at the card only inside a power request.
    std::set<std::thread::id> clientThreads;
    // pcscd looks at the card once on the thread that opened the channel, then starts the
    // reader thread, which looks before any client can reach the card: the first other thread
    // to look is the reader thread. A client's first request may be a power request, whose own
    // look must not take the removal the reader thread is to hear of.
    std::thread::id openedBy;
    std::optional<std::thread::id> readerThread;
    std::uint32_t removalsAtPowerDown = 0;
    bool absenceToldToPowerDowner = false;
    // A removal the reader thread has been told of once and is told of again at its next look.
    // That thread's power requests look at the card too (pcscd's IFDPowerICC asks for the card
    // before it powers): a removal such a look takes fails the power request, and the status
    // poll, whose answers alone move the service's card state, would never hear of it. Meanwhile
    // a client's power-up is refused as while the removal is pending with the host.
    bool removalOwedToReader = false;
};

struct Shared {
    std::mutex mutex;
    std::optional<Slot> slot;
};

// Never destroyed: pcscd ends on SIGTERM with exit() while its polling thread may still call
// in, and the entry points must find a valid (empty) slot then.
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

std::mutex& slotMutex() {
    return shared().mutex;
}

std::optional<Slot>& slot() {
    return shared().slot;
}

// Takes the open reader out of the slot and ends it outside the lock: its threads are joined,
// and none of them may be waiting for that lock. False when no channel is open for lun (any
// channel when lun is unset).
bool closeSlot(std::optional<DWORD> lun) {
    std::optional<Slot> closing;
    {
        std::lock_guard lock(slotMutex());
        if (!slot() || (lun && slot()->lun != *lun))
            return false;
        closing = std::move(slot());
        slot().reset();
    }
    if (closing->control)
        closing->control->close();
    closing->host->stop();
    return true;
}

// The driver's threads must be gone before the kernel substitute's tables are destroyed at
// exit (pcscd exits without closing the channel). Registered after the first start, so it runs
// before those tables' destructors, which were registered during that start.
void stopAtExit() {
    closeSlot(std::nullopt);
}

// The open reader for this Lun, or null.
MirbeckReaderHost* hostFor(DWORD lun) {
    std::optional<Slot>& s = slot();
    return s && s->lun == lun ? s->host.get() : nullptr;
}

RESPONSECODE failureOf(std::int32_t status) {
    switch (MirbeckReaderHost::win32ErrorOf(status)) {
        case kInvalidFunction:
            // pcscd gives the client SCARD_E_UNSUPPORTED_FEATURE for it.
            return IFD_NOT_SUPPORTED;
        case kInsufficientBuffer:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        case kDeviceNotConnected:
            return IFD_NO_SUCH_DEVICE;
        case kTimeout:
            return IFD_RESPONSE_TIMEOUT;
        default:
            return IFD_COMMUNICATION_ERROR;
    }
}

const Bytes kDefaultUid = {0x01, 0x02, 0x03, 0x04};

// The APDUs each card got, by the UID it was put in with, so that a test can tell that no byte
// of an old session reached a card. A card put back keeps its count. A random-UID card has none
// to be known by: the n-th put in is counted as "random<n>". Never destroyed, as the slot.
struct ApduCounts {
    std::mutex mutex;
    std::map<Bytes, std::uint32_t> byUid;
    std::uint32_t randomCards = 0;
};

// The key of the n-th random-UID card: two bytes, a length no UID has.
Bytes randomCardKey(std::uint32_t n) {
    return {0xFF, static_cast<std::uint8_t>(n)};
}

ApduCounts& apduCounts() {
    static ApduCounts* counts = new ApduCounts;
    return *counts;
}

// Cards of the same make as the stand-in's document: a phone or a bank card (a random UID, the
// same ATQA and SAK, an ATS with historical bytes), and a tag of another kind that never halts.
enum class CardMake { Document, Phone, TagNeverHalts };

// The card in the field afterwards is this one alone (beside the cards there with add);
// without a UID, one that draws a random UID each time it is powered.
void insertIsoCard(sim::rfid::SimRfidReader& reader, std::optional<Bytes> uid = kDefaultUid,
                   bool add = false, CardMake make = CardMake::Document) {
    sim::rfid::SimRfidReader::IsoCard card;
    if (make == CardMake::Phone)
        card.ats = {0x07, 0x78, 0x80, 0x70, 0x02, 0x4D, 0x52};
    if (make == CardMake::TagNeverHalts) {
        card.atqa = {0x44, 0x00};
        card.sak = 0x00;
        card.neverHalts = true;
    }
    card.randomUid = !uid;
    card.uid = uid.value_or(Bytes{});
    Bytes key = card.uid;
    if (card.randomUid) {
        ApduCounts& counts = apduCounts();
        std::lock_guard lock(counts.mutex);
        key = randomCardKey(++counts.randomCards);
    }
    card.apdu = [key](const Bytes& apdu) {
        {
            ApduCounts& counts = apduCounts();
            std::lock_guard lock(counts.mutex);
            ++counts.byUid[key];
        }
        return apdu.size() >= 2 && apdu[1] == 0xA4 ? Bytes{0x90, 0x00} : Bytes{0x6D, 0x00};
    };
    if (add)
        reader.addCard(card);
    else
        reader.insertCard(card);
}

// A UID as upper- or lower-case hexadecimal digits: 4, 7 or 10 bytes, as ISO/IEC 14443-3 has
// them. Empty when the text is anything else.
Bytes parseUid(const std::string& text) {
    if (text.size() != 8 && text.size() != 14 && text.size() != 20)
        return {};
    Bytes uid;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (char c : {text[i], text[i + 1]}) {
            const char* digits = "0123456789abcdef";
            const char* at = std::strchr(digits, std::tolower(static_cast<unsigned char>(c)));
            if (c == '\0' || at == nullptr)
                return {};
            value = value * 16 + static_cast<int>(at - digits);
        }
        uid.push_back(static_cast<std::uint8_t>(value));
    }
    return uid;
}

// A test's request to change the card: "card iso" puts the stand-in's card into the field,
// "card iso <UID>" a card with that UID (in hexadecimal) in place of any card there, so that
// one card can be swapped for another; "card add iso <UID>" lays that card beside the cards
// there; "card random" one with a random UID, drawn anew at each power-up ("card add random"
// lays it beside); "card add phone" lays a random-UID card of another ATS beside (counted as
// the random-UID cards are), "card add tag <UID>" a tag with that UID that never halts;
// "card none" takes every card out.
struct CardChange {
    bool remove = false;
    std::optional<Bytes> uid;  // unset: a random UID
    bool add = false;
    CardMake make = CardMake::Document;
};

// A card change a test asked for, made once the service has powered the card down: the card
// is swapped while the field is off, between the two halves of a power cycle.
struct AfterPowerDown {
    std::mutex mutex;
    std::optional<CardChange> change;
    // The power-down returns to the service only once the driver has reported the card gone,
    // as a service thread held up elsewhere would come back to power the card up.
    bool awaitReport = false;
};

std::optional<CardChange> parseCardChange(const std::string& request) {
    if (request == "card none")
        return CardChange{true, std::nullopt};
    if (request == "card random")
        return CardChange{false, std::nullopt};
    if (request == "card add random")
        return CardChange{false, std::nullopt, true};
    if (request == "card add phone")
        return CardChange{false, std::nullopt, true, CardMake::Phone};
    const std::string tag = "card add tag ";
    if (request.compare(0, tag.size(), tag) == 0) {
        const Bytes uid = parseUid(request.substr(tag.size()));
        if (uid.empty())
            return std::nullopt;
        return CardChange{false, uid, true, CardMake::TagNeverHalts};
    }
    if (request == "card iso")
        return CardChange{false, kDefaultUid};
    for (const std::string prefix : {"card iso ", "card add iso "}) {
        if (request.compare(0, prefix.size(), prefix) != 0)
            continue;
        const Bytes uid = parseUid(request.substr(prefix.size()));
        if (uid.empty())
            return std::nullopt;
        return CardChange{false, uid, prefix == "card add iso "};
    }
    return std::nullopt;
}

void applyCardChange(sim::rfid::SimRfidReader& reader, const CardChange& change) {
    if (change.remove)
        reader.removeCard();
    else
        insertIsoCard(reader, change.uid, change.add, change.make);
}

bool changeCard(sim::rfid::SimRfidReader& reader, const std::string& request) {
    const std::optional<CardChange> change = parseCardChange(request);
    if (change)
        applyCardChange(reader, *change);
    return change.has_value();
}

// A decimal count of at most 9 digits.
std::optional<std::uint32_t> parseCount(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
}

// "apdus <UID> <N>" answers only when the card put in with that UID has had exactly N APDUs;
// "apdus random<n> <N>" likewise for the n-th random-UID card put in (n from 1).
bool countsApdus(const std::string& request) {
    const std::string apdus = "apdus ";
    if (request.compare(0, apdus.size(), apdus) != 0)
        return false;
    const std::size_t space = request.find(' ', apdus.size());
    if (space == std::string::npos)
        return false;
    const std::string card = request.substr(apdus.size(), space - apdus.size());
    const std::string random = "random";
    Bytes uid;
    if (card.compare(0, random.size(), random) == 0) {
        const std::optional<std::uint32_t> n = parseCount(card.substr(random.size()));
        if (n && *n >= 1 && *n <= 255)
            uid = randomCardKey(*n);
    } else {
        uid = parseUid(card);
    }
    const std::optional<std::uint32_t> count = parseCount(request.substr(space + 1));
    if (uid.empty() || !count)
        return false;
    ApduCounts& counts = apduCounts();
    std::lock_guard lock(counts.mutex);
    const auto found = counts.byUid.find(uid);
    return (found == counts.byUid.end() ? 0 : found->second) == *count;
}

// "after power-down <card request>" makes that card change (see changeCard) right after the
// service's next power-down, before anything can power the card up again; "after power-down
// reported <card request>" also holds the power-down until the driver has reported the card
// gone (within a bound), so that the service's power-up comes after the report and before its
// next poll.
bool armAfterPowerDown(AfterPowerDown& armed, const std::string& request) {
    const std::string prefix = "after power-down ";
    const std::string reported = "reported ";
    if (request.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = request.substr(prefix.size());
    const bool awaitReport = rest.compare(0, reported.size(), reported) == 0;
    if (awaitReport)
        rest = rest.substr(reported.size());
    const std::optional<CardChange> change = parseCardChange(rest);
    if (!change)
        return false;
    std::lock_guard lock(armed.mutex);
    armed.change = change;
    armed.awaitReport = awaitReport;
    return true;
}

// A test's request about card tracking: "tracking hold" takes the parked tracking request back
// and parks none until "tracking resume", so that a card can change between two requests;
// "tracking thread stall" leaves the report of the card's removal with the driver until
// "tracking thread resume", as a tracking thread that gets no processor would, and answers once
// a request for the card's absence waits (or is refused after the bound);
// "await card <UID>" answers once the driver has activated the card with that UID (its scan
// found it), or is refused after a bound; "await removals <N>" answers once the tracking
// requests have reported the card gone N times, or is refused after the same bound (or when they
// reported more); "await removals at least <N>" answers once they have reported it gone N times
// or more (where a later look may rightly end the next card's session too), or is refused after
// the bound; "await tracking" answers once a tracking request waits with the driver (after
// a change the host re-parks one), or is refused after the bound; "await scans <N>" answers
// once the driver has looked at the field N more times (activations, requests into an empty
// field, presence checks), or is refused after the bound; "removals <N>" answers only
// when the tracking
// requests have reported the card gone exactly N times (decimal) since the reader started.
bool changeTracking(MirbeckReaderHost& host, const std::string& request) {
    // Below the client's own bound for an answer.
    constexpr std::chrono::seconds kActivationBound{8};
    if (request == "tracking hold") {
        host.holdCardTracking();
        return true;
    }
    if (request == "tracking resume") {
        host.resumeCardTracking();
        return true;
    }
    if (request == "tracking thread stall") {
        host.stallTrackingThread();
        constexpr std::chrono::milliseconds kLook{5};
        const auto giveUp = std::chrono::steady_clock::now() + kActivationBound;
        while (!host.trackingParkedForAbsence() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(kLook);
        return host.trackingParkedForAbsence();
    }
    if (request == "tracking thread resume") {
        host.resumeTrackingThread();
        return true;
    }
    const std::string removals = "removals ";
    if (request.compare(0, removals.size(), removals) == 0) {
        const std::optional<std::uint32_t> count = parseCount(request.substr(removals.size()));
        return count && host.removalsReported() == *count;
    }
    const std::string awaitRemovals = "await removals ";
    if (request.compare(0, awaitRemovals.size(), awaitRemovals) == 0) {
        const std::string atLeast = "at least ";
        std::string rest = request.substr(awaitRemovals.size());
        const bool orMore = rest.compare(0, atLeast.size(), atLeast) == 0;
        if (orMore)
            rest = rest.substr(atLeast.size());
        const std::optional<std::uint32_t> count = parseCount(rest);
        if (!count)
            return false;
        // The driver reports from its own threads; the count is looked at while they work.
        constexpr std::chrono::milliseconds kLook{5};
        const auto giveUp = std::chrono::steady_clock::now() + kActivationBound;
        while (host.removalsReported() < *count && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(kLook);
        const std::uint32_t reported = host.removalsReported();
        return orMore ? reported >= *count : reported == *count;
    }
    if (request == "await tracking") {
        constexpr std::chrono::milliseconds kLook{5};
        const auto giveUp = std::chrono::steady_clock::now() + kActivationBound;
        while (!host.trackingParked() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(kLook);
        return host.trackingParked();
    }
    const std::string awaitScans = "await scans ";
    if (request.compare(0, awaitScans.size(), awaitScans) == 0) {
        const std::optional<std::uint32_t> count = parseCount(request.substr(awaitScans.size()));
        sim::rfid::SimRfidReader& reader = host.reader();
        return count && reader.awaitLooks(reader.looks() + *count, kActivationBound);
    }
    const std::string awaitCard = "await card ";
    if (request.compare(0, awaitCard.size(), awaitCard) != 0)
        return false;
    const Bytes uid = parseUid(request.substr(awaitCard.size()));
    return !uid.empty() && host.reader().awaitActivation(uid, kActivationBound);
}

RESPONSECODE openChannel(DWORD lun, const std::string& deviceName) {
    const std::optional<sim::ifdmirbeck::ReaderSetup> setup =
        sim::ifdmirbeck::parseReaderSetup(deviceName);
    if (!setup) {
        std::fprintf(stderr, "ifd_mirbeck: unusable DEVICENAME \"%s\"\n", deviceName.c_str());
        return IFD_COMMUNICATION_ERROR;
    }
    std::lock_guard lock(slotMutex());
    if (slot())  // one driver per process: a second reader cannot be hosted
        return IFD_COMMUNICATION_ERROR;
    auto host = std::make_unique<MirbeckReaderHost>(setup->host);
    if (setup->isoCard)
        insertIsoCard(host->reader());
    if (host->start() != 0)
        return IFD_COMMUNICATION_ERROR;
    // The service lists only devices with the smart-card reader interface; a raw device is
    // not a reader to it.
    if (!host->isSmartCardReader())
        return IFD_NO_SUCH_DEVICE;
    // The driver records a card only while a card-tracking request waits. A card in the field
    // from the start is awaited here once, so that pcscd's first presence poll sees it; from
    // then on a request stays parked, as the smart-card service keeps one, and the presence
    // polls follow every card that comes or goes. On demand the driver looks for no card until
    // the host asks.
    if (setup->isoCard && setup->host.pcscMode == 0 && host->waitForCard().status != 0)
        return IFD_COMMUNICATION_ERROR;
    if (!host->startCardTracking())
        return IFD_COMMUNICATION_ERROR;
    std::unique_ptr<sim::ifdmirbeck::ControlChannel> control;
    auto afterPowerDown = std::make_shared<AfterPowerDown>();
    if (setup->controlPath) {
        control = std::make_unique<sim::ifdmirbeck::ControlChannel>();
        MirbeckReaderHost* served = host.get();
        if (!control->open(*setup->controlPath, [served,
                                                 afterPowerDown](const std::string& request) {
                return changeCard(served->reader(), request) || changeTracking(*served, request) ||
                       countsApdus(request) || armAfterPowerDown(*afterPowerDown, request);
            })) {
            std::fprintf(stderr, "ifd_mirbeck: cannot listen on \"%s\"\n",
                         setup->controlPath->c_str());
            return IFD_COMMUNICATION_ERROR;
        }
    }
    static const bool stopsAtExit = std::atexit(stopAtExit) == 0;
    if (!stopsAtExit)
        return IFD_COMMUNICATION_ERROR;
    Slot& opened = slot().emplace();
    opened.openedBy = std::this_thread::get_id();
    opened.lun = lun;
    opened.host = std::move(host);
    opened.control = std::move(control);
    opened.afterPowerDown = std::move(afterPowerDown);
    return IFD_SUCCESS;
}

RESPONSECODE control(DWORD lun, DWORD code, const UCHAR* tx, DWORD txLength, UCHAR* rx,
                     DWORD rxLength, DWORD* returned) {
    if (returned == nullptr || (tx == nullptr && txLength > 0) || (rx == nullptr && rxLength > 0))
        return IFD_COMMUNICATION_ERROR;
    *returned = 0;
    // Windows control codes are 32 bits; anything wider was never meant for this driver.
    if (code > 0xFFFFFFFFUL || rxLength > 0xFFFFFFFFUL)
        return IFD_NOT_SUPPORTED;
    // The stand-in keeps the one tracking request the driver takes; a client's own would wait
    // for a card change while holding up every other request.
    if (code == sim::mirbeckhost::kIsPresentCode || code == sim::mirbeckhost::kIsAbsentCode)
        return IFD_NOT_SUPPORTED;
    std::lock_guard lock(slotMutex());
    MirbeckReaderHost* host = hostFor(lun);
    if (host == nullptr)
        return IFD_NO_SUCH_DEVICE;
    slot()->clientThreads.insert(std::this_thread::get_id());
    const Bytes input = txLength > 0 ? Bytes(tx, tx + txLength) : Bytes{};
    const ControlReply reply = host->control(static_cast<std::uint32_t>(code), input,
                                             static_cast<std::uint32_t>(rxLength));
    if (reply.status != 0)
        return failureOf(reply.status);
    const std::size_t length = std::min<std::size_t>(reply.data.size(), rxLength);
    if (length > 0)
        std::memcpy(rx, reply.data.data(), length);
    *returned = static_cast<DWORD>(length);
    return IFD_SUCCESS;
}

RESPONSECODE power(DWORD lun, DWORD action, UCHAR* atr, DWORD* atrLength) {
    if (atr == nullptr || atrLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    *atrLength = 0;
    std::uint32_t request = 0;
    switch (action) {
        case IFD_POWER_UP:
            request = sim::mirbeckhost::kColdReset;
            break;
        case IFD_RESET:
            request = sim::mirbeckhost::kWarmReset;
            break;
        case IFD_POWER_DOWN:
            request = sim::mirbeckhost::kPowerDown;
            break;
        default:
            return IFD_NOT_SUPPORTED;
    }
    std::lock_guard lock(slotMutex());
    MirbeckReaderHost* host = hostFor(lun);
    if (host == nullptr)
        return IFD_NO_SUCH_DEVICE;
    slot()->atr.clear();
    const std::thread::id caller = std::this_thread::get_id();
    if (action == IFD_POWER_DOWN) {
        slot()->poweredDownBy = caller;
        slot()->removalsAtPowerDown = host->removalsReported();
        slot()->absenceToldToPowerDowner = false;
    } else if (action == IFD_POWER_UP && slot()->poweredDownBy == caller &&
               !slot()->absenceToldToPowerDowner &&
               host->removalsReported() != slot()->removalsAtPowerDown) {
        // The second half of a reconnect whose card went meanwhile: pcscd would give the old
        // handle the card now there, also when its reader thread has seen the first go (a
        // reconnect clears the handle's events once its power-up succeeds).
        return IFD_ERROR_POWER_ACTION;
    }
    const ControlReply reply = host->power(request);
    if (reply.status != 0) {
        const RESPONSECODE failure = failureOf(reply.status);
        return failure == IFD_NO_SUCH_DEVICE ? failure : IFD_ERROR_POWER_ACTION;
    }
    if (action == IFD_POWER_DOWN) {
        std::optional<CardChange> change;
        bool awaitReport = false;
        {
            std::lock_guard armed(slot()->afterPowerDown->mutex);
            change.swap(slot()->afterPowerDown->change);
            awaitReport = std::exchange(slot()->afterPowerDown->awaitReport, false);
        }
        if (change) {
            const std::uint32_t removals = host->removalsReported();
            applyCardChange(host->reader(), *change);
            // Below the client's own bound for an answer.
            constexpr std::chrono::seconds kReportBound{8};
            const auto giveUp = std::chrono::steady_clock::now() + kReportBound;
            while (awaitReport && host->removalsReported() == removals &&
                   std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return IFD_SUCCESS;
    }
    // The driver has reported the card gone and the service has not polled since: on Windows
    // the service learns of it at once and ends the card's handles, so no handle powers up the
    // card now there. The service sees the removal at its next poll.
    if (host->cardRemovalPending() || slot()->removalOwedToReader)
        return IFD_ERROR_POWER_ACTION;
    // pcscd's ATR buffer holds MAX_ATR_SIZE bytes; a longer answer is no ATR.
    if (reply.data.empty() || reply.data.size() > MAX_ATR_SIZE)
        return IFD_ERROR_POWER_ACTION;
    std::memcpy(atr, reply.data.data(), reply.data.size());
    *atrLength = static_cast<DWORD>(reply.data.size());
    slot()->atr = reply.data;
    return IFD_SUCCESS;
}

RESPONSECODE transmit(DWORD lun, const SCARD_IO_HEADER& sendPci, const UCHAR* tx, DWORD txLength,
                      UCHAR* rx, DWORD* rxLength, SCARD_IO_HEADER* recvPci) {
    if (rxLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *rxLength;
    *rxLength = 0;
    if (tx == nullptr || txLength == 0 || (rx == nullptr && capacity > 0))
        return IFD_COMMUNICATION_ERROR;
    // pcscd numbers the protocols (0 T=0, 1 T=1); the driver takes the Windows bit mask.
    if (sendPci.Protocol > 1)
        return IFD_PROTOCOL_NOT_SUPPORTED;
    const std::uint32_t protocol = 1U << sendPci.Protocol;
    const std::uint32_t maxResponse =
        static_cast<std::uint32_t>(std::min<DWORD>(capacity, 0x10000));
    std::lock_guard lock(slotMutex());
    MirbeckReaderHost* host = hostFor(lun);
    if (host == nullptr)
        return IFD_NO_SUCH_DEVICE;
    slot()->clientThreads.insert(std::this_thread::get_id());
    const ControlReply reply = host->transmit(protocol, Bytes(tx, tx + txLength), maxResponse);
    if (reply.status != 0) {
        const std::uint32_t error = MirbeckReaderHost::win32ErrorOf(reply.status);
        return error == kNoMedia ? IFD_ICC_NOT_PRESENT : failureOf(reply.status);
    }
    if (reply.data.size() > capacity)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!reply.data.empty())
        std::memcpy(rx, reply.data.data(), reply.data.size());
    *rxLength = static_cast<DWORD>(reply.data.size());
    if (recvPci != nullptr) {
        recvPci->Protocol = sendPci.Protocol;
        recvPci->Length = sizeof(SCARD_IO_HEADER);
    }
    return IFD_SUCCESS;
}

RESPONSECODE setProtocol(DWORD lun, DWORD protocol) {
    if (protocol > 0xFFFFFFFFUL)
        return IFD_PROTOCOL_NOT_SUPPORTED;
    std::lock_guard lock(slotMutex());
    MirbeckReaderHost* host = hostFor(lun);
    if (host == nullptr)
        return IFD_NO_SUCH_DEVICE;
    slot()->clientThreads.insert(std::this_thread::get_id());
    const ControlReply reply = host->setProtocol(static_cast<std::uint32_t>(protocol));
    if (reply.status == 0)
        return IFD_SUCCESS;
    const RESPONSECODE failure = failureOf(reply.status);
    return failure == IFD_NOT_SUPPORTED ? IFD_PROTOCOL_NOT_SUPPORTED : failure;
}

RESPONSECODE presence(DWORD lun) {
    std::lock_guard lock(slotMutex());
    MirbeckReaderHost* host = hostFor(lun);
    if (host == nullptr)
        return IFD_NO_SUCH_DEVICE;
    // A card swapped for another was gone for a moment: the service is told, so that it ends
    // the handles of the card that went. The report is kept for the reader thread: a client's
    // power request's own look that finds the card gone only fails that request. The reader
    // thread hears of it at two looks in a row, since one of them may be the look of its own
    // power request (see removalOwedToReader).
    const std::thread::id caller = std::this_thread::get_id();
    if (!slot()->readerThread && caller != slot()->openedBy &&
        slot()->clientThreads.count(caller) == 0)
        slot()->readerThread = caller;
    const bool readerLook = slot()->readerThread == caller;
    bool removal = slot()->removalOwedToReader;
    if (readerLook) {
        const bool taken = host->takeCardRemoval();
        removal = removal || taken;
        slot()->removalOwedToReader = taken;
    } else {
        removal = removal || host->cardRemovalPending();
    }
    RESPONSECODE answer = IFD_ICC_PRESENT;
    if (removal) {
        answer = IFD_ICC_NOT_PRESENT;
    } else {
        switch (host->cardState()) {
            case 0:
                return IFD_COMMUNICATION_ERROR;
            case sim::mirbeckhost::kCardAbsent:
                answer = IFD_ICC_NOT_PRESENT;
                break;
            default:
                break;
        }
    }
    if (answer == IFD_ICC_NOT_PRESENT) {
        slot()->atr.clear();
        if (slot()->poweredDownBy == caller)
            slot()->absenceToldToPowerDowner = true;
    }
    return answer;
}

RESPONSECODE putByte(UCHAR value, DWORD* length, UCHAR* out) {
    if (*length < 1)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    out[0] = value;
    *length = 1;
    return IFD_SUCCESS;
}

RESPONSECODE capability(DWORD lun, DWORD tag, DWORD* length, UCHAR* value) {
    if (length == nullptr || value == nullptr)
        return IFD_COMMUNICATION_ERROR;
    switch (tag) {
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return putByte(1, length, value);
        case TAG_IFD_SLOT_THREAD_SAFE:
        case TAG_IFD_THREAD_SAFE:
            return putByte(0, length, value);
        case TAG_IFD_ATR: {
            std::lock_guard lock(slotMutex());
            if (hostFor(lun) == nullptr)
                return IFD_NO_SUCH_DEVICE;
            const Bytes& atr = slot()->atr;
            if (*length < atr.size())
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            if (!atr.empty())
                std::memcpy(value, atr.data(), atr.size());
            *length = static_cast<DWORD>(atr.size());
            return IFD_SUCCESS;
        }
        default:
            return IFD_ERROR_TAG;
    }
}

// No exception may reach pcscd.
template <typename Call>
RESPONSECODE guarded(Call call) {
    try {
        return call();
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (DeviceName == nullptr)
        return IFD_COMMUNICATION_ERROR;
    return guarded([&] { return openChannel(Lun, DeviceName); });
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD /*Channel*/) {
    return guarded([&] { return openChannel(Lun, sim::ifdmirbeck::kDeviceNamePrefix); });
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    return guarded([&] { return closeSlot(Lun) ? IFD_SUCCESS : IFD_NO_SUCH_DEVICE; });
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    return guarded([&] { return capability(Lun, Tag, Length, Value); });
}

RESPONSECODE IFDHSetCapabilities(DWORD /*Lun*/, DWORD /*Tag*/, DWORD /*Length*/, PUCHAR /*Value*/) {
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR /*Flags*/, UCHAR /*PTS1*/,
                                       UCHAR /*PTS2*/, UCHAR /*PTS3*/) {
    return guarded([&] { return setProtocol(Lun, Protocol); });
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    return guarded([&] { return power(Lun, Action, Atr, AtrLength); });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    return guarded(
        [&] { return transmit(Lun, SendPci, TxBuffer, TxLength, RxBuffer, RxLength, RecvPci); });
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    return guarded([&] {
        return control(Lun, dwControlCode, TxBuffer, TxLength, RxBuffer, RxLength,
                       pdwBytesReturned);
    });
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    return guarded([&] { return presence(Lun); });
}

}  // extern "C"
