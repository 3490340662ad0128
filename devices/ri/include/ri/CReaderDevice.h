// The older reader: its transport and every component by value, the choice of light and
// presence sensor, the numbered device parameters and the records the firmware keeps.
#pragma once

#include <platform/win32.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ci/IReaderDevice.h"
#include "hostthread/ActionLock.h"
#include "ri/CFirmware.h"
#include "ri/CI2C.h"
#include "ri/CLight.h"
#include "ri/CLightZ11.h"
#include "ri/CLightZ14.h"
#include "ri/CPort.h"
#include "ri/CSensor.h"
#include "ri/CSensorFullVideo.h"
#include "ri/CSensorZ11.h"
#include "ri/CSensorZ14.h"
#include "ri/CSensorZ16.h"
#include "ri/CSensorZ17.h"
#include "ri/CUsbDevice.h"
#include "ri/CVideoChip.h"
#include "ri/Calibration.h"

namespace ri {

// Only allocates and constructs; no device traffic. The last release may come from the reader's
// own sensor callback.
std::shared_ptr<IReaderDevice> CreateReaderDevice();

// The record of device parameter 2: a settings buffer and its length.
struct HighLevelSettingsRequest {
    void* buffer;
    int length;
};

// "UseVideoSensor" under the reader driver's service key; 0 when absent. Read afresh each time.
int ReadUseVideoSensor();

// The public operations (after their argument guards), the accessors and the record accessors
// run inside the transport's critical section, which is recursive. Thread-safe in that sense.
class CReaderDevice : public IReaderDevice {
public:
    static constexpr std::size_t kCalibrationEntries = 60;
    static constexpr std::uint16_t kChipMT9T001 = 0x1621;

    CReaderDevice();
    virtual ~CReaderDevice();
    CReaderDevice(const CReaderDevice&) = delete;
    CReaderDevice& operator=(const CReaderDevice&) = delete;

    IUsbDevice* GetUsbDevice() override;
    IFirmware* GetFirmware() override;
    ILight* GetLight(bool force) override;
    ISensor* GetSensor(bool force) override;
    IPort* GetPort() override;
    II2C* GetI2C() override;
    IVideoChip* GetVideoChip() override;
    IMemory* GetMemory() override { return nullptr; }
    IDisplay* GetDisplay() override { return nullptr; }
    int Initialize(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                   bool bPlainEventName) override;
    int UnInitialize() override;
    int SetLog(int enable) override;
    int ReadDeviceParam(int id, void* data) override;
    int WriteDeviceParam(int id, const void* data) override;
    int IsCamReader(int* isCamReader) override;
    // Bytes, width and height of one 8-bit frame of a video mode; -2 for a mode without one.
    static int VideoMode2PictureSize(int videoMode, int* bytes, int* width, int* height) {
        return ri::VideoMode2PictureSize(videoMode, bytes, width, height);
    }
    int Calibrate(const CalibrateParams* params) override;
    int FastCalibrate(int kind, const std::uint8_t* frame, int width, int height,
                      std::uint32_t* exposureOut, int brightness) override;
    void GetPassportEventFlag(bool* flag) override;
    int CalibrateReaderFocus(bool bSetValues, std::uint8_t count,
                             const FocusEntry* entries) override;
    int Synchronized() override;
    int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) override;

    // The records on the command channel. Results: the firmware's status (0 done, 1-255),
    // -2 (null or bad argument, transport closed), -4 (exchange failed), -12 (no echo),
    // -21 (high-level settings not marked complete).
    int GetGUIDAndTime(GUID* guid, SYSTEMTIME* time);
    int SetGUIDAndTime(const GUID* guid, const SYSTEMTIME* time);
    // length 1-65,535 bytes, in pieces of 32 between an incomplete and a complete head.
    int WriteHighLevelSettings(const void* data, int length);
    // *length is the bytes wanted on entry, the bytes read so far on return.
    int ReadHighLevelSettings(void* buffer, int* length);
    int ReadHighLevelSettingsStatus(SYSTEMTIME* time);
    int ClearHighLevelSettingsStatus();
    int GetDeviceType(int* type);
    int SetDeviceType(int type);
    int GetDeviceAbilities(std::uint32_t* abilities);
    int SetDeviceAbilities(std::uint32_t abilities);
    int ReadUserData(std::uint8_t* data);
    int WriteUserData(const std::uint8_t* data);
    int GetInstalledLights(int* lights);
    int SetInstalledLights(int lights);
    int Set10Bits(bool mode);
    int ReadFkDS(std::uint8_t* data);
    int WriteFkDS(const std::uint8_t* data);
    int ReadBase(int* value);

    // The stored calibration table: read at Initialize, emptied, written pair by pair; a pair
    // new to the storage is appended without the table ever reading short.
    int LoadSettings(int chipId);
    int SaveSettings(int videoMode, int lightMode);
    int ClearSettings();
    bool FindCalibrationRecord(int videoMode, int lightMode, std::uint8_t* index);
    CalibrationEntry calibrationEntry(std::size_t index);
    int calibrationCount();

    // The per-chip calibration algorithms; each writes only the entry at index.
    int CalibrateMicron9(std::uint8_t index, int lightMode, int videoMode, int maxExposure);
    int CalibrateMicron(std::uint8_t index, int lightMode, int videoMode, int startExposure);
    // Grabs one frame and gives the means of its red, green and blue above the dark level.
    int GetFrameAndAnalyse(std::uint8_t* buffer, unsigned byteCount, int width, int height,
                           double* up, int* average, int* red, int* green, int* blue);
    int CalibrateOV(std::uint8_t index, int lightMode, int startExposure, std::uint8_t gainLimit,
                    int extraLinesLimit);

    // The reader's deletion is handed to one of its sensor threads, for when that thread has left
    // the critical section: on such a thread (a release from its callback), or when one holds
    // the section inside the host's function past the bound (a release while the host holds
    // what its callback waits for). False when the caller is to delete the reader now; no
    // sensor thread starts another cycle then.
    bool handOverRelease();

    int chipId() const { return chipId_; }
    int deviceType() const { return deviceType_; }

private:
    CriticalSection& lock() { return *lock_; }
    // The end of a handed-over release, on the sensor thread it was handed to.
    void deleteAfterHostActions();
    // One record exchange under the lock, with its START and END lines.
    int record(const char* name, const std::uint8_t* command, unsigned commandLength,
               std::uint8_t* reply, unsigned replyLength);
    int sendHead(std::uint8_t mark, const std::uint8_t* time);
    std::uint8_t lightsCode(bool write) const;
    void chooseComponents(bool videoSensor);
    // Initialize's steps under the section: everything up to the sensor, then what follows it.
    int initializeLocked(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                         bool bPlainEventName);
    int startLightsSensingLocked(bool videoSensor);
    // Up to three grabs, each retried once after a resynchronisation.
    int grabMicronFrame(std::uint8_t* buffer, unsigned bytes, const char* who);
    int calibratePair(std::uint8_t index, int videoMode, int lightMode, int startExposure,
                      int gainLimit, bool* light18Done);
    // One stored record: the entry's bytes in the chip's layout, or (null) the table's end.
    int writeCalibrationRecord(std::uint8_t index, const CalibrationEntry* entry);
    // Extends the stored table, record by record, until it holds the entries up to last.
    int appendRecords(std::uint8_t last);
    // Records the time the stored table was given up (0xED), as clearing it does.
    int stampCalibrationCleared();
    // Gives up the entry a run created at the end of the table.
    void dropNewEntry(std::uint8_t index);

    CriticalSection* lock_ = nullptr;
    // The host's own reader actions still running (Initialize, UnInitialize): a handed-over
    // release waits for them as for the sensors' actions.
    hostthread::OwnerActions hostActions_;
    CUsbDevice usb_;
    CLight light_;
    CLightZ11 lightZ11_;
    CLightZ14 lightZ14_;
    std::atomic<ILight*> chosenLight_{&light_};
    std::atomic<ISensor*> chosenSensor_{&sensor_};
    CSensor sensor_;
    CSensorZ11 sensorZ11_;
    CSensorZ14 sensorZ14_;
    CSensorZ16 sensorZ16_;
    CSensorZ17 sensorZ17_;
    CSensorFullVideo sensorFullVideo_;
    CVideoChip videoChip_;
    CFirmware firmware_;
    CPort port_;
    CI2C i2c_;
    std::atomic<int> lightEnabled_{0};
    std::atomic<int> sensorEnabled_{0};
    bool lightInitialised_ = false;  // the chosen light was initialised in this run
    int chipId_ = 0;
    // Written only under the lock.
    std::array<CalibrationEntry, kCalibrationEntries> calibration_{};
    std::uint8_t calibrationCount_ = 0;
    // The entries 0 to storedCount_ - 1 are on the firmware's storage, at the same indexes,
    // and the stored table ends after them.
    std::uint8_t storedCount_ = 0;
    int deviceType_ = 0;
    std::uint32_t abilities_ = 0;
    std::atomic<std::uint8_t> tenBitMode_{0};
    std::atomic<std::uint8_t> tenBitSent_{0};
    std::atomic<std::uint8_t> continuousOutput_{0};
    std::atomic<bool> plainEventName_{false};
    DriverVersionRecord driverVersion_;
    int firmwareVersion_ = 0;
};

}  // namespace ri
