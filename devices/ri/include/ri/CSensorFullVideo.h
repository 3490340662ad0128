// The full-video presence sensor of the older MT9T001 readers: every round it captures a
// live-video frame under the light the detection module asks for, hands it to the module and
// reports the module's judgement (present or absent) to the host.
//
// Notifications. Kind 1 (value 1 present, 0 absent) goes out from the sensor's thread after it
// has left the reader's critical section. Kind 2 carries the raw frame: its data is a
// RawImageNotification whose one container (type 1) points at the sensor's own header and at
// a copy of the frame; both are valid only while the callback runs, which is on the sensor's
// thread after it has left the critical section. Data null means the document went away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "modularity/ResultContainer.h"
#include "ri/CSensor.h"
#include "vidrasense/DocPos.h"

class IVideoChip;

namespace ri {

// SetParameter(4): a command for the detection module.
struct DocBoundsCommand {
    std::int32_t kind;
    std::int32_t value;
    const float* values;
};

// The data of a kind-2 notification.
struct RawImageNotification {
    std::int32_t count;
    ResultContainer** containers;
};

class CSensorFullVideo : public CSensor {
public:
    static constexpr int kStartDelayMs = 2500;
    static constexpr int kPresentPauseMs = 800;
    static constexpr int kMinSleepMs = 10;

    CSensorFullVideo();
    ~CSensorFullVideo() override;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    bool IsRunning() override;
    int GetExtendedState(int* value) override;
    int SetParameter(int id, void* data) override;
    void StopThread() override;
    bool stopThreadWithin() override;

    int SetDefaultExposureAndGain();
    // One measurement. 0 with *state set, 0 with *state untouched when the module did not say
    // which light it needs (no measurement this round), else the failing capture's code.
    int GetStateReal(int* state);
    // Hands the frame (taken under lightMode) to the module; 1 present, 0 absent.
    int IsDocumentAvailable(const std::uint8_t* frame, int lightMode);
    int DocBoundsExecCommand(int kind, int value, const void* floats);

    int defaultExposure() const { return defaultExposure_; }

private:
    // A kind-2 notification with its own copy of the frame, sent after the critical section.
    struct ImageNote {
        alignas(BITMAPINFO) std::uint8_t header[kRawImageHeaderBytes] = {};
        std::vector<std::uint8_t> pixels;
        RawImageContainer raw{};
        ResultContainer container{};
        ResultContainer* list[1] = {&container};
        RawImageNotification note{1, list};
    };
    // What the thread measured in the critical section, for the part that follows outside it.
    struct Round {
        int result = 0;
        int state = 0;
        bool measured = false;
        SensorCallback* holder = nullptr;
        bool noIndicator = false;
        HANDLE event = nullptr;
        SensorCallback* imageHolder = nullptr;
        std::shared_ptr<const ImageNote> image;  // the frame of a moving document
        bool imageGone = false;                  // the document went away
    };

    int prepareThread();
    void setBrightness();
    int frameGeometry(int* width, int* height, int* bytes);
    void setLight(int mode);
    std::shared_ptr<const ImageNote> imageNote(const std::uint8_t* frame, int width,
                                               int height) const;
    // Whether the thread may still tell the host: no stop or end was asked for.
    bool mayReport() const;
    void sendImage(const Round& round);
    int cycle();
    int afterCycle();
    // False when the host was not told: a stop or an end was asked meanwhile.
    bool notify(const Round& round, int state);

    IVideoChip* chip_ = nullptr;
    int chipId_ = 0;
    int deviceType_ = 0;
    std::vector<std::uint8_t> frame1_;
    std::vector<std::uint8_t> frame2_;
    SensorCallback* imageHolder_ = nullptr;
    std::atomic<int> sleepTime_{kMinSleepMs};
    int defaultExposure_ = 256;
    float brightnessCorrection_ = 0.6f;
    std::atomic<bool> keepRunning_{true};
    std::atomic<int> readerOpen_{0};
    vidrasense::DocPos docPos_{};
    int result_ = 0;
    int detectStatus_ = 0;
    int frameKind_ = 0;
    int roundLight_ = 0;
    int lightRequest_ = 0;
    int litMode_ = 0;  // the light mode last switched on by this sensor
    // Thread only.
    Round round_;
    int lastRoundState_ = SS_DOCUMENT_ABSENT;
    bool pausedThisRun_ = false;
};

}  // namespace ri
