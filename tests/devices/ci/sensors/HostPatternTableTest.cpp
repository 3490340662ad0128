// The host patterns, as a table that runs: for the camera live-video sensor and another camera
// sensor, every sequence of two host actions (stop, end, initialise and run, release), made from
// another thread, inside each callback the sensor makes at each step where it makes one, or
// while the host holds the lock its function takes. Each row checks what a host relies on: the
// call returned while the host still held what it waits for, a failure is one the sensor says
// it gave up on after its bound, a 0 from a stop or an end means nothing is reported after it,
// the lights are off at the end, and the sensor runs and stops again.
//
// The whole table runs when PELLAW_HOST_TABLE=all; otherwise a fixed sample of it.
#include <gtest/gtest.h>
#include <platform/win32.h>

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

#include "FullVideoRig.h"
#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "devices/GaveUpLines.h"
#include "devices/HostSequences.h"
#include "hostthread/HostThread.h"
#include "sensors/CCamSensor.h"
#include "sensors/CCamSensorFullVideo.h"
#include "sensors/CCamSensorZ17.h"
#include "sensors/PollingThread.h"

namespace sensortest {
namespace hosttable {
namespace {

using common::modularity::ModuleRegistration;

constexpr int kEFail = ci::PollingThread::kFailed;

// The failures among the results that no log line explains: every E_FAIL is a wait the sensor
// gave up on after its bound, and says so. How long the call took is the machine's business;
// the waits for the calls only turn a hang into a failure.
std::size_t unexplainedFailures(const std::vector<int>& results,
                                const std::vector<std::string>& lines) {
    std::size_t failures = 0;
    for (const int r : results)
        failures += r == kEFail ? 1 : 0;
    // The bound a stop or an end keeps for the thread the host's callback holds, and the one a
    // host action keeps for another on the same sensor.
    const std::size_t said = hostsequences::gaveUpLines(lines, {500, 2000});
    return failures > said ? failures - said : 0;
}

enum class Action { Stop, End, InitRun, Release };
enum class Where { OtherThread, InCallback, LockHeld };
enum class Sensor { LiveVideo, Switch };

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

// The callback the actions are tied to: a kind, the value or data it comes with, and how the
// scripted scene brings it about.
enum class Trigger {
    StateAtFirstQuery,  // kind 1 from need-light query 1 (the cycle's step 9), value 0
    StateAtVerdict,     // kind 1 at the end of a cycle, value 1
    MovingImage,        // kind 2 with the image of a moving document
    EveryFrame,         // kind 6 with every analysed frame
    SwitchState,        // kind 1 of the controller's switch, value 1
};

const char* nameOf(Trigger t) {
    switch (t) {
        case Trigger::StateAtFirstQuery:
            return "Kind1AtQuery1";
        case Trigger::StateAtVerdict:
            return "Kind1AtVerdict";
        case Trigger::MovingImage:
            return "Kind2";
        case Trigger::EveryFrame:
            return "Kind6";
        case Trigger::SwitchState:
            return "Kind1";
    }
    return "";
}

struct Row {
    Sensor sensor;
    Trigger trigger;
    Where where;
    Action first;
    Action second;
};

std::string rowName(const Row& r) {
    std::string name = r.sensor == Sensor::LiveVideo ? "LiveVideo_" : "Switch_";
    name += nameOf(r.trigger);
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
    const struct {
        Sensor sensor;
        Trigger trigger;
    } callbacks[] = {{Sensor::LiveVideo, Trigger::StateAtFirstQuery},
                     {Sensor::LiveVideo, Trigger::StateAtVerdict},
                     {Sensor::LiveVideo, Trigger::MovingImage},
                     {Sensor::LiveVideo, Trigger::EveryFrame},
                     {Sensor::Switch, Trigger::SwitchState}};
    std::vector<Row> rows;
    for (const auto& c : callbacks) {
        for (const Where where : places) {
            // From another thread or under the lock, one callback kind per sensor is enough: the
            // thread is anywhere in its cycle then.
            if (where != Where::InCallback && c.trigger != Trigger::StateAtVerdict &&
                c.trigger != Trigger::SwitchState)
                continue;
            for (const Action first : actions) {
                for (const Action second : actions) {
                    // Nothing follows a release: the sensor is gone.
                    if (first == Action::Release)
                        continue;
                    rows.push_back({c.sensor, c.trigger, where, first, second});
                }
            }
        }
    }
    return rows;
}

// The whole table when asked for, else every third row (each kind of row still taken).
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

// The host: records every call it gets and runs the row's actions where the row says. It is
// never destroyed, so that a thread let go inside it may leave it at any time.
struct TableHost {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;  // calls begun
    bool triggered = false;
    bool triggerReturned = false;  // the triggering call is over
    std::function<bool(int kind, unsigned value, bool data)> isTrigger;
    std::function<void()> inside;  // runs in the trigger call
    std::function<void(int kind, unsigned value)> onEveryCall;
    std::mutex hostLock;  // the lock the host's function takes in the trigger call
    bool takeLock = false;

    static std::atomic<TableHost*>& current() {
        static std::atomic<TableHost*> host{nullptr};
        return host;
    }
    static void WINAPI callback(HANDLE, int kind, unsigned value, void* data) {
        TableHost* h = current();
        if (h == nullptr)
            return;
        bool trigger = false;
        std::function<void(int, unsigned)> every;
        {
            std::lock_guard lock(h->mutex);
            ++h->entered;
            every = h->onEveryCall;
            if (!h->triggered && h->isTrigger && h->isTrigger(kind, value, data != nullptr)) {
                h->triggered = true;
                trigger = true;
            }
            h->changed.notify_all();
        }
        if (every)
            every(kind, value);
        if (!trigger)
            return;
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

// What one action did.
struct Done {
    Action action;
    int result = 1;
    int callsBefore = 0;    // calls begun when it was asked for
    int callsReturned = 0;  // when it returned
    int callsAfter = 0;     // when the next action was asked for, or once the row settled
    bool inCallback = false;
};

// A camera sensor on its simulated reader, with the scripted scene and a recording host of its
// own (never destroyed, see TableHost): what the table and the sequences share.
class CameraHostBase : public devicetest::LoggedDeviceTest {
protected:
    // withFrames: the frame chip's reader also for the switch sensor, so that a window sensor may
    // run beside it.
    void setUpFor(Sensor which, Trigger trigger, bool withFrames = false) {
        LoggedDeviceTest::SetUp();
        trigger_ = trigger;
        if (which == Sensor::LiveVideo || withFrames) {
            videoRig_ = std::make_unique<VideoRig>(0x2C10);
            rig_ = videoRig_.get();
        } else {
            switchRig_ = std::make_unique<SensorRig>(0x2C10);
            rig_ = switchRig_.get();
        }
        ASSERT_TRUE(rig_->opened());
        ModuleScript::instance().reset(&rig_->signal());
        registration_ = std::make_unique<ModuleRegistration<ScriptedModule>>();
        // Never destroyed (see TableHost); kept where the leak checker sees it.
        static auto* kept = new std::vector<std::unique_ptr<TableHost>>;
        kept->push_back(std::make_unique<TableHost>());
        host_ = kept->back().get();
        TableHost::current() = host_;
        if (which == Sensor::LiveVideo)
            video_ = std::make_unique<ci::CCamSensorFullVideo>();
        else
            switch_ = std::make_unique<ci::CCamSensor>();
        rig_->setDeviceType(20);
    }
    void TearDown() override {
        TableHost::current() = nullptr;
        if (ISensor* s = sensor()) {
            s->StopSensor();
            s->Uninitialize();
        }
        video_.reset();
        switch_.reset();
        registration_.reset();
        videoRig_.reset();
        switchRig_.reset();
        LoggedDeviceTest::TearDown();
    }

    ISensor* sensor() {
        return video_ ? static_cast<ISensor*>(video_.get()) : static_cast<ISensor*>(switch_.get());
    }
    void release() {
        // As the reader's destructor does: the sensor ends and goes.
        if (ISensor* s = sensor())
            s->Uninitialize();
        video_.reset();
        switch_.reset();
    }
    int initialize() { return sensor()->Initialize(rig_, 1); }
    void holders() {
        ASSERT_EQ(sensor()->SetParameter(SP_CALLBACK, &function_), 0);
        if (video_) {
            ASSERT_EQ(sensor()->SetParameter(SP_CALLBACK_IMAGE, &function_), 0);
            ASSERT_EQ(sensor()->SetParameter(SP_CALLBACK_ALL, &function_), 0);
        }
    }
    // The sensor runs and stops again, initialised first unless it still runs: a frame is
    // analysed (the switch sensor reports the document gone that the trigger left), the stop and
    // the end say 0, no thread is left, the light is off and nothing is reported after the end.
    void runsAndStopsAgain(bool initialise) {
        {
            std::lock_guard lock(host_->mutex);
            host_->isTrigger = nullptr;
        }
        if (initialise) {
            ASSERT_EQ(initialize(), 0);
        }
        const std::size_t frames = ModuleScript::instance().frames().size();
        const int before = host_->calls();
        ASSERT_EQ(sensor()->RunSensor(), 0);
        if (video_) {
            ASSERT_TRUE(ModuleScript::instance().waitForFrames(frames + 1))
                << "nothing was analysed after a new run";
        } else {
            rig_->controller().setDocumentPresent(false);
            ASSERT_TRUE(host_->waitCalls(before + 1)) << "nothing was reported after a new run";
        }
        EXPECT_EQ(sensor()->StopSensor(), 0);
        EXPECT_EQ(sensor()->Uninitialize(), 0);
        const int stopped = host_->calls();
        EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
        if (video_) {
            EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
        }
        EXPECT_EQ(host_->calls(), stopped) << "a report after the end";
    }
    // The scene that brings the row's callback about.
    void scene() {
        ModuleScript& script = ModuleScript::instance();
        switch (trigger_) {
            case Trigger::StateAtFirstQuery:
                script.setPasses({{11, 0}});
                host_->onEveryCall = [](int kind, unsigned value) {
                    if (kind == 1 && value == 1)
                        ModuleScript::instance().setQueryStatuses({0});
                };
                host_->isTrigger = [](int kind, unsigned value, bool) {
                    return kind == 1 && value == 0;
                };
                break;
            case Trigger::StateAtVerdict:
                script.setPasses({{11, 0}});
                host_->isTrigger = [](int kind, unsigned value, bool) {
                    return kind == 1 && value == 1;
                };
                break;
            case Trigger::MovingImage:
                script.setPasses({{12, 0}});
                host_->isTrigger = [](int kind, unsigned, bool data) { return kind == 2 && data; };
                break;
            case Trigger::EveryFrame:
                script.setPasses({{11, 0}});
                host_->isTrigger = [](int kind, unsigned, bool data) { return kind == 6 && data; };
                break;
            case Trigger::SwitchState:
                rig_->controller().setDocumentPresent(true);
                host_->isTrigger = [](int kind, unsigned value, bool) {
                    return kind == 1 && value == 1;
                };
                break;
        }
    }

    std::unique_ptr<VideoRig> videoRig_;
    std::unique_ptr<SensorRig> switchRig_;
    SensorRig* rig_ = nullptr;
    std::unique_ptr<ModuleRegistration<ScriptedModule>> registration_;
    TableHost* host_ = nullptr;
    SensorCallback function_ = &TableHost::callback;
    std::unique_ptr<ci::CCamSensorFullVideo> video_;
    std::unique_ptr<ci::CCamSensor> switch_;
    Trigger trigger_ = Trigger::StateAtVerdict;
};

class HostPatternTable : public CameraHostBase, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override { setUpFor(GetParam().sensor, GetParam().trigger); }
    // Runs one action; a release is an end and the sensor's destruction.
    Done act(Action action, bool inCallback) {
        Done d;
        d.action = action;
        d.inCallback = inCallback;
        d.callsBefore = host_->calls();
        switch (action) {
            case Action::Stop:
                d.result = sensor()->StopSensor();
                break;
            case Action::End:
                d.result = sensor()->Uninitialize();
                break;
            case Action::InitRun:
                d.result = initialize();
                if (d.result == 0)
                    d.result = sensor()->RunSensor();
                break;
            case Action::Release:
                release();
                d.result = 0;
                break;
        }
        d.callsReturned = host_->calls();
        return d;
    }
    // Both actions, on the calling thread.
    void actBoth(std::vector<Done>& done, bool inCallback) {
        done.push_back(act(GetParam().first, inCallback));
        done.push_back(act(GetParam().second, inCallback));
        done.front().callsAfter = done.back().callsBefore;
    }
};

TEST_P(HostPatternTable, EachCallReturnsInBoundAndAZeroMeansStopped) {
    const Row row = GetParam();
    ASSERT_EQ(initialize(), 0);
    ASSERT_NO_FATAL_FAILURE(holders());
    scene();
    // The module keeps the light on between passes: what a stop or an end must switch off.
    if (video_)
        ModuleScript::instance().setLightOffAfter(1);
    std::vector<Done> done;
    std::atomic<bool> actedInside{false};
    std::unique_lock<std::mutex> held(host_->hostLock, std::defer_lock);
    if (row.where == Where::InCallback) {
        host_->inside = [&] {
            actBoth(done, true);
            // Told through the host, which outlives the rig a release lets the test take down.
            std::lock_guard lock(host_->mutex);
            actedInside = true;
            host_->changed.notify_all();
        };
    } else if (row.where == Where::LockHeld) {
        held.lock();
        host_->takeLock = true;
    }
    ASSERT_EQ(sensor()->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    if (row.where == Where::InCallback) {
        std::unique_lock lock(host_->mutex);
        ASSERT_TRUE(host_->changed.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return actedInside.load(); }));
    } else {
        // On a thread of its own: a call that hangs fails here, and the host lets go.
        auto both = std::async(std::launch::async, [&] { actBoth(done, false); });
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
        // Read by the callback under the host's mutex.
        std::lock_guard lock(host_->mutex);
        host_->onEveryCall = nullptr;
    }
    std::vector<int> results;
    for (const Done& d : done)
        results.push_back(d.result);
    EXPECT_EQ(unexplainedFailures(results, logLines()), 0u) << "a failure that does not say why";
    // Settled: whatever was let go has left the host; an end joins what is left.
    const bool released = sensor() == nullptr;
    const bool stillRuns = !released && row.second == Action::InitRun;
    // Before the row's own end: a stop or end apart from the thread that said 0 has switched
    // the light off by the time it returned (one inside the callback does as the thread parks).
    const Done last = done.empty() ? Done{} : done.back();
    if (video_ && !released && !stillRuns && last.result == 0 && row.where != Where::InCallback &&
        (last.action == Action::Stop || last.action == Action::End)) {
        EXPECT_EQ(rig_->light().currentMode(), 0) << "the row's last step left the light on";
    }
    if (!released && !stillRuns) {
        EXPECT_EQ(sensor()->Uninitialize(), 0) << "an end once the host let go";
    }
    ASSERT_EQ(done.size(), 2u);
    const int settledCalls = host_->calls();
    done[1].callsAfter = settledCalls;

    for (const Done& d : done) {
        SCOPED_TRACE(nameOf(d.action));
        if (d.action == Action::InitRun || d.action == Action::Release)
            continue;
        // A failure only where the host's function holds the thread.
        if (row.where != Where::LockHeld) {
            EXPECT_EQ(d.result, 0);
        } else {
            EXPECT_TRUE(d.result == 0 || d.result == kEFail) << d.result;
        }
        // The switch sensor's stop lets a cycle in progress finish with its report; every other
        // 0 means nothing more is reported until the next run.
        const bool lets = row.sensor == Sensor::Switch && d.action == Action::Stop &&
                          row.where != Where::InCallback;
        if (d.result == 0 && !lets) {
            EXPECT_EQ(d.callsAfter, d.callsReturned) << "a call was reported after a 0";
        }
    }
    if (!released && !stillRuns && video_) {
        EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
    }
    if (!released) {
        ASSERT_NO_FATAL_FAILURE(runsAndStopsAgain(!stillRuns));
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, HostPatternTable, ::testing::ValuesIn(tableRows()),
                         [](const auto& info) { return rowName(info.param); });

// ---------------------------------------------------------------------------------------------
// Two host threads end the sensor at once while its thread is inside the host's function, which
// holds it until both ends returned: the ends run one after the other, each seeing the sensor in
// one state (each gives up on the thread the host still holds after its bound, and says so), and
// the sensor runs and stops again with its light off.

class TwoHostEnds : public CameraHostBase, public ::testing::WithParamInterface<Sensor> {
protected:
    void SetUp() override {
        setUpFor(GetParam(),
                 GetParam() == Sensor::LiveVideo ? Trigger::StateAtVerdict : Trigger::SwitchState);
    }
};

TEST_P(TwoHostEnds, RunOneAfterTheOther) {
    ASSERT_EQ(initialize(), 0);
    ASSERT_NO_FATAL_FAILURE(holders());
    scene();
    if (video_)
        ModuleScript::instance().setLightOffAfter(1);
    int returned = 0;  // under the host's mutex
    host_->inside = [&] {
        std::unique_lock lock(host_->mutex);
        host_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return returned == 2; });
    };
    ASSERT_EQ(sensor()->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    logLines();
    std::vector<int> results(2, 1);
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < 2; ++i) {
        hosts.emplace_back([&, i] {
            results[i] = sensor()->Uninitialize();
            std::lock_guard lock(host_->mutex);
            ++returned;
            host_->changed.notify_all();
        });
    }
    for (std::thread& h : hosts)
        h.join();
    ASSERT_TRUE(hostsequences::waitTriggerReturned(*host_)) << "the host's function did not return";
    host_->inside = nullptr;
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(unexplainedFailures(results, lines), 0u) << "a failure that does not say why";
    const std::string order = callOrder(
        lines, video_ ? "CCamSensorFullVideo::Uninitialize: " : "CSensor::Uninitialize: ");
    EXPECT_EQ(order.find("SS"), std::string::npos) << "the ends overlapped: " << order;
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    if (video_) {
        EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
    }
    ASSERT_NO_FATAL_FAILURE(runsAndStopsAgain(true));
}

INSTANTIATE_TEST_SUITE_P(Camera, TwoHostEnds, ::testing::Values(Sensor::LiveVideo, Sensor::Switch),
                         [](const auto& info) {
                             return info.param == Sensor::LiveVideo ? "LiveVideo" : "Switch";
                         });

// ---------------------------------------------------------------------------------------------
// The host's callback destroys the live-video sensor (without an end first, as an owner going
// away may) while another host thread is inside a stop of it, waiting for the thread to park:
// the destruction waits for the stop to return (it gives up on the thread the host holds, and
// says so) before the sensor's memory goes.

class GoneDuringAStop : public CameraHostBase {
protected:
    void SetUp() override { setUpFor(Sensor::LiveVideo, Trigger::StateAtVerdict); }
};

TEST_F(GoneDuringAStop, TheSensorGoesOnceTheStopReturned) {
    ASSERT_EQ(initialize(), 0);
    ASSERT_NO_FATAL_FAILURE(holders());
    scene();
    std::future<int> stop;
    bool asked = false;
    std::vector<std::string> lines;
    host_->inside = [&] {
        logLines();
        ISensor* const sensor = video_.get();
        stop = std::async(std::launch::async, [sensor] { return sensor->StopSensor(); });
        asked =
            hostsequences::waitForLine(lines, "CCamSensorFullVideo::StopSensor: Try to suspend");
        video_.reset();
    };
    ASSERT_EQ(sensor()->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    ASSERT_TRUE(hostsequences::waitTriggerReturned(*host_)) << "the host's function did not return";
    ASSERT_TRUE(asked) << "the stop did not begin";
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the stop did not return";
    const int result = stop.get();
    for (std::string& line : logLines())
        lines.push_back(std::move(line));
    EXPECT_EQ(unexplainedFailures({result}, lines), 0u) << "a failure that does not say why";
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000)) << "a sensor thread still runs";
    EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
}

// ---------------------------------------------------------------------------------------------
// Host sequences, drawn at random from a seed: a sensor and the callback the steps are tied to
// (the live-video sensor's kind 1 at need-light query 1 or at the verdict, its kind 2 or kind 6,
// or the switch sensor's kind 1), up to six steps (stop, end, initialise, run, set a parameter,
// release the sensor), made from another thread, inside that callback, with the host's lock
// held, or shared out between two host threads that act at the same time. A live-video sequence
// may have the switch sensor running beside it on the same reader, the steps then acting on
// either (its steps named with a 2). After every step: it
// returned within its bound, a 0 from a stop or an end means no report follows; once the host
// let go the sensor stops and ends with 0, its light is off, no thread of it is left, and it
// runs and stops again. The sanitizers' reports fail the run (nothing outlives what it
// touches). A few named sequences stand beside the seeds.
//
// CI runs a fixed sample of seeds; PELLAW_HOST_SEQUENCES=<count> runs that many (from the seed
// PELLAW_HOST_SEQUENCE_SEED, 1 when not given).

// Split shares the steps out between the callback and one or two host threads that start as it
// is entered.
enum class SeqPlace { Other, Inside, Held, TwoHosts, Split };
enum class SeqOp {
    Stop,
    End,
    Init,
    Run,
    SetParameter,
    Release,
    Stop2,
    End2,
    Init2,
    Run2,
    StopW,
    EndW,
    InitW,
    RunW,
    ParamW
};

struct Sequence {
    std::string name;
    Sensor sensor;
    Trigger trigger;
    SeqPlace place;
    std::vector<SeqOp> steps;
    int others = 0;       // Split: the host threads beside the callback
    bool pair = false;    // the switch sensor runs beside the live-video one, on the same reader
    bool window = false;  // the window sensor runs beside them, on the same reader
};

const char* nameOf(SeqOp op) {
    const char* names[] = {"Stop",  "End",  "Init",  "Run",  "Param", "Release", "Stop2", "End2",
                           "Init2", "Run2", "StopW", "EndW", "InitW", "RunW",    "ParamW"};
    return names[static_cast<int>(op)];
}

std::string describe(Sensor sensor, Trigger trigger, SeqPlace place,
                     const std::vector<SeqOp>& steps) {
    const char* places[] = {"Other", "Inside", "Held", "TwoHosts", "Split"};
    std::string name = std::string(sensor == Sensor::LiveVideo ? "LiveVideo_" : "Switch_") +
                       nameOf(trigger) + "_" + places[static_cast<int>(place)] + "_";
    for (const SeqOp op : steps)
        name += nameOf(op);
    return name;
}

void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}

Sequence drawSequence(std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto draw = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const Trigger triggers[] = {Trigger::StateAtFirstQuery, Trigger::StateAtVerdict,
                                Trigger::MovingImage, Trigger::EveryFrame, Trigger::SwitchState};
    const Trigger trigger = triggers[draw(5)];
    const Sensor sensor = trigger == Trigger::SwitchState ? Sensor::Switch : Sensor::LiveVideo;
    const auto place = static_cast<SeqPlace>(draw(5));
    const int others = place == SeqPlace::Split ? 1 + draw(2) : 0;
    // A release by one host while another may still act is the host's fault.
    const bool mayRelease = place != SeqPlace::TwoHosts && place != SeqPlace::Split;
    std::vector<SeqOp> steps;
    const int length = 1 + draw(6);
    for (int i = 0; i < length; ++i) {
        steps.push_back(static_cast<SeqOp>(draw(mayRelease ? 6 : 5)));
        if (steps.back() == SeqOp::Release)
            break;
    }
    // Drawn apart, so that a seed draws the same steps as before, some then for the sensor beside.
    std::mt19937 besideRng(seed ^ 0x5bd1e995u);
    const bool pair = sensor == Sensor::LiveVideo && besideRng() % 3 == 0;
    if (pair) {
        for (SeqOp& op : steps) {
            if (op <= SeqOp::Run && besideRng() % 2 == 0)
                op = static_cast<SeqOp>(static_cast<int>(op) + static_cast<int>(SeqOp::Stop2));
        }
    }
    // Likewise a window sensor beside, some steps then for it.
    std::mt19937 windowRng(seed ^ 0x9e3779b9u);
    const bool window = windowRng() % 3 == 0;
    if (window) {
        for (SeqOp& op : steps) {
            if (op <= SeqOp::SetParameter && windowRng() % 2 == 0)
                op = static_cast<SeqOp>(static_cast<int>(op) + static_cast<int>(SeqOp::StopW));
        }
    }
    std::string name =
        "Seed" + std::to_string(seed) + "_" + describe(sensor, trigger, place, steps);
    if (pair)
        name += "_Pair";
    if (window)
        name += "_Window";
    if (others != 0)
        name += "_Hosts" + std::to_string(others + 1);
    return {name, sensor, trigger, place, steps, others, pair, window};
}

std::vector<Sequence> sequences() {
    std::vector<Sequence> all;
    const auto named = [&all](Sensor sensor, Trigger trigger, SeqPlace place,
                              std::vector<SeqOp> steps) {
        all.push_back({"Named_" + describe(sensor, trigger, place, steps), sensor, trigger, place,
                       std::move(steps), 0});
    };
    // From inside each callback: end, restart, then release the sensor.
    const std::vector<SeqOp> restartThenRelease = {SeqOp::End, SeqOp::Init, SeqOp::Run,
                                                   SeqOp::Release};
    for (const Trigger t : {Trigger::StateAtFirstQuery, Trigger::StateAtVerdict,
                            Trigger::MovingImage, Trigger::EveryFrame})
        named(Sensor::LiveVideo, t, SeqPlace::Inside, restartThenRelease);
    named(Sensor::Switch, Trigger::SwitchState, SeqPlace::Inside, restartThenRelease);
    named(Sensor::LiveVideo, Trigger::StateAtVerdict, SeqPlace::TwoHosts,
          {SeqOp::End, SeqOp::Init, SeqOp::Run});
    // An end from another thread while the module keeps the light on.
    named(Sensor::LiveVideo, Trigger::StateAtVerdict, SeqPlace::Other,
          {SeqOp::Init, SeqOp::Run, SeqOp::End});
    // From inside the live-video callback: stop and end the switch sensor beside it, whose thread
    // may want the device lock, then end the live-video sensor and restart the switch.
    named(Sensor::LiveVideo, Trigger::StateAtVerdict, SeqPlace::Inside,
          {SeqOp::Stop2, SeqOp::End2, SeqOp::End, SeqOp::Init2, SeqOp::Run2});
    all.back().name += "_Pair";
    all.back().pair = true;
    // From inside the switch sensor's callback: stop, end and restart the window sensor beside it,
    // whose thread may be inside its capture with the device lock.
    named(Sensor::Switch, Trigger::SwitchState, SeqPlace::Inside,
          {SeqOp::StopW, SeqOp::EndW, SeqOp::InitW, SeqOp::RunW});
    all.back().name += "_Window";
    all.back().window = true;
    for (const std::uint32_t seed : hostsequences::seeds(12))
        all.push_back(drawSequence(seed));
    return all;
}

struct SeqDone {
    SeqOp op;
    int result = 1;
    int callsReturned = 0;
    int callsAfter = -1;  // when the next step that may start reports began, or once settled
    int lightAtReturn = 0;
    int windowReturned = 0;  // the window sensor's host's calls, likewise
    int windowAfter = -1;
};

// The window sensor's reader: the same transport, device lock and image sensor as the others', a
// light of its own, so that what each sensor leaves lit tells apart.
class WindowReader final : public citest::EmptyReader {
public:
    explicit WindowReader(VideoRig& rig) : rig_(rig), light_(lock_, signal_) {
        lock_ = &rig.deviceLock();
    }
    RecordingLight& light() { return light_; }
    IUsbDevice* GetUsbDevice() override { return rig_.GetUsbDevice(); }
    ILight* GetLight(bool) override { return &light_; }
    IVideoChip* GetVideoChip() override { return rig_.GetVideoChip(); }
    int WriteDeviceParam(int, const void*) override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return 0; }

private:
    VideoRig& rig_;
    std::recursive_mutex* lock_ = nullptr;
    Signal signal_;
    RecordingLight light_;
};

class HostSequence : public CameraHostBase, public ::testing::WithParamInterface<Sequence> {
protected:
    void SetUp() override {
        // Over the tear-down too, which a hung sequence would hang.
        watchdog_ =
            std::make_unique<hostsequences::Watchdog>(GetParam().name, std::chrono::seconds(120));
        setUpFor(GetParam().sensor, GetParam().trigger, GetParam().window);
        if (GetParam().window) {
            windowReader_ = std::make_unique<WindowReader>(*videoRig_);
            window_ = std::make_unique<ci::CCamSensorZ17>();
            ASSERT_EQ(window_->Initialize(windowReader_.get(), 1), 0);
            ASSERT_EQ(window_->SetParameter(SP_CALLBACK, &windowFunction_), 0);
            videoRig_->frames().reportWindows(true);
        }
        if (GetParam().pair) {
            beside_ = std::make_unique<ci::CCamSensor>();
            ASSERT_EQ(beside_->Initialize(rig_, 1), 0);
            ASSERT_EQ(beside_->SetParameter(SP_CALLBACK, &besideFunction_), 0);
            ASSERT_EQ(beside_->RunSensor(), 0);
            // Its reports come and go with the document while the live-video steps run.
            rig_->controller().setDocumentPresent(true);
        }
    }
    void TearDown() override {
        if (beside_ != nullptr) {
            beside_->StopSensor();
            beside_->Uninitialize();
            beside_.reset();
        }
        if (window_ != nullptr) {
            window_->StopSensor();
            window_->Uninitialize();
            window_.reset();
        }
        CameraHostBase::TearDown();
        windowReader_.reset();
        watchdog_.reset();
    }
    std::unique_ptr<hostsequences::Watchdog> watchdog_;
    // The switch sensor beside the live-video one, with a host of its own that only counts.
    std::unique_ptr<ci::CCamSensor> beside_;
    static void WINAPI besideCallback(HANDLE, int, unsigned, void*) {}
    SensorCallback besideFunction_ = &besideCallback;
    // The window sensor beside, with a host of its own that only counts.
    std::unique_ptr<WindowReader> windowReader_;
    std::unique_ptr<ci::CCamSensorZ17> window_;
    static std::atomic<int>& windowCalls() {
        static std::atomic<int> calls{0};
        return calls;
    }
    static void WINAPI windowCallback(HANDLE, int, unsigned, void*) { ++windowCalls(); }
    SensorCallback windowFunction_ = &windowCallback;

    SeqDone act(SeqOp op) {
        SeqDone d;
        d.op = op;
        switch (op) {
            case SeqOp::Stop:
                d.result = sensor()->StopSensor();
                break;
            case SeqOp::End:
                d.result = sensor()->Uninitialize();
                break;
            case SeqOp::Init:
                d.result = initialize();
                break;
            case SeqOp::Run:
                d.result = sensor()->RunSensor();
                break;
            case SeqOp::SetParameter:
                d.result = sensor()->SetParameter(SP_CALLBACK, &function_);
                break;
            case SeqOp::Release:
                release();
                d.result = 0;
                break;
            case SeqOp::Stop2:
                d.result = beside_->StopSensor();
                break;
            case SeqOp::End2:
                d.result = beside_->Uninitialize();
                break;
            case SeqOp::Init2:
                d.result = beside_->Initialize(rig_, 1);
                break;
            case SeqOp::Run2:
                d.result = beside_->RunSensor();
                break;
            case SeqOp::StopW:
                d.result = window_->StopSensor();
                break;
            case SeqOp::EndW:
                d.result = window_->Uninitialize();
                break;
            case SeqOp::InitW:
                videoRig_->frames().reportWindows(false);
                d.result = window_->Initialize(windowReader_.get(), 1);
                videoRig_->frames().reportWindows(true);
                break;
            case SeqOp::RunW:
                d.result = window_->RunSensor();
                break;
            case SeqOp::ParamW:
                d.result = window_->SetParameter(SP_CALLBACK, &windowFunction_);
                break;
        }
        d.callsReturned = host_->calls();
        d.lightAtReturn = rig_->light().currentMode();
        d.windowReturned = windowCalls();
        return d;
    }
    void actAll(const std::vector<SeqOp>& steps, std::vector<SeqDone>& done) {
        for (const SeqOp op : steps) {
            if (op == SeqOp::Run || op == SeqOp::Init) {
                for (SeqDone& d : done) {
                    if (d.callsAfter < 0)
                        d.callsAfter = host_->calls();
                }
            }
            if (op == SeqOp::RunW || op == SeqOp::InitW) {
                for (SeqDone& d : done) {
                    if (d.windowAfter < 0)
                        d.windowAfter = windowCalls();
                }
            }
            done.push_back(act(op));
        }
    }
};

TEST_P(HostSequence, EachStepKeepsItsBoundAndNothingOutlivesWhatItTouches) {
    const Sequence& seq = GetParam();
    ASSERT_EQ(initialize(), 0);
    ASSERT_NO_FATAL_FAILURE(holders());
    scene();
    // The module keeps the light on between passes: what an end must switch off.
    if (video_)
        ModuleScript::instance().setLightOffAfter(1);
    std::vector<SeqDone> done;
    std::vector<SeqDone> doneBy2;
    std::atomic<bool> actedInside{false};
    std::unique_lock<std::mutex> held(host_->hostLock, std::defer_lock);
    // Split: step i goes to actor i % (others + 1), actor 0 being the callback.
    std::vector<std::vector<SeqOp>> shares(static_cast<std::size_t>(seq.others) + 1);
    for (std::size_t i = 0; i < seq.steps.size(); ++i)
        shares[i % shares.size()].push_back(seq.steps[i]);
    std::vector<std::vector<SeqDone>> doneByOthers(static_cast<std::size_t>(seq.others));
    std::vector<std::future<void>> others;  // written inside the callback, before actedInside
    if (seq.place == SeqPlace::Inside || seq.place == SeqPlace::Split) {
        host_->inside = [&] {
            for (std::size_t k = 1; k < shares.size(); ++k)
                others.push_back(std::async(std::launch::async,
                                            [&, k] { actAll(shares[k], doneByOthers[k - 1]); }));
            actAll(shares[0], done);
            // Told through the host, which outlives the sensor a release takes down.
            std::lock_guard lock(host_->mutex);
            actedInside = true;
            host_->changed.notify_all();
        };
    } else if (seq.place == SeqPlace::Held) {
        held.lock();
        host_->takeLock = true;
    }
    if (window_ != nullptr) {
        // Reporting before the steps begin, and on while they run.
        const int before = windowCalls();
        ASSERT_EQ(window_->RunSensor(), 0);
        ASSERT_TRUE(hostsequences::waitUntil([&] { return windowCalls() > before; }))
            << "the window sensor told nothing";
    }
    ASSERT_EQ(sensor()->RunSensor(), 0);
    ASSERT_TRUE(host_->waitTriggered());
    if (seq.place == SeqPlace::Inside || seq.place == SeqPlace::Split) {
        {
            std::unique_lock lock(host_->mutex);
            ASSERT_TRUE(host_->changed.wait_for(lock, std::chrono::seconds(60), [&] {
                return actedInside.load();
            })) << "the steps inside the callback did not return";
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::future<void>& other : others) {
            EXPECT_EQ(other.wait_until(deadline), std::future_status::ready)
                << "a host thread's step did not return";
            other.get();
        }
    } else {
        const auto act = [&](const std::vector<SeqOp>& steps, bool second) {
            actAll(steps, second ? doneBy2 : done);
        };
        EXPECT_TRUE(
            hostsequences::actOnHosts(seq.steps, seq.place == SeqPlace::TwoHosts, held, act))
            << "a step did not return";
    }
    if (held.owns_lock())
        held.unlock();
    ASSERT_TRUE(hostsequences::waitTriggerReturned(*host_)) << "the host's function did not return";
    {
        // Read by the callback under the host's mutex.
        std::lock_guard lock(host_->mutex);
        host_->onEveryCall = nullptr;
    }
    {
        std::vector<int> results;
        for (const SeqDone& d : done)
            results.push_back(d.result);
        for (const SeqDone& d : doneBy2)
            results.push_back(d.result);
        for (const std::vector<SeqDone>& by : doneByOthers)
            for (const SeqDone& d : by)
                results.push_back(d.result);
        EXPECT_EQ(unexplainedFailures(results, logLines()), 0u)
            << "a failure that does not say why";
    }
    const bool released = sensor() == nullptr;
    // Settled: whatever was let go has left the host; the sensors stop and end with 0.
    if (!released) {
        EXPECT_EQ(sensor()->StopSensor(), 0) << "a stop once the host let go";
        EXPECT_EQ(sensor()->Uninitialize(), 0) << "an end once the host let go";
    }
    if (beside_ != nullptr) {
        EXPECT_EQ(beside_->StopSensor(), 0) << "a stop of the sensor beside once the host let go";
        EXPECT_EQ(beside_->Uninitialize(), 0) << "an end of the sensor beside once the host let go";
    }
    if (window_ != nullptr) {
        EXPECT_EQ(window_->StopSensor(), 0) << "a stop of the window sensor once the host let go";
        EXPECT_EQ(window_->Uninitialize(), 0) << "an end of the window sensor once the host let go";
    }
    EXPECT_TRUE(hostthread::HostThread::waitAllOver(20000))
        << hostthread::HostThread::liveThreads() << " sensor threads still run after the end";
    const int settled = host_->calls();
    const int windowSettled = windowCalls();
    done.insert(done.end(), doneBy2.begin(), doneBy2.end());
    for (const std::vector<SeqDone>& by : doneByOthers)
        done.insert(done.end(), by.begin(), by.end());
    for (const SeqDone& d : done) {
        SCOPED_TRACE(nameOf(d.op));
        if (d.op == SeqOp::Release || d.op == SeqOp::Init || d.op == SeqOp::Run ||
            d.op == SeqOp::Init2 || d.op == SeqOp::Run2 || d.op == SeqOp::InitW ||
            d.op == SeqOp::RunW)
            continue;
        // A failure only where the host's function holds the thread (the callback's own steps
        // keep it there while the other hosts act).
        if (seq.place == SeqPlace::Held || seq.place == SeqPlace::Split) {
            EXPECT_TRUE(d.result == 0 || d.result == kEFail) << d.result;
        } else {
            EXPECT_EQ(d.result, 0);
        }
        // The window sensor tells its own host, nothing after an end with 0 until its next run
        // (its stop lets a cycle in progress finish with its report).
        if (d.op == SeqOp::EndW && d.result == 0 && seq.place != SeqPlace::TwoHosts &&
            seq.place != SeqPlace::Split) {
            EXPECT_EQ(d.windowAfter < 0 ? windowSettled : d.windowAfter, d.windowReturned)
                << "a window report after a 0";
        }
        // A stop or an end of the sensor beside says nothing of the live-video reports.
        if (d.op == SeqOp::SetParameter || d.op >= SeqOp::Stop2 || d.result != 0 ||
            seq.place == SeqPlace::TwoHosts || seq.place == SeqPlace::Split)
            continue;
        // An end made apart from the thread has joined it: its light is off as it returns.
        if (video_ && d.op == SeqOp::End && seq.place != SeqPlace::Inside) {
            EXPECT_EQ(d.lightAtReturn, 0) << "the end left the light on";
        }
        // The switch sensor's stop lets a cycle in progress finish with its report.
        if (seq.sensor == Sensor::Switch && d.op == SeqOp::Stop && seq.place != SeqPlace::Inside)
            continue;
        EXPECT_EQ(d.callsAfter < 0 ? settled : d.callsAfter, d.callsReturned)
            << "a report after a 0";
    }
    if (window_ != nullptr) {
        // The window sensor runs and stops again, its light off.
        videoRig_->frames().reportWindows(false);
        ASSERT_EQ(window_->Initialize(windowReader_.get(), 1), 0);
        const std::size_t windows = videoRig_->frames().windows();
        ASSERT_EQ(window_->RunSensor(), 0);
        EXPECT_TRUE(hostsequences::waitUntil([&] {
            return videoRig_->frames().windows() > windows;
        })) << "the window sensor took no window after a new run";
        EXPECT_EQ(window_->StopSensor(), 0);
        EXPECT_EQ(window_->Uninitialize(), 0);
        EXPECT_EQ(windowReader_->light().currentMode(), 0) << "the window sensor left its light on";
    }
    if (released)
        return;
    if (video_) {
        EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
    }
    ASSERT_NO_FATAL_FAILURE(runsAndStopsAgain(true));
}

INSTANTIATE_TEST_SUITE_P(Camera, HostSequence, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hosttable
}  // namespace sensortest
