// The image co-processor in front of one MIPI camera, as an I2C chip, with its reset line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

// What the co-processor's output stage is programmed to put out.
struct SimAp1302Output {
    int width = 0;                    // 0x2000
    int height = 0;                   // 0x2002
    bool jpeg = false;                // low byte of 0x2012 is 0x01
    int outputSelect = 0;             // low nibble of 0x2014
    double gain = 1.0;                // 0x1010, 8 fraction bits; never programmed: 1
    std::uint32_t exposureUs = 0;     // 32-bit 0x500C
    std::uint32_t framePeriodMs = 0;  // 32-bit 0x60E8 over 256,000
};

// Byte-addressed big-endian 16-bit registers (a write runs on through consecutive addresses).
// Modelled: the chip version at 0x0000, the boot stage at 0x6002 (0 after reset, 2 once the
// host says the first part is in, 0xFFFF when it starts the firmware), the download window
// 0x8000-0x9FFF whose writes are captured in order, the atomic-update window at 0x1184 (0x000B
// reads back for a number of polls, then 0), the sensor I2C master 0x60A0-0x60AC forwarding to
// attached sensor models (busy for a number of polls), the advanced-address window (base at
// 0xF038, data from 0xE000) over a sparse map, and the register-dump list written at the
// address 0x1176 holds. Thread-safe: one mutex guards the state; the sensor models are called
// under it and never call back.
class SimAp1302 final : public SimI2CDevice {
public:
    static constexpr std::uint16_t kDeviceId = 0x073C;
    static constexpr std::uint16_t kDirectDeviceId = 0x853C;
    static constexpr std::uint16_t kResetLineId = 0x0507;
    static constexpr std::uint16_t kResetRegister = 0x0014;
    static constexpr std::uint16_t kChipVersion = 0x0265;
    static constexpr std::uint16_t kDefaultDumpListAddress = 0x7000;
    static constexpr std::uint32_t kSeed2A00A0 = 0x12345678;
    static constexpr std::uint32_t kSeed290014 = 0xCAFE0001;
    // Passed to setWindowPolls: the window never applies.
    static constexpr int kNever = -1;

    SimAp1302();

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;

    // The reset line's own chip: register 0x0014 with bit 1 clear holds the co-processor in reset,
    // set releases it into its boot ROM (stage 0, download capture cleared).
    std::shared_ptr<SimI2CDevice> resetLine();

    // Sensors behind the I2C master, by 7-bit address.
    void attachSensor(std::uint8_t address, std::shared_ptr<SimI2CDevice> sensor);

    // Reads of 0x1184 after the apply command that still show it pending (default 1).
    void setWindowPolls(int polls);
    // Reads of 0x60AC that still show a started transfer busy (default 1).
    void setMasterBusyPolls(int polls);
    // Firmware already running: 0x6002 reads 0xFFFF.
    void startRunning();
    // The boot stage never reaches running.
    void setBootFails(bool fails);

    // The output stage as the registers program it.
    SimAp1302Output output() const;

    // Direct access for tests: no side effects.
    std::uint16_t reg16(std::uint16_t reg) const;
    void setReg16(std::uint16_t reg, std::uint16_t value);
    std::uint32_t advanced(std::uint32_t address) const;
    void setAdvanced(std::uint32_t address, std::uint32_t value);

    // The download window's writes since the last reset, in order, and their bytes joined.
    std::vector<std::vector<std::uint8_t>> downloadWrites() const;
    std::vector<std::uint8_t> downloadedImage() const;
    // Bytes captured before the boot stage went to 2.
    std::size_t firstPartSize() const;
    std::vector<std::uint16_t> bootStages() const;  // every value written to 0x6002
    std::vector<std::uint8_t> dumpList() const;     // the last write at the dump-list address
    int windowApplies() const;
    int resets() const;

private:
    std::uint16_t get16Locked(std::uint16_t reg) const;
    void set16Locked(std::uint16_t reg, std::uint16_t value);
    std::uint32_t get32Locked(std::uint16_t reg) const;
    void powerOnLocked();
    void sideEffectsLocked(std::uint16_t reg, const std::vector<std::uint8_t>& data);
    void masterCommandLocked(std::uint16_t command);
    void resetLineLocked(std::uint16_t value);
    friend class SimAp1302ResetLine;

    mutable std::mutex mutex_;  // guards every member below
    std::vector<std::uint8_t> regs_;
    std::map<std::uint32_t, std::uint8_t> advanced_;
    std::map<std::uint8_t, std::shared_ptr<SimI2CDevice>> sensors_;
    std::vector<std::vector<std::uint8_t>> download_;
    std::size_t firstPart_ = 0;
    std::vector<std::uint16_t> bootStages_;
    std::vector<std::uint8_t> dumpList_;
    int windowPolls_ = 1;
    int windowPending_ = 0;
    int windowApplies_ = 0;
    int masterBusyPolls_ = 1;
    int masterPending_ = 0;
    bool bootFails_ = false;
    bool inReset_ = false;
    int resets_ = 0;
};

}  // namespace sim::camreader
