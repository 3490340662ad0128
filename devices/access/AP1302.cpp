// Access to the image co-processor in front of one MIPI camera.
#include "access/AP1302.h"

#include <platform/win32.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "access/II2C.h"
#include "logging/Log.h"

namespace {

#include "AP1302BuiltinImage.inc"

constexpr const char* kCategory = "CI";
constexpr int kInvalidParameter = -2;

constexpr std::uint16_t kRegChipVersion = 0x0000;
// Holds the address at which the register dump list is to be written, not the list itself.
constexpr std::uint16_t kRegDumpListAddress = 0x1176;
// Brackets a group of output register changes: openWindow writes 1 here, closeWindow writes 0x000B
// and waits until it reads 0.
constexpr std::uint16_t kRegAtomic = 0x1184;
constexpr std::uint16_t kRegOutputWidth = 0x2000;
constexpr std::uint16_t kRegOutputFormat = 0x2012;
constexpr std::uint16_t kRegOutputSelect = 0x2014;
constexpr std::uint16_t kReg2010 = 0x2010;
constexpr std::uint16_t kReg5002 = 0x5002;
constexpr std::uint16_t kReg5100 = 0x5100;
constexpr std::uint16_t kReg52CA = 0x52CA;
constexpr std::uint16_t kReg53B4 = 0x53B4;
constexpr std::uint16_t kReg5440 = 0x5440;
constexpr std::uint16_t kRegGain = 0x1010;
constexpr std::uint16_t kReg100C = 0x100C;
constexpr std::uint16_t kRegBootStage = 0x6002;
constexpr std::uint16_t kReg6132 = 0x6132;
constexpr std::uint16_t kRegMasterData = 0x60A0;
constexpr std::uint16_t kRegMasterAddress = 0x60A4;
constexpr std::uint16_t kRegMasterLength = 0x60A8;
constexpr std::uint16_t kRegMasterCommand = 0x60AC;
constexpr std::uint16_t kRegDownload = 0x8000;
// Gives access to the 32-bit address last written to kRegWindowBase. The base stays in force until
// the next write, so it has to be set before the data is touched.
constexpr std::uint16_t kRegWindowData = 0xE000;
constexpr std::uint16_t kRegWindowBase = 0xF038;

constexpr std::uint16_t kChipVersion = 0x0265;
constexpr std::uint16_t kStageReady = 0x0000;
constexpr std::uint16_t kStageFirstPart = 0x0002;
constexpr std::uint16_t kStageRunning = 0xFFFF;
constexpr std::uint16_t kAtomicOpen = 0x0001;
constexpr std::uint16_t kAtomicApply = 0x000B;
// Both command words have a bit within kMasterBusy (0x0301 & 7 is 1, 0x0032 & 7 is 2), and the
// wait after a command looks for those bits to clear.
constexpr std::uint16_t kMasterWrite = 0x0301;
constexpr std::uint16_t kMasterRead = 0x0032;
constexpr std::uint16_t kMasterBusy = 0x0007;     // bits 0-2 while a transfer runs
constexpr std::uint32_t kDownloadBlock = 0x2000;  // the download window is 8 KB

// The co-processor's reset line: register 0x0014 of a separate device.
constexpr int kResetDeviceId = 0x0507;
constexpr int kResetRegister = 0x0014;

// With a pause before each read but the first, a full wait sleeps 499 times 2 ms, about one
// second, plus the time of the reads.
constexpr int kWaitReads = 500;
constexpr DWORD kWaitPauseMs = 2;

// Sensor I2C master address word: register in bits 0-15, the sensor's 8-bit write address in
// bits 16-23, and bits 24-25 set.
std::uint32_t sensorAddressWord(int sensorId, std::uint16_t reg) {
    // Example: sensor 0x36 and register 0x3000 give 0x1B6 << 17 = 0x036C0000, then 0x036C3000. The
    // id is the 7-bit one; the shift by 17 rather than 16 turns it into the 8-bit write address
    // 0x6C.
    return ((static_cast<std::uint32_t>(sensorId) | 0x180u) << 17) | reg;
}

// Registers travel high byte first, whatever the host's byte order: 0x0265 is sent as 02 65.
std::vector<std::uint8_t> toBytes(const std::uint16_t* values, unsigned count) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2u * count);
    for (unsigned i = 0; i < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(values[i] >> 8));
        bytes.push_back(static_cast<std::uint8_t>(values[i]));
    }
    return bytes;
}

}  // namespace

// Must succeed before any register access, because the other methods use i2c_ without testing it.
// The pointer is kept, so the bus object has to outlive that use. A null bus returns 1 and leaves
// the state as it was. A non-zero direct also moves this object's own register traffic to
// kDirectDeviceId.
int AP1302::Initialize(II2C* i2c, std::uint16_t sensorId, std::uint8_t direct) {
    if (i2c == nullptr)
        return 1;
    std::lock_guard lock(mutex_);
    i2c_ = i2c;
    sensorId_ = sensorId;
    direct_ = direct;
    if (direct != 0)
        deviceId_ = kDirectDeviceId;
    return 0;
}

// Takes a length in bytes but logs it in 16-bit words, along with the first word of the data. That
// word is read only when two bytes are there, so a shorter buffer logs 0.
int AP1302::writeBytes(std::uint16_t reg, const std::uint8_t* bytes, unsigned length) {
    std::lock_guard lock(mutex_);
    const unsigned first = length >= 2 ? (bytes[0] << 8) | bytes[1] : 0;
    common::log::print("", 3, kCategory,
                       "AP1302::WriteRegICP: addr = 0x%04x, pBuf = 0x%04x, length = %u", reg, first,
                       length / 2);
    return i2c_->WriteReg(deviceId_, reg, bytes, static_cast<int>(length));
}

int AP1302::WriteRegICP(std::uint16_t reg, const std::uint16_t* values, unsigned count) {
    const auto bytes = toBytes(values, count);
    return writeBytes(reg, bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Sends the value as four bytes, high byte first, in a single bus write, so its two halves are not
// split into separate transfers.
int AP1302::WriteRegICP32(std::uint16_t reg, const std::uint32_t* value) {
    std::lock_guard lock(mutex_);
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(*value >> 24), static_cast<std::uint8_t>(*value >> 16),
        static_cast<std::uint8_t>(*value >> 8), static_cast<std::uint8_t>(*value)};
    common::log::print("", 3, kCategory,
                       "AP1302::WriteRegICP: addr = 0x%04x, pBuf = 0x%08x, length = %u", reg,
                       *value, 1u);
    return i2c_->WriteReg(deviceId_, reg, bytes, 4);
}

// Stores a value even when the bus read fails, so a caller must look at the result before it
// trusts the value, above all before writing a modified copy back.
int AP1302::ReadRegICP(std::uint16_t reg, std::uint16_t* value) {
    std::lock_guard lock(mutex_);
    std::uint8_t bytes[2] = {};
    const int res = i2c_->ReadReg(deviceId_, reg, bytes, 2);
    *value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    common::log::print("", 3, kCategory,
                       "AP1302::ReadRegICP: addr = 0x%04x, pBuf = 0x%04x, length = %u", reg, *value,
                       1u);
    return res;
}

int AP1302::ReadRegICP32(std::uint16_t reg, std::uint32_t* value) {
    std::lock_guard lock(mutex_);
    std::uint8_t bytes[4] = {};
    const int res = i2c_->ReadReg(deviceId_, reg, bytes, 4);
    *value = (static_cast<std::uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) |
             bytes[3];
    common::log::print("", 3, kCategory,
                       "AP1302::ReadRegICP: addr = 0x%04x, pBuf = 0x%08x, length = %u", reg, *value,
                       1u);
    return res;
}

// The lock spans both writes, since another thread moving the window base between them would send
// the data to the wrong address. The nested calls lock the same mutex again, so mutex_ has to be a
// recursive one.
int AP1302::WriteRegICPAdv(std::uint32_t address, const std::uint32_t* value) {
    std::lock_guard lock(mutex_);
    common::log::print("", 3, kCategory,
                       "AP1302::WriteRegICPAdv: addr = 0x%08x, pBuf = 0x%08x, length = %u", address,
                       *value, 1u);
    int res = WriteRegICP32(kRegWindowBase, &address);
    res |= WriteRegICP32(kRegWindowData, value);
    return res;
}

int AP1302::ReadRegICPAdv(std::uint32_t address, std::uint32_t* value) {
    // Held across both steps for the same reason as in WriteRegICPAdv: the base must still be ours
    // when the data is read.
    std::lock_guard lock(mutex_);
    int res = WriteRegICP32(kRegWindowBase, &address);
    res |= ReadRegICP32(kRegWindowData, value);
    common::log::print("", 3, kCategory,
                       "AP1302::ReadRegICPAdv: addr = 0x%08x, pBuf = 0x%08x, length = %u", address,
                       *value, 1u);
    return res;
}

// Polls until the masked bits equal expected, which must therefore lie within mask. Returns 0 on a
// match from a good read. A failed read ends the wait at once instead of being retried, and
// running out of reads gives 1.
int AP1302::WaitRegister(std::uint16_t reg, std::uint16_t expected, std::uint16_t mask) {
    for (int read = 0; read < kWaitReads; ++read) {
        if (read > 0)
            Sleep(kWaitPauseMs);
        std::uint16_t value = 0;
        const int res = ReadRegICP(reg, &value);
        // Tested before the read's own result; a match from a failed read still returns that
        // failure through res.
        if ((value & mask) == expected)
            return res;
        if (res != 0)
            return 1;
    }
    return 1;
}

int AP1302::sensorMasterIdle() {
    return WaitRegister(kRegMasterCommand, 0, kMasterBusy);
}

// In direct mode the sensor is addressed on the bus by its own id. Otherwise the co-processor's
// I2C master carries the value: its registers are filled and a command word starts the transfer.
// The lock is held throughout, because those registers are shared by every sensor access.
int AP1302::WriteRegSensor(int sensorId, std::uint16_t reg, const std::uint16_t* value) {
    std::lock_guard lock(mutex_);
    int res = 0;
    if (direct_ != 0) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(*value >> 8),
                                       static_cast<std::uint8_t>(*value)};
        res = i2c_->WriteReg(sensorId, reg, bytes, 2);
    } else {
        const std::uint32_t length = 2;
        const std::uint32_t data = *value;
        const std::uint32_t address = sensorAddressWord(sensorId, reg);
        const std::uint16_t command = kMasterWrite;
        // An earlier transfer must be over before its length, data and address registers are
        // overwritten.
        res |= sensorMasterIdle();
        res |= WriteRegICP32(kRegMasterLength, &length);
        res |= WriteRegICP32(kRegMasterData, &data);
        res |= WriteRegICP32(kRegMasterAddress, &address);
        // The command goes last, when length, data and address are in place; the wait after it
        // keeps the method from returning while the transfer still runs.
        res |= WriteRegICP(kRegMasterCommand, &command, 1);
        res |= sensorMasterIdle();
    }
    common::log::print("", 3, kCategory,
                       "AP1302::WriteRegSensor: addr = 0x%04x, pBuf = 0x%04x, length = %u", reg,
                       *value, 1u);
    return res;
}

// Mirrors WriteRegSensor, but the master's registers change roles: the data register carries the
// sensor address word, and the address register names where the result is to be put.
int AP1302::ReadRegSensor(int sensorId, std::uint16_t reg, std::uint16_t* value) {
    std::lock_guard lock(mutex_);
    int res = 0;
    if (direct_ != 0) {
        std::uint8_t bytes[2] = {};
        res = i2c_->ReadReg(sensorId, reg, bytes, 2);
        // A failed read leaves the bridge's status byte in the buffer, which is no value.
        *value = res == 0 ? static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]) : 0;
    } else {
        const std::uint32_t length = 2;
        const std::uint32_t address = sensorAddressWord(sensorId, reg);
        // The result lands in the register that names it.
        const std::uint32_t resultRegister = kRegMasterAddress;
        // resultRegister is 0x60A4, the number of the address register itself, so the sensor's
        // value replaces it there. It can be fetched only after the second idle wait.
        const std::uint16_t command = kMasterRead;
        res |= sensorMasterIdle();
        res |= WriteRegICP32(kRegMasterLength, &length);
        res |= WriteRegICP32(kRegMasterData, &address);
        res |= WriteRegICP32(kRegMasterAddress, &resultRegister);
        res |= WriteRegICP(kRegMasterCommand, &command, 1);
        res |= sensorMasterIdle();
        res |= ReadRegICP(kRegMasterAddress, value);
    }
    common::log::print("", 3, kCategory,
                       "AP1302::ReadRegSensor: addr = 0x%04x, pBuf = 0x%04x, length = %u", reg,
                       *value, 1u);
    return res;
}

// Sends the image in stored byte order: the first part, the boot stage switch, the rest of the
// first 8 KB, then 8 KB blocks and the tail. Stops sending at the first failed block.
int AP1302::downloadImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t firstPart) {
    // With size 0x5000 and firstPart 0x0C00: 0x0C00 bytes go to 0x8000, the stage is set to 2,
    // 0x1400 bytes go to 0x8C00, one full block goes to 0x8000 and the last 0x1000 bytes go there
    // too.
    const std::uint16_t stage = kStageFirstPart;
    int res = writeBytes(kRegDownload, image, firstPart);
    res |= WriteRegICP(kRegBootStage, &stage, 1);
    Sleep(2);  // lets the boot stage take the first part before the rest arrives
    res |= writeBytes(static_cast<std::uint16_t>(kRegDownload + firstPart), image + firstPart,
                      kDownloadBlock - firstPart);
    std::uint32_t sent = kDownloadBlock;
    // The subtraction is unsigned and would wrap for a size below one block; CoProcessorInit
    // rejects such images first. Every later block starts again at the beginning of the window.
    while (size - sent >= kDownloadBlock && res == 0) {
        res |= writeBytes(kRegDownload, image + sent, kDownloadBlock);
        sent += kDownloadBlock;
    }
    if (size > sent && res == 0)
        res |= writeBytes(kRegDownload, image + sent, size - sent);
    return res;
}

// Resets the co-processor, downloads an image, starts it and writes the initial register setup. A
// null image selects the built-in one. Results are combined with OR, so a non-zero return says
// that something failed, not which step or with what code.
int AP1302::CoProcessorInit(const AP1302FirmwareImage* image) {
    int res = 0;
    AP1302FirmwareImage chosen{kAP1302BuiltinImage, kAP1302BuiltinImageSize,
                               kAP1302BuiltinImageFirstPart, kAP1302BuiltinImageCheck};
    if (image == nullptr) {
        std::uint16_t stage = 0;
        res = ReadRegICP(kRegBootStage, &stage);
        // Only the built-in case may skip the work, setup writes included. A caller's own image is
        // always loaded, even over a running one.
        if (stage == kStageRunning) {
            common::log::print("", 3, kCategory, "AP1302::CoProcessorInit: already initialized");
            return res;
        }
    } else {
        chosen = *image;
    }
    // The image is run-time data: its layout must fit the download steps, or they would read
    // past its end.
    if (chosen.data == nullptr || chosen.size < kDownloadBlock || chosen.size % 2 != 0 ||
        chosen.firstPart % 2 != 0 || chosen.firstPart > kDownloadBlock)
        return kInvalidParameter;
    // The download reads from this copy, so the caller's buffer is not touched from here on.
    const std::vector<std::uint8_t> work(chosen.data, chosen.data + chosen.size);

    const std::uint8_t holdReset[2] = {0x00, 0x00};
    const std::uint8_t releaseReset[2] = {0x00, 0x02};
    // The reset line hangs on another bus device, hence the direct bus call with its own id
    // instead of the register methods, which address deviceId_.
    res |= i2c_->WriteReg(kResetDeviceId, kResetRegister, holdReset, 2);
    Sleep(100);  // reset pulse
    res |= i2c_->WriteReg(kResetDeviceId, kResetRegister, releaseReset, 2);
    Sleep(500);  // the co-processor's boot ROM start-up
    // The download starts only after these waits: the expected version shows that the chip answers
    // again, and stage 0 that it is ready for an image.
    res |= WaitRegister(kRegChipVersion, kChipVersion, 0xFFFF);
    res |= WaitRegister(kRegBootStage, kStageReady, 0xFFFF);

    res |= downloadImage(work.data(), chosen.size, chosen.firstPart);

    // Writing 0xFFFF ends the download, and the same value read back confirms the start. It is
    // also what a later call with a null image tests for.
    const std::uint16_t running = kStageRunning;
    res |= WriteRegICP(kRegBootStage, &running, 1);
    res |= WaitRegister(kRegBootStage, kStageRunning, 0xFFFF);
    // Only the outcome of this read counts; the value is dropped.
    std::uint32_t unused = 0;
    res |= ReadRegICPAdv(0x2A00A0, &unused);

    if (image == nullptr) {
        const std::uint16_t open = kAtomicOpen;
        const std::uint16_t format = 0x0081;
        const std::uint16_t builtIn = 3;
        res |= WriteRegICP(kRegAtomic, &open, 1);
        res |= WriteRegICP(kRegOutputFormat, &format, 1);
        res |= WriteRegICP(kRegAtomic, &builtIn, 1);
    }
    res |= WriteAdvancedSetup();
    // 284.0 * 64 is 18176, or 0x4700.
    const auto fixed = static_cast<std::uint16_t>(std::lround(284.0 * 64));  // 6 fraction bits
    res |= WriteRegICP(kReg6132, &fixed, 1);
    res |= UpdateAdvancedReg290014();
    const std::uint16_t zero = 0;
    res |= WriteRegICP(kReg53B4, &zero, 1);
    res |= WriteRegisterDumpList();
    common::log::print("", 3, kCategory, "AP1302::CoProcessorInit: END, res = %x", res);
    return res;
}

int AP1302::WriteAdvancedSetup() {
    struct Write32 {
        std::uint16_t reg;
        std::uint32_t value;
    };
    static constexpr Write32 kSetup[] = {
        {0xE008, 0x0E055313}, {0xE00C, 0x00453718}, {0xE010, 0x00180027},
        {0xE014, 0x00411217}, {0xE018, 0x1400002A},
    };
    const std::uint32_t base = 0x840000;
    // The base is set once, and the writes then use offsets 0x08 to 0x18 from the window's start
    // at 0xE000. Any other window access in between would move the base.
    int res = WriteRegICP32(kRegWindowBase, &base);
    for (const auto& write : kSetup)
        res |= WriteRegICP32(write.reg, &write.value);
    return res;
}

int AP1302::UpdateAdvancedReg290014() {
    std::uint32_t value = 0;
    const int res = ReadRegICPAdv(0x290014, &value);
    if (res != 0)
        return res;  // the high half is unknown: writing would replace it with zeros
    // Only the low half changes: 0x12345678 becomes 0x12340233.
    value = (value & 0xFFFF0000u) | 0x0233u;
    return WriteRegICPAdv(0x290014, &value);
}

// Builds the list of registers to dump and writes it to the address that the co-processor itself
// supplies. Each entry takes two words, a tagged length and a register, and two zero words end the
// list.
int AP1302::WriteRegisterDumpList() {
    struct Entry {
        std::uint16_t length;
        std::uint16_t reg;
    };
    static constexpr Entry kEntries[] = {
        {2, 0x2000}, {2, 0x2002}, {2, 0x0002}, {2, 0x0006}, {8, 0x6004}, {4, 0x01B0},
    };
    std::vector<std::uint16_t> words;
    int size = 10;
    for (const auto& entry : kEntries) {
        // The length shares the word with the 0xB000 tag, so it must stay below 0x1000: eight
        // bytes from 0x6004 become 0xB008, 0x6004.
        words.push_back(static_cast<std::uint16_t>(0xB000 | entry.length));
        words.push_back(entry.reg);
        // Counts each entry's data plus the four bytes of its two words. The six entries give 10 +
        // 20 + 24 = 54, while the list written out is only 14 words long.
        size += entry.length + 4;
    }
    words.push_back(0);
    words.push_back(0);
    std::uint16_t address = 0;
    const int res = ReadRegICP(kRegDumpListAddress, &address);
    if (res != 0)
        return res;  // no place known to write the list to
    dumpListSize_ = size;
    return WriteRegICP(address, words.data(), static_cast<unsigned>(words.size()));
}

// Each caller must pair this with closeWindow, also on its error paths.
int AP1302::openWindow() {
    const std::uint16_t open = kAtomicOpen;
    return WriteRegICP(kRegAtomic, &open, 1);
}

int AP1302::closeWindow() {
    const std::uint16_t apply = kAtomicApply;
    int res = WriteRegICP(kRegAtomic, &apply, 1);
    // The register reading 0 again marks the end of the apply step; returning sooner could let the
    // next window open over it.
    res |= WaitRegister(kRegAtomic, 0, 0xFFFF);
    return res;
}

int AP1302::SetOutputSelect(int selection) {
    if (selection < 0 || selection >= 6)
        return kInvalidParameter;
    // An unchanged selection costs no bus traffic. outputSelect_ is updated only after a
    // successful write, so a failed one can be repeated with the same argument.
    if (selection == outputSelect_)
        return 0;
    int res = openWindow();
    std::uint16_t value = 0;
    const int read = ReadRegICP(kRegOutputSelect, &value);
    if (read != 0) {
        closeWindow();  // nothing changed inside it
        return read;
    }
    // Replaces the low four bits and keeps the rest: 0x0123 with selection 4 becomes 0x0124.
    value = static_cast<std::uint16_t>((value & 0xFFF0) | selection);
    const int written = WriteRegICP(kRegOutputSelect, &value, 1);
    res |= written | closeWindow();
    if (written == 0)
        outputSelect_ = selection;
    return res;
}

int AP1302::SetOutputSize(int width, int height) {
    // Both values go out in one write starting at 0x2000, so 1920 by 1080 is sent as 07 80 04 38.
    // Each is cut to 16 bits.
    const std::uint16_t size[2] = {static_cast<std::uint16_t>(width),
                                   static_cast<std::uint16_t>(height)};
    int res = openWindow();
    res |= WriteRegICP(kRegOutputWidth, size, 2);
    res |= closeWindow();
    return res;
}

int AP1302::SetFormatByte(int format) {
    if (format == outputFormat_)
        return 0;
    int res = openWindow();
    std::uint16_t value = 0;
    const int read = ReadRegICP(kRegOutputFormat, &value);
    if (read != 0) {
        closeWindow();  // nothing changed inside it
        return read;
    }
    // The high byte belongs to other settings and is kept: 0x1250 with format 0x81 becomes 0x1281.
    value = static_cast<std::uint16_t>((value & 0xFF00) | (format & 0xFF));
    const int written = WriteRegICP(kRegOutputFormat, &value, 1);
    res |= written | closeWindow();
    if (written == 0)
        outputFormat_ = format;
    return res;
}

int AP1302::WriteReg5002() {
    const std::uint16_t value = 0x0290;
    const int res = WriteRegICP(kReg5002, &value, 1);
    flags_[4] = 0;
    return res;
}

int AP1302::WriteReg5100() {
    const std::uint16_t value = 0x1150;
    // The recorded state follows the register, so it changes only if the write succeeded.
    const int res = WriteRegICP(kReg5100, &value, 1);
    if (res == 0)
        state5100_ = 3;
    return res;
}

int AP1302::SetFixedPointGain(double gain) {
    // A gain of 1.5 becomes 384, or 0x0180. The gain has to be at least 0 and round to less than
    // 256, since the 16-bit cast wraps beyond that: 256.0 would be written as 0.
    const auto value = static_cast<std::uint16_t>(std::lround(gain * 256));  // 8 fraction bits
    const int res = WriteRegICP(kRegGain, &value, 1);
    if (res == 0)
        gain_ = gain;
    return res;
}

int AP1302::WriteReg100C(int value) {
    const auto word = static_cast<std::uint16_t>(value);
    const int res = WriteRegICP(kReg100C, &word, 1);
    if (res == 0)
        value100C_ = value;
    return res;
}

int AP1302::ClearReg2010Bit4() {
    std::uint16_t value = 0;
    const int read = ReadRegICP(kReg2010, &value);
    if (read != 0)
        return read;  // a value built from a failed read would overwrite the register
    // Clears one bit and leaves the other fifteen as read.
    value = static_cast<std::uint16_t>(value & ~0x0010);
    const int written = WriteRegICP(kReg2010, &value, 1);
    if (written == 0)
        reg2010Bit4_ = 0;
    return written;
}

int AP1302::SetReg52CABits() {
    std::uint16_t value = 0;
    const int read = ReadRegICP(kReg52CA, &value);
    if (read != 0)
        return read;  // a value built from a failed read would overwrite the register
    // The mask clears bits 0, 2 and 3, and the OR sets bits 1, 4 and 5, so the low four bits end
    // up as 2: 0x114D becomes 0x1172.
    value = static_cast<std::uint16_t>((value & 0xFFF2) | 0x0032);
    const int written = WriteRegICP(kReg52CA, &value, 1);
    if (written == 0)
        state52CA_ = 2;
    return written;
}

int AP1302::ClearReg5440Bits() {
    std::uint16_t value = 0;
    const int read = ReadRegICP(kReg5440, &value);
    if (read != 0)
        return read;  // a value built from a failed read would overwrite the register
    // Clears bits 0 and 1 only: 0x0107 becomes 0x0104.
    value = static_cast<std::uint16_t>(value & ~0x0003);
    const int written = WriteRegICP(kReg5440, &value, 1);
    if (written == 0)
        state5440_ = 0;
    return written;
}
