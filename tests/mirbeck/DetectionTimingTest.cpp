// Pauses of the detection thread on virtual time, read from when the reader got its packets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DriverStackFixture.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::escape;
using mirbeck::test::kServicePath;
using mirbeck::test::u32;
using sim::rfid::Bytes;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

class DetectionTimingTest : public mirbeck::test::DriverStackFixture {
protected:
    void start(UCHAR major, UCHAR minor) {
        reader_.setIdentity({major, minor, {1, 2, 3, 4}});
        startStack();
    }

    // Times of the packets with this command code, once there are count of them after from.
    std::vector<std::uint64_t> timesOf(UCHAR code, std::size_t count, std::uint64_t from = 0) {
        for (;;) {
            std::vector<std::uint64_t> times;
            const auto packets = usb_.packetLog();
            const auto stamps = usb_.packetTimesMs();
            for (std::size_t i = 0; i < packets.size() && i < stamps.size(); ++i) {
                if (packets[i][0] == code && stamps[i] >= from)
                    times.push_back(stamps[i]);
            }
            if (times.size() >= count) {
                times.resize(count);
                return times;
            }
            // Asleep, so that the driver's timed waits move the virtual clock on.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Whether a packet with this command code came at or after the virtual time from, within a
    // bound of real time that a working driver never needs.
    bool awaitPacketAfter(UCHAR code, std::uint64_t from) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < giveUp) {
            const auto packets = usb_.packetLog();
            const auto stamps = usb_.packetTimesMs();
            for (std::size_t i = 0; i < packets.size() && i < stamps.size(); ++i) {
                if (packets[i][0] == code && stamps[i] >= from)
                    return true;
            }
            // Asleep, so that the driver's timed waits move the virtual clock on.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    static std::vector<std::uint64_t> gaps(const std::vector<std::uint64_t>& times) {
        std::vector<std::uint64_t> result;
        for (std::size_t i = 1; i < times.size(); ++i)
            result.push_back(times[i] - times[i - 1]);
        return result;
    }

    void insertCard() {
        sim::rfid::SimRfidReader::IsoCard card;
        card.uid = {0x01, 0x02, 0x03, 0x04};
        card.apdu = [](const Bytes&) { return Bytes{0x90, 0x00}; };
        reader_.insertCard(card);
    }

    // The card comes, is powered up for T=1 and gets one SELECT.
    void oneApduToANewCard() {
        insertCard();
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
        const Bytes transmit = {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00};
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_TRANSMIT, transmit, 64).status, STATUS_SUCCESS);
    }
};

TEST_F(DetectionTimingTest, ScansEvery200MsWithoutACard) {
    start(22, 7);
    EXPECT_EQ(gaps(timesOf(0x26, 4)), (std::vector<std::uint64_t>{200, 200, 200}));
}

TEST_F(DetectionTimingTest, CardComesAndGoesAtItsScheduledTimes) {
    start(22, 7);
    const std::uint64_t now = platform::kernel::clock::nowMs();
    sim::rfid::SimRfidReader::IsoCard card;
    card.uid = {0x01, 0x02, 0x03, 0x04};
    reader_.insertCardAt(now + 1000, card);
    reader_.removeCardAt(now + 3000);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_GE(platform::kernel::clock::nowMs(), now + 1000);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_GE(platform::kernel::clock::nowMs(), now + 3000);
    const Bytes transmit = {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00};
    EXPECT_EQ(ioctl(IOCTL_SMARTCARD_TRANSMIT, transmit, 64).status, STATUS_NO_MEDIA);
}

TEST_F(DetectionTimingTest, ScansEvery300MsWithACard) {
    start(22, 7);
    insertCard();
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    const std::uint64_t now = platform::kernel::clock::nowMs();
    EXPECT_EQ(gaps(timesOf(0x26, 4, now + 1)), (std::vector<std::uint64_t>{300, 300, 300}));
}

TEST_F(DetectionTimingTest, AfterAnApduOneScanIsSkippedThenPresencePolls) {
    start(5, 25);  // firmware with the presence check
    ASSERT_NO_FATAL_FAILURE(oneApduToANewCard());
    const std::uint64_t apdu = timesOf(0x41, 1).front();
    const auto polls = timesOf(0x65, 3, apdu);
    EXPECT_EQ(polls[0] - apdu, 1000u);
    EXPECT_EQ(gaps(polls), (std::vector<std::uint64_t>{100, 100}));
}

TEST_F(DetectionTimingTest, WithoutPresenceCheckPollsWaitForTheQuietTime) {
    start(22, 7);
    ASSERT_NO_FATAL_FAILURE(oneApduToANewCard());
    const std::uint64_t apdu = timesOf(0x41, 1).front();
    // Polls at 1000, 1100, ... ms do nothing until the 5000 ms after the APDU have passed.
    EXPECT_EQ(timesOf(0x26, 1, apdu + 1).front() - apdu, 5000u);
}

TEST_F(DetectionTimingTest, OnDemandModeDoesNotScanByItself) {
    registry::setDword(kServicePath, "R_Work_PCSCMode", 1);
    start(22, 7);
    insertCard();
    platform::kernel::clock::advanceMs(5000);
    for (const Bytes& packet : usb_.packetLog())
        EXPECT_NE(packet[0], 0x26);
}

TEST_F(DetectionTimingTest, OnDemandModeSearchesInsideTransmit) {
    start(22, 7);
    insertCard();
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    // To on-demand: the thread is held, the field goes off and the card counts as gone.
    const Bytes toOnDemand = {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 102, 0x00, 0x00, 1, 1};
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, toOnDemand, 0).status, STATUS_SUCCESS);
    const std::size_t switched = usb_.packetLog().size();
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    platform::kernel::clock::advanceMs(5000);
    const std::size_t before = usb_.packetLog().size();
    const Bytes transmit = {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00};
    const pnp::IoResult answer = ioctl(IOCTL_SMARTCARD_TRANSMIT, transmit, 64);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.output, (Bytes{0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x90, 0x00}));
    // No search between the switch and the TRANSMIT; inside it, one before the APDU.
    const auto packets = usb_.packetLog();
    std::size_t search = packets.size();
    std::size_t apdu = packets.size();
    for (std::size_t i = switched; i < packets.size(); ++i) {
        if (packets[i][0] == 0x26 && search == packets.size())
            search = i;
        if (packets[i][0] == 0x41 && apdu == packets.size())
            apdu = i;
    }
    ASSERT_LT(apdu, packets.size());
    EXPECT_GE(search, before);
    EXPECT_LT(search, apdu);
}

// A search for further cards lists the only card. The list is for the next search: the
// detection thread's scans after it find the card as before, report nothing, and give the
// reader to whoever holds it.
TEST_F(DetectionTimingTest, CardListedBySearchStaysPresent) {
    start(22, 7);
    insertCard();
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(awaitSearchEnd());
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(8), 16).output, (Bytes{0x01, 0x02, 0x03, 0x04}));

    // A request one card-present pause after the search is the second scan's: the first, the
    // one that would lose the card, is over.
    const std::uint64_t searched = platform::kernel::clock::nowMs();
    ASSERT_TRUE(awaitPacketAfter(0x26, searched + 300)) << "the detection thread stopped scanning";
    EXPECT_FALSE(absent.completed()) << "the listed card was reported gone";
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0xFFFFFFFF)), 0).status, STATUS_SUCCESS);
    absent.cancel();
    EXPECT_EQ(absent.wait().status, STATUS_CANCELLED);
}

}  // namespace
