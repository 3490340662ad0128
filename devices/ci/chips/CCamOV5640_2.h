// The OV5640 sensor driver: one camera, or two on the two-camera reader, each with its own
// focus controller, behind the USB 3 bridge; raw or JPEG frames in six video modes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "access/ModelTables.h"
#include "chips/MipiChipBase.h"
#include "chips/MipiRules.h"
#include "chips/OV5640Registers.h"
#include "ci/ThreadStops.h"
#include "ci/TimeStamp.h"

class IFirmware;
class IPort;

namespace ci {

// The record of VEC_SET_AUTOFOCUS and VEC_SET_FOCUS.
struct FocusCommand {
    std::uint8_t camera;  // 1 or 2
    std::uint8_t pad;
    std::uint16_t value;  // autofocus on (1) or off; or the lens position
};
// The record of VEC_GET_FOCUS.
struct FocusQuery {
    std::uint8_t camera;
    std::uint8_t pad;
    std::uint16_t lightMode;  // 0: the camera's own position
    std::int16_t* out;
};
// The record VEC_GET_LIGHT_TIME writes: the focus differences between the light groups.
struct FocusDifferences {
    std::uint8_t zero;
    std::uint8_t twoCameras;  // 1, written only with two cameras
    std::uint8_t pad[2];
    std::int32_t camera1;
    std::int32_t camera2;  // written only with two cameras
    std::uint8_t cameraCount;
};

// One focus-table entry (device-memory record 17 keeps up to ten, position high byte first).
struct FocusTableEntry {
    std::uint8_t lightGroup;  // 1 or 2
    std::uint8_t camera;      // 1 or 2
    std::uint16_t position;
};

// A streamed frame: the buffer it was in, and when its read began and ended.
struct StreamedFrame {
    int buffer;
    std::int64_t readStart;  // steady-clock ns
    std::int64_t readEnd;
};

// Frames delivered per second over the newest 50 stamps of the performance counter.
class FrameRateMeter {
public:
    FrameRateMeter();
    void AddFrame();
    // Frames per second in hundredths, raised to the next whole number; 0 before time passed.
    unsigned GetRate() const;

private:
    mutable std::mutex mutex_;
    std::uint32_t count_ = 0;
    std::uint32_t frequency_ = 1;
    std::int64_t stamps_[50] = {};
};

// When a streamed frame is taken, in whole milliseconds: S the last light switch less the
// frame's read start, L the read end less the light switch (less the credit of a frame just
// rejected for a late switch), P the read start less the last exposure change, E the exposure
// time the frame needs, V the frame period, R the time to read the frame's rows.
struct FrameTiming {
    std::int64_t S, L, P, E, V, R;
};
// 0 when the frame shows the light and exposure of now, else the first rule that rejects it:
// 1 the light changed after the read began, 2 it changed less than a frame before it, 3 the
// exposure changed less than a frame before it, 4 the frame ended too soon after the switch.
int frameRejectedBy(const FrameTiming& t);
// The read time-out after one more read: a short one grows by half until it reaches 100 ms.
unsigned grownReadTimeout(unsigned timeoutMs);

// How sharp a full-resolution (2592 x 1944) BGGR frame is, for the focus search; higher is
// sharper, and a flat picture scores 0.
double focusSharpness(const std::uint8_t* frame);

// Borrows the reader's parts; owns the register shadows, the focus table and the two frame
// buffers. Every operation that reaches the sensors holds the reader's recursive device lock
// for its whole run (the focus polls release it between reads). The frame buffers are sized
// under their own mutex, so a frame thread may fill one while the caller copies the other.
class CCamOV5640_2 final : public MipiChipBase {
public:
    static constexpr int kFocusTableEntries = 10;
    static constexpr int kFocusRecord = 17;

    CCamOV5640_2();
    ~CCamOV5640_2();

    // The reader's interface.
    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int Uninitialize() override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int mode) override;
    int GetVideoMode() override { return m_videoMode[0]; }
    // Whether the frame thread runs, and whether frames come from it.
    bool threadRunning() const;
    bool streaming() const { return m_streaming; }
    unsigned hwRate() const { return m_hwMeter.GetRate(); }
    unsigned copyRate() const { return m_copyMeter.GetRate(); }
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t*, unsigned*, std::uint8_t) override { return 0; }
    int SetRegisters(const std::uint8_t*, unsigned) override { return 0; }
    // high: the camera selector (2 reads camera 2, anything else camera 1); low: the value.
    int ReadReg(int address, std::uint8_t* camera, std::uint8_t* value) override;
    int WriteReg(int address, std::uint8_t camera, std::uint8_t value) override;
    int RestoreSettings(int videoMode, int lightMode, int gain, std::uint8_t camera) override;
    int SetSensorStandby(bool) override { return 0; }
    int GetFrameInfo(FrameInfo* info) override;
    int GetPreferredVideoMode(int kind, int* mode) override;
    int GetCameraCount(std::uint8_t* count) override;
    int ExecuteCommand(int code, void* data) override;
    int CalibrateFocus(std::uint16_t* focusValue) override;
    // Measures one (light, video mode, camera) case and appends it to the calibration table;
    // a full table refuses the append with -2.
    int CalibrateV(int lightMode, int videoMode, std::uint8_t camera) override;
    int LoadSettings() override;
    void pause() override;
    void play() override { m_play = true; }
    void SetFrameWaitAbort(std::uint8_t* abortFlag,
                           std::condition_variable_any** frameReady) override;
    int SetWindow(int x, int y, int width, int height) override;

    // Register access; the shadows follow every successful write.
    int WriteReg8(std::uint16_t device, std::uint16_t reg, std::uint8_t value);
    int ReadReg8(std::uint16_t device, std::uint16_t reg, std::uint8_t* value);
    // Sends {0x29, device high, device low, data}: one I2C block write through the bridge.
    int WriteI2CBig(std::uint16_t device, const std::uint8_t* data, int length);

    // Sensor programming.
    int SensorReset();
    int SetupDefaultPLLRAW(std::uint16_t device);
    int SensorPowerDown(std::uint16_t device);
    int SensorWakeUp(std::uint16_t device);
    int JpegControl(std::uint16_t device, bool on);
    int SetFlip(std::uint16_t device, int mode);
    int TestMode(std::uint16_t device, bool on);
    int SetCMXMode(std::uint16_t device, std::uint8_t mode);
    int cxGPIFLoad(int busWidth);
    int cxMIPIConfig(const BusConfiguration& config);
    int cxMIPISleep();
    int cxMIPIWakeUp();

    // Exposure, in 100 us units.
    void CalculateAndSaveTRow(std::uint16_t device);
    void ExposeConvert(std::uint16_t device, int exposure, std::uint8_t* r3500, std::uint8_t* r3501,
                       std::uint8_t* r3502);
    int CalcAndSetExpose(std::uint16_t device, int exposure);
    int CalcAndSetExposeDelay();

    // Calibration steps. Reads a frame and measures it: the share of saturated pixels among the
    // lit ones, the mean of the channel means, the centre mean and the BGGR channel means.
    int GetFrameAndAnalyse(std::uint8_t* buffer, unsigned byteCount, int width, int height,
                           double* saturated, int* avr, int* avruv, int* r, int* gr, int* b,
                           int* gb, int lightMode);
    // The longest exposure whose frames the driver still waits for (100 us units).
    int longestExposure() const;
    // The longest exposure a search moves to or a calibration derives, and so stores (100 us
    // units): a stored entry beyond it was not written by a calibration of this sensor.
    static constexpr int kLongestStoredExposure = 3000;
    // One step of the brightness search; 0 when the picture is on target, else the difference
    // it moved the gain and exposure for. The gain is bounded by 255, the exposure by 3000 and
    // by exposureLimit.
    int CalibrateBrightness(int target, int measured, double saturated, std::uint16_t* gain,
                            std::uint16_t* exposure, int gainLimit, int exposureLimit,
                            bool gainHeld, bool* gainOnly, double tolerance,
                            double saturationTarget);

    // Focus.
    int LoadAutoFocusFirmware(std::uint16_t device);
    int SetAutoFocus(std::uint16_t device, bool on);
    int ovSetManualFocus(std::uint16_t device, std::uint16_t position);
    bool FindFocusEntry(int lightMode, std::uint8_t camera, std::uint8_t* index) const;

    // What the calibration and the tests read.
    std::uint8_t shadow(std::uint16_t device, std::uint16_t reg) const;
    double rowTime(std::uint16_t device) const { return m_rowTime[cameraIndex(device)]; }
    unsigned exposure(int camera) const { return m_exposure[camera == 2 ? 1 : 0]; }
    unsigned exposeDelay() const { return m_exposeDelay; }
    unsigned readTimeout() const { return m_readTimeout; }
    unsigned readoutTime() const { return m_readoutTime; }
    std::uint16_t focusPosition(int camera) const { return m_focusPosition[camera == 2 ? 1 : 0]; }
    int focusCount() const { return m_focusCount; }
    FocusTableEntry focusEntry(int index) const { return m_focusTable[index]; }
    bool jpeg() const { return m_jpeg; }
    int frequencyDivider() const { return m_freqDivider; }
    std::uint16_t baseFrameLength() const { return m_baseFrameLength; }
    std::size_t frameBufferBytes() const;
    // The streamed frame the last copy took; all 0 before any.
    StreamedFrame lastCopiedFrame() const;
    // When the frame read under way, or the last one, began (steady-clock ns).
    std::int64_t readStartNs() const { return m_readStart; }
    int busWidthFlag() const { return m_busWidth16; }

private:
    static int cameraIndex(std::uint16_t device) { return device == ov5640::kCamera1 ? 0 : 1; }
    static std::uint16_t cameraDevice(int camera) {
        return camera == 2 ? ov5640::kCamera2 : ov5640::kCamera1;
    }
    int writeAll(std::uint16_t device, const ov5640::RegWrite* writes, std::size_t count);
    template <std::size_t N>
    int writeAll(std::uint16_t device, const ov5640::RegWrite (&writes)[N]) {
        return writeAll(device, writes, N);
    }
    int WriteInitialRegisters(std::uint16_t device);
    int writeLensShading(std::uint16_t device);
    int setMode(std::uint16_t device, const ov5640::ModeTiming& mode, std::uint16_t vts);
    std::uint16_t lineLength(const ov5640::ModeTiming& mode) const;
    std::uint16_t lineLengthAt(const ov5640::ModeTiming& mode, int divider) const;
    double rowTimeWith(std::uint16_t device, int hts, std::uint8_t dividers) const;
    void saveFirstTimingScale(std::uint16_t device, const ov5640::ModeTiming& mode);
    int focusCommand(std::uint16_t device, std::uint8_t command, unsigned pollMs);
    void pollFocusAck(std::uint16_t device, unsigned sleepMs);
    std::uint16_t startFocus(int camera) const;
    void computeFocusDifferences();
    int executeFocus(int code, void* data);
    int restoreLocked(int videoMode, int lightMode, int gain, std::uint8_t camera);
    int GetRawFrameInternal(std::uint8_t* buffer, unsigned size, bool waitForLight);
    void FrameThread(std::uint64_t generation);
    void frameThreadBadFrame(int result);
    void prepareThread();
    int threadFrame(std::uint8_t* buffer, unsigned byteCount);
    // True on any frame thread of this chip, also one that was asked to stop and is ending.
    bool onFrameThread() const;
    // Under the pause mutex, on a frame thread: whether that thread was asked to stop.
    bool stopAskedLocked() const;
    // Keeps the stream from being restarted for its lifetime (not on the frame thread).
    class StreamHold {
    public:
        explicit StreamHold(CCamOV5640_2& chip);
        ~StreamHold();
        StreamHold(const StreamHold&) = delete;
        StreamHold& operator=(const StreamHold&) = delete;

    private:
        CCamOV5640_2& chip_;
        const bool held_;
    };
    int directFrame(std::uint8_t* buffer, unsigned byteCount);
    int raiseDivider();
    void waitForLight();
    int recoverAfterBadFrame();
    bool IsPlayAllowed() const;
    void PauseAndWait();
    std::unique_lock<std::recursive_mutex> lockDevice();
    // Under the pause mutex: whether the stream may start, `ownHolds` of the holds being the
    // caller's own: play is on, JPEG streams, and no one else holds the stream paused.
    bool mayStreamLocked(int ownHolds) const;
    void resizeFrameBuffers(std::size_t bytes);
    int setJpegMode(int value);
    int selectCamera(std::uint8_t camera);

    // Reader parts beyond the base's.
    IPort* m_port = nullptr;
    IFirmware* m_firmware = nullptr;

    std::atomic<int> m_videoMode[2] = {{0}, {0}};
    int m_deviceType = 0;
    std::uint8_t m_linkByte = 0;
    std::atomic<int> m_freqDivider{0};
    std::uint8_t m_shadows[2][ov5640::kShadowCount] = {};
    std::uint8_t m_cmxMode[2] = {0, 0};
    GpifWidthCache m_gpifWidth;  // under the device lock
    int m_busWidth16 = 0;
    std::uint16_t m_baseFrameLength = 0;

    FocusTableEntry m_focusTable[kFocusTableEntries] = {};
    int m_focusCount = 0;
    std::int32_t m_focusDifference[2] = {0, 0};
    std::uint8_t m_autofocus[2] = {0, 0};
    std::uint16_t m_focusPosition[2] = {0, 0};

    std::atomic<unsigned> m_exposeDelay{70};
    unsigned m_readoutTime = 60;
    unsigned m_exposure[2] = {850, 850};
    std::int64_t m_paramTime[2] = {0, 0};  // steady-clock ns
    std::atomic<std::int64_t> m_readStart{0};
    std::atomic<std::int64_t> m_readEnd{0};
    std::atomic<unsigned> m_readTimeout{3000};
    std::uint32_t m_extraTimeout = 0;
    std::atomic<int> m_consecutiveBad{0};
    std::atomic<int> m_totalBad{0};
    std::atomic<bool> m_reapply{false};

    // The last restored settings per camera (under the device lock) and the table they came
    // from, and the ISP switches light 39 put aside.
    struct Restored {
        int videoMode;
        int lightMode;
        int gain;
        std::uint8_t camera;
        std::uint32_t table;
    };
    Restored m_restored[2] = {};
    // Whatever changes what a restore would program (the lens, the mode, the timing, JPEG, a
    // calibration) forgets the restored pair, so that the next restore programs it whole.
    void forgetRestored();
    // The brightness search's previous step, cleared by every CalibrateV.
    std::uint16_t m_prevExposure = 0;
    std::uint16_t m_prevGain = 0;
    std::int32_t m_prevDifference = 0;
    std::uint8_t m_savedIsp[2][4] = {};

    std::atomic<std::uint8_t> m_camera{1};
    TimeStamp m_lastLight[2] = {};  // under m_bufferMutex
    std::uint8_t m_cameraCount = 1;
    std::atomic<bool> m_jpeg{false};
    double m_rowTime[2] = {0.0, 0.0};
    // The row time of the running mode at its first timing over the running one: exposures are
    // converted with the first.
    double m_firstTimingScale[2] = {1.0, 1.0};
    std::atomic<int> m_lastReadResult{0};

    // Frame delivery. Two buffers: the frame thread fills one without a lock while the newest
    // is copied out of the other under the buffer mutex; the indices swap under it. The buffers
    // are resized only while the thread waits at its pause point, or by the thread itself.
    mutable std::mutex m_bufferMutex;
    std::vector<std::uint8_t> m_buffers[2];
    std::uint8_t m_latest = 1;               // under m_bufferMutex
    std::int64_t m_bufferStart[2] = {0, 0};  // under m_bufferMutex
    std::int64_t m_bufferEnd[2] = {0, 0};    // under m_bufferMutex
    StreamedFrame m_lastCopied = {0, 0, 0};  // under m_bufferMutex
    // The abort belongs to the thread that registered it (or that its registrant named): a wait
    // on any other thread (a host's grab) neither ends on it nor clears it.
    std::mutex m_abortMutex;
    std::uint8_t* m_abort = nullptr;  // under m_abortMutex
    std::thread::id m_abortOwner;     // under m_abortMutex
    std::uint8_t* abortOfThisThread();
    std::mutex m_frameMutex;
    std::condition_variable_any m_frameReady;
    bool m_newFrame = false;          // under m_frameMutex
    bool m_threadEnded = false;       // under m_frameMutex
    std::int64_t m_lastBadFrame = 0;  // the frame thread's own

    // The frame thread's life. Started and taken out for joining under the life mutex, joined
    // outside every lock: Initialize and Uninitialize may come from any host threads at once.
    std::mutex m_lifeMutex;
    std::thread m_thread;  // under m_lifeMutex
    mutable std::mutex m_pauseMutex;
    std::condition_variable_any m_pauseChanged;
    bool m_paused = true;          // under m_pauseMutex
    bool m_atPausePoint = true;    // under m_pauseMutex
    ThreadStops m_stops;           // under m_pauseMutex
    bool m_threadRunning = false;  // under m_pauseMutex
    // Callers outside the frame thread that have the stream paused for a while (a mode change,
    // a JPEG switch, the focus search); no caller restarts the stream meanwhile.
    int m_streamHolds = 0;  // under m_pauseMutex
    std::atomic<bool> m_streaming{false};
    std::atomic<bool> m_play{true};
    FrameRateMeter m_hwMeter;
    FrameRateMeter m_copyMeter;
    int m_window[4] = {0, 0, 256, 64};
};

}  // namespace ci
