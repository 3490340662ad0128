// The DFU update engine.
#include <platform/UsbApi.h>
#include <platform/win32.h>
#include <text/ScopeGuard.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "rfupdate/CPellawate.h"
#include "rfupdate/Dfu.h"
#include "rfupdate/RfidDevice.h"
#include "rfupdate/StatusCallback.h"
#include "rfupdate/UpdateRun.h"
#include "rfupdate/UpdaterResults.h"
#include "rfupdate/VendorEscapeRequest.h"

namespace rfupdate {
namespace dfu {
namespace {

struct UsbId {
    int vendor;
    int product;
};

// The ids the reader's DFU boot loader may enumerate with, tried in this order.
constexpr UsbId kDeviceIds[] = {{kMakerVendorId, 0x70FF}, {0x1FC9, 0x5002}, {0x1FC9, 0x000C}};

// No device has this id: after a detach only DFU-mode interfaces can match.
constexpr int kNoRuntimeId = 0x10000;

// DFU class requests (DFU 1.1 section 3) and the standard GET_DESCRIPTOR.
constexpr std::uint8_t kDetach = 0;
constexpr std::uint8_t kDnload = 1;
constexpr std::uint8_t kGetStatus = 3;
constexpr std::uint8_t kClrStatus = 4;
constexpr std::uint8_t kAbort = 6;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kRequestOut = 0x21;  // host to device, class, interface
constexpr std::uint8_t kRequestIn = 0xA1;   // device to host, class, interface
constexpr unsigned kRequestTimeoutMs = 5000;
constexpr std::uint16_t kDetachTimeoutMs = 1000;

enum : std::uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};
constexpr std::uint8_t kStatusOk = 0;

constexpr std::uint16_t kQuirkPollTimeout = 1 << 0;  // the device's bwPollTimeout is wrong
constexpr std::uint16_t kQuirkForceDfu11 = 1 << 1;
constexpr int kQuirkPollTimeoutMs = 5;

// Devices whose firmware misreports its DFU parameters.
struct Quirk {
    std::uint16_t vendor;
    std::uint16_t productFirst;
    std::uint16_t productLast;
    int bcdDevice;  // -1: any
    std::uint16_t flags;
};
constexpr Quirk kQuirks[] = {
    {0x1D50, 0x5117, 0x5126, -1, kQuirkPollTimeout},
    {0x1457, 0x5117, 0x5126, -1, kQuirkPollTimeout},
    {0x16C0, 0x076B, 0x076B, -1, kQuirkPollTimeout},
    {0x1EAF, 0x0003, 0x0003, 0x0200, kQuirkForceDfu11},
    {0x0908, 0x02C4, 0x02C5, 0x0000, kQuirkPollTimeout},
    {0x0763, 0x2806, 0x2806, -1, kQuirkPollTimeout},
};

// Bounds on devices that never settle. A device's poll timeout may ask for hours (24 bits of
// milliseconds); it is waited only within the budget of its phase, and a wait that would end
// past it fails the phase at once. Control transfers count too: the budgets run on the clock.
constexpr int kMaxStatusRounds = 10;
// The device search, string reads and the descriptor requests of the probes included.
constexpr std::uint64_t kSearchBudgetMs = 15000;
// From the open (or the detach) to a clean dfuIDLE.
constexpr std::uint64_t kSettleBudgetMs = 30000;
// Download and manifestation: a minute, plus a little per block. The largest image is what the
// biggest flash of the reader's controllers holds, so the budget is bounded too: 60 s + 8192
// blocks x 50 ms, under 8 minutes.
constexpr std::uint64_t kTransferBudgetMs = 60000;
constexpr std::uint64_t kTransferBudgetPerBlockMs = 50;
constexpr int kSearchRounds = 100;
constexpr DWORD kSearchStepMs = 100;
constexpr DWORD kReenumerationWaitMs = 5000;
constexpr DWORD kManifestStepMs = 1000;
// libusb's own time-outs: a string read is two requests of a second each.
constexpr std::uint64_t kStringReadMs = 2000;
constexpr unsigned kDescriptorRequestMs = 1000;
constexpr int kProgressBarLength = 25;

std::uint16_t quirksFor(std::uint16_t vendor, std::uint16_t product, std::uint16_t bcdDevice) {
    std::uint16_t flags = 0;
    for (const Quirk& q : kQuirks) {
        if (q.vendor == vendor && product >= q.productFirst && product <= q.productLast &&
            (q.bcdDevice < 0 || q.bcdDevice == bcdDevice))
            flags |= q.flags;
    }
    return flags;
}

struct DfuInterface {
    DfuFunctionalDescriptor functional{};
    std::uint16_t quirks = 0;
    std::uint16_t busNumber = 0;
    std::uint16_t deviceAddress = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t configuration = 0;
    std::uint8_t interface = 0;
    std::uint8_t alternateSetting = 0;
    bool dfuMode = false;
    std::uint8_t maxPacketSize0 = 0;
    std::uint8_t iInterface = 0;
    std::uint8_t iSerialNumber = 0;
    std::string alternateName = "UNKNOWN";
    std::string serialName = "UNKNOWN";
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
};

// Process-wide: the criteria carry over from one update to the next.
struct Engine {
    std::deque<DfuInterface> interfaces;  // newest first
    int runtimeVendor;
    int runtimeProduct;
    int dfuVendor;
    int dfuProduct;
    int lastBar = -1;
    std::int64_t lastSecond = -1;

    Engine() { resetCriteria(); }
    // Never "any device": the first probe looks for the maker's own boot loader.
    void resetCriteria() {
        runtimeVendor = dfuVendor = kDeviceIds[0].vendor;
        runtimeProduct = dfuProduct = kDeviceIds[0].product;
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

const platform::usb::Api& usb() {
    return platform::usb::api();
}

bool matches(int criterion, std::uint16_t value) {
    return criterion == -1 || criterion == value;
}

void freeDfuInterfaces() {
    for (DfuInterface& i : engine().interfaces)
        usb().unrefDevice(i.device);
    engine().interfaces.clear();
}

bool isDfuSetting(const libusb_interface_descriptor& alt) {
    return alt.bInterfaceClass == 0xFE && alt.bInterfaceSubClass == 0x01;
}

std::string readString(libusb_device_handle* handle, std::uint8_t index) {
    unsigned char text[256] = {};
    if (index == 0 || usb().getStringDescriptorAscii(handle, index, text, sizeof text) < 0)
        return "UNKNOWN";
    return reinterpret_cast<const char*>(text);
}

// The functional descriptor of a configuration with a DFU setting; its length, or -1 when
// the configuration has no DFU setting.
int functionalDescriptorOf(libusb_device* device, const libusb_config_descriptor& config,
                           DfuFunctionalDescriptor& fd, const Deadline& deadline) {
    int length = findDfuFunctionalDescriptor(config.extra, config.extra_length, fd);
    bool hasDfu = false;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& itf = config.interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (!isDfuSetting(itf.altsetting[a]))
                continue;
            hasDfu = true;
            if (length < 0)
                length = findDfuFunctionalDescriptor(itf.altsetting[a].extra,
                                                     itf.altsetting[a].extra_length, fd);
        }
    }
    if (!hasDfu)
        return -1;
    if (length < 0) {
        libusb_device_handle* handle = nullptr;
        // A device that answers at the request's time-out is asked only while there is time.
        if (deadline.allows(kDescriptorRequestMs) && usb().open(device, &handle) == 0) {
            unsigned char bytes[sizeof fd] = {};
            length = usb().controlTransfer(handle, 0x80, kGetDescriptor, 0x2100, 0, bytes,
                                           sizeof bytes, kDescriptorRequestMs);
            if (length > 0)
                std::memcpy(&fd, bytes, static_cast<std::size_t>(length));
            usb().close(handle);
        }
        if (length < 0) {
            std::fputs("Device has DFU interface, but has no DFU functional descriptor\n", stderr);
            length = 7;
        }
    }
    return length;
}

void settleDfuVersion(int length, DfuFunctionalDescriptor& fd) {
    if (length == 7) {
        std::puts("Deducing device DFU version from functional descriptor length");
        fd.bcdDFUVersion = 0x0100;
    } else if (length < 9) {
        std::puts("Error obtaining DFU functional descriptor");
        std::puts("Please report this as a bug!");
        std::puts("Warning: Assuming DFU version 1.0");
        std::puts("Warning: Transfer size can not be detected");
        fd.bcdDFUVersion = 0x0100;
        fd.wTransferSize = 0;
    }
}

bool inDfuMode(const libusb_interface_descriptor& alt, const libusb_device_descriptor& desc,
               const DfuFunctionalDescriptor& fd) {
    return alt.bInterfaceProtocol == 2 ||
           (alt.bInterfaceProtocol == 0 && fd.bcdDFUVersion == 0x011A) ||
           (desc.idVendor == 0x1FC9 && desc.idProduct == 0x000C && alt.bInterfaceProtocol == 1);
}

void recordSettings(libusb_device* device, const libusb_device_descriptor& desc,
                    const libusb_config_descriptor& config, const DfuFunctionalDescriptor& fd) {
    Engine& e = engine();
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& itf = config.interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            if (!isDfuSetting(alt))
                continue;
            const bool dfuMode = inDfuMode(alt, desc, fd);
            if (!matches(dfuMode ? e.dfuVendor : e.runtimeVendor, desc.idVendor) ||
                !matches(dfuMode ? e.dfuProduct : e.runtimeProduct, desc.idProduct))
                continue;
            // Recorded without opening the device: its strings are read only once the search has
            // judged that it found exactly one interface.
            DfuInterface found;
            found.functional = fd;
            found.quirks = quirksFor(desc.idVendor, desc.idProduct, desc.bcdDevice);
            if (found.quirks & kQuirkForceDfu11)
                found.functional.bcdDFUVersion = 0x0110;
            found.busNumber = usb().getBusNumber(device);
            found.deviceAddress = usb().getDeviceAddress(device);
            found.vendorId = desc.idVendor;
            found.productId = desc.idProduct;
            found.bcdDevice = desc.bcdDevice;
            found.configuration = config.bConfigurationValue;
            found.interface = alt.bInterfaceNumber;
            found.alternateSetting = alt.bAlternateSetting;
            found.dfuMode = dfuMode;
            found.maxPacketSize0 = desc.bMaxPacketSize0;
            found.iInterface = alt.iInterface;
            found.iSerialNumber = desc.iSerialNumber;
            found.device = usb().refDevice(device);
            e.interfaces.push_front(std::move(found));
        }
    }
}

void probeConfiguration(libusb_device* device, const libusb_device_descriptor& desc,
                        const Deadline& deadline) {
    const Engine& e = engine();
    // Devices outside the criteria are never opened, not even to read a descriptor.
    const bool candidate =
        (matches(e.runtimeVendor, desc.idVendor) && matches(e.runtimeProduct, desc.idProduct)) ||
        (matches(e.dfuVendor, desc.idVendor) && matches(e.dfuProduct, desc.idProduct));
    if (!candidate)
        return;
    for (std::uint8_t index = 0; index < desc.bNumConfigurations && deadline.allows(0); ++index) {
        libusb_config_descriptor* config = nullptr;
        if (usb().getConfigDescriptor(device, index, &config) != 0)
            return;
        DfuFunctionalDescriptor fd{};
        const int length = functionalDescriptorOf(device, *config, fd, deadline);
        if (length >= 0) {
            settleDfuVersion(length, fd);
            recordSettings(device, desc, *config, fd);
        }
        usb().freeConfigDescriptor(config);
    }
}

// False when the deadline cut the probe short: what it found is then not the whole bus.
bool probeDevices(libusb_context* context, const Deadline& deadline) {
    libusb_device** list = nullptr;
    const ssize_t count = usb().getDeviceList(context, &list);
    bool whole = true;
    for (ssize_t i = 0; i < count; ++i) {
        if (!deadline.allows(0)) {
            whole = false;
            break;
        }
        libusb_device_descriptor desc{};
        if (usb().getDeviceDescriptor(list[i], &desc) == 0)
            probeConfiguration(list[i], desc, deadline);
    }
    whole = whole && deadline.allows(0);
    if (count >= 0)
        usb().freeDeviceList(list, 1);  // recorded interfaces hold their own reference
    return whole;
}

// The one interface found: its names, for the record, as long as there is time to ask.
void readNames(DfuInterface& dfu, const Deadline& deadline) {
    if (!deadline.allows(kStringReadMs))
        return;
    libusb_device_handle* handle = nullptr;
    if (usb().open(dfu.device, &handle) != 0) {
        std::fprintf(stderr, "Cannot open DFU device %04x:%04x\n", dfu.vendorId, dfu.productId);
        return;
    }
    dfu.alternateName = readString(handle, dfu.iInterface);
    if (deadline.allows(kStringReadMs))
        dfu.serialName = readString(handle, dfu.iSerialNumber);
    usb().close(handle);
}

int dfuGetStatus(const DfuInterface& dfu, DfuStatus& status) {
    status = DfuStatus{14, 0, dfuERROR, 0};  // a short reply reads as an error
    unsigned char reply[6] = {};
    const int rc = usb().controlTransfer(dfu.handle, kRequestIn, kGetStatus, 0, dfu.interface,
                                         reply, sizeof reply, kRequestTimeoutMs);
    if (rc == 6) {
        status.bStatus = reply[0];
        status.pollTimeoutMs = reply[1] | reply[2] << 8 | reply[3] << 16;
        if (dfu.quirks & kQuirkPollTimeout)
            status.pollTimeoutMs = kQuirkPollTimeoutMs;
        status.bState = reply[4];
        status.iString = reply[5];
    }
    return rc;
}

int sendRequest(const DfuInterface& dfu, std::uint8_t request, std::uint16_t value,
                unsigned char* data = nullptr, std::uint16_t length = 0) {
    return usb().controlTransfer(dfu.handle, kRequestOut, request, value, dfu.interface, data,
                                 length, kRequestTimeoutMs);
}

// Waits the poll timeout the device asked for, within the phase's deadline.
bool sleepPoll(const DfuStatus& status, const Deadline& deadline) {
    return deadline.sleep(static_cast<std::uint64_t>(status.pollTimeoutMs));
}

void printStateLine(const DfuStatus& status) {
    const char* name = dfuStateName(status.bState);
    std::printf("state(%u) = %s, status(%u) = %s\n", status.bState, name ? name : "unknown",
                status.bStatus, dfuStatusText(status.bStatus));
}

void showDownloadProgress(long long done, long long total) {
    Engine& e = engine();
    if (done > total)
        total = done + 1;
    const int bar = total <= 0 ? 0
                               : static_cast<int>(std::min<long long>(
                                     done * kProgressBarLength / total, kProgressBarLength));
    const auto second = static_cast<std::int64_t>(platform::clock::nowMs() / 1000);
    if (bar == e.lastBar && second == e.lastSecond)
        return;
    e.lastBar = bar;
    e.lastSecond = second;
    const std::string drawn = std::string(static_cast<std::size_t>(bar), '=') +
                              std::string(static_cast<std::size_t>(kProgressBarLength - bar), ' ');
    std::printf("\r%s\t[%s] %3lld%% %12lld bytes", "Download", drawn.c_str(),
                total <= 0 ? 0LL : done * 100 / total, done);
    if (bar == kProgressBarLength)
        std::printf("\n%s done.\n", "Download");
    std::fflush(stdout);
}

// Polls after one block until the device is ready for the next; false when it is not.
bool waitForBlock(const DfuInterface& dfu, const Deadline& deadline) {
    DfuStatus status{};
    for (;;) {
        if (dfuGetStatus(dfu, status) < 0)
            break;
        if (status.bState == dfuDNLOAD_IDLE || status.bState == dfuERROR)
            break;
        // At least a millisecond a round, so that a device that keeps answering "busy, poll
        // again at once" runs out of time too.
        if (!deadline.sleep(std::max<std::uint64_t>(status.pollTimeoutMs, 1)))
            break;
    }
    if (status.bState == dfuDNLOAD_IDLE && status.bStatus == kStatusOk)
        return true;
    std::puts(" failed!");
    printStateLine(status);
    return false;
}

// What the device's statuses after the completion packet say.
enum class Manifestation {
    Failed,      // an error, a wrong state or status, or no end within the deadline
    Done,        // manifested and idle again, as a manifestation-tolerant device ends
    Restarting,  // manifested and waiting for its reset, or gone to restart
};

// A device without the manifestation-tolerant bit may restart once it has manifested and never
// answer again. A status that names a failure, or a state no manifesting device is in, ends the
// update here, before the device is reset.
Manifestation manifest(const DfuInterface& dfu, const Deadline& deadline) {
    constexpr std::uint8_t kManifestationTolerant = 1 << 2;
    // A descriptor that could not be read says nothing: idle again is then taken as the end of
    // a tolerant device, and the look for the reader decides.
    const bool tolerant =
        (dfu.functional.bmAttributes & kManifestationTolerant) != 0 || dfu.functional.bLength == 0;
    DfuStatus status{};
    for (;;) {
        if (dfuGetStatus(dfu, status) < 0) {
            std::fputs("unable to read DFU status after completion\n", stderr);
            return Manifestation::Restarting;
        }
        printStateLine(status);
        if (status.bState != dfuMANIFEST_SYNC && status.bState != dfuMANIFEST)
            break;
        if (!sleepPoll(status, deadline) || !deadline.sleep(kManifestStepMs)) {
            std::puts(" failed!");
            return Manifestation::Failed;
        }
    }
    if (status.bStatus == kStatusOk && status.bState == dfuMANIFEST_WAIT_RESET)
        return Manifestation::Restarting;
    if (status.bStatus == kStatusOk && status.bState == dfuIDLE && tolerant) {
        std::puts("Done!");
        return Manifestation::Done;
    }
    std::puts(" failed!");
    return Manifestation::Failed;
}

// The image's blocks, each acknowledged; false when the device or the deadline ended it.
bool downloadFirmware(const DfuInterface& dfu, std::size_t transferSize, DfuFile& file,
                      const Deadline& deadline) {
    const std::size_t expected = file.image.size() - file.suffixSize;
    std::puts("Copying data from PC to DFU device");
    showDownloadProgress(0, 1);
    std::size_t sent = 0;
    std::uint16_t block = 0;
    while (sent < expected) {
        // A device slow to take each block (within the transfer time-out) runs out of time too.
        if (!deadline.sleep(0)) {
            std::puts(" failed!");
            return false;
        }
        const std::size_t left = expected - sent;
        const auto chunk = static_cast<std::uint16_t>(std::min(transferSize, left));
        if (sendRequest(dfu, kDnload, block, file.image.data() + sent, chunk) < 0) {
            std::fputs("Error during download\n", stderr);
            return false;
        }
        ++block;
        if (!waitForBlock(dfu, deadline))
            return false;
        sent += chunk;
        // Total: what had been sent plus what was left before this block, the whole image.
        showDownloadProgress(static_cast<long long>(sent), static_cast<long long>(expected));
    }
    if (sendRequest(dfu, kDnload, block) < 0) {
        std::fputs("Error sending completion packet\n", stderr);
        return false;
    }
    return true;
}

bool openDfuInterface() {
    DfuInterface& head = engine().interfaces.front();
    return usb().open(head.device, &head.handle) == 0;
}

bool claimDfuInterface() {
    const DfuInterface& head = engine().interfaces.front();
    return usb().claimInterface(head.handle, head.interface) == 0 &&
           usb().setInterfaceAltSetting(head.handle, head.interface, head.alternateSetting) == 0;
}

}  // namespace

void resetEngineForTesting() {
    engine().resetCriteria();
    engine().lastBar = -1;
    engine().lastSecond = -1;
}

}  // namespace dfu

namespace {

using dfu::DfuFile;
using dfu::DfuStatus;

// One update from the USB context on: every way out closes the open handle, releases the
// interface list and ends the context.
class DfuSession {
public:
    DfuSession(libusb_context* context, const void* sender, DWORD controlCode, UpdateRun& run)
        : context_(context), sender_(sender), controlCode_(controlCode), run_(run) {}
    DfuSession(const DfuSession&) = delete;
    DfuSession& operator=(const DfuSession&) = delete;
    ~DfuSession() {
        closeHead();
        dfu::freeDfuInterfaces();
        dfu::usb().exit(context_);
    }

    int run(const std::string& path);

private:
    int fail(int result, const char* text) {
        reportStatus(sender_, status::kError, text);
        return result;
    }
    void closeHead() {
        auto& list = dfu::engine().interfaces;
        if (!list.empty() && list.front().handle != nullptr) {
            dfu::usb().close(list.front().handle);
            list.front().handle = nullptr;
        }
    }
    // False when the search ran out of time before it looked at the whole bus.
    bool searchDevice();
    bool detachToDfuMode(const Deadline& deadline);
    bool bringToIdle(const Deadline& deadline);
    // The file's own checks and its suffix's ids against the interface found; 0 when it may
    // go.
    int checkFile(DfuFile& file);
    int download(DfuFile& file);

    // Whether a step that has no time-out of its own (a claim, a reset, a PC/SC exchange) left
    // the update within its bound.
    bool withinBound() const { return !run_.total.passed(); }
    bool claim() { return run_.allowsStep() && dfu::claimDfuInterface() && withinBound(); }
    bool resetDevice(libusb_device_handle* handle) {
        if (!run_.allowsStep())
            return false;
        dfu::usb().resetDevice(handle);
        return withinBound();
    }

    libusb_context* context_;
    const void* sender_;
    const DWORD controlCode_;  // for the look at the reader after manifestation
    UpdateRun& run_;
};

bool DfuSession::searchDevice() {
    dfu::Engine& e = dfu::engine();
    const Deadline deadline(dfu::kSearchBudgetMs, run_.total);
    bool whole = dfu::probeDevices(context_, deadline);
    for (int round = 0; whole && e.interfaces.empty() && round < dfu::kSearchRounds; ++round) {
        if (!deadline.sleep(dfu::kSearchStepMs))
            return false;
        for (const dfu::UsbId& id : dfu::kDeviceIds) {
            e.runtimeVendor = e.dfuVendor = id.vendor;
            e.runtimeProduct = e.dfuProduct = id.product;
            whole = dfu::probeDevices(context_, deadline);
            if (!whole || !e.interfaces.empty())
                break;
        }
    }
    // Judged before any string is read: a device with many settings costs no request.
    if (whole && e.interfaces.size() == 1)
        dfu::readNames(e.interfaces.front(), deadline);
    return whole;
}

// Run-time mode: asks the interface to detach and finds it again in DFU mode. False when it
// is not there exactly once afterwards.
bool DfuSession::detachToDfuMode(const Deadline& deadline) {
    dfu::Engine& e = dfu::engine();
    const dfu::DfuInterface& head = e.interfaces.front();
    // Without a claim or a status the interface stays as it is; the DFU-mode steps then find
    // it unusable.
    if (!claim())
        return withinBound();
    DfuStatus status{};
    const int rc = dfu::dfuGetStatus(head, status);
    if (rc == LIBUSB_ERROR_PIPE)  // many run-time devices stall the request
        status.bState = dfu::appIDLE;
    else if (rc < 0)
        return true;
    if (!dfu::sleepPoll(status, deadline)) {
        dfu::usb().releaseInterface(head.handle, head.interface);
        return false;
    }
    if (status.bState == dfu::appIDLE || status.bState == dfu::appDETACH) {
        dfu::sendRequest(head, dfu::kDetach, dfu::kDetachTimeoutMs);
        constexpr std::uint8_t kWillDetach = 1 << 3;
        if ((head.functional.bmAttributes & kWillDetach) == 0 && !resetDevice(head.handle)) {
            dfu::usb().releaseInterface(head.handle, head.interface);
            return false;
        }
    } else if (status.bState == dfu::dfuERROR) {
        dfu::sendRequest(head, dfu::kClrStatus, 0);
    } else {
        dfu::usb().releaseInterface(head.handle, head.interface);
        return true;
    }
    dfu::usb().releaseInterface(head.handle, head.interface);
    closeHead();
    dfu::freeDfuInterfaces();
    if (!deadline.sleep(dfu::kReenumerationWaitMs))
        return false;
    e.runtimeVendor = e.runtimeProduct = dfu::kNoRuntimeId;
    return dfu::probeDevices(context_, deadline) && e.interfaces.size() == 1 &&
           dfu::openDfuInterface();
}

// Claims the DFU interface and clears what an earlier session left behind.
bool DfuSession::bringToIdle(const Deadline& deadline) {
    const dfu::DfuInterface& head = dfu::engine().interfaces.front();
    if (!claim())
        return false;
    DfuStatus status{};
    for (int round = 0;; ++round) {
        if (round == dfu::kMaxStatusRounds || dfu::dfuGetStatus(head, status) < 0 ||
            !dfu::sleepPoll(status, deadline))
            return false;
        if (status.bState == dfu::appIDLE || status.bState == dfu::appDETACH)
            return false;
        if (status.bState == dfu::dfuDNLOAD_IDLE || status.bState == dfu::dfuUPLOAD_IDLE)
            dfu::sendRequest(head, dfu::kAbort, 0);
        else if (status.bState == dfu::dfuERROR)
            dfu::sendRequest(head, dfu::kClrStatus, 0);
        else
            break;
    }
    if (status.bStatus != dfu::kStatusOk) {
        dfu::sendRequest(head, dfu::kClrStatus, 0);
        dfu::dfuGetStatus(head, status);
        if (!dfu::sleepPoll(status, deadline) || status.bStatus != dfu::kStatusOk)
            return false;
    }
    return true;
}

int DfuSession::checkFile(DfuFile& file) {
    const dfu::DfuInterface& head = dfu::engine().interfaces.front();
    if (file.image.empty() && !dfu::loadDfuFile(file))
        return fail(result::kTransferFailed, status::kTransferFailed);
    // A file made for another device is never sent to this one. A run-time device is found
    // again after its detach only under the ids it matched with, so its own ids decide.
    const bool foreign = (file.vendorId != 0xFFFF && file.vendorId != head.vendorId) ||
                         (file.productId != 0xFFFF && file.productId != head.productId);
    if (foreign)
        return fail(result::kDeviceNotFound, status::kNoDfuDevice);
    // An empty image, or more than a reader's flash holds, is no reader firmware.
    const std::size_t size = file.image.size() - file.suffixSize;
    if (size == 0 || size > kLargestFirmwareBytes)
        return fail(result::kTransferFailed, status::kTransferFailed);
    return result::kOk;
}

int DfuSession::download(DfuFile& file) {
    const dfu::DfuInterface& head = dfu::engine().interfaces.front();
    const std::size_t transferSize = std::max<std::size_t>(head.maxPacketSize0, 64);
    const std::size_t expected = file.image.size() - file.suffixSize;
    const std::size_t blocks = (expected + transferSize - 1) / transferSize;
    const Deadline deadline(dfu::kTransferBudgetMs + dfu::kTransferBudgetPerBlockMs * blocks,
                            run_.total);
    reportStatus(sender_, status::kProgress, status::kCopyingViaDfu);
    if (!dfu::downloadFirmware(head, transferSize, file, deadline))
        return fail(result::kTransferFailed, status::kTransferFailed);
    const dfu::Manifestation manifested = dfu::manifest(head, deadline);
    if (manifested == dfu::Manifestation::Failed)
        return fail(result::kTransferFailed, status::kTransferFailed);
    // The reset starts the new image; a device already gone has restarted by itself. Only the
    // reader back in its PC/SC mode on the new firmware shows that the image took: a device
    // may say it manifested and still restart into the old one, or lose its power.
    if (!resetDevice(head.handle) ||
        !readerRunsFirmware(controlCode_, run_.fileVersion, run_.total, run_.readerBack))
        return fail(result::kTransferFailed, status::kTransferFailed);
    reportStatus(sender_, status::kProgress, status::kFinishedCopying);
    return result::kOk;
}

int DfuSession::run(const std::string& path) {
    if (!searchDevice() || dfu::engine().interfaces.size() != 1)
        return fail(result::kDeviceNotFound, status::kNoDfuDevice);
    // Which reader's boot loader this is decides what may be installed on it, before it is
    // opened.
    if (run_.admit) {
        const std::string& serial = dfu::engine().interfaces.front().serialName;
        if (const int rc = run_.admit(serial == "UNKNOWN" ? std::string() : serial);
            rc != result::kOk)
            return rc;
    }
    // The file is judged against the interface found, run-time or DFU mode, before the device
    // is opened, claimed or detached: a refused file leaves the device as it was. After a
    // detach it is judged again against the device that came back.
    DfuFile file;
    file.name = path;
    if (const int rc = checkFile(file); rc != result::kOk)
        return rc;
    if (!dfu::openDfuInterface())
        return fail(result::kConnectFailed, status::kDfuOpenFailed);
    if (!dfu::engine().interfaces.front().dfuMode) {
        if (!detachToDfuMode(Deadline(dfu::kSettleBudgetMs, run_.total)))
            return fail(result::kConnectFailed, status::kDfuResetFailed);
        if (const int rc = checkFile(file); rc != result::kOk)
            return rc;
    }
    if (!bringToIdle(Deadline(dfu::kSettleBudgetMs, run_.total)))
        return fail(result::kConnectFailed, status::kDfuResetFailed);
    return download(file);
}

}  // namespace

int UpdateViaDfu(RfidDevice& reader, const std::string& path, const void* sender, UpdateRun& run) {
    // The engine's interface list is the process's: an update started while another runs (from
    // its status callback, or by another module object) would free what the first one uses.
    static std::atomic<bool> running{false};
    if (running.exchange(true))
        return result::kUpdateRunning;
    const common::text::ScopeGuard done([] { running = false; });
    if (path.empty()) {
        reportStatus(sender, status::kError, status::kEmptyPath);
        return result::kBadArgument;
    }
    reportStatus(sender, status::kProgress, status::kWaitingForDfu);
    std::vector<std::uint8_t> reply;
    // The answer decides nothing here (a reader may restart before it answers); it only tells
    // the command whether the reader can have left its firmware.
    run.bootRequestRefused =
        !run.allowsStep() ||
        !reader.Transceive(makeVendorEscapeRequest(VendorCommand::EnterDfu), reply);
    if (run.total.passed()) {
        reportStatus(sender, status::kError, status::kNoDfuDevice);
        return result::kDeviceNotFound;
    }
    libusb_context* context = nullptr;
    if (dfu::usb().init(&context) != 0) {
        reportStatus(sender, status::kError, status::kUsbInitFailed);
        return result::kUsbInitFailed;
    }
    DfuSession session(context, sender, reader.controlCode(), run);
    return session.run(path);
}

}  // namespace rfupdate
