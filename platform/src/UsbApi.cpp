// The libusb call table.
#include "platform/UsbApi.h"

#include <mutex>

namespace platform::usb {
namespace {

// Keeps one process-wide set of libusb function pointers that starts out as the real library and
// can be swapped whole. Callers reach it through a reference to that single static table, so a
// later install shows through a reference obtained earlier.
struct Table {
    std::mutex mutex;  // guards installs; readers copy nothing, the table is replaced whole
    Api api = realApi();
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

Api realApi() {
    // Entries are positional, so their order has to match the members of Api.
    return Api{
        libusb_init,
        libusb_exit,
        libusb_get_device_list,
        libusb_free_device_list,
        libusb_get_device_descriptor,
        libusb_get_config_descriptor,
        libusb_free_config_descriptor,
        libusb_ref_device,
        libusb_unref_device,
        libusb_get_bus_number,
        libusb_get_device_address,
        libusb_open,
        libusb_close,
        libusb_get_string_descriptor_ascii,
        libusb_claim_interface,
        libusb_set_interface_alt_setting,
        libusb_release_interface,
        libusb_reset_device,
        libusb_control_transfer,
    };
}

const Api& api() {
    return table().api;
}

void install(const Api& replacement) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.api = replacement;
}

void useReal() {
    install(realApi());
}

}  // namespace platform::usb
