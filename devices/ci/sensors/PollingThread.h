// The polling thread of a camera reader's presence sensor, as a slot that a new start can fill
// again. A thread asked to end from its own callback cannot join itself: the next start hands
// it to its successor, which joins it before anything else. Each start is a generation; a
// thread that ends after it was replaced leaves the sensor's flags to its successor. It decides
// that and clears the flags in one step under the sensor's control mutex, the mutex a start
// takes to begin a generation, so no restart can fall between the two.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ci {

class PollingThread {
public:
    // control guards the sensor's pause and stop flags and this slot's generation; wake is what
    // the thread waits on under it.
    PollingThread(std::mutex& control, std::condition_variable_any& wake, bool& stop)
        : control_(control), wake_(wake), stop_(stop) {}
    // The owner ends the thread first.
    ~PollingThread() = default;
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;

    // Starts a thread, as a new generation, unless one exists that was not asked to end.
    // flagsLocked(starting) runs under control in either case, before the generation changes;
    // prepare runs before the thread is made, only when one is. The new thread joins the one
    // it replaces, runs body, then, while it is still the current generation, endLocked under
    // control. False when the existing thread was kept. Throws what std::thread throws, with
    // the slot left asked to end.
    bool start(const std::function<void(bool starting)>& flagsLocked,
               const std::function<void()>& prepare, std::function<void()> body,
               std::function<void()> endLocked);
    // Asks the thread to end: stop set and requestLocked run under control, wake notified. Then
    // joins it (beforeJoin first), unless called on a polling thread of this slot: that one
    // ends when its callback returns, and a later end or start joins it. True when it joined.
    bool end(const std::function<void()>& requestLocked,
             const std::function<void()>& beforeJoin = nullptr);

    // Whether a thread exists that has not been asked to end.
    bool exists();
    // Whether the caller is a polling thread of this slot, current or replaced.
    bool onThisThread() const;
    // Under control: whether the caller is to end: the thread was asked to, or the caller is a
    // polling thread of this slot that was replaced.
    bool endedLocked() const;

    // For tests: runs on every polling thread that ends, right after its step under control.
    static void setEndedHook(std::function<void()> hook);

private:
    void run(const std::shared_ptr<std::thread>& previous, unsigned generation,
             const std::function<void()>& body, const std::function<void()>& endLocked);

    std::mutex& control_;
    std::condition_variable_any& wake_;
    bool& stop_;
    unsigned generation_ = 0;  // under control_: of the thread that is to run
    std::mutex threadMutex_;   // guards thread_ against a start and an end at once
    std::shared_ptr<std::thread> thread_;
};

}  // namespace ci
