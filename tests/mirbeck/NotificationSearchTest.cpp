// The vendor-triggered search for further cards: each search reports a card whose UID no
// earlier search reported, with several cards in the field of the simulated reader.
#include <gtest/gtest.h>

#include "CardSessionSupport.h"
#include "DriverStackFixture.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::escape;
using mirbeck::test::kServicePath;
using mirbeck::test::u32;
using sim::rfid::Bytes;
using IsoCard = sim::rfid::SimRfidReader::IsoCard;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

const Bytes kFirstUid = {0x01, 0x02, 0x03, 0x04};
const Bytes kSecondUid = {0x05, 0x06, 0x07, 0x08};

IsoCard isoCard(const Bytes& uid) {
    IsoCard card;
    card.uid = uid;
    card.apdu = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    return card;
}

// On-demand mode: the detection thread is held, so only the searches the test triggers touch
// the cards.
class NotificationSearchTest : public mirbeck::test::DriverStackFixture {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        registry::setDword(kServicePath, "R_Work_PCSCMode", 1);
        startStack();
    }

    // Mode 0: one search of the current card type for a card not reported before.
    void triggerSearch() {
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0).status, STATUS_SUCCESS);
    }

    pnp::PendingIo park(ULONG trackingCode) { return stack_->ioctl(file_, trackingCode, {}, 0); }

    // The UID of the card the last search reported; empty when it found none.
    Bytes reportedUid() {
        const pnp::IoResult result = ioctl(IOCTL_VENDOR_ESCAPE, escape(8), 16);
        return result.status == STATUS_SUCCESS ? result.output : Bytes{};
    }
};

IsoCard typeBCard(const Bytes& pupi) {
    IsoCard card;
    card.type = IsoCard::Type::B;
    card.atqb = pupi;
    card.atqb.insert(card.atqb.end(), {0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x81, 0x81, 0x00});
    return card;
}

struct TwoCardCase {
    const char* name;
    IsoCard added;  // goes into the field first
    IsoCard addedNext;
    Bytes firstReported;
    Bytes secondReported;
};

const TwoCardCase kTwoCardCases[] = {
    {"TypeA", isoCard(kSecondUid), isoCard(kFirstUid), kFirstUid, kSecondUid},
    {"TypeASevenByteUid",
     isoCard({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}),
     isoCard({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x65}),
     {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x65},
     {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    {"TypeB",
     typeBCard({0x11, 0x22, 0x33, 0x44}),
     typeBCard({0x10, 0x22, 0x33, 0x44}),
     {0x10, 0x22, 0x33, 0x44},
     {0x11, 0x22, 0x33, 0x44}},
};

class NotificationTwoCardTest : public NotificationSearchTest,
                                public ::testing::WithParamInterface<TwoCardCase> {};

TEST_P(NotificationTwoCardTest, ReportsTheOtherCardOnTheNextSearch) {
    const TwoCardCase& c = GetParam();
    reader_.addCard(c.added);
    reader_.addCard(c.addedNext);

    pnp::PendingIo present = park(IOCTL_SMARTCARD_IS_PRESENT);
    triggerSearch();
    ASSERT_EQ(present.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(reportedUid(), c.firstReported);

    // Another card ends the first card's session: it is reported gone, then the new one there.
    pnp::PendingIo absent = park(IOCTL_SMARTCARD_IS_ABSENT);
    triggerSearch();
    ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    ASSERT_TRUE(mirbeck::test::completesInTime(absent)) << "the first card was never reported gone";
    EXPECT_EQ(absent.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(reportedUid(), c.secondReported);
}

INSTANTIATE_TEST_SUITE_P(Notification, NotificationTwoCardTest, ::testing::ValuesIn(kTwoCardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationSearchTest, OnlyListedCardsLeftEndsTheSearchWithNoCard) {
    reader_.addCard(isoCard(kFirstUid));
    reader_.addCard(isoCard(kSecondUid));

    pnp::PendingIo present = park(IOCTL_SMARTCARD_IS_PRESENT);
    triggerSearch();
    ASSERT_EQ(present.wait().status, STATUS_SUCCESS);
    pnp::PendingIo swapped = park(IOCTL_SMARTCARD_IS_ABSENT);
    triggerSearch();
    ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    ASSERT_TRUE(mirbeck::test::completesInTime(swapped))
        << "the first card was never reported gone";
    ASSERT_EQ(swapped.wait().status, STATUS_SUCCESS);
    ASSERT_EQ(reportedUid(), kSecondUid);

    pnp::PendingIo absent = park(IOCTL_SMARTCARD_IS_ABSENT);
    triggerSearch();
    EXPECT_EQ(absent.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(8), 16).status, STATUS_NO_MEDIA);
}

}  // namespace
