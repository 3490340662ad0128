// Queued frame reads end before the buffer goes back to the caller, whichever way a grab leaves
// between queuing them and collecting them: at the transport's helper and in the drivers.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ComponentFixture.h"
#include "ForwardingUsbDevice.h"
#include "Mt9j003Fixture.h"
#include "Ov5640Fixture.h"
#include "access/HWDevice.h"
#include "access/QueuedFrameRead.h"
#include "camreader/SimFrameSource.h"

namespace citest {
namespace {

using devices::access::QueuedFrameRead;
using sim::camreader::SimReadBehaviour;

// Also the exact size of the heap buffer in the first test, so a write past the end leaves the
// allocation.
constexpr std::uint32_t kFrameBytes = 921600;  // three parts
// Differs from the 0x5A of the late frame, so a single byte written after the grab shows up in the
// buffer.
constexpr std::uint8_t kMark = 0xAB;

// A transport that offers no driver core, as the older family's does.
class CorelessUsbDevice final : public devicetest::ForwardingUsbDevice {
public:
    using ForwardingUsbDevice::ForwardingUsbDevice;
    // Only this wrapper hides the core. The wrapped transport still has its own, and the test asks
    // that one for the pending count.
    HWDevice* GetHWDevice() override { return nullptr; }
};

// The first two ways call collect() and get an error. The last two never call it, so the end of
// the QueuedFrameRead's scope alone has to end the reads.
enum class WayOut { CollectedFromGoneReader, PartTimedOut, LeftUncollected, LeftWithoutCore };

struct WayOutCase {
    const char* name;
    WayOut way;
    // The 0 of the two uncollected cases is a filler and is compared with nothing.
    int collected;  // what collect() gives, where it is called
};

const WayOutCase kWayOutCases[] = {
    {"CollectedFromGoneReader", WayOut::CollectedFromGoneReader, -48},
    {"PartTimedOut", WayOut::PartTimedOut, -36},
    {"LeftUncollected", WayOut::LeftUncollected, 0},
    {"LeftWithoutCore", WayOut::LeftWithoutCore, 0},
};

class QueuedFrameReadTest : public ComponentFixture,
                            public ::testing::WithParamInterface<WayOutCase> {};

// The inner scope stands for the grab: the reads are queued inside it, and every check after it
// runs once the QueuedFrameRead is destroyed but while the buffer still exists.
TEST_P(QueuedFrameReadTest, NoReadOutlivesTheGrab) {
    const WayOutCase& c = GetParam();
    FakeReader& reader = openReader(fakeReaderConfig(kFx3Product));
    sim::camreader::SimFrameSource& frames = reader.sim().frames();
    frames.setSensorDriven(true);  // the parts wait for a frame the test hands over
    auto buffer = std::make_unique<std::uint8_t[]>(kFrameBytes);
    std::fill_n(buffer.get(), kFrameBytes, kMark);
    {
        CorelessUsbDevice coreless(reader.transport());
        IUsbDevice& usb = c.way == WayOut::LeftWithoutCore
                              ? static_cast<IUsbDevice&>(coreless)
                              : static_cast<IUsbDevice&>(reader.transport());
        // Declared before the read and so released after it: the destructor that ends the queued
        // parts still runs under the transport's mutex.
        std::lock_guard lock(*usb.GetMutex());
        QueuedFrameRead read(usb);
        ASSERT_EQ(read.start(buffer.get(), kFrameBytes, false), 0);
        // Proves that three parts really are queued. Without this the zero counts after the scope
        // could pass with nothing ever having been started.
        ASSERT_EQ(frames.waitingCount(), 3u);
        std::int32_t bytes = 0;
        if (c.way == WayOut::CollectedFromGoneReader) {
            // One request fails, so the command below returns an error while the three parts are
            // still waiting. collect() then has to give -48 rather than the -36 of a plain
            // timeout.
            reader.bridge().failRequest(0xB1, ERROR_BUSY, 1);
            const std::uint8_t startFrame[] = {0x1F};
            EXPECT_NE(usb.Command(startFrame, 1, nullptr, 0), 0);
            EXPECT_EQ(read.collect(100, &bytes), c.collected);
        } else if (c.way == WayOut::PartTimedOut) {
            EXPECT_EQ(read.collect(100, &bytes), c.collected);
        }
    }
    EXPECT_EQ(frames.waitingCount(), 0u);
    EXPECT_EQ(reader.transport().GetHWDevice()->pendingReadCount(), 0u);
    const std::vector<std::uint8_t> late(kFrameBytes, 0x5A);
    // A result of 0 means no read was left to take the frame. The mark check below confirms it
    // from the buffer's side.
    EXPECT_EQ(frames.deliverFrame(late.data(), late.size()), 0u);
    EXPECT_TRUE(std::all_of(buffer.get(), buffer.get() + kFrameBytes,
                            [](std::uint8_t b) { return b == kMark; }));
    // Delivers once more with the memory freed, where a read still holding the pointer would write
    // into released heap.
    buffer.reset();
    EXPECT_EQ(frames.deliverFrame(late.data(), late.size()), 0u);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, QueuedFrameReadTest, ::testing::ValuesIn(kWayOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The drivers: the frame start fails because the reader went, with every part still queued.

class Mt9j003GoneReaderTest : public Mt9j003Driver {};

TEST_F(Mt9j003GoneReaderTest, GrabOfAGoneReaderLeavesNoReadQueued) {
    start();
    ASSERT_EQ(chip_.SetVideoMode(28), 0);
    // Set after the mode change and before the capture: the frame reads then stay queued by
    // themselves, and only the driver's own cleanup can bring the counts to 0.
    frames().setDefaultBehaviour(SimReadBehaviour::pending());
    reader().bridge().failRequest(0xB1, ERROR_BUSY, 1);
    EXPECT_NE(capture(frameBytes(28)), 0);
    // Confirms that the capture failed because the reader went, and not for some other error that
    // would leave the path under test unused.
    EXPECT_FALSE(reader().transport().GetHWDevice()->connected());
    EXPECT_EQ(frames().pendingCount(), 0u);
    EXPECT_EQ(reader().transport().GetHWDevice()->pendingReadCount(), 0u);
}

class Ov5640GoneReaderTest : public ov5640test::Ov5640Driver {};

TEST_F(Ov5640GoneReaderTest, GrabOfAGoneReaderLeavesNoReadQueued) {
    start();
    quiet();
    sim::camreader::SimFrameSource& frames = reader_->sim().frames();
    frames.setDefaultBehaviour(SimReadBehaviour::pending());
    reader_->bridge().failRequest(0xB1, ERROR_BUSY, 1);
    std::vector<std::uint8_t> buffer(kFrameBytes, kMark);
    EXPECT_NE(chip_->GetRawFrame(buffer.data(), kFrameBytes), 0);
    EXPECT_FALSE(reader_->transport().GetHWDevice()->connected());
    // Checked while the buffer is still alive, from both ends: the simulated source holds no read,
    // and neither does the driver core.
    EXPECT_EQ(frames.pendingCount(), 0u);
    EXPECT_EQ(reader_->transport().GetHWDevice()->pendingReadCount(), 0u);
}

}  // namespace
}  // namespace citest
