// A USB DFU 1.1 device: run-time mode with detach, re-enumeration in DFU mode, download with
// block numbers and poll timeouts, manifestation; with faults to inject.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_usb/SimUsbBus.h"

namespace sim::usb {

struct SimDfuOptions {
    enum class DescriptorAt { Configuration, Interface, OnlyByRequest };

    std::uint16_t vendorId = 0;
    std::uint16_t runtimeProductId = 0;
    std::uint16_t dfuProductId = 0;  // the product id after re-enumeration
    std::uint16_t bcdDevice = 0x0100;
    bool startInDfuMode = false;
    bool stallRuntimeStatus = false;  // run-time GETSTATUS stalls, as many devices do
    bool willDetach = false;          // bitWillDetach: leaves by itself after DFU_DETACH
    std::uint8_t maxPacketSize0 = 64;
    std::uint16_t transferSize = 64;
    DescriptorAt descriptorAt = DescriptorAt::Interface;
    bool twoAltSettings = false;
    int altSettings = 1;  // DFU alternate settings of each interface in DFU mode (2 with the above)
    int interfaces = 1;   // DFU interfaces in DFU mode
    // bitManifestationTolerant: manifests and goes back to dfuIDLE; without it the device waits
    // for its reset in dfuMANIFEST-WAIT-RESET (or restarts by itself, below).
    bool manifestationTolerant = false;
    // After reporting dfuMANIFEST it manifests and restarts into the new image without
    // answering again, as DFU 1.1 lets a device without the tolerant bit do.
    bool restartAfterManifest = false;
    std::uint32_t stringDelayMs = 0;       // each string read fails after this long
    std::uint32_t descriptorDelayMs = 0;   // GET_DESCRIPTOR fails after this long
    std::uint32_t downloadDelayMs = 0;     // clock time each DFU_DNLOAD takes
    int busyRounds = 1;                    // dfuDNBUSY answers after each block
    int stateAfterCompletion = -1;         // statuses after the completion packet name this state
    std::uint8_t statusAfterManifest = 0;  // bStatus once manifested (not dfuERROR)
    bool shortStatus = false;              // GETSTATUS answers 3 bytes
    bool shortStatusAfterCompletion = false;  // ... only after the completion packet
    // From this DFU class request on (0 first, -1 never) nothing is answered: each request ends
    // at its time-out.
    int silentFromRequest = -1;
    std::uint32_t pollTimeoutMs = 10;          // bwPollTimeout while busy
    std::uint32_t manifestPollTimeoutMs = 10;  // bwPollTimeout in manifestation
    std::uint32_t otherPollTimeoutMs = 0;      // bwPollTimeout in every other state
    std::uint8_t startState = 2;  // dfuIDLE; dfuERROR and dfuDNLOAD-IDLE are also useful
    int errorAfterBlock = -1;     // the status after this block is errWRITE
    bool vanishInManifestation = false;
    bool endInError = false;  // manifestation ends in dfuERROR, errVERIFY
    bool stuckInBusy = false;
    std::uint32_t reenumerateDelayMs = 100;
    std::uint32_t transferDelayMs = 0;  // clock time each DFU class request takes to answer
    std::uint32_t resetDelayMs = 0;     // clock time a USB reset takes
    std::uint32_t claimDelayMs = 0;     // clock time claiming the interface or choosing a setting
    std::string serialNumber = "SIM0001";  // the serial string
};

// Shares itself with the bus it lives on (borrowed; must outlive the device's use).
class SimDfuDevice final : public SimUsbDevice, public std::enable_shared_from_this<SimDfuDevice> {
public:
    enum State : std::uint8_t {
        appIDLE = 0,
        appDETACH = 1,
        dfuIDLE = 2,
        dfuDNLOAD_SYNC = 3,
        dfuDNBUSY = 4,
        dfuDNLOAD_IDLE = 5,
        dfuMANIFEST_SYNC = 6,
        dfuMANIFEST = 7,
        dfuMANIFEST_WAIT_RESET = 8,
        dfuUPLOAD_IDLE = 9,
        dfuERROR = 10,
    };
    struct Request {
        std::uint8_t request;
        std::uint16_t value;
        std::uint16_t length;
    };

    SimDfuDevice(SimUsbBus& bus, SimDfuOptions options);

    // Puts the device on the bus (in its starting mode) at atMs.
    void plug(std::uint64_t atMs = 0);
    // Power off and on again: whatever it was doing is lost, and the boot loader, whose
    // firmware may be half written, comes back in DFU mode, idle, at atMs.
    void powerCycle(std::uint64_t atMs = 0);

    // The serial string from now on (a boot loader shows its reader's).
    void setSerialNumber(std::string serial);

    // Called when the device leaves its boot loader to run the image it manifested (its reset
    // after manifestation, or its own restart); it has left the bus by then.
    void setRestartHook(std::function<void(const std::vector<std::uint8_t>&)> hook);

    // Observations.
    const std::vector<std::uint8_t>& image() const { return image_; }
    const std::vector<Request>& requests() const { return requests_; }
    int pollViolations() const { return pollViolations_; }
    bool inDfuMode() const { return dfuMode_; }
    std::uint8_t state() const { return state_; }
    int resets() const { return resets_; }
    bool manifested() const { return manifested_; }

    // SimUsbDevice
    libusb_device_descriptor deviceDescriptor() const override;
    std::vector<std::vector<std::uint8_t>> configurations() const override;
    std::string stringDescriptor(std::uint8_t index) const override;
    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, unsigned char* data, std::uint16_t length) override;
    int setAltSetting(int interfaceNumber, int alternateSetting) override;
    int reset() override;

private:
    std::vector<std::uint8_t> functionalDescriptor() const;
    void reenumerate(std::uint32_t delayMs);
    int getStatus(unsigned char* data, std::uint16_t length);
    int download(std::uint16_t block, const unsigned char* data, std::uint16_t length);
    void advanceOnStatus();
    int stall(std::uint8_t status);
    void restartIntoImage();

    SimUsbBus& bus_;
    const SimDfuOptions options_;
    bool dfuMode_;
    std::uint8_t state_;
    std::uint8_t status_ = 0;
    std::uint32_t reportedPollMs_ = 0;
    std::optional<std::uint64_t> lastStatusAt_;
    std::uint16_t nextBlock_ = 0;
    int blocksReceived_ = 0;
    int busyLeft_ = 0;
    bool completed_ = false;
    std::function<void(const std::vector<std::uint8_t>&)> restartHook_;
    int resets_ = 0;
    bool manifested_ = false;
    int pollViolations_ = 0;
    std::vector<std::uint8_t> image_;
    std::vector<Request> requests_;
    std::string serialNumber_;
};

}  // namespace sim::usb
