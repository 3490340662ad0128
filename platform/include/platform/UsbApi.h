// The libusb-1.0 calls the firmware updater makes, through a table whose defaults are the real
// library; a USB simulator installs its own table.
#pragma once

#include <libusb.h>

#include <cstdint>

namespace platform::usb {

struct Api {
    int (*init)(libusb_context** context);
    void (*exit)(libusb_context* context);
    ssize_t (*getDeviceList)(libusb_context* context, libusb_device*** list);
    void (*freeDeviceList)(libusb_device** list, int unrefDevices);
    int (*getDeviceDescriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
    int (*getConfigDescriptor)(libusb_device* device, std::uint8_t index,
                               libusb_config_descriptor** config);
    void (*freeConfigDescriptor)(libusb_config_descriptor* config);
    libusb_device* (*refDevice)(libusb_device* device);
    void (*unrefDevice)(libusb_device* device);
    std::uint8_t (*getBusNumber)(libusb_device* device);
    std::uint8_t (*getDeviceAddress)(libusb_device* device);
    int (*open)(libusb_device* device, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    int (*getStringDescriptorAscii)(libusb_device_handle* handle, std::uint8_t index,
                                    unsigned char* data, int length);
    int (*claimInterface)(libusb_device_handle* handle, int interfaceNumber);
    int (*setInterfaceAltSetting)(libusb_device_handle* handle, int interfaceNumber,
                                  int alternateSetting);
    int (*releaseInterface)(libusb_device_handle* handle, int interfaceNumber);
    int (*resetDevice)(libusb_device_handle* handle);
    int (*controlTransfer)(libusb_device_handle* handle, std::uint8_t requestType,
                           std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           unsigned char* data, std::uint16_t length, unsigned int timeoutMs);
};

// The table in use now.
const Api& api();
// The real library's functions.
Api realApi();
// Test and simulator control: every later call goes through table until useReal().
void install(const Api& table);
void useReal();

}  // namespace platform::usb
