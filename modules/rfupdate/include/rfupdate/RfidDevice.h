// The updater's connection to the RFID reader over the PC/SC service.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rfupdate/VendorEscapeRequest.h"

namespace rfupdate {

// Finds the one reader named "Tarvik RFID Reader", connects to it in direct mode (no card
// needed) and exchanges vendor escape requests with it. Owns the PC/SC context, the card
// handle and the reader list the service allocated; Disconnect (and the destructor) release
// them. Every status report names this object as sender. Not thread-safe.
class RfidDevice {
public:
    static constexpr const char* kReaderName = "Tarvik RFID Reader";
    // Room for the longest reply a reader driver hands back in one exchange.
    static constexpr DWORD kReplyBufferSize = 65544;

    explicit RfidDevice(DWORD controlCode = IOCTL_VENDOR_ESCAPE);
    RfidDevice(const RfidDevice&) = delete;
    RfidDevice& operator=(const RfidDevice&) = delete;
    virtual ~RfidDevice();

    // 0, or result::kNoContext, kNoReaderList, kConnectFailed, kDeviceNotFound,
    // kSeveralDevices. A failure keeps what it obtained until the next Disconnect.
    int Connect();
    // Releases what is held (nothing the second time) and reports code 3.
    void Disconnect();
    int Reconnect();
    // One SCardControl. On failure the reply is left as it was.
    bool Transceive(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);
    // The serial number bytes as the reader sends them; empty on failure.
    std::vector<std::uint8_t> ReadSerial();
    // "major.minor" in decimal; empty on failure.
    std::string GetFirmwareVersion();

private:
    // Outcome of walking the reader list.
    enum class Match { None, One, Several };
    Match findReader(std::string& chosen) const;
    int fail(int result, const char* text);

    SCARDHANDLE card_ = 0;
    SCARDCONTEXT context_ = 0;
    LPSTR readers_ = nullptr;  // multi-string allocated by the service
    DWORD controlCode_;
};

}  // namespace rfupdate
