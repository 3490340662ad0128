// Serial-number synchronisation against the simulated reader and camera reader list.
#include <gtest/gtest.h>
#include <logging/Logger.h>
#include <platform/win32.h>
#include <rfupdate/RfidDevice.h>
#include <rfupdate/SerialSync.h>
#include <sim_devicelist/SimDeviceList.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PcscWorld.h"
#include "StatusRecorder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reports = std::vector<std::pair<int, std::string>>;

// One row of the sync table: what the camera list and the reader hold, and the returned text,
// status reports and 245 request that must follow.
struct SyncCase {
    const char* name;
    std::vector<std::uint32_t> cameras;
    bool labelReadFails;  // the first camera reader's identity cannot be read
    // In reply order, lowest byte first: serial 0x0012ABCD is CD AB 12 00.
    Bytes readerSerial;
    bool connected;
    bool refuseWrite;
    std::string expected;
    Reports reports;
    // Left empty when the row must send no write at all, which is checked as strictly as the bytes
    // of a write.
    std::optional<Bytes> written;  // the 245 request, when one is sent
};

void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialSyncTest : public testsupport::PcscWorld,
                       public ::testing::WithParamInterface<SyncCase> {
protected:
    sim::devicelist::SimDeviceList cameras;
    testsupport::StatusRecorder recorder;
};

// Each row sets up both simulators, runs one sync, then compares the result, the reports and the
// bytes found in the service's control log. The log shows whether a write was attempted even when
// the reader refused it.
TEST_P(SerialSyncTest, WritesTheCameraSerialOnlyWhenItDiffers) {
    const SyncCase& c = GetParam();
    ASSERT_TRUE(cameras.setSerials(c.cameras));
    if (c.labelReadFails)
        cameras.failLabelSerialRead(0);
    firmware.setSerialReply(c.readerSerial);
    firmware.refuse(245, c.refuseWrite);
    firmware.plug();
    rfupdate::RfidDevice reader;
    // An unconnected row skips this, so SyncSerial itself meets the missing connection and must
    // report it and return an empty text.
    if (c.connected) {
        ASSERT_EQ(reader.Connect(), 0);
    }
    // Drops anything reported while connecting, so the comparison below sees only what SyncSerial
    // reports.
    recorder.clear();
    // Only the address matters: it is the sender that a failed write's report must carry.
    int owner = 0;

    EXPECT_EQ(rfupdate::SyncSerial(reader, &owner), c.expected);

    EXPECT_EQ(recorder.codesAndTexts(), c.reports);
    std::optional<Bytes> written;
    for (const auto& record : service->controlLog()) {
        // The command number sits at index 7, after the six letters and 0xFF. The size test keeps
        // shorter requests from being read past their end.
        if (record.in.size() > 7 && record.in[7] == 245)
            written = record.in;
    }
    EXPECT_EQ(written, c.written);
    for (const testsupport::Report& r : recorder.reports) {
        if (r.text == "can't write new serial") {
            EXPECT_EQ(r.sender, &owner);
        }
    }
}

// The 0x04 equals the number of serial bytes after it, and those are 0x0012ABCD lowest byte first.
const Bytes kWrite0012ABCD = {'T',  'A',  'R',  'V',  'I',  'K',  0xFF, 245,
                              0x00, 0x00, 0x04, 0xCD, 0xAB, 0x12, 0x00};

// Together the rows fix the comparison: the reply's first four bytes decide, so CD AB 12 00 90 00
// counts as the same serial, while the two-byte CD AB differs and causes a write. A write needs
// exactly one camera serial; with none or two the result is empty and nothing is reported.
const SyncCase kSyncCases[] = {
    {"Same",
     {0x0012ABCD},
     false,
     {0xCD, 0xAB, 0x12, 0x00},
     true,
     false,
     "0012ABCD",
     {},
     std::nullopt},
    {"DifferentAndAccepted",
     {0x0012ABCD},
     false,
     {0x01, 0x00, 0x00, 0x00},
     true,
     false,
     "0012ABCD",
     {},
     kWrite0012ABCD},
    {"DifferentAndRefused",
     {0x0012ABCD},
     false,
     {0x01, 0x00, 0x00, 0x00},
     true,
     true,
     "01000000",
     {{4, "can't write new serial"}},
     kWrite0012ABCD},
    // The reader's own bytes as they came: in reply order, lower-case hexadecimal.
    {"DifferentAndRefusedSerialWithLetters",
     {0x0012ABCD},
     false,
     {0xAB, 0x0C, 0x00, 0xE0},
     true,
     true,
     "ab0c00e0",
     {{4, "can't write new serial"}},
     kWrite0012ABCD},
    {"SixByteReplyStartingTheSame",
     {0x0012ABCD},
     false,
     {0xCD, 0xAB, 0x12, 0x00, 0x90, 0x00},
     true,
     false,
     "0012ABCD",
     {},
     std::nullopt},
    {"ShorterReplyDiffers",
     {0x0012ABCD},
     false,
     {0xCD, 0xAB},
     true,
     false,
     "0012ABCD",
     {},
     kWrite0012ABCD},
    {"NoCameraReader", {}, false, {0x01, 0x00, 0x00, 0x00}, true, false, "", {}, std::nullopt},
    {"TwoCameraReaders",
     {0x0012ABCD, 0x00000002},
     false,
     {0x01, 0x00, 0x00, 0x00},
     true,
     false,
     "",
     {},
     std::nullopt},
    // A list call that failed half-way; no partial record's serial is ever written.
    {"ListReadFailed",
     {0x00000000},
     true,
     {0x01, 0x00, 0x00, 0x00},
     true,
     false,
     "",
     {},
     std::nullopt},
    {"NotConnected",
     {0x0012ABCD},
     false,
     {0x01, 0x00, 0x00, 0x00},
     false,
     false,
     "",
     {{4, "can't get context"}, {4, "can't write new serial"}},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Serials, SerialSyncTest, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first sync reads with 124 and writes with 245; the second reads the new serial back, finds
// it equal and sends no further 245, hence 124, 245, 124.
TEST_F(SerialSyncTest, AcceptedWriteChangesTheReaderSerial) {
    ASSERT_TRUE(cameras.setSerials({0x0012ABCD}));
    firmware.plug();
    rfupdate::RfidDevice reader;
    ASSERT_EQ(reader.Connect(), 0);
    ASSERT_EQ(rfupdate::SyncSerial(reader, this), "0012ABCD");
    EXPECT_EQ(firmware.serialReply(), (Bytes{0xCD, 0xAB, 0x12, 0x00}));
    EXPECT_EQ(rfupdate::SyncSerial(reader, this), "0012ABCD");
    EXPECT_EQ(firmware.commands(), (Bytes{124, 245, 124}));
}

}  // namespace

namespace {

// Registry and logger state outlive a single test, so both are reset before and after each one.
class SerialSyncLoggingTest : public testsupport::PcscWorld {
protected:
    void SetUp() override {
        PcscWorld::SetUp();
        platform::registry::reset();
        common::log::Logger::instance()->resetForTesting();
        // The driver switch is applied only once, so an earlier test's sync could otherwise have
        // used it up.
        rfupdate::resetSerialSyncForTesting();
        firmware.plug();
        ASSERT_EQ(reader.Connect(), 0);
    }
    void TearDown() override {
        platform::registry::reset();
        common::log::Logger::instance()->resetForTesting();
        rfupdate::resetSerialSyncForTesting();
        PcscWorld::TearDown();
    }
    static void setDriverLogging(DWORD value) {
        platform::registry::setDword(HKEY_LOCAL_MACHINE,
                                     L"SYSTEM\\CurrentControlSet\\Services\\TvkCamera", L"Logging",
                                     value);
    }

    sim::devicelist::SimDeviceList cameras;
    rfupdate::RfidDevice reader;
};

// The switch goes from 1 to 0 between the syncs, yet logging stays on, because the second sync
// doesn't apply the changed value.
TEST_F(SerialSyncLoggingTest, DriverSwitchIsAppliedOnceUnlessTheHostChose) {
    setDriverLogging(1);
    rfupdate::SyncSerial(reader, this);
    EXPECT_TRUE(common::log::Logger::instance()->isEnabled());
    setDriverLogging(0);
    rfupdate::SyncSerial(reader, this);
    EXPECT_TRUE(common::log::Logger::instance()->isEnabled());
}

// An explicit setEnabled(false) counts as the host's choice, even though it asks for logging off,
// so the driver's 1 must not turn it on.
TEST_F(SerialSyncLoggingTest, HostSwitchWinsOverTheDriverSwitch) {
    common::log::Logger::instance()->setEnabled(false);
    setDriverLogging(1);
    rfupdate::SyncSerial(reader, this);
    EXPECT_FALSE(common::log::Logger::instance()->isEnabled());
}

}  // namespace
