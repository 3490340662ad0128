// Seeded random sequences of card events and host requests against the driver: up to three
// cards (fixed and random UIDs, of the same and of different kinds) come, go, are swapped, laid
// beside and put back, while the host powers cards down and up (with and without a protocol),
// searches in both modes, switches the working mode, parks, cancels and closes tracking
// requests, and sends APDUs short and long (several packets out, several frames back), a long
// one possibly meeting a change between its packets or the reads of its answer. Changes
// also come in the shape every card-identity fault has had: a change, then the driver's own scan
// or the host's search, then the old session's APDU; and a second document of the session's
// kind is laid beside it. The reader may answer a command with reads that bring nothing (zero-
// length, short, empty frames, a block restarted for ever), and the firmware may have the
// presence check. A second handle's APDU may come at the same time as the first's, and the
// service's tracking thread may park its next request the moment the driver's own scan has made
// a removal known. After every step: every card counts the APDUs it got, and only the card the
// session's power-up was for ever gains one (an APDU reaches its own card or fails); no slot
// stays held for a request that is gone; the debug log read back begins with the entry the read
// before it made. After the steps, twice, a document lies still while a card of its make lies
// down beside it (a phone, the other document, a tag that never halts, a garbled anticollision;
// perhaps behind a card of another kind), with no session, powered only or in session (which
// the service powers down and up again), and the driver's scans look: a card the driver tells
// apart, or no session, leaves the document shown present with no removal, and a host opens a
// session on it; beside the other document a session's APDUs reach its own document until it
// ends, at most once. A seed whose calls stop returning ends the process with its report.
//
// CI runs a small fixed sample; MIRBECK_SEQUENCES=N runs seeds 1..N (thousands for a sweep),
// MIRBECK_SEQUENCE_FIRST=F starts them at F, MIRBECK_SEQUENCE_SEED=S runs only seed S, and
// MIRBECK_SEQUENCE_STEPS the steps of each (default 40).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CardSessionSupport.h"
#include "DriverStackFixture.h"
#include "mirbeck/DebugLog.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::Bytes;
using mirbeck::test::completesInTime;
using mirbeck::test::escape;
using mirbeck::test::IsoCard;
using mirbeck::test::kAtsWithHistory;
using mirbeck::test::kPlainAts;
using mirbeck::test::kSelect;
using mirbeck::test::transmitRequest;
using mirbeck::test::u32;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

// A request the driver answered completes at once or at the change that answers it.
constexpr std::chrono::seconds kAnswerGuard{10};

// The physical cards: two fixed UIDs of different kinds, two documents of one issuer (random
// UIDs, the same kind) and a random-UID card of another kind. Each answers with a status word of
// its own.
struct CardKind {
    Bytes uid;  // empty: random
    const Bytes* ats;
};

const std::array<CardKind, 5> kCards = {{
    {{0x01, 0x02, 0x03, 0x04}, &kPlainAts},
    {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, &kAtsWithHistory},
    {{}, &kPlainAts},
    {{}, &kPlainAts},
    {{}, &kAtsWithHistory},
}};

constexpr std::size_t kMostInField = 3;
constexpr int kFirstDocument = 2;  // the two documents of one issuer in kCards
constexpr int kSecondDocument = 3;

Bytes statusWordOf(int card) {
    return {0x62, static_cast<UCHAR>(0x81 + card)};
}

// A long command (several packets to the reader) gets a long answer (several frames back), its
// bytes drawn from the card's number, so that an answer names the card it came from.
constexpr std::size_t kLongData = 150;
constexpr std::size_t kLongAnswer = 300;

Bytes answerOf(int card, std::size_t length) {
    Bytes answer;
    for (std::size_t i = 0; i < length; ++i)
        answer.push_back(static_cast<UCHAR>(card * 37 + i));
    const Bytes sw = statusWordOf(card);
    answer.insert(answer.end(), sw.begin(), sw.end());
    return answer;
}

using InRead = sim::rfid::SimRfidUsbDevice::InRead;

// Far more reads than an exchange may take: 100 empty reads, or its time-out, end it.
constexpr std::size_t kStalledReads = 1000;
constexpr std::size_t kMostReadsPerCommand = 110;

// Reader answers that bring no answer: each ends the exchange by its counts, its time-out or
// its restart limit, and the command fails.
std::vector<std::vector<InRead>> stalledAnswer(int kind) {
    Bytes empty(64, 0);
    Bytes lost(64, 0);
    lost[0] = 0x0A;  // a frame number past a block's: the reader lost it
    lost[1] = 0x0A;
    switch (kind) {
        case 0:  // zero-length reads
            return {std::vector<InRead>(kStalledReads, InRead{{}, 100, 0})};
        case 1:  // reads shorter than a frame
            return {std::vector<InRead>(kStalledReads, InRead{{empty}, 100, 20})};
        case 2:  // whole reads of empty frames
            return {std::vector<InRead>(30, InRead{{empty, empty, empty, empty}, 100, {}})};
        default:  // the block restarted until the exchange gives up
            return std::vector<std::vector<InRead>>(3, {InRead{{lost}, 0, {}}});
    }
}

// Ends the process with the seed's report when no step has ended for a long time: a call that
// never returns would otherwise keep the run waiting for ctest's time-out, the report unread.
class HangWatch {
public:
    explicit HangWatch(std::string seed) : seed_(std::move(seed)), thread_([this] { watch(); }) {}
    ~HangWatch() {
        {
            std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void progress(const std::string& steps) {
        std::scoped_lock lock(mutex_);
        steps_ = steps;
        ++progress_;
        changed_.notify_all();
    }

private:
    // Far beyond any step's own bounds (a minute at most).
    static constexpr std::chrono::minutes kGuard{5};
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const std::size_t seen = progress_;
            if (!changed_.wait_for(lock, kGuard, [&] { return stop_ || progress_ != seen; })) {
                std::fprintf(stderr, "%s: a call never returned; steps:%s\n", seed_.c_str(),
                             steps_.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seed_;
    std::string steps_;
    std::size_t progress_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

enum class Step {
    Remove,
    Insert,
    Swap,
    LayBeside,
    OutAndBack,
    PowerDown,
    PowerUpWithProtocol,
    PowerUpWithoutProtocol,
    Search0,
    Search1,
    ModeSwitch,
    Park,
    Cancel,
    CleanupWhileParking,
    CloseAndReopen,
    Apdu,
    LongApdu,
    AwaitScan,          // the driver's own look at the field, in the background
    LayDocumentBeside,  // the other document of the session's kind beside it
    ChangeLookApdu,     // a change, the driver's scan or the host's search, the old APDU
    ReaderStalls,       // the reader's next answer brings nothing
    Count
};

const char* nameOf(Step step) {
    static const char* const names[] = {"remove",
                                        "insert",
                                        "swap",
                                        "lay beside",
                                        "out and back",
                                        "power down",
                                        "power up",
                                        "power up without protocol",
                                        "search 0",
                                        "search 1",
                                        "mode switch",
                                        "park",
                                        "cancel",
                                        "cleanup while parking",
                                        "close and reopen",
                                        "apdu",
                                        "long apdu",
                                        "await scan",
                                        "lay document beside",
                                        "change, look, apdu",
                                        "reader stalls"};
    return names[static_cast<int>(step)];
}

ULONG environmentNumber(const char* name, ULONG fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return static_cast<ULONG>(std::strtoul(text, nullptr, 10));
}

std::vector<ULONG> seeds() {
    if (const ULONG seed = environmentNumber("MIRBECK_SEQUENCE_SEED", 0); seed != 0)
        return {seed};
    // The CI sample: a few seconds of each tree. Seed 78 draws, among others, a second
    // document beside the session's and a reader answer that brings nothing; seed 30 lays the
    // other document behind a card of another kind beside a session the service power-cycles,
    // seeds 1, 2 and 4 a garbled anticollision or the other document beside a document with no
    // session.
    const ULONG count = environmentNumber("MIRBECK_SEQUENCES", 0);
    if (count == 0)
        return {1, 2, 3, 4, 30, 78};
    const ULONG first = environmentNumber("MIRBECK_SEQUENCE_FIRST", 1);
    std::vector<ULONG> all;
    for (ULONG seed = first; seed < first + count; ++seed)
        all.push_back(seed);
    return all;
}

class CardSequenceTest : public mirbeck::test::DriverStackFixture,
                         public ::testing::WithParamInterface<ULONG> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        random_.seed(GetParam());
        side_.seed(GetParam() + 0x5eed);
        still_.seed(GetParam() + 0x5711);
        mode_ = random_() % 2;
        if (random_() % 3 == 0)
            reader_.setIdentity({5, 25, {1, 2, 3, 4}});  // firmware with the presence check
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", mode_);
        startStack();
        trackFile_ = stack_->openFile();
        for (auto& apdus : apdus_)
            apdus = std::make_shared<std::atomic<int>>(0);
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(126, u32(1)), 0).status, STATUS_SUCCESS);
    }

    void TearDown() override {
        if (afterRemoval_) {
            std::scoped_lock hold(afterRemoval_->mutex);
            afterRemoval_->fired = true;
        }
        platform::kernel::setSpinLockReleaseWatch(&extension().SmartcardExtension.OsData->SpinLock,
                                                  nullptr);
        if (afterRemoval_ && afterRemoval_->parker.joinable())
            afterRemoval_->parker.join();
        platform::kernel::smclib::setParkingHook(nullptr);
        if (parked_ && !parked_->completed())
            parked_->cancel();
        if (parked_)
            parked_->wait();
        parked_.reset();
        DebugLogSwitch(0);
        DriverStackFixture::TearDown();
    }

    IsoCard card(int id) {
        IsoCard c;
        c.uid = kCards[id].uid;
        c.randomUid = c.uid.empty();
        c.ats = *kCards[id].ats;
        c.apdu = [apdus = apdus_[id], id](const Bytes& apdu) {
            ++*apdus;
            return answerOf(id, apdu.size() > kLongData ? kLongAnswer : 0);
        };
        return c;
    }

    int pick(const std::vector<int>& excluded) {
        std::vector<int> free;
        for (int id = 0; id < static_cast<int>(kCards.size()); ++id) {
            if (std::find(excluded.begin(), excluded.end(), id) == excluded.end())
                free.push_back(id);
        }
        return free[random_() % free.size()];
    }

    // A card change is made between two uses of the reader, never inside a scan: one landing
    // between the driver's look at the session's card and its field-off would be a change no
    // driver can see, in a window of a few milliseconds that a person never hits.
    template <typename Change>
    void betweenScans(Change change) {
        const ExchangeLock lock(device());
        change();
    }

    void putIn(const std::vector<int>& cards) {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (i == 0)
                betweenScans([&] { reader_.insertCard(card(cards[i])); });
            else
                betweenScans([&] { reader_.addCard(card(cards[i])); });
        }
    }

    // The service's look at the card: the state it reads, then a request for the other one.
    pnp::PendingIo parkRequest() {
        const pnp::IoResult state =
            stack_->ioctl(trackFile_, IOCTL_SMARTCARD_GET_STATE, {}, 4).wait();
        const bool present = state.status == STATUS_SUCCESS && state.output.size() == 4 &&
                             state.output[0] >= SCARD_PRESENT;
        return stack_->ioctl(
            trackFile_, present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    }

    bool requestOutstanding() const { return parked_ && !parked_->completed(); }

    void park() {
        if (requestOutstanding())
            return;
        parked_ = parkRequest();
        if (parked_->completed()) {
            EXPECT_NE(parked_->wait().status, STATUS_DEVICE_BUSY)
                << "the slot was held for a request that is gone";
        }
    }

    // The request ends with its file; the slot is free for the reopened one.
    void closeTrackingFile() {
        stack_->cleanupFile(trackFile_);
        if (parked_) {
            EXPECT_TRUE(completesInTime(*parked_, kAnswerGuard))
                << "the closed file's request stayed";
            parked_->wait();
            parked_.reset();
        }
        trackFile_ = stack_->openFile();
    }

    void powerUp(bool protocol) {
        const bool up =
            ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status == STATUS_SUCCESS;
        lastPowerUp_ = up;
        lastProtocol_ = STATUS_UNSUCCESSFUL;
        if (up && protocol)
            lastProtocol_ = ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status;
        // The card the session is for: one in the field, or the one the last session was for
        // (the driver need not look at a power-up, and names the card it last saw, which may
        // have come back); its first answer tells which. A looser bound where the field was
        // empty at the power-up.
        const bool changedWhileDown = changedWhileDown_;
        poweredDown_ = false;
        changedWhileDown_ = false;
        if (!up) {
            // The driver still names the card it last saw at the next power-up: the cards
            // this session may have been for stay among those that power-up may be for.
            if (sessionCard_ >= 0)
                goneSincePowerUp_.push_back(sessionCard_);
            else if (sessionCard_ == kUnbound)
                goneSincePowerUp_.insert(goneSincePowerUp_.end(), candidates_.begin(),
                                         candidates_.end());
            candidates_.clear();
            sessionCard_ = kNoCard;
            return;
        }
        const std::vector<int> goneSincePowerUp = goneSincePowerUp_;
        goneSincePowerUp_.clear();
        // The driver recorded no change since the session's card answered: to it this is
        // still that card, and only that card may answer. Only a swap while the power was off
        // hides itself from the driver.
        if (sessionCard_ >= 0 && cardChanges() == changesAtBinding_ && !changedWhileDown) {
            candidates_ = {sessionCard_};
            return;
        }
        // With none in the field, the card the driver last saw: any that was in it.
        std::vector<int> candidates = field_.empty() ? seen_ : field_;
        // The driver names the card it last saw, which may have left since and come back.
        candidates.insert(candidates.end(), goneSincePowerUp.begin(), goneSincePowerUp.end());
        if (sessionCard_ >= 0)
            candidates.push_back(sessionCard_);
        else if (sessionCard_ == kUnbound)
            candidates.insert(candidates.end(), candidates_.begin(), candidates_.end());
        // The service's own power cycle hides a swap of two documents of one issuer: nothing
        // may be asked of a card while its power is off.
        for (std::size_t i = 0, n = changedWhileDown ? candidates.size() : 0; i < n; ++i) {
            if (candidates[i] == kFirstDocument || candidates[i] == kSecondDocument)
                candidates.push_back(kFirstDocument + kSecondDocument - candidates[i]);
        }
        candidates_ = candidates;
        sessionCard_ = kUnbound;
    }

    void apdu(bool longOne = false) {
        std::array<int, kCards.size()> before{};
        for (std::size_t i = 0; i < kCards.size(); ++i)
            before[i] = apdus_[i]->load();
        Bytes command = kSelect;
        if (longOne) {
            command = {0x00, 0xD6, 0x00, 0x00, static_cast<UCHAR>(kLongData)};
            for (std::size_t i = 0; i < kLongData; ++i)
                command.push_back(static_cast<UCHAR>(i));
        }
        const pnp::IoResult answer =
            ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(command), 1024);
        lastApdu_ = answer.status;
        std::vector<int> reached;
        for (std::size_t i = 0; i < kCards.size(); ++i) {
            if (apdus_[i]->load() != before[i])
                reached.push_back(static_cast<int>(i));
        }
        ASSERT_LE(reached.size(), 1u) << "one APDU reached several cards";
        if (!reached.empty()) {
            if (sessionCard_ == kUnbound && std::find(candidates_.begin(), candidates_.end(),
                                                      reached[0]) != candidates_.end()) {
                sessionCard_ = reached[0];
                changesAtBinding_ = cardChanges();
            }
            EXPECT_EQ(reached[0], sessionCard_)
                << "the APDU reached card " << reached[0] << ", not the session's";
        }
        if (answer.status == STATUS_SUCCESS) {
            const Bytes header = transmitRequest({});
            ASSERT_GE(answer.output.size(), header.size());
            EXPECT_TRUE(sessionCard_ >= 0 &&
                        Bytes(answer.output.begin() + static_cast<std::ptrdiff_t>(header.size()),
                              answer.output.end()) ==
                            answerOf(sessionCard_, longOne ? kLongAnswer : 0))
                << "the answer came from another card, or not whole";
        }
    }

    // A second handle's APDU from another thread, at the same time as the first handle's: it too
    // reaches the session's card or fails.
    void apdusOfTwoHandles() {
        const WDFFILEOBJECT second = stack_->openFile();
        pnp::IoResult other;
        std::thread thread([&] {
            other = stack_->ioctl(second, IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 1024)
                        .wait();
        });
        apdu();
        thread.join();
        stack_->cleanupFile(second);
        if (HasFatalFailure() || other.status != STATUS_SUCCESS)
            return;
        const Bytes header = transmitRequest({});
        ASSERT_GE(other.output.size(), header.size());
        const Bytes answer(other.output.begin() + static_cast<std::ptrdiff_t>(header.size()),
                           other.output.end());
        int from = kNoCard;
        for (int id = 0; id < static_cast<int>(kCards.size()); ++id) {
            if (answer == answerOf(id, 0))
                from = id;
        }
        if (sessionCard_ == kUnbound &&
            std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end()) {
            sessionCard_ = from;
            changesAtBinding_ = cardChanges();
        }
        EXPECT_EQ(from, sessionCard_)
            << "the second handle's APDU was answered by card " << from << ", not the session's";
    }

    // A change of the cards in the middle of a long APDU's exchange, between its packets or
    // between the reads of its answer: a swap, a removal, the other document laid beside, or
    // the cards out and back. The APDU reaches the session's card or fails, as do the ones
    // after it. Drawn from the side draws, so that the steps drawn stay those of the seed.
    void longApduWithChange() {
        using Between = sim::rfid::SimRfidUsbDevice::Between;
        // A session that has had its first answer, on a card in the field.
        if (sessionCard_ < 0 && !field_.empty()) {
            powerUp(true);
            ASSERT_NO_FATAL_FAILURE(apdu());
        }
        const Between where = side_() % 2 == 0 ? Between::Packets : Between::Reads;
        std::vector<int> after = field_;
        std::vector<IsoCard> cards;
        bool addOnly = false;
        const int other = field_.empty() ? -1 : kFirstDocument + kSecondDocument - field_[0];
        const bool documentBeside =
            !field_.empty() && (field_[0] == kFirstDocument || field_[0] == kSecondDocument) &&
            std::find(field_.begin(), field_.end(), other) == field_.end() &&
            field_.size() < kMostInField;
        switch (side_() % 4) {
            case 0: {  // another card in the place of those there
                std::vector<int> free;
                for (int id = 0; id < static_cast<int>(kCards.size()); ++id) {
                    if (std::find(field_.begin(), field_.end(), id) == field_.end())
                        free.push_back(id);
                }
                after = {free[side_() % free.size()]};
                break;
            }
            case 1:
                after.clear();
                break;
            case 2:
                if (documentBeside) {
                    after.push_back(other);
                    addOnly = true;
                }
                break;
            default:
                break;
        }
        const std::vector<int> added(addOnly ? after.end() - 1 : after.begin(), after.end());
        for (int id : added)
            cards.push_back(card(id));
        std::atomic<bool> changed{false};
        usb_.changeOnceBetween(where, [this, &cards, &changed, addOnly] {
            if (!addOnly)
                reader_.removeCard();
            for (IsoCard& c : cards)
                reader_.addCard(std::move(c));
            changed = true;
        });
        apdu(true);
        usb_.changeOnceBetween(where, nullptr);
        if (!changed)
            return;
        // The cards out and back are a change no list of cards shows.
        if (!addOnly && after == field_)
            changedWhileDown_ = changedWhileDown_ || poweredDown_;
        field_ = after;
    }

    // The changes of card the driver has recorded: it takes every card after the last as
    // another.
    ULONG cardChanges() {
        const ExchangeLock lock(device());
        return extension().CardChanges;
    }

    // In the background, a look of the driver's that began after the last step: the first may
    // end one already under way. On demand nothing looks by itself.
    void awaitScan() {
        if (mode_ == 0) {
            ASSERT_TRUE(reader_.awaitLooks(reader_.looks() + 2, mirbeck::test::kHangGuard))
                << "the driver stopped looking at the field";
        }
    }

    void search(int mode) {
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(mode)), 0).status, STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    }

    // The other document of a document in the field, laid beside it.
    void layDocumentBeside() {
        for (int document : {kFirstDocument, kSecondDocument}) {
            const int other = kFirstDocument + kSecondDocument - document;
            const bool in = std::find(field_.begin(), field_.end(), document) != field_.end();
            const bool otherIn = std::find(field_.begin(), field_.end(), other) != field_.end();
            if (in && !otherIn && field_.size() < kMostInField) {
                betweenScans([&] { reader_.addCard(card(other)); });
                field_.push_back(other);
                return;
            }
        }
    }

    // The cards leave. In the background, while the state is present and no request waits, the
    // service's tracking thread parks its next request the moment the driver's own scan has made
    // the removal known and let go of the library's lock: that request saw the card absent and
    // waits for a card, so the removal must not answer it. (On demand the removal is made known
    // by a host's call, while the library holds every other request.)
    struct AfterRemoval {
        std::mutex mutex;
        std::condition_variable parked;
        bool fired = false;
        bool done = false;
        std::optional<pnp::PendingIo> request;
        std::thread parker;
    };

    void removeAndParkAfter() {
        if (mode_ != 0 || field_.empty() || requestOutstanding() ||
            GetCardState(device()) < SCARD_PRESENT) {
            betweenScans([&] { reader_.removeCard(); });
            field_.clear();
            return;
        }
        auto state = std::make_shared<AfterRemoval>();
        afterRemoval_ = state;
        PKSPIN_LOCK lock = &extension().SmartcardExtension.OsData->SpinLock;
        platform::kernel::setSpinLockReleaseWatch(lock, [this, state] {
            // Its own look at the state takes the lock again.
            thread_local bool inside = false;
            if (inside)
                return;
            inside = true;
            const bool absent = GetCardState(device()) < SCARD_PRESENT;
            inside = false;
            std::unique_lock hold(state->mutex);
            if (!absent || state->fired)
                return;
            state->fired = true;
            state->parker = std::thread([this, state] {
                pnp::PendingIo request = parkRequest();
                std::scoped_lock parkedHold(state->mutex);
                state->request = request;
                state->done = true;
                state->parked.notify_all();
            });
            // Bounded: a parking held up behind the driver's thread is merely late.
            state->parked.wait_for(hold, kAnswerGuard, [&] { return state->done; });
        });
        betweenScans([&] { reader_.removeCard(); });
        field_.clear();
        bool parked = false;
        {
            std::unique_lock hold(state->mutex);
            parked = state->parked.wait_for(hold, mirbeck::test::kHangGuard,
                                            [&] { return state->done; });
            state->fired = true;  // a look still under way parks nothing now
        }
        platform::kernel::setSpinLockReleaseWatch(lock, nullptr);
        if (state->parker.joinable())
            state->parker.join();
        afterRemoval_.reset();
        ASSERT_TRUE(parked) << "the driver's scans never made the removal known";
        // It waits for a card: answered, the driver must say one is there.
        parked_ = state->request;
        if (!parked_->completed())
            return;
        const NTSTATUS status = parked_->wait().status;
        EXPECT_NE(status, STATUS_DEVICE_BUSY) << "the slot was held for a request that is gone";
        if (status == STATUS_SUCCESS) {
            EXPECT_GE(GetCardState(device()), static_cast<ULONG>(SCARD_PRESENT))
                << "the request parked right after the removal was answered by it";
        }
    }

    void changeLookApdu() {
        // A session that has had its first answer, on a card in the field.
        if (sessionCard_ < 0 && !field_.empty()) {
            powerUp(true);
            ASSERT_NO_FATAL_FAILURE(apdu());
        }
        const bool onDocument = sessionCard_ == kFirstDocument || sessionCard_ == kSecondDocument;
        switch (onDocument && random_() % 2 == 0 ? 3 + random_() % 2 : random_() % 4) {
            case 0:
                ASSERT_NO_FATAL_FAILURE(makeStep(Step::Swap));
                break;
            case 1:
                layDocumentBeside();
                break;
            case 2:
                ASSERT_NO_FATAL_FAILURE(makeStep(Step::OutAndBack));
                break;
            case 3: {
                // One document for the other of its issuer.
                const int document = sessionCard_ == kFirstDocument    ? kSecondDocument
                                     : sessionCard_ == kSecondDocument ? kFirstDocument
                                     : random_() % 2 == 0              ? kFirstDocument
                                                                       : kSecondDocument;
                betweenScans([&] { reader_.insertCard(card(document)); });
                field_ = {document};
                break;
            }
            default:
                layDocumentBeside();
                break;
        }
        switch (random_() % 3) {
            case 0:
                ASSERT_NO_FATAL_FAILURE(awaitScan());
                break;
            default:
                // The host's search waits for a tracking request, as the service keeps one.
                park();
                ASSERT_NO_FATAL_FAILURE(search(static_cast<int>(random_() % 3 == 0)));
                break;
        }
        ASSERT_NO_FATAL_FAILURE(apdu(random_() % 2 == 0));
    }

    // A document lies still, reported present, and cards of its make lie down beside it and
    // stay: a phone (a random UID, the document's ATQA and SAK, another ATS), the other
    // document of its issuer, a tag that never halts, or a card whose anticollision always
    // arrives garbled; perhaps with a card of another kind in front of them, whose lower UID
    // wins every anticollision. Before they come the host has no session, or the card powered
    // without a protocol (as the service does to read the ATR), or a session open on it. Round
    // after round the service powers the session's card down and up again twice, and the
    // driver's own scan looks. After every round: with no session, or beside a card the driver
    // tells apart, the document is never reported gone and stays present, and the session goes
    // on; beside one it cannot tell from the session's card, the session ends at most once, and
    // until then its APDUs reach the session's document. Then a host opens a session on the
    // card there and its APDU reaches it (or, beside a card the driver cannot tell apart, the
    // next look has ended that session too).
    // Drawn from a stream of its own, after the seed's steps.
    void stillBesideEpisode() {
        enum { kPhone, kOtherDocument, kTag, kGarbled };
        enum { kReported, kPowered, kSession };
        const int beside = static_cast<int>(still_() % 4);
        const int held = static_cast<int>(still_() % 3);
        const bool inFront = still_() % 3 == 0;
        const int document = kFirstDocument + static_cast<int>(still_() % 2);
        const bool toldApart = beside == kPhone || beside == kTag;
        static const char* const kBesideNames[] = {"phone", "second document", "tag", "garbled"};
        static const char* const kHeldNames[] = {"reported", "powered", "session"};
        std::ostringstream name;
        name << "still beside: " << kBesideNames[beside]
             << (inFront ? " behind a card of another kind" : "") << ", " << kHeldNames[held];
        SCOPED_TRACE(name.str());
        watch_->progress(" " + name.str());
        // The driver's own scans look at the field in the background only.
        if (mode_ != 0)
            ASSERT_NO_FATAL_FAILURE(makeStep(Step::ModeSwitch));
        // The field empties (the scan that sees it ends any session), then the document alone.
        if (parked_ && !parked_->completed())
            parked_->cancel();
        if (parked_)
            parked_->wait();
        parked_.reset();
        const std::size_t unanswered = reader_.unansweredRequests();
        betweenScans([&] { reader_.removeCard(); });
        for (int card : field_)
            goneSincePowerUp_.push_back(card);
        field_.clear();
        ASSERT_TRUE(reader_.awaitUnansweredRequests(unanswered + 1, mirbeck::test::kHangGuard));
        betweenScans([] {});  // the scan that saw the field empty is over
        ASSERT_LT(GetCardState(device()), static_cast<ULONG>(SCARD_PRESENT))
            << "the empty field was not reported";
        // Whatever session there was has lost its card and its state with it (the driver may
        // have had no card reported, and then counts no change): the next power-up is for the
        // card then there.
        if (sessionCard_ >= 0)
            goneSincePowerUp_.push_back(sessionCard_);
        sessionCard_ = kNoCard;
        candidates_.clear();
        park();
        betweenScans([&] { reader_.insertCard(card(document)); });
        field_ = {document};
        if (std::find(seen_.begin(), seen_.end(), document) == seen_.end())
            seen_.push_back(document);
        ASSERT_TRUE(completesInTime(*parked_, mirbeck::test::kHangGuard))
            << "the document was never reported present";
        parked_->wait();
        parked_.reset();
        if (held == kPowered)
            powerUp(false);
        if (held == kSession) {
            powerUp(true);
            ASSERT_NO_FATAL_FAILURE(apdu());
            ASSERT_EQ(lastApdu_, STATUS_SUCCESS) << "the session on the document got no answer";
        }
        const bool session = held == kSession;
        const ULONG changes = cardChanges();
        park();
        betweenScans([&] {
            if (inFront) {
                reader_.addCard(card(0));
                field_.push_back(0);
            }
            switch (beside) {
                case kPhone:
                    reader_.addCard(card(4));
                    field_.push_back(4);
                    break;
                case kOtherDocument:
                    reader_.addCard(card(kFirstDocument + kSecondDocument - document));
                    field_.push_back(kFirstDocument + kSecondDocument - document);
                    break;
                case kTag: {
                    // A tag of another kind whose UID comes after any document's.
                    IsoCard tag = card(0);
                    tag.uid = {0x5F, 0x10, 0x20, 0x30};
                    tag.atqa = {0x44, 0x00};
                    tag.sak = 0x00;
                    tag.neverHalts = true;
                    tag.apdu = [apdus = strayApdus_](const Bytes&) {
                        ++*apdus;
                        return Bytes{0x6F, 0x00};
                    };
                    reader_.addCard(tag);
                    break;
                }
                default: {
                    IsoCard garbled = card(0);
                    garbled.uid = {0x6A, 0x01, 0x02, 0x03};
                    garbled.garbledAnticollision = true;
                    garbled.apdu = [apdus = strayApdus_](const Bytes&) {
                        ++*apdus;
                        return Bytes{0x6F, 0x00};
                    };
                    reader_.addCard(garbled);
                    break;
                }
            }
        });
        for (int card : field_) {
            if (std::find(seen_.begin(), seen_.end(), card) == seen_.end())
                seen_.push_back(card);
        }
        constexpr int kRounds = 4;
        constexpr int kCyclesPerRound = 2;
        bool ended = false;
        bool reopened = false;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // The service's own power cycles of the session, then the driver's own scan: each
            // power-down's field-off gives the documents new UIDs, and only the look before it
            // tells whether another of the session's kind lies behind the cards that answer
            // first (a scan of the driver's own sees it only when it comes before the
            // session's card).
            for (int cycle = 0; cycle < kCyclesPerRound && session && !ended; ++cycle) {
                ASSERT_NO_FATAL_FAILURE(makeStep(Step::PowerDown));
                powerUp(true);
                // A change the driver recorded meanwhile ended the session, even where the
                // power-up then opened one on the card it reported next.
                ended =
                    !lastPowerUp_ || lastProtocol_ != STATUS_SUCCESS || cardChanges() != changes;
                // That new session lies beside the other document too, and a look ends it once.
                reopened = reopened || (cardChanges() != changes && lastPowerUp_ &&
                                        lastProtocol_ == STATUS_SUCCESS);
                if (!ended) {
                    ASSERT_NO_FATAL_FAILURE(apdu());
                    ended = lastApdu_ != STATUS_SUCCESS;
                }
            }
            ASSERT_NO_FATAL_FAILURE(awaitScan());
            if (session && !ended) {
                ASSERT_NO_FATAL_FAILURE(apdu());
                ended = lastApdu_ != STATUS_SUCCESS;
            }
            EXPECT_EQ(strayApdus_->load(), 0) << "an APDU reached the tag or the garbled card";
            if (!session || toldApart) {
                EXPECT_FALSE(ended) << "the session ended beside a card told apart from it";
                EXPECT_EQ(cardChanges(), changes) << "the document lying still was recorded gone";
                EXPECT_FALSE(parked_->completed())
                    << "the document lying still was reported gone: "
                    << (parked_->completed() ? parked_->wait().status : 0);
                EXPECT_GE(GetCardState(device()), static_cast<ULONG>(SCARD_PRESENT))
                    << "the document lying still is not shown present";
            } else {
                EXPECT_LE(cardChanges(), changes + (reopened ? 2 : 1))
                    << "the reader did not settle on one card";
            }
        }
        // The service re-parks after a change, and the card there is reported again (at once,
        // where the scan that ended the session found the card there).
        if (parked_->completed()) {
            parked_->wait();
            parked_.reset();
            const bool shown = GetCardState(device()) >= SCARD_PRESENT;
            park();
            if (!shown) {
                ASSERT_TRUE(completesInTime(*parked_, mirbeck::test::kHangGuard))
                    << "no card was reported after the session ended";
                parked_->wait();
                parked_.reset();
            }
        }
        powerUp(true);
        EXPECT_TRUE(lastPowerUp_) << "a host could not power the card lying still";
        if (toldApart || !session) {
            EXPECT_TRUE(lastProtocol_ == STATUS_SUCCESS ||
                        (!toldApart && lastProtocol_ == STATUS_NO_MEDIA))
                << "a host could not open a session on the card lying still: " << lastProtocol_;
        }
        ASSERT_NO_FATAL_FAILURE(apdu());
        if (toldApart) {
            EXPECT_EQ(lastApdu_, STATUS_SUCCESS)
                << "a host's session on the document got no answer";
        }
        EXPECT_EQ(strayApdus_->load(), 0) << "an APDU reached the tag or the garbled card";
    }

    void makeStep(Step step) {
        switch (step) {
            case Step::Remove:
                ASSERT_NO_FATAL_FAILURE(removeAndParkAfter());
                break;
            case Step::Insert:
            case Step::Swap: {
                const int id = pick(field_);
                betweenScans([&] { reader_.insertCard(card(id)); });
                field_ = {id};
                break;
            }
            case Step::LayBeside:
                if (field_.size() < kMostInField) {
                    const int id = pick(field_);
                    betweenScans([&] { reader_.addCard(card(id)); });
                    field_.push_back(id);
                }
                break;
            case Step::OutAndBack:
                betweenScans([&] { reader_.removeCard(); });
                putIn(field_);
                changedWhileDown_ = changedWhileDown_ || poweredDown_;
                break;
            case Step::PowerDown:
                ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0);
                poweredDown_ = true;
                break;
            case Step::PowerUpWithProtocol:
            case Step::PowerUpWithoutProtocol:
                powerUp(step == Step::PowerUpWithProtocol);
                break;
            case Step::Search0:
            case Step::Search1:
                ASSERT_NO_FATAL_FAILURE(search(step == Step::Search0 ? 0 : 1));
                break;
            case Step::ModeSwitch:
                mode_ = 1 - mode_;
                ASSERT_EQ(
                    ioctl(IOCTL_VENDOR_ESCAPE, escape(102, {static_cast<UCHAR>(mode_)}), 0).status,
                    STATUS_SUCCESS);
                break;
            case Step::Park:
                park();
                break;
            case Step::Cancel:
                if (requestOutstanding()) {
                    parked_->cancel();
                    parked_->wait();
                }
                break;
            case Step::CleanupWhileParking:
                // The file closes while its request is being parked.
                if (!requestOutstanding()) {
                    platform::kernel::smclib::setParkingHook(
                        [this, file = trackFile_](PSMARTCARD_EXTENSION, PIRP) {
                            platform::kernel::smclib::setParkingHook(nullptr);
                            stack_->cleanupFile(file);
                        });
                    pnp::PendingIo request = parkRequest();
                    platform::kernel::smclib::setParkingHook(nullptr);
                    EXPECT_TRUE(completesInTime(request, kAnswerGuard))
                        << "the closed file's request stayed";
                    request.wait();
                    parked_.reset();
                    trackFile_ = stack_->openFile();
                }
                break;
            case Step::CloseAndReopen:
                closeTrackingFile();
                break;
            case Step::Apdu:
            case Step::LongApdu:
                ASSERT_NO_FATAL_FAILURE(apdu(step == Step::LongApdu));
                break;
            case Step::AwaitScan:
                ASSERT_NO_FATAL_FAILURE(awaitScan());
                break;
            case Step::LayDocumentBeside:
                layDocumentBeside();
                break;
            case Step::ChangeLookApdu:
                ASSERT_NO_FATAL_FAILURE(changeLookApdu());
                break;
            case Step::ReaderStalls: {
                // Whichever command comes next meets it: a scan's or the APDU's. Each exchange
                // ends within its bound; one answer left over from an earlier stall may end
                // meanwhile.
                const std::size_t reads = usb_.inReadCount();
                const std::size_t commands = reader_.commandLog().size();
                for (auto& script : stalledAnswer(static_cast<int>(random_() % 4)))
                    usb_.scriptAnswer(std::move(script));
                ASSERT_NO_FATAL_FAILURE(apdu());
                EXPECT_LE(usb_.inReadCount() - reads,
                          (reader_.commandLog().size() - commands + 1) * kMostReadsPerCommand)
                    << "an exchange read on past its bound";
                break;
            }
            case Step::Count:
                break;
        }
    }

    // No slot is held for a request that is gone: with none outstanding, the slot is free.
    void checkSlot() {
        if (!requestOutstanding()) {
            EXPECT_FALSE(TrackingRequestPending(device()))
                << "the slot is held by a request that is gone";
        }
    }

    // The log read back begins with the entry of the read before it (its size), whatever the
    // driver logged after that read.
    void checkLog() {
        const pnp::IoResult read = ioctl(IOCTL_VENDOR_ESCAPE, escape(127), kDebugLogSize);
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        const std::string text(read.output.begin(), read.output.end());
        if (lastRead_ > 0) {
            const std::string entry =
                "VendorIoctlInt: ANSWER[" + std::to_string(lastRead_) + "]:\n";
            EXPECT_EQ(text.compare(0, entry.size(), entry), 0)
                << "the log lost what came after its last read (" << text.size()
                << " bytes, beginning " << text.substr(0, 40) << ")";
        }
        lastRead_ = text.size();
    }

    static constexpr int kNoCard = -1;
    static constexpr int kUnbound = -2;

    std::mt19937 random_;
    std::mt19937 side_;   // draws that leave the steps drawn from random_ as they were
    std::mt19937 still_;  // the cards lying still, after the steps (their own draws)
    std::shared_ptr<std::atomic<int>> strayApdus_ = std::make_shared<std::atomic<int>>(0);
    bool lastPowerUp_ = false;
    NTSTATUS lastProtocol_ = STATUS_UNSUCCESSFUL;
    NTSTATUS lastApdu_ = STATUS_UNSUCCESSFUL;
    ULONG mode_ = 0;
    WDFFILEOBJECT trackFile_ = nullptr;
    std::array<std::shared_ptr<std::atomic<int>>, kCards.size()> apdus_;
    std::vector<int> field_;
    int sessionCard_ = kNoCard;
    std::vector<int> candidates_;  // while unbound: the cards the session may be for
    ULONG changesAtBinding_ = 0;   // the driver's count of changes when the session was bound
    bool poweredDown_ = false;     // since the last power-up
    bool changedWhileDown_ = false;
    std::vector<int> goneSincePowerUp_;  // cards that left the field since the last power-up
    std::vector<int> seen_;              // every card that was in the field
    std::optional<pnp::PendingIo> parked_;
    std::shared_ptr<AfterRemoval> afterRemoval_;  // while its step runs
    std::size_t lastRead_ = 0;
    // Ends with the test object, after the teardown: watches that as well.
    std::optional<HangWatch> watch_;
};

constexpr int kStillEpisodes = 2;

TEST_P(CardSequenceTest, EveryApduReachesItsSessionsCardOrFails) {
    const ULONG steps = environmentNumber("MIRBECK_SEQUENCE_STEPS", 40);
    std::ostringstream done;
    watch_.emplace("seed " + std::to_string(GetParam()));
    for (ULONG i = 0; i < steps && !HasFailure(); ++i) {
        // APDUs, power-ups and the shape of the identity faults come most often.
        std::uniform_int_distribution<int> any(0, static_cast<int>(Step::Count) + 5);
        const int drawn = any(random_);
        constexpr Step kOften[] = {Step::Apdu, Step::PowerUpWithProtocol, Step::ChangeLookApdu};
        const Step step =
            drawn >= static_cast<int>(Step::Count) ? kOften[drawn % 3] : static_cast<Step>(drawn);
        // One of the often drawn APDUs goes beside another handle's, drawing nothing more; a
        // long APDU may meet a change in the middle of its exchange (a side draw).
        const bool twoHandles = drawn == static_cast<int>(Step::Count) + 3;
        const bool changeInApdu = step == Step::LongApdu && side_() % 2 == 0;
        done << " "
             << (twoHandles     ? "apdus of two handles"
                 : changeInApdu ? "long apdu with a change in its exchange"
                                : nameOf(step))
             << ";";
        watch_->progress(done.str());
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", steps:" + done.str());
        const std::vector<int> fieldBefore = field_;
        if (twoHandles)
            ASSERT_NO_FATAL_FAILURE(apdusOfTwoHandles());
        else if (changeInApdu)
            ASSERT_NO_FATAL_FAILURE(longApduWithChange());
        else
            ASSERT_NO_FATAL_FAILURE(makeStep(step));
        if (poweredDown_ && field_ != fieldBefore)
            changedWhileDown_ = true;
        for (int card : fieldBefore) {
            if (std::find(field_.begin(), field_.end(), card) == field_.end())
                goneSincePowerUp_.push_back(card);
        }
        for (int card : field_) {
            if (std::find(seen_.begin(), seen_.end(), card) == seen_.end())
                seen_.push_back(card);
        }
        checkSlot();
        ASSERT_NO_FATAL_FAILURE(checkLog());
    }
    for (int episode = 0; episode < kStillEpisodes && !HasFailure(); ++episode) {
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", steps:" + done.str());
        ASSERT_NO_FATAL_FAILURE(stillBesideEpisode());
        checkSlot();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CardSequenceTest, ::testing::ValuesIn(seeds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
