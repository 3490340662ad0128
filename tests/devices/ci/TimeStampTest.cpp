// Light-timing stamps follow the platform clock, virtual time included.
#include <gtest/gtest.h>
#include <platform/Time.h>

#include "ci/TimeStamp.h"

namespace {

// Puts the platform clock into virtual time at 1000 ms for each test and back to real time
// afterwards, so stamps can be compared exactly.
class TimeStampTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::useVirtual(1000); }
    void TearDown() override { platform::clock::useReal(); }
};

// The clock counts milliseconds and the stamp nanoseconds: 1000 ms gives 1'000'000'000, and 60 ms
// more gives 1'060'000'000.
TEST_F(TimeStampTest, SetNowStampsTheVirtualTimeAndClearsTheValue) {
    TimeStamp stamp{0, 27};
    stamp.SetNow();
    EXPECT_EQ(stamp.time, 1'000'000'000);
    EXPECT_EQ(stamp.value, 0);

    platform::clock::advance(60);
    stamp.value = 2;
    stamp.SetNow();
    EXPECT_EQ(stamp.time, 1'060'000'000);
    EXPECT_EQ(stamp.value, 0);
}

TEST_F(TimeStampTest, SleepMovesTheNextStampOn) {
    TimeStamp before{};
    before.SetNow();
    // Moves virtual time by 15 ms.
    Sleep(15);
    TimeStamp after{};
    after.SetNow();
    EXPECT_EQ(after.time - before.time, 15'000'000);
}

}  // namespace
