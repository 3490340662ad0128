// Card activation, ATR building and bit-rate parameters, with the reader's answers scripted.
#include <gtest/gtest.h>

#include "DriverStackFixture.h"
#include "mirbeck/CardLayer.h"

namespace {

using mirbeck::test::StackUse;
using sim::rfid::Bytes;
using InRead = sim::rfid::SimRfidUsbDevice::InRead;

// One plain answer frame: 01 00 and the data.
std::vector<InRead> plain(const Bytes& data) {
    // The device always sends 64 bytes, so short data is followed by zeros. The driver cannot tell
    // the end of the data from the frame length and has to rely on lengths inside the data, such
    // as the first byte of an ATS.
    Bytes frame = {0x01, 0x00};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.resize(64, 0);
    return {InRead{{frame}, 0}};
}

// FF FF in place of 01 00 is the reader's way of saying that nothing answered;
// NoCardAnswersTheRequest expects it to become STATUS_NO_MEDIA.
std::vector<InRead> noCard() {
    Bytes frame = {0xFF, 0xFF};
    frame.resize(64, 0);
    return {InRead{{frame}, 0}};
}

// A started device in raw device mode, so only the test talks to the reader.
class CardLayerTest : public mirbeck::test::DriverStackFixture {
protected:
    // The order matters: the device mode is set before the stack starts, and the firmware version
    // and speed limit are written into the extension of the started device.
    void SetUp() override {
        DriverStackFixture::SetUp();
        setDeviceMode(1);
        startStack(StackUse::Direct);
        // A fatal assertion inside a helper only leaves that helper, so the failure has to be
        // checked here before the lines below touch the device.
        ASSERT_FALSE(HasFatalFailure());
        // Any major version from 5 up selects the current command codes. Tests for the old codes
        // overwrite this value before their first command.
        setFirmware(22, 7);
        // Rate 3 is the highest, so by default only the card's offer limits the bit rate.
        extension().ActiveParameters.MaxSpeed = 3;
    }

    CARD_RECORD& card() { return *WorkingRecord(device()); }
    void setFirmware(UCHAR major, UCHAR minor) {
        extension().ReaderInfo.FirmwareMajor = major;
        extension().ReaderInfo.FirmwareMinor = minor;
    }
    // Answers are queued in the order the driver will ask for them, one per command. A missing or
    // extra entry shifts every later answer to the wrong command.
    void script(const std::vector<Bytes>& answers) {
        for (const Bytes& answer : answers)
            usb_.scriptAnswer(plain(answer));
    }
    // The length comes from the record, so a UID that was never accepted compares equal to an
    // empty one.
    Bytes uid() { return Bytes(card().Uid, card().Uid + card().UidLength); }
    Bytes atr() { return Bytes(card().Atr, card().Atr + card().AtrLength); }
    // Reduces the log to the first byte of each command, which is the command code. This lets a
    // test check the order and number of commands in one comparison.
    std::vector<UCHAR> commandCodes() {
        std::vector<UCHAR> codes;
        for (const Bytes& command : reader_.commandLog())
            codes.push_back(command[0]);
        return codes;
    }
};

// One activation run. The answers stop where the driver is expected to give up, and uid holds what
// must remain in the record afterwards, also after a failure. The atr field is compared only on
// success.
struct ActivationCase {
    const char* name;
    std::vector<Bytes> answers;  // RF set-up, REQA, then anticollision/select pairs and RATS
    NTSTATUS expected;
    Bytes uid;
    Bytes atr;
};

// Set-up returns no data, so its answer is just the status bytes and padding.
const Bytes kRfSetUp = {};
const Bytes kAtqa = {0x04, 0x00};
// Bit 0x04 of the SAK says the UID is not complete and another cascade level follows.
const Bytes kSakMore = {0x04};
// Bit 0x20 announces ISO 14443-4 support, and the clear 0x04 bit ends the cascade.
const Bytes kSakIso = {0x20};
// TL counts itself, so 2 means TL and T0 only. T0 is 0: no interface bytes and no historical
// bytes.
const Bytes kAtsTl2 = {0x02, 0x00};
// The low digit of 0x80 is the number of historical bytes, here 0. The last byte is the XOR of
// everything after 3B: 80 ^ 81 ^ 11 ^ FC = EC.
const Bytes kAtrTl2 = {0x3B, 0x80, 0x81, 0x11, 0xFC, 0xEC};

// The fifth byte of an anticollision answer is the XOR of the first four: 01 ^ 02 ^ 03 ^ 04 = 04,
// so 05 is refused. A leading 88 is the cascade tag and is left out of the UID; the third level is
// the last, so a tag there is an error even with a correct check byte. An ATS of 03 70 80 promises
// three interface bytes but has room for one, and a TL of 0x50 (80) exceeds the 62 data bytes of a
// frame. Of 17 historical bytes, 15 are kept, because the count has four bits.
const ActivationCase kActivationCases[] = {
    {"FourByteUid",
     {kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x04}, kSakIso, {0x05, 0x78, 0x80, 0x70, 0x02}},
     STATUS_SUCCESS,
     {0x01, 0x02, 0x03, 0x04},
     kAtrTl2},
    {"SevenByteUid",
     {kRfSetUp,
      kAtqa,
      {0x88, 0x01, 0x02, 0x03, 0x88},
      kSakMore,
      {0x04, 0x05, 0x06, 0x07, 0x00},
      kSakIso,
      kAtsTl2},
     STATUS_SUCCESS,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
     kAtrTl2},
    {"TenByteUid",
     {kRfSetUp,
      kAtqa,
      {0x88, 0x01, 0x02, 0x03, 0x88},
      kSakMore,
      {0x88, 0x04, 0x05, 0x06, 0x8F},
      kSakMore,
      {0x07, 0x08, 0x09, 0x0A, 0x0C},
      kSakIso,
      kAtsTl2},
     STATUS_SUCCESS,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
     kAtrTl2},
    {"BccMismatch", {kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x05}}, STATUS_UNSUCCESSFUL, {}, {}},
    {"CascadeTagOnTheThirdLevel",
     {kRfSetUp,
      kAtqa,
      {0x88, 0x01, 0x02, 0x03, 0x88},
      kSakMore,
      {0x88, 0x04, 0x05, 0x06, 0x8F},
      kSakMore,
      {0x88, 0x07, 0x08, 0x09, 0x88 ^ 0x07 ^ 0x08 ^ 0x09}},
     STATUS_UNSUCCESSFUL,
     {},
     {}},
    {"SakWithoutIso14443_4",
     {kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x04}, {0x08}},
     STATUS_UNRECOGNIZED_MEDIA,
     {0x01, 0x02, 0x03, 0x04},
     {}},
    {"AtsAnnouncesMoreThanItHolds",
     {kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x04}, kSakIso, {0x03, 0x70, 0x80}},
     STATUS_UNRECOGNIZED_MEDIA,
     {0x01, 0x02, 0x03, 0x04},
     {}},
    {"AtsLongerThanTheReply",
     {kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x04}, kSakIso, {0x50, 0x00}},
     STATUS_UNRECOGNIZED_MEDIA,
     {0x01, 0x02, 0x03, 0x04},
     {}},
    {"AtMostFifteenHistoricalBytes",
     {kRfSetUp,
      kAtqa,
      {0x01, 0x02, 0x03, 0x04, 0x04},
      kSakIso,
      {0x13, 0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D,
       0x4E, 0x4F, 0x50, 0x51}},
     STATUS_SUCCESS,
     {0x01, 0x02, 0x03, 0x04},
     {0x3B, 0x8F, 0x81, 0x11, 0xFC, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
      0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0xA3}},
};

class TypeAActivationTest : public CardLayerTest,
                            public ::testing::WithParamInterface<ActivationCase> {};

// Each case goes through the whole of DetectTypeA. The UID is checked on failures too: it stays in
// the record when the card is rejected after selection, but is empty when anticollision itself
// fails.
TEST_P(TypeAActivationTest, ReadsUidAndBuildsAtr) {
    const ActivationCase& c = GetParam();
    script(c.answers);
    EXPECT_EQ(DetectTypeA(device()), c.expected);
    EXPECT_EQ(uid(), c.uid);
    if (c.expected == STATUS_SUCCESS) {
        EXPECT_EQ(card().State, 6u);
        EXPECT_EQ(atr(), c.atr);
    }
    // The event must be signalled on failure as well as on success.
    EXPECT_NE(KeReadStateEvent(&extension().AtrReadyEvent), 0);
}

INSTANTIATE_TEST_SUITE_P(Card, TypeAActivationTest, ::testing::ValuesIn(kActivationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardLayerTest, NewFirmwareUsesTheCurrentCommandCodes) {
    script({kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x04}, kSakIso, kAtsTl2});
    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    // Set-up, REQA, anticollision, select and RATS each have their own code here.
    EXPECT_EQ(commandCodes(), (std::vector<UCHAR>{0x5B, 0x26, 0x60, 0x61, 0x62}));
}

TEST_F(CardLayerTest, FirmwareBelowFiveUsesTheOldCommandCodes) {
    setFirmware(4, 30);
    script({kRfSetUp, kAtqa, {0x01, 0x02, 0x03, 0x04, 0x04}, kSakIso, kAtsTl2});
    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    // Old firmware uses 31 for anticollision, select and RATS alike, so only their order tells
    // them apart.
    EXPECT_EQ(commandCodes(), (std::vector<UCHAR>{0x54, 0x26, 0x31, 0x31, 0x31}));
    EXPECT_EQ(reader_.commandLog()[0][1], 0x02);
}

// The ATR is built twice. Detection leaves the MBLI digit at 0, because it is known only from the
// ATTRIB answer; SelectBitRate then fills it in and must also renew the check byte.
TEST_F(CardLayerTest, TypeBAtrCarriesTheMbliAfterAttrib) {
    // Four bytes of PUPI, four of application data and three of protocol info. In the protocol
    // info, the low digit 1 of the second byte marks ISO 14443-4 and the high digit 8 of the third
    // is the FWI.
    script({kRfSetUp, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x81, 0x81, 0x00}});
    ASSERT_EQ(DetectTypeB(device()), STATUS_SUCCESS);
    EXPECT_EQ(uid(), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(atr(), (Bytes{0x3B, 0x88, 0x81, 0x11, 0xFC, 0x55, 0x66, 0x77, 0x88, 0x00, 0x81, 0x81,
                            0x00, 0x28}));
    // FWI 8 gives 4096 / 13.56 MHz * 2^8, about 77328.6 microseconds, rounded to 77329.
    EXPECT_EQ(card().FwtUs, 77329u);

    script({{0x11}});  // ATTRIB answer: MBLI 1, CID 1
    ASSERT_EQ(SelectBitRate(device()), STATUS_SUCCESS);
    // The high digit of 0x11 moves into the byte before the last as 0x10, which changes the check
    // byte from 28 to 28 ^ 10 = 38. The CID digit is not copied.
    EXPECT_EQ(atr(), (Bytes{0x3B, 0x88, 0x81, 0x11, 0xFC, 0x55, 0x66, 0x77, 0x88, 0x00, 0x81, 0x81,
                            0x10, 0x38}));
    EXPECT_EQ(card().State, 6u);
    EXPECT_EQ(extension().BitRateSelected, 1u);
}

TEST_F(CardLayerTest, TypeBWithoutIso14443_4IsUnrecognized) {
    // Same answer as above except that the protocol type digit is 0 (0x80 instead of 0x81).
    script({kRfSetUp, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x80, 0x81, 0x00}});
    EXPECT_EQ(DetectTypeB(device()), STATUS_UNRECOGNIZED_MEDIA);
}

TEST_F(CardLayerTest, NoCardAnswersTheRequest) {
    usb_.scriptAnswer(plain(kRfSetUp));
    usb_.scriptAnswer(noCard());
    EXPECT_EQ(DetectTypeA(device()), STATUS_NO_MEDIA);
    EXPECT_EQ(card().State, 1u);
}

// Inputs that together decide the rate byte: the card's TA offer, the configured limit, the
// slow-down after a failed APDU and the firmware generation.
struct RateCase {
    const char* name;
    UCHAR ta;
    ULONG maxSpeed;
    UCHAR slowDown;
    USHORT failedType;  // 0: the last APDU did not fail
    UCHAR firmwareMajor;
    UCHAR expectedParameter;
};

// Each digit of TA offers rates as bits: 1, 2 and 4 stand for rates 1, 2 and 3. Bit 0x80 demands
// one rate for both directions, and the result is then the plain rate: A4 offers 2 and 3, giving
// 2. Otherwise the result is 0x80, the low digit's rate shifted left by two, and the high digit's
// rate: 24 gives 80 | 3 << 2 | 2 = 8E. A limit of 1 turns 77 into 80 | 1 << 2 | 1 = 85. The
// old-firmware row yields 3 although its limit is 1.
const RateCase kRateCases[] = {
    {"SameDTakesTheSmallerRate", 0xA4, 3, 0, 0, 22, 2},
    {"DifferentRatesEachDirection", 0x24, 3, 0, 0, 22, 0x8E},
    {"MaximumSpeedZero", 0xF7, 0, 0, 0, 22, 0},
    {"MaximumSpeedCapsBoth", 0x77, 1, 0, 0, 22, 0x85},
    {"SlowDownAfterAFailedApdu", 0xF7, 3, 2, kCardTypeA, 22, 1},
    {"SlowDownOnlyForTheTypeThatFailed", 0xF7, 3, 2, kCardTypeB, 22, 3},
    {"SlowDownOffKeepsTheRate", 0xF7, 3, 0, kCardTypeA, 22, 3},
    {"OldFirmwareSendsTheOfferedRate", 0x24, 1, 0, 0, 4, 3},
};

class BitRateTest : public CardLayerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(BitRateTest, ParameterByteFollowsCardOfferAndLimits) {
    const RateCase& c = GetParam();
    setFirmware(c.firmwareMajor, 0);
    extension().ActiveParameters.MaxSpeed = c.maxSpeed;
    extension().FailSlowDown = c.slowDown;
    extension().LastApduFailed = c.failedType != 0 ? 1 : 0;
    extension().FailedCardType = c.failedType;
    READER_EXTENSION* reader = GetReaderExtension(device());
    const UCHAR ats[] = {0x03, 0x10, c.ta};
    // The ATS is placed behind the two status bytes, where a real reply would have it. T0 = 0x10
    // says that TA is the only interface byte.
    std::copy(std::begin(ats), std::end(ats), reader->ReplyBuffer + 2);
    // A full 64-byte frame less the two status bytes.
    reader->ReplyLength = 62;
    // This has to come first, as it takes TA from the reply for the rate calculation below.
    ASSERT_EQ(BuildAtrTypeA(device()), STATUS_SUCCESS);
    EXPECT_EQ(BitRateParameter(device()), c.expectedParameter);
}

INSTANTIATE_TEST_SUITE_P(Card, BitRateTest, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FrameTimeCase {
    const char* name;
    UCHAR index;
    bool guardTime;
    ULONG expected;
};

// The base time is 4096 / 13.56 MHz, about 302.06 microseconds, doubled for each index step: index
// 14 gives 302.06 * 16384, about 4949031. The reserved index 15 falls back to 4 for a frame time
// (302.06 * 16 = 4833) but to 0 for a guard time.
const FrameTimeCase kFrameTimeCases[] = {
    {"FwiZero", 0, false, 302},
    {"FwiFourteen", 14, false, 4949031},
    {"FwiFifteenReadAsFour", 15, false, 4833},
    {"SfgiFifteenReadAsZero", 15, true, 302},
};

class FrameTimeTest : public ::testing::TestWithParam<FrameTimeCase> {};

TEST_P(FrameTimeTest, TableWithTheReservedValue) {
    EXPECT_EQ(FrameTimeUs(GetParam().index, GetParam().guardTime), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Card, FrameTimeTest, ::testing::ValuesIn(kFrameTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MifareTest, MemorySizeFromAtqa) {
    const UCHAR classic4k[] = {0x02, 0x00};
    const UCHAR classic1k[] = {0x04, 0x00};
    const UCHAR ultralight[] = {0x44, 0x00};
    // The first byte equals that of the 1K card, so the second byte alone must rule out a MIFARE
    // size.
    const UCHAR iso[] = {0x04, 0x03};
    EXPECT_EQ(MifareMemorySize(classic4k), 4096u);
    EXPECT_EQ(MifareMemorySize(classic1k), 1024u);
    EXPECT_EQ(MifareMemorySize(ultralight), 64u);
    EXPECT_EQ(MifareMemorySize(iso), 0u);
}

}  // namespace

namespace {

using Key = std::array<std::uint8_t, 6>;

struct DumpCase {
    const char* name;
    UCHAR atqa0;
    std::size_t memorySize;
    std::size_t sectors;
    int wrongKeySector;  // -1: all keys right
    ULONG expectedCount;
    std::size_t expectedAuthentications;
};

// A wrong key does not shorten the dump: the count still covers the whole memory, and the failed
// sector costs one authentication like the others. The 4K card has 40 sectors because its upper
// half uses larger ones. Ultralight has no keys, so no authentication may be sent.
const DumpCase kDumpCases[] = {
    {"Classic1k", 0x04, 1024, 16, -1, 1024, 16},
    {"Classic1kWrongKeyForSectorFive", 0x04, 1024, 16, 5, 1024, 16},
    {"Classic4k", 0x02, 4096, 40, -1, 4096, 40},
    {"Ultralight", 0x44, 64, 0, -1, 64, 0},
};

class MifareDumpTest : public CardLayerTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(MifareDumpTest, ReadsTheWholeMemory) {
    const DumpCase& c = GetParam();
    sim::rfid::SimRfidReader::MifareCard mifare;
    mifare.atqa = static_cast<std::uint16_t>(c.atqa0);
    // Neighbouring blocks differ, so a block stored in the wrong neighbour's place is noticed:
    // block 0 starts with 01, block 1 with 16 * 13 + 1 = 209. The pattern repeats every 256 bytes.
    for (std::size_t i = 0; i < c.memorySize; ++i)
        mifare.memory.push_back(static_cast<std::uint8_t>(i * 13 + 1));
    for (std::size_t s = 0; s < c.sectors; ++s)
        mifare.keys.push_back(Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, static_cast<std::uint8_t>(s)});
    reader_.setMifareCard(mifare);
    // No detection runs in this test, so the ATQA byte that gives the memory size is written by
    // hand.
    card().Atq[0] = c.atqa0;

    // The key table has a fixed size of kMifareKeys entries of 6 bytes, even when the card has
    // fewer sectors or none.
    std::vector<UCHAR> keys(kMifareKeys * 6);
    for (std::size_t s = 0; s < kMifareKeys; ++s) {
        const Key key{
            0xA0, 0xA1,
            0xA2, 0xA3,
            0xA4, static_cast<std::uint8_t>(static_cast<int>(s) == c.wrongKeySector ? 0xEE : s)};
        std::copy(key.begin(), key.end(), keys.begin() + static_cast<std::ptrdiff_t>(6 * s));
    }
    // The 5A filling shows whether the dump really writes zeros for unreadable blocks instead of
    // leaving them alone.
    std::vector<UCHAR> out(kMifareDumpHeader + c.memorySize, 0x5A);
    ASSERT_EQ(MifareDump(device(), keys.data(), out.data(), static_cast<ULONG>(out.size())),
              STATUS_SUCCESS);

    ULONG count = 0;
    // The header starts with one status byte for each of up to 256 blocks (4096 / 16), and the
    // byte count follows at offset 256.
    std::memcpy(&count, out.data() + 256, sizeof(count));
    EXPECT_EQ(count, c.expectedCount);
    const auto log = reader_.commandLog();
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  log.begin(), log.end(), [](const Bytes& command) { return command[0] == 0x32; })),
              c.expectedAuthentications);
    const std::size_t entries = c.memorySize / 16;
    for (std::size_t i = 0; i < entries; ++i) {
        // Four blocks per sector holds for the 1K card, the only one tested with a wrong key:
        // sector 5 is blocks 20 to 23.
        const bool readable = static_cast<int>(i / 4) != c.wrongKeySector;
        EXPECT_EQ(out[i], readable ? 1 : 0) << "entry " << i;
        const Bytes expected =
            readable ? Bytes(mifare.memory.begin() + 16 * i, mifare.memory.begin() + 16 * (i + 1))
                     : Bytes(16, 0);
        EXPECT_EQ(Bytes(out.begin() + kMifareDumpHeader + 16 * i,
                        out.begin() + kMifareDumpHeader + 16 * (i + 1)),
                  expected)
            << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Card, MifareDumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ATQA 02 means 4096 bytes, but there is room for 1024. The size must be checked before anything
// is written or sent, hence the untouched first byte and the empty log.
TEST_F(CardLayerTest, MifareDumpRefusesAShortOutput) {
    card().Atq[0] = 0x02;
    std::vector<UCHAR> keys(kMifareKeys * 6);
    std::vector<UCHAR> out(kMifareDumpHeader + 1024, 0x5A);
    EXPECT_EQ(MifareDump(device(), keys.data(), out.data(), static_cast<ULONG>(out.size())),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_TRUE(reader_.commandLog().empty());
}

}  // namespace

namespace {

using IsoCard = sim::rfid::SimRfidReader::IsoCard;

// Here the simulated card computes the answers itself, so the cases give only its identity and the
// expected results.
struct ModelCase {
    const char* name;
    UCHAR firmwareMajor;
    Bytes uid;
    Bytes ats;
    Bytes expectedAtr;
    std::vector<UCHAR> expectedCodes;
};

// Each cascade level adds one 60, 61 pair, so 4, 7 and 10 byte UIDs need one, two and three pairs
// before RATS. The ATS with T0 = 75 has three interface bytes and one historical byte, 80, which
// yields 81 in the ATR and the check byte 81 ^ 81 ^ 11 ^ FC ^ 80 = 6D.
const ModelCase kModelCases[] = {
    {"FourByteUid",
     22,
     {0x01, 0x02, 0x03, 0x04},
     {0x05, 0x78, 0x80, 0x70, 0x02},
     {0x3B, 0x80, 0x81, 0x11, 0xFC, 0xEC},
     {0x5B, 0x26, 0x60, 0x61, 0x62}},
    {"SevenByteUid",
     22,
     {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
     {0x06, 0x75, 0x77, 0x81, 0x02, 0x80},
     {0x3B, 0x81, 0x81, 0x11, 0xFC, 0x80, 0x6D},
     {0x5B, 0x26, 0x60, 0x61, 0x60, 0x61, 0x62}},
    {"TenByteUid",
     22,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
     {0x02, 0x00},
     {0x3B, 0x80, 0x81, 0x11, 0xFC, 0xEC},
     {0x5B, 0x26, 0x60, 0x61, 0x60, 0x61, 0x60, 0x61, 0x62}},
    {"OldFirmwareSevenByteUid",
     4,
     {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
     {0x02, 0x00},
     {0x3B, 0x80, 0x81, 0x11, 0xFC, 0xEC},
     {0x54, 0x26, 0x31, 0x31, 0x31, 0x31, 0x31}},
};

class CardModelTest : public CardLayerTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(CardModelTest, ActivatesTheSimulatedCard) {
    const ModelCase& c = GetParam();
    setFirmware(c.firmwareMajor, 0);
    // The simulated reader must have the same firmware version as the extension, so that driver
    // and reader agree on the command codes.
    reader_.setIdentity({c.firmwareMajor, 0, {1, 2, 3, 4}});
    IsoCard isoCard;
    isoCard.uid = c.uid;
    isoCard.ats = c.ats;
    reader_.insertCard(isoCard);

    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    EXPECT_EQ(uid(), c.uid);
    EXPECT_EQ(atr(), c.expectedAtr);
    EXPECT_EQ(commandCodes(), c.expectedCodes);
    EXPECT_EQ(card().State, 6u);
}

INSTANTIATE_TEST_SUITE_P(Card, CardModelTest, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardLayerTest, SimulatedTypeBCardGetsAttrib) {
    IsoCard isoCard;
    isoCard.type = IsoCard::Type::B;
    isoCard.atqb = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x81, 0x81, 0x00};
    reader_.insertCard(isoCard);
    ASSERT_EQ(DetectTypeB(device()), STATUS_SUCCESS);
    ASSERT_EQ(SelectBitRate(device()), STATUS_SUCCESS);
    EXPECT_EQ(atr(), (Bytes{0x3B, 0x88, 0x81, 0x11, 0xFC, 0x55, 0x66, 0x77, 0x88, 0x00, 0x81, 0x81,
                            0x10, 0x38}));
    EXPECT_EQ(reader_.fieldType(), 'B');
}

TEST_F(CardLayerTest, HaltedCardIsWokenWithoutNewRfSetUp) {
    IsoCard isoCard;
    isoCard.uid = {0x01, 0x02, 0x03, 0x04};
    reader_.insertCard(isoCard);
    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    ASSERT_EQ(CmdHalt(device()), STATUS_SUCCESS);
    // Drops the first activation and the halt, leaving only the commands of the second detection
    // in the log.
    reader_.clearLog();
    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    // A single 3D takes the place of set-up and REQA (5B, 26); selection and RATS are repeated in
    // full.
    EXPECT_EQ(commandCodes(), (std::vector<UCHAR>{0x3D, 0x60, 0x61, 0x62}));
}

TEST_F(CardLayerTest, RemovedCardIsNoLongerFound) {
    IsoCard isoCard;
    isoCard.uid = {0x01, 0x02, 0x03, 0x04};
    reader_.insertCard(isoCard);
    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    reader_.removeCard();
    EXPECT_EQ(CmdPresenceCheck(device()), STATUS_NO_MEDIA);
    ASSERT_EQ(CmdReaderReset(device()), STATUS_SUCCESS);
    EXPECT_EQ(DetectTypeA(device()), STATUS_NO_MEDIA);
}

TEST_F(CardLayerTest, FailedPpsIsRetriedAtTheLowestRate) {
    IsoCard isoCard;
    isoCard.uid = {0x01, 0x02, 0x03, 0x04};
    isoCard.ats = {0x03, 0x10, 0x77};  // both directions up to 848 kbit/s
    reader_.insertCard(isoCard);
    ASSERT_EQ(DetectTypeA(device()), STATUS_SUCCESS);
    // Armed only after detection, so the failure hits the first rate command and not the
    // activation.
    reader_.failNextCommand(0x63, 0xFF, /*crc=*/true);
    reader_.clearLog();
    ASSERT_EQ(SelectBitRate(device()), STATUS_SUCCESS);
    const auto log = reader_.commandLog();
    ASSERT_EQ(log.size(), 2u);
    // TA 77 allows rate 3 both ways without demanding equal rates: 80 | 3 << 2 | 3 = 8F. The retry
    // keeps the 80 flag with both rates at 0, and the call still succeeds.
    EXPECT_EQ(log[0][1], 0x8F);
    EXPECT_EQ(log[1][1], 0x80);
}

}  // namespace
