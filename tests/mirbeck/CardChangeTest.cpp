// Cards that change under an open session: a card swapped for another between two scans, with
// or without a tracking request waiting, and a reader unplugged while an APDU waits for the
// detection thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "CardSessionSupport.h"
#include "DriverStackFixture.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::IsoCard;
using mirbeck::test::u32;
using sim::rfid::Bytes;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

using mirbeck::test::completesInTime;
using mirbeck::test::countingCard;
using mirbeck::test::kAtsWithHistory;
using mirbeck::test::kHangGuard;
using mirbeck::test::kPlainAts;
using mirbeck::test::kSelect;
using mirbeck::test::randomUidCard;
using mirbeck::test::transmitRequest;

class CardChangeTest : public mirbeck::test::DriverStackFixture {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        startStack();
    }

    void powerUp() {
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
    }

    // The first look at a card: the detection thread's scan, or on demand the host's search
    // (mode 0 for a card no earlier search reported, 1 for any card).
    void findCard(std::optional<ULONG> searchMode) {
        pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        if (searchMode) {
            ASSERT_EQ(
                ioctl(IOCTL_VENDOR_ESCAPE, mirbeck::test::escape(103, u32(*searchMode)), 0).status,
                STATUS_SUCCESS);
        }
        ASSERT_TRUE(completesInTime(present));
        ASSERT_EQ(present.wait().status, STATUS_SUCCESS);
    }

    // The tracking request parked before the change, or a new one, reports the card gone.
    void expectGone(std::optional<pnp::PendingIo> parked = std::nullopt) {
        pnp::PendingIo absent =
            parked ? *parked : stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        ASSERT_TRUE(completesInTime(absent)) << "the change was never reported";
        EXPECT_EQ(absent.wait().status, STATUS_SUCCESS);
    }

    // Then the next tracking request reports the card now in the field.
    void expectGoneThenThere(std::optional<pnp::PendingIo> parked = std::nullopt) {
        ASSERT_NO_FATAL_FAILURE(expectGone(std::move(parked)));
        pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        ASSERT_TRUE(completesInTime(present)) << "the card there was never reported";
        EXPECT_EQ(present.wait().status, STATUS_SUCCESS);
    }

    pnp::IoResult transmit() {
        return ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 64);
    }

    static Bytes reply(const Bytes& statusWord) {
        Bytes expected = transmitRequest({});
        expected.insert(expected.end(), statusWord.begin(), statusWord.end());
        return expected;
    }
};

struct SwapCase {
    const char* name;
    Bytes firstUid;
    Bytes secondUid;
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class CardSwapTest : public CardChangeTest, public ::testing::WithParamInterface<SwapCase> {};

// The new card is found between two scans while the old one's session is open: the service is
// told the card went, then that one is there, and the old session's next APDU reaches no card.
TEST_P(CardSwapTest, ReportsAbsentThenPresentAndEndsTheOldSession) {
    const SwapCase& c = GetParam();
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard(c.firstUid, {0x90, 0x00}, firstApdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    reader_.insertCard(countingCard(c.secondUid, {0x62, 0x83}, secondApdus));

    ASSERT_NO_FATAL_FAILURE(expectGoneThenThere(absent));
    EXPECT_NE(transmit().status, STATUS_SUCCESS) << "the old session still reaches a card";
    EXPECT_EQ(secondApdus->load(), 0);

    // A new session talks to the new card.
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x62, 0x83}));
    EXPECT_EQ(firstApdus->load(), 1);
}

// The card is swapped after the power-up that handed out its ATR and before the protocol is
// asked for, as when the service's power-up came from a record the scan had not yet corrected:
// the protocol is refused, and the session never reaches the new card.
TEST_P(CardSwapTest, SwapBetweenPowerUpAndProtocolRefusesTheProtocol) {
    const SwapCase& c = GetParam();
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard(c.firstUid, {0x90, 0x00}, firstApdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    reader_.insertCard(countingCard(c.secondUid, {0x62, 0x83}, secondApdus));
    ASSERT_NO_FATAL_FAILURE(expectGoneThenThere(absent));

    EXPECT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
              STATUS_NO_MEDIA)
        << "the protocol was set for a card that was never powered up";
    EXPECT_NE(transmit().status, STATUS_SUCCESS) << "the session reached the new card";
    EXPECT_EQ(secondApdus->load(), 0);

    // A session powered up on the new card talks to it.
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x62, 0x83}));
    EXPECT_EQ(firstApdus->load(), 0);
}

// The same swap while no tracking request waits, as between two requests of the service: the
// scan that finds the new card records the old one gone, so the old session's next APDU fails
// as after a removal and never reaches the new card; the next tracking requests see the card
// absent, then present.
TEST_P(CardSwapTest, SwapBetweenTrackingRequestsEndsTheOldSession) {
    const SwapCase& c = GetParam();
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard(c.firstUid, {0x90, 0x00}, firstApdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));

    reader_.insertCard(countingCard(c.secondUid, {0x62, 0x83}, secondApdus));
    ASSERT_TRUE(reader_.awaitActivation(c.secondUid, kHangGuard)) << "no scan found the new card";

    EXPECT_EQ(transmit().status, STATUS_NO_MEDIA) << "the old session still reaches a card";
    EXPECT_EQ(secondApdus->load(), 0);
    ASSERT_NO_FATAL_FAILURE(expectGoneThenThere());

    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x62, 0x83}));
    EXPECT_EQ(firstApdus->load(), 1);
}

const SwapCase kSwapCases[] = {
    {"FourToSevenByteUid", {0x01, 0x02, 0x03, 0x04}, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    {"SevenToFourByteUid", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x01, 0x02, 0x03, 0x04}},
    {"SameLengthOtherUid", {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x05}},
};

INSTANTIATE_TEST_SUITE_P(Cards, CardSwapTest, ::testing::ValuesIn(kSwapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that leaves and comes back was reset on the way: whether a scan saw the field empty
// or only found the card again after it, the old session ends, and the service is told the
// card went, then that it is there.
enum class Return {
    AfterAnEmptyScan,  // a scan found no card in between
    BetweenTwoScans,   // taken out and put back before the next scan
};

struct ReturnCase {
    const char* name;
    Return way;
    bool requestParked;  // a tracking request for the card's removal waits meanwhile
    // "R_Detect_PowerOffBefore": with it (the default) every scan of a card begins with a
    // field-off of the driver's own, after which a card back in its place is the same to it.
    ULONG powerOffBefore;
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class CardReturnTest : public CardChangeTest, public ::testing::WithParamInterface<ReturnCase> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Detect_PowerOffBefore",
                           GetParam().powerOffBefore);
        startStack();
    }
};

TEST_P(CardReturnTest, CardPutBackEndsTheOldSession) {
    const ReturnCase& c = GetParam();
    const Bytes uid = {0x01, 0x02, 0x03, 0x04};
    auto apdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard(uid, {0x90, 0x00}, apdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    std::optional<pnp::PendingIo> parked;
    if (c.requestParked)
        parked = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    const std::size_t activations = reader_.activations();
    if (c.way == Return::AfterAnEmptyScan) {
        const std::size_t unanswered = reader_.unansweredRequests();
        reader_.removeCard();
        ASSERT_TRUE(reader_.awaitUnansweredRequests(unanswered + 1, kHangGuard));
    }
    reader_.insertCard(countingCard(uid, {0x90, 0x00}, apdus));
    ASSERT_TRUE(reader_.awaitActivations(activations + 1, kHangGuard))
        << "no scan found the card again";

    EXPECT_EQ(transmit().status, STATUS_NO_MEDIA) << "the old session reached the reset card";
    EXPECT_EQ(apdus->load(), 1);
    ASSERT_NO_FATAL_FAILURE(expectGoneThenThere(parked));

    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x90, 0x00}));
    EXPECT_EQ(apdus->load(), 2);
}

const ReturnCase kReturnCases[] = {
    {"AfterAnEmptyScanNoRequest", Return::AfterAnEmptyScan, false, 1},
    {"AfterAnEmptyScanRequestParked", Return::AfterAnEmptyScan, true, 1},
    {"AfterAnEmptyScanNoFieldOffNoRequest", Return::AfterAnEmptyScan, false, 0},
    {"BetweenTwoScansNoFieldOffNoRequest", Return::BetweenTwoScans, false, 0},
    {"BetweenTwoScansNoFieldOffRequestParked", Return::BetweenTwoScans, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, CardReturnTest, ::testing::ValuesIn(kReturnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Background polling or on demand, chosen before the device starts.
struct ModeCase {
    const char* name;
    ULONG pcscMode;
    bool requestParked;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class CardPowerCycleTest : public CardChangeTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", GetParam().pcscMode);
        startStack();
    }

    void findCard() {
        CardChangeTest::findCard(GetParam().pcscMode != 0 ? std::optional<ULONG>(0) : std::nullopt);
    }

    // The service powers the card down and up again under a session: the session goes on and
    // no change is reported.
    void powerCycleKeepsTheSession(IsoCard card, const std::shared_ptr<std::atomic<int>>& apdus) {
        reader_.insertCard(std::move(card));
        ASSERT_NO_FATAL_FAILURE(findCard());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
        uidBeforeCycle_ = reader_.uidsInField().at(0);
        std::optional<pnp::PendingIo> absent;
        if (GetParam().requestParked)
            absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

        const std::size_t activations = reader_.activations();
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
        // In the background the next scan finds the card again before the power-up comes.
        if (GetParam().pcscMode == 0) {
            ASSERT_TRUE(reader_.awaitActivations(activations + 1, kHangGuard));
        }
        ASSERT_NO_FATAL_FAILURE(powerUp());

        EXPECT_EQ(transmit().output, reply({0x90, 0x00}));
        EXPECT_EQ(apdus->load(), 2);
        if (absent) {
            EXPECT_FALSE(absent->completed()) << "the card was reported gone";
            absent->cancel();
            EXPECT_EQ(absent->wait().status, STATUS_CANCELLED);
        }
    }

    Bytes uidBeforeCycle_;
};

// A document's chip: the driver's own field-off gave it a new UID, and it is still the same
// card.
TEST_P(CardPowerCycleTest, RandomUidCardSurvivesThePowerCycle) {
    auto apdus = std::make_shared<std::atomic<int>>(0);
    ASSERT_NO_FATAL_FAILURE(powerCycleKeepsTheSession(randomUidCard(apdus), apdus));
    EXPECT_NE(reader_.uidsInField().at(0), uidBeforeCycle_) << "the card kept its UID";
}

// A card with a fixed UID that the host's own search found (on demand): the search's list of
// cards it reported is for the next search, and does not hide the card from the APDU's scan.
TEST_P(CardPowerCycleTest, FixedUidCardSurvivesThePowerCycle) {
    auto apdus = std::make_shared<std::atomic<int>>(0);
    ASSERT_NO_FATAL_FAILURE(powerCycleKeepsTheSession(
        countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, apdus), apdus));
}

// On demand the power-up hands out the ATR the last search saw; the APDU's own search then
// finds another card in its place. Nothing negotiated with the old card holds for it: the APDU
// fails as after a removal and never reaches the new card.
class OnDemandSwapTest : public CardPowerCycleTest {};

TEST_P(OnDemandSwapTest, CardSwappedAcrossThePowerCycleEndsTheOldSession) {
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, firstApdus));
    ASSERT_NO_FATAL_FAILURE(findCard());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    std::optional<pnp::PendingIo> parked;
    if (GetParam().requestParked)
        parked = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    reader_.insertCard(countingCard({0x05, 0x06, 0x07, 0x08}, {0x62, 0x83}, secondApdus));
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().status, STATUS_NO_MEDIA) << "the old session reached the new card";
    EXPECT_EQ(secondApdus->load(), 0);

    ASSERT_NO_FATAL_FAILURE(expectGone(parked));
    ASSERT_NO_FATAL_FAILURE(findCard());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x62, 0x83}));
    EXPECT_EQ(firstApdus->load(), 1);
}

const ModeCase kModeCases[] = {
    {"BackgroundNoRequest", 0, false},
    {"BackgroundRequestParked", 0, true},
    {"OnDemandNoRequest", 1, false},
    {"OnDemandRequestParked", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, CardPowerCycleTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In the background the power-up looks for the card itself, and reports a swap it finds.
const ModeCase kOnDemandCases[] = {
    {"NoRequest", 1, false},
    {"RequestParked", 1, true},
};

INSTANTIATE_TEST_SUITE_P(OnDemand, OnDemandSwapTest, ::testing::ValuesIn(kOnDemandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two documents of one issuer: random UIDs, the same ATQA, SAK and ATS. One is swapped for the
// other while the session is idle; the driver's next look (its own scan, or on demand the host's
// search for further cards) switches the field off first, after which nothing the new document
// says tells it from the old. The old one was asked for before the field went off, and was gone:
// the session ends, and no byte of it reaches the other document.
class DocumentSwapTest : public CardPowerCycleTest {};

TEST_P(DocumentSwapTest, DocumentSwappedForAnotherOfItsIssuerEndsTheSession) {
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(randomUidCard(firstApdus));
    ASSERT_NO_FATAL_FAILURE(findCard());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    std::optional<pnp::PendingIo> parked;
    if (GetParam().requestParked)
        parked = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    const std::size_t activations = reader_.activations();
    reader_.insertCard(randomUidCard(secondApdus, kPlainAts, {0x62, 0x83}));
    if (GetParam().pcscMode == 0) {
        ASSERT_TRUE(reader_.awaitActivations(activations + 1, kHangGuard));
    } else {
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, mirbeck::test::escape(103, u32(0)), 0).status,
                  STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    }

    EXPECT_NE(transmit().status, STATUS_SUCCESS) << "the old session went on";
    EXPECT_EQ(secondApdus->load(), 0) << "the old session reached the other document";
    EXPECT_EQ(firstApdus->load(), 1);
    ASSERT_NO_FATAL_FAILURE(expectGone(std::move(parked)));
}

INSTANTIATE_TEST_SUITE_P(Modes, DocumentSwapTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two documents of one issuer in the field at once: the session's, and another of its kind laid
// beside it. Round after round the driver looks (its own scan, or the host's search for further
// cards) and the old session sends an APDU. After the driver's own field-off either document may
// answer first, and nothing tells them apart: once it has seen the other, the session ends and
// the change is reported. No byte of the session ever reaches the other document. In the
// background a search soon after an APDU is a presence poll (the presence-check command, or
// nothing within the quiet time after an APDU), so there the session may go on with its card.
// A further card of the session's kind that the driver's own look saw before its field-off ends
// the session at once (EndsAtOnce).
enum class Outcome { Ends, EndsAtOnce, Either };

struct BesideCase {
    const char* name;
    ULONG pcscMode;
    bool search;         // the host's search for further cards, else the driver's own scan
    bool presenceCheck;  // firmware with the presence-check command
    Outcome outcome;
    // A card of another kind lies beside as well, and its lower UID wins every anticollision:
    // the other document answers only once that card is put to rest.
    bool behindAnotherCard = false;
};

void PrintTo(const BesideCase& c, std::ostream* os) {
    *os << c.name;
}

class DocumentBesideTest : public CardChangeTest, public ::testing::WithParamInterface<BesideCase> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        if (GetParam().presenceCheck)
            reader_.setIdentity({5, 25, {1, 2, 3, 4}});
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", GetParam().pcscMode);
        startStack();
    }

    // The service keeps a tracking request parked, as pcscd does; a search needs one.
    void park() {
        if (parked_ && !parked_->completed())
            return;
        if (parked_ && parked_->wait().status == STATUS_SUCCESS && parkedForAbsence_)
            goneReported_ = true;
        const pnp::IoResult state = ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        parkedForAbsence_ = state.status == STATUS_SUCCESS && state.output.size() == 4 &&
                            state.output[0] >= SCARD_PRESENT;
        parked_ = stack_->ioctl(
            file_, parkedForAbsence_ ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {},
            0);
    }

    void TearDown() override {
        if (parked_ && !parked_->completed())
            parked_->cancel();
        if (parked_)
            parked_->wait();
        parked_.reset();
        CardChangeTest::TearDown();
    }

    std::optional<pnp::PendingIo> parked_;
    bool parkedForAbsence_ = false;
    bool goneReported_ = false;
};

TEST_P(DocumentBesideTest, SessionNeverReachesTheOtherDocument) {
    const BesideCase& c = GetParam();
    constexpr int kRounds = 12;
    auto ownApdus = std::make_shared<std::atomic<int>>(0);
    auto otherApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(randomUidCard(ownApdus));
    CardChangeTest::findCard(c.pcscMode != 0 ? std::optional<ULONG>(0) : std::nullopt);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    park();

    auto thirdApdus = std::make_shared<std::atomic<int>>(0);
    {
        // Between two uses of the reader: the change lands in no scan's look.
        const ExchangeLock lock(device());
        if (c.behindAnotherCard) {
            reader_.addCard(
                countingCard({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x62, 0x84}, thirdApdus));
        }
        reader_.addCard(randomUidCard(otherApdus, kPlainAts, {0x62, 0x83}));
    }
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (c.search) {
            park();
            ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, mirbeck::test::escape(103, u32(0)), 0).status,
                      STATUS_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
        } else {
            // A scan that began after the last step: one activation may be the end of a scan
            // already under way.
            ASSERT_TRUE(reader_.awaitActivations(reader_.activations() + 2, kHangGuard));
        }
        const pnp::IoResult answer = transmit();
        EXPECT_EQ(otherApdus->load(), 0) << "the session reached the other document";
        EXPECT_EQ(thirdApdus->load(), 0) << "the session reached the card of another kind";
        if (answer.status == STATUS_SUCCESS) {
            EXPECT_EQ(answer.output, reply({0x90, 0x00}));
            ++answered;
        }
    }
    if (c.outcome == Outcome::Ends) {
        EXPECT_LT(answered, kRounds) << "the session went on beside the other document";
    }
    if (c.outcome == Outcome::EndsAtOnce) {
        EXPECT_EQ(answered, 0) << "the session went on after the driver's look at the field";
    }
    EXPECT_EQ(ownApdus->load(), answered + 1);
    if (answered < kRounds) {
        park();
        if (!goneReported_ && parkedForAbsence_) {
            ASSERT_TRUE(completesInTime(*parked_)) << "the change was never reported";
            EXPECT_EQ(parked_->wait().status, STATUS_SUCCESS);
        }
    }
}

const BesideCase kBesideCases[] = {
    {"BackgroundScans", 0, false, false, Outcome::Ends},
    {"BackgroundSearches", 0, true, false, Outcome::Either},
    {"BackgroundSearchesPresenceCheck", 0, true, true, Outcome::Either},
    {"OnDemandSearches", 1, true, false, Outcome::Ends},
    {"OnDemandSearchesPresenceCheck", 1, true, true, Outcome::Ends},
    {"BackgroundScansBehindAnotherCard", 0, false, false, Outcome::EndsAtOnce, true},
    {"OnDemandSearchesBehindAnotherCard", 1, true, false, Outcome::Ends, true},
};

INSTANTIATE_TEST_SUITE_P(Rounds, DocumentBesideTest, ::testing::ValuesIn(kBesideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A document lies still on the reader, reported present, and a card of its make lies down beside
// it and stays: a phone or a bank card (a random UID, the document's ATQA and SAK, another ATS),
// a second document of its issuer, a tag that answers every request (it never halts), or a card
// whose anticollision always arrives garbled. Round after round the driver's own scan looks at
// the field. With no session open nothing is at stake: the document is never reported gone, and
// a host that then opens a session on it reaches it. With a session open, a card the driver
// tells apart (by its ATS, or a fixed UID that keeps answering) ends nothing and the session goes
// on; one it cannot tell from the session's card (the second document, or one it cannot
// identify) ends the session once, after which the reader settles on one card and a host opens
// it again (whose session the next look ends in turn: its APDU reaches the document or fails).
enum class Beside { Phone, SecondDocument, TagNeverHalts, GarbledAnticollision };

// Before the card beside lies down: only the card reported present, or also powered up without a
// protocol (as the service does on its own to read the ATR, before any host has the card), or a
// host's session open on it.
enum class Held { Reported, Powered, Session };

struct StillCase {
    const char* name;
    Beside beside;
    Held held;
    bool presenceCheck;  // firmware with the presence-check command
};

void PrintTo(const StillCase& c, std::ostream* os) {
    *os << c.name;
}

class StillBesideTest : public CardChangeTest, public ::testing::WithParamInterface<StillCase> {
protected:
    static constexpr int kRounds = 6;

    void SetUp() override {
        DriverStackFixture::SetUp();
        if (GetParam().presenceCheck)
            reader_.setIdentity({10, 15, {1, 2, 3, 4}});
        // A shorter quiet time after each APDU than the default 5 s: the same scans, sooner.
        registry::setDword(mirbeck::test::kServicePath, "R_Detect_After_APDU_Dalay", 1000);
        startStack();
    }

    static IsoCard besideCard(Beside beside, std::shared_ptr<std::atomic<int>> apdus) {
        switch (beside) {
            case Beside::Phone:
                return randomUidCard(std::move(apdus), kAtsWithHistory, {0x62, 0x83});
            case Beside::SecondDocument:
                return randomUidCard(std::move(apdus), kPlainAts, {0x62, 0x83});
            case Beside::TagNeverHalts: {
                // A tag of another kind whose UID comes after any document's.
                IsoCard tag = countingCard({0x5F, 0x10, 0x20, 0x30}, {0x62, 0x83}, apdus);
                tag.atqa = {0x44, 0x00};
                tag.sak = 0x00;
                tag.neverHalts = true;
                return tag;
            }
            case Beside::GarbledAnticollision:
            default: {
                IsoCard garbled = countingCard({0x6A, 0x01, 0x02, 0x03}, {0x62, 0x83}, apdus);
                garbled.garbledAnticollision = true;
                return garbled;
            }
        }
    }

    ULONG cardChanges() {
        const ExchangeLock lock(device());
        return extension().CardChanges;
    }

    // A scan of the driver's own that began after the last step.
    void awaitScan() {
        ASSERT_TRUE(reader_.awaitLooks(reader_.looks() + 2, kHangGuard))
            << "the driver stopped looking at the field";
    }

    // Rounds of scans with the service's request for the card's removal parked: the card lying
    // still is never reported gone.
    void staysPresent(const char* phase) {
        SCOPED_TRACE(phase);
        const ULONG changes = cardChanges();
        pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_NO_FATAL_FAILURE(awaitScan());
            EXPECT_FALSE(absent.completed())
                << "round " << round << ": the card lying still was reported gone";
            EXPECT_EQ(cardChanges(), changes)
                << "round " << round << ": the card lying still was recorded gone";
            EXPECT_GE(GetCardState(device()), static_cast<ULONG>(SCARD_PRESENT));
        }
        absent.cancel();
        absent.wait();
    }

    // Whether the driver tells the card beside from the session's document.
    static bool toldApart(Beside beside) {
        return beside == Beside::Phone || beside == Beside::TagNeverHalts;
    }

    // A host opens a session on the card there and its APDU reaches the document (with a second
    // document beside, either may be the one reported). Beside a card the driver cannot tell
    // from it, a session the host opens is ended by the next look: the APDU may fail then.
    void hostOpens(const std::shared_ptr<std::atomic<int>>& ownApdus,
                   const std::shared_ptr<std::atomic<int>>& besideApdus, bool mayEnd) {
        const int own = ownApdus->load();
        const int beside = besideApdus->load();
        const pnp::IoResult atr = ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
        ASSERT_EQ(atr.status, STATUS_SUCCESS) << "a host could not power the card lying still";
        const NTSTATUS protocol =
            ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status;
        ASSERT_TRUE(protocol == STATUS_SUCCESS || (mayEnd && protocol == STATUS_NO_MEDIA))
            << "a host could not open a session on the card lying still: " << protocol;
        const pnp::IoResult answer = transmit();
        if (mayEnd && answer.status == STATUS_NO_MEDIA) {
            EXPECT_EQ(ownApdus->load(), own);
            EXPECT_EQ(besideApdus->load(), beside);
            return;
        }
        ASSERT_EQ(answer.status, STATUS_SUCCESS) << "a host's session on it reached no card";
        if (GetParam().beside == Beside::SecondDocument && besideApdus->load() != beside) {
            EXPECT_EQ(answer.output, reply({0x62, 0x83}));
            EXPECT_EQ(ownApdus->load(), own);
        } else {
            EXPECT_EQ(answer.output, reply({0x90, 0x00}));
            EXPECT_EQ(ownApdus->load(), own + 1) << "the session reached no document";
            EXPECT_EQ(besideApdus->load(), beside) << "the session reached the card beside";
        }
    }
};

TEST_P(StillBesideTest, CardLyingStillStaysPresentAndAHostOpensIt) {
    const StillCase& c = GetParam();
    auto ownApdus = std::make_shared<std::atomic<int>>(0);
    auto besideApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(randomUidCard(ownApdus));
    ASSERT_NO_FATAL_FAILURE(findCard(std::nullopt));
    if (c.held == Held::Powered) {
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    }
    if (c.held == Held::Session) {
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    }
    {
        // Between two uses of the reader: the card lies down in no scan's look.
        const ExchangeLock lock(device());
        reader_.addCard(besideCard(c.beside, besideApdus));
    }
    if (c.held != Held::Session) {
        ASSERT_NO_FATAL_FAILURE(staysPresent("no session"));
        ASSERT_NO_FATAL_FAILURE(hostOpens(ownApdus, besideApdus, !toldApart(c.beside)));
        return;
    }
    const ULONG changes = cardChanges();
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    int answered = 0;
    for (int round = 0; round < kRounds && answered == round; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(awaitScan());
        const pnp::IoResult answer = transmit();
        EXPECT_EQ(besideApdus->load(), 0) << "the session reached the card beside";
        if (answer.status == STATUS_SUCCESS) {
            EXPECT_EQ(answer.output, reply({0x90, 0x00}));
            ++answered;
        }
    }
    EXPECT_EQ(ownApdus->load(), answered + 1);
    if (toldApart(c.beside)) {
        EXPECT_EQ(answered, kRounds) << "the session ended beside a card told apart from it";
        EXPECT_FALSE(absent.completed()) << "the card lying still was reported gone";
        EXPECT_EQ(cardChanges(), changes);
        absent.cancel();
        absent.wait();
        return;
    }
    // Ended once, reported; then one card is reported present and stays so.
    EXPECT_LT(answered, kRounds) << "the session went on beside a card it cannot be told from";
    ASSERT_TRUE(completesInTime(absent)) << "the end of the session was never reported";
    EXPECT_EQ(cardChanges(), changes + 1);
    pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_TRUE(completesInTime(present)) << "the card there was never reported again";
    ASSERT_NO_FATAL_FAILURE(staysPresent("after the session ended"));
    ASSERT_NO_FATAL_FAILURE(hostOpens(ownApdus, besideApdus, true));
}

const StillCase kStillCases[] = {
    {"PhoneNoSession", Beside::Phone, Held::Reported, false},
    {"SecondDocumentNoSession", Beside::SecondDocument, Held::Reported, false},
    {"SecondDocumentNoSessionPresenceCheck", Beside::SecondDocument, Held::Reported, true},
    {"SecondDocumentPoweredWithoutProtocol", Beside::SecondDocument, Held::Powered, false},
    {"TagNeverHaltsNoSession", Beside::TagNeverHalts, Held::Reported, false},
    {"GarbledAnticollisionNoSession", Beside::GarbledAnticollision, Held::Reported, false},
    {"PhoneInSession", Beside::Phone, Held::Session, false},
    {"PhoneInSessionPresenceCheck", Beside::Phone, Held::Session, true},
    {"SecondDocumentInSession", Beside::SecondDocument, Held::Session, false},
    {"TagNeverHaltsInSession", Beside::TagNeverHalts, Held::Session, false},
    {"TagNeverHaltsInSessionPresenceCheck", Beside::TagNeverHalts, Held::Session, true},
    {"GarbledAnticollisionInSession", Beside::GarbledAnticollision, Held::Session, false},
};

INSTANTIATE_TEST_SUITE_P(Cards, StillBesideTest, ::testing::ValuesIn(kStillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The host ends its session leaving the card unpowered (a disconnect that powers it down), and
// the card then goes; it or another comes back. The service hears of both, and the power-up of
// the next session hands out the ATR of the card now there and talks to it.
struct UnpoweredCase {
    const char* name;
    ULONG pcscMode;
    bool sameCardBack;
};

void PrintTo(const UnpoweredCase& c, std::ostream* os) {
    *os << c.name;
}

class UnpoweredSessionTest : public CardChangeTest,
                             public ::testing::WithParamInterface<UnpoweredCase> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", GetParam().pcscMode);
        startStack();
    }

    // In the background the driver's scans see the field; on demand the host searches (mode 1
    // from the start, for a card an earlier search listed).
    void look(ULONG searchMode) {
        if (GetParam().pcscMode == 0)
            return;
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, mirbeck::test::escape(103, u32(searchMode)), 0).status,
                  STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    }
};

TEST_P(UnpoweredSessionTest, NextSessionTalksToTheCardThatCameAfterTheRemoval) {
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    const Bytes firstUid = {0x01, 0x02, 0x03, 0x04};
    reader_.insertCard(countingCard(firstUid, {0x90, 0x00}, firstApdus));
    ASSERT_NO_FATAL_FAILURE(
        findCard(GetParam().pcscMode != 0 ? std::optional<ULONG>(0) : std::nullopt));
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);

    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    reader_.removeCard();
    ASSERT_NO_FATAL_FAILURE(look(0));
    ASSERT_NO_FATAL_FAILURE(expectGone(absent));
    if (GetParam().sameCardBack)
        reader_.insertCard(countingCard(firstUid, {0x90, 0x00}, firstApdus));
    else
        reader_.insertCard(countingCard({0x05, 0x06, 0x07, 0x08}, {0x62, 0x83}, secondApdus));
    pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_NO_FATAL_FAILURE(look(1));
    ASSERT_TRUE(completesInTime(present)) << "the card there was never reported";

    const pnp::IoResult atr = ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS) << "the new session's power-up failed";
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    if (GetParam().sameCardBack) {
        EXPECT_EQ(transmit().output, reply({0x90, 0x00}));
        EXPECT_EQ(firstApdus->load(), 2);
    } else {
        EXPECT_EQ(transmit().output, reply({0x62, 0x83}));
        EXPECT_EQ(secondApdus->load(), 1);
        EXPECT_EQ(firstApdus->load(), 1);
    }
}

const UnpoweredCase kUnpoweredCases[] = {
    {"BackgroundSwap", 0, false},
    {"BackgroundSameCardBack", 0, true},
    {"OnDemandSwap", 1, false},
    {"OnDemandSameCardBack", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, UnpoweredSessionTest, ::testing::ValuesIn(kUnpoweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On demand nothing scans between two APDUs: a card taken out, put back (and so reset) or
// swapped for another meanwhile is met by the next APDU itself. It fails as after a removal and
// reaches no card; the removal is reported, and a new search of the host finds the card there.
struct DemandChangeCase {
    const char* name;
    bool requestParked;
    std::optional<Bytes> nextUid;  // the card in the field afterwards; unset: none
};

void PrintTo(const DemandChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class OnDemandChangeTest : public CardChangeTest,
                           public ::testing::WithParamInterface<DemandChangeCase> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", 1);
        startStack();
    }
};

TEST_P(OnDemandChangeTest, CardChangedBetweenApdusEndsTheSession) {
    const DemandChangeCase& c = GetParam();
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto nextApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, firstApdus));
    ASSERT_NO_FATAL_FAILURE(findCard(0));
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    std::optional<pnp::PendingIo> parked;
    if (c.requestParked)
        parked = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    reader_.removeCard();
    if (c.nextUid)
        reader_.insertCard(countingCard(*c.nextUid, {0x62, 0x83}, nextApdus));
    EXPECT_NE(transmit().status, STATUS_SUCCESS) << "the old session went on";
    EXPECT_EQ(firstApdus->load(), 1);
    EXPECT_EQ(nextApdus->load(), 0) << "the old session reached the card now there";

    ASSERT_NO_FATAL_FAILURE(expectGone(parked));
    if (!c.nextUid)
        return;
    // A search from the start: the card put back is one the first search reported.
    ASSERT_NO_FATAL_FAILURE(findCard(1));
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x62, 0x83}));
    EXPECT_EQ(nextApdus->load(), 1);
}

const DemandChangeCase kDemandChangeCases[] = {
    {"RemovedNoRequest", false, std::nullopt},
    {"RemovedRequestParked", true, std::nullopt},
    {"PutBackNoRequest", false, Bytes{0x01, 0x02, 0x03, 0x04}},
    {"PutBackRequestParked", true, Bytes{0x01, 0x02, 0x03, 0x04}},
    {"SwappedNoRequest", false, Bytes{0x05, 0x06, 0x07, 0x08}},
    {"SwappedRequestParked", true, Bytes{0x05, 0x06, 0x07, 0x08}},
};

INSTANTIATE_TEST_SUITE_P(OnDemand, OnDemandChangeTest, ::testing::ValuesIn(kDemandChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A random UID names no card across the driver's field-off, but the card's kind still does, and
// a fixed UID names its card as before: a card of another kind, or another fixed UID, in the
// place of the one powered down is another card.
struct OtherCardCase {
    const char* name;
    bool firstRandom;
    Bytes secondUid;  // empty: a random UID
    Bytes secondAts;
};

void PrintTo(const OtherCardCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherCardAfterPowerDownTest : public CardChangeTest,
                                    public ::testing::WithParamInterface<OtherCardCase> {};

TEST_P(OtherCardAfterPowerDownTest, IsReportedAsASwap) {
    const OtherCardCase& c = GetParam();
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(c.firstRandom
                           ? randomUidCard(firstApdus)
                           : countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, firstApdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    IsoCard second = c.secondUid.empty() ? randomUidCard(secondApdus, c.secondAts)
                                         : countingCard(c.secondUid, {0x90, 0x00}, secondApdus);
    second.ats = c.secondAts;
    reader_.insertCard(second);

    ASSERT_NO_FATAL_FAILURE(expectGone(absent)) << "the other card was taken for the first";
    EXPECT_EQ(firstApdus->load(), 1);
}

const OtherCardCase kOtherCardCases[] = {
    {"RandomToRandomOfAnotherKind", true, {}, kAtsWithHistory},
    {"RandomToFixed", true, {0x01, 0x02, 0x03, 0x04}, kPlainAts},
    {"FixedToRandom", false, {}, kPlainAts},
    {"FixedToFixedOfTheSameKind", false, {0x01, 0x02, 0x03, 0x05}, kPlainAts},
};

INSTANTIATE_TEST_SUITE_P(Cards, OtherCardAfterPowerDownTest, ::testing::ValuesIn(kOtherCardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader goes while an APDU waits for the detection thread to give the reader up: the APDU
// ends, with a failure, and the removal completes.
TEST_F(CardChangeTest, RemovalWhileAnApduWaitsForTheDetectionThreadEndsTheApdu) {
    auto apdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, apdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());

    // The detection thread's next scan waits for the exchange lock the test thread holds; it
    // is busy then, and the APDU has to wait for it.
    PKMUTEX exchange = &extension().ExchangeMutex;
    ASSERT_EQ(KeWaitForSingleObject(exchange, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    ASSERT_TRUE(platform::kernel::clock::awaitWaiter(exchange, kHangGuard));
    std::atomic<bool> answered{false};
    pnp::IoResult answer;
    std::thread sender([&] {
        answer = ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 64);
        answered = true;
    });
    ASSERT_TRUE(platform::kernel::clock::awaitWaiter(&extension().DetectionIdleEvent, kHangGuard));

    // The removal joins the detection thread, which waits for the lock.
    PKTHREAD detection = extension().DetectionThread;
    std::thread unplug([&] { stack_->surpriseRemoval(); });
    ASSERT_TRUE(platform::kernel::clock::awaitWaiter(detection, kHangGuard));
    KeReleaseMutex(exchange, FALSE);
    unplug.join();

    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (!answered && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    if (!answered) {
        sender.detach();
        FAIL() << "the APDU was left waiting";
    }
    sender.join();
    EXPECT_NE(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(apdus->load(), 0);
    stack_->d0Exit(WdfPowerDeviceD3Final);
    stack_->releaseHardware();
    stack_->remove();
    stack_.reset();
}

// The service powers the card down and up again at once, before the detection thread's next
// scan (put off here, as on a busy machine): the power-up finds the card again, and the new
// session's APDU reaches it.
TEST_F(CardChangeTest, PowerUpRightAfterAPowerDownReachesTheCard) {
    auto apdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, apdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x90, 0x00}));

    InterlockedExchange(&extension().SkipNextScan, 1);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());

    EXPECT_EQ(transmit().output, reply({0x90, 0x00}));
    EXPECT_EQ(apdus->load(), 2);
}

// The service cancels a tracking request just as the driver completes it: whichever comes
// first ends it, and the IRP is not touched after it was freed.
TEST_F(CardChangeTest, CancelRacingTheCompletionOfATrackingRequest) {
    auto apdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, apdus));
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    for (int i = 0; i < 200; ++i) {
        pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        std::thread completer([this] { CompleteTrackingRequest(&extension().SmartcardExtension); });
        absent.cancel();
        completer.join();
        const NTSTATUS status = absent.wait().status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED)
            << "round " << i << ": " << status;
    }
}

// Two cards in the field; the host's second search for further cards finds the second, and a
// session opens on it. The service then powers that card down and up: the APDU's scan meets the
// other card first (it answers first), passes over it and finds the session's card again.
class TwoCardSessionTest : public CardChangeTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", GetParam().pcscMode);
        startStack();
    }
};

TEST_P(TwoCardSessionTest, SessionOnTheCardTheSecondSearchFoundSurvivesThePowerCycle) {
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    reader_.addCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, firstApdus));
    reader_.addCard(countingCard({0x05, 0x06, 0x07, 0x08}, {0x62, 0x83}, secondApdus));
    if (GetParam().pcscMode == 0) {
        // The detection thread may report the first card before the search looks for a parked
        // request: the host searches with its next request parked, as the service keeps one.
        ASSERT_NO_FATAL_FAILURE(findCard(std::nullopt));
        pnp::PendingIo parked = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        ASSERT_FALSE(parked.completed());
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, mirbeck::test::escape(103, u32(0)), 0).status,
                  STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
        ASSERT_FALSE(parked.completed()) << "the first search took the first card for another";
        parked.cancel();
        ASSERT_EQ(parked.wait().status, STATUS_CANCELLED);
    } else {
        ASSERT_NO_FATAL_FAILURE(findCard(0));
    }
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, mirbeck::test::escape(103, u32(0)), 0).status,
              STATUS_SUCCESS);
    // The further card ends whatever the first had: gone, then the second one there.
    ASSERT_NO_FATAL_FAILURE(expectGoneThenThere(absent));
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(transmit().output, reply({0x62, 0x83}));

    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(transmit().output, reply({0x62, 0x83})) << "the session was lost";
    EXPECT_EQ(secondApdus->load(), 2);
    EXPECT_EQ(firstApdus->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoCardSessionTest,
                         ::testing::Values(ModeCase{"Background", 0, false},
                                           ModeCase{"OnDemand", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state changes while the service parks a tracking request, as at every swap (absent, then
// present, back to back): between the library's parking of the request and the driver's taking
// it over. The request waits for exactly that change, so it is answered, whether the change came
// before, during or after its parking. On demand, so that only the test changes the state.
class TrackingRaceTest : public CardChangeTest {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", 1);
        startStack();
        SetCardState(device(), SCARD_PRESENT);
    }
};

TEST_F(TrackingRaceTest, StateChangedWhileARequestIsParkedAnswersIt) {
    constexpr int kRounds = 3000;
    // Real time the changer waits to see the request parked before it changes the state anyway.
    constexpr std::chrono::milliseconds kParkGuard{200};
    // A request the change has answered completes at once; one still waiting after this is lost.
    constexpr std::chrono::seconds kLostGuard{60};
    PDEVICE_OBJECT device = this->device();
    auto* slot =
        reinterpret_cast<PVOID volatile*>(&extension().SmartcardExtension.OsData->NotificationIrp);
    // The changer spins, ready, before each request goes out, and changes the state the moment
    // the library has put the request in its slot: before the driver has taken it over.
    std::atomic<int> armed{-1};
    std::atomic<int> changed{-1};
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (armed.load() != round && !done.load())
                std::this_thread::yield();
            if (done.load())
                return;
            const auto giveUp = std::chrono::steady_clock::now() + kParkGuard;
            while (ReadPointerAcquire(slot) == nullptr && std::chrono::steady_clock::now() < giveUp)
                ;
            SetCardState(device, round % 2 == 0 ? SCARD_ABSENT : SCARD_PRESENT);
            changed.store(round);
        }
    });
    int round = 0;
    for (; round < kRounds && !HasFatalFailure(); ++round) {
        const bool waitForAbsent = round % 2 == 0;
        // Where the last round left it; a request waits for the other state.
        ASSERT_EQ(GetCardState(device) >= SCARD_PRESENT, waitForAbsent) << "round " << round;
        armed.store(round);
        pnp::PendingIo tracking = stack_->ioctl(
            file_, waitForAbsent ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        EXPECT_TRUE(completesInTime(tracking, kLostGuard))
            << "round " << round << ": the change was lost";
        if (!tracking.completed()) {
            tracking.cancel();
            tracking.wait();
        }
        EXPECT_EQ(tracking.wait().status, STATUS_SUCCESS) << "round " << round;
        while (changed.load() != round)
            std::this_thread::yield();
        if (::testing::Test::HasFailure())
            break;
    }
    done.store(true);
    changer.join();
}

}  // namespace
