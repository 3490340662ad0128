// The device memory on the reader's SPI NOR flash: measuring, record addresses, sector rewrites
// with read-back, the backup journal of sectors 2 and 3 and the RAM mapping.
#include "access/CCamMemorySPI.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <platform/win32.h>

#include "access/IUsbDevice.h"
#include "MemoryResults.h"

namespace hwdevicetvk {

namespace {

using namespace memory;

constexpr int kPageSize = 256;
constexpr int kSectorSize = 0x10000;
constexpr int kPagesPerSector = kSectorSize / kPageSize;
constexpr std::uint8_t kLargeSignature = 0x16;
constexpr int kSmallSectors = 8;
constexpr int kLargeSectors = 64;

constexpr int kBackupSector = 1;
constexpr int kRecordSector = 2;
// Records 7 and 8, the calibration table and the head of record 9 share this sector; a power
// cut between its erase and its programming would lose the host's own records.
constexpr int kSettingsSector = 3;
constexpr int kJournalPage = kBackupSector * kPagesPerSector;
constexpr std::uint8_t kJournalMarked = 0x0F;
constexpr std::uint8_t kJournalConfirmed = 0x00;

constexpr std::uint32_t kRecord9Base = 0x30500;
constexpr std::uint32_t kRecord12Base = 0x30100;
constexpr std::uint32_t kRecord12Last = 0x304FF;
// The boot image must stay in sector 0: sector 1 is the backup of sectors 2 and 3.
constexpr int kRecord13Max = kSectorSize;

constexpr std::uint8_t kCodeInstruction = 0x22;
constexpr std::uint8_t kCodeReadPages = 0x23;
constexpr std::uint8_t kCodeWritePages = 0x24;
constexpr std::uint8_t kInstructionSignature = 0xAB;
constexpr std::uint8_t kInstructionSectorErase = 0xD8;

// Addresses of the records that sit at one place; 0 marks a number without one (13 lives at 0
// and is handled apart).
constexpr std::uint32_t kFixedAddress[31] = {
    0,       0x2FFFC, 0x2FFDC, 0x2FFD8, 0,       0x2FFFE, 0,       0x30000, 0x30001, 0,  // 0-9
    0x2FD28, 0,       0,       0,       0x2FFC0, 0x2FFBC, 0x2FFB4, 0x2FF8C, 0x2FF88,  // 10-18
    0x2FD88, 0x2FD48, 0x2FD26, 0x2FD0E, 0,       0x2FD02, 0x2FCFE, 0x2F8FE, 0x2F8CE,  // 19-27
    0x2F8CD, 0x2F8B9, 0x2F8B8};                                                       // 28-30

int headLength(const std::uint8_t* head) { return (head[2] << 8) | head[3]; }

// The sectors whose rewrite goes through the backup journal.
bool journalled(int sector) {
    return sector == kRecordSector || sector == kSettingsSector;
}

// The backup's first two bytes are the journal. Sector 2 leaves its own first two bytes erased;
// sector 3 keeps records 7 and 8 there, so its backup carries them in bytes 2 and 3, which no
// record of that sector uses (the gap before the calibration table), and a restore gives that
// gap back erased.
void packBackup(int sector, const std::uint8_t* image, std::uint8_t* backup) {
    std::memcpy(backup, image, kSectorSize);
    if (sector == kSettingsSector) {
        backup[2] = image[0];
        backup[3] = image[1];
    }
}

void unpackBackup(int sector, const std::uint8_t* backup, std::uint8_t* image) {
    std::memcpy(image, backup, kSectorSize);
    image[0] = 0xFF;
    image[1] = 0xFF;
    if (sector == kSettingsSector) {
        image[0] = backup[2];
        image[1] = backup[3];
        image[2] = 0xFF;
        image[3] = 0xFF;
    }
}

// Whole pages only, and the last page must fit, not only the first.
bool pagesFit(int firstPage, const void* buffer, int length, int sectorCount) {
    return buffer != nullptr && length > 0 && length % kPageSize == 0 && firstPage >= 0 &&
           firstPage + length / kPageSize <= sectorCount * kPagesPerSector;
}

}  // namespace

int CCamMemorySPI::Initialize(IUsbDevice* usb, II2C* /*i2c*/) {
    if (usb == nullptr) {
        logCi(1, "CCamMemorySPI::Initialize: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    m_usb = usb;
    m_deviceLock = usb->GetMutex();
    if (m_deviceLock == nullptr)
        return kNoLock;
    m_mapping = 0;
    std::lock_guard lock(*m_deviceLock);
    int size = 0;
    int result = GetSize(&size);
    if (result != kOk) {
        logCi(1, "CCamMemorySPI::Initialize: ERROR - get available memory");
        return result;
    }
    result = CheckMemoryIfNeedThenRestore();
    m_ram.assign(static_cast<std::size_t>(capacity()), 0);
    m_loaded.assign(m_sectorCount, 0);
    logCi(3, "CCamMemorySPI::Initialize(): end");
    return result;
}

int CCamMemorySPI::GetAvailableMemoryInternaly() {
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    m_kind = 2;
    m_sectorCount = kSmallSectors;
    m_sectorSize = kSectorSize;
    const std::uint8_t command[2] = {kCodeInstruction, kInstructionSignature};
    std::uint8_t signature = 0;
    const int result = m_usb->Command(command, sizeof command, &signature, 1);
    if (result != kOk) {
        // Left unmeasured: the next call asks again rather than treating a 4 MB part as 512 KB
        // for good.
        logCi(1, "CCamMemorySPI::GetAvailableMemoryInternaly: ERROR - in Get Electronic Signature");
        m_size = 0;
        return result;
    }
    if (signature == kLargeSignature) {
        m_kind = 3;
        m_sectorCount = kLargeSectors;
    }
    m_size = capacity() - static_cast<int>(kRecord9Base) - 1;
    return kOk;
}

int CCamMemorySPI::GetSize(int* size) {
    if (size == nullptr)
        return kBadArgument;
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    if (m_size == 0) {
        const int result = GetAvailableMemoryInternaly();
        if (result != kOk)
            return result;
    }
    *size = m_size;
    return kOk;
}

int CCamMemorySPI::ReadPages(int firstPage, std::uint8_t* buffer, int length) {
    if (!pagesFit(firstPage, buffer, length, m_sectorCount))
        return kBadArgument;
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    const std::uint8_t command[3] = {kCodeReadPages, static_cast<std::uint8_t>(firstPage >> 8),
                                     static_cast<std::uint8_t>(firstPage)};
    return m_usb->Command(command, sizeof command, buffer, static_cast<std::uint32_t>(length));
}

int CCamMemorySPI::WritePages(int firstPage, const std::uint8_t* data, int length) {
    if (!pagesFit(firstPage, data, length, m_sectorCount))
        return kBadArgument;
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    std::vector<std::uint8_t> command(5 + static_cast<std::size_t>(length));
    command[0] = kCodeWritePages;
    command[1] = static_cast<std::uint8_t>(firstPage >> 8);
    command[2] = static_cast<std::uint8_t>(firstPage);
    std::memcpy(command.data() + 5, data, static_cast<std::size_t>(length));
    return m_usb->Command(command.data(), static_cast<std::int32_t>(command.size()),
                          command.data(), 0);
}

int CCamMemorySPI::EraseSector(int sector) {
    if (sector < 0 || sector >= m_sectorCount)
        return kBadArgument;
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    const std::uint8_t command[3] = {kCodeInstruction, kInstructionSectorErase,
                                     static_cast<std::uint8_t>(sector)};
    return m_usb->Command(command, sizeof command, nullptr, 0);
}

int CCamMemorySPI::GetRecordAddress(int record, const std::uint8_t* buffer, int offset,
                                    std::uint32_t* address) {
    if (address == nullptr || record < 1 || record > 30 || offset < 0)
        return kBadArgument;
    switch (record) {
    case 9: {
        const long long at = static_cast<long long>(kRecord9Base) + offset;
        if (at / kPageSize > 0xFFFF)
            return kBadArgument;
        *address = static_cast<std::uint32_t>(at);
        return kOk;
    }
    default:
        return placedAddress(record, buffer, kRecord12Base, kRecord12Last, kFixedAddress, address);
    }
}

int CCamMemorySPI::CheckMemoryIfNeedThenRestore() {
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    logCi(3, "CheckMemoryIfNeedThenRestore:START");
    if (m_kind != 2 && m_kind != 3)
        return kBadArgument;
    std::vector<std::uint8_t> copy(kSectorSize);
    int result = ReadPages(kJournalPage, copy.data(), kPageSize);
    if (result != kOk) {
        logCi(1, "CheckMemoryIfNeedThenRestore::Initialize: ERROR - read pageSettings");
        return result;
    }
    if (copy[0] != kJournalMarked) {
        logCi(3, "CheckMemoryIfNeedThenRestore:: END");
        return kOk;
    }
    // Only sectors 2 and 3 are ever backed up; a journal naming another sector is damaged, and
    // acting on it would erase the boot image, the backup itself or settings it never held.
    if (!journalled(copy[1]) || copy[1] >= m_sectorCount) {
        logCi(1, "CheckMemoryIfNeedThenRestore:: journal names sector %d, left alone", copy[1]);
        return kOk;
    }
    const int sector = copy[1];
    result = ReadPages(kJournalPage, copy.data(), kSectorSize);
    if (result != kOk) {
        logCi(1, "CheckMemoryIfNeedThenRestore::Initialize: ERROR - read sector =");
        return result;
    }
    const char* who = "CheckMemoryIfNeedThenRestore:";
    std::vector<std::uint8_t> image(kSectorSize);
    unpackBackup(sector, copy.data(), image.data());
    result = eraseLogged(sector, who);
    if (result != kOk)
        return result;
    result = WritePages(sector * kPagesPerSector, image.data(), kSectorSize);
    if (result == kOk) {
        copy[0] = kJournalConfirmed;
        result = WritePages(kJournalPage, copy.data(), kPageSize);
    }
    if (result != kOk) {
        logCi(1, "%s: ERROR - Cannot write sector number - %d", who, sector);
        return result;
    }
    logCi(3, "CheckMemoryIfNeedThenRestore:: END");
    return kOk;
}

int CCamMemorySPI::checkRecordArguments(int record, const void* buffer, int length,
                                        int offset) const {
    if (buffer == nullptr || record < 1 || record > 30 || length < 0 || offset < 0)
        return kBadArgument;
    return kOk;
}

int CCamMemorySPI::Read(int record, std::uint8_t* buffer, int length, int offset) {
    if (m_usb == nullptr || m_deviceLock == nullptr) {
        logCi(1, "CCamMemorySPI::Initialize: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    int result = checkRecordArguments(record, buffer, length, offset);
    if (result != kOk)
        return result;
    std::uint32_t address = 0;
    std::lock_guard lock(*m_deviceLock);
    result = GetRecordAddress(record, buffer, offset, &address);
    if (result != kOk)
        return result;
    if (m_mapping != 0) {
        logCi(3, "CCamMemorySPI::Read: Mapped memory enabled, check");
        result = mappedReadLocked(address, buffer, length);
        logCi(3, "CCamMemorySPI::Read: END(%d)", result);
        return result;
    }
    logCi(3, "CCamMemorySPI::Read: START, length = %d", length);
    const int byte = static_cast<int>(address % kPageSize);
    const int pages = (byte + length - 1) / kPageSize + 1;
    std::vector<std::uint8_t> pagesRead(static_cast<std::size_t>(pages) * kPageSize);
    result = ReadPages(static_cast<int>(address / kPageSize), pagesRead.data(),
                       static_cast<int>(pagesRead.size()));
    if (result == kOk && length > 0)
        std::memcpy(buffer, pagesRead.data() + byte, static_cast<std::size_t>(length));
    logCi(3, "CCamMemorySPI::Read: END(%d)", result);
    return result;
}

int CCamMemorySPI::Write(int record, const std::uint8_t* data, int length, int offset) {
    logCi(3, "CCamMemorySPI::Write: START");
    if (m_usb == nullptr || m_deviceLock == nullptr) {
        logCi(1, "CCamMemorySPI::Write: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    int result = checkRecordArguments(record, data, length, offset);
    if (result != kOk)
        return result;
    const std::uint8_t* source = data;
    int stored = length;
    if (record == 12) {
        // The head addresses the entry and bounds the payload that follows it.
        if (length < 4 || length - 4 > headLength(data))
            return kBadArgument;
        source = data + 4;
        stored = length - 4;
    }
    if (record == 13 && length > kRecord13Max)
        return kBadArgument;
    std::lock_guard lock(*m_deviceLock);
    std::uint32_t address = 0;
    result = GetRecordAddress(record, data, offset, &address);
    if (result != kOk)
        return result;
    const int sizeValue = capacity() - static_cast<int>(kRecord9Base) - 1;
    if (record == 9 && static_cast<long long>(offset) + length > sizeValue) {
        logCi(1, "CCamMemorySPI::WriteSPIMemory:: BAD data size (offset + length)");
        return kBadArgument;
    }
    if (static_cast<long long>(address) + stored > capacity())
        return kBadArgument;
    if (m_mapping != 0) {
        logCi(3, "CCamMemorySPI::Write: Mapped memory enabled");
        return mappedWriteLocked(address, source, stored);
    }
    result = directWriteLocked(address, source, stored);
    logCi(3, "CCamMemorySPI::Write: END(%d)", result);
    return result;
}

int CCamMemorySPI::directWriteLocked(std::uint32_t address, const std::uint8_t* source,
                                     int length) {
    if (length == 0)
        return kOk;
    const int first = static_cast<int>(address / kSectorSize);
    const int last = static_cast<int>((address + length - 1) / kSectorSize);
    std::vector<std::uint8_t> image(kSectorSize);
    std::vector<std::uint8_t> backup(kSectorSize);
    int left = length;
    for (int sector = first; sector <= last; ++sector) {
        // An unfinished update is finished before reading. While it cannot be, sector 1 holds
        // the only good copy of a journalled sector, and backing up would erase it.
        if (journalled(sector)) {
            const int restored = CheckMemoryIfNeedThenRestore();
            if (restored != kOk)
                return restored;
        }
        int result = ReadPages(sector * kPagesPerSector, image.data(), kSectorSize);
        if (result != kOk) {
            logCi(1, "CCamMemorySPI::Write: ERROR - Cannot read sector number - %d", sector);
            return result;
        }
        logCi(3, "CCamMemorySPI::Write: read sector number - %d", sector);
        backup = image;
        const int at = sector == first ? static_cast<int>(address % kSectorSize) : 0;
        const int placed = std::min(left, kSectorSize - at);
        std::memcpy(image.data() + at, source, static_cast<std::size_t>(placed));
        source += placed;
        left -= placed;
        result = journalled(sector)
                     ? rewriteProtectedLocked(sector, image.data(), backup.data(),
                                              "CCamMemorySPI::Write")
                     : rewriteSectorLocked(sector, image.data(), true, "CCamMemorySPI::Write");
        if (result != kOk)
            return result;
    }
    return kOk;
}

int CCamMemorySPI::rewriteProtectedLocked(int sector, const std::uint8_t* image,
                                          const std::uint8_t* backup, const char* who) {
    int result = eraseLogged(kBackupSector, who);
    if (result != kOk)
        return result;
    std::vector<std::uint8_t> copy(kSectorSize);
    packBackup(sector, backup, copy.data());
    result = writeJournalledLocked(kBackupSector, copy.data(), kJournalMarked,
                                   static_cast<std::uint8_t>(sector), who);
    if (result != kOk)
        return result;
    Sleep(10);  // lets the marked journal settle in the flash before its sector is erased
    result = rewriteSectorLocked(sector, image, true, who);
    if (result != kOk)
        return result;
    copy[0] = kJournalConfirmed;
    result = WritePages(kJournalPage, copy.data(), kPageSize);
    if (result != kOk)
        logCi(1, "%s: ERROR - Cannot write status byte to 1 sector", who);
    return result;
}

int CCamMemorySPI::eraseLogged(int sector, const char* who) {
    const int result = EraseSector(sector);
    if (result != kOk)
        logCi(1, "%s: ERROR - Cannot erase sector number - %d", who, sector);
    else
        logCi(3, "%s: erase sector number - %d", who, sector);
    return result;
}

// Writes a whole sector image whose journal bytes start erased, so that setting them afterwards
// only clears bits, then stores state and named sector in the journal bytes. The image's first
// two bytes are overwritten.
int CCamMemorySPI::writeJournalledLocked(int sector, std::uint8_t* image, std::uint8_t state,
                                         std::uint8_t named, const char* who) {
    image[0] = 0xFF;
    image[1] = 0xFF;
    int result = WritePages(sector * kPagesPerSector, image, kSectorSize);
    if (result == kOk) {
        image[0] = state;
        image[1] = named;
        result = WritePages(kJournalPage, image, kPageSize);
    }
    if (result != kOk)
        logCi(1, "%s: ERROR - Cannot write sector number - %d", who, sector);
    return result;
}

int CCamMemorySPI::rewriteSectorLocked(int sector, const std::uint8_t* image, bool readBack,
                                       const char* who) {
    int result = eraseLogged(sector, who);
    if (result != kOk)
        return result;
    result = WritePages(sector * kPagesPerSector, image, kSectorSize);
    if (result != kOk) {
        logCi(1, "%s: ERROR - Cannot write sector number - %d", who, sector);
        return result;
    }
    logCi(3, "%s: write sector number - %d", who, sector);
    if (!readBack)
        return kOk;
    std::vector<std::uint8_t> check(kSectorSize);
    result = ReadPages(sector * kPagesPerSector, check.data(), kSectorSize);
    if (result != kOk) {
        logCi(1, "%s: ERROR - Cannot write sector number - %d", who, sector);
        return result;
    }
    const int difference = std::memcmp(check.data(), image, kSectorSize);
    if (difference != 0) {
        logCi(1, "CCamMemorySPI::Write memory alarm, buffers not equal - %d",
              difference < 0 ? -1 : 1);
        return kVerifyFailed;
    }
    return kOk;
}

int CCamMemorySPI::EraseTotalMemory(int confirm) {
    if (m_usb == nullptr || m_deviceLock == nullptr) {
        logCi(1, "CCamMemorySPI::EraseTotalMemory: ERROR - USBDevice interface is nullptr");
        return kNotBound;
    }
    if ((confirm & 0xFF) == 0)
        return kBadArgument;
    std::lock_guard lock(*m_deviceLock);
    int result = kOk;
    for (int sector = 0; sector < m_sectorCount; ++sector) {
        logCi(3, "CCamMemorySPI::EraseTotalMemory: Sector to erase = %d", sector);
        const int erased = EraseSector(sector);
        if (result == kOk)
            result = erased;  // the pass goes on; the first failure is reported
    }
    logCi(3, "CCamMemorySPI::EraseTotalMemory: END(%d)", result);
    return result;
}

int CCamMemorySPI::ReadAll(std::uint8_t* buffer, int* length) {
    if (length == nullptr)
        return kBadArgument;
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    if (buffer == nullptr) {
        *length = capacity();
        return kOk;
    }
    if (*length != capacity())
        return kBadArgument;
    return ReadPages(0, buffer, *length);
}

int CCamMemorySPI::WriteAll(const std::uint8_t* image, int* length) {
    if (image == nullptr || length == nullptr)
        return kBadArgument;
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    if (*length != capacity())
        return kBadArgument;
    const int result = EraseTotalMemory(1);
    if (result != kOk)
        return result;
    return WritePages(0, image, *length);
}

int CCamMemorySPI::StartRamMapping() {
    logCi(3, "CCamMemorySPI::StartRamMapping");
    m_mapping = 1;
    return kOk;
}

// Loads every sector of the range not yet in RAM; the first failure wins and its sector stays
// unloaded, so a later access tries again. Sector 2 is loaded only once an unfinished update of
// it has been restored (sector 3 likewise): as it stands it may be erased or half written, and its
// write-back would replace the backup, the only good copy.
int CCamMemorySPI::loadSectorsLocked(std::uint32_t address, int length) {
    const long long end = static_cast<long long>(address) + std::max(length, 1);
    if (end > capacity() || end > static_cast<long long>(m_ram.size()) ||
        m_loaded.size() < static_cast<std::size_t>(m_sectorCount))
        return kBadArgument;
    const int first = static_cast<int>(address / kSectorSize);
    const int last = static_cast<int>((end - 1) / kSectorSize);
    int result = kOk;
    for (int sector = first; sector <= last; ++sector) {
        if (m_loaded[sector] != 0)
            continue;
        std::uint8_t* at = m_ram.data() + static_cast<std::size_t>(sector) * kSectorSize;
        int loaded = journalled(sector) ? CheckMemoryIfNeedThenRestore() : kOk;
        if (loaded == kOk)
            loaded = ReadPages(sector * kPagesPerSector, at, kSectorSize);
        if (loaded == kOk)
            m_loaded[sector] = 1;
        else if (result == kOk)
            result = loaded;
    }
    return result;
}

int CCamMemorySPI::mappedReadLocked(std::uint32_t address, std::uint8_t* buffer, int length) {
    const int result = loadSectorsLocked(address, length);
    if (result == kOk && length > 0)
        std::memcpy(buffer, m_ram.data() + address, static_cast<std::size_t>(length));
    return result;
}

// Copies nothing unless every sector of the range is in RAM: bytes put into an unloaded sector
// would be dropped at the write-back.
int CCamMemorySPI::mappedWriteLocked(std::uint32_t address, const std::uint8_t* source,
                                     int length) {
    const int result = loadSectorsLocked(address, length);
    if (result == kOk && length > 0)
        std::memcpy(m_ram.data() + address, source, static_cast<std::size_t>(length));
    return result;
}

int CCamMemorySPI::FinishRamMapping() {
    if (m_usb == nullptr || m_deviceLock == nullptr)
        return kNotBound;
    std::lock_guard lock(*m_deviceLock);
    logCi(3, "CCamMemorySPI::FinishRamMapping: Write all to the mem");
    m_mapping = 0;
    int result = kOk;
    const char* who = "CCamMemorySPI::FinishRamMapping";
    for (std::size_t sector = 0; sector < m_loaded.size(); ++sector) {
        if (m_loaded[sector] == 0)
            continue;
        const int number = static_cast<int>(sector);
        const std::uint8_t* image = m_ram.data() + sector * kSectorSize;
        // Sectors 2 and 3 hold the identity and the host's records: they go through the backup
        // journal so that a power cut during the write-back leaves a copy to restore.
        const int written = journalled(number) ? rewriteProtectedLocked(number, image, image, who)
                                               : rewriteSectorLocked(number, image, false, who);
        m_loaded[sector] = 0;
        logCi(3, "CCamMemorySPI::FinishRamMapping: Write sector %d to the mem", number);
        if (result == kOk)
            result = written;
    }
    logCi(3, "CCamMemorySPI::FinishRamMapping: End nRes = %d", result);
    return result;
}

}  // namespace hwdevicetvk
