// The base of every camera-reader sensor driver and, by itself, the generic chip that identifies
// the sensor: the default operations, the sensor probe, the frame buffer, the calibration table
// and the small bridge commands the drivers share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ci/CalibrationRecord.h"
#include "ci/IVideoChip.h"

class IFirmware;
class II2C;
class IMemory;
class IPort;
class IReaderDevice;
class IUsbDevice;

namespace ci {

// Borrows the reader's transport, I2C access, device memory (sensor drivers only) and its
// recursive device mutex; owns the frame buffer and the in-memory calibration table. Every
// operation that reaches the device, and every table operation, holds the device mutex;
// GetFrameBuffer takes no lock and belongs to the one capturing thread.
class CCamVideoChip : public IVideoChip {
public:
    static constexpr int kCandidateCount = 8;

    CCamVideoChip();
    CCamVideoChip(const CCamVideoChip&) = delete;
    CCamVideoChip& operator=(const CCamVideoChip&) = delete;
    ~CCamVideoChip();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int Uninitialize() override { return 0; }
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int) override { return 0; }
    int GetVideoMode() override { return 0; }
    int GetRawFrame(void*, unsigned) override { return 0; }
    int GetRegisters(std::uint8_t*, unsigned*, std::uint8_t) override { return 0; }
    int SetRegisters(const std::uint8_t*, unsigned) override { return 0; }
    int ReadReg(int, std::uint8_t*, std::uint8_t*) override { return -1; }
    int WriteReg(int, std::uint8_t, std::uint8_t) override { return -1; }
    int ReadRegICP(int, std::uint8_t*, std::uint8_t*) override { return 0; }
    int WriteRegICP(int, std::uint8_t, std::uint8_t) override { return 0; }
    int CalibrateV(int, int, std::uint8_t) override { return -1; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -1; }
    int ClearSettings() override;
    int SaveSettingsV() override;
    int FastCalibrateV(std::uint8_t, int, int, int, std::uint32_t*, unsigned) override {
        return -1;
    }
    int SetSensorStandby(bool) override { return 0; }
    int GetFrameInfo(FrameInfo*) override { return -1; }
    int GetPreferredVideoMode(int, int*) override { return -1; }
    int GetCameraCount(std::uint8_t* count) override;
    int ExecuteCommand(int, void*) override { return -1; }
    int CalibrateFocus(std::uint16_t*) override { return -1; }
    // The public reload is a two-camera driver's own; the shared loader is LoadCalibrationTable.
    int LoadSettings() override { return -1; }
    int GetFrameBuffer(void** buffer, unsigned byteCount) override;
    void pause() override {}
    void play() override {}
    void SetFrameWaitAbort(std::uint8_t*, std::condition_variable_any** frameReady) override;
    int ResyncVideo() override { return 0; }
    int GetVideoFrequency() override { return 0; }
    int SetVideoFrequency(int, bool) override { return 0; }
    int SetModeOption(int) override { return 0; }
    int GetModeOption() override { return 0; }
    int EnableDataBus(bool, int) override { return 0; }
    void SetDataBusDefault(bool) override {}
    void SetMaxVSYNC(bool, bool) override {}
    int SetWindow(int, int, int, int) override { return 0; }
    bool IsContinuousOutput() override { return true; }

    // The calibration table (device-memory record 12).
    // Replaces the in-memory table with the stored one; every sensor driver's Initialize calls it.
    int LoadCalibrationTable();
    // Empties the in-memory table only; the stored one stays until it is replaced.
    int ClearCalibrationTable();
    // Appends one calibrated pair at the end of the table. A full table refuses it with -2.
    int AppendCalibrationEntry(const CalibrationEntry& entry);
    // The first entry of (videoMode, light mode normalised), within *cameraGroup when given.
    bool FindCalibrationRecord(int videoMode, int lightMode, std::uint8_t* index,
                               const std::uint8_t* cameraGroup);
    // The entry a restore of `light` programs, `mapped` being the light the restore's own rule
    // maps it to. A light calibrated under its own number (13 is stored as 4) gets its own
    // entry; only a light without one falls back on `mapped` through FindCalibrationRecord, as
    // tables stored by earlier versions restore. A gain level's light (3 and 18 mapped to
    // another) goes first, and the light's own entry serves a level that has none. *found gets
    // the light whose entry it is.
    bool FindRestoreEntry(int videoMode, int light, int mapped, const std::uint8_t* cameraGroup,
                          std::uint8_t* index, int* found);
    std::uint32_t calibrationCount() const;
    CalibrationEntry calibrationEntry(std::size_t index) const;

    // The largest values the sensor's registers take from a stored entry; a restore refuses an
    // entry beyond them (damaged, or written for another sensor model) with -2 and an ERROR
    // line naming who refused it, and programs nothing of it. Exposures are bounded by the
    // sensor's exposure arithmetic or by the longest its search stores: one past the frame wait
    // is a pair's own and restored within the wait.
    struct StoredRanges {
        int largestGain;
        int largestColour;
        int longestExposure;
        // Where the gain is a register's bit field, the bits it may hold (0: any up to the
        // largest).
        int gainBits = 0;
    };
    static bool storedEntryInRange(const CalibrationEntry& entry, const StoredRanges& ranges,
                                   const char* who);

    // What a restore or calibration answers while a calibration of the same sensor runs on
    // another thread.
    static constexpr int kCalibrationRunning = -34;
    // Held by a calibration for its whole run (a focus calibration too). A calibration of the
    // same sensor from another thread meanwhile is refused with an ERROR line naming who
    // refused it, rather than made to wait: its caller may hold the device lock the running
    // calibration needs. The holding thread may enter again.
    class CalibrationRun {
    public:
        CalibrationRun(CCamVideoChip& chip, const char* who);
        ~CalibrationRun();
        CalibrationRun(const CalibrationRun&) = delete;
        CalibrationRun& operator=(const CalibrationRun&) = delete;
        bool refused() const { return !held_; }

    private:
        CCamVideoChip& chip_;
        bool held_;
    };
    // Whether a calibration runs on another thread, with the same ERROR line: a restore then
    // programs nothing, since the calibration would store what the restore left. A restore asks
    // under the device lock and keeps it while it programs.
    bool calibrationRunsElsewhere(const char* who);

    // Bridge commands: one transport command each, under the device mutex.
    int AbortRead(int unused);
    int StopFifo();
    int StartFifo();
    int ReInitialize();
    int DisableInterrupts();
    int EOFCommand(std::uint8_t value);
    // direction 1 reads the GPIO word into *value; 0 writes *value under mask.
    int RWPortFX3(std::uint32_t* value, std::uint8_t direction, std::uint32_t mask);
    // Writes the direction bits of the GPIO lines selected by mask.
    int RWDirPortFX3(std::uint32_t* value, int unused, std::uint32_t mask);

protected:
    // What a sensor driver works through; every member present once gathered.
    struct ReaderInterfaces {
        IUsbDevice* usb = nullptr;
        II2C* i2c = nullptr;
        IMemory* memory = nullptr;
        IPort* port = nullptr;  // asked for only when the sensor needs it
        IFirmware* firmware = nullptr;
        std::recursive_mutex* mutex = nullptr;
    };
    // Asks the reader for them all before taking any: -2 without a reader, -32 when one is
    // missing, -11 without a device mutex.
    static int gatherReaderInterfaces(IReaderDevice* reader, bool needsPort,
                                      ReaderInterfaces* out);
    // Takes the gathered interfaces as the chip's own; call under their mutex.
    void adoptReaderInterfaces(IReaderDevice* reader, const ReaderInterfaces& interfaces);
    // Stops the FIFO, drops the pending read and starts it again, stopping at the first
    // failure; what a sensor does after its reset.
    int cycleFifo();
    // The same after a bad frame, with the pauses the bridge needs between the steps and
    // settleMs after them; only a driver failure (-4) stops it and is returned, else 0.
    int restartFifoAfterBadFrame(std::uint32_t settleMs);
    // The video mode a raw sensor prefers for each kind of use (0, 1, 2); any other kind leaves
    // videoMode as it was. -2 without somewhere to put it.
    static int pickPreferredVideoMode(int kind, int* videoMode, const int (&byKind)[3]);
    // A raw sensor's answer to the JPEG mode question: none (0), under the device mutex. -2 for
    // any other command or no data, -11 before Initialize.
    int answerNoJpegMode(int code, void* data);
    // GetFrameInfo of a sensor that counts bad frames under the device mutex: fill(FrameInfo&)
    // under it. -2 without somewhere to put it, -11 before Initialize.
    template <typename Fill>
    int reportFrameInfo(FrameInfo* out, Fill fill) {
        if (out == nullptr)
            return -2;
        if (m_deviceMutex == nullptr)
            return -11;
        std::lock_guard lock(*m_deviceMutex);
        fill(*out);
        return 0;
    }
    // ReadReg of a sensor with 16-bit registers: read16(std::uint16_t*) under the device mutex,
    // its value split into high and low byte. -2 without both, -11 before Initialize.
    template <typename Read16>
    int readRegSplit(std::uint8_t* high, std::uint8_t* low, Read16 read16) {
        if (high == nullptr || low == nullptr)
            return -2;
        if (m_deviceMutex == nullptr)
            return -11;
        std::lock_guard lock(*m_deviceMutex);
        std::uint16_t value = 0;
        const int r = read16(&value);
        if (r == 0) {
            *high = static_cast<std::uint8_t>(value >> 8);
            *low = static_cast<std::uint8_t>(value);
        }
        return r;
    }

    // For the sensor drivers' Initialize: the reader's device memory, which the table needs.
    int takeMemory();
    int bridgeCommand(const std::uint8_t* command, int length, void* data, std::uint32_t dataLength,
                      const char* endFormat);
    int probeCandidates(int* chipId);
    int probeBehindCoProcessor(int* secondId);
    int clearStoredLocked();

    std::recursive_mutex* m_deviceMutex = nullptr;
    IUsbDevice* m_usb = nullptr;
    IMemory* m_memory = nullptr;
    II2C* m_i2c = nullptr;
    IReaderDevice* m_reader = nullptr;
    CalibrationEntry m_calibration[kMaxCalibrationEntries];
    std::uint32_t m_calibrationCount = 0;
    // Counts every change of the in-memory table (under the device mutex): what a driver that
    // remembers its last restore compares.
    std::uint32_t m_tableGeneration = 0;
    std::uint32_t m_reserved = 0;
    // The calibration run (see CalibrationRun): its owner and depth, under their own mutex.
    std::mutex m_runMutex;
    std::thread::id m_runOwner;
    int m_runDepth = 0;
    std::vector<std::uint8_t> m_frameBuffer;  // size is the size last asked for
    std::uint16_t CandidateSensorIds[kCandidateCount] = {0x045D, 0x0448, 0x0510, 0x073C,
                                                         0x0537, 0x0536, 0x853C, 0x0536};
    std::uint8_t m_newFirmware = 0;
    std::uint16_t m_coProcessorSensorIds[2] = {0x0537, 0x0536};
};

}  // namespace ci
