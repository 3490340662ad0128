// The owner of a thread that calls a host, driven by a small sensor written against it: each
// way of ending or stopping the thread (stop, end, destroy the sensor, start a new thread in its
// place), made while the thread is in the sensor's own code, parked, inside the host's function
// with the caller holding what that function waits for, or from inside that function itself.
// Each row checks what a host relies on: the call returned (while the host's function still held
// the thread, where it did), a success means the thread really parked or ended, no host call
// began after the request, the sensor's lights went off exactly once, the thread's end work ran
// once, and the sensor runs and stops again. How long a call took is left to the machine: the
// bound shows as the failure the owner returns while the host holds on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "devices/HostSequences.h"
#include "hostthread/HostThread.h"

namespace hostthreadtest {
namespace {

using hostthread::HostThread;

// Generous: only reached when the code under test hangs.
constexpr auto kHang = std::chrono::seconds(20);
// How long the thread stays in its own code when held there, from the moment the request is
// made: past the owner's bound, however late the holder gets to run.
constexpr auto kOwnCodeHold = std::chrono::milliseconds(HostThread::kBoundMs + 200);

// What outlives the sensor: a thread that was let go may still touch it.
struct World {
    std::mutex mutex;
    std::condition_variable_any changed;
    int calls = 0;            // host calls begun
    int lightsOff = 0;        // by the sensor's caller or its thread's clean-up
    int endWork = 0;          // the thread's end work
    int afterHost = 0;        // host calls the thread went on from
    bool inHost = false;      // inside the host's function now
    bool inOwnCode = false;   // the thread waits at its own gate
    bool ownGateOpen = true;  // closed: the thread's own code takes its time
    bool requested = false;   // the row's request is about to be made
    std::mutex hostLock;      // what the host's function waits for
    bool takeHostLock = false;
    std::function<void()> inside;  // run once inside the host's function

    template <class P>
    bool waitFor(P pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHang, pred);
    }
    template <class F>
    void change(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

// A sensor's loop shape over the owner: paused until run, a step of its own code, a host call.
class Sensor {
public:
    explicit Sensor(std::shared_ptr<World> world, const void* key = nullptr)
        : world_(std::move(world)), slot_(key) {
        restart();
    }
    ~Sensor() { end(); }

    void run() {
        {
            std::lock_guard lock(mutex_);
            paused_ = false;
            slot_.letRun();
            slot_.dropCleanUp();
        }
        wake_.notify_all();
    }
    // True once the thread is parked (the lights then off); on the thread, or when the host's
    // function holds it, the thread switches them off as it parks.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            paused_ = true;
            slot_.askStop();
        }
        wake_.notify_all();
        const bool parked = !slot_.onThisThread() && slot_.waitParked();
        if (parked)
            lightsOff(world_);
        else
            slot_.cleanUpAtPark([w = world_] { lightsOff(w); });
        return parked;
    }
    HostThread::Ended end() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        const HostThread::Ended ended = slot_.end();
        if (ended == HostThread::Ended::OwnThread)
            slot_.cleanUpAtPark([w = world_] { lightsOff(w); });
        else if (!ended_)
            lightsOff(world_);
        ended_ = true;
        return ended;
    }
    // A new thread in place of the current one, paused.
    void restart() {
        unsigned generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = ++generation_;
            paused_ = true;
            ending_ = false;
            ended_ = false;
        }
        wake_.notify_all();
        slot_.start([this, generation] { body(generation); }, [this] { settled_ = true; });
    }
    bool waitParked() { return slot_.waitParked(); }
    bool parkedNow() const { return parkedNow_; }
    bool settled() const { return settled_; }

private:
    static void lightsOff(const std::shared_ptr<World>& w) {
        w->change([&] { ++w->lightsOff; });
    }
    void body(unsigned generation) {
        HostThread::atThreadEnd([w = world_] { w->change([&] { ++w->endWork; }); });
        const std::shared_ptr<World> w = world_;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    if (ending_ || generation != generation_ || HostThread::endingHere())
                        return;
                    if (!paused_)
                        break;
                    parkedNow_ = true;
                    HostThread::markParked(true);
                    wake_.wait(lock);
                }
                parkedNow_ = false;
                HostThread::markParked(false);
            }
            // The sensor's own code; when held, it takes longer than the owner's bound.
            {
                std::unique_lock lock(w->mutex);
                w->inOwnCode = true;
                w->changed.notify_all();
                w->changed.wait(lock, [&] { return w->ownGateOpen; });
                w->inOwnCode = false;
            }
            HostThread::callHost([&] {
                std::function<void()> inside;
                bool take = false;
                w->change([&] {
                    ++w->calls;
                    w->inHost = true;
                    inside = std::move(w->inside);
                    w->inside = nullptr;
                    take = w->takeHostLock;
                });
                if (take)
                    std::lock_guard held(w->hostLock);
                if (inside)
                    inside();
                w->change([&] { w->inHost = false; });
            });
            w->change([&] { ++w->afterHost; });
        }
    }

    std::shared_ptr<World> world_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool paused_ = true;
    bool ending_ = false;
    bool ended_ = false;
    unsigned generation_ = 0;
    std::atomic<bool> parkedNow_{false};
    std::atomic<bool> settled_{false};
    HostThread slot_;  // last: its threads use the members above
};

enum class Op { Stop, End, Destroy, Restart };
enum class Where { OwnCode, Parked, InHostHeld, FromItsCallback };

struct Row {
    Op op;
    Where where;
};

std::string rowName(const Row& r) {
    const char* ops[] = {"Stop", "End", "Destroy", "Restart"};
    const char* places[] = {"InOwnCode", "Parked", "InHostWithLockHeld", "FromItsCallback"};
    return std::string(ops[static_cast<int>(r.op)]) + "_" + places[static_cast<int>(r.where)];
}

void PrintTo(Op op, std::ostream* os) {
    *os << rowName({op, Where::Parked}).substr(0, rowName({op, Where::Parked}).find('_'));
}
void PrintTo(Where where, std::ostream* os) {
    const std::string name = rowName({Op::Stop, where});
    *os << name.substr(name.find('_') + 1);
}

class HostThreadTable : public ::testing::TestWithParam<std::tuple<Op, Where>> {};

TEST_P(HostThreadTable, BoundKeptSuccessMeansOverAndNothingAfterTheRequest) {
    const Row row{std::get<0>(GetParam()), std::get<1>(GetParam())};
    // A request whose wait has no bound fails the row here rather than hanging the suite.
    const hostsequences::Watchdog watchdog(rowName(row), std::chrono::seconds(60));
    auto world = std::make_shared<World>();
    auto sensor = std::make_unique<Sensor>(world);

    // What the row's request gave: a success, and whether it really held then.
    bool succeeded = false;
    bool heldWhenSucceeded = true;
    int callsAtRequest = -1;
    int afterHostAtRequest = -1;
    bool done = false;
    const auto request = [&] {
        world->change([&] {
            callsAtRequest = world->calls;
            afterHostAtRequest = world->afterHost;
            world->requested = true;
        });
        switch (row.op) {
            case Op::Stop:
                succeeded = sensor->stop();
                heldWhenSucceeded = !succeeded || sensor->parkedNow();
                break;
            case Op::End: {
                const HostThread::Ended ended = sensor->end();
                succeeded = ended == HostThread::Ended::Joined;
                heldWhenSucceeded = !succeeded || sensor->settled();
                break;
            }
            case Op::Destroy:
                sensor.reset();
                break;
            case Op::Restart:
                sensor->restart();
                succeeded = sensor->waitParked();
                heldWhenSucceeded = !succeeded || sensor->parkedNow();
                break;
        }
        world->change([&] { done = true; });
    };

    std::unique_lock<std::mutex> held(world->hostLock, std::defer_lock);
    std::thread opener;
    switch (row.where) {
        case Where::Parked:
            ASSERT_TRUE(sensor->waitParked());
            request();
            break;
        case Where::OwnCode:
            world->change([&] { world->ownGateOpen = false; });
            sensor->run();
            ASSERT_TRUE(world->waitFor([&] { return world->inOwnCode; }));
            opener = std::thread([world] {
                world->waitFor([&] { return world->requested; });
                std::this_thread::sleep_for(kOwnCodeHold);
                world->change([&] { world->ownGateOpen = true; });
            });
            request();
            break;
        case Where::InHostHeld:
            held.lock();
            world->change([&] { world->takeHostLock = true; });
            sensor->run();
            ASSERT_TRUE(world->waitFor([&] { return world->calls == 1; }));
            {
                // Made beside the held lock: one that waits past its bound fails the row, and
                // the host lets go so that the row can end.
                std::thread requester(request);
                if (!world->waitFor([&] { return done; })) {
                    ADD_FAILURE() << "the request did not return while the host held its lock";
                }
                held.unlock();
                requester.join();
            }
            break;
        case Where::FromItsCallback:
            world->change([&] { world->inside = request; });
            sensor->run();
            ASSERT_TRUE(world->waitFor([&] { return done; }));
            break;
    }
    if (opener.joinable())
        opener.join();
    ASSERT_TRUE(world->waitFor([&] { return done; }));

    EXPECT_TRUE(heldWhenSucceeded) << "a success while the thread was still on its way";
    // A request from another thread while the host's function holds the thread gives up on it.
    if (row.where == Where::InHostHeld && row.op != Op::Destroy) {
        EXPECT_FALSE(succeeded) << "a success while the host's function held the thread";
    }
    if (row.where == Where::Parked || row.where == Where::OwnCode) {
        EXPECT_TRUE(succeeded || row.op == Op::Destroy) << "gave up on a thread in its own code";
    }

    // Settled: the thread is parked again, or over (its end work ran once, let go or not).
    if (row.op == Op::Stop) {
        ASSERT_TRUE(sensor->waitParked());
        ASSERT_TRUE(sensor->parkedNow());
    } else {
        EXPECT_TRUE(world->waitFor([&] { return world->endWork == 1; })) << "no end work";
    }
    {
        std::lock_guard lock(world->mutex);
        EXPECT_EQ(world->calls, callsAtRequest) << "a host call began after the request";
        if (row.op == Op::Stop || row.op == Op::End) {
            EXPECT_EQ(world->lightsOff, 1)
                << "the lights went off " << world->lightsOff << " times";
        }
        EXPECT_LE(world->endWork, 1);
        // Let go inside the host's function: it touches nothing of its sensor afterwards.
        if (row.where == Where::InHostHeld && (row.op == Op::End || row.op == Op::Destroy)) {
            EXPECT_EQ(world->afterHost, afterHostAtRequest)
                << "the thread went on after it was let go";
        }
    }
    if (sensor == nullptr)
        return;
    // The sensor runs and stops again.
    if (row.op == Op::End)
        sensor->restart();
    world->change([&] { world->takeHostLock = false; });
    const int before = world->calls;
    sensor->run();
    ASSERT_TRUE(world->waitFor([&] { return world->calls > before; }));
    EXPECT_TRUE(sensor->stop());
    const int stopped = world->calls;
    sensor.reset();
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(world->calls, stopped) << "a host call after a stop that succeeded";
}

INSTANTIATE_TEST_SUITE_P(
    Owner, HostThreadTable,
    ::testing::Combine(::testing::Values(Op::Stop, Op::End, Op::Destroy, Op::Restart),
                       ::testing::Values(Where::OwnCode, Where::Parked, Where::InHostHeld,
                                         Where::FromItsCallback)),
    [](const auto& info) {
        return rowName({std::get<0>(info.param), std::get<1>(info.param)});
    });

// Work handed to a thread from another thread while the host's function holds it (what keeps
// the thread's owner alive until the thread is done with it): it runs once, on that thread,
// after the host's function returned, whether the thread was let go meanwhile or not; the
// thread then ends without another host call.
class HandOverTest : public ::testing::TestWithParam<bool> {};

TEST_P(HandOverTest, RunsOnceOnTheThreadAfterTheHostReturned) {
    const bool letGo = GetParam();
    const int key = 0;
    auto world = std::make_shared<World>();
    auto sensor = std::make_unique<Sensor>(world, &key);
    EXPECT_FALSE(HostThread::handOverFromHost(&key, [] {})) << "handed to a thread not in the host";
    std::unique_lock<std::mutex> held(world->hostLock);
    world->change([&] { world->takeHostLock = true; });
    sensor->run();
    ASSERT_TRUE(world->waitFor([&] { return world->calls == 1; }));
    ASSERT_TRUE(HostThread::inHostWith(&key));
    int runs = 0;
    bool afterTheHost = false;
    std::thread::id ranOn;
    const bool handed = HostThread::handOverFromHost(&key, [&, w = world] {
        w->change([&] {
            ++runs;
            afterTheHost = !w->inHost;
            ranOn = std::this_thread::get_id();
        });
    });
    EXPECT_TRUE(handed);
    if (letGo) {
        EXPECT_EQ(sensor->end(), HostThread::Ended::LeftBehind);
    }
    held.unlock();
    ASSERT_TRUE(world->waitFor([&] { return world->endWork == 1; })) << "the thread did not end";
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(runs, 1) << "the handed work ran " << runs << " times";
    EXPECT_TRUE(afterTheHost) << "the handed work ran inside the host's function";
    EXPECT_NE(ranOn, std::this_thread::get_id()) << "the handed work ran on the caller";
    EXPECT_EQ(world->calls, 1) << "a host call after the hand-over";
}

INSTANTIATE_TEST_SUITE_P(Owner, HandOverTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("LetGoMeanwhile") : std::string("HostReturnsFirst");
});

// A slot that takes over a thread (a restart from the host's callback) takes every life that
// thread still waits for: after two take-overs made on the oldest thread, that thread is one of
// the last slot's, and the slot left between, destroyed on it, lets nothing go and waits for
// nothing.
TEST(AdoptTest, TheOldestThreadBelongsToTheLastSlotAfterTwoTakeOvers) {
    auto first = std::make_unique<HostThread>();
    auto between = std::make_unique<HostThread>();
    auto last = std::make_unique<HostThread>();
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool onLast = false;
    first->start([&] {
        between->adopt(*first);
        between->start([] {});
        last->adopt(*between);
        last->start([] {});
        between.reset();
        const bool mine = last->onThisThread();
        std::lock_guard lock(mutex);
        onLast = mine;
        done = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return done; }));
    }
    EXPECT_TRUE(onLast) << "the oldest thread is no longer one of its slot's";
    EXPECT_EQ(last->end(), HostThread::Ended::Joined);
    EXPECT_TRUE(HostThread::waitAllOver(20000)) << "a thread still runs";
}

// A thread started from the host's callback in place of the one calling waits for that one, and
// is inside the host only while that one is. Once the caller has left the host's function and
// takes its time in its own code, a wait for the new thread goes on past the bound until it
// parks or ends: it never gives up on a host that holds nothing.
enum class Wait { Park, End };

class ReplacedInHostTest : public ::testing::TestWithParam<Wait> {};

TEST_P(ReplacedInHostTest, AWaitGoesOnOnceTheReplacedThreadLeftTheHost) {
    int key = 0;
    HostThread slot(&key);
    std::mutex mutex;
    std::condition_variable changed;
    bool left = false;
    bool heldSeen = false;
    slot.start([&] {
        HostThread::callHost([&] {
            slot.start([] {});
            // The new thread waits for this one: the host holds it too (on its way to park,
            // never parked, so this returns once the new thread has seen the host's hold).
            heldSeen = !slot.waitParked(0);
        });
        {
            std::lock_guard lock(mutex);
            left = true;
        }
        changed.notify_all();
        // Its own code outlasts the owner's bound.
        std::this_thread::sleep_for(kOwnCodeHold);
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return left; }));
    }
    EXPECT_TRUE(heldSeen) << "the new thread was not inside the host with the one it replaces";
    if (GetParam() == Wait::Park) {
        EXPECT_TRUE(slot.waitParked(0)) << "the wait gave up although no thread was in the host";
    }
    EXPECT_EQ(slot.end(), HostThread::Ended::Joined)
        << "the end let the thread go although no thread was in the host";
    EXPECT_TRUE(HostThread::waitAllOver(20000)) << "a thread still runs";
}

INSTANTIATE_TEST_SUITE_P(Owner, ReplacedInHostTest, ::testing::Values(Wait::Park, Wait::End),
                         [](const auto& info) {
                             return std::string(info.param == Wait::Park ? "Park" : "End");
                         });

// The owner let go from the callback: the old thread, past its body, runs the release it was
// handed, while an end beside it took that thread out of the slot (it counts as over) and a new
// thread was started that does not wait for it. The release ends the slot on the old thread:
// that end waits for the new thread, which still runs in the owner about to go, so no body of
// the slot is running once it returned.
TEST(HandedReleaseTest, AnEndOnTheOldThreadWaitsForTheNewThreadBesideIt) {
    struct Steps {
        std::mutex mutex;
        std::condition_variable changed;
        bool newIn = false;     // the new thread's body began
        bool stop = false;      // what the new thread's body waits for
        bool newOver = false;   // its body returned
        bool released = false;  // the release's end returned
        bool newOverAtReturn = false;
    };
    const auto steps = std::make_shared<Steps>();
    const auto change = [steps](auto f) {
        {
            std::lock_guard lock(steps->mutex);
            f(*steps);
        }
        steps->changed.notify_all();
    };
    HostThread slot;
    const auto release = [&slot, steps, change] {
        {
            std::unique_lock lock(steps->mutex);
            // A hang guard only: the new thread begins at once.
            steps->changed.wait_for(lock, kHang, [&] { return steps->newIn; });
        }
        slot.end([change] { change([](Steps& s) { s.stop = true; }); });
        change([](Steps& s) {
            s.newOverAtReturn = s.newOver;
            s.released = true;
        });
    };
    slot.start([&slot, release] { slot.handOverHere(release); });
    // The old thread runs only what it was handed: the end beside it does not wait for that.
    EXPECT_EQ(slot.end(), HostThread::Ended::Joined);
    slot.start([steps, change] {
        change([](Steps& s) { s.newIn = true; });
        std::unique_lock lock(steps->mutex);
        steps->changed.wait_for(lock, kHang, [&] { return steps->stop; });
        steps->newOver = true;
        lock.unlock();
        steps->changed.notify_all();
    });
    {
        std::unique_lock lock(steps->mutex);
        ASSERT_TRUE(steps->changed.wait_for(lock, kHang, [&] { return steps->released; }))
            << "the release's end did not return";
        EXPECT_TRUE(steps->newOverAtReturn)
            << "the new thread still ran after the release's end returned";
    }
    change([](Steps& s) { s.stop = true; });
    slot.end();
    EXPECT_TRUE(HostThread::waitAllOver(20000)) << "a thread still runs";
}

// A thread that has not begun and waits behind one running only handed-over work (the owner's
// release, handed to the callback's thread), where that work waits for the caller's own call to
// return (the release waits for the host actions running in the owner): a wait for the new thread
// to park, its end, or the slot destroyed from another thread returns at once, as the new thread
// does nothing of its sensor until the work is over. The end leaves it asked to end, so that it
// tells no host once it begins; destroyed, its slot lets it go before it begins.
enum class BesideHandOver { Park, End, Destroy };

class BehindAHandOverTest : public ::testing::TestWithParam<BesideHandOver> {};

TEST_P(BehindAHandOverTest, ReturnsWithoutWaitingForTheHandedWork) {
    const BesideHandOver call = GetParam();
    struct Steps {
        std::mutex mutex;
        std::condition_variable changed;
        bool workIn = false;    // the old thread runs the handed work
        bool callOver = false;  // what the work waits for
        bool newBegun = false;  // the new thread's body
        bool newMayReport = true;
    };
    const auto steps = std::make_shared<Steps>();
    const auto change = [steps](auto f) {
        {
            std::lock_guard lock(steps->mutex);
            f(*steps);
        }
        steps->changed.notify_all();
    };
    auto slot = std::make_unique<HostThread>();
    HostThread* const raw = slot.get();
    slot->start([raw, steps, change] {
        raw->handOverHere([steps, change] {
            change([](Steps& s) { s.workIn = true; });
            std::unique_lock lock(steps->mutex);
            steps->changed.wait_for(lock, kHang, [&] { return steps->callOver; });
        });
    });
    {
        std::unique_lock lock(steps->mutex);
        ASSERT_TRUE(steps->changed.wait_for(lock, kHang, [&] { return steps->workIn; }));
    }
    slot->start([change] {
        const bool mayReport = HostThread::mayReport();
        change([&](Steps& s) {
            s.newBegun = true;
            s.newMayReport = mayReport;
        });
    });
    std::promise<HostThread::Ended> returned;
    std::future<HostThread::Ended> result = returned.get_future();
    std::thread caller([&] {
        HostThread::Ended ended = HostThread::Ended::NoThread;
        if (call == BesideHandOver::Park)
            ended = slot->waitParked() ? HostThread::Ended::Joined : HostThread::Ended::LeftBehind;
        else if (call == BesideHandOver::End)
            ended = slot->end();
        else
            slot.reset();
        returned.set_value(ended);
    });
    const bool inTime = result.wait_for(kHang) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the call waited for the work handed to the thread it waits behind";
    change([](Steps& s) { s.callOver = true; });
    caller.join();
    const HostThread::Ended ended = result.get();
    if (call != BesideHandOver::Destroy) {
        EXPECT_EQ(ended, HostThread::Ended::Joined);
    }
    if (call == BesideHandOver::End)
        slot->end();
    slot.reset();
    EXPECT_TRUE(HostThread::waitAllOver(20000)) << "a thread still runs";
    std::lock_guard lock(steps->mutex);
    if (call == BesideHandOver::Destroy) {
        EXPECT_FALSE(steps->newBegun) << "the new thread began after its slot was destroyed";
    }
    if (call == BesideHandOver::End) {
        EXPECT_FALSE(steps->newBegun && steps->newMayReport)
            << "the new thread began free to tell the host after its end returned";
    }
}

INSTANTIATE_TEST_SUITE_P(Owner, BehindAHandOverTest,
                         ::testing::Values(BesideHandOver::Park, BesideHandOver::End,
                                           BesideHandOver::Destroy),
                         [](const auto& info) {
                             return std::string(info.param == BesideHandOver::Park ? "Park"
                                                : info.param == BesideHandOver::End
                                                    ? "End"
                                                    : "Destroy");
                         });

}  // namespace
}  // namespace hostthreadtest
