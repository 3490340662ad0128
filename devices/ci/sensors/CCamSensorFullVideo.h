// The presence sensor that judges a document's presence and position from live video: its
// polling thread grabs frames under the light the detection module asks for, hands them to the
// module and reports every change of the result; the illumination controller's own switch can
// serve as a second witness.
#pragma once

#include <platform/win32.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "access/HWDevice.h"
#include "ci/ISensor.h"
#include "ci/StartStopCount.h"
#include "modularity/ResultContainer.h"
#include "sensors/PollingThread.h"

class II2C;
class ILight;
class IUsbDevice;
class IVideoChip;

namespace ci {

// The states this sensor reports besides absent and present.
inline constexpr SensorState SS_DOCUMENT_MOVING = 2;
inline constexpr SensorState SS_UNKNOWN_DOCUMENT = 4;
inline constexpr SensorState SS_READER_CLOSED = 5;
inline constexpr SensorState SS_READER_OPEN = 6;

// Notification kinds carrying a ResultContainerList (the image and the position).
inline constexpr int kSensorCallbackImage = 2;  // a moving document; null data: it went away
inline constexpr int kSensorCallbackAll = 6;    // every analysed frame

// The last document position: corners as fractions of the frame's width and height.
struct DocumentBounds {
    float corners0x;
    float corners0y;
    float corners1x;
    float corners1y;
    float corners2x;
    float corners2y;
    float corners3x;
    float corners3y;
    float ugol;  // angle
    float area;
    std::int32_t docType;
    std::int32_t reserved;  // 0
};
static_assert(sizeof(DocumentBounds) == 48);
static_assert(offsetof(DocumentBounds, ugol) == 32 && offsetof(DocumentBounds, docType) == 40);
static_assert(std::is_trivially_copyable_v<DocumentBounds>);

// The data of notification kinds 2 and 6: item 0 the image, item 1 the position (type 86,
// a DocumentBounds payload).
struct ResultContainerList {
    std::int32_t count;
    ResultContainer** items;
};

// The record of SetParameter 4.
struct DocBoundsCommand {
    std::int32_t type;
    std::int32_t param;
    void* pointer;
};

// Borrows the reader's transport, chip, light and I2C accessor. Initialize, RunSensor and the
// switch commands hold the device lock; StopSensor and Uninitialize wait for the polling thread
// without it (the thread's own device calls wait for that lock). SetParameter, GetState and
// GetExtendedState take no device lock.
//
// Notifications run on the polling thread. The list handed with kinds 2 and 6, its image and
// its position belong to the sensor and stay valid only until the sensor's next detection
// pass: a host that keeps them copies them inside its function.
class CCamSensorFullVideo final : public ISensor {
public:
    CCamSensorFullVideo();
    ~CCamSensorFullVideo();
    CCamSensorFullVideo(const CCamSensorFullVideo&) = delete;
    CCamSensorFullVideo& operator=(const CCamSensorFullVideo&) = delete;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    bool IsRunning() override { return m_bRunning; }
    int GetState(int* state) override;
    int GetExtendedState(int* value) override;
    int SetParameter(int id, void* data) override;

    // Document-bounds commands: 6 frame mode, 7 the controller's switch (1 on, 0 off), 17 the
    // difference picture to the callbacks, 18 the switch alone decides, 21 no pacing; any other
    // type is a detection setting for the module. 7, 17 and 18 are refused with E_FAIL while
    // the sensor runs.
    int DocBoundsExecCommand(int type, int param, void* pointer);
    // One detection pass on the first frame in frame (the polling thread's); the result.
    int IsDocumentAvailable(std::uint8_t* frame, int imageLightType);
    // Reports a changed state; 1 when it reported a change to present.
    int AnalyzeState(int state);
    // Takes the module's status and position; the new result.
    int UpdateDocumentBounds(int status, const DocumentBounds& position);

    const StartStopCount& counts() const { return counts_; }
    bool threadAlive() const { return m_bThreadAlive; }
    // On this sensor's polling thread: work run there once the thread is over with the sensor;
    // the thread ends. False elsewhere.
    bool handOverOnThread(std::function<void()> work) {
        return m_Thread.handOverHere(std::move(work));
    }
    // Waits until no host action runs in the sensor on another thread, within the action lock's
    // bound; false when one still does.
    bool awaitHostActions() { return m_Thread.awaitIdle(); }

private:
    int PrepareThread();
    // Runs on m_Thread, which first waits for the thread it replaces (one ended from its own
    // callback).
    void CamVidrasenseThread();
    // The thread's two waits and its pause point; false when the thread must end.
    void activeWait(unsigned ms);
    bool pausePoint(const char* waitLine);
    // Whether a stop or an end was asked for (on the polling thread, also a replacement).
    bool pauseRequested();
    // On the polling thread: whether a stop or an end was asked for, after which it reports
    // nothing.
    bool stopRequested();
    // Until the thread parks; false when the host's function holds it past the bound.
    bool waitParked();
    // What a stop that gave up on the thread tells the host's log.
    void logStillInCallback();
    // Calls the host (marked so that a stop knows who holds the thread), unless a stop or an end
    // was asked for: after that the thread tells nobody anything. False when it did not call.
    template <class F>
    bool tellHost(F&& call) {
        // A thread let go meanwhile unwinds here, touching nothing of this sensor.
        return PollingThread::callHost(call);
    }
    // On the thread, with no lock held: the lights a stop that did not wait for it switched
    // off stay off, and the chip's frame wait is no longer aborted.
    void lightsOffAtPark();
    PollingThread::Ended endThread();
    // Whether the caller is a polling thread of this sensor, current or replaced.
    bool onPollingThread() const;
    // Under m_PauseMutex: whether the calling polling thread is to end.
    bool endedLocked() const;
    void wakeChipWaiters();

    int StopSens();
    int StartSens();
    int SwitchOn();
    int ShutDown();
    int GetStateHardReal(int* state);
    int Calibrate();
    int DoTimerCmd(int cmd, int timeout);
    int enableHardSensor(int param);
    bool sensorCommandGate() const;
    bool restartGate() const;
    bool illuminationOff(int lightOffAfter) const;

    int frameGeometry(int* width, int* height, int* bytes);
    bool ensureBuffers(unsigned bytes);
    void setBounds(const DocumentBounds& bounds);
    void zeroBounds();
    // False when a stop held the report back.
    bool notifyReaderOpen(int open);
    void signalEvent();
    HANDLE deviceHandle();

    std::atomic<SensorCallback*> m_pCallbackKind2{nullptr};
    std::atomic<SensorCallback*> m_pCallbackAll{nullptr};
    std::atomic<SensorCallback*> m_pCallback{nullptr};
    std::recursive_mutex* m_pDeviceMutex = nullptr;
    IUsbDevice* m_pUsbDevice = nullptr;
    std::uint16_t m_nLightsVersion = 0;
    IReaderDevice* m_pReaderDevice = nullptr;
    ILight* m_pLight = nullptr;
    std::atomic<std::uint8_t> m_bNoIndicator{0};
    PresenceEvent m_Event;
    std::mutex m_EventMutex;  // guards m_Event between the thread's signal and its closing
    std::atomic<int> m_nReaderOpen{0};
    std::atomic<int> m_nState{0};
    std::atomic<bool> m_bRunning{false};
    II2C* m_pI2C = nullptr;
    IVideoChip* m_pVideoChip = nullptr;
    std::vector<std::uint8_t> m_FrameBuffer;
    std::uint8_t* m_pChipFrameBuffer = nullptr;
    unsigned m_nChipFrameBufferSize = 0;
    int m_nChipId = 0;
    int m_nSecondChipId = 0;
    DocumentBounds m_DocumentBounds{};
    std::mutex m_BoundsMutex;  // guards m_DocumentBounds
    std::atomic<int> m_nFrameModeKind{0};
    std::atomic<std::uint8_t> m_bHardSensor{0};
    std::atomic<std::uint8_t> m_bHardSensing{0};
    int m_nSleepTime = 300;
    int m_nDeviceType = 0;
    std::atomic<int> m_nDocResult{0};
    std::atomic<int> m_nHardState{0};
    bool m_bCalibrating = false;  // the switch is being calibrated; under the device lock
    int m_nCurrentDocResult = 0;
    int m_nPrevDocResult = 0;
    std::atomic<int> m_nLightMode{0};
    std::atomic<std::uint8_t> m_bJpegMode{0};
    std::atomic<std::uint8_t> m_bTimerOn{0};
    bool m_bDifferenceMode = false;
    std::uint8_t* m_pAnalysedImage = nullptr;
    std::atomic<std::uint16_t> m_nNextWaitMs{0};
    std::atomic<std::uint8_t> m_bFirstRound{0};
    std::atomic<std::uint8_t> m_bPositionCallbacks{0};
    std::atomic<std::uint8_t> m_bDiffToCallback{1};
    std::atomic<std::uint8_t> m_bHardSensorOnly{0};
    std::atomic<std::uint8_t> m_bNoPacing{0};
    ResultContainer* m_pImageContainer = nullptr;
    std::unique_ptr<ResultContainer*[]> m_CallbackItems;
    ResultContainerList m_CallbackList{0, nullptr};
    ResultContainer m_ImageContainer{};
    ResultContainer m_BoundsContainer{};
    DocumentBounds m_CallbackBounds{};  // the position handed with the list
    struct GreyBitmapInfo {
        BITMAPINFOHEADER header;
        RGBQUAD palette[256];
    };
    GreyBitmapInfo m_RawImageInfo{};
    RawImageContainer m_RawImage{};
    std::vector<std::uint8_t> m_Scratch;  // row reordering of decoded images
    std::uint8_t m_bFrameWaitAbort = 0;   // written and read atomically; the chip reads it too
    // The chip's frame signal; an end on another host thread wakes it while this one lets it go.
    std::atomic<std::condition_variable_any*> m_pChipFrameReady{nullptr};
    std::mutex m_PauseMutex;  // guards m_bPause, m_bStop and the thread's generation
    std::condition_variable_any m_PauseCv;
    bool m_bPause = false;
    bool m_bStop = false;
    std::condition_variable_any m_ActiveCv;
    std::mutex m_ActiveMutex;
    bool m_bActive = true;
    // Pacing of a still scene, and the size of the frame being analysed; the polling thread's.
    int m_nHoldLimit = 0;
    int m_nHoldCount = 0;
    int m_nGrabWidth = 0;
    int m_nGrabHeight = 0;
    std::atomic<bool> m_bThreadAlive{false};
    StartStopCount counts_;
    // Last: it refers to the pause mutex, its condition variable and m_bStop.
    PollingThread m_Thread{m_PauseMutex, m_PauseCv, m_bStop, this};
};

}  // namespace ci
