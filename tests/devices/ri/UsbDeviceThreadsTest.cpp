// The older reader's lock under threads: exchanges from several threads, and a Close that
// comes while another thread sends.
#include <atomic>
#include <thread>
#include <vector>

#include "LegacyReaderFixture.h"

namespace {

using namespace legacytest;

// Runs one opened reader from two threads at a time and counts outcomes in atomics, which the main
// thread checks after joining. One case interleaves record reads and expects the right value each
// time; the other closes the transport under a running sender and sorts its results into sent,
// closed and other.
class ReaderThreadsTest : public ReaderFixture {};

TEST_F(ReaderThreadsTest, RecordReadsFromTwoThreadsEachGetTheirWholeReply) {
    SimLegacyReaderConfig config = makerReader(0xC010);
    config.records.deviceType = 0x0B0C;
    config.records.abilities = {0x12, 0x34, 0x50, 0x00};
    ASSERT_EQ(open(config), 0);
    std::atomic<int> wrong{0};
    const auto reads = [&](int id, std::uint32_t expected) {
        for (int i = 0; i < 200; ++i) {
            std::uint32_t value = 0;
            if (reader_->ReadDeviceParam(id, &value) != 0 || value != expected)
                ++wrong;
        }
    };

    std::thread types(reads, 4, 0x0B0Cu);
    // The four ability bytes read as one number, first byte highest: 12 34 50 00 gives 0x12345000.
    std::thread abilities(reads, 5, 0x12345000u);
    types.join();
    abilities.join();

    EXPECT_EQ(wrong.load(), 0);
    // Two threads of 200 reads make 400 commands, so each read costs exactly one exchange, with no
    // retry.
    EXPECT_EQ(commands().size(), 400u);
}

TEST_F(ReaderThreadsTest, ACloseWhileAnotherThreadSendsGivesClosedNeverADriverFailure) {
    ASSERT_EQ(open(makerReader(0xC010)), 0);
    auto* usb = static_cast<ri::CUsbDevice*>(reader_->GetUsbDevice());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> closedSeen{0};
    std::atomic<int> other{0};
    std::thread sender([&] {
        while (!stop) {
            const std::uint8_t command[1] = {0xF4};
            std::uint8_t reply[2] = {};
            const int r = usb->CtrlSendRecv(command, 1, reply, 2);
            if (r == 0)
                ++sent;
            else if (r == -2)
                ++closedSeen;
            else
                ++other;
        }
    });

    while (sent < 50)
        std::this_thread::yield();
    EXPECT_EQ(usb->Close(), 0);
    // The sender must meet the closed transport before it is told to stop, or it could end without
    // seeing -2.
    while (closedSeen == 0)
        std::this_thread::yield();
    stop = true;
    sender.join();

    EXPECT_EQ(other.load(), 0);
    EXPECT_FALSE(logged("CtrlSendRecv Win Error"));
}

}  // namespace
