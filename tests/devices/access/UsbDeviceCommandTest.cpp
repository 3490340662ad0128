// Command buffers as vendor requests: the bridge's request log for each command, and commands
// of two threads to one reader.
#include <algorithm>
#include <thread>

#include "TransportFixture.h"

namespace transporttest {
namespace {

using sim::camreader::SimBridge;
using sim::camreader::SimVendorReply;
using sim::camreader::SimVendorRequest;

// One expected entry of the bridge's request log, compared field by field. Direction 0 is a read
// and 1 a write, so {0xA1, 0, 0x36, 0x100, 0, 1024} is a read with request 0xA1, wValue 0x36 and
// wIndex 0x100 that carries no payload and asks for 1024 bytes.
struct Sent {
    std::uint8_t bRequest;
    std::uint8_t direction;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint32_t payload;   // bytes behind the setup
    std::uint32_t capacity;  // bytes a read asked for
};

// One command with its return code and the exact requests it must cause. The last two members have
// defaults, so a row gives them only when it needs a fault on the bridge or another firmware.
struct CommandCase {
    const char* name;
    std::uint16_t productId;
    SimDriverVersion driver;
    Bytes command;
    std::uint32_t dataLength;
    // Zero, a negative code of the transport, or a positive status byte from the device. A short
    // part whose first byte is 0x23 returns 0x23, but with 0x00 there it must return -12, because
    // passing the zero on would look like success.
    int expected;
    // An empty list demands that the bridge sees nothing, whether the command was refused or
    // succeeded without a request.
    std::vector<Sent> sent;
    void (*prepare)(SimCameraReader&) = nullptr;
    std::uint16_t firmware = 0x3312;
};

// The appended bytes count up from 0 and wrap after 255. A five-byte head with length 130 gives a
// 135-byte command; length 0 returns the head alone.
Bytes withPayload(Bytes head, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        head.push_back(static_cast<std::uint8_t>(i));
    return head;
}

// An I2C device whose reads come back short from the second part on, with this status first.
template <std::uint8_t Status>
void shortSecondPart(SimCameraReader& reader) {
    // The status is a template argument because CommandCase::prepare is a plain function pointer
    // and could not carry a captured value.
    reader.bridge().onRequest(0xA1, [](const SimVendorRequest& r) {
        // Only the first part starts at register 0x0100, and it is answered in full. The second,
        // at 0x0500, gets three bytes where 976 were asked for.
        if (r.wIndex == 0x0100)
            return SimVendorReply::bytes(Bytes(r.replyCapacity, 0x11));
        return SimVendorReply::bytes({Status, 0x22, 0x33});
    });
}

class CommandTraceTest : public TransportFixture,
                         public ::testing::WithParamInterface<CommandCase> {};

// Runs one row from open to log comparison. The open's own requests are cleared by the fixture, so
// the log holds the command's requests alone.
TEST_P(CommandTraceTest, SendsRequests) {
    const CommandCase& c = GetParam();
    auto config = readerConfig(c.productId, c.driver);
    config.firmwareVersion = c.firmware;
    ASSERT_EQ(open(config), 0);
    // Faults are planted only after the open has succeeded, so they can hit nothing but the
    // command under test.
    if (c.prepare != nullptr)
        c.prepare(*reader_);
    // One guard byte follows the room the command is told about: for 2500 bytes of data,
    // data[2500] must still be 0xEE afterwards. It also keeps the vector from being empty when
    // dataLength is 0.
    std::vector<std::uint8_t> data(c.dataLength + 1, 0xEE);
    // A length of 0 goes with a null pointer, as for a command without a data buffer.
    EXPECT_EQ(command(c.command, c.dataLength != 0 ? data.data() : nullptr, c.dataLength),
              c.expected);
    const auto log = reader_->bridge().log();
    // Stops here on a wrong count, since the loop indexes the expected list by the log's size.
    ASSERT_EQ(log.size(), c.sent.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].bRequest, c.sent[i].bRequest);
        EXPECT_EQ(log[i].direction, c.sent[i].direction);
        EXPECT_EQ(log[i].wValue, c.sent[i].wValue);
        EXPECT_EQ(log[i].wIndex, c.sent[i].wIndex);
        EXPECT_EQ(log[i].payload.size(), c.sent[i].payload);
        EXPECT_EQ(log[i].replyCapacity, c.sent[i].capacity);
    }
    EXPECT_EQ(data[c.dataLength], 0xEE) << "wrote past the data";
}

// The highest driver version in the table. Rows with a lower one expect a refusal such as -15 or
// -30, or another request: the 0x32 command uses 0xC1 with this version and 0xB8 with 10.5.5.
constexpr SimDriverVersion kNew{10, 5, 10};

// In the I2C commands, bytes 1 and 2 hold the device and bytes 3 and 4 the register. A read of
// 2500 bytes from 0x0100 is split into 1024, 1024 and 452 at 0x100, 0x500 and 0x900; a write of
// 130 into 64, 64 and 2 at 0x100, 0x140 and 0x180. Command 0x23 reads 10000 bytes as 4096, 4096
// and 1808, and its wIndex grows by 0x10 per block, one step for 256 bytes. Payloads of 65536
// bytes are refused whole, before a first part goes out.
const CommandCase kCommandCases[] = {
    {"I2cReadInKilobyteParts",
     kFx3Product,
     kNew,
     {0x10, 0x00, 0x36, 0x01, 0x00},
     2500,
     0,
     {{0xA1, 0, 0x36, 0x100, 0, 1024},
      {0xA1, 0, 0x36, 0x500, 0, 1024},
      {0xA1, 0, 0x36, 0x900, 0, 452}}},
    {"I2cWriteIn64ByteParts",
     kFx3Product,
     kNew,
     withPayload({0x11, 0x00, 0x36, 0x01, 0x00}, 130),
     0,
     0,
     {{0xA1, 1, 0x36, 0x100, 64, 0}, {0xA1, 1, 0x36, 0x140, 64, 0}, {0xA1, 1, 0x36, 0x180, 2, 0}}},
    {"BlockWriteFullParts",
     kFx3Product,
     kNew,
     withPayload({0x29, 0x00, 0x05}, 128),
     0,
     0,
     {{0xBB, 1, 5, 0, 64, 0}, {0xBB, 1, 5, 0, 64, 0}}},
    {"BlockWriteShortLastPart",
     kFx3Product,
     kNew,
     withPayload({0x29, 0x00, 0x05}, 129),
     0,
     0,
     {{0xBB, 1, 5, 0, 64, 0}, {0xBB, 1, 5, 0, 64, 0}, {0xBB, 1, 5, 1, 1, 0}}},
    {"FlashReadInBlocks",
     kFx3Product,
     kNew,
     {0x23, 0x00, 0x10},
     10000,
     0,
     {{0xB5, 0, 0, 0x10, 0, 4096}, {0xB5, 0, 0, 0x20, 0, 4096}, {0xB5, 0, 0, 0x30, 0, 1808}}},
    {"PipeResetSendsNoRequest", kFx3Product, kNew, {0x1A}, 0, 0, {}},
    {"WatchdogOffSendsNothing", kFx3Product, kNew, {0x2E, 1, 30}, 0, 0, {}},
    {"HousekeepingZeroSendsNothing", kFx3Product, kNew, {0x33, 0}, 0, 0, {}},
    {"HousekeepingPlainBridge", kFx3Product, kNew, {0x33, 1}, 0, 0, {{0xB3, 1, 0, 0, 0, 0}}},
    {"HousekeepingOn3FBridge",
     kFx3Product,
     kNew,
     {0x33, 1},
     0,
     0,
     {{0xA2, 0, 0, 0xE005, 0, 4}, {0xA2, 1, 0, 0xE005, 4, 0}},
     nullptr,
     0x3F01},
    {"HousekeepingReadFailsWritesNothing",
     kFx3Product,
     kNew,
     {0x33, 1},
     0,
     -4,
     {{0xA2, 0, 0, 0xE005, 0, 4}},
     [](SimCameraReader& r) { r.bridge().failRequest(0xA2, ERROR_GEN_FAILURE); },
     0x3F01},
    {"RefusedCode25", kFx3Product, kNew, {0x25}, 0, -2, {}},
    {"BridgeRamReadNeedsCaps1", kFx3Product, {10, 5, 2}, {0x1B, 0xE6, 0xA7, 0, 0}, 1, -30, {}},
    {"BridgeRamWriteNeedsCaps1", kFx3Product, {10, 5, 2}, {0x1C, 0xE6, 0xA7, 0, 0, 1}, 0, -15, {}},
    {"SpeedByteNeedsCaps2", kFx3Product, {10, 5, 0}, {0x2B, 1}, 0, -15, {}},
    {"Usb3RegisterNeedsCaps0", kFx3Product, {10, 3, 0}, {0x30, 1, 2}, 0, -15, {}},
    {"Usb3RegisterNotOnFx2", kFx2Product, kNew, {0x30, 1, 2}, 0, -2, {}},
    {"ShortPartReportsItsOwnStatus",
     kFx3Product,
     kNew,
     {0x10, 0x00, 0x36, 0x01, 0x00},
     2000,
     0x23,
     {{0xA1, 0, 0x36, 0x100, 0, 1024}, {0xA1, 0, 0x36, 0x500, 0, 976}},
     shortSecondPart<0x23>},
    {"ShortPartWithZeroStatusFails",
     kFx3Product,
     kNew,
     {0x10, 0x00, 0x36, 0x01, 0x00},
     2000,
     -12,
     {{0xA1, 0, 0x36, 0x100, 0, 1024}, {0xA1, 0, 0x36, 0x500, 0, 976}},
     shortSecondPart<0x00>},
    {"UnacknowledgedReadGivesStatus",
     kFx3Product,
     kNew,
     {0x10, 0x00, 0x36, 0x01, 0x00},
     4,
     0x23,
     {{0xA1, 0, 0x36, 0x100, 0, 4}},
     [](SimCameraReader& r) { r.bridge().setStubI2cAcks(false); }},
    {"UnacknowledgedWriteFails",
     kFx3Product,
     kNew,
     {0x11, 0x00, 0x36, 0x01, 0x00, 7},
     0,
     -12,
     {{0xA1, 1, 0x36, 0x100, 1, 0}},
     [](SimCameraReader& r) { r.bridge().setStubI2cAcks(false); }},
    {"I2cWriteOf64KRefused",
     kFx3Product,
     kNew,
     withPayload({0x11, 0x00, 0x36, 0x01, 0x00}, 65536),
     0,
     -2,
     {}},
    {"RawWriteOf64KRefused", kFx3Product, kNew, withPayload({0x13, 0x00, 0x36}, 65536), 0, -2, {}},
    {"BlockWriteOf64KRefused",
     kFx3Product,
     kNew,
     withPayload({0x29, 0x00, 0x05}, 65536),
     0,
     -2,
     {}},
    {"GpioWriteFailureReported",
     kFx3Product,
     kNew,
     withPayload({0x32}, 8),
     4,
     -12,
     {{0xC1, 1, 0, 100, 8, 0}, {0xC1, 0, 0, 100, 0, 4}},
     [](SimCameraReader& r) { r.bridge().failRequest(0xC1, ERROR_GEN_FAILURE); }},
    {"GpioPortWordFailureReported",
     kFx3Product,
     {10, 5, 5},
     withPayload({0x32}, 8),
     4,
     -12,
     {{0xB8, 1, 0, 0, 8, 0}, {0xB8, 0, 0, 0, 8, 4}},
     [](SimCameraReader& r) { r.bridge().failRequest(0xB8, ERROR_GEN_FAILURE); }},
    {"FifoStartFailureIsMinus4",
     kFx3Product,
     kNew,
     {0x18},
     0,
     -4,
     {{0xA4, 1, 0, 0, 0, 0}},
     [](SimCameraReader& r) { r.bridge().failRequest(0xA4, ERROR_GEN_FAILURE); }},
};

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTraceTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read answered with fewer bytes than asked for fails like a failed request, and nothing is
// written from it: the only writes are the ones the command makes before it reads.
struct ShortReplyCase {
    const char* name;
    // Only the housekeeping row differs: with 0x3F01 the command reads a register before writing
    // it, which gives a short reply something to spoil.
    std::uint16_t firmware;
    Bytes command;
    std::uint32_t dataLength;
    std::uint8_t bRequest;  // the read that comes back short
    // Smaller than what the command asks for in each row. Seven bytes of eight must fail just as
    // none of eight does.
    std::uint32_t returned;
    // Short reads with request 0xA2 give -4, those with the other requests -12.
    int expected;
    // Only the 0x32 command has one: it sends its value and mask first and then reads the pins
    // back with the same request.
    std::size_t writesBeforeRead = 0;
};

const ShortReplyCase kShortReplyCases[] = {
    {"BridgeRamFourAnsweredOne", 0x3312, {0x1B, 0xE0, 0x05, 0, 0}, 4, 0xA2, 1, -4},
    {"BridgeRamAnsweredEmpty", 0x3312, {0x1B, 0xE0, 0x05, 0, 0}, 4, 0xA2, 0, -4},
    {"FifoFlagAnsweredEmpty", 0x3312, {0x1B, 0xE6, 0xA7, 0, 0}, 1, 0xA2, 0, -4},
    {"SpiSignatureAnsweredEmpty", 0x3312, {0x22, 0xAB}, 1, 0xB7, 0, -12},
    {"Fx3ReadAnsweredShort", 0x3312, {0x30, 0x00, 0x05}, 8, 0xBC, 3, -12},
    {"Fx3ReadAnsweredEmpty", 0x3312, {0x30, 0x00, 0x05}, 8, 0xBC, 0, -12},
    {"BlockOfBaAnsweredShort", 0x3312, {0x27, 0x01}, 8, 0xBA, 7, -12},
    {"PortByteAnsweredEmpty", 0x3312, {0x14, 0x01}, 1, 0xA7, 0, -12},
    {"PortWordAnsweredShort", 0x3312, {0x20, 0x01}, 4, 0xB8, 2, -12},
    {"GpioAnsweredShort", 0x3312, {0x32, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 0xC1, 2, -12, 1},
    {"HousekeepingRegisterAnsweredShort", 0x3F01, {0x33, 0x01}, 0, 0xA2, 2, -4},
};

class ShortReplyTest : public TransportFixture,
                       public ::testing::WithParamInterface<ShortReplyCase> {};

TEST_P(ShortReplyTest, FailsAndWritesNothing) {
    const ShortReplyCase& c = GetParam();
    auto config = readerConfig(kFx3Product, kNew);
    config.firmwareVersion = c.firmware;
    ASSERT_EQ(open(config), 0);
    // All bits set, so a write based on the short reply would show. The housekeeping command
    // clears bit 7 of the fourth byte, which would turn 0xFF into 0x7F.
    const Bytes ram = {0xFF, 0xFF, 0xFF, 0xFF};
    reader_->bridge().writeRam(0xE005, ram);
    reader_->bridge().shortReply(c.bRequest, c.returned);
    std::vector<std::uint8_t> data(c.dataLength + 1, 0xEE);
    EXPECT_EQ(command(c.command, c.dataLength != 0 ? data.data() : nullptr, c.dataLength),
              c.expected);
    const auto log = reader_->bridge().log();
    // Counts writes of any request, so a stray write elsewhere than in this RAM is caught too.
    const auto writes =
        std::count_if(log.begin(), log.end(), [](const auto& e) { return e.direction == 1; });
    EXPECT_EQ(static_cast<std::size_t>(writes), c.writesBeforeRead);
    EXPECT_EQ(reader_->bridge().ram(0xE005, 4), ram);
}

INSTANTIATE_TEST_SUITE_P(Reads, ShortReplyTest, ::testing::ValuesIn(kShortReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

using UsbDeviceCommandTest = TransportFixture;

// The selector is taken from the second byte only when the command is exactly two bytes long;
// otherwise it is 0. The resets are recorded by the driver, not in the bridge's log.
TEST_F(UsbDeviceCommandTest, PipeResetSelector) {
    ASSERT_EQ(open(readerConfig(kFx3Product, {10, 5, 1})), 0);
    EXPECT_EQ(command({0x1A}), 0);
    EXPECT_EQ(command({0x1A, 3}), 0);
    EXPECT_EQ(command({0x1A, 3, 0}), 0);  // not 2 bytes long: selector 0
    EXPECT_EQ(reader_->driver().pipeResets(), (Bytes{0, 3, 0}));
}

// At 10.5.0, one step below the version in the test above, the command still succeeds, but
// selector 3 reaches the driver as 0.
TEST_F(UsbDeviceCommandTest, OldDriverGetsSelectorZero) {
    ASSERT_EQ(open(readerConfig(kFx3Product, {10, 5, 0})), 0);
    EXPECT_EQ(command({0x1A, 3}), 0);
    // Braces make a list with the single element 0, which stands for one reset; parentheses would
    // make an empty list.
    EXPECT_EQ(reader_->driver().pipeResets(), Bytes{0});
}

// The command reads four bytes at 0xE005 and writes them back with one bit cleared. Starting from
// all ones shows both halves: 0xFF becomes 0x7F in the last byte, and the other three stay as they
// were.
TEST_F(UsbDeviceCommandTest, HousekeepingClearsBitSevenOfFourthByte) {
    auto config = readerConfig(kFx3Product);
    config.firmwareVersion = 0x3F01;
    ASSERT_EQ(open(config), 0);
    reader_->bridge().writeRam(0xE005, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(command({0x33, 1}), 0);
    EXPECT_EQ(reader_->bridge().ram(0xE005, 4), (Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
}

// Every code as a one-byte command, in a buffer of exactly that byte: nothing is read past it.
// The port bytes and the housekeeping need the byte after the code and refuse without it.
TEST_F(UsbDeviceCommandTest, OneByteCommandsReadNothingPastTheirByte) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    const Bytes needsSecondByte = {0x14, 0x15, 0x16, 0x17, 0x33};
    for (int code = 0; code <= 0xFF; ++code) {
        SCOPED_TRACE(code);
        // Cleared for each code, so the check for an empty log below speaks of this code alone.
        reader_->bridge().clearLog();
        // A heap block of exactly one byte lets a memory checker catch any read past it. The local
        // name hides the fixture's command(), so the call goes to the transport directly.
        auto command = std::make_unique<std::uint8_t[]>(1);
        command[0] = static_cast<std::uint8_t>(code);
        // Data is supplied for every code, so a -2 below comes from the missing second byte and
        // not from a missing buffer.
        std::uint8_t data[16] = {};
        const int r = transport_->Command(command.get(), 1, data, sizeof data);
        // Only these five codes have their result checked. The others just have to run without
        // touching memory beyond their byte.
        if (std::find(needsSecondByte.begin(), needsSecondByte.end(), code) !=
            needsSecondByte.end()) {
            EXPECT_EQ(r, -2);
            EXPECT_TRUE(reader_->bridge().log().empty());
        }
    }
}

// Order matters here: the pins are made outputs first, then written, then read back, once for the
// port byte and once for the wider port.
TEST_F(UsbDeviceCommandTest, PortByteAndWordRoundTrip) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    std::uint8_t direction = 0xFF;
    EXPECT_EQ(command({0x16, 0}, &direction, 1), 0);
    std::uint8_t value = 0x5A;
    EXPECT_EQ(command({0x14, 0}, &value, 1), 0);
    std::uint8_t read = 0;
    EXPECT_EQ(command({0x14, 1}, &read, 1), 0);
    EXPECT_EQ(read, 0x5A);
    // The same read that just succeeded is refused when there is no buffer to put the byte in.
    EXPECT_EQ(command({0x14, 1}, nullptr, 0), -2);

    const std::uint8_t outputs[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0};  // direction, mask
    // The data parameter serves both directions and is therefore not const, though this command
    // only reads the array.
    EXPECT_EQ(command({0x21, 0}, const_cast<std::uint8_t*>(outputs), 8), 0);
    std::uint8_t gpio[4] = {};
    // With length 0 this is the bare code 0x32, refused because its value and mask are missing.
    EXPECT_EQ(command(withPayload({0x32}, 0), gpio, 4), -2);
    const Bytes write = {0x32, 0x05, 0, 0, 0, 0x0F, 0, 0, 0};  // value 5, mask 0x0F
    // Value and mask are four bytes each, lowest byte first. With mask 0x0F the low four pins take
    // the value 5, and the first byte read back is 0x05.
    EXPECT_EQ(command(write, gpio, 4), 0);
    EXPECT_EQ(gpio[0], 0x05);
}

// Every command of either thread sends three requests; the device lock keeps each command's
// requests together in the bridge's log.
TEST_F(UsbDeviceCommandTest, CommandsOfTwoThreadsNeverInterleave) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    constexpr int kCommands = 200;
    const auto worker = [this](std::uint8_t device) {
        // The device id comes back as wValue in the log and tells which thread sent a request. The
        // 130 payload bytes go out as 64, 64 and 2, at wIndex 0, 64 and 128.
        const Bytes write = withPayload({0x11, 0x00, device, 0x00, 0x00}, 130);
        for (int i = 0; i < kCommands; ++i)
            EXPECT_EQ(command(write), 0);
    };
    std::thread first(worker, 0x36);
    std::thread second(worker, 0x48);
    first.join();
    second.join();
    const auto log = reader_->bridge().log();
    // Two threads with 200 commands of three requests make 1200 entries. The check also keeps the
    // i + 2 below inside the log.
    ASSERT_EQ(log.size(), 2u * kCommands * 3);
    // Each step takes one command's three requests. If the threads mixed, a group would hold two
    // device ids, or would not start at 0 and end at 128.
    for (std::size_t i = 0; i < log.size(); i += 3) {
        EXPECT_EQ(log[i + 1].wValue, log[i].wValue) << i;
        EXPECT_EQ(log[i + 2].wValue, log[i].wValue) << i;
        EXPECT_EQ(log[i].wIndex, 0);
        EXPECT_EQ(log[i + 2].wIndex, 128);
    }
}

}  // namespace
}  // namespace transporttest
