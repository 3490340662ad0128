// Bridge CPU control and RAM download of the older readers.
#include "ri/BridgeRam.h"

#include <algorithm>
#include <array>

#include "ri/DriverInterface.h"

namespace ri {
namespace {

// The vendor request that writes the CPU control register: bit 0 holds the 8051 in reset.
constexpr std::uint8_t kRequestFirmwareLoad = 0xA0;
constexpr std::uint16_t kCpuControlRegister = 0xE600;

// One-byte vendor write towards the device: value carries the register address and data carries
// the new content, 1 to halt the CPU and 0 to let it run.
std::array<std::uint8_t, VendorRequestRecord::kSize> cpuControlRecord(bool hold) {
    VendorRequestRecord record;
    record.request = kRequestFirmwareLoad;
    record.value = kCpuControlRegister;
    record.length = 1;
    record.direction = 0;
    record.data = hold ? 1 : 0;
    return record.encode();
}

// Closes a handle when its scope ends.
struct HandleCloser {
    // Owned by this object. Both null and INVALID_HANDLE_VALUE count as no handle, because
    // CreateEventA reports failure with the first and CreateFileA with the second.
    HANDLE handle;
    ~HandleCloser() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

}  // namespace

// Runs one driver request to its end, so callers see a plain blocking call even when the driver
// finishes it later. Each call has its own event and OVERLAPPED, so calls on several threads do
// not wake each other.
bool BridgeIoControl(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out,
                     DWORD outSize, DWORD* returned) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr)
        return false;
    // Closes the event on each return below, after the wait has ended; the driver may signal it
    // until then.
    const HandleCloser guard{overlapped.hEvent};
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &bytes,
                                &overlapped);
    // A pending request is not a failure. The wait has no time limit and must finish before
    // returning, since the driver still uses the OVERLAPPED on this stack frame and the caller's
    // buffers.
    if (!done && GetLastError() == ERROR_IO_PENDING)
        done = GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    // Filled in after a failed request too, so the count means something only together with the
    // return value.
    if (returned != nullptr)
        *returned = bytes;
    return done != FALSE;
}

int SetBridgeCpu(HANDLE handle, bool hold) {
    if (handle == INVALID_HANDLE_VALUE)
        return kRamBadHandle;
    auto record = cpuControlRecord(hold);
    DWORD returned = 0;
    if (!BridgeIoControl(handle, IOCTL_READER_VENDOR_REQUEST, record.data(), record.size(), nullptr,
                         0, &returned))
        return kRamDriverFailed;
    return 0;
}

// Splits the data into requests of at most kRamPieceBytes. A length of zero sends nothing and
// succeeds; a failure leaves the earlier pieces in RAM. The CPU is not touched, so the caller
// halts it first.
int WriteBridgeRam(HANDLE handle, std::uint16_t address, const std::uint8_t* data,
                   std::size_t length) {
    for (std::size_t offset = 0; offset < length; offset += kRamPieceBytes) {
        const std::size_t piece = std::min(kRamPieceBytes, length - offset);
        const auto at = static_cast<std::uint16_t>(address + offset);
        // The address travels low byte first: 0x1234 becomes 0x34, 0x12.
        std::uint8_t where[2] = {static_cast<std::uint8_t>(at & 0xFF),
                                 static_cast<std::uint8_t>(at >> 8)};
        // The data travel in the output buffer: the driver sends it to the device.
        std::array<std::uint8_t, kRamPieceBytes> bytes{};
        std::copy_n(data + offset, piece, bytes.begin());
        DWORD returned = 0;
        if (!BridgeIoControl(handle, IOCTL_READER_RAM_DOWNLOAD, where, sizeof(where), bytes.data(),
                             static_cast<DWORD>(piece), &returned))
            return kRamDriverFailed;
    }
    return 0;
}

// Halts the CPU, writes the records and starts it again. An error in between returns without the
// restart, so a half-written program is not started from here.
int DownloadBuiltInImage(HANDLE handle, const LoaderHexRecord* records, std::size_t count) {
    if (handle == INVALID_HANDLE_VALUE)
        return kRamBadHandle;
    (void)SetBridgeCpu(handle, true);  // a failed halt shows up as refused RAM writes
    // A record with a nonzero end field finishes the image; count bounds the walk if there is
    // none.
    for (std::size_t i = 0; i < count && records[i].end == 0; ++i) {
        const LoaderHexRecord& record = records[i];
        const std::size_t length = std::min<std::size_t>(record.length, sizeof(record.data));
        // The sum is made in std::size_t, so an address near 0xFFFF cannot wrap below the limit. A
        // record that ends exactly at kBuiltInRamEnd is still accepted.
        if (record.address + length > kBuiltInRamEnd)
            return kRamBadImage;
        if (const int result = WriteBridgeRam(handle, record.address, record.data, length))
            return result;
    }
    return SetBridgeCpu(handle, false) == 0 ? 0 : kRamDriverFailed;
}

// Writes the blocks in the order given and stops at the first failure. Halting and restarting the
// CPU is left to the caller, as CFirmware::DownloadHexFile does.
int WriteHexBlocks(HANDLE handle, const std::vector<HexBlock>& blocks) {
    for (const HexBlock& block : blocks) {
        if (const int result =
                WriteBridgeRam(handle, block.address, block.data.data(), block.data.size()))
            return result;
    }
    return 0;
}

}  // namespace ri

namespace ri {

// The caller supplies the code for a missing path or a file that will not open, so each keeps its
// own number: CFirmware passes -8, CEeprom -4. Success guarantees at least one byte, which
// CEeprom::WriteEepromFile relies on when it looks at image[0].
int ReadBridgeFile(const char* path, int openFailure, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (path == nullptr)
        return openFailure;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr)
        return openFailure;
    const HandleCloser closer{file};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0)
        return kFileEmpty;
    // Bridge images are a few kilobytes; anything the 16-bit address space cannot hold is
    // not one of them.
    constexpr long long kLargestFile = 16 * 1024 * 1024;
    // Checked before the resize, so the allocation stays bounded and the size fits the DWORD that
    // ReadFile takes.
    if (size.QuadPart > kLargestFile)
        return kFileShort;
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
        read < bytes.size())
        return kFileShort;
    return 0;
}

}  // namespace ri
