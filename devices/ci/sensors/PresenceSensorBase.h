// What the reader relies on of a document-presence sensor: Initialize with prepareThread 1
// prepares its polling thread (paused), Uninitialize and the destructor stop and join it.
// Starts and stops are counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ci/ISensor.h"
#include "ci/StartStopCount.h"

namespace ci {

// The polling thread waits paused until it is stopped; on its way out it takes the reader's
// device lock once, as a polling round does, so stopping it while holding that lock would
// never return. Thread-safe.
class PresenceSensorBase : public ISensor {
public:
    PresenceSensorBase() = default;
    PresenceSensorBase(const PresenceSensorBase&) = delete;
    PresenceSensorBase& operator=(const PresenceSensorBase&) = delete;
    ~PresenceSensorBase() { stopThread(); }

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override { return 0; }
    int StopSensor() override { return 0; }
    bool IsRunning() override { return false; }  // the thread only ever waits paused here
    int GetState(int* state) override;
    int GetExtendedState(int* value) override;
    int SetParameter(int, void*) override { return -2; }

    const StartStopCount& counts() const { return counts_; }
    bool threadAlive() const { return threadAlive_; }

protected:
    void stopThread();

private:
    void run(std::recursive_mutex* deviceMutex);

    std::mutex threadMutex_;  // guards thread_ against concurrent Initialize and Uninitialize
    std::thread thread_;
    std::mutex mutex_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> threadAlive_{false};
    StartStopCount counts_;
};

}  // namespace ci
