// The simulated I2C bus as the bridge reaches it: routing, aliases, NACKs, raw commands, log.
#include <camreader/SimEeprom.h>
#include <camreader/SimI2CBus.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "sim/camreader/models/VendorRequests.h"

namespace {

using sim::camreader::SimEeprom;
using sim::camreader::SimI2CAck;
using sim::camreader::SimI2CBus;
using sim::camreader::SimI2CDevice;
using sim::camreader::SimI2COperation;
using sim::camreader::SimI2CTransaction;
using sim::camreader::SimVendorReply;
using sim::camreader::SimVendorRequest;
using simtest::readRequest;
using simtest::writeRequest;
using Bytes = std::vector<std::uint8_t>;

// A chip with a plain command framing (write a command, read its answer), like the
// illumination controller, that can also answer short.
class CommandChip final : public SimI2CDevice {
public:
    // Register writes are acknowledged but not recorded; only plain writes reach the command list.
    SimI2CAck writeReg(std::uint16_t, const Bytes&) override { return SimI2CAck::Ack; }
    SimI2CAck readReg(std::uint16_t, std::size_t length, Bytes& out) override {
        // The reply is the smaller of the length asked for and the answer held, so asking 2 of a
        // one-byte answer gives 1 byte. It is acknowledged all the same, which makes a short
        // answer distinct from a NACK.
        out.assign(std::min(length, answer.size()), 0);
        std::copy_n(answer.begin(), out.size(), out.begin());
        return SimI2CAck::Ack;
    }
    SimI2CAck write(const Bytes& data) override {
        // Each transfer is stored as its own entry, so tests can check the framing as well as the
        // bytes.
        commands.push_back(data);
        return SimI2CAck::Ack;
    }
    // The register is ignored by readReg, so plain and register reads return the same answer.
    SimI2CAck read(std::size_t length, Bytes& out) override { return readReg(0, length, out); }

    Bytes answer{0x12, 0x34};
    std::vector<Bytes> commands;
};

class SimI2CBusTest : public ::testing::Test {
protected:
    // Goes through the function that handler() returns, the form a bridge request handler takes;
    // tests without the fixture call handle() directly.
    SimVendorReply send(const SimVendorRequest& request) { return bus.handler()(request); }

    SimI2CBus bus;
};

TEST_F(SimI2CBusTest, RegisterWriteThenReadThroughRequests) {
    // The returned reference lets the test look at the chip's contents without adding transfers to
    // the log.
    SimEeprom& eeprom = bus.attach<SimEeprom>(0x0351);
    const SimVendorReply written = send(writeRequest(0xA1, 0x0351, 0x1234, {1, 2, 3}));
    ASSERT_TRUE(written.ok);
    EXPECT_TRUE(written.data.empty());
    const SimVendorReply read = send(readRequest(0xA1, 0x0351, 0x1234, 3));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(eeprom.bytes(0x1234, 3), (Bytes{1, 2, 3}));
    // An entry holds the id, operation, register, data and whether it was acknowledged. For a read
    // the data are the bytes returned.
    const std::vector<SimI2CTransaction> expected = {
        {0x0351, SimI2COperation::WriteReg, 0x1234, {1, 2, 3}, true},
        {0x0351, SimI2COperation::ReadReg, 0x1234, {1, 2, 3}, true},
    };
    EXPECT_EQ(bus.log(), expected);
}

// The bridge splits a register read into 1024-byte parts at register + 1024 k and a register
// write into 64-byte parts at register + 64 k; the parts join up in the chip.
TEST_F(SimI2CBusTest, BridgeSizedPartsJoinUp) {
    SimEeprom& eeprom = bus.attach<SimEeprom>(0x0351);
    // 130 bytes make parts of 64, 64 and 2, so the last one is not full.
    const Bytes data = simtest::pattern(130, 5);
    for (std::uint16_t k = 0; k < 3; ++k) {
        const auto first = data.begin() + k * 64;
        // The end is limited to the data: for k = 2 the part runs from 128 to min(130, 192) = 130.
        // Without the limit the iterator would pass the end.
        const auto last = data.begin() + std::min<std::size_t>(data.size(), (k + 1) * 64);
        ASSERT_TRUE(send(writeRequest(0xA1, 0x0351, 0x0100 + 64 * k, Bytes(first, last))).ok);
    }
    EXPECT_EQ(eeprom.bytes(0x0100, 130), data);

    eeprom.setBytes(0x2000, simtest::pattern(2500, 9));
    Bytes joined;
    // 1024 + 1024 + 452 = 2500, again with a shorter last part.
    const std::uint32_t parts[] = {1024, 1024, 452};
    for (std::uint16_t k = 0; k < 3; ++k) {
        const SimVendorReply part = send(readRequest(0xA1, 0x0351, 0x2000 + 1024 * k, parts[k]));
        ASSERT_TRUE(part.ok);
        ASSERT_EQ(part.data.size(), parts[k]);
        joined.insert(joined.end(), part.data.begin(), part.data.end());
    }
    EXPECT_EQ(joined, simtest::pattern(2500, 9));
}

// One request that no chip acknowledges. The setup function changes the bus first, and ok,
// lastError and data describe the reply the bridge would pass on.
struct UnansweredCase {
    const char* name;
    std::function<void(SimI2CBus&)> setup;
    SimVendorRequest request;
    bool ok;
    DWORD lastError;
    Bytes data;
};

class SimI2CBusUnansweredTest : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(SimI2CBusUnansweredTest, ReadsGetTheStatusByteWritesFail) {
    const UnansweredCase& c = GetParam();
    SimI2CBus bus;
    // Each case starts with a single chip at 0x0351, so requests to 0x0355 or 0x0422 find no
    // device unless the setup adds a route.
    bus.attach<SimEeprom>(0x0351);
    c.setup(bus);
    const SimVendorReply reply = bus.handle(c.request);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.lastError, c.lastError);
    EXPECT_EQ(reply.data, c.data);
    ASSERT_EQ(bus.log().size(), 1u);
    // The log tells the truth about the bus even where the reply is ok: a refused read succeeds
    // with a status byte, but its entry is marked unacknowledged.
    EXPECT_FALSE(bus.log()[0].acked);
}

// A refused read returns success with the single byte 0x23, whatever length was asked. With length
// 0 there is no room for the status, so the data stay empty. A refused write, raw commands
// included, fails with ERROR_GEN_FAILURE. Absent, detached and NACKed chips look the same to the
// requester.
const UnansweredCase kUnansweredCases[] = {
    {"AbsentRegisterRead",
     [](SimI2CBus&) {},
     readRequest(0xA1, 0x0355, 0, 2),
     true,
     ERROR_SUCCESS,
     {0x23}},
    {"AbsentRegisterWrite",
     [](SimI2CBus&) {},
     writeRequest(0xA1, 0x0355, 0, {1}),
     false,
     ERROR_GEN_FAILURE,
     {}},
    {"AbsentPlainRead",
     [](SimI2CBus&) {},
     readRequest(0xA6, 0x0422, 0, 2),
     true,
     ERROR_SUCCESS,
     {0x23}},
    {"AbsentPlainWrite",
     [](SimI2CBus&) {},
     writeRequest(0xA6, 0x0422, 0, {0x11}),
     false,
     ERROR_GEN_FAILURE,
     {}},
    {"NackedRead",
     [](SimI2CBus& b) { b.nack(0x0351); },
     readRequest(0xA1, 0x0351, 0, 4),
     true,
     ERROR_SUCCESS,
     {0x23}},
    {"NackedWrite",
     [](SimI2CBus& b) { b.nack(0x0351); },
     writeRequest(0xA1, 0x0351, 0, {1}),
     false,
     ERROR_GEN_FAILURE,
     {}},
    {"DetachedRead",
     [](SimI2CBus& b) { b.detach(0x0351); },
     readRequest(0xA1, 0x0351, 0, 2),
     true,
     ERROR_SUCCESS,
     {0x23}},
    {"AliasToAbsent",
     [](SimI2CBus& b) { b.alias(0x853C, 0x073C); },
     readRequest(0xA1, 0x853C, 0, 2),
     true,
     ERROR_SUCCESS,
     {0x23}},
    {"NackedTargetThroughAlias",
     [](SimI2CBus& b) {
         // The alias leads 0x0355 to the chip at 0x0351, so a NACK set on the target also refuses
         // requests made under the alias.
         b.alias(0x0355, 0x0351);
         b.nack(0x0351);
     },
     readRequest(0xA1, 0x0355, 0, 2),
     true,
     ERROR_SUCCESS,
     {0x23}},
    {"ZeroLengthReadGetsNoStatus",
     [](SimI2CBus&) {},
     readRequest(0xA1, 0x0355, 0, 0),
     true,
     ERROR_SUCCESS,
     {}},
    {"RawToNackingTarget",
     [](SimI2CBus& b) { b.setRawTarget(0x3621); },
     writeRequest(0xBF, 0, 0, {0x10, 0x20, 0x30}),
     false,
     ERROR_GEN_FAILURE,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Bridge, SimI2CBusUnansweredTest, ::testing::ValuesIn(kUnansweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimI2CBusTest, RequestsOutsideTheBusFail) {
    // 0xB5 isn't a bus request, and 0xBF is refused as a read. Both are turned away before a
    // transfer takes place, so the log stays empty.
    EXPECT_EQ(send(readRequest(0xB5, 0, 0, 256)).lastError, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(send(readRequest(0xBF, 0, 0, 1)).lastError, ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(bus.log().empty());
}

TEST_F(SimI2CBusTest, CountedNackRefusesThenAcknowledges) {
    bus.attach<SimEeprom>(0x0351);
    // The count covers reads and writes together: the write and the read below use up both NACKs,
    // and the third request passes.
    bus.nack(0x0351, 2);
    EXPECT_FALSE(send(writeRequest(0xA1, 0x0351, 0, {1})).ok);
    EXPECT_EQ(send(readRequest(0xA1, 0x0351, 0, 1)).data, (Bytes{0x23}));
    EXPECT_TRUE(send(writeRequest(0xA1, 0x0351, 0, {1})).ok);
    // Without a count the NACK lasts until clearNack is called.
    bus.nack(0x0351);
    EXPECT_FALSE(send(writeRequest(0xA1, 0x0351, 0, {1})).ok);
    bus.clearNack(0x0351);
    EXPECT_TRUE(send(writeRequest(0xA1, 0x0351, 0, {1})).ok);
}

TEST_F(SimI2CBusTest, AliasReachesTheDeviceAndLogsTheAliasId) {
    CommandChip& chip = bus.attach<CommandChip>(0x073C);
    bus.alias(0x853C, 0x073C);
    // Presence follows the alias, so 0x853C counts as present although the chip is attached only
    // at 0x073C.
    EXPECT_TRUE(bus.isPresent(0x853C));
    const SimVendorReply reply = send(readRequest(0xA1, 0x853C, 0x0000, 2));
    EXPECT_EQ(reply.data, (Bytes{0x12, 0x34}));
    // The log keeps the id that the request named, not the id it was routed to.
    EXPECT_EQ(bus.log().back().id, 0x853C);
    // A NACK set on the alias leaves the device's own id answering.
    bus.nack(0x853C);
    EXPECT_EQ(send(readRequest(0xA1, 0x853C, 0, 2)).data, (Bytes{0x23}));
    EXPECT_EQ(send(readRequest(0xA1, 0x073C, 0, 2)).data, (Bytes{0x12, 0x34}));
    bus.removeAlias(0x853C);
    EXPECT_FALSE(bus.isPresent(0x853C));
    // The chip saw only register reads, so no plain command may have reached it.
    EXPECT_TRUE(chip.commands.empty());
}

TEST_F(SimI2CBusTest, PlainCommandAndShortAnswer) {
    CommandChip& chip = bus.attach<CommandChip>(0x0422);
    ASSERT_TRUE(send(writeRequest(0xA6, 0x0422, 0, {0x11})).ok);
    // One byte is available while the read below asks for two, and the reply is still ok.
    chip.answer = {0x07};
    const SimVendorReply reply = send(readRequest(0xA6, 0x0422, 0, 2));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.data, (Bytes{0x07}));  // short: the bridge reports it as a status
    EXPECT_EQ(chip.commands, (std::vector<Bytes>{{0x11}}));
    // Plain transfers have no register, so it is logged as 0.
    const std::vector<SimI2CTransaction> expected = {
        {0x0422, SimI2COperation::Write, 0, {0x11}, true},
        {0x0422, SimI2COperation::Read, 0, {0x07}, true},
    };
    EXPECT_EQ(bus.log(), expected);
}

TEST_F(SimI2CBusTest, RawCommandGoesToItsTargetOrIsOnlyLogged) {
    // With no raw target set, the command is acknowledged and logged under id 0, and no chip
    // receives it.
    EXPECT_TRUE(send(writeRequest(0xBF, 0, 0, {0x80, 0x00, 0x10})).ok);
    CommandChip& chip = bus.attach<CommandChip>(0x3621);
    // From here on, raw commands arrive at the chip as plain writes with all their bytes, while
    // the log still marks them as Raw and names the target id.
    bus.setRawTarget(0x3621);
    EXPECT_TRUE(send(writeRequest(0xBF, 0, 0, {0x00, 0x25, 0x10})).ok);
    EXPECT_EQ(chip.commands, (std::vector<Bytes>{{0x00, 0x25, 0x10}}));
    const std::vector<SimI2CTransaction> expected = {
        {0x0000, SimI2COperation::Raw, 0, {0x80, 0x00, 0x10}, true},
        {0x3621, SimI2COperation::Raw, 0, {0x00, 0x25, 0x10}, true},
    };
    EXPECT_EQ(bus.log(), expected);
}

TEST_F(SimI2CBusTest, ReplacedAndDetachedModelsStayValid) {
    SimEeprom& first = bus.attach<SimEeprom>(0x0351);
    // Attaching to an id in use replaces the chip for later requests. The first model still
    // exists, so its reference remains usable and its contents stay erased.
    SimEeprom& second = bus.attach<SimEeprom>(0x0351);
    ASSERT_TRUE(send(writeRequest(0xA1, 0x0351, 0x10, {0xAB})).ok);
    EXPECT_EQ(first.bytes(0x10, 1), (Bytes{0xFF}));
    EXPECT_EQ(second.bytes(0x10, 1), (Bytes{0xAB}));
    // Detaching ends only the routing; the model is kept and can still be inspected through its
    // reference.
    bus.detach(0x0351);
    EXPECT_FALSE(bus.isPresent(0x0351));
    EXPECT_EQ(second.bytes(0x10, 1), (Bytes{0xAB}));
    bus.clearLog();
    EXPECT_TRUE(bus.log().empty());
}

// Several requesting threads, each on its own chip and on one shared chip: every transfer lands
// whole and is logged once.
TEST_F(SimI2CBusTest, ConcurrentRequestersEachSeeTheirOwnData) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Chips 0x0350 to 0x0353 belong to one thread each and 0x0360 is shared. All are attached
    // before the threads start, so the set of devices doesn't change while requests run.
    for (int t = 0; t < kThreads; ++t)
        bus.attach<SimEeprom>(static_cast<std::uint16_t>(0x0350 + t));
    bus.attach<SimEeprom>(0x0360);
    std::vector<std::thread> threads;
    // Each thread increments only its own slot, so the counters need no lock.
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable moves on. The bus and
        // the counters are used by reference and must outlive the threads, which the joins below
        // ensure.
        threads.emplace_back([this, t, &mismatches] {
            const auto id = static_cast<std::uint16_t>(0x0350 + t);
            for (int round = 0; round < kRounds; ++round) {
                // Steps of 4 keep the rounds apart: the last one, 199, writes registers 796 to
                // 799.
                const auto reg = static_cast<std::uint16_t>(round * 4);
                const Bytes data = simtest::pattern(4, static_cast<std::uint8_t>(t + round));
                bus.handle(writeRequest(0xA1, id, reg, data));
                // On the shared chip each thread has its own 4 bytes at 0, 8, 16 or 24. These
                // transfers put different requesters on one chip at once; their contents aren't
                // compared, only their log entries counted.
                bus.handle(writeRequest(0xA1, 0x0360, static_cast<std::uint16_t>(t * 8), data));
                // The read back must match exactly, so bytes mixed in from another thread's
                // transfer count as a mismatch.
                if (bus.handle(readRequest(0xA1, id, reg, 4)).data != data)
                    ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    // Two writes and one read in each round make 4 * 200 * 3 = 2400 entries; a lost or doubled
    // entry changes the total.
    EXPECT_EQ(bus.log().size(), static_cast<std::size_t>(kThreads * kRounds * 3));
}

}  // namespace
