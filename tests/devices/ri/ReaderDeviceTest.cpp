// The older reader object: initialisation, the choice of light and presence sensor, the
// synchronisation command and what it does before it goes.
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "LegacyReaderFixture.h"
#include "legacy/SimLegacyLights.h"

namespace {

using namespace legacytest;

// The tests write "UseVideoSensor" under this key in the simulated registry, which the fixture
// resets before and after each test.
constexpr const wchar_t* kReaderKey = L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader";

class ReaderDeviceTest : public ReaderFixture {};

// Open reports the old driver as -15 but leaves a usable object behind. Initialize then checks the
// version itself and returns -14 before anything reaches the firmware. The same numbers mean
// different things in the two calls: from Initialize, -15 is old firmware.
TEST_F(ReaderDeviceTest, AnOldDriverFailsBeforeAnyCommand) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.driver = {9, 5, 0};
    ASSERT_EQ(open(config), -15);

    EXPECT_EQ(reader_->Initialize(0, 0, false, true, false), -14);

    EXPECT_TRUE(commands().empty());
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::Initialize: Driver version = 9.5"));
    EXPECT_TRUE(contains(lines, "CReaderDevice::Initialize: ERROR - Driver version is old"));
    EXPECT_FALSE(contains(lines, "CReaderDevice::Initialize: END"));
}

TEST_F(ReaderDeviceTest, BridgeFirmwareBelow0800FailsAfterLoggingItsVersion) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    // The high byte is the major and the low byte the minor version, so 0x07FF is logged as 7.255,
    // one step below the accepted 0x0800.
    config.records.firmwareVersion = 0x07FF;
    ASSERT_EQ(open(config), 0);

    EXPECT_EQ(reader_->Initialize(0, 0, false, true, false), -15);

    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CReaderDevice::Initialize: Driver version = 10.2"));
    EXPECT_TRUE(contains(lines, "CReaderDevice::Initialize: Firmware version = 7.255"));
    EXPECT_TRUE(contains(lines, "CReaderDevice::Initialize: ERROR - Firmware is old"));
    // The version query is the one command sent; the identity reads that normally follow it do not
    // happen.
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0xEE}}));
    EXPECT_EQ(reader_->GetLight(false), nullptr);
    EXPECT_EQ(reader_->GetSensor(false), nullptr);
}

TEST_F(ReaderDeviceTest, AnUnreadableFirmwareVersionGivesMinus14) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    // The reply to the version query now carries the wrong command echo. Initialize reports this
    // with the same -14 as an old driver, so the code alone does not tell the two apart.
    sim().firmware().wrongEcho(0xEE);
    EXPECT_EQ(reader_->Initialize(0, 0, false, true, false), -14);
}

TEST_F(ReaderDeviceTest, AFailedTypeReadFallsToThePlainLightAndSensor) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.deviceType = 2;  // would choose the target-window sensor
    ASSERT_EQ(open(config), 0);
    // Unlike the firmware version, the device type is not essential: its failed read is logged,
    // the type becomes 0 and Initialize still returns 0.
    sim().firmware().wrongEcho(0xF7);

    ASSERT_EQ(reader_->Initialize(0, 0, false, true, false), 0);

    EXPECT_TRUE(logged("CReaderDevice::Initialize: ERROR - Could not get Device Type"));
    EXPECT_EQ(reader().deviceType(), 0);
    ILight* light = reader_->GetLight(true);
    ISensor* sensor = reader_->GetSensor(true);
    EXPECT_EQ(typeid(*light), typeid(ri::CLight));
    EXPECT_EQ(typeid(*sensor), typeid(ri::CSensor));
}

enum class LightKind { Plain, Z11, Z14 };
enum class SensorKind { Plain, Z11, Z14, Z16, Z17, FullVideo };

// Plain is handled by the default branch, so a new enumerator without its own case would silently
// be expected as CLight.
const std::type_info& typeOf(LightKind k) {
    switch (k) {
        case LightKind::Z11:
            return typeid(ri::CLightZ11);
        case LightKind::Z14:
            return typeid(ri::CLightZ14);
        default:
            return typeid(ri::CLight);
    }
}

// As with the lights, Plain shares the default branch; a new sensor kind needs its own case here.
const std::type_info& typeOf(SensorKind k) {
    switch (k) {
        case SensorKind::Z11:
            return typeid(ri::CSensorZ11);
        case SensorKind::Z14:
            return typeid(ri::CSensorZ14);
        case SensorKind::Z16:
            return typeid(ri::CSensorZ16);
        case SensorKind::Z17:
            return typeid(ri::CSensorZ17);
        case SensorKind::FullVideo:
            return typeid(ri::CSensorFullVideo);
        default:
            return typeid(ri::CSensor);
    }
}

// One combination of reader identity and video settings, with the classes Initialize must choose
// for it. The video sensor can be asked for in two ways, by the registry value or by the argument.
struct ChoiceCase {
    const char* name;
    std::uint16_t deviceType;
    std::uint16_t chipId;
    int useVideoSensor;  // -1: no registry value
    bool bVideoSensor;
    LightKind light;
    SensorKind sensor;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderChoiceTest : public ReaderFixture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ReaderChoiceTest, LightAndSensorFollowTypeChipAndVideoSetting) {
    const ChoiceCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.deviceType = c.deviceType;
    config.records.chipId = c.chipId;
    // A negative value leaves the registry entry absent, which is a different case from a stored
    // 0. The value has to be in place before Initialize runs.
    if (c.useVideoSensor >= 0)
        platform::registry::setDword(HKEY_LOCAL_MACHINE, kReaderKey, L"UseVideoSensor",
                                     static_cast<DWORD>(c.useVideoSensor));
    ASSERT_EQ(open(config), 0);

    // Both the light and the sensor flag are 0, so the objects are chosen and created but not
    // initialised.
    ASSERT_EQ(reader_->Initialize(0, 0, c.bVideoSensor, true, false), 0);

    EXPECT_EQ(reader().chipId(), c.chipId);
    ASSERT_NE(reader_->GetLight(true), nullptr);
    ASSERT_NE(reader_->GetSensor(true), nullptr);
    ILight* light = reader_->GetLight(true);
    ISensor* sensor = reader_->GetSensor(true);
    // typeid on the dereferenced pointer gives the dynamic type, so the match is exact: a class
    // derived from the expected one would fail.
    EXPECT_EQ(typeid(*light), typeOf(c.light));
    EXPECT_EQ(typeid(*sensor), typeOf(c.sensor));
    // With false the accessors hand out only an initialised object, hence null here, although true
    // returned one above.
    EXPECT_EQ(reader_->GetLight(false), nullptr);
    EXPECT_EQ(reader_->GetSensor(false), nullptr);
}

// Type 5 takes the Z11 light, and chip 0x1621 gives it the full-video sensor without being asked.
// Type 12 takes the Z14 pair whatever the chip and settings. Type 2 with chip 0x1621 uses Z17
// unless the registry or the argument asks for video; with the other chip it uses Z16 even when
// both ask. Types 1 and 11 get full video when chip 0x1621 and a request come together. Type 7
// stays plain despite both.
const ChoiceCase kChoiceCases[] = {
    {"Type5Mt9t001", 5, 0x1621, -1, false, LightKind::Z11, SensorKind::FullVideo},
    {"Type5OtherChip", 5, 0x2B01, 1, true, LightKind::Z11, SensorKind::Z11},
    {"Type12", 12, 0x1621, 1, true, LightKind::Z14, SensorKind::Z14},
    {"Type2Mt9t001", 2, 0x1621, -1, false, LightKind::Plain, SensorKind::Z17},
    {"Type2Mt9t001RegistryZero", 2, 0x1621, 0, false, LightKind::Plain, SensorKind::Z17},
    {"Type2Mt9t001Registry", 2, 0x1621, 1, false, LightKind::Plain, SensorKind::FullVideo},
    {"Type2Mt9t001Argument", 2, 0x1621, -1, true, LightKind::Plain, SensorKind::FullVideo},
    {"Type2OtherChip", 2, 0x2B01, 1, true, LightKind::Plain, SensorKind::Z16},
    {"Type1Mt9t001Video", 1, 0x1621, 1, false, LightKind::Plain, SensorKind::FullVideo},
    {"Type1Mt9t001", 1, 0x1621, -1, false, LightKind::Plain, SensorKind::Plain},
    {"Type11Mt9t001Argument", 11, 0x1621, -1, true, LightKind::Plain, SensorKind::FullVideo},
    {"Type16OtherChip", 16, 0x2B01, 1, true, LightKind::Plain, SensorKind::Plain},
    {"Type7", 7, 0x1621, 1, true, LightKind::Plain, SensorKind::Plain},
};

INSTANTIATE_TEST_SUITE_P(Readers, ReaderChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What Initialize sends beyond the identity reads, by its light and enumerate flags.
struct InitCase {
    const char* name;
    int bLight;
    bool onlyEnumerate;
    std::uint16_t lightsVersion;
    int versionsAsked;  // by the light's Initialize and by the reader
    bool sensingStarted;
    bool modeWritten;
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderInitTest : public ReaderFixture, public ::testing::WithParamInterface<InitCase> {};

// A type-1 MT9T001 reader with "UseVideoSensor" 1.
TEST_P(ReaderInitTest, OnlyAnInitialisedLightIsAskedForItsVersion) {
    // The settings common to these cases choose the full-video sensor, so the differences in
    // commands come from the flags and the lights version.
    const InitCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.deviceType = 1;
    config.records.chipId = 0x1621;
    config.records.lightsVersion = c.lightsVersion;
    platform::registry::setDword(HKEY_LOCAL_MACHINE, kReaderKey, L"UseVideoSensor", 1);
    ASSERT_EQ(open(config), 0);

    ASSERT_EQ(reader_->Initialize(c.bLight, 0, false, c.onlyEnumerate, false), 0);

    // With an initialised light the version is asked for twice, once by the light and once by the
    // reader; without one it is not asked for at all.
    EXPECT_EQ(commands(0xEF).size(), static_cast<std::size_t>(c.versionsAsked));
    // An initialised light starts dark.
    std::vector<Bytes> sensing;
    if (c.bLight != 0)
        sensing.push_back({0xE9, 0x00, 0x00});
    // Order matters in this comparison: the light is first set dark with E9 00 00, and only then
    // may E9 40 00 start sensing.
    if (c.sensingStarted)
        sensing.push_back({0xE9, 0x40, 0x00});
    const std::vector<Bytes> mode =
        c.modeWritten ? std::vector<Bytes>{{0xFB, 0x00}} : std::vector<Bytes>{};
    EXPECT_EQ(commands(0xE9), sensing);
    EXPECT_EQ(commands(0xFB), mode);
    EXPECT_TRUE(commands(0xF2).empty());
    EXPECT_EQ(reader_->GetLight(false) != nullptr, c.bLight != 0);
    EXPECT_TRUE(logged("CReaderDevice::Initialize: END(0)"));
}

// Sensing starts at lights version 0x250C but not at 0x250B, one below. "NoLight" has the higher
// 0x2510 and still does not start it, because an uninitialised light is never asked for its
// version. The mode write FB 00 follows the enumerate flag instead: it is sent when the flag is
// false, with or without a light.
const InitCase kInitCases[] = {
    {"EnumerateOnly", 0, true, 0x2510, 0, false, false},
    {"NoLight", 0, false, 0x2510, 0, false, true},
    {"LightNewController", 1, true, 0x250C, 2, true, false},
    {"LightOldController", 1, false, 0x250B, 2, false, true},
};

INSTANTIATE_TEST_SUITE_P(Flags, ReaderInitTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderDeviceTest, EnumerationRunsTheIdentityReadsInOrder) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);

    ASSERT_EQ(reader_->Initialize(0, 0, false, true, true), 0);

    // Comparing the whole list fixes both order and number: firmware version (EE) first, the type
    // read (F7) between two D0 reads, F0 last. An added, dropped or reordered read fails here.
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0xEE}, {0xD0}, {0xF7}, {0xD0}, {0xF0}}));
    bool plain = false;
    reader_->GetPassportEventFlag(&plain);
    EXPECT_TRUE(plain);
    int isCamera = -1;
    EXPECT_EQ(reader_->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 0);
    EXPECT_EQ(reader_->UnInitialize(), 0);
}

// A status from the firmware, here 7, is passed through unchanged, while a reply with the wrong
// echo becomes -12.
TEST_F(ReaderDeviceTest, SynchronizedReturnsTheFirmwaresStatusUnlessOutputIsContinuous) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    ASSERT_EQ(reader_->Initialize(0, 0, false, false, false), 0);
    sim().firmware().failStatus(0xF4, 7);
    EXPECT_EQ(reader_->Synchronized(), 7);
    EXPECT_TRUE(logged("CReaderDevice::Synchronized: START"));
    sim().firmware().wrongEcho(0xF4);
    EXPECT_EQ(reader_->Synchronized(), -12);

    // The cast to the concrete class is unchecked and relies on the reader's video chip being a
    // ri::CVideoChip. With continuous output on, Synchronized returns 0 without sending a command.
    static_cast<ri::CVideoChip*>(reader_->GetVideoChip())->setContinuousOutput(true);
    // The two earlier calls left their commands in the log; without clearing it the check for an
    // empty list would fail.
    sim().firmware().clearLog();
    EXPECT_EQ(reader_->Synchronized(), 0);
    EXPECT_TRUE(commands().empty());
}

TEST_F(ReaderDeviceTest, TheReaderSwitchesItsInitialisedLightOffBeforeItGoes) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    // It must exist before Initialize, which calibrates the sensor here because the second
    // argument is 1. As a local it is gone before TearDown removes the simulated reader it refers
    // to.
    sim::legacy::SimLegacyLights controller(sim());  // answers the sensor's calibration
    ASSERT_EQ(reader_->Initialize(1, 1, false, true, false), 0);
    sim().firmware().clearLog();

    // Dropping the fixture's reference destroys the reader while the simulator is still plugged in
    // to record what it sends. The reset in TearDown then finds an empty pointer and does nothing.
    reader_.reset();

    EXPECT_EQ(commands(), (std::vector<Bytes>{{0xE9, 0x00, 0x00}}));
}

// The counterpart of the test above: a light object is chosen here too, but with the light flag 0
// it was never initialised, so the destructor has nothing to switch off.
TEST_F(ReaderDeviceTest, AReaderWhoseLightsWereNeverInitialisedSendsNothingAsItGoes) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    ASSERT_EQ(reader_->Initialize(0, 0, false, true, false), 0);
    sim().firmware().clearLog();

    reader_.reset();

    EXPECT_TRUE(commands().empty());
}

// Initialize is not called: the member objects are available as soon as the reader has been
// created and opened. Memory and display are null, so callers have to check those two before use.
TEST_F(ReaderDeviceTest, AccessorsHandOutTheMembersAndNoMemoryOrDisplay) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    EXPECT_NE(reader_->GetUsbDevice(), nullptr);
    EXPECT_NE(reader_->GetFirmware(), nullptr);
    EXPECT_NE(reader_->GetPort(), nullptr);
    EXPECT_NE(reader_->GetI2C(), nullptr);
    EXPECT_NE(reader_->GetVideoChip(), nullptr);
    EXPECT_EQ(reader_->GetMemory(), nullptr);
    EXPECT_EQ(reader_->GetDisplay(), nullptr);
    EXPECT_EQ(reader_->CalibrateReaderFocus(false, 0, nullptr), -1);
    EXPECT_EQ(reader_->SetLog(1), 0);
    EXPECT_TRUE(logged("CReaderDevice::SetLog: START, 1"));
}

}  // namespace
