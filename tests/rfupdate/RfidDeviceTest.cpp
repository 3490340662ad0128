// The RFID reader connection over a simulated PC/SC service.
#include <gtest/gtest.h>
#include <rfupdate/RfidDevice.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PcscWorld.h"
#include "StatusRecorder.h"

namespace {

using rfupdate::RfidDevice;
using Bytes = std::vector<std::uint8_t>;
using Reports = std::vector<std::pair<int, std::string>>;

// Succeeds and leaves the reply untouched; it serves readers that are only looked up by name and
// connected to, with no exchange sent to them.
LONG answerNothing(DWORD, const Bytes&, Bytes&) {
    return SCARD_S_SUCCESS;
}

class RfidDeviceTest : public testsupport::PcscWorld {
protected:
    // Collects each report with its code, text and sender. The tests never hand it to a device,
    // and they compare its whole list, so an extra or missing report fails them too.
    testsupport::StatusRecorder recorder;
};

struct ReaderNameCase {
    const char* name;
    std::vector<std::string> readers;
    int expected;
    Reports reports;
};

// GoogleTest prints a parameter through this overload, so a failure shows the case's name instead
// of a dump of the struct.
void PrintTo(const ReaderNameCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderNameTest : public RfidDeviceTest,
                       public ::testing::WithParamInterface<ReaderNameCase> {};

TEST_P(ReaderNameTest, ConnectsOnlyToTheOneMatchingReader) {
    const ReaderNameCase& c = GetParam();
    for (const std::string& name : c.readers)
        service->addReader(name, answerNothing);
    {
        // The inner scope makes the destructor run before the counts below are taken, so they also
        // prove that destruction after an explicit Disconnect releases nothing a second time.
        RfidDevice device;
        EXPECT_EQ(device.Connect(), c.expected);
        // Compared before Disconnect, whose own report with code 3 would otherwise have to stand
        // in every case.
        EXPECT_EQ(recorder.codesAndTexts(), c.reports);
        for (const testsupport::Report& r : recorder.reports)
            EXPECT_EQ(r.sender, &device);
        // Connected or not, the context stays until the next Disconnect.
        EXPECT_EQ(service->openContexts(), 1);
        EXPECT_EQ(service->openCards(), c.expected == 0 ? 1 : 0);
        device.Disconnect();
    }
    EXPECT_EQ(service->openContexts(), 0);
    EXPECT_EQ(service->releaseCount(), 1);
    EXPECT_EQ(service->outstandingAllocations(), 0);
    // The reader list is freed once whether or not a name in it matched; with no readers there is
    // no list to free.
    EXPECT_EQ(service->freeCount(), c.readers.empty() ? 0 : 1);
    EXPECT_EQ(service->disconnectCount(), c.expected == 0 ? 1 : 0);
}

// The match is a case-sensitive search inside the name: text before and after it is accepted,
// while capitals or "RF" for "RFID" are not. Two matches are refused rather than the first being
// taken. Having no reader at all gives -10611 like a failed match, not the -10602 of a failed
// listing.
const ReaderNameCase kReaderNameCases[] = {
    {"OneMatchWithTextAround", {"Other Reader 0", "USB Tarvik RFID Reader 00 01"}, 0, {{1, ""}}},
    {"TwoMatches",
     {"Tarvik RFID Reader 0", "Tarvik RFID Reader 1"},
     -10612,
     {{4, "found more than one device"}}},
    {"OnlyOtherReaders",
     {"Other Reader 0", "Tarvik RF Reader"},
     -10611,
     {{4, "can't find a rfid reader"}}},
    {"NameInOtherCase", {"TARVIK RFID READER 0"}, -10611, {{4, "can't find a rfid reader"}}},
    {"NoReaderAtAll", {}, -10611, {{4, "can't find a rfid reader"}}},
};

INSTANTIATE_TEST_SUITE_P(Names, ReaderNameTest, ::testing::ValuesIn(kReaderNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ServiceFailureCase {
    const char* name;
    sim::pcsc::Call call;
    // When set, the simulated service hands out a null context instead of failing a call, and the
    // call field goes unused.
    bool nullContext;
    int expected;
    const char* report;
    // Contexts still open after the failed Connect and before Disconnect: 0 if none was obtained,
    // otherwise 1.
    int contextsKept;
};

void PrintTo(const ServiceFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceFailureTest : public RfidDeviceTest,
                           public ::testing::WithParamInterface<ServiceFailureCase> {};

TEST_P(ServiceFailureTest, ReportsAndKeepsWhatItObtained) {
    const ServiceFailureCase& c = GetParam();
    // A matching reader has to be present, or Connect would stop at the name search and the
    // ConnectFails case would never reach its failing call.
    firmware.plug();
    if (c.nullContext)
        service->setNullContext(true);
    else
        service->setFailure(c.call, SCARD_F_INTERNAL_ERROR);
    RfidDevice device;
    EXPECT_EQ(device.Connect(), c.expected);
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{4, c.report}}));
    EXPECT_EQ(service->openContexts(), c.contextsKept);
    device.Disconnect();
    EXPECT_EQ(service->openContexts(), 0);
    EXPECT_EQ(service->outstandingAllocations(), 0);
    EXPECT_EQ(service->openCards(), 0);
}

// The first three cases share a code and text but differ in what is left behind: a context that
// was established and then found not valid still has to be released by Disconnect.
const ServiceFailureCase kServiceFailureCases[] = {
    {"EstablishFails", sim::pcsc::Call::Establish, false, -10601, "cannot get context", 0},
    {"EstablishGivesNullContext", sim::pcsc::Call::Establish, true, -10601, "cannot get context",
     0},
    {"ContextNotValid", sim::pcsc::Call::IsValid, false, -10601, "cannot get context", 1},
    {"ListFails", sim::pcsc::Call::ListReaders, false, -10602, "cannot get list of readers", 1},
    {"ConnectFails", sim::pcsc::Call::Connect, false, -10603, "can't connect to device", 1},
};

INSTANTIATE_TEST_SUITE_P(Failures, ServiceFailureTest, ::testing::ValuesIn(kServiceFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RfidDeviceTest, ConnectsDirectlyWithoutPreferredProtocol) {
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    // Direct mode opens the reader itself, with or without a card in it, and is the mode in which
    // PC/SC accepts a preferred protocol of 0.
    EXPECT_EQ(service->lastShareMode(), SCARD_SHARE_DIRECT);
    EXPECT_EQ(service->lastPreferredProtocols(), 0u);
}

TEST_F(RfidDeviceTest, TwoDisconnectsReportTwiceAndReleaseOnce) {
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    recorder.clear();
    device.Disconnect();
    device.Disconnect();
    // Disconnect reports even when nothing is left to release; only the releasing is done once.
    // The destructor's report comes after this check.
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{3, ""}, {3, ""}}));
    EXPECT_EQ(service->disconnectCount(), 1);
    EXPECT_EQ(service->lastDisposition(), SCARD_LEAVE_CARD);
    EXPECT_EQ(service->freeCount(), 1);
    EXPECT_EQ(service->releaseCount(), 1);
}

TEST_F(RfidDeviceTest, ReconnectReleasesTheOldConnectionFirst) {
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    ASSERT_EQ(device.Reconnect(), 0);
    EXPECT_EQ(service->openContexts(), 1);
    EXPECT_EQ(service->openCards(), 1);
    EXPECT_EQ(service->releaseCount(), 1);
    // The order matters: the 3 between the two 1s shows that the old connection was given up
    // before the new one was made.
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{1, ""}, {3, ""}, {1, ""}}));
}

TEST_F(RfidDeviceTest, DestructionDisconnectsAndReports) {
    firmware.plug();
    {
        RfidDevice device;
        ASSERT_EQ(device.Connect(), 0);
    }
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{1, ""}, {3, ""}}));
    EXPECT_EQ(service->openContexts(), 0);
    EXPECT_EQ(service->disconnectCount(), 1);
}

struct VersionCase {
    const char* name;
    Bytes reply;
    bool refused;
    // An empty text means no version could be read, and the test then also expects the report with
    // code 4.
    std::string expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionReplyTest : public RfidDeviceTest,
                         public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionReplyTest, ReadsMajorAndMinor) {
    const VersionCase& c = GetParam();
    firmware.setVersionReply(c.reply);
    // 100 is the command byte of the version request; refusing it makes the exchange fail although
    // a usable reply is set.
    firmware.refuse(100, c.refused);
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    recorder.clear();
    EXPECT_EQ(device.GetFirmwareVersion(), c.expected);
    const Reports expectedReports =
        c.expected.empty() ? Reports{{4, "can't get firmware version of the device"}} : Reports{};
    EXPECT_EQ(recorder.codesAndTexts(), expectedReports);
}

// A two-byte reply is the version itself: 0x16, 0x07 gives "22.7". In the longer ones that
// succeed, the version is the pair before the last two bytes, so the six-byte reply gives "22.7"
// and not "1.2". Three bytes leave only one in front of the last two, too few for major and minor.
const VersionCase kVersionCases[] = {
    {"TwoBytes", {0x16, 0x07}, false, "22.7"},
    {"WithStatusWord", {0x01, 0x02, 0x16, 0x07, 0x90, 0x00}, false, "22.7"},
    {"FourBytes", {0x05, 0x00, 0x90, 0x00}, false, "5.0"},
    {"ThreeBytes", {0x16, 0x07, 0x90}, false, ""},
    {"OneByte", {0x16}, false, ""},
    {"NoBytes", {}, false, ""},
    {"Refused", {0x16, 0x07}, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Replies, VersionReplyTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RfidDeviceTest, RequestsCarrySignatureCommandAndNoData) {
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    device.GetFirmwareVersion();
    device.ReadSerial();
    const auto log = service->controlLog();
    // The log still covers Connect, so two entries also show that connecting sends no control
    // request. The assertion guards the indexing below.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].controlCode, 0x003136B0u);
    EXPECT_EQ(log[0].in, (Bytes{'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 100, 0x00, 0x00, 0x00}));
    EXPECT_EQ(log[1].in, (Bytes{'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 124, 0x00, 0x00, 0x00}));
    EXPECT_EQ(firmware.rejectedRequests(), 0);
}

TEST_F(RfidDeviceTest, ReadSerialGivesTheReplyAsItCame) {
    firmware.setSerialReply({0x01, 0x02, 0x0A, 0xFF});
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    // All four bytes come back, including the last two, which the version reading leaves out of a
    // reply of this length.
    EXPECT_EQ(device.ReadSerial(), (Bytes{0x01, 0x02, 0x0A, 0xFF}));
}

TEST_F(RfidDeviceTest, ReadSerialWithoutConnectionReportsNoContext) {
    // The reader is plugged in, so the missing Connect is the only reason for the failure. The
    // text differs from the "cannot get context" that Connect reports.
    firmware.plug();
    RfidDevice device;
    EXPECT_TRUE(device.ReadSerial().empty());
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{4, "can't get context"}}));
    EXPECT_TRUE(service->controlLog().empty());
}

TEST_F(RfidDeviceTest, FailedExchangeLeavesTheReplyAsItWas) {
    firmware.refuse(124);
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    // Filled beforehand so that an untouched reply can be told from a cleared one. Callers must go
    // by the return value, since old bytes survive a failed exchange.
    Bytes reply{0xAA};
    EXPECT_FALSE(device.Transceive({'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 124, 0, 0, 0}, reply));
    EXPECT_EQ(reply, Bytes{0xAA});
}

TEST_F(RfidDeviceTest, ReaderGoneAfterBootRequestFailsLaterExchanges) {
    firmware.plug();
    RfidDevice device;
    ASSERT_EQ(device.Connect(), 0);
    Bytes reply;
    // The request with command 249 itself succeeds, and the reader then drops out of the service's
    // list. The device still holds its connection, so later exchanges fail while Disconnect still
    // has a context to release.
    EXPECT_TRUE(device.Transceive({'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 249, 0, 0, 0}, reply));
    EXPECT_TRUE(service->readerNames().empty());
    EXPECT_EQ(device.GetFirmwareVersion(), "");
    device.Disconnect();
    EXPECT_EQ(service->openContexts(), 0);
}

}  // namespace
