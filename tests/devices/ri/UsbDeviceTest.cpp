// The older reader's transport over the simulated driver: opening, the command channel, the
// host-controller check and the numbered information.
#include <ri/CUsbDevice.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LegacyReaderFixture.h"

namespace {

using namespace legacytest;
using sim::legacy::kIoctlCommand;
using sim::legacy::kIoctlDriverVersion;
using sim::legacy::kIoctlGetConfigDescriptor;
using sim::legacy::kIoctlGetInterfaceName;
using sim::legacy::kIoctlResetPipe;
using sim::legacy::kIoctlSetAlternateSetting;
using sim::legacy::legacyDeviceName;
using sim::legacy::SimLegacyDriver;

// Widens char by char, which is right for ASCII text only. It serves to compare a device name with
// the wide name that a handle was opened on.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Opens one CUsbDevice on a simulated reader and checks it from both ends. From above, a test
// reads return codes, GetInfo and the log; from below, it reads what the simulated driver
// received: opens, controls, alternate settings and pipe resets. Controls that are to fail are set
// on the driver before the call. Tests that look at what Open itself sent or logged plug the
// reader and call Open on their own, since open() clears those logs afterwards.
class UsbDeviceTest : public LegacyReaderFixture {
protected:
    void TearDown() override {
        // The transport is destroyed first, before the base fixture takes its own part down.
        usb_.reset();
        LegacyReaderFixture::TearDown();
    }
    // Plugs a reader and opens a transport on its interface; logs and sim logs start empty.
    int open(const SimLegacyReaderConfig& config) {
        SimLegacyReader& reader = plug(config);
        usb_ = std::make_unique<ri::CUsbDevice>();
        // The result goes back to the caller unchecked, as the version tests open readers that are
        // meant to be refused.
        const int r = usb_->Open(reader.pathA().c_str(), 0);
        reader.driver().clearLog();
        reader.firmware().clearLog();
        // Called for its effect alone: taking the lines empties the log, so later checks see just
        // what the test itself causes.
        logLines();
        return r;
    }
    int send(const Bytes& command, void* reply, unsigned replyLength) {
        return usb_->CtrlSendRecv(command.data(), static_cast<unsigned>(command.size()), reply,
                                  replyLength);
    }
    std::uint8_t usb3Flag() {
        // 0xAA is neither of the flag's values, so a GetInfo that returned 0 without writing
        // anything would show.
        std::uint8_t flag = 0xAA;
        EXPECT_EQ(usb_->GetInfo(5, &flag), 0);
        return flag;
    }

    std::unique_ptr<ri::CUsbDevice> usb_;
};

// The path is null, so Open has to try the numbered device names itself. With device number 2
// nothing answers to the first name, and the handle must end up on the second.
TEST_F(UsbDeviceTest, WithoutAPathTheSecondDeviceNameIsOpenedWhenOnlyItExists) {
    SimLegacyReaderConfig config = makerReader(0xC001);
    config.deviceNumber = 2;
    SimLegacyReader& reader = plug(config);
    usb_ = std::make_unique<ri::CUsbDevice>();

    ASSERT_EQ(usb_->Open(nullptr, 0), 0);

    EXPECT_TRUE(platform::devices::isOpenOn(usb_->GetDeviceHandle(), wide(legacyDeviceName(2))));
    EXPECT_EQ(reader.driver().opens(), 1);
    std::uint16_t productId = 0;
    EXPECT_EQ(usb_->GetInfo(2, &productId), 0);
    EXPECT_EQ(productId, 0xC001);
}

TEST_F(UsbDeviceTest, NoDeviceGivesMinus3AndStaysClosed) {
    usb_ = std::make_unique<ri::CUsbDevice>();
    EXPECT_EQ(usb_->Open(nullptr, 0), -3);
    EXPECT_TRUE(logged("CUsbDevice::invalid handle VALUE = -1"));
    EXPECT_EQ(usb_->GetDeviceHandle(), INVALID_HANDLE_VALUE);
}

struct OverlappedCase {
    const char* name;
    std::uint16_t productId;
    bool overlapped;
};

void PrintTo(const OverlappedCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbDeviceOverlappedTest : public UsbDeviceTest,
                                public ::testing::WithParamInterface<OverlappedCase> {};

// Open asks for the product id through a plain handle, as it cannot know before the answer whether
// the product needs an overlapped one. For such a product it opens the device again with the
// overlapped flag, and from then on each control must carry an OVERLAPPED.
TEST_P(UsbDeviceOverlappedTest, ReopenedHandlesCarryAnOverlappedOnEveryControl) {
    const OverlappedCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(c.productId);
    useEhciHost(config);  // the host check then sends controls too
    SimLegacyReader& reader = plug(config);
    usb_ = std::make_unique<ri::CUsbDevice>();

    ASSERT_EQ(usb_->Open(reader.pathA().c_str(), 0), 0);
    std::uint8_t reply[4] = {};
    ASSERT_EQ(send({0xF7}, reply, sizeof reply), 0);

    EXPECT_EQ(reader.driver().overlappedOpens(), c.overlapped ? 1 : 0);
    EXPECT_EQ(usb_->IsOverlappedHandle(), c.overlapped);
    const auto log = reader.driver().ioctlLog();
    // Counts the product id, at least one more control from Open and the 0xF7 command, so the loop
    // below cannot pass on a log that is nearly empty.
    ASSERT_GE(log.size(), 3u);
    // The first control, the product id, goes through the first, plain handle.
    for (std::size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].overlapped, c.overlapped) << "control " << i;
        EXPECT_TRUE(log[i].ok) << "control " << i;
    }
    EXPECT_EQ(log.back().code, kIoctlCommand);
}

const OverlappedCase kOverlappedCases[] = {
    {"C006", 0xC006, true},  {"C012", 0xC012, true},  {"C018", 0xC018, true},
    {"C001", 0xC001, false}, {"C002", 0xC002, false}, {"C010", 0xC010, false},
};

INSTANTIATE_TEST_SUITE_P(Products, UsbDeviceOverlappedTest, ::testing::ValuesIn(kOverlappedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This checks the simulation and not the transport. Without this refusal a transport that left out
// the OVERLAPPED would still get its answers, and the success of the controls on reopened handles
// would prove less.
TEST_F(UsbDeviceTest, TheSimulatedDriverRefusesAControlWithoutOverlappedOnAnOverlappedHandle) {
    SimLegacyReader& reader = plug(makerReader(0xC001));
    const HANDLE h =
        CreateFileA(reader.pathA().c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint8_t version[6] = {};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, kIoctlDriverVersion, nullptr, 0, version, sizeof version,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

struct DriverVersionCase {
    const char* name;
    std::uint16_t major;
    std::uint16_t minor;
    int expected;
};

void PrintTo(const DriverVersionCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbDeviceDriverVersionTest : public UsbDeviceTest,
                                   public ::testing::WithParamInterface<DriverVersionCase> {};

// A refused driver's version stays readable (the reader reports it); Close clears it.
TEST_P(UsbDeviceDriverVersionTest, MajorVersionBelowTenIsRefusedAndLeavesTheTransportClosed) {
    const DriverVersionCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC001);
    config.driver = {c.major, c.minor, 3};

    EXPECT_EQ(open(config), c.expected);

    // From here on this flag hides the fixture's open(), so the reader has to be opened above it.
    const bool open = c.expected == 0;
    EXPECT_EQ(usb_->GetDeviceHandle() != INVALID_HANDLE_VALUE, open);
    std::uint8_t record[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(usb_->GetInfo(1, record), 0);
    // The record is three 16-bit words, low byte first: version 9, 99, 3 reads as 09 00 63 00 03
    // 00.
    EXPECT_EQ(Bytes(record, record + 6), (Bytes{static_cast<std::uint8_t>(c.major), 0,
                                                static_cast<std::uint8_t>(c.minor), 0, 3, 0}));
    EXPECT_EQ(usb_->Close(), 0);
    ASSERT_EQ(usb_->GetInfo(1, record), 0);
    EXPECT_EQ(Bytes(record, record + 6), Bytes(6, 0));
}

// The major number alone decides: 9 with the minor number 99 is still refused with -15, while 10
// with 0 is accepted.
const DriverVersionCase kDriverVersionCases[] = {
    {"Nine", 9, 99, -15},
    {"TenZero", 10, 0, 0},
    {"Eleven", 11, 4, 0},
};

INSTANTIATE_TEST_SUITE_P(Versions, UsbDeviceDriverVersionTest,
                         ::testing::ValuesIn(kDriverVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Product 0xC006 would otherwise be reopened overlapped, and the EHCI host would cause a switch to
// alternate setting 1, so both absences below come from the vendor id alone. The transport still
// opens, with product id 0.
TEST_F(UsbDeviceTest, AForeignVendorIdGivesProductIdZeroAndSkipsTheReopenAndTheHostCheck) {
    SimLegacyReaderConfig config = makerReader(0xC006);
    config.vendorId = 0x1234;
    useEhciHost(config);
    SimLegacyReader& reader = plug(config);
    usb_ = std::make_unique<ri::CUsbDevice>();

    ASSERT_EQ(usb_->Open(reader.pathA().c_str(), 0), 0);

    std::uint16_t productId = 0xAAAA;
    EXPECT_EQ(usb_->GetInfo(2, &productId), 0);
    EXPECT_EQ(productId, 0);
    EXPECT_EQ(reader.driver().overlappedOpens(), 0);
    EXPECT_TRUE(reader.driver().ioctlsWith(kIoctlGetConfigDescriptor).empty());
    EXPECT_TRUE(reader.driver().altSettings().empty());
}

TEST_F(UsbDeviceTest, AFailingVersionQueryClosesWithMinus3) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    SimLegacyReader& reader = plug(config);
    reader.driver().failIoctl(kIoctlDriverVersion, ERROR_GEN_FAILURE);
    usb_ = std::make_unique<ri::CUsbDevice>();

    EXPECT_EQ(usb_->Open(reader.pathA().c_str(), 0), -3);
    // The query's own result, -4, appears in the log; Open turns it into -3 and leaves no open
    // handle behind.
    EXPECT_TRUE(logged(" CUsbDevice::GetDriverVersion ERROR = -4"));
    EXPECT_EQ(usb_->GetDeviceHandle(), INVALID_HANDLE_VALUE);
    // Closed, it may be opened again.
    EXPECT_EQ(usb_->Open(reader.pathA().c_str(), 0), 0);
}

// Close clears the product id but not the host flag. The EHCI host makes the flag 0, which differs
// from the 1 seen where the host check reaches no decision, so a reset by Close would be noticed.
TEST_F(UsbDeviceTest, CloseTwiceGivesZeroAndKeepsTheHostFlag) {
    SimLegacyReaderConfig config = makerReader(0xC001);
    useEhciHost(config);
    ASSERT_EQ(open(config), 0);
    ASSERT_EQ(usb3Flag(), 0);

    EXPECT_EQ(usb_->Close(), 0);
    EXPECT_EQ(usb_->Close(), 0);

    EXPECT_EQ(usb_->GetDeviceHandle(), INVALID_HANDLE_VALUE);
    std::uint16_t productId = 0xAAAA;
    EXPECT_EQ(usb_->GetInfo(2, &productId), 0);
    EXPECT_EQ(productId, 0);
    EXPECT_EQ(usb3Flag(), 0);
}

// The command channel's limits and failures.
struct ChannelCase {
    const char* name;
    unsigned commandLength;
    unsigned replyLength;
    bool nullCommand;
    bool nullReply;
    std::size_t replyShortBy;  // the firmware's reply cut by this many bytes
    DWORD driverError;         // ERROR_SUCCESS: the control succeeds
    int expected;
    // Whether the control reaches the driver at all. A call refused for its lengths or pointers
    // must leave no trace there.
    bool sent;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbDeviceChannelTest : public UsbDeviceTest,
                             public ::testing::WithParamInterface<ChannelCase> {};

// Code 0xA5 answers with 64 bytes: its code, then 1, 2, 3, ...
TEST_P(UsbDeviceChannelTest, CommandAndReplyLengthsAreCheckedBeforeAndAfterTheControl) {
    const ChannelCase& c = GetParam();
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    sim().firmware().setHandler(0xA5, [](const Bytes&) {
        Bytes reply(64);
        for (std::size_t i = 0; i < reply.size(); ++i)
            reply[i] = static_cast<std::uint8_t>(i);
        reply[0] = 0xA5;
        return reply;
    });
    if (c.replyShortBy != 0)
        sim().firmware().shortReply(0xA5, c.replyShortBy);
    if (c.driverError != ERROR_SUCCESS)
        sim().driver().failIoctl(kIoctlCommand, c.driverError);
    Bytes command(c.commandLength, 0x11);
    // The code goes in front of the 0x11 filler; the condition keeps a case of length 0 from
    // writing into an empty vector.
    if (!command.empty())
        command[0] = 0xA5;
    // The extra byte lies outside the length given to the call and must keep its 0xEE. It also
    // gives the buffer a real address when the stated length is 0, so that case does not turn into
    // a null reply.
    std::vector<std::uint8_t> reply(c.replyLength + 1, 0xEE);

    const int r = usb_->CtrlSendRecv(c.nullCommand ? nullptr : command.data(), c.commandLength,
                                     c.nullReply ? nullptr : reply.data(), c.replyLength);

    EXPECT_EQ(r, c.expected);
    const auto sent = sim().driver().ioctlsWith(kIoctlCommand);
    // Fatal because sent[0] is read next. The simulated driver logs a failing control too, which
    // is why DriverFails counts as sent.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
        EXPECT_EQ(sent[0].input, command);
        EXPECT_EQ(sent[0].outputCapacity, c.replyLength);
    }
    if (c.expected == 0 && c.replyLength > 0) {
        EXPECT_EQ(reply[0], 0xA5);
        // Byte i of the handler's reply holds i, so the last byte must equal its index: 5 for a
        // length of 6 and 63 for 64. A length of 1 does not fit this check, as byte 0 holds the
        // code 0xA5.
        EXPECT_EQ(reply[c.replyLength - 1], c.replyLength == 64 ? 63 : c.replyLength - 1);
    }
    EXPECT_EQ(reply[c.replyLength], 0xEE);  // nothing past the stated length
}

// Sixty-four bytes are accepted in both directions and 65 are refused. A reply shorter than asked
// is an error: 63 of 64 bytes give -4. A reply longer than asked is not: a request for 6 of the 64
// bytes gives 0 and the first six. Bad lengths and null pointers give -2 before the control, and a
// failure of the control itself gives -4.
const ChannelCase kChannelCases[] = {
    {"CommandOf65", 65, 2, false, false, 0, ERROR_SUCCESS, -2, false},
    {"ReplyOf65", 1, 65, false, false, 0, ERROR_SUCCESS, -2, false},
    {"SixtyFourEach", 64, 64, false, false, 0, ERROR_SUCCESS, 0, true},
    {"ShortReply", 1, 64, false, false, 1, ERROR_SUCCESS, -4, true},
    {"PartOfTheReply", 1, 6, false, false, 0, ERROR_SUCCESS, 0, true},
    {"ReplyLengthZero", 1, 0, false, false, 0, ERROR_SUCCESS, 0, true},
    {"NullCommand", 1, 2, true, false, 0, ERROR_SUCCESS, -2, false},
    {"NullReply", 1, 2, false, true, 0, ERROR_SUCCESS, -2, false},
    {"DriverFails", 1, 2, false, false, 0, ERROR_GEN_FAILURE, -4, true},
};

INSTANTIATE_TEST_SUITE_P(Lengths, UsbDeviceChannelTest, ::testing::ValuesIn(kChannelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, AFailingCommandControlLogsTheWindowsError) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    sim().driver().failIoctl(kIoctlCommand, ERROR_GEN_FAILURE);
    std::uint8_t reply[2] = {};

    EXPECT_EQ(send({0xF4}, reply, sizeof reply), -4);
    // ERROR_GEN_FAILURE is 31, which the log writes in hexadecimal as 0x1F.
    EXPECT_TRUE(logged(" CUsbDevice::CtrlSendRecv Win Error = 0x1F"));
}

// The refusal after Close is -2, the same code as for a bad length or a null pointer, so the
// result alone does not tell a caller that the transport is closed.
TEST_F(UsbDeviceTest, AClosedTransportSendsNothing) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    ASSERT_EQ(usb_->Close(), 0);
    std::uint8_t reply[2] = {};

    EXPECT_EQ(send({0xF4}, reply, sizeof reply), -2);
    EXPECT_TRUE(sim().driver().ioctlsWith(kIoctlCommand).empty());
}

// The host check at Open, for the products that run it.
struct HostCase {
    const char* name;
    std::wstring controllerService;
    std::wstring rootHubId;  // the node below the controller
    int hubs;
    // 0 stands for a USB 2 host and goes with the switch of the interface; 1 leaves the interface
    // as it is.
    std::uint8_t expectedFlag;
    std::wstring upstreamService = L"";  // a PCI bridge above the controller with this service
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbDeviceHostTest : public UsbDeviceTest, public ::testing::WithParamInterface<HostCase> {};

// The flag and the switch belong together: flag 0 means one alternate setting control and resets
// of pipes 0, 1 and 2, while flag 1 means neither. Open succeeds in both cases.
TEST_P(UsbDeviceHostTest, AUsb2HostSwitchesToAlternateSettingOneAndResetsThePipes) {
    const HostCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC002);
    config.controllerService = c.controllerService;
    config.rootHubId = c.rootHubId;
    config.hubs = c.hubs;
    // Only a case that names an upstream service gets this node, which puts a second PCI device
    // above the controller.
    if (!c.upstreamService.empty()) {
        config.upstreamId = L"PCI\\VEN_8086&DEV_A110&SUBSYS_00000000&REV_F1\\3&11583659&0&E0";
        config.upstreamService = c.upstreamService;
    }
    SimLegacyReader& reader = plug(config);
    usb_ = std::make_unique<ri::CUsbDevice>();

    ASSERT_EQ(usb_->Open(reader.pathA().c_str(), 0), 0);

    EXPECT_EQ(usb3Flag(), c.expectedFlag);
    const bool switched = c.expectedFlag == 0;
    const std::vector<std::uint8_t> alts =
        switched ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{};
    const std::vector<std::uint32_t> pipes =
        switched ? std::vector<std::uint32_t>{0, 1, 2} : std::vector<std::uint32_t>{};
    EXPECT_EQ(reader.driver().altSettings(), alts);
    EXPECT_EQ(reader.driver().pipeResets(), pipes);
    if (switched) {
        const auto alt = reader.driver().ioctlsWith(kIoctlSetAlternateSetting);
        ASSERT_EQ(alt.size(), 1u);
        EXPECT_EQ(alt[0].input, (Bytes{0x00, 0x01}));
    }
    const auto lines = logLines();
    // The line with the interface name is logged for both kinds of host; the line about the
    // alternate setting appears exactly when the switch was made.
    EXPECT_TRUE(contains(lines, "CUsbDevice::CheckUSB30Host ifname = " + reader.pathA()));
    EXPECT_EQ(contains(lines, " CUsbDevice::CheckUSB30Host set alt_set = 1"), switched);
}

// Two things make a host USB 2. One is the controller service usbehci, compared as a whole and
// without regard to case: USBEHCI counts even with a ROOT_HUB30 node below it, usbehci2 does not.
// The other is a root hub id with a 2 straight after ROOT_HUB: ROOT_HUB20 and the bare ROOT_HUB2
// give 0, ROOT_HUB30 gives 1, and ids that end before that character give 1 as well. A hub in
// between does not change the answer.
const HostCase kHostCases[] = {
    {"RootHub20", L"usbxhci", L"USB\\ROOT_HUB20\\4&1B2C3D4E&0", 0, 0},
    {"RootHub30", L"usbxhci", L"USB\\ROOT_HUB30\\4&1B2C3D4E&0", 0, 1},
    {"RootHub20BehindAHub", L"usbxhci", L"USB\\ROOT_HUB20\\4&1B2C3D4E&0", 1, 0},
    {"EhciServiceName", L"usbehci", L"USB\\VID_8087&PID_0024\\5&1", 0, 0},
    {"EhciServiceUpperCase", L"USBEHCI", L"USB\\ROOT_HUB30\\4&1B2C3D4E&0", 0, 0},
    {"EightCharacterService", L"usbehci2", L"USB\\VID_8087&PID_0024\\5&1", 0, 1},
    {"ShortRootHubId", L"usbxhci", L"USB\\ROOT", 0, 1},
    {"RootTextOneShort", L"usbxhci", L"USB\\ROOT_HUB", 0, 1},
    // The walk ends at the controller: a PCI node above it is never looked at.
    {"WalkEndsAtTheFirstPciNode", L"usbxhci", L"USB\\VID_8087&PID_0024\\5&1", 0, 1, L"pciebus"},
    {"NoBridgeAboveTheController", L"usbxhci", L"USB\\VID_8087&PID_0024\\5&1", 0, 1},
    {"RootTextJustLongEnough", L"usbxhci", L"USB\\ROOT_HUB2", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Hosts, UsbDeviceHostTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor of 47 bytes ends the check early without an error: Open succeeds, the interface
// name is never asked for, and the flag is 1 in spite of the EHCI host.
TEST_F(UsbDeviceTest, AShortConfigurationDescriptorSkipsTheHostCheck) {
    SimLegacyReaderConfig config = makerReader(0xC001);
    useEhciHost(config);
    config.configDescriptorLength = 47;
    SimLegacyReader& reader = plug(config);
    usb_ = std::make_unique<ri::CUsbDevice>();

    ASSERT_EQ(usb_->Open(reader.pathA().c_str(), 0), 0);

    EXPECT_EQ(reader.driver().ioctlsWith(kIoctlGetConfigDescriptor).size(), 1u);
    EXPECT_TRUE(reader.driver().ioctlsWith(kIoctlGetInterfaceName).empty());
    EXPECT_TRUE(reader.driver().altSettings().empty());
    EXPECT_EQ(usb3Flag(), 1);
}

TEST_F(UsbDeviceTest, AnInterfaceNameThatMatchesNoInterfaceLeavesTheFlag) {
    SimLegacyReaderConfig config = makerReader(0xC001);
    useEhciHost(config);
    // The instance part reads "other", so the name equals no listed interface. That is no failure:
    // Open succeeds, nothing is switched and the flag is 1. A class that cannot be listed at all,
    // in contrast, closes the transport.
    config.interfaceName =
        "\\\\?\\usb#vid_3a8d&pid_c001#other#{3c7a1d42-58e9-4b06-9f2d-a1c4e7b3d860}";
    SimLegacyReader& reader = plug(config);
    usb_ = std::make_unique<ri::CUsbDevice>();

    ASSERT_EQ(usb_->Open(reader.pathA().c_str(), 0), 0);

    EXPECT_EQ(usb3Flag(), 1);
    EXPECT_TRUE(reader.driver().altSettings().empty());
}

struct HostFailureCase {
    const char* name;
    DWORD failingControl;  // 0: the interface class cannot be listed
    // The host check's own result, which appears in the log; Open returns -3 whichever step
    // failed.
    int checkResult;
};

void PrintTo(const HostFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbDeviceHostFailureTest : public UsbDeviceTest,
                                 public ::testing::WithParamInterface<HostFailureCase> {};

TEST_P(UsbDeviceHostFailureTest, AFailedHostCheckClosesTheTransport) {
    const HostFailureCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC001);
    // The EHCI host lets the check get as far as the alternate setting and the pipe resets. On a
    // USB 3 host those controls are not sent, so the failures set on them would never happen.
    useEhciHost(config);
    SimLegacyReader& reader = plug(config);
    if (c.failingControl != 0)
        reader.driver().failIoctl(c.failingControl, ERROR_GEN_FAILURE);
    else
        platform::devicetree::failClassListing(sim::legacy::kLegacyInterfaceGuid);
    usb_ = std::make_unique<ri::CUsbDevice>();

    EXPECT_EQ(usb_->Open(reader.pathA().c_str(), 0), -3);

    EXPECT_TRUE(logged(" CUsbDevice::CheckUSB30Host ERROR = " + std::to_string(c.checkResult)));
    EXPECT_EQ(usb_->GetDeviceHandle(), INVALID_HANDLE_VALUE);
    // Open asks for the driver version only after the host check, so a failed check must leave no
    // version control behind.
    EXPECT_TRUE(reader.driver().ioctlsWith(kIoctlDriverVersion).empty());
}

const HostFailureCase kHostFailureCases[] = {
    {"ConfigDescriptor", kIoctlGetConfigDescriptor, -4},
    {"InterfaceName", kIoctlGetInterfaceName, -4},
    {"AlternateSetting", kIoctlSetAlternateSetting, -4},
    {"PipeReset", kIoctlResetPipe, -4},
    {"ClassNotListed", 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Failures, UsbDeviceHostFailureTest, ::testing::ValuesIn(kHostFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, GetInfoFillsItsIdsAndRefusesOthers) {
    SimLegacyReaderConfig config = makerReader(0xC001);
    config.driver = {10, 3, 0x0102};
    useEhciHost(config);
    ASSERT_EQ(open(config), 0);

    std::uint8_t version[6] = {};
    EXPECT_EQ(usb_->GetInfo(1, version), 0);
    // The third word, 0x0102, is stored low byte first as 02 01; its unequal bytes make a swapped
    // order visible.
    EXPECT_EQ(Bytes(version, version + 6), (Bytes{10, 0, 3, 0, 0x02, 0x01}));
    std::uint16_t productId = 0;
    EXPECT_EQ(usb_->GetInfo(2, &productId), 0);
    EXPECT_EQ(productId, 0xC001);
    EXPECT_EQ(usb3Flag(), 0);
    int count = -1;
    EXPECT_EQ(usb_->GetInfo(4, &count), 0);
    EXPECT_EQ(count, 1);

    std::uint8_t untouched[8];
    std::memset(untouched, 0x5C, sizeof untouched);
    // These ids are accepted but fill nothing: the eight bytes keep their 0x5C, so a caller cannot
    // take the result 0 to mean that data has arrived.
    for (int id : {3, 6, 8, 13}) {
        EXPECT_EQ(usb_->GetInfo(id, untouched), 0) << id;
        EXPECT_EQ(Bytes(untouched, untouched + 8), Bytes(8, 0x5C)) << id;
    }
    // Id 14, id 0 and a null output are refused with -2. SetInfo, AsyncRead and GetResultsBlocked
    // give -30 instead, even on an open transport.
    EXPECT_EQ(usb_->GetInfo(14, untouched), -2);
    EXPECT_EQ(usb_->GetInfo(0, untouched), -2);
    EXPECT_EQ(usb_->GetInfo(1, nullptr), -2);
    EXPECT_EQ(usb_->SetInfo(1, untouched), -30);
    EXPECT_EQ(usb_->AsyncRead(untouched, 8, true), -30);
    EXPECT_EQ(usb_->GetResultsBlocked(10, nullptr), -30);
}

// The description of the present reader, into a buffer of the stated room.
struct DescriptionCase {
    const char* name;
    std::uint32_t room;
    int expected;
    std::string text;
    // The length after the call, with the terminator included: the fifteen characters of "Document
    // reader" make 16.
    std::uint32_t written;
};

void PrintTo(const DescriptionCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbDeviceDescriptionTest : public UsbDeviceTest,
                                 public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(UsbDeviceDescriptionTest, TheIncomingLengthIsTheRoom) {
    const DescriptionCase& c = GetParam();
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.description = L"Document reader";
    ASSERT_EQ(open(config), 0);
    std::vector<char> text(c.room + 4, '#');
    std::uint32_t length = c.room;
    DeviceDescriptionRequest request{text.data(), &length};

    EXPECT_EQ(usb_->GetInfo(7, &request), c.expected);

    if (c.expected == 0) {
        EXPECT_STREQ(text.data(), c.text.c_str());
    }
    EXPECT_EQ(length, c.written);
    EXPECT_EQ(std::string(text.data() + c.room, 4), "####");  // nothing past the room
}

// With a room of 9 the text is cut to the eight characters of "Document" plus the terminator, and
// the result is still 0, so the cut is not reported. A room of 0 has no place even for the
// terminator and gives -2.
const DescriptionCase kDescriptionCases[] = {
    {"Room", 64, 0, "Document reader", 16},
    {"JustTheRoom", 16, 0, "Document reader", 16},
    {"CutToTheRoom", 9, 0, "Document", 9},
    {"NoRoom", 0, -2, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Rooms, UsbDeviceDescriptionTest, ::testing::ValuesIn(kDescriptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, TwoPresentReadersGiveTheLastDescriptionAndMinus1) {
    SimLegacyReaderConfig first = makerReader(0xC010);
    first.description = L"First reader";
    SimLegacyReaderConfig second = makerReader(0xC011);
    second.description = L"Second reader";
    second.instance = L"6&2b3c4d&0&2";
    second.deviceNumber = 2;
    // The second reader is plugged before open() plugs the first, so "First reader" is listed last
    // and its text is the one that remains. The separate instance and device number keep the two
    // apart.
    plug(second);
    ASSERT_EQ(open(first), 0);
    char text[64] = {};
    int length = sizeof text;

    // The result is -1 although the buffer has been filled, so here a nonzero result does not mean
    // that there is no text.
    EXPECT_EQ(usb_->GetDeviceDescription(text, &length), -1);
    EXPECT_STREQ(text, "First reader");  // the interfaces are listed in the order they came
    int count = 0;
    EXPECT_EQ(usb_->GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 2);
    // 0x80004005 is the HRESULT E_FAIL. The literal is unsigned, and the cast turns it into the
    // negative int that the call returns.
    EXPECT_EQ(usb_->GetDeviceCount(nullptr), static_cast<int>(0x80004005u));
    EXPECT_EQ(usb_->GetDeviceDescription(nullptr, &length), static_cast<int>(0x80004005u));
}

TEST_F(UsbDeviceTest, TheCriticalSectionIsTheTransportsRecursiveLock) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    ri::CriticalSection* lock = ri::CriticalSectionOf(usb_->GetCriticalSection());
    // Comparing addresses proves that a caller who takes the lock through GetCriticalSection shuts
    // out the same threads as the transport's own Lock(). It is fatal because the pointer is
    // dereferenced next.
    ASSERT_EQ(lock, &usb_->Lock());
    // The lock is held until the end of the test, across the send below. A lock that is not
    // recursive could not be entered there a second time by the same thread.
    std::lock_guard outer(*lock);
    std::uint8_t reply[2] = {};
    EXPECT_EQ(send({0xF4}, reply, sizeof reply), 0);  // enters it again on this thread
    EXPECT_EQ(usb_->GetMutex(), nullptr);
    EXPECT_FALSE(usb_->IsFX3());
    EXPECT_FALSE(usb_->IsNewFirmware());
    EXPECT_EQ(usb_->GetHWDevice(), nullptr);
}

}  // namespace
