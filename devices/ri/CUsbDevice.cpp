// The older reader's transport over its kernel driver.
#include "ri/CUsbDevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "access/HWDevice.h"
#include "access/MakerIds.h"
#include "ri/Logging.h"

namespace ri {

namespace {

// Carries commands to the reader through its kernel driver and answers questions about the
// attached device. Open finds the device, reads its product id and from that decides how the
// handle is opened and whether the USB host is examined, then refuses drivers that are too old.
// Later requests run through Ioctl, which uses the handle the way Open left it. The recursive
// lock_ guards the handles and is also handed out by GetCriticalSection, so a caller can keep
// several requests together.
constexpr const char* kFirstDeviceName = "\\\\.\\TarvikReader#1";
constexpr const char* kSecondDeviceName = "\\\\.\\TarvikReader#2";
constexpr DWORD kDescriptorBytes = 18;
constexpr DWORD kLongReplyBytes = 512;
// A configuration descriptor shorter than this makes CheckUSB30Host succeed without looking at the
// host.
constexpr DWORD kMinHostCheckConfigBytes = 48;
constexpr std::size_t kDescriptionBytes = 256;
constexpr int kMinDriverMajor = 10;

// These products get an overlapped main handle, so several reads can be outstanding on it at once.
// FrameReadHandle then hands out that same handle.
bool reopensOverlapped(int productId) {
    return productId == 0xC006 || productId == 0xC012 || productId == 0xC018;
}

bool checksHost(int productId) {
    return productId == 0xC001 || productId == 0xC002 || productId == 0xC006;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The driver's present interfaces; closes itself.
class InterfaceSet {
public:
    InterfaceSet()
        : set_(SetupDiGetClassDevsA(&kReaderInterfaceGuid, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~InterfaceSet() {
        if (valid())
            SetupDiDestroyDeviceInfoList(set_);
    }
    InterfaceSet(const InterfaceSet&) = delete;
    InterfaceSet& operator=(const InterfaceSet&) = delete;

    bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
    HDEVINFO get() const { return set_; }
    // Fills data for one index. The structure is cleared and its size set again on each call, as
    // SetupAPI demands. False means the end of the list as well as a failure, so callers simply
    // stop there.
    bool member(DWORD index, SP_DEVICE_INTERFACE_DATA* data) const {
        *data = SP_DEVICE_INTERFACE_DATA{};
        data->cbSize = sizeof *data;
        return SetupDiEnumDeviceInterfaces(set_, nullptr, &kReaderInterfaceGuid, index, data) !=
               FALSE;
    }

private:
    HDEVINFO set_;
};

// The member's path as 8-bit text (at most 512 bytes) and its device node; false when the
// detail cannot be read.
bool memberPath(const InterfaceSet& set, SP_DEVICE_INTERFACE_DATA* data, std::string* path,
                DEVINST* node) {
    DWORD required = 0;
    // This call is expected to fail: it is made only to learn the size needed. A size below the
    // fixed structure means that no usable answer came back.
    SetupDiGetDeviceInterfaceDetailW(set.get(), data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return false;
    // The extra zeroed character keeps the path terminated even if the driver's text fills the
    // whole reported size.
    std::vector<BYTE> buffer(required + sizeof(WCHAR));
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    // cbSize is the size of the fixed structure, not of the buffer; SetupAPI rejects the call
    // otherwise.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), data, detail, required, nullptr, &device))
        return false;
    const std::size_t room =
        (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    path->clear();
    for (std::size_t i = 0; i < room && detail->DevicePath[i] != 0 && path->size() < 511; ++i) {
        const WCHAR c = detail->DevicePath[i];
        // Characters outside ASCII become '?', so two paths differing only in such characters
        // compare as equal.
        path->push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    *node = device.DevInst;
    return true;
}

// Paths compare from their fifth character on: the "\\?\" or "\\.\" head is skipped.
bool samePathTail(const std::string& a, const std::string& b) {
    // Paths shorter than four characters match nothing, which also keeps an empty interface name
    // from matching.
    return a.size() >= 4 && b.size() >= 4 && a.compare(4, std::string::npos, b, 4) == 0;
}

}  // namespace

CUsbDevice::CUsbDevice() = default;

CUsbDevice::~CUsbDevice() {
    std::lock_guard lock(lock_);
    closeLocked();
}

// Read access with read sharing lets FrameReadHandle open the same device a second time while the
// main handle is still open.
HANDLE CUsbDevice::openName(const char* name, DWORD attributes) {
    return CreateFileA(name, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, attributes,
                       nullptr);
}

// The caller holds lock_. The main handle is swapped out before it is closed, because
// GetDeviceHandle and the early checks read it without the lock. name_ is kept, and overlapped_
// falls back to false so that the next plain handle is used correctly.
void CUsbDevice::closeLocked() {
    const HANDLE h = handle_.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE && h != nullptr)
        CloseHandle(h);
    if (frameHandle_ != INVALID_HANDLE_VALUE && frameHandle_ != nullptr)
        CloseHandle(frameHandle_);
    frameHandle_ = INVALID_HANDLE_VALUE;
    overlapped_ = false;
}

// Gives a handle whose reads can be waited for with a limit and cancelled. An overlapped main
// handle serves directly; otherwise a second, overlapped handle is opened on first use and kept
// until closeLocked. The object owns the result, so callers must not close it.
HANDLE CUsbDevice::FrameReadHandle() {
    std::lock_guard lock(lock_);
    if (overlapped_ || handle_.load() == INVALID_HANDLE_VALUE)
        return handle_.load();
    if (frameHandle_ == INVALID_HANDLE_VALUE) {
        const HANDLE h = openName(name_.c_str(), FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
        if (h == INVALID_HANDLE_VALUE || h == nullptr)
            return INVALID_HANDLE_VALUE;
        frameHandle_ = h;
    }
    return frameHandle_;
}

// Any earlier connection is closed first. Only a null devicePath tries the second device name; a
// given path is tried once. The steps depend on each other: the product id needs an open handle,
// the id decides on overlapped reopening, and the host check and version query must go through the
// final handle.
int CUsbDevice::Open(const char* devicePath, int) {
    std::lock_guard lock(lock_);
    closeLocked();
    driverVersion_ = DriverVersionRecord{};
    productId_ = 0;
    std::string name = devicePath != nullptr ? devicePath : kFirstDeviceName;
    HANDLE h = openName(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (devicePath == nullptr && (h == INVALID_HANDLE_VALUE || h == nullptr)) {
        name = kSecondDeviceName;
        h = openName(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        logLine("CUsbDevice::invalid handle VALUE = %d", -1);
        return kOpenFailed;
    }
    handle_ = h;
    name_ = name;
    // handle_ is set before this call because GetProductId goes through Ioctl, which reads it. An
    // id of 0 skips both the reopening and the host check.
    productId_ = GetProductId();

    if (reopensOverlapped(productId_)) {
        closeLocked();
        h = openName(name.c_str(), FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) {
            logLine("CUsbDevice::invalid handle VALUE = %d", -1);
            return kOpenFailed;
        }
        // Ioctl chooses its calling style from this flag, so it has to be set before the next
        // request: an overlapped handle must be given an OVERLAPPED structure.
        overlapped_ = true;
        handle_ = h;
    }
    if (checksHost(productId_)) {
        if (const int r = CheckUSB30Host(); r != 0) {
            closeLocked();
            logLine(" CUsbDevice::CheckUSB30Host ERROR = %d", r);
            return kOpenFailed;
        }
    }
    if (const int r = GetDriverVersion(&driverVersion_); r != 0) {
        closeLocked();
        logLine(" CUsbDevice::GetDriverVersion ERROR = %d", r);
        return kOpenFailed;
    }
    if (driverVersion_.major < kMinDriverMajor) {
        closeLocked();
        return kDriverTooOld;
    }
    return kOk;
}

int CUsbDevice::Close() {
    std::lock_guard lock(lock_);
    closeLocked();
    driverVersion_ = DriverVersionRecord{};
    productId_ = 0;
    return kOk;
}

// Runs one driver request to its end under lock_, with no time limit. On a plain handle the call
// itself blocks; on an overlapped one a pending request is waited for, so callers see the same
// behaviour. When a request was issued and failed, the returned count is 0.
bool CUsbDevice::Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) {
    std::lock_guard lock(lock_);
    DWORD got = 0;
    const HANDLE h = handle_.load();
    if (h == INVALID_HANDLE_VALUE) {
        // Set so that a caller logging GetLastError sees the reason and not a leftover code.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    void* input = const_cast<void*>(in);
    bool ok = false;
    if (!overlapped_) {
        ok = DeviceIoControl(h, code, input, inSize, out, outSize, &got, nullptr) != FALSE;
    } else {
        OVERLAPPED status{};
        status.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (status.hEvent == nullptr)
            return false;
        ok = DeviceIoControl(h, code, input, inSize, out, outSize, &got, &status) != FALSE;
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(h, &status, &got, TRUE) != FALSE;
        // CloseHandle may change the last error, so the request's own code is saved around it.
        const DWORD error = GetLastError();
        CloseHandle(status.hEvent);
        SetLastError(error);
    }
    if (returned != nullptr)
        *returned = ok ? got : 0;
    return ok;
}

// Sends a command and demands a reply of exactly replyLength bytes: if 4 are asked for and 2
// arrive, the result is kDriverCallFailed although the driver call succeeded. A null pointer is
// accepted only with length 0.
int CUsbDevice::CtrlSendRecv(const void* command, unsigned commandLength, void* reply,
                             unsigned replyLength) {
    if (handle_.load() == INVALID_HANDLE_VALUE || replyLength > kMaxChannelBytes ||
        commandLength > kMaxChannelBytes)
        return kBadArgument;
    if ((command == nullptr && commandLength != 0) || (reply == nullptr && replyLength != 0))
        return kBadArgument;
    std::lock_guard lock(lock_);
    // A Close on another thread may have come between the check above and the lock.
    if (handle_.load() == INVALID_HANDLE_VALUE)
        return kBadArgument;
    DWORD returned = 0;
    if (!Ioctl(IOCTL_READER_COMMAND, command, commandLength, reply, replyLength, &returned)) {
        logLine(" CUsbDevice::CtrlSendRecv Win Error = 0x%X",
                static_cast<unsigned>(GetLastError()));
        return kDriverCallFailed;
    }
    return returned == replyLength ? kOk : kDriverCallFailed;
}

int CUsbDevice::Command(const std::uint8_t* command, std::int32_t commandLength, void* reply,
                        std::uint32_t replyLength) {
    if (commandLength < 0)
        return kBadArgument;
    return CtrlSendRecv(command, static_cast<unsigned>(commandLength), reply, replyLength);
}

// Returns 0 when the descriptor cannot be read, is too short or carries another vendor's id, so 0
// means "no known product".
std::uint16_t CUsbDevice::GetProductId() {
    std::lock_guard lock(lock_);
    std::uint8_t descriptor[kDescriptorBytes] = {};
    DWORD returned = 0;
    if (!Ioctl(IOCTL_READER_GET_DEVICE_DESCRIPTOR, nullptr, 0, descriptor, sizeof descriptor,
               &returned) ||
        returned < 12)
        return 0;
    // Descriptor fields are little-endian: the vendor id is in bytes 8 and 9, the product id in 10
    // and 11. Bytes 06 C0 at offset 10 give 0xC006, and this is why at least 12 bytes are
    // required.
    const auto vendorId = static_cast<std::uint16_t>(descriptor[8] | (descriptor[9] << 8));
    if (vendorId != devices::access::kMakerVendorId)
        return 0;
    return static_cast<std::uint16_t>(descriptor[10] | (descriptor[11] << 8));
}

int CUsbDevice::GetDriverVersion(DriverVersionRecord* out) {
    if (out == nullptr || handle_.load() == INVALID_HANDLE_VALUE)
        return kBadArgument;
    std::lock_guard lock(lock_);
    std::uint8_t bytes[DriverVersionRecord::kSize] = {};
    DWORD returned = 0;
    if (!Ioctl(IOCTL_READER_DRIVER_VERSION, nullptr, 0, bytes, sizeof bytes, &returned))
        return kDriverCallFailed;
    *out = DriverVersionRecord::decode(bytes);
    return kOk;
}

// Finds this device among the present interfaces by comparing names, then walks up from its node
// to the host controller. If that is not a USB 3 host, the device is switched to another alternate
// setting and its pipes are reset. When no interface matches, usb3Host_ keeps its value and the
// result is still kOk.
int CUsbDevice::CheckUSB30Host() {
    if (handle_.load() == INVALID_HANDLE_VALUE)
        return kBadArgument;
    std::lock_guard lock(lock_);
    std::vector<std::uint8_t> config(kLongReplyBytes);
    DWORD returned = 0;
    if (!Ioctl(IOCTL_READER_GET_CONFIG_DESCRIPTOR, nullptr, 0, config.data(), kLongReplyBytes,
               &returned))
        return kDriverCallFailed;
    if (returned < kMinHostCheckConfigBytes)
        return kOk;

    // One zero byte more than the driver may write, so the name stays terminated even at full
    // length.
    std::vector<char> name(kLongReplyBytes + 1, '\0');
    if (!Ioctl(IOCTL_READER_GET_INTERFACE_NAME, nullptr, 0, name.data(), kLongReplyBytes,
               &returned))
        return kDriverCallFailed;
    const std::string interfaceName(name.data(), strnlen(name.data(), kLongReplyBytes));
    logLine("CUsbDevice::CheckUSB30Host ifname = %s", interfaceName.c_str());
    const std::string wanted = lower(interfaceName);

    const InterfaceSet set;
    if (!set.valid())
        return kUnsupportedOrMissing;
    SP_DEVICE_INTERFACE_DATA data{};
    for (DWORD index = 0; set.member(index, &data); ++index) {
        std::string path;
        DEVINST node = 0;
        if (!memberPath(set, &data, &path, &node) || !samePathTail(lower(path), wanted))
            continue;
        // Starts as true, so a walk that leaves it unchanged counts as a USB 3 host and the device
        // keeps its setting.
        bool usb3 = true;
        WalkToHostController(node, &usb3);
        usb3Host_ = usb3 ? 1 : 0;
        if (usb3Host_ != 0)
            continue;
        const std::uint8_t setting[2] = {0x00, 0x01};
        if (!Ioctl(IOCTL_READER_SET_ALTERNATE_SETTING, setting, sizeof setting, nullptr, 0,
                   &returned))
            return kDriverCallFailed;
        logLine(" CUsbDevice::CheckUSB30Host set alt_set = %d", 1);
        // The pipes are reset after the setting has changed; one failed reset makes the whole
        // check, and with it Open, fail.
        for (std::uint32_t pipe = 0; pipe < 3; ++pipe) {
            std::uint8_t number[4] = {static_cast<std::uint8_t>(pipe), 0, 0, 0};
            // In-direct: the pipe number travels in the input buffer.
            if (!Ioctl(IOCTL_READER_RESET_PIPE, number, sizeof number, nullptr, 0, &returned))
                return kDriverCallFailed;
        }
    }
    return kOk;
}

// Counts the driver's present interfaces and needs no open device. The running count doubles as
// the index of the next member, so it is correct when the enumeration ends.
int CUsbDevice::GetDeviceCount(int* count) {
    if (count == nullptr)
        return kFailed;
    std::lock_guard lock(lock_);
    const InterfaceSet set;
    if (!set.valid())
        return kFailed;
    SP_DEVICE_INTERFACE_DATA data{};
    int n = 0;
    while (set.member(static_cast<DWORD>(n), &data))
        ++n;
    *count = n;
    return kOk;
}

// length is the room on entry and the bytes written, terminator included, on return. With room for
// 4, "Reader" is stored as "Rea" plus a zero and length becomes 4. With no device present both
// stay untouched and the result is kOk; with several, the last text is left in the buffer and the
// result is kUnsupportedOrMissing.
int CUsbDevice::GetDeviceDescription(void* buffer, int* length) {
    if (buffer == nullptr || length == nullptr)
        return kFailed;
    // The incoming length is the room: a description never runs past it.
    if (*length <= 0)
        return kBadArgument;
    // Kept apart from *length, which the loop overwrites for each device it meets.
    const std::size_t room = static_cast<std::size_t>(*length);
    std::lock_guard lock(lock_);
    const InterfaceSet set;
    if (!set.valid())
        return kFailed;
    SP_DEVICE_INTERFACE_DATA data{};
    DWORD index = 0;
    for (; set.member(index, &data); ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        DWORD required = 0;
        // Made for its side effect of filling in device, which the property query below needs; the
        // path itself is not wanted.
        SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &required, &device);
        char description[kDescriptionBytes] = {};
        SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_DEVICEDESC, nullptr,
                                          reinterpret_cast<PBYTE>(description), sizeof description,
                                          nullptr);
        std::size_t size = strnlen(description, sizeof description);
        size = std::min(size + 1, kDescriptionBytes);
        size = std::min(size, room);
        std::memcpy(buffer, description, size);
        static_cast<char*>(buffer)[size - 1] = '\0';
        *length = static_cast<int>(size);
    }
    return index > 1 ? kUnsupportedOrMissing : kOk;
}

// The meaning and size of data depend on id, and the caller must supply enough room. Ids within
// the range but without a case return kOk and leave data as it was, so callers should initialise
// it first.
int CUsbDevice::GetInfo(std::int32_t id, void* data) {
    if (id < 1 || id > 13 || data == nullptr)
        return kBadArgument;
    std::lock_guard lock(lock_);
    switch (id) {
        case 1:
            driverVersion_.encode(static_cast<std::uint8_t*>(data));
            return kOk;
        case 2: {
            // Narrowed before copying because the caller's variable has two bytes, while
            // productId_ is wider.
            const auto pid = static_cast<std::uint16_t>(productId_);
            std::memcpy(data, &pid, sizeof pid);
            return kOk;
        }
        case 4:
            return GetDeviceCount(static_cast<int*>(data));
        case 5:
            *static_cast<std::uint8_t*>(data) = usb3Host_;
            return kOk;
        case 7: {
            auto* request = static_cast<DeviceDescriptionRequest*>(data);
            if (request->length == nullptr)
                return kFailed;
            // The 32-bit unsigned length is capped to fit an int; a larger one would turn negative
            // and be refused as no room.
            int room = static_cast<int>(std::min<std::uint32_t>(*request->length, 0x7FFFFFFF));
            const int r = GetDeviceDescription(request->text, &room);
            *request->length = static_cast<std::uint32_t>(room);
            return r;
        }
        default:
            return kOk;
    }
}

int CUsbDevice::SetInfo(std::int32_t, const void*) {
    return kNotSupported;
}

HANDLE CUsbDevice::GetDeviceHandle() {
    return handle_.load();
}

// The lock is entered and left once, so the call waits for a request in progress on another
// thread. The pointer refers to a member and is valid as long as this object lives.
void* CUsbDevice::GetCriticalSection() {
    { std::lock_guard lock(lock_); }
    return &lock_;
}

int CUsbDevice::AsyncRead(void*, std::uint32_t, bool) {
    return kNotSupported;
}

int CUsbDevice::GetResultsBlocked(std::uint32_t, std::int32_t*) {
    return kNotSupported;
}

}  // namespace ri
