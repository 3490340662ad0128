// The updater's connection to the RFID reader over the PC/SC service.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rfupdate/VendorEscapeRequest.h"

namespace rfupdate {

// Finds the one reader named "Tarvik RFID Reader", connects to it in direct mode (no card
// needed) and exchanges vendor escape requests with it. Owns the PC/SC context, the card
// handle and the reader list the service allocated; Disconnect (and the destructor) release
// them. Every status report names this object as sender. Thread-safe: each call holds the
// object's lock while it talks to the service, and reports only after letting it go, so a host
// whose callback waits for another thread that calls in is never blocked by it. A silent
// object reports nothing (a look at the reader that is no command of the host's).
class RfidDevice {
public:
    static constexpr const char* kReaderName = "Tarvik RFID Reader";
    // Room for the longest reply a reader driver hands back in one exchange.
    static constexpr DWORD kReplyBufferSize = 65544;

    explicit RfidDevice(DWORD controlCode = IOCTL_VENDOR_ESCAPE, bool silent = false);
    RfidDevice(const RfidDevice&) = delete;
    RfidDevice& operator=(const RfidDevice&) = delete;
    virtual ~RfidDevice();

    // 0, or result::kNoContext, kNoReaderList, kConnectFailed, kDeviceNotFound,
    // kSeveralDevices. A failure keeps what it obtained until the next Disconnect. A connection
    // made meanwhile (by a status callback that reconnected) is let go first.
    int Connect();
    // Releases what is held (nothing the second time) and reports code 3.
    void Disconnect();
    // Counts the connections made: a caller that connected (or found a connection) can tell
    // whether another has been made since.
    std::uint64_t connection() const;
    // Disconnect, unless a connection has been made since connection() gave this number: a
    // connection another thread made meanwhile is that thread's, and stays. Reports code 3
    // only when it disconnected.
    void DisconnectUnlessReconnected(std::uint64_t connection);
    int Reconnect();
    // One SCardControl. On failure the reply is left as it was.
    bool Transceive(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);
    // The serial number bytes as the reader sends them; empty on failure.
    std::vector<std::uint8_t> ReadSerial();
    // "major.minor" in decimal; empty on failure.
    std::string GetFirmwareVersion();
    DWORD controlCode() const { return controlCode_; }

private:
    // Outcome of walking the reader list.
    enum class Match { None, One, Several };
    Match findReader(std::string& chosen) const;
    // Connect's steps under the lock; the text to report on failure through text.
    int connectLocked(const char*& text);
    void releaseLocked();
    void report(int code, const char* text);

    mutable std::mutex mutex_;  // guards the handles below; never held across a report
    const bool silent_;
    std::uint64_t connections_ = 0;
    SCARDHANDLE card_ = 0;
    SCARDCONTEXT context_ = 0;
    LPSTR readers_ = nullptr;  // multi-string allocated by the service
    DWORD controlCode_;
};

}  // namespace rfupdate
