// A simulated USB bus behind the libusb call table: devices appear and vanish on the platform
// clock; references, handles, claimed interfaces and contexts are counted.
#pragma once

#include <platform/UsbApi.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim::usb {

// One device's behaviour at the USB boundary.
class SimUsbDevice {
public:
    virtual ~SimUsbDevice() = default;
    virtual libusb_device_descriptor deviceDescriptor() const = 0;
    // Each configuration's descriptors as they travel on the wire (wTotalLength bytes).
    virtual std::vector<std::vector<std::uint8_t>> configurations() const = 0;
    // An empty text fails the read.
    virtual std::string stringDescriptor(std::uint8_t) const { return {}; }
    // Bytes transferred, or a negative libusb error (LIBUSB_ERROR_PIPE for a stall).
    virtual int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, unsigned char* data, std::uint16_t length) = 0;
    virtual int setAltSetting(int, int) { return LIBUSB_SUCCESS; }
    virtual int reset() { return LIBUSB_SUCCESS; }
};

// Only one bus is installed at a time; it installs its table at construction and puts the real
// library back when destroyed. Not thread-safe: the updater runs on one thread.
class SimUsbBus final {
public:
    SimUsbBus();
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;
    ~SimUsbBus();

    // The device is listed from atMs on the platform clock (now when earlier).
    void attach(std::shared_ptr<SimUsbDevice> device, std::uint64_t atMs = 0);
    // Every appearance of the device vanishes; its open handles fail with LIBUSB_ERROR_NO_DEVICE.
    void detach(const SimUsbDevice* device);
    void failInit(bool on) { failInit_ = on; }
    // Opens after the first count succeed fail (-1: none fails).
    void failOpensAfter(int count) { opensAllowed_ = count; }
    // The power goes at control transfer number index (0 first, -1 never): the device of that
    // transfer vanishes before it is served, as every later transfer of it does.
    void cutPowerAtTransfer(int index) { cutAt_ = index; }
    // Control transfers sent to devices so far, refused ones included.
    int transfers() const { return transfers_; }

    int initCount() const { return initCount_; }
    int exitCount() const { return exitCount_; }
    int openContexts() const { return initCount_ - exitCount_; }
    int openHandles() const { return static_cast<int>(handles_.size()); }
    int deviceReferences() const;
    int claimedInterfaces() const;
    int outstandingConfigs() const { return static_cast<int>(configs_.size()); }
    // Devices that were ever opened.
    std::set<const SimUsbDevice*> touched() const { return touched_; }

    static SimUsbBus* current();

private:
    struct Node {
        std::shared_ptr<SimUsbDevice> device;
        std::uint8_t address;
        std::uint64_t attachAt;
        bool gone = false;
        int refs = 0;
    };
    struct Handle {
        Node* node;
        std::set<int> claimed;
    };
    struct ParsedConfig;

    static Node* node(libusb_device* device) { return reinterpret_cast<Node*>(device); }
    static Handle* handle(libusb_device_handle* h) { return reinterpret_cast<Handle*>(h); }
    static platform::usb::Api table();

    static int init(libusb_context** context);
    static void exit(libusb_context* context);
    static ssize_t getDeviceList(libusb_context*, libusb_device*** list);
    static void freeDeviceList(libusb_device** list, int unref);
    static int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor);
    static int getConfigDescriptor(libusb_device* device, std::uint8_t index,
                                   libusb_config_descriptor** config);
    static void freeConfigDescriptor(libusb_config_descriptor* config);
    static libusb_device* refDevice(libusb_device* device);
    static void unrefDevice(libusb_device* device);
    static std::uint8_t getBusNumber(libusb_device*);
    static std::uint8_t getDeviceAddress(libusb_device* device);
    static int open(libusb_device* device, libusb_device_handle** h);
    static void close(libusb_device_handle* h);
    static int getString(libusb_device_handle* h, std::uint8_t index, unsigned char* data,
                         int length);
    static int claim(libusb_device_handle* h, int interfaceNumber);
    static int setAlt(libusb_device_handle* h, int interfaceNumber, int alternateSetting);
    static int release(libusb_device_handle* h, int interfaceNumber);
    static int resetDevice(libusb_device_handle* h);
    static int controlTransfer(libusb_device_handle* h, std::uint8_t requestType,
                               std::uint8_t request, std::uint16_t value, std::uint16_t index,
                               unsigned char* data, std::uint16_t length, unsigned int timeoutMs);

    std::deque<std::unique_ptr<Node>> nodes_;  // kept until the bus goes: stale pointers stay valid
    std::map<Handle*, std::unique_ptr<Handle>> handles_;
    std::map<libusb_config_descriptor*, std::unique_ptr<ParsedConfig>> configs_;
    std::map<libusb_device**, std::unique_ptr<libusb_device*[]>> lists_;
    std::set<const SimUsbDevice*> touched_;
    std::uint8_t nextAddress_ = 1;
    int initCount_ = 0;
    int exitCount_ = 0;
    bool failInit_ = false;
    int opensAllowed_ = -1;
    int cutAt_ = -1;
    int transfers_ = 0;
};

}  // namespace sim::usb
