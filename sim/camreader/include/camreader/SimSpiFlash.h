// The SPI NOR flash behind the camera reader's USB 3 bridge: device memory and boot image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "camreader/SimVendorRequest.h"

namespace sim::camreader {

enum class SimSpiOperation : std::uint8_t { Signature, Read, Program, Erase };

// One flash request as the model saw it: the byte address it touched (a sector's first byte for
// an erase, 0 for the signature) and its length in bytes; ok is false when it failed.
struct SimSpiFlashAccess {
    SimSpiOperation operation = SimSpiOperation::Read;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool ok = false;

    bool operator==(const SimSpiFlashAccess& other) const {
        return operation == other.operation && address == other.address && length == other.length &&
               ok == other.ok;
    }
};

// NOR rules: programming ANDs the data into the array (bits only clear), a sector erase sets
// its 64 KB to 0xFF. The bridge reaches it with 0xB7 (direction 0: wValue an SPI instruction,
// 0xAB answers the one-byte electronic signature; direction 1: wValue 0xD8 erases the sector
// wIndex) and 0xB5 (wIndex a 256-byte page: direction 0 reads replyCapacity bytes from it,
// direction 1 programs the payload from it). A request that fails changes nothing and is
// answered with ERROR_GEN_FAILURE. Thread-safe: one mutex guards every member.
class SimSpiFlash final {
public:
    static constexpr std::uint8_t kPageRequest = 0xB5;
    static constexpr std::uint8_t kInstructionRequest = 0xB7;
    static constexpr std::uint8_t kRequests[] = {kPageRequest, kInstructionRequest};
    static constexpr std::uint8_t kInstructionSignature = 0xAB;
    static constexpr std::uint8_t kInstructionReadStatus = 0x05;
    static constexpr std::uint8_t kInstructionSectorErase = 0xD8;
    static constexpr std::size_t kPageSize = 256;
    static constexpr std::size_t kSectorSize = 0x10000;
    static constexpr std::size_t kSmallCapacity = 512 * 1024;
    static constexpr std::size_t kLargeCapacity = 4 * 1024 * 1024;
    static constexpr std::uint8_t kLargeSignature = 0x16;
    static constexpr std::uint8_t kSmallSignature = 0x12;

    enum class Capacity : std::uint8_t { Small512K, Large4M };

    // Erased, with the signature of its capacity.
    explicit SimSpiFlash(Capacity capacity);

    std::size_t capacity() const { return capacity_; }
    std::size_t sectorCount() const { return capacity_ / kSectorSize; }
    // A part whose signature names neither size.
    void setSignature(std::uint8_t signature);

    // Direct access for seeding and checks: no NOR rule, no counters, no log. Bytes past the end
    // are dropped or not returned.
    std::vector<std::uint8_t> contents() const;
    std::vector<std::uint8_t> bytes(std::size_t address, std::size_t length) const;
    void setBytes(std::size_t address, const std::vector<std::uint8_t>& data);

    // Erase and program requests that reached each sector (a program spanning two sectors
    // counts in both); 0 for a sector beyond the part.
    int eraseCount(std::size_t sector) const;
    int programCount(std::size_t sector) const;

    // The next count erases and programs take effect; then the power goes: every later request
    // fails and changes nothing until restorePower().
    void powerCutAfter(int count);
    void restorePower();
    bool powered() const;
    // The next program covering address stores its byte with mask's bits inverted, once.
    void flipBitOnProgram(std::uint32_t address, std::uint8_t mask);
    // The next count requests of that operation fail.
    void failNext(SimSpiOperation operation, int count = 1);

    // The direct operations, as the requests perform them (they are logged and counted too).
    bool signature(std::uint8_t& out);
    bool read(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out);
    bool program(std::uint32_t address, const std::vector<std::uint8_t>& data);
    bool eraseSector(std::size_t sector);

    // Answers one vendor request of kRequests; other requests fail with ERROR_INVALID_FUNCTION.
    SimVendorReply handle(const SimVendorRequest& request);
    // For SimBridge::onRequest with each of kRequests; the flash must outlive the bridge's use.
    SimVendorHandler handler();

    std::vector<SimSpiFlashAccess> log() const;
    void clearLog();

private:
    // Whether a request of this operation may run; consumes injected failures and the power
    // budget. A refused request is logged by the caller as failed.
    bool admitLocked(SimSpiOperation operation);
    bool signatureLocked(std::uint8_t& out);
    bool readLocked(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out);
    bool programLocked(std::uint32_t address, const std::vector<std::uint8_t>& data);
    bool eraseSectorLocked(std::size_t sector);
    SimVendorReply handleInstructionLocked(const SimVendorRequest& request);
    SimVendorReply handlePageLocked(const SimVendorRequest& request);

    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards every member below
    std::vector<std::uint8_t> contents_;
    std::uint8_t signature_;
    std::vector<int> erases_;
    std::vector<int> programs_;
    std::optional<int> mutationsLeft_;  // empty: no power cut planned
    bool powered_ = true;
    struct Flip {
        std::uint32_t address;
        std::uint8_t mask;
    };
    std::vector<Flip> flips_;
    int failSignature_ = 0;
    int failRead_ = 0;
    int failProgram_ = 0;
    int failErase_ = 0;
    std::vector<SimSpiFlashAccess> log_;
};

}  // namespace sim::camreader
