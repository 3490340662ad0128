// The I2C buses that the simulated camera reader's USB bridge drives, as one map of device ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "camreader/SimI2CDevice.h"
#include "camreader/SimVendorRequest.h"

namespace sim::camreader {

enum class SimI2COperation : std::uint8_t { WriteReg, ReadReg, Write, Read, Raw };

// One transfer as the bus saw it. id is the id addressed (an alias stays an alias); reg is 0 for
// the plain and raw forms; bytes are those written, or those answered by a read.
struct SimI2CTransaction {
    std::uint16_t id = 0;
    SimI2COperation operation = SimI2COperation::Write;
    std::uint16_t reg = 0;
    std::vector<std::uint8_t> bytes;
    bool acked = false;

    bool operator==(const SimI2CTransaction& other) const {
        return id == other.id && operation == other.operation && reg == other.reg &&
               bytes == other.bytes && acked == other.acked;
    }
};

// Devices by their full 16-bit id (bus selector in the high byte, 7-bit address in the low
// byte), aliases, per-device NACK injection and a transaction log. The bridge routes the I2C
// vendor requests here through handler(): 0xA1 register read and write (wValue device id, wIndex
// register), 0xA6 plain read and write (wValue device id) and 0xBF raw command (payload only).
//
// The bridge firmware's answers are fixed: a read that no device acknowledges is answered with
// the one-byte short reply kNackStatus; a write that no device acknowledges fails the request
// with ERROR_GEN_FAILURE. Thread-safe: one mutex guards the bus, and models are called under it.
class SimI2CBus final {
public:
    static constexpr std::uint8_t kRegisterRequest = 0xA1;
    static constexpr std::uint8_t kPlainRequest = 0xA6;
    static constexpr std::uint8_t kRawRequest = 0xBF;
    static constexpr std::uint8_t kRequests[] = {kRegisterRequest, kPlainRequest, kRawRequest};
    static constexpr std::uint8_t kNackStatus = 0x23;
    // Passed to nack() to refuse every transfer until clearNack().
    static constexpr int kAlways = -1;

    SimI2CBus() = default;
    SimI2CBus(const SimI2CBus&) = delete;
    SimI2CBus& operator=(const SimI2CBus&) = delete;

    // Replaces whatever answered at id. The bus keeps every model it was given until it goes, so
    // a reference from attach<T>() stays valid after detach().
    void attach(std::uint16_t id, std::shared_ptr<SimI2CDevice> device);
    template <typename T, typename... Args>
    T& attach(std::uint16_t id, Args&&... args) {
        auto device = std::make_shared<T>(std::forward<Args>(args)...);
        T& model = *device;
        attach(id, std::move(device));
        return model;
    }
    // Nothing answers at id afterwards (aliases to it included).
    void detach(std::uint16_t id);
    // Transfers to aliasId reach the device at targetId (looked up at each transfer).
    void alias(std::uint16_t aliasId, std::uint16_t targetId);
    void removeAlias(std::uint16_t aliasId);
    bool isPresent(std::uint16_t id) const;

    // The next count transfers to id are not acknowledged; kAlways refuses them all. A transfer
    // through an alias counts against the alias first, then against the device it names.
    void nack(std::uint16_t id, int count = kAlways);
    void clearNack(std::uint16_t id);

    // Raw commands carry no device id; they go to this device as SimI2CDevice::raw(). Without a
    // target they are acknowledged and only logged.
    void setRawTarget(std::optional<std::uint16_t> id);

    // Direct transfers, as the requests below perform them (they are logged too).
    SimI2CAck writeReg(std::uint16_t id, std::uint16_t reg, const std::vector<std::uint8_t>& data);
    SimI2CAck readReg(std::uint16_t id, std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out);
    SimI2CAck write(std::uint16_t id, const std::vector<std::uint8_t>& data);
    SimI2CAck read(std::uint16_t id, std::size_t length, std::vector<std::uint8_t>& out);
    SimI2CAck raw(const std::vector<std::uint8_t>& bytes);

    // Answers one vendor request of kRequests; other requests fail with ERROR_INVALID_FUNCTION.
    SimVendorReply handle(const SimVendorRequest& request);
    // For SimBridge::onRequest with each of kRequests; the bus must outlive the bridge's use.
    SimVendorHandler handler();

    std::vector<SimI2CTransaction> log() const;
    void clearLog();

private:
    SimI2CDevice* resolveLocked(std::uint16_t id) const;
    bool takeNackLocked(std::uint16_t id);
    void recordLocked(std::uint16_t id, SimI2COperation operation, std::uint16_t reg,
                      std::vector<std::uint8_t> bytes, SimI2CAck ack);
    SimVendorReply handleRegisterLocked(const SimVendorRequest& request);
    SimVendorReply handlePlainLocked(const SimVendorRequest& request);
    SimVendorReply handleRawLocked(const SimVendorRequest& request);
    SimI2CAck writeRegLocked(std::uint16_t id, std::uint16_t reg,
                             const std::vector<std::uint8_t>& data);
    SimI2CAck readRegLocked(std::uint16_t id, std::uint16_t reg, std::size_t length,
                            std::vector<std::uint8_t>& out);
    SimI2CAck writeLocked(std::uint16_t id, const std::vector<std::uint8_t>& data);
    SimI2CAck readLocked(std::uint16_t id, std::size_t length, std::vector<std::uint8_t>& out);
    SimI2CAck rawLocked(const std::vector<std::uint8_t>& bytes);

    mutable std::mutex mutex_;  // guards every member below
    std::map<std::uint16_t, std::shared_ptr<SimI2CDevice>> devices_;
    std::vector<std::shared_ptr<SimI2CDevice>> retired_;  // detached, kept for references
    std::map<std::uint16_t, std::uint16_t> aliases_;
    std::map<std::uint16_t, int> nacks_;
    std::optional<std::uint16_t> rawTarget_;
    std::vector<SimI2CTransaction> log_;
};

}  // namespace sim::camreader
