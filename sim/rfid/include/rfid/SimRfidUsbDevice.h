// The reader's USB side: 64-byte command packets on bulk OUT, 64-byte frames read four at a
// time on bulk IN. It hands whole commands to a SimRfidReader and frames the answers.
#pragma once

#include <kernel/Usb.h>

#include <deque>
#include <mutex>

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
    // Every OUT packet, as sent.
    std::vector<Bytes> packetLog() const;

private:
    SimRfidReader& reader_;
    mutable std::mutex mutex_;  // guards every member below
    platform::kernel::usb::DeviceShape shape_;
    std::deque<Bytes> frames_;  // answer frames waiting for IN reads
    bool holdIn_ = false;
    std::vector<Bytes> packets_;
};

}  // namespace sim::rfid
