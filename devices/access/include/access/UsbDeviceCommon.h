// The camera readers' USB transport: the driver channel, the bridge's command buffers and the
// reader's device lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "access/HWDevice.h"
#include "access/IUsbDevice.h"

namespace hwdevicetvk {

// One per camera reader. Owns the driver channel and the reader's device lock, a recursive
// mutex that every component holds around its device traffic. Open, Close, Command, GetInfo,
// SetInfo, GetDeviceHandle, ReInit and GetBridgeVersion take the lock; AsyncRead and
// GetResultsBlocked expect the caller to hold it. Thread-safe in that sense.
class UsbDeviceCommon : public IUsbDevice {
public:
    UsbDeviceCommon() = default;
    virtual ~UsbDeviceCommon() = default;
    UsbDeviceCommon(const UsbDeviceCommon&) = delete;
    UsbDeviceCommon& operator=(const UsbDeviceCommon&) = delete;

    int Open(const char* devicePath, int manage) override;
    int Close() override;
    int Command(const std::uint8_t* command, std::int32_t commandLength, void* data,
                std::uint32_t dataLength) override;
    int GetInfo(std::int32_t id, void* out) override;
    int SetInfo(std::int32_t id, const void* in) override;
    HANDLE GetDeviceHandle() override;
    void* GetCriticalSection() override { return nullptr; }
    std::recursive_mutex* GetMutex() override { return &deviceLock_; }
    bool IsFX3() override { return isFX3_; }
    bool IsNewFirmware() override { return newFirmware_; }
    int AsyncRead(void* buffer, std::uint32_t frameBytes, bool wholeFrame) override;
    int GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead) override;
    HWDevice* GetHWDevice() override { return &core_; }

    int ReInit();
    int GetBridgeVersion(std::uint16_t* version);

    std::uint32_t blockSize() const { return blockSize_; }
    bool amdCpu() const { return amdCpu_; }
    std::int32_t interfaceMode() const { return interfaceMode_; }

private:
    // One vendor request; false when it failed. *returned gets the bytes of a read's answer.
    bool vendor(std::uint8_t bRequest, std::uint8_t direction, std::uint16_t wValue,
                std::uint16_t wIndex, const std::uint8_t* payload, std::uint32_t payloadLength,
                void* reply, std::uint32_t replyLength, std::uint32_t* returned = nullptr);
    // One read request that counts only when every byte asked for arrived: a short answer
    // leaves the rest of the buffer as it was, which must never pass for data.
    bool readWhole(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                   const std::uint8_t* payload, std::uint32_t payloadLength, void* reply,
                   std::uint32_t replyLength);
    int readInParts(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                    std::uint32_t partSize, std::uint16_t indexStep, std::uint8_t* data,
                    std::uint32_t dataLength);
    int writeInParts(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                     std::uint16_t indexStep, bool lastPartIndexOne, const std::uint8_t* payload,
                     std::uint32_t length, std::uint32_t partSize);
    int portByte(std::uint8_t bRequest, std::uint16_t wIndex, const std::uint8_t* command,
                 void* data, std::uint32_t dataLength);
    int portWord(std::uint16_t wIndex, bool read, void* data, std::uint32_t dataLength);
    int gpioWriteRead(const std::uint8_t* command, std::int32_t commandLength, void* data,
                      std::uint32_t dataLength);
    int housekeeping(const std::uint8_t* command);
    int commandLocked(const std::uint8_t* command, std::int32_t commandLength, void* data,
                      std::uint32_t dataLength);

    HWDevice core_;
    std::recursive_mutex deviceLock_;
    std::uint16_t productId_ = 0;
    std::uint8_t bridgeMode_ = 2;
    std::atomic<bool> isFX3_{false};  // read without the lock
    std::atomic<bool> newFirmware_{false};
    std::uint16_t bridgeVersion_ = 0;
    bool usb3Flag_ = false;
    bool amdCpu_ = false;
    bool manage_ = false;
    bool watchdogOff_ = true;
    bool caps1_ = false;
    bool caps0_ = false;
    bool caps2_ = false;
    bool caps3_ = false;
    bool caps4_ = false;
    bool caps6_ = false;
    bool caps7_ = false;
    std::int32_t interfaceMode_ = 0;
    std::uint32_t blockSize_ = 0;
};

}  // namespace hwdevicetvk
