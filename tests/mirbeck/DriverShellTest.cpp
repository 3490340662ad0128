// The driver shell on the PnP harness: device add, hardware preparation, removal and cleanup,
// against the simulated reader.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "DriverStackFixture.h"
#include "mirbeck/UsbTransfer.h"

namespace {

using mirbeck::test::kServicePath;
namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;
namespace usb = platform::kernel::usb;

// Compares the raw bytes. This is exact because a GUID's fields of 4, 2, 2 and 8 bytes leave no
// padding, so equal values have equal bytes.
bool sameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Builds its own stacks with addStack, so a test can stop between add, preparation and start or
// hold several devices at once. The base's stack_ and file_ stay null here: its ioctl(), device()
// and extension() would go through that null pointer, so use the stack that addStack returns and
// context().
class DriverShellTest : public mirbeck::test::DriverStackFixture {
protected:
    // The auto-advancing clock lets the reader's 500 ms start-up pause pass at once.
    void SetUp() override {
        // The base goes first because it puts the clock on virtual time and creates the service
        // key that loadDriver then names. The library's records are reset before the load, so
        // calls from earlier tests do not enter the exit count that the cleanup test compares with
        // 1.
        DriverStackFixture::SetUp();
        platform::kernel::smclib::reset();
        loadDriver();
    }

    void TearDown() override {
        // The stacks have to go while the driver is still loaded, as the base's TearDown unloads
        // it. Left to the destructor of this class, they would outlive the driver. Tests that do
        // not remove their device leave its end to this line.
        stacks_.clear();
        DriverStackFixture::TearDown();
    }

    // Adds a device without starting it. Registry values that steer the driver have to be set
    // before this call, since the interfaces are registered during the add. The check is an EXPECT
    // because ASSERT macros need a function that returns void.
    pnp::DeviceStack& addStack(sim::rfid::SimRfidUsbDevice& device) {
        stacks_.push_back(std::make_unique<pnp::DeviceStack>(device));
        EXPECT_EQ(stacks_.back()->add(), STATUS_SUCCESS);
        return *stacks_.back();
    }

    // The context exists once the add has succeeded and belongs to the framework device, so the
    // reference must not be used after the stack has been removed.
    static DEVICE_EXTENSION& context(pnp::DeviceStack& stack) {
        return *GetDeviceContext(stack.device());
    }

    // Held by pointer so that the references addStack handed out stay valid when a further device
    // makes the vector grow.
    std::vector<std::unique_ptr<pnp::DeviceStack>> stacks_;
};

TEST_F(DriverShellTest, ReaderModeRegistersBothInterfacesAndIdentifiesTheReader) {
    // Set before the start, which is when the driver asks the reader for its version and serial
    // number.
    reader_.setIdentity({5, 25, {0xAA, 0xBB, 0xCC, 0xDD}});
    pnp::DeviceStack& stack = addStack(usb_);
    const std::vector<GUID> interfaces = stack.interfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_TRUE(sameGuid(interfaces[0], GUID_DEVINTERFACE_SMARTCARD_READER));
    EXPECT_TRUE(sameGuid(interfaces[1], MirbeckInterface));

    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    DEVICE_EXTENSION& e = context(stack);
    EXPECT_NE(KeReadStateEvent(&e.StartedEvent), 0);
    EXPECT_NE(e.DetectionThread, nullptr);
    EXPECT_NE(e.NotificationThread, nullptr);
    EXPECT_EQ(e.ReaderInfo.FirmwareMajor, 5);
    EXPECT_EQ(e.ReaderInfo.FirmwareMinor, 25);
    // Firmware 5.25 has the presence check and nothing else is flagged. The whole field is
    // compared, so a further feature bit would fail the test.
    EXPECT_EQ(e.ReaderInfo.Features, kFeaturePresenceCheck);
    EXPECT_EQ(std::vector<UCHAR>(e.ReaderInfo.Serial, e.ReaderInfo.Serial + 4),
              (std::vector<UCHAR>{0xAA, 0xBB, 0xCC, 0xDD}));
    // The start's own two reads come first; the detection thread it started may have sent its
    // first scan since.
    const auto packets = usb_.packetLog();
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0][0], 0x3F);
    EXPECT_EQ(packets[1][0], 0x3F);
}

TEST_F(DriverShellTest, RawDeviceModeRegistersOnlyThePrivateInterfaceAndStaysQuiet) {
    // The mode has to be in the registry before addStack: the interfaces are read right after the
    // add, with no start in between.
    registry::setDword(kServicePath, "R_Work_DeviceMode", 1);
    pnp::DeviceStack& stack = addStack(usb_);
    const std::vector<GUID> interfaces = stack.interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(sameGuid(interfaces[0], MirbeckInterface));

    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    DEVICE_EXTENSION& e = context(stack);
    EXPECT_NE(KeReadStateEvent(&e.StartedEvent), 0);
    EXPECT_EQ(e.DetectionThread, nullptr);
    EXPECT_EQ(e.NotificationThread, nullptr);
    // Not even the identifying reads are sent in this mode, and with both threads missing nothing
    // can send a packet later, so the check needs no wait.
    EXPECT_TRUE(usb_.packetLog().empty());
}

// A reader that does not answer does not fail the start itself. The start still returns success,
// and the clear StartedEvent and the missing detection thread are what show that the device is
// unusable.
TEST_F(DriverShellTest, MuteReaderLeavesTheDeviceNotStarted) {
    usb_.holdInTransfers(true);
    // The delay passes on the virtual clock, which jumps to the end of each wait, so the 100 ms
    // cost no real time.
    registry::setDword(kServicePath, "R_Card_MaxDelayResponseMs", 100);
    pnp::DeviceStack& stack = addStack(usb_);
    EXPECT_EQ(stack.start(), STATUS_SUCCESS);
    DEVICE_EXTENSION& e = context(stack);
    EXPECT_EQ(KeReadStateEvent(&e.StartedEvent), 0);
    EXPECT_EQ(e.DetectionThread, nullptr);
}

// One USB layout and what preparation makes of it. In settings the outer index is the alternate
// setting's number and the inner list holds its endpoints. The two endpoints and the setting are
// compared just for rows that expect success; elsewhere their zeros are fillers.
struct PipeCase {
    const char* name;
    bool hasInterface;
    std::vector<std::vector<usb::EndpointDescriptor>> settings;
    NTSTATUS expected;
    UCHAR inEndpoint;
    UCHAR outEndpoint;
    UCHAR setting;
};

constexpr UCHAR kBulk = USB_ENDPOINT_TYPE_BULK;

// Bit 7 of an endpoint address gives the direction: 0x81 is an IN pipe, 0x02 an OUT pipe. The
// failing rows keep their causes apart by status: a missing direction is
// STATUS_INVALID_DEVICE_STATE, even with two bulk pipes, a packet size of 1024 is
// STATUS_INVALID_PARAMETER, and no interface at all is STATUS_INVALID_DEVICE_REQUEST.
const PipeCase kPipeCases[] = {
    {"InThenOut", true, {{{0x81, kBulk, 64}, {0x02, kBulk, 64}}}, STATUS_SUCCESS, 0x81, 0x02, 0},
    {"OutThenInChosenByDirection",
     true,
     {{{0x02, kBulk, 64}, {0x81, kBulk, 64}}},
     STATUS_SUCCESS,
     0x81,
     0x02,
     0},
    {"FirstSettingWithoutPipesSkipped",
     true,
     {{}, {{0x81, kBulk, 64}, {0x02, kBulk, 64}}},
     STATUS_SUCCESS,
     0x81,
     0x02,
     1},
    {"InterruptPipeIgnored",
     true,
     {{{0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8}, {0x81, kBulk, 64}, {0x02, kBulk, 64}}},
     STATUS_SUCCESS,
     0x81,
     0x02,
     0},
    {"OnlyOneBulkPipe", true, {{{0x81, kBulk, 64}}}, STATUS_INVALID_DEVICE_STATE, 0, 0, 0},
    {"TwoInPipes",
     true,
     {{{0x81, kBulk, 64}, {0x82, kBulk, 64}}},
     STATUS_INVALID_DEVICE_STATE,
     0,
     0,
     0},
    {"PacketSize1024",
     true,
     {{{0x81, kBulk, 1024}, {0x02, kBulk, 64}}},
     STATUS_INVALID_PARAMETER,
     0,
     0,
     0},
    {"NoInterface", false, {}, STATUS_INVALID_DEVICE_REQUEST, 0, 0, 0},
};

class PipeSetUpTest : public DriverShellTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeSetUpTest, ChoosesBulkPipesOrFailsPreparation) {
    const PipeCase& c = GetParam();
    usb::DeviceShape shape = sim::rfid::SimRfidUsbDevice::defaultShape();
    shape.hasInterface = c.hasInterface;
    shape.altSettings = c.settings;
    usb_.setShape(shape);
    pnp::DeviceStack& stack = addStack(usb_);

    // Runs the preparation step alone, so its exact status is seen.
    EXPECT_EQ(stack.prepareHardware(), c.expected);
    DEVICE_EXTENSION& e = context(stack);
    if (c.expected == STATUS_SUCCESS) {
        // The handles are looked up by address, so a driver that took the pipes by their position
        // would fail the row that lists OUT first.
        EXPECT_EQ(e.BulkInPipe, stack.lower().pipeHandle(c.inEndpoint));
        EXPECT_EQ(e.BulkOutPipe, stack.lower().pipeHandle(c.outEndpoint));
        EXPECT_EQ(e.AlternateSetting, c.setting);
        EXPECT_EQ(usb_.packetLog().size(), 2u);
    } else {
        // The pipes are judged before anything is sent: a refused layout leaves no packet behind.
        EXPECT_TRUE(usb_.packetLog().empty());
        EXPECT_EQ(e.DetectionThread, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Usb, PipeSetUpTest, ::testing::ValuesIn(kPipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverShellTest, SurpriseRemovalEndsAPendingTransferAndCompletesTracking) {
    pnp::DeviceStack& stack = addStack(usb_);
    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    WDFFILEOBJECT file = stack.openFile();
    pnp::PendingIo tracking = stack.ioctl(file, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(tracking.completed());

    // From here the clock only moves when the test moves it: the transfer cannot time out.
    platform::kernel::clock::setAutoAdvance(false);
    usb_.holdInTransfers(true);
    PDEVICE_OBJECT deviceObject = stack.deviceObject();
    // The exchange blocks until its transfer ends, so it runs on a second thread while this one
    // removes the device. ReplyLength goes in as the buffer's capacity and comes back as the
    // length of the answer.
    auto exchange = std::async(std::launch::async, [deviceObject] {
        READER_EXTENSION* reader = GetReaderExtension(deviceObject);
        reader->CommandBuffer[0] = 0x3F;
        reader->ReplyLength = kExchangeBufferSize;
        return ReaderExchange(deviceObject, reader->CommandBuffer, 1, reader->ReplyBuffer,
                              &reader->ReplyLength);
    });
    // Without this wait the removal could come before the read is pending and the test would miss
    // the case it is about.
    while (stack.lower().pendingTransfers() == 0)
        std::this_thread::yield();

    stack.surpriseRemoval();
    EXPECT_EQ(exchange.get(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stack.lower().pendingTransfers(), 0u);
    DEVICE_EXTENSION& e = context(stack);
    // The surprise removal alone has to end both threads; this is checked before the power-down
    // and release steps get a chance to do it.
    EXPECT_EQ(e.DetectionThread, nullptr);
    EXPECT_EQ(e.NotificationThread, nullptr);

    // The rest of the sequence in the order in which PnP takes a surprise-removed device down. The
    // context read through e must not be touched after remove().
    stack.d0Exit(WdfPowerDeviceD3Final);
    stack.releaseHardware();
    stack.remove();
    EXPECT_EQ(tracking.wait().status, STATUS_CANCELLED);
}

TEST_F(DriverShellTest, FileCleanupCancelsOnlyThatFilesTrackingRequest) {
    pnp::DeviceStack& stack = addStack(usb_);
    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    WDFFILEOBJECT owner = stack.openFile();
    WDFFILEOBJECT other = stack.openFile();
    pnp::PendingIo tracking = stack.ioctl(owner, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // Only one tracking request can be parked; a second one is turned away at once.
    EXPECT_EQ(stack.ioctl(other, IOCTL_SMARTCARD_IS_PRESENT, {}, 0).wait().status,
              STATUS_DEVICE_BUSY);

    // This file's own request has already been refused, so its cleanup must find nothing to cancel
    // and leave the other file's request parked.
    stack.cleanupFile(other);
    EXPECT_FALSE(tracking.completed());
    stack.cleanupFile(owner);
    EXPECT_EQ(tracking.wait().status, STATUS_CANCELLED);

    // The slot is free again.
    WDFFILEOBJECT next = stack.openFile();
    pnp::PendingIo again = stack.ioctl(next, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // Still pending means parked: with the slot taken, the request would have completed with
    // STATUS_DEVICE_BUSY.
    EXPECT_FALSE(again.completed());
    stack.cleanupFile(next);
    EXPECT_EQ(again.wait().status, STATUS_CANCELLED);
}

TEST_F(DriverShellTest, AbsentCardAnswersIsAbsentAtOnce) {
    pnp::DeviceStack& stack = addStack(usb_);
    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    WDFFILEOBJECT file = stack.openFile();
    EXPECT_EQ(stack.ioctl(file, IOCTL_SMARTCARD_IS_ABSENT, {}, 0).wait().status, STATUS_SUCCESS);
    const pnp::IoResult state = stack.ioctl(file, IOCTL_SMARTCARD_GET_STATE, {}, 4).wait();
    EXPECT_EQ(state.status, STATUS_SUCCESS);
    // The state is a 32-bit value with its lowest byte first, hence SCARD_ABSENT and three zeros.
    EXPECT_EQ(state.output, (std::vector<UCHAR>{SCARD_ABSENT, 0, 0, 0}));
}

TEST_F(DriverShellTest, QueryRemoveAndCleanupLeaveNoPoolAndExitTheLibrary) {
    pnp::DeviceStack& stack = addStack(usb_);
    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    // Greater than the size less one means at least the whole reader extension. It shows that the
    // allocation carries this tag, without which the zero after the removal would prove nothing.
    EXPECT_GT(platform::kernel::pool::outstanding(MIRBECK_POOL_TAG).bytes,
              sizeof(READER_EXTENSION) - 1);
    stack.stopAndRemove();
    EXPECT_EQ(platform::kernel::pool::outstanding(MIRBECK_POOL_TAG).allocations, 0u);
    EXPECT_EQ(platform::kernel::smclib::exitCalls(), 1u);
}

// Calls the steps one by one instead of stopAndRemove and puts a query-stop where the query-remove
// would be. The removal itself then has to end the threads before it frees the memory they use.
TEST_F(DriverShellTest, RemovalWithoutQueryRemoveStopsTheThreadsFirst) {
    pnp::DeviceStack& stack = addStack(usb_);
    ASSERT_EQ(stack.start(), STATUS_SUCCESS);
    stack.queryStop();
    stack.releaseHardware();
    stack.remove();  // threads of the earlier start still ran
    EXPECT_EQ(platform::kernel::pool::outstanding(MIRBECK_POOL_TAG).allocations, 0u);
}

TEST_F(DriverShellTest, UnitNumberIsTheLowestFree) {
    sim::rfid::SimRfidReader secondReader;
    sim::rfid::SimRfidUsbDevice secondUsb{secondReader};
    sim::rfid::SimRfidReader thirdReader;
    sim::rfid::SimRfidUsbDevice thirdUsb{thirdReader};

    pnp::DeviceStack& first = addStack(usb_);
    pnp::DeviceStack& second = addStack(secondUsb);
    EXPECT_EQ(context(first).SmartcardExtension.VendorAttr.UnitNo, 0u);
    EXPECT_EQ(context(second).SmartcardExtension.VendorAttr.UnitNo, 1u);
    // Number 0 becomes free while 1 is still in use. A running counter would give the third device
    // 2, and a count of the devices present would give it 1, which the second one holds.
    first.stopAndRemove();
    pnp::DeviceStack& third = addStack(thirdUsb);
    EXPECT_EQ(context(third).SmartcardExtension.VendorAttr.UnitNo, 0u);
}

}  // namespace
