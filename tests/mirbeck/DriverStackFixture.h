// One device of the driver on the PnP harness, talking to the simulated RFID reader.
#pragma once

#include <gtest/gtest.h>
#include <kernel/Clock.h>
#include <kernel/Ntddk.h>
#include <kernel/PnpHarness.h>

#include <chrono>
#include <memory>
#include <thread>

#include "DriverTestSupport.h"
#include "mirbeck/Driver.h"
#include "rfid/SimRfidReader.h"
#include "rfid/SimRfidUsbDevice.h"

namespace mirbeck::test {

using sim::rfid::Bytes;

// A 32-bit value as the I/O controls carry it, least significant byte first.
inline Bytes u32(ULONG value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
            static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 24)};
}

// Typed in as the firmware updater sends it: "TARVIK" FF, command, 00 00, n, data.
inline Bytes escape(UCHAR command, const Bytes& data = {}) {
    Bytes request = {0x54,
                     0x41,
                     0x52,
                     0x56,
                     0x49,
                     0x4B,
                     0xFF,
                     command,
                     0x00,
                     0x00,
                     static_cast<UCHAR>(data.size())};
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

// How a test uses its device, which also decides how the device goes at the end.
enum class StackUse {
    Service,  // a file open as the smart-card service has it; query-remove, stop, remove
    Direct,   // the test calls the driver's routines itself; the device is just removed
};

// Owns the reader simulator, its USB device and the device stack; loads the driver on the
// platform's virtual clock, with a fresh service key, and puts everything back afterwards.
// Not thread-safe: the test's thread drives it.
class DriverStackFixture : public ::testing::Test {
protected:
    // autoAdvance: each wait of the driver moves the clock to its end at once.
    explicit DriverStackFixture(bool autoAdvance = true) : autoAdvance_(autoAdvance) {}

    void SetUp() override {
        platform::kernel::clock::useVirtual(autoAdvance_);
        platform::kernel::registry::reset();
        platform::kernel::registry::createKey(kServicePath);
    }

    void TearDown() override {
        if (stack_ && use_ == StackUse::Service)
            stack_->stopAndRemove();
        stack_.reset();
        platform::kernel::pnp::unloadDriver();
        platform::kernel::registry::reset();
        platform::kernel::clock::useReal();
    }

    void loadDriver() {
        ASSERT_EQ(platform::kernel::pnp::loadDriver(DriverEntry, kServicePath), STATUS_SUCCESS);
    }

    // Loads the driver, adds and starts the device on the simulated reader.
    void startStack(StackUse use = StackUse::Service) {
        use_ = use;
        ASSERT_NO_FATAL_FAILURE(loadDriver());
        stack_ = std::make_unique<platform::kernel::pnp::DeviceStack>(usb_);
        ASSERT_EQ(stack_->add(), STATUS_SUCCESS);
        ASSERT_EQ(stack_->start(), STATUS_SUCCESS);
        if (use == StackUse::Service)
            file_ = stack_->openFile();
    }

    void setDeviceMode(ULONG mode) {
        platform::kernel::registry::setDword(kServicePath, "R_Work_DeviceMode", mode);
    }

    platform::kernel::pnp::IoResult ioctl(ULONG code, const Bytes& input, ULONG outputLength) {
        return stack_->ioctl(file_, code, input, outputLength).wait();
    }

    PDEVICE_OBJECT device() { return stack_->deviceObject(); }
    DEVICE_EXTENSION& extension() { return *GetDeviceExtension(device()); }

    // Returns once the search a vendor command triggered has ended. Only the notification
    // thread resets the trigger, as it takes it, and it waits on the trigger again only after
    // its search. The thread may still be counted in its wait from before the trigger, so a
    // waiter proves nothing until the trigger has been taken.
    void awaitSearchEnd() {
        // Real time after which the wait gives up on a driver that will never get there.
        constexpr std::chrono::seconds kGuard{60};
        PKEVENT trigger = &extension().NotificationTriggerEvent;
        const auto giveUp = std::chrono::steady_clock::now() + kGuard;
        while (KeReadStateEvent(trigger) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the trigger was never taken";
            std::this_thread::yield();
        }
        ASSERT_TRUE(platform::kernel::clock::awaitWaiter(trigger, kGuard))
            << "the search never ended";
    }

    sim::rfid::SimRfidReader reader_;
    sim::rfid::SimRfidUsbDevice usb_{reader_};
    std::unique_ptr<platform::kernel::pnp::DeviceStack> stack_;
    WDFFILEOBJECT file_ = nullptr;

private:
    bool autoAdvance_;
    StackUse use_ = StackUse::Service;
};

}  // namespace mirbeck::test
