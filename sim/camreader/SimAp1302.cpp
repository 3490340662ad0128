// The image co-processor in front of one MIPI camera, as an I2C chip, with its reset line.
#include "camreader/SimAp1302.h"

namespace sim::camreader {

namespace {

constexpr std::uint16_t kRegChipVersion = 0x0000;
constexpr std::uint16_t kRegDumpListAddress = 0x1176;
constexpr std::uint16_t kRegAtomic = 0x1184;
constexpr std::uint16_t kRegBootStage = 0x6002;
constexpr std::uint16_t kRegMasterData = 0x60A0;
constexpr std::uint16_t kRegMasterAddress = 0x60A4;
constexpr std::uint16_t kRegMasterCommand = 0x60AC;
// Ranges are half-open, and for downloads only the register a transfer starts at is tested against
// them.
constexpr std::uint32_t kDownloadStart = 0x8000;
constexpr std::uint32_t kDownloadEnd = 0xA000;
// Bytes addressed here go to the 32-bit advanced space at the base held in 0xF038. That register
// lies past the window's end, so the base itself can be written as a plain register.
constexpr std::uint32_t kWindowStart = 0xE000;
constexpr std::uint32_t kWindowEnd = 0xF000;
constexpr std::uint16_t kRegWindowBase = 0xF038;

constexpr std::uint16_t kAtomicApply = 0x000B;
constexpr std::uint16_t kStageFirstPart = 0x0002;
constexpr std::uint16_t kStageRunning = 0xFFFF;
constexpr std::uint16_t kMasterWrite = 0x0301;
constexpr std::uint16_t kMasterRead = 0x0032;
// Both master commands have one of these bits set (0x0301 & 7 = 1, 0x0032 & 7 = 2), so a command
// reads as busy as soon as it is stored.
constexpr std::uint16_t kMasterBusy = 0x0007;
constexpr std::uint16_t kResetRelease = 0x0002;

}  // namespace

// The reset line: a chip of its own whose register drives the co-processor's reset input.
class SimAp1302ResetLine final : public SimI2CDevice {
public:
    // Holds a plain reference, so the chip must outlive its reset line.
    explicit SimAp1302ResetLine(SimAp1302& chip) : chip_(chip) {}
    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override {
        if (reg != SimAp1302::kResetRegister || data.size() != 2)
            return SimI2CAck::Nack;
        // The line has no mutex of its own: its value and the chip's reset state change together
        // under the chip's.
        std::lock_guard lock(chip_.mutex_);
        value_ = simLoadBe16(data);
        chip_.resetLineLocked(value_);
        return SimI2CAck::Ack;
    }
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override {
        if (reg != SimAp1302::kResetRegister)
            return SimI2CAck::Nack;
        std::lock_guard lock(chip_.mutex_);
        out = simBe16(value_);
        // A read longer than the register is padded with zeros; a shorter one gets the high byte
        // only.
        out.resize(length);
        return SimI2CAck::Ack;
    }

private:
    SimAp1302& chip_;
    std::uint16_t value_ = kResetRelease;  // guarded by chip_.mutex_
};

SimAp1302::SimAp1302() {
    std::lock_guard lock(mutex_);
    powerOnLocked();
    // Seeds go in high byte first. They are written here and not in powerOnLocked(), which leaves
    // the advanced space alone, so a reset does not restore them.
    for (int i = 0; i < 4; ++i) {
        advanced_[0x2A00A0 + i] = static_cast<std::uint8_t>(kSeed2A00A0 >> (24 - 8 * i));
        advanced_[0x290014 + i] = static_cast<std::uint8_t>(kSeed290014 >> (24 - 8 * i));
    }
}

// Returns registers, download, boot record and pending polls to their start state. Attached
// sensors, poll settings, the boot-failure switch and the counters survive. The caller holds the
// mutex.
void SimAp1302::powerOnLocked() {
    regs_.assign(0x10000, 0);
    set16Locked(kRegChipVersion, kChipVersion);
    set16Locked(kRegDumpListAddress, kDefaultDumpListAddress);
    download_.clear();
    firstPart_ = 0;
    bootStages_.clear();
    dumpList_.clear();
    windowPending_ = 0;
    masterPending_ = 0;
}

std::shared_ptr<SimI2CDevice> SimAp1302::resetLine() {
    return std::make_shared<SimAp1302ResetLine>(*this);
}

// Only bit 1 counts. Writing 0 holds the chip in reset with its registers intact; the following 2
// powers it on afresh and counts one reset. A second 2 changes nothing.
void SimAp1302::resetLineLocked(std::uint16_t value) {
    if ((value & kResetRelease) == 0) {
        inReset_ = true;
        return;
    }
    if (inReset_) {
        inReset_ = false;
        powerOnLocked();
        ++resets_;
    }
}

// Registers are big-endian byte pairs; the mask wraps the second byte of 0xFFFF round to 0x0000.
std::uint16_t SimAp1302::get16Locked(std::uint16_t reg) const {
    return static_cast<std::uint16_t>((regs_[reg] << 8) | regs_[(reg + 1) & 0xFFFF]);
}

void SimAp1302::set16Locked(std::uint16_t reg, std::uint16_t value) {
    regs_[reg] = static_cast<std::uint8_t>(value >> 8);
    regs_[(reg + 1) & 0xFFFF] = static_cast<std::uint8_t>(value);
}

std::uint32_t SimAp1302::get32Locked(std::uint16_t reg) const {
    return (static_cast<std::uint32_t>(get16Locked(reg)) << 16) |
           get16Locked(static_cast<std::uint16_t>(reg + 2));
}

SimI2CAck SimAp1302::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (inReset_)
        return SimI2CAck::Nack;
    // Read once before the loop, so a transfer that changes the base still uses the old one
    // throughout. With base 0x2A0000, a write to 0xE0A0 lands at 0x2A00A0.
    const std::uint32_t base = get32Locked(kRegWindowBase);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint32_t address = (reg + i) & 0xFFFF;
        if (address >= kWindowStart && address < kWindowEnd)
            advanced_[base + (address - kWindowStart)] = data[i];
        else
            regs_[address] = data[i];
    }
    // Must follow the loop: the side effects read their values back from the stored registers.
    sideEffectsLocked(reg, data);
    return SimI2CAck::Ack;
}

// Effects depend on the register a transfer starts at; a longer write that merely runs across a
// command register stores its bytes and triggers nothing.
void SimAp1302::sideEffectsLocked(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    if (reg >= kDownloadStart && reg < kDownloadEnd) {
        download_.push_back(data);
        return;
    }
    // The host can move the dump list by rewriting its address register. This test precedes the
    // length check so that a list of any length is kept.
    if (reg == get16Locked(kRegDumpListAddress)) {
        dumpList_ = data;
        return;
    }
    if (data.size() < 2)
        return;
    const std::uint16_t value = get16Locked(reg);
    if (reg == kRegBootStage) {
        bootStages_.push_back(value);
        if (value == kStageFirstPart) {
            // Summed afresh over everything downloaded since power-on: two writes of 2048 bytes
            // give 4096.
            firstPart_ = 0;
            for (const auto& write : download_)
                firstPart_ += write.size();
        }
        // A failing boot falls back to stage 2, so a host polling for 0xFFFF does not see it,
        // though bootStages_ still records the request.
        if (value == kStageRunning && bootFails_)
            set16Locked(kRegBootStage, kStageFirstPart);
    } else if (reg == kRegAtomic && value == kAtomicApply) {
        windowPending_ = windowPolls_;
    } else if (reg == kRegMasterCommand) {
        masterCommandLocked(value);
    }
}

void SimAp1302::masterCommandLocked(std::uint16_t command) {
    // Write: data word at 0x60A0, address word at 0x60A4. Read: address word at 0x60A0, the
    // result back in 0x60A4. Address word bits 17-23: the sensor's 7-bit address.
    const bool write = command == kMasterWrite;
    if (!write && command != kMasterRead)
        return;
    // For example 0x006C300A selects the sensor at 0x36 (bits 17-23) and its register 0x300A (low
    // 16 bits).
    const std::uint32_t word = get32Locked(write ? kRegMasterAddress : kRegMasterData);
    const auto found = sensors_.find(static_cast<std::uint8_t>((word >> 17) & 0x7F));
    if (found != sensors_.end()) {
        const auto sensorReg = static_cast<std::uint16_t>(word);
        if (write) {
            found->second->writeReg(
                sensorReg, simBe16(static_cast<std::uint16_t>(get32Locked(kRegMasterData))));
        } else {
            std::vector<std::uint8_t> out;
            // The result fills the upper half of the 32-bit word at 0x60A4. If the sensor refuses,
            // or none is attached, the old content stays.
            if (found->second->readReg(sensorReg, 2, out) == SimI2CAck::Ack)
                set16Locked(kRegMasterAddress, simLoadBe16(out));
        }
    }
    // The transfer is already done; this only sets how many polls still report it busy, even when
    // no sensor answered.
    masterPending_ = masterBusyPolls_;
}

SimI2CAck SimAp1302::readReg(std::uint16_t reg, std::size_t length,
                             std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (inReset_)
        return SimI2CAck::Nack;
    // Reading this register is what advances the apply. With 2 polls set, two reads return 0x000B
    // and the third returns 0 and counts the apply. A negative count stays pending.
    if (reg == kRegAtomic && get16Locked(kRegAtomic) == kAtomicApply) {
        if (windowPending_ == 0) {
            set16Locked(kRegAtomic, 0);
            ++windowApplies_;
        } else if (windowPending_ > 0) {
            --windowPending_;
        }
    }
    if (reg == kRegMasterCommand && (get16Locked(kRegMasterCommand) & kMasterBusy) != 0) {
        if (masterPending_ == 0)
            set16Locked(kRegMasterCommand, 0);
        else
            --masterPending_;
    }
    const std::uint32_t base = get32Locked(kRegWindowBase);
    out.clear();
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t address = (reg + i) & 0xFFFF;
        if (address >= kWindowStart && address < kWindowEnd) {
            // find() rather than operator[], so that reading an unwritten address gives 0 without
            // creating an entry.
            const auto found = advanced_.find(base + (address - kWindowStart));
            out.push_back(found == advanced_.end() ? 0 : found->second);
        } else {
            out.push_back(regs_[address]);
        }
    }
    return SimI2CAck::Ack;
}

// The address is the plain 7-bit one, unshifted, as masterCommandLocked() extracts it. A second
// sensor at the same address replaces the first.
void SimAp1302::attachSensor(std::uint8_t address, std::shared_ptr<SimI2CDevice> sensor) {
    std::lock_guard lock(mutex_);
    sensors_[address] = std::move(sensor);
}

// Takes effect at the next apply command; one already pending keeps its count.
void SimAp1302::setWindowPolls(int polls) {
    std::lock_guard lock(mutex_);
    windowPolls_ = polls;
}

void SimAp1302::setMasterBusyPolls(int polls) {
    std::lock_guard lock(mutex_);
    masterBusyPolls_ = polls;
}

// Sets the stage directly, so it is not recorded in bootStages_ and setBootFails() does not affect
// it.
void SimAp1302::startRunning() {
    std::lock_guard lock(mutex_);
    set16Locked(kRegBootStage, kStageRunning);
}

void SimAp1302::setBootFails(bool fails) {
    std::lock_guard lock(mutex_);
    bootFails_ = fails;
}

SimAp1302Output SimAp1302::output() const {
    std::lock_guard lock(mutex_);
    SimAp1302Output out;
    out.width = get16Locked(0x2000);
    out.height = get16Locked(0x2002);
    out.jpeg = (get16Locked(0x2012) & 0xFF) == 0x01;
    out.outputSelect = get16Locked(0x2014) & 0xF;
    const std::uint16_t gain = get16Locked(0x1010);
    // Gain has 8 fractional bits: 0x0180 gives 1.5. Zero, the value after power-on, counts as 1.0.
    out.gain = gain == 0 ? 1.0 : gain / 256.0;
    out.exposureUs = get32Locked(0x500C);
    // Integer division drops the fraction: 8500000 gives 33.
    out.framePeriodMs = get32Locked(0x60E8) / 256000;
    return out;
}

// Unlike readReg(), this does not count as a poll and also works while the chip is in reset.
std::uint16_t SimAp1302::reg16(std::uint16_t reg) const {
    std::lock_guard lock(mutex_);
    return get16Locked(reg);
}

// Stores the value without the side effects a bus write would have.
void SimAp1302::setReg16(std::uint16_t reg, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    set16Locked(reg, value);
}

// Takes an absolute address, whatever the window base is; bytes never written read as 0.
std::uint32_t SimAp1302::advanced(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto found = advanced_.find(address + i);
        value = (value << 8) | (found == advanced_.end() ? 0 : found->second);
    }
    return value;
}

void SimAp1302::setAdvanced(std::uint32_t address, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < 4; ++i)
        advanced_[address + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::vector<std::vector<std::uint8_t>> SimAp1302::downloadWrites() const {
    std::lock_guard lock(mutex_);
    return download_;
}

// Joins the writes in order of arrival; the registers they were sent to play no part.
std::vector<std::uint8_t> SimAp1302::downloadedImage() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> image;
    for (const auto& write : download_)
        image.insert(image.end(), write.begin(), write.end());
    return image;
}

std::size_t SimAp1302::firstPartSize() const {
    std::lock_guard lock(mutex_);
    return firstPart_;
}

std::vector<std::uint16_t> SimAp1302::bootStages() const {
    std::lock_guard lock(mutex_);
    return bootStages_;
}

std::vector<std::uint8_t> SimAp1302::dumpList() const {
    std::lock_guard lock(mutex_);
    return dumpList_;
}

int SimAp1302::windowApplies() const {
    std::lock_guard lock(mutex_);
    return windowApplies_;
}

int SimAp1302::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

}  // namespace sim::camreader
