// The camera reader's I2C access over the real transport and the simulated bus.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "MemoryFixture.h"
#include "access/CCamI2C.h"

namespace {

using namespace memorytest;
using hwdevicetvk::CCamI2C;

// The I2C object talks to recorder_, which keeps each command buffer for the tests, while the
// simulated bus shows what arrived at the chips. Only the lower EEPROM block is attached, so other
// ids go unanswered unless a test attaches more.
class CCamI2CTest : public MemoryFixture {
protected:
    // The base SetUp runs first, because the rest works on members the base class provides. A
    // failed assertion here keeps the test body from running on an uninitialised object.
    void SetUp() override {
        MemoryFixture::SetUp();
        lower_ = &bus_.attach<SimEeprom>(SimEeprom::kLowerBlockId);
        open(kFx3Product);
        ASSERT_EQ(i2c_.Initialize(recorder_.get()), 0);
    }
    CCamI2C i2c_;
    SimEeprom* lower_ = nullptr;
};

struct TransferCase {
    const char* name;
    std::function<int(CCamI2C&, std::uint8_t*)> call;  // the buffer has room for 8 bytes
    Bytes command;                                      // what reaches the transport
    // The number of bytes asked back from the transport: 0 for writes, the requested length for
    // reads.
    std::uint32_t dataLength;
    int result;
};

// Two different bytes, so that a swapped order would show.
const std::uint8_t kPayload[] = {0xAA, 0xBB};

// Each buffer is one operation byte, the id, the register where there is one, then the payload,
// with the high byte first. Id 0x10351 loses its upper bits and goes out as 03 51, and register
// 0x12345 as 23 45. In the last row the three header bytes still go out, and the -2 is the
// transport's answer.
const TransferCase kTransferCases[] = {
    {"WriteRegSendsLow16BitsOfIdAndRegister",
     [](CCamI2C& i, std::uint8_t*) { return i.WriteReg(0x10351, 0x12345, kPayload, 2); },
     {0x11, 0x03, 0x51, 0x23, 0x45, 0xAA, 0xBB}, 0, 0},
    {"ReadRegSendsLow16BitsOfIdAndRegister",
     [](CCamI2C& i, std::uint8_t* b) { return i.ReadReg(0x10351, 0x12345, b, 2); },
     {0x10, 0x03, 0x51, 0x23, 0x45}, 2, 0},
    {"WriteSendsIdThenPayload",
     [](CCamI2C& i, std::uint8_t*) { return i.Write(0x0351, kPayload, 2); },
     {0x13, 0x03, 0x51, 0xAA, 0xBB}, 0, 0},
    {"ReadSendsId", [](CCamI2C& i, std::uint8_t* b) { return i.Read(0x0351, b, 3); },
     {0x12, 0x03, 0x51}, 3, 0},
    {"EmptyWriteReachesTransportAndIsRefusedThere",
     [](CCamI2C& i, std::uint8_t*) { return i.Write(0x0351, kPayload, 0); },
     {0x13, 0x03, 0x51}, 0, -2},
};

class CCamI2CTransferTest : public CCamI2CTest,
                            public ::testing::WithParamInterface<TransferCase> {};

TEST_P(CCamI2CTransferTest, BuildsOneCommandBuffer) {
    const TransferCase& c = GetParam();
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(c.call(i2c_, buffer), c.result);
    const auto sent = recorder_->sent();
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, c.command);
    EXPECT_EQ(sent[0].dataLength, c.dataLength);
}

INSTANTIATE_TEST_SUITE_P(Transfers, CCamI2CTransferTest, ::testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Has no result field: every row must give -2.
struct RefusalCase {
    const char* name;
    std::function<int(CCamI2C&, std::uint8_t*)> call;
};

// These must be stopped before the transport is used. Compare the empty command given to
// ExecuteCommand, refused here, with the empty Write in the table above, which does reach the
// transport.
const RefusalCase kRefusalCases[] = {
    {"WriteRegNegativeLength",
     [](CCamI2C& i, std::uint8_t*) { return i.WriteReg(0x0351, 0, kPayload, -1); }},
    {"WriteNegativeLength", [](CCamI2C& i, std::uint8_t*) { return i.Write(0x0351, kPayload, -5); }},
    {"ReadRegNegativeLength",
     [](CCamI2C& i, std::uint8_t* b) { return i.ReadReg(0x0351, 0, b, -1); }},
    {"ReadNegativeLength", [](CCamI2C& i, std::uint8_t* b) { return i.Read(0x0351, b, -2); }},
    {"ExecuteCommandNegativeLength",
     [](CCamI2C& i, std::uint8_t* b) { return i.ExecuteCommand(0x0351, kPayload, -1, b, 2); }},
    {"ExecuteCommandNegativeReplyLength",
     [](CCamI2C& i, std::uint8_t* b) { return i.ExecuteCommand(0x0351, kPayload, 2, b, -1); }},
    {"ExecuteCommandEmpty",
     [](CCamI2C& i, std::uint8_t* b) { return i.ExecuteCommand(0x0351, kPayload, 0, b, 2); }},
    {"NullData", [](CCamI2C& i, std::uint8_t*) { return i.WriteReg(0x0351, 0, nullptr, 2); }},
    {"NullBuffer", [](CCamI2C& i, std::uint8_t*) { return i.Read(0x0351, nullptr, 2); }},
    {"EmptyRawCommand", [](CCamI2C& i, std::uint8_t*) { return i.WriteRaw(0, kPayload); }},
};

class CCamI2CRefusalTest : public CCamI2CTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

// Silence is checked at both ends: no command was handed to the recorder, and the simulated bridge
// saw no request.
TEST_P(CCamI2CRefusalTest, RefusesWithoutTraffic) {
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(GetParam().call(i2c_, buffer), -2);
    EXPECT_TRUE(recorder_->sent().empty());
    EXPECT_TRUE(reader_->bridge().log().empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, CCamI2CRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamI2CTest, InitializeRefusesMissingTransport) {
    // A new object is needed, since the fixture's i2c_ already has its transport.
    CCamI2C fresh;
    EXPECT_EQ(fresh.Initialize(nullptr), -2);
}

TEST_F(CCamI2CTest, RegisterWriteAndReadReachTheChip) {
    ASSERT_EQ(i2c_.WriteReg(0x0351, 0x0120, kPayload, 2), 0);
    // Looks into the chip directly before reading back. A write and a read that shared the same
    // wrong address would otherwise agree with each other and pass.
    EXPECT_EQ(lower_->bytes(0x0120, 2), (Bytes{0xAA, 0xBB}));
    std::uint8_t back[2] = {};
    ASSERT_EQ(i2c_.ReadReg(0x0351, 0x0120, back, 2), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0xAA, 0xBB}));
}

TEST_F(CCamI2CTest, FailedReadLeavesZeros) {
    reader_->bridge().failRequest(0xA1, ERROR_GEN_FAILURE);
    // Filled with a non-zero value so that the zeros expected afterwards must have been written by
    // the failing call.
    std::uint8_t buffer[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(i2c_.ReadReg(0x0351, 0, buffer, 4), -12);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 0, 0, 0}));
}

TEST_F(CCamI2CTest, ShortReplyReturnsItsStatusByte) {
    std::uint8_t buffer[2] = {};
    // The result is positive here: the status byte itself comes back, unlike the negative codes
    // for refused arguments and failed requests.
    EXPECT_EQ(i2c_.ReadReg(0x0355, 0, buffer, 2), 0x23);  // nothing answers at 0x0355
}

TEST_F(CCamI2CTest, ExecuteCommandWritesThenReads) {
    lower_->setBytes(0x0010, {0x12, 0x34});
    const std::uint8_t command[] = {0x00, 0x10};  // sets the chip's address pointer
    std::uint8_t reply[2] = {};
    ASSERT_EQ(i2c_.ExecuteCommand(0x0351, command, 2, reply, 2), 0);
    EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0x12, 0x34}));
    const auto log = bus_.log();
    // Exactly two transfers, in this order: the write that sets the address, then the read that
    // starts from it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].operation, SimI2COperation::Write);
    EXPECT_EQ(log[1].operation, SimI2COperation::Read);
}

TEST_F(CCamI2CTest, ExecuteCommandWithoutReplyOnlyWrites) {
    const std::uint8_t command[] = {0x00, 0x10};
    std::uint8_t reply[2] = {};
    // Either a null reply or a reply length of 0 means that no answer is wanted. Each alone must
    // be enough, and neither counts as an error.
    EXPECT_EQ(i2c_.ExecuteCommand(0x0351, command, 2, nullptr, 2), 0);
    EXPECT_EQ(i2c_.ExecuteCommand(0x0351, command, 2, reply, 0), 0);
    const auto log = bus_.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].operation, SimI2COperation::Write);
    EXPECT_EQ(log[1].operation, SimI2COperation::Write);
}

TEST_F(CCamI2CTest, ExecuteCommandWhoseWriteFailsDoesNotRead) {
    const std::uint8_t command[] = {0x11};
    std::uint8_t reply[2] = {};
    EXPECT_EQ(i2c_.ExecuteCommand(0x0422, command, 1, reply, 2), -12);  // nothing at 0x0422
    const auto log = bus_.log();
    // One entry proves that the read was dropped; after a failed write it would fetch bytes that
    // do not belong to this command.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].operation, SimI2COperation::Write);
    EXPECT_TRUE(logged("CCamI2C::ExecuteCommand: Error of write command"));
}

// Another thread's transfers run all the while; none may come between a command and its reply.
TEST_F(CCamI2CTest, ExecuteCommandKeepsOtherThreadsOut) {
    // The second thread writes to this block. Without it those writes would go unanswered and its
    // expectation of 0 would fail.
    bus_.attach<SimEeprom>(SimEeprom::kUpperBlockId);
    std::atomic<bool> done{false};
    std::atomic<int> otherWrites{0};
    std::thread other([&] {
        const std::uint8_t bytes[] = {0x00, 0x00, 0x77};
        while (!done) {
            EXPECT_EQ(i2c_.Write(0x0355, bytes, 3), 0);
            ++otherWrites;
        }
    });
    // Waits for the other thread's first finished write. Otherwise all 200 commands might be over
    // before it started, and nothing would have competed.
    while (otherWrites == 0)
        std::this_thread::yield();
    const std::uint8_t command[] = {0x00, 0x10};
    for (int i = 0; i < 200; ++i) {
        std::uint8_t reply[2] = {};
        EXPECT_EQ(i2c_.ExecuteCommand(0x0351, command, 2, reply, 2), 0);
    }
    // Must come before the join, since the other thread loops until it sees this. The log is read
    // after the join, when no more transfers can be added.
    done = true;
    other.join();
    const auto log = bus_.log();
    int commands = 0;
    for (std::size_t k = 0; k < log.size(); ++k) {
        // Entries of the other thread are passed over as starting points, but one directly after a
        // command's write is still caught by the check on k + 1.
        if (log[k].id != 0x0351)
            continue;
        if (log[k].operation == SimI2COperation::Write) {
            ++commands;
            // Fatal, because the next lines read entry k + 1, which does not exist if the log ends
            // with a write.
            ASSERT_LT(k + 1, log.size());
            EXPECT_EQ(log[k + 1].id, 0x0351) << "at transfer " << k;
            EXPECT_EQ(log[k + 1].operation, SimI2COperation::Read);
        }
    }
    // Without this count the loop would also pass on a log holding no commands at all.
    EXPECT_EQ(commands, 200);
}

}  // namespace
