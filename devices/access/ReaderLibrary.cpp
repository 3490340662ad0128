// The library entry: family choice from the device path, opening, and the device list.
#include "access/ReaderLibrary.h"

#include <logging/Log.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "access/HWDevice.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/ModelTables.h"
#include "ci/CCamReaderDevice.h"
#include "ci/IFirmware.h"
#include "ci/IVideoChip.h"
#include "ri/CReaderDevice.h"

namespace tarviklumbrix {

// Turns a device interface path into an opened reader and fills device list records from such
// readers. OpenReaderDevice parses the ids in the path, picks a family, asks that family's factory
// for a reader and opens its USB transport. The list entries then initialise the reader, let
// readIdentity fill one record and close it again. The record array sits in one process-wide
// Library object and is replaced by the next listing. KD_LB_GetDevicesListAll takes no lock
// itself; GetDevicesListLocked wraps it in the library mutex that ReadDeviceListRecord also holds.
std::atomic<ReaderFactory> cameraReaderFactory{&ci::MakeCamReaderDevice};
std::atomic<ReaderFactory> olderReaderFactory{&ri::CreateReaderDevice};

}  // namespace tarviklumbrix

namespace {

constexpr const char* kCategory = "TarvikLumbrix";
constexpr const char* kCameraInterfaceText = "d27c4f81-96be-4a05-83f2-5e1b0c7a94d6";
constexpr std::uint16_t kBridgeVendorId = 0x04B4;
constexpr int kLightsControllerId = 0x422;
constexpr std::uint8_t kLightsVersionCommand = 0x11;

template <typename... Args>
void logLine(const char* format, const Args&... args) {
    common::log::print("", 3, kCategory, std::string(format), args...);
}

// The library lock serialises the locked list entry; the array pointer belongs to the list.
struct Library {
    std::mutex mutex;
    // The caller's DeviceList only borrows this array, so the pointer it received dies with the
    // next listing.
    std::unique_ptr<DeviceListRecord[]> records;
};

Library& library() {
    // Built on the first call, so code that runs during static initialisation can already use it.
    static Library l;
    return l;
}

std::atomic<TarvikLumbrixCallback>& processCallback() {
    static std::atomic<TarvikLumbrixCallback> callback{nullptr};
    return callback;
}

// The context exists from load on, as the host expects of the library.
[[maybe_unused]] const bool kContextAtLoad = (tarviklumbrix::libraryContext(), true);

// Four hexadecimal digits, or nothing.
bool parseHex4(const std::string& text, std::size_t at, std::uint16_t* value) {
    // Checked before any character is touched: with 20 characters, at = 16 still fits and at = 17
    // does not.
    if (at + 4 > text.size())
        return false;
    std::uint16_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return false;
        // Letters are counted from 'A', so the text must be in upper case already. "04B4" runs
        // through 0, 4, 75 and ends at 1204, which is 0x04B4. The output is written only once all
        // four digits have passed.
        v = static_cast<std::uint16_t>(v * 16 + (std::isdigit(c) ? c - '0' : c - 'A' + 10));
    }
    *value = v;
    return true;
}

enum class Family { None, Camera, Older };

Family familyOf(const char* path, std::uint16_t vendorId, std::uint16_t productId) {
    // Must come before the range test below, since 0xC006 lies inside 0xC000 to 0xC100 and would
    // otherwise always be Older. The search is case-sensitive, which is why the caller hands in
    // the path as it came and not its upper-case copy.
    if (productId == 0xC006)
        return std::strstr(path, kCameraInterfaceText) != nullptr ? Family::Camera : Family::Older;
    if (productId >= 0xC000 && productId <= 0xC100)
        return Family::Older;
    if (productId >= 0xE000 && productId <= 0xE3FF)
        return Family::Camera;
    // These two product ids count only together with the bridge vendor id; the ranges above accept
    // any vendor.
    if ((productId == 0x8613 || productId == 0x00F1) && vendorId == kBridgeVendorId)
        return Family::Camera;
    return Family::None;
}

// A NUL-terminated copy of at most 255 characters, whatever the source slot holds.
void copyField(char (&field)[256], const char* source, std::size_t sourceSize) {
    // strnlen stops at the slot's end, so a source without a terminator is not overrun. A text of
    // 300 characters in a larger slot is cut to 255, with the terminator in field[255].
    const std::size_t length = strnlen(source, std::min(sourceSize, sizeof field - 1));
    std::memcpy(field, source, length);
    field[length] = '\0';
}

// Reads the identity of one opened, initialised reader into record. False when a read that
// the record cannot do without failed.
bool readIdentity(IReaderDevice& reader, DeviceListRecord& record) {
    // Fields are written as the reads succeed, so a false return leaves the record half filled and
    // both callers clear it. A reader without firmware access, or one whose version read fails, is
    // still listed; the failed read stores version 0.
    if (IFirmware* firmware = reader.GetFirmware()) {
        int version = 0;
        if (firmware->GetVersion(&version) != 0) {
            logLine("KD_LB_GetDevicesListAll: ERROR - Could not get Firmware version");
            version = 0;
        } else {
            logLine("KD_LB_GetDevicesListAll: Firmware version = %04x", version);
        }
        record.firmwareVersion = static_cast<std::uint32_t>(version);
    }

    // One 32-byte block holds two 16-byte structures: the GUID first, the SYSTEMTIME behind it.
    // They are copied out rather than cast, so the byte buffer's alignment does not matter.
    std::uint8_t identity[32] = {};
    if (reader.ReadDeviceParam(1, identity) != 0)
        return false;
    GUID guid;
    SYSTEMTIME time;
    std::memcpy(&guid, identity, sizeof guid);
    std::memcpy(&time, identity + 16, sizeof time);
    std::uint32_t data4Head = 0;
    std::memcpy(&data4Head, guid.Data4, 4);
    logLine("KD_LB_GetDevicesListAll: Device FULL GUID = 0x%X-%X-%X-%X", guid.Data1,
            static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3), data4Head);
    logLine("KD_LB_GetDevicesListAll: Device time = %02d.%02d.%04d", time.wDay, time.wMonth,
            time.wYear);
    record.deviceGuid = guid;
    record.manufactureTime = time;

    // Both ids stay 0 when the reader offers no video chip, and the serial is then computed with
    // chip id 0.
    int chipId = 0;
    int secondId = 0;
    if (IVideoChip* chip = reader.GetVideoChip())
        chip->GetVersion(&chipId, &secondId);
    logLine("KD_LB_GetDevicesListAll: Camera ID = %04X", chipId);
    record.serialNumber = MakeDeviceSerial(&guid, &time, chipId);
    logLine("KD_LB_GetDevicesListAll: Device S/N = 0x%X (%d)", record.serialNumber,
            static_cast<std::int32_t>(record.serialNumber));

    // The older readers keep no label serial and no magnetic data: their records leave those
    // fields empty, where a camera reader that cannot answer ends the list.
    int isCamera = 1;
    // Needs a successful answer that says "not a camera". When IsCamReader itself fails, the
    // reader is held to the stricter camera rules below.
    const bool older = reader.IsCamReader(&isCamera) == 0 && isCamera == 0;

    char label[64] = {};
    if (reader.ReadDeviceParam(18, label) != 0) {
        if (!older)
            return false;
        // A failed read may have left some bytes behind, so the label is emptied before it is
        // logged and stored.
        std::memset(label, 0, sizeof label);
    }
    // The device need not send a terminator; forcing one keeps the %s below inside the buffer and
    // limits the label to 63 characters.
    label[sizeof label - 1] = '\0';
    logLine("KD_LB_GetDevicesListAll: Device label serial number = %s", label);
    std::memcpy(record.labelSerial, label, sizeof label);

    std::int32_t deviceType = 0;
    // These three reads are required of both families; the first failure skips the rest and ends
    // the record.
    if (reader.ReadDeviceParam(13, record.data2) != 0 ||
        reader.ReadDeviceParam(8, record.userData) != 0 ||
        reader.ReadDeviceParam(4, &deviceType) != 0)
        return false;

    // Stays 0 when the reader has no USB transport. The product id steers the model lookup here
    // and the choice of the lights branch below.
    std::uint16_t productId = 0;
    if (IUsbDevice* usb = reader.GetUsbDevice())
        usb->GetInfo(2, &productId);
    record.modelIndex = static_cast<std::uint32_t>(ModelFromProductId(deviceType, productId));

    if (reader.ReadDeviceParam(14, &record.data1) != 0)
        return false;
    if (reader.ReadDeviceParam(25, &record.magneticData) != 0) {
        if (!older)
            return false;
        std::memset(&record.magneticData, 0, sizeof record.magneticData);
    }

    std::int32_t modelLightCode = 0;
    if (IsTypeCodedProduct(productId)) {
        std::int32_t lights = 0;
        if (reader.ReadDeviceParam(10, &lights) != 0)
            return false;
        // Packs the lights word: the low six bits stay in place, bits 8 and 9 move up to 11 and
        // 12. For example 0x305 becomes 0x005 | 0x1800 = 0x1805.
        record.lightsCode = (static_cast<std::uint32_t>(lights) & 0x3F) |
                            ((static_cast<std::uint32_t>(lights) & 0x300) << 3);
        ModelLightCode(static_cast<std::int32_t>(record.modelIndex),
                       static_cast<std::int32_t>(record.lightsCode), &modelLightCode);
        record.modelLightCode = static_cast<std::uint32_t>(modelLightCode);

        std::uint32_t abilities = 0;
        if (reader.ReadDeviceParam(5, &abilities) != 0)
            return false;
        const auto bit = [abilities](int n) { return (abilities >> n) & 1u; };
        // The source bits are not taken in order: 20, 21, 23 and 22 land in bits 0, 1, 2 and 3.
        // With bits 20 and 23 set (0x900000) the result is 5.
        record.abilityBits = bit(20) | (bit(21) << 1) | (bit(23) << 2) | (bit(22) << 3);
        record.abilityBits2 = bit(26) | (bit(30) << 1);
        std::uint16_t displayType = 0;
        // The display type is asked for only when ability bit 25 is set; otherwise it stays 0 and
        // flag 4 below cannot be set.
        if (bit(25) != 0) {
            if (reader.ReadDeviceParam(20, &displayType) != 0)
                return false;
            record.displayType = displayType;
        }
        // Bit 0 is set for all type-coded products, bit 1 adds focus capability and bit 2 a
        // non-zero display type, so a reader with everything gets 7.
        record.flags = 1;
        if (IsFocusCapableProduct(productId))
            record.flags |= 2;
        if (bit(25) != 0 && displayType != 0)
            record.flags |= 4;

        // This read is optional: a failure leaves the status field as it was and the record still
        // counts as whole.
        std::uint8_t status[16] = {};
        if (reader.ReadDeviceParam(3, status) == 0)
            std::memcpy(record.highLevelSettingsStatus, status, sizeof status);

        if (II2C* i2c = reader.GetI2C()) {
            std::uint8_t reply[2] = {0, 0};
            // The reply comes low byte first: 0x34, 0x12 gives 0x1234. A failed command leaves
            // lightsVersion untouched.
            if (i2c->ExecuteCommand(kLightsControllerId, &kLightsVersionCommand, 1, reply, 2) == 0)
                record.lightsVersion = static_cast<std::uint16_t>(reply[0] + 256 * reply[1]);
        }
    } else if (UsesRfsLights(productId)) {
        // This group has a lights parameter of its own, stored as read without the bit packing
        // used above.
        std::uint32_t lights = 0;
        if (reader.ReadDeviceParam(24, &lights) != 0)
            return false;
        record.lightsCode = lights;
        ModelLightCode(static_cast<std::int32_t>(record.modelIndex),
                       static_cast<std::int32_t>(record.lightsCode), &modelLightCode);
        record.modelLightCode = static_cast<std::uint32_t>(modelLightCode);
    }
    return true;
}

}  // namespace

namespace tarviklumbrix {

const std::shared_ptr<LumbrixDevice>& libraryContext() {
    static const std::shared_ptr<LumbrixDevice> context = std::make_shared<LumbrixDevice>();
    return context;
}

void CallbackForwarder::operator()(void* deviceHandle, TarvikLumbrixCBType kind, unsigned value,
                                   void* data) const {
    // Loaded once into a local, so the null test and the call see the same pointer even if
    // setProcessCallback swaps it in between.
    if (const TarvikLumbrixCallback callback = processCallback().load())
        callback(deviceHandle, kind, value, data);
}

void setProcessCallback(TarvikLumbrixCallback callback) {
    processCallback().store(callback);
}

}  // namespace tarviklumbrix

std::shared_ptr<IReaderDevice> OpenReaderDevice(const char* devicePath, int openFlag) {
    logLine("OpenReaderDevice: START");
    if (devicePath == nullptr)
        return nullptr;
    logLine("OpenReaderDevice: parameters OK");
    // Only the parsing uses the upper-case copy; the family choice and Open get the caller's
    // original path.
    std::string upper(devicePath);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    logLine("OpenReaderDevice: path %s", upper.c_str());

    // Both ids must be whole: a path cut short, or ids that are not four hexadecimal digits,
    // name no reader.
    const std::size_t key = upper.find("VID_");
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // The product digits sit 13 characters after the key: in "VID_04B4&PID_8613" the vendor starts
    // at offset 4 and the product at 13. The npos test comes first, so the additions work on a
    // real position.
    if (key == std::string::npos || !parseHex4(upper, key + 4, &vendorId) ||
        !parseHex4(upper, key + 13, &productId))
        return nullptr;

    tarviklumbrix::ReaderFactory factory = nullptr;
    switch (familyOf(devicePath, vendorId, productId)) {
        case Family::Camera:
            factory = tarviklumbrix::cameraReaderFactory.load();
            break;
        case Family::Older:
            factory = tarviklumbrix::olderReaderFactory.load();
            break;
        case Family::None:
            return nullptr;
    }
    std::shared_ptr<IReaderDevice> reader = factory != nullptr ? factory() : nullptr;
    if (reader == nullptr)
        return nullptr;
    IUsbDevice* usb = reader->GetUsbDevice();
    logLine("OpenReaderDevice: try to open device");
    // On failure the shared pointer drops the new reader. On success the reader is open but not
    // initialised; Initialize is left to the caller.
    if (usb == nullptr || usb->Open(devicePath, openFlag) != 0)
        return nullptr;
    logLine("OpenReaderDevice: Device is opened");
    logLine("OpenReaderDevice: END");
    return reader;
}

void ReleaseReaderDevice(std::shared_ptr<IReaderDevice> device, bool unInitialize) {
    if (device == nullptr)
        return;
    // UnInitialize runs while the transport is still open, and Close follows. With false, only the
    // transport is closed.
    if (unInitialize)
        device->UnInitialize();
    if (IUsbDevice* usb = device->GetUsbDevice())
        usb->Close();
    device.reset();
}

int KD_LB_GetDevicesListAll(DeviceList* list) {
    logLine("KD_LB_GetDevicesListAll: START");
    Library& l = library();
    // Runs before the argument check, so even a call with a null list ends the life of the
    // previous records.
    l.records.reset();
    if (list == nullptr)
        return kDeviceListNoList;
    logLine("KD_LB_GetDevicesListAll: parameters OK");

    auto interfaces = std::make_unique<DeviceInterfaceList>();
    std::memset(interfaces.get(), 0, sizeof *interfaces);
    std::uint8_t found = 0;
    EnumerateDeviceInterfaces(interfaces.get(), 0, &found, true);
    const int count = std::min<int>(found, tarviklumbrix::kMaxListedInterfaces);
    logLine("KD_LB_GetDevicesListAll: Number of connecting devices - %d", count);
    if (count == 0)
        return kDeviceListNoReader;

    l.records = std::make_unique<DeviceListRecord[]>(static_cast<std::size_t>(count));
    std::memset(l.records.get(), 0, sizeof(DeviceListRecord) * static_cast<std::size_t>(count));
    // count covers all interfaces found, not just the readers that answer. Of three interfaces
    // with a second that will not open, the list reports 3 and records[1] stays zeroed.
    list->records = l.records.get();
    list->count = count;
    logLine("KD_LB_GetDevicesListAll: Get devices properties");

    for (int i = 0; i < count; ++i) {
        std::shared_ptr<IReaderDevice> reader = OpenReaderDevice(interfaces->paths[i], 0);
        if (reader == nullptr)
            continue;
        IUsbDevice* usb = reader->GetUsbDevice();
        logLine("KD_LB_GetDevicesListAll: Reader opened, number = %d", i);
        // A reader that cannot be initialised is skipped and its slot stays cleared; the listing
        // goes on with the next interface.
        if (reader->Initialize(0, 0, false, true, false) != 0) {
            reader->UnInitialize();
            usb->Close();
            continue;
        }
        DeviceListRecord& record = l.records[static_cast<std::size_t>(i)];
        // A non-zero size marks a slot as filled, as skipped slots keep 0.
        record.size = sizeof(DeviceListRecord);
        copyField(record.description, interfaces->descriptions[i],
                  sizeof interfaces->descriptions[i]);
        copyField(record.devicePath, interfaces->paths[i], sizeof interfaces->paths[i]);
        // A reader that initialises but fails a required read ends the listing: later interfaces
        // are not tried, while records finished earlier stay in the list.
        if (!readIdentity(*reader, record)) {
            // A record of full size is always whole: the one that could not be finished goes
            // back to cleared, so no caller takes its half-read serial for a reader's.
            std::memset(&record, 0, sizeof record);
            ReleaseReaderDevice(std::move(reader), false);
            return kDeviceListReadFailed;
        }
        reader->UnInitialize();
        usb->Close();
    }
    logLine("KD_LB_GetDevicesListAll: END");
    return kDeviceListOk;
}

int GetDevicesListLocked(DeviceList* list) {
    // Held for the whole listing, device traffic included. The mutex is not recursive, so
    // KD_LB_GetDevicesListAll must not lock it too.
    std::lock_guard lock(library().mutex);
    return KD_LB_GetDevicesListAll(list);
}

int ReadDeviceListRecord(const char* devicePath, DeviceListRecord* record) {
    if (devicePath == nullptr || record == nullptr)
        return kDeviceListNoList;
    std::lock_guard lock(library().mutex);
    std::shared_ptr<IReaderDevice> reader = OpenReaderDevice(devicePath, 0);
    if (reader == nullptr)
        return kDeviceListNoReader;
    // A path that does not open and a reader that does not initialise give the caller the same
    // result.
    if (reader->Initialize(0, 0, false, true, false) != 0) {
        ReleaseReaderDevice(std::move(reader), true);
        return kDeviceListNoReader;
    }
    // Apart from the size, only what readIdentity sets is written: description and devicePath keep
    // the caller's contents unless a failed read clears the whole record.
    record->size = sizeof(DeviceListRecord);
    const bool whole = readIdentity(*reader, *record);
    if (!whole)
        std::memset(record, 0, sizeof *record);
    ReleaseReaderDevice(std::move(reader), true);
    return whole ? kDeviceListOk : kDeviceListReadFailed;
}

// Takes the library lock and drops it at once, so a call waits for a listing or record read that
// holds it, then returns a fixed code.
int GetDevicesListUnavailable() {
    { std::lock_guard lock(library().mutex); }
    return kDeviceListNoList;
}
