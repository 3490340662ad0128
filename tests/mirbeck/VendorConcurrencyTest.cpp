// Vendor-triggered card searches while APDUs are in flight: the reader, its command and reply
// buffers and the card records serve one user at a time.
#include <gtest/gtest.h>
#include <kernel/Clock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

const Bytes kTransmitHeader = {0x02, 0, 0, 0, 0x08, 0, 0, 0};

// A READ BINARY whose offset bytes carry a tag; the card answers with the APDU reversed.
Bytes taggedApdu(UCHAR high, UCHAR low) {
    return {0x00, 0xB0, high, low, 0x05};
}

Bytes transmitRequest(const Bytes& apdu) {
    Bytes request = kTransmitHeader;
    request.insert(request.end(), apdu.begin(), apdu.end());
    return request;
}

Bytes echoedReply(const Bytes& apdu) {
    Bytes reply = kTransmitHeader;
    reply.insert(reply.end(), apdu.rbegin(), apdu.rend());
    reply.insert(reply.end(), {0x90, 0x00});
    return reply;
}

IsoCard echoCard() {
    IsoCard card;
    card.uid = {0x01, 0x02, 0x03, 0x04};
    card.apdu = [](const Bytes& apdu) {
        Bytes reply(apdu.rbegin(), apdu.rend());
        reply.insert(reply.end(), {0x90, 0x00});
        return reply;
    };
    return card;
}

class VendorConcurrencyTest : public mirbeck::test::DriverStackFixture {
protected:
    pnp::IoResult transmit(const Bytes& apdu) {
        return ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(apdu), 64);
    }

    void powerUp() {
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
    }

    void triggerSearch() {
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0).status, STATUS_SUCCESS);
    }
};

// On-demand mode, so only the search the test triggers scans. The APDU's answer is held in
// the reader while the search starts: the search must wait for the whole exchange.
TEST_F(VendorConcurrencyTest, SearchWaitsForTheApduInFlight) {
    registry::setDword(kServicePath, "R_Work_PCSCMode", 1);
    startStack();
    reader_.insertCard(echoCard());
    pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    triggerSearch();
    ASSERT_EQ(present.wait().status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    // A parked tracking request lets the next search run.
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    // A first APDU settles the bit rate, so the next one sends nothing else before itself.
    ASSERT_EQ(transmit(taggedApdu(0, 0)).status, STATUS_SUCCESS);
    platform::kernel::clock::awaitWaiter(&extension().NotificationTriggerEvent);
    reader_.clearLog();

    // The clock stands still meanwhile, so the held answer cannot run out of time.
    platform::kernel::clock::setAutoAdvance(false);
    usb_.holdInTransfers(true);
    const Bytes apdu = taggedApdu(0x5A, 0xA5);
    pnp::IoResult answer;
    std::thread sender([&] { answer = transmit(apdu); });
    usb_.awaitHeldReads(1);
    // What command 103 does; the command itself would queue behind the APDU in the
    // smart-card library, while the search it starts does not.
    KeSetEvent(&extension().NotificationTriggerEvent, IO_NO_INCREMENT, FALSE);
    platform::kernel::clock::awaitWaiter(&extension().ExchangeMutex);
    ASSERT_EQ(reader_.commandLog().size(), 1u) << "only the APDU reached the reader";

    usb_.holdInTransfers(false);
    stack_->lower().servicePending();
    platform::kernel::clock::setAutoAdvance(true);
    sender.join();
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.output, echoedReply(apdu));

    // The search ran after the APDU, and the thread is back waiting for the next trigger.
    platform::kernel::clock::awaitWaiter(&extension().NotificationTriggerEvent);
    const std::vector<Bytes> commands = reader_.commandLog();
    ASSERT_GT(commands.size(), 1u);
    EXPECT_EQ(commands.front()[0], 0x41);
    for (std::size_t i = 1; i < commands.size(); ++i)
        EXPECT_NE(commands[i][0], 0x41) << "command " << i;
    absent.cancel();
    absent.wait();
}

// Background mode: eight threads send tagged APDUs while searches keep starting. A search may
// take the card away from an APDU (no card: STATUS_NO_MEDIA), but an answer that comes back
// is the answer to its own APDU.
TEST_F(VendorConcurrencyTest, EveryAnswerBelongsToItsApdu) {
    startStack();
    reader_.insertCard(echoCard());
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(powerUp());
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    constexpr int kSenders = 8;
    constexpr int kApdus = 25;
    std::vector<std::vector<pnp::IoResult>> results(kSenders);
    std::vector<std::thread> senders;
    std::thread searches([&] {
        for (int i = 0; i < kSenders * kApdus / 4; ++i)
            ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0);
    });
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kApdus; ++i)
                results[t].push_back(
                    transmit(taggedApdu(static_cast<UCHAR>(t), static_cast<UCHAR>(i))));
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    searches.join();

    for (int t = 0; t < kSenders; ++t) {
        for (int i = 0; i < kApdus; ++i) {
            const pnp::IoResult& result = results[t][i];
            if (result.status == STATUS_SUCCESS) {
                EXPECT_EQ(result.output,
                          echoedReply(taggedApdu(static_cast<UCHAR>(t), static_cast<UCHAR>(i))))
                    << "sender " << t << ", APDU " << i;
            } else {
                EXPECT_EQ(result.status, STATUS_NO_MEDIA) << "sender " << t << ", APDU " << i;
                EXPECT_TRUE(result.output.empty());
            }
        }
    }
    absent.cancel();
    absent.wait();
}

IsoCard typeBCard() {
    IsoCard card;
    card.type = IsoCard::Type::B;
    card.atqb = {0x21, 0x22, 0x23, 0x24, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x81, 0x81, 0x00};
    return card;
}

// A card of each type in the field. The scan order changes to "type B only" through command
// 108 while a scan that began with both types, type A first, waits for the reader: command 10
// then reads back 4 + type B, also after the scan has found the type A card.
TEST_F(VendorConcurrencyTest, ScanOrderSetDuringAScanIsKept) {
    startStack();
    reader_.addCard(echoCard());
    reader_.addCard(typeBCard());
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(10), 1).output, Bytes{4 + kCardTypeA});
    const pnp::IoResult block = ioctl(IOCTL_VENDOR_ESCAPE, escape(107), 44);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    ASSERT_EQ(block.output.size(), 44u);
    Bytes typeBOnly = block.output;
    typeBOnly[20] = 2;  // word 5, the scan order: 0 both types, 1 type A only, 2 type B only

    // The clock moves only when the test moves it, so the held answer cannot run out of time;
    // moving it ends the thread's pause and its next scan begins.
    platform::kernel::clock::setAutoAdvance(false);
    usb_.holdInTransfers(true);
    platform::kernel::clock::advanceMs(1000);
    usb_.awaitHeldReads(1);

    std::atomic<bool> changed{false};
    pnp::IoResult change;
    std::thread changer([&] {
        change = ioctl(IOCTL_VENDOR_ESCAPE, escape(108, typeBOnly), 0);
        changed = true;
    });
    // The change either waits for the scan or is already made.
    while (!changed && !platform::kernel::clock::awaitWaiter(&extension().ExchangeMutex,
                                                             std::chrono::milliseconds(10)))
        ;
    usb_.holdInTransfers(false);
    stack_->lower().servicePending();
    platform::kernel::clock::setAutoAdvance(true);
    changer.join();
    ASSERT_EQ(change.status, STATUS_SUCCESS);

    // The first scan of type B only finds the type B card, another card than the one reported:
    // the type A card is recorded gone, then the type B card reported. Command 10 needs a card,
    // so it is read once that has happened, not while the scan may be making it.
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(10), 1).output, Bytes{4 + kCardTypeB});
    // The following scans search type B only and keep it.
    platform::kernel::clock::advanceMs(1000);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(10), 1).output, Bytes{4 + kCardTypeB});
}

}  // namespace
