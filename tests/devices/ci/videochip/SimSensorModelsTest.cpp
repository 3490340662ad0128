// The sensor models the probe and the two-camera start-up meet on the simulated bus.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "camreader/SimI2CBus.h"
#include "camreader/SimOv5640.h"
#include "camreader/SimSensorBase.h"

namespace {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;

// Puts sensor models on a simulated bus and checks what a probe would see there. The table
// attaches one sensor kind to a fresh bus and reads two id bytes at the given bus id and register.
// The base model is then tried without a bus, for its register log and reset. The camera pair
// tests share a bus, the pair and a power flag that the pair asks through a callback, so a test
// can switch the second camera on halfway; a write to 0x3100 moves a camera to another address.
struct IdCase {
    const char* name;
    SimSensorKind kind;
    std::uint16_t id;
    std::uint16_t reg;
    Bytes answer;
};

// The register belongs to the case as much as the id does: some kinds are asked at 0x0000, others
// at 0x3000. Mt9t001 has two rows because it answers at both of its ids.
const IdCase kIdCases[] = {
    {"Mt9t001AtNewId", SimSensorKind::Mt9t001, 0x045D, 0x0000, {0x16, 0x21}},
    {"Mt9t001AtOldId", SimSensorKind::Mt9t001, 0x005D, 0x0000, {0x16, 0x21}},
    {"Mt9p031", SimSensorKind::Mt9p031, 0x0448, 0x0000, {0x18, 0x01}},
    {"Mt9f002AtOldIdSmiaRegister", SimSensorKind::Mt9f002, 0x0010, 0x3000, {0x2E, 0x01}},
    {"Mt9j003AtNewId", SimSensorKind::Mt9j003, 0x0510, 0x0000, {0x2C, 0x01}},
    {"Ar1820hs", SimSensorKind::Ar1820hs, 0x0537, 0x3000, {0x00, 0x50}},
};

class SimSensorIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(SimSensorIdTest, AnswersChipIdAtProbeId) {
    SimI2CBus bus;
    simAttachSensor(bus, GetParam().kind);
    Bytes out;
    ASSERT_EQ(bus.readReg(GetParam().id, GetParam().reg, 2, out), SimI2CAck::Ack);
    EXPECT_EQ(out, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(SimSensorBase, SimSensorIdTest, ::testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimSensorBaseTest, WritesRunOnAndAreLogged) {
    // The map gives the power-on values, which reset() returns to.
    SimSensorBase sensor(std::map<std::uint16_t, std::uint16_t>{{0x0010, 0x1111}});
    // Two bytes fill one 16-bit register and the number then goes up by one, so four bytes make
    // two registers and two log entries.
    sensor.writeReg(0x0020, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(sensor.reg(0x0020), 0x1234);
    EXPECT_EQ(sensor.reg(0x0021), 0x5678);
    EXPECT_EQ(sensor.writes(), (std::vector<SimRegisterWrite>{{0x20, 0x1234}, {0x21, 0x5678}}));
    sensor.setReg(0x0010, 0x2222);
    sensor.reset();
    EXPECT_EQ(sensor.reg(0x0010), 0x1111);
    // A register outside the power-on map reads 0 after a reset, not its last value.
    EXPECT_EQ(sensor.reg(0x0020), 0);
}

class SimOv5640PairTest : public ::testing::Test {
protected:
    void SetUp() override { pair_.attachTo(bus_); }
    // Returns the bytes read, and hands the acknowledge to callers that expect a refusal and ask
    // for it.
    Bytes read(std::uint16_t id, std::uint16_t reg, std::size_t length, SimI2CAck* ack = nullptr) {
        Bytes out;
        const SimI2CAck got = bus_.readReg(id, reg, length, out);
        if (ack != nullptr)
            *ack = got;
        return out;
    }
    bool powered_ = false;
    SimI2CBus bus_;
    // Captures the fixture and not the flag's value, so a later change of powered_ is seen by the
    // pair.
    SimOv5640Pair pair_{[this] { return powered_; }};
};

TEST_F(SimOv5640PairTest, StartUpMovesTheLoneCameraAndPowersTheOther) {
    SimI2CAck ack = SimI2CAck::Ack;
    // Nothing answers at the second id yet: the powered camera still sits at the first one and the
    // other is off.
    read(SimOv5640Pair::kCamera2Id, 0x3100, 1, &ack);
    EXPECT_EQ(ack, SimI2CAck::Nack);
    EXPECT_EQ(read(SimOv5640Pair::kCamera1Id, 0x300A, 2), (Bytes{0x56, 0x40}));
    // 0x3100 holds the bus address shifted left by one: 0x7A is 0x3D x 2, and the 0x78 read
    // further down is 0x3C x 2.
    ASSERT_EQ(bus_.writeReg(SimOv5640Pair::kCamera1Id, 0x3100, {0x7A}), SimI2CAck::Ack);
    EXPECT_EQ(read(SimOv5640Pair::kCamera2Id, 0x3100, 1), Bytes{0x7A});
    read(SimOv5640Pair::kCamera1Id, 0x3100, 1, &ack);
    EXPECT_EQ(ack, SimI2CAck::Nack);  // the switched camera is still off
    // The switched camera comes up at 0x3C, which is free because the first one has moved to 0x3D.
    // Powered before that move, both would share one address.
    powered_ = true;
    EXPECT_EQ(read(SimOv5640Pair::kCamera1Id, 0x3100, 1), Bytes{0x78});
    EXPECT_EQ(pair_.switched().busAddress(), 0x3C);
    EXPECT_EQ(pair_.alwaysPowered().busAddress(), 0x3D);
}

TEST_F(SimOv5640PairTest, HeldAddressAcknowledgesTheMoveButStays) {
    pair_.alwaysPowered().holdBusAddress(true);
    // The acknowledge alone does not prove a move, so the test also looks for the camera at its
    // new id.
    ASSERT_EQ(bus_.writeReg(SimOv5640Pair::kCamera1Id, 0x3100, {0x7A}), SimI2CAck::Ack);
    SimI2CAck ack = SimI2CAck::Ack;
    read(SimOv5640Pair::kCamera2Id, 0x3100, 1, &ack);
    EXPECT_EQ(ack, SimI2CAck::Nack);
    EXPECT_EQ(pair_.alwaysPowered().busAddress(), 0x3C);
    pair_.alwaysPowered().holdBusAddress(false);
    // The move is written again once the address is no longer held, and this time it takes effect.
    ASSERT_EQ(bus_.writeReg(SimOv5640Pair::kCamera1Id, 0x3100, {0x7A}), SimI2CAck::Ack);
    EXPECT_EQ(pair_.alwaysPowered().busAddress(), 0x3D);
}

TEST_F(SimOv5640PairTest, FocusStatusClearsAfterPolls) {
    pair_.alwaysPowered().setFocusPolls(2);
    // The two bytes run on from the high position register into the low one, which therefore reads
    // 0x80 at the end.
    bus_.writeReg(SimOv5640Pair::kCamera1Id, SimOv5640::kRegFocusPositionHigh, {0x00, 0x80});
    // The status is set to 1 before the command goes out; the model clears it after the number of
    // polls set above.
    bus_.writeReg(SimOv5640Pair::kCamera1Id, SimOv5640::kRegFocusStatus, {0x01});
    bus_.writeReg(SimOv5640Pair::kCamera1Id, SimOv5640::kRegFocusCommand, {0x1A});
    // A braced list is evaluated from left to right, so the entries are the polls in order: two
    // still busy, the third clear.
    const std::vector<Bytes> polls = {read(0x073C, SimOv5640::kRegFocusStatus, 1),
                                      read(0x073C, SimOv5640::kRegFocusStatus, 1),
                                      read(0x073C, SimOv5640::kRegFocusStatus, 1)};
    EXPECT_EQ(polls, (std::vector<Bytes>{{0x01}, {0x01}, {0x00}}));
    EXPECT_EQ(pair_.alwaysPowered().reg(SimOv5640::kRegFocusPositionLow), 0x80);
    EXPECT_EQ(pair_.alwaysPowered().focusCommands(), 1);
}

}  // namespace
