// Camera readers end to end on the simulated benches: plugged and announced, listed, opened
// through the library's entry, started, calibrated, lit frames captured and written as images,
// the reader pulled out in the middle of a capture or a calibration, and every bench variant.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Capture.h"
#include "access/DeviceListApi.h"
#include "access/IUsbDevice.h"
#include "access/ModelTables.h"
#include "access/ReaderLibrary.h"
#include "access/UsbObserver.h"
#include "bench/SimBench.h"
#include "chips/CalibrationProfile.h"
#include "chips/ParallelCalibration.h"
#include "ci/CCamVideoChip.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "logging/Logger.h"
#include "sim_updateworld/SimUpdateWorld.h"
#include "text/TextConversion.h"

namespace {

using readertool::RawFrame;
using readertool::StepFailure;
using sim::bench::SimBench;

// Mode 1 yields 2048 x 1536 frames here; LitFramesMeetTheTargetAndFollowTheScene checks that size
// first and then uses these constants as the bounds of its windows.
constexpr int kMode = 1;
constexpr int kWidth = 2048;
constexpr int kHeight = 1536;

// Global because the progress callback gets nothing but the percentage and so has no way to reach
// the fixture. SetUp empties it, or a test would read the values of an earlier calibration.
std::vector<int> g_progress;
void recordProgress(int percent) {
    g_progress.push_back(percent);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        platform::windows::reset();
        platform::debugOutput::startCapture();
        common::log::Logger::instance()->setEnabled(true);
        g_progress.clear();
        char pattern[] = "/tmp/reader-e2e-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array, not
        // a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The order matters: the device is released while its bench still exists, the bench goes
        // next, and only then is the platform's shared state reset, with the clock last.
        release();
        bench_.reset();
        DeviceList list{};
        GetDevicesListLocked(&list);  // frees the last list's records
        common::log::Logger::instance()->setEnabled(false);
        platform::debugOutput::stopCapture();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::windows::reset();
        platform::registry::reset();
        platform::clock::useReal();
        std::filesystem::remove_all(dir_);
    }

    // Returns void because gtest's ASSERT macros leave the function they stand in with a plain
    // return.
    void plug(const char* bench) {
        bench_ = SimBench::make(bench);
        ASSERT_NE(bench_, nullptr);
        bench_->plug();
    }
    // Opens the bench's first reader by its listed path and starts it fully.
    void open() {
        device_ = OpenReaderDevice(bench_->reader(0).reader().pathA().c_str(), 0);
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    }
    void release() {
        if (device_)
            ReleaseReaderDevice(std::move(device_), true);
        // The move empties device_ only if the callee takes the pointer over. The reset makes it
        // null in either case, so the call from TearDown does nothing after a test that has
        // already released.
        device_.reset();
    }
    // Reports a failure with EXPECT, since ASSERT cannot be used in a function that returns a
    // value. The caller then gets the frame as the failed capture left it, and the message names
    // the step and its result.
    RawFrame grab(int light) {
        RawFrame frame;
        StepFailure failure;
        EXPECT_TRUE(readertool::grabFrame(*device_, kMode, light, frame, failure))
            << failure.step << " " << failure.result;
        return frame;
    }
    int calibrate(const std::vector<int>& lights) {
        return readertool::calibrate(*device_, {kMode}, lights, recordProgress);
    }
    static bool logged(const std::string& text) {
        for (const std::string& line : platform::debugOutput::takeCaptured())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string dir_;
    std::unique_ptr<SimBench> bench_;
    // Declared after bench_, so it is also destroyed before it, the same order as in TearDown.
    std::shared_ptr<IReaderDevice> device_;
};

// Mean of a window of the frame.
double mean(const RawFrame& f, int x, int y, int w, int h) {
    // Pixels are one byte each, row after row without padding: column 10 of row 2 in a frame 2048
    // wide is element 2 * 2048 + 10 = 4106. The window must lie inside the frame and must not be
    // empty, as its area is the divisor.
    double sum = 0;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            sum += f.pixels[static_cast<std::size_t>(row) * f.width + col];
    return sum / (static_cast<double>(w) * h);
}

// An image file's pixels, top row first, as the codecs read it back.
std::vector<std::uint8_t> readBack(const std::string& path, int& width, int& height) {
    ResultContainer image{};
    const std::wstring wide = common::text::utf8ToWide(path);
    // On failure the result is empty and width and height stay as the caller set them, so callers
    // start them at 0.
    if (imaging::ReadImageFile(wide.c_str(), &image, false, false) != 0 || image.payload == nullptr)
        return {};
    const auto* raw = static_cast<const RawImageContainer*>(image.payload);
    const BITMAPINFOHEADER& h = raw->header->bmiHeader;
    width = h.biWidth;
    // The sign of biHeight tells only the row order: positive means the bottom row is stored
    // first.
    height = std::abs(h.biHeight);
    const int bytes = h.biBitCount / 8;
    // Rows of a device-independent bitmap are padded to a multiple of four bytes: 2049 bytes of
    // pixels take 2052, while 2048 need no padding.
    const int stride = (width * bytes + 3) & ~3;
    std::vector<std::uint8_t> pixels;
    for (int row = 0; row < height; ++row) {
        // In a bottom-up image of 1536 rows, output row 0 comes from stored row 1535.
        const int stored = h.biHeight > 0 ? height - 1 - row : row;
        const std::uint8_t* from = raw->bits + static_cast<std::size_t>(stored) * stride;
        // Copies the pixels without the row's padding, so the result can be compared directly with
        // the packed pixels of a RawFrame.
        pixels.insert(pixels.end(), from, from + static_cast<std::size_t>(width) * bytes);
    }
    // Comes after the copy, because raw and h still refer to the image's own memory.
    imaging::FreeAllImages();
    return pixels;
}

// ---- Plugged, announced, listed, opened, started ----

// The demo's serial copy sets up its RFID reader's world on a bench that already runs on
// virtual time: the world keeps that clock, and the demo's later waits pass on it instead of
// sleeping in real time.
TEST_F(EndToEndTest, SerialCopyWorldKeepsTheClockModeInForce) {
    // A start other than 0 shows whether the world restarts the clock: 5000 + 250 must read 5250,
    // where a restarted clock would read 250.
    platform::clock::useVirtual(5000);
    {
        sim::updateworld::SimUpdateWorld world;
        EXPECT_TRUE(platform::clock::isVirtual());
        platform::clock::advance(250);
    }
    EXPECT_TRUE(platform::clock::isVirtual());
    EXPECT_EQ(platform::clock::nowMs(), 5250u);

    // The other case: starting from real time, the world switches to virtual time for its own life
    // and gives real time back when it is destroyed.
    platform::clock::useReal();
    {
        sim::updateworld::SimUpdateWorld world;
        EXPECT_TRUE(platform::clock::isVirtual());
    }
    EXPECT_FALSE(platform::clock::isVirtual());
    // Puts the fixture's virtual time back, so the first steps of TearDown run on it as after the
    // other tests.
    platform::clock::useVirtual(0);
}

TEST_F(EndToEndTest, PluggedReaderIsAnnouncedListedOpenedAndStarted) {
    auto observer = std::make_unique<hwdevicetvk::usb::ObserverWindows>();
    ASSERT_TRUE(observer->Start());
    std::vector<std::int32_t> kinds;
    hwdevicetvk::usb::ObserverCallback callback = [&](void*, std::int32_t kind, unsigned, void*) {
        kinds.push_back(kind);
    };
    // Subscribed before plug(), so that the arrival itself is reported to the callback.
    ASSERT_TRUE(
        observer->SubscribeInterface(&callback, &sim::camreader::kCameraInterfaceGuid, false));

    plug("fx3");
    // Comparing the whole vector also fails on a second report or one of another kind.
    EXPECT_EQ(kinds, (std::vector<std::int32_t>{4}));

    DeviceList list{};
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.records[0].serialNumber, 0x032D649Fu) << "composed from the seeded identity";
    // A copy, because the records belong to the list and a later GetDevicesListLocked frees them.
    const std::string path(list.records[0].devicePath);
    EXPECT_EQ(path, bench_->reader(0).reader().pathA());

    device_ = OpenReaderDevice(path.c_str(), 0);
    ASSERT_NE(device_, nullptr);
    // Starts at 0 so that the 1 expected below must have been written by the call.
    int camera = 0;
    EXPECT_EQ(device_->IsCamReader(&camera), 0);
    EXPECT_EQ(camera, 1);
    EXPECT_EQ(device_->Initialize(1, 0, false, false, false), 0);
    // The observer was declared before kinds and callback and would outlive them at the end of the
    // scope. It goes here, while the callback whose address it was given still exists.
    observer.reset();
}

// ---- Calibration ----

TEST_F(EndToEndTest, CalibrationStoresBothLightsAndTheNextOpeningLoadsThem) {
    plug("fx3-blank");
    open();
    EXPECT_TRUE(bench_->reader(0).calibrationRecord().empty());

    ASSERT_EQ(calibrate({LM_WHITE, LM_IR}), 0);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), 100);
    const std::vector<std::uint8_t> record = bench_->reader(0).calibrationRecord();
    // Two entries of 16 bytes, one for each light in the order asked for: mode in byte 0 and light
    // in byte 1, then the same at 16 and 17.
    ASSERT_EQ(record.size(), 32u);
    EXPECT_EQ(record[0], kMode);
    EXPECT_EQ(record[1], LM_WHITE);
    EXPECT_EQ(record[16], kMode);
    EXPECT_EQ(record[17], LM_IR);

    // A new device object has to get its table from the reader, so the checks below do not merely
    // see what the calibration left in memory.
    release();
    open();
    auto* chip = dynamic_cast<ci::CCamVideoChip*>(device_->GetVideoChip());
    ASSERT_NE(chip, nullptr);
    ASSERT_EQ(chip->calibrationCount(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const CalibrationEntry e = chip->calibrationEntry(i);
        const std::uint8_t* stored = record.data() + i * 16;
        EXPECT_EQ(e.lightMode, stored[1]);
        // Exposure and gain index are stored high byte first: bytes 0x01 0x2C would give 300.
        EXPECT_EQ(e.exposure, stored[2] << 8 | stored[3]);
        EXPECT_EQ(e.gainIndex, stored[4] << 8 | stored[5]);
    }
}

// ---- Lit frames ----

TEST_F(EndToEndTest, LitFramesMeetTheTargetAndFollowTheScene) {
    plug("fx3-blank");
    open();
    // The blank bench has no stored settings, and a capture without them is refused, so both
    // lights are calibrated before the first grab.
    ASSERT_EQ(calibrate({LM_WHITE, LM_IR}), 0);

    const RawFrame white = grab(LM_WHITE);
    ASSERT_EQ(white.width, kWidth);
    ASSERT_EQ(white.height, kHeight);
    ci::FrameAnalysis a;
    ASSERT_TRUE(ci::ParallelCalibration::Analyse(
        ci::mt9t001CalibrationProfile(), white.pixels.data(),
        static_cast<unsigned>(white.pixels.size()), kWidth, kHeight, 240, 1, &a));
    // up is a fraction, hence the factor 100: anything from 0.045 to 0.055 passes.
    EXPECT_NEAR(a.up * 100, 5.0, 0.5) << "white light: 5 % of the lit pixels at 240 or above";

    const RawFrame infrared = grab(LM_IR);
    ASSERT_EQ(infrared.pixels.size(), white.pixels.size());
    // The card lies in the middle; the corners show the bare glass.
    const double paper = mean(infrared, kWidth / 2 - 100, kHeight / 2 - 100, 200, 200);
    // The paper window spans columns 924 to 1123 and rows 668 to 867; this one is the top left 100
    // x 100 pixels.
    const double glass = mean(infrared, 0, 0, 100, 100);
    EXPECT_GT(paper, 2 * glass) << "infrared: bright paper on dark glass";

    // The lights off: the white light's settings, nothing switched on.
    RawFrame dark = white;
    ASSERT_EQ(device_->GetLight(false)->SetLight(LM_OFF, 0xFF), 0);
    // dark began as a copy of the white frame only to have a buffer of the right length. If this
    // call left it untouched, its mean would equal the white one and the strict comparison below
    // would fail.
    ASSERT_EQ(device_->GetVideoChip()->GetRawFrame(dark.pixels.data(),
                                                   static_cast<unsigned>(dark.pixels.size())),
              0);
    const double darkMean = mean(dark, 0, 0, kWidth, kHeight);
    EXPECT_LT(darkMean, mean(white, 0, 0, kWidth, kHeight));
    EXPECT_LT(darkMean, mean(infrared, 0, 0, kWidth, kHeight));
}

TEST_F(EndToEndTest, FramesWrittenAsPngAndBmpReadBackUnchangedAndTheToolWritesTheSame) {
    plug("fx3");
    open();
    // No calibration comes first, unlike on the blank bench: this bench already has settings that
    // the capture can use.
    const RawFrame white = grab(LM_WHITE);
    for (const char* name : {"/white.png", "/white.bmp"}) {
        const std::string path = dir_ + name;
        ASSERT_EQ(readertool::writeFrame(white, false, path), 0) << name;
        int width = 0, height = 0;
        const std::vector<std::uint8_t> pixels = readBack(path, width, height);
        EXPECT_EQ(width, kWidth) << name;
        EXPECT_EQ(height, kHeight) << name;
        EXPECT_TRUE(pixels == white.pixels) << name;
    }

    const std::string toolOut = dir_ + "/tool.png";
    // The tool runs as a process of its own and renders the frame anew, so equal pixels also show
    // that the simulation is repeatable. Its output goes to a file in dir_, which TearDown
    // removes.
    const std::string command = std::string(READERTOOL) + " grab 0 --mode 1 --light 1 " + toolOut +
                                " > " + dir_ + "/tool.txt 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, so it is unpacked first. A tool the
    // shell cannot find gives exit code 127 and fails here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    int width = 0, height = 0;
    EXPECT_TRUE(readBack(toolOut, width, height) == white.pixels)
        << "the tool's grab from the same bench and seed";
}

// ---- Failures on the way ----

// Pulls the reader out while the sensor renders the frame a capture waits for.
class UnplugWhileRendering final : public sim::camreader::SimFrameRenderer {
public:
    UnplugWhileRendering(sim::bench::SimBenchReader& reader,
                         std::shared_ptr<sim::camreader::SimFrameRenderer> scene)
        : reader_(reader), scene_(std::move(scene)) {}
    void render(const sim::camreader::SimFrameRequest& request, std::uint8_t* out) override {
        // The frame is rendered in full before the reader goes, so the capture fails through the
        // lost device and not through an unfilled buffer.
        scene_->render(request, out);
        // Rendering may be asked for again once the reader is gone; the check keeps it from being
        // unplugged twice.
        if (armed_ && reader_.reader().isPlugged())
            reader_.reader().unplug();
    }
    // Off until the test has its observer and subscription in place; frames rendered before that
    // leave the reader plugged.
    bool armed_ = false;

private:
    sim::bench::SimBenchReader& reader_;
    std::shared_ptr<sim::camreader::SimFrameRenderer> scene_;
};

TEST_F(EndToEndTest, UnplugDuringACaptureFailsInTimeAndReleasesEverything) {
    // Taken before plug(), so whatever the bench, the device and the observer open must be closed
    // again for the final count to match.
    const std::size_t handlesBefore = platform::handles::openCount();
    plug("fx3");
    open();
    sim::bench::SimBenchReader& reader = bench_->reader(0);
    // The bench owns the scene. The empty deleter lets a shared_ptr refer to it without deleting
    // it, so the unplugger must not be used after the bench is gone.
    auto unplugger = std::make_shared<UnplugWhileRendering>(
        reader, std::shared_ptr<sim::camreader::SimFrameRenderer>(&reader.scene(), [](auto*) {}));
    // Connects the sensor to the reader's own frames, bridge and lights, with only the renderer
    // replaced. The lights are passed as a function, so their state can be asked for when it is
    // needed.
    reader.sensor().connectFrames({&reader.reader().frames(), &reader.reader().bridge(),
                                   [&reader] { return reader.lights().litGroups(); }, unplugger});

    auto observer = std::make_unique<hwdevicetvk::usb::ObserverWindows>();
    ASSERT_TRUE(observer->Start());
    std::vector<void*> removed;
    hwdevicetvk::usb::ObserverCallback callback = [&](void* handle, std::int32_t kind, unsigned,
                                                      void*) {
        if (kind == 3)
            removed.push_back(handle);
    };
    // Fetched while the reader is still plugged: the subscription needs it, and the removal report
    // is compared with it afterwards.
    HANDLE handle = device_->GetUsbDevice()->GetDeviceHandle();
    ASSERT_TRUE(observer->SubscribeHandle(&callback, handle));
    // Drops what the opening logged, so the later search looks only at lines from the capture.
    platform::debugOutput::takeCaptured();

    unplugger->armed_ = true;
    RawFrame frame;
    StepFailure failure;
    const std::int64_t start = platform::clock::nowMs();
    EXPECT_FALSE(readertool::grabFrame(*device_, kMode, LM_WHITE, frame, failure));
    // The settings were accepted and the loss showed only while the frame was awaited; a reader
    // without calibration fails earlier, at "settings".
    EXPECT_EQ(failure.step, "frame");
    EXPECT_LT(failure.result, 0);
    EXPECT_LE(platform::clock::nowMs() - start, 10000) << "within the capture's time-out";
    EXPECT_TRUE(logged("Device disconnected"));
    // Exactly one removal, and for the handle subscribed.
    EXPECT_EQ(removed, (std::vector<void*>{handle}));

    // Disconnects the unplugger from the sensor before the test's locals go, and the observer
    // follows before release() because its subscription is on the device's handle.
    reader.sensor().connectFrames({});
    observer.reset();
    release();
    EXPECT_EQ(platform::handles::openCount(), handlesBefore);
}

TEST_F(EndToEndTest, UnplugDuringACalibrationStopsItWithTheStoredTableKept) {
    plug("fx3-blank");
    open();
    // Static because the progress callback captures nothing. It is assigned in a statement of its
    // own, since a static's initialiser runs only once and would keep the reader of an earlier
    // bench if the test were repeated.
    static sim::bench::SimBenchReader* reader = nullptr;
    reader = &bench_->reader(0);
    platform::debugOutput::takeCaptured();
    const int result = readertool::calibrate(*device_, {kMode}, {LM_WHITE, LM_IR}, [](int) {
        // Progress can be reported more than once; only the first report unplugs.
        if (reader->reader().isPlugged())
            reader->reader().unplug();
    });
    EXPECT_LT(result, 0);
    EXPECT_TRUE(logged("Device disconnected"));
    // The bench started without a record, so an empty one means that the broken calibration stored
    // no partial table.
    EXPECT_TRUE(bench_->reader(0).calibrationRecord().empty());
    release();
}

TEST_F(EndToEndTest, ReaderWithoutCalibrationRefusesTheCaptureAtItsSettings) {
    plug("fx3-blank");
    open();
    platform::debugOutput::takeCaptured();
    RawFrame frame;
    StepFailure failure;
    EXPECT_FALSE(readertool::grabFrame(*device_, kMode, LM_WHITE, frame, failure));
    // Refused before any frame is awaited, as no entry exists for this mode and light.
    EXPECT_EQ(failure.step, "settings");
    EXPECT_LT(failure.result, 0);
}

// ---- Every bench variant ----

struct VariantCase {
    // Becomes part of the test's name, where gtest allows only letters, digits and underscores.
    const char* name;
    const char* bench;
    // As the list composes it from the seeded identity; unset where the model tables know no
    // serial digit for the sensor.
    std::optional<std::uint32_t> serial;
    bool display = false;  // the full start brings the touch display up
    int videoMode = 1;     // one the sensor's driver takes
};

class BenchVariantTest : public EndToEndTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(BenchVariantTest, ListsOpensStartsCalibratesAndCaptures) {
    plug(GetParam().bench);
    DeviceList list{};
    ASSERT_EQ(GetDevicesListLocked(&list), kDeviceListOk);
    ASSERT_EQ(list.count, 1);
    // Where no serial is expected, the reader must still be listed; only its number goes
    // unchecked.
    if (GetParam().serial) {
        EXPECT_EQ(list.records[0].serialNumber, *GetParam().serial);
    }
    open();
    // Compares two truth values, so a display that appears on a bench without one fails as well.
    EXPECT_EQ(device_->GetDisplay() != nullptr, GetParam().display);
    const int mode = GetParam().videoMode;
    std::int32_t width = 0, height = 0, bytes = 0;
    // The byte count for the mode is what the captured frame is measured against below.
    ASSERT_EQ(VideoModeToFrameSize(mode, &width, &height, &bytes), 0);
    // Calibrates the very mode and light captured next, so the test does not depend on what the
    // bench has stored.
    ASSERT_EQ(readertool::calibrate(*device_, {mode}, {LM_WHITE}, recordProgress), 0);
    RawFrame frame;
    StepFailure failure;
    ASSERT_TRUE(readertool::grabFrame(*device_, mode, LM_WHITE, frame, failure))
        << failure.step << " " << failure.result;
    EXPECT_EQ(frame.pixels.size(), static_cast<std::size_t>(bytes));
    EXPECT_GT(mean(frame, 0, 0, frame.width, frame.height), 0) << "a lit card, not a blank buffer";
}

// Members left out keep their defaults, no display and video mode 1. A row that needs another mode
// has to spell out the false before it, as the members are given in order.
const VariantCase kVariants[] = {
    {"Fx3WithMt9t001AndFlash", "fx3-blank", 0x032D649F},
    {"Fx2WithMt9p031AndEeprom", "fx2", 0x067C118D},
    {"Fx3WithMt9f002", "fx3-mt9f002", std::nullopt},
    {"Fx3WithMt9j003", "fx3-mt9j003", 0x02A23DA6, false, 24},  // its full-resolution mode
    {"Fx3WithTouchDisplay", "fx3-display", 0x01267FB1, true},
    {"Fx3WithAr1820hs", "fx3-ar1820hs", std::nullopt, false, 40},
    {"Fx3WithOv5640", "fx3-ov5640", std::nullopt, false, 7},
};
INSTANTIATE_TEST_SUITE_P(Benches, BenchVariantTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
