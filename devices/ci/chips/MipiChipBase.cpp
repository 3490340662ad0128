/*
 * Ties a MIPI sensor driver to its reader and supplies the helpers counting drivers share: frame
 * statistics, a paced FIFO restart and a test for recent light changes. Initialize has to run
 * first, since it stores the device pointers and the mutex GetFrameInfo locks. The time
 * storeLightChange saves is what lightsChangedWithin measures against the clock.
 */
#include "chips/MipiChipBase.h"

#include <cstring>
#include <mutex>

#include <platform/Time.h>
#include <platform/win32.h>

#include "access/IUsbDevice.h"
#include "chips/MipiRules.h"
#include "ci/IReaderDevice.h"

namespace ci {

int MipiChipBase::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return -2;
    counts_.started();
    params_ = *params;
    m_reader = reader;
    m_usb = reader->GetUsbDevice();
    m_i2c = reader->GetI2C();
    m_memory = reader->GetMemory();
    m_deviceMutex = m_usb != nullptr ? m_usb->GetMutex() : nullptr;
    return 0;
}

int MipiChipBase::Uninitialize() {
    counts_.stops++;
    return 0;
}

int CountedMipiChip::GetFrameInfo(FrameInfo* info) {
    if (info == nullptr)
        return -2;
    // Starts out owning nothing, so with no mutex bound the counters are copied without locking.
    std::unique_lock<std::recursive_mutex> lock;
    if (m_deviceMutex != nullptr)
        lock = std::unique_lock(*m_deviceMutex);
    info->badFrames = m_totalBadFrames;
    info->consecutiveBadFrames = m_nSimBadFrames;
    info->frequencyStep = m_nFreqDivider;
    return 0;
}

int CountedMipiChip::GetCameraCount(std::uint8_t* count) {
    if (count == nullptr)
        return -2;
    *count = 1;
    return 0;
}

// Only -4 stops the sequence early; other results of the three calls are dropped and 0 is
// returned.
int CountedMipiChip::restartFifo(bool waitAfter) {
    constexpr int kTransportFailed = -4;
    if (StopFifo() == kTransportFailed)
        return kTransportFailed;
    Sleep(50);  // lets the bridge drain what it still held
    if (AbortRead(0) == kTransportFailed)
        return kTransportFailed;
    Sleep(50);
    if (StartFifo() == kTransportFailed)
        return kTransportFailed;
    if (waitAfter)
        Sleep(50);
    return 0;
}

bool CountedMipiChip::lightsChangedWithin(double settleMs) const {
    const auto now = static_cast<std::int64_t>(platform::clock::nowNs());
    // Whole milliseconds are compared: with settleMs 50, a change 49.9 ms old counts as 49 and is
    // recent, one 50.0 ms old is not.
    return static_cast<double>(elapsedMs(m_lastLightTime, now)) < settleMs;
}

bool CountedMipiChip::lateLights(double settleMs, LateLightChecks& checks) const {
    // take() runs first, so a look is spent even when the lights are steady.
    return checks.take() && lightsChangedWithin(settleMs);
}

void CountedMipiChip::storeLightChange(const void* data) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The record must hold at least 12 bytes; copying bytewise lets it sit at any alignment.
    std::memcpy(&m_lastLightTime, bytes, sizeof m_lastLightTime);
    std::memcpy(&m_lastLightValue, bytes + 8, sizeof m_lastLightValue);
}

}  // namespace ci
