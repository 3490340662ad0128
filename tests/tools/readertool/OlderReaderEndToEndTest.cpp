// Older readers end to end on the simulated benches: found at their own driver's path, read as
// the list reads a reader, opened through the library's entry with that path, started with the
// presence sensor their device type calls for, lit frames captured and written as images; and a
// camera reader and an older reader plugged and used together.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "Capture.h"
#include "OlderReaders.h"
#include "access/DeviceListApi.h"
#include "access/ReaderLibrary.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "logging/Logger.h"
#include "ri/CReaderDevice.h"

namespace {

using readertool::RawFrame;
using readertool::StepFailure;
using sim::bench::SimBench;

constexpr int kFullMode = 1;   // 2048 x 1536
constexpr int kLiveMode = 15;  // 512 x 384

class OlderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        platform::debugOutput::startCapture();
        common::log::Logger::instance()->setEnabled(true);
        char pattern[] = "/tmp/older-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (auto& device : devices_)
            ReleaseReaderDevice(std::move(device), true);
        devices_.clear();
        bench_.reset();
        DeviceList list{};
        GetDevicesListLocked(&list);  // frees the last list's records
        common::log::Logger::instance()->setEnabled(false);
        platform::debugOutput::stopCapture();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::registry::reset();
        platform::clock::useReal();
        std::filesystem::remove_all(dir_);
    }

    void plug(const char* bench) {
        bench_ = SimBench::make(bench);
        ASSERT_NE(bench_, nullptr);
        bench_->plug();
    }
    // Opened through the library's entry and started fully (lights, stored calibration).
    IReaderDevice* openAndStart(const std::string& path) {
        std::shared_ptr<IReaderDevice> device = OpenReaderDevice(path.c_str(), 0);
        if (device == nullptr)
            return nullptr;
        EXPECT_EQ(device->Initialize(1, 0, false, false, false), 0);
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }
    static RawFrame grab(IReaderDevice& device, int mode, int light) {
        RawFrame frame;
        StepFailure failure;
        EXPECT_TRUE(readertool::grabFrame(device, mode, light, frame, failure))
            << failure.step << " " << failure.result;
        return frame;
    }

    std::string dir_;
    std::unique_ptr<SimBench> bench_;
    std::vector<std::shared_ptr<IReaderDevice>> devices_;
};

double mean(const RawFrame& f, int x, int y, int w, int h) {
    double sum = 0;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            sum += f.pixels[static_cast<std::size_t>(row) * f.width + col];
    return sum / (static_cast<double>(w) * h);
}

// The ID card lies in the middle of the glass, its printed lines on the left half; right of
// them the card is plain. The corner shows the bare glass.
double cardOverGlass(const RawFrame& f) {
    const int w = f.width / 10;
    const int h = f.height / 10;
    return mean(f, f.width * 64 / 100, (f.height - h) / 2, w, h) - mean(f, 0, 0, w, h);
}

struct OlderCase {
    const char* name;
    const char* bench;
    int deviceType;
    // As the list composes it: GUID bytes 8 and 9, the MT9T001's nibble 2 over byte 10's low
    // nibble, and the month.
    std::uint32_t serial;
    const std::type_info* sensor;  // the presence sensor the reader object chooses
};

void PrintTo(const OlderCase& c, std::ostream* os) {
    *os << c.name;
}

class OlderBenchTest : public OlderEndToEndTest, public ::testing::WithParamInterface<OlderCase> {};

TEST_P(OlderBenchTest, FoundAtItsDriversPathOpenedStartedAndCaptures) {
    const OlderCase& c = GetParam();
    plug(c.bench);
    DeviceList list{};
    EXPECT_EQ(GetDevicesListLocked(&list), kDeviceListNoReader) << "the camera list stays empty";

    const std::vector<readertool::OlderReaderPath> older = readertool::olderReaderPaths();
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].path, bench_->olderReader(0).path());
    DeviceListRecord record{};
    ASSERT_EQ(ReadDeviceListRecord(older[0].path.c_str(), &record), kDeviceListOk);
    EXPECT_EQ(record.size, sizeof record);
    EXPECT_EQ(record.serialNumber, c.serial);
    EXPECT_EQ(record.firmwareVersion, 0x0812u);

    IReaderDevice* device = openAndStart(older[0].path);
    ASSERT_NE(device, nullptr);
    auto* reader = dynamic_cast<ri::CReaderDevice*>(device);
    ASSERT_NE(reader, nullptr) << "an older reader object";
    EXPECT_EQ(reader->deviceType(), c.deviceType);
    EXPECT_EQ(reader->chipId(), 0x1621);
    ISensor* sensor = device->GetSensor(true);
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(typeid(*sensor), *c.sensor);

    for (int light : {LM_WHITE, LM_IR}) {
        const RawFrame frame = grab(*device, kFullMode, light);
        ASSERT_EQ(frame.pixels.size(), 2048u * 1536u);
        EXPECT_GT(cardOverGlass(frame), 30.0) << "light " << light;
        const std::string path = dir_ + "/older-" + std::to_string(light) + ".png";
        EXPECT_EQ(readertool::writeFrame(frame, false, path), 0);
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    const RawFrame live = grab(*device, kLiveMode, LM_IR);
    EXPECT_EQ(live.width, 512);
    EXPECT_EQ(live.height, 384);
}

const OlderCase kOlderCases[] = {
    {"DocumentSwitch", "older-switch", 1, 0x052F36A8, &typeid(ri::CSensor)},
    {"TargetWindow", "older-target", 2, 0x092A5E93, &typeid(ri::CSensorZ17)},
    {"GlassTarget", "older-glass", 12, 0x02231C86, &typeid(ri::CSensorZ14)},
    {"LiveVideo", "older-video", 5, 0x112D49B7, &typeid(ri::CSensorFullVideo)},
};

INSTANTIATE_TEST_SUITE_P(Benches, OlderBenchTest, ::testing::ValuesIn(kOlderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OlderEndToEndTest, BothFamiliesOnOneBenchAreListedOpenedAndUsedTogether) {
    plug("mixed");
    DeviceList list{};
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1) << "the older reader stays out of the camera readers' list";
    EXPECT_EQ(list.records[0].serialNumber, 0x032D649Fu);
    const std::string cameraPath = list.records[0].devicePath;
    const std::vector<readertool::OlderReaderPath> older = readertool::olderReaderPaths();
    ASSERT_EQ(older.size(), 1u);

    IReaderDevice* camera = openAndStart(cameraPath);
    IReaderDevice* olderReader = openAndStart(older[0].path);
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(olderReader, nullptr);
    int isCamera = -1;
    ASSERT_EQ(camera->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 1);
    ASSERT_EQ(olderReader->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 0);

    // Captures alternate between the two; each keeps its own sensor, lights and settings.
    for (int round = 0; round < 2; ++round) {
        for (int light : {LM_WHITE, LM_IR}) {
            const RawFrame fromCamera = grab(*camera, kFullMode, light);
            const RawFrame fromOlder = grab(*olderReader, kFullMode, light);
            EXPECT_GT(cardOverGlass(fromCamera), 30.0);
            EXPECT_GT(cardOverGlass(fromOlder), 30.0);
        }
    }
    // The list still finds the one camera reader while both are open.
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.records[0].serialNumber, 0x032D649Fu);
}

}  // namespace
