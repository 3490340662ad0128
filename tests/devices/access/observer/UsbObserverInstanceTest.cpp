// The process-wide observer: one instance and one window, however many threads ask at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <access/UsbObserver.h>
#include <platform/win32.h>

namespace {

// Lets eight threads ask for the global observer at once, writing to separate slots of a vector
// that needs no lock; after the joins the pointers must be equal and the platform must count one
// window and one window class.
TEST(UsbObserverInstanceTest, CreatedAndStartedExactlyOnce) {
    constexpr int kThreads = 8;
    std::vector<hwdevicetvk::usb::ObserverPlatformInterface*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&seen, i] { seen[i] = hwdevicetvk::usb::GetUsbObserver().get(); });
    for (auto& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* observer : seen)
        EXPECT_EQ(observer, seen[0]);
    EXPECT_TRUE(seen[0]->IsRunning());
    EXPECT_EQ(platform::windows::windowCount(), 1);
    EXPECT_EQ(platform::windows::classCount(), 1);
}

}  // namespace
