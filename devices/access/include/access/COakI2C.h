// The I2C contract over the separate USB HID I2C bridge of some camera readers.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <mutex>

#include "access/II2C.h"

namespace ci {

// Plain writes of up to 5 bytes and plain reads of up to 4 bytes, each carried in one 13-byte
// output report; a read's answer is a 33-byte input report that echoes the request's message id.
// The HID library is loaded at run time. Owns the library load and the device handle; borrows
// the reader's transport (kept, not used). Write and Read are serialised by the object's own
// mutex, never by the reader's device lock, so the two bridges do not wait for each other.
class COakI2C final : public II2C {
public:
    static constexpr int kInvalidParameter = -2;
    static constexpr int kTransferFailed = -12;
    static constexpr int kNoBridge = -27;
    static constexpr int kNotInitialized = -28;
    static constexpr int kNoReply = -29;

    static constexpr WORD kVendorId = 0x1B67;
    static constexpr WORD kProductId = 0x0013;
    static constexpr int kMaxWrite = 5;
    static constexpr int kMaxRead = 4;

    COakI2C() = default;
    COakI2C(const COakI2C&) = delete;
    COakI2C& operator=(const COakI2C&) = delete;
    ~COakI2C();

    int Initialize(IUsbDevice* usb) override;
    int WriteReg(int deviceId, int reg, const std::uint8_t* data, int length) override;
    int Write(int deviceId, const std::uint8_t* data, int length) override;
    int ReadReg(int deviceId, int reg, std::uint8_t* buffer, int length) override;
    int Read(int deviceId, std::uint8_t* buffer, int length) override;
    int WriteRaw(unsigned length, const std::uint8_t* data) override;
    int ExecuteCommand(int deviceId, const std::uint8_t* command, int commandLength,
                       std::uint8_t* reply, int replyLength) override;

    int InitializeOak();

private:
    using GetHidGuidFn = void(WINAPI*)(LPGUID);
    using GetAttributesFn = BOOLEAN(WINAPI*)(HANDLE, PHIDD_ATTRIBUTES);
    using StringFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
    using ReportFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);

    enum class Transfer { Done, TimedOut, Failed };

    bool loadEntryPoints();
    bool isBridge(const wchar_t* path);
    Transfer sendReport(HANDLE event, const std::uint8_t* report, DWORD& error);
    Transfer receiveReport(HANDLE event, std::uint8_t* report, DWORD& error);
    Transfer finish(BOOL started, OVERLAPPED& overlapped, DWORD& error);
    void unload();

    std::mutex mutex_;  // serialises Write and Read over the device handle
    IUsbDevice* usb_ = nullptr;
    std::uint8_t messageId_ = 0;
    std::uint8_t initialised_ = 0;
    HMODULE hid_ = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    GetHidGuidFn getHidGuid_ = nullptr;
    StringFn getManufacturerString_ = nullptr;
    StringFn getProductString_ = nullptr;
    ReportFn getFeature_ = nullptr;
    ReportFn setFeature_ = nullptr;
    GetAttributesFn getAttributes_ = nullptr;
    ReportFn setOutputReport_ = nullptr;
    GUID hidGuid_{};
};

}  // namespace ci
