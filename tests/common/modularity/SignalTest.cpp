// The observer list: order, keyed disconnect, empty slots, throwing subscribers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modularity/Signal.h"

namespace {

using common::modularity::Signal;
using Calls = std::vector<std::string>;

// Runs scripted scenarios against a signal and compares two results: which subscribers ran, in
// which order and with which value, and how many slots remain. Each table row gets a fresh signal
// and an empty call log, and its subscribers write their name and the raised value into that log.
// Separate tests cover what follows a raise: the after-emit callback runs when no subscriber
// threw, and a thread waiting on the attached condition variable is woken.
struct SignalCase {
    const char* name;
    // Sets up the signal (subscribing with callables that append to calls) and raises it.
    std::function<void(Signal<int>&, Calls&)> scenario;
    Calls calls;
    std::size_t slotsLeft;
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, CallsSubscribersAsExpected) {
    Signal<int> signal;
    Calls calls;
    GetParam().scenario(signal, calls);
    EXPECT_EQ(calls, GetParam().calls);
    EXPECT_EQ(signal.size(), GetParam().slotsLeft);
}

// Callables with fixed addresses, so that their keys can be reused.
std::function<void(int)> makeRecorder(Calls& calls, const std::string& name) {
    // The log is captured by reference and must outlive the raise, while the name is copied. Name
    // "a" raised with 7 logs "a7".
    return [&calls, name](int value) { calls.push_back(name + std::to_string(value)); };
}

const SignalCase kSignalCases[] = {
    {"NoSubscribersRaisesNothing", [](Signal<int>& s, Calls&) { s.emit(1); }, {}, 0},
    {"CalledInConnectOrder",
     [](Signal<int>& s, Calls& calls) {
         s.connect(makeRecorder(calls, "a"));
         s.connect(makeRecorder(calls, "b"));
         s.connect(makeRecorder(calls, "c"));
         s.emit(7);
     },
     {"a7", "b7", "c7"},
     3},
    {"DisconnectRemovesEveryDuplicateOfTheKey",
     [](Signal<int>& s, Calls& calls) {
         const auto shared = makeRecorder(calls, "x");
         const auto other = makeRecorder(calls, "y");
         s.connect(shared);
         s.connect(other);
         s.connect(shared);
         // The key is the address of the callable that was passed to connect, so both connections
         // of shared go at once. A callable that is to be disconnected therefore needs a named
         // object, not a temporary.
         s.disconnect(reinterpret_cast<std::intptr_t>(&shared));
         s.emit(2);
     },
     {"y2"},
     1},
    {"DisconnectOfUnknownKeyChangesNothing",
     [](Signal<int>& s, Calls& calls) {
         s.connect(makeRecorder(calls, "a"));
         s.disconnect(12345);
         s.emit(3);
     },
     {"a3"},
     1},
    {"OrderKeptAfterDisconnect",
     [](Signal<int>& s, Calls& calls) {
         const auto a = makeRecorder(calls, "a");
         const auto b = makeRecorder(calls, "b");
         const auto c = makeRecorder(calls, "c");
         s.connect(a);
         s.connect(b);
         s.connect(c);
         s.disconnect(reinterpret_cast<std::intptr_t>(&b));
         s.emit(4);
     },
     {"a4", "c4"},
     2},
    {"EmptyCallableSkippedAndRemoved",
     [](Signal<int>& s, Calls& calls) {
         s.connect(makeRecorder(calls, "a"));
         // The slot is still taken when connect returns; the raise skips it and clears it, which
         // leaves one.
         s.connect(std::function<void(int)>());
         s.emit(5);
     },
     {"a5"},
     1},
    {"ThrowingSubscriberStopsThatRaiseOnly",
     [](Signal<int>& s, Calls& calls) {
         bool fail = true;
         s.connect(makeRecorder(calls, "a"));
         // The first raise logs a1 and stops here, so c1 is missing. With fail switched off
         // through the reference, the same three connections then log a2 and c2.
         s.connect([&fail](int) {
             if (fail)
                 throw std::runtime_error("subscriber failed");
         });
         s.connect(makeRecorder(calls, "c"));
         EXPECT_THROW(s.emit(1), std::runtime_error);
         fail = false;
         s.emit(2);
     },
     {"a1", "a2", "c2"},
     3},
};

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalNotifyTest, RaiseWithoutSubscribersStillNotifies) {
    Signal<int> signal;
    int afterEmitRuns = 0;
    signal.setAfterEmit([&afterEmitRuns] { ++afterEmitRuns; });
    signal.emit(1);
    signal.notifyWaiters();
    // One run comes from emit and one from notifyWaiters, which does not raise the signal.
    EXPECT_EQ(afterEmitRuns, 2);
}

TEST(SignalNotifyTest, ThrowingSubscriberSkipsNotification) {
    Signal<> signal;
    int afterEmitRuns = 0;
    signal.setAfterEmit([&afterEmitRuns] { ++afterEmitRuns; });
    signal.connect([] { throw std::runtime_error("subscriber failed"); });
    EXPECT_THROW(signal.emit(), std::runtime_error);
    EXPECT_EQ(afterEmitRuns, 0);
}

TEST(SignalNotifyTest, WakesWaitersOfItsCondition) {
    Signal<> signal;
    const auto condition = std::make_shared<std::condition_variable>();
    signal.setWaitCondition(condition);
    std::mutex mutex;
    bool raised = false;
    signal.connect([&] {
        std::lock_guard lock(mutex);  // a different mutex than the signal's
        raised = true;
    });
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        // raised is set under this mutex before the notification. The waiter either sees it true
        // at once or is already waiting when it is woken, so join cannot hang on a lost wake-up.
        condition->wait(lock, [&] { return raised; });
    });
    signal.emit();
    waiter.join();
    EXPECT_TRUE(raised);
}

}  // namespace
