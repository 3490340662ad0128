// The reader's device memory on the SPI NOR flash behind the USB 3 bridge, with the backup
// journal and the RAM mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "access/IMemory.h"

namespace hwdevicetvk {

// Records at fixed flash addresses; every direct write rewrites whole 64 KB sectors with
// read-back. Sector 1 holds a backup of sector 2 (the identity and settings records) or of
// sector 3 (records 7 and 8, the calibration table, the head of record 9) with a two-byte
// journal {state, sector}: 0xFF no copy, 0x0F copy complete and update unconfirmed,
// 0x00 update confirmed. While mapping is on, record reads and writes work on a RAM copy filled
// sector by sector, written back by FinishRamMapping. Borrows the transport and the reader's
// device lock; owns the RAM copy. Every operation but StartRamMapping holds the device lock.
// Thread-safe after Initialize.
class CCamMemorySPI : public IMemory {
public:
    CCamMemorySPI() = default;
    CCamMemorySPI(const CCamMemorySPI&) = delete;
    CCamMemorySPI& operator=(const CCamMemorySPI&) = delete;

    int Initialize(IUsbDevice* usb, II2C* i2c) override;
    int GetSize(int* size) override;
    int Write(int record, const std::uint8_t* data, int length, int offset) override;
    int Read(int record, std::uint8_t* buffer, int length, int offset) override;
    int EraseTotalMemory(int confirm) override;
    int StartRamMapping() override;
    int FinishRamMapping() override;
    int ReadAll(std::uint8_t* buffer, int* length) override;
    int WriteAll(const std::uint8_t* image, int* length) override;

    int GetAvailableMemoryInternaly();
    int ReadPages(int firstPage, std::uint8_t* buffer, int length);
    int WritePages(int firstPage, const std::uint8_t* data, int length);
    int EraseSector(int sector);
    // The record's byte address (page x 256 + byte).
    int GetRecordAddress(int record, const std::uint8_t* buffer, int offset,
                         std::uint32_t* address);
    int CheckMemoryIfNeedThenRestore();

private:
    int capacity() const { return m_sectorCount * m_sectorSize; }
    int checkRecordArguments(int record, const void* buffer, int length, int offset) const;
    // Backs image up into sector 1 and marks it, rewrites the sector, reads it back and
    // confirms the journal; who names the caller in the log lines.
    int rewriteProtectedLocked(int sector, const std::uint8_t* image, const std::uint8_t* backup,
                               const char* who);
    int rewriteSectorLocked(int sector, const std::uint8_t* image, bool readBack, const char* who);
    int eraseLogged(int sector, const char* who);
    int writeJournalledLocked(int sector, std::uint8_t* image, std::uint8_t state,
                              std::uint8_t named, const char* who);
    int loadSectorsLocked(std::uint32_t address, int length);
    int mappedReadLocked(std::uint32_t address, std::uint8_t* buffer, int length);
    int mappedWriteLocked(std::uint32_t address, const std::uint8_t* source, int length);
    int directWriteLocked(std::uint32_t address, const std::uint8_t* source, int length);

    std::recursive_mutex* m_deviceLock = nullptr;
    IUsbDevice* m_usb = nullptr;
    int m_size = 0;  // the GetSize value; 0 until a signature read succeeded
    std::uint8_t m_sectorCount = 8;
    int m_sectorSize = 0x10000;
    std::uint8_t m_kind = 2;
    std::vector<std::uint8_t> m_ram;     // image of the whole flash while mapping
    std::vector<std::uint8_t> m_loaded;  // one flag per sector: the RAM copy holds it
    std::atomic<std::uint8_t> m_mapping{0};
};

}  // namespace hwdevicetvk
