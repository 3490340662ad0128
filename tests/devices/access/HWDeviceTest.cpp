// The driver channel against the simulated reader: frame parts, FIFO tail, alternate settings,
// disconnection, frame-read failures, the host check, the interface list and the presence event.
#include <functional>
#include <numeric>

#include "TransportFixture.h"

namespace transporttest {
namespace {

using sim::camreader::SimReadBehaviour;

// A frame size, the way it is asked for and the driver reads it must turn into. The reads are
// listed in the order they are issued, and their sum is also the byte count the collection must
// report.
struct PartCase {
    const char* name;
    std::uint32_t frameBytes;
    bool wholeFrame;
    std::uint8_t speedByte;
    std::vector<DWORD> reads;
};

class FramePartTest : public TransportFixture, public ::testing::WithParamInterface<PartCase> {};

TEST_P(FramePartTest, ReadsFrameInParts) {
    const PartCase& c = GetParam();
    auto config = readerConfig(kFx3Product);
    config.speedByte = c.speedByte;
    ASSERT_EQ(open(config), 0);
    std::vector<std::uint8_t> frame(c.frameBytes);
    ASSERT_EQ(transport_->AsyncRead(frame.data(), c.frameBytes, c.wholeFrame), 0);
    std::int32_t bytes = 0;
    ASSERT_EQ(transport_->GetResultsBlocked(1000, &bytes), 0);
    EXPECT_EQ(reader_->frames().readSizes(), c.reads);
    // The count is checked against the reads and not against frameBytes, because a whole-frame
    // read can be shorter than the frame: of 3,145,728 bytes it asks for 1,945,600 at speed byte 2
    // and for 3,145,724 at speed byte 4.
    EXPECT_EQ(bytes,
              static_cast<std::int32_t>(std::accumulate(c.reads.begin(), c.reads.end(), 0u)));
    EXPECT_EQ(core().pendingReadCount(), 0u);
}

// The part size depends on the frame size. 921,600 divides into 3 parts of 307,200 and 3,145,728
// into 8 of 393,216, while 1,000,000 takes two parts of 384,000 and leaves 1,000,000 - 768,000 =
// 232,000 for the last.
const PartCase kPartCases[] = {
    {"Vga", 921600, false, 4, {307200, 307200, 307200}},
    {"OddSizeHasShortLastPart", 1000000, false, 4, {384000, 384000, 232000}},
    {"ThreeMegabytes", 3145728, false, 4, std::vector<DWORD>(8, 393216)},
    {"WholeFrameHighSpeedCapped", 3145728, true, 2, {1945600}},
    {"WholeFrameSuperSpeed", 3145728, true, 4, {3145724}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, FramePartTest, ::testing::ValuesIn(kPartCases),
                         [](const auto& info) { return std::string(info.param.name); });

using HWDeviceTest = TransportFixture;

TEST_F(HWDeviceTest, Fx2BelowEhciSendsFifoTailOnce) {
    ASSERT_EQ(open(readerConfig(kFx2Product, {}, platform::devicetree::UsbHost::Ehci)), 0);
    EXPECT_FALSE(core().usb3Host());
    std::vector<std::uint8_t> frame(1000000);
    const auto before = platform::clock::nowMs();
    ASSERT_EQ(transport_->AsyncRead(frame.data(), 1000000, false), 0);
    // The wait is compared exactly, so the test relies on a clock that moves only through the
    // waits of the code it runs.
    EXPECT_EQ(platform::clock::nowMs() - before, 50u);
    const auto log = reader_->bridge().log();
    // The inner parentheses keep the commas of the braced list from splitting the macro's
    // arguments. Being an ASSERT, it also ends the test before log[1] is read if the requests are
    // not the expected three.
    ASSERT_EQ(reader_->bridge().requestCodes(), (Bytes{0xA5, 0xB6, 0xA4}));
    EXPECT_EQ(log[1].wValue, 1);
    EXPECT_EQ(log[1].wIndex, 576);  // 232,000 AND 1023
    std::int32_t bytes = 0;
    ASSERT_EQ(transport_->GetResultsBlocked(1000, &bytes), 0);

    reader_->bridge().clearLog();
    ASSERT_EQ(transport_->AsyncRead(frame.data(), 1000000, false), 0);
    EXPECT_TRUE(reader_->bridge().log().empty());
    ASSERT_EQ(transport_->GetResultsBlocked(1000, &bytes), 0);
    EXPECT_EQ(bytes, 1000000);
}

// The tail is the frame's last part (232,000 bytes of a 1,000,000-byte frame) cut to the FIFO's
// size: 512 bytes below a USB 3 host, 1024 below a USB 2 one.
struct TailCase {
    const char* name;
    platform::devicetree::UsbHost host;
    bool usb3Host;
    std::uint16_t tail;
};

class FifoTailTest : public TransportFixture, public ::testing::WithParamInterface<TailCase> {};

// The same last part leaves a different tail on each host: 232,000 = 226 * 1024 + 576, and 232,000
// = 453 * 512 + 64. The tail is checked both in the request and in the state the simulated FIFO
// kept.
TEST_P(FifoTailTest, Fx2SendsTailCutToItsHost) {
    const TailCase& c = GetParam();
    ASSERT_EQ(open(readerConfig(kFx2Product, {}, c.host)), 0);
    EXPECT_EQ(core().usb3Host(), c.usb3Host);
    std::vector<std::uint8_t> frame(1000000);
    ASSERT_EQ(transport_->AsyncRead(frame.data(), 1000000, false), 0);
    const auto log = reader_->bridge().log();
    ASSERT_EQ(reader_->bridge().requestCodes(), (Bytes{0xA5, 0xB6, 0xA4}));
    EXPECT_EQ(log[1].wIndex, c.tail);
    EXPECT_EQ(reader_->bridge().fifo().tail, c.tail);
    std::int32_t bytes = 0;
    EXPECT_EQ(transport_->GetResultsBlocked(1000, &bytes), 0);
}

const TailCase kTailCases[] = {
    {"BelowEhci", platform::devicetree::UsbHost::Ehci, false, 576},
    {"BelowXhci", platform::devicetree::UsbHost::Xhci, true, 64},
};

INSTANTIATE_TEST_SUITE_P(Hosts, FifoTailTest, ::testing::ValuesIn(kTailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The mode asked for and the mode reported afterwards differ when the driver cannot take the
// setting. An empty settingsSent means that no alternate setting may reach the driver.
struct AltCase {
    const char* name;
    std::uint16_t productId;
    SimDriverVersion driver;
    std::int32_t mode;
    std::int32_t modeAfter;
    Bytes settingsSent;
};

class AltSettingTest : public TransportFixture, public ::testing::WithParamInterface<AltCase> {};

// Opening in mode 1 must leave no entry in altSettings(), since the whole list is compared with
// the settings of the later change. The pipe is reset exactly once in each row, even for the Fx3
// reader that gets no setting.
TEST_P(AltSettingTest, ReInitChoosesSetting) {
    const AltCase& c = GetParam();
    ASSERT_EQ(open(readerConfig(c.productId, c.driver), 1), 0);
    EXPECT_EQ(transport_->SetInfo(12, &c.mode), 0);
    EXPECT_EQ(transport_->interfaceMode(), c.modeAfter);
    EXPECT_EQ(reader_->driver().altSettings(), c.settingsSent);
    EXPECT_EQ(reader_->driver().pipeResets().size(), 1u);
}

// Only the last version number separates the first two rows: with 10.5.3 a request for 4 is
// carried out as 3 and still returns 0, with 10.5.4 it goes through as 4.
const AltCase kAltCases[] = {
    {"OldDriverFallsBackToThree", kFx2Product, {10, 5, 3}, 4, 3, {3}},
    {"DriverTenFiveFourTakesFour", kFx2Product, {10, 5, 4}, 4, 4, {4}},
    {"Fx3NeedsNoSetting", kFx3Product, {10, 5, 3}, 4, 4, {}},
};

INSTANTIATE_TEST_SUITE_P(Drivers, AltSettingTest, ::testing::ValuesIn(kAltCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SetInterfaceHW has no fallback of its own: it answers -15 to setting 4, where SetInfo on the
// same driver version settles for 3. The list holding only 3 shows that the refused setting did
// not reach the driver.
TEST_F(HWDeviceTest, OldDriverRefusesSettingFour) {
    ASSERT_EQ(open(readerConfig(kFx2Product, {10, 5, 3})), 0);
    EXPECT_EQ(core().SetInterfaceHW(4), -15);
    EXPECT_EQ(core().SetInterfaceHW(3), 0);
    EXPECT_EQ(reader_->driver().altSettings(), Bytes{3});
}

// What each operation answers on a reader the driver reported gone, and the line it logs.
struct DisconnectedCase {
    const char* name;
    std::function<int(hwdevicetvk::UsbDeviceCommon&)> operation;
    int expected;
    const char* line;
};

class DisconnectedTest : public TransportFixture,
                         public ::testing::WithParamInterface<DisconnectedCase> {};

// One 0xA1 request failing with ERROR_BUSY is enough to break the connection: the command answers
// -12 and the device counts as disconnected until the next Open. The operation under test runs in
// that state.
TEST_P(DisconnectedTest, FailsUntilNextOpen) {
    const DisconnectedCase& c = GetParam();
    ASSERT_EQ(open(readerConfig(kFx2Product, {}, platform::devicetree::UsbHost::Ehci)), 0);
    reader_->bridge().failRequest(0xA1, ERROR_BUSY, 1);
    std::uint8_t data[4] = {};
    EXPECT_EQ(command({0x10, 0x03, 0x51, 0, 0}, data, sizeof data), -12);
    EXPECT_FALSE(core().connected());
    // Drops what was logged up to here, so that the line looked for below can only come from the
    // operation.
    platform::debugOutput::takeCaptured();
    reader_->bridge().clearLog();

    EXPECT_EQ(c.operation(*transport_), c.expected);
    EXPECT_TRUE(logged(c.line)) << c.line;
    for (std::uint8_t code : reader_->bridge().requestCodes())
        EXPECT_EQ(code, 0xB6) << "only the FIFO tail goes straight to the driver";

    // The failure was armed for a single request, so the very command that broke the connection
    // succeeds once Open has restored it.
    ASSERT_EQ(transport_->Open(reader_->pathA().c_str(), 0), 0);
    EXPECT_EQ(command({0x10, 0x03, 0x51, 0, 0}, data, sizeof data), 0);
}

// Kept at namespace scope because the table's lambdas capture nothing. Its content is not checked.
std::uint8_t gData[1000];

int run(hwdevicetvk::UsbDeviceCommon& t, const Bytes& bytes, std::uint32_t length = 0) {
    return t.Command(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                     length != 0 ? gData : nullptr, length);
}

// The same lost connection comes back under different codes, depending on the entry point: -12 for
// the I2C read, -4 for command 0x18, -1 for AsyncRead and -48 for the rest. A caller that tests
// for -48 alone would miss the first three.
const DisconnectedCase kDisconnectedCases[] = {
    {"I2cReadFails",
     [](auto& t) {
         return run(t, {0x10, 0, 0x51, 0, 0}, 2);
     },
     -12, "HWDevice::DeviceIoControlHWVendor: Device disconnected"},
    {"FifoStartCommandFails", [](auto& t) { return run(t, {0x18}); }, -4,
     "HWDevice::DeviceIoControlHWVendor: Device disconnected"},
    {"FrameReadRefused", [](auto& t) { return t.AsyncRead(gData, sizeof gData, false); }, -1,
     "HWDevice::AsyncReadFile: Device disconnected"},
    {"CollectRefused",
     [](auto& t) {
         std::int32_t n = 0;
         return t.GetResultsBlocked(100, &n);
     },
     -48, "HWDevice::GetResultsBlocked: Device disconnected"},
    {"FifoStartRefused", [](auto& t) { return t.GetHWDevice()->InterruptsControl(5, true); }, -48,
     "HWDevice::StartFifo: Device disconnected"},
    {"PipeResetRefused", [](auto& t) { return t.GetHWDevice()->ResetPipeHW(); }, -48,
     "HWDevice::ResetPipeHW: Device disconnected"},
    {"SettingRefused", [](auto& t) { return t.GetHWDevice()->SetInterfaceHW(3); }, -48,
     "HWDevice::SetInterfaceHW: Device disconnected"},
    {"SelectorResetRefused",
     [](auto& t) {
         return run(t, {0x1A, 1});
     },
     -48, "HWDevice::ResetPipeHW: Device disconnected"},
};

INSTANTIATE_TEST_SUITE_P(Operations, DisconnectedTest, ::testing::ValuesIn(kDisconnectedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another request and another error, 0xBA with ERROR_FILE_NOT_FOUND, also mark the reader as gone.
// SetInfo then reports -48, and the call still takes 50 ms although the mode cannot be set.
TEST_F(HWDeviceTest, ReInitOnDisconnectedReaderReportsIt) {
    ASSERT_EQ(open(readerConfig(kFx2Product), 1), 0);
    reader_->bridge().failRequest(0xBA, ERROR_FILE_NOT_FOUND, 1);
    std::uint8_t data[4] = {};
    EXPECT_EQ(command({0x27, 0x01}, data, sizeof data), -12);
    ASSERT_FALSE(core().connected());
    const auto before = platform::clock::nowMs();
    const std::int32_t mode = 3;
    EXPECT_EQ(transport_->SetInfo(12, &mode), -48);
    EXPECT_EQ(platform::clock::nowMs() - before, 50u);
}

TEST_F(HWDeviceTest, PartThatNeverArrivesIsCancelledBeforeReturn) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    reader_->frames().setReadBehaviour(2, SimReadBehaviour::pending());
    reader_->frames().setReadBehaviour(5, SimReadBehaviour::pending());
    // Held by a unique_ptr so that the test can free the buffer at a chosen point, after the
    // counts show that no read is left to write into it.
    auto frame = std::make_unique<std::uint8_t[]>(3145728);
    ASSERT_EQ(transport_->AsyncRead(frame.get(), 3145728, false), 0);
    std::int32_t bytes = 0;
    EXPECT_EQ(transport_->GetResultsBlocked(500, &bytes), -36);
    // The count stops at the first missing part. Counted from 0, parts 2 and 5 are held, so only
    // parts 0 and 1 add up, whatever became of the parts behind part 2.
    EXPECT_EQ(bytes, 2 * 393216);
    EXPECT_TRUE(logged("HWDevice::GetRawFrameInternal: Bad frame fp=2, all 8, last read 0"));
    // Both held reads were cancelled and ended before the buffer went back to the caller.
    EXPECT_EQ(reader_->frames().pendingCount(), 0u);
    EXPECT_EQ(reader_->frames().cancelledCount(), 2u);
    EXPECT_EQ(platform::devices::runningCount(reader_->path()), 0u);
    frame.reset();
    // The next frame reads cleanly.
    reader_->frames().clear();
    std::vector<std::uint8_t> next(921600);
    ASSERT_EQ(transport_->AsyncRead(next.data(), 921600, false), 0);
    EXPECT_EQ(transport_->GetResultsBlocked(500, &bytes), 0);
}

// The reader goes while its frame parts wait for the sensor: the collection's -48 ends them, so
// a frame the sensor puts out afterwards reaches neither the buffer nor freed memory.
TEST_F(HWDeviceTest, DisconnectedCollectionEndsEveryQueuedRead) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    // Reads now stay queued until deliverFrame supplies data, so all three parts are still waiting
    // when the connection breaks.
    reader_->frames().setSensorDriven(true);
    constexpr std::size_t kFrame = 921600;
    auto frame = std::make_unique<std::uint8_t[]>(kFrame);
    // 0xAB marks the buffer as untouched; the late frame is filled with 0x5A, so even one byte
    // written after the cancellation would show.
    std::fill_n(frame.get(), kFrame, 0xAB);
    ASSERT_EQ(transport_->AsyncRead(frame.get(), kFrame, false), 0);
    ASSERT_EQ(reader_->frames().waitingCount(), 3u);
    reader_->bridge().failRequest(0xB1, ERROR_BUSY, 1);
    EXPECT_EQ(command({0x1F}), -12);
    ASSERT_FALSE(core().connected());

    std::int32_t bytes = -1;
    // Refusing is not enough here: the collection must cancel the queued reads before it returns
    // -48, because the caller may release the buffer right afterwards.
    EXPECT_EQ(transport_->GetResultsBlocked(500, &bytes), -48);
    EXPECT_EQ(core().pendingReadCount(), 0u);
    EXPECT_EQ(reader_->frames().waitingCount(), 0u);
    EXPECT_EQ(reader_->frames().cancelledCount(), 3u);
    EXPECT_EQ(platform::devices::runningCount(reader_->path()), 0u);

    const std::vector<std::uint8_t> late(kFrame, 0x5A);
    EXPECT_EQ(reader_->frames().deliverFrame(late.data(), late.size()), 0u);
    EXPECT_TRUE(std::all_of(frame.get(), frame.get() + kFrame, [](auto b) { return b == 0xAB; }));
    frame.reset();
    EXPECT_EQ(reader_->frames().deliverFrame(late.data(), late.size()), 0u);
}

// A part that fails outright gives -31, as opposed to -36 for one that does not arrive in time.
// AsyncRead still returns 0, as the error comes out only when the parts are collected.
TEST_F(HWDeviceTest, DeviceErrorDuringReadsGivesMinus31) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    reader_->frames().setReadBehaviour(1, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    std::vector<std::uint8_t> frame(921600);
    ASSERT_EQ(transport_->AsyncRead(frame.data(), 921600, false), 0);
    std::int32_t bytes = 0;
    EXPECT_EQ(transport_->GetResultsBlocked(500, &bytes), -31);
}

// Nothing is collected before Close, so Close itself has to cancel the three parts while their
// buffer is still alive.
TEST_F(HWDeviceTest, CloseWithReadsInFlightCancelsThem) {
    ASSERT_EQ(open(readerConfig(kFx3Product)), 0);
    reader_->frames().setDefaultBehaviour(SimReadBehaviour::pending());
    std::vector<std::uint8_t> frame(921600);
    ASSERT_EQ(transport_->AsyncRead(frame.data(), 921600, false), 0);
    EXPECT_EQ(transport_->Close(), 0);
    EXPECT_EQ(reader_->frames().cancelledCount(), 3u);
    EXPECT_EQ(core().pendingReadCount(), 0u);
}

// Host topologies built node by node: PCI controller (service), root hub, optional hub.
struct HostCase {
    const char* name;
    const wchar_t* rootHubId;
    const wchar_t* service;
    bool extraHub;
    bool expected;
};

class HostCheckTest : public TransportFixture, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostCheckTest, TellsUsb3Host) {
    const HostCase& c = GetParam();
    namespace tree = platform::devicetree;
    // The last value of a node is its parent, and 0 puts this controller at the top. The tree has
    // to be built from the top down, because each node needs the handle of the one above it.
    const DEVINST pci = tree::addNode({L"PCI\\VEN_8086&DEV_1E31&SUBSYS_00000000\\3&11583659&0&A0",
                                       c.service, L"Host controller", 0});
    DEVINST hub = tree::addNode({c.rootHubId, L"usbhub", L"Root hub", pci});
    if (c.extraHub)
        hub = tree::addHub(hub);
    const DEVINST device = tree::addUsbDevice(hub, devices::access::kMakerVendorId, 0xE0A1,
                                              L"5&1&0&2", L"Camera reader");
    const std::wstring path = tree::addUsbInterface(device, kCameraDriverInterfaceGuid);
    const std::string narrow(path.begin(), path.end());
    bool usb3 = false;
    EXPECT_EQ(IsUsb3Host(narrow.c_str(), &usb3), 0);
    EXPECT_EQ(usb3, c.expected);
}

// Either sign of USB 2 is enough for false: a ROOT_HUB20 id decides even under the usbxhci
// service, and usbehci decides even over a ROOT_HUB30 id. With neither sign the answer is true,
// also for a hub id that names no root hub.
const HostCase kHostCases[] = {
    {"UsbTwoRootHub", L"USB\\ROOT_HUB20\\4&2A1B&0", L"usbxhci", false, false},
    {"EhciController", L"USB\\ROOT_HUB30\\4&2A1B&0", L"usbehci", false, false},
    {"UsbThreeRootHub", L"USB\\ROOT_HUB30\\4&2A1B&0", L"pci", false, true},
    {"OtherHubOnController", L"USB\\VID_8087&PID_0024\\5&1", L"usbxhci", true, true},
    {"EhciBehindHub", L"USB\\ROOT_HUB20\\4&2A1B&0", L"usbehci", true, false},
};

INSTANTIATE_TEST_SUITE_P(Topologies, HostCheckTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path without a match is no error: the call returns 0 and answers true. Since usb3 starts as
// false, the call has to write that answer.
TEST_F(HWDeviceTest, PathMatchingNoInterfaceCountsAsUsb3) {
    bool usb3 = false;
    EXPECT_EQ(IsUsb3Host("\\\\?\\usb#vid_3a8d&pid_e0a1#none#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}",
                         &usb3),
              0);
    EXPECT_TRUE(usb3);
}

// One hub with readers of the given product ids.
std::vector<std::wstring> plugReaders(const std::vector<std::uint16_t>& productIds) {
    namespace tree = platform::devicetree;
    const DEVINST hub = tree::addHostController(tree::UsbHost::Xhci);
    std::vector<std::wstring> paths;
    for (std::size_t i = 0; i < productIds.size(); ++i) {
        // The index in the instance id and in the description keeps readers with equal product ids
        // apart, and lets a test tell from a description which reader a slot holds.
        const DEVINST d =
            tree::addUsbDevice(hub, devices::access::kMakerVendorId, productIds[i],
                               L"5&1&0&" + std::to_wstring(i), L"Reader " + std::to_wstring(i));
        paths.push_back(tree::addUsbInterface(d, kCameraDriverInterfaceGuid));
    }
    return paths;
}

// CountDevices leaves out 0xE2B2 and 0xE3B2, while the list holds all three readers in the order
// they were plugged in. The count therefore cannot serve as the length of the list.
TEST_F(HWDeviceTest, BootProductsAreListedButNotCounted) {
    plugReaders({0xE2A5, 0xE2B2, 0xE3B2});
    HWDevice device;
    std::int32_t count = -1;
    EXPECT_EQ(device.CountDevices(&count), 0);
    EXPECT_EQ(count, 1);
    auto list = std::make_unique<DeviceInterfaceList>();
    std::uint8_t listed = 0;
    EXPECT_EQ(EnumerateDeviceInterfaces(list.get(), 0, &listed, true), 0);
    ASSERT_EQ(listed, 3);
    EXPECT_EQ(list->productIds[1], 0xE2B2);
    EXPECT_EQ(list->productIds[2], 0xE3B2);
    EXPECT_EQ(list->vendorIds[0], devices::access::kMakerVendorId);
    EXPECT_STREQ(list->descriptions[2], "Reader 2");
}

struct SlotCase {
    const char* name;
    std::size_t readers;
    std::uint8_t firstSlot;
    std::uint8_t expectedCount;
    bool excessLogged;
};

class InterfaceSlotsTest : public TransportFixture,
                           public ::testing::WithParamInterface<SlotCase> {};

// The list has 50 slots, so a call can fill 50 - firstSlot of them: ten readers from slot 45 on
// give 5 entries. The count covers this call's entries, not the slot reached, and running out of
// room is logged but still returns 0.
TEST_P(InterfaceSlotsTest, NeverWritesPastLastSlot) {
    const SlotCase& c = GetParam();
    plugReaders(std::vector<std::uint16_t>(c.readers, 0xE2A5));
    auto list = std::make_unique<DeviceInterfaceList>();
    std::uint8_t count = 0;
    EXPECT_EQ(EnumerateDeviceInterfaces(list.get(), c.firstSlot, &count, true), 0);
    EXPECT_EQ(count, c.expectedCount);
    EXPECT_EQ(logged("list full"), c.excessLogged);
}

// First slot 200 must leave room for 0 entries, where an unsigned 50 - 200 would wrap to a huge
// number. An exact fit of 50 leaves no reader over and logs nothing.
const SlotCase kSlotCases[] = {
    {"FiftyOneFillFifty", 51, 0, 50, true},
    {"ExactlyFifty", 50, 0, 50, false},
    {"LateFirstSlot", 10, 45, 5, true},
    {"FirstSlotPastEnd", 3, 200, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Slots, InterfaceSlotsTest, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A class that cannot be listed gives -35 from both functions, unlike a listing without a match,
// which IsUsb3Host answers with 0. Open without a path reports the same failure as -3.
TEST_F(HWDeviceTest, UnlistableClassGivesMinus35) {
    platform::devicetree::failClassListing(kCameraDriverInterfaceGuid);
    auto list = std::make_unique<DeviceInterfaceList>();
    std::uint8_t count = 0;
    EXPECT_EQ(EnumerateDeviceInterfaces(list.get(), 0, &count, true), -35);
    bool usb3 = false;
    EXPECT_EQ(IsUsb3Host("x", &usb3), -35);
    HWDevice device;
    EXPECT_EQ(device.Open(nullptr, nullptr, false), -3);
}

// The GUID is appended to the event name in braces and upper case; a null GUID gives the bare
// name. Both events are open at once, and closing the plain one must make its name disappear.
TEST_F(HWDeviceTest, PresenceEventNameCarriesGuid) {
    PresenceEvent withGuid;
    withGuid.Create(&kCameraDriverInterfaceGuid);
    EXPECT_TRUE(withGuid.valid());
    EXPECT_TRUE(platform::sync::eventExists(
        L"RdrPassUSBEvent_Passport{D27C4F81-96BE-4A05-83F2-5E1B0C7A94D6}"));
    PresenceEvent plain;
    plain.Create(nullptr);
    EXPECT_TRUE(plain.valid());
    EXPECT_TRUE(platform::sync::eventExists(L"RdrPassUSBEvent_Passport"));
    EXPECT_FALSE(platform::sync::isSignalled(plain.handle()));
    plain.Close();
    EXPECT_FALSE(plain.valid());
    EXPECT_FALSE(platform::sync::eventExists(L"RdrPassUSBEvent_Passport"));
}

// The reader is created and plugged by hand because HWDevice is opened directly, without the
// transport. The null path makes Open look for an interface itself, and devicePath() tells which
// one it took.
TEST_F(HWDeviceTest, OpenWithoutPathTakesFirstInterface) {
    reader_ = std::make_unique<SimCameraReader>(readerConfig(kFx3Product));
    reader_->plug();
    HWDevice device;
    DriverOpenInfo info;
    ASSERT_EQ(device.Open(nullptr, &info, false), 0);
    EXPECT_EQ(info.productId, kFx3Product);
    EXPECT_EQ(std::string(device.devicePath()), reader_->pathA());
    EXPECT_EQ(info.connectionMode, 1);  // speed byte 4
}

}  // namespace
}  // namespace transporttest
