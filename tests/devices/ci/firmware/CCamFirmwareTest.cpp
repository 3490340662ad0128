// The FX2 bridge firmware component over the simulated reader: the C0 boot record by device
// type and sensor, and the FIFO flag in the bridge's RAM.
#include <gtest/gtest.h>

#include "FirmwareFixture.h"
#include "ForwardingUsbDevice.h"

namespace firmwaretest {
namespace {

class CCamFirmwareTest : public FirmwareFixture {};

struct RecordCase {
    const char* name;
    int chipId;
    int deviceType;
    bool useDeviceType;
    std::uint16_t productId;  // what pid holds afterwards (it starts at 0xAAAA)
    std::uint16_t deviceId;   // 0: nothing written
};

// The first two rows differ only in useDeviceType: without it, sensor 0x1801 on type 40 gets no
// record and pid keeps 0xAAAA. For the plain reader, type 0, the 0x1621 row finds its id with the
// flag set and the 0x1801 row without it.
const RecordCase kRecordCases[] = {
    {"Type40Mt9pByType", 0x1801, 40, true, 0xE02A, 0x0202},
    {"Type40WithoutTypeKeepsTheId", 0x1801, 40, false, 0xAAAA, 0},
    {"UnknownSensorPlainReaderGeneric", 0x9999, 0, false, 0xC000, 0x0001},
    {"Mt9tPlainReaderWhateverTheFlag", 0x1621, 0, true, 0xC006, 0x0202},
    {"Mt9pPlainReader", 0x1801, 0, false, 0xE014, 0x0202},
    {"Type37UnknownSensorGeneric", 0x5555, 37, true, 0xC000, 0x0001},
    {"Type38Mt9t", 0x1621, 38, true, 0xE009, 0x0202},
    {"Type24AnySensor", 0x5555, 24, true, 0xE005, 0x0202},
    {"UnlistedTypeGeneric", 0x1801, 99, true, 0xC000, 0x0001},
};

class Fx2WriteBootHeaderTest : public CCamFirmwareTest,
                               public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Fx2WriteBootHeaderTest, WritesTheC0RecordOfTheRowOrNothing) {
    const RecordCase& c = GetParam();
    IFirmware& firmware = start(kFx2Product);
    std::uint16_t pid = 0xAAAA;
    // The call answers 0 even for the row that writes nothing, so only pid and the memory tell the
    // two outcomes apart.
    EXPECT_EQ(firmware.WriteBootHeader(c.chipId, 0, c.deviceType, c.useDeviceType, &pid), 0);
    EXPECT_EQ(pid, c.productId);
    if (c.deviceId == 0) {
        EXPECT_TRUE(bootRecordErased());
        return;
    }
    // Both ids are stored low byte first: 0xE02A with 0x0202 gives 0x2A, 0xE0, 0x02, 0x02 between
    // the fixed bytes.
    const Bytes expected{0xC0,
                         0x8D,
                         0x3A,
                         static_cast<std::uint8_t>(c.productId),
                         static_cast<std::uint8_t>(c.productId >> 8),
                         static_cast<std::uint8_t>(c.deviceId),
                         static_cast<std::uint8_t>(c.deviceId >> 8),
                         0x01};
    EXPECT_EQ(reader_->eeprom().bytes(0, 8), expected);
    EXPECT_EQ(replug(), c.productId);
}

INSTANTIATE_TEST_SUITE_P(Rows, Fx2WriteBootHeaderTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CCamFirmwareTest, InitEepromWritesTheRecordWithTheCommonDeviceId) {
    IFirmware& firmware = start(kFx2Product);
    EXPECT_EQ(firmware.InitEEPROM(0, 0), -2);
    EXPECT_TRUE(bootRecordErased());
    // Boot type 7 is accepted here, while the FX3 component refuses type 2. The device id becomes
    // 0x0202, although WriteBootHeader pairs the same product id 0xC000 with 0x0001.
    EXPECT_EQ(firmware.InitEEPROM(0xC000, 7), 0);
    EXPECT_EQ(reader_->eeprom().bytes(0, 8),
              (Bytes{0xC0, 0x8D, 0x3A, 0x00, 0xC0, 0x02, 0x02, 0x01}));
    // Unlike the FX3 component, this one must leave no line with its name in the log, on the
    // refusal or on the success.
    for (const std::string& line : logLines())
        EXPECT_EQ(line.find("CCamFirmware"), std::string::npos) << line;
    EXPECT_EQ(replug(), 0xC000);
}

// The reader's transport, except that bridge RAM reads answer "not supported by the bridge", as
// on a bridge without vendor-request support.
class NoRamRequestsUsbDevice final : public devicetest::ForwardingUsbDevice {
public:
    using ForwardingUsbDevice::ForwardingUsbDevice;
    int Command(const std::uint8_t* command, std::int32_t length, void* data,
                std::uint32_t dataLength) override {
        // The length is tested first so that an empty command is forwarded without its first byte
        // being read.
        if (length > 0 && command[0] == 0x1B)
            return -30;
        return ForwardingUsbDevice::Command(command, length, data, dataLength);
    }
};

// The fake reader's parts, with the transport above in its place.
class NoRamRequestsReader final : public citest::EmptyReader {
public:
    // Wraps the inner reader's transport by reference, so the inner reader must already be open
    // and must outlive this object.
    explicit NoRamRequestsReader(FakeReader& inner) : inner_(inner), usb_(*inner.GetUsbDevice()) {}
    IUsbDevice* GetUsbDevice() override { return &usb_; }
    II2C* GetI2C() override { return inner_.GetI2C(); }
    IMemory* GetMemory() override { return inner_.GetMemory(); }

private:
    FakeReader& inner_;
    NoRamRequestsUsbDevice usb_;
};

struct FlagCase {
    const char* name;
    bool noRamRequests;
    std::uint8_t ram;
    bool failRead;
    int result;
    bool flag;  // it starts false when the read fails, else opposite to the expected value
};

// 0x02 has only bit 1 set and 0xFD has every bit but that one, so a test of the wrong bit fails
// both rows. The row without RAM requests holds 0x00, which would read as false; its true must
// come from the -30 answer.
const FlagCase kFlagCases[] = {
    {"FifoEmpty", false, 0x02, false, 0, true},
    {"FifoHoldsData", false, 0xFD, false, 0, false},
    {"NoRamRequestsCountsAsEmpty", true, 0x00, false, 0, true},
    {"FailedReadLeavesTheFlag", false, 0x02, true, -4, false},
};

class Fx2BootFlagTest : public CCamFirmwareTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(Fx2BootFlagTest, ReadsBitOneOfTheFifoState) {
    const FlagCase& c = GetParam();
    IFirmware& firmware = start(kFx2Product);
    // Declared outside the if so that the replacement reader is still alive when GetBootFlag uses
    // it.
    std::unique_ptr<NoRamRequestsReader> noRam;
    if (c.noRamRequests) {
        noRam = std::make_unique<NoRamRequestsReader>(*reader_);
        // A second Initialize rebinds the component that start() had bound to the plain reader.
        ASSERT_EQ(firmware.Initialize(noRam.get()), 0);
    }
    reader_->bridge().writeRam(0xE6A7, {c.ram});
    if (c.failRead)
        reader_->bridge().failRequest(0xA2, ERROR_GEN_FAILURE);
    // Starting from the opposite value shows that the call wrote the flag. For the failed read the
    // RAM holds 0x02, which would give true, so a flag that is still false was not touched.
    bool flag = c.failRead ? false : !c.flag;
    EXPECT_EQ(firmware.GetBootFlag(&flag), c.result);
    EXPECT_EQ(flag, c.flag);
}

INSTANTIATE_TEST_SUITE_P(States, Fx2BootFlagTest, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace firmwaretest
