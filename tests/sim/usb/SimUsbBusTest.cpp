// The simulated USB bus and the DFU device model.
#include <gtest/gtest.h>
#include <platform/UsbApi.h>
#include <platform/win32.h>
#include <sim_usb/SimDfuDevice.h>
#include <sim_usb/SimUsbBus.h>

namespace {

using sim::usb::SimDfuDevice;
using sim::usb::SimDfuOptions;

// Drives a simulated DFU device through the libusb-style function table and checks what a host
// would see: descriptors, arrival times, re-enumeration and the status timing rules. Each test
// builds a device on the fixture's bus, plugs it in, lists and opens it, and gives back what it
// took. Time is virtual, so delays pass when a test advances the clock. The bus counts references,
// handles and configurations still held, which lets tests prove that nothing leaked.
class SimUsbBusTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::useVirtual(); }
    // Puts the real clock back, so that later tests in the same process do not inherit a stopped
    // one.
    void TearDown() override { platform::clock::useReal(); }

    const platform::usb::Api& usb = platform::usb::api();
    sim::usb::SimUsbBus bus;
};

TEST_F(SimUsbBusTest, ConfigurationExtraBytesFollowTheirDescriptor) {
    SimDfuOptions o;
    o.startInDfuMode = true;
    o.descriptorAt = SimDfuOptions::DescriptorAt::Configuration;
    o.twoAltSettings = true;
    auto device = std::make_shared<SimDfuDevice>(bus, o);
    device->plug();
    libusb_device** list = nullptr;
    ASSERT_EQ(usb.getDeviceList(nullptr, &list), 1);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(usb.getConfigDescriptor(list[0], 0, &config), 0);
    // The DFU functional descriptor is 9 bytes long with type 0x21. Placed at the configuration,
    // it must not show up again in the interface's own extra bytes, checked below as length 0.
    ASSERT_EQ(config->extra_length, 9);
    EXPECT_EQ(config->extra[1], 0x21);
    ASSERT_EQ(config->bNumInterfaces, 1);
    ASSERT_EQ(config->interface[0].num_altsetting, 2);
    EXPECT_EQ(config->interface[0].altsetting[1].bAlternateSetting, 1);
    EXPECT_EQ(config->interface[0].altsetting[1].bInterfaceProtocol, 2);
    EXPECT_EQ(config->interface[0].altsetting[0].extra_length, 0);
    usb.freeConfigDescriptor(config);
    // The 1 also drops the list's reference on each device; with 0 the count below would not
    // return to zero.
    usb.freeDeviceList(list, 1);
    EXPECT_EQ(bus.deviceReferences(), 0);
    EXPECT_EQ(bus.outstandingConfigs(), 0);
}

TEST_F(SimUsbBusTest, DeviceAppearsAtItsTimeAndResetAfterDetachReEnumerates) {
    SimDfuOptions o;
    o.runtimeProductId = 0x0001;
    o.dfuProductId = 0x0002;
    o.reenumerateDelayMs = 50;
    auto device = std::make_shared<SimDfuDevice>(bus, o);
    device->plug(100);
    libusb_device** list = nullptr;
    EXPECT_EQ(usb.getDeviceList(nullptr, &list), 0);
    // An empty list is still allocated and has to be freed.
    usb.freeDeviceList(list, 1);
    platform::clock::advance(100);
    ASSERT_EQ(usb.getDeviceList(nullptr, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(usb.open(list[0], &handle), 0);
    // The list can go now, since the open handle keeps its own reference to the device.
    usb.freeDeviceList(list, 1);
    EXPECT_EQ(usb.controlTransfer(handle, 0x21, 0, 1000, 0, nullptr, 0, 5000), 0);  // DFU_DETACH
    // This result is libusb's way of saying that the device must be found anew. The old handle is
    // dead from here, as the next transfer shows, but it still has to be closed.
    EXPECT_EQ(usb.resetDevice(handle), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb.controlTransfer(handle, 0x21, 6, 0, 0, nullptr, 0, 5000), LIBUSB_ERROR_NO_DEVICE);
    usb.close(handle);
    // Exactly reenumerateDelayMs, after which the device is back under its DFU product id.
    platform::clock::advance(50);
    ASSERT_EQ(usb.getDeviceList(nullptr, &list), 1);
    libusb_device_descriptor descriptor{};
    usb.getDeviceDescriptor(list[0], &descriptor);
    EXPECT_EQ(descriptor.idProduct, 0x0002);
    usb.freeDeviceList(list, 1);
    EXPECT_TRUE(device->inDfuMode());
    EXPECT_EQ(bus.openHandles(), 0);
    EXPECT_EQ(bus.deviceReferences(), 0);
}

TEST_F(SimUsbBusTest, StatusRequestedBeforeThePollTimeoutIsCounted) {
    SimDfuOptions o;
    o.startInDfuMode = true;
    o.pollTimeoutMs = 30;
    auto device = std::make_shared<SimDfuDevice>(bus, o);
    device->plug();
    libusb_device** list = nullptr;
    ASSERT_EQ(usb.getDeviceList(nullptr, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(usb.open(list[0], &handle), 0);
    usb.freeDeviceList(list, 1);
    unsigned char block[4] = {1, 2, 3, 4};
    unsigned char status[6] = {};
    ASSERT_EQ(usb.controlTransfer(handle, 0x21, 1, 0, 0, block, 4, 5000), 4);
    // The six status bytes hold the poll timeout in bytes 1 to 3, low byte first, and the state in
    // byte 4.
    ASSERT_EQ(usb.controlTransfer(handle, 0xA1, 3, 0, 0, status, 6, 5000), 6);
    EXPECT_EQ(status[4], SimDfuDevice::dfuDNBUSY);
    EXPECT_EQ(status[1], 30);
    // The clock has not moved since the last status, so the 30 ms are not over. The transfer still
    // succeeds; the breach shows only in the device's counter.
    ASSERT_EQ(usb.controlTransfer(handle, 0xA1, 3, 0, 0, status, 6, 5000), 6);  // too early
    EXPECT_EQ(device->pollViolations(), 1);
    usb.close(handle);
}

}  // namespace
