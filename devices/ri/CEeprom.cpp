// Bridge EEPROM access of the older readers.
#include "ri/CEeprom.h"

#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <vector>

#include "access/IUsbDevice.h"
#include "ri/BridgeRam.h"
#include "ri/DriverInterface.h"
#include "ri/LoaderImages.h"
#include "ri/Results.h"

namespace ri {
namespace {

constexpr std::uint8_t kRequestEeprom = 0xA2;
// The loader takes 32 bytes a write (one EEPROM page half) and answers 64 a read.
constexpr int kWriteChunk = 32;
constexpr int kReadChunk = 64;
// First byte of an image that gets special order: it is written last, after the rest of the image
// has gone through.
constexpr std::uint8_t kBootProgram = 0xC2;
// Stands in byte 0 while such an image is being written.
constexpr std::uint8_t kBootNone = 0xFF;
// Lets the EEPROM finish its last write cycle before the read-back.
constexpr DWORD kSettleMs = 100;

constexpr int kDriverFailed = -4;
constexpr int kEepromOpenFailed = -4;
constexpr int kMismatch = -9;
constexpr int kLoaderFailed = -10;

// The record carries only direction, request and address; the number of bytes is the buffer size
// given to the driver call. The address field has 16 bits, so the address must lie below 0x10000.
std::array<std::uint8_t, ControlTransferRecord::kSize> controlRecord(bool in, int address) {
    ControlTransferRecord record;  // a vendor request to the device
    record.direction = in ? 1 : 0;
    record.request = kRequestEeprom;
    record.value = static_cast<std::uint16_t>(address);  // the EEPROM address
    return record.encode();
}

}  // namespace

// An unbound object answers like a closed device, so the single INVALID_HANDLE_VALUE test in the
// other methods covers both cases.
void* CEeprom::handle() const {
    return usb_ == nullptr ? INVALID_HANDLE_VALUE : usb_->GetDeviceHandle();
}

int CEeprom::ResetCpu(bool hold) {
    return SetBridgeCpu(handle(), hold);
}

// Halts the bridge, puts the loader into its RAM and restarts it. Read and Write do this on each
// call, so whatever program ran in the bridge before is no longer running afterwards.
int CEeprom::DownloadLoader() {
    return DownloadBuiltInImage(handle(), builtin::kEepromLoader, builtin::kEepromLoaderCount);
}

// One request in either direction; data is the source for a write and the target for a read.
// Nothing is split here, so callers keep length within kWriteChunk or kReadChunk.
int CEeprom::transfer(bool in, int address, std::uint8_t* data, int length, int* returned) const {
    auto record = controlRecord(in, address);
    DWORD bytes = 0;
    if (!BridgeIoControl(handle(), IOCTL_READER_CONTROL_TRANSFER, record.data(), record.size(),
                         data, static_cast<DWORD>(length), &bytes))
        return kDriverFailed;
    if (returned != nullptr)
        *returned = static_cast<int>(bytes);
    return 0;
}

int CEeprom::writeChunks(int address, const std::uint8_t* data, int length) const {
    // For 70 bytes at 0x100 this sends 32 to 0x100, 32 to 0x120 and 6 to 0x140.
    for (int offset = 0; offset < length; offset += kWriteChunk) {
        std::array<std::uint8_t, kWriteChunk> chunk{};
        const int size = std::min(kWriteChunk, length - offset);
        std::copy_n(data + offset, size, chunk.begin());
        if (const int result = transfer(false, address + offset, chunk.data(), size, nullptr))
            return result;
    }
    return 0;
}

int CEeprom::Write(int address, const std::uint8_t* data, int length) {
    if (handle() == INVALID_HANDLE_VALUE)
        return kBadArgument;
    if (DownloadLoader() != 0)
        return kLoaderFailed;
    // A copy, because byte 0 may be replaced and the caller's data must stay as they are.
    std::vector<std::uint8_t> image(data, data + length);
    // Only an image written at address 0 can hold the boot byte; the same value elsewhere is
    // ordinary data.
    const bool bootLast = address == 0 && length > 0 && image[0] == kBootProgram;
    if (bootLast)
        image[0] = kBootNone;
    // A failure past the first chunk leaves 0xFF in byte 0, so an incomplete image does not carry
    // the boot program mark.
    if (const int result = writeChunks(address, image.data(), length))
        return result;
    if (bootLast) {
        std::uint8_t boot = kBootProgram;
        return transfer(false, 0, &boot, 1, nullptr);
    }
    return 0;
}

// On entry *length is the number of bytes wanted, on success the number the driver delivered. A
// failure leaves *length unchanged, though part of the buffer may already be filled.
int CEeprom::Read(int address, std::uint8_t* buffer, int* length) {
    if (handle() == INVALID_HANDLE_VALUE)
        return kBadArgument;
    if (DownloadLoader() != 0)
        return kLoaderFailed;
    const int wanted = *length;
    int total = 0;
    for (int offset = 0; offset < wanted; offset += kReadChunk) {
        int returned = 0;
        const int size = std::min(kReadChunk, wanted - offset);
        if (const int result = transfer(true, address + offset, buffer + offset, size, &returned))
            return result;
        // A short answer does not end the loop; it shows only as a total below the wanted length,
        // which WriteEepromFile treats as a mismatch.
        total += returned;
    }
    *length = total;
    return 0;
}

int CEeprom::WriteEepromFile(const char* path) {
    if (handle() == INVALID_HANDLE_VALUE)
        return kBadArgument;
    std::vector<std::uint8_t> image;
    if (const int result = ReadBridgeFile(path, kEepromOpenFailed, image))
        return result;
    if (image.size() > 0x10000)
        return kBadArgument;  // would wrap onto the boot header
    const int size = static_cast<int>(image.size());
    const bool bootLast = image[0] == kBootProgram;
    if (bootLast)
        image[0] = kBootNone;
    // Write sees 0xFF in byte 0, so its own boot-last step does not run and the mark is not set
    // before the comparison below.
    if (const int result = Write(0, image.data(), size))
        return result;
    Sleep(kSettleMs);
    std::vector<std::uint8_t> back(image.size());
    int length = size;
    if (const int result = Read(0, back.data(), &length))
        return result;
    // The image still has 0xFF in byte 0, just as the EEPROM has at this point, so the two can be
    // compared whole.
    if (length != size || back != image)
        return kMismatch;
    // Reached only after a matching read-back; a mismatch leaves the EEPROM without the boot
    // program mark.
    if (bootLast) {
        std::uint8_t boot = kBootProgram;
        return transfer(false, 0, &boot, 1, nullptr);
    }
    return 0;
}

}  // namespace ri
