// The older reader's numbered device parameters and the records its firmware keeps.
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "LegacyReaderFixture.h"

namespace {

using namespace legacytest;

// The common start of the tests that need one opened reader of product 0xC010. A test looks at the
// same call from three sides: the code it returns, the exact bytes that commands() says reached
// the firmware, and the record the simulated firmware holds afterwards. commands(code) narrows the
// list to the commands that begin with that byte. A test that needs another stored state changes
// the firmware's records before the call it checks.
class ReaderRecordsTest : public ReaderFixture {
protected:
    void SetUp() override {
        ReaderFixture::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // reader that did not open.
        ASSERT_EQ(open(makerReader(0xC010)), 0);
    }
};

// Parameters served without any exchange.
struct ParamCase {
    const char* name;
    bool write;
    int id;
    bool nullData;
    int expected;
    // True when both the entry line and the END line with the result must be in the log, false
    // when neither may be.
    bool logged;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParamCase. A failing case then prints its name instead of the raw bytes of the struct.
void PrintTo(const ParamCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderParamTest : public ReaderRecordsTest,
                        public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ReaderParamTest, IdsOutsideTheServedOnesAnswerWithoutAnExchange) {
    const ParamCase& c = GetParam();
    std::uint8_t data[64] = {};
    void* p = c.nullData ? nullptr : data;

    const int r = c.write ? reader_->WriteDeviceParam(c.id, p) : reader_->ReadDeviceParam(c.id, p);

    EXPECT_EQ(r, c.expected);
    EXPECT_TRUE(commands().empty());
    const auto lines = logLines();
    const std::string name = c.write ? "WriteDeviceParam" : "ReadDeviceParam";
    EXPECT_EQ(contains(lines, "CReaderDevice::" + name + " , devParameter - ("), c.logged);
    EXPECT_EQ(
        contains(lines, "CReaderDevice::" + name + ": END(" + std::to_string(c.expected) + ")"),
        c.logged);
}

// The result depends on the direction as well as the id: reading 21 gives -30 though the same id
// can be written, and writing 3 or 14 gives -30 though both can be read. Ids 0 and 35 and a null
// pointer give -2 without the log lines, while reading 12, 25 or 34 and writing 22 give the same
// -2 with them.
const ParamCase kParamCases[] = {
    {"ReadZero", false, 0, false, -2, false}, {"Read35", false, 35, false, -2, false},
    {"ReadNull", false, 4, true, -2, false},  {"Read34", false, 34, false, -2, true},
    {"Read12", false, 12, false, -2, true},   {"Read9", false, 9, false, -30, true},
    {"Read18", false, 18, false, -30, true},  {"Read21", false, 21, false, -30, true},
    {"Read25", false, 25, false, -2, true},   {"WriteZero", true, 0, false, -2, false},
    {"WriteNull", true, 4, true, -2, false},  {"Write3", true, 3, false, -30, true},
    {"Write14", true, 14, false, -30, true},  {"Write22", true, 22, false, -2, true},
};

INSTANTIATE_TEST_SUITE_P(Ids, ReaderParamTest, ::testing::ValuesIn(kParamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The call reports a failure yet still writes its output: 7 becomes 0, so a caller cannot take -1
// to mean that its variable was left alone.
TEST_F(ReaderRecordsTest, ReadingParameter11WritesZeroAndGivesMinus1) {
    int value = 7;
    EXPECT_EQ(reader_->ReadDeviceParam(11, &value), -1);
    EXPECT_EQ(value, 0);
}

TEST_F(ReaderRecordsTest, WritingParameter11SendsTheModeOnlyForZeroAndOne) {
    // The value 2 is dropped silently. The result is 0, as for an accepted value, and only the
    // empty 0xFB list tells the two apart.
    const int two = 2;
    EXPECT_EQ(reader_->WriteDeviceParam(11, &two), 0);
    EXPECT_TRUE(commands(0xFB).empty());
    const int one = 1;
    EXPECT_EQ(reader_->WriteDeviceParam(11, &one), 0);
    EXPECT_EQ(commands(0xFB), (std::vector<Bytes>{{0xFB, 0x01}}));
    EXPECT_EQ(sim().firmware().records().tenBitMode, 1);
}

TEST_F(ReaderRecordsTest, WritingParameter21ClearsTheSettingsStatusOnlyForOne) {
    // The records are set as a whole, so the test takes a copy, changes one field and puts it
    // back; the other fields keep their values.
    sim::legacy::SimLegacyRecords records = sim().firmware().records();
    records.settingsValid = 1;
    sim().firmware().setRecords(records);
    const std::uint8_t zero = 0;
    EXPECT_EQ(reader_->WriteDeviceParam(21, &zero), -30);
    EXPECT_TRUE(commands().empty());

    const std::uint8_t one = 1;
    EXPECT_EQ(reader_->WriteDeviceParam(21, &one), 0);

    // Status 0 and sixteen 0xFF bytes in the place of a time make 18 bytes, the same layout as the
    // heads sent around a settings write.
    Bytes cleared{0xED, 0x00};
    cleared.insert(cleared.end(), 16, 0xFF);
    EXPECT_EQ(commands(), (std::vector<Bytes>{cleared}));
    EXPECT_EQ(sim().firmware().records().settingsValid, 0);
}

struct AbilitiesCase {
    const char* name;
    std::array<std::uint8_t, 4> stored;
    // The stored bytes read as a big-endian number with the low twelve bits cleared: 12 34 56 7F
    // is 0x1234567F and gives 0x12345000.
    std::uint32_t expected;
};

void PrintTo(const AbilitiesCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderAbilitiesTest : public ReaderRecordsTest,
                            public ::testing::WithParamInterface<AbilitiesCase> {};

TEST_P(ReaderAbilitiesTest, ErasedReadsAsNoneAndTheLowTwelveBitsAreDropped) {
    const AbilitiesCase& c = GetParam();
    sim::legacy::SimLegacyRecords records = sim().firmware().records();
    records.abilities = c.stored;
    sim().firmware().setRecords(records);
    std::uint32_t abilities = 0xDEADBEEF;

    EXPECT_EQ(reader_->ReadDeviceParam(5, &abilities), 0);
    EXPECT_EQ(abilities, c.expected);
}

// The erased state is recognised on all 32 bits: FF FF FF FF gives 0, but FF FF FF FE just loses
// its low bits and gives 0xFFFFF000. OnlyLowBits reaches 0 the other way, since 0x00000FFF has
// nothing above bit 11.
const AbilitiesCase kAbilitiesCases[] = {
    {"Erased", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
    {"LowBitsSet", {0x12, 0x34, 0x56, 0x7F}, 0x12345000},
    {"LowBitsClear", {0x12, 0x34, 0x50, 0x00}, 0x12345000},
    {"AllButErased", {0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFF000},
    {"OnlyLowBits", {0x00, 0x00, 0x0F, 0xFF}, 0},
};

INSTANTIATE_TEST_SUITE_P(Stored, ReaderAbilitiesTest, ::testing::ValuesIn(kAbilitiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Writing does not drop the low twelve bits as reading does: the 03 04 at the end of the number go
// out unchanged.
TEST_F(ReaderRecordsTest, AbilitiesAreWrittenBigEndianAndLogged) {
    const std::uint32_t abilities = 0x01020304;
    EXPECT_EQ(reader_->WriteDeviceParam(5, &abilities), 0);
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0xD1, 0x01, 0x02, 0x03, 0x04}}));
    EXPECT_TRUE(logged("CReaderDevice::SetDeviceAbilities: buf = D1 01 02 03 04"));
}

TEST_F(ReaderRecordsTest, ADeviceTypeReplyWithStatusThreeStillStoresTheType) {
    sim::legacy::SimLegacyRecords records = sim().firmware().records();
    records.deviceType = 0x0102;
    sim().firmware().setRecords(records);
    sim().firmware().failStatus(0xF7, 3);
    int type = 0;

    // The firmware's status is passed through as the result, but the type in the reply is stored
    // all the same, so a nonzero result does not mean an untouched output.
    EXPECT_EQ(reader_->ReadDeviceParam(4, &type), 3);
    EXPECT_EQ(type, 0x0102);
}

TEST_F(ReaderRecordsTest, TheDeviceTypeIsWrittenHighByteFirstWithAZeroFourthByte) {
    const int type = 0x0A0B;
    EXPECT_EQ(reader_->WriteDeviceParam(4, &type), 0);
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0xF8, 0x0A, 0x0B, 0x00}}));
    EXPECT_EQ(sim().firmware().records().deviceType, 0x0A0B);
}

TEST_F(ReaderRecordsTest, AWrongEchoGivesMinus12AndLeavesTheClearedRecord) {
    sim().firmware().wrongEcho(0xDA);
    std::uint8_t data[16];
    // Filling with 0x77 shows that a failed read replaces the caller's 16 bytes with zeros; the
    // old contents do not survive a -12.
    std::memset(data, 0x77, sizeof data);

    EXPECT_EQ(reader_->ReadDeviceParam(8, data), -12);
    EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0));
}

struct LightsCase {
    const char* name;
    std::uint16_t deviceType;
    std::uint8_t readCode;
    std::uint8_t writeCode;
};

void PrintTo(const LightsCase& c, std::ostream* os) {
    *os << c.name;
}

// Derived from ReaderFixture itself, as the device type has to be in the configuration before the
// reader is opened and ReaderRecordsTest would already have opened one.
class ReaderLightsTest : public ReaderFixture, public ::testing::WithParamInterface<LightsCase> {};

TEST_P(ReaderLightsTest, TheInstalledLightsUseTheCodesOfTheDeviceType) {
    const LightsCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.deviceType = c.deviceType;
    config.records.installedLights = 0x0123;
    ASSERT_EQ(open(config), 0);
    ASSERT_EQ(reader_->Initialize(0, 0, false, true, false), 0);
    sim().firmware().clearLog();

    int lights = 0;
    EXPECT_EQ(reader_->ReadDeviceParam(10, &lights), 0);
    EXPECT_EQ(lights, 0x0123);
    const int written = 0x0456;
    EXPECT_EQ(reader_->WriteDeviceParam(10, &written), 0);

    // The list is exact: no device type query comes with these two commands, so the code is chosen
    // from a type known before the calls. 0x0456 goes out high byte first as 04 56.
    EXPECT_EQ(commands(), (std::vector<Bytes>{{c.readCode}, {c.writeCode, 0x04, 0x56}}));
}

// Type 12 uses the same codes as type 1, so 11 is an exception and not the start of a range.
const LightsCase kLightsCases[] = {
    {"Type1", 1, 0xF5, 0xF6},
    {"Type11", 11, 0xFE, 0xFF},
    {"Type12", 12, 0xF5, 0xF6},
};

INSTANTIATE_TEST_SUITE_P(Types, ReaderLightsTest, ::testing::ValuesIn(kLightsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The write takes five commands. A head with status 0 marks the block as incomplete, three pieces
// carry 32 + 32 + 6 = 70 bytes, and a head with status 1 completes it. A write broken off in
// between therefore leaves a block that later reads refuse.
TEST_F(ReaderRecordsTest, SeventyBytesOfSettingsGoInThreePiecesBetweenTwoHeadsOfOneTime) {
    std::vector<std::uint8_t> data(70);
    // The values 1 to 70 all differ and none is zero, so a piece put at the wrong offset or never
    // written shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    const ri::HighLevelSettingsRequest request{data.data(), 70};

    ASSERT_EQ(reader_->WriteDeviceParam(2, &request), 0);

    const auto sent = commands();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].size(), 18u);
    EXPECT_EQ(sent[0][0], 0xED);
    EXPECT_EQ(sent[0][1], 0);
    EXPECT_EQ(sent[4][0], 0xED);
    EXPECT_EQ(sent[4][1], 1);
    // Skipping the code and the status leaves the sixteen time bytes. They must be equal, so the
    // time may not be taken anew for the closing head.
    EXPECT_EQ(Bytes(sent[0].begin() + 2, sent[0].end()), Bytes(sent[4].begin() + 2, sent[4].end()));
    const std::size_t offsets[] = {0, 32, 64};
    const std::size_t sizes[] = {32, 32, 6};
    for (std::size_t k = 0; k < 3; ++k) {
        const Bytes& piece = sent[1 + k];
        // Four bytes come before the data: 0xF3, the offset's high and low byte, and the size. The
        // last piece is 4 + 6 = 10 bytes long, with the offset bytes 0 and 64.
        ASSERT_EQ(piece.size(), 4 + sizes[k]) << k;
        EXPECT_EQ(piece[0], 0xF3);
        EXPECT_EQ(piece[1] * 256 + piece[2], static_cast<int>(offsets[k]));
        EXPECT_EQ(piece[3], sizes[k]);
    }
    EXPECT_EQ(sim().firmware().settings(0, 70), data);
    EXPECT_EQ(sim().firmware().records().settingsValid, 1);

    // Read back whole: the requested total is kept while the progress is reported.
    std::vector<std::uint8_t> back(70, 0);
    int length = 70;
    EXPECT_EQ(reader().ReadHighLevelSettings(back.data(), &length), 0);
    EXPECT_EQ(length, 70);
    EXPECT_EQ(back, data);
    EXPECT_EQ(commands(0xF2).size(), 3u);
}

TEST_F(ReaderRecordsTest, AFailingPieceStopsTheSettingsAndLeavesThemIncomplete) {
    std::vector<std::uint8_t> data(70, 0x42);
    sim().firmware().failStatus(0xF3, 5);

    EXPECT_EQ(reader().WriteHighLevelSettings(data.data(), 70), 5);
    // These are the opening head and the first piece. The other two pieces and the closing head do
    // not follow, and without that head the status stays 0.
    EXPECT_EQ(commands().size(), 2u);
    EXPECT_EQ(sim().firmware().records().settingsValid, 0);
}

struct SettingsLengthCase {
    const char* name;
    int length;
};

void PrintTo(const SettingsLengthCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderSettingsLengthTest : public ReaderRecordsTest,
                                 public ::testing::WithParamInterface<SettingsLengthCase> {};

TEST_P(ReaderSettingsLengthTest, LengthsOutsideTheSixteenBitOffsetsAreRefused) {
    std::vector<std::uint8_t> data(70000, 0x11);
    const ri::HighLevelSettingsRequest request{data.data(), GetParam().length};
    EXPECT_EQ(reader_->WriteDeviceParam(2, &request), -2);
    ri::HighLevelSettingsRequest readRequest{data.data(), GetParam().length};
    EXPECT_EQ(reader_->ReadDeviceParam(2, &readRequest), -2);
    EXPECT_TRUE(commands().empty());
}

// Offsets travel in two bytes, whose largest value is 65535; 65536 is the next length above it.
const SettingsLengthCase kSettingsLengthCases[] = {
    {"Zero", 0},
    {"MinusOne", -1},
    {"Above65535", 65536},
};

INSTANTIATE_TEST_SUITE_P(Lengths, ReaderSettingsLengthTest,
                         ::testing::ValuesIn(kSettingsLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One 0xEC exchange is enough to refuse: the status is asked first and no 0xF2 piece follows.
// Parameter 3 gives the same -21, so its time means something only after a result of 0.
TEST_F(ReaderRecordsTest, SettingsNotMarkedCompleteAreNotRead) {
    std::uint8_t buffer[40] = {};
    ri::HighLevelSettingsRequest request{buffer, 40};
    EXPECT_EQ(reader_->ReadDeviceParam(2, &request), -21);
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0xEC}}));
    std::uint8_t time[16] = {};
    EXPECT_EQ(reader_->ReadDeviceParam(3, time), -21);
}

TEST_F(ReaderRecordsTest, TheSettingsStatusIsTheTimeOfTheCompleteBlock) {
    std::uint8_t data[10] = {};
    ASSERT_EQ(reader().WriteHighLevelSettings(data, sizeof data), 0);
    // back() is the closing head, the last 0xED sent; without its code and status it leaves the
    // sixteen bytes that parameter 3 must return.
    const Bytes head = commands(0xED).back();
    std::uint8_t time[16] = {};

    EXPECT_EQ(reader_->ReadDeviceParam(3, time), 0);
    EXPECT_EQ(Bytes(time, time + 16), Bytes(head.begin() + 2, head.end()));
}

struct TenBitsCase {
    const char* name;
    bool continuousOutput;
    std::size_t sent;
};

void PrintTo(const TenBitsCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderTenBitsTest : public ReaderRecordsTest,
                          public ::testing::WithParamInterface<TenBitsCase> {};

TEST_P(ReaderTenBitsTest, TheSameModeIsSentOnceOnAContinuousOutputReader) {
    const TenBitsCase& c = GetParam();
    // The kind of output is set before Initialize and the log is cleared after it, so just the two
    // calls below are counted. The cast is unchecked and relies on the reader's chip being a
    // CVideoChip.
    static_cast<ri::CVideoChip*>(reader_->GetVideoChip())->setContinuousOutput(c.continuousOutput);
    ASSERT_EQ(reader_->Initialize(0, 0, false, true, false), 0);
    sim().firmware().clearLog();

    // Both calls return 0 whether or not the second one is sent, so the number of commands is the
    // only sign that it was skipped.
    EXPECT_EQ(reader().Set10Bits(true), 0);
    EXPECT_EQ(reader().Set10Bits(true), 0);

    EXPECT_EQ(commands(0xFB), std::vector<Bytes>(c.sent, Bytes{0xFB, 0x01}));
}

const TenBitsCase kTenBitsCases[] = {
    {"ContinuousOutput", true, 1},
    {"Triggered", false, 2},
};

INSTANTIATE_TEST_SUITE_P(Readers, ReaderTenBitsTest, ::testing::ValuesIn(kTenBitsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Accessors called directly with null records.
struct NullRecordCase {
    const char* name;
    std::function<int(ri::CReaderDevice&)> call;
};

void PrintTo(const NullRecordCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderNullRecordTest : public ReaderRecordsTest,
                             public ::testing::WithParamInterface<NullRecordCase> {};

TEST_P(ReaderNullRecordTest, NullDataGivesMinus2WithoutAnExchange) {
    EXPECT_EQ(GetParam().call(reader()), -2);
    EXPECT_TRUE(commands().empty());
}

// Valid partners for the calls with two arguments, so that the null one is the sole reason for the
// refusal.
GUID gGuid{};
SYSTEMTIME gTime{};

const NullRecordCase kNullRecordCases[] = {
    {"ReadUserData", [](ri::CReaderDevice& r) { return r.ReadUserData(nullptr); }},
    {"WriteUserData", [](ri::CReaderDevice& r) { return r.WriteUserData(nullptr); }},
    {"ReadFkDS", [](ri::CReaderDevice& r) { return r.ReadFkDS(nullptr); }},
    {"WriteFkDS", [](ri::CReaderDevice& r) { return r.WriteFkDS(nullptr); }},
    {"SetGuidNull", [](ri::CReaderDevice& r) { return r.SetGUIDAndTime(nullptr, &gTime); }},
    {"SetTimeNull", [](ri::CReaderDevice& r) { return r.SetGUIDAndTime(&gGuid, nullptr); }},
    {"GetGuidNull", [](ri::CReaderDevice& r) { return r.GetGUIDAndTime(nullptr, &gTime); }},
    {"GetDeviceType", [](ri::CReaderDevice& r) { return r.GetDeviceType(nullptr); }},
    {"GetInstalledLights", [](ri::CReaderDevice& r) { return r.GetInstalledLights(nullptr); }},
    {"WriteSettingsNull",
     [](ri::CReaderDevice& r) { return r.WriteHighLevelSettings(nullptr, 4); }},
    {"ReadSettingsNullLength",
     [](ri::CReaderDevice& r) {
         std::uint8_t b[4];
         return r.ReadHighLevelSettings(b, nullptr);
     }},
    {"SettingsStatusNull",
     [](ri::CReaderDevice& r) { return r.ReadHighLevelSettingsStatus(nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Accessors, ReaderNullRecordTest, ::testing::ValuesIn(kNullRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three writes come before the first read, so a record written over another one would show.
// The value ranges do not overlap either: 0xA0 to 0xBF, 0x00 to 0x0F and 0x40 to 0x4F.
TEST_F(ReaderRecordsTest, IdentityAndSixteenByteRecordsGoRoundTheFirmware) {
    std::uint8_t identity[32];
    for (std::size_t i = 0; i < sizeof identity; ++i)
        identity[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::uint8_t user[16];
    std::uint8_t fkds[16];
    for (std::size_t i = 0; i < 16; ++i) {
        user[i] = static_cast<std::uint8_t>(i);
        fkds[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    ASSERT_EQ(reader_->WriteDeviceParam(1, identity), 0);
    ASSERT_EQ(reader_->WriteDeviceParam(8, user), 0);
    ASSERT_EQ(reader_->WriteDeviceParam(13, fkds), 0);

    std::uint8_t identityBack[32] = {};
    std::uint8_t userBack[16] = {};
    std::uint8_t fkdsBack[16] = {};
    EXPECT_EQ(reader_->ReadDeviceParam(1, identityBack), 0);
    EXPECT_EQ(reader_->ReadDeviceParam(8, userBack), 0);
    EXPECT_EQ(reader_->ReadDeviceParam(13, fkdsBack), 0);
    EXPECT_EQ(Bytes(identityBack, identityBack + 32), Bytes(identity, identity + 32));
    EXPECT_EQ(Bytes(userBack, userBack + 16), Bytes(user, user + 16));
    EXPECT_EQ(Bytes(fkdsBack, fkdsBack + 16), Bytes(fkds, fkds + 16));
    // Starts at 9 so that the 0 below has to be written by the call. Parameter 14 can be read
    // although writing it gives -30.
    int base = 9;
    EXPECT_EQ(reader_->ReadDeviceParam(14, &base), 0);
    EXPECT_EQ(base, 0);
}

}  // namespace
