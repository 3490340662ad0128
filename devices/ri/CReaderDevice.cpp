// The older family's reader as far as it exists: every operation that would need the device
// fails, and the reader reports itself as no camera reader.
#include "ri/CReaderDevice.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "access/IUsbDevice.h"

namespace ri {
namespace {

constexpr int kUnsupported = -1;

// Refuses to open: no driver of this family is reached yet.
class CUsbDevice final : public IUsbDevice {
public:
    int Open(const char*, int) override { return kUnsupported; }
    int Close() override { return 0; }
    int Command(const std::uint8_t*, std::int32_t, void*, std::uint32_t) override {
        return kUnsupported;
    }
    int GetInfo(std::int32_t, void*) override { return kUnsupported; }
    int SetInfo(std::int32_t, const void*) override { return kUnsupported; }
    HANDLE GetDeviceHandle() override { return nullptr; }
    void* GetCriticalSection() override { return &criticalSection_; }
    std::recursive_mutex* GetMutex() override { return &mutex_; }
    bool IsFX3() override { return false; }
    bool IsNewFirmware() override { return false; }
    int AsyncRead(void*, std::uint32_t, bool) override { return kUnsupported; }
    int GetResultsBlocked(std::uint32_t, std::int32_t*) override { return kUnsupported; }
    HWDevice* GetHWDevice() override { return nullptr; }

private:
    std::recursive_mutex criticalSection_;
    std::recursive_mutex mutex_;
};

class CReaderDevice final : public IReaderDevice {
public:
    IUsbDevice* GetUsbDevice() override { return &usb_; }
    IFirmware* GetFirmware() override { return nullptr; }
    ILight* GetLight(bool) override { return nullptr; }
    ISensor* GetSensor(bool) override { return nullptr; }
    IPort* GetPort() override { return nullptr; }
    II2C* GetI2C() override { return nullptr; }
    IVideoChip* GetVideoChip() override { return nullptr; }
    IMemory* GetMemory() override { return nullptr; }
    IDisplay* GetDisplay() override { return nullptr; }
    int Initialize(int, int, bool, bool, bool bPlainEventName) override {
        passportEventFlag_ = bPlainEventName;
        return kUnsupported;
    }
    int UnInitialize() override { return 0; }
    int SetLog(int) override { return 0; }
    int ReadDeviceParam(int, void*) override { return kUnsupported; }
    int WriteDeviceParam(int, const void*) override { return kUnsupported; }
    int IsCamReader(int* isCamReader) override {
        if (isCamReader != nullptr)
            *isCamReader = 0;
        return 0;
    }
    int Calibrate(const CalibrateParams*) override { return kUnsupported; }
    int FastCalibrate(int, const std::uint8_t*, int, int, std::uint32_t*, int) override {
        return kUnsupported;
    }
    void GetPassportEventFlag(bool* flag) override {
        if (flag != nullptr)
            *flag = passportEventFlag_;
    }
    int CalibrateReaderFocus(bool, std::uint8_t, const FocusEntry*) override {
        return kUnsupported;
    }
    int Synchronized() override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return kUnsupported; }

private:
    CUsbDevice usb_;
    std::atomic<bool> passportEventFlag_{false};
};

}  // namespace

std::shared_ptr<IReaderDevice> CreateReaderDevice() {
    return std::make_shared<CReaderDevice>();
}

}  // namespace ri
