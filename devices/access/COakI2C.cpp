// The I2C contract over the separate USB HID I2C bridge of some camera readers.
#include "access/COakI2C.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "logging/Log.h"

namespace ci {

namespace {

// Carries short I2C writes and reads in fixed-size HID reports. Initialize loads the HID library,
// walks the HID interfaces that are present and keeps an overlapped handle to the first one whose
// vendor and product ids match; until that has succeeded, Write and Read refuse. Write sends one
// report and waits for no reply, while Read sends a request and then pairs incoming reports with
// it by message id. Both hold the mutex for the whole exchange, because they share the device
// handle and the id counter. unload undoes a failed initialization as well as a finished one.
constexpr const char* kCategory = "CI";

// Output report: report id, a fixed 0xFF 0xFF 0x00 header, the message id, the operation, the
// 7-bit address, the byte count and five data bytes.
constexpr std::size_t kOutputReportSize = 13;
constexpr std::size_t kOutMessageId = 4;
constexpr std::size_t kOutOperation = 5;
constexpr std::size_t kOutAddress = 6;
constexpr std::size_t kOutCount = 7;
// Thirteen bytes less the eight before the data leave five, so kMaxWrite must not exceed 5 or the
// copy in Write would run past the report.
constexpr std::size_t kOutData = 8;
constexpr std::uint8_t kOperationWrite = 0x08;
constexpr std::uint8_t kOperationRead = 0x0C;

// Input report: byte 4 echoes the id of the request answered, the data start at byte 6.
constexpr std::size_t kInputReportSize = 33;
constexpr std::size_t kInMessageId = 4;
// Of the 33 bytes, 27 remain from here on, which is the upper limit for kMaxRead.
constexpr std::size_t kInData = 6;

// One wait per report transfer: the bridge answers within milliseconds when it is there.
constexpr DWORD kTransferTimeoutMs = 1000;
// Replies older than the request are skipped; this many in one call means the bridge is lost.
constexpr int kMaxStaleReplies = 60;

// The order is tied to the indexes in loadEntryPoints, where each address is cast to its own
// function type; a name inserted in the middle would shift the later ones onto wrong pointers
// without a compile error.
const char* const kEntryPointNames[] = {
    "HidD_GetHidGuid", "HidD_GetManufacturerString", "HidD_GetProductString", "HidD_GetFeature",
    "HidD_SetFeature", "HidD_GetAttributes",         "HidD_SetOutputReport",
};

std::array<std::uint8_t, kOutputReportSize> makeReport(std::uint8_t messageId,
                                                       std::uint8_t operation, int deviceId,
                                                       int count) {
    // Zero filling supplies the report id, the fourth header byte and unused data bytes. A write
    // of two bytes to address 0x36 becomes 00 FF FF 00, the id, 08 36 02, the two bytes, then
    // three zeros.
    std::array<std::uint8_t, kOutputReportSize> report{};
    report[1] = 0xFF;
    report[2] = 0xFF;
    report[kOutMessageId] = messageId;
    report[kOutOperation] = operation;
    // The cast keeps the low byte alone, so a deviceId of 0x148 goes out as 0x48.
    report[kOutAddress] = static_cast<std::uint8_t>(deviceId);  // the bus selector is not sent
    report[kOutCount] = static_cast<std::uint8_t>(count);
    return report;
}

// Before the id wraps, a reply from the last few ids of the previous round is still older.
bool isStale(std::uint8_t current, std::uint8_t reply) {
    return current > reply || (current <= 5 && reply >= 0xFA);
}

struct EventCloser {
    HANDLE event;
    ~EventCloser() {
        if (event != nullptr)
            CloseHandle(event);
    }
};

// The refusal of a transfer the bridge cannot take, or 0 where it can.
int transferRefusal(std::uint8_t initialised, const void* buffer, int length, int most) {
    // This check comes first, so a bad argument before initialization still yields
    // kNotInitialized. A length of 0 passes, but a null buffer is refused even then.
    if (initialised == 0)
        return COakI2C::kNotInitialized;
    if (buffer == nullptr || length < 0 || length > most)
        return COakI2C::kInvalidParameter;
    return 0;
}

}  // namespace

COakI2C::~COakI2C() {
    unload();
}

void COakI2C::unload() {
    if (device_ != INVALID_HANDLE_VALUE)
        CloseHandle(device_);
    // Resetting each member to its empty value lets unload run again, as it does when the
    // destructor follows a failed initialization, without closing anything twice.
    device_ = INVALID_HANDLE_VALUE;
    if (hid_ != nullptr)
        FreeLibrary(hid_);
    hid_ = nullptr;
    initialised_ = 0;
}

int COakI2C::Initialize(IUsbDevice* usb) {
    if (usb == nullptr)
        return kInvalidParameter;
    // Stored before the early return, so a repeated call replaces the pointer yet keeps the bridge
    // already open. After a failure initialised_ is still 0, and another call searches afresh.
    usb_ = usb;
    if (initialised_ != 0)
        return 0;
    return InitializeOak();
}

bool COakI2C::loadEntryPoints() {
    FARPROC found[std::size(kEntryPointNames)] = {};
    for (std::size_t i = 0; i < std::size(kEntryPointNames); ++i) {
        found[i] = GetProcAddress(hid_, kEntryPointNames[i]);
        if (found[i] == nullptr) {
            common::log::print("", 1, kCategory, "COakI2C::InitializeOak: Couldn't load Fun %s!",
                               kEntryPointNames[i]);
            return false;
        }
    }
    // Members are assigned once every name has resolved, so a missing export never leaves a
    // mixture of new and old pointers.
    getHidGuid_ = reinterpret_cast<GetHidGuidFn>(found[0]);
    getManufacturerString_ = reinterpret_cast<StringFn>(found[1]);
    getProductString_ = reinterpret_cast<StringFn>(found[2]);
    getFeature_ = reinterpret_cast<ReportFn>(found[3]);
    setFeature_ = reinterpret_cast<ReportFn>(found[4]);
    getAttributes_ = reinterpret_cast<GetAttributesFn>(found[5]);
    setOutputReport_ = reinterpret_cast<ReportFn>(found[6]);
    return true;
}

// Probes one HID interface; on a match keeps an overlapped handle to it.
bool COakI2C::isBridge(const wchar_t* path) {
    // This handle serves the attribute query alone and is closed on every path. Transfers need one
    // opened with FILE_FLAG_OVERLAPPED, hence the second open on a match. An interface that
    // refuses read and write access is passed over.
    HANDLE probe =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    bool match = false;
    if (getAttributes_(probe, &attributes)) {
        if (attributes.VendorID == kVendorId && attributes.ProductID == kProductId) {
            device_ =
                CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            match = device_ != INVALID_HANDLE_VALUE;
            if (match)
                common::log::print("", 3, kCategory, "COakI2C::InitializeOak: Device found!");
        }
    }
    CloseHandle(probe);
    common::log::print("", 3, kCategory, "COakI2C::InitializeOak: Oak device VID:%04X, PID:%04X",
                       attributes.VendorID, attributes.ProductID);
    return match;
}

// Every failure after the library is loaded goes through unload, so the next attempt starts from
// empty members.
int COakI2C::InitializeOak() {
    hid_ = LoadLibraryA("HID.DLL");
    if (hid_ == nullptr)
        return kNoBridge;
    if (!loadEntryPoints()) {
        unload();
        return kNoBridge;
    }
    getHidGuid_(&hidGuid_);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        unload();
        return kNoBridge;
    }
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid_, index, &data))
            break;
        DWORD required = 0;
        // Called without a buffer just to learn the size: it is expected to fail and still fill in
        // required. If it does not, required stays 0 and the next check skips this interface.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        // The path has variable length, so the structure sits in a byte buffer. The extra zeroed
        // WCHAR lies beyond the size passed to the call and keeps the path terminated.
        std::vector<std::uint8_t> storage(required + sizeof(WCHAR));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // The API expects the size of the fixed structure here, not that of the whole buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            continue;
        found = isBridge(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!found) {
        common::log::print("", 3, kCategory, "COakI2C::InitializeOak: Can't find Oak sensor");
        unload();
        return kNoBridge;
    }
    common::log::print("", 3, kCategory, "COakI2C::InitializeOak: Init Oak I2C");
    // Read increments before sending, so the first request carries id 1.
    messageId_ = 0;
    initialised_ = 1;
    return 0;
}

// Waits once for an overlapped transfer; a transfer still running then is cancelled, so the
// caller's buffer is never written after it returns.
COakI2C::Transfer COakI2C::finish(BOOL started, OVERLAPPED& overlapped, DWORD& error) {
    DWORD bytes = 0;
    if (started)
        return Transfer::Done;
    error = GetLastError();
    if (error != ERROR_IO_PENDING)
        return Transfer::Failed;
    if (WaitForSingleObject(overlapped.hEvent, kTransferTimeoutMs) == WAIT_OBJECT_0 &&
        GetOverlappedResult(device_, &overlapped, &bytes, FALSE))
        return Transfer::Done;
    if (GetOverlappedResult(device_, &overlapped, &bytes, FALSE))
        return Transfer::Done;  // completed just as the wait gave up
    error = GetLastError();
    if (error != ERROR_IO_INCOMPLETE)
        return Transfer::Failed;
    // The polls above have overwritten error; this restores the pending code, so the callers'
    // timeout messages show 0x000003E5.
    error = ERROR_IO_PENDING;
    CancelIo(device_);
    // Cancelling only asks for an end. Waiting here until the transfer has really finished keeps
    // the system from writing into the overlapped structure and report buffer after the callers'
    // stack frames are gone.
    GetOverlappedResult(device_, &overlapped, &bytes, TRUE);
    return Transfer::TimedOut;
}

COakI2C::Transfer COakI2C::sendReport(HANDLE event, const std::uint8_t* report, DWORD& error) {
    // The system uses this local while the transfer runs, so finish must not return with the
    // transfer still pending.
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD written = 0;
    const BOOL started = WriteFile(device_, report, kOutputReportSize, &written, &overlapped);
    return finish(started, overlapped, error);
}

COakI2C::Transfer COakI2C::receiveReport(HANDLE event, std::uint8_t* report, DWORD& error) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD read = 0;
    const BOOL started = ReadFile(device_, report, kInputReportSize, &read, &overlapped);
    return finish(started, overlapped, error);
}

int COakI2C::WriteReg(int, int, const std::uint8_t*, int) {
    return kInvalidParameter;
}

int COakI2C::ReadReg(int, int, std::uint8_t*, int) {
    return kInvalidParameter;
}

int COakI2C::WriteRaw(unsigned, const std::uint8_t*) {
    return 0;
}

int COakI2C::ExecuteCommand(int, const std::uint8_t*, int, std::uint8_t*, int) {
    return 0;
}

int COakI2C::Write(int deviceId, const std::uint8_t* data, int length) {
    if (const int refused = transferRefusal(initialised_, data, length, kMaxWrite))
        return refused;
    // Keeps a write from slipping between another thread's read request and its reply.
    std::lock_guard lock(mutex_);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EventCloser closer{event};
    // No reply is awaited, so the current id is sent without being advanced.
    auto report = makeReport(messageId_, kOperationWrite, deviceId, length);
    std::copy(data, data + length, report.begin() + kOutData);
    DWORD error = 0;
    const Transfer sent = sendReport(event, report.data(), error);
    if (sent == Transfer::Done)
        return 0;
    if (sent == Transfer::TimedOut)
        common::log::print("", 1, kCategory, "COakI2C::Write: TimeOut Error = 0x%08X", error);
    // Reporting success here would hide a write the chip never received.
    return kTransferFailed;
}

int COakI2C::Read(int deviceId, std::uint8_t* buffer, int length) {
    if (const int refused = transferRefusal(initialised_, buffer, length, kMaxRead))
        return refused;
    std::lock_guard lock(mutex_);
    // One event serves both the request and the replies, since each transfer has ended before the
    // next begins.
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EventCloser closer{event};
    // Counted across the resend too: sixty old replies are skipped in one call, and the next one
    // ends it with kNoReply.
    int stale = 0;
    bool resent = false;
    for (;;) {
        ++messageId_;
        const auto request = makeReport(messageId_, kOperationRead, deviceId, length);
        DWORD ignored = 0;
        sendReport(event, request.data(), ignored);  // a lost request shows as a missing reply
        for (;;) {
            std::uint8_t reply[kInputReportSize] = {};
            DWORD error = 0;
            const Transfer got = receiveReport(event, reply, error);
            if (got != Transfer::Done) {
                // A cleared buffer is no reply: judging it would hand back zeros as data.
                if (got == Transfer::TimedOut)
                    common::log::print("", 1, kCategory, "COakI2C::Read:get TimeOut Error = 0x%08X",
                                       error);
                return kNoReply;
            }
            const std::uint8_t current = messageId_;
            const std::uint8_t replied = reply[kInMessageId];
            // With current 0x10, a reply 0x0F is old and skipped; with current 0x02, so is 0xFE
            // from before the wrap. A reply 0x20 to request 0x10 is ahead instead, and leads to
            // the resynchronization below.
            if (replied != current && isStale(current, replied)) {
                common::log::print("", 3, kCategory,
                                   "COakI2C::Read:Resend Read MsgId,  MsgId=0x%02x, InR4=0x%02x",
                                   current, replied);
                if (++stale > kMaxStaleReplies)
                    return kNoReply;
                // The request is still outstanding, so the next report is read without sending
                // again.
                continue;
            }
            if (replied != current) {
                common::log::print("", 3, kCategory,
                                   "COakI2C::Read:Error MsgId,  MsgId=0x%02x, InR4=0x%02x", current,
                                   replied);
                // After a reply id of 0x20 this stores 0x21, and the increment at the top of the
                // outer loop makes the resent request 0x22. The cast wraps 0xFF to 0.
                messageId_ = static_cast<std::uint8_t>(replied + 1);
                if (!resent) {
                    resent = true;
                    common::log::print("", 3, kCategory, "COakI2C::Read:reRead");
                    break;  // send again, with the id after the reply's
                }
            }
            std::memcpy(buffer, reply + kInData, static_cast<std::size_t>(length));
            return 0;
        }
    }
}

}  // namespace ci
