// The DFU update engine: brings the RFID reader's DFU boot loader into DFU mode and downloads
// a firmware file to it (USB Device Firmware Upgrade 1.0/1.1), through the libusb call table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "access/MakerIds.h"

namespace rfupdate {

class RfidDevice;
struct UpdateRun;

// Update mode 2: asks the reader for its DFU boot loader, waits for it and downloads the file;
// success once the reader runs run.fileVersion again. 0, or result::kConnectFailed,
// kBadArgument, kDeviceNotFound, kTransferFailed, kUsbInitFailed, or what run.admit refuses
// with. Every step draws on run.total. Reports name sender. Uses process-wide state: one update
// at a time.
int UpdateViaDfu(RfidDevice& reader, const std::string& path, const void* sender, UpdateRun& run);

namespace dfu {

// The maker's USB vendor id is the first in the list of ids the boot loader may have.
using devices::access::kMakerVendorId;

#pragma pack(push, 1)
// DFU 1.1 section 4.1.3, functional descriptor.
struct DfuFunctionalDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;  // 0x21
    std::uint8_t bmAttributes;     // bit 3: bitWillDetach
    std::uint16_t wDetachTimeOut;
    std::uint16_t wTransferSize;
    std::uint16_t bcdDFUVersion;
};
#pragma pack(pop)
static_assert(sizeof(DfuFunctionalDescriptor) == 9);
static_assert(offsetof(DfuFunctionalDescriptor, wDetachTimeOut) == 3);
static_assert(offsetof(DfuFunctionalDescriptor, wTransferSize) == 5);
static_assert(offsetof(DfuFunctionalDescriptor, bcdDFUVersion) == 7);
static_assert(std::is_trivially_copyable_v<DfuFunctionalDescriptor>);

struct DfuStatus {
    std::uint8_t bStatus;
    int pollTimeoutMs;
    std::uint8_t bState;
    std::uint8_t iString;
};

enum class PrefixType { None = 0, TiStellaris = 1, NxpLpc = 2 };

// A firmware file and what its optional DFU suffix and prefix say.
struct DfuFile {
    std::string name;
    std::vector<std::uint8_t> image;  // the whole file
    std::size_t prefixSize = 0;
    std::size_t suffixSize = 0;
    std::uint32_t prefixAddress = 0;
    PrefixType prefixType = PrefixType::None;
    std::uint32_t suffixCrc = 0;
    std::uint16_t bcdDFU = 0;
    std::uint16_t vendorId = 0xFFFF;
    std::uint16_t productId = 0xFFFF;
    std::uint16_t bcdDevice = 0xFFFF;
};

// Walks length-prefixed descriptors; copies the first functional descriptor (at most 9 bytes,
// never past the end) and returns the copied length, or -1.
int findDfuFunctionalDescriptor(const unsigned char* bytes, int length,
                                DfuFunctionalDescriptor& out);
// Reads file.name (an ordinary path, "-" included) whole and checks suffix and prefix. False
// when the file cannot be read.
bool loadDfuFile(DfuFile& file);
// Null for a value without a name.
const char* dfuStateName(int state);
const char* dfuStatusText(int status);

// Forgets the match criteria the engine keeps between updates. Tests only.
void resetEngineForTesting();

}  // namespace dfu
}  // namespace rfupdate
