// The HID I2C bridge: finding the device, the report layouts and the message-id handshake.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HidFixture.h"
#include "access/COakI2C.h"
#include "camreader/SimHidI2CBridge.h"

namespace {

using hidtest::operator<<;
using sim::camreader::SimHidI2CBridge;
using sim::camreader::SimI2CAck;
using Report = SimHidI2CBridge::OutputReport;

// A chip that keeps what it was written and answers reads with fixed bytes.
class ScratchChip final : public sim::camreader::SimI2CDevice {
public:
    explicit ScratchChip(std::vector<std::uint8_t> answer) : answer_(std::move(answer)) {}
    // Both register calls answer Nack and record nothing, so whatever turns up in written came
    // through the plain write.
    SimI2CAck writeReg(std::uint16_t, const std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    SimI2CAck readReg(std::uint16_t, std::size_t, std::vector<std::uint8_t>&) override {
        return SimI2CAck::Nack;
    }
    SimI2CAck write(const std::vector<std::uint8_t>& data) override {
        written.push_back(data);
        return SimI2CAck::Ack;
    }
    SimI2CAck read(std::size_t length, std::vector<std::uint8_t>& out) override {
        // A request longer than the stored answer gets a shorter one: four bytes asked of a chip
        // holding two would give two. The min keeps the end iterator inside answer_.
        out.assign(answer_.begin(), answer_.begin() + std::min(length, answer_.size()));
        return SimI2CAck::Ack;
    }
    std::vector<std::vector<std::uint8_t>> written;  // read by the test thread only

private:
    std::vector<std::uint8_t> answer_;
};

constexpr std::uint8_t kChipAddress = 0x22;
// Only the low byte shows up as the address in the reports: 0x0422 goes out as 0x22, where the
// chip is attached.
constexpr int kChipId = 0x0422;  // bus selector 4: not sent over this bridge

// Kept by the object and never used; the transport type is opaque here.
IUsbDevice* anyTransport() {
    // A static has a non-null address that stays valid for the whole run, which is enough to get
    // past the null check in Initialize. It must not be dereferenced as a device.
    static int token = 0;
    return reinterpret_cast<IUsbDevice*>(&token);
}

// Platform state is global, so it is reset before and after each test. A COakI2C declared in a
// test body is destroyed before TearDown runs, while the simulated devices are still there.
class COakI2CTest : public ::testing::Test, protected hidtest::PlatformFixture {
protected:
    void SetUp() override { setUpPlatform(); }
    void TearDown() override { tearDownPlatform(); }

    // Each call replaces chip_, so a test that inspects written sees only the chip of the last
    // bridge it plugged.
    std::shared_ptr<SimHidI2CBridge> plugBridge() {
        auto bridge = std::make_shared<SimHidI2CBridge>();
        chip_ = std::make_shared<ScratchChip>(std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4});
        bridge->attach(kChipAddress, chip_);
        platform::hid::addDevice(bridge);
        return bridge;
    }
    static void plugOther(WORD vendorId, WORD productId) {
        platform::hid::addDevice(std::make_shared<platform::hid::DeviceEndpoint>(
            platform::hid::Attributes{vendorId, productId, 1}, L"Other", L"Other"));
    }

    std::shared_ptr<ScratchChip> chip_;
};

// Names the one piece taken away; the other two stay in place, so each failure has a single cause.
enum class Absent { Library, GetFeature, Bridge };

struct InitCase {
    const char* name;
    Absent absent;
    std::vector<std::string> lines;
};

class COakI2CInitTest : public COakI2CTest, public ::testing::WithParamInterface<InitCase> {};

// All three gaps give the same -27, so the logged lines are what tells them apart. Write and Read
// then give -28, just as on an object that was never initialized.
TEST_P(COakI2CInitTest, MissingPieceMeansNoBridge) {
    const InitCase& c = GetParam();
    // Present in every case, so that NoBridgeDevice searches a list that is not empty and logs the
    // device it passes over.
    plugOther(0x046D, 0xC077);
    if (c.absent != Absent::Bridge)
        plugBridge();
    // The removals must come before Initialize, because that is where the library is loaded and
    // HidD_GetFeature is looked up.
    if (c.absent == Absent::Library) {
        ASSERT_TRUE(platform::modules::removeModule("HID.DLL"));
    }
    if (c.absent == Absent::GetFeature) {
        ASSERT_TRUE(platform::modules::removeExport("HID.DLL", "HidD_GetFeature"));
    }

    ci::COakI2C oak;
    EXPECT_EQ(oak.Initialize(anyTransport()), -27);
    for (const auto& line : c.lines)
        EXPECT_EQ(countLines(line), 1) << line;
    EXPECT_EQ(countLines("Init Oak I2C"), 0);
    EXPECT_EQ(platform::modules::loadCount("HID.DLL"), 0);  // nothing left loaded
    std::uint8_t byte = 0;
    EXPECT_EQ(oak.Write(kChipId, &byte, 1), -28);
    EXPECT_EQ(oak.Read(kChipId, &byte, 1), -28);
}

// An empty list of lines means that the case expects no message of its own; the return codes, the
// load count and the missing success line still apply.
const InitCase kInitCases[] = {
    {"NoHidLibrary", Absent::Library, {}},
    {"NoGetFeature",
     Absent::GetFeature,
     {"COakI2C::InitializeOak: Couldn't load Fun HidD_GetFeature!"}},
    {"NoBridgeDevice",
     Absent::Bridge,
     {"COakI2C::InitializeOak: Oak device VID:046D, PID:C077",
      "COakI2C::InitializeOak: Can't find Oak sensor"}},
};

INSTANTIATE_TEST_SUITE_P(Oak, COakI2CInitTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Vendor and product must both match: 1B67:0014 shares the bridge's vendor and is still passed
// over for 1B67:0013.
TEST_F(COakI2CTest, SkipsOtherHidDevicesAndOpensTheBridge) {
    plugOther(0x046D, 0xC077);
    plugOther(0x1B67, 0x0014);
    plugBridge();
    ci::COakI2C oak;
    // Refused before any search: each device line below is counted once although Initialize is
    // called twice.
    EXPECT_EQ(oak.Initialize(nullptr), -2);
    EXPECT_EQ(oak.Initialize(anyTransport()), 0);
    EXPECT_EQ(countLines("COakI2C::InitializeOak: Oak device VID:046D, PID:C077"), 1);
    EXPECT_EQ(countLines("COakI2C::InitializeOak: Oak device VID:1B67, PID:0014"), 1);
    EXPECT_EQ(countLines("COakI2C::InitializeOak: Oak device VID:1B67, PID:0013"), 1);
    EXPECT_EQ(countLines("COakI2C::InitializeOak: Device found!"), 1);
    EXPECT_EQ(countLines("COakI2C::InitializeOak: Init Oak I2C"), 1);
    // The library stays loaded while oak is open; after a failed Initialize the count is back at
    // 0.
    EXPECT_EQ(platform::modules::loadCount("HID.DLL"), 1);
}

// Without a device the calls differ: plain transfers give -28, register calls give the same -2 as
// on an open bridge, and WriteRaw and ExecuteCommand return 0, so their 0 does not show that
// anything was sent.
TEST_F(COakI2CTest, OperationsBeforeInitialize) {
    ci::COakI2C oak;
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(oak.Write(kChipId, bytes, 1), -28);
    EXPECT_EQ(oak.Read(kChipId, bytes, 1), -28);
    EXPECT_EQ(oak.WriteReg(kChipId, 0x10, bytes, 1), -2);
    EXPECT_EQ(oak.ReadReg(kChipId, 0x10, bytes, 1), -2);
    EXPECT_EQ(oak.WriteRaw(1, bytes), 0);
    EXPECT_EQ(oak.ExecuteCommand(kChipId, bytes, 1, bytes, 1), 0);
}

class COakI2CLinkTest : public COakI2CTest {
protected:
    void SetUp() override {
        COakI2CTest::SetUp();
        bridge_ = plugBridge();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an
        // open bridge.
        ASSERT_EQ(oak_->Initialize(anyTransport()), 0);
    }
    void TearDown() override {
        oak_.reset();  // closes the handle while the endpoint is still plugged in
        COakI2CTest::TearDown();
    }

    std::shared_ptr<SimHidI2CBridge> bridge_;
    // Constructed with the fixture, before SetUp resets the platform; the bridge is opened only by
    // the Initialize call in SetUp.
    std::unique_ptr<ci::COakI2C> oak_ = std::make_unique<ci::COakI2C>();
};

TEST_F(COakI2CLinkTest, ReportsCarryTheMessageIdAsLaidOut) {
    const std::uint8_t data[] = {0x11, 0x22, 0x33};
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(oak_->Write(kChipId, data, 3), 0);
    EXPECT_EQ(oak_->Read(kChipId, buffer, 2), 0);
    // A zero-length write is still sent, and reaches the chip as an empty vector.
    EXPECT_EQ(oak_->Write(kChipId, data, 0), 0);
    const std::uint8_t five[] = {1, 2, 3, 4, 5};
    // No chip is attached at 0x23, yet the write returns 0: the result tells that the report went
    // out, not that a chip took it. This is also why the chip holds two writes and not three.
    EXPECT_EQ(oak_->Write(0x0023, five, 5), 0);

    // Byte 4 is the message id, byte 5 the command (0x08 write, 0x0C read), byte 6 the address,
    // byte 7 the length, and bytes 8 to 12 the data, padded with zeros. A read raises the id
    // before sending and a write reuses the current one, so the four ids run 0, 1, 1, 1.
    const std::vector<Report> expected = {
        {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x22, 0x03, 0x11, 0x22, 0x33, 0x00, 0x00},
        {0x00, 0xFF, 0xFF, 0x00, 0x01, 0x0C, 0x22, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0xFF, 0xFF, 0x00, 0x01, 0x08, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0xFF, 0xFF, 0x00, 0x01, 0x08, 0x23, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05},
    };
    EXPECT_EQ(bridge_->reports(), expected);
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_EQ(buffer[1], 0xA2);
    EXPECT_EQ(buffer[2], 0x00);  // only the bytes asked for are copied
    ASSERT_EQ(chip_->written.size(), 2u);
    EXPECT_EQ(chip_->written[0], (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_TRUE(chip_->written[1].empty());
}

// The report has room for five data bytes, so a write of 6 is refused where 5 is accepted; a read
// is refused from 5 at the latest. Every refusal comes before sending, which the empty report list
// proves.
TEST_F(COakI2CLinkTest, OversizeAndNullTransfersSendNothing) {
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(oak_->Read(kChipId, buffer, 5), -2);
    EXPECT_EQ(oak_->Write(kChipId, buffer, 6), -2);
    EXPECT_EQ(oak_->Write(kChipId, buffer, -1), -2);
    EXPECT_EQ(oak_->Read(kChipId, buffer, -1), -2);
    EXPECT_EQ(oak_->Write(kChipId, nullptr, 1), -2);
    EXPECT_EQ(oak_->Read(kChipId, nullptr, 1), -2);
    EXPECT_EQ(oak_->WriteReg(kChipId, 0x10, buffer, 1), -2);
    EXPECT_EQ(oak_->ReadReg(kChipId, 0x10, buffer, 1), -2);
    EXPECT_TRUE(bridge_->reports().empty());
}

struct ReplyCase {
    const char* name;
    int readsBefore;  // plain reads first, to move the message id
    // Runs after the warm-up reads and just before the judged read, so it affects only the replies
    // from there on.
    std::function<void(SimHidI2CBridge&)> script;
    int result;
    std::vector<std::uint8_t> requestIds;  // ids of the read requests the scripted read sent
    std::uint8_t nextId;                   // id the read after it sends
    // Compared exactly: the clock is virtual, so a wait adds its full timeout and skipped replies
    // add nothing.
    std::uint64_t virtualMs;
    // Each line must appear at least once, not exactly once, since the whole log is searched.
    std::vector<std::string> lines;
};

class COakI2CReplyTest : public COakI2CLinkTest, public ::testing::WithParamInterface<ReplyCase> {};

// Moves the id with plain reads, scripts the bridge, judges one read by result, data, time and ids
// sent, then makes a second read to see which id was left behind.
TEST_P(COakI2CReplyTest, JudgesTheReplyId) {
    const ReplyCase& c = GetParam();
    std::uint8_t buffer[4] = {};
    for (int i = 0; i < c.readsBefore; ++i)
        ASSERT_EQ(oak_->Read(kChipId, buffer, 2), 0);
    // Drops the warm-up requests, so the ids collected below belong to the judged read alone.
    bridge_->clearReports();
    c.script(*bridge_);

    // 0xEE occurs nowhere in the chip's answer, so a byte that is still 0xEE was not written by
    // the read.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(oak_->Read(kChipId, buffer, 2), c.result);
    EXPECT_EQ(platform::clock::nowMs() - start, c.virtualMs);
    if (c.result == 0) {
        EXPECT_EQ(buffer[0], 0xA1);
        EXPECT_EQ(buffer[1], 0xA2);
    } else {
        EXPECT_EQ(buffer[0], 0xEE);  // a failed read hands back nothing
    }
    std::vector<std::uint8_t> ids;
    for (const auto& report : bridge_->reports())
        ids.push_back(report[4]);
    EXPECT_EQ(ids, c.requestIds);
    for (const auto& line : c.lines)
        EXPECT_GE(countLines(line), 1) << line;

    // The script must be used up by now: this read has to succeed with a single request.
    bridge_->clearReports();
    EXPECT_EQ(oak_->Read(kChipId, buffer, 1), 0);
    ASSERT_EQ(bridge_->reports().size(), 1u);
    EXPECT_EQ(bridge_->reports()[0][4], c.nextId);
}

// Ids are single bytes and wrap. With request 0x03, an offset of 0xF9 gives reply 0xFC, which
// counts as seven behind, not 249 ahead. A reply behind is skipped and the next one read without a
// new request; a reply ahead causes one resend. After 255 warm-up reads the next request carries
// 0x00.
const ReplyCase kReplyCases[] = {
    {"Answered", 0, [](SimHidI2CBridge&) {}, 0, {0x01}, 0x02, 0, {}},
    {"PreviousIdIsReadAgainWithoutResend",
     0,
     [](SimHidI2CBridge& b) { b.staleReplies(1); },
     0,
     {0x01},
     0x02,
     0,
     {"COakI2C::Read:Resend Read MsgId,  MsgId=0x01, InR4=0x00"}},
    {"ReplyFromBeforeTheWrapIsStale",
     2,
     [](SimHidI2CBridge& b) { b.offsetReplies(0xF9, 1, true); },
     0,
     {0x03},
     0x04,
     0,
     {"COakI2C::Read:Resend Read MsgId,  MsgId=0x03, InR4=0xfc"}},
    {"TwoAheadResendsOnceWithTheIdAfterIt",
     0,
     [](SimHidI2CBridge& b) { b.aheadReply(2); },
     0,
     {0x01, 0x05},
     0x06,
     0,
     {"COakI2C::Read:Error MsgId,  MsgId=0x01, InR4=0x03", "COakI2C::Read:reRead"}},
    {"SecondReplyAheadIsAccepted",
     0,
     [](SimHidI2CBridge& b) {
         // Request 0x01 gets reply 0x03, so the resend uses 0x05, two past the reply. That gets
         // 0x07, which is accepted because the one resend is spent, and the next read uses 0x09 by
         // the same step.
         b.aheadReply(2);
         b.aheadReply(2);
     },
     0,
     {0x01, 0x05},
     0x09,
     0,
     {"COakI2C::Read:Error MsgId,  MsgId=0x05, InR4=0x07"}},
    {"SixtyStaleRepliesAreSkipped",
     0,
     [](SimHidI2CBridge& b) { b.staleReplies(60); },
     0,
     {0x01},
     0x02,
     0,
     {}},
    {"SixtyFirstStaleReplyGivesUp",
     0,
     [](SimHidI2CBridge& b) { b.staleReplies(61, false); },
     -29,
     {0x01},
     0x02,
     0,
     {}},
    {"TimedOutReplyIsNoReply",
     0,
     [](SimHidI2CBridge& b) { b.dropNextReply(); },
     -29,
     {0x01},
     0x02,
     1000,
     {"COakI2C::Read:get TimeOut Error = 0x000003E5"}},
    {"TimedOutReplyAfterTheWrapIsNoReply",
     255,
     [](SimHidI2CBridge& b) { b.dropNextReply(); },
     -29,
     {0x00},
     0x01,
     1000,
     {"COakI2C::Read:get TimeOut Error = 0x000003E5"}},
};

INSTANTIATE_TEST_SUITE_P(Oak, COakI2CReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 0x3E5 is ERROR_IO_PENDING, the state of the overlapped write when the wait ends. The second
// write succeeds, so the timeout leaves the handle usable.
TEST_F(COakI2CLinkTest, WriteThatNeverCompletesFailsAfterOneSecond) {
    bridge_->writeNeverCompletes();
    const std::uint8_t data[] = {0x5A};
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(oak_->Write(kChipId, data, 1), -12);
    EXPECT_EQ(platform::clock::nowMs() - start, 1000u);
    EXPECT_EQ(countLines("COakI2C::Write: TimeOut Error = 0x000003E5"), 1);
    EXPECT_EQ(bridge_->heldWrites(), 0u);  // cancelled, not left running
    EXPECT_EQ(oak_->Write(kChipId, data, 1), 0);
}

TEST_F(COakI2CLinkTest, LostReadRequestEndsAsNoReply) {
    // The hung write here is the read request itself. Read does not stop at that failure but still
    // waits for a reply, so two timeouts of 1000 ms add up.
    bridge_->writeNeverCompletes();
    std::uint8_t buffer[2] = {};
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(oak_->Read(kChipId, buffer, 2), -29);
    EXPECT_EQ(platform::clock::nowMs() - start, 2000u);  // the request, then the reply
    EXPECT_EQ(bridge_->waitingReads(), 0u);
}

// Two threads share one object but address chips with different first bytes, so a reply given to
// the wrong caller shows up in the data.
TEST_F(COakI2CLinkTest, ConcurrentReadsNeverTakeEachOthersReplies) {
    bridge_->attach(0x30, std::make_shared<ScratchChip>(std::vector<std::uint8_t>{0xB1, 0xB2}));
    constexpr int kReads = 40;
    // Each thread has its own counter, read only after the joins, so the counters need no lock.
    int wrongA = 0;
    int wrongB = 0;
    const auto reader = [this](int deviceId, std::uint8_t first, int& wrong) {
        for (int i = 0; i < kReads; ++i) {
            std::uint8_t buffer[2] = {};
            if (oak_->Read(deviceId, buffer, 2) != 0 || buffer[0] != first)
                ++wrong;
        }
    };
    // std::thread copies its arguments, so std::ref is needed for the lambda to reach the outer
    // counter.
    std::thread a(reader, kChipId, 0xA1, std::ref(wrongA));
    std::thread b(reader, 0x0030, 0xB1, std::ref(wrongB));
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
    // Exactly one request per read, 80 in all: no read had to resend because the other thread had
    // moved the id.
    EXPECT_EQ(bridge_->reports().size(), 2u * kReads);
}

}  // namespace
