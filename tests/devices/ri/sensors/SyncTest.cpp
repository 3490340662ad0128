// The frame-signal synchronisation before a window capture.
#include <gtest/gtest.h>

#include "ChipRig.h"
#include "ri/SensorSync.h"

namespace ritest {
namespace {

// Each row pairs the chip's streaming state with the caller's wish to skip. The command is left
// out just when both are true: a streaming chip with skipWhenContinuous false still gets it.
struct SyncCase {
    const char* name;
    bool continuous;
    bool skipWhenContinuous;
    int fault;  // 0 none, 1 status 7, 2 wrong echo
    int expected;
    bool sent;  // whether {F4} went out
};

class SyncTest : public devicetest::LoggedDeviceTest,
                 public ::testing::WithParamInterface<SyncCase> {
protected:
    void TearDown() override {
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    std::unique_ptr<ChipRig> rig_;
};

TEST_P(SyncTest, SendsTheSignalCommandUnlessTheChipStreams) {
    const SyncCase& c = GetParam();
    rig_ = std::make_unique<ChipRig>(RigConfig{});
    ASSERT_EQ(rig_->initialize(), 0);
    rig_->chip.setContinuousOutput(c.continuous);
    // Faults are armed after initialize(), so they can strike only the synchronisation. Status 7
    // is expected back unchanged, while a wrong echo turns into -12.
    if (c.fault == 1)
        rig_->sim->firmware().failStatus(0xF4, 7);
    if (c.fault == 2)
        rig_->sim->firmware().wrongEcho(0xF4);
    // Forgetting what was logged up to here lets the checks below count the commands of the one
    // call under test.
    rig_->clearLogs();
    EXPECT_EQ(ri::SynchronizeVsync(rig_->usb, rig_->chip, c.skipWhenContinuous), c.expected);
    // A command that fails still counts as sent, so both fault rows expect one.
    EXPECT_EQ(rig_->sim->firmware().commandsWith(0xF4).size(), c.sent ? 1u : 0u);
    if (!c.sent) {
        EXPECT_TRUE(rig_->sim->firmware().commands().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncTest,
    ::testing::Values(SyncCase{"Synchronises", false, true, 0, 0, true},
                      SyncCase{"StreamingChipNeedsNothing", true, true, 0, 0, false},
                      SyncCase{"WindowSensorsAlwaysSend", true, false, 0, 0, true},
                      SyncCase{"FirmwareStatus", false, true, 1, 7, true},
                      SyncCase{"WrongEcho", false, true, 2, -12, true}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ritest
