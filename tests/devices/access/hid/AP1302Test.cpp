// The image co-processor: firmware download and start-up, the sensor behind it, register waits
// and the output-setting writers, against the simulated co-processor on a simulated I2C bus.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HidFixture.h"
#include "access/AP1302.h"
#include "access/II2C.h"
#include "camreader/SimAp1302.h"
#include "camreader/SimEeprom.h"
#include "camreader/SimI2CBus.h"

namespace {

using hidtest::operator<<;
using sim::camreader::SimAp1302;
using sim::camreader::SimEeprom;
using sim::camreader::SimI2CAck;
using sim::camreader::SimI2CBus;
using sim::camreader::SimI2COperation;
using sim::camreader::SimI2CTransaction;

// Stands in for the reader's transport: each transfer goes straight to the simulated bus.
class BusI2C final : public II2C {
public:
    // Keeps a reference, so the bus must outlive this object.
    explicit BusI2C(SimI2CBus& bus) : bus_(bus) {}
    int Initialize(IUsbDevice*) override { return 0; }
    // Device id and register are cut to 16 bits, the width the bus uses. A length of 0 gives an
    // empty transfer; it must not be negative, since it forms the end of the range.
    int WriteReg(int id, int reg, const std::uint8_t* data, int length) override {
        return result(bus_.writeReg(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(reg),
                                    {data, data + length}));
    }
    int Write(int id, const std::uint8_t* data, int length) override {
        return result(bus_.write(static_cast<std::uint16_t>(id), {data, data + length}));
    }
    int ReadReg(int id, int reg, std::uint8_t* buffer, int length) override {
        std::vector<std::uint8_t> out;
        const SimI2CAck ack = bus_.readReg(static_cast<std::uint16_t>(id),
                                           static_cast<std::uint16_t>(reg), length, out);
        // Copied before the status byte is set below, so the copy cannot overwrite it.
        std::copy(out.begin(), out.end(), buffer);
        // The bridge hands back its status byte where the register's bytes would be.
        if (ack != SimI2CAck::Ack && length > 0)
            buffer[0] = SimI2CBus::kNackStatus;
        return result(ack);
    }
    // Unlike ReadReg, a refused plain read puts no status byte into the buffer; the caller learns
    // of it from the result alone.
    int Read(int id, std::uint8_t* buffer, int length) override {
        std::vector<std::uint8_t> out;
        const SimI2CAck ack = bus_.read(static_cast<std::uint16_t>(id), length, out);
        std::copy(out.begin(), out.end(), buffer);
        return result(ack);
    }
    // Raw writes and combined commands succeed without reaching the bus, so they leave no trace in
    // its log.
    int WriteRaw(unsigned, const std::uint8_t*) override { return 0; }
    int ExecuteCommand(int, const std::uint8_t*, int, std::uint8_t*, int) override { return 0; }

private:
    // -12 is also what the transport's command tests expect for an I2C write that is not
    // acknowledged.
    static int result(SimI2CAck ack) { return ack == SimI2CAck::Ack ? 0 : -12; }
    SimI2CBus& bus_;
};

// A file that cannot be opened gives an empty vector and no error, so callers must check for that.
std::vector<std::uint8_t> loadImage(const std::string& name) {
    std::ifstream file(std::string(PELLAW_DATA_DIR) + "/coprocessor/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Places the co-processor on the bus, its reset line beside it as a device of its own, and a
// sensor behind it. The sensor is not on the bus itself: a test reaches it only through the
// co-processor's registers, unless it attaches another one directly.
class AP1302Test : public ::testing::Test, protected hidtest::PlatformFixture {
protected:
    void SetUp() override {
        setUpPlatform();
        chip_ = std::make_shared<SimAp1302>();
        bus_.attach(SimAp1302::kDeviceId, chip_);
        // Direct mode addresses the same chip by its second id, so both ids must lead to one set
        // of registers.
        bus_.alias(SimAp1302::kDirectDeviceId, SimAp1302::kDeviceId);
        bus_.attach(SimAp1302::kResetLineId, chip_->resetLine());
        sensor_ = std::make_shared<SimEeprom>();
        chip_->attachSensor(0x36, sensor_);
    }
    void TearDown() override { tearDownPlatform(); }

    // Keeps the order of the log but leaves out the reset line and sensors attached to the bus,
    // under whichever id the chip was addressed.
    std::vector<SimI2CTransaction> coprocessorTraffic() const {
        std::vector<SimI2CTransaction> traffic;
        for (auto& t : bus_.log())
            if (t.id == SimAp1302::kDeviceId || t.id == SimAp1302::kDirectDeviceId)
                traffic.push_back(t);
        return traffic;
    }

    // Members are destroyed in reverse order, so the AP1302 object goes first, then the adapter it
    // was given, and the bus that the adapter refers to last.
    SimI2CBus bus_;
    BusI2C i2c_{bus_};
    std::shared_ptr<SimAp1302> chip_;
    std::shared_ptr<SimEeprom> sensor_;
    AP1302 ap_;
};

struct DownloadCase {
    const char* name;
    const char* file;
    bool descriptor;  // false: the built-in image
    // Size of the piece that is written on its own before the rest of the image.
    std::uint32_t firstPart;
    std::vector<std::size_t> writeSizes;  // bytes of each download window write, in order
};

class AP1302DownloadTest : public AP1302Test, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(AP1302DownloadTest, SendsTheImageAndStartsIt) {
    const DownloadCase& c = GetParam();
    const std::vector<std::uint8_t> file = loadImage(c.file);
    // Catches a missing data file here, before an empty image could be mistaken for a download
    // fault.
    ASSERT_FALSE(file.empty()) << c.file;
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    // Refers to the bytes in file without owning them, so file has to stay alive through the
    // download.
    const AP1302FirmwareImage image{file.data(), static_cast<std::uint32_t>(file.size()),
                                    c.firstPart, 0};

    const std::uint64_t start = platform::clock::nowMs();
    // A null descriptor selects the built-in image. The file then serves only as the copy to
    // compare the downloaded bytes with.
    EXPECT_EQ(ap_.CoProcessorInit(c.descriptor ? &image : nullptr), 0);
    // A lower limit: polling may add time, but none of the pauses may be left out.
    EXPECT_GE(platform::clock::nowMs() - start, 602u);  // reset pulse, boot, first-part pause

    std::vector<std::size_t> sizes;
    for (const auto& write : chip_->downloadWrites())
        sizes.push_back(write.size());
    // The sizes prove where the image was cut, and the comparison after it proves that the joined
    // pieces are the image, complete and in order.
    EXPECT_EQ(sizes, c.writeSizes);
    EXPECT_EQ(chip_->downloadedImage(), file);
    EXPECT_EQ(chip_->firstPartSize(), c.firstPart);
    // The stages must come in this order. The final 0xFFFF stays readable at 0x6002, where a later
    // CoProcessorInit finds it and skips the download.
    EXPECT_EQ(chip_->bootStages(), (std::vector<std::uint16_t>{0x0002, 0xFFFF}));
    EXPECT_EQ(chip_->resets(), 1);
    EXPECT_EQ(chip_->reg16(0x6002), 0xFFFF);
    EXPECT_EQ(chip_->reg16(0x6132), 0x4700);
    EXPECT_EQ(chip_->reg16(0x53B4), 0x0000);
    // Start-up replaces only the low half, here with 0x0233. The high half 0xCAFE is the chip's
    // own and must survive.
    EXPECT_EQ(chip_->advanced(0x290014), 0xCAFE0233u);
    EXPECT_EQ(chip_->advanced(0x840008), 0x0E055313u);
    EXPECT_EQ(chip_->advanced(0x840018), 0x1400002Au);
    const std::vector<std::uint8_t> dumpList = {
        0xB0, 0x02, 0x20, 0x00, 0xB0, 0x02, 0x20, 0x02, 0xB0, 0x02, 0x00, 0x02, 0xB0, 0x02,
        0x00, 0x06, 0xB0, 0x08, 0x60, 0x04, 0xB0, 0x04, 0x01, 0xB0, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(chip_->dumpList(), dumpList);
    EXPECT_EQ(ap_.dumpListSize(), 54);
    // These two registers are set only when the built-in image is used; with a descriptor they
    // stay 0.
    EXPECT_EQ(chip_->reg16(0x1184), c.descriptor ? 0x0000 : 0x0003);
    EXPECT_EQ(chip_->reg16(0x2012), c.descriptor ? 0x0000 : 0x0081);
    EXPECT_EQ(countLines("AP1302::CoProcessorInit: END, res = 0"), 1);
}

// The first write and the second together fill one window of 8192 bytes: 192 + 8000, or 884 +
// 7308. Full windows follow, and the last write takes what is left. For the first row that is 8192
// + 8 x 8192 + 4436 = 78164 bytes, the size of the file. A changed image file changes the last
// number and possibly the count of full windows.
const DownloadCase kDownloadCases[] = {
    {"SmallMemoryImage",
     "AP1302FirmwareA.bin",
     true,
     0xC0,
     {192, 8000, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 4436}},
    {"LargeMemoryImage",
     "AP1302FirmwareB.bin",
     true,
     0xC0,
     {192, 8000, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 4476}},
    {"BuiltInImage",
     "AP1302FirmwareBuiltin.bin",
     false,
     884,
     {884, 7308, 8192, 8192, 8192, 8192, 8192, 8192, 6812}},
};

INSTANTIATE_TEST_SUITE_P(CoProcessor, AP1302DownloadTest, ::testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The single read of 0x6002 returns 0xFFFF, and that is the whole traffic: no reset, no download
// and no settings follow.
TEST_F(AP1302Test, RunningFirmwareIsNotDownloadedAgain) {
    chip_->startRunning();
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    EXPECT_EQ(ap_.CoProcessorInit(nullptr), 0);
    EXPECT_EQ(countLines("AP1302::CoProcessorInit: already initialized"), 1);
    const std::vector<SimI2CTransaction> expected = {
        {0x073C, SimI2COperation::ReadReg, 0x6002, {0xFF, 0xFF}, true}};
    EXPECT_EQ(bus_.log(), expected);
}

struct BadImageCase {
    const char* name;
    std::uint32_t size;
    std::uint32_t firstPart;
};

class AP1302BadImageTest : public AP1302Test, public ::testing::WithParamInterface<BadImageCase> {};

// The sizes are checked before the first transfer, so a bad image cannot leave the chip reset and
// without firmware. Initialize sends nothing either, or the log would not be empty.
TEST_P(AP1302BadImageTest, RefusedBeforeAnyTraffic) {
    const BadImageCase& c = GetParam();
    // The content does not matter, as the refusal has to come from the two sizes alone.
    const std::vector<std::uint8_t> bytes(c.size, 0x5A);
    const AP1302FirmwareImage image{bytes.data(), c.size, c.firstPart, 0};
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    EXPECT_EQ(ap_.CoProcessorInit(&image), -2);
    EXPECT_TRUE(bus_.log().empty());
}

// Each row breaks one rule and keeps the others. 0x1FFE is two bytes short of 8192; 0x2101 is
// large enough but odd; 78164 is the size of a good image, so there the first part is at fault,
// with 0xC1 odd and 0x2002 even but two bytes larger than the window.
const BadImageCase kBadImageCases[] = {
    {"SixKilobytes", 6 * 1024, 0xC0},
    {"JustUnderEightKilobytes", 0x1FFE, 0xC0},
    {"OddSize", 0x2001 + 0x100, 0xC0},
    {"OddFirstPart", 78164, 0xC1},
    {"FirstPartBeyondTheWindow", 78164, 0x2002},
};

INSTANTIATE_TEST_SUITE_P(CoProcessor, AP1302BadImageTest, ::testing::ValuesIn(kBadImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AP1302Test, SensorWriteAndReadGoThroughTheMaster) {
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    const std::uint16_t value = 0x1234;
    EXPECT_EQ(ap_.WriteRegSensor(0x36, 0x3000, &value), 0);
    EXPECT_EQ(sensor_->bytes(0x3000, 2), (std::vector<std::uint8_t>{0x12, 0x34}));

    // Only the writes to these two registers are collected; the other traffic of the transfer is
    // not pinned down by this test.
    std::vector<std::vector<std::uint8_t>> to60A4;
    std::vector<std::vector<std::uint8_t>> to60A0;
    for (const auto& t : coprocessorTraffic()) {
        if (t.operation == SimI2COperation::WriteReg && t.reg == 0x60A4)
            to60A4.push_back(t.bytes);
        if (t.operation == SimI2COperation::WriteReg && t.reg == 0x60A0)
            to60A0.push_back(t.bytes);
    }
    // The sensor's address appears shifted left by one, 0x36 as 0x6C, and is followed by the
    // register 0x3000, high byte first.
    EXPECT_EQ(to60A4, (std::vector<std::vector<std::uint8_t>>{{0x03, 0x6C, 0x30, 0x00}}));
    // The value fills the low half of a four-byte write, so 0x1234 goes out as 00 00 12 34.
    EXPECT_EQ(to60A0, (std::vector<std::vector<std::uint8_t>>{{0x00, 0x00, 0x12, 0x34}}));

    sensor_->setBytes(0x300A, {0x56, 0x40});
    std::uint16_t read = 0;
    EXPECT_EQ(ap_.ReadRegSensor(0x36, 0x300A, &read), 0);
    EXPECT_EQ(read, 0x5640);
}

TEST_F(AP1302Test, DirectModeAddressesTheSensorAtItsOwnId) {
    auto direct = std::make_shared<SimEeprom>();
    // In direct mode the sensor is a device on the bus itself, so this one is attached there and
    // not behind the chip.
    bus_.attach(0x4236, direct);
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x4236, 1), 0);
    EXPECT_EQ(ap_.deviceId(), 0x853C);
    const std::uint16_t value = 0xBEEF;
    EXPECT_EQ(ap_.WriteRegSensor(0x4236, 0x3000, &value), 0);
    std::uint16_t read = 0;
    EXPECT_EQ(ap_.ReadRegSensor(0x4236, 0x3000, &read), 0);
    EXPECT_EQ(read, 0xBEEF);
    // Exactly two transfers, both to the sensor's own id: nothing passes through the
    // co-processor's registers.
    const std::vector<SimI2CTransaction> expected = {
        {0x4236, SimI2COperation::WriteReg, 0x3000, {0xBE, 0xEF}, true},
        {0x4236, SimI2COperation::ReadReg, 0x3000, {0xBE, 0xEF}, true},
    };
    EXPECT_EQ(bus_.log(), expected);
    std::uint16_t version = 0;
    // The chip's own registers are still reached in this mode, under its direct id 0x853C.
    EXPECT_EQ(ap_.ReadRegICP(0x0000, &version), 0);
    EXPECT_EQ(version, 0x0265);
    EXPECT_EQ(bus_.log().back().id, 0x853C);
}

// A sensor that does not answer reads as 0, so a probe moves on to the next address instead of
// taking the bridge's status byte for an id.
TEST_F(AP1302Test, DirectReadOfAnAbsentSensorGivesZero) {
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x4236, 1), 0);
    // Nothing is attached at 0x4237. A value other than 0 beforehand shows that the failed read
    // clears the variable and does not just leave it alone.
    std::uint16_t read = 0xBEEF;
    EXPECT_NE(ap_.ReadRegSensor(0x4237, 0x0000, &read), 0);
    EXPECT_EQ(read, 0);
}

TEST_F(AP1302Test, WaitThatNeverMatchesGivesUpAfterFiveHundredReads) {
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    chip_->setReg16(0x5000, 0x0010);
    const std::uint64_t start = platform::clock::nowMs();
    // The result 1 marks a wait that ran out, as opposed to the negative codes for a failed
    // transfer.
    EXPECT_EQ(ap_.WaitRegister(0x5000, 0x0001, 0x00FF), 1);
    // 499 pauses of 2 ms make 998: one pause fewer than there are reads.
    EXPECT_EQ(platform::clock::nowMs() - start, 998u);
    EXPECT_EQ(bus_.log().size(), 500u);
}

// The object starts out assuming output 0 and format 0x8A, so setting those is no change. The
// refused 6 comes first and must not be remembered, or the following 0 would count as a change and
// cause traffic.
TEST_F(AP1302Test, UnchangedOrInvalidSettingsSendNothing) {
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    EXPECT_EQ(ap_.SetOutputSelect(6), -2);
    EXPECT_EQ(ap_.SetOutputSelect(0), 0);
    EXPECT_EQ(ap_.SetFormatByte(0x8A), 0);
    EXPECT_TRUE(bus_.log().empty());
}

TEST_F(AP1302Test, OutputSelectChangesInsideTheAtomicWindow) {
    ASSERT_EQ(ap_.Initialize(&i2c_, 0x0036, 0), 0);
    chip_->setReg16(0x2014, 0xABC5);
    // Makes the chip answer two polls with the window still busy, so the test sees the code wait
    // for the third.
    chip_->setWindowPolls(2);
    EXPECT_EQ(ap_.SetOutputSelect(3), 0);
    // Writing 1 to 0x1184 opens the window. The register is then read and written back with the
    // selection changed, 0xABC5 to 0xABC3, keeping its other bits. Writing 0x000B asks for the
    // change to be applied, and 0x1184 is polled until it reads 0. A write to 0x2014 outside these
    // two steps would not be atomic.
    const std::vector<SimI2CTransaction> expected = {
        {0x073C, SimI2COperation::WriteReg, 0x1184, {0x00, 0x01}, true},
        {0x073C, SimI2COperation::ReadReg, 0x2014, {0xAB, 0xC5}, true},
        {0x073C, SimI2COperation::WriteReg, 0x2014, {0xAB, 0xC3}, true},
        {0x073C, SimI2COperation::WriteReg, 0x1184, {0x00, 0x0B}, true},
        {0x073C, SimI2COperation::ReadReg, 0x1184, {0x00, 0x0B}, true},
        {0x073C, SimI2COperation::ReadReg, 0x1184, {0x00, 0x0B}, true},
        {0x073C, SimI2COperation::ReadReg, 0x1184, {0x00, 0x00}, true},
    };
    EXPECT_EQ(bus_.log(), expected);
    EXPECT_EQ(chip_->windowApplies(), 1);
    bus_.clearLog();
    EXPECT_EQ(ap_.SetOutputSelect(3), 0);  // remembered
    EXPECT_TRUE(bus_.log().empty());
}

// The bus, with the reads of one co-processor register refused once, as a NACK refuses them.
class ReadRefusingI2C final : public II2C {
public:
    ReadRefusingI2C(II2C& inner, int reg) : inner_(inner), reg_(reg) {}
    int Initialize(IUsbDevice* usb) override { return inner_.Initialize(usb); }
    int WriteReg(int id, int reg, const std::uint8_t* data, int length) override {
        return inner_.WriteReg(id, reg, data, length);
    }
    int Write(int id, const std::uint8_t* data, int length) override {
        return inner_.Write(id, data, length);
    }
    int ReadReg(int id, int reg, std::uint8_t* buffer, int length) override {
        // Refuses the first matching read only. Code that ignored the failure and carried on would
        // find a working bus again, and its wrong write would show in the log.
        if (reg == reg_ && !refused_) {
            refused_ = true;
            // Leaves the buffer as a refused read does, with the status byte first, so code that
            // ignored the result would work with that byte. The inner bus is not asked, and its
            // log has no entry for the read.
            std::fill_n(buffer, length, 0x00);
            buffer[0] = SimI2CBus::kNackStatus;
            return -12;
        }
        return inner_.ReadReg(id, reg, buffer, length);
    }
    int Read(int id, std::uint8_t* buffer, int length) override {
        return inner_.Read(id, buffer, length);
    }
    int WriteRaw(unsigned length, const std::uint8_t* data) override {
        return inner_.WriteRaw(length, data);
    }
    int ExecuteCommand(int id, const std::uint8_t* c, int cl, std::uint8_t* r, int rl) override {
        return inner_.ExecuteCommand(id, c, cl, r, rl);
    }

private:
    II2C& inner_;
    const int reg_;
    bool refused_ = false;
};

struct ReadModifyWriteCase {
    const char* name;
    std::uint16_t reg;  // the register read, and written back from what was read
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    int (*operation)(AP1302&);
};

// The setters get values that differ from the remembered ones, 3 instead of 0 and 0x81 instead of
// 0x8A. An unchanged value would return early, and the read to be refused would never happen.
const ReadModifyWriteCase kReadModifyWriteCases[] = {
    {"OutputSelect", 0x2014, [](AP1302& ap) { return ap.SetOutputSelect(3); }},
    {"FormatByte", 0x2012, [](AP1302& ap) { return ap.SetFormatByte(0x81); }},
    {"Reg2010Bit4", 0x2010, [](AP1302& ap) { return ap.ClearReg2010Bit4(); }},
    {"Reg52CABits", 0x52CA, [](AP1302& ap) { return ap.SetReg52CABits(); }},
    {"Reg5440Bits", 0x5440, [](AP1302& ap) { return ap.ClearReg5440Bits(); }},
    // the register-dump list goes to the address read from 0x1176
    {"DumpListAddress", 0x1176, [](AP1302& ap) { return ap.CoProcessorInit(nullptr); }},
};

class AP1302ReadModifyWriteTest : public AP1302Test,
                                  public ::testing::WithParamInterface<ReadModifyWriteCase> {};

TEST_P(AP1302ReadModifyWriteTest, FailedReadEndsItWithoutWriting) {
    const ReadModifyWriteCase& c = GetParam();
    ReadRefusingI2C refusing(i2c_, c.reg);
    ASSERT_EQ(ap_.Initialize(&refusing, 0x0036, 0), 0);
    chip_->setReg16(c.reg, 0x1234);
    // The adapter's code must come through unchanged and not be replaced by another or by 0.
    EXPECT_EQ(c.operation(ap_), -12);
    // Other writes are allowed, since CoProcessorInit sends many before it reads 0x1176. Only the
    // write-back and the dump list are forbidden.
    for (const SimI2CTransaction& t : coprocessorTraffic()) {
        if (t.operation != SimI2COperation::WriteReg)
            continue;
        EXPECT_NE(t.reg, c.reg) << "written back after the failed read";
        // With the address unknown, the list could land at any register, so it is recognised by
        // its first two bytes, 0xB0 0x02, wherever it was sent.
        const bool dumpList = t.bytes.size() >= 2 && t.bytes[0] == 0xB0 && t.bytes[1] == 0x02;
        EXPECT_FALSE(dumpList) << "list written to 0x" << std::hex << t.reg;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, AP1302ReadModifyWriteTest,
                         ::testing::ValuesIn(kReadModifyWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bus, with the read of one advanced register through the co-processor's window refused
// once: the data register is refused while the window's base names that register.
class WindowReadRefusingI2C final : public II2C {
public:
    WindowReadRefusingI2C(II2C& inner, std::uint32_t address) : inner_(inner), address_(address) {}
    int Initialize(IUsbDevice* usb) override { return inner_.Initialize(usb); }
    int WriteReg(int id, int reg, const std::uint8_t* data, int length) override {
        // Follows which advanced register the window points at. The four bytes come high byte
        // first: 00 29 00 14 gives 0x290014. Writes of another length leave the noted base as it
        // was.
        if (reg == kWindowBase && length == 4)
            base_ = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                    (std::uint32_t{data[2]} << 8) | data[3];
        return inner_.WriteReg(id, reg, data, length);
    }
    int Write(int id, const std::uint8_t* data, int length) override {
        return inner_.Write(id, data, length);
    }
    int ReadReg(int id, int reg, std::uint8_t* buffer, int length) override {
        // The data register serves all advanced registers, so its number alone is not enough: the
        // base must name the chosen one. Reads through the window at other bases pass, and so does
        // a second read at this one.
        if (reg == kWindowData && base_ == address_ && !refused_) {
            refused_ = true;
            std::fill_n(buffer, length, 0x00);
            buffer[0] = SimI2CBus::kNackStatus;
            return -12;
        }
        return inner_.ReadReg(id, reg, buffer, length);
    }
    int Read(int id, std::uint8_t* buffer, int length) override {
        return inner_.Read(id, buffer, length);
    }
    int WriteRaw(unsigned length, const std::uint8_t* data) override {
        return inner_.WriteRaw(length, data);
    }
    int ExecuteCommand(int id, const std::uint8_t* c, int cl, std::uint8_t* r, int rl) override {
        return inner_.ExecuteCommand(id, c, cl, r, rl);
    }
    // Lets a test prove that the read took place; without it, a start-up that ended earlier would
    // also leave the register unchanged and pass.
    bool refused() const { return refused_; }

private:
    static constexpr int kWindowBase = 0xF038;
    static constexpr int kWindowData = 0xE000;
    II2C& inner_;
    const std::uint32_t address_;
    std::uint32_t base_ = 0;
    bool refused_ = false;
};

// The start-up sets the low half of advanced register 0x290014 and keeps its high half: when
// the read is refused, the high half is unknown and the register is not written.
TEST_F(AP1302Test, RefusedReadOfAdvancedRegisterKeepsItWhole) {
    WindowReadRefusingI2C refusing(i2c_, 0x290014);
    ASSERT_EQ(ap_.Initialize(&refusing, 0x0036, 0), 0);
    // Taken from the simulated chip directly, not over the bus, so it does not use up the one
    // refusal.
    const std::uint32_t before = chip_->advanced(0x290014);
    // The failed read must also reach the caller; skipping the write and reporting success is not
    // enough.
    EXPECT_NE(ap_.CoProcessorInit(nullptr), 0);
    EXPECT_TRUE(refusing.refused());
    EXPECT_EQ(chip_->advanced(0x290014), before);
}

}  // namespace
