// The camera reader object against a simulated reader: accessors before any start, the
// enumerate-only start, the component choice, restarts and destruction, the parameter gateway
// and the device-memory records.
#include "ci/CCamReaderDevice.h"

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimDisplayController.h"
#include "camreader/SimEeprom.h"
#include "camreader/SimHidI2CBridge.h"
#include "camreader/SimIoExpander.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimMemoryRecords.h"
#include "camreader/SimOv5640.h"
#include "camreader/SimLightController.h"
#include "camreader/SimReaderMemory.h"
#include "camreader/SimAp1302.h"
#include "camreader/SimReaderSeed.h"
#include "camreader/SimSensorBase.h"
#include "camreader/SimSpiFlash.h"
#include "camreader/SimTemperatureSensor.h"
#include "logging/Logger.h"
#include "modularity/ModuleOrchestrator.h"
#include "vidrasense/Vidrasense.h"

namespace citest {
namespace {

using namespace sim::camreader;

// Says what the simulated reader holds before the reader object is opened on it. Tests fill it as
// {type, abilities, sensor}. A value left at its default writes nothing, so abilities 0 leaves
// that record erased rather than storing a zero.
struct ReaderSetup {
    int deviceType = -1;  // -1: record 1 left erased
    std::uint32_t abilities = 0;
    std::optional<SimSensorKind> sensor;
};

// A simulated FX3 reader with its flash seeded, and the reader object opened on it.
class ReaderTest : public ComponentFixture {
protected:
    // Assembles the reader in the order it would exist: buses, stored records and sensor first,
    // then the plug-in, then the open transport. It does not call Initialize, so each test picks
    // the arguments and can still add devices or faults before the start.
    void build(const ReaderSetup& setup) {
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        // Product and firmware are copied here, so a test that wants others must change the
        // members before calling build.
        config.productId = productId_;
        config.firmwareVersion = firmwareVersion_;
        sim_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(sim_->bridge(), bus_);
        simAttachSpiFlash(sim_->bridge(), flash_);
        controller_.attachTo(bus_);
        if (setup.deviceType >= 0)
            seed_.deviceType(static_cast<std::uint16_t>(setup.deviceType));
        if (setup.abilities != 0)
            seed_.abilities(setup.abilities);
        // Stops on a record that could not be stored; otherwise a test would run against an erased
        // record and fail for a misleading reason.
        ASSERT_TRUE(seed_.ok());
        if (setup.sensor)
            sensorModel_ = simAttachSensor(bus_, *setup.sensor);
        sim_->plug();
        device_ = std::make_shared<ci::CCamReaderDevice>();
        // Opens only the transport. Lights, sensor, memory and display are still unchosen after
        // this.
        ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
        // Drops the traffic and the log lines of the set-up, so that a test sees only what it
        // causes itself.
        sim_->bridge().clearLog();
        logLines();
    }
    // The next `times` reads starting at this flash page fail; everything else reaches the flash.
    void failFlashReads(std::uint16_t page, int times) {
        // Shared because the handler outlives this function, and atomic because the requests may
        // come from another thread.
        auto left = std::make_shared<std::atomic<int>>(times);
        sim_->bridge().onRequest(SimSpiFlash::kPageRequest,
                                 [this, page, left](const SimVendorRequest& r) {
                                     // The page is tested before the counter, so other requests do
                                     // not use up a failure. fetch_sub gives the value before the
                                     // subtraction: with times 1 the first matching read sees 1
                                     // and fails, the next sees 0 and passes.
                                     if (r.direction == 0 && r.wIndex == page &&
                                         left->fetch_sub(1) > 0)
                                         return SimVendorReply::failure(ERROR_GEN_FAILURE);
                                     // This handler takes the place of the flash's own, so
                                     // whatever is not failed must be passed on by hand.
                                     return flash_.handle(r);
                                 });
    }
    void TearDown() override {
        // The reader goes first because its destructor may still stop parts over the simulated
        // bridge and bus.
        device_.reset();
        sim_.reset();
        // The registry switches set by a test would otherwise reach the next one.
        platform::registry::reset();
        ComponentFixture::TearDown();
    }

    std::uint16_t productId_ = kFx3Product;
    std::uint16_t firmwareVersion_ = 0x3312;
    SimDisplayController display_;  // on the bus only where a test attaches it; outlives it
    // Declared ahead of sim_ and device_, and members are destroyed in reverse order, so the bus
    // is still there when those two go.
    SimI2CBus bus_;
    SimLightController controller_;
    SimSpiFlash flash_{SimSpiFlash::Capacity::Small512K};
    // Writes straight into flash_, so it must be declared after it. Seeding leaves no trace in the
    // bridge's log, and records can be changed after build or even after Initialize.
    SimReaderSeed seed_{flash_};
    std::unique_ptr<SimCameraReader> sim_;
    // Stays null when the setup names no sensor; tests use that to see whether there is one.
    std::shared_ptr<SimSensorBase> sensorModel_;
    std::shared_ptr<ci::CCamReaderDevice> device_;
};

// ---- Before any start ----

TEST_F(ReaderTest, AccessorsBeforeInitializeAnswerWithTheDefaultMembers) {
    auto device = std::make_shared<ci::CCamReaderDevice>();
    EXPECT_EQ(device->GetFirmware(), nullptr);
    EXPECT_EQ(device->GetLight(false), nullptr);
    EXPECT_EQ(device->GetSensor(false), nullptr);
    // The argument matters: with false the answer is null until a light has been started, with
    // true it is the chosen light, which is light() by default.
    EXPECT_EQ(device->GetLight(true), &device->light());
    EXPECT_EQ(device->GetVideoChip(), &device->genericChip());
    EXPECT_EQ(device->GetMemory(), &device->memoryI2c());
    EXPECT_EQ(device->GetDisplay(), nullptr);
    // Set to true first, so that a call that leaves the flag alone is noticed.
    bool flag = true;
    device->GetPassportEventFlag(&flag);
    EXPECT_FALSE(flag);
    int isCam = 0;
    EXPECT_EQ(device->IsCamReader(&isCam), 0);
    EXPECT_EQ(isCam, 1);
    EXPECT_EQ(device->Synchronized(), 0);
    // No transport has been opened on this device, so there is no product id to give.
    EXPECT_EQ(device->GetDevicePID(), 0);
    EXPECT_NE(ci::MakeCamReaderDevice(), nullptr);
}

// SetLog is a default: it switches the process logger only while the host has not switched it
// explicitly, and only the argument's low byte counts.
struct SetLogCase {
    const char* name;
    // Empty means that the host has not touched the switch, the only state in which SetLog may
    // change it.
    std::optional<bool> explicitSwitch;
    bool defaultBefore;
    int argument;
    bool enabled;
};
class ReaderSetLogTest : public ReaderTest, public ::testing::WithParamInterface<SetLogCase> {};

TEST_P(ReaderSetLogTest, SwitchesTheLoggerUnlessTheHostDid) {
    const SetLogCase& c = GetParam();
    const auto logger = common::log::Logger::instance();
    // The logger is shared by the whole process, so an explicit switch left by an earlier test
    // must be cleared first.
    logger->resetForTesting();
    // Sets the starting state without marking it as the host's choice, which setEnabled in the
    // next step does.
    logger->setEnabledIfNotExplicit(c.defaultBefore);
    if (c.explicitSwitch)
        logger->setEnabled(*c.explicitSwitch);
    ci::CCamReaderDevice device;
    EXPECT_EQ(device.SetLog(c.argument), 0);
    EXPECT_EQ(logger->isEnabled(), c.enabled);
}
// 0x100 is not zero as an int, but its low byte is, so it switches off. In the last two rows the
// argument asks for the opposite of what the host set and must lose.
const SetLogCase kSetLogCases[] = {
    {"On", std::nullopt, false, 1, true},
    {"Off", std::nullopt, true, 0, false},
    {"OnlyTheLowByteCounts", std::nullopt, true, 0x100, false},
    {"HostOnWins", true, false, 0, true},
    {"HostOffWins", false, false, 1, false},
};
INSTANTIATE_TEST_SUITE_P(SetLog, ReaderSetLogTest, ::testing::ValuesIn(kSetLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Enumerate-only start ----

TEST_F(ReaderTest, EnumerateOnlyChoosesSpiAndFx3FirmwareAndLeavesTheRestAlone) {
    // Fitted on purpose: the test can only show that the sensor is left alone if there is one to
    // reach.
    bus_.attach<SimTemperatureSensor>(SimTemperatureSensor::kDeviceId);
    build({1, 0x02000000, SimSensorKind::Ar1820hs});
    // From here on the bus log holds only what the start and the calls after it do.
    bus_.clearLog();
    // The fourth argument asks for the enumerate-only start. The reader has a chip, a stored type
    // and the abilities value that the restart test uses to get a display, so a full start would
    // have work to do.
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    EXPECT_EQ(device_->GetMemory(), &device_->memorySpi());
    // The chip is present, yet it must not be started.
    EXPECT_EQ(device_->ar1820hs().counts().starts, 0);
    for (const auto& t : bus_.log())
        EXPECT_NE(t.id, SimTemperatureSensor::kDeviceId) << "temperature sensor reached";
    EXPECT_EQ(device_->GetFirmware(), &device_->firmwareFx3());
    EXPECT_EQ(device_->GetVideoChip(), &device_->genericChip());
    EXPECT_EQ(device_->GetDisplay(), nullptr);
    for (const auto& t : bus_.log())
        EXPECT_NE(t.id, SimDisplayController::kId) << "the display was reached";
    for (const auto& e : sim_->bridge().log()) {
        // The GPIO word and the two 8-bit ports are left as they are, apart from the video
        // chip raising the co-processor's reset line (mask 0x10) to read its id.
        const std::vector<std::uint8_t> resetLine{0x10, 0, 0, 0, 0x10, 0, 0, 0};
        // Counts as a port write: any GPIO word write whose payload differs from the reset line's,
        // and any write to the two 8-bit ports. Reads are allowed.
        const bool portWrite =
            (e.bRequest == 0xB8 && e.direction != 0 && e.payload != resetLine) ||
            ((e.bRequest == 0xA7 || e.bRequest == 0xA9) && e.direction != 0);
        EXPECT_FALSE(portWrite) << describe(e);
    }
    std::int32_t mode = -1;
    ASSERT_EQ(device_->GetUsbDevice()->GetInfo(12, &mode), 0);
    // Kept aside because the next read overwrites mode. An enumerate-only start followed by
    // UnInitialize must leave this value as it was.
    const std::int32_t before = mode;
    EXPECT_EQ(device_->UnInitialize(), 0);
    ASSERT_EQ(device_->GetUsbDevice()->GetInfo(12, &mode), 0);
    EXPECT_EQ(mode, before);
}

// ---- Light and sensor choice ----

struct ChoiceCase {
    const char* name;
    int deviceType;
    std::optional<SimSensorKind> sensor;
    int bSensor;
    bool videoSensor;
    bool onlyEnumerate;
    // Any value other than 0 ends the test early, so the two names are left empty in those rows.
    int expected;
    const char* light;   // which light is chosen
    const char* chosen;  // which sensor is chosen, "none" for null
};

class ReaderChoiceTest : public ReaderTest, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    // Tells the light by comparing its address with the reader's members, so that a failing row
    // prints a class name instead of a pointer.
    std::string lightName() {
        ILight* l = device_->GetLight(true);
        if (l == &device_->light()) return "CCamLight";
        if (l == static_cast<ILight*>(&device_->lightCombo())) return "CCamLightCombo";
        if (l == &device_->lightZ11()) return "CCamLightZ11";
        if (l == &device_->lightZ13()) return "CCamLightZ13";
        if (l == &device_->lightZ14()) return "CCamLightZ14";
        return "?";
    }
    // Asks with true, which names the chosen sensor even where the start was enumerate-only.
    std::string sensorName() {
        ISensor* s = device_->GetSensor(true);
        if (s == nullptr) return "none";
        if (s == &device_->sensor()) return "CCamSensor";
        if (s == &device_->sensorFullVideo()) return "CCamSensorFullVideo";
        if (s == &device_->sensorZ14()) return "CCamSensorZ14";
        if (s == &device_->sensorZ17()) return "CCamSensorZ17";
        if (s == &device_->sensorZ15()) return "CCamSensorZ15";
        if (s == &device_->sensorGpio()) return "CamSensorGPIO";
        return "?";
    }
};

TEST_P(ReaderChoiceTest, ChoosesByDeviceTypeAndChip) {
    const ChoiceCase& c = GetParam();
    build({c.deviceType, 0, c.sensor});
    EXPECT_EQ(device_->Initialize(0, c.bSensor, c.videoSensor, c.onlyEnumerate, false),
              c.expected);
    // A refused start must hand out neither a sensor nor a light, and must not have started the
    // full-video sensor on the way.
    if (c.expected != 0) {
        EXPECT_EQ(device_->GetSensor(false), nullptr);
        EXPECT_EQ(device_->GetLight(false), nullptr);
        EXPECT_EQ(device_->sensorFullVideo().counts().starts, 0);
        return;
    }
    EXPECT_EQ(lightName(), c.light);
    EXPECT_EQ(sensorName(), c.chosen);
    EXPECT_EQ(device_->UnInitialize(), 0);
}

// Type 5 accepts only the Mt9p031 and gives -1 for another chip, enumerating or not. On type 2 the
// video flag alone decides between the full-video sensor and Z17. Type 21 with a chip other than
// the two-camera one gets the plain light, not the combo light.
const ChoiceCase kChoiceCases[] = {
    {"Type5WrongChip", 5, SimSensorKind::Mt9j003, 1, false, false, -1, "", ""},
    {"Type5WrongChipEnumerating", 5, SimSensorKind::Mt9j003, 0, false, true, -1, "", ""},
    {"Type5Mt9p031", 5, SimSensorKind::Mt9p031, 0, false, true, 0, "CCamLightZ11",
     "CCamSensorFullVideo"},
    {"Type58NoSensor", 58, std::nullopt, 1, false, false, 0, "CCamLight", "none"},
    {"Type12", 12, std::nullopt, 0, false, true, 0, "CCamLightZ14", "CCamSensorZ14"},
    {"Type2Video", 2, std::nullopt, 0, true, true, 0, "CCamLight", "CCamSensorFullVideo"},
    {"Type2NoVideo", 2, std::nullopt, 0, false, true, 0, "CCamLight", "CCamSensorZ17"},
    {"Type20", 20, std::nullopt, 0, false, true, 0, "CCamLightZ13", "CCamSensor"},
    {"Type21OtherChip", 21, SimSensorKind::Mt9p031, 0, false, true, 0, "CCamLight", "CCamSensor"},
    {"Type34WithoutPresenceBit", 34, std::nullopt, 0, false, true, 0, "CCamLight",
     "CCamSensorFullVideo"},
    {"ErasedTypeRecord", -1, std::nullopt, 0, false, true, 0, "CCamLight", "CCamSensor"},
};
INSTANTIATE_TEST_SUITE_P(Choice, ReaderChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The co-processor camera boots from the image built into the library: this reader's device
// memory is smaller than 400,000 bytes, so the smaller image.
TEST_F(ReaderTest, CoProcessorCameraBootsFromTheBuiltInImage) {
    build({-1, 0, std::nullopt});
    // Can be attached after build because that opens only the transport; the search for a chip
    // happens in Initialize.
    const SimCoProcessorSetup camera = simAttachCoProcessor(bus_, 0x0153, 0x36);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    EXPECT_EQ(device_->GetVideoChip(), &device_->ar1335());
    const std::vector<std::uint8_t> image = camera.coProcessor->downloadedImage();
    EXPECT_EQ(image.size(), 78164u);
    EXPECT_EQ(camera.coProcessor->bootStages().back(), 0xFFFF);
    EXPECT_EQ(device_->UnInitialize(), 0);
}

// An erased type record reads as 0xFFFF; a type read that fails counts as type 0.
TEST_F(ReaderTest, FailedTypeReadTakesTypeZero) {
    // Type 58 is stored because it would end up without a sensor. Finding the default sensor
    // afterwards proves that type 0 was used and not the stored type.
    build({58, 0, std::nullopt});
    failFlashReads(0x2FF, 1);  // record 1 lies on page 0x2FF; the next read of it fails
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    EXPECT_EQ(device_->deviceType(), 0);
    EXPECT_TRUE(contains(logLines(), "CCamReaderDevice::Initialize: ERROR - Could not get Device Type"));
    EXPECT_EQ(device_->GetLight(true), &device_->light());
    EXPECT_EQ(device_->GetSensor(false), &device_->sensor());  // type 58 would have none
    EXPECT_EQ(device_->UnInitialize(), 0);
}

TEST_F(ReaderTest, Type21WithTheTwoCameraChipTakesTheComboLight) {
    // The callback says whether the switched camera has power. It stays off here, so the other
    // camera answers alone.
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build({21, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    EXPECT_EQ(device_->GetVideoChip(), &device_->ov5640());
    // The counterpart of the Type21OtherChip row: the same type with the two-camera chip gets the
    // combo light.
    EXPECT_EQ(device_->GetLight(true), static_cast<ILight*>(&device_->lightCombo()));
    EXPECT_EQ(device_->UnInitialize(), 0);
    device_.reset();  // the pair must outlive the reader's use of the bus
}

// The bridge firmware decides whether the sensor drivers may use the newer firmware's requests.
struct FirmwareCase {
    const char* name;
    std::uint16_t firmware;
    std::uint8_t newFirmware;
};
class ReaderFirmwareTest : public ReaderTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(ReaderFirmwareTest, SensorDriverLearnsWhetherTheFirmwareIsNew) {
    // Has to be set before build, which copies it into the simulated reader.
    firmwareVersion_ = GetParam().firmware;
    build({1, 0, SimSensorKind::Ar1820hs});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    // Checked first, because the parameters read next mean something only if this chip was the one
    // started.
    ASSERT_EQ(device_->GetVideoChip(), &device_->ar1820hs());
    EXPECT_EQ(device_->ar1820hs().lastParams().newFirmware, GetParam().newFirmware);
    EXPECT_EQ(device_->UnInitialize(), 0);
}
// 0x330A is the first new version and 0x3309 the last old one. 0x3410 is the larger number but
// belongs to another family and counts as old, so a plain "at least 0x330A" would be wrong.
const FirmwareCase kFirmwareCases[] = {
    {"Before", 0x3309, 0},
    {"First", 0x330A, 1},
    {"OtherFamily", 0x3410, 0},
};
INSTANTIATE_TEST_SUITE_P(Firmware, ReaderFirmwareTest, ::testing::ValuesIn(kFirmwareCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Type 20 reaches its light controller through the HID bridge when one is there, unless the
// registry sends it to the camera bridge; the registry counts from the next GetI2C on. The HID
// bridge carries plain transfers only, so a register-addressed sensor behind it cannot start:
// only the registry switch makes such a reader fully usable.
enum class Switch { Never, BeforeStart, AfterStart };
struct HidCase {
    const char* name;
    bool hidPresent;
    Switch registry;
    // The path in use at the end of the test, after a registry change made following the start.
    // The row with result -2 returns before this is looked at.
    bool expectHid;
    std::optional<SimSensorKind> sensor;
    int expected;
};
class ReaderHidTest : public ReaderTest, public ::testing::WithParamInterface<HidCase> {
protected:
    static void setCameraI2C() { simSetCameraI2CforZ13(true); }
};

TEST_P(ReaderHidTest, Type20ChoosesItsI2CPath) {
    const HidCase& c = GetParam();
    // Starts from a clean registry, so that the path depends only on what this case sets.
    platform::registry::reset();
    // The HID bridge and the early registry switch have to be in place before Initialize, where
    // the path is chosen for the first time.
    if (c.hidPresent)
        simPlugHidBridge();
    if (c.registry == Switch::BeforeStart)
        setCameraI2C();
    build({20, 0, c.sensor});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), c.expected);
    // Only rows with a sensor have a model whose register writes can be examined.
    if (sensorModel_) {
        // the reset register (0x0D) is written whenever the sensor is reachable at all
        const auto writes = sensorModel_->writes();
        const bool reset = std::any_of(writes.begin(), writes.end(),
                                       [](const SimRegisterWrite& w) { return w.reg == 0x0D; });
        // Must agree with the result both ways: a successful start has reset the sensor, and a
        // failed one never got through to it.
        EXPECT_EQ(reset, c.expected == 0);
    }
    if (c.expected != 0) {
        EXPECT_EQ(device_->GetSensor(false), nullptr);
        return;
    }
    EXPECT_EQ(device_->GetLight(true), &device_->lightZ13());
    II2C* const bridgeI2C = &device_->bridgeI2C();
    II2C* const hidI2C = &device_->hidBridge();
    // Checks the path right after the start, before a late registry change: HID when that bridge
    // is there and the registry was not set beforehand, the camera bridge in the other cases.
    EXPECT_EQ(device_->GetI2C(), c.hidPresent && c.registry != Switch::BeforeStart ? hidI2C
                                                                                  : bridgeI2C);
    // No restart follows, so the check after it shows that GetI2C looks at the registry again
    // rather than keeping the path chosen at the start.
    if (c.registry == Switch::AfterStart)
        setCameraI2C();
    EXPECT_EQ(device_->GetI2C(), c.expectHid ? hidI2C : bridgeI2C);
    EXPECT_EQ(device_->UnInitialize(), 0);
}
// With the HID bridge present, setting the registry before or after the start leads to the same
// final path. Only the sensor that sits behind the HID bridge with no registry switch makes
// Initialize fail, with -2.
const HidCase kHidCases[] = {
    {"NoHidBridge", false, Switch::Never, false, std::nullopt, 0},
    {"HidBridge", true, Switch::Never, true, std::nullopt, 0},
    {"HidBridgeRegistryBeforeStart", true, Switch::BeforeStart, false, std::nullopt, 0},
    {"HidBridgeRegistryAfterStart", true, Switch::AfterStart, false, std::nullopt, 0},
    {"SensorNoHidBridge", false, Switch::Never, false, SimSensorKind::Mt9t001, 0},
    {"SensorBehindHidBridge", true, Switch::Never, true, SimSensorKind::Mt9t001, -2},
    {"SensorHidBridgeRegistryBeforeStart", true, Switch::BeforeStart, false,
     SimSensorKind::Mt9t001, 0},
};
INSTANTIATE_TEST_SUITE_P(Hid, ReaderHidTest, ::testing::ValuesIn(kHidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Restart and destruction ----

TEST_F(ReaderTest, SecondInitializeThenDestructionStopsEveryStartOnce) {
    display_.attachTo(bus_);
    seed_.touchCalibration({});
    build({1, 0x02000000, SimSensorKind::Ar1820hs});
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    EXPECT_TRUE(device_->sensor().threadAlive());
    ASSERT_NE(device_->GetDisplay(), nullptr);
    EXPECT_EQ(device_->GetLight(false), &device_->light());
    EXPECT_FALSE(controller_.commands().empty()) << "the light never reached its controller";
    // No UnInitialize in between: the second start must itself stop what the first began. Hence
    // two starts and one stop of the sensor.
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    EXPECT_EQ(device_->sensor().counts().starts, 2);
    EXPECT_EQ(device_->sensor().counts().stops, 1);
    // The first start's display was switched off before the second start drew its screen.
    const auto frames = display_.frames();
    const auto off = std::find_if(frames.begin(), frames.end(),
                                  [](const auto& f) { return f.hasText("Device OFF"); });
    ASSERT_NE(off, frames.end());
    EXPECT_TRUE(std::any_of(off, frames.end(),
                            [](const auto& f) { return f.hasText("Initializing..."); }));
    ASSERT_NE(device_->GetDisplay(), nullptr);
    auto* chip = &device_->ar1820hs();
    EXPECT_EQ(device_->GetVideoChip(), chip);
    ci::CCamSensor* sensor = &device_->sensor();
    (void)sensor;
    // Destruction stops the second round; check the counts just before the members go.
    const int chipStarts = chip->counts().starts;
    // Called by hand, because the counters belong to the reader and would be gone after its
    // destruction.
    device_->UnInitialize();
    EXPECT_EQ(device_->sensor().counts().stops, 2);
    ASSERT_TRUE(display_.lastFrame().has_value());
    EXPECT_TRUE(display_.lastFrame()->hasText("Device OFF"));
    // Every start of the chip over the two rounds must have been matched by one stop.
    EXPECT_EQ(chip->counts().stops, chipStarts);
    EXPECT_FALSE(device_->sensor().threadAlive());
    EXPECT_EQ(device_->GetDisplay(), nullptr);
}

TEST_F(ReaderTest, DestructionWithoutUnInitializeStopsTheSensorThread) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    EXPECT_TRUE(device_->sensor().threadAlive());
    device_.reset();  // joins the thread without the device lock held
}

// What UnInitialize stopped is handed out no more, so nothing grabs through it afterwards.
TEST_F(ReaderTest, UnInitializeWithdrawsTheSensorAndTheLights) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    // Both must be there before the stop; otherwise the nulls afterwards would prove nothing.
    ASSERT_NE(device_->GetSensor(false), nullptr);
    ASSERT_NE(device_->GetLight(false), nullptr);
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_EQ(device_->GetSensor(false), nullptr);
    EXPECT_EQ(device_->GetLight(false), nullptr);
}

// A part that fails to stop does not keep the later parts running, and its failure is what the
// caller learns even though the parts after it stop cleanly.
TEST_F(ReaderTest, UnInitializeGoesOnPastAFailedStopAndReportsIt) {
    display_.attachTo(bus_);
    seed_.touchCalibration({});
    build({1, kSimAbilityDisplay, std::nullopt});
    ASSERT_EQ(device_->Initialize(1, 1, false, false, false), 0);
    ASSERT_NE(device_->GetDisplay(), nullptr);
    // Makes sure that the text is not on the screen yet, so that finding it later can only come
    // from UnInitialize.
    ASSERT_FALSE(display_.lastFrame()->hasText("Device OFF"));
    controller_.refuseCommand(0x35);  // the presence sensor's shut-down
    // Drops the lines of the start, so that the ones fetched below belong to the stop.
    logLines();
    // -12 is the sensor's failure. The display is switched off after it without trouble, and that
    // success must not replace the code.
    EXPECT_EQ(device_->UnInitialize(), -12);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamSensor::ShutDown: Error of send command"));
    EXPECT_TRUE(contains(lines, "CCamReaderDevice::UnInitialize: END(-12)"));
    // The thread must have ended even though the sensor's shut-down command was refused.
    EXPECT_FALSE(device_->sensor().threadAlive());
    ASSERT_TRUE(display_.lastFrame().has_value());
    EXPECT_TRUE(display_.lastFrame()->hasText("Device OFF"));
    EXPECT_EQ(device_->GetSensor(false), nullptr);
    EXPECT_EQ(device_->GetLight(false), nullptr);
    EXPECT_EQ(device_->GetDisplay(), nullptr);
}

// Releasing a started type-20 reader leaves its lights dark, whether the light commands go over
// the camera bridge or the HID bridge: the switch-off runs while the bridges still exist.
class ReaderReleaseTest : public ReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderReleaseTest, ReleasingAStartedReaderSwitchesItsLightsOff) {
    platform::registry::reset();
    controller_.setVersion(0x2B10);  // the type-20 controller's family
    std::shared_ptr<SimHidI2CBridge> hid;
    SimIoExpander* expander = nullptr;
    // The expander is put on one of the two paths only, so a light command sent over the wrong one
    // would not reach it. The controller answers on both, because build attaches it to the camera
    // bus as well.
    if (GetParam()) {
        hid = simPlugHidBridge();
        controller_.attachTo(*hid);
        expander = &hid->attach<SimIoExpander>(static_cast<std::uint8_t>(SimIoExpander::kId));
    } else {
        expander = &bus_.attach<SimIoExpander>(SimIoExpander::kId);
    }
    build({20, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetLight(false), &device_->lightZ13());
    // The casts give both branches of the conditional the same type; the two members are of
    // different classes.
    EXPECT_EQ(device_->GetI2C(), GetParam() ? static_cast<II2C*>(&device_->hidBridge())
                                            : static_cast<II2C*>(&device_->bridgeI2C()));
    ASSERT_EQ(device_->GetLight(false)->SetLight(1, 0xFF), 0);
    // Proves that the light is on before the release. Without it, the zero at the end could simply
    // mean that nothing was ever lit.
    ASSERT_EQ(expander->reg(SimIoExpander::kGpio), 0x31);
    device_.reset();
    // The expander may still be read here: it sits on a bus that the reader does not own, and that
    // bus is alive until the test ends.
    EXPECT_EQ(expander->reg(SimIoExpander::kGpio), 0x00);
}
INSTANTIATE_TEST_SUITE_P(Bridges, ReaderReleaseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverHid" : "OverBridge"; });

// A full-video sensor's polling thread works on the chip's frames: the chip is started before
// the sensor prepares that thread.
struct OrderCase {
    const char* name;
    int deviceType;
    bool videoSensor;
};
class ReaderOrderTest : public ReaderTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReaderOrderTest, ChipStartsBeforeTheFullVideoSensorThread) {
    build({GetParam().deviceType, 0, SimSensorKind::Ar1820hs});
    // The live-video sensor works with the reader's light and the process's detection module.
    const common::modularity::ModuleRegistration<vidrasense::Vidrasense> detection;
    ASSERT_EQ(device_->Initialize(1, 1, GetParam().videoSensor, false, false), 0);
    ASSERT_EQ(device_->GetSensor(false), &device_->sensorFullVideo());
    EXPECT_TRUE(device_->sensorFullVideo().threadAlive());
    EXPECT_EQ(device_->ar1820hs().counts().starts, 1);
    // The counters also keep a stamp of the latest start. The chip's must be the smaller one,
    // which means that it started first.
    EXPECT_LT(device_->ar1820hs().counts().lastStart,
              device_->sensorFullVideo().counts().lastStart);
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_FALSE(device_->sensorFullVideo().threadAlive());
}
// Type 1 uses the full-video sensor because the caller asks for it, type 34 without being asked.
// The order must hold on both ways in.
const OrderCase kOrderCases[] = {
    {"Type1AskedForVideo", 1, true},
    {"Type34WithoutPresenceSensor", 34, false},
};
INSTANTIATE_TEST_SUITE_P(Order, ReaderOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, RegistryFrequencyDividerReachesTheChip) {
    build({1, 0, SimSensorKind::Ar1820hs});
    // Set after build but before Initialize, which is soon enough because the divider is read
    // during the start. TearDown clears it again.
    simSetFrequencyDivider(3);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    EXPECT_EQ(device_->ar1820hs().lastParams().frequencyDivider, 3);
}

TEST_F(ReaderTest, DisplayStartsWithTheStoredType) {
    display_.attachTo(bus_);
    seed_.touchCalibration({});
    build({1, kSimAbilityDisplay, std::nullopt});
    // Stored after build; only Initialize reads it.
    ASSERT_TRUE(seed_.displayType(7).ok());
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_NE(device_->GetDisplay(), nullptr);
    EXPECT_EQ(device_->display().displayType(), 7);
    EXPECT_EQ(device_->UnInitialize(), 0);
    EXPECT_EQ(device_->GetDisplay(), nullptr);
}

TEST_F(ReaderTest, FailingDisplayLeavesInitializeSucceedingWithoutDisplay) {
    build({1, 0x02000000, std::nullopt});  // no display controller on the bus
    // The missing display is not an error of the start: the reader works on and merely hands out
    // no display.
    EXPECT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    EXPECT_EQ(device_->GetDisplay(), nullptr);
}

// ---- Records ----

TEST_F(ReaderTest, DeviceTypeAndAbilitiesRecords) {
    build({30, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    int type = 0;
    EXPECT_EQ(device_->GetDeviceType(&type), 0);
    EXPECT_EQ(type, 30);
    EXPECT_EQ(device_->SetDeviceType(0x1234), 0);
    // The two bytes lie in the flash with the high byte first: 0x1234 is stored as 12 34.
    EXPECT_EQ(simFlashRecord(flash_, 1, 2), (std::vector<std::uint8_t>{0x12, 0x34}));
    // Starts at 1 so that the 0 for an erased record must have been written by the call.
    std::uint32_t abilities = 1;
    EXPECT_EQ(device_->GDA(&abilities), 0);  // erased
    EXPECT_EQ(abilities, 0u);
    seed_.abilities(0x02000FFF);  // the low 12 bits are no abilities
    EXPECT_EQ(device_->GDA(&abilities), 0);
    // 0x02000FFF without its low 12 bits is 0x02000000.
    EXPECT_EQ(abilities, 0x02000000u);
}

struct SerialCase {
    const char* name;
    // Eight bytes with the lowest first, holding the serial as a number.
    std::vector<std::uint8_t> record16;
    const char* expected;
};
class ReaderSerialTest : public ReaderTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(ReaderSerialTest, ErasedTextSerialIsBuiltFromTheNumberAndStored) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    // Stored after the start while record 20, the text serial, stays erased; that is what makes
    // the reader build the text.
    seed_.record(16, GetParam().record16);
    char text[64];
    // Filled with a visible character, so that a missing end of string makes the comparison fail.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(device_->ReadDeviceSerialNew(text), 0);
    EXPECT_STREQ(text, GetParam().expected);
    // The text must have been saved too, so a later read finds it in record 20 and need not build
    // it again.
    const auto stored = simFlashRecord(flash_, 20, 64);
    EXPECT_STREQ(reinterpret_cast<const char*>(stored.data()), GetParam().expected);
}
// Written in upper-case hex without leading zeros: 4E 61 BC gives BC614E. A 1 in the last of the
// eight bytes is the top byte of the number, so it prints as 1 followed by fourteen zeros.
const SerialCase kSerialCases[] = {
    {"Hex", {0x4E, 0x61, 0xBC, 0, 0, 0, 0, 0}, "BC614E"},
    {"OneDigit", {0x05, 0, 0, 0, 0, 0, 0, 0}, "5"},
    {"TopByte", {0, 0, 0, 0, 0, 0, 0, 0x01}, "100000000000000"},
};
INSTANTIATE_TEST_SUITE_P(Serial, ReaderSerialTest, ::testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LscCase {
    const char* name;
    std::uint8_t flags;
    // In bytes, for the 16 entries that the test stores in the status.
    int expectedLength;
};
class ReaderLscTest : public ReaderTest, public ::testing::WithParamInterface<LscCase> {};

TEST_P(ReaderLscTest, DataLengthFollowsTheStatus) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    // The second and third bytes are the number of entries with the low byte first, here 16. The
    // last byte holds the flags that set the size of an entry.
    seed_.lensShading({1, 0x10, 0x00, GetParam().flags});
    // Longer than any length in the table, so an access that goes too far stays inside the buffer
    // and is seen by the checks.
    std::vector<std::uint8_t> data(600);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(device_->WriteLSCData(data.data()), 0);
    std::vector<std::uint8_t> out(600, 0);
    ASSERT_EQ(device_->ReadLSCData(out.data()), 0);
    const int n = GetParam().expectedLength;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.begin()));
    // The byte after the data must still be zero. The pattern has no zero at 32, 48 or 72, so one
    // byte too many would be noticed.
    EXPECT_EQ(out[n], 0);
}
// Bit 0 makes an entry three bytes instead of two, and bit 1 adds half as much again: 16 entries
// take 32 or 48 bytes, and with bit 1 set 48 or 72.
const LscCase kLscCases[] = {
    {"TwoBytes", 0, 32}, {"ThreeBytes", 1, 48}, {"TwoAndHalf", 2, 48}, {"ThreeAndHalf", 3, 72}};
INSTANTIATE_TEST_SUITE_P(Lsc, ReaderLscTest, ::testing::ValuesIn(kLscCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, LensShadingRefusedWhenErasedOrTooLong) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    std::uint32_t status = 0;
    EXPECT_EQ(device_->ReadLSCStatus(&status), 0);
    EXPECT_EQ(status, 0xFFFFFFFFu);
    std::vector<std::uint8_t> out(1024, 0x11);
    // Cleared here so that the loop at the end covers the refused calls. The seeding in between
    // does not go over the bridge.
    sim_->bridge().clearLog();
    // An erased status is refused with -49, one whose data would not fit with -2; reading and
    // writing give the same codes.
    EXPECT_EQ(device_->ReadLSCData(out.data()), -49);
    EXPECT_EQ(device_->WriteLSCData(out.data()), -49);
    // A refused read must leave the caller's buffer alone.
    EXPECT_EQ(out, std::vector<std::uint8_t>(1024, 0x11));
    seed_.lensShading({1, 0x01, 0x01, 0});  // 257 entries of 2 bytes: 514 bytes
    EXPECT_EQ(device_->ReadLSCData(out.data()), -2);
    EXPECT_EQ(device_->WriteLSCData(out.data()), -2);
    // The data record holds 512 bytes, two fewer than the status asks for, and must still be
    // erased.
    EXPECT_EQ(simFlashRecord(flash_, 19, 512), std::vector<std::uint8_t>(512, 0xFF));
    for (const auto& e : sim_->bridge().log())
        EXPECT_FALSE(e.bRequest == SimSpiFlash::kPageRequest && e.direction != 0) << describe(e);
}

// Erased records read as what the callers have always seen: some give the erased bytes, some 0.
struct ErasedCase {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    int (*read)(ci::CCamReaderDevice&, std::uint32_t*);
    std::uint32_t expected;
};
class ReaderErasedTest : public ReaderTest, public ::testing::WithParamInterface<ErasedCase> {};

TEST_P(ReaderErasedTest, ErasedRecordReads) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    // A pattern that no row expects, so a call that succeeds without writing is caught.
    std::uint32_t value = 0x5A5A5A5A;
    EXPECT_EQ(GetParam().read(*device_, &value), 0);
    EXPECT_EQ(value, GetParam().expected);
}
// Installed lights is a two-byte record: erased it is FF FF and comes out as 65535, while the RFS
// variant turns the same state into 0.
const ErasedCase kErasedCases[] = {
    {"InstalledLights",
     [](ci::CCamReaderDevice& d, std::uint32_t* v) {
         // This accessor takes an int, so the value passes through a local one to fit the common
         // signature.
         int lights = 0;
         const int r = d.GetInstalledLights(&lights);
         *v = static_cast<std::uint32_t>(lights);
         return r;
     },
     65535},
    {"MagneticData", [](ci::CCamReaderDevice& d, std::uint32_t* v) { return d.ReadMagneticData(v); },
     0xFFFFFFFF},
    {"Read1", [](ci::CCamReaderDevice& d, std::uint32_t* v) { return d.Read1(v); }, 0},
    {"InstalledLightsRFS",
     [](ci::CCamReaderDevice& d, std::uint32_t* v) { return d.ReadInstalledLightsRFS(v); }, 0},
};
INSTANTIATE_TEST_SUITE_P(Erased, ReaderErasedTest, ::testing::ValuesIn(kErasedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, HighLevelSettingsRoundTripAndRefuseOnceCleared) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    std::vector<std::uint8_t> settings(100);
    // Every byte differs from the others, so shifted or swapped data would not compare equal.
    for (std::size_t i = 0; i < settings.size(); ++i)
        settings[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    ASSERT_EQ(device_->WriteHighLevelSettings(settings.data(), 100), 0);
    std::vector<std::uint8_t> read(100, 0);
    std::uint32_t size = 100;
    ASSERT_EQ(device_->ReadHighLevelSettings(read.data(), &size), 0);
    EXPECT_EQ(read, settings);
    SYSTEMTIME time{};
    EXPECT_EQ(device_->ReadHighLevelSettingsStatus(&time), 0);

    // From here on both the data and the status are refused with -21, and the caller's buffer
    // keeps its contents.
    ASSERT_EQ(device_->ClearHighLevelSettingsStatus(), 0);
    std::vector<std::uint8_t> untouched(100, 0xAA);
    EXPECT_EQ(device_->ReadHighLevelSettings(untouched.data(), &size), -21);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(100, 0xAA));
    EXPECT_EQ(device_->ReadHighLevelSettingsStatus(&time), -21);
}

// The erased serial (record 16) and touch calibration (record 22) read as zeros.
TEST_F(ReaderTest, ErasedSerialAndTouchCalibrationReadAsZeros) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    std::vector<std::uint8_t> serial(8, 0x5A);
    // The parameter number is not the record number here: parameter 15 reads record 16, whereas
    // touch calibration is 22 in both.
    EXPECT_EQ(device_->ReadDeviceParam(15, serial.data()), 0);
    EXPECT_EQ(serial, std::vector<std::uint8_t>(8, 0));
    std::vector<std::uint8_t> touch(24, 0x5A);
    EXPECT_EQ(device_->ReadDeviceParam(22, touch.data()), 0);
    EXPECT_EQ(touch, std::vector<std::uint8_t>(24, 0));
}

// A size beyond the settings area is refused before anything is allocated or written: the
// settings stored earlier stay valid and readable. The sanitizers' allocators refuse any single
// request above their limit (set below for this program), so a size that got past the check
// ends the test at its allocation instead of zeroing gigabytes first.
TEST_F(ReaderTest, OversizedHighLevelSettingsAreRefusedAndTheStoredOnesKept) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    const std::vector<std::uint8_t> settings(64, 0x3C);
    ASSERT_EQ(device_->WriteHighLevelSettings(settings.data(), 64), 0);
    int room = 0;
    // The limit comes from the memory in use, so the test does not depend on the size of the flash
    // model.
    ASSERT_EQ(device_->GetMemory()->GetSize(&room), 0);
    ASSERT_GT(room, 64);
    // Really holds one byte more than the room, so the refusal is tested with valid memory behind
    // the pointer.
    const std::vector<std::uint8_t> large(static_cast<std::size_t>(room) + 1, 0xC3);
    EXPECT_EQ(device_->WriteHighLevelSettings(large.data(), static_cast<std::uint32_t>(room) + 1),
              -2);
    std::uint8_t small[64] = {};
    // The buffer is far smaller than the size claimed, so the request must be refused before
    // anything is copied. The size is also close to the 32-bit limit: adding 16 to it gives 0.
    HighLevelSettingsRequest request{small, 0xFFFFFFF0u};
    EXPECT_EQ(device_->ReadDeviceParam(2, &request), -2);
    // The same request with the true size must succeed and give the old settings, which shows that
    // neither refusal did any damage.
    request.size = 64;
    ASSERT_EQ(device_->ReadDeviceParam(2, &request), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(small, small + 64), settings);
    SYSTEMTIME time{};
    EXPECT_EQ(device_->ReadHighLevelSettingsStatus(&time), 0);
}

// A USB 2 reader keeps its records in the EEPROM, which acknowledges nothing while it runs the
// write cycle that follows each write. The settings status read right after the save is the
// stored byte, not the bridge's status in its place.
TEST_F(ReaderTest, HighLevelSettingsOnTheEepromReadBackRightAfterTheWrite) {
    // Must be set before build. With this product the reader takes its I2C memory, as the check
    // after the start confirms.
    productId_ = kFx2Product;
    SimEeprom& eeprom = bus_.attach<SimEeprom>(SimEeprom::kLowerBlockId);
    eeprom.setPageSize(128);
    // Makes the EEPROM refuse to answer for a while after a write, so that the read straight after
    // the save meets a busy device.
    eeprom.setBusyNacks(2);
    eeprom.setBytes(0x1FF2, {0x00, 0x01});  // record 1: device type 1
    // Leaves the flash erased; the device type comes from the EEPROM bytes set above.
    build({});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    ASSERT_EQ(device_->GetMemory(), &device_->memoryI2c());
    std::vector<std::uint8_t> settings(64);
    for (std::size_t i = 0; i < settings.size(); ++i)
        settings[i] = static_cast<std::uint8_t>(0x3C ^ i);
    ASSERT_EQ(device_->WriteHighLevelSettings(settings.data(), 64), 0);
    std::vector<std::uint8_t> read(64, 0);
    std::uint32_t size = 64;
    EXPECT_EQ(device_->ReadHighLevelSettings(read.data(), &size), 0);
    EXPECT_EQ(read, settings);
}

// Parameters 3 and 21 clear the settings' status only when asked with 1.
struct StatusCase {
    const char* name;
    int id;
    std::uint8_t value;
    // 0 while the settings are still valid, -21 once their status has been cleared.
    int statusAfter;  // ReadHighLevelSettingsStatus afterwards
};
class ReaderStatusTest : public ReaderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReaderStatusTest, WriteKeepsOrClearsTheStatus) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    const std::uint8_t settings[4] = {1, 2, 3, 4};
    ASSERT_EQ(device_->WriteHighLevelSettings(settings, 4), 0);
    // A single byte is passed, so the call may look at no more than that.
    EXPECT_EQ(device_->WriteDeviceParam(GetParam().id, &GetParam().value), 0);
    SYSTEMTIME time{};
    EXPECT_EQ(device_->ReadHighLevelSettingsStatus(&time), GetParam().statusAfter);
}
const StatusCase kStatusCases[] = {
    {"Param3Zero", 3, 0, 0},
    {"Param3One", 3, 1, -21},
    {"Param21Zero", 21, 0, 0},
    {"Param21One", 21, 1, -21},
};
INSTANTIATE_TEST_SUITE_P(Status, ReaderStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The 10-bit mode ----

class ReaderTenBitTest : public ReaderTest {
protected:
    static constexpr std::uint8_t kGpioWord = 0xB8;
    // Writes of the bridge's GPIO word since the log was last cleared.
    int gpioWrites() const {
        int n = 0;
        // Only writes with index 0 are counted; reads and writes with another index are left out.
        for (const auto& e : sim_->bridge().log())
            n += e.bRequest == kGpioWord && e.direction != 0 && e.wIndex == 0 ? 1 : 0;
        return n;
    }
    // The board keeps the 10-bit line an output; the simulated bridge reads it back on bit 24
    // only while it is one.
    void makeLineAnOutput() {
        const std::uint32_t out = SimBridge::kTenBitOutput;
        // The same bit serves as direction and as mask, so the other lines keep the direction they
        // have.
        ASSERT_EQ(device_->GetPort()->SetDirection(3, &out, SimBridge::kTenBitOutput), 0);
    }
    // Looks at the bridge model directly and not through the reader, so it checks what reached the
    // pin.
    bool lineHigh() const {
        return (sim_->bridge().gpio().value & SimBridge::kTenBitOutput) != 0;
    }
};

TEST_F(ReaderTenBitTest, SameModeTwiceSwitchesOnceAndReadsBack) {
    build({1, 0, SimSensorKind::Mt9p031});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    makeLineAnOutput();
    // Cleared after the line was made an output, so that the preparation is not counted.
    sim_->bridge().clearLog();
    ASSERT_EQ(device_->Set10Bits(1), 0);
    EXPECT_EQ(gpioWrites(), 1);
    EXPECT_TRUE(lineHigh());
    logLines();
    ASSERT_EQ(device_->Set10Bits(1), 0);
    // Still 1: the second call saw that the mode was already set and sent nothing.
    EXPECT_EQ(gpioWrites(), 1);
    EXPECT_TRUE(contains(logLines(), "CCamReaderDevice::Set10Bits: Exit - mode is the same"));
    std::uint8_t mode = 0;
    ASSERT_EQ(device_->Get10Bits(&mode), 0);
    EXPECT_EQ(mode, 1);
    std::int32_t param = 0;
    // Parameter 11 gives the same mode as Get10Bits, but as four bytes instead of one.
    ASSERT_EQ(device_->ReadDeviceParam(11, &param), 0);
    EXPECT_EQ(param, 1);
    ASSERT_EQ(device_->Set10Bits(0), 0);
    EXPECT_FALSE(lineHigh());
    ASSERT_EQ(device_->Get10Bits(&mode), 0);
    EXPECT_EQ(mode, 0);
}

TEST_F(ReaderTenBitTest, FailedSwitchIsSentAgain) {
    build({1, 0, SimSensorKind::Mt9p031});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    // Only the next GPIO request fails, which is the one that would switch the mode.
    sim_->bridge().failRequest(kGpioWord, ERROR_GEN_FAILURE, 1);
    EXPECT_NE(device_->Set10Bits(1), 0);
    sim_->bridge().clearFaults();
    EXPECT_FALSE(lineHigh());
    // The failed attempt must not be remembered as the current mode; otherwise this call would end
    // early as "mode is the same" and the line would stay low.
    EXPECT_EQ(device_->Set10Bits(1), 0);
    EXPECT_TRUE(lineHigh());
}

TEST_F(ReaderTenBitTest, Ar1820hsGetsTheCommandEveryTime) {
    build({1, 0, SimSensorKind::Ar1820hs});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->ar1820hs());
    sim_->bridge().clearLog();
    logLines();
    EXPECT_EQ(device_->Set10Bits(1), 0);
    EXPECT_EQ(device_->Set10Bits(1), 0);
    const auto lines = logLines();
    // Counts the chip's own log lines: both calls must reach it, with no shortcut for an unchanged
    // mode.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("CCamAR1820HS::ExecuteCommand: "
                                                 "VEC_SET_LOW_BITS = 1") != std::string::npos;
                            }),
              2);
    EXPECT_EQ(device_->ar1820hs().lowBitsMode(), 1);
    // On this chip the mode is a command to the chip, so the GPIO line is not used.
    EXPECT_EQ(gpioWrites(), 0);
}

TEST_F(ReaderTenBitTest, TypeWithoutTheModeLeavesThePortAndTheBufferAlone) {
    build({30, 0, SimSensorKind::Mt9p031});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    sim_->bridge().clearLog();
    // Succeeds without doing anything, as the missing GPIO write at the end shows.
    EXPECT_EQ(device_->Set10Bits(1), 0);
    std::int32_t param = 77;
    EXPECT_EQ(device_->ReadDeviceParam(11, &param), 0);
    // The two reads differ here: the parameter read leaves the caller's 77 in place, while
    // Get10Bits overwrites the 9 with 0.
    EXPECT_EQ(param, 77);
    std::uint8_t mode = 9;
    EXPECT_EQ(device_->Get10Bits(&mode), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(gpioWrites(), 0);
}

// ---- Parameters ----

TEST_F(ReaderTest, RefusedParametersLogNothing) {
    build({1, 0, std::nullopt});
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(device_->ReadDeviceParam(0, buffer), -2);
    EXPECT_EQ(device_->ReadDeviceParam(35, buffer), -2);
    EXPECT_EQ(device_->ReadDeviceParam(4, nullptr), -2);
    // Covers only the three calls above: an id below or beyond the range, and a null buffer. The
    // ids tried next are also refused, but whether they log is not checked.
    EXPECT_TRUE(logLines().empty());
    for (int id : {12, 21, 26})
        EXPECT_EQ(device_->ReadDeviceParam(id, buffer), -2) << id;
}

// Parameters that answer without reaching the device memory or the bridge.
struct ParamCase {
    const char* name;
    bool write;
    int id;
    std::vector<std::uint8_t> buffer;
    int expected;
    std::vector<std::uint8_t> after;  // the buffer afterwards
    // False for the calls that fail with -1: they log their start but no end line.
    bool logsEnd;
};
class ReaderParamTest : public ReaderTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ReaderParamTest, AnswersWithoutTheDevice) {
    const ParamCase& c = GetParam();
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    sim_->bridge().clearLog();
    logLines();
    // A copy, because the table is constant and some of the calls write to the buffer.
    std::vector<std::uint8_t> buffer = c.buffer;
    EXPECT_EQ(c.write ? device_->WriteDeviceParam(c.id, buffer.data())
                      : device_->ReadDeviceParam(c.id, buffer.data()),
              c.expected);
    EXPECT_EQ(buffer, c.after);
    // The main point of the test: the answer must come without one request to the bridge.
    EXPECT_TRUE(sim_->bridge().log().empty());
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, ": START"));
    EXPECT_EQ(contains(lines, ": END("), c.logsEnd);
}
// Without a focus unit, parameter 17 fails both ways, while writing 16 succeeds and does nothing.
// Code 0x33 for parameter 26 is neither of the two used for switching, 0x11 and 0x22, and is
// accepted silently. Only the read of 27 changes its buffer, to four zero bytes.
const ParamCase kParamCases[] = {
    {"Read16KeepsTheBuffer", false, 16, {1, 2, 3, 4}, 0, {1, 2, 3, 4}, true},
    {"Write17WithoutFocus", true, 17, {1, 0, 0, 0}, -1, {1, 0, 0, 0}, false},
    {"Read17WithoutFocus", false, 17, {1, 0, 0, 0}, -1, {1, 0, 0, 0}, false},
    {"Write16WithoutFocus", true, 16, {1, 0, 0, 0}, 0, {1, 0, 0, 0}, true},
    {"Write26OtherCode", true, 26, {0x33}, 0, {0x33}, true},
    {"Read27WithoutTemperatureSensor", false, 27, {1, 2, 3, 4}, 0, {0, 0, 0, 0}, true},
    {"Write27", true, 27, {1, 2, 3, 4}, 0, {1, 2, 3, 4}, true},
};
INSTANTIATE_TEST_SUITE_P(Param, ReaderParamTest, ::testing::ValuesIn(kParamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A full start looks for the temperature sensor once; without one, parameter 27 answers 0 with
// 0 degrees and no further request goes to its address.
struct TemperatureCase {
    const char* name;
    bool fitted;
    int expected;
    float celsius;
};
class ReaderTemperatureTest : public ReaderTest,
                              public ::testing::WithParamInterface<TemperatureCase> {};

TEST_P(ReaderTemperatureTest, ParameterTwentySevenFollowsTheFittedSensor) {
    const TemperatureCase& c = GetParam();
    // Fitted before the start, because the sensor is looked for only then.
    if (c.fitted)
        bus_.attach<SimTemperatureSensor>(SimTemperatureSensor::kDeviceId).setCelsius(c.celsius);
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    // Leaves out the search made by the start, so that only the traffic of the parameter read is
    // counted.
    bus_.clearLog();
    // Neither row expects this value, so 0 degrees must have been written by the call.
    float celsius = -100.0f;
    EXPECT_EQ(device_->ReadDeviceParam(27, &celsius), c.expected);
    EXPECT_FLOAT_EQ(celsius, c.celsius);
    int reached = 0;
    for (const auto& t : bus_.log())
        reached += t.id == SimTemperatureSensor::kDeviceId;
    // With a sensor the read must go to the bus, and without one it must not even try.
    EXPECT_EQ(reached != 0, c.fitted);
}
const TemperatureCase kTemperatureCases[] = {
    {"Fitted", true, 0, 21.5f},
    {"Absent", false, 0, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Temperature, ReaderTemperatureTest, ::testing::ValuesIn(kTemperatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the factory stored comes back through the parameter reads, in the caller's layout.
struct SeededParamCase {
    const char* name;
    std::function<void(SimReaderSeed&)> seed;
    int id;
    // May be shorter than what the call writes. A trailing 0xEE in a row checks that the write
    // ended there.
    std::vector<std::uint8_t> expected;  // the start of the caller's buffer
};
class ReaderSeededParamTest : public ReaderTest,
                              public ::testing::WithParamInterface<SeededParamCase> {};

TEST_P(ReaderSeededParamTest, ReadsWhatTheFactoryStored) {
    const SeededParamCase& c = GetParam();
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    // Seeded after the start on purpose: the value must come from the memory at the time of the
    // read. For the device type, the start saw 1 and the read has to give 30.
    c.seed(seed_);
    ASSERT_TRUE(seed_.ok());
    // The fill value marks the bytes that the call did not touch.
    std::vector<std::uint8_t> buffer(64, 0xEE);
    ASSERT_EQ(device_->ReadDeviceParam(c.id, buffer.data()), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.expected.size()),
              c.expected);
}
// Values reach the caller with the low byte first. Abilities lose their low 12 bits, so the bytes
// 00 00 10 02 mean 0x02100000. Installed lights are widened to four bytes, while the display type
// fills only two.
const SeededParamCase kSeededParamCases[] = {
    {"DeviceType", [](SimReaderSeed& s) { s.deviceType(0x001E); }, 4, {0x1E, 0, 0, 0}},
    {"AbilitiesWithoutTheLowBits",
     [](SimReaderSeed& s) { s.abilities(kSimAbilityDisplay | kSimAbilityOneDiode | 0xFFF); },
     5,
     {0x00, 0x00, 0x10, 0x02}},
    {"InstalledLights", [](SimReaderSeed& s) { s.installedLights(0x0104); }, 10, {0x04, 0x01, 0, 0}},
    {"DisplayType", [](SimReaderSeed& s) { s.displayType(0x0203); }, 20, {0x03, 0x02}},
    {"TouchCalibration",
     [](SimReaderSeed& s) {
         std::array<std::uint8_t, 24> data{};
         for (std::size_t i = 0; i < data.size(); ++i)
             data[i] = static_cast<std::uint8_t>(0xA0 + i);
         s.touchCalibration(data);
     },
     22,
     {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
      0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xEE}},
    {"Identity",
     [](SimReaderSeed& s) {
         // The fields are chosen so that the sixteen bytes in memory count up from 1 to 16.
         const GUID guid = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};
         // Eight two-byte fields with the low byte first: the year is 0x07EA and appears as EA 07.
         // With the sixteen bytes of the identifier this makes 32, so the 33rd must still be the
         // fill value.
         const SYSTEMTIME time = {2026, 12, 1, 14, 17, 50, 30, 5};
         s.identity(guid, time);
     },
     1,
     {1,  2, 3,  4, 5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 16, 0xEA,
      7,  12, 0, 1, 0, 14, 0, 17, 0, 50, 0, 30, 0, 5,  0,  0xEE}},
    {"LensShadingStatus", [](SimReaderSeed& s) { s.lensShading({1, 0x10, 0, 3}); }, 33,
     {1, 0x10, 0, 3}},
};
INSTANTIATE_TEST_SUITE_P(Seeded, ReaderSeededParamTest, ::testing::ValuesIn(kSeededParamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored matrix of twelve 2^64 stands for "not calibrated": the read gives the built-in
// matrix of the model (the identity here) and keeps the rest of the record.
struct MatrixCase {
    const char* name;
    // Index of the one element set to 0.5 instead.
    int differentIndex;  // -1: all twelve are 2^64
    bool builtIn;
};
class ReaderMatrixTest : public ReaderTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(ReaderMatrixTest, UnsetMatrixReadsAsTheBuiltInOne) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    ColorCorrectionData data{};
    // 2^64 and 0.5 are exact in single precision, so storing them as float does not disturb the
    // comparisons below.
    for (double& v : data.matrix) v = 18446744073709551616.0;
    if (GetParam().differentIndex >= 0)
        data.matrix[GetParam().differentIndex] = 0.5;
    for (int i = 0; i < 5; ++i) data.extra[i] = i + 1;
    data.flag1 = 3;
    data.flag2 = 4;
    ASSERT_EQ(device_->WriteDeviceParam(29, &data), 0);
    ColorCorrectionData read{};
    ASSERT_EQ(device_->ReadDeviceParam(29, &read), 0);
    // Three rows of four, so the ones are at positions 0, 5 and 10.
    const double identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // With even one element different, the matrix comes back as stored, including the eleven that
    // are still 2^64.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(read.matrix[i], GetParam().builtIn ? identity[i] : data.matrix[i]) << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read.extra[i], i + 1) << i;
    EXPECT_EQ(read.flag1, 3);
    EXPECT_EQ(read.flag2, 4);
}
// The first and the last position are tried, so a check that skips either end of the twelve would
// be found.
const MatrixCase kMatrixCases[] = {
    {"AllUnset", -1, true},
    {"FirstDifferent", 0, false},
    {"LastDifferent", 11, false},
};
INSTANTIATE_TEST_SUITE_P(Matrix, ReaderMatrixTest, ::testing::ValuesIn(kMatrixCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two-camera reader's built-in matrix depends on its lights; a lights read that fails
// counts as no lights and its failure is the result, the built-in matrix given all the same.
struct LightsMatrixCase {
    const char* name;
    std::uint16_t lights;
    bool lightsReadFails;
    std::array<double, 12> expected;
};
class ReaderLightsMatrixTest : public ReaderTest,
                               public ::testing::WithParamInterface<LightsMatrixCase> {};

TEST_P(ReaderLightsMatrixTest, BuiltInMatrixFollowsTheLights) {
    const LightsMatrixCase& c = GetParam();
    // Type 30 is the two-camera reader; the type 1 used in the test before has the identity as its
    // built-in matrix.
    build({30, 0, std::nullopt});
    SimColourCorrection stored;
    stored.matrix.fill(18446744073709551616.0f);
    stored.extra = {1, 2, 3, 4, 5};
    stored.flag1 = 3;
    stored.flag2 = 4;
    ASSERT_TRUE(seed_.colourCorrection(stored).installedLights(c.lights).ok());
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    // Armed only after the start. The device type lies on the same page, so an earlier failure
    // would be used up by the type read.
    if (c.lightsReadFails)
        failFlashReads(0x2FF, 1);  // record 5's page; the matrix records lie elsewhere
    ColorCorrectionData read{};
    // The result is kept instead of asserted, because the buffer must be filled even when the call
    // reports a failure.
    const int r = device_->ReadDeviceParam(29, &read);
    EXPECT_EQ(r != 0, c.lightsReadFails) << r;
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(read.matrix[i], c.expected[i]) << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read.extra[i], i + 1) << i;
    EXPECT_EQ(read.flag1, 3);
    EXPECT_EQ(read.flag2, 4);
}
// The expected values are compared exactly and as doubles, so they must be the same decimals as in
// the reader's own table.
constexpr std::array<double, 12> kFilterLightMatrix = {2.0,   0.0,   0.0,   0.0,  -0.25, 2.0,
                                                        -0.25, 0.0,   -0.25, -0.25, 2.0,  0.0};
constexpr std::array<double, 12> kPlainLightMatrix = {
    2.5948, -1.3115, -0.28328, 0.0, -0.17236, 1.9091, -0.7367, 0.0, -0.38666, -0.06938, 1.456, 0.0};
// 0x0004 is the light that selects the first matrix; 0x0003 does not contain it. The last row
// stores 0x0004 but expects the other matrix, which proves that the failed read counted as no
// lights.
const LightsMatrixCase kLightsMatrixCases[] = {
    {"LightThreeFitted", 0x0004, false, kFilterLightMatrix},
    {"OtherLights", 0x0003, false, kPlainLightMatrix},
    {"LightsReadFails", 0x0004, true, kPlainLightMatrix},
};
INSTANTIATE_TEST_SUITE_P(LightsMatrix, ReaderLightsMatrixTest,
                         ::testing::ValuesIn(kLightsMatrixCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, IdentityIsReadOnceAndAFailedReadIsRetried) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    std::uint8_t identity[32];
    // Every request with this code fails until the faults are cleared, so a retry inside the call
    // cannot help.
    sim_->bridge().failRequest(0xB5, ERROR_GEN_FAILURE, SimBridge::kAlways);
    EXPECT_NE(device_->ReadDeviceParam(1, identity), 0);
    sim_->bridge().clearFaults();
    sim_->bridge().clearLog();
    ASSERT_EQ(device_->ReadDeviceParam(1, identity), 0);
    // The failed attempt must not be kept as the answer, so this read has to go to the device.
    EXPECT_FALSE(sim_->bridge().log().empty()) << "the failed read was not retried";
    sim_->bridge().clearLog();
    std::uint8_t again[32];
    ASSERT_EQ(device_->ReadDeviceParam(1, again), 0);
    // Once a read has succeeded, the identity is answered from memory without any traffic.
    EXPECT_TRUE(sim_->bridge().log().empty()) << "the identity was read twice";
    EXPECT_EQ(std::memcmp(again, identity, 32), 0);
}

TEST_F(ReaderTest, IdentityWriteThenReadGivesTheNewIdentity) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    std::uint8_t first[32];
    // Read first so that the reader already holds the old identity; the write must replace that
    // one too.
    ASSERT_EQ(device_->ReadDeviceParam(1, first), 0);
    std::uint8_t written[32];
    for (int i = 0; i < 32; ++i)
        written[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(device_->WriteDeviceParam(1, written), 0);
    std::uint8_t read[32];
    ASSERT_EQ(device_->ReadDeviceParam(1, read), 0);
    EXPECT_EQ(std::memcmp(read, written, 32), 0);
}

TEST_F(ReaderTest, ColourMatrixRoundsToSinglePrecision) {
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    ColorCorrectionData data{};
    for (double& v : data.matrix) v = 0.1;
    data.flag1 = 7;
    data.flag2 = 9;
    ASSERT_EQ(device_->WriteDeviceParam(29, &data), 0);
    ColorCorrectionData read{};
    ASSERT_EQ(device_->ReadDeviceParam(29, &read), 0);
    // The nearest single-precision value to 0.1, seen as a double: the record holds floats
    // although the caller passes and receives doubles.
    EXPECT_EQ(read.matrix[0], 0.10000000149011612);
    EXPECT_EQ(read.flag1, 7);
    EXPECT_EQ(read.flag2, 9);
}

class ReaderProductTest : public ReaderTest,
                          public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(ReaderProductTest, ProductIdOfTheTransport) {
    productId_ = GetParam();
    // Initialize is not called: the product id is known as soon as the transport is open.
    build({1, 0, std::nullopt});
    EXPECT_EQ(device_->GetDevicePID(), GetParam());
}
INSTANTIATE_TEST_SUITE_P(Product, ReaderProductTest, ::testing::Values(kFx3Product, 0xE222),
                         [](const auto& info) { return "Pid" + std::to_string(info.param); });

// ---- The two-camera start-up ----

// The reader's OV5640 pair, both at 0x3C at power-up. The GPIO lines the start-up drives (bit 0
// powers the switched camera, bit 22) are left high by an earlier session, so that the test sees
// the start-up change them.
enum class PairState { PowerUp, AlreadyMoved, AddressDoesNotTake };
struct TwoCameraCase {
    // Used as the end of the test name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    PairState state;
    int expected;
    int addressWrites;  // writes of the bus-address register
    bool poweredOn;     // GPIO bit 0 afterwards
    // A 7-bit bus address: 0x3C as at power-up, or 0x3D once the camera has been moved.
    std::uint8_t alwaysPoweredAddress;
    const char* logLine;
};
class ReaderTwoCameraTest : public ReaderTest,
                            public ::testing::WithParamInterface<TwoCameraCase> {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        // The pair goes on the bus before build, so that it is present at the first start.
        pair_.attachTo(bus_);
    }
    void TearDown() override {
        device_.reset();  // the pair must outlive the reader's use of the bus
        ReaderTest::TearDown();
    }
    // Writes to the bridge model directly, as an earlier session would have left it, without
    // involving the reader.
    void raiseGpio(std::uint32_t bits) {
        SimVendorRequest write{0xB8, 1, 0, 0, {}, 0};
        // The payload is the levels and then the mask, both the same here, so the named lines go
        // high and the others are left alone. 0x400001 becomes 01 00 40 00, twice.
        for (std::uint32_t word : {bits, bits})
            for (int shift = 0; shift < 32; shift += 8)
                write.payload.push_back(static_cast<std::uint8_t>(word >> shift));
        ASSERT_TRUE(sim_->bridge().handle(write).ok);
    }
    // Counts the writes to either camera since the bus log was last cleared.
    int addressWrites() const {
        int n = 0;
        for (const auto& t : bus_.log())
            n += t.operation == SimI2COperation::WriteReg && t.reg == SimOv5640::kRegBusAddress;
        return n;
    }

    // The power state is asked for at each use and not when the pair is made, since sim_ exists
    // only after build.
    SimOv5640Pair pair_{[this] { return (sim_->bridge().gpio().value & 1) != 0; }};
};

TEST_P(ReaderTwoCameraTest, StartUpSeparatesTheCameras) {
    const TwoCameraCase& c = GetParam();
    build({30, 0, std::nullopt});
    if (c.state == PairState::AlreadyMoved) {
        // The register holds the address shifted left by one bit: 0x7A stands for bus address
        // 0x3D.
        ASSERT_EQ(pair_.alwaysPowered().writeReg(SimOv5640::kRegBusAddress, {0x7A}),
                  SimI2CAck::Ack);
    }
    // The camera then keeps 0x3C although the write is sent, which the start-up has to notice.
    if (c.state == PairState::AddressDoesNotTake)
        pair_.alwaysPowered().holdBusAddress(true);
    // Raised before the logs are cleared, so the test's own preparation does not show up in them.
    raiseGpio(0x400001);
    bus_.clearLog();
    logLines();
    EXPECT_EQ(device_->Initialize(0, 0, false, false, false), c.expected);
    EXPECT_EQ(addressWrites(), c.addressWrites);
    const std::uint32_t gpio = sim_->bridge().gpio().value;
    // A failed separation must leave the switched camera without power, as both would otherwise
    // answer at 0x3C.
    EXPECT_EQ((gpio & 0x1) != 0, c.poweredOn);
    // Bit 22 is checked only where the start-up ran to its end.
    if (c.poweredOn) {
        EXPECT_EQ(gpio & 0x400000, 0u);
    }
    EXPECT_EQ(pair_.alwaysPowered().busAddress(), c.alwaysPoweredAddress);
    // The switched camera is never the one that moves; it keeps its power-up address in all cases.
    EXPECT_EQ(pair_.switched().busAddress(), 0x3C);
    EXPECT_TRUE(contains(logLines(), c.logLine)) << c.logLine;
}

// The first row needs no write because the camera is already at 0x3D. The other two write the
// address once; where it does not take, the start fails with -1 and is not tried again.
const TwoCameraCase kTwoCameraCases[] = {
    {"AlreadyMoved", PairState::AlreadyMoved, 0, 0, true, 0x3D,
     "CCamReaderDevice::InitializeZ15: already ok 7a"},
    // Nothing answers at 0x3D: the bridge's one-byte status 0x23 is no address.
    {"MovesTheLoneCamera", PairState::PowerUp, 0, 1, true, 0x3D,
     "CCamReaderDevice::InitializeZ15: chipId = 5640, chipId2 = 5640"},
    {"AddressChangeDoesNotTake", PairState::AddressDoesNotTake, -1, 1, false, 0x3C,
     "CCamReaderDevice::InitializeZ15: error in change address"},
};
INSTANTIATE_TEST_SUITE_P(TwoCamera, ReaderTwoCameraTest, ::testing::ValuesIn(kTwoCameraCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The moved camera keeps its address while powered: the next start-up takes the early path.
TEST_F(ReaderTwoCameraTest, RestartFindsTheMovedCamera) {
    build({30, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(addressWrites(), 1);
    logLines();
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    // The bus log was not cleared in between, so a count that is still 1 means that the second
    // start wrote no address.
    EXPECT_EQ(addressWrites(), 1);
    EXPECT_TRUE(contains(logLines(), "CCamReaderDevice::InitializeZ15: already ok 7a"));
    EXPECT_EQ(sim_->bridge().gpio().value & 0x1, 0x1u);
    EXPECT_EQ(pair_.switched().busAddress(), 0x3C);
}

TEST_F(ReaderTest, TwoCameraStartUpIsNothingOnOtherTypes) {
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    sim_->bridge().clearLog();
    // Called directly and on purpose: on another type it reports success and sends nothing, even
    // with a camera pair on the bus.
    EXPECT_EQ(device_->InitializeZ15(), 0);
    EXPECT_TRUE(sim_->bridge().log().empty());
    device_.reset();  // the pair must outlive the reader's use of the bus
}

// ---- Sector-2 updates after one that did not finish ----

enum class Interruption { AfterTheErase, ReadBackMismatch };

struct InterruptedUpdateCase {
    const char* name;
    Interruption interruption;
    bool mappedBatch;  // the next update between parameter 26 = 0x11 and 0x22
};

// Both ways of being cut short are combined with both ways of writing next, so the repair has to
// work with and without the mapped batch.
const InterruptedUpdateCase kInterruptedUpdateCases[] = {
    {"ErasedThenDirect", Interruption::AfterTheErase, false},
    {"ErasedThenMappedBatch", Interruption::AfterTheErase, true},
    {"MismatchThenDirect", Interruption::ReadBackMismatch, false},
    {"MismatchThenMappedBatch", Interruption::ReadBackMismatch, true},
};

class ReaderInterruptedUpdateTest : public ReaderTest,
                                    public ::testing::WithParamInterface<InterruptedUpdateCase> {};

// The device type (record 1) update is cut short; the abilities (record 3) go next. Every other
// byte of sector 2 reads as before the cut, none erased.
TEST_P(ReaderInterruptedUpdateTest, NextUpdateKeepsEveryRecord) {
    const InterruptedUpdateCase& c = GetParam();
    build({1, 0, std::nullopt});
    ASSERT_EQ(device_->Initialize(0, 0, false, true, false), 0);
    constexpr std::size_t kSector2 = 0x20000;
    // A copy of the 64 KB sector taken before anything goes wrong; the final comparison is built
    // from it.
    const std::vector<std::uint8_t> before = flash_.bytes(kSector2, 0x10000);
    const std::uint32_t type = 7;
    if (c.interruption == Interruption::AfterTheErase) {
        // The concrete transport is needed for its block size, which decides how many requests the
        // copy of the sector takes.
        auto* transport = dynamic_cast<hwdevicetvk::UsbDeviceCommon*>(device_->GetUsbDevice());
        ASSERT_NE(transport, nullptr);
        // Depends on the transport. A block of 4096 bytes, for example, gives 16 requests, and the
        // power would then go after the 19th operation.
        const int copyRequests = static_cast<int>(0x10000 / transport->blockSize());
        // erase the backup, program the copy, mark it, erase sector 2
        flash_.powerCutAfter(1 + copyRequests + 1 + 1);
        EXPECT_NE(device_->WriteDeviceParam(4, &type), 0);
        flash_.restorePower();
    } else {
        // Flips one bit while sector 2 is being programmed, so the read-back differs from what was
        // sent and the update reports -37.
        flash_.flipBitOnProgram(0x2FFF0, 0x01);
        EXPECT_EQ(device_->WriteDeviceParam(4, &type), -37);
    }
    // The backup's mark is still in place after either interruption. It tells the next update that
    // sector 2 has to be restored first.
    ASSERT_EQ(flash_.bytes(0x10000, 2), (std::vector<std::uint8_t>{0x0F, 0x02}));

    const std::uint32_t abilities = 0x12345678;
    const std::uint8_t mapOn = 0x11;
    const std::uint8_t mapOff = 0x22;
    if (c.mappedBatch) {
        // Switches the mapped mode on, so the next write belongs to a batch that ends with code
        // 0x22.
        ASSERT_EQ(device_->WriteDeviceParam(26, &mapOn), 0);
    }
    EXPECT_EQ(device_->WriteDeviceParam(5, &abilities), 0);
    if (c.mappedBatch) {
        EXPECT_EQ(device_->WriteDeviceParam(26, &mapOff), 0);
    }

    // Built from the state before the cut, so the device type has to be the old one and not the 7
    // of the unfinished update.
    std::vector<std::uint8_t> expected = before;
    // Stored with the high byte first. The sector starts at 0x20000, so the record is at offset
    // 0xFFD8 in the copy.
    const std::uint8_t stored[4] = {0x12, 0x34, 0x56, 0x78};  // record 3 at 0x2FFD8
    std::copy(std::begin(stored), std::end(stored), expected.begin() + 0xFFD8);
    // Compares the complete sector, so a byte that was lost or left erased anywhere in it fails
    // the test.
    EXPECT_EQ(flash_.bytes(kSector2, 0x10000), expected);
    // The first byte goes from 0x0F to 0x00 once the update is finished, so a later one will not
    // restore the old copy again.
    EXPECT_EQ(flash_.bytes(0x10000, 2), (std::vector<std::uint8_t>{0x00, 0x02}));
}

INSTANTIATE_TEST_SUITE_P(Updates, ReaderInterruptedUpdateTest,
                         ::testing::ValuesIn(kInterruptedUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest

// No single allocation of these tests comes near 256 MB; a request beyond it is a size that got
// past a check, and the sanitizer stops the program there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
#endif
#if __has_feature(thread_sanitizer)
// The sanitizer's runtime looks this function up by name at start-up, so the name and the C
// linkage must stay as they are.
extern "C" const char* __tsan_default_options() { return "max_allocation_size_mb=256"; }
#endif
#endif
