// The reader's USB side: 64-byte command packets on bulk OUT, 64-byte frames read four at a
// time on bulk IN. It hands whole commands to a SimRfidReader and frames the answers.
#pragma once

#include <kernel/Usb.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "rfid/SimRfidReader.h"

namespace sim::rfid {

inline constexpr std::uint8_t kBulkInEndpoint = 0x81;
inline constexpr std::uint8_t kBulkOutEndpoint = 0x02;

// Thread-safe; the reader model is borrowed and must outlive this device.
class SimRfidUsbDevice final : public platform::kernel::usb::BulkDevice {
public:
    explicit SimRfidUsbDevice(SimRfidReader& reader);

    platform::kernel::usb::DeviceShape shape() const override;
    platform::kernel::usb::TransferResult bulkOut(UCHAR endpoint, const UCHAR* data,
                                                  ULONG length) override;
    bool bulkIn(UCHAR endpoint, UCHAR* data, ULONG length,
                platform::kernel::usb::TransferResult& result) override;

    // The default shape has one setting with bulk IN 0x81 then bulk OUT 0x02, 64 bytes each.
    void setShape(const platform::kernel::usb::DeviceShape& shape);
    static platform::kernel::usb::DeviceShape defaultShape();
    // While held, IN reads stay pending (the reader is busy); release by unholding and
    // servicing the lower device.
    void holdInTransfers(bool hold);
    // Blocks until that many IN reads have been held since the device was made.
    void awaitHeldReads(std::size_t count);
    // The next transfer on the endpoint ends with this USBD status and moves no data; the
    // endpoint works again afterwards.
    void failNextTransfer(UCHAR endpoint, USBD_STATUS status);
    // Every OUT packet, as sent.
    std::vector<Bytes> packetLog() const;
    // When each of those packets arrived, in kernel-clock milliseconds.
    std::vector<std::uint64_t> packetTimesMs() const;

    // One IN read of a scripted answer: its frames (64 bytes each) and how far the clock moves
    // before the read is answered.
    struct InRead {
        InRead() = default;
        InRead(std::vector<Bytes> frames, std::uint32_t advanceMs = 0,
               std::optional<ULONG> transferLength = std::nullopt)
            : frames(std::move(frames)), advanceMs(advanceMs), transferLength(transferLength) {}

        std::vector<Bytes> frames;
        std::uint32_t advanceMs = 0;
        // When set, the read transfers this many bytes (of its frames) whatever their number:
        // 0 for a zero-length read, less than a frame for a short one.
        std::optional<ULONG> transferLength;
    };
    // The next command is answered with these reads instead of the model's answer; scripts
    // queue up, one per command. Reads past the script's end return empty frames.
    void scriptAnswer(std::vector<InRead> reads);
    // IN reads transfer only the frames they carry instead of a full 256 bytes.
    void setShortTransfers(bool shortTransfers);
    // After this many more IN reads every IN read fails (the device stops responding): an
    // exchange that would go on reading for ever ends, and the test sees how far it went.
    // Without a count, reads are answered again.
    void limitInReads(std::optional<std::size_t> count);
    // IN reads answered since the device was made (not the ones held), the failed ones included.
    std::size_t inReadCount() const;
    // Every packet is answered with a request for the next one, for ever.
    void setEndlessContinuation(bool endless);

    // A change of the cards in the middle of one APDU's exchange: once a command of several
    // packets has sent one that is not its last (Packets), or once an APDU's answer of several
    // reads has had one read and has more to come (Reads). The change runs once, on the
    // transfer's thread, before the transfer returns; a new call, or none, replaces one that
    // has not run.
    enum class Between { Packets, Reads };
    void changeOnceBetween(Between where, std::function<void()> change);

    // Frames for an APDU response of R bytes as the firmware sends them: the driver's block
    // formulas reassemble the 4-byte header and the response from them.
    static std::vector<Bytes> apduFrames(const Bytes& response);

private:
    SimRfidReader& reader_;
    mutable std::mutex mutex_;  // guards every member below
    platform::kernel::usb::DeviceShape shape_;
    std::deque<InRead> reads_;  // answer waiting for IN reads, one entry per read
    std::deque<std::vector<InRead>> scripts_;
    Bytes pending_;  // a long command being reassembled
    bool holdIn_ = false;
    std::size_t heldReads_ = 0;
    std::condition_variable readHeld_;
    std::map<UCHAR, USBD_STATUS> failures_;  // by endpoint, for the next transfer only
    bool shortTransfers_ = false;
    std::size_t inReads_ = 0;
    std::optional<std::size_t> inReadLimit_;  // in inReads_, from which every read fails
    bool endless_ = false;
    std::optional<std::pair<Between, std::function<void()>>> change_;
    bool apduAnswer_ = false;  // the reads waiting are an APDU's answer
    std::vector<Bytes> packets_;
    std::vector<std::uint64_t> packetTimes_;

    void answerLocked(const Bytes& command);
    platform::kernel::usb::TransferResult outLocked(const Bytes& packet, ULONG length,
                                                    std::function<void()>& change);
    // The change set for this point, taken; empty when none is set for it.
    std::function<void()> takeChangeLocked(Between where);
    // Takes a failure set for the endpoint; false when there is none.
    bool takeFailureLocked(UCHAR endpoint, platform::kernel::usb::TransferResult& result);
};

}  // namespace sim::rfid
