// The smart-card service's view: card tracking, power, protocol and APDUs through the
// driver's I/O-control path, with a simulated card coming and going.
#include <gtest/gtest.h>

#include "DriverStackFixture.h"

namespace {

using mirbeck::test::u32;
using sim::rfid::Bytes;
namespace pnp = platform::kernel::pnp;

// T=1 request header (protocol, header length) followed by the APDU.
Bytes transmitRequest(const Bytes& apdu) {
    Bytes request = u32(SCARD_PROTOCOL_T1);
    // The length field counts the header alone, two 4-byte values making 8, whatever the APDU's
    // size: the 12-byte kSelect gives a 20-byte request.
    const Bytes length = u32(8);
    request.insert(request.end(), length.begin(), length.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    return request;
}

// Each test starts with the stack running and no card inserted; a card comes only through
// insertCard.
class SmartcardTest : public mirbeck::test::DriverStackFixture {
protected:
    // Scan pauses and quiet times pass on virtual time while the test waits for requests.
    void SetUp() override {
        DriverStackFixture::SetUp();
        startStack();
    }

    void insertCard() {
        sim::rfid::SimRfidReader::IsoCard card;
        card.uid = {0x01, 0x02, 0x03, 0x04};
        card.ats = {0x05, 0x78, 0x80, 0x70, 0x02};
        // Only the second byte, INS, decides: 0xA4 (SELECT) gets 90 00, while any other value, or
        // an APDU shorter than two bytes, gets 6D 00.
        card.apdu = [](const Bytes& apdu) {
            return apdu.size() >= 2 && apdu[1] == 0xA4 ? Bytes{0x90, 0x00} : Bytes{0x6D, 0x00};
        };
        reader_.insertCard(card);
    }
};

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

TEST_F(SmartcardTest, CardComesPowersUpAnswersAndGoes) {
    // Sent before the card is there, so that the insertion is what completes it.
    pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    insertCard();
    EXPECT_EQ(present.wait().status, STATUS_SUCCESS);

    const pnp::IoResult atr = ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    EXPECT_EQ(atr.status, STATUS_SUCCESS);
    // The ATS carries no historical bytes, so the ATR has none either. Its last byte is the XOR of
    // those after 0x3B: 80 ^ 81 ^ 11 ^ FC = EC.
    EXPECT_EQ(atr.output, (Bytes{0x3B, 0x80, 0x81, 0x11, 0xFC, 0xEC}));

    const pnp::IoResult protocol = ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4);
    EXPECT_EQ(protocol.status, STATUS_SUCCESS);
    EXPECT_EQ(protocol.output, u32(SCARD_PROTOCOL_T1));

    const pnp::IoResult answer = ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 258);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    // An empty APDU leaves just the 8-byte header, which the reply repeats before the status word:
    // 10 bytes in all.
    Bytes expected = transmitRequest({});
    expected.insert(expected.end(), {0x90, 0x00});
    EXPECT_EQ(answer.output, expected);

    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    reader_.removeCard();
    // Waiting here makes sure the removal has been reported before the next APDU is sent.
    EXPECT_EQ(absent.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelect), 258).status,
              STATUS_NO_MEDIA);
}

TEST_F(SmartcardTest, ProtocolWithoutT1IsRefused) {
    pnp::PendingIo present = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    insertCard();
    ASSERT_EQ(present.wait().status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    // The card is present and powered, so the refusal can only come from asking for T=0 alone.
    EXPECT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T0), 4).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SmartcardTest, PowerUpWithoutCardIsUnrecognized) {
    EXPECT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status,
              STATUS_UNRECOGNIZED_MEDIA);
}

}  // namespace
