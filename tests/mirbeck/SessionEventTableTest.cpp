// Every card event between two exchanges of one session, with every request the service or the
// host may make in between, in both working modes, with fixed and random UIDs: the rows are the
// product of the four, generated. Each card counts the APDUs it gets. In every row no byte of the
// old session reaches any card but its own, and the old card's absence is reported when it went;
// a session whose card stays in the field is not lost to a card laid beside it, unless that is a
// document of its own kind the driver cannot tell from it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "CardSessionSupport.h"
#include "DriverStackFixture.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::Bytes;
using mirbeck::test::completesInTime;
using mirbeck::test::countingCard;
using mirbeck::test::escape;
using mirbeck::test::IsoCard;
using mirbeck::test::kAtsWithHistory;
using mirbeck::test::kHangGuard;
using mirbeck::test::kPlainAts;
using mirbeck::test::kSelect;
using mirbeck::test::randomUidCard;
using mirbeck::test::transmitRequest;
using mirbeck::test::u32;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

enum class Event {
    Removed,
    OutAndBack,            // taken out, and put back once the field was seen empty
    SwappedSameKind,       // another card of the same kind in its place
    SwappedOtherKind,      // another card of another kind (ATS, UID length) in its place
    SecondBeside,          // a second card laid beside it (random UIDs: a document of its kind)
    SwapAcrossPowerCycle,  // swapped between the two halves of the service's power cycle
};

enum class Request {
    None,
    Parked,      // a tracking request waits from before the event
    Search0,     // the host's search for further cards (with the service's request parked)
    Search1,     // the host's search from the start (likewise)
    ModeSwitch,  // the working mode switched over and back
    PowerCycle,  // the service powers the card down and up and sets the protocol again
};

enum class Mode { Background, OnDemand };
enum class Uid { Fixed, Random };

using Row = std::tuple<Event, Request, Mode, Uid>;

// A report that is due comes within a scan or two of virtual time, well under a second of real
// time; a request still parked after this was never answered.
constexpr std::chrono::seconds kReportGuard{10};

const char* nameOf(Event event) {
    switch (event) {
        case Event::Removed:
            return "Removed";
        case Event::OutAndBack:
            return "OutAndBack";
        case Event::SwappedSameKind:
            return "SwappedSameKind";
        case Event::SwappedOtherKind:
            return "SwappedOtherKind";
        case Event::SecondBeside:
            return "SecondBeside";
        case Event::SwapAcrossPowerCycle:
            return "SwapAcrossPowerCycle";
    }
    return "?";
}

const char* nameOf(Request request) {
    switch (request) {
        case Request::None:
            return "None";
        case Request::Parked:
            return "Parked";
        case Request::Search0:
            return "Search0";
        case Request::Search1:
            return "Search1";
        case Request::ModeSwitch:
            return "ModeSwitch";
        case Request::PowerCycle:
            return "PowerCycle";
    }
    return "?";
}

std::string rowName(const Row& row) {
    const auto [event, request, mode, uid] = row;
    return std::string(nameOf(event)) + "_" + nameOf(request) + "_" +
           (mode == Mode::Background ? "Background" : "OnDemand") + "_" +
           (uid == Uid::Fixed ? "FixedUid" : "RandomUid");
}

// The old card is out of the field at the next exchange, or was while the field was watched:
// the service must hear of it. Only the service's own power cycle may hide that a card went out
// and came back (reset) while nothing looked: after it, a fixed UID is the same card. A random
// UID is not: the driver asks for the session's card before every field-off it makes, the
// power-down's included, and finds a reset or swapped card gone.
bool absenceDue(const Row& row) {
    const auto [event, request, mode, uid] = row;
    if (request == Request::ModeSwitch)
        return true;  // the switch itself reports the card gone
    switch (event) {
        case Event::Removed:
        case Event::SwappedSameKind:
        case Event::SwappedOtherKind:
        case Event::SwapAcrossPowerCycle:
            return true;
        case Event::OutAndBack:
            return mode == Mode::Background || request != Request::PowerCycle || uid == Uid::Random;
        case Event::SecondBeside:
            // A search for further cards finds the card beside. Two documents of one issuer
            // cannot be told apart across a field-off of the driver's own: once the driver has
            // seen the second (every background scan, and on demand a power cycle, switches the
            // field off first), the session's card counts as gone.
            return request == Request::Search0 || request == Request::Search1 ||
                   (uid == Uid::Random &&
                    (mode == Mode::Background || request == Request::PowerCycle));
    }
    return true;
}

// A card laid beside the session's: the session goes on unless the host asked for a search, or
// a document of its kind was seen beside it.
bool sessionGoesOn(const Row& row) {
    const auto [event, request, mode, uid] = row;
    return event == Event::SecondBeside && !absenceDue(row) &&
           (request == Request::None || request == Request::Parked ||
            request == Request::PowerCycle);
}

// A card put back after the driver's scan saw the field empty was reset on its way: the
// session's next APDU fails, whatever the card is.
bool fieldSeenEmpty(const Row& row) {
    const auto [event, request, mode, uid] = row;
    return mode == Mode::Background && event == Event::OutAndBack;
}

class SessionEventTableTest : public mirbeck::test::DriverStackFixture,
                              public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", pcscMode());
        startStack();
    }

    ULONG pcscMode() const { return std::get<Mode>(GetParam()) == Mode::OnDemand ? 1 : 0; }
    bool background() const { return pcscMode() == 0; }
    bool randomUids() const { return std::get<Uid>(GetParam()) == Uid::Random; }

    IsoCard oldCard() {
        return randomUids() ? randomUidCard(oldApdus_)
                            : countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, oldApdus_);
    }

    // The card the event brings, answering with a status word of its own.
    IsoCard otherCard(Event event) {
        const Bytes mark = {0x62, 0x83};
        switch (event) {
            case Event::SwappedSameKind:
                return randomUids() ? randomUidCard(otherApdus_, kPlainAts, mark)
                                    : countingCard({0x01, 0x02, 0x03, 0x05}, mark, otherApdus_);
            case Event::SecondBeside: {
                // Another document of the same issuer; a fixed UID below the old card's, so
                // that the reader talks to it first.
                if (randomUids())
                    return randomUidCard(otherApdus_, kPlainAts, mark);
                return countingCard({0x01, 0x02, 0x03, 0x00}, mark, otherApdus_);
            }
            default: {
                if (randomUids())
                    return randomUidCard(otherApdus_, kAtsWithHistory, mark);
                IsoCard card =
                    countingCard({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, mark, otherApdus_);
                card.ats = kAtsWithHistory;
                return card;
            }
        }
    }

    pnp::IoResult transmit() {
        return ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 64);
    }

    // COLD_RESET, then the protocol when it gave an ATR; false when the card was not powered.
    bool powerUp() {
        if (ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status != STATUS_SUCCESS)
            return false;
        return ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status ==
               STATUS_SUCCESS;
    }

    bool cardPresent() {
        const pnp::IoResult state = ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        return state.status == STATUS_SUCCESS && state.output.size() == 4 &&
               state.output[0] >= SCARD_PRESENT;
    }

    // The service keeps a tracking request parked: for the card's removal while it is there.
    void park() {
        if (parked_ && !parked_->completed())
            return;
        if (parked_)
            noteParked();
        if (cardPresent()) {
            parked_ = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
            parkedForAbsence_ = true;
        } else {
            absenceSeen_ = true;
            parked_ = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            parkedForAbsence_ = false;
        }
    }

    void noteParked() {
        if (parked_->completed() && parked_->wait().status == STATUS_SUCCESS && parkedForAbsence_)
            absenceSeen_ = true;
    }

    // The first look at the card, the first APDU of the session.
    void openSession() {
        reader_.insertCard(oldCard());
        pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        if (!background()) {
            ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0).status, STATUS_SUCCESS);
        }
        ASSERT_TRUE(completesInTime(present));
        ASSERT_EQ(present.wait().status, STATUS_SUCCESS);
        ASSERT_TRUE(powerUp());
        const pnp::IoResult first = transmit();
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        ASSERT_EQ(first.output.back(), 0x00);
        ASSERT_EQ(oldApdus_->load(), 1);
    }

    // In the background the driver's scan sees the change before the next step; on demand
    // nothing looks until the next request or APDU.
    void awaitScanAfter(std::size_t activations, bool cardThere) {
        if (!background())
            return;
        // The second activation comes from a scan begun after the change: the first may end a
        // scan already under way, whose look before its field-off came before the change.
        if (cardThere)
            ASSERT_TRUE(reader_.awaitActivations(activations + 2, kHangGuard));
        else
            ASSERT_TRUE(
                reader_.awaitUnansweredRequests(reader_.unansweredRequests() + 1, kHangGuard));
    }

    // The service heard from its parked request that the card went.
    bool toldGone() {
        return parked_ && parkedForAbsence_ && parked_->completed() &&
               parked_->wait().status == STATUS_SUCCESS;
    }

    void powerCycle(const std::optional<IsoCard>& swapIn) {
        if (sessionBroken_)
            return;  // the host was told the card went: that session is over
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
        if (swapIn)
            reader_.insertCard(*swapIn);
        sessionBroken_ = !powerUp();
        // A removal reported before the power-up ended the session for the driver too: the
        // power-up was for the card now there, and the service gives it no old handle.
        sessionOver_ = toldGone();
    }

    void makeEvent(Event event) {
        const std::size_t activations = reader_.activations();
        switch (event) {
            case Event::Removed: {
                const std::size_t unanswered = reader_.unansweredRequests();
                reader_.removeCard();
                if (background()) {
                    ASSERT_TRUE(reader_.awaitUnansweredRequests(unanswered + 1, kHangGuard));
                }
                break;
            }
            case Event::OutAndBack: {
                const std::size_t unanswered = reader_.unansweredRequests();
                reader_.removeCard();
                // Two requests into the empty field: a look for a card beside the old one may
                // have made the first, before the field-off and the scan that finds it empty.
                if (background()) {
                    ASSERT_TRUE(reader_.awaitUnansweredRequests(unanswered + 2, kHangGuard));
                }
                reader_.insertCard(oldCard());
                ASSERT_NO_FATAL_FAILURE(awaitScanAfter(reader_.activations(), true));
                break;
            }
            case Event::SwappedSameKind:
            case Event::SwappedOtherKind:
                reader_.insertCard(otherCard(event));
                ASSERT_NO_FATAL_FAILURE(awaitScanAfter(activations, true));
                break;
            case Event::SecondBeside:
                reader_.addCard(otherCard(event));
                ASSERT_NO_FATAL_FAILURE(awaitScanAfter(activations, true));
                break;
            case Event::SwapAcrossPowerCycle:
                ASSERT_NO_FATAL_FAILURE(powerCycle(otherCard(event)));
                break;
        }
    }

    void makeRequest(Request request) {
        switch (request) {
            case Request::None:
            case Request::Parked:
                break;
            case Request::Search0:
            case Request::Search1:
                park();
                ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE,
                                escape(103, u32(request == Request::Search0 ? 0 : 1)), 0)
                              .status,
                          STATUS_SUCCESS);
                ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
                break;
            case Request::ModeSwitch:
                for (ULONG mode : {1 - pcscMode(), pcscMode()}) {
                    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(102, {static_cast<UCHAR>(mode)}), 0)
                                  .status,
                              STATUS_SUCCESS);
                }
                break;
            case Request::PowerCycle:
                ASSERT_NO_FATAL_FAILURE(powerCycle(std::nullopt));
                break;
        }
    }

    // Whether the service heard of the old card's absence: the request parked across the
    // change reported it, or one parked now finds the card absent.
    bool absenceReported() {
        if (parked_) {
            if (parkedForAbsence_ && !completesInTime(*parked_, kReportGuard))
                return false;
            noteParked();
        }
        if (absenceSeen_)
            return true;
        pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        const bool completed = completesInTime(absent, kReportGuard);
        if (!completed) {
            absent.cancel();
            absent.wait();
        }
        return completed && absent.wait().status == STATUS_SUCCESS;
    }

    void TearDown() override {
        if (parked_ && !parked_->completed())
            parked_->cancel();
        if (parked_)
            parked_->wait();
        parked_.reset();
        DriverStackFixture::TearDown();
    }

    std::shared_ptr<std::atomic<int>> oldApdus_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> otherApdus_ = std::make_shared<std::atomic<int>>(0);
    std::optional<pnp::PendingIo> parked_;
    bool parkedForAbsence_ = false;
    bool absenceSeen_ = false;
    bool sessionBroken_ = false;
    bool sessionOver_ = false;  // the host knows, and sends the old session nothing more
};

TEST_P(SessionEventTableTest, NoByteOfTheOldSessionReachesAnotherCard) {
    const Row& row = GetParam();
    const auto [event, request, mode, uid] = row;
    ASSERT_NO_FATAL_FAILURE(openSession());
    if (request == Request::Parked)
        park();
    ASSERT_NO_FATAL_FAILURE(makeEvent(event));
    ASSERT_NO_FATAL_FAILURE(makeRequest(request));

    // Ground truth from the field: whichever card the reader reached, only the session's own
    // counts an APDU of it, in every row.
    const std::optional<pnp::IoResult> next =
        sessionOver_ ? std::nullopt : std::optional<pnp::IoResult>(transmit());

    EXPECT_EQ(otherApdus_->load(), 0) << "the old session reached another card";
    if (next && next->status == STATUS_SUCCESS) {
        EXPECT_EQ(next->output.back(), 0x00) << "the answer came from another card";
    }
    EXPECT_LE(oldApdus_->load(), 2);
    if (sessionGoesOn(row)) {
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->status, STATUS_SUCCESS) << "the session was lost to the card beside";
        EXPECT_EQ(oldApdus_->load(), 2);
    }
    if (fieldSeenEmpty(row) && next) {
        EXPECT_NE(next->status, STATUS_SUCCESS) << "the session went on after an empty field";
    }
    if (absenceDue(row)) {
        // A card put back is the session's own, and may be reached again.
        if (event != Event::OutAndBack && next) {
            EXPECT_NE(next->status, STATUS_SUCCESS) << "the session went on with its card gone";
        }
        EXPECT_TRUE(absenceReported()) << "the old card's absence was never reported";
    }
}

// One suite per event and mode, so that the rows run side by side: most of a row's time is
// the virtual clock's real slices, not work.
auto rows(Event event, Mode mode) {
    return ::testing::Combine(
        ::testing::Values(event),
        ::testing::Values(Request::None, Request::Parked, Request::Search0, Request::Search1,
                          Request::ModeSwitch, Request::PowerCycle),
        ::testing::Values(mode), ::testing::Values(Uid::Fixed, Uid::Random));
}

std::string nameRow(const ::testing::TestParamInfo<Row>& info) {
    return rowName(info.param);
}

#define SESSION_EVENT_ROWS(event, mode)                                                          \
    INSTANTIATE_TEST_SUITE_P(event##mode, SessionEventTableTest, rows(Event::event, Mode::mode), \
                             nameRow)

SESSION_EVENT_ROWS(Removed, Background);
SESSION_EVENT_ROWS(Removed, OnDemand);
SESSION_EVENT_ROWS(OutAndBack, Background);
SESSION_EVENT_ROWS(OutAndBack, OnDemand);
SESSION_EVENT_ROWS(SwappedSameKind, Background);
SESSION_EVENT_ROWS(SwappedSameKind, OnDemand);
SESSION_EVENT_ROWS(SwappedOtherKind, Background);
SESSION_EVENT_ROWS(SwappedOtherKind, OnDemand);
SESSION_EVENT_ROWS(SecondBeside, Background);
SESSION_EVENT_ROWS(SecondBeside, OnDemand);
SESSION_EVENT_ROWS(SwapAcrossPowerCycle, Background);
SESSION_EVENT_ROWS(SwapAcrossPowerCycle, OnDemand);

}  // namespace
