// One bound for a whole update: every step draws on it, the libusb resets, claims and alternate
// settings and every PC/SC exchange included, not only the phases that have budgets of their
// own. Each row makes one kind of step slow (within what such a step may take) under a bound
// that the update's phases alone would keep; the update still ends within it.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <rfupdate/CPellawate.h>
#include <rfupdate/Dfu.h>
#include <rfupdate/MassStorageUpdate.h>
#include <rfupdate/RfidDevice.h>
#include <rfupdate/StatusCallback.h>
#include <rfupdate/UpdateRun.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using sim::updateworld::SimUpdateWorld;

// A step as slow as such a step may be (rfupdate::kStepWorstMs), just inside it.
constexpr DWORD kSlowStepMs = 4500;

struct BoundCase {
    const char* name;
    std::intptr_t mode;
    std::uint64_t boundMs;
    std::function<void(SimUpdateWorld&, sim::usb::SimDfuOptions&)> slow;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateBoundTest : public ::testing::TestWithParam<BoundCase> {
protected:
    void SetUp() override { rfupdate::SetStatusCallback(SimUpdateWorld::statusFunction()); }
    void TearDown() override { rfupdate::SetStatusCallback(nullptr); }

    SimUpdateWorld world;
};

TEST_P(UpdateBoundTest, EndsWithinTheOneBound) {
    const BoundCase& c = GetParam();
    sim::usb::SimDfuOptions options = SimUpdateWorld::defaultDfuOptions();
    c.slow(world, options);
    world.setDfuOptions(options);
    const std::string path = world.writeFirmware("rf_22_9.dfu", 22, 9, 1000, true);
    rfupdate::RfidDevice reader;
    ASSERT_EQ(reader.Connect(), 0);
    rfupdate::UpdateRun run;
    run.total = rfupdate::Deadline(c.boundMs);
    ASSERT_EQ(rfupdate::GetFileVersion(path, run.fileVersion), 0);
    const std::uint64_t start = platform::clock::nowMs();

    const int result = c.mode == 2 ? rfupdate::UpdateViaDfu(reader, path, this, run)
                                   : rfupdate::UpdateViaMassStorage(reader, path, 20, this, run);

    const std::uint64_t took = platform::clock::nowMs() - start;
    EXPECT_LE(took, c.boundMs) << "result " << result;
    // Out of time, the update cannot tell that the reader runs the new image.
    EXPECT_NE(result, 0) << "took " << took << " ms";
    EXPECT_EQ(world.usb().openHandles(), 0);
    EXPECT_EQ(world.usb().openContexts(), 0);
}

const BoundCase kBoundCases[] = {
    // The detach's reset and the one that starts the new image; the claims before the detach
    // and before the download. The device search (0.8 s), the re-enumeration wait (5 s) and a
    // small image fit the bound without them.
    {"DfuSlowResets", 2, 10000,
     [](SimUpdateWorld&, sim::usb::SimDfuOptions& o) { o.resetDelayMs = kSlowStepMs; }},
    {"DfuSlowClaims", 2, 10000,
     [](SimUpdateWorld&, sim::usb::SimDfuOptions& o) { o.claimDelayMs = kSlowStepMs; }},
    // The boot request over PC/SC, then a boot loader already in DFU mode.
    {"DfuSlowBootRequest", 2, 5000,
     [](SimUpdateWorld& w, sim::usb::SimDfuOptions& o) {
         o.startInDfuMode = true;
         w.reader().setAnswerDelay(249, kSlowStepMs);
     }},
    // The reader back from its boot loader answers its version slowly.
    {"DfuSlowLookForTheReader", 2, 3000,
     [](SimUpdateWorld& w, sim::usb::SimDfuOptions& o) {
         o.startInDfuMode = true;
         w.reader().setAnswerDelay(100, kSlowStepMs);
     }},
    {"MassStorageSlowBootRequest", 1, 8000,
     [](SimUpdateWorld& w, sim::usb::SimDfuOptions&) {
         w.reader().setAnswerDelay(247, kSlowStepMs);
     }},
    {"MassStorageSlowLookForTheReader", 1, 8000,
     [](SimUpdateWorld& w, sim::usb::SimDfuOptions&) {
         w.reader().setAnswerDelay(100, kSlowStepMs);
     }},
    // The reader never comes back from its boot loader: the look for it ends with the bound.
    {"DfuReaderNeverBack", 2, 8000,
     [](SimUpdateWorld& w, sim::usb::SimDfuOptions& o) {
         o.startInDfuMode = true;
         w.setComesBackAfterMs(600000);
     }},
    {"MassStorageReaderNeverBack", 1, 12000,
     [](SimUpdateWorld& w, sim::usb::SimDfuOptions&) { w.setComesBackAfterMs(600000); }},
};

INSTANTIATE_TEST_SUITE_P(Steps, UpdateBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
