// The framed exchange with the reader: packets out, frames in, against the reader simulator.
#include <gtest/gtest.h>
#include <kernel/Clock.h>

#include <ostream>
#include <thread>

#include "DriverStackFixture.h"
#include "mirbeck/UsbTransfer.h"

namespace {

using mirbeck::test::StackUse;
using sim::rfid::Bytes;
using InRead = sim::rfid::SimRfidUsbDevice::InRead;

// Fills up with zeros to 64 bytes, one whole frame. A longer start would be cut to 64 without
// notice.
Bytes frame(Bytes start) {
    start.resize(64, 0);
    return start;
}

// Objects at namespace scope in one file are built from top to bottom, so these two and the
// commands further down have to stand above kFrameCases, which copies them.
const Bytes kEmpty = frame({});
const Bytes kKeepAlive = frame({0x01, 0x01, 0xFA, 0x00});

// What one exchange left behind. After a failure length is 0 and reply still shows four bytes,
// which are then whatever the buffer held and mean nothing.
struct ExchangeResult {
    NTSTATUS status;
    USHORT length;
    Bytes reply;  // the first max(length, 4) bytes
};

// A started device in raw device mode: no threads, nothing talks to the reader but the test.
class FrameEngineTest : public mirbeck::test::DriverStackFixture {
protected:
    // The clock stands still, so no exchange runs out of time by waiting.
    FrameEngineTest() : DriverStackFixture(/*autoAdvance=*/false) {}

    // The mode is set before the start so that no thread is created and no identifying read is
    // sent: the packet log begins empty and tests can count from zero. StackUse::Direct opens no
    // file, so the base's ioctl() has no file to work with here.
    void SetUp() override {
        DriverStackFixture::SetUp();
        setDeviceMode(1);
        startStack(StackUse::Direct);
    }

    // Runs one exchange in the driver's own buffers, so two calls must not overlap. The command
    // has to fit CommandBuffer, as nothing checks it here. The variable length goes in as the room
    // for the reply and comes back as the reply's size.
    ExchangeResult exchange(const Bytes& command, USHORT capacity = kExchangeBufferSize) {
        READER_EXTENSION* reader = GetReaderExtension(device());
        std::copy(command.begin(), command.end(), reader->CommandBuffer);
        USHORT length = capacity;
        const NTSTATUS status =
            ReaderExchange(device(), reader->CommandBuffer, static_cast<ULONG>(command.size()),
                           reader->ReplyBuffer, &length);
        // At least four bytes are copied so that a test can look at the start of the reply without
        // first checking the length.
        const std::size_t shown = std::max<std::size_t>(length, 4);
        return {status, length, Bytes(reader->ReplyBuffer, reader->ReplyBuffer + shown)};
    }
};

// One command with the answers scripted for it. Each entry of scripts is the answer to one sent
// packet, and the entries inside it are the reads that deliver it: the frames of the read and,
// where given, the milliseconds the clock moves on. Just the first bytes of the reply are
// compared, so an empty expectedStart compares none.
struct FrameCase {
    const char* name;
    Bytes command;
    std::vector<std::vector<InRead>> scripts;
    USHORT capacity;
    NTSTATUS expected;
    USHORT expectedLength;
    Bytes expectedStart;  // first bytes of the reply
};

// The reset is a single byte. The APDU command has a header of two bytes, 0x41 and the APDU's
// length, here 2, followed by the APDU 00 A4.
const Bytes kReset = {0x3F};
const Bytes kSelectApdu = {0x41, 0x02, 0x00, 0xA4};

// A plain command has 2000 ms, so 2001 is just too late. Four reads of 1500 ms make 6000 and still
// succeed, because each keep-alive starts the time anew. A plain answer gives 62 bytes of its
// 64-byte frame, too many for a capacity of 32. After a restart the rest of that answer is
// dropped: the reply holds 0x78 from the second script, not 0x77. The third restart in a row ends
// the exchange, so the good answer in the fourth script is not reached.
const FrameCase kFrameCases[] = {
    {"PlainAnswerIsOneFrame",
     kReset,
     {{{{frame({0x01, 0x00, 0x5A, 0xBB})}}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0x5A, 0xBB}},
    {"OtherCommandsSkipALeadingAa",
     kReset,
     {{{{frame({0x01, 0x00, 0xAA, 0x05}), frame({0x01, 0x00, 0x06})}}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0x06, 0x00}},
    {"EmptyFramesBeforeTheData",
     kReset,
     {{{{kEmpty, kEmpty, frame({0x01, 0x00, 0x11, 0x22})}}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0x11, 0x22}},
    {"EmptyReadBeforeTheData",
     kReset,
     {{{{kEmpty, kEmpty, kEmpty, kEmpty}}, {{frame({0x01, 0x00, 0x33})}}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0x33, 0x00}},
    {"KeepAlivesExtendTheWait",
     kReset,
     {{{{kKeepAlive}, 1500},
       {{kKeepAlive}, 1500},
       {{kKeepAlive}, 1500},
       {{frame({0x01, 0x00, 0x44})}, 1500}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0x44, 0x00}},
    {"NoAnswerWithinTheTimeOut", kReset, {{{{kEmpty}, 2001}}}, 0xFFFC, STATUS_UNSUCCESSFUL, 0, {}},
    {"PresenceCheckTakesLeadingAaAsData",
     {0x65, 0x00},
     {{{{frame({0x01, 0x00, 0xAA, 0x05})}}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0xAA, 0x05}},
    {"ErrorFrameAfterDataMeansNoCard",
     kSelectApdu,
     {{{{frame({0x02, 0x03, 0x55}), frame({0xFF, 0xFF})}}}},
     0xFFFC,
     STATUS_NO_MEDIA,
     0,
     {}},
    {"ErrorFrameWithCrcFlag",
     kSelectApdu,
     {{{{frame({0x02, 0x03, 0x55}), frame({0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01})}}}},
     0xFFFC,
     STATUS_CRC_ERROR,
     0,
     {}},
    {"ContinuationRequestWithNothingLeftToSend",
     kReset,
     {{{{frame({0xFF, 0xAA})}}}},
     0xFFFC,
     STATUS_UNSUCCESSFUL,
     0,
     {}},
    {"FurtherFramePastTheCapacity",
     kSelectApdu,
     {{{{frame({0x09, 0x09})}}}},
     100,
     STATUS_BUFFER_TOO_SMALL,
     0,
     {}},
    {"FirstFramePastTheCapacity",
     kReset,
     {{{{frame({0x01, 0x00, 0x66})}}}},
     32,
     STATUS_BUFFER_TOO_SMALL,
     0,
     {}},
    {"BlockLengthBelowZero",
     kSelectApdu,
     {{{{frame({0x01, 0x02, 0x00, 0x01})}}}},
     0xFFFC,
     STATUS_BUFFER_TOO_SMALL,
     0,
     {}},
    {"RestartThenAGoodAnswer",
     kReset,
     {{{{frame({0x0A, 0x0A}), frame({0x01, 0x00, 0x77})}}}, {{{frame({0x01, 0x00, 0x78})}}}},
     0xFFFC,
     STATUS_SUCCESS,
     62,
     {0x01, 0x00, 0x78, 0x00}},
    {"RepeatedRestartsGiveUp",
     kReset,
     {{{{frame({0x0A, 0x0A}), frame({0x01, 0x00, 0x77})}}},
      {{{frame({0x0A, 0x0A}), frame({0x01, 0x00, 0x77})}}},
      {{{frame({0x0A, 0x0A}), frame({0x01, 0x00, 0x77})}}},
      {{{frame({0x01, 0x00, 0x79})}}}},
     0xFFFC,
     STATUS_UNSUCCESSFUL,
     0,
     {}},
};

class FrameTableTest : public FrameEngineTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTableTest, AssemblesOrRefusesTheAnswer) {
    const FrameCase& c = GetParam();
    // All answers are queued beforehand, since the exchange returns when it is over and leaves no
    // moment to add one.
    for (const auto& script : c.scripts)
        usb_.scriptAnswer(script);
    const ExchangeResult result = exchange(c.command, c.capacity);
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(result.length, c.expectedLength);
    // A failed exchange shows four reply bytes, so a row that expects a failure must not list more
    // than four here.
    EXPECT_EQ(Bytes(result.reply.begin(), result.reply.begin() + c.expectedStart.size()),
              c.expectedStart);
}

INSTANTIATE_TEST_SUITE_P(Exchange, FrameTableTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds 0x41, the length and the APDU 1, 2, 3 and so on, so a lost, doubled or moved byte shows
// in a comparison. The length field keeps the low 8 bits alone, so it is right up to an APDU of
// 255 bytes.
Bytes apduCommand(std::size_t apduLength) {
    Bytes command = {0x41, static_cast<UCHAR>(apduLength & 0xFF)};
    for (std::size_t i = 0; i < apduLength; ++i)
        command.push_back(static_cast<UCHAR>(i + 1));
    return command;
}

// The largest command that fits one packet: 62 bytes of APDU and the two header bytes make 64. It
// goes out unchanged, with its true length in the second byte.
TEST_F(FrameEngineTest, SixtyFourByteCommandIsOnePacket) {
    Bytes received;
    reader_.setApduHandler([&](const Bytes& apdu) {
        received = apdu;
        return Bytes{0x90, 0x00};
    });
    const Bytes command = apduCommand(62);
    const ExchangeResult result = exchange(command);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const auto packets = usb_.packetLog();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], command);
    EXPECT_EQ(received, Bytes(command.begin() + 2, command.end()));
    // Four header bytes come before the card's answer in the reply, so 90 00 gives 6.
    EXPECT_EQ(result.length, 6);
    EXPECT_EQ(Bytes(result.reply.begin() + 4, result.reply.begin() + 6), (Bytes{0x90, 0x00}));
}

TEST_F(FrameEngineTest, SixtyFiveByteCommandContinuesAfterTheReadersRequest) {
    Bytes received;
    reader_.setApduHandler([&](const Bytes& apdu) {
        received = apdu;
        return Bytes{0x90, 0x00};
    });
    const Bytes command = apduCommand(63);
    ASSERT_EQ(exchange(command).status, STATUS_SUCCESS);
    const auto packets = usb_.packetLog();
    ASSERT_EQ(packets.size(), 2u);
    // In place of the length, 0xFF tells the reader that the command goes on in a further packet.
    EXPECT_EQ(packets[0][1], 0xFF);
    EXPECT_EQ(Bytes(packets[0].begin() + 2, packets[0].end()),
              Bytes(command.begin() + 2, command.begin() + 64));
    EXPECT_EQ(packets[1][0], 0x41);
    // The second packet starts again at command byte 62, although bytes 62 and 63 already stood at
    // the end of the first. With byte 64 behind them its length is 3, not 1. The reader counts the
    // repeated two once, as the APDU it receives shows.
    EXPECT_EQ(packets[1][1], 3);
    EXPECT_EQ(Bytes(packets[1].begin() + 2, packets[1].begin() + 5),
              Bytes(command.begin() + 62, command.end()));
    EXPECT_EQ(received, Bytes(command.begin() + 2, command.end()));
}

TEST_F(FrameEngineTest, EndlessContinuationRequestsEndTheExchange) {
    // The reader asks for more after each packet and the clock stands still, so no time-out can
    // help: just the driver's own record of what is left to send can end this.
    usb_.setEndlessContinuation(true);
    EXPECT_EQ(exchange(apduCommand(200)).status, STATUS_UNSUCCESSFUL);
    // 202 command bytes: the first packet and three continuations, then nothing is left.
    EXPECT_EQ(usb_.packetLog().size(), 4u);
}

// The response length includes the two bytes of the status word, so it must be at least 2. The
// four header bytes of the reply are not part of it.
struct ApduCase {
    const char* name;
    std::size_t responseLength;
    bool shortTransfers;
};

// Neighbouring lengths stand on both sides of a step: 60 bytes and the 4-byte header make 64, the
// size of a frame, and 61 is one more; 246 and 247 form such a pair too. Some lengths run again
// with short transfers, where the same bytes arrive cut up differently.
const ApduCase kApduCases[] = {
    {"R2", 2, false},
    {"R60", 60, false},
    {"R61", 61, false},
    {"R100", 100, false},
    {"R246", 246, false},
    {"R247", 247, false},
    {"R552", 552, false},
    {"R246ShortTransfers", 246, true},
    {"R552ShortTransfers", 552, true},
    {"TwoBlocks", 1000, false},
    {"FourBlocks", 2000, true},
};

class ApduFramingTest : public FrameEngineTest, public ::testing::WithParamInterface<ApduCase> {};

TEST_P(ApduFramingTest, ResponseComesBackByteExact) {
    const ApduCase& c = GetParam();
    Bytes response;
    // The values step by 7, so they repeat after 256 bytes and a displaced piece shows. Adding 2
    // on the left avoids a subtraction that would wrap for lengths below 2. For a length of 2 the
    // loop does not run and the answer is the status word alone.
    for (std::size_t i = 0; i + 2 < c.responseLength; ++i)
        response.push_back(static_cast<UCHAR>(i * 7 + 3));
    response.push_back(0x90);
    response.push_back(0x00);
    reader_.setApduHandler([&](const Bytes&) { return response; });
    usb_.setShortTransfers(c.shortTransfers);

    const ExchangeResult result = exchange(apduCommand(5));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.length, c.responseLength + 4);
    EXPECT_EQ(Bytes(result.reply.begin() + 4, result.reply.end()), response);
}

INSTANTIATE_TEST_SUITE_P(Exchange, ApduFramingTest, ::testing::ValuesIn(kApduCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameEngineTest, NoCardForAnApduMeansNoMedia) {
    // No card is inserted and no APDU handler is set, unlike in the tests that expect an answer.
    const ExchangeResult result = exchange(apduCommand(5));
    EXPECT_EQ(result.status, STATUS_NO_MEDIA);
    EXPECT_EQ(result.length, 0);
}

struct TransferFailureCase {
    const char* name;
    UCHAR endpoint;
    USBD_STATUS usbdStatus;
};

// In the IN rows the command has gone out and the read of its answer fails; in the OUT row the
// command itself does not get through. Both kinds have to leave the driver ready for the next
// exchange.
const TransferFailureCase kTransferFailureCases[] = {
    {"InStall", sim::rfid::kBulkInEndpoint, USBD_STATUS_STALL_PID},
    {"InNotResponding", sim::rfid::kBulkInEndpoint, USBD_STATUS_DEV_NOT_RESPONDING},
    {"OutStall", sim::rfid::kBulkOutEndpoint, USBD_STATUS_STALL_PID},
};

class TransferFailureTest : public FrameEngineTest,
                            public ::testing::WithParamInterface<TransferFailureCase> {};

// A transfer the USB stack fails ends the exchange with STATUS_UNSUCCESSFUL; the pipe stays
// usable and the next exchange gets its whole answer.
TEST_P(TransferFailureTest, FailsThatExchangeOnly) {
    const Bytes response = {0x6F, 0x01, 0x02, 0x90, 0x00};
    reader_.setApduHandler([&](const Bytes&) { return response; });
    // This fails one transfer on that endpoint, so it has to be armed right before the exchange it
    // is meant for.
    usb_.failNextTransfer(GetParam().endpoint, GetParam().usbdStatus);
    EXPECT_EQ(exchange(apduCommand(5)).status, STATUS_UNSUCCESSFUL);

    const ExchangeResult next = exchange(apduCommand(5));
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    ASSERT_EQ(next.length, response.size() + 4);
    EXPECT_EQ(Bytes(next.reply.begin() + 4, next.reply.end()), response);
}

INSTANTIATE_TEST_SUITE_P(Exchange, TransferFailureTest, ::testing::ValuesIn(kTransferFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads that bring no whole frame: zero-length or shorter than a frame, each after some of the
// device's clock. Each counts as an empty frame, so the exchange ends by its empty count or its
// frame time-out, whichever comes first, and the exchange lock is free again. Past the row's
// bound the device stops answering: an exchange still reading then has gone past its own bound.
struct FramelessReadCase {
    const char* name;
    Bytes command;
    ULONG transferLength;
    std::uint32_t advanceMs;
    std::size_t mostReads;  // the first packet's answer included
};

// The bounds follow from whichever limit is met first. 100 reads of 100 ms take 10 s, less than
// the 16 s of an APDU, so the count decides. For the reset, 20 reads make exactly 2000 ms and the
// 21st makes 2100, the first total past the limit.
const FramelessReadCase kFramelessReadCases[] = {
    // 100 empty reads come before the 16 s of an APDU.
    {"ZeroLengthApduReads", kSelectApdu, 0, 100, 100},
    {"ShortApduReads", kSelectApdu, 20, 100, 100},
    // 2 s for a plain command: the time-out comes first, at the 21st read.
    {"ZeroLengthResetReads", kReset, 0, 100, 21},
    {"ShortPresenceReads", {0x65, 0x00}, 63, 1000, 7},
    // The clock stands still: only the count ends it.
    {"ZeroLengthReadsNoTime", kSelectApdu, 0, 0, 100},
};

// GoogleTest finds this by the parameter's type, so it has to stay in the same namespace as the
// struct. Without it a failure would print the struct's raw bytes.
void PrintTo(const FramelessReadCase& c, std::ostream* os) {
    *os << c.name;
}

class FramelessReadTest : public FrameEngineTest,
                          public ::testing::WithParamInterface<FramelessReadCase> {};

TEST_P(FramelessReadTest, EndsTheExchangeWithinItsBound) {
    const FramelessReadCase& c = GetParam();
    reader_.setApduHandler([](const Bytes&) { return Bytes{0x90, 0x00}; });
    // Each read carries a whole answer frame it does not transfer.
    InRead read{{frame({0x01, 0x00, 0x90, 0x00})}, c.advanceMs, c.transferLength};
    // Far more reads than any row allows, so the script cannot run out and end the exchange in
    // place of the driver's own bound.
    usb_.scriptAnswer(std::vector<InRead>(1000, read));
    // The 50 reads of slack let a small overrun come to its end and fail the count check, instead
    // of being cut off right at the bound.
    usb_.limitInReads(c.mostReads + 50);
    // The device counts reads from its beginning, so the test compares the difference.
    const std::size_t before = usb_.inReadCount();
    const ExchangeResult result = exchange(c.command);
    EXPECT_LE(usb_.inReadCount() - before, c.mostReads) << "the exchange read on past its bound";
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.length, 0);

    usb_.limitInReads(std::nullopt);
    // The lock is free and the reader answers the next command whole.
    const ExchangeResult next = exchange(kReset);
    // Success also shows that the scripted reads left over from the failed exchange do not spill
    // into this one.
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.length, 62);
}

INSTANTIATE_TEST_SUITE_P(Exchange, FramelessReadTest, ::testing::ValuesIn(kFramelessReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader never answers: the read is cancelled when the response delay has passed on the
// clock, and nothing stays pending below the driver.
TEST_F(FrameEngineTest, HeldReadIsCancelledAtTheResponseDelay) {
    reader_.setApduHandler([](const Bytes&) { return Bytes{0x90, 0x00}; });
    usb_.holdInTransfers(true);
    // Written by the second thread and read after the join, which is what makes the access free of
    // a race.
    ExchangeResult result{};
    std::thread exchanger([&] { result = exchange(apduCommand(5)); });
    // Two waits are needed before the clock moves. The read has to have reached the device, and
    // the driver has to be inside its timed wait. If the clock moved first, the wait would start
    // at the later time, nothing would move the clock again and the join would not return.
    usb_.awaitHeldReads(1);
    // The transfer waits for its own completion or the device's removal, with the time-out.
    platform::kernel::clock::awaitWaiter(&extension().RemovedEvent);
    EXPECT_EQ(stack_->lower().pendingTransfers(), 1u);
    // Advances by exactly the delay, so the time-out must be due when the time is reached, not a
    // moment later.
    platform::kernel::clock::advanceMs(extension().ActiveParameters.MaxResponseDelayMs);
    exchanger.join();
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stack_->lower().pendingTransfers(), 0u);
}

}  // namespace

namespace {

// A secure-messaging READ BINARY answer: DO87, DO99, DO8E and the status word, 27 bytes.
Bytes secureMessagingAnswer() {
    // DO87 takes 11 bytes (tag, length 9, nine of data), DO99 takes 4, DO8E takes 10 and the last
    // 90 00 takes 2, which makes 27. The fix-up walks these lengths, so they must stay right if
    // the data is changed.
    Bytes answer = {0x87, 0x09, 0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                    0x17, 0x18, 0x99, 0x02, 0x90, 0x00, 0x8E, 0x08, 0x21,
                    0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x90, 0x00};
    return answer;
}

// What older firmware sends: two stray bytes at the card's frame size (reply offset, which
// counts the 4-byte header).
Bytes withStrayBytes(Bytes answer, std::size_t replyOffset) {
    // For offset 24 the two bytes go in before index 20 of the answer, between 0x23 and 0x24
    // inside the data of DO8E, and the answer grows from 27 to 29 bytes. The offset must be at
    // least 4 and must not lie past the answer's end.
    answer.insert(answer.begin() + static_cast<std::ptrdiff_t>(replyOffset - 4), {0xEE, 0xEE});
    return answer;
}

// response is what the card side sends and expected is what the driver must hand on, both without
// the 4-byte reply header. In rows where the fix-up must not act, the two are equal.
struct FixUpCase {
    const char* name;
    UCHAR firmwareMajor;
    ULONG fsc;
    Bytes apdu;
    Bytes response;
    Bytes expected;
};

const Bytes kSmReadBinary = {0x0C, 0xB0, 0x00, 0x00, 0x00};

// Each row after the first breaks one condition of the repair: firmware 5 instead of 4, class byte
// 0x00 instead of 0x0C, or a frame size of 256 when the reply has 29 + 4 = 33 bytes. In the last
// row 0x82 announces two length bytes, FF F0, or 65520 bytes of data in an answer of 8, and the
// driver must not follow that length past the end.
const FixUpCase kFixUpCases[] = {
    {"OldFirmwareStrayBytesRemoved", 4, 24, kSmReadBinary,
     withStrayBytes(secureMessagingAnswer(), 24), secureMessagingAnswer()},
    {"NewFirmwareLeftAlone", 5, 24, kSmReadBinary, withStrayBytes(secureMessagingAnswer(), 24),
     withStrayBytes(secureMessagingAnswer(), 24)},
    {"PlainReadBinaryLeftAlone",
     4,
     24,
     {0x00, 0xB0, 0x00, 0x00, 0x00},
     withStrayBytes(secureMessagingAnswer(), 24),
     withStrayBytes(secureMessagingAnswer(), 24)},
    {"FrameSizeBeyondTheAnswerSkipped", 4, 256, kSmReadBinary,
     withStrayBytes(secureMessagingAnswer(), 24), withStrayBytes(secureMessagingAnswer(), 24)},
    {"ObjectLengthPastTheAnswerSkipped",
     4,
     8,
     kSmReadBinary,
     {0x87, 0x82, 0xFF, 0xF0, 0x01, 0x02, 0x90, 0x00},
     {0x87, 0x82, 0xFF, 0xF0, 0x01, 0x02, 0x90, 0x00}},
};

class SecureMessagingFixUpTest : public FrameEngineTest,
                                 public ::testing::WithParamInterface<FixUpCase> {};

TEST_P(SecureMessagingFixUpTest, RemovesOnlyTheStrayBytes) {
    const FixUpCase& c = GetParam();
    // In raw device mode the driver has neither identified the reader nor activated a card, so the
    // test writes the firmware version and the frame size straight into the device's state. Both
    // have to be there before the exchange.
    GetDeviceExtension(device())->ReaderInfo.FirmwareMajor = c.firmwareMajor;
    WorkingRecord(device())->Fsc = c.fsc;
    reader_.setApduHandler([&](const Bytes&) { return c.response; });
    Bytes command = {0x41, static_cast<UCHAR>(c.apdu.size())};
    command.insert(command.end(), c.apdu.begin(), c.apdu.end());

    const ExchangeResult result = exchange(command);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // The length has to shrink along with the data: 27 + 4 = 31 for a repaired answer, 29 + 4 = 33
    // where the stray bytes stay.
    ASSERT_EQ(result.length, c.expected.size() + 4);
    EXPECT_EQ(Bytes(result.reply.begin() + 4, result.reply.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Exchange, SecureMessagingFixUpTest, ::testing::ValuesIn(kFixUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
