// The host patterns, as a table that runs, for the older live-video sensor and the older switch
// sensor on a simulated MT9T001 reader: every sequence of two host actions (stop, end,
// initialise and run, release the reader), made from another thread, inside each callback the
// sensor makes, or while the host holds the lock its function takes. Each row checks what a
// host relies on: the call returned within its bound, a 0 from a stop or an end means nothing
// is reported after it, the lamps are off at the end, and the sensor runs and stops again.
// The switch sensor calls the host inside the reader's critical section, which every action
// takes: with the host's lock held an action fails (E_FAIL) within its bound instead.
//
// The whole table runs when PELLAW_HOST_TABLE=all; otherwise a fixed sample of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DetectionRelay.h"
#include "LegacyReaderFixture.h"
#include "ProcessThreads.h"
#include "devices/GaveUpLines.h"
#include "devices/HostSequences.h"
#include "hostthread/ActionLock.h"
#include "hostthread/HostThread.h"
#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyScene.h"
#include "legacy/SimLegacyTarget.h"
#include "legacy/SimLegacyVideo.h"
#include "ri/CFirmware.h"
#include "ri/CLightZ11.h"
#include "ri/CLightZ14.h"
#include "ri/CSensorFullVideo.h"
#include "ri/CSensorZ11.h"
#include "ri/CSensorZ14.h"
#include "ri/CSensorZ16.h"
#include "ri/CSensorZ17.h"
#include "ri/CVideoChip.h"

namespace ritest {
namespace hosttable {
namespace {

using namespace legacytest;

// The failures among the results that no log line explains: every E_FAIL is a wait for the
// section, the host action or the sensor's thread that gave up after its bound, and says so.
// How long the call took is the machine's business; the waits for the calls only turn a hang
// into a failure.
std::size_t unexplainedFailures(const std::vector<int>& results,
                                const std::vector<std::string>& lines) {
    std::size_t failures = 0;
    for (const int r : results)
        failures += r == ri::kFailed ? 1 : 0;
    // The bounds: 500 ms for the section and for the thread the host's callback holds, 2000 ms
    // for another host action on the same sensor.
    const std::size_t said = hostsequences::gaveUpLines(lines, {500, 2000});
    return failures > said ? failures - said : 0;
}

enum class Action { Stop, End, InitRun, Release };
enum class Where { OtherThread, InCallback, LockHeld };
enum class Trigger { State, Image, Switch };

const char* nameOf(Action a) {
    switch (a) {
        case Action::Stop:
            return "Stop";
        case Action::End:
            return "End";
        case Action::InitRun:
            return "InitRun";
        case Action::Release:
            return "Release";
    }
    return "";
}

struct Row {
    Trigger trigger;
    Where where;
    Action first;
    Action second;
};

std::string rowName(const Row& r) {
    std::string name = r.trigger == Trigger::State   ? "OlderLiveVideo_Kind1"
                       : r.trigger == Trigger::Image ? "OlderLiveVideo_Kind2"
                                                     : "OlderSwitch_Kind1";
    name += r.where == Where::OtherThread  ? "_Other_"
            : r.where == Where::InCallback ? "_Inside_"
                                           : "_Held_";
    return name + nameOf(r.first) + "Then" + nameOf(r.second);
}

void PrintTo(const Row& r, std::ostream* os) {
    *os << rowName(r);
}

std::vector<Row> allRows() {
    const Action actions[] = {Action::Stop, Action::End, Action::InitRun, Action::Release};
    const Where places[] = {Where::OtherThread, Where::InCallback, Where::LockHeld};
    std::vector<Row> rows;
    for (const Trigger trigger : {Trigger::State, Trigger::Image, Trigger::Switch}) {
        for (const Where where : places) {
            // From another thread or under the lock one callback kind is enough.
            if (where != Where::InCallback && trigger == Trigger::Image)
                continue;
            for (const Action first : actions) {
                for (const Action second : actions) {
                    if (first == Action::Release)
                        continue;  // nothing follows a release
                    rows.push_back({trigger, where, first, second});
                }
            }
        }
    }
    return rows;
}

std::vector<Row> tableRows() {
    const std::vector<Row> all = allRows();
    const char* whole = std::getenv("PELLAW_HOST_TABLE");
    if (whole != nullptr && std::strcmp(whole, "all") == 0)
        return all;
    std::vector<Row> sample;
    for (std::size_t i = 0; i < all.size(); i += 3)
        sample.push_back(all[i]);
    return sample;
}

ModulePatch status(int detectStatus) {
    return ModulePatch{false, {{"DetectStatus", detectStatus}, {"SleepTime", 40}}, {}};
}
ModulePatch light(int needLight) {
    return ModulePatch{false, {{"NeedLight", needLight}}, {}};
}

// The host: counts the calls it gets and runs the row's actions where the row says. Never
// destroyed, so that a thread let go inside it may leave it at any time.
struct TableHost {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool triggered = false;
    bool triggerReturned = false;  // the triggering call is over
    int triggerKind = 1;
    std::function<void()> inside;
    std::function<void()> onTrigger;  // first, on the triggering call
    std::mutex hostLock;
    bool takeLock = false;

    static std::atomic<TableHost*>& current() {
        static std::atomic<TableHost*> host{nullptr};
        return host;
    }
    static void WINAPI callback(HANDLE, int kind, unsigned, void* data) {
        TableHost* h = current();
        if (h == nullptr)
            return;
        bool trigger = false;
        {
            std::lock_guard lock(h->mutex);
            ++h->entered;
            if (!h->triggered && kind == h->triggerKind && (kind == 1 || data != nullptr)) {
                h->triggered = true;
                trigger = true;
            }
            h->changed.notify_all();
        }
        if (!trigger)
            return;
        if (h->onTrigger)
            h->onTrigger();
        if (h->inside)
            h->inside();
        if (h->takeLock)
            std::lock_guard held(h->hostLock);
        hostsequences::markTriggerReturned(*h);
    }
    int calls() {
        std::lock_guard lock(mutex);
        return entered;
    }
    bool waitTriggered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return triggered; });
    }
    bool waitCalls(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
    }
};

struct Done {
    Action action;
    int result = 1;
    int callsBefore = 0;
    int callsReturned = 0;
    int callsAfter = 0;
};

// A type-1 older reader on the simulated bench, its scene and the detection relay, with a recording
// host of its own for each row (never destroyed: a thread let go inside it may leave it later).
class TableReaderFixture : public ReaderFixture {
protected:
    void SetUp() override {
        ReaderFixture::SetUp();
        module_ = std::make_unique<DetectionRelayRegistration>();
        static auto* kept = new std::vector<std::unique_ptr<TableHost>>;
        kept->push_back(std::make_unique<TableHost>());
        host_ = kept->back().get();
        TableHost::current() = host_;
    }
    void TearDown() override {
        TableHost::current() = nullptr;
        reader_.reset();
        module_.reset();
        lights_.reset();
        video_.reset();
        ReaderFixture::TearDown();
    }
    // Opens the reader and shows the scene; the row's start goes on from there.
    void openWithScene() {
        SimLegacyReaderConfig config = makerReader(0xC010);
        config.records.deviceType = 1;
        config.records.chipId = 0x1621;
        ASSERT_EQ(open(config), 0);
        // Taken now: later the reader hands its transport out only while its section is free.
        readerKey_ = ri::CriticalSectionOf(reader_->GetUsbDevice()->GetCriticalSection());
        video_ = std::make_unique<sim::legacy::SimLegacyVideo>(sim());
        lights_ = std::make_unique<sim::legacy::SimLegacyLights>(sim());
        scene_ = sim::legacy::simShowScene(*video_, sim(), lights_.get(), 1);
        ASSERT_NE(scene_, nullptr);
    }
    DetectionRelay& relay() { return module_->relay(); }
    // Once the host's function returned, its thread may yet be descheduled before it leaves
    // the host's call (a stop gives up on it after the bound then): waited for until no thread
    // of the reader is inside the host's function.
    bool waitOutOfHost() {
        if (reader_ == nullptr)
            return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hostthread::HostThread::inHostWith(readerKey_)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::unique_ptr<DetectionRelayRegistration> module_;
    const void* readerKey_ = nullptr;  // what names the reader's sensor threads
    std::unique_ptr<sim::legacy::SimLegacyVideo> video_;
    std::unique_ptr<sim::legacy::SimLegacyLights> lights_;
    std::shared_ptr<sim::legacy::SimLegacyLiveRenderer> scene_;
    TableHost* host_ = nullptr;
    SensorCallback function_ = &TableHost::callback;
};

class OlderHostPatternTable : public TableReaderFixture, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        TableReaderFixture::SetUp();
        host_->triggerKind = GetParam().trigger == Trigger::Image ? 2 : 1;
    }
    void start() {
        ASSERT_NO_FATAL_FAILURE(openWithScene());
        if (switchSensor()) {
            // The lights controller's switch: a document placed once the sensor calibrated,
            // taken away at the report, so a thread that still runs reports again.
            ASSERT_EQ(reader_->Initialize(1, 1, false, false, false), 0);
            sensor_ = reader_->GetSensor(true);
            ASSERT_EQ(dynamic_cast<ri::CSensorFullVideo*>(sensor_), nullptr);
            ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &function_), 0);
            lights_->setDocument(true);
            host_->onTrigger = [lights = lights_.get()] { lights->setDocument(false); };
            return;
        }
        ASSERT_EQ(reader_->Initialize(1, 1, true, false, false), 0);
        sensor_ = dynamic_cast<ri::CSensorFullVideo*>(reader_->GetSensor(true));
        ASSERT_NE(sensor_, nullptr);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK, &function_), 0);
        ASSERT_EQ(sensor_->SetParameter(SP_CALLBACK_IMAGE, &function_), 0);
        relay().always(1403, light(2));
        // Present (a state report), or a moving document (its image, and absent).
        relay().always(1405, status(GetParam().trigger == Trigger::State ? 11 : 12));
    }
    bool switchSensor() const { return GetParam().trigger == Trigger::Switch; }
    // What the sensor's thread has measured: the switch's queries or the analysed rounds.
    std::size_t measured() {
        return switchSensor() ? lights_->presenceQueries().size() : relay().calls(1405).size();
    }
    bool waitMeasured(std::size_t n) {
        if (!switchSensor())
            return relay().waitCalls(1405, n);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (measured() < n) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    Done act(Action action) {
        Done d;
        d.action = action;
        d.callsBefore = host_->calls();
        switch (action) {
            case Action::Stop:
                d.result = sensor_->StopSensor();
                break;
            case Action::End:
                d.result = sensor_->Uninitialize();
                break;
            case Action::InitRun:
                d.result = sensor_->Initialize(reader_.get(), 1);
                if (d.result == 0)
                    d.result = sensor_->RunSensor();
                break;
            case Action::Release:
                // From the sensor's own callback the reader goes once the round is over, on
                // the sensor's thread, which then ends: the row waits for that.
                threadsAtRelease_ = threadCount();
                reader_.reset();
                sensor_ = nullptr;
                d.result = 0;
                break;
        }
        d.callsReturned = host_->calls();
        return d;
    }
    void actBoth(std::vector<Done>& done) {
        done.push_back(act(GetParam().first));
        done.push_back(act(GetParam().second));
        done.front().callsAfter = done.back().callsBefore;
    }

    ISensor* sensor_ = nullptr;
    std::atomic<std::size_t> threadsAtRelease_{0};
};

TEST_P(OlderHostPatternTable, EachCallReturnsInBoundAndAZeroMeansStopped) {
    const Row row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<Done> done;
    std::mutex m;
    std::condition_variable acted;
    bool actedInside = false;
    std::unique_lock<std::mutex> held(host_->hostLock, std::defer_lock);
    if (row.where == Where::InCallback) {
        host_->inside = [&] {
            actBoth(done);
            std::lock_guard guard(m);
            actedInside = true;
            acted.notify_all();
        };
    } else if (row.where == Where::LockHeld) {
        held.lock();
        host_->takeLock = true;
    }
    ASSERT_EQ(sensor_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    if (row.where == Where::InCallback) {
        std::unique_lock guard(m);
        ASSERT_TRUE(acted.wait_for(guard, std::chrono::seconds(30), [&] { return actedInside; }));
    } else {
        auto both = std::async(std::launch::async, [&] { actBoth(done); });
        if (both.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "a call did not return";
            if (held.owns_lock())
                held.unlock();
        }
        both.get();
    }
    if (held.owns_lock())
        held.unlock();
    host_->inside = nullptr;
    {
        std::vector<int> results;
        for (const Done& d : done)
            results.push_back(d.result);
        EXPECT_EQ(unexplainedFailures(results, logLines()), 0u)
            << "a failure that does not say why";
    }
    const bool released = sensor_ == nullptr;
    const bool stillRuns = !released && row.second == Action::InitRun;
    // From its own callback, or while its thread holds the section inside the host's function,
    // the reader goes on the sensor's thread once the host lets it go.
    // Counted on the thread that released, which the host's lock held rows ran apart (and
    // joined since).
    if (released && row.where != Where::OtherThread) {
        const std::size_t apart = row.where == Where::LockHeld ? 1 : 0;
        EXPECT_TRUE(waitForThreadCount(threadsAtRelease_ - 1 - apart))
            << "the reader's release did not end";
    }
    if (!released) {
        ASSERT_TRUE(hostsequences::waitTriggerReturned(*host_))
            << "the host's function did not return";
        ASSERT_TRUE(waitOutOfHost()) << "a sensor thread stayed inside the host's function";
    }
    // Settled: whatever was let go has left the host; an end joins what is left.
    if (!released && !stillRuns) {
        EXPECT_EQ(sensor_->Uninitialize(), 0) << "an end once the host let go";
    }
    ASSERT_EQ(done.size(), 2u);
    done[1].callsAfter = host_->calls();
    for (const Done& d : done) {
        SCOPED_TRACE(nameOf(d.action));
        // The switch sensor's thread holds the section inside the host's function, which waits
        // for the host's lock: every action fails within its bound.
        if (switchSensor() && row.where == Where::LockHeld && d.action != Action::Release) {
            EXPECT_EQ(d.result, ri::kFailed) << "not a bounded failure";
            continue;
        }
        if (d.action == Action::InitRun || d.action == Action::Release)
            continue;
        if (row.where != Where::LockHeld) {
            EXPECT_EQ(d.result, 0);
        } else {
            EXPECT_TRUE(d.result == 0 || d.result == ri::kFailed) << d.result;
        }
        if (d.result == 0) {
            EXPECT_EQ(d.callsAfter, d.callsReturned) << "a call was reported after a 0";
        }
    }
    if (!released && !stillRuns) {
        EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
    }
    // The sensor runs and stops again.
    if (!released) {
        if (!stillRuns) {
            ASSERT_EQ(sensor_->Initialize(reader_.get(), 1), 0);
        }
        const std::size_t rounds = measured();
        ASSERT_EQ(sensor_->RunSensor(), 0);
        ASSERT_TRUE(waitMeasured(rounds + 1)) << "nothing was measured after a new run";
        EXPECT_EQ(sensor_->StopSensor(), 0);
        EXPECT_EQ(sensor_->Uninitialize(), 0);
        const int stopped = host_->calls();
        EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
        EXPECT_EQ(host_->calls(), stopped);
    }
}

INSTANTIATE_TEST_SUITE_P(Older, OlderHostPatternTable, ::testing::ValuesIn(tableRows()),
                         [](const auto& info) { return rowName(info.param); });

// Everything else a host may call that takes the reader's critical section, made while the
// switch sensor's thread holds that section inside the host's function, which waits for the
// lock the host holds: each call gives up within its bound with its failure (E_FAIL, or no
// interface from an accessor), and works again once the host lets go. The other older sensors
// are bound to the same reader (without a thread of their own), so that they share its section.
enum class Taker {
    Stop,
    End,
    InitRun,
    Run,
    SetParameter,
    GetSensor,
    GetLight,
    GetUsbDevice,
    GetFirmware,
    GetPort,
    GetI2C,
    GetVideoChip,
    ReaderInitialize,
    ReaderUnInitialize,
    ReadDeviceParam,
    WriteDeviceParam,
    Synchronized,
    RestoreSettings,
    LightSetLight,
    LightGetVersion,
    LightCommand,
    PortRead,
    PortWrite,
    I2CRead,
    I2CWrite,
    Part,
};
enum class Kind { Z11, Z14, Z16, Z17, LiveVideo, Reader, Chip, Firmware, LightZ11, LightZ14 };

struct TakerRow {
    Kind kind;
    Taker taker;
    int part = -1;  // the row of partCalls() for Taker::Part
};

// What a host reaches through the reader apart from the rows above.
struct Parts {
    IReaderDevice* reader = nullptr;
    ri::CVideoChip* chip = nullptr;
    IFirmware* firmware = nullptr;
    ILight* portLight = nullptr;  // the port lamps below, whichever is bound
    ri::CLightZ11* lampsZ11 = nullptr;
    ri::CLightZ14* lampsZ14 = nullptr;
    ri::CSensor* sensor = nullptr;
};

// A call that takes the section. Where the result cannot tell a failure (no result, or a bool
// whose failure answer is also a real one), the log line alone does. An Initialize gives up in
// the reader's accessor it asks first, with its own answer to a missing part.
struct PartCall {
    Kind kind;
    const char* where;
    bool resultTells;
    std::function<int(Parts&)> run;
    int failure = ri::kFailed;
    const char* gaveUp = nullptr;  // the function whose log line tells; where when null
};

std::vector<std::uint8_t>& scratch() {
    static std::vector<std::uint8_t> bytes(16384);
    return bytes;
}

const std::vector<PartCall>& partCalls() {
    static const std::vector<PartCall> calls = [] {
        std::vector<PartCall> c;
        const auto chip = [&c](const char* name, bool tells,
                               std::function<int(ri::CVideoChip&)> f) {
            c.push_back({Kind::Chip, name, tells, [f](Parts& p) { return f(*p.chip); }});
        };
        c.push_back({Kind::Chip, "CVideoChip::Initialize", true,
                     [](Parts& p) { return p.chip->Initialize(p.reader, nullptr); },
                     ri::kBadArgument, "CReaderDevice::GetUsbDevice"});
        chip("CVideoChip::GetVersion", true, [](ri::CVideoChip& v) {
            int id = 0;
            return v.GetVersion(&id, nullptr);
        });
        chip("CVideoChip::SensorReset", true, [](ri::CVideoChip& v) { return v.SensorReset(); });
        chip("CVideoChip::SetDefaultVideoMode", true,
             [](ri::CVideoChip& v) { return v.SetDefaultVideoMode(); });
        chip("CVideoChip::SetVideoMode", true, [](ri::CVideoChip& v) { return v.SetVideoMode(1); });
        chip("CVideoChip::GetVideoMode", true, [](ri::CVideoChip& v) { return v.GetVideoMode(); });
        chip("CVideoChip::SetRegisters", true, [](ri::CVideoChip& v) {
            const std::uint8_t entry[] = {0x2B, 0x00, 0x10};
            return v.SetRegisters(entry, sizeof entry);
        });
        chip("CVideoChip::GetRegisters", true, [](ri::CVideoChip& v) {
            std::uint8_t out[2] = {};
            unsigned n = sizeof out;
            return v.GetRegisters(out, &n, 0x09);
        });
        chip("CVideoChip::ReadReg", true, [](ri::CVideoChip& v) {
            std::uint8_t high = 0, low = 0;
            return v.ReadReg(0x09, &high, &low);
        });
        chip("CVideoChip::WriteReg", true,
             [](ri::CVideoChip& v) { return v.WriteReg(0x2B, 0x00, 0x10); });
        chip("CVideoChip::GetFrameInfo", true, [](ri::CVideoChip& v) {
            FrameInfo info{};
            return v.GetFrameInfo(&info);
        });
        chip("CVideoChip::GetPreferredVideoMode", true, [](ri::CVideoChip& v) {
            int mode = 0;
            return v.GetPreferredVideoMode(0, &mode);
        });
        chip("CVideoChip::ResyncVideo", true, [](ri::CVideoChip& v) { return v.ResyncVideo(); });
        chip("CVideoChip::GetVideoFrequency", true,
             [](ri::CVideoChip& v) { return v.GetVideoFrequency(); });
        chip("CVideoChip::SetVideoFrequency", true,
             [](ri::CVideoChip& v) { return v.SetVideoFrequency(0, false); });
        chip("CVideoChip::SetModeOption", true,
             [](ri::CVideoChip& v) { return v.SetModeOption(0); });
        chip("CVideoChip::GetModeOption", true,
             [](ri::CVideoChip& v) { return v.GetModeOption(); });
        chip("CVideoChip::EnableDataBus", true,
             [](ri::CVideoChip& v) { return v.EnableDataBus(true, 1); });
        chip("CVideoChip::SetDataBusDefault", false, [](ri::CVideoChip& v) {
            v.SetDataBusDefault(true);
            return 0;
        });
        chip("CVideoChip::SetMaxVSYNC", false, [](ri::CVideoChip& v) {
            v.SetMaxVSYNC(false, false);
            return 0;
        });
        chip("CVideoChip::SetWindow", true,
             [](ri::CVideoChip& v) { return v.SetWindow(0, 0, 256, 64); });
        chip("CVideoChip::IsContinuousOutput", false,
             [](ri::CVideoChip& v) { return v.IsContinuousOutput() ? 1 : 0; });
        chip("CVideoChip::GetRawFrame", true, [](ri::CVideoChip& v) {
            return v.GetRawFrame(scratch().data(), static_cast<unsigned>(scratch().size()));
        });
        chip("CVideoChip::GetRawFrameSync", true, [](ri::CVideoChip& v) {
            return v.GetRawFrameSync(scratch().data(), static_cast<unsigned>(scratch().size()));
        });
        chip("CVideoChip::GetRawFrameOverlapped", true, [](ri::CVideoChip& v) {
            return v.GetRawFrameOverlapped(scratch().data(),
                                           static_cast<unsigned>(scratch().size()));
        });

        const auto firmware = [&c](const char* name, std::function<int(IFirmware&)> f) {
            c.push_back({Kind::Firmware, name, true, [f](Parts& p) { return f(*p.firmware); }});
        };
        firmware("CFirmware::DownloadHexFile",
                 [](IFirmware& f) { return f.DownloadFirmwareFile("/nonexistent/reader.hex"); });
        firmware("CFirmware::DownloadBuiltInFirmware", [](IFirmware& f) {
            return static_cast<ri::CFirmware&>(f).DownloadBuiltInFirmware();
        });
        firmware("CFirmware::DownloadEepromLoader",
                 [](IFirmware& f) { return f.DownloadEepromLoader(); });
        // The EEPROM is reached through a loader that takes the reader firmware's place: the
        // firmware goes back after a call that got through, so that the sensors work on.
        const auto eeprom = [&firmware](const char* name, std::function<int(IFirmware&)> f) {
            firmware(name, [f](IFirmware& fw) {
                const int r = f(fw);
                if (r != ri::kFailed)
                    static_cast<ri::CFirmware&>(fw).DownloadBuiltInFirmware();
                return r;
            });
        };
        eeprom("CFirmware::WriteImage", [](IFirmware& f) {
            const std::uint8_t bytes[4] = {0x5A, 0xA5, 0x5A, 0xA5};
            return f.WriteImage(0xFF00, bytes, sizeof bytes);
        });
        eeprom("CFirmware::ReadEeprom", [](IFirmware& f) {
            std::uint8_t bytes[4] = {};
            int n = sizeof bytes;
            return f.ReadEeprom(0, bytes, &n);
        });
        firmware("CFirmware::WriteEepromFile",
                 [](IFirmware& f) { return f.WriteEepromFile("/nonexistent/reader.eep"); });
        firmware("CFirmware::ResetCpu", [](IFirmware& f) { return f.ResetCpu(false); });
        firmware("CFirmware::QueryVersion",
                 [](IFirmware& f) { return static_cast<ri::CFirmware&>(f).QueryVersion(); });
        firmware("CFirmware::GetVersion", [](IFirmware& f) {
            int version = 0;
            return f.GetVersion(&version);
        });
        firmware("CFirmware::GetMemorySize", [](IFirmware& f) {
            int size = 0;
            return f.GetMemorySize(&size);
        });
        firmware("CFirmware::GetStringDescriptor", [](IFirmware& f) {
            wchar_t text[64] = {};
            int size = 64;
            return f.GetStringDescriptor(text, &size);
        });

        for (const Kind kind : {Kind::LightZ11, Kind::LightZ14}) {
            const bool z11 = kind == Kind::LightZ11;
            const auto lamps = [&c, kind](const char* name, std::function<int(Parts&)> f) {
                c.push_back({kind, name, true, f});
            };
            const auto light = [&lamps](const char* name, std::function<int(ILight&)> f) {
                lamps(name, [f](Parts& p) { return f(*p.portLight); });
            };
            light(z11 ? "CLightZ11::SetLight" : "CLightZ14::SetLight",
                  [](ILight& l) { return l.SetLight(LM_OFF, 0); });
            light(z11 ? "CLightZ11::ExecuteCommand" : "CLightZ14::ExecuteCommand", [](ILight& l) {
                int mode = -1;
                return l.ExecuteCommand(1, &mode);
            });
            lamps(z11 ? "CLightZ11::SwitchOff" : "CLightZ14::SwitchOff", [](Parts& p) {
                return p.lampsZ11 != nullptr ? p.lampsZ11->SwitchOff() : p.lampsZ14->SwitchOff();
            });
            c.push_back({kind, z11 ? "CLightZ11::Initialize" : "CLightZ14::Initialize", true,
                         [z11](Parts& p) {
                             // Continuous output: the untriggered lamps' settling time is not
                             // what the row is about.
                             const LightInitParams params{z11 ? 5 : 12, 0, 1, 0, 0};
                             return p.portLight->Initialize(p.reader, &params);
                         },
                         ri::kBadArgument, "CReaderDevice::GetUsbDevice"});
            lamps(z11 ? "CLightZ11::Uninitialize" : "CLightZ14::Uninitialize", [](Parts& p) {
                return p.lampsZ11 != nullptr ? p.lampsZ11->Uninitialize()
                                             : p.lampsZ14->Uninitialize();
            });
        }

        c.push_back(
            {Kind::LiveVideo, "CSensorFullVideo::SetDefaultExposureAndGain", true, [](Parts& p) {
                 return static_cast<ri::CSensorFullVideo*>(p.sensor)->SetDefaultExposureAndGain();
             }});
        c.push_back({Kind::LiveVideo, "CSensorFullVideo::DocBoundsExecCommand", true, [](Parts& p) {
                         const float values[4] = {};
                         return static_cast<ri::CSensorFullVideo*>(p.sensor)->DocBoundsExecCommand(
                             6, 0, values);
                     }});
        c.push_back({Kind::Z14, "CSensorZ14::targetX", true,
                     [](Parts& p) { return static_cast<ri::CSensorZ14*>(p.sensor)->targetX(); }});
        c.push_back({Kind::Z14, "CSensorZ14::targetY", true,
                     [](Parts& p) { return static_cast<ri::CSensorZ14*>(p.sensor)->targetY(); }});
        c.push_back({Kind::Reader, "CReaderDevice::Calibrate", true, [](Parts& p) {
                         // Refused after the section while the switch sensor runs.
                         return p.reader->Calibrate(nullptr);
                     }});
        c.push_back({Kind::Reader, "CReaderDevice::FastCalibrate", true, [](Parts& p) {
                         const std::vector<std::uint8_t> frame(100 * 100, 0x80);
                         return p.reader->FastCalibrate(0, frame.data(), 100, 100, nullptr, 250);
                     }});
        return c;
    }();
    return calls;
}

const char* nameOf(Kind k) {
    switch (k) {
        case Kind::Z11:
            return "Z11";
        case Kind::Z14:
            return "Z14";
        case Kind::Z16:
            return "Z16";
        case Kind::Z17:
            return "Z17";
        case Kind::LiveVideo:
            return "LiveVideo";
        case Kind::Reader:
            return "Reader";
        case Kind::Chip:
            return "Chip";
        case Kind::Firmware:
            return "Firmware";
        case Kind::LightZ11:
            return "LightZ11";
        case Kind::LightZ14:
            return "LightZ14";
    }
    return "";
}

const char* nameOf(Taker t) {
    static const char* const names[] = {"Stop",
                                        "End",
                                        "InitRun",
                                        "Run",
                                        "SetParameter",
                                        "GetSensor",
                                        "GetLight",
                                        "GetUsbDevice",
                                        "GetFirmware",
                                        "GetPort",
                                        "GetI2C",
                                        "GetVideoChip",
                                        "Initialize",
                                        "UnInitialize",
                                        "ReadDeviceParam",
                                        "WriteDeviceParam",
                                        "Synchronized",
                                        "RestoreSettings",
                                        "LightSetLight",
                                        "LightGetVersion",
                                        "LightCommand",
                                        "PortRead",
                                        "PortWrite",
                                        "I2CRead",
                                        "I2CWrite",
                                        "Part"};
    return names[static_cast<int>(t)];
}

// Row names: the kind, then the call ("Chip_SetVideoMode").
std::string rowName(const TakerRow& r) {
    if (r.taker != Taker::Part)
        return std::string(nameOf(r.kind)) + "_" + nameOf(r.taker);
    const std::string where = partCalls()[static_cast<std::size_t>(r.part)].where;
    return std::string(nameOf(r.kind)) + "_" + where.substr(where.find("::") + 2);
}

void PrintTo(const TakerRow& r, std::ostream* os) {
    *os << rowName(r);
}

std::vector<TakerRow> allTakerRows() {
    std::vector<TakerRow> rows;
    for (const Kind kind : {Kind::Z11, Kind::Z14, Kind::Z16, Kind::Z17, Kind::LiveVideo}) {
        for (const Taker taker :
             {Taker::Stop, Taker::End, Taker::InitRun, Taker::Run, Taker::SetParameter})
            rows.push_back({kind, taker});
    }
    for (int t = static_cast<int>(Taker::GetSensor); t <= static_cast<int>(Taker::I2CWrite); ++t)
        rows.push_back({Kind::Reader, static_cast<Taker>(t)});
    for (std::size_t i = 0; i < partCalls().size(); ++i)
        rows.push_back({partCalls()[i].kind, Taker::Part, static_cast<int>(i)});
    return rows;
}

std::vector<TakerRow> takerRows() {
    const std::vector<TakerRow> all = allTakerRows();
    const char* whole = std::getenv("PELLAW_HOST_TABLE");
    if (whole != nullptr && std::strcmp(whole, "all") == 0)
        return all;
    // Every second of the sensors' and the reader's own rows; of the parts. rows (each gives up
    // after the bound) every eighth, so that the sample stays short.
    std::vector<TakerRow> sample;
    std::size_t parts = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].taker != Taker::Part ? i % 2 == 0 : parts++ % 8 == 0)
            sample.push_back(all[i]);
    }
    return sample;
}

std::unique_ptr<ri::CSensor> makeSensor(Kind kind) {
    switch (kind) {
        case Kind::Z11:
            return std::make_unique<ri::CSensorZ11>();
        case Kind::Z14:
            return std::make_unique<ri::CSensorZ14>();
        case Kind::Z16:
            return std::make_unique<ri::CSensorZ16>();
        case Kind::Z17:
            return std::make_unique<ri::CSensorZ17>();
        case Kind::LiveVideo:
            return std::make_unique<ri::CSensorFullVideo>();
        case Kind::Reader:
        case Kind::Chip:
        case Kind::Firmware:
        case Kind::LightZ11:
        case Kind::LightZ14:
            break;
    }
    return nullptr;
}

class OlderSectionTakerTable : public TableReaderFixture,
                               public ::testing::WithParamInterface<TakerRow> {
protected:
    void TearDown() override {
        lampsZ11_.reset();
        lampsZ14_.reset();
        other_.reset();
        TableReaderFixture::TearDown();
    }
    void start() {
        ASSERT_NO_FATAL_FAILURE(openWithScene());
        ASSERT_EQ(reader_->Initialize(1, 1, false, false, false), 0);
        switch_ = reader_->GetSensor(true);
        ASSERT_NE(switch_, nullptr);
        // The reader's parts, as a host keeps them from before it takes its lock.
        light_ = reader_->GetLight(true);
        port_ = reader_->GetPort();
        i2c_ = reader_->GetI2C();
        ASSERT_TRUE(light_ != nullptr && port_ != nullptr && i2c_ != nullptr);
        ASSERT_EQ(switch_->SetParameter(SP_CALLBACK, &function_), 0);
        other_ = makeSensor(GetParam().kind);
        if (other_ != nullptr) {
            // Bound to the reader whatever its hardware makes of the rest of the set-up.
            other_->Initialize(reader_.get(), 0);
        }
        parts_.reader = reader_.get();
        parts_.chip = dynamic_cast<ri::CVideoChip*>(reader_->GetVideoChip());
        parts_.firmware = reader_->GetFirmware();
        parts_.sensor = other_.get();
        ASSERT_TRUE(parts_.chip != nullptr && parts_.firmware != nullptr);
        if (GetParam().kind == Kind::LightZ11 || GetParam().kind == Kind::LightZ14) {
            if (GetParam().kind == Kind::LightZ11) {
                lampsZ11_ = std::make_unique<ri::CLightZ11>();
                parts_.lampsZ11 = lampsZ11_.get();
                parts_.portLight = lampsZ11_.get();
            } else {
                lampsZ14_ = std::make_unique<ri::CLightZ14>();
                parts_.lampsZ14 = lampsZ14_.get();
                parts_.portLight = lampsZ14_.get();
            }
            const LightInitParams params{GetParam().kind == Kind::LightZ11 ? 5 : 12, 0, 1, 0, 0};
            ASSERT_EQ(parts_.portLight->Initialize(reader_.get(), &params), 0);
        }
        lights_->setDocument(true);
        host_->onTrigger = [lights = lights_.get()] { lights->setDocument(false); };
    }
    // The call; true when it failed as a call that gave up on the section does.
    bool call(Taker taker) {
        int r = 0;
        switch (taker) {
            case Taker::Stop:
                r = other_->StopSensor();
                break;
            case Taker::End:
                r = other_->Uninitialize();
                break;
            case Taker::InitRun:
                r = other_->Initialize(reader_.get(), 0);
                if (r == 0)
                    r = other_->RunSensor();
                break;
            case Taker::Run:
                r = other_->RunSensor();
                break;
            case Taker::SetParameter:
                // One the sensor keeps itself: the live-video sensor's image callback.
                r = other_->SetParameter(
                    GetParam().kind == Kind::LiveVideo ? SP_CALLBACK_IMAGE : SP_CALLBACK,
                    &function_);
                break;
            case Taker::GetSensor:
                return reader_->GetSensor(true) == nullptr;
            case Taker::GetLight:
                return reader_->GetLight(true) == nullptr;
            case Taker::GetUsbDevice:
                return reader_->GetUsbDevice() == nullptr;
            case Taker::GetFirmware:
                return reader_->GetFirmware() == nullptr;
            case Taker::GetPort:
                return reader_->GetPort() == nullptr;
            case Taker::GetI2C:
                return reader_->GetI2C() == nullptr;
            case Taker::GetVideoChip:
                return reader_->GetVideoChip() == nullptr;
            case Taker::ReaderInitialize:
                r = reader_->Initialize(1, 1, false, false, false);
                break;
            case Taker::ReaderUnInitialize:
                r = reader_->UnInitialize();
                break;
            case Taker::ReadDeviceParam: {
                int type = 0;
                r = reader_->ReadDeviceParam(4, &type);
                if (r == 0 && type != 1)
                    return true;
                break;
            }
            case Taker::WriteDeviceParam: {
                const int off = 0;
                r = reader_->WriteDeviceParam(11, &off);
                break;
            }
            case Taker::Synchronized:
                r = reader_->Synchronized();
                break;
            case Taker::RestoreSettings:
                r = reader_->RestoreSettings(0, 0, 1, 0);
                break;
            case Taker::LightSetLight:
                r = light_->SetLight(LM_OFF, 0);
                break;
            case Taker::LightGetVersion: {
                std::uint16_t version = 0;
                r = light_->GetVersion(&version, true);
                break;
            }
            case Taker::LightCommand: {
                int mode = -1;
                r = light_->ExecuteCommand(1, &mode);
                break;
            }
            case Taker::PortRead: {
                std::uint32_t value = 0;
                r = port_->Read(0, &value);
                break;
            }
            case Taker::PortWrite:
                r = port_->Write(0, 0, 0);
                break;
            case Taker::I2CRead: {
                std::uint8_t bytes[2] = {};
                r = i2c_->Read(0x10, bytes, sizeof bytes);
                break;
            }
            case Taker::I2CWrite: {
                const std::uint8_t bytes[1] = {0};
                r = i2c_->Write(0x10, bytes, sizeof bytes);
                break;
            }
            case Taker::Part: {
                const PartCall& part = partCalls()[static_cast<std::size_t>(GetParam().part)];
                logLines();
                r = part.run(parts_);
                lastResult_ = r;
                const bool said =
                    logged(std::string(part.gaveUp != nullptr ? part.gaveUp : part.where) +
                           ": ERROR - the critical section is still held after 500 ms");
                return said && (!part.resultTells || r == part.failure);
            }
        }
        lastResult_ = r;
        return r == ri::kFailed;
    }

    std::unique_ptr<ri::CSensor> other_;
    std::unique_ptr<ri::CLightZ11> lampsZ11_;
    std::unique_ptr<ri::CLightZ14> lampsZ14_;
    Parts parts_;
    ISensor* switch_ = nullptr;
    ILight* light_ = nullptr;
    IPort* port_ = nullptr;
    II2C* i2c_ = nullptr;
    int lastResult_ = 0;
};

TEST_P(OlderSectionTakerTable, GivesUpWithinTheBoundAndWorksOnceTheHostLetsGo) {
    const TakerRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::unique_lock<std::mutex> held(host_->hostLock);
    host_->takeLock = true;
    ASSERT_EQ(switch_->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    // The switch sensor's thread is in the host's function now, inside the section, waiting for
    // the lock this host holds.
    bool failed = false;
    logLines();
    auto made = std::async(std::launch::async, [&] { failed = call(row.taker); });
    if (made.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
    }
    held.unlock();
    made.get();
    EXPECT_TRUE(failed) << "not a bounded failure: " << lastResult_;
    // A part's row has read the log itself, and its failure is the line it looked for.
    if (failed && row.taker != Taker::Part) {
        EXPECT_GE(hostsequences::gaveUpLines(logLines(), {500}), 1u)
            << "a failure that does not say why";
    }
    // The host let go: the switch sensor measures again, and the call no longer gives up.
    const std::size_t queries = lights_->presenceQueries().size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lights_->presenceQueries().size() <= queries && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(lights_->presenceQueries().size(), queries) << "the switch sensor did not go on";
    if (row.taker != Taker::ReaderInitialize && row.taker != Taker::ReaderUnInitialize) {
        EXPECT_FALSE(call(row.taker)) << "the call failed after the host let go: " << lastResult_;
    }
    if (other_ != nullptr)
        other_->Uninitialize();
    if (lampsZ11_ != nullptr)
        lampsZ11_->Uninitialize();
    if (lampsZ14_ != nullptr)
        lampsZ14_->Uninitialize();
    EXPECT_EQ(switch_->StopSensor(), 0);
    EXPECT_EQ(switch_->Uninitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Older, OlderSectionTakerTable, ::testing::ValuesIn(takerRows()),
                         [](const auto& info) { return rowName(info.param); });

// ---------------------------------------------------------------------------------------------
// Host sequences, drawn at random from a seed: a thread kind (the live-video sensor reporting by
// kind 1 or kind 2, the switch sensor, or a reader holding both), up to six actions (stop, end,
// initialise, run, set a parameter, the reader's own end, release the reader), some with the
// reader's own Initialize among them, made from another thread, inside the kind's callback, with
// the host's lock held, shared out between two host threads that act at the same time, or split
// between the callback and one to three host threads that start as it is entered. After every step: it returned within its bound, a 0 from a stop or
// an end means no report follows, and, once the host let go, the sensors stop and end with 0, no
// lamp stays on, no thread of theirs is left, and they run and stop again. The sanitizers' reports
// fail the run (nothing outlives what it touches). A few named sequences stand beside the seeds.
//
// Some split sequences end with the callback letting the reader go while the host threads are
// inside their last step or done (learnt as each host action begins); a reader of both sensors is
// then the reader's own pair. The reader goes and is not kept, whichever actions run beside.
//
// Some sequences without a release also have the window sensor of the test's own bound to the
// same reader, calibrated on the bar target beside the others and running beside the switch
// sensor, some of their steps then acting on it (drawn from a stream of their own, so that a
// seed draws the same steps as before); it tells a host of its own, and runs and stops again
// once the host let go.
//
// CI runs a fixed sample of seeds; PELLAW_HOST_SEQUENCES=<count> runs that many (from the seed
// PELLAW_HOST_SEQUENCE_SEED, 1 when not given).

enum class SeqKind { LiveVideoKind1, LiveVideoKind2, Switch, Pair };
enum class SeqPlace { Other, Inside, Held, TwoHosts, Split };
enum class SeqOp { Stop, End, Init, Run, SetParameter, ReaderEnd, Release, ReaderInit };

// The sensor a step acts on.
constexpr int kReaders = 0;  // the reader's sensor
constexpr int kBeside = 1;   // (Pair) the switch sensor beside it
constexpr int kWindow = 2;   // the window sensor beside them

struct SeqStep {
    SeqOp op;
    int target = kReaders;
};

struct Sequence {
    std::string name;
    SeqKind kind;
    SeqPlace place;
    std::vector<SeqStep> steps;
    int others = 0;       // Split: the host threads beside the callback
    bool window = false;  // the window sensor runs beside, on the same reader
};

const char* nameOf(SeqOp op) {
    const char* names[] = {"Stop",      "End",     "Init",      "Run",
                           "Param", "ReaderEnd", "Release", "ReaderInit"};
    return names[static_cast<int>(op)];
}

std::string describe(SeqKind kind, SeqPlace place, const std::vector<SeqStep>& steps) {
    const char* kinds[] = {"LiveVideoKind1", "LiveVideoKind2", "Switch", "Pair"};
    const char* places[] = {"Other", "Inside", "Held", "TwoHosts", "Split"};
    std::string name =
        std::string(kinds[static_cast<int>(kind)]) + "_" + places[static_cast<int>(place)] + "_";
    for (const SeqStep& s : steps)
        name += std::string(nameOf(s.op)) + (s.target == kBeside   ? "2"
                                             : s.target == kWindow ? "W"
                                                                   : "");
    return name;
}

void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}

Sequence drawSequence(std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto draw = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto kind = static_cast<SeqKind>(draw(4));
    const auto place = static_cast<SeqPlace>(draw(5));
    const int others = place == SeqPlace::Split ? 1 + draw(2) : 0;
    // A release by one host while another may not have begun its step yet, or with a sensor of
    // the test's own bound to the reader, is the host's fault, not a sequence to judge.
    const bool mayRelease =
        kind != SeqKind::Pair && place != SeqPlace::TwoHosts && place != SeqPlace::Split;
    std::vector<SeqStep> steps;
    const int length = 1 + draw(6);
    for (int i = 0; i < length; ++i) {
        auto op = static_cast<SeqOp>(draw(mayRelease ? 7 : 6));
        steps.push_back({op, kind == SeqKind::Pair ? draw(2) : 0});
        if (op == SeqOp::Release)
            break;
    }
    // Drawn apart, so that a seed draws the same steps as before; a release with a sensor of the
    // test's own bound to the reader is the host's fault.
    // Beside the live-video sensor the window sensor is calibrated but never run: its window
    // mode would take the image sensor from the live video, which no reader asks of it.
    std::mt19937 windowRng(seed ^ 0x9e3779b9u);
    bool window = windowRng() % (kind == SeqKind::Switch ? 2 : 3) == 0;
    for (const SeqStep& s : steps)
        window = window && s.op != SeqOp::Release;
    if (window) {
        for (SeqStep& s : steps) {
            const bool mayAct =
                s.op <= SeqOp::SetParameter && (kind == SeqKind::Switch || s.op != SeqOp::Run);
            if (mayAct && windowRng() % 2 == 0)
                s.target = kWindow;
        }
    }
    // Split, drawn apart too: the callback lets the reader go as its last step, once every other
    // host thread is inside its last step or done (a host never calls a reader it let go).
    std::mt19937 releaseRng(seed ^ 0x85ebca6bu);
    const auto drawRelease = [&releaseRng](int n) {
        return static_cast<int>(releaseRng() % static_cast<unsigned>(n));
    };
    if (place == SeqPlace::Split && !window && drawRelease(3) == 0) {
        std::vector<SeqStep> released = steps;
        const std::size_t actors = static_cast<std::size_t>(others) + 1;
        while (released.size() % actors != 0) {
            const auto op = static_cast<SeqOp>(drawRelease(6));
            released.push_back({op, kind == SeqKind::Pair ? drawRelease(2) : 0});
        }
        released.push_back({SeqOp::Release});
        steps = std::move(released);
    }
    // Drawn apart as well: a third host thread beside the callback, and the reader's own
    // Initialize among the steps (not beside the window sensor, whose calibration the reader's
    // lights Initialize would undo under it). The callback's release stays its last step.
    std::mt19937 initRng(seed ^ 0x27d4eb2fu);
    const auto drawInit = [&initRng](int n) {
        return static_cast<int>(initRng() % static_cast<unsigned>(n));
    };
    int hosts = others;
    if (place == SeqPlace::Split && others == 2 && drawInit(3) == 0)
        hosts = 3;
    const bool release = !steps.empty() && steps.back().op == SeqOp::Release;
    if (release)
        steps.pop_back();
    if (!window && drawInit(2) == 0) {
        std::vector<SeqStep> with;
        for (const SeqStep& step : steps) {
            if (drawInit(3) == 0)
                with.push_back({SeqOp::ReaderInit});
            with.push_back(step);
        }
        if (drawInit(3) == 0)
            with.push_back({SeqOp::ReaderInit});
        steps = std::move(with);
    }
    if (release) {
        if (place == SeqPlace::Split) {
            while (steps.size() % static_cast<std::size_t>(hosts + 1) != 0)
                steps.push_back({static_cast<SeqOp>(drawInit(6)),
                                 kind == SeqKind::Pair ? drawInit(2) : 0});
        }
        steps.push_back({SeqOp::Release});
    }
    std::string name = "Seed" + std::to_string(seed) + "_" + describe(kind, place, steps);
    if (window)
        name += "_Window";
    if (hosts != 0)
        name += "_Hosts" + std::to_string(hosts + 1);
    return {name, kind, place, steps, hosts, window};
}

Sequence named(SeqKind kind, SeqPlace place, std::vector<SeqStep> steps, int others = 0) {
    std::string name = "Named_" + describe(kind, place, steps);
    if (others != 0)
        name += "_Hosts" + std::to_string(others + 1);
    return {name, kind, place, std::move(steps), others};
}

std::vector<Sequence> sequences() {
    using K = SeqKind;
    using P = SeqPlace;
    using O = SeqOp;
    std::vector<Sequence> all;
    // From inside the callback: end, restart, then release the reader, end or stop.
    for (const K kind : {K::LiveVideoKind1, K::LiveVideoKind2, K::Switch}) {
        for (const O last : {O::Release, O::End, O::Stop})
            all.push_back(named(kind, P::Inside, {{O::End}, {O::Init}, {O::Run}, {last}}));
        // Two restarts from the same callback: its thread is the oldest of three lives.
        all.push_back(named(kind, P::Inside, {{O::End}, {O::Init}, {O::End}, {O::Init}, {O::End}}));
    }
    // From inside the switch sensor's callback, holding the section: stop or end the live-video
    // sensor beside it, whose thread may be waiting for that section.
    all.push_back(named(K::Pair, P::Inside, {{O::Stop}}));
    all.push_back(named(K::Pair, P::Inside, {{O::End}}));
    all.push_back(named(K::Pair, P::Held, {{O::Stop}, {O::End}}));
    // One host ends while another restarts.
    all.push_back(named(K::LiveVideoKind1, P::TwoHosts, {{O::End}, {O::Init}, {O::Run}}));
    all.push_back(
        named(K::LiveVideoKind2, P::TwoHosts, {{O::End}, {O::Init}, {O::Stop}, {O::Run}}));
    // From inside the switch sensor's callback, holding the section: end and restart the window
    // sensor beside it, whose thread may be waiting for that section.
    all.push_back(
        named(K::Switch, P::Inside,
              {{O::Stop, kWindow}, {O::End, kWindow}, {O::Init, kWindow}, {O::Run, kWindow}}));
    all.back().name += "_Window";
    all.back().window = true;
    // The image callback ends its sensor and starts it again (the new thread waits for the
    // callback's), then lets the reader go once another host thread is inside the reader's end,
    // which ends that new thread.
    all.push_back(named(K::LiveVideoKind2, P::Split,
                        {{O::End}, {O::SetParameter}, {O::Init}, {O::ReaderEnd}, {O::Release}}, 1));
    // The switch callback lets the reader go while host threads end the live-video sensor beside
    // it and the reader itself.
    all.push_back(named(K::Pair, P::Split, {{O::Release}, {O::End}, {O::ReaderEnd}}, 2));
    // The reader's Initialize on one host thread while another, or the callback, stops or ends
    // its sensor; then beside three host threads, and beside the callback's release.
    for (const K kind : {K::LiveVideoKind1, K::Switch}) {
        for (const O action : {O::Stop, O::End})
            all.push_back(named(kind, P::TwoHosts, {{O::ReaderInit}, {action}, {O::Run}}));
    }
    all.push_back(named(K::LiveVideoKind1, P::Split, {{O::End}, {O::ReaderInit}}, 1));
    all.push_back(named(K::LiveVideoKind2, P::Split, {{O::Stop}, {O::ReaderInit}}, 1));
    all.push_back(named(K::LiveVideoKind1, P::Split,
                        {{O::End}, {O::ReaderInit}, {O::Stop}, {O::ReaderEnd}}, 3));
    all.push_back(named(K::LiveVideoKind2, P::Split, {{O::Release}, {O::ReaderInit}}, 1));
    for (const std::uint32_t seed : hostsequences::seeds(6))
        all.push_back(drawSequence(seed));
    return all;
}

// The window sensor's frames (the XGA frame of its search and its window) show the bar target;
// every other frame is the live scene's. While the sensor reports, its windows show the target
// covered and uncovered by turns of four, so that it tells its host of both.
class LiveAndTargetRenderer final : public sim::camreader::SimFrameRenderer {
public:
    LiveAndTargetRenderer(std::shared_ptr<sim::camreader::SimFrameRenderer> live,
                          std::shared_ptr<sim::legacy::SimLegacySceneRenderer> target)
        : live_(std::move(live)), target_(std::move(target)) {}
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        const bool window = request.width == 256 && request.height == 64;
        const bool targets = window || (request.width == 1024 && request.height == 768);
        if (window) {
            const bool covered = reporting_ && (windows_ / 4) % 2 == 1;
            target_->withScene(
                [covered](sim::scene::SimScene& s) { s.target()->covered = covered; });
        }
        (targets ? static_cast<sim::camreader::SimFrameRenderer&>(*target_) : *live_)
            .render(request, out);
        windows_ += window ? 1 : 0;
    }
    std::size_t windows() const { return windows_; }
    // Off while the sensor calibrates, which needs the target seen.
    void report(bool on) { reporting_ = on; }

private:
    std::shared_ptr<sim::camreader::SimFrameRenderer> live_;
    std::shared_ptr<sim::legacy::SimLegacySceneRenderer> target_;
    std::atomic<std::size_t> windows_{0};
    std::atomic<bool> reporting_{false};
};

// Where each host thread beside the callback stands: in an earlier step, in its last step (it
// holds its sensor's action lock or is counted among the reader's actions), or done.
struct SeqActor {
    std::atomic<int> stage{0};  // 0, 1 in the last step, 2 done
    std::atomic<bool> lastNow{false};
};
thread_local SeqActor* tlSeqActor = nullptr;

struct SeqDone {
    SeqStep step;
    int result = 1;
    int callsReturned = 0;
    int callsAfter = -1;     // when the next step that may start reports began, or once settled
    int windowReturned = 0;  // the window sensor's host's calls, likewise
    int windowAfter = -1;
};

class OlderHostSequence : public TableReaderFixture,
                          public ::testing::WithParamInterface<Sequence> {
protected:
    void SetUp() override {
        // Over the tear-down too, which a hung sequence would hang.
        watchdog_ =
            std::make_unique<hostsequences::Watchdog>(GetParam().name, std::chrono::seconds(120));
        TableReaderFixture::SetUp();
    }
    void TearDown() override {
        hostthread::setEnteringHook(nullptr);
        if (second_ != nullptr) {
            second_->StopSensor();
            second_->Uninitialize();
        }
        second_.reset();
        if (window_ != nullptr) {
            window_->StopSensor();
            window_->Uninitialize();
        }
        window_.reset();
        if (video_ != nullptr)
            video_->frames().setRenderer(nullptr);
        TableReaderFixture::TearDown();
        watchdog_.reset();
    }
    SeqKind kind() const { return GetParam().kind; }
    bool releases() const {
        for (const SeqStep& s : GetParam().steps) {
            if (s.op == SeqOp::Release)
                return true;
        }
        return false;
    }
    bool hasSwitch() const { return kind() == SeqKind::Switch || kind() == SeqKind::Pair; }

    void start() {
        ASSERT_NO_FATAL_FAILURE(openWithScene());
        readerRaw_ = reader_.get();
        host_->triggerKind = kind() == SeqKind::LiveVideoKind2 ? 2 : 1;
        if (kind() == SeqKind::Switch) {
            ASSERT_EQ(reader_->Initialize(1, 1, false, false, false), 0);
            sensors_.push_back(reader_->GetSensor(true));
        } else {
            ASSERT_EQ(reader_->Initialize(1, 1, true, false, false), 0);
            sensors_.push_back(reader_->GetSensor(true));
            ASSERT_NE(dynamic_cast<ri::CSensorFullVideo*>(sensors_[0]), nullptr);
            ASSERT_EQ(sensors_[0]->SetParameter(SP_CALLBACK_IMAGE, &function_), 0);
            relay().always(1403, light(2));
            // Present (a state report once), or a moving document (its image every round).
            relay().always(1405, status(kind() == SeqKind::LiveVideoKind1 ? 11 : 12));
        }
        ASSERT_EQ(sensors_[0]->SetParameter(SP_CALLBACK, &function_), 0);
        if (kind() == SeqKind::Pair && releases()) {
            // The reader's own switch sensor beside: a sensor of the host's own would outlive
            // the reader the host lets go, bound to it.
            ASSERT_EQ(reader_->Initialize(1, 1, false, false, false), 0);
            sensors_.push_back(reader_->GetSensor(true));
            ASSERT_NE(sensors_[1], sensors_[0]);
            ASSERT_EQ(sensors_[1]->SetParameter(SP_CALLBACK, &function_), 0);
        } else if (kind() == SeqKind::Pair) {
            // The switch sensor on the same reader, with a thread of its own: it reports the
            // switch (kind 1) inside the reader's section; the live-video one only images.
            second_ = std::make_unique<ri::CSensor>();
            ASSERT_EQ(second_->Initialize(reader_.get(), 1), 0);
            ASSERT_EQ(second_->SetParameter(SP_CALLBACK, &function_), 0);
            sensors_.push_back(second_.get());
        }
        if (GetParam().window) {
            auto target =
                std::make_shared<sim::legacy::SimLegacySceneRenderer>(video_->sensorPtr());
            target->withScene([](sim::scene::SimScene& s) {
                sim::scene::PlacedTarget bars;
                bars.pattern = sim::scene::TargetPattern::BarTarget;
                bars.origin = cv::Point(2 * 300, 2 * 200);
                bars.scale = 2;
                s.placeTarget(bars);
            });
            both_ = std::make_shared<LiveAndTargetRenderer>(scene_, target);
            video_->frames().setRenderer(both_);
            window_ = std::make_unique<ri::CSensorZ17>();
            ASSERT_EQ(window_->Initialize(reader_.get(), 1), 0);
            ASSERT_EQ(window_->SetParameter(SP_CALLBACK, &windowFunction_), 0);
            both_->report(true);
        }
        if (hasSwitch()) {
            // Placed once calibrated, taken away at the report, so a thread that still runs
            // reports again.
            lights_->setDocument(true);
            host_->onTrigger = [lights = lights_.get()] { lights->setDocument(false); };
        }
    }
    std::size_t measured() {
        return relay().calls(1405).size() + lights_->presenceQueries().size();
    }
    bool waitMeasured(std::size_t n) {
        return hostsequences::waitUntil([&] { return measured() >= n; });
    }
    // Each step on its sensor, as the host makes it.
    SeqDone act(const SeqStep& step) {
        SeqDone d;
        d.step = step;
        ISensor* sensor = step.target == kWindow
                              ? window_.get()
                              : sensors_.at(static_cast<std::size_t>(step.target));
        switch (step.op) {
            case SeqOp::Stop:
                d.result = sensor->StopSensor();
                break;
            case SeqOp::End:
                d.result = sensor->Uninitialize();
                break;
            case SeqOp::Init:
                if (step.target == kWindow)
                    both_->report(false);
                d.result = sensor->Initialize(readerRaw_, 1);
                if (step.target == kWindow)
                    both_->report(true);
                break;
            case SeqOp::Run:
                d.result = sensor->RunSensor();
                break;
            case SeqOp::SetParameter:
                d.result = sensor->SetParameter(
                    SP_CALLBACK, step.target == kWindow ? &windowFunction_ : &function_);
                break;
            case SeqOp::ReaderEnd:
                d.result = readerRaw_->UnInitialize();
                break;
            case SeqOp::ReaderInit:
                // The reader's own sensor of the kind: a switch sensor of the test's own beside
                // the live-video one stays the test's.
                d.result = readerRaw_->Initialize(1, 1, kind() != SeqKind::Switch, false, false);
                break;
            case SeqOp::Release: {
                // Once every other host thread is inside its last step or done.
                othersInLastStep_ = waitOthersInLastStep();
                std::shared_ptr<IReaderDevice> last = std::move(reader_);
                last.reset();
                d.result = 0;
                break;
            }
        }
        d.callsReturned = host_->calls();
        d.windowReturned = windowCalls();
        return d;
    }
    // A host thread beside the callback marks its last step, so that a release may wait for it
    // to be inside the reader.
    void actAll(const std::vector<SeqStep>& steps, std::vector<SeqDone>& done,
                SeqActor* actor = nullptr) {
        tlSeqActor = actor;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const SeqStep& step = steps[i];
            if (step.op == SeqOp::Run || step.op == SeqOp::Init || step.op == SeqOp::ReaderInit) {
                for (SeqDone& d : done) {
                    if (d.callsAfter < 0 && step.target != kWindow)
                        d.callsAfter = host_->calls();
                    if (d.windowAfter < 0 && step.target == kWindow)
                        d.windowAfter = windowCalls();
                }
            }
            // A parameter takes no action lock: a release waits for it to be over.
            if (actor != nullptr && i + 1 == steps.size() && step.op != SeqOp::SetParameter)
                actor->lastNow = true;
            done.push_back(act(step));
        }
        if (actor != nullptr) {
            std::lock_guard lock(host_->mutex);
            actor->stage = 2;
            host_->changed.notify_all();
        }
        tlSeqActor = nullptr;
    }
    // Learnt as each host action begins (see hostthread::setEnteringHook).
    void watchActors(int count) {
        for (int k = 0; k < count; ++k)
            actors_.push_back(std::make_unique<SeqActor>());
        if (count == 0)
            return;
        hostthread::setEnteringHook([host = host_] {
            SeqActor* a = tlSeqActor;
            if (a == nullptr || !a->lastNow || a->stage.load() != 0)
                return;
            std::lock_guard lock(host->mutex);
            a->stage = 1;
            host->changed.notify_all();
        });
    }
    // A hang guard only: every step returns within its bounds.
    bool waitOthersInLastStep() {
        std::unique_lock lock(host_->mutex);
        return host_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& a : actors_) {
                if (a->stage.load() == 0)
                    return false;
            }
            return true;
        });
    }

    std::vector<ISensor*> sensors_;
    std::unique_ptr<ri::CSensor> second_;
    // The window sensor beside, with a host of its own that only counts.
    std::unique_ptr<ri::CSensorZ17> window_;
    std::shared_ptr<LiveAndTargetRenderer> both_;
    static std::atomic<int>& windowCalls() {
        static std::atomic<int> calls{0};
        return calls;
    }
    static void WINAPI windowCallback(HANDLE, int, unsigned, void*) { ++windowCalls(); }
    SensorCallback windowFunction_ = &windowCallback;
    std::unique_ptr<hostsequences::Watchdog> watchdog_;
    IReaderDevice* readerRaw_ = nullptr;  // what the steps use: the release takes reader_
    std::vector<std::unique_ptr<SeqActor>> actors_;
    std::atomic<bool> othersInLastStep_{true};
};

TEST_P(OlderHostSequence, EachStepKeepsItsBoundAndNothingOutlivesWhatItTouches) {
    const Sequence& seq = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<SeqDone> done;
    std::vector<SeqDone> doneBy2;
    std::mutex m;
    std::condition_variable acted;
    bool actedInside = false;
    std::unique_lock<std::mutex> held(host_->hostLock, std::defer_lock);
    // Split: step i goes to actor i % (others + 1), actor 0 being the callback; the others are
    // host threads that start as the callback is entered, each with its own record.
    std::vector<std::vector<SeqStep>> shares(static_cast<std::size_t>(seq.others) + 1);
    for (std::size_t i = 0; i < seq.steps.size(); ++i)
        shares[i % shares.size()].push_back(seq.steps[i]);
    std::vector<std::vector<SeqDone>> doneByOthers(static_cast<std::size_t>(seq.others));
    std::vector<std::future<void>> others;  // written inside the callback, before actedInside
    watchActors(seq.others);
    if (seq.place == SeqPlace::Inside || seq.place == SeqPlace::Split) {
        host_->inside = [&] {
            for (std::size_t k = 1; k < shares.size(); ++k)
                others.push_back(std::async(std::launch::async, [&, k] {
                    actAll(shares[k], doneByOthers[k - 1], actors_[k - 1].get());
                }));
            actAll(shares[0], done);
            std::lock_guard guard(m);
            actedInside = true;
            acted.notify_all();
        };
    } else if (seq.place == SeqPlace::Held) {
        held.lock();
        host_->takeLock = true;
    }
    if (window_ != nullptr && kind() == SeqKind::Switch) {
        // Reporting before the steps begin, and on while they run.
        const int before = windowCalls();
        ASSERT_EQ(window_->RunSensor(), 0);
        ASSERT_TRUE(hostsequences::waitUntil([&] { return windowCalls() > before; }))
            << "the window sensor told nothing";
    }
    for (ISensor* s : sensors_)
        ASSERT_EQ(s->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    if (seq.place == SeqPlace::Inside || seq.place == SeqPlace::Split) {
        {
            std::unique_lock guard(m);
            ASSERT_TRUE(acted.wait_for(guard, std::chrono::seconds(60), [&] {
                return actedInside;
            })) << "the steps inside the callback did not return";
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::future<void>& other : others) {
            EXPECT_EQ(other.wait_until(deadline), std::future_status::ready)
                << "a host thread's step did not return";
            other.get();
        }
    } else {
        const auto act = [&](const std::vector<SeqStep>& steps, bool second) {
            actAll(steps, second ? doneBy2 : done);
        };
        EXPECT_TRUE(
            hostsequences::actOnHosts(seq.steps, seq.place == SeqPlace::TwoHosts, held, act))
            << "a step did not return";
    }
    if (held.owns_lock())
        held.unlock();
    ASSERT_TRUE(hostsequences::waitTriggerReturned(*host_)) << "the host's function did not return";
    ASSERT_TRUE(waitOutOfHost()) << "a sensor thread stayed inside the host's function";
    EXPECT_TRUE(othersInLastStep_)
        << "a host thread beside the release did not begin its last step";
    std::vector<std::string> lines = logLines();
    {
        std::vector<int> results;
        for (const SeqDone& d : done)
            results.push_back(d.result);
        for (const SeqDone& d : doneBy2)
            results.push_back(d.result);
        for (const std::vector<SeqDone>& by : doneByOthers)
            for (const SeqDone& d : by)
                results.push_back(d.result);
        EXPECT_EQ(unexplainedFailures(results, lines), 0u) << "a failure that does not say why";
    }
    const bool released = reader_ == nullptr;
    // Settled: whatever was let go has left the host; the sensors stop and end with 0.
    if (!released) {
        for (ISensor* s : sensors_) {
            EXPECT_EQ(s->StopSensor(), 0) << "a stop once the host let go";
            EXPECT_EQ(s->Uninitialize(), 0) << "an end once the host let go";
        }
    }
    if (window_ != nullptr) {
        EXPECT_EQ(window_->StopSensor(), 0) << "a stop of the window sensor once the host let go";
        EXPECT_EQ(window_->Uninitialize(), 0) << "an end of the window sensor once the host let go";
    }
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000))
        << hostthread::HostThread::liveThreads() << " sensor threads still run after the end";
    // A released reader goes on the callback's thread once the actions inside it are over.
    for (std::string& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "a released reader was kept";
    const int settled = host_->calls();
    const int windowSettled = windowCalls();
    bool restarts = false;
    for (const SeqStep& s : seq.steps)
        restarts = restarts || s.op == SeqOp::ReaderInit ||
                   ((s.op == SeqOp::Init || s.op == SeqOp::Run) && s.target != kWindow);
    done.insert(done.end(), doneBy2.begin(), doneBy2.end());
    for (const std::vector<SeqDone>& by : doneByOthers)
        done.insert(done.end(), by.begin(), by.end());
    for (SeqDone& d : done) {
        SCOPED_TRACE(nameOf(d.step.op));
        if (d.step.op == SeqOp::Release || d.step.op == SeqOp::Init || d.step.op == SeqOp::Run ||
            d.step.op == SeqOp::ReaderInit)
            continue;
        // Where a sensor thread holds the section inside the host's function, which waits for
        // the host's lock, a step fails within its bound; so does one that waits for the thread
        // the callback's own steps keep in the host.
        if (seq.place == SeqPlace::Held || seq.place == SeqPlace::Split) {
            EXPECT_TRUE(d.result == 0 || d.result == ri::kFailed) << d.result;
        } else {
            EXPECT_EQ(d.result, 0);
        }
        if (d.step.op == SeqOp::SetParameter || d.result != 0)
            continue;
        if (d.step.target == kWindow) {
            // The window sensor tells its own host: nothing after a 0 until its next run.
            if (seq.place != SeqPlace::TwoHosts && seq.place != SeqPlace::Split) {
                EXPECT_EQ(d.windowAfter < 0 ? windowSettled : d.windowAfter, d.windowReturned)
                    << "a window report after a 0";
            }
            continue;
        }
        // Nothing is reported after a 0 until the next run (the switch beside the live-video
        // sensor reports on its own). Two hosts' steps have no order between them: there only
        // where no step starts a sensor again.
        if (kind() == SeqKind::Pair)
            continue;
        if (seq.place != SeqPlace::TwoHosts && seq.place != SeqPlace::Split) {
            EXPECT_EQ(d.callsAfter < 0 ? settled : d.callsAfter, d.callsReturned)
                << "a report after a 0";
        } else if (!restarts) {
            EXPECT_EQ(settled, d.callsReturned) << "a report after a 0";
        }
    }
    if (released)
        return;
    if (window_ != nullptr) {
        // The window sensor runs and stops again: it lights its lamp from its start until a stop
        // of its run puts it out.
        both_->report(false);
        ASSERT_EQ(window_->Initialize(reader_.get(), 1), 0);
        const std::size_t windows = both_->windows();
        ASSERT_EQ(window_->RunSensor(), 0);
        EXPECT_TRUE(hostsequences::waitUntil([&] { return both_->windows() > windows; }))
            << "the window sensor took no window after a new run";
        EXPECT_EQ(window_->StopSensor(), 0);
        EXPECT_EQ(window_->Uninitialize(), 0);
    }
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
    // The sensors run and stop again.
    for (ISensor* s : sensors_)
        ASSERT_EQ(s->Initialize(reader_.get(), 1), 0);
    if (hasSwitch())
        lights_->setDocument(false);
    const std::size_t rounds = measured();
    for (ISensor* s : sensors_)
        ASSERT_EQ(s->RunSensor(), 0);
    ASSERT_TRUE(waitMeasured(rounds + 1)) << "nothing was measured after a new run";
    for (ISensor* s : sensors_) {
        EXPECT_EQ(s->StopSensor(), 0);
        EXPECT_EQ(s->Uninitialize(), 0);
    }
    const int stopped = host_->calls();
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
    EXPECT_EQ(host_->calls(), stopped);
}

INSTANTIATE_TEST_SUITE_P(Older, OlderHostSequence, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return info.param.name; });

// A reader holding the live-video sensor and the switch sensor. The switch sensor's thread calls
// the host inside the reader's section, and the host stops or ends the live-video sensor from
// there, while that sensor's thread has just left its own callback and waits for the same
// section to tell its round: host -> live-video thread -> section -> switch thread -> host. The
// live-video thread gives up the section once the stop or end is asked of it, so the call
// returns 0 within its bound and the thread parks or ends.
struct PairHost {
    std::mutex mutex;
    std::condition_variable changed;
    bool videoIn = false;
    bool gateOpen = false;
    bool videoLeft = false;
    bool switchDone = false;
    int switchReports = 0;
    std::function<void()> onSwitch;
    std::function<void()> onImage;  // in the first image call, once the gate opened

    static std::atomic<PairHost*>& current() {
        static std::atomic<PairHost*> host{nullptr};
        return host;
    }
    static void WINAPI callback(HANDLE, int kind, unsigned value, void* data) {
        PairHost* h = current();
        if (h == nullptr)
            return;
        std::unique_lock lock(h->mutex);
        if (kind == 1)
            ++h->switchReports;
        if (kind == 2 && data != nullptr && !h->videoIn) {
            // The live-video thread's first image: held until the switch sensor reports.
            h->videoIn = true;
            h->changed.notify_all();
            h->changed.wait(lock, [h] { return h->gateOpen; });
            if (const std::function<void()> inside = std::move(h->onImage)) {
                lock.unlock();
                inside();
                lock.lock();
            }
            h->videoLeft = true;
            h->changed.notify_all();
        } else if (kind == 1 && value == SS_DOCUMENT_PRESENT && h->onSwitch) {
            const std::function<void()> inside = std::move(h->onSwitch);
            h->onSwitch = nullptr;
            lock.unlock();
            inside();
            lock.lock();
            h->switchDone = true;
            h->changed.notify_all();
        }
    }
    template <class P>
    bool waitFor(P pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), pred);
    }
};

// A reader holding the live-video sensor and, beside it, the switch sensor of the test's own,
// both calling PairHost's callback; every test of the pair is watched over its tear-down too,
// which a hung call would hang.
class PairReaderFixture : public TableReaderFixture {
protected:
    explicit PairReaderFixture(const char* name) : name_(name) {}
    void SetUp() override {
        watchdog_ = std::make_unique<hostsequences::Watchdog>(name_, std::chrono::seconds(60));
        TableReaderFixture::SetUp();
    }
    void TearDown() override {
        PairHost::current() = nullptr;
        if (second_ != nullptr) {
            second_->StopSensor();
            second_->Uninitialize();
        }
        second_.reset();
        TableReaderFixture::TearDown();
        watchdog_.reset();
    }
    // A new PairHost and the reader with the live-video sensor (a moving document: its image
    // every round), initialised, not running; the live-video sensor.
    void openVideo(PairHost*& host, ISensor*& video) {
        static auto* kept = new std::vector<std::unique_ptr<PairHost>>;  // see TableHost
        kept->push_back(std::make_unique<PairHost>());
        host = kept->back().get();
        PairHost::current() = host;
        ASSERT_NO_FATAL_FAILURE(openWithScene());
        ASSERT_EQ(reader_->Initialize(1, 1, true, false, false), 0);
        video = reader_->GetSensor(true);
        ASSERT_NE(dynamic_cast<ri::CSensorFullVideo*>(video), nullptr);
        ASSERT_EQ(video->SetParameter(SP_CALLBACK_IMAGE, &pairFunction_), 0);
        relay().always(1403, light(2));
        relay().always(1405, status(12));
    }
    // As openVideo, with the switch sensor beside it, initialised, not running.
    void openPair(PairHost*& host, ISensor*& video) {
        ASSERT_NO_FATAL_FAILURE(openVideo(host, video));
        second_ = std::make_unique<ri::CSensor>();
        ASSERT_EQ(second_->Initialize(reader_.get(), 1), 0);
        ASSERT_EQ(second_->SetParameter(SP_CALLBACK, &pairFunction_), 0);
    }

    SensorCallback pairFunction_ = &PairHost::callback;
    std::unique_ptr<ri::CSensor> second_;

private:
    const char* const name_;
    std::unique_ptr<hostsequences::Watchdog> watchdog_;
};

class OlderPairTest : public PairReaderFixture, public ::testing::WithParamInterface<bool> {
protected:
    OlderPairTest() : PairReaderFixture(GetParam() ? "PairEnd" : "PairStop") {}
};

TEST_P(OlderPairTest, AStopOrEndFromTheSwitchCallbackReturnsWhileTheVideoWaitsForTheSection) {
    const bool end = GetParam();
    PairHost* pair = nullptr;
    ISensor* video = nullptr;
    ASSERT_NO_FATAL_FAILURE(openPair(pair, video));
    PairHost& host = *pair;

    std::atomic<int> result{1};
    host.onSwitch = [&] {
        {
            std::unique_lock lock(host.mutex);
            host.gateOpen = true;
            host.changed.notify_all();
            host.changed.wait(lock, [&] { return host.videoLeft; });
        }
        result = end ? video->Uninitialize() : video->StopSensor();
    };
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.videoIn; }));
    ASSERT_EQ(second_->RunSensor(), 0);
    lights_->setDocument(true);
    ASSERT_TRUE(host.waitFor([&] { return host.switchDone; })) << "the call did not return";
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(video->IsRunning());
    // The live-video sensor is stopped (or ended) for good: it ends with 0 and its thread is
    // gone, and it runs and stops again.
    EXPECT_EQ(video->Uninitialize(), 0);
    EXPECT_EQ(second_->StopSensor(), 0);
    EXPECT_EQ(second_->Uninitialize(), 0);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
    ASSERT_EQ(video->Initialize(reader_.get(), 1), 0);
    const std::size_t rounds = relay().calls(1405).size();
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(relay().waitCalls(1405, rounds + 1)) << "nothing was measured after a new run";
    EXPECT_EQ(video->StopSensor(), 0);
    EXPECT_EQ(video->Uninitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Older, OlderPairTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "End" : "Stop"); });

// A reader holding both sensors. The live-video sensor's thread sits in its image call, which it
// makes outside the reader's section, while something else holds the section past the bound
// (here the host itself, through the reader's handle to it). An action of the switch sensor waits
// for the section meanwhile: no thread inside the host's function holds it, so none can be
// waiting there for what the action's host holds, and the action waits on and returns 0 once
// the section is free.
class OlderSectionOutsideTheHostTest : public PairReaderFixture {
protected:
    OlderSectionOutsideTheHostTest() : PairReaderFixture("SectionOutsideTheHost") {}
};

TEST_F(OlderSectionOutsideTheHostTest, ASwitchActionWaitsOnWhileTheVideoThreadIsInItsImageCall) {
    PairHost* pair = nullptr;
    ISensor* video = nullptr;
    ASSERT_NO_FATAL_FAILURE(openPair(pair, video));
    PairHost& host = *pair;
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.videoIn; }));

    ri::CriticalSection& section =
        *ri::CriticalSectionOf(reader_->GetUsbDevice()->GetCriticalSection());
    std::unique_lock<ri::CriticalSection> held(section);
    auto stop = std::async(std::launch::async, [&] { return second_->StopSensor(); });
    // Held for four times the bound: a stop that gives up on the section returns meanwhile.
    const bool returnedWhileHeld =
        stop.wait_for(std::chrono::milliseconds(4 * hostthread::HostThread::kBoundMs)) ==
        std::future_status::ready;
    held.unlock();
    {
        std::lock_guard lock(host.mutex);
        host.gateOpen = true;
    }
    host.changed.notify_all();
    EXPECT_FALSE(returnedWhileHeld) << "the stop gave up on a section no thread in the host held";
    EXPECT_EQ(stop.get(), 0);
    EXPECT_EQ(hostsequences::gaveUpLines(logLines(), {500, 2000}), 0u);
    ASSERT_TRUE(host.waitFor([&] { return host.videoLeft; }));
    EXPECT_EQ(video->StopSensor(), 0);
    EXPECT_EQ(video->Uninitialize(), 0);
    EXPECT_EQ(second_->Uninitialize(), 0);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
}

// A reader whose own switch and live-video sensors are both inside the host's function: the
// live-video thread in its image call, outside the reader's section, then the switch thread
// reporting inside it. The host releases the reader meanwhile (its last reference): the section
// stays busy past the bound, so the reader goes on the thread that holds it once that one has
// left the host, and the live-video thread, still in its image call, is let go. Handed to the
// live-video thread instead, which holds nothing of the section, the reader and its switch
// thread would stay until the host let the image call return, polling and telling the host
// after the release.
class OlderReleaseBesideTheImageCallTest : public PairReaderFixture {
protected:
    OlderReleaseBesideTheImageCallTest() : PairReaderFixture("ReleaseBesideTheImageCall") {}
};

TEST_F(OlderReleaseBesideTheImageCallTest, TheReaderGoesOnTheThreadThatHoldsItsSection) {
    PairHost* pair = nullptr;
    ISensor* video = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVideo(pair, video));
    PairHost& host = *pair;
    // The reader's own switch sensor beside it.
    ASSERT_EQ(reader_->Initialize(1, 1, false, false, false), 0);
    ISensor* sensor = reader_->GetSensor(true);
    ASSERT_NE(sensor, video);
    ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &pairFunction_), 0);
    // Both sensors' threads, made (parked) as the sensors were initialised.
    const int threadsBefore = hostthread::HostThread::liveThreads();

    // The switch thread's report, held inside the host until the gate opens.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool in = false;
        bool open = false;
    };
    const auto gate = std::make_shared<Gate>();
    host.onSwitch = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->in = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    const auto openGates = [&] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
        {
            std::lock_guard lock(host.mutex);
            host.gateOpen = true;
        }
        host.changed.notify_all();
    };
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.videoIn; }));
    ASSERT_EQ(sensor->RunSensor(), 0);
    lights_->setDocument(true);
    {
        std::unique_lock lock(gate->mutex);
        const bool in =
            gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->in; });
        lock.unlock();
        if (!in)
            openGates();
        ASSERT_TRUE(in) << "the switch sensor did not report";
    }
    reader_.reset();  // the last reference
    EXPECT_TRUE(contains(logLines(), "the reader goes once the sensor thread leaves the host's"));
    int reportsAtRelease = 0;
    {
        std::lock_guard lock(host.mutex);
        reportsAtRelease = host.switchReports;
    }
    // The switch thread leaves the host; the document goes, which a switch thread still polling
    // would report.
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    lights_->setDocument(false);
    // The reader and its switch thread go; the live-video thread, let go, stays in the host.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hostthread::HostThread::liveThreads() > threadsBefore - 1 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int threadsWhileHeld = hostthread::HostThread::liveThreads();
    int reportsWhileHeld = 0;
    {
        std::lock_guard lock(host.mutex);
        reportsWhileHeld = host.switchReports;
    }
    openGates();
    EXPECT_EQ(threadsWhileHeld, threadsBefore - 1)
        << "the reader stayed while the live-video thread was in its image call";
    EXPECT_EQ(reportsWhileHeld, reportsAtRelease) << "the switch sensor told the host after the "
                                                     "release";
    EXPECT_TRUE(host.waitFor([&] { return host.videoLeft; }));
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
}

// The host's image callback lets the reader go (its last reference) while another host thread is
// inside a stop of the same sensor, its end, or the reader's own end, each waiting for that
// thread. The reader goes on the thread once its cycle is over, and only once the action inside
// it has returned: the action still uses the reader as it returns, whichever it is.
enum class Inside { Stop, End, ReaderEnd };

class OlderReleaseDuringAStopTest : public PairReaderFixture,
                                    public ::testing::WithParamInterface<Inside> {
protected:
    OlderReleaseDuringAStopTest() : PairReaderFixture("ReleaseDuringAnAction") {}
};

TEST_P(OlderReleaseDuringAStopTest, TheReaderGoesOnceTheActionInsideItReturned) {
    PairHost* pair = nullptr;
    ISensor* video = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVideo(pair, video));
    PairHost& host = *pair;
    IReaderDevice* const reader = reader_.get();
    host.onImage = [this] { reader_.reset(); };
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.videoIn; }));
    logLines();
    const Inside inside = GetParam();
    auto action = std::async(std::launch::async, [video, reader, inside] {
        return inside == Inside::Stop  ? video->StopSensor()
               : inside == Inside::End ? video->Uninitialize()
                                       : reader->UnInitialize();
    });
    // The action has asked the thread to stop or end: it goes on to wait for the thread.
    std::vector<std::string> lines;
    const bool asked = hostsequences::waitForLine(
        lines, inside == Inside::Stop ? "CSensorFullVideo::StopSensor: STOP sensor thread"
                                      : "CSensorFullVideo::Uninitialize: START");
    {
        std::lock_guard lock(host.mutex);
        host.gateOpen = true;
    }
    host.changed.notify_all();
    ASSERT_TRUE(asked) << "the action did not begin";
    ASSERT_EQ(action.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the action did not return";
    EXPECT_EQ(action.get(), 0);
    EXPECT_TRUE(host.waitFor([&] { return host.videoLeft; }));
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    for (std::string& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "the reader was not freed";
    EXPECT_EQ(hostsequences::gaveUpLines(lines, {500, 2000}), 0u) << "a wait gave up";
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
}

INSTANTIATE_TEST_SUITE_P(Older, OlderReleaseDuringAStopTest,
                         ::testing::Values(Inside::Stop, Inside::End, Inside::ReaderEnd),
                         [](const auto& info) {
                             return std::string(info.param == Inside::Stop  ? "Stop"
                                                : info.param == Inside::End ? "End"
                                                                            : "ReaderEnd");
                         });

// The image callback ends the sensor from its own thread and starts it again (the new thread
// waits for the callback's), then lets the reader go once another host thread has begun the
// reader's own end, which ends that new thread. The release, on the callback's thread, waits for
// the reader's end; the end may not wait for the new thread in turn, which does nothing until the
// callback's thread is over: the reader goes, and the end returns 0 (or gives up saying why).
class OlderReleaseAfterARestartInsideTest : public PairReaderFixture {
protected:
    OlderReleaseAfterARestartInsideTest() : PairReaderFixture("ReleaseAfterARestartInside") {}
    void TearDown() override {
        hostthread::setEnteringHook(nullptr);
        PairReaderFixture::TearDown();
    }
};

thread_local bool tlReaderEnd = false;

TEST_F(OlderReleaseAfterARestartInsideTest, TheReadersEndBesideTheReleaseReturnsAndTheReaderGoes) {
    PairHost* pair = nullptr;
    ISensor* video = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVideo(pair, video));
    PairHost& host = *pair;
    IReaderDevice* const reader = reader_.get();
    struct Steps {
        std::mutex mutex;
        std::condition_variable changed;
        bool restarted = false;
        bool endBegun = false;
        int restart = 1;
    };
    const auto steps = std::make_shared<Steps>();
    hostthread::setEnteringHook([steps] {
        if (!tlReaderEnd)
            return;
        std::lock_guard lock(steps->mutex);
        steps->endBegun = true;
        steps->changed.notify_all();
    });
    host.onImage = [this, video, reader, steps] {
        video->Uninitialize();
        const int r = video->Initialize(reader, 1);
        std::unique_lock lock(steps->mutex);
        steps->restart = r;
        steps->restarted = true;
        steps->changed.notify_all();
        // A hang guard only: the reader's end begins at once.
        steps->changed.wait_for(lock, std::chrono::seconds(30), [&] { return steps->endBegun; });
        lock.unlock();
        reader_.reset();
    };
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.videoIn; }));
    logLines();
    auto end = std::async(std::launch::async, [reader, steps] {
        {
            std::unique_lock lock(steps->mutex);
            if (!steps->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return steps->restarted; }))
                return 1;
        }
        tlReaderEnd = true;
        return reader->UnInitialize();
    });
    {
        std::lock_guard lock(host.mutex);
        host.gateOpen = true;
    }
    host.changed.notify_all();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the reader's end did not return";
    const int ended = end.get();
    EXPECT_TRUE(host.waitFor([&] { return host.videoLeft; }));
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    const std::vector<std::string> lines = logLines();
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "the reader was not freed";
    EXPECT_EQ(steps->restart, 0) << "the sensor did not start again";
    EXPECT_TRUE(ended == 0 || (ended == hostthread::HostThread::kFailed &&
                               hostsequences::gaveUpLines(lines, {500, 2000}) > 0))
        << ended;
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
}

// As above, with the end held: the sensor's end inside the detection module's stop, after it has
// given up the thread (which now only waits to free the reader), or the reader's own end as it
// leaves, its sensor's end over and every sensor's action lock free, or as it begins, before the
// callback lets the reader go (no sensor action runs then: only the reader's own count keeps
// it). The reader is seen to wait for the end, and goes once it returned. Freed while the end is
// held, the reader's thread would be over first.
enum class HeldEnd { SensorInModuleStop, ReaderAsItLeaves, ReaderAsItBegins };

class OlderReleaseDuringAHeldEndTest : public PairReaderFixture,
                                       public ::testing::WithParamInterface<HeldEnd> {
protected:
    OlderReleaseDuringAHeldEndTest() : PairReaderFixture("ReleaseDuringAHeldEnd") {}
    void TearDown() override {
        hostthread::OwnerActions::setLeavingHook(nullptr);
        hostthread::setEnteringHook(nullptr);
        PairReaderFixture::TearDown();
    }
};

TEST_P(OlderReleaseDuringAHeldEndTest, TheReaderWaitsForTheEndInsideIt) {
    const HeldEnd heldEnd = GetParam();
    PairHost* pair = nullptr;
    ISensor* video = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVideo(pair, video));
    PairHost& host = *pair;
    IReaderDevice* const reader = reader_.get();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool in = false;
        bool open = false;
        bool returned = false;  // the end, held or not
    };
    const auto gate = std::make_shared<Gate>();
    const auto openGate = [gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
    };
    // The first pass through the held place waits for the gate; any later one goes through.
    const auto hold = [gate] {
        std::unique_lock lock(gate->mutex);
        if (gate->in)
            return;
        gate->in = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    // Held before the callback lets the reader go, not after the sensor's end began.
    const bool heldFirst = heldEnd == HeldEnd::ReaderAsItBegins;
    if (heldEnd == HeldEnd::SensorInModuleStop)
        relay().onCall(1401, hold);
    else if (heldEnd == HeldEnd::ReaderAsItLeaves)
        hostthread::OwnerActions::setLeavingHook(hold);
    host.onImage = [this] { reader_.reset(); };
    ASSERT_EQ(video->RunSensor(), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.videoIn; }));
    const int threads = hostthread::HostThread::liveThreads();
    logLines();
    if (heldFirst) {
        hostthread::setEnteringHook([hold] {
            if (tlReaderEnd)
                hold();
        });
    }
    auto end = std::async(std::launch::async, [video, reader, heldEnd, gate] {
        tlReaderEnd = true;
        const int r =
            heldEnd == HeldEnd::SensorInModuleStop ? video->Uninitialize() : reader->UnInitialize();
        std::lock_guard lock(gate->mutex);
        gate->returned = true;
        gate->changed.notify_all();
        return r;
    });
    const auto waitHeld = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait_for(lock, std::chrono::seconds(30),
                               [&] { return gate->in || gate->returned; });
        return gate->in;
    };
    const char* const started = "CSensorFullVideo::Uninitialize: START";
    std::vector<std::string> lines;
    bool asked = false;
    bool held = false;
    if (heldFirst)
        held = waitHeld();
    else
        asked = hostsequences::waitForLine(lines, started);
    {
        std::lock_guard lock(host.mutex);
        host.gateOpen = true;
    }
    host.changed.notify_all();
    if (!heldFirst)
        held = waitHeld();
    // The reader's thread either says it waits for the end, or is over (the reader gone).
    const char* const waits = "the reader goes once the host actions running in it are over";
    bool saidItWaits = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held && std::chrono::steady_clock::now() < until) {
        for (std::string& line : logLines())
            lines.push_back(std::move(line));
        saidItWaits = contains(lines, waits);
        if (saidItWaits || hostthread::HostThread::liveThreads() < threads)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool threadOverWhileHeld = hostthread::HostThread::liveThreads() < threads;
    EXPECT_FALSE(threadOverWhileHeld && !saidItWaits)
        << "the reader went while its end was still running";
    openGate();
    if (heldFirst)
        asked = hostsequences::waitForLine(lines, started);
    ASSERT_TRUE(asked) << "the end did not begin";
    ASSERT_TRUE(held) << "the end returned without passing the held place";
    EXPECT_TRUE(saidItWaits) << "the reader did not wait for the end";
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the end did not return";
    EXPECT_EQ(end.get(), 0);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    for (std::string& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_FALSE(contains(lines, "the reader is kept")) << "the reader was not freed";
}

INSTANTIATE_TEST_SUITE_P(Older, OlderReleaseDuringAHeldEndTest,
                         ::testing::Values(HeldEnd::SensorInModuleStop, HeldEnd::ReaderAsItLeaves,
                                           HeldEnd::ReaderAsItBegins),
                         [](const auto& info) {
                             return std::string(
                                 info.param == HeldEnd::SensorInModuleStop ? "SensorInModuleStop"
                                 : info.param == HeldEnd::ReaderAsItLeaves ? "ReaderAsItLeaves"
                                                                           : "ReaderAsItBegins");
                         });

// The reader's Initialize on one host thread, held inside the reader's section (in the lights'
// Initialize) until a stop or an end of its sensor, made on another host thread or from the
// live-video sensor's own state callback, holds the sensor's action lock; then both go on. Each
// returns 0, and the sensor stops, ends, runs and stops again. Kept into the sensor's Initialize,
// which waits for the action lock, the section would keep the stop or end waiting for it, and
// neither call would return: the row then fails naming both.
enum class BesideInit { Stop, End };
enum class InitPlace { OtherHost, Callback };

struct InitRow {
    bool video;  // the live-video sensor, or the switch sensor
    BesideInit action;
    InitPlace place;
};

std::string initRowName(const InitRow& r) {
    return std::string(r.video ? "LiveVideo" : "Switch") +
           (r.action == BesideInit::Stop ? "Stop" : "End") +
           (r.place == InitPlace::OtherHost ? "OnAnotherHostThread" : "FromItsCallback");
}

thread_local bool tlReaderInit = false;  // the row's reader Initialize
thread_local bool tlBesideInit = false;  // the row's stop or end

class OlderReaderInitBesideAnActionTest : public PairReaderFixture,
                                          public ::testing::WithParamInterface<InitRow> {
protected:
    OlderReaderInitBesideAnActionTest() : PairReaderFixture("ReaderInitBesideAnAction") {}
    void TearDown() override {
        hostthread::setEnteringHook(nullptr);
        if (lights_ != nullptr)
            lights_->onCommand(nullptr);
        PairReaderFixture::TearDown();
    }
};

TEST_P(OlderReaderInitBesideAnActionTest, BothReturnAndTheSensorRunsAgain) {
    const InitRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(openWithScene());
    ASSERT_EQ(reader_->Initialize(1, 1, row.video, false, false), 0);
    ISensor* const sensor = reader_->GetSensor(true);
    ASSERT_EQ(dynamic_cast<ri::CSensorFullVideo*>(sensor) != nullptr, row.video);
    IReaderDevice* const reader = reader_.get();
    if (row.video) {
        relay().always(1403, light(2));
        // Present: one state report, the callback's.
        relay().always(1405, status(11));
    }
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool initHolds = false;   // the Initialize is inside the section
        bool actionHeld = false;  // the stop or end holds the action lock
        bool initDone = false;
        bool actionDone = false;
        int init = 1;
        int action = 1;
    };
    const auto gate = std::make_shared<Gate>();
    lights_->onCommand([gate](const sim::legacy::SimLegacyLightCommand&) {
        if (!tlReaderInit)
            return;
        std::unique_lock lock(gate->mutex);
        if (gate->initHolds)
            return;
        gate->initHolds = true;
        gate->changed.notify_all();
        // A hang guard only: the stop or end takes its action lock at once.
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->actionHeld; });
    });
    hostthread::setEnteringHook([gate] {
        if (!tlBesideInit)
            return;
        std::lock_guard lock(gate->mutex);
        gate->actionHeld = true;
        gate->changed.notify_all();
    });
    const auto initialise = [gate, reader, video = row.video] {
        tlReaderInit = true;
        const int r = reader->Initialize(1, 1, video, false, false);
        tlReaderInit = false;
        std::lock_guard lock(gate->mutex);
        gate->init = r;
        gate->initDone = true;
        gate->changed.notify_all();
    };
    const auto act = [gate, sensor, action = row.action] {
        {
            // A hang guard only: the Initialize enters the section at once.
            std::unique_lock lock(gate->mutex);
            gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->initHolds; });
        }
        tlBesideInit = true;
        const int r = action == BesideInit::Stop ? sensor->StopSensor() : sensor->Uninitialize();
        tlBesideInit = false;
        std::lock_guard lock(gate->mutex);
        gate->action = r;
        gate->actionDone = true;
        gate->changed.notify_all();
    };
    std::vector<std::thread> threads;
    if (row.place == InitPlace::OtherHost) {
        threads.emplace_back(act);
    } else {
        host_->triggerKind = 1;
        host_->inside = act;
        ASSERT_EQ(sensor->SetParameter(SP_CALLBACK, &function_), 0);
        ASSERT_EQ(sensor->RunSensor(), 0);
        ASSERT_TRUE(host_->waitTriggered()) << "the sensor reported nothing";
    }
    threads.emplace_back(initialise);
    const std::string calls =
        std::string("the reader's Initialize and the sensor's ") +
        (row.action == BesideInit::Stop ? "StopSensor" : "Uninitialize") +
        (row.place == InitPlace::OtherHost ? " on another host thread" : " from its callback");
    {
        std::unique_lock lock(gate->mutex);
        const bool initHeld = gate->initHolds;
        const bool returned = gate->changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return gate->initDone && gate->actionDone;
        });
        if (!returned) {
            ADD_FAILURE() << calls << " waited for each other"
                          << (gate->initDone     ? " (the Initialize returned)"
                              : gate->actionDone ? " (the stop or end returned)"
                                                 : "");
            // Neither can be undone: what they wait in is kept, and their threads left there.
            lock.unlock();
            new std::shared_ptr<IReaderDevice>(std::move(reader_));
            for (std::thread& t : threads)
                t.detach();
            return;
        }
        EXPECT_TRUE(initHeld || gate->initHolds) << "the Initialize sent the lights nothing";
        EXPECT_TRUE(gate->actionHeld) << "the stop or end took no action lock";
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(gate->init, 0) << "the reader's Initialize";
    EXPECT_EQ(gate->action, 0) << "the stop or end";
    if (row.place == InitPlace::Callback) {
        ASSERT_TRUE(hostsequences::waitTriggerReturned(*host_))
            << "the host's function did not return";
        ASSERT_TRUE(waitOutOfHost()) << "a sensor thread stayed inside the host's function";
    }
    // Settled: the sensor stops and ends, no thread of it stays, and it runs and stops again.
    EXPECT_EQ(sensor->StopSensor(), 0);
    EXPECT_EQ(sensor->Uninitialize(), 0);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_FALSE(lights_->lamps().any()) << "a lamp was left on";
    ASSERT_EQ(sensor->Initialize(reader, 1), 0);
    const auto measured = [&] {
        return relay().calls(1405).size() + lights_->presenceQueries().size();
    };
    const std::size_t rounds = measured();
    ASSERT_EQ(sensor->RunSensor(), 0);
    EXPECT_TRUE(hostsequences::waitUntil([&] { return measured() > rounds; }))
        << "nothing was measured after a new run";
    EXPECT_EQ(sensor->StopSensor(), 0);
    EXPECT_EQ(sensor->Uninitialize(), 0);
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_EQ(hostsequences::gaveUpLines(logLines(), {500, 2000}), 0u) << "a wait gave up";
}

INSTANTIATE_TEST_SUITE_P(
    Older, OlderReaderInitBesideAnActionTest,
    ::testing::Values(InitRow{true, BesideInit::Stop, InitPlace::OtherHost},
                      InitRow{true, BesideInit::End, InitPlace::OtherHost},
                      InitRow{false, BesideInit::Stop, InitPlace::OtherHost},
                      InitRow{false, BesideInit::End, InitPlace::OtherHost},
                      InitRow{true, BesideInit::Stop, InitPlace::Callback},
                      InitRow{true, BesideInit::End, InitPlace::Callback}),
    [](const auto& info) { return initRowName(info.param); });

}  // namespace
}  // namespace hosttable
}  // namespace ritest
