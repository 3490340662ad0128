// What both bridge firmware components share: binding, the cached version, the memory size and
// the boot-image signature check.
#include <gtest/gtest.h>

#include "FirmwareFixture.h"

namespace firmwaretest {
namespace {

struct BridgeCase {
    const char* name;
    std::uint16_t productId;
    int missingComponent;  // Initialize on a reader without transport or memory
    Bytes image;           // a boot image of this bridge
    Bytes foreign;         // a boot image of the other bridge
};

// Each bridge's foreign image is the other's own image, so the signature check is tried in both
// directions with well-formed records.
const BridgeCase kBridges[] = {
    {"Fx3",
     kFx3Product,
     -32,
     {'C', 'Y', 0x10, 0xB2, 0x22, 0xE3, 0x8D, 0x3A},
     {0xC0, 0x8D, 0x3A, 0x2A, 0xE0, 0x02, 0x02, 0x01}},
    {"Fx2",
     kFx2Product,
     -2,
     {0xC0, 0x8D, 0x3A, 0x2A, 0xE0, 0x02, 0x02, 0x01},
     {'C', 'Y', 0x10, 0xB2, 0x22, 0xE3, 0x8D, 0x3A}},
};

class FirmwareCommonTest : public FirmwareFixture,
                           public ::testing::WithParamInterface<BridgeCase> {
protected:
    // Hands out the fixture's component without going through start(), so no reader is bound to
    // it. The cast gives both branches of the conditional a common type.
    IFirmware& unbound() {
        return GetParam().productId == kFx3Product ? static_cast<IFirmware&>(fx3_) : fx2_;
    }
    // Counts the version requests the bridge has received since its log was last cleared; a
    // request that was made to fail counts too.
    std::size_t versionRequests() const {
        std::size_t n = 0;
        for (std::uint8_t code : reader_->bridge().requestCodes())
            n += code == 0xA8;
        return n;
    }
};

TEST_P(FirmwareCommonTest, InitializeNeedsAReaderWithTransportAndMemory) {
    EXPECT_EQ(unbound().Initialize(nullptr), -2);
    // Constructed but not opened, so it has no transport or memory to offer; the two components
    // report this with different codes.
    FakeReader closed(citest::fakeReaderConfig(GetParam().productId));
    EXPECT_EQ(unbound().Initialize(&closed), GetParam().missingComponent);
    int version = 7;
    EXPECT_EQ(unbound().GetVersion(&version), -2);
    // The output is set to 0 even on failure, replacing the 7 it started with.
    EXPECT_EQ(version, 0);
    EXPECT_EQ(unbound().WriteImage(0, GetParam().image.data(), 8), -11);
}

TEST_P(FirmwareCommonTest, VersionIsAskedOnceAfterASuccess) {
    IFirmware& firmware = start(GetParam().productId);
    // Fails one request only: the next GetVersion gets through.
    reader_->bridge().failRequest(0xA8, ERROR_GEN_FAILURE);
    int version = 7;
    EXPECT_NE(firmware.GetVersion(&version), 0);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(firmware.GetVersion(&version), 0);  // a failure is not cached
    EXPECT_EQ(version, 0x3312);
    // One failed request and one successful one.
    EXPECT_EQ(versionRequests(), 2u);
    // Reset so that the cached answer has to be written again to pass, while the request count
    // stays at 2.
    version = 0;
    EXPECT_EQ(firmware.GetVersion(&version), 0);
    EXPECT_EQ(version, 0x3312);
    EXPECT_EQ(versionRequests(), 2u);
}

TEST_P(FirmwareCommonTest, MemorySizeComesFromTheMemory) {
    IFirmware& firmware = start(GetParam().productId);
    int expected = 0;
    ASSERT_EQ(reader_->GetMemory()->GetSize(&expected), 0);
    int size = 0;
    EXPECT_EQ(firmware.GetMemorySize(&size), 0);
    EXPECT_EQ(size, expected);
    // Without this, a size of 0 on both sides would pass as equal.
    EXPECT_GT(size, 0);
}

TEST_P(FirmwareCommonTest, WritesOnlyItsOwnBootImagesAtAddressZero) {
    IFirmware& firmware = start(GetParam().productId);
    const Bytes& image = GetParam().image;
    // These four calls answer 0 although they store nothing: wrong address, the other bridge's
    // signature, no data, no length. The result cannot reveal a skipped write, so the memory is
    // inspected before the valid image goes in.
    EXPECT_EQ(firmware.WriteImage(1, image.data(), 8), 0);
    EXPECT_EQ(firmware.WriteImage(0, GetParam().foreign.data(), 8), 0);
    EXPECT_EQ(firmware.WriteImage(0, nullptr, 8), 0);
    EXPECT_EQ(firmware.WriteImage(0, image.data(), 0), 0);
    EXPECT_TRUE(bootRecordErased());
    EXPECT_EQ(firmware.WriteImage(0, image.data(), 8), 0);
    const Bytes stored = bootMemory();
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 8), image);
}

TEST_P(FirmwareCommonTest, TheOlderFamilysOperationsDoNothing) {
    IFirmware& firmware = start(GetParam().productId);
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    // The length goes in as the buffer's capacity and must come back as 0, telling the caller that
    // nothing was read; size below works the same way.
    int length = 4;
    EXPECT_EQ(firmware.ReadEeprom(0, buffer, &length), 0);
    EXPECT_EQ(length, 0);
    wchar_t text[4] = {L'x', 0, 0, 0};
    int size = 8;
    EXPECT_EQ(firmware.GetStringDescriptor(text, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(firmware.DownloadFirmwareFile("loader.hex"), 0);
    EXPECT_EQ(firmware.DownloadEepromLoader(), 0);
    EXPECT_EQ(firmware.WriteEepromFile("eeprom.iic"), 0);
    EXPECT_EQ(firmware.ResetCpu(true), 0);
    // The zero results are not enough: the bridge must have seen no request, and the boot record
    // must still be erased.
    EXPECT_TRUE(reader_->bridge().log().empty());
    EXPECT_TRUE(bootRecordErased());
}

INSTANTIATE_TEST_SUITE_P(Bridges, FirmwareCommonTest, ::testing::ValuesIn(kBridges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace firmwaretest
