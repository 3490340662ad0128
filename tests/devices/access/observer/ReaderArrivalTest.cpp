// A simulated camera reader's plugging and unplugging as the observer's subscribers see them.
#include <access/MakerIds.h>
#include <access/UsbObserver.h>
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <vector>

#include "camreader/SimCameraReader.h"

namespace {

using hwdevicetvk::usb::ObserverCallback;
using hwdevicetvk::usb::ObserverPtr;
using hwdevicetvk::usb::ObserverWindows;

// Plugs and unplugs a simulated reader and records what the observer passes to a subscribed
// callback. The fixture starts the observer on a reset window platform, and the callback appends
// handle and kind to calls_ after checking that the other two arguments are empty. An arrival
// shows as a null handle with kind 4, a removal as the subscribed handle with kind 3.
struct Call {
    void* handle;
    std::int32_t kind;
    bool operator==(const Call& o) const { return handle == o.handle && kind == o.kind; }
};

class ReaderArrivalTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::windows::reset();
        observer_.reset(new ObserverWindows());
        ASSERT_TRUE(observer_->Start());
        callback_ = [this](void* handle, std::int32_t kind, unsigned value, void* data) {
            EXPECT_EQ(value, 0u);
            EXPECT_EQ(data, nullptr);
            calls_.push_back({handle, kind});
        };
        sim::camreader::SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        reader_ = std::make_unique<sim::camreader::SimCameraReader>(config);
    }
    // The reader goes first, while the observer it may notify still exists; the platform is reset
    // last.
    void TearDown() override {
        reader_.reset();
        observer_.reset();
        platform::windows::reset();
    }

    ObserverPtr observer_;
    ObserverCallback callback_;
    std::vector<Call> calls_;
    std::unique_ptr<sim::camreader::SimCameraReader> reader_;
};

TEST_F(ReaderArrivalTest, PluggingAnnouncesTheCameraInterfaceToItsSubscribers) {
    // This round must leave no trace: the expected list holds one arrival, not two.
    reader_->plug();  // nobody listens yet
    reader_->unplug();
    ASSERT_TRUE(
        observer_->SubscribeInterface(&callback_, &sim::camreader::kCameraInterfaceGuid, false));

    reader_->plug();

    EXPECT_EQ(calls_, (std::vector<Call>{{nullptr, 4}}));
}

TEST_F(ReaderArrivalTest, UnpluggingAnnouncesTheRemovalOfEachSubscribedHandleOnce) {
    reader_->plug();
    HANDLE opened = CreateFileA(reader_->pathA().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE);
    // A second handle to the same reader without a subscription, so its removal must not be
    // announced.
    HANDLE other = CreateFileA(reader_->pathA().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(observer_->SubscribeHandle(&callback_, opened));

    reader_->unplug();

    EXPECT_EQ(calls_, (std::vector<Call>{{opened, 3}}));
    // The removal already ended the subscription and its registration, so there is nothing left to
    // unsubscribe.
    EXPECT_FALSE(observer_->UnsubscribeHandle(opened));
    EXPECT_EQ(platform::windows::notificationCount(), 0);
    CloseHandle(opened);
    CloseHandle(other);
}

}  // namespace
