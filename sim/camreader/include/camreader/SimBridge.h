// The camera reader's USB bridge (FX2 or FX3) as the driver's vendor requests reach it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "camreader/SimVendorRequest.h"

namespace sim::camreader {

// One vendor request as the bridge answered it.
struct SimBridgeLogEntry {
    std::uint8_t bRequest = 0;
    std::uint8_t direction = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::vector<std::uint8_t> payload;
    std::uint32_t replyCapacity = 0;
    std::uint32_t returned = 0;  // bytes of the answer
    bool ok = true;
};

// Answers every vendor request of the bridge firmware: version (two bytes little-endian),
// speed, alternate-setting info, the 4-byte information word, the video FIFO and its tail,
// the two 8-bit ports (data and direction, with input pins), the FX3 GPIO word, 64 KB of
// bridge RAM and the housekeeping requests, which it only records. Requests for the I2C bus
// (0xA1, 0xA6, 0xBF) and the SPI flash (0xB5, 0xB7) go to a handler attached with onRequest;
// without one a recording stub answers them. A handler attached for any other request takes it
// over. Faults: a failure or a short reply per request code, once, n times or always.
// Thread-safe; handlers run on the requesting thread without the bridge's lock held.
class SimBridge final {
public:
    enum class Kind { Fx2, Fx3 };
    static constexpr int kAlways = -1;
    // What the stub answers an I2C read that no device acknowledges.
    static constexpr std::uint8_t kI2cNackStatus = 0x23;
    // GPIO bit 26 drives the 10-bit mode line; while it is an output, input bit 24 reads it.
    static constexpr std::uint32_t kTenBitOutput = 1u << 26;
    static constexpr std::uint32_t kTenBitReadBack = 1u << 24;

    struct Port {
        std::uint8_t data = 0;
        std::uint8_t direction = 0;  // bit 1: output
        std::uint8_t inputs = 0;     // levels the outside world drives on input pins
    };
    // What the board wires to FX2 port D pin 4, an input: nothing (the input level set with
    // setPortInputs), pin 2's level, or a fixed level.
    enum class PortDLoopback { None, FollowsPin2, StuckHigh, StuckLow };
    static constexpr std::uint8_t kPortD = 0xA7;
    struct GpioWord {
        std::uint32_t value = 0;
        std::uint32_t direction = 0;
        std::uint32_t inputs = 0;
    };
    // The MIPI receiver and parallel interface of an FX3 MIPI bridge, as 0xBA and 0xBC set
    // them: wValue 1 configures the receiver (15 bytes, 16-bit fields high byte first, the
    // line width at bytes 11-12), 2 wakes it, 3 puts it to sleep; 0xBC loads the interface for
    // the bus width in wValue (wIndex: the third byte). An FX2 bridge refuses 0xBC.
    struct MipiLink {
        bool configured = false;
        bool awake = false;
        std::array<std::uint8_t, 15> configuration{};
        std::uint16_t lineWidth = 0;
        int configurations = 0;
        int wakeUps = 0;
        int sleeps = 0;
        std::uint16_t busWidth = 0;
        std::uint16_t loadIndex = 0;
        int loads = 0;
    };
    struct Fifo {
        bool running = false;
        std::uint16_t tail = 0;
        int starts = 0;
        int stops = 0;
        int gpifStarts = 0;  // 0xB1: the FX3 starts its video interface for one transfer
    };

    // The watchdog timer as the 0xBE requests (wValue the command, wIndex the seconds) left it.
    // Switched on with 0 seconds it runs on its default, and says so in defaultTimeout.
    struct Watchdog {
        bool on = false;
        std::uint16_t timeoutSeconds = 0;
        bool defaultTimeout = false;
        int refreshes = 0;
    };
    static constexpr std::uint16_t kWatchdogDefaultSeconds = 60;

    explicit SimBridge(Kind kind = Kind::Fx3);

    SimVendorReply handle(const SimVendorRequest& request);

    // Configuration.
    void setFirmwareVersion(std::uint16_t version);
    void setSpeedByte(std::uint8_t value);                           // 0xB4
    void setAltSettingInfo(std::uint8_t value);                      // 0xA3
    void setInfoWord(std::array<std::uint8_t, 4> bytes);             // 0xB9
    void setPortInputs(std::uint8_t bRequest, std::uint8_t inputs);  // 0xA7 or 0xA9
    void setGpioInputs(std::uint32_t inputs);
    void setPortDLoopback(PortDLoopback loopback);
    // Whether the I2C stub acknowledges (default): acknowledged reads answer zeros; without
    // acknowledgement a read gets the 1-byte short reply kI2cNackStatus and a write fails with
    // ERROR_GEN_FAILURE, the rule the bus model follows too.
    void setStubI2cAcks(bool acks);
    void onRequest(std::uint8_t bRequest, SimVendorHandler handler);
    // Called after each write of the FX3 GPIO word, without the bridge's lock held, with the
    // word as it then stands: what the board wires to the lines follows them.
    using GpioObserver = std::function<void(const GpioWord&)>;
    void onGpioWrite(GpioObserver observer);

    // Faults.
    void failRequest(std::uint8_t bRequest, DWORD lastError, int times = 1);
    void shortReply(std::uint8_t bRequest, std::uint32_t bytes, int times = 1);
    void clearFaults();

    // Observations.
    Kind kind() const { return kind_; }
    std::vector<SimBridgeLogEntry> log() const;
    std::vector<std::uint8_t> requestCodes() const;  // bRequest of every logged request
    void clearLog();
    Fifo fifo() const;
    MipiLink mipi() const;
    Port port(std::uint8_t bRequest) const;
    GpioWord gpio() const;
    Watchdog watchdog() const;
    std::vector<std::uint8_t> ram(std::uint16_t address, std::size_t length) const;
    void writeRam(std::uint16_t address, const std::vector<std::uint8_t>& bytes);

private:
    struct Fault {
        DWORD error = 0;
        int times = 0;
    };
    struct Short {
        std::uint32_t bytes = 0;
        int times = 0;
    };
    SimVendorReply answerLocked(const SimVendorRequest& request);
    SimVendorReply portRequestLocked(const SimVendorRequest& request);
    SimVendorReply gpioRequestLocked(const SimVendorRequest& request, bool alwaysRead);
    void watchdogLocked(const SimVendorRequest& request);
    SimVendorReply ramRequestLocked(const SimVendorRequest& request);
    SimVendorReply i2cStubLocked(const SimVendorRequest& request);
    SimVendorReply mipiRequestLocked(const SimVendorRequest& request);

    const Kind kind_;
    mutable std::mutex mutex_;  // guards every member below
    std::uint16_t firmwareVersion_ = 0x3312;
    std::uint8_t speedByte_ = 4;
    std::uint8_t altSettingInfo_ = 0x20;
    std::array<std::uint8_t, 4> infoWord_{};
    Fifo fifo_;
    MipiLink mipi_;
    std::map<std::uint8_t, Port> ports_;
    PortDLoopback portDLoopback_ = PortDLoopback::None;
    GpioWord gpio_;
    Watchdog watchdog_;
    std::vector<std::uint8_t> ram_;
    bool stubI2cAcks_ = true;
    std::map<std::uint8_t, SimVendorHandler> handlers_;
    std::vector<GpioObserver> gpioObservers_;
    std::map<std::uint8_t, Fault> faults_;
    std::map<std::uint8_t, Short> shorts_;
    std::vector<SimBridgeLogEntry> log_;
};

}  // namespace sim::camreader
