// The camera reader's separate USB HID I2C bridge: output reports in, input reports out.
#pragma once

#include <platform/win32.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

// A HID device endpoint that takes 13-byte output reports {0, 0xFF, 0xFF, 0, id, op, address,
// count, data[5]} (op 0x08 write, 0x0C read) and answers each read with a 33-byte input report
// whose byte 4 echoes the id and whose data start at byte 6. Chip models sit at 7-bit
// addresses and see plain writes and reads. Reply scripts bend the next answers; a report log
// keeps every output report. Thread-safe: one mutex guards the state; requests are completed
// outside it.
class SimHidI2CBridge final : public platform::hid::DeviceEndpoint {
public:
    static constexpr WORD kVendorId = 0x1B67;
    static constexpr WORD kProductId = 0x0013;
    static constexpr std::size_t kOutputReportSize = 13;
    static constexpr std::size_t kInputReportSize = 33;
    static constexpr std::uint8_t kWrite = 0x08;
    static constexpr std::uint8_t kRead = 0x0C;
    // Input report byte 5: 0 when the chip acknowledged, 1 when it did not.
    static constexpr std::uint8_t kNackStatus = 0x01;

    using OutputReport = std::array<std::uint8_t, kOutputReportSize>;

    explicit SimHidI2CBridge(platform::hid::Attributes attributes = {kVendorId, kProductId,
                                                                     0x0100});

    void attach(std::uint8_t address, std::shared_ptr<SimI2CDevice> device);
    template <typename T, typename... Args>
    T& attach(std::uint8_t address, Args&&... args) {
        auto device = std::make_shared<T>(std::forward<Args>(args)...);
        T& model = *device;
        attach(address, std::move(device));
        return model;
    }

    // Reply scripts, each for the next read request that arrives (queued in order).
    // The request gets no answer at all.
    void dropNextReply();
    // count answers carrying the request's id minus 1 come before the real one (or none).
    void staleReplies(int count = 1, bool thenAnswer = true);
    // The answer carries the request's id plus delta.
    void aheadReply(int delta);
    // count answers carrying the request's id plus offset (mod 256), then the real one or none.
    void offsetReplies(int offset, int count, bool thenAnswer);
    // The next output report is taken but its write never completes (until cancelled).
    void writeNeverCompletes();

    std::vector<OutputReport> reports() const;
    void clearReports();
    // Reads waiting for an input report, and writes held by writeNeverCompletes.
    std::size_t waitingReads() const;
    std::size_t heldWrites() const;

    void read(const std::shared_ptr<platform::devices::Request>& request) override;
    void write(const std::shared_ptr<platform::devices::Request>& request) override;
    void cancel(const platform::devices::Request& request) override;

private:
    struct Script {
        int offset = 0;
        int count = 0;  // 0 with thenAnswer false: the request goes unanswered
        bool thenAnswer = false;
    };
    using InputReport = std::vector<std::uint8_t>;

    InputReport answerLocked(const OutputReport& report);
    void queueRepliesLocked(const OutputReport& report);
    // Pairs waiting reads with queued input reports; the caller completes them unlocked.
    std::vector<std::pair<std::shared_ptr<platform::devices::Request>, InputReport>> matchLocked();

    mutable std::mutex mutex_;  // guards every member below
    std::map<std::uint8_t, std::shared_ptr<SimI2CDevice>> devices_;
    std::deque<Script> scripts_;
    int holdWrites_ = 0;
    std::vector<OutputReport> reports_;
    std::deque<InputReport> inputs_;
    std::deque<std::shared_ptr<platform::devices::Request>> reads_;
    std::vector<std::shared_ptr<platform::devices::Request>> heldWrites_;
};

}  // namespace sim::camreader
