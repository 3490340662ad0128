// The DFU update engine against the simulated reader, USB bus and DFU boot loader.
#include <gtest/gtest.h>
#include <rfupdate/CPellawate.h>
#include <rfupdate/Dfu.h>
#include <rfupdate/RfidDevice.h>
#include <rfupdate/UpdateRun.h>
#include <sim_usb/SimDfuDevice.h>
#include <sim_usb/SimUsbBus.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PcscWorld.h"
#include "StatusRecorder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reports = std::vector<std::pair<int, std::string>>;
using sim::usb::SimDfuDevice;
using sim::usb::SimDfuOptions;

constexpr std::uint16_t kReaderVendor = 0x1FC9;
constexpr std::uint16_t kReaderProduct = 0x5002;

Bytes payload(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(0x40 + i * 7);
    return bytes;
}

void putLe16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The image followed by a 16-byte DFU suffix naming the device.
Bytes withSuffix(Bytes image, std::uint16_t vendor = 0xFFFF, std::uint16_t product = 0xFFFF,
                 char signatureStart = 'U') {
    putLe16(image, 0xFFFF);  // bcdDevice
    putLe16(image, product);
    putLe16(image, vendor);
    putLe16(image, 0x0100);  // bcdDFU
    image.insert(image.end(), {static_cast<std::uint8_t>(signatureStart), 'F', 'D', 16});
    const auto crc =
        static_cast<std::uint32_t>(~crc32(0L, image.data(), static_cast<uInt>(image.size())));
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<std::uint8_t>(crc >> shift));
    return image;
}

SimDfuOptions readerBootLoader() {
    SimDfuOptions o;
    o.vendorId = kReaderVendor;
    o.runtimeProductId = kReaderProduct;
    o.dfuProductId = kReaderProduct;
    o.startInDfuMode = true;
    return o;
}

class DfuUpdateTest : public testsupport::PcscWorld {
protected:
    void SetUp() override {
        PcscWorld::SetUp();
        platform::clock::useVirtual();
        rfupdate::dfu::resetEngineForTesting();
        firmware.plug();
        ASSERT_EQ(reader.Connect(), 0);
        recorder.clear();
    }
    void TearDown() override {
        for (const std::string& path : written_)
            std::remove(path.c_str());
        platform::clock::useReal();
        PcscWorld::TearDown();
    }

    // The reader's boot loader comes up delayMs after the reader was asked for it.
    std::shared_ptr<SimDfuDevice> bootLoader(const SimDfuOptions& options,
                                             std::uint32_t delayMs = 800) {
        auto device = std::make_shared<SimDfuDevice>(bus, options);
        firmware.setBootHook([device, delayMs](sim::pcsc::SimRfidReaderFirmware::BootMode) {
            device->plug(platform::clock::nowMs() + delayMs);
        });
        comesBackAsReader(*device);
        return device;
    }

    // Back from the boot loader, the reader answers over PC/SC again.
    void comesBackAsReader(SimDfuDevice& device) {
        device.setRestartHook([this](const Bytes&) { firmware.plug(); });
    }

    std::string writeFile(const Bytes& bytes) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        const std::string path = ::testing::TempDir() + "dfu-" + name + ".bin";
        written_.push_back(path);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    int update(const std::string& path) {
        rfupdate::UpdateRun run;
        rfupdate::GetFileVersion(path, run.fileVersion);
        return rfupdate::UpdateViaDfu(reader, path, this, run);
    }

    static std::vector<std::pair<int, int>> downloads(const SimDfuDevice& device) {
        std::vector<std::pair<int, int>> out;
        for (const auto& r : device.requests())
            if (r.request == 1)
                out.emplace_back(r.value, r.length);
        return out;
    }

    static int count(const SimDfuDevice& device, std::uint8_t request) {
        int n = 0;
        for (const auto& r : device.requests())
            n += r.request == request ? 1 : 0;
        return n;
    }

    void expectEverythingReleased() {
        EXPECT_EQ(bus.openHandles(), 0);
        EXPECT_EQ(bus.deviceReferences(), 0);
        EXPECT_EQ(bus.outstandingConfigs(), 0);
        EXPECT_EQ(bus.openContexts(), 0);
        EXPECT_EQ(bus.exitCount(), bus.initCount());
    }

    sim::usb::SimUsbBus bus;
    rfupdate::RfidDevice reader;
    testsupport::StatusRecorder recorder;

private:
    std::vector<std::string> written_;
};

TEST_F(DfuUpdateTest, SendsTheImageWithoutItsSuffixInTransferSizedBlocks) {
    auto device = bootLoader(readerBootLoader());
    const Bytes image = payload(114);
    ASSERT_EQ(update(writeFile(withSuffix(image, kReaderVendor, kReaderProduct))), 0);
    EXPECT_EQ(downloads(*device), (std::vector<std::pair<int, int>>{{0, 64}, {1, 50}, {2, 0}}));
    EXPECT_EQ(device->image(), image);
    EXPECT_TRUE(device->manifested());
    EXPECT_EQ(device->pollViolations(), 0);
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{2, "waiting for a DFU device"},
                                                 {2, "copying file via DFU"},
                                                 {2, "finished copying the file"}}));
    // Asked for its boot loader, then for its version and serial once back from it.
    EXPECT_EQ(firmware.commands(), (Bytes{249, 100, 124}));
    expectEverythingReleased();
}

TEST_F(DfuUpdateTest, RunTimeDeviceIsDetachedResetAndFoundAgainInDfuMode) {
    SimDfuOptions o = readerBootLoader();
    o.startInDfuMode = false;
    o.stallRuntimeStatus = true;
    auto device = bootLoader(o);
    const std::uint64_t start = platform::clock::nowMs();
    ASSERT_EQ(update(writeFile(payload(100))), 0);
    EXPECT_EQ(count(*device, 0), 1);  // DFU_DETACH
    EXPECT_EQ(device->resets(), 2);   // after the detach, and to start the new image
    EXPECT_GE(platform::clock::nowMs() - start, 5000u);
    EXPECT_EQ(device->image(), payload(100));
    EXPECT_EQ(device->pollViolations(), 0);
    expectEverythingReleased();
}

TEST_F(DfuUpdateTest, DeviceThatDetachesItselfIsNotReset) {
    SimDfuOptions o = readerBootLoader();
    o.startInDfuMode = false;
    o.willDetach = true;
    auto device = bootLoader(o);
    ASSERT_EQ(update(writeFile(payload(10))), 0);
    EXPECT_EQ(count(*device, 0), 1);
    EXPECT_EQ(device->resets(), 1);  // only the one that starts the new image
    EXPECT_EQ(device->image(), payload(10));
}

TEST_F(DfuUpdateTest, DeviceAlreadyInDfuModeSkipsTheDetach) {
    auto device = bootLoader(readerBootLoader());
    ASSERT_EQ(update(writeFile(payload(10))), 0);
    EXPECT_EQ(count(*device, 0), 0);
    EXPECT_EQ(device->resets(), 1);  // only the one that starts the new image
}

TEST_F(DfuUpdateTest, DownloadIdleLeftOverIsAborted) {
    SimDfuOptions o = readerBootLoader();
    o.startState = SimDfuDevice::dfuDNLOAD_IDLE;
    auto device = bootLoader(o);
    ASSERT_EQ(update(writeFile(payload(10))), 0);
    EXPECT_EQ(count(*device, 6), 1);  // DFU_ABORT
    EXPECT_EQ(device->image(), payload(10));
}

TEST_F(DfuUpdateTest, ErrorLeftOverIsCleared) {
    SimDfuOptions o = readerBootLoader();
    o.startState = SimDfuDevice::dfuERROR;
    auto device = bootLoader(o);
    ASSERT_EQ(update(writeFile(payload(10))), 0);
    EXPECT_EQ(count(*device, 4), 1);  // DFU_CLRSTATUS
    EXPECT_EQ(device->image(), payload(10));
}

TEST_F(DfuUpdateTest, FileWithoutValidSuffixIsSentWholeAfterAWarning) {
    auto device = bootLoader(readerBootLoader());
    Bytes file = withSuffix(payload(40));
    file[41] ^= 0xFF;  // breaks the CRC
    ::testing::internal::CaptureStderr();
    const int result = update(writeFile(file));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(device->image(), file);
    EXPECT_NE(warnings.find("DFU suffix CRC does not match\n"), std::string::npos);
    EXPECT_NE(warnings.find("A valid DFU suffix will be required"), std::string::npos);
}

TEST_F(DfuUpdateTest, FileWithBadSuffixSignatureIsSentWhole) {
    auto device = bootLoader(readerBootLoader());
    const Bytes file = withSuffix(payload(40), 0xFFFF, 0xFFFF, 'X');
    ::testing::internal::CaptureStderr();
    const int result = update(writeFile(file));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(device->image(), file);
    EXPECT_NE(warnings.find("Invalid DFU suffix signature\n"), std::string::npos);
}

TEST_F(DfuUpdateTest, FileNamedDashIsAnOrdinaryFile) {
    auto device = bootLoader(readerBootLoader());
    EXPECT_EQ(update("-"), -10613);
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{4, "failed to transfer the file"}));
    expectEverythingReleased();
}

struct FailureCase {
    const char* name;
    void (*configure)(SimDfuOptions&);
    Bytes file;
    int expected;
    const char* report;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DfuFailureTest : public DfuUpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DfuFailureTest, EndsWithTheRightCodeAndReleasesEverything) {
    const FailureCase& c = GetParam();
    SimDfuOptions o = readerBootLoader();
    c.configure(o);
    auto device = bootLoader(o);
    EXPECT_EQ(update(writeFile(c.file)), c.expected);
    const Reports reports = recorder.codesAndTexts();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (std::pair<int, std::string>{c.expected == 0 ? 2 : 4, c.report}));
    EXPECT_EQ(device->pollViolations(), 0);
    if (c.expected == 0) {
        EXPECT_EQ(device->image(), c.file);
    }
    expectEverythingReleased();
}

const FailureCase kFailureCases[] = {
    {"ErrorStatusAfterLastBlock", [](SimDfuOptions& o) { o.errorAfterBlock = 1; }, payload(100),
     -10613, "failed to transfer the file"},
    // Restarting or losing its power half way: no one can tell, so it is no success.
    {"VanishesDuringManifestation", [](SimDfuOptions& o) { o.vanishInManifestation = true; },
     payload(100), -10613, "failed to transfer the file"},
    {"ManifestationEndsInError", [](SimDfuOptions& o) { o.endInError = true; }, payload(100),
     -10613, "failed to transfer the file"},
    {"StuckInBusy", [](SimDfuOptions& o) { o.stuckInBusy = true; }, payload(100), -10613,
     "failed to transfer the file"},
    // Without the manifestation-tolerant bit a device may restart once it has manifested,
    // without answering again: the reader back over PC/SC shows the image took.
    {"RestartsAfterManifesting", [](SimDfuOptions& o) { o.restartAfterManifest = true; },
     payload(100), 0, "finished copying the file"},
    {"ManifestationTolerant", [](SimDfuOptions& o) { o.manifestationTolerant = true; },
     payload(100), 0, "finished copying the file"},
    {"ManifestationTolerantDescriptorUnreadable",
     [](SimDfuOptions& o) {
         o.manifestationTolerant = true;
         o.descriptorAt = SimDfuOptions::DescriptorAt::OnlyByRequest;
         o.descriptorDelayMs = 1000;
     },
     payload(100), 0, "finished copying the file"},
    {"TwoDfuAltSettings", [](SimDfuOptions& o) { o.twoAltSettings = true; }, payload(100), -10611,
     "can't detect DFU device"},
    {"SuffixNamesAnotherProduct", [](SimDfuOptions&) {},
     withSuffix(payload(100), kReaderVendor, 0x5003), -10611, "can't detect DFU device"},
    {"EmptyImage", [](SimDfuOptions&) {}, withSuffix({}), -10613, "failed to transfer the file"},
    {"DescriptorOnlyByRequest",
     [](SimDfuOptions& o) { o.descriptorAt = SimDfuOptions::DescriptorAt::OnlyByRequest; },
     payload(100), 0, "finished copying the file"},
    {"DescriptorAtConfiguration",
     [](SimDfuOptions& o) { o.descriptorAt = SimDfuOptions::DescriptorAt::Configuration; },
     payload(100), 0, "finished copying the file"},
    {"LargerControlEndpoint",
     [](SimDfuOptions& o) {
         o.maxPacketSize0 = 64;
         o.transferSize = 64;
     },
     payload(1000), 0, "finished copying the file"},
};

INSTANTIATE_TEST_SUITE_P(Devices, DfuFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct WrongEndCase {
    const char* name;
    bool tolerant;
    int state;            // the state every status after the completion packet names
    std::uint8_t status;  // bStatus once manifested, for a device that manifests
};

void PrintTo(const WrongEndCase& c, std::ostream* os) {
    *os << c.name;
}

class DfuWrongEndTest : public DfuUpdateTest, public ::testing::WithParamInterface<WrongEndCase> {};

// After the completion packet only "manifesting", then "waiting for reset" (or idle again for a
// manifestation-tolerant device) with status OK, lead on. Anything else fails at once: the device
// is not reset into an image it did not take, and the reader is not waited for.
TEST_P(DfuWrongEndTest, FailsAtOnceWithoutResettingTheDevice) {
    const WrongEndCase& c = GetParam();
    SimDfuOptions o = readerBootLoader();
    o.manifestationTolerant = c.tolerant;
    o.stateAfterCompletion = c.state;
    o.statusAfterManifest = c.status;
    auto device = bootLoader(o);
    const std::uint64_t start = platform::clock::nowMs();

    EXPECT_EQ(update(writeFile(payload(100))), -10613);

    EXPECT_LT(platform::clock::nowMs() - start, 10000u);
    EXPECT_EQ(device->resets(), 0);
    EXPECT_EQ(firmware.commands(), Bytes{249});  // never asked for its version afterwards
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{4, "failed to transfer the file"}));
    expectEverythingReleased();
}

const WrongEndCase kWrongEndCases[] = {
    {"AppIdle", false, SimDfuDevice::appIDLE, 0},
    {"DownloadIdle", false, SimDfuDevice::dfuDNLOAD_IDLE, 0},
    {"DownloadIdleTolerant", true, SimDfuDevice::dfuDNLOAD_IDLE, 0},
    {"UploadIdle", true, SimDfuDevice::dfuUPLOAD_IDLE, 0},
    {"Busy", true, SimDfuDevice::dfuDNBUSY, 0},
    {"IdleWithoutTheTolerantBit", false, SimDfuDevice::dfuIDLE, 0},
    {"ManifestedWithVerifyErrorStatus", false, -1, 0x07},
    {"ManifestedWithVerifyErrorStatusTolerant", true, -1, 0x07},
};

INSTANTIATE_TEST_SUITE_P(States, DfuWrongEndTest, ::testing::ValuesIn(kWrongEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedFileCase {
    const char* name;
    bool startInDfuMode;
    Bytes file;
    int expected;
    const char* report;
};

void PrintTo(const RefusedFileCase& c, std::ostream* os) {
    *os << c.name;
}

class DfuRefusedFileTest : public DfuUpdateTest,
                           public ::testing::WithParamInterface<RefusedFileCase> {};

// A file the device must not get is refused before the device is claimed: no claim, no
// detach, no request at all.
TEST_P(DfuRefusedFileTest, LeavesTheDeviceUntouched) {
    const RefusedFileCase& c = GetParam();
    SimDfuOptions o = readerBootLoader();
    o.startInDfuMode = c.startInDfuMode;
    auto device = bootLoader(o);
    EXPECT_EQ(update(writeFile(c.file)), c.expected);
    EXPECT_EQ(recorder.codesAndTexts().back(), (std::pair<int, std::string>{4, c.report}));
    EXPECT_TRUE(device->requests().empty());
    EXPECT_EQ(bus.claimedInterfaces(), 0);
    expectEverythingReleased();
}

const RefusedFileCase kRefusedFileCases[] = {
    {"AnotherProduct", true, withSuffix(payload(100), kReaderVendor, 0x5003), -10611,
     "can't detect DFU device"},
    {"AnotherMakerForARunTimeDevice", false, withSuffix(payload(100), 0x1234, kReaderProduct),
     -10611, "can't detect DFU device"},
    {"AnotherProductForARunTimeDevice", false, withSuffix(payload(100), kReaderVendor, 0x5003),
     -10611, "can't detect DFU device"},
    {"EmptyImage", true, withSuffix({}), -10613, "failed to transfer the file"},
    {"LargerThanAReadersFlash", true, payload(512 * 1024 + 1), -10613,
     "failed to transfer the file"},
};

INSTANTIATE_TEST_SUITE_P(Files, DfuRefusedFileTest, ::testing::ValuesIn(kRefusedFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuUpdateTest, NoDeviceWithinTenSecondsIsNotFound) {
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(update(writeFile(payload(10))), -10611);
    EXPECT_GE(platform::clock::nowMs() - start, 10000u);
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{4, "can't detect DFU device"}));
    expectEverythingReleased();
}

// A hub full of boot loaders that each answer the descriptor request only at its time-out:
// the search gives up at its own budget, not at the update's, whatever the number of devices.
TEST_F(DfuUpdateTest, SlowBootLoadersEndTheSearchAtItsBudget) {
    SimDfuOptions o = readerBootLoader();
    o.descriptorAt = SimDfuOptions::DescriptorAt::OnlyByRequest;
    o.descriptorDelayMs = 1000;
    std::vector<std::shared_ptr<SimDfuDevice>> devices;
    for (int i = 0; i < 40; ++i) {
        devices.push_back(std::make_shared<SimDfuDevice>(bus, o));
        devices.back()->plug();
    }
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(update(writeFile(payload(10))), -10611);
    // The search's 15 s, the boot request and one descriptor request begun at its very end.
    EXPECT_LE(platform::clock::nowMs() - start, 16500u);
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{4, "can't detect DFU device"}));
    for (const auto& device : devices)
        EXPECT_FALSE(device->manifested());
    expectEverythingReleased();
}

TEST_F(DfuUpdateTest, DeviceOfAnotherMakerIsNeverTouched) {
    SimDfuOptions other = readerBootLoader();
    other.vendorId = 0x1234;
    other.runtimeProductId = other.dfuProductId = 0x5678;
    auto stranger = std::make_shared<SimDfuDevice>(bus, other);
    stranger->plug();
    EXPECT_EQ(update(writeFile(payload(10))), -10611);
    EXPECT_TRUE(bus.touched().empty());
    EXPECT_TRUE(stranger->requests().empty());
    expectEverythingReleased();
}

TEST_F(DfuUpdateTest, OpenFailureIsReported) {
    bootLoader(readerBootLoader());
    bus.failOpensAfter(1);  // the probe may read the device's strings, the update may not open it
    EXPECT_EQ(update(writeFile(payload(10))), -10603);
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{4, "failed to open DFU device"}));
    expectEverythingReleased();
}

TEST_F(DfuUpdateTest, UsbLibraryThatCannotStartIsReported) {
    bus.failInit(true);
    EXPECT_EQ(update(writeFile(payload(10))), -10614);
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{4, "failed to init USB context"}));
}

TEST_F(DfuUpdateTest, EmptyPathIsRefusedBeforeAnythingHappens) {
    EXPECT_EQ(update(""), -10607);
    EXPECT_EQ(recorder.codesAndTexts(), (Reports{{4, "empty path to the file"}}));
    EXPECT_EQ(bus.initCount(), 0);
    EXPECT_EQ(firmware.commands(), Bytes{});
}

// A status callback that starts another update: refused at every report, and the running
// update goes on with everything it holds.
TEST_F(DfuUpdateTest, UpdateStartedFromTheCallbackIsRefusedAtEveryReport) {
    const std::string path = writeFile(payload(100));
    const std::vector<std::string> reports = {"waiting for a DFU device", "copying file via DFU",
                                              "finished copying the file"};
    for (std::size_t at = 0; at < reports.size(); ++at) {
        SCOPED_TRACE(reports[at]);
        auto device = std::make_shared<SimDfuDevice>(bus, readerBootLoader());
        comesBackAsReader(*device);
        device->plug();
        std::vector<int> inner;
        bool armed = true;  // once: the inner call's own reports do not call in again
        recorder.onReport = [&](const testsupport::Report& r) {
            if (armed && r.text == reports[at]) {
                armed = false;
                inner.push_back(update(path));
            }
        };
        EXPECT_EQ(update(path), 0);
        recorder.onReport = nullptr;
        EXPECT_EQ(inner, std::vector<int>{-10609});
        EXPECT_EQ(device->image(), payload(100));
        EXPECT_TRUE(device->manifested());
        expectEverythingReleased();
        EXPECT_EQ(bus.claimedInterfaces(), 0);
        bus.detach(device.get());
    }
}

struct HostilePollCase {
    const char* name;
    void (*configure)(SimDfuOptions&);
    std::size_t imageSize;
    int expected;
    const char* report;
    std::uint64_t maxMs;  // from the request for the boot loader to the result
};

void PrintTo(const HostilePollCase& c, std::ostream* os) {
    *os << c.name;
}

class DfuHostilePollTest : public DfuUpdateTest,
                           public ::testing::WithParamInterface<HostilePollCase> {};

// A device may ask for up to 4.6 hours between two status requests. Each phase of the update
// has its budget; a wait that would pass it is not waited, and the update fails.
TEST_P(DfuHostilePollTest, EveryWaitStaysWithinItsBound) {
    const HostilePollCase& c = GetParam();
    SimDfuOptions o = readerBootLoader();
    c.configure(o);
    auto device = bootLoader(o);
    const std::uint64_t start = platform::clock::nowMs();
    EXPECT_EQ(update(writeFile(payload(c.imageSize))), c.expected);
    EXPECT_LE(platform::clock::nowMs() - start, c.maxMs);
    EXPECT_EQ(recorder.codesAndTexts().back(),
              (std::pair<int, std::string>{c.expected == 0 ? 2 : 4, c.report}));
    EXPECT_EQ(device->pollViolations(), 0);
    EXPECT_EQ(device->manifested(), c.expected == 0);
    expectEverythingReleased();
}

constexpr std::uint32_t kHours = 0xFFFFFF;  // the longest poll timeout a device can ask for

const HostilePollCase kHostilePollCases[] = {
    {"RunTimeStatus",
     [](SimDfuOptions& o) {
         o.startInDfuMode = false;
         o.otherPollTimeoutMs = kHours;
     },
     100, -10603, "failed to reset DFU device", 2000},
    {"IdleAtStart", [](SimDfuOptions& o) { o.otherPollTimeoutMs = kHours; }, 100, -10603,
     "failed to reset DFU device", 2000},
    {"ErrorAtStart",
     [](SimDfuOptions& o) {
         o.startState = SimDfuDevice::dfuERROR;
         o.otherPollTimeoutMs = kHours;
     },
     100, -10603, "failed to reset DFU device", 2000},
    {"ErrorAtStartPollsJustUnderTheBudget",
     [](SimDfuOptions& o) {
         o.startState = SimDfuDevice::dfuERROR;
         o.otherPollTimeoutMs = 29000;
     },
     100, -10603, "failed to reset DFU device", 31000},
    {"Busy", [](SimDfuOptions& o) { o.pollTimeoutMs = kHours; }, 100, -10613,
     "failed to transfer the file", 2000},
    {"BusyJustUnderAMinuteEachBlock", [](SimDfuOptions& o) { o.pollTimeoutMs = 59999; }, 1000,
     -10613, "failed to transfer the file", 66000},
    {"Manifestation", [](SimDfuOptions& o) { o.manifestPollTimeoutMs = kHours; }, 100, -10613,
     "failed to transfer the file", 2000},
    // Every request answered just inside the transfer time-out: the transfer budget still ends
    // the update, at the first poll past it.
    {"SlowTransfers", [](SimDfuOptions& o) { o.transferDelayMs = 4900; }, 1000, -10613,
     "failed to transfer the file", 90000},
    {"SlowButSteady", [](SimDfuOptions& o) { o.pollTimeoutMs = 240; }, 1000, 0,
     "finished copying the file", 8000},
    // Each block taken only just inside the transfer time-out, each status at once: only the
    // check before each block ends the download.
    {"SlowDownloadsQuickStatus",
     [](SimDfuOptions& o) {
         o.downloadDelayMs = 4900;
         o.busyRounds = 0;
     },
     1000, -10613, "failed to transfer the file", 70000},
    // The largest image a reader's flash holds, from a device slow at every block: the budget
    // grows with the image only up to that size.
    {"LargestImageSlowBlocks", [](SimDfuOptions& o) { o.pollTimeoutMs = 240; }, 512 * 1024, -10613,
     "failed to transfer the file", 480000},
    // Many settings whose strings answer only at the library's time-out: judged without a
    // string read, within the search's budget.
    {"ManySettingsSlowStrings",
     [](SimDfuOptions& o) {
         o.altSettings = 128;
         o.stringDelayMs = 2000;
     },
     100, -10611, "can't detect DFU device", 20000},
    {"ManyInterfacesAndSettingsSlowStrings",
     [](SimDfuOptions& o) {
         o.interfaces = 32;
         o.altSettings = 128;
         o.stringDelayMs = 2000;
         o.descriptorAt = SimDfuOptions::DescriptorAt::Configuration;
     },
     100, -10611, "can't detect DFU device", 20000},
    {"ManySettingsAfterTheDetach",
     [](SimDfuOptions& o) {
         o.startInDfuMode = false;
         o.stallRuntimeStatus = true;
         o.altSettings = 128;
         o.stringDelayMs = 2000;
     },
     100, -10603, "failed to reset DFU device", 20000},
    {"OneSettingSlowStrings", [](SimDfuOptions& o) { o.stringDelayMs = 2000; }, 100, 0,
     "finished copying the file", 20000},
};

INSTANTIATE_TEST_SUITE_P(Devices, DfuHostilePollTest, ::testing::ValuesIn(kHostilePollCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PowerCutCase {
    const char* name;
    bool startInDfuMode;
};

void PrintTo(const PowerCutCase& c, std::ostream* os) {
    *os << c.name;
}

class DfuPowerCutTest : public DfuUpdateTest, public ::testing::WithParamInterface<PowerCutCase> {};

// The power goes at each control transfer of an update in turn (and at none, last): every
// handle, claim, reference and context is released, and the update succeeds exactly when the
// device manifested the image.
TEST_P(DfuPowerCutTest, SuccessOnlyWhenTheDeviceManifested) {
    SimDfuOptions o = readerBootLoader();
    o.startInDfuMode = GetParam().startInDfuMode;
    o.stallRuntimeStatus = true;
    const std::string path = writeFile(payload(100));
    bool uncut = false;
    for (int cut = 0; !uncut; ++cut) {
        SCOPED_TRACE("power cut at transfer " + std::to_string(cut));
        auto device = std::make_shared<SimDfuDevice>(bus, o);
        comesBackAsReader(*device);
        device->plug();
        recorder.clear();
        const int before = bus.transfers();
        bus.cutPowerAtTransfer(before + cut);
        const std::uint64_t start = platform::clock::nowMs();
        const int result = update(path);
        uncut = bus.transfers() <= before + cut;
        EXPECT_EQ(result == 0, device->manifested()) << result;
        EXPECT_EQ(recorder.codesAndTexts().back().second, result == 0 ? "finished copying the file"
                                                          : result == -10613
                                                              ? "failed to transfer the file"
                                                              : "failed to reset DFU device");
        // A cut after the completion packet also waits out the look for the reader (30 s).
        EXPECT_LE(platform::clock::nowMs() - start, 60000u);
        expectEverythingReleased();
        EXPECT_EQ(bus.claimedInterfaces(), 0);
        if (uncut) {
            EXPECT_EQ(result, 0);
        }
        bus.detach(device.get());
    }
    bus.cutPowerAtTransfer(-1);
}

const PowerCutCase kPowerCutCases[] = {{"DfuMode", true}, {"RunTimeMode", false}};

INSTANTIATE_TEST_SUITE_P(Devices, DfuPowerCutTest, ::testing::ValuesIn(kPowerCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
