// The older reader's bridge firmware as its command channel shows it: one command in, one reply
// out, the reply repeating the command code and carrying a status byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace sim::legacy {

using Bytes = std::vector<std::uint8_t>;

// What the firmware keeps; the records its read and write commands serve.
struct SimLegacyRecords {
    std::uint16_t firmwareVersion = 0x0812;                         // 0xEE
    std::uint16_t memorySize = 0x2000;                              // 0xEE
    std::uint16_t chipId = 0x1621;                                  // 0xF0
    std::uint16_t deviceType = 1;                                   // 0xF7 / 0xF8
    std::array<std::uint8_t, 4> abilities{0xFF, 0xFF, 0xFF, 0xFF};  // 0xD0 / 0xD1, as stored
    std::uint16_t installedLights = 0;                              // 0xF5 / 0xF6 and 0xFE / 0xFF
    std::array<std::uint8_t, 16> userData{};                        // 0xDA / 0xDB
    std::array<std::uint8_t, 16> fkds{};                            // 0xD4 / 0xD5
    std::array<std::uint8_t, 16> guid{};                            // 0xEA / 0xEB
    std::array<std::uint8_t, 16> time{};          // 0xEA / 0xEB, a SYSTEMTIME's bytes
    std::uint8_t settingsValid = 0;               // 0xEC / 0xED
    std::array<std::uint8_t, 16> settingsTime{};  // 0xEC / 0xED
    std::uint8_t tenBitMode = 0;                  // 0xFB
    std::uint16_t lightsVersion = 0x2510;         // 0xEF
};

// Thread-safe. Every command is answered by its handler; codes without one get {code, 0}.
// Injected faults apply to the next exchanges of their code, in the order: a short reply cuts
// the reply, a status replaces byte 1, a wrong echo changes byte 0.
class SimLegacyFirmware {
public:
    static constexpr std::size_t kSettingsBytes = 8192;
    static constexpr int kAlways = -1;
    static constexpr std::size_t kCalibrationRecords = 60;
    static constexpr std::size_t kCalibrationRecordBytes = 16;

    // Gets the whole command, returns the whole reply (the driver cuts it to the caller's room).
    using Handler = std::function<Bytes(const Bytes& command)>;

    SimLegacyFirmware();
    explicit SimLegacyFirmware(const SimLegacyRecords& records);

    // Answers one command; what the driver's command control calls.
    Bytes exchange(const Bytes& command);

    // Replaces (or adds) the handler of a code; handlers run without the firmware's lock held,
    // so they may call records() and the other members.
    void setHandler(std::uint8_t code, Handler handler);

    void failStatus(std::uint8_t code, std::uint8_t status, int times = 1);
    void wrongEcho(std::uint8_t code, int times = 1);
    void shortReply(std::uint8_t code, std::size_t bytesShort, int times = 1);
    // The exchange of code that comes after `after` more of them is refused: its command is
    // not carried out and the reply is {code, status}.
    void refuse(std::uint8_t code, std::uint8_t status, int after = 0);
    void clearFaults();

    SimLegacyRecords records() const;
    void setRecords(const SimLegacyRecords& records);
    Bytes settings(std::size_t offset, std::size_t length) const;
    void setSettings(std::size_t offset, const Bytes& bytes);
    // The stored calibration table (0xE1 reads, 0xE2 writes); erased records are all 0xFF.
    Bytes calibrationRecord(std::size_t index) const;
    void setCalibrationRecord(std::size_t index, const Bytes& record);

    // Every command received, in order.
    std::vector<Bytes> commands() const;
    // The commands with code, in order.
    std::vector<Bytes> commandsWith(std::uint8_t code) const;
    void clearLog();

private:
    struct Fault {
        int times = 0;
        std::uint8_t value = 0;
    };
    Bytes builtin(const Bytes& command);
    static bool take(std::map<std::uint8_t, Fault>& faults, std::uint8_t code, Fault* fault);

    mutable std::mutex mutex_;  // guards every member below
    SimLegacyRecords records_;
    Bytes settings_;
    Bytes calibration_;  // kCalibrationRecords x kCalibrationRecordBytes
    std::map<std::uint8_t, Handler> handlers_;
    std::map<std::uint8_t, Fault> statusFaults_;
    std::map<std::uint8_t, Fault> echoFaults_;
    std::map<std::uint8_t, Fault> shortFaults_;
    std::map<std::uint8_t, Fault> refusals_;  // times: the exchanges still served before it
    std::vector<Bytes> log_;
};

}  // namespace sim::legacy
