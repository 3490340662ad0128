/*
 * Keeps a thread that does no measuring: it sleeps on a condition variable until stopThread sets
 * stop_ and wakes it, passes once through the reader's device lock and ends. Initialize ends the
 * old thread before starting another, Uninitialize and the destructor only end it, and both state
 * getters answer 0.
 */
#include "sensors/PresenceSensorBase.h"

#include "access/IUsbDevice.h"
#include "ci/IReaderDevice.h"

namespace ci {

int PresenceSensorBase::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr)
        return -2;
    counts_.started();
    if (bPrepareThread != 1)
        return 0;
    IUsbDevice* usb = reader->GetUsbDevice();
    std::recursive_mutex* deviceMutex = usb != nullptr ? usb->GetMutex() : nullptr;
    stopThread();  // a second start replaces nothing that still runs
    std::lock_guard guard(threadMutex_);
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    // Set before the thread exists, because run() clears it on its way out; set afterwards, it
    // could overwrite that and show a finished thread as alive.
    threadAlive_ = true;
    thread_ = std::thread([this, deviceMutex] { run(deviceMutex); });
    return 0;
}

int PresenceSensorBase::Uninitialize() {
    counts_.stops++;
    stopThread();
    return 0;
}

int PresenceSensorBase::GetState(int* state) {
    if (state == nullptr)
        return -2;
    *state = 0;
    return 0;
}

int PresenceSensorBase::GetExtendedState(int* value) {
    if (value == nullptr)
        return -2;
    *value = 0;
    return 0;
}

void PresenceSensorBase::stopThread() {
    std::lock_guard guard(threadMutex_);
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PresenceSensorBase::run(std::recursive_mutex* deviceMutex) {
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_; });
    }
    if (deviceMutex != nullptr) {
        std::lock_guard device(*deviceMutex);
    }
    threadAlive_ = false;
}

}  // namespace ci
