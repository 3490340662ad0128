// The I/O pins against the simulated bridge: start-up per bridge, firmware and device type; the
// FX2 read-modify-write; refused calls; calls before the port is bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "ci/CCamPort.h"

namespace citest {
namespace {

using Requests = std::vector<std::string>;
using sim::camreader::SimBridge;

// The port's methods take a number instead: 1 means port D and 2 means port A. The tests translate
// between the two when they prepare inputs or failures.
constexpr std::uint8_t kPortD = 0xA7;  // bridge requests of the FX2 ports
constexpr std::uint8_t kPortA = 0xA9;

// Leaving out the firmware gives 0x3312, which the start-up table lists as new firmware.
FakeReaderConfig portReader(std::uint16_t productId, std::uint16_t firmware = 0x3312) {
    FakeReaderConfig config = fakeReaderConfig(productId);
    config.reader.firmwareVersion = firmware;
    config.initializeMemory = false;  // keeps the bridge quiet apart from the port's own traffic
    return config;
}

class CCamPortTest : public ComponentFixture {
protected:
    // Takes the firmware from the simulated reader, so the port is told the version that reader
    // was built with. openReader has to come first, because reader_ is dereferenced. The port's
    // own result is returned so that tests can expect a failure.
    int initialize(std::int32_t deviceType) {
        const PortInitParams params{reader_->sim().config().firmwareVersion, deviceType};
        return port_.Initialize(reader_->GetUsbDevice(), &params);
    }
    // Initialised, with every FX2 pin an input; logs cleared.
    void openFx2() {
        // A failed ASSERT in this helper leaves only the helper; the calling test goes on.
        openReader(portReader(kFx2Product));
        ASSERT_EQ(initialize(0), 0);
        const std::uint32_t inputs = 0;
        // Only port A needs this. Start-up writes direction 00 to port D but 08 to port A, which
        // leaves bit 3 an output.
        ASSERT_EQ(port_.SetDirection(2, &inputs, 0xFF), 0);
        reader_->clearLogs();
        // Called for its side effect: fetching the lines drops those of the start-up, so a later
        // call returns only what the test caused.
        logLines();
    }
    // Compared as a full list, so order and number count: an extra request fails a test just as a
    // missing one does.
    Requests requests() { return describe(reader_->bridge().log()); }

    // Unbound until initialize() succeeds; the tests of the unbound state rely on that.
    ci::CCamPort port_;
};

// ---- Start-up ----

struct StartCase {
    const char* name;
    std::uint16_t productId;
    std::uint16_t firmware;
    std::int32_t deviceType;
    // An empty list means that the start must send nothing at all.
    Requests expected;
    const char* logLine;  // "" when none is expected
};

// The fixture already derives from the gtest base class, so the parameter comes through
// WithParamInterface; TestWithParam would bring in that base a second time.
class CCamPortStartTest : public CCamPortTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CCamPortStartTest, SetsThePinsOfTheBridgeAndDeviceType) {
    const StartCase& c = GetParam();
    openReader(portReader(c.productId, c.firmware));
    // Set before the start because the FX2 start-up reads port A back. The FX3 rows list no port A
    // request, so it has no effect there.
    reader_->bridge().setPortInputs(kPortA, 0x5F);
    EXPECT_EQ(initialize(c.deviceType), 0);
    EXPECT_EQ(requests(), c.expected);
    // Fetched once and kept, since a second call would no longer return these lines.
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamPort::Initialize: Start"));
    if (*c.logLine != '\0') {
        EXPECT_TRUE(contains(lines, c.logLine));
    } else {
        // This piece of text is common to the FX2 and the FX3 message, so neither may appear.
        EXPECT_FALSE(contains(lines, "ports initialized"));
    }
}

// An FX3 payload is two little-endian words, the bits and then their mask. For type 32 on new
// firmware, direction 0x01FC0024 goes out under a full mask, then value 0x01080000 under mask
// 0x01FC0024: of the new outputs, bits 19 and 24 go high and the others low.
const StartCase kStartCases[] = {
    // Port A bit 3 is driven low by a read-modify-write: 0x5F read back, 0x57 written.
    {"Fx2",
     kFx2Product,
     0x3312,
     0,
     {"A7 out 1 =00", "A9 out 1 =08", "A9 in 0", "A9 out 0 =57"},
     "CCamPort::Initialize: FX2 device ports initialized"},
    {"Fx3NewFirmwareType30",
     kFx3Product,
     0x3312,
     30,
     {"B8 out 1 [01 00 C0 00 FF FF FF FF]", "B8 out 0 [00 00 00 00 01 00 00 00]",
      "B8 out 0 [00 00 C0 00 00 00 C0 00]"},
     ""},
    {"Fx3NewFirmwareType32",
     kFx3Product,
     0x3312,
     32,
     {"B8 out 1 [24 00 FC 01 FF FF FF FF]", "B8 out 0 [00 00 08 01 24 00 FC 01]"},
     ""},
    {"Fx3NewFirmwareType67",
     kFx3Product,
     0x330A,
     67,
     {"B8 out 1 [24 00 FC 01 FF FF FF FF]", "B8 out 0 [00 00 08 01 24 00 FC 01]"},
     ""},
    {"Fx3NewFirmwareType21",
     kFx3Product,
     0x3312,
     21,
     {"B8 out 1 [00 00 FC 01 FF FF FF FF]", "B8 out 0 [00 00 00 00 00 00 FC 01]"},
     ""},
    {"Fx3NewFirmwareType58SendsNothing", kFx3Product, 0x3312, 58, {}, ""},
    {"Fx3OldFirmwareType12",
     kFx3Product,
     0x3210,
     12,
     {"B8 out 1 [31 00 00 04 FF FF 0F 04]", "B8 out 0 [00 00 00 00 31 00 00 04]"},
     "CCamPort::Initialize: FX3 device ports initialized"},
    {"Fx3OldFirmwareType32",
     kFx3Product,
     0x3210,
     32,
     {"B8 out 1 [31 00 00 04 FF FF 0F 04]", "B8 out 0 [00 00 00 00 31 00 00 04]"},
     "CCamPort::Initialize: FX3 device ports initialized"},
    {"Fx3OldFirmwareOtherType",
     kFx3Product,
     0x3210,
     58,
     {"B8 out 1 [01 00 00 04 FF FF 0F 04]", "B8 out 0 [00 00 00 00 01 00 00 04]"},
     "CCamPort::Initialize: FX3 device ports initialized"},
};
INSTANTIATE_TEST_SUITE_P(Bridges, CCamPortStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamPortTest, Fx2StartUpStopsAtTheFirstFailure) {
    openReader(portReader(kFx2Product));
    // Fails every port A request, the direction write being the first. That write is still logged,
    // but the read and the level write after it must not follow.
    reader_->bridge().failRequest(kPortA, ERROR_GEN_FAILURE);
    EXPECT_NE(initialize(0), 0);
    EXPECT_EQ(requests(), (Requests{"A7 out 1 =00", "A9 out 1 =08"}));
    EXPECT_FALSE(contains(logLines(), "FX2 device ports initialized"));
}

// ---- FX2 pins ----

struct Fx2WriteCase {
    const char* name;
    int port;
    // What the port's pins read before the write, which is where the unmasked bits come from.
    std::uint8_t inputs;
    std::uint32_t value;
    std::uint32_t mask;
    // The failure is set for the port's request code. The read comes first, so it is the one that
    // fails and no write may follow.
    bool failRead;
    Requests expected;
    const char* logLine;
};

class CCamPortFx2WriteTest : public CCamPortTest,
                             public ::testing::WithParamInterface<Fx2WriteCase> {};

TEST_P(CCamPortFx2WriteTest, ChangesOnlyTheMaskedBits) {
    const Fx2WriteCase& c = GetParam();
    openFx2();
    reader_->bridge().setPortInputs(c.port == 1 ? kPortD : kPortA, c.inputs);
    if (c.failRead)
        reader_->bridge().failRequest(c.port == 1 ? kPortD : kPortA, ERROR_GEN_FAILURE);
    const int r = port_.Write(c.port, c.value, c.mask);
    // Only success or failure is checked, not which error comes back.
    EXPECT_EQ(r == 0, !c.failRead);
    EXPECT_EQ(requests(), c.expected);
    EXPECT_EQ(contains(logLines(), c.logLine), !c.failRead);
}

// The result is the old byte without the masked bits, plus the masked value. Port D: 0x5F without
// 0xF0 is 0x0F, and with 0xA0 it becomes 0xAF. Port A: the low bytes are value 0x80 and mask 0x81,
// so 0x0F becomes 0x0E and then 0x8E.
const Fx2WriteCase kFx2Writes[] = {
    {"PortDHighNibble",
     1,
     0x5F,
     0xA0,
     0xF0,
     false,
     {"A7 in 0", "A7 out 0 =AF"},
     "CCamPort::Write: FX2 portD write"},
    // Bits above the low byte of value and mask do not count.
    {"PortAOnlyLowByte",
     2,
     0x0F,
     0xFFFFFF80,
     0xFFFFFF81,
     false,
     {"A9 in 0", "A9 out 0 =8E"},
     "CCamPort::Write: FX2 portA write"},
    {"FailedReadSendsNothing",
     1,
     0x5F,
     0xA0,
     0xF0,
     true,
     {"A7 in 0"},
     "CCamPort::Write: FX2 portD write"},
};
INSTANTIATE_TEST_SUITE_P(Ports, CCamPortFx2WriteTest, ::testing::ValuesIn(kFx2Writes),
                         [](const auto& info) { return std::string(info.param.name); });

struct Fx2ReadCase {
    const char* name;
    int port;
    std::uint8_t inputs;
    std::uint32_t before;
    std::uint32_t after;
    const char* logLine;
};

class CCamPortFx2ReadTest : public CCamPortTest,
                            public ::testing::WithParamInterface<Fx2ReadCase> {};

TEST_P(CCamPortFx2ReadTest, FillsOnlyTheLowByte) {
    const Fx2ReadCase& c = GetParam();
    openFx2();
    reader_->bridge().setPortInputs(c.port == 1 ? kPortD : kPortA, c.inputs);
    // Starts with a known pattern so that a change in the upper three bytes is seen.
    std::uint32_t v = c.before;
    EXPECT_EQ(port_.Read(c.port, &v), 0);
    EXPECT_EQ(v, c.after);
    EXPECT_TRUE(contains(logLines(), c.logLine));
}

// Only the last two hex digits change: input 0x9A turns 0x12345678 into 0x1234569A.
const Fx2ReadCase kFx2Reads[] = {
    {"PortA", 2, 0x9A, 0x12345678, 0x1234569A, "CCamPort::Read: FX2 portA read"},
    {"PortD", 1, 0x01, 0xFFFFFFFF, 0xFFFFFF01, "CCamPort::Read: FX2 portD read"},
};
INSTANTIATE_TEST_SUITE_P(Ports, CCamPortFx2ReadTest, ::testing::ValuesIn(kFx2Reads),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refused calls ----

struct RefusedCase {
    const char* name;
    // The transport is handed in as well, so that a case can call Initialize with a valid device
    // and null parameters.
    std::function<int(ci::CCamPort&, IUsbDevice*)> call;
    const char* logLine;  // "" when none is expected
};

class CCamPortRefusedTest : public CCamPortTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

// The port is bound before the call, so -2 comes from the arguments or the bridge type and not
// from the unbound state, which gives -11.
TEST_P(CCamPortRefusedTest, GivesMinusTwoWithoutTraffic) {
    const RefusedCase& c = GetParam();
    openFx2();
    EXPECT_EQ(c.call(port_, reader_->GetUsbDevice()), -2);
    EXPECT_EQ(requests(), Requests{});
    if (*c.logLine != '\0') {
        EXPECT_TRUE(contains(logLines(), c.logLine));
    }
}

// At file scope so that the lambdas can use it without a capture; its value does not matter.
std::uint32_t scratch = 0;
const PortInitParams kParams{0x3312, 0};

// Ports 0, 4 and 5 lie outside the 1 to 3 that the other tests use. An empty log text means that
// the log is not checked, not that it must be empty.
const RefusedCase kRefused[] = {
    {"ReadPort4", [](ci::CCamPort& p, IUsbDevice*) { return p.Read(4, &scratch); }, ""},
    {"WritePort0", [](ci::CCamPort& p, IUsbDevice*) { return p.Write(0, 1, 1); }, ""},
    {"SetDirectionPort5",
     [](ci::CCamPort& p, IUsbDevice*) { return p.SetDirection(5, &scratch, 1); }, ""},
    {"ReadNullValue", [](ci::CCamPort& p, IUsbDevice*) { return p.Read(1, nullptr); }, ""},
    {"NullDirection", [](ci::CCamPort& p, IUsbDevice*) { return p.SetDirection(3, nullptr, 1); },
     ""},
    {"WriteReadNullRead",
     [](ci::CCamPort& p, IUsbDevice*) { return p.WriteRead(3, 1, nullptr, 1); }, ""},
    {"WriteReadOnFx2", [](ci::CCamPort& p, IUsbDevice*) { return p.WriteRead(1, 1, &scratch, 1); },
     "CCamPort::WriteRead: FX2 not supported!"},
    {"InitializeNullTransport",
     [](ci::CCamPort& p, IUsbDevice*) { return p.Initialize(nullptr, &kParams); }, ""},
    {"InitializeNullParams",
     [](ci::CCamPort& p, IUsbDevice* usb) { return p.Initialize(usb, nullptr); }, ""},
};
INSTANTIATE_TEST_SUITE_P(Calls, CCamPortRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Before the port is bound ----

struct UnboundCase {
    const char* name;
    std::function<int(ci::CCamPort&)> call;
};

class CCamPortUnboundTest : public CCamPortTest,
                            public ::testing::WithParamInterface<UnboundCase> {};

TEST_P(CCamPortUnboundTest, GivesMinusElevenWithoutTraffic) {
    // Opened but never handed to the port; it is there so that requests() has a bridge log to look
    // at.
    openReader(portReader(kFx3Product));
    EXPECT_EQ(GetParam().call(port_), -11);
    EXPECT_EQ(requests(), Requests{});
}

// The ports exist and the pointers are valid, so being unbound is the only reason left to refuse.
// FX2 and GPIO ports give the same code.
const UnboundCase kUnbound[] = {
    {"SetDirection", [](ci::CCamPort& p) { return p.SetDirection(1, &scratch, 0xFF); }},
    {"ReadFx2", [](ci::CCamPort& p) { return p.Read(2, &scratch); }},
    {"ReadGpio", [](ci::CCamPort& p) { return p.Read(3, &scratch); }},
    {"WriteFx2", [](ci::CCamPort& p) { return p.Write(1, 1, 1); }},
    {"WriteGpio", [](ci::CCamPort& p) { return p.Write(3, 1, 1); }},
    {"WriteRead", [](ci::CCamPort& p) { return p.WriteRead(3, 1, &scratch, 1); }},
};
INSTANTIATE_TEST_SUITE_P(Calls, CCamPortUnboundTest, ::testing::ValuesIn(kUnbound),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FX3 GPIO word ----

TEST_F(CCamPortTest, GpioReadGivesTheWholeWord) {
    openReader(portReader(kFx3Product));
    // Type 58 sends nothing at start-up on this firmware, so the pins are still untouched when the
    // test sets them.
    ASSERT_EQ(initialize(58), 0);
    reader_->bridge().setGpioInputs(0x00C01234);
    // All ones beforehand shows that the GPIO read replaces the full word, unlike the FX2 read,
    // which keeps the upper 24 bits.
    std::uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(port_.Read(3, &v), 0);
    EXPECT_EQ(v, 0x00C01234u);
    EXPECT_TRUE(contains(logLines(), "CCamPort::Read: FX3 GPIO read, Value = 0xc01234"));
}

// The 10-bit mode output (bit 26) comes back on input bit 24, through a write-and-read as
// through a plain read.
TEST_F(CCamPortTest, TenBitLineReadsBackOnBit24) {
    openReader(portReader(kFx3Product));
    ASSERT_EQ(initialize(58), 0);
    const std::uint32_t direction = 0x04000000;
    // The mask covers bits 24 and 26 while only bit 26 is set in the direction: 26 becomes an
    // output and 24 an input.
    ASSERT_EQ(port_.SetDirection(3, &direction, 0x05000000), 0);
    std::uint32_t read = 0;
    EXPECT_EQ(port_.WriteRead(3, 0x04000000, &read, 0x04000000), 0);
    // 0x04000000 is the driven bit 26 and 0x01000000 its echo on bit 24, together 0x05000000.
    EXPECT_EQ(read & 0x05000000, 0x05000000u);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamPort::WriteRead: FX3 GPIO read, Value = 0x5000000"));
    EXPECT_TRUE(contains(lines, "CCamPort::WriteRead: FX3 GPIO writed"));

    // Both bits must fall again, which shows that bit 24 follows the line and is not stuck high.
    EXPECT_EQ(port_.Write(3, 0, 0x04000000), 0);
    EXPECT_TRUE(contains(logLines(), "CCamPort::Write: FX3 GPIO writed"));
    EXPECT_EQ(port_.Read(3, &read), 0);
    EXPECT_EQ(read & 0x05000000, 0u);
}

}  // namespace
}  // namespace citest
