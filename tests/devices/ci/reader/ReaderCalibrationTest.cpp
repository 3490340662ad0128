// The reader's calibration over a simulated reader: the full run over cameras, video modes and
// light modes with the MT9P031 sensor, what a failed run leaves behind, and the focus record.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ComponentFixture.h"
#include "access/MakerIds.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimLightController.h"
#include "camreader/SimMemoryRecords.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimOv5640.h"
#include "camreader/SimReaderMemory.h"
#include "camreader/SimSpiFlash.h"
#include "ci/CCamReaderDevice.h"

namespace citest {
namespace {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kFocusProduct = 0xE222;

// A simulated FX3 reader with its flash seeded, and the reader object opened on it.
class ReaderCalibrationTest : public ComponentFixture {
protected:
    void build(int deviceType, std::uint16_t productId, std::uint32_t abilities = 0) {
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = productId;
        config.firmwareVersion = 0x3312;
        sim_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(sim_->bridge(), bus_);
        simAttachSpiFlash(sim_->bridge(), flash_);
        controller_.attachTo(bus_);
        seed(1, {static_cast<std::uint8_t>(deviceType >> 8), static_cast<std::uint8_t>(deviceType)});
        if (abilities != 0)
            seed(3, {static_cast<std::uint8_t>(abilities >> 24),
                     static_cast<std::uint8_t>(abilities >> 16),
                     static_cast<std::uint8_t>(abilities >> 8),
                     static_cast<std::uint8_t>(abilities)});
        sim_->plug();
        device_ = std::make_shared<ci::CCamReaderDevice>();
        ASSERT_EQ(device_->GetUsbDevice()->Open(sim_->pathA().c_str(), 1), 0);
    }
    void seed(int record, const Bytes& bytes) { ASSERT_TRUE(simSeedFlashRecord(flash_, record, bytes)); }
    void TearDown() override {
        device_.reset();
        sim_.reset();
        platform::registry::reset();
        ComponentFixture::TearDown();
    }
    static int count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    SimI2CBus bus_;
    SimLightController controller_;
    SimSpiFlash flash_{SimSpiFlash::Capacity::Small512K};
    std::unique_ptr<SimCameraReader> sim_;
    std::shared_ptr<ci::CCamReaderDevice> device_;
};

// ---- The focus record ----

Bytes focusRecord(std::initializer_list<std::array<int, 3>> entries) {
    Bytes record(40, 0xFF);
    std::size_t i = 0;
    for (const auto& e : entries) {
        record[i] = static_cast<std::uint8_t>(e[0]);
        record[i + 1] = static_cast<std::uint8_t>(e[1]);
        record[i + 2] = static_cast<std::uint8_t>(e[2] >> 8);
        record[i + 3] = static_cast<std::uint8_t>(e[2]);
        i += 4;
    }
    return record;
}

struct FocusCase {
    const char* name;
    bool stored;  // false: record 17 erased
    Bytes before;
    std::vector<FocusEntry> given;
    int result;
    Bytes after;
};

class ReaderFocusTest : public ReaderCalibrationTest,
                        public ::testing::WithParamInterface<FocusCase> {};

TEST_P(ReaderFocusTest, SetModeMergesIntoTheStoredRecord) {
    const FocusCase& c = GetParam();
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build(21, kFocusProduct);
    if (c.stored)
        seed(17, c.before);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->ov5640());
    EXPECT_EQ(device_->CalibrateReaderFocus(true, static_cast<std::uint8_t>(c.given.size()),
                                            c.given.data()),
              c.result);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), c.after);
    device_.reset();  // the pair must outlive the reader's use of the bus
}

const FocusCase kFocus[] = {
    {"MatchingEntryTakesTheValue", true, focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}}),
     {{2, 1, 0x0123}}, 0, focusRecord({{1, 1, 0x0100}, {2, 1, 0x0123}})},
    {"ErasedRecordTakesTheEntryInSlot0", false, {}, {{2, 1, 0x0123}}, 0,
     focusRecord({{2, 1, 0x0123}})},
    {"NewEntryTakesTheFirstEmptySlot", true, focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}}),
     {{1, 2, 0x0300}}, 0, focusRecord({{1, 1, 0x0100}, {2, 1, 0x0200}, {1, 2, 0x0300}})},
    {"NoFreeSlotWritesNothing", true,
     focusRecord({{1, 1, 1}, {2, 1, 2}, {1, 2, 3}, {2, 2, 4}}), {{3, 1, 0x0123}}, -2,
     focusRecord({{1, 1, 1}, {2, 1, 2}, {1, 2, 3}, {2, 2, 4}})},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReaderFocusTest, ::testing::ValuesIn(kFocus),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderCalibrationTest, FocusMeasuredForBothLightGroupsOfOneCamera) {
    SimOv5640Pair pair([] { return false; });
    pair.attachTo(bus_);
    build(21, kFocusProduct);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    device_->ov5640().setCalibratedFocus(0x0222);
    EXPECT_EQ(device_->CalibrateReaderFocus(false, 0, nullptr), 0);
    // Without installed lights of group 2 the first value serves both groups.
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), focusRecord({{1, 1, 0x0222}, {2, 1, 0x0222}}));
    device_.reset();
}

TEST_F(ReaderCalibrationTest, FocusOnAnotherChipStoresTheRecordAndAnswersMinusOne) {
    simAttachMt9p031(bus_);
    build(1, kFocusProduct);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    ASSERT_EQ(device_->GetVideoChip(), &device_->mt9p031());
    const FocusEntry entry{1, 1, 0x0456};
    EXPECT_EQ(device_->CalibrateReaderFocus(true, 1, &entry), -1);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), focusRecord({{1, 1, 0x0456}}));
}

TEST_F(ReaderCalibrationTest, FocusOnAProductWithoutFocusIsRefused) {
    simAttachMt9p031(bus_);
    build(1, 0xE2A5);
    ASSERT_EQ(device_->Initialize(0, 0, false, false, false), 0);
    const FocusEntry entry{1, 1, 0x0456};
    EXPECT_EQ(device_->CalibrateReaderFocus(true, 1, &entry), -2);
    EXPECT_EQ(simFlashRecord(flash_, 17, 40), Bytes(40, 0xFF));
}

}  // namespace
}  // namespace citest
