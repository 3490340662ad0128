// The transport's open and its numbered information against the simulated reader.
#include "TransportFixture.h"

namespace transporttest {
namespace {

struct OpenCase {
    const char* name;
    std::uint16_t productId;
    std::uint16_t firmware;
    // The minor number of Windows 6.x: 0 leads to blocks of 1024 bytes, 1 to blocks of 4096.
    DWORD osMinor;
    const char* cpu;
    bool isFx3;
    // Depends on the firmware word and not on the product: 0x3312 counts as new even below the FX3
    // range, while 0x3412 does not.
    bool newFirmware;
    std::uint32_t blockSize;
    bool amd;
};

class TransportOpenTest : public TransportFixture,
                          public ::testing::WithParamInterface<OpenCase> {};

TEST_P(TransportOpenTest, LearnsBridgeAndHost) {
    const OpenCase& c = GetParam();
    // The host is described before the open, so these values are in place whenever the transport
    // looks at them.
    platform::host::setOsVersion(6, c.osMinor);
    platform::host::setCpuVendor(c.cpu);
    auto config = readerConfig(c.productId);
    config.firmwareVersion = c.firmware;
    ASSERT_EQ(open(config), 0);
    EXPECT_EQ(transport_->IsFX3(), c.isFx3);
    EXPECT_EQ(transport_->IsNewFirmware(), c.newFirmware);
    EXPECT_EQ(transport_->blockSize(), c.blockSize);
    // Starts as neither 0 nor 1, so a GetInfo that succeeds without writing an answer fails the
    // comparison.
    std::uint8_t amd = 0xEE;
    EXPECT_EQ(transport_->GetInfo(10, &amd), 0);
    EXPECT_EQ(amd, c.amd ? 1 : 0);
    std::uint16_t version = 0;
    EXPECT_EQ(transport_->GetInfo(3, &version), 0);
    EXPECT_EQ(version, c.firmware);
}

// Each row changes one thing against the first. 0xE1FF, 0xE200 and 0xE3FF test the edges of the
// FX3 product range. The last two rows hold the AMD vendor string in its usual spelling and as it
// reads when the CPUID registers are joined in EBX, ECX, EDX order; both must be recognised.
const OpenCase kOpenCases[] = {
    {"NewFirmware", 0xE2A5, 0x3312, 1, "GenuineIntel", true, true, 4096, false},
    {"OtherFirmware", 0xE2A5, 0x3412, 1, "GenuineIntel", true, false, 4096, false},
    {"BelowFx3Range", 0xE1FF, 0x3312, 1, "GenuineIntel", false, true, 4096, false},
    {"Fx3RangeStart", 0xE200, 0x3312, 1, "GenuineIntel", true, true, 4096, false},
    {"Fx3RangeEnd", 0xE3FF, 0x3312, 1, "GenuineIntel", true, true, 4096, false},
    {"VistaSmallBlocks", 0xE2A5, 0x3312, 0, "GenuineIntel", true, true, 1024, false},
    {"AmdProcessor", 0xE2A5, 0x3312, 1, "AuthenticAMD", true, true, 4096, true},
    {"AmdRegisterOrder", 0xE2A5, 0x3312, 1, "AuthcAMDenti", true, true, 4096, true},
};

INSTANTIATE_TEST_SUITE_P(Readers, TransportOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two words are checked even when the call fails: a refused request must leave zeros in the
// caller's buffer, not what was there before.
struct InfoWordCase {
    const char* name;
    std::uint16_t productId;
    SimDriverVersion driver;
    int expected;
    std::uint16_t first;
    std::uint16_t second;
};

class InfoWordTest : public TransportFixture, public ::testing::WithParamInterface<InfoWordCase> {};

TEST_P(InfoWordTest, GetInfoEight) {
    const InfoWordCase& c = GetParam();
    auto config = readerConfig(c.productId, c.driver);
    // Four distinct bytes make the order visible: 0x12 0x34 must come out as 0x1234 and 0x56 0x78
    // as 0x5678.
    config.infoWord = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(open(config), 0);
    std::uint16_t words[2] = {0xEEEE, 0xEEEE};
    EXPECT_EQ(transport_->GetInfo(8, words), c.expected);
    EXPECT_EQ(words[0], c.first);
    EXPECT_EQ(words[1], c.second);
}

// An FX2 reader succeeds with zeros whatever its driver. For FX3, versions 10.3.9 and 10.4.0 stand
// on either side of the limit: the first gives -15, the second the words.
const InfoWordCase kInfoWordCases[] = {
    {"Fx2HasNone", kFx2Product, {10, 5, 10}, 0, 0, 0},
    {"Fx3OldDriver", kFx3Product, {10, 3, 9}, -15, 0, 0},
    {"Fx3BigEndianWords", kFx3Product, {10, 4, 0}, 0, 0x1234, 0x5678},
};

INSTANTIATE_TEST_SUITE_P(Bridges, InfoWordTest, ::testing::ValuesIn(kInfoWordCases),
                         [](const auto& info) { return std::string(info.param.name); });

using UsbDeviceCommonTest = TransportFixture;

// The empty log shows that 0x20 is answered by the transport itself, without asking the bridge.
TEST_F(UsbDeviceCommonTest, AltInfoOnFx2IsFixed) {
    ASSERT_EQ(open(readerConfig(kFx2Product)), 0);
    std::uint8_t info = 0;
    EXPECT_EQ(transport_->GetInfo(9, &info), 0);
    EXPECT_EQ(info, 0x20);
    EXPECT_TRUE(reader_->bridge().log().empty());
}

TEST_F(UsbDeviceCommonTest, SetInfoFiveMovesModeOneToThree) {
    ASSERT_EQ(open(readerConfig(kFx2Product)), 0);
    const std::uint8_t on = 1;
    // Each pass sets the mode anew, so the second does not depend on the first. Switching item 5
    // on turns mode 1 into 3 and leaves mode 2 alone.
    for (const auto& [mode, after] : {std::pair{1, 3}, std::pair{2, 2}}) {
        ASSERT_EQ(transport_->SetInfo(12, &mode), 0);
        EXPECT_EQ(transport_->SetInfo(5, &on), 0);
        std::int32_t now = 0;
        EXPECT_EQ(transport_->GetInfo(12, &now), 0);
        EXPECT_EQ(now, after);
    }
    std::uint8_t flag = 0;
    EXPECT_EQ(transport_->GetInfo(5, &flag), 0);
    EXPECT_EQ(flag, 1);
}

// open() passes manage as 0 here. Requests, alternate settings and pipe resets are recorded in
// separate places, so all three are checked.
TEST_F(UsbDeviceCommonTest, ReInitWithoutManageSendsNothing) {
    ASSERT_EQ(open(readerConfig(kFx2Product)), 0);
    EXPECT_EQ(transport_->ReInit(), 0);
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_TRUE(reader_->driver().altSettings().empty());
    EXPECT_TRUE(reader_->driver().pipeResets().empty());
}

// The product id is reported only for the maker's own vendor id. With another vendor the open
// still succeeds, but item 2 reads 0 instead of 0x8613.
TEST_F(UsbDeviceCommonTest, ForeignVendorGetsProductZero) {
    auto config = readerConfig(0x8613);
    config.vendorId = 0x04B4;
    ASSERT_EQ(open(config), 0);
    std::uint16_t product = 0xEEEE;
    EXPECT_EQ(transport_->GetInfo(2, &product), 0);
    EXPECT_EQ(product, 0);
    EXPECT_FALSE(transport_->IsFX3());
}

TEST_F(UsbDeviceCommonTest, DescriptionRespectsCallerRoom) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    char text[256];
    // Carries the room in and the used size out. "Camera reader" has 13 characters, and the
    // terminator makes it 14.
    std::uint32_t length = sizeof text;
    DeviceDescriptionRequest request{text, &length};
    EXPECT_EQ(transport_->GetInfo(7, &request), 0);
    EXPECT_STREQ(text, "Camera reader");
    EXPECT_EQ(length, 14u);
    // Five bytes cannot hold the 14 needed. The call must give -2 and leave the buffer alone, with
    // no cut-off text, which the first 'x' shows.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    std::uint32_t room = sizeof small;
    DeviceDescriptionRequest tight{small, &room};
    EXPECT_EQ(transport_->GetInfo(7, &tight), -2);
    EXPECT_EQ(small[0], 'x');
}

TEST_F(UsbDeviceCommonTest, RefusesUnknownIdsAndNullBuffers) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    // A valid buffer for the unknown ids, so their -2 can come only from the id. The null cases
    // use ids that are otherwise accepted.
    std::int32_t value = 0;
    EXPECT_EQ(transport_->GetInfo(0, &value), -2);
    EXPECT_EQ(transport_->GetInfo(14, &value), -2);
    EXPECT_EQ(transport_->GetInfo(2, nullptr), -2);
    EXPECT_EQ(transport_->SetInfo(6, &value), -2);
    EXPECT_EQ(transport_->SetInfo(5, nullptr), -2);
}

TEST_F(UsbDeviceCommonTest, DriverVersionAndCloseState) {
    ASSERT_EQ(open(readerConfig(kFx3Product, {10, 5, 7})), 0);
    // Item 1 writes three 16-bit words: major, minor and build.
    std::uint16_t version[3] = {};
    EXPECT_EQ(transport_->GetInfo(1, version), 0);
    EXPECT_EQ(version[0], 10);
    EXPECT_EQ(version[1], 5);
    EXPECT_EQ(version[2], 7);
    EXPECT_NE(transport_->GetDeviceHandle(), INVALID_HANDLE_VALUE);
    // Closing also forgets what was learnt at the open: the handle becomes invalid and IsFX3()
    // turns false for an FX3 reader. A second close has nothing to close and gives -2.
    EXPECT_EQ(transport_->Close(), 0);
    EXPECT_EQ(transport_->GetDeviceHandle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(transport_->IsFX3());
    EXPECT_EQ(transport_->Close(), -2);
}

TEST_F(UsbDeviceCommonTest, UnpluggedReaderFailsOpenWithMinus12) {
    // Built by hand because the fixture's open() plugs the reader and opens it in one go, with no
    // chance to unplug it in between.
    reader_ = std::make_unique<SimCameraReader>(readerConfig(kFx3Product));
    reader_->plug();
    // Copied while the reader is plugged, so the open gets a path that was valid and fails only
    // because the device has gone.
    const std::string path = reader_->pathA();
    reader_->unplug();
    transport_ = std::make_unique<hwdevicetvk::UsbDeviceCommon>();
    EXPECT_EQ(transport_->Open(path.c_str(), 0), -12);
}

}  // namespace
}  // namespace transporttest
