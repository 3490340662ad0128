// The RFID reader's firmware as seen through a PC/SC driver that passes vendor escape
// requests on to it: version, serial number, serial write and the two boot-loader restarts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_pcsc/SimMassStorageBootLoader.h"
#include "sim_pcsc/SimPcscService.h"

namespace sim::pcsc {

// Not thread-safe against its own configuration calls; the escape answers lock internally.
// Registers itself as a reader of the service (borrowed; it must outlive this object while
// plugged). The destructor unplugs.
class SimRfidReaderFirmware final {
public:
    enum class BootMode { MassStorage, Dfu };

    static constexpr const char* kDefaultName = "Tarvik RFID Reader 0";
    // The escape request's vendor signature as the firmware knows it.
    static constexpr std::array<std::uint8_t, 7> kSignature = {'T', 'A', 'R', 'V', 'I', 'K', 0xFF};
    static constexpr DWORD kEscapeControlCode = 0x003136B0;

    explicit SimRfidReaderFirmware(SimPcscService& service, std::string name = kDefaultName);
    SimRfidReaderFirmware(const SimRfidReaderFirmware&) = delete;
    SimRfidReaderFirmware& operator=(const SimRfidReaderFirmware&) = delete;
    ~SimRfidReaderFirmware();

    void plug();
    void unplug();
    const std::string& name() const { return name_; }

    // Command 100 answers major, minor (the 2-byte form) ...
    void setVersion(std::uint8_t major, std::uint8_t minor);
    // ... or exactly these bytes (for the long form with a trailing status word, or a bad one).
    void setVersionReply(std::vector<std::uint8_t> reply);
    std::vector<std::uint8_t> versionReply() const;
    // Command 124 answers these bytes (4, least significant first, on a real reader).
    void setSerialReply(std::vector<std::uint8_t> reply);
    std::vector<std::uint8_t> serialReply() const;
    // The command is answered this long after it came, on the platform clock.
    void setAnswerDelay(std::uint8_t command, DWORD ms);
    // The command is refused (the control call fails).
    void refuse(std::uint8_t command, bool refused = true);
    // Called after the reader left the PC/SC list for a boot loader (247 or 249).
    void setBootHook(std::function<void(BootMode)> hook);
    // The drive that command 247 presents, before the hook runs.
    SimMassStorageBootLoader& massStorage() { return massStorage_; }

    std::optional<BootMode> bootMode() const;
    // Commands received with a valid request, in order.
    std::vector<std::uint8_t> commands() const;
    int rejectedRequests() const;

private:
    LONG answer(DWORD controlCode, const std::vector<std::uint8_t>& in,
                std::vector<std::uint8_t>& reply);
    LONG bootInto(BootMode mode);

    SimPcscService& service_;
    const std::string name_;
    SimMassStorageBootLoader massStorage_;  // thread-safe on its own
    mutable std::mutex mutex_;              // guards every member below
    std::vector<std::uint8_t> versionReply_{22, 7};
    std::vector<std::uint8_t> serialReply_{0x01, 0x00, 0x00, 0x00};
    std::set<std::uint8_t> refused_;
    std::map<std::uint8_t, DWORD> delays_;
    std::function<void(BootMode)> bootHook_;
    std::optional<BootMode> bootMode_;
    std::vector<std::uint8_t> commands_;
    int rejected_ = 0;
};

}  // namespace sim::pcsc
