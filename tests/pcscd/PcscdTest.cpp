// The firmware updater in libPellaw.so and the reader driver, meeting only through the system's
// PC/SC service: a real pcscd hosts the driver through its reader-driver interface, and the
// updater reaches it through the real pcsc-lite client library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <platform/Time.h>
#include <signal.h>
#include <sim_mirbeckhost/MirbeckReaderHost.h>
#include <sim_usb/SimUsbBus.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "PcscClient.h"
#include "PcscdProcess.h"
#include "StandInControl.h"
#include "pellaw/Pellaw.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reports = std::vector<std::pair<int, std::string>>;
using pcscdtest::askStandIn;
using pcscdtest::PcscClient;
using pcscdtest::PcscdProcess;

// pcscd names a reader.conf reader after FRIENDLYNAME, then reader and slot numbers.
constexpr const char* kReaderName = "Tarvik RFID Reader 00 00";
constexpr const char* kTarvikReader = "mirbeck:VendorName=Tarvik";

// The driver's device I/O control codes (Windows numbering, which pcscd passes on unchanged).
using sim::mirbeckhost::kEnterRawModeCode;
using sim::mirbeckhost::kLeaveRawModeCode;
using sim::mirbeckhost::kReaderNameCode;
using sim::mirbeckhost::kVendorEscapeCode;

// The ATR the driver builds for the stand-in's card (ISO/IEC 14443-4, no historical bytes).
const Bytes kCardAtr = {0x3B, 0x80, 0x81, 0x11, 0xFC, 0xEC};

// A vendor escape request: signature, command, two zero bytes, the data's length and the data.
Bytes escape(std::uint8_t command, const Bytes& data = {}) {
    Bytes request = {
        'T', 'A', 'R', 'V', 'I', 'K', 0xFF, command, 0, 0, static_cast<std::uint8_t>(data.size())};
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

// Guards for the daemon's start and end, reached only by a hang: both take well under a second
// when all is well, and a few seconds under the sanitizers on a busy machine (the end includes
// the leak check of the driver the daemon hosts).
constexpr std::chrono::seconds kDaemonBound{60};
// The same for a card the service is to show or drop: every such wait ends on the service's
// report of the change. Under ThreadSanitizer on a busy machine a row takes 20 s and more, and
// the report may come well after 10 s.
constexpr std::uint32_t kCardBoundMs = 60000;

std::mutex& reportMutex() {
    static std::mutex mutex;
    return mutex;
}

Reports& reports() {
    static Reports r;  // guarded by reportMutex()
    return r;
}

void STDCALL recordStatus(const void* /*sender*/, int code, const char* text) {
    std::lock_guard lock(reportMutex());
    reports().emplace_back(code, text != nullptr ? text : "");
}

Reports takeReports() {
    std::lock_guard lock(reportMutex());
    return std::exchange(reports(), {});
}

// Once per process: pcsc-lite's client fixes its socket name at its first call, so every test
// of the process uses the same directory, and the library stays loaded throughout.
class PcscdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "pcscd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        directory_ = pattern + "/";
        std::filesystem::create_directories(directory_ + "run/pcscd");
        const std::string socket = directory_ + "run/pcscd/pcscd.comm";
        // A Unix socket path holds at most 107 characters.
        ASSERT_LT(socket.size(), sizeof(sockaddr_un::sun_path)) << socket;
        ASSERT_EQ(setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1), 0);
        // Kept mapped until the process ends: an OpenMP runtime the library pulls in allocates
        // at load and never frees, which reads as a leak once it is unmapped.
        library_ = dlopen(PELLAW_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(library_, nullptr) << dlerror();
        processgl_ = reinterpret_cast<ProcessglFunction>(dlsym(library_, "processgl"));
        const auto setStatusCallback =
            reinterpret_cast<SetStatusCallbackFunction>(dlsym(library_, "SetStatusCallback"));
        ASSERT_NE(processgl_, nullptr);
        ASSERT_NE(setStatusCallback, nullptr);
        setStatusCallback(recordStatus);
    }

    void TearDown() override {
        if (library_ != nullptr)
            dlclose(library_);
        library_ = nullptr;
        processgl_ = nullptr;
        if (!directory_.empty()) {
            std::error_code error;
            std::filesystem::remove_all(directory_, error);
            EXPECT_FALSE(std::filesystem::exists(directory_)) << directory_;
        }
    }

    static const std::string& directory() { return directory_; }
    static ProcessglFunction processgl() { return processgl_; }

private:
    static std::string directory_;
    static void* library_;
    static ProcessglFunction processgl_;
};

std::string PcscdEnvironment::directory_;
void* PcscdEnvironment::library_ = nullptr;
ProcessglFunction PcscdEnvironment::processgl_ = nullptr;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PcscdEnvironment);

class PcscdTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The updater lets the reader go while the service still runs.
        if (PcscdEnvironment::processgl() != nullptr)
            run(2103);
        stopService();
        takeReports();
        platform::clock::useReal();
    }

    void startService(const std::string& deviceName) {
        const std::string config = PcscdEnvironment::directory() + "reader.conf";
        std::ofstream(config) << "FRIENDLYNAME \"Tarvik RFID Reader\"\n"
                              << "DEVICENAME \"" << deviceName << "\"\n"
                              << "LIBPATH " << IFD_MIRBECK_LIBRARY << "\n"
                              << "CHANNELID 0\n";
        daemon_ = std::make_unique<PcscdProcess>(
            PcscdProcess::Options{PCSCD_PROGRAM, config, PcscdEnvironment::directory() + "run",
                                  PCSCD_PRELOAD, PCSCD_TSAN_SUPPRESSIONS});
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        ASSERT_TRUE(daemon_->waitUntilReady(kDaemonBound)) << daemon_->log();
        const std::string key = ";Control=";
        const std::size_t at = deviceName.find(key);
        control_ = at == std::string::npos
                       ? std::string()
                       : deviceName.substr(at + key.size(),
                                           deviceName.find(';', at + 1) - (at + key.size()));
    }

    void stopService() {
        if (!daemon_)
            return;
        const pid_t pid = daemon_->pid();
        const PcscdProcess::Exit exit = daemon_->stop(kDaemonBound);
        const std::string log = daemon_->log();
        daemon_.reset();
        EXPECT_TRUE(exit.stoppedByItself) << log;
        EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) << log;
        // The driver ran inside the daemon: its sanitizer reports land in the daemon's output.
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        errno = 0;
        EXPECT_EQ(kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH) << "pcscd " << pid << " is still there";
    }

    static int run(unsigned command, void* p1 = nullptr, const char* p2 = nullptr,
                   const char** text = nullptr) {
        return PcscdEnvironment::processgl()(command, p1, p2, 0, text);
    }

    // A firmware file with its version marker "FWRFID" major minor inside.
    static std::string writeFirmware(std::uint8_t major, std::uint8_t minor) {
        const std::string path = PcscdEnvironment::directory() + "rf_firmware.bin";
        const Bytes image = {0x10, 0x20, 'F', 'W', 'R', 'F', 'I', 'D', major, minor, 0x30, 0x40};
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        return path;
    }

    // 2101 on a reader that answers, as a host sends it before an update.
    void connectToReader() {
        const char* text = nullptr;
        ASSERT_EQ(run(2101, nullptr, nullptr, &text), 0);
        ASSERT_NE(text, nullptr);
        ASSERT_STREQ(text, "22.7");
        takeReports();
    }

    // The host's search through a direct connection (mode 0: a card no earlier search found;
    // 1: from the start). The driver serves a search only while a tracking request waits (it
    // reports what it finds to it), so the host searches once the service has one parked, as
    // the smart-card service always has but for a moment after each change.
    std::uint32_t search(PcscClient& client, std::uint8_t mode = 0) {
        if (!control_.empty() && askStandIn(control_, "await tracking\n") != "ok\n")
            return ~0u;
        const std::uint32_t connected = client.connect(kReaderName, /*direct=*/true);
        if (connected != pcscdtest::kScardSuccess)
            return connected;
        const std::uint32_t result =
            client.control(kVendorEscapeCode, escape(103, {mode, 0, 0, 0}), 0).result;
        client.disconnect();
        return result;
    }

    // The host's search, then the service's look at the card.
    pcscdtest::ReaderStatus searchForCard(PcscClient& client) {
        pcscdtest::ReaderStatus failed;
        failed.result = search(client);
        if (failed.result != pcscdtest::kScardSuccess)
            return failed;
        return client.awaitCard(kReaderName, true, kCardBoundMs);
    }

    std::unique_ptr<PcscdProcess> daemon_;
    std::string control_;  // the stand-in's control socket, when the device name gives one
};

void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

struct ConnectCase {
    const char* name;
    const char* deviceName;
    int result;
    const char* version;  // null: p4 untouched
    const char* serial;   // null: p4 untouched
    Reports reports;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class PcscdConnectTest : public PcscdTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(PcscdConnectTest, ReadsVersionAndSerialThroughTheService) {
    const ConnectCase& c = GetParam();
    startService(c.deviceName);

    // A text handed out stays valid only until the thread's next call: checked before it.
    const char* version = nullptr;
    EXPECT_EQ(run(2101, nullptr, nullptr, &version), c.result);
    if (c.version == nullptr)
        EXPECT_EQ(version, nullptr);
    else
        EXPECT_STREQ(version, c.version);
    const char* serial = nullptr;
    EXPECT_EQ(run(2106, nullptr, nullptr, &serial), 0);
    if (c.serial == nullptr)
        EXPECT_EQ(serial, nullptr);
    else
        EXPECT_STREQ(serial, c.serial);
    EXPECT_EQ(takeReports(), c.reports);
}

const Reports kConnected = {{3, ""}, {1, ""}};
const Reports kNoReader = {{3, ""}, {4, "can't find a rfid reader"}};

const ConnectCase kConnectCases[] = {
    {"DefaultReader", kTarvikReader, 0, "22.7", "04030201", kConnected},
    {"ReaderWithItsOwnIdentity", "mirbeck:VendorName=Tarvik;Firmware=23.1;Serial=0A0B0CFF", 0,
     "23.1", "FF0C0B0A", kConnected},
    // Without the smart-card reader interface the service has no reader to list.
    {"RawDeviceIsNoReader", "mirbeck:VendorName=Tarvik;DeviceMode=1", -10611, nullptr, nullptr,
     kNoReader},
    {"UnknownOptionGivesNoReader", "mirbeck:VendorName=Tarvik;Colour=red", -10611, nullptr, nullptr,
     kNoReader},
};

INSTANTIATE_TEST_SUITE_P(Readers, PcscdConnectTest, ::testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcscdTest, MassStorageUpdateFailsWhenTheDriverRefusesTheBootMode) {
    startService(kTarvikReader);
    connectToReader();

    EXPECT_EQ(run(2102, modeArgument(1), writeFirmware(22, 9).c_str()), -10608);

    EXPECT_EQ(takeReports(), (Reports{{4, "failed to enable mass storage"}, {3, ""}}));
}

TEST_F(PcscdTest, DfuUpdateWaitsTenSecondsForADeviceThatNeverComes) {
    startService(kTarvikReader);
    connectToReader();
    sim::usb::SimUsbBus emptyBus;  // no DFU device appears, whatever is plugged into this machine
    platform::clock::useVirtual();

    EXPECT_EQ(run(2102, modeArgument(2), writeFirmware(22, 9).c_str()), -10611);

    EXPECT_EQ(platform::clock::nowMs(), 10000u);
    platform::clock::useReal();
    EXPECT_EQ(takeReports(),
              (Reports{{2, "waiting for a DFU device"}, {4, "can't detect DFU device"}, {3, ""}}));
}

TEST_F(PcscdTest, DirectControlsReachTheDriverUnchanged) {
    startService(kTarvikReader);
    PcscClient client;
    ASSERT_EQ(client.contextResult(), pcscdtest::kScardSuccess);
    ASSERT_EQ(client.readers(), std::vector<std::string>{kReaderName});
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/true), pcscdtest::kScardSuccess);

    const pcscdtest::ClientReply name = client.control(kReaderNameCode, {}, 64);
    EXPECT_EQ(name.result, pcscdtest::kScardSuccess);
    EXPECT_EQ(std::string(name.data.begin(), name.data.end()), "Tarvik RFID Reader 0");
    const pcscdtest::ClientReply version = client.control(kVendorEscapeCode, escape(100), 64);
    EXPECT_EQ(version.result, pcscdtest::kScardSuccess);
    EXPECT_EQ(version.data, (Bytes{22, 7}));
    const pcscdtest::ClientReply boot = client.control(kVendorEscapeCode, escape(247), 64);
    EXPECT_EQ(boot.result, pcscdtest::kScardUnsupportedFeature);
    EXPECT_TRUE(boot.data.empty());
}

TEST_F(PcscdTest, RawDeviceModeRefusesTheUpdaterUntilItIsLeft) {
    startService(kTarvikReader);
    PcscClient client;
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/true), pcscdtest::kScardSuccess);
    ASSERT_EQ(client.control(kEnterRawModeCode, {}, 0).result, pcscdtest::kScardSuccess);

    const char* text = nullptr;
    EXPECT_EQ(run(2101, nullptr, nullptr, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(takeReports(),
              (Reports{{3, ""}, {1, ""}, {4, "can't get firmware version of the device"}}));

    ASSERT_EQ(client.control(kLeaveRawModeCode, {}, 0).result, pcscdtest::kScardSuccess);
    EXPECT_EQ(run(2101, nullptr, nullptr, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "22.7");
}

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The card changes inside the service's process while the channel stays open; the service's
// reader state follows. The time each change takes to show is recorded, not asserted.
TEST_F(PcscdTest, CardThatLeavesAndComesBackReachesTheReaderState) {
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus first = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(first.result, pcscdtest::kScardSuccess);
    EXPECT_EQ(first.atr, kCardAtr);

    ASSERT_EQ(askStandIn(control, "card none\n"), "ok\n");
    auto start = std::chrono::steady_clock::now();
    const pcscdtest::ReaderStatus removed = client.awaitCard(kReaderName, false, kCardBoundMs);
    RecordProperty("removal_ms", static_cast<int>(msSince(start)));
    ASSERT_EQ(removed.result, pcscdtest::kScardSuccess);
    EXPECT_TRUE(removed.empty);
    EXPECT_FALSE(removed.present);

    ASSERT_EQ(askStandIn(control, "card iso\n"), "ok\n");
    start = std::chrono::steady_clock::now();
    const pcscdtest::ReaderStatus placed = client.awaitCard(kReaderName, true, kCardBoundMs);
    RecordProperty("arrival_ms", static_cast<int>(msSince(start)));
    ASSERT_EQ(placed.result, pcscdtest::kScardSuccess);
    EXPECT_TRUE(placed.present);
    EXPECT_EQ(placed.atr, kCardAtr);

    // The card that came back is one the service can talk to.
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    EXPECT_EQ(client.transmit({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}).data,
              (Bytes{0x90, 0x00}));
}

// Another card takes the place of the first between two of the driver's scans, while a client
// holds a handle to the first: the service sees the reader empty, then holding a card, and the
// old handle reaches no card any more.
TEST_F(PcscdTest, CardSwappedUnderAnOpenHandleEndsTheHandle) {
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    // The stand-in's card has a 4-byte UID; this one has 7. The service shows the reader empty
    // for one of its polls only: on a busy machine that may be over before the client looks,
    // so the wait is from the state before the swap and counts the service's card events.
    ASSERT_EQ(askStandIn(control, "card iso 04112233445566\n"), "ok\n");
    const pcscdtest::ReaderStatus gone = client.awaitRemoval(kReaderName, before, kCardBoundMs);
    ASSERT_EQ(gone.result, pcscdtest::kScardSuccess) << "the old card was never reported gone";
    const pcscdtest::ReaderStatus back = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(back.result, pcscdtest::kScardSuccess);
    EXPECT_TRUE(back.present);

    const pcscdtest::ClientReply stale = client.transmit(select);
    EXPECT_NE(stale.result, pcscdtest::kScardSuccess);
    EXPECT_TRUE(stale.data.empty());
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    EXPECT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));
}

// A card there from the start has the service's event counter at 0, and the service's library
// does not compare a counter of 0: a removal and the next card that both came before the client
// looked must still be seen as the first card gone.
TEST_F(PcscdTest, RemovalAndNextCardSeenWholeBeforeTheWaitStillCount) {
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(before.events, 0u) << "the first card counted an event";
    // A handle keeps the card in use: the service powers down no idle card meanwhile.
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);

    ASSERT_EQ(askStandIn(control, "card none\n"), "ok\n");
    ASSERT_EQ(askStandIn(control, "await removals 1\n"), "ok\n");
    ASSERT_EQ(askStandIn(control, "card iso\n"), "ok\n");
    // The service's own count of both events, read without a wait, bounded.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCardBoundMs);
    pcscdtest::ReaderStatus now = client.status(kReaderName);
    while (now.result == pcscdtest::kScardSuccess && !(now.present && now.events >= 2) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = client.status(kReaderName);
    }
    ASSERT_TRUE(now.present && now.events >= 2) << "the service never saw the card go and come";

    // Both events are over: the wait has nothing left to wake it, and ends at its bound if it
    // misses them.
    constexpr std::uint32_t kShortBoundMs = 3000;
    EXPECT_EQ(client.awaitRemoval(kReaderName, before, kShortBoundMs).result,
              pcscdtest::kScardSuccess)
        << "the removal the service saw before the wait was missed";
}

// A card changes while the stand-in has no tracking request parked, as between two of the
// service's requests: swapped for another, or taken out and put back (and so reset). The old
// handle's next APDU reaches no card, and the service sees the reader empty, then holding the
// card, once tracking goes on.
struct ChangeCase {
    const char* name;
    std::vector<std::string> change;  // stand-in requests before the service's look
    std::vector<std::string> after;   // and after it
    // The APDUs each card has had once the old handle tried again: none reached a card.
    std::vector<std::string> apdusAfterStale;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class PcscdChangeTest : public PcscdTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PcscdChangeTest, CardChangedBetweenTrackingRequestsEndsTheHandle) {
    const ChangeCase& c = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    ASSERT_EQ(askStandIn(control, "tracking hold\n"), "ok\n");
    for (const std::string& request : c.change)
        ASSERT_EQ(askStandIn(control, request + "\n"), "ok\n") << request;

    // The service's own reader thread sees the card gone (an APDU failing first would leave
    // the service's state behind its reader thread's, which then never sees the card again).
    const pcscdtest::ReaderStatus gone = client.awaitRemoval(kReaderName, before, kCardBoundMs);
    ASSERT_EQ(gone.result, pcscdtest::kScardSuccess) << "the old card was never reported gone";
    for (const std::string& request : c.after)
        ASSERT_EQ(askStandIn(control, request + "\n"), "ok\n") << request;
    const pcscdtest::ClientReply stale = client.transmit(select);
    EXPECT_NE(stale.result, pcscdtest::kScardSuccess) << "the old handle reached a card";
    EXPECT_TRUE(stale.data.empty());
    for (const std::string& count : c.apdusAfterStale)
        EXPECT_EQ(askStandIn(control, count + "\n"), "ok\n") << count;
    ASSERT_EQ(askStandIn(control, "tracking resume\n"), "ok\n");
    const pcscdtest::ReaderStatus back = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(back.result, pcscdtest::kScardSuccess);
    EXPECT_TRUE(back.present);

    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    EXPECT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));
}

const ChangeCase kChangeCases[] = {
    // The stand-in's card has a 4-byte UID; this one has 7.
    {"SwappedForAnotherCard",
     {"card iso 04112233445566", "await card 04112233445566"},
     {},
     {"apdus 01020304 1", "apdus 04112233445566 0"}},
    // Back with its own UID (and so reset), after a scan found the field empty.
    {"TakenOutAndPutBack",
     {"card none"},
     {"card iso", "await card 01020304"},
     {"apdus 01020304 1"}},
};

INSTANTIATE_TEST_SUITE_P(Changes, PcscdChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A document's chip draws a new UID each time it is powered. The service powers it down and up
// again under an open handle: the handle keeps working, and the card is never reported gone.
TEST_F(PcscdTest, RandomUidCardKeepsItsHandleAcrossAPowerCycle) {
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Control=" + control);
    ASSERT_EQ(askStandIn(control, "card random\n"), "ok\n");
    PcscClient client;
    ASSERT_EQ(client.awaitCard(kReaderName, true, kCardBoundMs).result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(client.reconnectUnpowered(), pcscdtest::kScardSuccess) << "cycle " << cycle;
        const pcscdtest::ClientReply answer = client.transmit(select);
        EXPECT_EQ(answer.result, pcscdtest::kScardSuccess) << "cycle " << cycle;
        EXPECT_EQ(answer.data, (Bytes{0x90, 0x00})) << "cycle " << cycle;
    }
    // Asked once the power-ups are over: their scans have reported what they found.
    EXPECT_EQ(askStandIn(control, "removals 0\n"), "ok\n") << "the card was reported gone";
}

// Two documents of one issuer (random UIDs, the same kind): one is swapped for the other under
// an open handle, between two looks of the driver (its own scan; on demand the host's search).
// The service sees the first document go, and the old handle reaches neither.
class PcscdDocumentSwapTest : public PcscdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PcscdDocumentSwapTest, DocumentSwappedForAnotherOfItsIssuerEndsTheHandle) {
    const bool onDemand = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + (onDemand ? ";PCSCMode=1" : "") +
                 ";Control=" + control);
    ASSERT_EQ(askStandIn(control, "card random\n"), "ok\n");
    PcscClient client;
    const pcscdtest::ReaderStatus before =
        onDemand ? searchForCard(client) : client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    ASSERT_EQ(askStandIn(control, "card random\n"), "ok\n");
    if (onDemand) {
        PcscClient host;
        ASSERT_EQ(search(host), pcscdtest::kScardSuccess);
    }
    ASSERT_EQ(askStandIn(control, "await removals 1\n"), "ok\n")
        << "the first document was never reported gone";
    const pcscdtest::ClientReply stale = client.transmit(select);
    EXPECT_NE(stale.result, pcscdtest::kScardSuccess) << "the old handle went on";
    EXPECT_TRUE(stale.data.empty());
    EXPECT_EQ(askStandIn(control, "apdus random2 0\n"), "ok\n")
        << "the old handle reached the other document";
    EXPECT_EQ(askStandIn(control, "apdus random1 1\n"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, PcscdDocumentSwapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDemand" : "Background"; });

// Two documents of one issuer on the reader at once: a second is laid beside the one an open
// handle is on. The driver sees it (its own scan; on demand the host's search for further
// cards, before each of the handle's APDUs) and can no longer tell the two apart after its
// field-off: the service is told the first document went, and no APDU of the old handle
// reaches the second.
class PcscdDocumentBesideTest : public PcscdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PcscdDocumentBesideTest, SecondDocumentBesideEndsTheHandle) {
    const bool onDemand = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + (onDemand ? ";PCSCMode=1" : "") +
                 ";Control=" + control);
    ASSERT_EQ(askStandIn(control, "card random\n"), "ok\n");
    PcscClient client;
    const pcscdtest::ReaderStatus before =
        onDemand ? searchForCard(client) : client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    ASSERT_EQ(askStandIn(control, "card add random\n"), "ok\n");
    // Until the handle's first failure: each later look ends the session of whichever
    // document is reported then. So the removals are counted from one up, not exactly: after
    // a field-off of its own (on demand each search begins with one) the driver cannot tell
    // the two documents apart and reports the second gone too. The first removal is the first
    // document's, the one reported present before it. On demand the search runs in the driver's
    // notification thread after the request has returned, so the handle's APDU may come before or
    // after it; the APDU reaches the first document either way, or fails.
    constexpr int kRounds = 4;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (onDemand) {
            PcscClient host;
            ASSERT_EQ(search(host), pcscdtest::kScardSuccess) << "round " << round;
        } else {
            ASSERT_EQ(askStandIn(control, "await removals at least 1\n"), "ok\n")
                << "the first document was never reported gone";
        }
        const pcscdtest::ClientReply answer = client.transmit(select);
        EXPECT_EQ(askStandIn(control, "apdus random2 0\n"), "ok\n")
            << "round " << round << ": the old handle reached the other document";
        if (answer.result != pcscdtest::kScardSuccess)
            break;
        EXPECT_EQ(answer.data, (Bytes{0x90, 0x00})) << "round " << round;
        ++answered;
        // The next round begins once the search has looked: an APDU that came before the look
        // is answered, one that comes after it is not (and a busy machine may hold the
        // notification thread back past every round).
        if (onDemand) {
            ASSERT_EQ(askStandIn(control, "await removals at least 1\n"), "ok\n")
                << "round " << round << ": the search never ended the handle's session";
        }
    }
    EXPECT_LT(answered, kRounds) << "the handle went on beside the other document";
    EXPECT_EQ(askStandIn(control, "await removals at least 1\n"), "ok\n")
        << "the first document was never reported gone";
    EXPECT_EQ(askStandIn(control, "apdus random1 " + std::to_string(answered + 1) + "\n"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, PcscdDocumentBesideTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDemand" : "Background"; });

// A document lies still on the reader, shown by the service, and a card of its make lies down
// beside it: a phone (a random UID, the document's ATQA and SAK, another ATS), a second document
// of its issuer, or a tag that answers every request. The driver's scans look on: with no host
// session the service never shows the document gone, and a host connects to it. Beside a card
// the driver tells apart, the host's session goes on through the driver's looks and its APDU
// reaches the document; beside the second document its APDU reaches one of the two, or fails.
struct StillBesideCase {
    const char* name;
    const char* beside;         // the stand-in's request
    const char* besideCounted;  // the name its APDUs are counted under
    bool toldApart;
};

void PrintTo(const StillBesideCase& c, std::ostream* os) {
    *os << c.name;
}

class PcscdStillBesideTest : public PcscdTest,
                             public ::testing::WithParamInterface<StillBesideCase> {};

TEST_P(PcscdStillBesideTest, DocumentLyingStillStaysShownAndAHostConnects) {
    const StillBesideCase& c = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Control=" + control);
    ASSERT_EQ(askStandIn(control, "card random\n"), "ok\n");
    PcscClient client;
    ASSERT_EQ(client.awaitCard(kReaderName, true, kCardBoundMs).result, pcscdtest::kScardSuccess);
    ASSERT_EQ(askStandIn(control, std::string(c.beside) + "\n"), "ok\n");

    ASSERT_EQ(askStandIn(control, "await scans 6\n"), "ok\n") << "the driver stopped looking";
    EXPECT_EQ(askStandIn(control, "removals 0\n"), "ok\n")
        << "the document lying still was reported gone";
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess)
        << "the service showed no card to connect to";
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const std::string besideNone = std::string("apdus ") + c.besideCounted + " 0\n";
    if (!c.toldApart) {
        const pcscdtest::ClientReply answer = client.transmit(select);
        const bool first = askStandIn(control, "apdus random1 1\n") == "ok\n";
        const bool second = askStandIn(control, "apdus random2 1\n") == "ok\n";
        if (answer.result == pcscdtest::kScardSuccess) {
            EXPECT_EQ(answer.data, (Bytes{0x90, 0x00}));
            EXPECT_NE(first, second) << "the APDU reached no document, or both";
        } else {
            EXPECT_FALSE(first || second) << "a failed APDU reached a document";
        }
        return;
    }
    ASSERT_EQ(askStandIn(control, "await scans 6\n"), "ok\n") << "the driver stopped looking";
    const pcscdtest::ClientReply answer = client.transmit(select);
    EXPECT_EQ(answer.result, pcscdtest::kScardSuccess) << "the session ended beside the card";
    EXPECT_EQ(answer.data, (Bytes{0x90, 0x00}));
    EXPECT_EQ(askStandIn(control, "apdus random1 1\n"), "ok\n") << "the document got no APDU";
    EXPECT_EQ(askStandIn(control, besideNone), "ok\n") << "the session reached the card beside";
    EXPECT_EQ(askStandIn(control, "removals 0\n"), "ok\n")
        << "the document lying still was reported gone";
}

const StillBesideCase kStillBesideCases[] = {
    {"Phone", "card add phone", "random2", true},
    {"SecondDocument", "card add random", "random2", false},
    {"TagNeverHalts", "card add tag 5F102030", "5F102030", true},
};

INSTANTIATE_TEST_SUITE_P(Cards, PcscdStillBesideTest, ::testing::ValuesIn(kStillBesideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The service powers the card down under an open handle; another card takes its place, and the
// driver's scan reports the old one gone before the service, held up, comes back to power the
// card up for the old handle and has not yet polled. The driver hands a power-up after a
// reported removal to whatever card is there (the service has been told); it is the service's
// part not to give that card to the old handle.
TEST_F(PcscdTest, PowerUpAfterAReportedRemovalIsNotTheOldHandles) {
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    ASSERT_EQ(askStandIn(control, "after power-down reported card iso 05060708\n"), "ok\n");
    client.reconnectUnpowered();
    const pcscdtest::ClientReply stale = client.transmit(select);
    EXPECT_NE(stale.result, pcscdtest::kScardSuccess) << "the old handle went on";
    EXPECT_EQ(askStandIn(control, "apdus 05060708 0\n"), "ok\n")
        << "the old handle reached the new card";
    // Reported by then, or by the power-up's own look at the field (a loaded machine may
    // bring the driver's scan after the stand-in's bound).
    EXPECT_EQ(askStandIn(control, "await removals 1\n"), "ok\n");
    // Whichever of the service's threads heard of it first, the service sees the first card go
    // and the new one come, and a new handle talks to that.
    ASSERT_EQ(client.awaitRemoval(kReaderName, before, kCardBoundMs).result,
              pcscdtest::kScardSuccess)
        << "the service never saw the first card go";
    const pcscdtest::ReaderStatus back = client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(back.result, pcscdtest::kScardSuccess) << "the service never saw the new card";
    EXPECT_EQ(back.atr, kCardAtr);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    EXPECT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));
    EXPECT_EQ(askStandIn(control, "apdus 05060708 1\n"), "ok\n");
}

// The host ends its session leaving the card unpowered; the card goes, and it or another comes
// back. The service hears of both, and its power-up of the card now there succeeds: a new
// handle talks to it.
struct UnpoweredCase {
    const char* name;
    bool onDemand;
    const char* cardBack;  // stand-in request
    const char* apdusAfter;
};

void PrintTo(const UnpoweredCase& c, std::ostream* os) {
    *os << c.name;
}

class PcscdUnpoweredTest : public PcscdTest, public ::testing::WithParamInterface<UnpoweredCase> {};

TEST_P(PcscdUnpoweredTest, NextHandleTalksToTheCardThatCameAfterTheRemoval) {
    const UnpoweredCase& c = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + (c.onDemand ? ";PCSCMode=1" : "") +
                 ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before =
        c.onDemand ? searchForCard(client) : client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));
    client.disconnectUnpowered();

    ASSERT_EQ(askStandIn(control, "card none\n"), "ok\n");
    PcscClient host;
    if (c.onDemand) {
        ASSERT_EQ(search(host), pcscdtest::kScardSuccess);
    }
    ASSERT_EQ(client.awaitRemoval(kReaderName, before, kCardBoundMs).result,
              pcscdtest::kScardSuccess)
        << "the card was never reported gone";
    ASSERT_EQ(askStandIn(control, std::string(c.cardBack) + "\n"), "ok\n");
    const pcscdtest::ReaderStatus back =
        c.onDemand ? [&] {
            // From the start: the search for further cards passes over a card it listed.
            pcscdtest::ReaderStatus failed;
            failed.result = search(host, 1);
            return failed.result != pcscdtest::kScardSuccess
                       ? failed
                       : client.awaitCard(kReaderName, true, kCardBoundMs);
        }()
                   : client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(back.result, pcscdtest::kScardSuccess);
    ASSERT_TRUE(back.present);
    // The service powered the card up as it came: an ATR, not a mute card.
    EXPECT_EQ(back.atr, kCardAtr) << "the service's power-up of the new card failed";
    EXPECT_EQ(back.eventState & 0x200u, 0u) << "the service took the card for mute";

    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess)
        << "the new session's power-up failed";
    EXPECT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));
    EXPECT_EQ(askStandIn(control, std::string(c.apdusAfter) + "\n"), "ok\n");
}

const UnpoweredCase kUnpoweredCases[] = {
    {"BackgroundSwap", false, "card iso 05060708", "apdus 05060708 1"},
    {"BackgroundSameCardBack", false, "card iso", "apdus 01020304 2"},
    {"OnDemandSameCardBack", true, "card iso", "apdus 01020304 2"},
};

INSTANTIATE_TEST_SUITE_P(Ways, PcscdUnpoweredTest, ::testing::ValuesIn(kUnpoweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On demand the driver looks for a card only when the host searches or an APDU needs one. The
// service powers the card down and up again under an open handle, and another card is in the
// field when the power comes back: the power-up still hands out the ATR of the card the last
// search saw, but the old session's next APDU finds the other card, fails, and reaches neither
// card. The service is told the card went, whether or not a tracking request waited, and the
// host's next search shows the new card.
struct OnDemandCase {
    const char* name;
    bool requestParked;
};

void PrintTo(const OnDemandCase& c, std::ostream* os) {
    *os << c.name;
}

class PcscdOnDemandTest : public PcscdTest, public ::testing::WithParamInterface<OnDemandCase> {};

TEST_P(PcscdOnDemandTest, CardSwappedAcrossAPowerCycleEndsTheHandle) {
    const OnDemandCase& c = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";PCSCMode=1;Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before = searchForCard(client);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    EXPECT_EQ(before.atr, kCardAtr);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    if (!c.requestParked) {
        ASSERT_EQ(askStandIn(control, "tracking hold\n"), "ok\n");
    }
    ASSERT_EQ(askStandIn(control, "after power-down card iso 05060708\n"), "ok\n");
    ASSERT_EQ(client.reconnectUnpowered(), pcscdtest::kScardSuccess);
    const pcscdtest::ClientReply stale = client.transmit(select);
    EXPECT_NE(stale.result, pcscdtest::kScardSuccess) << "the old session reached a card";
    EXPECT_TRUE(stale.data.empty());
    EXPECT_EQ(askStandIn(control, "apdus 05060708 0\n"), "ok\n") << "the new card had an APDU";
    EXPECT_EQ(askStandIn(control, "apdus 01020304 1\n"), "ok\n");
    if (!c.requestParked) {
        ASSERT_EQ(askStandIn(control, "tracking resume\n"), "ok\n");
    }

    const pcscdtest::ReaderStatus gone = client.awaitRemoval(kReaderName, before, kCardBoundMs);
    ASSERT_EQ(gone.result, pcscdtest::kScardSuccess) << "the old card was never reported gone";
    client.disconnect();
    const pcscdtest::ReaderStatus back = searchForCard(client);
    ASSERT_EQ(back.result, pcscdtest::kScardSuccess);
    EXPECT_TRUE(back.present);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    EXPECT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00})) << "the new card was lost";
    EXPECT_EQ(askStandIn(control, "apdus 05060708 1\n"), "ok\n");
}

const OnDemandCase kOnDemandCases[] = {
    {"RequestParked", true},
    {"NoRequest", false},
};

INSTANTIATE_TEST_SUITE_P(OnDemand, PcscdOnDemandTest, ::testing::ValuesIn(kOnDemandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver's card-event table, for the rows the service reaches (fixed UIDs): a card event
// between two exchanges of one open handle, with the request made in between, in both working
// modes. The old handle's next APDU reaches no other card; where the old card went, the service
// sees it go; a card laid beside keeps the handle's session unless the host searched.
enum class StandInEvent { Removed, SwappedOtherKind, SecondBeside, SwapAcrossPowerCycle };
enum class StandInRequest { None, Parked, Search0, PowerCycle };

using StandInRow = std::tuple<StandInEvent, StandInRequest, bool /*on demand*/>;

std::string standInRowName(const ::testing::TestParamInfo<StandInRow>& info) {
    const auto [event, request, onDemand] = info.param;
    const char* events[] = {"Removed", "SwappedOtherKind", "SecondBeside", "SwapAcrossPowerCycle"};
    const char* requests[] = {"None", "Parked", "Search0", "PowerCycle"};
    return std::string(events[static_cast<int>(event)]) + "_" +
           requests[static_cast<int>(request)] + (onDemand ? "_OnDemand" : "_Background");
}

class PcscdSessionEventTest : public PcscdTest, public ::testing::WithParamInterface<StandInRow> {};

TEST_P(PcscdSessionEventTest, NoByteOfTheOldHandleReachesAnotherCard) {
    const auto [event, request, onDemand] = GetParam();
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + (onDemand ? ";PCSCMode=1" : "") +
                 ";Card=iso;Control=" + control);
    PcscClient client;
    const pcscdtest::ReaderStatus before =
        onDemand ? searchForCard(client) : client.awaitCard(kReaderName, true, kCardBoundMs);
    ASSERT_EQ(before.result, pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(client.transmit(select).data, (Bytes{0x90, 0x00}));

    // The other card: 7-byte UID; beside, one the reader talks to first.
    const std::string other = event == StandInEvent::SecondBeside           ? "01020300"
                              : event == StandInEvent::SwapAcrossPowerCycle ? "05060708"
                                                                            : "04112233445566";
    if (request == StandInRequest::None) {
        ASSERT_EQ(askStandIn(control, "tracking hold\n"), "ok\n");
    }
    bool sessionOver = false;
    switch (event) {
        case StandInEvent::Removed:
            ASSERT_EQ(askStandIn(control, "card none\n"), "ok\n");
            break;
        case StandInEvent::SwappedOtherKind:
            ASSERT_EQ(askStandIn(control, "card iso " + other + "\n"), "ok\n");
            break;
        case StandInEvent::SecondBeside:
            ASSERT_EQ(askStandIn(control, "card add iso " + other + "\n"), "ok\n");
            break;
        case StandInEvent::SwapAcrossPowerCycle:
            ASSERT_EQ(askStandIn(control, "after power-down card iso " + other + "\n"), "ok\n");
            sessionOver = client.reconnectUnpowered() != pcscdtest::kScardSuccess;
            break;
    }
    if (!onDemand && event != StandInEvent::Removed &&
        event != StandInEvent::SwapAcrossPowerCycle) {
        ASSERT_EQ(askStandIn(control, "await card " + other + "\n"), "ok\n");
    }
    if (request == StandInRequest::Search0) {
        // The search runs on the driver's own thread; the host hears of its end from the card
        // it reports. In every row here it reports the old card gone.
        PcscClient host;
        ASSERT_EQ(search(host), pcscdtest::kScardSuccess);
        ASSERT_EQ(askStandIn(control, "await removals 1\n"), "ok\n")
            << "the search never reported the old card gone";
    } else if (request == StandInRequest::PowerCycle && !onDemand &&
               (event == StandInEvent::Removed || event == StandInEvent::SwappedOtherKind)) {
        // The driver's scan has reported the change; once the service shows it, the host knows
        // its session is over and does not power it up again. (A reconnect after that attaches
        // the handle to the card now there, as the service lets it; before the service has
        // polled, the stand-in refuses the power-up.)
        ASSERT_EQ(client.awaitRemoval(kReaderName, before, kCardBoundMs).result,
                  pcscdtest::kScardSuccess);
    } else if (request == StandInRequest::PowerCycle && !sessionOver) {
        // A host told that its card went does not power that session's card up again.
        client.reconnectUnpowered();
    }

    const pcscdtest::ClientReply stale = client.transmit(select);
    EXPECT_EQ(askStandIn(control, "apdus " + other + " 0\n"), "ok\n")
        << "the old handle reached another card";
    const bool goesOn = event == StandInEvent::SecondBeside && request != StandInRequest::Search0;
    if (goesOn) {
        EXPECT_EQ(stale.result, pcscdtest::kScardSuccess) << "the session was lost";
        EXPECT_EQ(askStandIn(control, "apdus 01020304 2\n"), "ok\n");
        return;
    }
    EXPECT_NE(stale.result, pcscdtest::kScardSuccess) << "the old handle went on";
    EXPECT_TRUE(stale.data.empty());
    EXPECT_EQ(askStandIn(control, "apdus 01020304 1\n"), "ok\n");
    if (request == StandInRequest::None) {
        ASSERT_EQ(askStandIn(control, "tracking resume\n"), "ok\n");
    }
    const pcscdtest::ReaderStatus gone = client.awaitRemoval(kReaderName, before, kCardBoundMs);
    EXPECT_EQ(gone.result, pcscdtest::kScardSuccess) << "the old card was never reported gone";
}

// One suite per mode, so that the two run side by side: the rows spend their time waiting for
// the service's polls.
auto standInRows(bool onDemand) {
    return ::testing::Combine(
        ::testing::Values(StandInEvent::Removed, StandInEvent::SwappedOtherKind,
                          StandInEvent::SecondBeside, StandInEvent::SwapAcrossPowerCycle),
        ::testing::Values(StandInRequest::None, StandInRequest::Parked, StandInRequest::Search0,
                          StandInRequest::PowerCycle),
        ::testing::Values(onDemand));
}

INSTANTIATE_TEST_SUITE_P(Background, PcscdSessionEventTest, standInRows(false), standInRowName);
INSTANTIATE_TEST_SUITE_P(OnDemand, PcscdSessionEventTest, standInRows(true), standInRowName);

// The driver's seeded card sequences through the service: cards of the stand-in (two fixed UIDs
// of different kinds, documents and phones with random UIDs) come, go, are swapped and laid
// beside, while a client connects, sends APDUs, has the card powered down and up, ends its
// session unpowered, and the host searches, switches the working mode and holds the tracking
// request. After every step: only the card the handle's session was for counts an APDU of it, and
// the debug log read back holds the entry made right after the read before (the answer of a version
// command). MIRBECK_SEQUENCES=N runs seeds 1..N, MIRBECK_SEQUENCE_SEED=S seed S alone,
// MIRBECK_SEQUENCE_STEPS the steps of each.
unsigned long sequenceSetting(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text == nullptr || *text == '\0' ? fallback : std::strtoul(text, nullptr, 10);
}

std::vector<unsigned long> sequenceSeeds() {
    if (const unsigned long seed = sequenceSetting("MIRBECK_SEQUENCE_SEED", 0); seed != 0)
        return {seed};
    std::vector<unsigned long> seeds;
    for (unsigned long seed = 1; seed <= sequenceSetting("MIRBECK_SEQUENCES", 2); ++seed)
        seeds.push_back(seed);
    return seeds;
}

class PcscdCardSequenceTest : public PcscdTest,
                              public ::testing::WithParamInterface<unsigned long> {
protected:
    // A card: its stand-in request and the name its APDUs are counted under.
    struct Card {
        std::string request;
        std::string counted;
    };

    Card newCard() {
        switch (random_() % 3) {
            case 0:
                return {"iso 01020304", "01020304"};
            case 1:
                return {"iso 04112233445566", "04112233445566"};
            default:
                return {"random", "random" + std::to_string(++randomCards_)};
        }
    }

    bool inField(const std::string& counted) const {
        return std::find(field_.begin(), field_.end(), counted) != field_.end();
    }

    void change(const std::string& request) {
        ASSERT_EQ(askStandIn(control_, request + "\n"), "ok\n") << request;
    }

    // Which card gained an APDU since the last look, by the stand-in's counts.
    std::vector<std::string> reachedCards() {
        std::vector<std::string> reached;
        for (auto& [card, count] : apdus_) {
            if (askStandIn(control_, "apdus " + card + " " + std::to_string(count) + "\n") ==
                "ok\n")
                continue;
            ++count;
            EXPECT_EQ(askStandIn(control_, "apdus " + card + " " + std::to_string(count) + "\n"),
                      "ok\n")
                << card << " got more than one APDU";
            reached.push_back(card);
        }
        return reached;
    }

    void bindSession(bool up) {
        session_ = !up ? "" : field_.size() == 1 ? field_[0] : field_.empty() ? "" : "?";
    }

    // A reconnect keeps its handle's card. The handle may come back on the card now there only
    // once the service has shown a change since the session began (the client may have been
    // told of it), or where the service's own power cycle hid a swap of random-UID documents.
    void reconnect(PcscClient& client) {
        const pcscdtest::ReaderStatus now = client.status(kReaderName);
        const bool resumed = client.reconnectUnpowered() == pcscdtest::kScardSuccess;
        const bool changeShown =
            now.result != pcscdtest::kScardSuccess || now.empty || now.events != eventsAtSession_;
        const bool keepsItsCard = resumed && !changeShown && !session_.empty() && session_ != "?" &&
                                  session_.compare(0, 6, "random") != 0;
        if (!keepsItsCard)
            bindSession(resumed);
        eventsAtSession_ = now.events;
    }

    void connect(PcscClient& client) {
        eventsAtSession_ = client.status(kReaderName).events;
        bindSession(client.connect(kReaderName, /*direct=*/false) == pcscdtest::kScardSuccess);
    }

    // The log read back begins with the read before it (the bare header naming its size) and
    // holds the version answer made right after that read. The log keeps its first entries
    // when more came than it holds: at load the driver's scans between the read and the
    // answer can fill it, and then the answer may only be missing from a log too full to take
    // another scan's entry.
    void checkLog(PcscClient& host) {
        // The driver's log size, and its largest entry here: the dump of a 256-byte USB read,
        // "rdBuf[256]:" and 16 lines of 16 bytes.
        constexpr std::size_t kLogSize = 64512;
        constexpr std::size_t kLargestEntry = 12 + 16 * (2 + 16 * 3 + 1);
        const pcscdtest::ClientReply read = host.control(kVendorEscapeCode, escape(127), 65000);
        ASSERT_EQ(read.result, pcscdtest::kScardSuccess);
        const std::string text(read.data.begin(), read.data.end());
        const std::string size = std::to_string(lastRead_);
        const std::string header =
            "VendorIoctlInt: ANSWER[" + std::string(size.size() < 2, '0') + size + "]:\n";
        const bool readFirst = lastRead_ == 0 || (text.compare(0, header.size(), header) == 0 &&
                                                  text.compare(header.size(), 2, "  ") != 0);
        EXPECT_TRUE(readFirst) << "the log lost its last read's entry (" << text.size()
                               << " bytes, beginning " << text.substr(0, 40) << ")";
        const bool answerKept =
            text.find("VendorIoctlInt: ANSWER[02]:\n  16 07 \n") != std::string::npos;
        EXPECT_TRUE(answerKept || (readFirst && text.size() + kLargestEntry > kLogSize))
            << "the log lost what came after its last read (" << text.size() << " bytes)";
        lastRead_ = text.size();
        ASSERT_EQ(host.control(kVendorEscapeCode, escape(100), 64).data, (Bytes{22, 7}));
    }

    std::mt19937 random_;
    std::mt19937 beside_;  // which random-UID card is laid beside, leaving random_'s steps
    std::vector<std::string> field_;
    std::map<std::string, int> apdus_;   // every card put in so far, by its counted name
    std::string session_;                // "": none, "?": the first answer binds it
    std::uint32_t eventsAtSession_ = 0;  // the service's card events before the session began
    int randomCards_ = 0;
    std::size_t lastRead_ = 0;  // the size of the log's last read; 0 before the first
};

TEST_P(PcscdCardSequenceTest, EveryApduReachesItsSessionsCardOrFails) {
    random_.seed(GetParam());
    beside_.seed(GetParam() + 0x5eed);
    const bool onDemand = random_() % 2 == 1;
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + (onDemand ? ";PCSCMode=1" : "") +
                 ";Control=" + control);
    PcscClient client;
    PcscClient host;
    ASSERT_EQ(host.connect(kReaderName, /*direct=*/true), pcscdtest::kScardSuccess);
    ASSERT_EQ(host.control(kVendorEscapeCode, escape(126, {1, 0, 0, 0}), 0).result,
              pcscdtest::kScardSuccess);
    ASSERT_EQ(host.control(kVendorEscapeCode, escape(100), 64).data, (Bytes{22, 7}));
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const unsigned long steps = sequenceSetting("MIRBECK_SEQUENCE_STEPS", 40);
    std::string done;
    bool held = false;
    for (unsigned long i = 0; i < steps && !HasFailure(); ++i) {
        const int step = static_cast<int>(random_() % 13);
        const char* names[] = {"remove",         "swap",     "lay beside",  "connect",
                               "apdu",           "apdu",     "power cycle", "unpowered end",
                               "search 0",       "search 1", "mode switch", "hold tracking",
                               "resume tracking"};
        done += std::string(" ") + names[step] + ";";
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", steps:" + done);
        switch (step) {
            case 0:
                ASSERT_NO_FATAL_FAILURE(change("card none"));
                field_.clear();
                break;
            case 1:
            case 2: {
                Card card = newCard();
                if (step == 2 && (field_.size() >= 3 || inField(card.counted)))
                    break;
                // A random UID laid beside is another document of the issuer or a phone (the
                // same ATQA and SAK, another ATS), drawn from a stream of its own.
                if (step == 2 && card.request == "random" && beside_() % 2 == 0)
                    card.request = "phone";
                ASSERT_NO_FATAL_FAILURE(change((step == 2 ? "card add " : "card ") + card.request));
                if (step == 1)
                    field_.clear();
                field_.push_back(card.counted);
                apdus_.emplace(card.counted, 0);
                break;
            }
            case 3:
                connect(client);
                break;
            case 4:
            case 5: {
                const pcscdtest::ClientReply answer = client.transmit(select);
                const std::vector<std::string> reached = reachedCards();
                ASSERT_LE(reached.size(), 1u) << "one APDU reached several cards";
                if (!reached.empty()) {
                    if (session_ == "?")
                        session_ = reached[0];
                    EXPECT_EQ(reached[0], session_) << "the APDU reached another card";
                }
                if (answer.result == pcscdtest::kScardSuccess) {
                    EXPECT_FALSE(reached.empty()) << "an answer from no card";
                }
                break;
            }
            case 6:
                reconnect(client);
                break;
            case 7:
                client.disconnectUnpowered();
                session_.clear();
                break;
            case 8:
            case 9:
                if (!held) {
                    PcscClient searcher;
                    search(searcher, step == 8 ? 0 : 1);
                }
                break;
            case 10:
                ASSERT_EQ(
                    host.control(kVendorEscapeCode,
                                 escape(102, {static_cast<std::uint8_t>(onDemand ? 0 : 1)}), 0)
                        .result,
                    pcscdtest::kScardSuccess);
                ASSERT_EQ(
                    host.control(kVendorEscapeCode,
                                 escape(102, {static_cast<std::uint8_t>(onDemand ? 1 : 0)}), 0)
                        .result,
                    pcscdtest::kScardSuccess);
                break;
            case 11:
                ASSERT_NO_FATAL_FAILURE(change("tracking hold"));
                held = true;
                break;
            case 12:
                ASSERT_NO_FATAL_FAILURE(change("tracking resume"));
                held = false;
                break;
        }
        ASSERT_NO_FATAL_FAILURE(checkLog(host));
    }
    if (held) {
        ASSERT_NO_FATAL_FAILURE(change("tracking resume"));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PcscdCardSequenceTest, ::testing::ValuesIn(sequenceSeeds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

TEST_F(PcscdTest, StandInRefusesRequestsItDoesNotKnow) {
    const std::string control = PcscdEnvironment::directory() + "card.sock";
    startService(std::string(kTarvikReader) + ";Control=" + control);

    for (const char* request : {"card mifare\n",
                                "card iso",
                                "\n",
                                "card iso card none\n",
                                "card iso 010203\n",
                                "card iso 0102030g\n",
                                "card iso 01020304 \n",
                                "card iso  01020304\n",
                                "tracking\n",
                                "tracking holds\n",
                                "await card\n",
                                "await card 0102\n",
                                "card random 01020304\n",
                                "removals\n",
                                "removals x\n",
                                "removals -1\n",
                                "removals 1\n",
                                "apdus\n",
                                "apdus 01020304\n",
                                "apdus 0102 0\n",
                                "apdus 01020304 1\n",
                                "apdus 01020304 x\n",
                                "apdus random 0\n",
                                "apdus random0 0\n",
                                "apdus random256 0\n",
                                "after power-down\n",
                                "after power-down card mifare\n",
                                "after power-down tracking hold\n",
                                "after power-down reported\n",
                                "after power-down reported card mifare\n",
                                "card add iso\n",
                                "card add iso 0102\n",
                                "card add none\n",
                                "card add random 01020304\n",
                                "card add phone 01020304\n",
                                "card add tag\n",
                                "card add tag 0102\n",
                                "await scans\n",
                                "await scans x\n",
                                "await removals\n",
                                "await removals x\n",
                                "await removals at least\n",
                                "await removals at least x\n",
                                "await removals at most 1\n"})
        EXPECT_EQ(askStandIn(control, request), "refused\n") << request;
    EXPECT_EQ(askStandIn(control, std::string(200, 'x') + "\n"), "refused\n");

    // Card tracking belongs to the stand-in: a client's own request is not passed on.
    PcscClient client;
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/true), pcscdtest::kScardSuccess);
    EXPECT_EQ(client.control(sim::mirbeckhost::kIsPresentCode, {}, 0).result,
              pcscdtest::kScardUnsupportedFeature);
    EXPECT_EQ(client.control(sim::mirbeckhost::kIsAbsentCode, {}, 0).result,
              pcscdtest::kScardUnsupportedFeature);
}

TEST_F(PcscdTest, CardInTheFieldAnswersSelectThroughTheService) {
    startService("mirbeck:VendorName=Tarvik;Card=iso");
    PcscClient client;
    ASSERT_EQ(client.waitForCard(kReaderName, kCardBoundMs), pcscdtest::kScardSuccess);
    ASSERT_EQ(client.connect(kReaderName, /*direct=*/false), pcscdtest::kScardSuccess);

    const pcscdtest::ClientReply answer =
        client.transmit({0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01});

    EXPECT_EQ(answer.result, pcscdtest::kScardSuccess);
    EXPECT_EQ(answer.data, (Bytes{0x90, 0x00}));
}

}  // namespace
