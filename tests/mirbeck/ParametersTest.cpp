// Registry values: defaults, ranges, write-back and the RF tuning strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "DriverTestSupport.h"
#include "mirbeck/Parameters.h"

namespace {

using mirbeck::test::DriverWithContext;
using mirbeck::test::kServicePath;
namespace registry = platform::kernel::registry;

// Selects which of the driver's read functions a table case calls.
enum class Reader { Detection, CardOptions, DeviceMode };

// One registry state and what a read must make of it: the value the driver ends up with, and the
// value, if any, it must store back in the registry.
struct ReadCase {
    const char* name;
    std::vector<std::pair<const char*, ULONG>> values;  // present in the registry beforehand
    Reader reader;
    // A function rather than a member pointer, because the values sit at different depths of the
    // extension and not all have the same type.
    ULONG (*field)(const DEVICE_EXTENSION&);
    ULONG expected;
    std::optional<std::pair<const char*, ULONG>> writtenBack;
};

ULONG cardAbsentDelay(const DEVICE_EXTENSION& e) {
    return e.RegistryParameters.CardAbsentDelay;
}
ULONG maxDelay(const DEVICE_EXTENSION& e) {
    return e.RegistryParameters.MaxResponseDelayMs;
}
ULONG typeScan(const DEVICE_EXTENSION& e) {
    return e.RegistryParameters.TypeScan;
}
// Derived from the type scan value and kept outside the parameter block: a scan value of 0 gives
// two types per scan, 1 or 2 gives one.
ULONG typesPerScan(const DEVICE_EXTENSION& e) {
    return e.TypesPerScan;
}
// The type a scan starts with, also derived from the type scan value: 2 starts with type 2, while
// 1 and the two-type order start with type 1.
ULONG cardType(const DEVICE_EXTENSION& e) {
    return e.CardType;
}
ULONG powerOffAfter(const DEVICE_EXTENSION& e) {
    return e.RegistryParameters.PowerOffAfter;
}
ULONG presentDelay(const DEVICE_EXTENSION& e) {
    return e.RegistryParameters.CardPresentDelay;
}
ULONG waitCode(const DEVICE_EXTENSION& e) {
    return e.PresenceWaitCode;
}
ULONG afterApdu(const DEVICE_EXTENSION& e) {
    return e.AfterApduDelay;
}
ULONG sert(const DEVICE_EXTENSION& e) {
    return e.Sert;
}
// The value is cut to its low byte before the range check. 0x105 becomes 5, which is out of range
// and turns into the default 1; 0x103 becomes 3 and is kept, with the registry left as it was.
ULONG slowDown(const DEVICE_EXTENSION& e) {
    return e.FailSlowDown;
}
ULONG deviceMode(const DEVICE_EXTENSION& e) {
    return e.DeviceMode;
}

// The cases follow a few rules. A value out of range is replaced by its default, and the default
// is written back: an absent delay of 5 becomes 200, a present delay of 60001 becomes 300. A value
// in range stays and is not written, even at an edge such as 10 or a maximum delay of 0. For a
// missing value it depends on the name: the maximum delay is written back as 16000.
const ReadCase kReadCases[] = {
    {"AbsentDelayBelowRangeTakesDefault",
     {{"R_Detect_Delay_CardAbsent", 5}},
     Reader::Detection,
     cardAbsentDelay,
     200,
     {{"R_Detect_Delay_CardAbsent", 200}}},
    {"AbsentDelayInRangeKept",
     {{"R_Detect_Delay_CardAbsent", 10}},
     Reader::Detection,
     cardAbsentDelay,
     10,
     std::nullopt},
    {"MissingMaxDelayWrittenBack",
     {},
     Reader::Detection,
     maxDelay,
     16000,
     {{"R_Card_MaxDelayResponseMs", 16000}}},
    {"MaxDelayZeroKept",
     {{"R_Card_MaxDelayResponseMs", 0}},
     Reader::Detection,
     maxDelay,
     0,
     std::nullopt},
    {"TypeScanThreeBecomesZero",
     {{"R_Card_TypeScan", 3}},
     Reader::Detection,
     typeScan,
     0,
     {{"R_Card_TypeScan", 0}}},
    {"TypeScanThreeScansBothTypes",
     {{"R_Card_TypeScan", 3}},
     Reader::Detection,
     typesPerScan,
     2,
     {{"R_Card_TypeScan", 0}}},
    {"TypeScanTwoScansOneType",
     {{"R_Card_TypeScan", 2}},
     Reader::Detection,
     typesPerScan,
     1,
     std::nullopt},
    {"TypeScanTwoStartsWithTypeB",
     {{"R_Card_TypeScan", 2}},
     Reader::Detection,
     cardType,
     2,
     std::nullopt},
    {"MissingPowerOffAfterNotWritten", {}, Reader::Detection, powerOffAfter, 1, std::nullopt},
    {"PresentDelayAboveRange",
     {{"R_Detect_Delay_CardPresent", 60001}},
     Reader::Detection,
     presentDelay,
     300,
     {{"R_Detect_Delay_CardPresent", 300}}},
    {"WaitCodeFifteenBecomesZero",
     {{"R_Detect_RNACK_Wait_Time", 15}},
     Reader::Detection,
     waitCode,
     0,
     {{"R_Detect_RNACK_Wait_Time", 0}}},
    {"AfterApduDelayMisspeltNameRead",
     {{"R_Detect_After_APDU_Dalay", 7000}},
     Reader::Detection,
     afterApdu,
     7000,
     std::nullopt},
    {"MissingSertIsZeroNotWritten", {}, Reader::CardOptions, sert, 0, std::nullopt},
    {"SlowDownStoredAsOneByteThenDefaulted",
     {{"R_Card_Fail_SlowDown", 0x105}},
     Reader::CardOptions,
     slowDown,
     1,
     {{"R_Card_Fail_SlowDown", 1}}},
    {"SlowDownLowByteInRangeKept",
     {{"R_Card_Fail_SlowDown", 0x103}},
     Reader::CardOptions,
     slowDown,
     3,
     std::nullopt},
    {"DeviceModeTwoBecomesZero",
     {{"R_Work_DeviceMode", 2}},
     Reader::DeviceMode,
     deviceMode,
     0,
     {{"R_Work_DeviceMode", 0}}},
    {"DeviceModeOneKept",
     {{"R_Work_DeviceMode", 1}},
     Reader::DeviceMode,
     deviceMode,
     1,
     std::nullopt},
};

class ParameterReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParameterReadTest, StoresValueAndWritesBackOnlyByRule) {
    const ReadCase& c = GetParam();
    // A fresh driver for each case. It is built before the values are set, and values set through
    // setDword do not count as writes of the driver.
    DriverWithContext driver;
    for (const auto& [name, value] : c.values)
        registry::setDword(kServicePath, name, value);

    // Only the chosen function runs, so every recorded write comes from it.
    switch (c.reader) {
        case Reader::Detection:
            ReadDetectionParameters(driver.device());
            break;
        case Reader::CardOptions:
            ReadCardOptions(driver.device());
            break;
        case Reader::DeviceMode:
            ReadDeviceMode(driver.device());
            break;
    }

    EXPECT_EQ(c.field(driver.extension()), c.expected);
    // Stays empty when the expected name is never written, and then the comparison below fails. If
    // the name is written more than once, the last value counts.
    std::optional<ULONG> writtenValue;
    std::vector<std::string> writtenNames;
    for (const registry::Write& write : registry::writes()) {
        writtenNames.push_back(write.name);
        if (c.writtenBack && write.name == c.writtenBack->first)
            writtenValue = write.value;
    }
    if (c.writtenBack) {
        EXPECT_EQ(writtenValue, c.writtenBack->second);
    } else {
        // Only the names the case set itself are looked up. The same read may rightly write
        // defaults for other, missing values, so the list as a whole need not be empty.
        for (const auto& [name, value] : c.values)
            EXPECT_EQ(std::count(writtenNames.begin(), writtenNames.end(), name), 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, ParameterReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The slow-down is given a value in range, and the other options are missing. They take their
// defaults in memory, Sert 0 and the other two 1, while the registry gets nothing.
TEST(ParameterTest, SertMissingWritesNothing) {
    DriverWithContext driver;
    registry::setDword(kServicePath, "R_Card_Fail_SlowDown", 2);
    ReadCardOptions(driver.device());
    EXPECT_EQ(driver.extension().Sert, 0u);
    EXPECT_EQ(driver.extension().PowerOffBefore, 1u);
    EXPECT_EQ(driver.extension().DeferredBitRate, 1u);
    EXPECT_TRUE(registry::writes().empty());
    EXPECT_FALSE(registry::dword(kServicePath, "Sert").has_value());
}

TEST(ParameterTest, NullRegistryPathGivesInvalidAddressAndDefaults) {
    DriverWithContext driver(/*withRegistryPath=*/false);
    // Starts at a value other than the default, so the 200 below must have been stored by the
    // failing call.
    ULONG field = 0;
    // The status reports the failure, yet the field is still filled. A caller may ignore the
    // status and go on with the default.
    EXPECT_EQ(ReadULongParameter(driver.device(), "R_Detect_Delay_CardAbsent", &field, 200),
              STATUS_INVALID_ADDRESS);
    EXPECT_EQ(field, 200u);

    EXPECT_EQ(ReadDeviceMode(driver.device()), STATUS_INVALID_ADDRESS);
    ReadDetectionParameters(driver.device());
    ReadCardOptions(driver.device());
    // The snapshot is returned by value, so the checks below work on a copy taken after both
    // reads.
    const PARAMETER_BLOCK block = SnapshotRegistryParameters(driver.device());
    EXPECT_EQ(block.Size, 44u);
    EXPECT_EQ(block.CardAbsentDelay, 200u);
    EXPECT_EQ(block.MaxResponseDelayMs, 16000u);
    EXPECT_EQ(block.MaxSpeed, 2u);
    EXPECT_EQ(block.CardPresentDelay, 300u);
    EXPECT_EQ(driver.extension().FirstPresenceDelay, 1000u);
    EXPECT_EQ(driver.extension().RepeatPresenceDelay, 100u);
    EXPECT_EQ(driver.extension().AfterApduDelay, 5000u);
    EXPECT_EQ(driver.extension().FailSlowDown, 1);
    // Without a registry path there is nowhere to store the defaults, so not even those normally
    // written back are recorded.
    EXPECT_TRUE(registry::writes().empty());
}

TEST(ParameterTest, FailedDeviceModeReadReturnsStatusAndStoresDefault) {
    DriverWithContext driver;
    // The stored value differs from the default, so the 0 expected below can only come from the
    // failure path.
    registry::setDword(kServicePath, "R_Work_DeviceMode", 1);
    registry::failQuery("R_Work_DeviceMode");
    EXPECT_EQ(ReadDeviceMode(driver.device()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver.extension().DeviceMode, 0u);
}

TEST(ParameterTest, FailedWriteBackIsIgnored) {
    DriverWithContext driver;
    // 9 is out of range, which makes the read replace it with 2 and try to write that back.
    registry::setDword(kServicePath, "R_Card_MaxSpeed", 9);
    registry::failAssign(true);
    ReadDetectionParameters(driver.device());
    EXPECT_EQ(SnapshotRegistryParameters(driver.device()).MaxSpeed, 2u);
    // The driver works with 2 while the registry still holds 9, so the next read would meet the
    // same bad value again.
    EXPECT_EQ(registry::dword(kServicePath, "R_Card_MaxSpeed"), 9u);
}

TEST(ParameterTest, DetectionReadSignalsParametersChanged) {
    DriverWithContext driver;
    ReadDetectionParameters(driver.device());
    // KeReadStateEvent returns nonzero for a signalled event; code waiting on it learns that the
    // parameters were read anew.
    EXPECT_NE(KeReadStateEvent(&driver.extension().ParametersChangedEvent), 0);
}

TEST(ParameterTest, ReadStringKeepsDefaultWhenMissingAndCutsLongText) {
    DriverWithContext driver;
    char buffer[kVendorTextSize];
    // The status says the value is missing, but the buffer already holds the default text, so it
    // can be used either way.
    EXPECT_EQ(ReadStringFromReg(driver.device(), "VendorName", buffer, sizeof(buffer), "Z20"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STREQ(buffer, "Z20");

    // 36 characters, more than the buffer holds. The text is cut to 31 plus a terminator, and the
    // call still reports success.
    registry::setString(kServicePath, "VendorIfdType", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    EXPECT_EQ(
        ReadStringFromReg(driver.device(), "VendorIfdType", buffer, sizeof(buffer), "RFID Reader"),
        STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    EXPECT_EQ(platform::kernel::wdf::liveObjects(), 1u);  // only the driver object is left
}

TEST(ParameterTest, TypeScanWriteSetsTheWholeOrder) {
    DriverWithContext driver;
    // Both fields start at the opposite of what is expected, so the write has to change each of
    // them.
    driver.extension().TypesPerScan = 1;
    driver.extension().CardType = 2;
    EXPECT_EQ(WriteTypeScan(driver.device(), 3), STATUS_SUCCESS);
    EXPECT_EQ(driver.extension().TypesPerScan, 2u);
    EXPECT_EQ(driver.extension().CardType, 1);
    // The value is stored as given, without a range check. A later detection read would turn this
    // 3 into 0, which also means both types per scan.
    EXPECT_EQ(registry::dword(kServicePath, "R_Card_TypeScan"), 3u);
}

// Most values differ from the defaults seen elsewhere in these tests, so a default written in
// place of the block's own value would show.
TEST(ParameterTest, WriteParameterBlockWritesEightValuesWithoutTuning) {
    DriverWithContext driver;
    DEVICE_EXTENSION& e = driver.extension();
    e.RegistryParameters.CardAbsentDelay = 250;
    e.RegistryParameters.MaxResponseDelayMs = 9000;
    e.RegistryParameters.DebugLevel = 3;
    e.RegistryParameters.MaxSpeed = 1;
    e.RegistryParameters.TypeScan = 1;
    e.RegistryParameters.PowerOffAfter = 0;
    e.RegistryParameters.CardPresentDelay = 400;
    e.RegistryParameters.SupportMifare = 1;
    // Set to something other than zero, although no write of it is expected.
    e.RegistryParameters.RfTuning[0] = 0x55;

    EXPECT_EQ(WriteParameterBlock(driver.device()), STATUS_SUCCESS);

    const std::vector<std::pair<std::string, ULONG>> expected = {
        {"R_Detect_Delay_CardAbsent", 250},
        {"R_Card_MaxDelayResponseMs", 9000},
        {"DebugLevel", 3},
        {"R_Card_MaxSpeed", 1},
        {"R_Card_TypeScan", 1},
        {"R_Detect_PowerOffAfter", 0},
        {"R_Detect_Delay_CardPresent", 400},
        {"R_Work_SupportMifare", 1},
    };
    std::vector<std::pair<std::string, ULONG>> written;
    for (const registry::Write& write : registry::writes())
        written.emplace_back(write.name, write.value);
    // Comparing whole lists checks names, values, their order and their number, so an additional
    // write for the tuning bytes would fail.
    EXPECT_EQ(written, expected);
    // Writing the block also recomputes the scan order from its type scan value: 1 means one type
    // per scan, starting with type 1.
    EXPECT_EQ(e.TypesPerScan, 1u);
    EXPECT_EQ(e.CardType, 1);
}

// The strings present in the registry, the version to look up, and the eight bytes the read must
// leave in the block.
struct TuningCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> strings;
    UCHAR major;
    UCHAR minor;
    std::array<UCHAR, 8> expected;  // block order t0..t7
};

// A usable text has at least 23 characters: eight two-digit numbers and seven separators. The
// value name holds major and minor as two decimal digits each, and the search goes down from the
// given minor, so for 5.13 the text of 05.12 wins over 05.10. Numbers 3 and 4 trade places with 5
// and 6 in the block. A lower-case digit is not read and keeps the last digit of the same
// position: after "12", "a4" gives 0x14, "5b" gives 0x54 and "cd" gives 0x54 again.
const TuningCase kTuningCases[] = {
    {"BlockOrderOfTheEightNumbers",
     {{"R_K_05.13", "01 02 03 04 05 06 07 08"}},
     5,
     13,
     {0x01, 0x02, 0x05, 0x06, 0x03, 0x04, 0x07, 0x08}},
    {"FallsBackToTheNearestOlderMinor",
     {{"R_K_05.10", "11 11 11 11 11 11 11 11"}, {"R_K_05.12", "A0 B1 C2 D3 E4 F5 06 17"}},
     5,
     13,
     {0xA0, 0xB1, 0xE4, 0xF5, 0xC2, 0xD3, 0x06, 0x17}},
    {"TwentyTwoCharactersGiveZeros",
     {{"R_K_05.13", "01 02 03 04 05 06 07 0"}},
     5,
     13,
     {0, 0, 0, 0, 0, 0, 0, 0}},
    {"NoValueGivesZeros", {}, 10, 15, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"LowerCaseKeepsThePreviousDigit",
     {{"R_K_10.15", "12 a4 5b cd 9F ff 0E e0"}},
     10,
     15,
     {0x12, 0x14, 0x9F, 0x9F, 0x54, 0x54, 0x0E, 0x00}},
    {"AnySeparatorAndLongerText",
     {{"R_K_05.00", "01-02-03-04-05-06-07-08-trailing"}},
     5,
     3,
     {0x01, 0x02, 0x05, 0x06, 0x03, 0x04, 0x07, 0x08}},
};

class RfTuningTest : public ::testing::TestWithParam<TuningCase> {};

TEST_P(RfTuningTest, StoresTuningBytes) {
    const TuningCase& c = GetParam();
    DriverWithContext driver;
    for (const auto& [name, text] : c.strings)
        registry::setString(kServicePath, name, text);
    // The filler makes the all-zero cases meaningful: the read must overwrite old tuning bytes
    // even when it finds no usable text.
    std::fill(std::begin(driver.extension().RegistryParameters.RfTuning),
              std::end(driver.extension().RegistryParameters.RfTuning), 0x77);

    ReadRfTuning(driver.device(), c.major, c.minor);

    const PARAMETER_BLOCK block = SnapshotRegistryParameters(driver.device());
    EXPECT_EQ(std::vector<UCHAR>(std::begin(block.RfTuning), std::end(block.RfTuning)),
              std::vector<UCHAR>(c.expected.begin(), c.expected.end()));
    // The event is signalled in every case, including those where no text was found and zeros were
    // stored.
    EXPECT_NE(KeReadStateEvent(&driver.extension().ParametersChangedEvent), 0);
}

INSTANTIATE_TEST_SUITE_P(Registry, RfTuningTest, ::testing::ValuesIn(kTuningCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
