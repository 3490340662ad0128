// The reader connection against the system's PC/SC library with no service running.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <rfupdate/RfidDevice.h>

#include <cstdlib>
#include <string>

#include "StatusRecorder.h"

namespace {

TEST(RealPcscTest, NoServiceGivesNoContext) {
    // Point the library at a socket nobody serves, whatever runs on this machine.
    const std::string socket = ::testing::TempDir() + "no-pcsc-service.comm";
    ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
    platform::pcsc::useSystem();
    testsupport::StatusRecorder recorder;
    {
        rfupdate::RfidDevice device;
        EXPECT_EQ(device.Connect(), -10601);
    }
    EXPECT_EQ(recorder.codesAndTexts(),
              (std::vector<std::pair<int, std::string>>{{4, "cannot get context"}, {3, ""}}));
}

}  // namespace
