// The simulated USB bus and its libusb call table.
#include "sim_usb/SimUsbBus.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>

namespace sim::usb {
namespace {

// Stands in for libusb by keeping simulated devices in nodes and handing out pointers to its own
// nodes and handles as libusb's opaque types. The static functions in the call table get no bus
// argument, so those that need bus state find it through this slot, which the constructor fills
// and the destructor clears. A device is listed once its attach time has come, then opened, and
// its transfers go through the handle's node to the SimUsbDevice. Vanished devices are only marked
// gone, so handles to them still resolve and fail with an error.
SimUsbBus*& installed() {
    static SimUsbBus* bus = nullptr;
    return bus;
}

// A context handle only has to be unique and non-null.
libusb_context* const kContext = reinterpret_cast<libusb_context*>(std::uintptr_t{0xC0});

constexpr std::uint8_t kDtConfig = 2;
constexpr std::uint8_t kDtInterface = 4;
constexpr std::uint8_t kDtEndpoint = 5;

}  // namespace

// A configuration descriptor taken apart the way libusb does it: the bytes that follow the
// configuration or an interface descriptor, up to the next interface, become its "extra".
struct SimUsbBus::ParsedConfig {
    // config is what the host gets a pointer to, and it points into the members below. The object
    // therefore has to stay at one address, and getConfigDescriptor() keeps it in a unique_ptr
    // until it is freed.
    libusb_config_descriptor config{};
    std::vector<std::uint8_t> raw;
    std::vector<libusb_interface> interfaces;
    // A deque, so adding an interface does not move the lists already there.
    std::deque<std::vector<libusb_interface_descriptor>> alternates;

    // False for bytes that are not a well-formed configuration.
    bool parse(std::vector<std::uint8_t> bytes) {
        raw = std::move(bytes);
        if (raw.size() < 9 || raw[0] < 9 || raw[1] != kDtConfig)
            return false;
        config.bLength = raw[0];
        config.bDescriptorType = raw[1];
        // The total is passed on as the device wrote it and is not compared with the number of
        // bytes received.
        config.wTotalLength = static_cast<std::uint16_t>(raw[2] | raw[3] << 8);
        config.bConfigurationValue = raw[5];
        config.iConfiguration = raw[6];
        config.bmAttributes = raw[7];
        config.MaxPower = raw[8];
        std::vector<int> order;  // interface numbers in order of appearance
        libusb_interface_descriptor* current = nullptr;
        // extra and extraLength point at the fields of the descriptor that owns the bytes being
        // read: the configuration at first, then the latest interface setting.
        const unsigned char** extra = &config.extra;
        int* extraLength = &config.extra_length;
        // Two bytes must remain for the length and type to be read.
        for (std::size_t at = raw[0]; at + 2 <= raw.size();) {
            const std::uint8_t length = raw[at];
            // A length below 2 could not cover its own header, and 0 would keep the loop in place
            // for ever.
            if (length < 2 || at + length > raw.size())
                return false;
            if (raw[at + 1] == kDtInterface && length >= 9) {
                const int number = raw[at + 2];
                // Settings with the same interface number share one list, even when they are not
                // next to each other. Numbers need not start at 0 or be contiguous, so the
                // position in order is the index, not the number itself.
                auto it = std::find(order.begin(), order.end(), number);
                if (it == order.end()) {
                    order.push_back(number);
                    alternates.emplace_back();
                    it = order.end() - 1;
                }
                auto& list = alternates[static_cast<std::size_t>(it - order.begin())];
                libusb_interface_descriptor d{};
                d.bLength = length;
                d.bDescriptorType = kDtInterface;
                d.bInterfaceNumber = raw[at + 2];
                d.bAlternateSetting = raw[at + 3];
                // Endpoint descriptors are skipped below, so none is announced and the endpoint
                // pointer stays null.
                d.bNumEndpoints = 0;
                d.bInterfaceClass = raw[at + 5];
                d.bInterfaceSubClass = raw[at + 6];
                d.bInterfaceProtocol = raw[at + 7];
                d.iInterface = raw[at + 8];
                list.push_back(d);
                // Taken after push_back, which may have moved the earlier settings. Their extra
                // fields are complete by then and move along with them.
                current = &list.back();
                extra = &current->extra;
                extraLength = &current->extra_length;
            } else if (raw[at + 1] != kDtEndpoint) {
                // The first such descriptor fixes where the extra bytes start, and later ones only
                // lengthen the run. The pointer goes into raw, so raw must not change after
                // parsing.
                if (*extra == nullptr)
                    *extra = raw.data() + at;
                *extraLength += length;
            }
            at += length;
        }
        // Done after the loop because the lists move while they grow; only now are their addresses
        // final.
        for (auto& list : alternates)
            interfaces.push_back({list.data(), static_cast<int>(list.size())});
        config.bNumInterfaces = static_cast<std::uint8_t>(interfaces.size());
        config.interface = interfaces.data();
        return true;
    }
};

// The slot is filled before the table goes live, since the table's functions look the bus up
// there.
SimUsbBus::SimUsbBus() {
    installed() = this;
    platform::usb::install(table());
}

// The reverse of construction: the real library is back in place before the slot is cleared, so no
// call reaches these functions without a bus.
SimUsbBus::~SimUsbBus() {
    platform::usb::useReal();
    installed() = nullptr;
}

SimUsbBus* SimUsbBus::current() {
    return installed();
}

// Each attach makes a new node with the next address, even for a device that was here before. A
// host thus sees a re-enumerated device as a new one, while old handles stay tied to the old node.
void SimUsbBus::attach(std::shared_ptr<SimUsbDevice> device, std::uint64_t atMs) {
    auto n = std::make_unique<Node>();
    n->device = std::move(device);
    n->address = nextAddress_++;
    n->attachAt = atMs;
    nodes_.push_back(std::move(n));
}

// Marks every node of the device, including one whose attach time is still to come, which then
// never appears. Nodes are not erased, because handles and device pointers still refer to them.
void SimUsbBus::detach(const SimUsbDevice* device) {
    for (auto& n : nodes_)
        if (n->device.get() == device)
            n->gone = true;
}

// Sums over vanished nodes too, so a reference the host forgot to drop still shows after the
// device has gone.
int SimUsbBus::deviceReferences() const {
    int refs = 0;
    for (const auto& n : nodes_)
        refs += n->refs;
    return refs;
}

int SimUsbBus::claimedInterfaces() const {
    int count = 0;
    for (const auto& [key, h] : handles_)
        count += static_cast<int>(h->claimed.size());
    return count;
}

// The entries are matched by position, so their order must follow the fields of Api.
platform::usb::Api SimUsbBus::table() {
    return platform::usb::Api{
        init,
        exit,
        getDeviceList,
        freeDeviceList,
        getDeviceDescriptor,
        getConfigDescriptor,
        freeConfigDescriptor,
        refDevice,
        unrefDevice,
        getBusNumber,
        getDeviceAddress,
        open,
        close,
        getString,
        claim,
        setAlt,
        release,
        resetDevice,
        controlTransfer,
    };
}

int SimUsbBus::init(libusb_context** context) {
    SimUsbBus* bus = installed();
    // A failed init is not counted, so openContexts() expects an exit only for those that
    // succeeded.
    if (bus == nullptr || bus->failInit_ || context == nullptr)
        return LIBUSB_ERROR_OTHER;
    ++bus->initCount_;
    *context = kContext;
    return LIBUSB_SUCCESS;
}

void SimUsbBus::exit(libusb_context* context) {
    // Only the handle given out by init counts; an exit with another context leaves the balance as
    // it was.
    if (context == kContext && installed() != nullptr)
        ++installed()->exitCount_;
}

ssize_t SimUsbBus::getDeviceList(libusb_context*, libusb_device*** list) {
    SimUsbBus* bus = installed();
    const std::uint64_t now = platform::clock::nowMs();
    std::vector<Node*> present;
    // A device attached at 5100 is missing from a list taken at 5099 and present from 5100 on. A
    // time of 0 is listed at once.
    for (auto& n : bus->nodes_)
        if (!n->gone && n->attachAt <= now)
            present.push_back(n.get());
    // One slot more than there are devices, for the null that ends the list; freeDeviceList()
    // walks up to it.
    auto array = std::make_unique<libusb_device*[]>(present.size() + 1);
    for (std::size_t i = 0; i < present.size(); ++i) {
        // Each listed device holds a reference for the list, which freeDeviceList() drops when
        // asked to.
        ++present[i]->refs;
        array[i] = reinterpret_cast<libusb_device*>(present[i]);
    }
    array[present.size()] = nullptr;
    *list = array.get();
    bus->lists_.emplace(array.get(), std::move(array));
    return static_cast<ssize_t>(present.size());
}

void SimUsbBus::freeDeviceList(libusb_device** list, int unref) {
    SimUsbBus* bus = installed();
    if (list == nullptr)
        return;
    // With unref 0 the references pass to the caller, who has to drop each one through
    // unrefDevice(). The walk comes before the erase, which frees the array.
    if (unref != 0)
        for (libusb_device** d = list; *d != nullptr; ++d)
            --node(*d)->refs;
    bus->lists_.erase(list);
}

int SimUsbBus::getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    *descriptor = node(device)->device->deviceDescriptor();
    return LIBUSB_SUCCESS;
}

int SimUsbBus::getConfigDescriptor(libusb_device* device, std::uint8_t index,
                                   libusb_config_descriptor** config) {
    // The descriptors are built anew for each call, and parse() gets its own copy, so the result
    // outlives this local and does not follow later mode changes.
    const auto all = node(device)->device->configurations();
    if (index >= all.size())
        return LIBUSB_ERROR_NOT_FOUND;
    auto parsed = std::make_unique<ParsedConfig>();
    if (!parsed->parse(all[index]))
        return LIBUSB_ERROR_IO;
    *config = &parsed->config;
    // The address handed to the caller is also the key, which is how freeConfigDescriptor() finds
    // the whole object from the inner pointer.
    installed()->configs_.emplace(&parsed->config, std::move(parsed));
    return LIBUSB_SUCCESS;
}

void SimUsbBus::freeConfigDescriptor(libusb_config_descriptor* config) {
    installed()->configs_.erase(config);
}

libusb_device* SimUsbBus::refDevice(libusb_device* device) {
    ++node(device)->refs;
    return device;
}

void SimUsbBus::unrefDevice(libusb_device* device) {
    --node(device)->refs;
}

std::uint8_t SimUsbBus::getBusNumber(libusb_device*) {
    return 1;
}

std::uint8_t SimUsbBus::getDeviceAddress(libusb_device* device) {
    return node(device)->address;
}

int SimUsbBus::open(libusb_device* device, libusb_device_handle** h) {
    SimUsbBus* bus = installed();
    Node* n = node(device);
    if (n->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // 0 refuses, a positive count is used up and a negative one never runs out. After
    // failOpensAfter(2) two opens succeed, taking the count to 0, and the third gets
    // LIBUSB_ERROR_ACCESS.
    if (bus->opensAllowed_ == 0)
        return LIBUSB_ERROR_ACCESS;
    if (bus->opensAllowed_ > 0)
        --bus->opensAllowed_;
    bus->touched_.insert(n->device.get());
    auto created = std::make_unique<Handle>();
    created->node = n;
    // An open handle holds its own reference, so the host may free the device list while the
    // handle is in use; close() gives it back.
    ++n->refs;
    *h = reinterpret_cast<libusb_device_handle*>(created.get());
    bus->handles_.emplace(created.get(), std::move(created));
    return LIBUSB_SUCCESS;
}

void SimUsbBus::close(libusb_device_handle* h) {
    SimUsbBus* bus = installed();
    // The handle is looked up before it is used, so closing one that is unknown or already closed
    // does nothing. Interfaces still claimed go with it.
    const auto it = bus->handles_.find(handle(h));
    if (it == bus->handles_.end())
        return;
    --it->second->node->refs;
    bus->handles_.erase(it);
}

int SimUsbBus::getString(libusb_device_handle* h, std::uint8_t index, unsigned char* data,
                         int length) {
    Node* n = handle(h)->node;
    if (n->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    const std::string text = index == 0 ? std::string() : n->device->stringDescriptor(index);
    if (text.empty() || length <= 0)
        return LIBUSB_ERROR_PIPE;
    // One byte is kept for the terminating zero, which the result does not count: "SIM0001" read
    // into 4 bytes gives "SIM" and returns 3.
    const int count = std::min(static_cast<int>(text.size()), length - 1);
    std::memcpy(data, text.data(), static_cast<std::size_t>(count));
    data[count] = 0;
    return count;
}

int SimUsbBus::claim(libusb_device_handle* h, int interfaceNumber) {
    if (handle(h)->node->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // The set belongs to the handle, so claiming the same interface twice counts once and takes
    // one release.
    handle(h)->claimed.insert(interfaceNumber);
    return LIBUSB_SUCCESS;
}

int SimUsbBus::setAlt(libusb_device_handle* h, int interfaceNumber, int alternateSetting) {
    Node* n = handle(h)->node;
    if (n->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // As with libusb, a setting can be chosen only on an interface this handle has claimed.
    if (handle(h)->claimed.count(interfaceNumber) == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return n->device->setAltSetting(interfaceNumber, alternateSetting);
}

int SimUsbBus::release(libusb_device_handle* h, int interfaceNumber) {
    // The claim is dropped before the device is checked, so claimedInterfaces() returns to zero
    // even when the device vanished while claimed.
    if (handle(h)->claimed.erase(interfaceNumber) == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return handle(h)->node->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int SimUsbBus::resetDevice(libusb_device_handle* h) {
    Node* n = handle(h)->node;
    if (n->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // The device may detach itself in here, which makes this node gone; later calls on the handle
    // then fail.
    return n->device->reset();
}

int SimUsbBus::controlTransfer(libusb_device_handle* h, std::uint8_t requestType,
                               std::uint8_t request, std::uint16_t value, std::uint16_t index,
                               unsigned char* data, std::uint16_t length, unsigned int) {
    Node* n = handle(h)->node;
    SimUsbBus* bus = current();
    // The count goes up for each transfer, refused ones included, and is compared with its value
    // before the increment, so index 0 cuts the first. The default of -1 never matches.
    if (bus != nullptr && bus->transfers_++ == bus->cutAt_)
        bus->detach(n->device.get());
    // Checked after the cut, so the transfer that triggers it is itself refused and never reaches
    // the device.
    if (n->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    return n->device->control(requestType, request, value, index, data, length);
}

}  // namespace sim::usb
