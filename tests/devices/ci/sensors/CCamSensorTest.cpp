// The illumination controller's presence sensor on a simulated reader: the presence event,
// the controller's alternate address, the status table, the kiosk host actions, the version
// gate and the thread's life.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "sensors/CCamSensor.h"

namespace sensortest {
namespace {

// Shared base of the suites. It owns one simulated reader, one host and one sensor, and puts the
// simulated process and registry state back so that nothing leaks into the next test. Tests either
// call start() for a running setup or build the parts themselves when Initialize() is what they
// examine.
class CamSensorFixture : public devicetest::LoggedDeviceTest {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        platform::process::reset();
    }
    void TearDown() override {
        // The sensor was given raw pointers to the rig and to the host's function variable, and
        // the host was built on the rig's signal. Destroying them in any other order would leave a
        // live polling thread with dangling pointers.
        sensor_.reset();
        host_.reset();
        rig_.reset();
        platform::process::reset();
        platform::registry::reset();
        LoggedDeviceTest::TearDown();
    }
    // Initialised sensor with the host's function set; logs, commands and diodes cleared.
    void start(std::uint16_t version, int deviceType, bool withHost = true) {
        rig_ = std::make_unique<SensorRig>(version);
        ASSERT_TRUE(rig_->opened());
        rig_->setDeviceType(deviceType);
        host_ = std::make_unique<Host>(rig_->signal());
        // The type and version must be in place before Initialize(), because calibration already
        // depends on both.
        sensor_ = std::make_unique<ci::CCamSensor>();
        ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0);
        if (withHost) {
            ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &host_->function), 0);
        }
        // Initialize() has already sent its own commands and status queries by now. Dropping them
        // lets a test compare exact lists that begin with what it does itself.
        rig_->controller().clearCommands();
        rig_->light().clear();
        rig_->resetStatusQueries();
        // Called only for its effect: fetching the lines empties the log, so later checks see new
        // lines only.
        logLines();
    }
    // Commands after the first status query of the polling thread.
    std::vector<Bytes> commandsAfterFirstQuery() {
        // For a recorded 07, 35 00, 36 00, 07 the result is 35 00, 36 00. If no second query was
        // recorded, everything up to the end is returned, including what ending the sensor sent.
        std::vector<Bytes> all = rig_->commands();
        std::vector<Bytes> out;
        bool seen = false;
        for (const Bytes& c : all) {
            if (seen && c != Bytes{0x07})
                out.push_back(c);
            if (c == Bytes{0x07}) {
                // The second query closes the span, whether the next cycle or a calibration inside
                // the same cycle sent it.
                if (seen)
                    break;
                seen = true;
            }
        }
        return out;
    }

    // Members are destroyed in reverse order of declaration, so this order also takes the sensor
    // down before the host and the rig if TearDown() has not done so.
    std::unique_ptr<SensorRig> rig_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<ci::CCamSensor> sensor_;
};

// ---- The presence event ----

struct EventCase {
    const char* name;
    bool plain;
    bool guidFails;
    // The event name that must exist after Initialize(); the test requires the other of the two
    // names to be absent.
    const wchar_t* expected;
};
class PresenceEventTest : public CamSensorFixture,
                          public ::testing::WithParamInterface<EventCase> {};

// Checks both the choice of name and the ownership of the handle: two sensors and one outside
// handle share the event, and the name must vanish only when the last of them lets go.
TEST_P(PresenceEventTest, IsNamedAfterTheReaderUnlessAskedOrUnreadable) {
    rig_ = std::make_unique<SensorRig>(0x2C10);
    rig_->setDeviceType(20);
    rig_->setPlainName(GetParam().plain);
    if (GetParam().guidFails)
        rig_->failGuidRead();
    sensor_ = std::make_unique<ci::CCamSensor>();
    ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0);
    EXPECT_TRUE(platform::sync::eventExists(GetParam().expected));
    // One side is a std::wstring, so the comparison is by characters. Comparing two wchar_t
    // pointers would compare addresses.
    const std::wstring other =
        GetParam().expected == std::wstring(kPlainEventName) ? kGuidEventName : kPlainEventName;
    EXPECT_FALSE(platform::sync::eventExists(other));
    // A second sensor of the same reader opens the same event.
    ci::CCamSensor second;
    ASSERT_EQ(second.Initialize(rig_.get(), 1), 0);
    // This handle stands for an outside process that waits by name. A named event lives as long as
    // any handle to it is open, so this one must be closed before the name can be expected to go.
    HANDLE byName = OpenEventW(SYNCHRONIZE, FALSE, GetParam().expected);
    ASSERT_NE(byName, nullptr);
    second.Uninitialize();
    // The first sensor and the outside handle still hold the event, so ending the second sensor
    // must not remove it.
    EXPECT_TRUE(platform::sync::eventExists(GetParam().expected));
    sensor_->Uninitialize();
    CloseHandle(byName);
    // With the outside handle closed, a surviving name would mean that one of the two sensors kept
    // its handle.
    EXPECT_FALSE(platform::sync::eventExists(GetParam().expected));
}
const EventCase kEventCases[] = {
    {"Guid", false, false, kGuidEventName},
    {"PlainFlag", true, false, kPlainEventName},
    {"GuidUnreadable", false, true, kPlainEventName},
};
INSTANTIATE_TEST_SUITE_P(Name, PresenceEventTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no callback holder given to the sensor, the named event is the only way a change gets out.
// The next test covers the opposite case, where a holder is set but empty.
TEST_F(CamSensorFixture, WaiterByNameWakesOnAChangeWhenNoHolderIsSet) {
    start(0x2C10, 20, false);
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kGuidEventName);
    ASSERT_NE(event, nullptr);
    // Starts as a value that differs from WAIT_OBJECT_0, so a wait that never wrote its result
    // cannot pass.
    DWORD waited = WAIT_FAILED;
    std::thread waiter([&] { waited = WaitForSingleObject(event, INFINITE); });
    // Set before the thread runs, so that the first poll already finds a change from absent to
    // present.
    rig_->controller().setDocumentPresent(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The wait has no time limit, so this returns only once the event was set. The join also makes
    // it sound to read the waiter's plain variable afterwards.
    waiter.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_TRUE(contains(logLines(), "SensorThread: Set event "));
}

// Having a holder decides the route, even when the variable it points to is empty: the sensor must
// not fall back to the event. The change itself still counts, as the diode and the stored state
// show.
TEST_F(CamSensorFixture, HolderOfANullVariableSuppressesCallbackAndEvent) {
    start(0x2C10, 20);
    host_->clear();
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kGuidEventName);
    ASSERT_NE(event, nullptr);
    rig_->controller().setDocumentPresent(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The diode goes out in the same report, just before the notification.
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return !rig_->light().diodes().empty(); }));
    ASSERT_EQ(sensor_->Uninitialize(), 0);  // the report is over once the thread is joined
    EXPECT_EQ(rig_->light().diodes().front(), (Diode{1, 0, 0}));
    EXPECT_TRUE(host_->notes().empty());
    EXPECT_FALSE(platform::sync::isSignalled(event));
    // An impossible start value shows that GetState() really wrote the state.
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    EXPECT_EQ(state, SS_DOCUMENT_PRESENT);
    CloseHandle(event);
}

// ---- The alternate address ----

TEST_F(CamSensorFixture, ControllerAtTheAlternateAddressIsFoundOnceAndKept) {
    rig_ = std::make_unique<SensorRig>(0x2C10);
    rig_->setDeviceType(1);
    // Only the alternate address answers, so the sensor has to discover it during Initialize().
    rig_->controller().setAnswers(false, true);
    sensor_ = std::make_unique<ci::CCamSensor>();
    logLines();
    ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->waitForStatusQueries(3));  // two in the calibration, one polled
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    // The address found is stored in the sensor, so later commands need no new search.
    EXPECT_EQ(sensor_->deviceId(), 0xC22);
    const std::vector<SimLightCommand> commands = rig_->controller().commands();
    ASSERT_GE(commands.size(), 6u);
    // The first recorded command is already the switch-on at the new address, and the loop below
    // requires the same address of every later one, polling and shutdown included.
    EXPECT_EQ(commands.front().bytes, (Bytes{0x36, 0x00}));
    for (const SimLightCommand& c : commands)
        EXPECT_EQ(c.id, 0xC22);
    const std::vector<std::string> lines = logLines();
    int changes = 0;
    for (const std::string& l : lines)
        changes += l.find("CHANGE I2C address of Lights") != std::string::npos ? 1 : 0;
    // Exactly one log line over initialisation, polling and ending shows that the search is not
    // repeated for each command.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(contains(lines, "CCamSensor::SwitchOn: CHANGE I2C address of Lights"));
}

// ---- The status table ----

struct StatusCase {
    const char* name;
    int deviceType;
    std::uint16_t version;
    std::uint8_t status;
    // Compared in full, so an empty list demands that the host hears nothing.
    std::vector<Note> notes;
    // Only the leading entries are compared; an empty list therefore checks nothing about the
    // diodes.
    std::vector<Diode> diodes;
    const char* line;             // a line the cycle logs, or null
    std::vector<Bytes> commands;  // what follows the first polled query
};
class StatusTableTest : public CamSensorFixture,
                        public ::testing::WithParamInterface<StatusCase> {};

// Runs a single status byte through one polling cycle and compares the notes, diodes, log and
// commands that come of it. The rows pair the same byte with different types and versions, because
// its meaning depends on both.
TEST_P(StatusTableTest, OneCycleReportsAsTheStatusSays) {
    const StatusCase& c = GetParam();
    start(c.version, c.deviceType);
    // One cycle sees the status; later ones see the same, except after a re-initialisation.
    rig_->controller().queueStatus(c.status, 3);
    // A standing 0x36 would be met again by the status read of the calibration it triggers, and
    // the cycle would fail. After the queued answer the controller therefore reports 0x00.
    rig_->controller().setStatus(c.status == 0x36 ? 0x00 : c.status, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // Seeing the second query means the first cycle is complete. A re-initialisation on a type
    // other than 20 reads the status during its calibration as well, so one more query is awaited
    // there.
    ASSERT_TRUE(rig_->waitForStatusQueries(c.status == 0x36 && c.deviceType != 20 ? 3 : 2));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(host_->notes(), c.notes);
    std::vector<Diode> diodes = rig_->light().diodes();
    // Cuts the recorded list to the expected length at most. If fewer diodes were sent than
    // expected, the lengths differ and the comparison still fails.
    diodes.erase(diodes.begin() + std::min<std::size_t>(diodes.size(), c.diodes.size()),
                 diodes.end());
    EXPECT_EQ(diodes, c.diodes);
    if (c.line != nullptr) {
        EXPECT_TRUE(contains(logLines(), c.line));
    }
    if (!c.commands.empty()) {
        std::vector<Bytes> after = commandsAfterFirstQuery();
        after.resize(std::min(after.size(), c.commands.size()));
        EXPECT_EQ(after, c.commands);
    }
    // No row may touch the host system. This matters most for 0x3B and 0xFA, which start a program
    // or a shutdown on a type 20 reader of a suitable version.
    EXPECT_TRUE(platform::process::startRequests().empty());
    EXPECT_TRUE(platform::process::shutdownRequests().empty());
}
// In the 0xFE rows the version decides: 0x250D takes the byte as an empty glass, which is no
// change and gives no note, while 0x2B10 fails the cycle. The logged 0xFFFFFFE6 is -26 as a 32-bit
// two's complement number.
const StatusCase kStatusCases[] = {
    {"PresentDrivesDiode", 20, 0x2C10, 0x0D, {{1, 1}}, {{1, 0, 0}}, nullptr, {}},
    {"NotCalibratedOnFamily25ReadsAbsent", 1, 0x250D, 0xFE, {}, {}, nullptr, {}},
    {"NotCalibratedOnFamily2BFails",
     20,
     0x2B10,
     0xFE,
     {},
     {},
     "SensorThread: GetStateReal error = 0xFFFFFFE6",
     {}},
    {"ReinitialiseShutsDownThenCalibrates",
     1,
     0x2C10,
     0x36,
     {},
     {},
     nullptr,
     {{0x35, 0x00}, {0x36, 0x00}}},
    {"RestoreOnOtherTypeReadsAbsent", 1, 0x2B30, 0x3B, {}, {}, nullptr, {}},
    {"ShutdownOnOtherTypeReadsAbsent", 1, 0x2B30, 0xFA, {}, {}, nullptr, {}},
    {"RestoreBelowItsVersionIsIgnored", 20, 0x2B20, 0x3B, {}, {}, nullptr, {}},
};
INSTANTIATE_TEST_SUITE_P(Status, StatusTableTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Host actions of a kiosk reader ----

TEST_F(CamSensorFixture, RestoreRunsAfterTheDeviceLockIsReleased) {
    // One above 0x2B20, the version at which the status table expects the same request to be
    // ignored.
    start(0x2B21, 20);
    platform::process::setSystemDirectory(L"D:\\WinNT\\system32");
    // The started program never ends, so the sensor's wait has to run into its limit, which the
    // log line checked below names as 60000 ms.
    platform::process::setOutcome(platform::process::Outcome::Hangs);
    bool lockFree = false;
    platform::process::onStart([&](const platform::process::StartRequest&) {
        // The lock is tried from a separate thread because a thread that already owns a mutex
        // cannot learn anything by trying it again: that is undefined for a plain mutex and
        // succeeds for a recursive one.
        std::thread other([&] {
            lockFree = rig_->deviceLock().try_lock();
            if (lockFree)
                rig_->deviceLock().unlock();
        });
        other.join();
    });
    // Queued for one answer only, so exactly one program start is expected even though polling
    // goes on.
    rig_->controller().queueStatus(0x3B, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // The next query comes only after the cycle with the action is over, so the program start and
    // its timeout are already recorded.
    ASSERT_TRUE(rig_->waitForStatusQueries(2));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    const auto starts = platform::process::startRequests();
    ASSERT_EQ(starts.size(), 1u);
    // The interpreter of the system directory, wherever that is.
    EXPECT_EQ(starts[0].application, L"D:\\WinNT\\system32\\cmd.exe");
    EXPECT_EQ(starts[0].commandLine,
              L"\"D:\\WinNT\\system32\\cmd.exe\" /c \"c:\\RestoreWiFi\\restorewifi.bat\"");
    EXPECT_TRUE(lockFree) << "the action ran with the device lock held";
    EXPECT_EQ(commandsAfterFirstQuery().front(), (Bytes{0x3B, 0x00}));
    EXPECT_EQ(rig_->light().diodes(), (std::vector<Diode>{{2, 2, 0x55}, {2, 2, 0}}));
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CSensor::GetStateReal: Command 3B captured!"));
    EXPECT_TRUE(contains(lines, "did not end within 60000 ms"));
    EXPECT_TRUE(host_->notes().empty());
}

struct ShutdownCase {
    const char* name;
    std::uint16_t version;
    // Whether the command 42 00 must be among those sent after the status query.
    bool notice;
    bool privilegeHeld;  // whether the account may enable the shutdown privilege
};
class ShutdownTest : public CamSensorFixture, public ::testing::WithParamInterface<ShutdownCase> {};

// Follows a shutdown request to the system call. The diodes are the same in all rows, so the
// signal is given whether or not the shutdown can be carried out.
TEST_P(ShutdownTest, SignalsThenAsksTheSystemWithThePrivilegeEnabled) {
    const ShutdownCase& c = GetParam();
    platform::process::setShutdownPrivilegeHeld(c.privilegeHeld);
    start(c.version, 20);
    rig_->controller().queueStatus(0xFA, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->waitForStatusQueries(2));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    const auto shutdowns = platform::process::shutdownRequests();
    EXPECT_EQ(platform::process::shutdownPrivilegeEnabled(), c.privilegeHeld);
    if (c.privilegeHeld) {
        ASSERT_EQ(shutdowns.size(), 1u);
        EXPECT_EQ(shutdowns[0].timeoutSeconds, 2u);
        EXPECT_TRUE(shutdowns[0].force);
        EXPECT_FALSE(shutdowns[0].reboot);
    } else {
        // Without the privilege the system must not be asked at all. Error 1300 is
        // ERROR_NOT_ALL_ASSIGNED, which Windows leaves as the last error when a privilege could
        // not be enabled although the adjusting call itself returned success.
        EXPECT_TRUE(shutdowns.empty());
        EXPECT_TRUE(
            contains(logLines(),
                     "CSensor::ShutDownPC: ERROR - Could not enable the shutdown privilege, "
                     "error 1300"));
    }
    EXPECT_TRUE(platform::process::startRequests().empty());
    EXPECT_EQ(rig_->light().diodes(), (std::vector<Diode>{{0, 0, 0}, {1, 2, 0x55}}));
    const std::vector<Bytes> after = commandsAfterFirstQuery();
    const bool notice = std::find(after.begin(), after.end(), Bytes{0x42, 0x00}) != after.end();
    EXPECT_EQ(notice, c.notice);
}
// 0x2B1F and 0x2B20 lie on either side of the version from which the notice is sent; the shutdown
// itself is expected at both.
const ShutdownCase kShutdownCases[] = {
    {"BeforeNoticeVersion", 0x2B1F, false, true},
    {"WithNotice", 0x2B20, true, true},
    {"PrivilegeNotHeld", 0x2B20, true, false},
};
INSTANTIATE_TEST_SUITE_P(Kiosk, ShutdownTest, ::testing::ValuesIn(kShutdownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Calibration, the disabled switch and a controller that keeps asking ----

struct CalibrationCase {
    const char* name;
    int deviceType;
    std::uint16_t version;
    bool document;
    int result;
    // Whether calibration asks for the status at all; type 20 is expected to skip it.
    bool readsStatus;
};
class CalibrationTest : public CamSensorFixture,
                        public ::testing::WithParamInterface<CalibrationCase> {};

// Examines Initialize() itself, so the parts are built here instead of by start(), which would
// insist on success and clear the commands needed below.
TEST_P(CalibrationTest, DocumentOnTheSwitchRefusesUnlessTheTypeIgnoresIt) {
    const CalibrationCase& c = GetParam();
    rig_ = std::make_unique<SensorRig>(c.version);
    ASSERT_TRUE(rig_->opened());
    rig_->setDeviceType(c.deviceType);
    rig_->controller().setDocumentPresent(c.document);
    sensor_ = std::make_unique<ci::CCamSensor>();
    logLines();
    EXPECT_EQ(sensor_->Initialize(rig_.get(), 1), c.result);
    const std::vector<Bytes> commands = rig_->commands();
    const auto sent = [&](const Bytes& b) {
        return std::find(commands.begin(), commands.end(), b) != commands.end();
    };
    EXPECT_EQ(sent(Bytes{0x07}), c.readsStatus);
    // 1B 00 follows only a status read that let the calibration go on. A refusal with -20 must
    // stop before it, and type 20 sends neither command.
    EXPECT_EQ(sent(Bytes{0x1B, 0x00}), c.readsStatus && c.result == 0);
    // The thread already exists after a successful Initialize(), before any RunSensor(); a refused
    // one must leave none behind.
    EXPECT_EQ(sensor_->threadAlive(), c.result == 0);
    EXPECT_EQ(contains(logLines(), "CSensor::Calibrate(): Need to remove document"),
              c.result == -20);
}
// The first three rows isolate the exception: type 1 refuses at 0x250C and accepts at 0x250D,
// while type 5 still refuses at 0x250D.
const CalibrationCase kCalibrationCases[] = {
    {"DocumentRefused", 1, 0x250C, true, -20, true},
    {"Type1FromVersion250DCalibratesAnyway", 1, 0x250D, true, 0, true},
    {"OtherTypeFromVersion250DRefuses", 5, 0x250D, true, -20, true},
    {"KioskNeverAsks", 20, 0x2C10, true, 0, false},
    {"EmptyGlassCalibrates", 5, 0x2C10, false, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Calibrate, CalibrationTest, ::testing::ValuesIn(kCalibrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DisabledCase {
    const char* name;
    std::uint16_t version;
    std::vector<Note> notes;  // after present, then an empty glass with sensor byte 0
    bool enables;
};
class DisabledSwitchTest : public CamSensorFixture,
                           public ::testing::WithParamInterface<DisabledCase> {};

// From 0x2B05 a sensor byte of 0 says the switch is off: it is switched on again and the
// reading says nothing about the document.
TEST_P(DisabledSwitchTest, SensorByteZeroKeepsTheStateAndEnablesTheSwitch) {
    const DisabledCase& c = GetParam();
    start(c.version, 20);
    rig_->controller().setDocumentPresent(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(1));
    // RunSensor() may have sent 40 01 itself. Clearing it here leaves only the commands that the
    // polling cycles send.
    rig_->controller().clearCommands();
    rig_->resetStatusQueries();
    rig_->controller().setStatus(0x00, 0);
    // Three queries from here guarantee two finished cycles, which is why at least two switch-on
    // commands can be demanded below.
    ASSERT_TRUE(rig_->waitForStatusQueries(3));
    ASSERT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(host_->notes(), c.notes);
    std::vector<Bytes> commands = rig_->commands();
    const auto starts = std::count(commands.begin(), commands.end(), Bytes{0x40, 0x01});
    EXPECT_EQ(starts >= 2, c.enables);
    EXPECT_EQ(
        contains(logLines(), "CSensor::GetStateReal: Z13 sensor disabled - trying to enable it"),
        c.enables);
    int state = -1;
    EXPECT_EQ(sensor_->GetState(&state), 0);
    // The stored state must agree with the last note: 1 where the zero byte was disregarded, 0
    // where it was read as an empty glass.
    EXPECT_EQ(state, static_cast<int>(c.notes.back().value));
}
// 0x2C10 is numerically above 0x2B05 yet behaves like the older version, so the rule must be tied
// to the 0x2B family and not to a plain comparison of versions.
const DisabledCase kDisabledCases[] = {
    {"From2B05", 0x2B05, {{1, 1}}, true},
    {"Before2B05", 0x2B04, {{1, 1}, {1, 0}}, false},
    {"OtherFamily", 0x2C10, {{1, 1}, {1, 0}}, false},
};
INSTANTIATE_TEST_SUITE_P(Switch, DisabledSwitchTest, ::testing::ValuesIn(kDisabledCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each measurement serves the request once: switch off, switch on, and the calibration's own
// status read, which meets the request again and fails the cycle. The device lock is let go
// between cycles, and stopping and ending return.
TEST_F(CamSensorFixture, ControllerAskingForReinitialisationForeverFailsEachCycleOnce) {
    start(0x2C10, 1);  // a type whose calibration reads the status
    // A standing status, not a queued one, so every read meets the request, including the one
    // inside the calibration.
    rig_->controller().setStatus(0x36, 3);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->waitForStatusQueries(4));
    // Another thread gets the device lock while the sensor polls on.
    Signal& signal = rig_->signal();
    std::atomic<bool> locked{false};
    std::thread other([&] {
        std::lock_guard lock(rig_->deviceLock());
        locked = true;
        signal.notify();
    });
    ASSERT_TRUE(signal.waitUntil([&] { return locked.load(); }));
    other.join();
    const int seen = rig_->statusQueries();
    // Each failing cycle makes two queries, so four more of them cover two further cycles before
    // the commands are copied.
    ASSERT_TRUE(rig_->waitForStatusQueries(seen + 4));
    std::vector<Bytes> commands = rig_->commands();  // from the first polled query on
    // Drops whatever RunSensor() sent before polling began, so that index 0 is the polled query
    // and the modulo comparison below stays in step.
    commands.erase(commands.begin(), std::find(commands.begin(), commands.end(), Bytes{0x07}));
    std::atomic<bool> ended{false};
    // Ending runs on its own thread so that the test waits for a flag rather than inside a call
    // that might not return.
    std::thread stopper([&] {
        EXPECT_EQ(sensor_->StopSensor(), 0);
        EXPECT_EQ(sensor_->Uninitialize(), 0);
        ended = true;
        signal.notify();
    });
    ASSERT_TRUE(signal.waitUntil([&] { return ended.load(); }));
    stopper.join();
    // In order: the polled query, switch off, switch on, and the calibration's own read. A retry
    // inside the cycle would lengthen this pattern and shift the second repetition.
    const std::vector<Bytes> cycle{{0x07}, {0x35, 0x00}, {0x36, 0x00}, {0x07}};
    ASSERT_GE(commands.size(), 2 * cycle.size());
    for (std::size_t i = 0; i < 2 * cycle.size(); ++i)
        EXPECT_EQ(commands[i], cycle[i % cycle.size()]) << i;
    const std::vector<std::string> lines = logLines();
    EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("SensorThread: GetStateReal error = 0xFFFFFFE6") !=
                                       std::string::npos;
                            }),
              2);
    EXPECT_TRUE(contains(
        lines, "CSensor::GetStateReal: ERROR - Re-initialisation asked while calibrating"));
    EXPECT_TRUE(host_->notes().empty());
}

// ---- The version gate of RunSensor and StopSensor ----

struct GateCase {
    const char* name;
    std::uint16_t version;
    // All commands that RunSensor() causes, apart from status queries.
    std::vector<Bytes> run;
    // Only commands starting with 40 or 00 are compared for the stop.
    std::vector<Bytes> stop;
    // The standby changes of the chip over one run and one stop, in order.
    std::vector<bool> standby;
    std::uint64_t runMinMs;
};
class GateTest : public CamSensorFixture, public ::testing::WithParamInterface<GateCase> {};

// Runs and stops the sensor once per version and compares the exact commands, the chip's standby
// changes and the least time RunSensor() takes.
TEST_P(GateTest, SendsTheSensorCommandsOnlyFromTheFamilysVersion) {
    const GateCase& c = GetParam();
    start(c.version, 20);
    rig_->controller().setStatus(0x00, 3);
    const std::uint64_t before = platform::clock::nowMs();
    ASSERT_EQ(sensor_->RunSensor(), 0);
    EXPECT_GE(platform::clock::nowMs() - before, c.runMinMs);
    std::vector<Bytes> run;
    // The polling thread may already have asked for the status by now, so its queries are left out
    // to keep the result independent of timing.
    for (const Bytes& b : rig_->commands())
        if (b != Bytes{0x07})
            run.push_back(b);
    EXPECT_EQ(run, c.run);
    rig_->controller().clearCommands();
    ASSERT_EQ(sensor_->StopSensor(), 0);
    std::vector<Bytes> stop;
    // A cycle still under way can add other commands to the list, so only the two kinds this test
    // is about are kept.
    for (const Bytes& b : rig_->commands())
        if (b[0] == 0x40 || b[0] == 0x00)
            stop.push_back(b);
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(rig_->chip().standby(), c.standby);
}
// The rows sit at the edges: 0x3000 sends nothing and 0x3001 does; 0x2504 gets 00 00 and spends at
// least 30 ms, 0x2505 gets nothing; family 0x32 is served from its lowest version.
const GateCase kGateCases[] = {
    {"Family30BelowGate", 0x3000, {}, {}, {}, 0},
    {"Family30AtGate", 0x3001, {{0x40, 0x01}}, {{0x40, 0x00}}, {true, false}, 0},
    {"Family25OldGetsLightOff", 0x2504, {{0x00, 0x00}}, {}, {}, 30},
    {"Family25MiddleGetsNothing", 0x2505, {}, {}, {}, 0},
    {"Family32Always", 0x3200, {{0x40, 0x01}}, {{0x40, 0x00}}, {true, false}, 0},
};
INSTANTIATE_TEST_SUITE_P(Gate, GateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The thread's life ----

TEST_F(CamSensorFixture, SecondRunSensorDoesNothing) {
    // A version at which RunSensor() does change the standby state, so a repeated start would
    // lengthen the list compared below.
    start(0x3001, 20);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    const auto afterFirst = rig_->chip().standby();
    EXPECT_EQ(sensor_->RunSensor(), 0);
    EXPECT_EQ(rig_->chip().standby(), afterFirst);
    EXPECT_TRUE(sensor_->IsRunning());
}

// StopSensor() succeeds without a running sensor and still drives the diode. Once SP_NO_INDICATOR
// is set a second stop adds none, so the count stays at 1.
TEST_F(CamSensorFixture, StopSensorWhenNotRunningStillSendsTheStopDiode) {
    start(0x2C10, 20);
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(rig_->light().diodes(), (std::vector<Diode>{{3, 0, 0}}));
    std::uint8_t flag = 1;
    ASSERT_EQ(sensor_->SetParameter(SP_NO_INDICATOR, &flag), 0);
    EXPECT_EQ(sensor_->StopSensor(), 0);
    EXPECT_EQ(rig_->light().diodes().size(), 1u);
}

TEST_F(CamSensorFixture, StopSensorDuringACycleLetsThatReportArriveAndNoLater) {
    start(0x3000, 20);  // below the gate: stopping sends nothing to the controller
    rig_->controller().setDocumentPresent(true);
    // The stop arrives while the controller is answering the query, which is after the cycle began
    // and before its result is reported.
    rig_->onStatusQuery([&] { sensor_->StopSensor(); });
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(1));
    rig_->onStatusQuery(nullptr);
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}}));
    // A single query proves that no further cycle started after the stop, while the one note shows
    // that the interrupted cycle was still reported.
    EXPECT_EQ(rig_->statusQueries(), 1);
}

// The callback is held until ending has been announced and then calls back into the sensor. If
// Uninitialize() waited for the thread while holding a lock that GetState() needs, neither would
// ever return.
TEST_F(CamSensorFixture, UninitializeReturnsWhileTheCallbackReentersGetState) {
    start(0x2C10, 20);
    Signal& signal = rig_->signal();
    std::atomic<bool> uninitializing{false};
    std::atomic<int> reentered{0};
    host_->onCallback([&] {
        signal.waitUntil([&] { return uninitializing.load(); });
        int state = -1;
        sensor_->GetState(&state);
        reentered = state;
    });
    rig_->controller().setDocumentPresent(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(0));
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return rig_->statusQueries() >= 1; }));
    std::thread stopper([&] {
        // Must be set before Uninitialize() is called, because the callback waits for this flag
        // and the thread cannot finish until the callback returns.
        uninitializing = true;
        signal.notify();
        sensor_->Uninitialize();
    });
    stopper.join();
    EXPECT_FALSE(sensor_->IsRunning());
}

TEST_F(CamSensorFixture, UninitializeFromTheCallbackEndsTheThreadWithoutWaitingForItself) {
    start(0x2C10, 20);
    // -100 marks that the callback has not finished its call yet.
    std::atomic<int> result{-100};
    // The callback uses a copy of the pointer because reset() below empties the unique_ptr before
    // it destroys the sensor, while the thread may still be running.
    ci::CCamSensor* sensor = sensor_.get();
    host_->onCallback([&] { result = sensor->Uninitialize(); });
    rig_->controller().setDocumentPresent(true);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return result != -100; }));
    sensor_.reset();  // joins the thread that asked itself to stop
    EXPECT_EQ(result, 0);
    const std::vector<Bytes> commands = rig_->commands();
    // The switch-off command has to go out even when the end is requested from the sensor's own
    // thread.
    EXPECT_NE(std::find(commands.begin(), commands.end(), Bytes{0x35, 0x00}), commands.end());
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}}));
}

// A host that ends the sensor while it holds the lock its own function takes: the end gives
// up after its bound with a failure and says why, rather than wait for a host that waits for
// it. Once the host lets go, a second end finds the thread over, and the sensor runs again.
TEST_F(CamSensorFixture, AHostHoldingTheLockItsFunctionTakesEndsWithinTheBound) {
    start(0x2C10, 20);
    std::mutex hostLock;
    std::atomic<bool> entered{false};
    host_->onCallback([&] {
        entered = true;
        rig_->signal().notify();
        std::lock_guard host(hostLock);
    });
    rig_->controller().setDocumentPresent(true);
    // Taken before the sensor runs, so the callback is certain to block on it.
    std::unique_lock held(hostLock);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->signal().waitUntil([&] { return entered.load(); }));
    logLines();
    // The end runs asynchronously so that the test can notice a call that does not return.
    auto ended = std::async(std::launch::async, [&] { return sensor_->Uninitialize(); });
    // Far above the 500 ms bound that the log names, so a slow machine does not fail here. On a
    // real hang, releasing the lock lets the callback finish, so that get() returns and the test
    // can end.
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the end did not return";
        held.unlock();
    }
    EXPECT_EQ(ended.get(), ci::PollingThread::kFailed);
    // The lock is still held, so the end came back by its own limit and not because the host gave
    // way.
    ASSERT_TRUE(held.owns_lock());
    EXPECT_TRUE(contains(logLines(),
                         "CSensor::Uninitialize: ERROR - the sensor thread is still in the host's "
                         "callback after 500 ms"));
    EXPECT_FALSE(sensor_->IsRunning());
    held.unlock();
    EXPECT_EQ(sensor_->Uninitialize(), 0);
    EXPECT_FALSE(sensor_->threadAlive());
    host_->onCallback(nullptr);
    // Started again, it reports the change it sees again.
    rig_->controller().setDocumentPresent(false);
    // The callback is not set again with SetParameter(), yet the next note must arrive: the host's
    // function has to survive an Uninitialize().
    ASSERT_EQ(sensor_->Initialize(rig_.get(), 1), 0);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitForNotes(2));
    // A fresh sensor gives no note for an empty glass. The second note, 0, therefore shows that
    // the present state from before the end was kept.
    EXPECT_EQ(host_->notes(), (std::vector<Note>{{1, 1}, {1, 0}}));
    EXPECT_EQ(sensor_->StopSensor(), 0);
}

struct PeriodCase {
    const char* name;
    bool present;
    std::uint64_t periodMs;
};
class PeriodTest : public CamSensorFixture, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodTest, PollsAtThePeriodOfTheState) {
    start(0x2C10, 20);
    rig_->controller().setDocumentPresent(GetParam().present);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    // Three queries are needed for the second interval, which is the one measured.
    ASSERT_TRUE(rig_->waitForStatusQueries(3));
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    std::vector<std::uint64_t> times;
    for (const SimLightCommand& c : rig_->controller().commands())
        if (c.bytes == Bytes{0x07})
            times.push_back(c.timeNs / 1000000);
    ASSERT_GE(times.size(), 3u);
    // The first interval is skipped because its cycle may also report a change. The exact
    // comparison relies on the command times being simulated; real scheduling would add jitter.
    EXPECT_EQ(times[2] - times[1], GetParam().periodMs);
}
const PeriodCase kPeriodCases[] = {{"Absent", false, 300}, {"Present", true, 450}};
INSTANTIATE_TEST_SUITE_P(Period, PeriodTest, ::testing::ValuesIn(kPeriodCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CamSensorFixture, ParametersOfTheController) {
    start(0x2C10, 20);
    // Starts at a value other than 0, so the answer 0 must have been written by the call.
    std::uint8_t byte = 7;
    EXPECT_EQ(sensor_->SetParameter(SP_IS_VIDEO_SENSOR, &byte), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(sensor_->SetParameter(SP_DOCUMENT_BOUNDS, &byte), -30);
    EXPECT_EQ(sensor_->SetParameter(SP_CALLBACK, nullptr), -2);
    rig_->bridge().clearLog();
    byte = 1;
    EXPECT_EQ(sensor_->SetParameter(SP_WATCHDOG, &byte), 0);
    // Cleared so that the 1 read back comes from the sensor and is not left over from the call
    // before.
    byte = 0;
    EXPECT_EQ(sensor_->SetParameter(SP_GET_WATCHDOG, &byte), 0);
    EXPECT_EQ(byte, 1);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamSensor::DoTimerCmd: Timer CMD = 1"));
    EXPECT_TRUE(contains(lines, "CCamSensor::DoTimerCmd: Timeout = 0"));
}

// ---- The bridge's watchdog timer ----

struct WatchdogCase {
    const char* name;
    DWORD registryTimeout;  // 0: no value
    std::uint16_t seconds;
    // Whether the bridge must be left on its own default instead of being given a number.
    bool defaultTimeout;
};
class WatchdogTest : public CamSensorFixture, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, TimerOnTakesTheRegistryTimeoutOrTheBridgesDefault) {
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera";
    // Written before start(), so the values are there at whatever point the sensor reads them.
    platform::registry::setDword(HKEY_LOCAL_MACHINE, key, L"UseWatchDogTimer", 1);
    if (GetParam().registryTimeout != 0)
        platform::registry::setDword(HKEY_LOCAL_MACHINE, key, L"WatchDogTimerTimeout",
                                     GetParam().registryTimeout);
    start(0x2C10, 20);
    std::uint8_t on = 1;
    ASSERT_EQ(sensor_->SetParameter(SP_WATCHDOG, &on), 0);
    SimBridge::Watchdog watchdog = rig_->bridge().watchdog();
    EXPECT_TRUE(watchdog.on);
    EXPECT_EQ(watchdog.timeoutSeconds, GetParam().seconds);
    EXPECT_EQ(watchdog.defaultTimeout, GetParam().defaultTimeout);
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(rig_->waitForStatusQueries(2));  // each cycle refreshes the timer first
    ASSERT_EQ(sensor_->Uninitialize(), 0);
    // The first object is a copy taken before the run, so the state has to be fetched again to see
    // the refreshes and that ending switched the timer off.
    watchdog = rig_->bridge().watchdog();
    EXPECT_FALSE(watchdog.on);
    EXPECT_GE(watchdog.refreshes, 2);
}
// A value of 30 is passed on as it is, whereas 61 is out of range and is treated like a missing
// one: the bridge keeps its default of 60 seconds.
const WatchdogCase kWatchdogCases[] = {
    {"NoTimeoutValue", 0, 60, true},
    {"TimeoutInRange", 30, 30, false},
    {"TimeoutOutOfRange", 61, 60, true},
};
INSTANTIATE_TEST_SUITE_P(Timer, WatchdogTest, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensortest
