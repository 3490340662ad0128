// Vendor commands through the escape request, the vendor I/O controls and the APDU tunnel.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "DriverStackFixture.h"
#include "mirbeck/DebugLog.h"
#include "mirbeck/Vendor.h"
#include "mirbeck/VendorEscape.h"

namespace {

using mirbeck::test::escape;
using mirbeck::test::kServicePath;
using mirbeck::test::u32;
using sim::rfid::Bytes;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

// Sends requests through the driver stack to a simulated reader and checks the status and the
// exact bytes that come back. The tests put registry settings in place first, then start the
// stack, insert a card where one is needed and wait until a search has found it. Tables cover the
// escape commands, the user event handles and the card dumps; single tests cover the log, the raw
// mode, the tunnel and searches that compete with APDUs. Time is simulated, so waits depend on the
// driver's scans moving the clock or on the test advancing it.
Bytes firstBytes(Bytes bytes, std::size_t count) {
    bytes.resize(count);
    return bytes;
}

// SetUp leaves the stack stopped, so that a test can still write registry values before it calls
// start().
class VendorTest : public mirbeck::test::DriverStackFixture {
protected:
    void SetUp() override {
        DriverStackFixture::SetUp();
        // Command 100 returns the first two values as the version; command 124 returns the four
        // serial bytes in this same order.
        reader_.setIdentity({22, 7, {0xD4, 0xC3, 0xB2, 0xA1}});
    }

    // The mode has to be set before the stack starts. Mode 0 is the reader mode; the raw tests
    // pass 1.
    void start(ULONG deviceMode = 0) {
        setDeviceMode(deviceMode);
        startStack();
    }

    // The request stays pending until a search reports a card. A failed assertion ends only this
    // helper, not the test that called it.
    void waitForCard() {
        ASSERT_EQ(ioctl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    }

    void insertIsoCard() {
        sim::rfid::SimRfidReader::IsoCard card;
        card.uid = {0x01, 0x02, 0x03, 0x04};
        // The card gives 6D 00 to whatever it receives, so these two bytes in an answer show that
        // the APDU went to the card and not to the vendor commands.
        card.apdu = [](const Bytes&) { return Bytes{0x6D, 0x00}; };
        reader_.insertCard(card);
    }
};

struct EscapeCase {
    const char* name;
    bool withCard;
    Bytes request;
    // Size of the buffer offered, not of the answer expected: the version rows offer 64 bytes and
    // get 2 back.
    ULONG outputLength;
    NTSTATUS expected;
    Bytes output;
};

// Version and serial come from the reader and need no card, while the rate without one ends in
// STATUS_NO_MEDIA. The version takes two bytes, so a one-byte buffer is refused outright instead
// of receiving half of it. In the row with the wrong data length, the request announces 4 bytes
// and carries 1.
const EscapeCase kEscapeCases[] = {
    {"VersionWithoutCard", false, escape(100), 64, STATUS_SUCCESS, {22, 7}},
    {"VersionWithCard", true, escape(100), 64, STATUS_SUCCESS, {22, 7}},
    {"SerialWithoutCard", false, escape(124), 64, STATUS_SUCCESS, {0xD4, 0xC3, 0xB2, 0xA1}},
    {"SerialWithCard", true, escape(124), 64, STATUS_SUCCESS, {0xD4, 0xC3, 0xB2, 0xA1}},
    {"RateWithoutCard", false, escape(4), 64, STATUS_NO_MEDIA, {}},
    {"UidWithCard", true, escape(8), 64, STATUS_SUCCESS, {0x01, 0x02, 0x03, 0x04}},
    {"WriteSerialRefused", false, escape(245, {1, 2, 3, 4}), 64, STATUS_INVALID_DEVICE_REQUEST, {}},
    {"MassStorageRefused", false, escape(247), 64, STATUS_INVALID_DEVICE_REQUEST, {}},
    {"DfuRefused", false, escape(249), 64, STATUS_INVALID_DEVICE_REQUEST, {}},
    {"UnknownCommand", false, escape(101), 64, STATUS_INVALID_DEVICE_REQUEST, {}},
    {"VersionIntoOneByte", false, escape(100), 1, STATUS_BUFFER_TOO_SMALL, {}},
    {"TenByteRequest", false, firstBytes(escape(100), 10), 64, STATUS_INVALID_DEVICE_REQUEST, {}},
    {"DataLengthPastTheRequest",
     false,
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 126, 0, 0, 4, 1},
     64,
     STATUS_INVALID_PARAMETER,
     {}},
    {"IdentificationValue", false, escape(125), 64, STATUS_SUCCESS, u32(kIdentificationValue)},
};

// WithParamInterface adds the parameter to a fixture that is already a test class; TestWithParam
// would bring in a second Test base.
class VendorEscapeTest : public VendorTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(VendorEscapeTest, AnswersAsTheTableSays) {
    const EscapeCase& c = GetParam();
    start();
    // Without the wait, a command that needs the card could run before a search has found it.
    if (c.withCard) {
        insertIsoCard();
        waitForCard();
    }
    const pnp::IoResult result = ioctl(IOCTL_VENDOR_ESCAPE, c.request, c.outputLength);
    EXPECT_EQ(result.status, c.expected);
    // Refused rows expect an empty output, so an error must not hand back partial data.
    EXPECT_EQ(result.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Vendor, VendorEscapeTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The escape data carries a handle in four bytes, so its value must fit in 32 bits; a 64-bit build
// drops the upper half here.
ULONG handleValue(HANDLE handle) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
}

// A request for card presence would not complete for this card, so the test counts searches
// through the user event instead.
TEST_F(VendorTest, RateOfAFoundMifareCard) {
    registry::setDword(kServicePath, "R_Work_SupportMifare", 1);
    start();
    // With Mifare support on, every search sets the user event before it publishes its card.
    PKEVENT searched = nullptr;
    const HANDLE handle = platform::kernel::objects::createUserEvent(EVENT_MODIFY_STATE, &searched);
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(118, u32(handleValue(handle))), 0).status,
              STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);  // the driver holds its own reference
    sim::rfid::SimRfidReader::IsoCard card;
    card.uid = {0x0A, 0x0B, 0x0C, 0x0D};
    card.sak = 0x08;
    reader_.insertCard(card);
    // The first search seen may have begun before the card came; the second began after it;
    // the third begins only once the second has published the card.
    for (int search = 0; search < 3; ++search) {
        // The reset drops a set left by an earlier search. One that falls just before the reset is
        // lost too, which only makes the loop wait for a later search. The wait has no time limit,
        // so it hangs if the searches stop.
        KeResetEvent(searched);
        ASSERT_EQ(KeWaitForSingleObject(searched, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    }
    // A Mifare card does not change the reported state; the flag shows it was found.
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(119), 4).output, u32(1));
    // The same command without a card gives STATUS_NO_MEDIA; here the single byte 0x00 is the
    // rate.
    const pnp::IoResult rate = ioctl(IOCTL_VENDOR_ESCAPE, escape(4), 1);
    EXPECT_EQ(rate.status, STATUS_SUCCESS);
    EXPECT_EQ(rate.output, Bytes{0x00});
}

TEST_F(VendorTest, InvalidParameterBlockLeavesTheRegistryAlone) {
    start();
    // Counted after the start, so that whatever the start itself writes does not matter.
    const std::size_t writesBefore = registry::writes().size();
    Bytes block(44, 0);
    // The block is made of 32-bit words, lowest byte first. Bytes 0, 4, 8 and 36 therefore set
    // word 0 to 44, the size of the block, word 1 to 9, word 2 to 128 and word 9 to 100.
    block[0] = 44;
    block[4] = 9;  // card-absent delay 9 ms
    block[8] = 0x80;
    block[36] = 100;
    // The request is well formed and the block has its full size, so it gets past the parser; the
    // refusal concerns the values and has a status of its own.
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(108, block), 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(registry::writes().size(), writesBefore);
}

TEST_F(VendorTest, ReaderNameFromVendorNameTypeAndUnit) {
    start();
    const pnp::IoResult name = ioctl(IOCTL_READER_NAME, {}, 64);
    EXPECT_EQ(name.status, STATUS_SUCCESS);
    // The string is built from the whole output, so a terminating zero after the 17 characters
    // would make the comparison fail.
    EXPECT_EQ(std::string(name.output.begin(), name.output.end()), "Z20 RFID Reader 0");
}

TEST_F(VendorTest, RawDeviceModeRefusesAllButTheModeCodes) {
    start(/*deviceMode=*/1);
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(100), 64).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ioctl(IOCTL_READER_NAME, {}, 64).status, STATUS_INVALID_DEVICE_REQUEST);
    // Reading the mode is refused as well while raw mode lasts. The same request succeeds below,
    // once IOCTL_LEAVE_RAW_MODE has put the mode back to 0 on the running stack.
    EXPECT_EQ(ioctl(IOCTL_GET_DEVICE_MODE, {}, 1).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ioctl(IOCTL_LEAVE_RAW_MODE, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(registry::dword(kServicePath, "R_Work_DeviceMode"), 0u);
    const pnp::IoResult mode = ioctl(IOCTL_GET_DEVICE_MODE, {}, 1);
    EXPECT_EQ(mode.status, STATUS_SUCCESS);
    EXPECT_EQ(mode.output, Bytes{0x00});
}

// A tool that polls the log steadily: every read returns what was logged since the one before,
// beginning with that read's own size, however large the reads grow. On demand, so that no scan
// writes to the log between the tool's commands.
TEST_F(VendorTest, SteadyReadsOfTheLogKeepWhatCameAfterEach) {
    registry::setDword(kServicePath, "R_Work_PCSCMode", 1);
    start();
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(126, u32(1)), 0).status, STATUS_SUCCESS);
    // The log gives the length in decimal with at least two digits and the bytes in hex: the
    // version 22, 7 appears as 16 07.
    const std::string versionAnswer = "VendorIoctlInt: ANSWER[02]:\n  16 07 \n";
    // Wire dumps of about 25 KB, as a few hundred exchanges leave them, before one of the reads.
    const Bytes wire(256, 0xA5);
    // Size of the text the last read returned. The read logs that size only after its text was
    // taken, so the entry opens the next one: after a read of 300 bytes, the next text begins with
    // ANSWER[300].
    std::size_t previous = 0;
    for (int round = 0; round < 8; ++round) {
        // Each byte is logged as three characters, so 30 dumps of 256 bytes make 23,040 characters
        // plus their headings. Round 4 must still begin with the size entry from round 3, so this
        // burst may not push out older text.
        if (round == 4) {
            for (int i = 0; i < 30; ++i)
                DebugLog(4, "rdBuf", wire.data(), static_cast<ULONG>(wire.size()));
        }
        ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(100), 64).output, (Bytes{22, 7}));
        const pnp::IoResult read = ioctl(IOCTL_VENDOR_ESCAPE, escape(127), kDebugLogSize);
        ASSERT_EQ(read.status, STATUS_SUCCESS) << "round " << round;
        const std::string text(read.output.begin(), read.output.end());
        // Round 0 has no read before it whose size could open the text.
        if (round > 0) {
            const std::string sizeEntry =
                "VendorIoctlInt: ANSWER[" + std::to_string(previous) + "]:\n";
            EXPECT_EQ(text.compare(0, sizeEntry.size(), sizeEntry), 0)
                << "round " << round << " begins: " << text.substr(0, 64);
        }
        EXPECT_NE(text.find(versionAnswer), std::string::npos)
            << "round " << round << ": the version answer was lost (" << text.size()
            << " bytes read)";
        previous = text.size();
    }
    EXPECT_GT(previous, 0u);
    // The log is reached through free functions rather than through the stack, so it is switched
    // off here for the tests that follow.
    DebugLogSwitch(0);
}

TEST_F(VendorTest, RestartNeedsTheGuardValue) {
    start();
    // The wrong value goes first, before a restart has happened, so that its refusal cannot be a
    // result of the restart.
    EXPECT_EQ(ioctl(IOCTL_RESTART_READER, u32(1), 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ioctl(IOCTL_RESTART_READER, u32(kRestartGuard), 0).status, STATUS_SUCCESS);
}

TEST_F(VendorTest, UserEventIsSetAtEverySearchAndReleasedAtRemoval) {
    // Taken before the start, so the final comparison covers the driver's own objects as well as
    // the event.
    const std::size_t objectsBefore = platform::kernel::objects::liveObjects();
    registry::setDword(kServicePath, "R_Work_SupportMifare", 1);
    start();
    PKEVENT event = nullptr;
    const HANDLE handle = platform::kernel::objects::createUserEvent(EVENT_MODIFY_STATE, &event);
    ASSERT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(118, u32(handleValue(handle))), 0).status,
              STATUS_SUCCESS);
    // The application may close its handle; the driver's reference keeps the event alive.
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The second round shows that the event is set again by later searches, not just once after it
    // was installed.
    for (int round = 0; round < 2; ++round) {
        KeResetEvent(event);
        // Scans come every 200 ms without a card; the clock moves on by itself.
        const std::uint64_t until = platform::kernel::clock::nowMs() + 2000;
        // Asleep between looks, so that the driver's timed waits move the clock on.
        while (KeReadStateEvent(event) == 0 && platform::kernel::clock::nowMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop also ends when its 2000 ms, ten scan periods, have run out, so the state is
        // read once more.
        EXPECT_NE(KeReadStateEvent(event), 0) << "round " << round;
    }
    // Removal must give up the driver's reference, the last one after ZwClose, so the event may
    // not be touched from here on. The stack object goes too, before the objects are counted.
    stack_->stopAndRemove();
    stack_.reset();
    EXPECT_EQ(platform::kernel::objects::liveObjects(), objectsBefore);
}

struct UserEventCase {
    const char* name;
    ACCESS_MASK access;  // 0: a handle that was never opened
    NTSTATUS expected;
};

// The driver sets the event, which takes the modify right; a handle good only for waiting is
// refused when it is installed, not at the first search.
const UserEventCase kUserEventCases[] = {
    {"ModifyAccess", EVENT_MODIFY_STATE, STATUS_SUCCESS},
    {"WithoutModifyAccess", 0x00100000 /* synchronize only */, STATUS_ACCESS_DENIED},
    {"UnknownHandle", 0, STATUS_INVALID_HANDLE},
};

class VendorUserEventTest : public VendorTest,
                            public ::testing::WithParamInterface<UserEventCase> {};

TEST_P(VendorUserEventTest, InstallChecksTheHandle) {
    start();
    PKEVENT event = nullptr;
    const HANDLE handle = GetParam().access != 0 ? platform::kernel::objects::createUserEvent(
                                                       GetParam().access, &event)
                                                 : reinterpret_cast<HANDLE>(ULONG_PTR{0x7FFFFFF0});
    EXPECT_EQ(ioctl(IOCTL_VENDOR_ESCAPE, escape(118, u32(handleValue(handle))), 0).status,
              GetParam().expected);
    // The close must succeed in the refused case too: a failed install leaves the caller's handle
    // open. The unknown handle was never opened, so there is nothing to close.
    if (GetParam().access != 0) {
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Vendor, VendorUserEventTest, ::testing::ValuesIn(kUserEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VendorTest, TunnelThroughTransmitReachesTheVendorCommands) {
    start();
    insertIsoCard();
    waitForCard();
    // A transmit needs a card that has been reset and a protocol that has been chosen, in this
    // order, even when the request ends up with the vendor commands.
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    // The I/O request header: protocol 2, which is T=1, and the header's own length of 8, both as
    // 32-bit words with the lowest byte first. Answers carry it in front as well.
    const Bytes header = {0x02, 0, 0, 0, 0x08, 0, 0, 0};

    Bytes version = header;
    // Behind the 8 header bytes come FF FF, the command, two zero bytes and the data count, 6
    // bytes in all.
    version.insert(version.end(), {0xFF, 0xFF, 100, 0, 0, 0});  // 14 bytes: no data
    const pnp::IoResult answer = ioctl(IOCTL_SMARTCARD_TRANSMIT, version, 64);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    Bytes expected = header;
    // The tunnel returns the bare version bytes, with no status word after them.
    expected.insert(expected.end(), {22, 7});
    EXPECT_EQ(answer.output, expected);

    Bytes apdu = header;
    // Only the data count is missing, and that is enough to send the same bytes to the card, which
    // answers 6D 00.
    apdu.insert(apdu.end(), {0xFF, 0xFF, 100, 0, 0});  // 13 bytes: an APDU for the card
    const pnp::IoResult card = ioctl(IOCTL_SMARTCARD_TRANSMIT, apdu, 64);
    EXPECT_EQ(card.status, STATUS_SUCCESS);
    expected = header;
    expected.insert(expected.end(), {0x6D, 0x00});
    EXPECT_EQ(card.output, expected);
}

}  // namespace

namespace {

struct DumpCase {
    const char* name;
    std::array<UCHAR, 2> atqa;
    UCHAR sak;
    Bytes uid;
    std::size_t memory;
    // Number of sector keys the simulated card gets; 0 for a card without sector keys.
    std::size_t sectors;
};

// The sizes follow from the sectors: 16 of 64 bytes make 1024, while the 4K card has 32 of 64 and
// 8 of 256 bytes, 2048 + 2048 = 4096.
const DumpCase kDumpCases[] = {
    {"Classic1k", {0x04, 0x00}, 0x08, {0x0A, 0x0B, 0x0C, 0x0D}, 1024, 16},
    {"Classic4k", {0x02, 0x00}, 0x18, {0x1A, 0x1B, 0x1C, 0x1D}, 4096, 40},
    {"Ultralight", {0x44, 0x00}, 0x00, {0x04, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}, 64, 0},
};

class VendorDumpTest : public VendorTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(VendorDumpTest, StaysWithinTheOutputBuffer) {
    const DumpCase& c = GetParam();
    registry::setDword(kServicePath, "R_Work_SupportMifare", 1);
    start();
    sim::rfid::SimRfidReader::IsoCard card;
    card.uid = c.uid;
    card.atqa = c.atqa;
    card.sak = c.sak;
    reader_.insertCard(card);
    sim::rfid::SimRfidReader::MifareCard mifare;
    // The first ATQA byte is the low one: {0x44, 0x00} becomes 0x0044.
    mifare.atqa = static_cast<std::uint16_t>(c.atqa[0] | (c.atqa[1] << 8));
    // The pattern takes 256 different values before it repeats, so contents shifted by a few bytes
    // do not compare equal. Byte 36 gives 257, stored as 1.
    for (std::size_t i = 0; i < c.memory; ++i)
        mifare.memory.push_back(static_cast<std::uint8_t>(i * 7 + 5));
    mifare.keys.assign(c.sectors, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    reader_.setMifareCard(mifare);
    // Each miss moves the clock on 100 ms so that further scans can run. If the card is never
    // found, the loop ends and the dump assertions below fail.
    for (int i = 0; i < 1000; ++i) {
        if (ioctl(IOCTL_VENDOR_ESCAPE, escape(119), 4).output == u32(1))
            break;
        platform::kernel::clock::advanceMs(100);
    }
    // Forty keys of six bytes, enough for the 40 sectors of the largest card in the table.
    const Bytes keys(240, 0xFF);
    const Bytes request = escape(120, keys);

    // The answer has 256 bytes in front, a four-byte memory size and then the contents. For the 1K
    // card that is 1284 bytes, so 1283 must be refused, and the full request afterwards must still
    // work.
    const pnp::IoResult small =
        ioctl(IOCTL_VENDOR_ESCAPE, request, static_cast<ULONG>(260 + c.memory - 1));
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);

    const pnp::IoResult dump =
        ioctl(IOCTL_VENDOR_ESCAPE, request, static_cast<ULONG>(260 + c.memory));
    ASSERT_EQ(dump.status, STATUS_SUCCESS);
    ASSERT_EQ(dump.output.size(), 260 + c.memory);
    EXPECT_EQ(Bytes(dump.output.begin() + 256, dump.output.begin() + 260),
              u32(static_cast<ULONG>(c.memory)));
    EXPECT_EQ(Bytes(dump.output.begin() + 260, dump.output.end()), mifare.memory);
}

INSTANTIATE_TEST_SUITE_P(Vendor, VendorDumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VendorTest, RawReadAndWriteOfOnePacket) {
    start(/*deviceMode=*/1);
    // Raw transfers move whole 64-byte packets, so the one command byte is padded with zeros.
    Bytes packet(64, 0);
    packet[0] = 0x3F;
    const pnp::IoResult written = stack_->write(file_, packet).wait();
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, 64u);
    const pnp::IoResult read = stack_->read(file_, 64).wait();
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.output.size(), 64u);
    // The version 22, 7 in bytes 2 and 3 shows that the reader itself answered the packet; the
    // bytes after these four are not checked.
    EXPECT_EQ(Bytes(read.output.begin(), read.output.begin() + 4), (Bytes{0x01, 0x00, 22, 7}));
    EXPECT_EQ(stack_->read(file_, 65).wait().status, STATUS_INVALID_PARAMETER);
}

TEST_F(VendorTest, RawReadRefusedInReaderMode) {
    start();
    // The same 64-byte read succeeds in raw mode, so here it is the mode that refuses it and not
    // the length.
    EXPECT_EQ(stack_->read(file_, 64).wait().status, STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// Notification searches and APDUs run at the same time; every answer is either whole and
// right or a clean failure.
TEST_F(VendorTest, NotificationSearchAndApdusDoNotMixTheirReplies) {
    start();
    sim::rfid::SimRfidReader::IsoCard card;
    card.uid = {0x01, 0x02, 0x03, 0x04};
    // The reversed APDU ties an answer to its question: 00 B0 07 10 05 comes back as 05 10 07 B0
    // 00 90 00, so a reply meant for another index shows up.
    card.apdu = [](const Bytes& apdu) {
        Bytes reply(apdu.rbegin(), apdu.rend());
        reply.insert(reply.end(), {0x90, 0x00});
        return reply;
    };
    reader_.insertCard(card);
    waitForCard();
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    // Stays pending during the loop, so the searches have a tracking request to serve.
    pnp::PendingIo absent = stack_->ioctl(file_, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    // The results of these commands are not checked; they only compete with the APDUs for the
    // reader.
    std::thread searches([&] {
        for (int i = 0; i < 20; ++i)
            ioctl(IOCTL_VENDOR_ESCAPE, escape(103, u32(0)), 0);
    });
    const Bytes header = {0x02, 0, 0, 0, 0x08, 0, 0, 0};
    for (int i = 0; i < 20; ++i) {
        const Bytes apdu = {0x00, 0xB0, static_cast<UCHAR>(i), 0x10, 0x05};
        Bytes request = header;
        request.insert(request.end(), apdu.begin(), apdu.end());
        const pnp::IoResult result = ioctl(IOCTL_SMARTCARD_TRANSMIT, request, 64);
        // A search may take the card away from an APDU; nothing else may go wrong.
        if (result.status != STATUS_SUCCESS) {
            EXPECT_EQ(result.status, STATUS_NO_MEDIA) << "APDU " << i;
            EXPECT_TRUE(result.output.empty());
            continue;
        }
        Bytes expected = header;
        expected.insert(expected.end(), apdu.rbegin(), apdu.rend());
        expected.insert(expected.end(), {0x90, 0x00});
        EXPECT_EQ(result.output, expected) << "APDU " << i;
    }
    // The loop above uses EXPECT and no ASSERT, because an early return would destroy a thread
    // that is still joinable and end the whole test program.
    searches.join();
    absent.cancel();
    absent.wait();
}

}  // namespace
