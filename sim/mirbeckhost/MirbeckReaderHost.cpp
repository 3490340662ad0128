#include "sim_mirbeckhost/MirbeckReaderHost.h"

#include <kernel/Clock.h>
#include <kernel/Ntddk.h>
#include <kernel/PnpHarness.h>
#include <rfid/SimRfidUsbDevice.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "mirbeck/Driver.h"

namespace sim::mirbeckhost {

namespace {

namespace pnp = platform::kernel::pnp;
namespace registry = platform::kernel::registry;

constexpr const char* kServicePath =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Mirbeck";

std::vector<std::uint8_t> u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::uint32_t readU32(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4)
        return 0;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool sameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

static_assert(kIsPresentCode == IOCTL_SMARTCARD_IS_PRESENT);
static_assert(kIsAbsentCode == IOCTL_SMARTCARD_IS_ABSENT);

}  // namespace

struct MirbeckReaderHost::Stack {
    explicit Stack(sim::rfid::SimRfidReader& reader) : usb(reader) {}

    // Sends the tracking request the card state calls for and waits for it without the lock,
    // until stop() says so.
    void trackCards();
    // Under the lock: takes in the parked request's report once it has completed. Whoever
    // looks first does, so that a removal the driver reported is seen by every look from then
    // on, however long the tracking thread waits for a processor.
    void takeInCompleted();

    std::mutex mutex;  // one request at a time, as the harness expects; guards all below
    sim::rfid::SimRfidUsbDevice usb;
    std::unique_ptr<pnp::DeviceStack> device;
    WDFFILEOBJECT file = nullptr;
    bool driverLoaded = false;
    bool stopping = false;
    bool cardLeft = false;         // the driver reported the card gone since takeCardRemoval()
    bool trackingHeld = false;     // holdCardTracking() until resumeCardTracking()
    bool takeBackStalled = false;  // stallTrackingThread() until resumeTrackingThread()
    bool knownPresent = false;     // what the last tracking request or state query said
    std::uint32_t removals = 0;
    std::optional<pnp::PendingIo> parked;  // the tracking request with the driver, if any
    bool parkedForAbsence = false;         // parked is an IS_ABSENT request
    std::condition_variable stopped;       // signalled when stopping is set or tracking resumes
    std::thread tracker;                   // started and joined by the host's own thread
};

void MirbeckReaderHost::Stack::trackCards() {
    // After a refusal (another request waits, the device is going) the next try comes later.
    constexpr std::chrono::milliseconds kRetryDelay{100};
    for (;;) {
        std::optional<pnp::PendingIo> request;
        bool present = false;
        {
            std::unique_lock lock(mutex);
            stopped.wait(lock, [this] { return stopping || !trackingHeld; });
            if (stopping || !device || file == nullptr)
                return;
            const pnp::IoResult state =
                device->ioctl(file, IOCTL_SMARTCARD_GET_STATE, {}, 4).wait();
            present = state.status == STATUS_SUCCESS && readU32(state.output) > SCARD_ABSENT;
            // The card went while no request was parked (a hold, or between two requests): the
            // service would see it absent now.
            if (knownPresent && !present) {
                cardLeft = true;
                ++removals;
            }
            knownPresent = present;
            request = device->ioctl(
                file, present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            parked = request;
            parkedForAbsence = present;
        }
        // Completes when the card changes, or cancelled when stop() closes the file or a hold
        // begins. A card swapped for another is reported gone and present again at once: the
        // removal is kept until the host asks, so that it is not lost between two looks at the
        // state.
        const NTSTATUS status = request->wait().status;
        std::unique_lock lock(mutex);
        // A test's stall (stallTrackingThread) keeps a removal's report with the driver here.
        stopped.wait(lock, [&] { return stopping || !(takeBackStalled && present); });
        takeInCompleted();
        if (status == STATUS_SUCCESS)
            continue;
        if (trackingHeld)
            continue;
        stopped.wait_for(lock, kRetryDelay, [this] { return stopping; });
    }
}

void MirbeckReaderHost::Stack::takeInCompleted() {
    if (!parked || !parked->completed())
        return;
    if (parked->wait().status == STATUS_SUCCESS) {
        if (parkedForAbsence) {
            cardLeft = true;
            ++removals;
        }
        knownPresent = !parkedForAbsence;
    }
    parked.reset();
}

MirbeckReaderHost::MirbeckReaderHost(HostOptions options)
    : options_(std::move(options)), reader_(options_.identity) {}

MirbeckReaderHost::~MirbeckReaderHost() {
    stop();
}

std::int32_t MirbeckReaderHost::start() {
    stop();
    if (options_.virtualKernelClock)
        platform::kernel::clock::useVirtual(/*autoAdvance=*/true);
    registry::reset();
    registry::createKey(kServicePath);
    registry::setDword(kServicePath, "R_Work_DeviceMode", options_.deviceMode);
    registry::setDword(kServicePath, "R_Work_PCSCMode", options_.pcscMode);
    if (options_.vendorName)
        registry::setString(kServicePath, "VendorName", *options_.vendorName);

    stack_ = std::make_unique<Stack>(reader_);
    std::lock_guard lock(stack_->mutex);
    NTSTATUS status = pnp::loadDriver(DriverEntry, kServicePath);
    if (!NT_SUCCESS(status))
        return status;
    stack_->driverLoaded = true;
    auto device = std::make_unique<pnp::DeviceStack>(stack_->usb);
    status = device->add();
    if (!NT_SUCCESS(status))
        return status;
    status = device->start();
    if (!NT_SUCCESS(status)) {
        device->remove();
        return status;
    }
    stack_->file = device->openFile();
    stack_->device = std::move(device);
    return STATUS_SUCCESS;
}

void MirbeckReaderHost::stop() {
    if (!stack_)
        return;
    {
        std::lock_guard lock(stack_->mutex);
        stack_->stopping = true;
        // Closing the file cancels a parked tracking request.
        if (stack_->device && stack_->file != nullptr)
            stack_->device->cleanupFile(stack_->file);
        stack_->file = nullptr;
    }
    stack_->stopped.notify_all();
    // Outside the lock: the tracking thread takes it once more before it sees stopping.
    if (stack_->tracker.joinable())
        stack_->tracker.join();
    {
        std::lock_guard lock(stack_->mutex);
        if (stack_->device) {
            stack_->device->stopAndRemove();
            stack_->device.reset();
        }
        if (stack_->driverLoaded)
            pnp::unloadDriver();
    }
    stack_.reset();
    registry::reset();
    if (options_.virtualKernelClock)
        platform::kernel::clock::useReal();
}

bool MirbeckReaderHost::started() const {
    return stack_ && stack_->device;
}

bool MirbeckReaderHost::isSmartCardReader() const {
    if (!started())
        return false;
    std::lock_guard lock(stack_->mutex);
    const std::vector<GUID> interfaces = stack_->device->interfaces();
    return std::any_of(interfaces.begin(), interfaces.end(), [](const GUID& g) {
        return sameGuid(g, GUID_DEVINTERFACE_SMARTCARD_READER);
    });
}

std::string MirbeckReaderHost::readerName() {
    const ControlReply reply = control(kReaderNameCode, {}, 256);
    if (reply.status != STATUS_SUCCESS)
        return {};
    return std::string(reply.data.begin(), reply.data.end());
}

ControlReply MirbeckReaderHost::control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                        std::uint32_t outputLength) {
    if (!started())
        return {STATUS_DEVICE_NOT_CONNECTED, {}};
    std::lock_guard lock(stack_->mutex);
    if (stack_->file == nullptr)
        return {STATUS_DEVICE_NOT_CONNECTED, {}};
    pnp::IoResult result = stack_->device->ioctl(stack_->file, code, input, outputLength).wait();
    return {result.status, std::move(result.output)};
}

bool MirbeckReaderHost::takeCardRemoval() {
    if (!stack_)
        return false;
    std::lock_guard lock(stack_->mutex);
    stack_->takeInCompleted();
    return std::exchange(stack_->cardLeft, false);
}

bool MirbeckReaderHost::cardRemovalPending() {
    if (!stack_)
        return false;
    std::lock_guard lock(stack_->mutex);
    stack_->takeInCompleted();
    return stack_->cardLeft;
}

std::uint32_t MirbeckReaderHost::removalsReported() {
    if (!stack_)
        return 0;
    std::lock_guard lock(stack_->mutex);
    stack_->takeInCompleted();
    return stack_->removals;
}

bool MirbeckReaderHost::trackingParked() {
    if (!stack_)
        return false;
    std::lock_guard lock(stack_->mutex);
    return stack_->parked && !stack_->parked->completed();
}

bool MirbeckReaderHost::trackingParkedForAbsence() {
    if (!stack_)
        return false;
    std::lock_guard lock(stack_->mutex);
    return stack_->parked && stack_->parkedForAbsence && !stack_->parked->completed();
}

std::uint32_t MirbeckReaderHost::cardState() {
    const ControlReply reply = control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    return reply.status == STATUS_SUCCESS ? readU32(reply.data) : 0;
}

ControlReply MirbeckReaderHost::waitForCard() {
    return control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
}

bool MirbeckReaderHost::startCardTracking() {
    if (!started())
        return false;
    std::lock_guard lock(stack_->mutex);
    if (stack_->tracker.joinable() || stack_->stopping)
        return false;
    Stack* stack = stack_.get();
    stack_->tracker = std::thread([stack] { stack->trackCards(); });
    return true;
}

void MirbeckReaderHost::holdCardTracking() {
    if (!started())
        return;
    std::lock_guard lock(stack_->mutex);
    stack_->trackingHeld = true;
    // Parked requests are in the driver's queue once the call that sent them returned, so the
    // cancel takes this one out before it returns.
    if (stack_->parked)
        stack_->parked->cancel();
}

void MirbeckReaderHost::stallTrackingThread() {
    if (!started())
        return;
    std::lock_guard lock(stack_->mutex);
    stack_->takeBackStalled = true;
}

void MirbeckReaderHost::resumeTrackingThread() {
    if (!started())
        return;
    {
        std::lock_guard lock(stack_->mutex);
        stack_->takeBackStalled = false;
    }
    stack_->stopped.notify_all();
}

void MirbeckReaderHost::resumeCardTracking() {
    if (!started())
        return;
    {
        std::lock_guard lock(stack_->mutex);
        stack_->trackingHeld = false;
    }
    stack_->stopped.notify_all();
}

ControlReply MirbeckReaderHost::power(std::uint32_t action) {
    return control(IOCTL_SMARTCARD_POWER, u32(action), 64);
}

ControlReply MirbeckReaderHost::setProtocol(std::uint32_t protocols) {
    return control(IOCTL_SMARTCARD_SET_PROTOCOL, u32(protocols), 4);
}

ControlReply MirbeckReaderHost::transmit(std::uint32_t protocol,
                                         const std::vector<std::uint8_t>& apdu,
                                         std::uint32_t maxResponse) {
    // The Windows request header: protocol and header length, two 32-bit words.
    std::vector<std::uint8_t> request = u32(protocol);
    const std::vector<std::uint8_t> headerLength = u32(sizeof(SCARD_IO_REQUEST));
    request.insert(request.end(), headerLength.begin(), headerLength.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    ControlReply reply =
        control(IOCTL_SMARTCARD_TRANSMIT, request,
                static_cast<std::uint32_t>(sizeof(SCARD_IO_REQUEST)) + maxResponse);
    if (reply.status != STATUS_SUCCESS)
        return reply;
    if (reply.data.size() < sizeof(SCARD_IO_REQUEST))
        return {STATUS_INTERNAL_ERROR, {}};
    reply.data.erase(reply.data.begin(), reply.data.begin() + sizeof(SCARD_IO_REQUEST));
    return reply;
}

std::uint32_t MirbeckReaderHost::win32ErrorOf(std::int32_t status) {
    // What the I/O manager turns a driver status into before the service sees it.
    switch (static_cast<NTSTATUS>(status)) {
        case STATUS_SUCCESS:
            return 0;
        case STATUS_INVALID_DEVICE_REQUEST:
        case STATUS_NOT_SUPPORTED:
            return 1;  // ERROR_INVALID_FUNCTION
        case STATUS_INVALID_PARAMETER:
            return 87;  // ERROR_INVALID_PARAMETER
        case STATUS_BUFFER_TOO_SMALL:
            return 122;  // ERROR_INSUFFICIENT_BUFFER
        case STATUS_NO_MEDIA:
            return 1112;  // ERROR_NO_MEDIA_IN_DRIVE
        case STATUS_UNRECOGNIZED_MEDIA:
            return 1785;  // ERROR_UNRECOGNIZED_MEDIA
        case STATUS_IO_TIMEOUT:
        case STATUS_TIMEOUT:
            return 1460;  // ERROR_TIMEOUT
        case STATUS_DEVICE_NOT_CONNECTED:
        case STATUS_DEVICE_REMOVED:
            return 1167;  // ERROR_DEVICE_NOT_CONNECTED
        case STATUS_CANCELLED:
            return 1223;  // ERROR_CANCELLED
        case STATUS_CRC_ERROR:
            return 23;  // ERROR_CRC
        default:
            return 31;  // ERROR_GEN_FAILURE
    }
}

}  // namespace sim::mirbeckhost
