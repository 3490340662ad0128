// A simulated PC/SC service with the RFID reader's firmware plugged in, routed in for the test.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sim_pcsc/SimPcscService.h>
#include <sim_pcsc/SimRfidReaderFirmware.h>

#include <memory>

namespace testsupport {

class PcscWorld : public ::testing::Test {
protected:
    void SetUp() override { platform::pcsc::useSimulated(service); }
    void TearDown() override { platform::pcsc::useSystem(); }

    std::shared_ptr<sim::pcsc::SimPcscService> service =
        std::make_shared<sim::pcsc::SimPcscService>();
    sim::pcsc::SimRfidReaderFirmware firmware{*service};
};

}  // namespace testsupport
