// The window between the smart-card library's parking of a tracking request in its slot and the
// driver's taking it over, and the one between a cancelled request's removal from the queue and
// the driver's cancel callback: a state change, a cancel or a file cleanup put there by the
// stand-ins' hooks, so that each race is met on every run. On demand, so that only the test
// changes the card state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "CardSessionSupport.h"
#include "DriverStackFixture.h"
#include "mirbeck/Detection.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::completesInTime;
using mirbeck::test::countingCard;
using mirbeck::test::escape;
using mirbeck::test::kSelect;
using mirbeck::test::transmitRequest;
using mirbeck::test::u32;
using sim::rfid::Bytes;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

// A request the driver answered completes before the call that sent it returns, or at the
// change that answers it; one still waiting after this was lost.
constexpr std::chrono::seconds kLostGuard{10};

class TrackingWindowTest : public mirbeck::test::DriverStackFixture {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(mirbeck::test::kServicePath, "R_Work_PCSCMode", 1);
        startStack();
        SetCardState(device(), SCARD_PRESENT);
    }

    void TearDown() override {
        platform::kernel::setSpinLockReleaseHook(nullptr, nullptr);
        platform::kernel::smclib::setParkingHook(nullptr);
        platform::kernel::wdf::setCancelHook(nullptr);
        DriverStackFixture::TearDown();
    }

    // The action runs once, in the window of the next request the library parks.
    void inParkingWindow(std::function<void(PIRP)> action) {
        auto pending = std::make_shared<std::atomic<bool>>(true);
        platform::kernel::smclib::setParkingHook(
            [pending, action = std::move(action)](PSMARTCARD_EXTENSION, PIRP irp) {
                if (pending->exchange(false))
                    action(irp);
            });
    }

    pnp::PendingIo waitForAbsence(WDFFILEOBJECT file) {
        return stack_->ioctl(file, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    }

    // The card goes: a request parked for it is answered.
    void expectAnsweredByTheChange(pnp::PendingIo request) {
        EXPECT_FALSE(request.completed()) << "answered before the card changed";
        SetCardState(device(), SCARD_ABSENT);
        ASSERT_TRUE(completesInTime(request, kLostGuard)) << "the change was lost";
        EXPECT_EQ(request.wait().status, STATUS_SUCCESS);
    }

    // The host finds a card, opens its session with the protocol set, and powers it down.
    void poweredDownSession(const std::shared_ptr<std::atomic<int>>& firstApdus) {
        SetCardState(device(), SCARD_ABSENT);
        reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, firstApdus));
        pnp::PendingIo found = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0).status, STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
        ASSERT_TRUE(completesInTime(found, kLostGuard)) << "the card was never reported";
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    }

    // The next card comes and is powered up: its session's APDU reaches it, none the old card.
    void nextCardIsANewSession(const std::shared_ptr<std::atomic<int>>& firstApdus,
                               const std::shared_ptr<std::atomic<int>>& secondApdus) {
        reader_.insertCard(countingCard({0x05, 0x06, 0x07, 0x08}, {0x62, 0x83}, secondApdus));
        pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(1)), 0).status, STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
        ASSERT_TRUE(completesInTime(present, kLostGuard)) << "the new card was never reported";
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS)
            << "the new card's power-up was taken for the old session's";
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
        Bytes expected = transmitRequest({});
        expected.insert(expected.end(), {0x62, 0x83});
        EXPECT_EQ(ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 64).output, expected);
        EXPECT_EQ(secondApdus->load(), 1);
        EXPECT_EQ(firstApdus->load(), 0);
    }
};

TEST_F(TrackingWindowTest, StateChangeInTheWindowAnswersTheRequest) {
    inParkingWindow([this](PIRP) { SetCardState(device(), SCARD_ABSENT); });
    pnp::PendingIo request = waitForAbsence(file_);
    ASSERT_TRUE(completesInTime(request, kLostGuard)) << "the change was lost";
    EXPECT_EQ(request.wait().status, STATUS_SUCCESS);
}

// The other window: between a change of the card state and the driver's answer to the request
// parked for it. A request parked right after the change saw the new state and waits for the
// next change; the change must not answer it, a removal as "present" or an arrival as "absent".
// Put there by the kernel stand-in's hook on the changing thread, right after its hold of the
// library's lock that made the change.
TEST_F(TrackingWindowTest, RequestParkedRightAfterAChangeWaitsForTheNext) {
    for (const ULONG state : {ULONG{SCARD_ABSENT}, ULONG{SCARD_PRESENT}}) {
        SCOPED_TRACE(state == SCARD_ABSENT ? "after a removal" : "after an arrival");
        const ULONG wanted =
            state == SCARD_ABSENT ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT;
        std::optional<pnp::PendingIo> next;
        platform::kernel::setSpinLockReleaseHook(
            &extension().SmartcardExtension.OsData->SpinLock,
            [&] { next = stack_->ioctl(file_, wanted, {}, 0); });
        SetCardState(device(), state);
        platform::kernel::setSpinLockReleaseHook(nullptr, nullptr);
        ASSERT_TRUE(next) << "the hook never ran";
        EXPECT_FALSE(next->completed()) << "answered by the change it came after";
        // The next change answers it.
        SetCardState(device(), state == SCARD_ABSENT ? SCARD_PRESENT : SCARD_ABSENT);
        ASSERT_TRUE(completesInTime(*next, kLostGuard)) << "the next change was lost";
        EXPECT_EQ(next->wait().status, STATUS_SUCCESS);
        // Back for the other direction.
        SetCardState(device(), state);
    }
}

// The file's last handle closes while its request is being parked: the request ends with the
// file, and the next handle's request is parked, not refused as if the slot were still held.
TEST_F(TrackingWindowTest, CleanupOfTheRequestsFileInTheWindowFreesTheSlot) {
    WDFFILEOBJECT closing = stack_->openFile();
    inParkingWindow([this, closing](PIRP) { stack_->cleanupFile(closing); });
    pnp::PendingIo request = waitForAbsence(closing);
    ASSERT_TRUE(completesInTime(request, kLostGuard)) << "the closed file's request stayed";
    EXPECT_EQ(request.wait().status, STATUS_CANCELLED);

    pnp::PendingIo next = waitForAbsence(file_);
    ASSERT_FALSE(next.completed()) << "refused: " << next.wait().status;
    ASSERT_NO_FATAL_FAILURE(expectAnsweredByTheChange(next));
}

// Another file's cleanup in the window leaves the request being parked alone.
TEST_F(TrackingWindowTest, CleanupOfAnotherFileInTheWindowLeavesTheRequest) {
    WDFFILEOBJECT other = stack_->openFile();
    inParkingWindow([this, other](PIRP) { stack_->cleanupFile(other); });
    ASSERT_NO_FATAL_FAILURE(expectAnsweredByTheChange(waitForAbsence(file_)));
}

TEST_F(TrackingWindowTest, CancelInTheWindowFreesTheSlot) {
    inParkingWindow([](PIRP irp) { IoCancelIrp(irp); });
    pnp::PendingIo request = waitForAbsence(file_);
    ASSERT_TRUE(completesInTime(request, kLostGuard)) << "the cancelled request stayed";
    EXPECT_EQ(request.wait().status, STATUS_CANCELLED);

    pnp::PendingIo next = waitForAbsence(file_);
    ASSERT_FALSE(next.completed()) << "refused: " << next.wait().status;
    ASSERT_NO_FATAL_FAILURE(expectAnsweredByTheChange(next));
}

// A request is cancelled while the card changes and the service parks its next request: by the
// time the cancel reaches the driver the slot holds that next request, which keeps it. The
// host's search then finds the slot taken and reports the card to it.
TEST_F(TrackingWindowTest, LateCancelOfAnEarlierRequestLeavesTheNextInTheSlot) {
    auto apdus = std::make_shared<std::atomic<int>>(0);
    reader_.insertCard(countingCard({0x01, 0x02, 0x03, 0x04}, {0x90, 0x00}, apdus));
    WDFFILEOBJECT second = stack_->openFile();
    pnp::PendingIo earlier = waitForAbsence(file_);
    ASSERT_FALSE(earlier.completed());
    std::optional<pnp::PendingIo> next;
    auto pending = std::make_shared<std::atomic<bool>>(true);
    platform::kernel::wdf::setCancelHook([&, pending](WDFREQUEST) {
        if (!pending->exchange(false))
            return;
        // The change finds the earlier request already off the queue.
        SetCardState(device(), SCARD_ABSENT);
        next = stack_->ioctl(second, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    });
    earlier.cancel();
    EXPECT_EQ(earlier.wait().status, STATUS_CANCELLED);
    ASSERT_TRUE(next.has_value());
    ASSERT_FALSE(next->completed()) << "refused: " << next->wait().status;

    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(1)), 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    ASSERT_TRUE(completesInTime(*next, kLostGuard)) << "the search did not see the request";
    EXPECT_EQ(next->wait().status, STATUS_SUCCESS);
}

// The host leaves its session's card powered down, the card goes, and the driver finds it gone
// while the service parks its next request: the answer to that request is the removal's report.
// The session is over then, and the power-up of the card that comes next is a new session's.
TEST_F(TrackingWindowTest, RemovalAnsweredInTheWindowEndsThePoweredDownSession) {
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    ASSERT_NO_FATAL_FAILURE(poweredDownSession(firstApdus));

    reader_.removeCard();
    inParkingWindow([this](PIRP) { RecordCardGone(device()); });
    pnp::PendingIo absent = waitForAbsence(file_);
    ASSERT_TRUE(completesInTime(absent, kLostGuard)) << "the removal was lost";
    ASSERT_EQ(absent.wait().status, STATUS_SUCCESS);

    ASSERT_NO_FATAL_FAILURE(nextCardIsANewSession(firstApdus, secondApdus));
}

// The host's session card goes while no tracking request waits: the driver records it gone, and
// the service hears of it from the state the library answers with, without a request of the
// driver's being answered: a state query, or an IS_ABSENT request answered at once. The session
// is over then, as after an answered request, and the next card's power-up is a new session's.
struct UntoldAbsenceCase {
    const char* name;
    ULONG code;  // the service's look at the card
};

void PrintTo(const UntoldAbsenceCase& c, std::ostream* os) {
    *os << c.name;
}

class UntoldAbsenceTest : public TrackingWindowTest,
                          public ::testing::WithParamInterface<UntoldAbsenceCase> {};

TEST_P(UntoldAbsenceTest, AbsenceTheServiceSawInTheStateEndsThePoweredDownSession) {
    auto firstApdus = std::make_shared<std::atomic<int>>(0);
    auto secondApdus = std::make_shared<std::atomic<int>>(0);
    ASSERT_NO_FATAL_FAILURE(poweredDownSession(firstApdus));

    reader_.removeCard();
    RecordCardGone(device());
    const pnp::IoResult look =
        ioctl(GetParam().code, {}, GetParam().code == IOCTL_SMARTCARD_GET_STATE ? 4 : 0);
    ASSERT_EQ(look.status, STATUS_SUCCESS);
    if (GetParam().code == IOCTL_SMARTCARD_GET_STATE) {
        ASSERT_EQ(look.output, u32(SCARD_ABSENT));
    }

    ASSERT_NO_FATAL_FAILURE(nextCardIsANewSession(firstApdus, secondApdus));
}

const UntoldAbsenceCase kUntoldAbsenceCases[] = {
    {"StateQuery", IOCTL_SMARTCARD_GET_STATE},
    {"AbsentRequestAnsweredAtOnce", IOCTL_SMARTCARD_IS_ABSENT},
};

INSTANTIATE_TEST_SUITE_P(Looks, UntoldAbsenceTest, ::testing::ValuesIn(kUntoldAbsenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
