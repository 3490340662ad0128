// The host patterns, as a table that runs: for the camera live-video sensor and another camera
// sensor, every sequence of two host actions (stop, end, initialise and run, release), made from
// another thread, inside each callback the sensor makes at each step where it makes one, or
// while the host holds the lock its function takes. Each row checks what a host relies on: the
// call returned within its bound, a 0 from a stop or an end means nothing is reported after
// it, the lights are off at the end, and the sensor runs and stops again.
//
// The whole table runs when PELLAW_HOST_TABLE=all; otherwise a fixed sample of it.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FullVideoRig.h"
#include "LoggedDeviceTest.h"
#include "SensorRig.h"
#include "sensors/CCamSensor.h"
#include "sensors/CCamSensorFullVideo.h"
#include "sensors/PollingThread.h"

namespace sensortest {
namespace hosttable {
namespace {

using common::modularity::ModuleRegistration;

constexpr int kEFail = ci::PollingThread::kFailed;
// Far above every bound of the sensors' own (500 ms), far below a hang.
constexpr auto kCallBound = std::chrono::seconds(5);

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
    std::chrono::steady_clock::duration took{};
    int callsBefore = 0;    // calls begun when it was asked for
    int callsReturned = 0;  // when it returned
    int callsAfter = 0;     // when the next action was asked for, or once the row settled
    bool inCallback = false;
};

class HostPatternTable : public devicetest::LoggedDeviceTest,
                         public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        LoggedDeviceTest::SetUp();
        if (GetParam().sensor == Sensor::LiveVideo) {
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
        if (GetParam().sensor == Sensor::LiveVideo)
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
    // The scene that brings the row's callback about.
    void scene() {
        ModuleScript& script = ModuleScript::instance();
        switch (GetParam().trigger) {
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
    // Runs one action; a release is an end and the sensor's destruction.
    Done act(Action action, bool inCallback) {
        Done d;
        d.action = action;
        d.inCallback = inCallback;
        d.callsBefore = host_->calls();
        const auto start = std::chrono::steady_clock::now();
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
        d.took = std::chrono::steady_clock::now() - start;
        d.callsReturned = host_->calls();
        return d;
    }
    // Both actions, on the calling thread.
    void actBoth(std::vector<Done>& done, bool inCallback) {
        done.push_back(act(GetParam().first, inCallback));
        done.push_back(act(GetParam().second, inCallback));
        done.front().callsAfter = done.back().callsBefore;
    }

    std::unique_ptr<VideoRig> videoRig_;
    std::unique_ptr<SensorRig> switchRig_;
    SensorRig* rig_ = nullptr;
    std::unique_ptr<ModuleRegistration<ScriptedModule>> registration_;
    TableHost* host_ = nullptr;
    SensorCallback function_ = &TableHost::callback;
    std::unique_ptr<ci::CCamSensorFullVideo> video_;
    std::unique_ptr<ci::CCamSensor> switch_;
};

TEST_P(HostPatternTable, EachCallReturnsInBoundAndAZeroMeansStopped) {
    const Row row = GetParam();
    ASSERT_EQ(initialize(), 0);
    ASSERT_NO_FATAL_FAILURE(holders());
    scene();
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
    host_->onEveryCall = nullptr;
    // Settled: whatever was let go has left the host; an end joins what is left.
    const bool released = sensor() == nullptr;
    const bool stillRuns = !released && row.second == Action::InitRun;
    if (!released && !stillRuns)
        EXPECT_EQ(sensor()->Uninitialize(), 0) << "an end once the host let go";
    ASSERT_EQ(done.size(), 2u);
    const int settledCalls = host_->calls();
    done[1].callsAfter = settledCalls;

    for (const Done& d : done) {
        SCOPED_TRACE(nameOf(d.action));
        EXPECT_LT(d.took, kCallBound) << "the call took longer than its bound";
        if (d.action == Action::InitRun || d.action == Action::Release)
            continue;
        // A failure only where the host's function holds the thread.
        if (row.where != Where::LockHeld)
            EXPECT_EQ(d.result, 0);
        else
            EXPECT_TRUE(d.result == 0 || d.result == kEFail) << d.result;
        // The switch sensor's stop lets a cycle in progress finish with its report; every other
        // 0 means nothing more is reported until the next run.
        const bool lets = row.sensor == Sensor::Switch && d.action == Action::Stop &&
                          row.where != Where::InCallback;
        if (d.result == 0 && !lets)
            EXPECT_EQ(d.callsAfter, d.callsReturned) << "a call was reported after a 0";
    }
    if (!released && !stillRuns && video_)
        EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
    // The sensor runs and stops again.
    if (!released) {
        host_->isTrigger = nullptr;
        if (!stillRuns)
            ASSERT_EQ(initialize(), 0);
        const std::size_t frames = ModuleScript::instance().frames().size();
        const int before = host_->calls();
        ASSERT_EQ(sensor()->RunSensor(), 0);
        if (video_) {
            ASSERT_TRUE(ModuleScript::instance().waitForFrames(frames + 1))
                << "nothing was analysed after a new run";
        } else {
            // The trigger left it present.
            rig_->controller().setDocumentPresent(false);
            ASSERT_TRUE(host_->waitCalls(before + 1)) << "nothing was reported after a new run";
        }
        EXPECT_EQ(sensor()->StopSensor(), 0);
        EXPECT_EQ(sensor()->Uninitialize(), 0);
        const int stopped = host_->calls();
        if (video_)
            EXPECT_EQ(rig_->light().currentMode(), 0) << "a light was left on";
        EXPECT_EQ(host_->calls(), stopped);
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, HostPatternTable, ::testing::ValuesIn(tableRows()),
                         [](const auto& info) { return rowName(info.param); });

}  // namespace
}  // namespace hosttable
}  // namespace sensortest
