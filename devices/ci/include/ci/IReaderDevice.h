// The contract of one reader: the hub that hands out its components, and its own operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ci/DeviceAccess.h"

class IDisplay;
class IFirmware;
class ILight;
class IPort;
class ISensor;
class IVideoChip;

// A calibration run: every (camera, video mode, light mode) triple of the request.
struct CalibrateParams {
    std::uint32_t videoModes[4];
    std::uint32_t videoModeCount;
    std::uint32_t lightModes[32];
    std::uint32_t lightModeCount;
    void (*progress)(std::uint8_t percent);  // may be null
    std::uint8_t cameraCount;                // cameras numbered from 1
};

// One focus value of one camera under one light group.
struct FocusEntry {
    std::uint8_t lightMode;  // 1 or 2
    std::uint8_t camera;     // 1 or 2
    std::uint16_t focus;     // host order
};
static_assert(sizeof(FocusEntry) == 4);
static_assert(offsetof(FocusEntry, camera) == 1 && offsetof(FocusEntry, focus) == 2);
static_assert(std::is_trivially_copyable_v<FocusEntry>);

// Accessors (the first nine operations) return pointers into the reader object, valid while
// it lives, never owned by the caller. Results are 0 on success, negative on failure.
// The reader is destroyed by its concrete type, through the shared pointer that made it.
class IReaderDevice {
public:
    virtual IUsbDevice* GetUsbDevice() = 0;
    virtual IFirmware* GetFirmware() = 0;
    virtual ILight* GetLight(bool force) = 0;
    virtual ISensor* GetSensor(bool force) = 0;
    virtual IPort* GetPort() = 0;
    virtual II2C* GetI2C() = 0;
    virtual IVideoChip* GetVideoChip() = 0;
    virtual IMemory* GetMemory() = 0;
    virtual IDisplay* GetDisplay() = 0;
    virtual int Initialize(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                           bool bPlainEventName) = 0;
    virtual int UnInitialize() = 0;
    virtual int SetLog(int enable) = 0;
    virtual int ReadDeviceParam(int id, void* data) = 0;
    virtual int WriteDeviceParam(int id, const void* data) = 0;
    virtual int IsCamReader(int* isCamReader) = 0;
    virtual int Calibrate(const CalibrateParams* params) = 0;
    // One quick correction step. The older readers correct from the caller's frame and its
    // brightness; the camera readers hand kind, exposureOut and brightness to the chip.
    virtual int FastCalibrate(int kind, const std::uint8_t* frame, int width, int height,
                              std::uint32_t* exposureOut, int brightness) = 0;
    virtual void GetPassportEventFlag(bool* flag) = 0;
    virtual int CalibrateReaderFocus(bool bSetValues, std::uint8_t count,
                                     const FocusEntry* entries) = 0;
    virtual int Synchronized() = 0;
    virtual int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) = 0;

protected:
    IReaderDevice() = default;
    IReaderDevice(const IReaderDevice&) = default;
    IReaderDevice& operator=(const IReaderDevice&) = default;
    ~IReaderDevice() = default;
};
