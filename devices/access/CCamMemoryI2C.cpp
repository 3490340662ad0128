// The device memory on the reader's I2C EEPROM: record addresses, the split record-9 area and
// the whole-image transfers.
#include "access/CCamMemoryI2C.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <platform/win32.h>

#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "MemoryResults.h"

namespace hwdevicetvk {

namespace {

using namespace memory;

constexpr int kLowerBlock = 0x0351;
constexpr int kUpperBlock = 0x0355;
// Each block uses 0x0000-0xFEFF; its last 256 bytes are never touched.
constexpr int kBlockUsed = 0xFF00;
constexpr int kRecord9Base = 0x2000;
constexpr int kRecord9Lower = 0xDF00;  // record-9 positions held by the lower block
constexpr int kSmallSize = 0xDF00;
constexpr int kLargeSize = 0x1DE00;
constexpr std::uint8_t kAbsentBlockStatus = 0x23;
constexpr int kRecord12Base = 0x1C00;
constexpr int kRecord12End = 0x1FD0;
constexpr std::uint16_t kMovedRecord5Type = 11;
constexpr std::uint8_t kErasedByte = 0xFF;
// The bridge writes at most 64 bytes per request. A write that crosses an EEPROM page (128
// bytes on these parts) wraps to the start of that page, so pieces end on 64-byte boundaries.
constexpr int kWritePiece = 64;
// While the chip runs a write cycle (at most 5 ms) it acknowledges nothing; a refused
// transfer changed nothing and is sent again after a pause.
constexpr int kBusyRetries = 10;
constexpr DWORD kBusyPauseMs = 1;

// Addresses of the records that sit at one place; 0 marks a number without one.
constexpr std::uint16_t kFixedAddress[31] = {
    0,      0x1FF2, 0x1FD0, 0x1BEC, 0,      0,      0,      0x1FF4, 0x1BF0, 0,       // 0-9
    0x1BC0, 0,      0,      0x0000, 0x1BD0, 0x1BAC, 0x1BA4, 0x1B7C, 0,      0,       // 10-19
    0x1B3C, 0x1B3A, 0x1B22, 0,      0x1B18, 0x1B14, 0,      0,      0,      0,  0};  // 20-30

bool notKept(int record) {
    return record == 18 || record == 19 || (record >= 26 && record <= 30);
}

// A transfer from address must end by the block's usable end: the bus address wraps at 16 bits,
// so a longer one would run through the last 256 bytes into the boot record at 0.
bool fitsLowerBlock(std::uint16_t address, int length) {
    return static_cast<long long>(address) + length <= kBlockUsed;
}

}  // namespace

int CCamMemoryI2C::Initialize(IUsbDevice* usb, II2C* i2c) {
    if (usb == nullptr) {
        logCi(1, "CCamMemoryI2C::Initialize: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    if (i2c == nullptr) {
        logCi(1, "CCamMemoryI2C::Initialize: ERROR - I2C interface is nullptr");
        return kNotBound;
    }
    m_usb = usb;
    m_i2c = i2c;
    m_deviceLock = usb->GetMutex();
    if (m_deviceLock == nullptr)
        return kNoLock;
    int size = 0;
    int result = kOk;
    {
        std::lock_guard lock(*m_deviceLock);
        result = GetSize(&size);
    }
    logCi(3, "CCamMemoryI2C::Initialize(): end");
    return result;
}

int CCamMemoryI2C::GetSize(int* size) {
    if (size == nullptr)
        return kBadArgument;
    if (m_i2c == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    int result = kOk;
    if (m_size == 0) {
        // The upper block answers as its own device; the bridge reports its absence with a
        // status byte in place of the data.
        std::uint8_t probe[2] = {};
        result = m_i2c->ReadReg(kUpperBlock, 0, probe, sizeof probe);
        if ((result & 0xFF) == kAbsentBlockStatus) {
            m_large = 0;
            m_size = kSmallSize;
            result = kOk;
        } else if (result == kOk) {
            m_large = 1;
            m_size = kLargeSize;
        } else {
            m_large = 0;
        }
    }
    *size = m_size;
    return result;
}

int CCamMemoryI2C::imageLength() const { return m_large != 0 ? 2 * kBlockUsed : kBlockUsed; }

int CCamMemoryI2C::GetRecordAddress(int record, const std::uint8_t* buffer, int offset,
                                    std::uint16_t* address) {
    if (address == nullptr || record < 1 || record > 30)
        return kBadArgument;
    if (notKept(record))
        return kNotKept;
    switch (record) {
    case 5:
        if (m_deviceType == 0) {
            std::uint16_t type = 0;
            GetDeviceType(&type);  // a failure leaves 0 and the usual place
        }
        *address = m_deviceType == kMovedRecord5Type ? 0x1FF6 : 0x1FF0;
        return kOk;
    case 9:
        *address = static_cast<std::uint16_t>(kRecord9Base + offset);
        return kOk;
    default:
        return placedAddress(record, buffer, kRecord12Base, kRecord12End, kFixedAddress, address);
    }
}

int CCamMemoryI2C::GetDeviceType(std::uint16_t* deviceType) {
    if (deviceType == nullptr)
        return kBadArgument;
    if (m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    logCi(3, "CCamMemoryI2C::GetDeviceType: START");
    *deviceType = 0;
    std::uint8_t bytes[2] = {};
    const int result = Read(1, bytes, sizeof bytes, 0);
    if (result != kOk) {
        logCi(3, "CCamMemoryI2C::GetDeviceType: END(%d)", result);
        return result;
    }
    *deviceType = static_cast<std::uint16_t>(bytes[0] * 256 + bytes[1]);
    logCi(3, "CCamMemoryI2C::GetDeviceType: DeviceType = %08X", *deviceType);
    return kOk;
}

// The checks both directions share, before any traffic. A negative offset or length would
// reach below the record-9 area (small records, boot record) or wrap the transfer length.
int CCamMemoryI2C::checkArguments(const char* operation, int record, const void* buffer,
                                  int length, int offset) const {
    if (m_usb == nullptr) {
        logCi(1, "CCamMemoryI2C::Initialize: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    if (m_i2c == nullptr || m_deviceLock == nullptr) {
        logCi(1, "CCamMemoryI2C::Initialize: ERROR - I2C interface is nullptr");
        return kNotBound;
    }
    (void)operation;
    if (buffer == nullptr || record < 1 || record > 30 || length < 0 || offset < 0)
        return kBadArgument;
    return kOk;
}

int CCamMemoryI2C::Read(int record, std::uint8_t* buffer, int length, int offset) {
    logCi(3, "CCamMemoryI2C::Read: START");
    int result = checkArguments("Read", record, buffer, length, offset);
    if (result != kOk)
        return result;
    std::lock_guard lock(*m_deviceLock);
    std::uint16_t address = 0;
    result = GetRecordAddress(record, buffer, offset, &address);
    if (result != kOk)
        return result;
    if (record != 9 && !fitsLowerBlock(address, length))
        return kBadArgument;
    if (record == 9)
        result = record9Locked(false, buffer, length, offset);
    else
        result = readLocked(kLowerBlock, address, buffer, length);
    if (result != kOk)
        return result;
    if (record == 1 && length >= 2)
        m_deviceType = static_cast<std::uint16_t>(buffer[0] * 256 + buffer[1]);
    logCi(3, "CCamMemoryI2C::Read: END(%d)", result);
    return result;
}

int CCamMemoryI2C::Write(int record, const std::uint8_t* data, int length, int offset) {
    int result = checkArguments("Write", record, data, length, offset);
    if (result != kOk)
        return result;
    const std::uint8_t* source = data;
    int stored = length;
    if (record == 12) {
        // The head addresses the entry and bounds the payload that follows it.
        if (length < 4 || length - 4 > ((data[2] << 8) | data[3]))
            return kBadArgument;
        source = data + 4;
        stored = length - 4;
    }
    std::lock_guard lock(*m_deviceLock);
    logCi(3, "CCamMemoryI2C::Write: START");
    std::uint16_t address = 0;
    result = GetRecordAddress(record, data, offset, &address);
    if (result != kOk)
        return result;
    if (record != 9 && !fitsLowerBlock(address, stored))
        return kBadArgument;
    if (record == 9)
        result = record9Locked(true, const_cast<std::uint8_t*>(source), stored, offset);
    else if (record == 12)
        result = calibrationWriteLocked(address, source, stored);
    else
        result = writeLocked(kLowerBlock, address, source, stored);
    if (result != kOk)
        return result;
    logCi(3, "CCamMemoryI2C::Write: END(%d)", result);
    return result;
}

// One logical area over both blocks: positions below 0xDF00 in the lower block from 0x2000,
// the rest (large part only) in the upper block from 0.
int CCamMemoryI2C::record9Locked(bool write, std::uint8_t* buffer, int length, int offset) {
    const long long end = static_cast<long long>(offset) + length;
    if (end > (m_large != 0 ? kLargeSize : kSmallSize)) {
        if (write && m_large == 0)
            logCi(1, "CCamMemoryI2C::512ERROR! Incorrect length - (%d)", length);
        else
            logCi(1, "CCamMemoryI2C::ERROR! Incorrect length - (%d)", length);
        return kBadArgument;
    }
    const auto transfer = [this, write](int device, int address, std::uint8_t* bytes, int count) {
        return write ? writeLocked(device, address, bytes, count)
                     : readLocked(device, address, bytes, count);
    };
    const auto upper = [&](int address, std::uint8_t* bytes, int count) {
        const int result = transfer(kUpperBlock, address, bytes, count);
        if (result != kOk) {
            if (write)
                logCi(1, "CCamMemoryI2C::ReadI2CMemory: ERROR! Read I2C - nRes=(%d)", result);
            else
                logCi(1, "TarvikDevice::ReadI2CMemory: ERROR! Read I2C - nRes=(%d)", result);
        }
        return result;
    };
    if (end <= kRecord9Lower)
        return transfer(kLowerBlock, kRecord9Base + offset, buffer, length);
    if (offset >= kRecord9Lower)
        return upper(offset - kRecord9Lower, buffer, length);
    const int lowerPart = kRecord9Lower - offset;
    const int result = transfer(kLowerBlock, kRecord9Base + offset, buffer, lowerPart);
    if (result != kOk)
        return result;
    return upper(0, buffer + lowerPart, length - lowerPart);
}

int CCamMemoryI2C::EraseTotalMemory(int confirm) {
    if (m_usb == nullptr || m_i2c == nullptr || m_deviceLock == nullptr) {
        logCi(1, "CCamMemoryI2C::EraseTotalMemory: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    if ((confirm & 0xFF) == 0)
        return kBadArgument;
    std::lock_guard lock(*m_deviceLock);
    const std::vector<std::uint8_t> erased(kBlockUsed, 0xFF);
    logCi(3, "CCamMemoryI2C::EraseTotalMemory: Erase first BIG BLOCK");
    int result = writeLocked(kLowerBlock, 0, erased.data(), kBlockUsed);
    if (result != kOk)
        return result;
    if (m_large != 0) {
        logCi(3, "CCamMemoryI2C::EraseTotalMemory: Memory is 1024, so erase second big block");
        result = writeLocked(kUpperBlock, 0, erased.data(), kBlockUsed);
    }
    logCi(3, "CCamMemoryI2C::EraseTotalMemory: END(%d)", result);
    return result;
}

int CCamMemoryI2C::ReadAll(std::uint8_t* buffer, int* length) {
    if (length == nullptr)
        return kBadArgument;
    if (buffer == nullptr) {
        *length = imageLength();
        return kOk;
    }
    if (*length != imageLength())
        return kBadArgument;
    if (m_i2c == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    int result = readLocked(kLowerBlock, 0, buffer, kBlockUsed);
    if (result == kOk && m_large != 0)
        result = readLocked(kUpperBlock, 0, buffer + kBlockUsed, kBlockUsed);
    return result;
}

int CCamMemoryI2C::WriteAll(const std::uint8_t* image, int* length) {
    if (image == nullptr || length == nullptr || *length != imageLength())
        return kBadArgument;
    if (m_i2c == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    int result = writeLocked(kLowerBlock, 0, image, kBlockUsed);
    if (result == kOk && m_large != 0)
        result = writeLocked(kUpperBlock, 0, image + kBlockUsed, kBlockUsed);
    return result;
}

int CCamMemoryI2C::readLocked(int device, int address, std::uint8_t* buffer, int length) {
    // A refused read comes back as the bridge's one-byte status in place of the data: a read of
    // one byte cannot tell it from the chip's answer, so it reads two (the neighbour within the
    // used part of the block) and keeps the one asked for.
    if (length == 1) {
        const int from = address + 2 <= kBlockUsed ? address : address - 1;
        std::uint8_t pair[2] = {};
        const int result = readLocked(device, from, pair, sizeof pair);
        if (result == kOk)
            buffer[0] = pair[address - from];
        return result;
    }
    // A busy chip answers every transfer with that status; the read is sent again after a pause.
    int result = m_i2c->ReadReg(device, address, buffer, length);
    for (int retry = 0; result == kAbsentBlockStatus && retry < kBusyRetries; ++retry) {
        Sleep(kBusyPauseMs);
        result = m_i2c->ReadReg(device, address, buffer, length);
    }
    return result;
}

// The calibration entries are written in place, piece by piece: a refusal part way would leave
// entries of two tables. The first entry is marked erased first (the table then reads as ending
// before it), the pieces after the first follow, and the first piece goes last, so a failed
// write leaves the old entries or an empty table, never a mix.
int CCamMemoryI2C::calibrationWriteLocked(int address, const std::uint8_t* data, int length) {
    const int firstPiece = std::min(length, kWritePiece - address % kWritePiece);
    if (firstPiece >= length)
        return writeLocked(kLowerBlock, address, data, length);
    int result = writeLocked(kLowerBlock, address, &kErasedByte, 1);
    if (result == kOk)
        result = writeLocked(kLowerBlock, address + firstPiece, data + firstPiece,
                             length - firstPiece);
    if (result == kOk)
        result = writeLocked(kLowerBlock, address, data, firstPiece);
    return result;
}

int CCamMemoryI2C::writeLocked(int device, int address, const std::uint8_t* data, int length) {
    if (length == 0)
        return m_i2c->WriteReg(device, address, data, 0);  // refused as the bus refuses it
    int done = 0;
    while (done < length) {
        const int at = address + done;
        const int piece = std::min(length - done, kWritePiece - at % kWritePiece);
        int result = m_i2c->WriteReg(device, at, data + done, piece);
        for (int retry = 0; result != kOk && retry < kBusyRetries; ++retry) {
            Sleep(kBusyPauseMs);
            result = m_i2c->WriteReg(device, at, data + done, piece);
        }
        if (result != kOk)
            return result;
        done += piece;
    }
    return kOk;
}

}  // namespace hwdevicetvk
