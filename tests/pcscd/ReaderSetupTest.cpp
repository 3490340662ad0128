// The reader.conf DEVICENAME of the hosted reader driver.
#include <gtest/gtest.h>
#include <sim_ifdmirbeck/ReaderSetup.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

namespace {

using sim::ifdmirbeck::parseReaderSetup;
using sim::ifdmirbeck::ReaderSetup;

// One row of the table below. When valid is false the test stops after checking the refusal, so
// the fields after it are not compared and the refused rows just fill them with null, zeros and
// false.
struct SetupCase {
    const char* name;
    const char* deviceName;
    bool valid;
    const char* vendorName;  // null: the driver's own default
    std::uint32_t deviceMode;
    std::uint8_t major;
    std::uint8_t minor;
    std::array<std::uint8_t, 4> serial;
    bool isoCard;
    // Last and with a default, so a row that expects mode 0 can leave it out.
    std::uint32_t pcscMode = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SetupCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ReaderSetupTest, ReadsTheOptionsOrRefusesTheName) {
    const SetupCase& c = GetParam();
    const std::optional<ReaderSetup> setup = parseReaderSetup(c.deviceName);
    // ASSERT rather than EXPECT: a mismatch leaves the test here, before the checks below
    // dereference an empty optional.
    ASSERT_EQ(setup.has_value(), c.valid);
    if (!c.valid)
        return;
    // A missing name must stay an empty optional, not a filled-in default. The other branch
    // compares whole optionals, so an absent name fails the check without being dereferenced.
    if (c.vendorName == nullptr)
        EXPECT_FALSE(setup->host.vendorName.has_value());
    else
        EXPECT_EQ(setup->host.vendorName, std::optional<std::string>(c.vendorName));
    EXPECT_EQ(setup->host.deviceMode, c.deviceMode);
    EXPECT_EQ(setup->host.identity.firmwareMajor, c.major);
    EXPECT_EQ(setup->host.identity.firmwareMinor, c.minor);
    EXPECT_EQ(setup->host.identity.serial, c.serial);
    EXPECT_EQ(setup->isoCard, c.isoCard);
    EXPECT_EQ(setup->host.pcscMode, c.pcscMode);
    // Holds for every accepted row, whichever options it sets.
    EXPECT_FALSE(setup->host.virtualKernelClock);
}

constexpr std::array<std::uint8_t, 4> kDefaultSerial = {0x01, 0x02, 0x03, 0x04};

// Rows that leave out Firmware or Serial expect 22.7 and kDefaultSerial. Serial is read as hex
// pairs in order: 0A0B0CFF gives 0x0A, 0x0B, 0x0C, 0xFF. Firmware=0.255 covers both ends of a
// byte, and 256.1 is one past it. Keys match in any case, so Card and card in one name count as a
// repeat, and a trailing semicolon counts as an empty pair.
const SetupCase kSetupCases[] = {
    {"PrefixAloneKeepsDefaults", "mirbeck:", true, nullptr, 0, 22, 7, kDefaultSerial, false},
    {"EveryOption",
     "mirbeck:VendorName=Tarvik;DeviceMode=1;Firmware=23.1;Serial=0A0B0CFF;Card=iso;PCSCMode=1",
     true,
     "Tarvik",
     1,
     23,
     1,
     {0x0A, 0x0B, 0x0C, 0xFF},
     true,
     1},
    {"QuotesAsPcscdPassesThem", "\"mirbeck:VendorName=Tarvik Ltd;Card=none\"", true, "Tarvik Ltd",
     0, 22, 7, kDefaultSerial, false},
    {"KeysInAnyCase", "mirbeck:vendorname=T;FIRMWARE=0.255;card=ISO", true, "T", 0, 0, 255,
     kDefaultSerial, true},
    {"NoPrefix", "VendorName=Tarvik", false, nullptr, 0, 0, 0, {}, false},
    {"LoneQuote", "\"mirbeck:", false, nullptr, 0, 0, 0, {}, false},
    {"UnknownKey", "mirbeck:Colour=red", false, nullptr, 0, 0, 0, {}, false},
    {"RepeatedKey", "mirbeck:Card=iso;card=none", false, nullptr, 0, 0, 0, {}, false},
    {"EmptyPair", "mirbeck:Card=iso;", false, nullptr, 0, 0, 0, {}, false},
    {"KeyWithoutValue", "mirbeck:Card", false, nullptr, 0, 0, 0, {}, false},
    {"ValueWithoutKey", "mirbeck:=iso", false, nullptr, 0, 0, 0, {}, false},
    {"EmptyVendorName", "mirbeck:VendorName=", false, nullptr, 0, 0, 0, {}, false},
    {"VendorNameWithControlCharacter",
     "mirbeck:VendorName=Tar\tvik",
     false,
     nullptr,
     0,
     0,
     0,
     {},
     false},
    {"DeviceModeTwo", "mirbeck:DeviceMode=2", false, nullptr, 0, 0, 0, {}, false},
    {"PcscModeTwo", "mirbeck:PCSCMode=2", false, nullptr, 0, 0, 0, {}, false},
    {"FirmwarePartAbove255", "mirbeck:Firmware=256.1", false, nullptr, 0, 0, 0, {}, false},
    {"FirmwareWithoutMinor", "mirbeck:Firmware=22", false, nullptr, 0, 0, 0, {}, false},
    {"FirmwareWithSign", "mirbeck:Firmware=+2.1", false, nullptr, 0, 0, 0, {}, false},
    {"SerialTooShort", "mirbeck:Serial=0A0B0C", false, nullptr, 0, 0, 0, {}, false},
    {"SerialNotHex", "mirbeck:Serial=0A0B0CGG", false, nullptr, 0, 0, 0, {}, false},
    {"UnknownCard", "mirbeck:Card=mifare", false, nullptr, 0, 0, 0, {}, false},
};

// The row's name becomes the last part of the test's name, so it must be unique in the table and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(DeviceNames, ReaderSetupTest, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds std::string rather than const char* because the length cases build their text at run time.
struct ControlCase {
    const char* name;
    std::string deviceName;
    bool valid;
    std::string controlPath;  // empty: none
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlPathTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlPathTest, TakesOnlyAPathASocketCanHave) {
    const ControlCase& c = GetParam();
    const std::optional<ReaderSetup> setup = parseReaderSetup(c.deviceName);
    // Stops at a mismatch, as the checks below need a setup to look into.
    ASSERT_EQ(setup.has_value(), c.valid);
    if (!c.valid)
        return;
    if (c.controlPath.empty())
        EXPECT_FALSE(setup->controlPath.has_value());
    else
        EXPECT_EQ(setup->controlPath, std::optional<std::string>(c.controlPath));
}

// On Linux sun_path holds 108 bytes including the terminating null. A slash and 106 letters make
// 107 characters, which just fits; with 107 letters the path is 108 characters and leaves no room
// for the null.
const ControlCase kControlCases[] = {
    {"NoneByDefault", "mirbeck:Card=iso", true, ""},
    {"AbsolutePath", "mirbeck:Card=iso;Control=/tmp/x/card.sock", true, "/tmp/x/card.sock"},
    {"LongestSocketPath", "mirbeck:Control=/" + std::string(106, 'a'), true,
     "/" + std::string(106, 'a')},
    {"OneTooLong", "mirbeck:Control=/" + std::string(107, 'a'), false, ""},
    {"RelativePath", "mirbeck:Control=card.sock", false, ""},
    {"RootAlone", "mirbeck:Control=/", false, ""},
    {"NewlineInPath", "mirbeck:Control=/tmp/ca\nrd", false, ""},
    {"QuoteInPath", "mirbeck:Control=/tmp/\"card", false, ""},
    {"Empty", "mirbeck:Control=", false, ""},
};

// The prefix DeviceNames can be shared with the suite above because the fixture's name is also
// part of the full test name.
INSTANTIATE_TEST_SUITE_P(DeviceNames, ControlPathTest, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
