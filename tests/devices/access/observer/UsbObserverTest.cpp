// The USB arrival observer driven by broadcasts of the platform's window manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <access/UsbObserver.h>
#include <platform/win32.h>

namespace {

using hwdevicetvk::usb::ObserverCallback;
using hwdevicetvk::usb::ObserverDeleter;
using hwdevicetvk::usb::ObserverPtr;
using hwdevicetvk::usb::ObserverWindows;

// Runs scripts of subscriptions, failures and broadcasts against the observer and compares the
// calls two callbacks receive. A table row lists its steps; run() turns a step into one observer
// or platform call, the callbacks record into received_, and expectCalls() compares the record
// with the row. A second table lets callback 0 change the subscriptions from inside its own
// notification, with a time limit on each step. The last group covers starting, stopping and
// destroying, including a window that cannot be destroyed. The platform's state is shared by the
// whole process, so the fixtures reset it before and after a test.
constexpr GUID kClasses[] = {
    {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}},  // A
    {0xd27c4f81, 0x96be, 0x4a05, {0x83, 0xf2, 0x5e, 0x1b, 0x0c, 0x7a, 0x94, 0xd6}},  // B
    {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}},  // port class
};
// No file is opened for these values; they serve to tell two handles apart in subscriptions and
// removals.
HANDLE const kHandles[] = {reinterpret_cast<HANDLE>(0x4410), reinterpret_cast<HANDLE>(0x4420)};

struct Call {
    void* handle;
    std::int32_t kind;
    unsigned value;
    void* data;
};

enum class Op {
    Start,
    Stop,
    Subscribe,      // callback cb to class target
    SubscribePort,  // callback cb to class target with portClass
    UnsubscribeCallback,
    UnsubscribeInterface,
    UnsubscribeAllInterfaces,
    SubscribeHandle,
    UnsubscribeHandle,
    UnsubscribeAllHandles,
    Arrive,  // interface arrival of class target
    PortArrive,
    Remove,  // removal of handle target
    FailRegistration,
};

// The callback number indexes callbacks_, and target indexes kClasses or kHandles depending on the
// operation. As run() returns true for broadcasts, Stop and FailRegistration, their rows must keep
// the default result.
struct Step {
    Op op;
    int cb = 0;
    int target = 0;
    bool result = true;  // what the operation returns; broadcasts and Stop ignore it
};

// The outer index of the calls is the callback number. A list that is too short means no calls for
// the missing callbacks, so {} expects silence from both.
struct ObserverCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::vector<Call>> calls;  // per callback
    int registrations;                     // device notifications still registered
};

// GoogleTest finds this overload and shows the row's name in messages instead of its raw bytes.
void PrintTo(const ObserverCase& c, std::ostream* os) { *os << c.name; }

class ObserverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::windows::reset();
        // Stopping can wait a second before it tries again to destroy the window; virtual time
        // keeps that from slowing the tests.
        platform::clock::useVirtual();
        observer_.reset(new ObserverWindows());
        ASSERT_TRUE(observer_->Start());
        // The address of a callback is its identity for the observer, through keyOf, so the two
        // array elements are two distinct subscribers and must stay in place while subscribed.
        for (int i = 0; i < 2; ++i)
            callbacks_[i] = [this, i](void* handle, std::int32_t kind, unsigned value,
                                      void* data) {
                received_[i].push_back({handle, kind, value, data});
            };
    }
    void TearDown() override {
        // The observer goes while its window and the virtual clock still exist, as destroying it
        // uses both.
        observer_.reset();
        platform::windows::reset();
        platform::clock::useReal();
    }

    bool run(const Step& s) {
        const GUID* guid = &kClasses[s.target];
        switch (s.op) {
        case Op::Start: return observer_->Start();
        case Op::Stop: observer_->Stop(); return true;
        case Op::Subscribe: return observer_->SubscribeInterface(&callbacks_[s.cb], guid, false);
        case Op::SubscribePort: return observer_->SubscribeInterface(&callbacks_[s.cb], guid, true);
        case Op::UnsubscribeCallback:
            return observer_->UnsubscribeCallback(ObserverWindows::keyOf(&callbacks_[s.cb]));
        case Op::UnsubscribeInterface: return observer_->UnsubscribeInterface(guid);
        case Op::UnsubscribeAllInterfaces: return observer_->UnsubscribeAllInterfaces();
        case Op::SubscribeHandle:
            return observer_->SubscribeHandle(&callbacks_[s.cb], kHandles[s.target]);
        case Op::UnsubscribeHandle: return observer_->UnsubscribeHandle(kHandles[s.target]);
        case Op::UnsubscribeAllHandles: return observer_->UnsubscribeAllHandles();
        case Op::Arrive: platform::windows::broadcastInterfaceArrival(*guid); return true;
        case Op::PortArrive: platform::windows::broadcastPortArrival(); return true;
        case Op::Remove: platform::windows::broadcastHandleRemoval(kHandles[s.target]); return true;
        case Op::FailRegistration: platform::windows::failRegisterDeviceNotification(); return true;
        }
        // Reached only for a value without a case above.
        return false;
    }

    // The sizes are asserted before the elements are compared, since a shorter record would be
    // read past its end. That assertion leaves this function alone, so callers use
    // ASSERT_NO_FATAL_FAILURE.
    void expectCalls(const std::vector<std::vector<Call>>& calls) {
        for (int cb = 0; cb < 2; ++cb) {
            const auto& want =
                cb < static_cast<int>(calls.size()) ? calls[cb] : std::vector<Call>{};
            ASSERT_EQ(received_[cb].size(), want.size()) << "callback " << cb;
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(received_[cb][i].handle, want[i].handle)
                    << "callback " << cb << " call " << i;
                EXPECT_EQ(received_[cb][i].kind, want[i].kind);
                EXPECT_EQ(received_[cb][i].value, want[i].value);
                EXPECT_EQ(received_[cb][i].data, want[i].data);
            }
        }
    }

    ObserverPtr observer_;
    ObserverCallback callbacks_[2];
    std::vector<Call> received_[2];
};

class UsbObserverTest : public ObserverFixture,
                        public ::testing::WithParamInterface<ObserverCase> {};

TEST_P(UsbObserverTest, Script) {
    const ObserverCase& c = GetParam();
    // A wrong result does not end the script: later steps still run, and the step number tells
    // where it first went wrong.
    for (std::size_t i = 0; i < c.steps.size(); ++i)
        EXPECT_EQ(run(c.steps[i]), c.steps[i].result) << "step " << i;
    ASSERT_NO_FATAL_FAILURE(expectCalls(c.calls));
    EXPECT_EQ(platform::windows::notificationCount(), c.registrations);
}

// An arrival carries no handle and does not tell the class; a removal names the handle that went.
const Call kArrival{nullptr, 4, 0, nullptr};
const Call kRemovalH{kHandles[0], 3, 0, nullptr};
const Call kRemovalK{kHandles[1], 3, 0, nullptr};

// A class decides whether an arrival is told, not to whom: with callback 0 on class 0 and callback
// 1 on class 1, an arrival of class 0 reaches both. UnsubscribeCallback drops one class at a time,
// so a callback on two classes needs two calls, and after the first it still hears the class that
// is left, with one registration remaining. The port class is delivered without a device
// registration, hence the count 0 there. A removal ends the handle's subscription, so a second
// removal is silent and unsubscribing it returns false.
const ObserverCase kCases[] = {
    {"SameCallbackTwiceOnAClassOneSlotOneRegistration",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 0, 0}, {Op::Arrive, 0, 0}},
     {{kArrival}},
     1},
    {"OneCallbackOnTwoClassesOneCallPerArrival",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 0, 1}, {Op::Arrive, 0, 0}, {Op::Arrive, 0, 1}},
     {{kArrival, kArrival}},
     2},
    {"ArrivalReachesEverySubscriberWhateverItsClass",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 1, 1}, {Op::Arrive, 0, 0}},
     {{kArrival}, {kArrival}},
     2},
    {"ArrivalOfUnsubscribedClassReachesNobody",
     {{Op::Subscribe, 0, 0}, {Op::Arrive, 0, 1}},
     {},
     1},
    {"PortArrivalIgnoredWithoutPortClass",
     {{Op::Subscribe, 0, 0}, {Op::PortArrive}},
     {},
     1},
    {"PortArrivalDeliveredAfterPortClass",
     {{Op::SubscribePort, 0, 2}, {Op::PortArrive}},
     {{kArrival}},
     0},
    {"RemovalCallsEachSubscriberOnceThenHandleIsGone",
     {{Op::SubscribeHandle, 0, 0},
      {Op::SubscribeHandle, 1, 0},
      {Op::Remove, 0, 0},
      {Op::Remove, 0, 0},
      {Op::UnsubscribeHandle, 0, 0, false}},
     {{kRemovalH}, {kRemovalH}},
     0},
    {"RemovalOfOneHandleKeepsTheOther",
     {{Op::SubscribeHandle, 0, 0}, {Op::SubscribeHandle, 0, 1}, {Op::Remove, 0, 0}, {Op::Remove, 0, 1}},
     {{kRemovalH, kRemovalK}},
     0},
    {"LastSubscriberLeavingUnregistersAndResubscribingRegistersAgain",
     {{Op::Subscribe, 0, 0},
      {Op::UnsubscribeCallback, 0, 0},
      {Op::Arrive, 0, 0},
      {Op::Subscribe, 0, 0},
      {Op::Arrive, 0, 0}},
     {{kArrival}},
     1},
    {"UnsubscribesOnEmptyMapsFail",
     {{Op::UnsubscribeAllInterfaces, 0, 0, false},
      {Op::UnsubscribeCallback, 0, 0, false},
      {Op::UnsubscribeInterface, 0, 0, false},
      {Op::UnsubscribeAllHandles, 0, 0, false},
      {Op::UnsubscribeHandle, 0, 0, false}},
     {},
     0},
    {"UnsubscribeAllEndsEverything",
     {{Op::Subscribe, 0, 0},
      {Op::Subscribe, 1, 1},
      {Op::SubscribeHandle, 0, 0},
      {Op::UnsubscribeAllInterfaces},
      {Op::UnsubscribeAllHandles},
      {Op::Arrive, 0, 0},
      {Op::Remove, 0, 0}},
     {},
     0},
    {"FailedRegistrationSubscribesNothing",
     {{Op::FailRegistration},
      {Op::Subscribe, 0, 0, false},
      {Op::FailRegistration},
      {Op::SubscribeHandle, 0, 0, false},
      {Op::Arrive, 0, 0},
      {Op::Remove, 0, 0},
      {Op::UnsubscribeAllInterfaces, 0, 0, false}},
     {},
     0},
    {"StartWhenRunningKeepsItsWindow",
     {{Op::Start}, {Op::Subscribe, 0, 0}, {Op::Arrive, 0, 0}},
     {{kArrival}},
     1},
    // A key held by several classes stays connected until the last of them lets it go.
    {"OtherClassStillNotifiedAfterUnsubscribingInterface",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 0, 1}, {Op::UnsubscribeInterface, 0, 0}, {Op::Arrive, 0, 1}},
     {{kArrival}},
     1},
    {"OtherClassStillNotifiedAfterUnsubscribingCallback",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 0, 1}, {Op::UnsubscribeCallback, 0, 0}, {Op::Arrive, 0, 1}},
     {{kArrival}},
     1},
    {"ResubscribingADroppedKeyConnectsItAgain",
     {{Op::Subscribe, 0, 0},
      {Op::Subscribe, 0, 1},
      {Op::UnsubscribeCallback, 0, 0},
      {Op::UnsubscribeCallback, 0, 0},
      {Op::Subscribe, 0, 1},
      {Op::Arrive, 0, 1}},
     {{kArrival}},
     1},
    {"StopEndsSubscriptionsAndRegistrations",
     {{Op::Subscribe, 0, 0}, {Op::SubscribeHandle, 1, 0}, {Op::Stop}, {Op::Stop},
      {Op::Arrive, 0, 0}, {Op::Remove, 0, 0}, {Op::UnsubscribeAllInterfaces, 0, 0, false}},
     {},
     0},
    {"DeliveryAfterStopAndStart",
     {{Op::Subscribe, 0, 0}, {Op::SubscribeHandle, 1, 0}, {Op::Stop}, {Op::Start},
      {Op::Subscribe, 0, 0}, {Op::SubscribeHandle, 1, 0}, {Op::Arrive, 0, 0}, {Op::Remove, 0, 0}},
     {{kArrival}, {kRemovalH}},
     1},
};

INSTANTIATE_TEST_SUITE_P(Observer, UsbObserverTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A subscriber that acts on the observer from inside its own notification: callback 0 runs
// `inside` on its first call, after recording it. Every subscriber of that notification is still
// called, in order; the change holds from the next notification on.
struct ReentryCase {
    const char* name;
    std::vector<Step> steps;  // the last broadcast of these reaches `inside` first
    Step inside;
    std::vector<Step> after;
    std::vector<std::vector<Call>> calls;
    int registrations;
};

void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

class UsbObserverReentryTest : public ObserverFixture,
                               public ::testing::WithParamInterface<ReentryCase> {
protected:
    // Runs the step on a thread of its own, up to 30 s. One that never returns holds the signal's
    // lock for good: the observer is then left alone (not destroyed) so the test can fail.
    bool runWithin(const Step& s, bool& result) {
        // Shared with the thread, because a step that hangs may still set the result after this
        // function has returned.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> returned = done->get_future();
        std::thread thread([this, s, done] { done->set_value(run(s)); });
        // Measured in real time, since the virtual clock does not drive std::future.
        if (returned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Destroying a thread that is still joinable would end the whole process.
            thread.detach();
            // Leaks the observer on purpose: its destruction in TearDown could wait for the same
            // lock that the stuck step holds.
            observer_.release();
            return false;
        }
        thread.join();
        result = returned.get();
        return true;
    }
};

TEST_P(UsbObserverReentryTest, ASubscriberActsFromItsOwnNotification) {
    const ReentryCase& c = GetParam();
    bool insideDone = false;
    bool insideResult = false;
    // Replaced before the first step, so no subscription exists yet. The address stays the same,
    // so steps with callback 0 still refer to it.
    callbacks_[0] = [this, &c, &insideDone, &insideResult](void* handle, std::int32_t kind,
                                                          unsigned value, void* data) {
        received_[0].push_back({handle, kind, value, data});
        if (!insideDone) {
            // Set before the inner call, so that a notification arriving during it would be
            // recorded without starting the action again.
            insideDone = true;
            insideResult = run(c.inside);
        }
    };
    // Joined into one list, so that the step numbers in messages run on through both parts.
    std::vector<Step> all = c.steps;
    all.insert(all.end(), c.after.begin(), c.after.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool result = false;
        ASSERT_TRUE(runWithin(all[i], result))
            << "step " << i << " did not return: a subscriber's own call waited for its caller";
        EXPECT_EQ(result, all[i].result) << "step " << i;
        // The last of the first steps is the broadcast meant to trigger the inner call; without it
        // the remaining checks would prove nothing.
        if (i + 1 == c.steps.size())
            ASSERT_TRUE(insideDone) << "the subscriber was not notified";
    }
    EXPECT_EQ(insideResult, c.inside.result) << "the call from inside the notification";
    ASSERT_NO_FATAL_FAILURE(expectCalls(c.calls));
    EXPECT_EQ(platform::windows::notificationCount(), c.registrations);
}

// The subscribers of a notification are settled before the first is called. When callback 0 ends
// every interface during an arrival, callback 1 still gets that arrival, and the next one reaches
// nobody. When callback 0 subscribes callback 1 to another class, the current arrival stays with
// callback 0 and the next goes to both: two calls and one, with two registrations. The steps after
// the inner call show that the change lasted, for example by an unsubscribe that now returns
// false.
const ReentryCase kReentryCases[] = {
    // Stop watching what was removed: the other subscriber of the handle is still told, and the
    // window's own end of the handle finds nothing left.
    {"RemovalSubscriberUnsubscribesTheHandleThatWent",
     {{Op::SubscribeHandle, 0, 0}, {Op::SubscribeHandle, 1, 0}, {Op::Remove, 0, 0}},
     {Op::UnsubscribeHandle, 0, 0},
     {{Op::Remove, 0, 0}, {Op::UnsubscribeHandle, 0, 0, false}},
     {{kRemovalH}, {kRemovalH}},
     0},
    // Waits for one arrival and leaves; the other subscriber hears every arrival.
    {"ArrivalSubscriberLeavesAfterItsFirstArrival",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 1, 0}, {Op::Arrive, 0, 0}},
     {Op::UnsubscribeCallback, 0, 0},
     {{Op::Arrive, 0, 0}},
     {{kArrival}, {kArrival, kArrival}},
     1},
    // A subscription made inside hears the next arrival, not the one being told.
    {"ArrivalSubscriberSubscribesAnother",
     {{Op::Subscribe, 0, 0}, {Op::Arrive, 0, 0}},
     {Op::Subscribe, 1, 1},
     {{Op::Arrive, 0, 1}},
     {{kArrival, kArrival}, {kArrival}},
     2},
    {"RemovalSubscriberWatchesAnotherHandle",
     {{Op::SubscribeHandle, 0, 0}, {Op::Remove, 0, 0}},
     {Op::SubscribeHandle, 1, 1},
     {{Op::Remove, 0, 1}},
     {{kRemovalH}, {kRemovalK}},
     0},
    {"ArrivalSubscriberEndsEveryInterface",
     {{Op::Subscribe, 0, 0}, {Op::Subscribe, 1, 1}, {Op::Arrive, 0, 0}},
     {Op::UnsubscribeAllInterfaces},
     {{Op::Arrive, 0, 1}, {Op::UnsubscribeAllInterfaces, 0, 0, false}},
     {{kArrival}, {kArrival}},
     0},
};

INSTANTIATE_TEST_SUITE_P(Observer, UsbObserverReentryTest, ::testing::ValuesIn(kReentryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Creates no observer itself, so that a test can arm a failure before Start and choose when the
// observer is stopped or destroyed.
class UsbObserverLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::windows::reset();
        platform::clock::useVirtual();
    }
    void TearDown() override {
        platform::windows::reset();
        platform::clock::useReal();
    }
};

// The second Start returns true without a second window, and one Stop undoes both, removing the
// window and its class.
TEST_F(UsbObserverLifeTest, StartTwiceMakesOneWindow) {
    ObserverPtr observer(new ObserverWindows());
    EXPECT_FALSE(observer->IsRunning());
    EXPECT_TRUE(observer->Start());
    EXPECT_TRUE(observer->Start());
    EXPECT_TRUE(observer->IsRunning());
    EXPECT_EQ(platform::windows::windowCount(), 1);
    observer->Stop();
    EXPECT_FALSE(observer->IsRunning());
    EXPECT_EQ(platform::windows::windowCount(), 0);
    EXPECT_EQ(platform::windows::classCount(), 0);
}

// The failure holds for one registration. The second Start succeeds, so the failed one left
// nothing behind that blocks a new attempt.
TEST_F(UsbObserverLifeTest, FailedClassRegistrationLeavesItStopped) {
    ObserverPtr observer(new ObserverWindows());
    platform::windows::failRegisterClass();
    EXPECT_FALSE(observer->Start());
    EXPECT_FALSE(observer->IsRunning());
    EXPECT_EQ(platform::windows::windowCount(), 0);
    EXPECT_TRUE(observer->Start());
}

TEST_F(UsbObserverLifeTest, DestroyRetriedOnceAfterASecond) {
    ObserverPtr observer(new ObserverWindows());
    ASSERT_TRUE(observer->Start());
    platform::windows::failDestroyWindow(1);
    const auto before = platform::clock::nowMs();
    observer->Stop();
    // The first destroy attempt fails, the observer waits 1000 ms of virtual time, and the second
    // succeeds. The class can be unregistered only after its window has gone, so a class count of
    // 0 confirms the order.
    EXPECT_EQ(platform::clock::nowMs() - before, 1000u);
    EXPECT_EQ(platform::windows::windowCount(), 0);
    EXPECT_EQ(platform::windows::classCount(), 0);
}

// The window outlives its observer when both destroy attempts fail; its later messages must
// not reach the freed instance (the sanitizer builds catch a use after free).
TEST_F(UsbObserverLifeTest, BroadcastAfterTeardownReachesNoFreedObserver) {
    ObserverCallback callback = [](void*, std::int32_t, unsigned, void*) { FAIL(); };
    ObserverPtr observer(new ObserverWindows());
    ASSERT_TRUE(observer->Start());
    // Subscribed with the port class, so a port arrival would reach the callback, and fail the
    // test, if the observer were still connected.
    ASSERT_TRUE(observer->SubscribeInterface(&callback, &kClasses[2], true));
    // Two failures use up both attempts: with one, the retry would remove the window and there
    // would be nothing to test.
    platform::windows::failDestroyWindow(2);
    observer.reset();
    ASSERT_EQ(platform::windows::windowCount(), 1);
    // The broadcast still finds the surviving window, so the silence of the callback is not due to
    // a missing receiver.
    EXPECT_EQ(platform::windows::broadcastPortArrival(), 1);
    // The surviving window keeps the class, so a new observer cannot start until it goes.
    ObserverPtr next(new ObserverWindows());
    EXPECT_FALSE(next->Start());
}

}  // namespace
