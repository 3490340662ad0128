// The records that cross the reader contracts: their byte layouts and the calibration record's
// conversion to and from the drivers' entry.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "ci/CalibrationRecord.h"
#include "ci/IDisplay.h"
#include "ci/IFirmware.h"
#include "ci/ILight.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "ci/ISensor.h"
#include "ci/ITemperatureSensor.h"
#include "ci/IVideoChip.h"
#include "ci/TimeStamp.h"

namespace {

// Components live inside the reader object and go with it; nobody deletes one through its
// contract.
template <typename Contract>
constexpr bool kOwnedByConcreteType =
    std::is_abstract_v<Contract> && !std::is_destructible_v<Contract>;
// The destructibility trait asks from outside the class, so a contract whose destructor is
// protected counts as not destructible. Giving one of these contracts a public destructor stops
// the build here.
static_assert(kOwnedByConcreteType<IReaderDevice> && kOwnedByConcreteType<IFirmware> &&
              kOwnedByConcreteType<IPort> && kOwnedByConcreteType<ILight> &&
              kOwnedByConcreteType<ITemperatureSensor> && kOwnedByConcreteType<IDisplay> &&
              kOwnedByConcreteType<IVideoChip> && kOwnedByConcreteType<ISensor>);

// The sizes and offsets are compile-time values, but they are compared at run time so that a
// mismatch reports the name of the field and both numbers.
struct LayoutCase {
    const char* name;
    std::size_t actual;
    std::size_t expected;
};

class RecordLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecordLayoutTest, MatchesTheFixedLayout) {
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

// The stored record has two one-byte modes at 0 and 1, then seven 16-bit values from offset 2 to
// offset 14, which makes 16 bytes with no gap. Moving or widening a field shifts those after it
// and breaks the match with stored data.
const LayoutCase kLayoutCases[] = {
    {"CalibrationRecordSize", sizeof(CalibrationRecord), 16},
    {"CalibrationRecordExposure", offsetof(CalibrationRecord, exposure), 2},
    {"CalibrationRecordGainIndex", offsetof(CalibrationRecord, gainIndex), 4},
    {"CalibrationRecordBlue", offsetof(CalibrationRecord, blue), 6},
    {"CalibrationRecordRed", offsetof(CalibrationRecord, red), 8},
    {"CalibrationRecordGreenBlue", offsetof(CalibrationRecord, greenBlue), 10},
    {"CalibrationRecordGreenRed", offsetof(CalibrationRecord, greenRed), 12},
    {"CalibrationRecordCameraGroup", offsetof(CalibrationRecord, cameraGroup), 14},
    {"CalibrationEntryExposure", offsetof(CalibrationEntry, exposure), 18},
    {"CalibrationEntryCameraGroup", offsetof(CalibrationEntry, cameraGroup), 20},
    {"FrameInfoSize", sizeof(FrameInfo), 12},
    {"VideoChipInitParamsNewFirmware", offsetof(VideoChipInitParams, newFirmware), 10},
    {"LightInitParamsSwitchOnAtStart", offsetof(LightInitParams, switchOnAtStart), 10},
    {"DiodeColorParamsMode", offsetof(DiodeColorParams, mode), 5},
    {"PortInitParamsSize", sizeof(PortInitParams), 8},
    {"TimeStampSize", sizeof(TimeStamp), 16},
    {"TimeStampValue", offsetof(TimeStamp, value), 8},
    {"FocusEntrySize", sizeof(FocusEntry), 4},
};

// The case name becomes the end of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Contracts, RecordLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored record as the memory holds it: mode 7, light 18, then big-endian values.
constexpr std::array<std::uint8_t, 16> kStoredRecord = {
    0x07, 0x12, 0x01, 0x2C, 0x00, 0x15, 0x01, 0x40, 0x01, 0x08, 0x00, 0xF0, 0x00, 0xFA, 0x00, 0x02};

// Each 16-bit value is read high byte first: the exposure bytes 01 2C give 0x012C, which is 300,
// and the blue bytes 01 40 give 0x140.
TEST(CalibrationRecordTest, StoredRecordGivesEveryEntryField) {
    CalibrationRecord record{};
    std::memcpy(&record, kStoredRecord.data(), kStoredRecord.size());
    const CalibrationEntry entry = ci::toCalibrationEntry(record);
    EXPECT_EQ(entry.videoMode, 7);
    EXPECT_EQ(entry.lightMode, 18);
    EXPECT_EQ(entry.exposure, 300);
    EXPECT_EQ(entry.gainIndex, 0x15);
    EXPECT_EQ(entry.blue, 0x140);
    EXPECT_EQ(entry.red, 0x108);
    EXPECT_EQ(entry.greenBlue, 0xF0);
    EXPECT_EQ(entry.greenRed, 0xFA);
    EXPECT_EQ(entry.cameraGroup, 2);
}

TEST(CalibrationRecordTest, EntryIsStoredBigEndianWithModesCutToAByte) {
    CalibrationEntry entry{};
    // 0x107 needs nine bits and the record keeps eight, so 0x107 & 0xFF leaves the 7 that
    // kStoredRecord starts with.
    entry.videoMode = 0x107;  // only the low byte is stored
    entry.lightMode = 18;
    entry.exposure = 300;
    entry.gainIndex = 0x15;
    entry.blue = 0x140;
    entry.red = 0x108;
    entry.greenBlue = 0xF0;
    entry.greenRed = 0xFA;
    entry.cameraGroup = 2;
    const CalibrationRecord record = ci::toCalibrationRecord(entry);
    std::array<std::uint8_t, 16> bytes{};
    // Compared as raw bytes, because comparing the fields would not show in which order their
    // bytes are stored.
    std::memcpy(bytes.data(), &record, bytes.size());
    EXPECT_EQ(bytes, kStoredRecord);
}

}  // namespace
