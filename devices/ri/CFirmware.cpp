// The older readers' bridge firmware object.
#include "ri/CFirmware.h"

#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <vector>

#include "access/IUsbDevice.h"
#include "access/MakerIds.h"
#include "ci/IReaderDevice.h"
#include "ri/BridgeRam.h"
#include "ri/CUsbDevice.h"
#include "ri/CVideoChip.h"
#include "ri/IntelHex.h"
#include "ri/LoaderImages.h"
#include "ri/Results.h"
#include "ri/SectionWait.h"

namespace ri {
namespace {

constexpr int kUnsupported = -1;
constexpr int kHexFileUnopened = -8;
constexpr int kDownloadFailed = -10;

constexpr std::uint8_t kCommandVersion = 0xEE;
constexpr std::uint32_t kVersionReplyBytes = 6;

constexpr std::uint8_t kProductStringIndex = 1;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
constexpr DWORD kFirmwareDescriptorBytes = 64;

// EEPROM addresses are 16-bit: nothing may run past the end of that space.
constexpr long long kEepromSpace = 0x10000;

constexpr std::uint8_t kBootIdentityOnly = 0xC0;
constexpr std::uint8_t kBootConfiguration = 0x01;

// Product ids of the boot header entries.
constexpr std::uint16_t kHeaderProductIds[18] = {0xC000, 0xC002, 0xC006, 0xC006, 0xE014, 0xE001,
                                                 0xE003, 0xE007, 0xE009, 0xE00A, 0xE00C, 0xE019,
                                                 0xE020, 0xE005, 0xE024, 0xE028, 0xE026, 0xE01C};

constexpr int kChip1801 = 0x1801;

// Ties a device type to an index into kHeaderProductIds. Entries must stay below the 18 elements
// there, because ChooseBootHeader indexes without a check.
struct KindEntry {
    int kind;
    int entry;
};
// Device types that name their own entry when the caller asks for it.
constexpr KindEntry kKindEntries[] = {{18, 11}, {19, 12}, {24, 13}, {26, 14}, {28, 16}, {37, 7},
                                      {38, 8},  {39, 9},  {40, 5},  {41, 10}, {42, 6}};

// Returns an index into kHeaderProductIds, with 0 for whatever has no entry of its own. The flag
// has two roles: it allows the table lookup, and for kind 0 it chooses between two entries.
int chooseEntry(int chipId, int kind, bool flag) {
    // Rows in order; the first that matches wins.
    if (kind == 0) {
        // Entries 2 and 3 both hold 0xC006, so the flag changes the index here but not the product
        // id.
        if (chipId == kChipMt9t001)
            return flag ? 3 : 2;
        return chipId == kChip1801 ? 4 : 0;
    }
    // This type depends on the chip alone and must be tested before the flag, which would
    // otherwise send it to entry 0.
    if (kind == 27)
        return chipId == kChipMt9t001 ? 17 : 0;
    if (kind == 31 || !flag)
        return 0;
    // Kind 24 gives entry 13, which is product id 0xE005.
    for (const KindEntry& row : kKindEntries) {
        if (row.kind == kind)
            return row.entry;
    }
    return 0;
}

// The sum is made in long long, so a large int address cannot overflow. Eight bytes at 0xFFF8 end
// exactly at 0x10000 and pass; nine do not.
bool fitsEeprom(int address, long long length) {
    return address >= 0 && length >= 0 && address + length <= kEepromSpace;
}

}  // namespace

// Entry 0 gets release 0x0001 and the others 0x0202. Device type 24 with useDeviceType set gives
// entry 13, product 0xE005 and release 0x0202; without the flag it gives entry 0 and product
// 0xC000.
BootHeaderChoice ChooseBootHeader(int chipId, int deviceType, bool useDeviceType) {
    const int entry = chooseEntry(chipId, deviceType, useDeviceType);
    return {entry, kHeaderProductIds[entry],
            static_cast<std::uint16_t>(entry == 0 ? 0x0001 : 0x0202)};
}

// Stores nothing until the checks have passed, so a failed call keeps an earlier binding intact. A
// non-null lock_ is what the other methods take as proof that usb_ is set too.
int CFirmware::Initialize(IReaderDevice* reader) {
    if (reader == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr)
        return kBadArgument;
    // The section belongs to the transport, and CI2C and CLight take theirs from the same call, so
    // components on one transport do not mix their exchanges.
    auto* lock = CriticalSectionOf(usb->GetCriticalSection());
    if (lock == nullptr)
        return kNoLock;
    usb_ = usb;
    lock_ = lock;
    eeprom_.Bind(usb);
    return 0;
}

int CFirmware::DownloadFirmwareFile(const char* path) {
    return DownloadHexFile(path);
}

// Runs file, halt, parse, write and restart under one hold of the section. ResetCpu enters it
// again, so the section has to be re-entrant.
int CFirmware::DownloadHexFile(const char* path) {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::DownloadHexFile"))
        return kFailed;
    std::vector<std::uint8_t> text;
    // Read before the halt, so a missing or empty file leaves the bridge running as it was.
    if (const int result = ReadBridgeFile(path, kHexFileUnopened, text))
        return result;
    (void)ResetCpu(true);
    std::vector<HexBlock> blocks;
    if (const int result =
            ParseIntelHex(reinterpret_cast<const char*>(text.data()), text.size(), blocks))
        return result;  // nothing written, the CPU stays halted
    // A failed write also returns with the CPU halted, so a partly replaced program does not
    // start.
    if (const int result = WriteHexBlocks(usb_->GetDeviceHandle(), blocks))
        return result;
    return ResetCpu(false);
}

// Holds the section for the whole download, since the bridge is halted in between and cannot
// answer commands. The halt and the restart happen inside DownloadBuiltInImage.
int CFirmware::DownloadBuiltInFirmware() {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::DownloadBuiltInFirmware"))
        return kFailed;
    return DownloadBuiltInImage(usb_->GetDeviceHandle(), builtin::kReaderFirmware,
                                builtin::kReaderFirmwareCount);
}

int CFirmware::DownloadEepromLoader() {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::DownloadEepromLoader"))
        return kFailed;
    // Enters the section a second time on the same thread. Any failure of the inner call, a busy
    // section included, comes back as kDownloadFailed.
    return DownloadBuiltInFirmware() == 0 ? 0 : kDownloadFailed;
}

// The range is checked here because CEeprom narrows the address to 16 bits and builds a vector
// from length without a test of its own. A length of zero is allowed.
int CFirmware::WriteImage(int address, const std::uint8_t* data, int length) {
    if (lock_ == nullptr || data == nullptr || !fitsEeprom(address, length))
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::WriteImage"))
        return kFailed;
    return eeprom_.Write(address, data, length);
}

int CFirmware::ReadEeprom(int address, std::uint8_t* data, int* length) {
    // The order matters: *length is read only after the null test on length has passed.
    if (lock_ == nullptr || data == nullptr || length == nullptr || !fitsEeprom(address, *length))
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::ReadEeprom"))
        return kFailed;
    return eeprom_.Read(address, data, length);
}

// The path and the file size are checked further down, in ReadBridgeFile and
// CEeprom::WriteEepromFile, so a null path returns the code for a file that did not open.
int CFirmware::WriteEepromFile(const char* path) {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::WriteEepromFile"))
        return kFailed;
    return eeprom_.WriteEepromFile(path);
}

// Answers kUnsupported without touching the device.
int CFirmware::InitEEPROM(std::uint16_t, int) {
    return kUnsupported;
}

// Builds the eight header bytes and writes them to the start of the EEPROM. The second parameter
// is not used.
int CFirmware::WriteBootHeader(int chipId, int, int deviceType, bool useDeviceType,
                               std::uint16_t* productId) {
    if (productId == nullptr)
        return kBadArgument;
    const BootHeaderChoice choice = ChooseBootHeader(chipId, deviceType, useDeviceType);
    const std::uint16_t vendor = devices::access::kMakerVendorId;
    // The three 16-bit fields go low byte first: product 0xE005 is stored as 0x05, 0xE0. The order
    // of the bytes is fixed by the header layout, so new fields cannot simply be inserted.
    const std::uint8_t header[8] = {kBootIdentityOnly,
                                    static_cast<std::uint8_t>(vendor & 0xFF),
                                    static_cast<std::uint8_t>(vendor >> 8),
                                    static_cast<std::uint8_t>(choice.productId & 0xFF),
                                    static_cast<std::uint8_t>(choice.productId >> 8),
                                    static_cast<std::uint8_t>(choice.release & 0xFF),
                                    static_cast<std::uint8_t>(choice.release >> 8),
                                    kBootConfiguration};
    *productId = choice.productId;
    // The header starts with 0xC0, not 0xC2, so CEeprom::Write sends it in one piece without its
    // boot-last step. The product id has been handed out already, even if this write fails.
    return WriteImage(0, header, sizeof(header));
}

int CFirmware::ResetCpu(bool hold) {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::ResetCpu"))
        return kFailed;
    return SetBridgeCpu(usb_->GetDeviceHandle(), hold);
}

// Fills version_ and memorySize_ from one exchange. The reply holds the echoed command, a status
// byte, then version and memory size, each low byte first.
int CFirmware::QueryVersion() {
    if (lock_ == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::QueryVersion"))
        return kFailed;
    // Cleared first, so a failed exchange leaves zeros and the getters ask again next time.
    version_ = 0;
    memorySize_ = 0;
    const std::uint8_t command[1] = {kCommandVersion};
    std::uint8_t reply[kVersionReplyBytes] = {};
    if (const int result = usb_->Command(command, sizeof(command), reply, sizeof(reply)))
        return result;
    if (reply[0] != kCommandVersion)
        return kWrongEcho;
    // Reply bytes 0x05 and 0x25 give 0x25 * 256 + 0x05 = 0x2505.
    version_ = reply[3] * 256 + reply[2];
    memorySize_ = reply[5] * 256 + reply[4];
    // The device's own status is the result; the two values above are kept even when it is not
    // zero.
    return reply[1];
}

// Asks the device only while the cached version is zero. The output is written after a failed
// query as well, so callers must look at the result first.
int CFirmware::GetVersion(int* version) {
    if (lock_ == nullptr || version == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::GetVersion"))
        return kFailed;
    const int result = version_ == 0 ? QueryVersion() : 0;
    *version = version_;
    return result;
}

int CFirmware::GetMemorySize(int* size) {
    if (lock_ == nullptr || size == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::GetMemorySize"))
        return kFailed;
    // Zero means not known yet. One query fills both caches, so after a successful GetVersion this
    // normally needs no exchange.
    const int result = memorySize_ == 0 ? QueryVersion() : 0;
    *size = memorySize_;
    return result;
}

// On entry *size is the room in bytes, on return the bytes used, terminators included. A null
// buffer is accepted when *size is not positive; nothing is written then and *size becomes 0.
int CFirmware::GetStringDescriptor(wchar_t* buffer, int* size) {
    if (lock_ == nullptr || size == nullptr || (buffer == nullptr && *size > 0))
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CFirmware::GetStringDescriptor"))
        return kFailed;
    // String index, then the language id low byte first: 0x01, 0x09, 0x04.
    const std::uint8_t request[3] = {kProductStringIndex, kLanguageEnglishUs & 0xFF,
                                     kLanguageEnglishUs >> 8};
    std::array<std::uint8_t, kFirmwareDescriptorBytes> reply{};
    DWORD returned = 0;
    const bool got =
        BridgeIoControl(usb_->GetDeviceHandle(), IOCTL_READER_GET_STRING_DESCRIPTOR, request,
                        sizeof(request), reply.data(), kFirmwareDescriptorBytes, &returned);
    // The buffer holds UTF-16 code units, one per element; sizes are in bytes.
    const int room = std::max(0, *size) / 2;
    int units = 0;
    // Drops units that do not fit, so the terminators below need no check of their own and units
    // never exceeds room.
    auto put = [&](wchar_t unit) {
        if (units < room)
            buffer[units++] = unit;
    };
    if (got) {
        // The device's bLength is only trusted within what it really sent.
        const int sent = static_cast<int>(std::min<DWORD>(returned, kFirmwareDescriptorBytes));
        // A descriptor starts with two header bytes, hence the lower bound of 2. The inner max
        // keeps the upper bound from falling below it, which std::clamp requires. With bLength 18
        // but only 10 bytes sent, length is 10.
        const int length = std::clamp<int>(reply[0], 2, std::max(2, sent));
        if (*size > 2) {
            // Keeps two units free for the terminators. With *size 20, room is 10 and at most 8
            // text units are copied; a descriptor of length 18 holds (18 - 2) / 2 = 8, so it just
            // fits.
            const int text = std::min((length - 2) / 2, std::max(0, room - 2));
            for (int i = 0; i < text; ++i)
                put(static_cast<wchar_t>(reply[2 + 2 * i] | reply[3 + 2 * i] << 8));
        }
        put(L'\0');
    }
    // Written in both cases: the second terminator after a text, or the only one when the request
    // failed.
    put(L'\0');
    *size = units * 2;
    // A failed driver request is not reported as an error; the caller gets an empty string
    // instead.
    return 0;
}

int CFirmware::GetBootFlag(bool*) {
    return 0;
}

}  // namespace ri
