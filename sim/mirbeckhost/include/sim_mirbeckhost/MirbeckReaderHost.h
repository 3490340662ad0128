// The smart-card reader driver as a PC/SC service reaches it: loaded on the kernel substitute,
// the RFID reader simulator plugged in, device I/O controls sent the way the smart-card service
// sends them. Only plain types cross this header, so that code built against either Windows
// substitute (or against pcsc-lite) can host the reader.
#pragma once

#include <rfid/SimRfidReader.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::mirbeckhost {

struct HostOptions {
    // "VendorName" in the driver's service key; unset leaves the driver's own default.
    std::optional<std::string> vendorName;
    // "R_Work_DeviceMode" at start: 0 smart-card reader, 1 raw device.
    std::uint32_t deviceMode = 0;
    // "R_Work_PCSCMode" at start: 0 the driver looks for cards itself, 1 only on demand (an
    // APDU or the host's own search).
    std::uint32_t pcscMode = 0;
    sim::rfid::ReaderIdentity identity;
    // The driver's waits end as soon as nothing else can happen (in-process tests); otherwise
    // the driver runs on real time, as inside a service.
    bool virtualKernelClock = false;
};

struct ControlReply {
    std::int32_t status = 0;  // the driver's NTSTATUS
    std::vector<std::uint8_t> data;
};

// Device I/O control codes a PC/SC client may send, as the driver knows them.
inline constexpr std::uint32_t kVendorEscapeCode = 0x003136B0;
inline constexpr std::uint32_t kReaderNameCode = 0x00312194;
inline constexpr std::uint32_t kEnterRawModeCode = 0x003121A0;
inline constexpr std::uint32_t kLeaveRawModeCode = 0x003121A4;
// The smart-card library's card-tracking requests; they wait until the card comes or goes.
inline constexpr std::uint32_t kIsPresentCode = 0x00310028;
inline constexpr std::uint32_t kIsAbsentCode = 0x0031002C;

// Card states and power actions of the smart-card requests.
inline constexpr std::uint32_t kCardAbsent = 1;
inline constexpr std::uint32_t kPowerDown = 0;
inline constexpr std::uint32_t kColdReset = 1;
inline constexpr std::uint32_t kWarmReset = 2;

// One per process: the kernel substitute holds a single driver. Requests are serialised, so
// any thread may call; the reader model may be changed at any time.
class MirbeckReaderHost final {
public:
    explicit MirbeckReaderHost(HostOptions options = {});
    ~MirbeckReaderHost();
    MirbeckReaderHost(const MirbeckReaderHost&) = delete;
    MirbeckReaderHost& operator=(const MirbeckReaderHost&) = delete;

    // Loads the driver and plugs the reader in (device add, hardware preparation, D0 entry).
    // Returns the first failing NTSTATUS, or 0.
    std::int32_t start();
    // Unplugs the reader the orderly way and unloads the driver; the destructor does it too.
    // Ends card tracking first.
    void stop();
    bool started() const;

    sim::rfid::SimRfidReader& reader() { return reader_; }

    // Whether the driver registered the smart-card reader interface; the service lists only
    // such devices.
    bool isSmartCardReader() const;
    // The driver's own reader name ("VendorName", "VendorIfdType", unit number); empty when
    // the driver refuses the request.
    std::string readerName();

    // A buffered device I/O control as the smart-card service sends it.
    ControlReply control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                         std::uint32_t outputLength);

    // The card state of the smart-card library (1 absent ... 6 specific); 0 when unknown.
    std::uint32_t cardState();
    // Whether the driver has reported the card gone since the last call, also when another
    // card was reported present right after it (a swap). Needs startCardTracking().
    bool takeCardRemoval();
    // The same without taking it: the driver reported the card gone and the service has not
    // asked since (takeCardRemoval), or the request parked for the removal has just completed.
    bool cardRemovalPending();
    // How many times the tracking requests have reported the card gone (absent after present,
    // also as the first half of a swap), counting a report the tracking thread has not yet
    // taken back.
    std::uint32_t removalsReported();
    // A tracking request of the host waits with the driver, as the service keeps one.
    bool trackingParked();
    // The same for a request that waits for the card to go.
    bool trackingParkedForAbsence();
    // The service's card-tracking request: returns once the driver reports a card.
    ControlReply waitForCard();
    // Keeps a card-tracking request parked with the driver from a thread of the host, as the
    // smart-card service does: the driver records a card that comes or goes only while one
    // waits, and cardState() follows from then on. False when not started or already tracking.
    bool startCardTracking();
    // Takes the parked tracking request back and parks none until resumeCardTracking(): the
    // driver then sees cards come and go between two tracking requests.
    void holdCardTracking();
    void resumeCardTracking();
    // The host's tracking thread, as on a busy machine, gets no processor once its request
    // for the card's absence completes, until resumeTrackingThread(): the removal's report
    // waits with the driver.
    void stallTrackingThread();
    void resumeTrackingThread();
    // Powers the card (kColdReset, kWarmReset answer the ATR) or down (kPowerDown).
    ControlReply power(std::uint32_t action);
    // Negotiates a protocol from the mask; the reply holds the selected protocol.
    ControlReply setProtocol(std::uint32_t protocols);
    // Sends one APDU; the reply holds the card's response without the request header.
    ControlReply transmit(std::uint32_t protocol, const std::vector<std::uint8_t>& apdu,
                          std::uint32_t maxResponse);

    // The Windows error code a PC/SC client sees for a driver status (0 for success).
    static std::uint32_t win32ErrorOf(std::int32_t status);

private:
    struct Stack;

    HostOptions options_;
    sim::rfid::SimRfidReader reader_;
    std::unique_ptr<Stack> stack_;
};

}  // namespace sim::mirbeckhost
