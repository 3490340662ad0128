// The camera driver channel of one reader, and the driver's interface list.
#include "access/HWDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/MakerIds.h"
#include "logging/Log.h"

namespace {

namespace res = devices::access::result;

// Category under which this file's log lines are printed, those of the free functions included.
constexpr const char* kCategory = "HWDevice";
constexpr DWORD kIoctlResetPipe = 0x222008;
constexpr DWORD kIoctlVendor = 0x22200C;
constexpr DWORD kIoctlSetInterface = 0x222011;
constexpr DWORD kIoctlResetPipeSelector = 0x222014;
constexpr DWORD kIoctlDriverVersion = 0x222018;
constexpr DWORD kIoctlDeviceDescriptor = 0x222020;
constexpr DWORD kIoctlDevicePath = 0x222024;
// Both bridges' boot products; the device count leaves them out.
constexpr std::uint16_t kBootProductFx2 = 0xE2B2;
constexpr std::uint16_t kBootProductFx3 = 0xE3B2;
// Where the ids sit in "\\?\usb#vid_vvvv&pid_pppp#...".
constexpr std::size_t kVendorIdAt = 12;
constexpr std::size_t kProductIdAt = 21;
// The bridge moves 1,945,600 bytes at most in one read below its fastest speed.
constexpr std::uint32_t kWholeFrameLimit = 3072000;
constexpr std::uint32_t kWholeFrameCapped = 1945600;
// Value that request 0xB4 answers in Open and that bridgeSpeed_ keeps. AsyncReadFile applies the
// whole-frame cap to every other speed.
constexpr std::uint8_t kSpeedSuper = 4;

// For fixed texts; messages with arguments call the logger directly.
void logLine(const char* text) {
    common::log::print("", 3, kCategory, std::string(text));
}

// The range takes in both the 0xE2xx and the 0xE3xx ids. Open passes 0 for a foreign vendor id,
// which falls outside, so such a device takes the non-FX3 path.
bool isFx3Product(std::uint16_t productId) {
    return productId >= 0xE200 && productId <= 0xE3FF;
}

// Reads four hex digits at a fixed position. With at = 21, "...pid_e23c..." builds up 0xE, 0xE2,
// 0xE23 and 0xE23C. A path that is too short or holds another character there gives 0, which
// matches no boot product, so CountDevices still counts that interface.
std::uint16_t hexAt(const std::string& path, std::size_t at) {
    if (path.size() < at + 4)
        return 0;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int c = std::tolower(static_cast<unsigned char>(path[i]));
        if (!std::isxdigit(c))
            return 0;
        value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return static_cast<std::uint16_t>(value);
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can have.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Paths compare without their "\\?\" or "\\.\" head.
bool samePath(const std::string& lowerA, const std::string& lowerB) {
    // The lengths are tested first because compare throws when position 4 lies past the end of the
    // string. Both sides must already be in lower case; the comparison itself tells cases apart.
    return lowerA.size() >= 4 && lowerB.size() >= 4 &&
           lowerA.compare(4, std::string::npos, lowerB, 4) == 0;
}

// One present interface of the driver class; node is the device instance from which IsUsb3Host
// climbs towards the controller.
struct DriverInterface {
    std::string path;
    std::string description;
    DEVINST node = 0;
};

// The driver's present interfaces in order; false when the class cannot be listed.
bool listInterfaces(std::vector<DriverInterface>& out) {
    // A class without present devices still gives a valid set, so the function then returns true
    // with nothing added. Callers have to test for an empty list themselves.
    HDEVINFO set = SetupDiGetClassDevsA(&kCameraDriverInterfaceGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE || set == nullptr)
        return false;
    // One buffer serves every interface, with 1024 bytes beyond the structure for the path. If a
    // path needs more, the detail call fails and that interface is skipped.
    std::vector<BYTE> detailBuffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) + 1024);
    for (DWORD index = 0;; ++index) {
        // SetupAPI checks cbSize to learn which structure layout it was given, so it is set before
        // each call here and for the two structures below.
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        // The end of the list shows up as a failed call. Any other failure ends the loop the same
        // way, and the entries found so far are kept.
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraDriverInterfaceGuid, index, &data))
            break;
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detailBuffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailA(
                set, &data, detail, static_cast<DWORD>(detailBuffer.size()), nullptr, &device))
            continue;
        DriverInterface entry;
        entry.path.assign(detail->DevicePath, strnlen(detail->DevicePath, 1023));
        entry.node = device.DevInst;
        // An interface without a readable description stays in the list with an empty one. The
        // buffer is zeroed and one byte is held back, so the text is always terminated.
        char description[512] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                              reinterpret_cast<PBYTE>(description),
                                              sizeof description - 1, nullptr))
            entry.description.assign(description, strnlen(description, sizeof description - 1));
        out.push_back(std::move(entry));
    }
    // The set belongs to this function and is released only after the loop, because data and
    // device refer to it.
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

// Clears the whole slot first so that nothing of a longer earlier text remains, then cuts the text
// to leave room for the terminator. The size must be at least 1, since size - 1 would wrap at 0.
void copyText(char* slot, std::size_t size, const std::string& text) {
    std::memset(slot, 0, size);
    std::memcpy(slot, text.data(), std::min(text.size(), size - 1));
}

// Bytes of each part of a frame read, by frame size.
std::uint32_t partSize(std::uint32_t frameBytes) {
    // The listed sizes divide evenly, for example 3145728 / 393216 = 8 and 2150400 / 307200 = 7,
    // so AsyncReadFile needs no shorter read at the end. Sizes that fall to the default may leave
    // a rest.
    switch (frameBytes) {
        case 3145728:
            return 393216;
        case 921600:
            return 307200;
        case 2359296:
        case 589824:
            return 294912;
        case 2073600:
            return 138240;
        case 2211840:
            return 276480;
        case 2150400:
            return 307200;
        case 786432:
            return 393216;
        default:  // every other size, above 3,000,000 bytes too
            return 384000;
    }
}

}  // namespace

// Close also ends the queued reads, so the driver no longer writes into the records or the
// caller's buffer once the object is gone.
HWDevice::~HWDevice() {
    if (isOpen())
        Close();
}

bool HWDevice::ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned) {
    // DeviceIoControl needs a place for the byte count when no OVERLAPPED is passed, so a local
    // takes it even if the caller does not ask for it.
    DWORD got = 0;
    const BOOL ok =
        DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
    if (returned != nullptr)
        *returned = got;
    return ok != FALSE;
}

// Sends a vendor request without a data stage. The second setup field is 1 here, while the
// requests in Open that read a byte back pass 0. Whether the reader is still connected is left to
// the caller.
bool HWDevice::sendFifoRequest(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex) {
    const VendorRequestSetup setup{bRequest, 1, wValue, wIndex};
    return ioctl(kIoctlVendor, &setup, sizeof setup, nullptr, 0, nullptr);
}

// Records the path and opens it. Without a path the first listed interface is used, provided that
// CountDevices finds at least one that is not a boot product. A failed CreateFileA is not reported
// here: the result is still kOk, and Open has to look at handle_.
int HWDevice::openHandle(const char* path) {
    std::string chosen;
    if (path != nullptr) {
        chosen = path;
    } else {
        std::vector<DriverInterface> interfaces;
        std::int32_t count = 0;
        if (!listInterfaces(interfaces) || CountDevices(&count) != 0 || count == 0 ||
            interfaces.empty())
            return res::kNoInterface;
        chosen = interfaces.front().path.substr(0, 255);
    }
    // devicePath_ is filled before the open because Open uses it for the host check and
    // GetDeviceDescription later finds its own interface by it.
    copyText(devicePath_, sizeof devicePath_, chosen);
    // The overlapped flag is what lets AsyncReadFile queue several reads on this handle at once.
    handle_ = CreateFileA(chosen.c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    return res::kOk;
}

// Questions the driver in a fixed order: version, device descriptor, bridge speed, then the host
// type or the alternate setting. The version has to come first because the caps flags and the
// 10.5.1 test rest on it, and the descriptor decides isFX3_ for everything after. When one of
// these requests fails, the handle is closed again before returning.
int HWDevice::Open(const char* path, DriverOpenInfo* info, bool manage) {
    if (isOpen())
        Close();
    // Without a caller's structure the answers go to a scratch one, so the code below never has to
    // test for null.
    DriverOpenInfo scratch;
    DriverOpenInfo& out = info != nullptr ? *info : scratch;
    if (const int r = openHandle(path); r != 0)
        return r;
    if (handle_ == INVALID_HANDLE_VALUE)
        return res::kOk;  // the transport's first request reports it
    // Close puts INVALID_HANDLE_VALUE back in both of its branches, so a null handle does not stay
    // behind.
    if (handle_ == nullptr) {
        Close();
        return res::kBadArgument;
    }
    std::uint16_t version[3] = {};
    if (!ioctl(kIoctlDriverVersion, nullptr, 0, version, sizeof version, nullptr)) {
        Close();
        return res::kRequestFailed;
    }
    driverVersion_ = {version[0], version[1], version[2]};
    std::uint8_t descriptor[18] = {};
    if (!ioctl(kIoctlDeviceDescriptor, nullptr, 0, descriptor, sizeof descriptor, nullptr)) {
        Close();
        return res::kRequestFailed;
    }
    // In the standard 18-byte USB device descriptor the vendor id is at offset 8 and the product
    // id at offset 10, low byte first: bytes 0x3C, 0xE2 at 10 and 11 give 0xE23C.
    const std::uint16_t vendorId = static_cast<std::uint16_t>(descriptor[8] | (descriptor[9] << 8));
    const std::uint16_t productId =
        static_cast<std::uint16_t>(descriptor[10] | (descriptor[11] << 8));
    // A product id means something only under the maker's own vendor id; any other vendor gives 0,
    // which also makes isFX3_ false.
    out.productId = vendorId == devices::access::kMakerVendorId ? productId : 0;
    isFX3_ = isFx3Product(out.productId);

    // Asks the bridge for its speed as a single byte. A request that succeeds but returns no byte
    // counts as failed, since speed would otherwise keep its 0.
    const VendorRequestSetup speedRequest{0xB4, 0, 0, 0};
    std::uint8_t speed = 0;
    DWORD got = 0;
    if (!ioctl(kIoctlVendor, &speedRequest, sizeof speedRequest, &speed, 1, &got) || got < 1) {
        Close();
        return res::kRequestFailed;
    }
    bridgeSpeed_ = speed;

    // The build number is the last argument of VersionAtLeast. An FX3 reader with driver 10.5.1
    // gets caps0, caps2, caps3 and caps6 set; caps1, caps4 and caps7 stay off because they need
    // builds 3, 4 and 10, and caps5 is on only below 1.5.0.
    const DriverVersion& v = driverVersion_;
    out.caps0 = VersionAtLeast(10, 4, v, 0) && isFX3_;
    out.caps1 = VersionAtLeast(10, 5, v, 3) || !isFX3_;
    out.caps2 = VersionAtLeast(10, 5, v, 1) || !isFX3_;
    out.caps3 = out.caps2;
    out.caps4 = VersionAtLeast(10, 5, v, 4);
    out.caps5 = !VersionAtLeast(1, 5, v, 0);
    out.caps6 = !VersionAtLeast(10, 5, v, 5);
    out.caps7 = VersionAtLeast(10, 5, v, 10);

    if (!isFX3_) {
        // Without a recorded path the driver is asked for it. If it has none to give either, the
        // host cannot be looked up and is taken as USB 3.
        if (devicePath_[0] == '\0') {
            char known[256] = {};
            if (!ioctl(kIoctlDevicePath, nullptr, 0, known, sizeof known - 1, nullptr)) {
                Close();
                return res::kStepFailed;
            }
            copyText(devicePath_, sizeof devicePath_, known);
            if (devicePath_[0] == '\0')
                usb3Host_ = true;
        }
        if (devicePath_[0] != '\0') {
            // IsUsb3Host compares in lower case and lowers only the listed paths, so this one has
            // to be lowered before the call.
            const std::string lowered = lower(devicePath_);
            if (const int r = IsUsb3Host(lowered.c_str(), &usb3Host_); r != 0) {
                Close();
                return r;
            }
        }
        out.connectionMode = usb3Host_ ? 3 : 4;
        out.altSettingInfo = 0xFF;
    } else {
        // Speeds other than 2 and 4 leave connectionMode as it was before the call.
        if (bridgeSpeed_ == 2)
            out.connectionMode = 2;
        else if (bridgeSpeed_ == kSpeedSuper)
            out.connectionMode = 1;
        // Drivers before 10.5.1 are not asked for the alternate setting; 0x20 is reported for them
        // instead.
        if (!VersionAtLeast(10, 5, v, 1)) {
            out.altSettingInfo = 0x20;
        } else {
            const VendorRequestSetup altRequest{0xA3, 0, 0, 0};
            std::uint8_t alt = 0;
            // This failure is reported through out.status while the return value stays kOk, and
            // the channel is closed. Callers have to look at both. Paths that do not ask for the
            // alternate setting leave status untouched.
            if (!ioctl(kIoctlVendor, &altRequest, sizeof altRequest, &alt, 1, &got) || got < 1) {
                out.status = res::kRequestFailed;
                Close();
                return res::kOk;
            }
            out.status = 0;
            out.altSettingInfo = alt;
        }
    }
    // Marked connected before the FIFO is set up, so that its stop request is sent too.
    connected_ = true;
    // Stops the FIFO and sets its tail to 0, so that fifoTail_ matches the bridge before the first
    // read. The result is not passed on, and on an FX3 reader the call sends nothing.
    if (manage)
        InterruptsControl(0, false);
    return res::kOk;
}

// Version and path are cleared with the handle, because both describe the reader that was open.
// Calling it on a closed channel changes nothing but the handle value and returns kBadArgument.
int HWDevice::Close() {
    if (!isOpen()) {
        handle_ = INVALID_HANDLE_VALUE;
        return res::kBadArgument;
    }
    // Has to come before CloseHandle: cancelling the reads and waiting for their end both go
    // through this handle.
    CancelPendingReads();
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    driverVersion_ = {};
    std::memset(devicePath_, 0, sizeof devicePath_);
    return res::kOk;
}

// Passes a caller's own vendor request to the driver. The two early exits leave returned
// untouched; once the request has been sent, the byte count is written even if it failed.
BOOL HWDevice::DeviceIoControlHWVendor(const void* input, std::uint16_t inputLength, void* output,
                                       std::uint16_t outputLength, std::uint32_t* returned) {
    if (!isOpen())
        return FALSE;
    if (!connected_) {
        logLine("HWDevice::DeviceIoControlHWVendor: Device disconnected");
        return FALSE;
    }
    DWORD got = 0;
    const bool ok = ioctl(kIoctlVendor, input, inputLength, output, outputLength, &got);
    if (returned != nullptr)
        *returned = got;
    if (!ok) {
        // These two errors are taken as the reader having gone, and from then on the other methods
        // refuse work through connected_. The code is saved and set again so that the caller can
        // still read it with GetLastError.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_BUSY)
            connected_ = false;
        SetLastError(error);
    }
    return ok ? TRUE : FALSE;
}

// An unplugged reader answers -48 here (with its line), never success.
int HWDevice::ResetPipeHW() {
    if (!isOpen())
        return res::kBadArgument;
    if (!connected_) {
        logLine("HWDevice::ResetPipeHW: Device disconnected");
        return res::kDisconnected;
    }
    const std::uint8_t zero = 0;
    return ioctl(kIoctlResetPipe, &zero, 1, nullptr, 0, nullptr) ? res::kOk : res::kRequestFailed;
}

int HWDevice::ResetPipeSelector(std::uint8_t selector) {
    if (!isOpen())
        return res::kBadArgument;
    if (!connected_) {
        logLine("HWDevice::ResetPipeHW: Device disconnected");
        return res::kDisconnected;
    }
    // Only drivers from 10.5.1 on get the caller's selector; older ones get 0 whatever was asked
    // for.
    if (!VersionAtLeast(10, 5, driverVersion_, 1))
        selector = 0;
    if (ioctl(kIoctlResetPipeSelector, &selector, 1, nullptr, 0, nullptr))
        return res::kOk;
    // Other errors leave connected_ alone, so the caller may try again.
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
        connected_ = false;
    return res::kRequestFailed;
}

int HWDevice::SetInterfaceHW(std::uint8_t altSetting) {
    if (!isOpen())
        return res::kBadArgument;
    // Settings 4 and up need driver 10.5.4. This is tested before the connection, so an old driver
    // is reported even for a reader that has gone.
    if (altSetting >= 4 && !VersionAtLeast(10, 5, driverVersion_, 4))
        return res::kDriverTooOld;
    if (!connected_) {
        logLine("HWDevice::SetInterfaceHW: Device disconnected");
        return res::kDisconnected;
    }
    // On an FX3 reader no request is sent, and the caller sees success.
    if (isFX3_)
        return res::kOk;
    const std::uint8_t request[2] = {0, altSetting};
    return ioctl(kIoctlSetInterface, request, sizeof request, nullptr, 0, nullptr)
               ? res::kOk
               : res::kRequestFailed;
}

// Queues the reads for one frame and returns at once; GetResultsBlocked collects them. The buffer
// must stay valid until then, or until CancelPendingReads or Close has run. A disconnected reader
// answers kUnsupported here, not kDisconnected as in the other methods.
int HWDevice::AsyncReadFile(void* buffer, std::uint32_t frameBytes, bool wholeFrame) {
    if (!isOpen())
        return res::kBadArgument;
    if (!connected_) {
        logLine("HWDevice::AsyncReadFile: Device disconnected");
        return res::kUnsupported;
    }
    if (buffer == nullptr || frameBytes == 0)
        return res::kBadArgument;
    // A frame of 5038848 bytes takes the default part of 384000: 13 full parts make 4992000 bytes
    // and leave a rest of 46848, so 14 reads are queued.
    std::uint32_t part = partSize(frameBytes);
    std::uint32_t fullParts = static_cast<std::uint8_t>(frameBytes / part);
    std::uint32_t rest = frameBytes - fullParts * part;
    if (wholeFrame) {
        // A whole-frame read is a single request that leaves out the last 4 bytes of the frame. At
        // 5038848 bytes it asks for 5038844 at the fastest speed and for 1945600 below it.
        part = frameBytes > 4 ? frameBytes - 4 : frameBytes;
        if (bridgeSpeed_ != kSpeedSuper && part > kWholeFrameLimit)
            part = kWholeFrameCapped;
        fullParts = 1;
        rest = 0;
    }
    const std::uint32_t reads = std::max<std::uint32_t>(fullParts + (rest != 0 ? 1 : 0), 1);
    if (!isFX3_) {
        // The tail is the part of the last read that does not fill a block of 512 or 1024 bytes. A
        // rest of 46848 gives 256 on a USB 3 host and 768 otherwise. The FIFO is stopped and
        // started again only when this value changes, which spares the 50 ms pause on frames of
        // equal size.
        const std::uint16_t tail = static_cast<std::uint16_t>(rest & (usb3Host_ ? 511 : 1023));
        if (tail != fifoTail_)
            InterruptsControl(tail, true);
    }
    // Every record exists before the first read starts: the driver holds their addresses.
    pendingReads_.reserve(pendingReads_.size() + reads);
    for (std::uint32_t i = 0; i < reads; ++i)
        pendingReads_.push_back(std::make_unique<PendingRead>());
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t offset = 0;
    // Starts at the first new record, because reads from an earlier call may still be waiting in
    // front of it.
    for (std::size_t i = pendingReads_.size() - reads; i < pendingReads_.size(); ++i) {
        const bool last = i + 1 == pendingReads_.size();
        const std::uint32_t size = last && rest != 0 ? rest : part;
        OVERLAPPED& ov = pendingReads_[i]->overlapped;
        ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The result is not looked at here, since an overlapped read normally returns before it is
        // done; GetResultsBlocked fetches the outcome of each read.
        ReadFile(handle_, bytes + offset, size, nullptr, &ov);
        offset += size;
    }
    return res::kOk;
}

// Collects the queued reads in the order they were started and adds up their bytes. The timeout
// applies to each wait, not to the frame, so 14 parts may take up to 14 times as long. With
// nothing queued it returns kOk and 0 bytes. No read is left pending when it returns, whatever the
// result.
int HWDevice::GetResultsBlocked(std::uint32_t timeoutMs, std::int32_t* bytesRead) {
    if (!connected_) {
        logLine("HWDevice::GetResultsBlocked: Device disconnected");
        // Reads queued before the reader went may still complete into the caller's buffer.
        CancelPendingReads();
        return res::kDisconnected;
    }
    DWORD lastError = ERROR_SUCCESS;
    bool bad = false;
    std::int64_t total = 0;
    std::size_t stoppedAt = pendingReads_.size();
    const int all = static_cast<int>(pendingReads_.size());
    for (std::size_t i = 0; i < pendingReads_.size() && !bad; ++i) {
        OVERLAPPED& ov = pendingReads_[i]->overlapped;
        // Asks first without waiting, and waits on the event only if the read is not finished.
        // After the wait the loop asks again, which is where the byte count comes from.
        for (;;) {
            DWORD got = 0;
            if (GetOverlappedResult(handle_, &ov, &got, FALSE)) {
                // Clears the "not finished" error that an earlier turn left, so that only the last
                // failure reaches the test at the end.
                lastError = ERROR_SUCCESS;
                total += got;
                break;
            }
            lastError = GetLastError();
            const DWORD wait = WaitForSingleObject(ov.hEvent, timeoutMs);
            if (wait == WAIT_TIMEOUT) {
                got = 0;
                if (!GetOverlappedResult(handle_, &ov, &got, FALSE))
                    lastError = GetLastError();
                common::log::print("", 3, kCategory,
                                   std::string("HWDevice::GetRawFrameInternal: Bad frame fp=%d, "
                                               "all %d, last read %d"),
                                   static_cast<int>(i), all, static_cast<int>(got));
                bad = true;
                stoppedAt = i;
                break;
            }
            if (wait == WAIT_FAILED) {
                // A wait that cannot work will not work on the next turn either.
                common::log::print("", 3, kCategory,
                                   std::string("HWDevice::GetRawFrameInternal: wait failed fp=%d"),
                                   static_cast<int>(i));
                bad = true;
                stoppedAt = i;
                break;
            }
        }
    }
    // The total holds only the parts finished before the stop; bytes that arrive while the others
    // are being cancelled are not added.
    if (bad)
        cancelPendingFrom(stoppedAt);
    CancelPendingReads();
    if (bytesRead != nullptr)
        *bytesRead = static_cast<std::int32_t>(total);
    // A device failure takes precedence over the timeout that usually comes with it.
    if (lastError == ERROR_GEN_FAILURE)
        return res::kDeviceError;
    return bad ? res::kPartTimeout : res::kOk;
}

// The driver may still write into a read's record and the caller's buffer until the read has
// ended, so each one is cancelled and waited for before anything is let go.
void HWDevice::cancelPendingFrom(std::size_t first) {
    for (std::size_t i = first; i < pendingReads_.size(); ++i) {
        OVERLAPPED& ov = pendingReads_[i]->overlapped;
        CancelIoEx(handle_, &ov);
        DWORD got = 0;
        // Waits until the cancelled read has really ended. For a read that had already finished,
        // the cancel finds nothing and this call returns at once.
        GetOverlappedResult(handle_, &ov, &got, TRUE);
    }
}

void HWDevice::CancelPendingReads() {
    if (pendingReads_.empty())
        return;
    // The events may be closed only after this, because the wait for each read's end uses its
    // event.
    cancelPendingFrom(0);
    for (auto& read : pendingReads_) {
        if (read->overlapped.hEvent != nullptr)
            CloseHandle(read->overlapped.hEvent);
    }
    pendingReads_.clear();
}

// Runs three steps on a non-FX3 bridge: stop the FIFO with 0xA5, set the tail with 0xB6, and start
// it again with 0xA4 if asked. A tail of 256 is sent as value 1 with index 256, and a tail of 0 as
// 0 and 0. A failed stop is not reported; a failed tail gives kRequestFailed and ends the
// sequence, a failed start kStepFailed.
int HWDevice::InterruptsControl(std::uint16_t intParam, bool startFifo) {
    common::log::print("", 3, kCategory,
                       std::string("HWDevice::InterruptsControl:INTparam=%d, bStartFifo %d"),
                       static_cast<int>(intParam), startFifo ? 1 : 0);
    if (!isOpen())
        return res::kBadArgument;
    if (isFX3_)
        return res::kOk;
    if (connected_)
        sendFifoRequest(0xA5, 0, 0);
    else
        logLine("HWDevice::StopFifo: Device disconnected");
    const bool tailSent = sendFifoRequest(0xB6, intParam != 0 ? 1 : 0, intParam);
    fifoTail_ = intParam;
    if (!tailSent)
        return res::kRequestFailed;
    int result = res::kOk;
    if (startFifo) {
        if (connected_) {
            if (!sendFifoRequest(0xA4, 0, 0))
                result = res::kStepFailed;
        } else {
            logLine("HWDevice::StartFifo: Device disconnected");
            result = res::kDisconnected;
        }
        Sleep(50);  // the bridge needs this long before the FIFO delivers
    }
    return result;
}

// Counts the listed interfaces apart from the two boot products. When the class cannot be listed,
// count is left as it was.
int HWDevice::CountDevices(std::int32_t* count) {
    if (count == nullptr)
        return res::kBadArgument;
    std::vector<DriverInterface> interfaces;
    if (!listInterfaces(interfaces))
        return res::kClassUnavailable;
    *count = 0;
    for (const auto& i : interfaces) {
        const std::uint16_t pid = hexAt(i.path, kProductIdAt);
        if (pid != kBootProductFx2 && pid != kBootProductFx3)
            ++*count;
    }
    return res::kOk;
}

// On entry length is the room in text, on success the bytes written including the terminator. If
// the text does not fit, the call fails and length is not updated.
int HWDevice::GetDeviceDescription(char* text, std::uint32_t* length) {
    if (!isOpen() || text == nullptr || length == nullptr)
        return res::kBadArgument;
    std::vector<DriverInterface> interfaces;
    if (!listInterfaces(interfaces))
        return res::kClassUnavailable;
    const std::string own = lower(devicePath_);
    const std::string* chosen = nullptr;
    for (const auto& i : interfaces) {
        // Without an own path there is nothing to compare, so the loop runs on and the last
        // interface's description is taken.
        if (own.empty()) {
            chosen = &i.description;
            continue;
        }
        if (samePath(lower(i.path), own)) {
            chosen = &i.description;
            break;
        }
    }
    // With no match nothing is written to text or length, even where the result is kOk.
    if (chosen == nullptr)
        return interfaces.size() > 1 ? res::kUnsupported : res::kOk;
    // Counts the terminator and stops at 256: a description of 6 characters needs 7 bytes, one of
    // 300 is cut to 255 characters plus the terminator.
    const std::size_t size = std::min<std::size_t>(chosen->size() + 1, 256);
    if (size > *length)
        return res::kBadArgument;
    std::memcpy(text, chosen->c_str(), size - 1);
    text[size - 1] = '\0';
    *length = static_cast<std::uint32_t>(size);
    return res::kOk;
}

// Finds the interface for a path and lets WalkToHostController judge its host. The answer is
// preset to USB 3 and stays so if the list fails or holds no such path; the latter still returns
// kOk.
int IsUsb3Host(const char* lowerCasePath, bool* usb3) {
    if (lowerCasePath == nullptr || usb3 == nullptr)
        return res::kBadArgument;
    *usb3 = true;
    std::vector<DriverInterface> interfaces;
    if (!listInterfaces(interfaces))
        return res::kClassUnavailable;
    const DriverInterface* match = nullptr;
    for (const auto& i : interfaces) {
        if (samePath(lower(i.path), lowerCasePath)) {
            match = &i;
            break;
        }
    }
    if (match == nullptr)
        return res::kOk;
    WalkToHostController(match->node, usb3);
    return res::kOk;
}

void WalkToHostController(DEVINST node, bool* usb3) {
    *usb3 = true;
    // Holds the id of the node visited just before, so that when the controller is reached the
    // root hub's id is at hand.
    char childId[MAX_DEVICE_ID_LEN + 1] = {};
    bool firstParent = true;
    DEVINST parent = 0;
    while (CM_Get_Parent(&parent, node, 0) == CR_SUCCESS && parent != 0) {
        char parentId[MAX_DEVICE_ID_LEN + 1] = {};
        CM_Get_Device_IDA(parent, parentId, sizeof parentId - 1, 0);
        if (std::strncmp(parentId, "PCI", 3) == 0) {
            // The node below the controller is its root hub: "...\ROOT_HUB20..." is USB 2.0.
            // An id too short to hold the digit is no USB 2.0 hub.
            if (!firstParent) {
                // In "\ROOT_HUB20" the first digit is at index 9, so '2' clears the flag and
                // "\ROOT_HUB30" keeps it. If the very first parent is the controller, no hub id
                // has been read yet and this test is skipped.
                if (const char* root = std::strstr(childId, "\\ROOT");
                    root != nullptr && std::strlen(root) > 9)
                    *usb3 = root[9] != '2';
            }
            if (*usb3) {
                char service[MAX_DEVICE_ID_LEN + 1] = {};
                ULONG size = sizeof service - 1;
                // A second test for hubs whose id did not settle it: the size counts the
                // terminator, so "usbehci" gives 8 bytes with 'e' at index 3, while "usbxhci" has
                // 'x' there and stays USB 3.
                if (CM_Get_DevNode_Registry_PropertyA(parent, CM_DRP_SERVICE, nullptr, service,
                                                      &size, 0) == CR_SUCCESS &&
                    size == 8 && (service[3] == 'e' || service[3] == 'E'))
                    *usb3 = false;
            }
            return;
        }
        // The present parent becomes the child of the next turn. If no PCI node turns up before
        // the root of the tree, the preset true stands.
        std::memcpy(childId, parentId, sizeof childId);
        node = parent;
        firstParent = false;
    }
}

// Fills the list from firstSlot on, which lets a caller append to entries already there; count
// holds only what this call added. Unless allProducts is set, only products whose model follows
// from the device type are taken. A full list still returns kOk.
int EnumerateDeviceInterfaces(DeviceInterfaceList* list, std::uint8_t firstSlot,
                              std::uint8_t* count, bool allProducts) {
    if (list == nullptr || count == nullptr)
        return res::kBadArgument;
    *count = 0;
    std::vector<DriverInterface> interfaces;
    if (!listInterfaces(interfaces))
        return res::kClassUnavailable;
    // Kept wider than the 8-bit firstSlot so that it can pass the number of slots without wrapping
    // to 0.
    std::size_t slot = firstSlot;
    std::size_t skipped = 0;
    for (const auto& i : interfaces) {
        const std::uint16_t vid = hexAt(i.path, kVendorIdAt);
        const std::uint16_t pid = hexAt(i.path, kProductIdAt);
        if (!allProducts && !IsTypeCodedProduct(pid))
            continue;
        // The list has a fixed number of slots; what does not fit is left out, and said so.
        if (slot >= kDeviceInterfaceSlots) {
            ++skipped;
            continue;
        }
        copyText(list->paths[slot], sizeof list->paths[slot], i.path);
        copyText(list->descriptions[slot], sizeof list->descriptions[slot], i.description);
        list->vendorIds[slot] = vid;
        list->productIds[slot] = pid;
        ++slot;
        ++*count;
    }
    if (skipped != 0)
        common::log::print(
            "", 3, kCategory,
            std::string("EnumerateDeviceInterfaces: list full, %d interfaces left out"),
            static_cast<int>(skipped));
    return res::kOk;
}

// Builds the event name from a fixed text plus the GUID in braces, if one is given and can be
// converted. Processes that build the same name share one event.
void PresenceEvent::Create(const GUID* guid) {
    std::wstring name = L"RdrPassUSBEvent_Passport";
    if (guid != nullptr) {
        LPOLESTR text = nullptr;
        if (StringFromCLSID(*guid, &text) == S_OK && text != nullptr) {
            name += text;
            // StringFromCLSID allocates the text with the COM task allocator, so it must be freed
            // with the matching call.
            CoTaskMemFree(text);
        }
    }
    // Lets go of an earlier event first, so that calling Create twice does not leak its handle.
    Close();
    // The event resets itself after releasing one waiter and starts unsignalled. If the name
    // exists already, this opens that event and leaves its state alone.
    handle_ = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    valid_ = handle_ != nullptr;
}

void PresenceEvent::Close() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
        valid_ = false;
    }
}
