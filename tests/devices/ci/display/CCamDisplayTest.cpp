// The touch display against the simulated display controller: set-up and its failures, the
// stored calibration, pictures, status texts, taps, gauges, the command ring, calibration and
// the polling thread's life.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DisplayRig.h"
#include "LoggedDeviceTest.h"
#include "RaceCalls.h"
#include "ci/CCamDisplay.h"

namespace displaytest {
namespace {

// Runs a CCamDisplay with its polling thread against a simulated controller held by DisplayRig,
// and checks what it wrote, logged and drew. The DisplayTest fixture does the shared work: build()
// makes the rig and an uninitialized display, start() initializes it and waits for the ready
// screen, and small helpers read the last frame. The parameterized suites derive from it and add a
// table of cases. Since the thread works on its own, a test waits on the simulator's counters,
// stops the thread or holds the device lock before it relies on exact counts.
constexpr std::uint32_t kRegCmdRead = 0x1024E4;
constexpr std::uint32_t kRegCmdWrite = 0x1024E8;
// Start of the 4096-byte command ring. The two registers above hold offsets into the ring, not
// addresses.
constexpr std::uint32_t kRamCmd = 0x108000;
// Command words for the ring: the first opens a display list, the second shows it as a frame, and
// the third loads a picture from the bytes that follow its two parameters.
constexpr std::uint32_t kDlStart = 0xFFFFFF00, kSwap = 0xFFFFFF01, kLoadImage = 0xFFFFFF24;
const std::string kReady = "Device is ready for scanning";

// The bar at the bottom shows the current screen, counted from 1, at x 16 and the number of
// screens at x 38. A missing text reads as an empty string, so the comparison fails instead of
// following a null pointer.
std::string barScreen(const SimDisplayFrame& f) {
    const SimDisplayText* t = f.textAt(16, 215);
    return t != nullptr ? t->text : "";
}
std::string barCount(const SimDisplayFrame& f) {
    const SimDisplayText* t = f.textAt(38, 215);
    return t != nullptr ? t->text : "";
}
// Counts lines that hold the text, so a line with the text twice counts once.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

class DisplayTest : public devicetest::LoggedDeviceTest {
protected:
    // Leaves the display uninitialized, so a test can still change the simulator or the stored
    // calibration that Initialize will meet.
    void build(const DisplayRigConfig& config = {}) {
        rig_ = std::make_unique<DisplayRig>(config);
        ASSERT_TRUE(rig_->opened());
        display_ = std::make_unique<ci::CCamDisplay>();
    }
    void TearDown() override {
        display_.reset();  // joins the thread while the reader it borrows still exists
        rig_.reset();
        LoggedDeviceTest::TearDown();
    }
    SimDisplayController& sim() { return rig_->display(); }
    // Initialize, then the ready text the thread draws once its start delay is over.
    void start() {
        ASSERT_EQ(display_->Initialize(rig_.get(), 1), 0);
        ASSERT_TRUE(waitForLastFrame([](const auto& f) { return f.hasText(kReady); }));
    }
    template <typename Pred>
    bool waitForLastFrame(Pred pred) {
        // Only the newest frame is put to the predicate, so a matching frame that has already been
        // replaced does not end the wait. The empty check has to come first because back() needs
        // an element.
        return sim().waitForFrames(
            [&](const std::vector<SimDisplayFrame>& f) { return !f.empty() && pred(f.back()); });
    }
    // With no frame drawn this gives an empty frame, in which the text lookups find nothing.
    SimDisplayFrame last() { return sim().lastFrame().value_or(SimDisplayFrame{}); }
    // A tap, then the poll that took it and one more: whatever it caused has been drawn.
    void tapAndSettle(std::uint16_t x) {
        // Read before the tap, so the poll that takes the tap is among the two waited for.
        const std::size_t reads = sim().touchReads();
        sim().tap(x, 120);
        ASSERT_TRUE(sim().waitForTouchReads(reads + 2));
    }
    // The pictures are 320 by 210, the size AddScreen accepts. The status screen comes first in
    // the count, so n pictures make n + 1 screens.
    void addPictures(int count) {
        const Bytes jpeg = makeJpeg(320, 210, false);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(display_->AddScreen(jpeg.data(), static_cast<unsigned>(jpeg.size()), false),
                      0);
    }

    std::unique_ptr<DisplayRig> rig_;
    // Declared after the rig, so it is also destroyed first if the members go without TearDown.
    std::unique_ptr<ci::CCamDisplay> display_;
};

// ---- Initialize ----

TEST_F(DisplayTest, InitializeSetsUpTheControllerInOrderAndUploadsTheLogo) {
    build();
    start();
    EXPECT_EQ(sim().hostCommands(), (Bytes{0x44, 0x62, 0x68, 0x00}));
    const std::vector<SimDisplayWrite> expected = {
        {0x102490, 0, 1},          {0x10246C, 0, 1},          {0x1024C4, 0, 1},
        {0x102428, 408, 2},        {0x10242C, 70, 2},         {0x102434, 0, 2},
        {0x102438, 10, 2},         {0x10243C, 263, 2},        {0x102440, 13, 2},
        {0x102448, 0, 2},          {0x10244C, 2, 2},          {0x102460, 2, 1},
        {0x102468, 0, 1},          {0x102430, 320, 2},        {0x102444, 240, 2},
        {0x1024F0, 3, 1},          {0x1024F4, 1, 1},          {0x102480, 0, 1},
        {0x100000, 0x02000000, 4}, {0x100004, 0x26000007, 4}, {0x100008, 0x00000000, 4},
        {0x102450, 2, 1},          {0x10248C, 0x80, 1},       {0x102490, 0x80, 1},
        {0x1024C0, 250, 2},        {0x1024C4, 48, 1},         {0x10246C, 8, 1},
    };
    const std::vector<SimDisplayWrite> writes = sim().registerWrites();
    // Drawing and polling may write more registers after the set-up, so only the first writes are
    // compared. The size check keeps the range below within the vector.
    ASSERT_GE(writes.size(), expected.size());
    EXPECT_EQ(std::vector<SimDisplayWrite>(writes.begin(), writes.begin() + expected.size()),
              expected);
    std::ifstream file(PELLAW_DATA_DIR "/display_logo.argb1555", std::ios::binary);
    const Bytes logo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(logo.size(), 5000u);
    // The logo is 50 by 50 pixels of two bytes, which gives 5000 bytes and the stride of 100
    // checked below. Pictures are loaded right behind it, at 5000.
    EXPECT_EQ(sim().memory(0, 5000), logo);
    // The first screen said "Initializing...", and the logo is drawn from RAM_G at 0.
    const std::vector<SimDisplayFrame> frames = sim().frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(frames[1].hasText("Initializing..."));
    ASSERT_EQ(frames[1].bitmaps.size(), 1u);
    const SimDisplayBitmap& b = frames[1].bitmaps[0];
    // The fields are compared as one vector, so a failure prints them together.
    EXPECT_EQ(std::vector<int>({b.handle, static_cast<int>(b.source), b.format, b.stride,
                                b.layoutHeight, b.width, b.height, b.x, b.y}),
              std::vector<int>({0, 0, 0, 100, 50, 50, 50, 9, 5}));
    EXPECT_TRUE(sim().faults().empty());
    EXPECT_EQ(display_->displayType(), 1);
}

// Each case spoils one condition of the set-up: the clock command's answer, the chip id, or a
// driver version that can send raw commands.
struct FailureCase {
    const char* name;
    bool clockAnswers;
    std::uint8_t chipId;
    SimDriverVersion driver;
};

class DisplayFailureTest : public DisplayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DisplayFailureTest, NoControllerFailsForGoodWithoutTraffic) {
    const FailureCase& c = GetParam();
    build({c.driver, false});
    sim().setClockExternalAnswers(c.clockAnswers);
    sim().setChipId(c.chipId);
    EXPECT_EQ(display_->Initialize(rig_.get(), 0), -44);
    EXPECT_TRUE(display_->failed());
    // Initialize has already used the bus. Emptying the log here makes the check below cover only
    // the calls made after the failure.
    rig_->bus().clearLog();
    const Bytes jpeg = makeJpeg(320, 210, false);
    int width = 0, height = 0;
    // The failure is remembered: each of these calls returns the same -44 as Initialize and sends
    // nothing, even with arguments that would otherwise be good. Uninitialize alone still returns
    // 0, so an owner can shut down without asking first.
    EXPECT_EQ(display_->ClrAll(), -44);
    EXPECT_EQ(display_->ChangeStatusString(1), -44);
    EXPECT_EQ(display_->SetFirstActiveScreen(), -44);
    EXPECT_EQ(display_->AddScreen(jpeg.data(), static_cast<unsigned>(jpeg.size()), false), -44);
    EXPECT_EQ(display_->GetScreenSize(&width, &height), -44);
    EXPECT_EQ(display_->TouchCalibration(), -44);
    EXPECT_EQ(display_->RunTouchThread(), -44);
    EXPECT_EQ(display_->StopTouchThread(), -44);
    EXPECT_TRUE(rig_->bus().log().empty());
    EXPECT_EQ(display_->Uninitialize(), 0);
}

// 10.5.3 is the last version refused; the next test shows that 10.5.4 is enough.
const FailureCase kFailureCases[] = {
    {"ClockNotAcknowledged", false, 0x7C, {10, 5, 10}},
    {"WrongChipId", true, 0x7D, {10, 5, 10}},
    {"DriverWithoutRawCommand", true, 0x7C, {10, 5, 3}},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, DriverWithRawCommandReachesTheController) {
    build({{10, 5, 4}, false});
    start();
    EXPECT_FALSE(display_->failed());
}

// The stored calibration is 24 bytes, six 32-bit values, and each goes to a register of its own.
struct CalibrationLoadCase {
    const char* name;
    Bytes stored;
    const char* logged;
    std::vector<SimDisplayWrite> transformWrites;
};

class DisplayCalibrationLoadTest : public DisplayTest,
                                   public ::testing::WithParamInterface<CalibrationLoadCase> {};

TEST_P(DisplayCalibrationLoadTest, StoredTransformIsLoadedUnlessNothingStored) {
    const CalibrationLoadCase& c = GetParam();
    build();
    // Must come before start(), since Initialize is what reads the stored values.
    rig_->storeCalibration(c.stored);
    start();
    EXPECT_TRUE(contains(logLines(), c.logged));
    std::vector<SimDisplayWrite> transform;
    for (const auto& w : sim().registerWrites()) {
        // The six transform registers lie four bytes apart from 0x10251C to 0x102530. Other writes
        // of the start are left out.
        if (w.address >= 0x10251C && w.address <= 0x102530)
            transform.push_back(w);
    }
    // Compares order and width too. With nothing stored the list must be empty, so the controller
    // keeps the transform it had.
    EXPECT_EQ(transform, c.transformWrites);
}

// Values are stored low byte first: the bytes 00 0A FF FF become 0xFFFF0A00. All zeros and all
// 0xFF both count as nothing stored.
const CalibrationLoadCase kCalibrationLoadCases[] = {
    {"NothingStored",
     Bytes(24, 0),
     "CCamDisplay::loadTouchCalibration: No data stored in memory",
     {}},
    // Memory never written reads all 0xFF: nothing is loaded from it either.
    {"Erased", Bytes(24, 0xFF), "CCamDisplay::loadTouchCalibration: No data stored in memory", {}},
    {"Stored",
     {0x00, 0x80, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF,
      0xF0, 0xFF, 0xFF, 0xFF, 0x00, 0x7F, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00},
     "CCamDisplay::loadTouchCalibration: Data is loaded",
     {{0x10251C, 0x00008000, 4},
      {0x102520, 0x00000012, 4},
      {0x102524, 0xFFFF0A00, 4},
      {0x102528, 0xFFFFFFF0, 4},
      {0x10252C, 0x00007F00, 4},
      {0x102530, 0x00001234, 4}}},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayCalibrationLoadTest,
                         ::testing::ValuesIn(kCalibrationLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Screens ----

TEST_F(DisplayTest, BaselinePictureIsAddedBehindTheStatusScreenAndShownFirst) {
    build();
    start();
    const Bytes jpeg = makeJpeg(320, 210, false, 0x20, 0x80, 0xE0);
    // Drops the lines of the start, so the next check sees only those of AddScreen.
    logLines();
    ASSERT_EQ(display_->AddScreen(jpeg.data(), static_cast<unsigned>(jpeg.size()), false), 0);
    EXPECT_TRUE(contains(logLines(), "CCamDisplay::AddScreen: added new display, total = 2"));
    SimDisplayFrame f = last();
    EXPECT_TRUE(f.hasText("Tarvik Z19"));
    // Adding a picture raises the count but does not switch to it: the status screen is still the
    // one shown.
    EXPECT_EQ(barScreen(f) + "/" + barCount(f), "1/2");
    ASSERT_EQ(display_->SetFirstActiveScreen(), 0);
    f = last();
    EXPECT_EQ(barScreen(f) + "/" + barCount(f), "2/2");
    EXPECT_FALSE(f.hasText("Tarvik Z19"));
    ASSERT_EQ(f.bitmaps.size(), 1u);
    const SimDisplayBitmap& b = f.bitmaps[0];
    // RGB565 takes two bytes a pixel, so the stride is 320 * 2 = 640.
    EXPECT_EQ(std::vector<int>({b.handle, static_cast<int>(b.source), b.format, b.stride,
                                b.layoutHeight, b.width, b.height, b.x, b.y}),
              std::vector<int>({1, 5000, 7, 640, 210, 320, 210, 0, 0}));
    ASSERT_EQ(f.images.size(), 1u);
    EXPECT_TRUE(f.images[0].decoded);
    EXPECT_EQ(f.images[0].destination, 5000u);
    EXPECT_EQ(f.images[0].width, 320);
    EXPECT_EQ(f.images[0].height, 210);
    // The picture's colour in RGB565 in RAM_G at 5000: red 0x20 >> 3, green 0x80 >> 2, blue
    // 0xE0 >> 3, give or take the JPEG's rounding.
    const Bytes pixel = sim().memory(5000 + 2 * (100 * 320 + 160), 2);
    // The low byte comes first in memory. The shifts then take five bits of red, six of green and
    // five of blue.
    const int rgb565 = pixel[0] | pixel[1] << 8;
    EXPECT_NEAR(rgb565 >> 11, 4, 1);
    EXPECT_NEAR((rgb565 >> 5) & 0x3F, 32, 1);
    EXPECT_NEAR(rgb565 & 0x1F, 28, 1);
    int width = 0, height = 0;
    EXPECT_EQ(display_->GetScreenSize(&width, &height), 0);
    // Both sizes in one number: 320 * 1000 + 210.
    EXPECT_EQ(width * 1000 + height, 320210);
    EXPECT_TRUE(sim().faults().empty());
}

struct RefusedCase {
    const char* name;
    // A function and not the bytes, so a picture is made only by the test that uses it.
    Bytes (*data)();
    bool formatFlag;
    bool null;
};

class DisplayRefusedPictureTest : public DisplayTest,
                                  public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DisplayRefusedPictureTest, IsRefusedAndNothingStored) {
    const RefusedCase& c = GetParam();
    build();
    start();
    // A refusal must not redraw, so the frame count has to stay as it is.
    const std::size_t frames = sim().frameCount();
    const Bytes data = c.data();
    EXPECT_EQ(display_->AddScreen(c.null ? nullptr : data.data(),
                                  static_cast<unsigned>(data.size()), c.formatFlag),
              -2);
    EXPECT_EQ(sim().frameCount(), frames);
    // With the status screen alone this succeeds and stays on it, which also shows that the
    // refused picture was not kept.
    ASSERT_EQ(display_->SetFirstActiveScreen(), 0);
    EXPECT_EQ(barScreen(last()) + "/" + barCount(last()), "1/1");
}

// The size must be exactly 320 by 210: 30 lines more or one column less is refused. FormatFlag and
// Null use a picture that would be accepted, so the flag or the pointer alone causes the -2.
const RefusedCase kRefusedCases[] = {
    {"Taller", [] { return makeJpeg(320, 240, false); }, false, false},
    {"Narrower", [] { return makeJpeg(319, 210, false); }, false, false},
    {"Progressive", [] { return makeJpeg(320, 210, true); }, false, false},
    {"Png",
     [] {
         return Bytes{0x89, 'P',  'N',  'G',  0x0D, 0x0A, 0x1A, 0x0A,
                      0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R'};
     },
     false, false},
    {"FormatFlag", [] { return makeJpeg(320, 210, false); }, true, false},
    {"OneByte", [] { return Bytes{0xFF}; }, false, false},
    {"SoiOnly",
     [] {
         return Bytes{0xFF, 0xD8};
     },
     false, false},
    // The frame header's fields would lie past the data's end.
    {"TruncatedFrameHeader", [] { return Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00}; },
     false, false},
    {"Null", [] { return makeJpeg(320, 210, false); }, false, true},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayRefusedPictureTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The status screen and 254 pictures make 255 screens. One more is refused, and the count in the
// bar stays at 255.
TEST_F(DisplayTest, PictureBeyondTwoHundredFiftyFourIsRefused) {
    build();
    start();
    addPictures(254);
    const Bytes jpeg = makeJpeg(320, 210, false);
    EXPECT_EQ(display_->AddScreen(jpeg.data(), static_cast<unsigned>(jpeg.size()), false), -2);
    EXPECT_EQ(barCount(last()), "255");
}

struct StatusCase {
    const char* name;
    int status;
    const char* text;
};

class DisplayStatusTest : public DisplayTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DisplayStatusTest, StatusScreenShowsTheChosenText) {
    const StatusCase& c = GetParam();
    build();
    start();
    ASSERT_EQ(display_->ChangeStatusString(c.status), 0);
    const SimDisplayFrame f = last();
    const SimDisplayText* banner = f.textAt(97, 13);
    // Asserted, because the lines below follow the pointer.
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text, "Tarvik Z19");
    EXPECT_EQ(banner->font, 30);
    EXPECT_EQ(banner->colour, 0xAA55FFu);
    const SimDisplayText* status = f.textAt(160, 100);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text, c.text);
    EXPECT_EQ(status->font, 28);
    EXPECT_EQ(status->options, 0x200);
}

// Only 2 and 3 have a text of their own. Any other number here, the negative one included, falls
// back to the ready text and is not an error.
const StatusCase kStatusCases[] = {
    {"Zero", 0, "Device is ready for scanning"},
    {"One", 1, "Device is ready for scanning"},
    {"Scanning", 2, "Scanning..."},
    {"Calibrating", 3, "Calibrating, please wait"},
    {"Four", 4, "Device is ready for scanning"},
    {"Negative", -1, "Device is ready for scanning"},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Taps ----

struct TapCase {
    const char* name;
    int startScreen;
    std::uint16_t x;
    int expectedScreen;
    const char* loggedX;  // the direction log's x field, or null when not checked
};

class DisplayTapTest : public DisplayTest, public ::testing::WithParamInterface<TapCase> {};

// Screen 0 is the status screen and 1 and 2 are the two pictures. The start screen is reached by
// the calls a host would use: SetFirstActiveScreen for 1, then a forward tap at 216 for 2.
TEST_P(DisplayTapTest, TapMovesOrLeavesTheScreen) {
    const TapCase& c = GetParam();
    build();
    start();
    addPictures(2);
    if (c.startScreen >= 1) {
        ASSERT_EQ(display_->SetFirstActiveScreen(), 0);
    }
    if (c.startScreen == 2)
        tapAndSettle(216);
    ASSERT_EQ(barScreen(last()), std::to_string(c.startScreen + 1));
    // Taken once the start screen is settled, so the frames of the preparation are not counted.
    const std::size_t frames = sim().frameCount();
    logLines();
    tapAndSettle(c.x);
    const bool moves = c.expectedScreen != c.startScreen;
    // A tap that changes the screen draws one frame. A tap that leaves it alone draws none, not
    // even the same screen again.
    EXPECT_EQ(sim().frameCount(), frames + (moves ? 1 : 0));
    EXPECT_EQ(barScreen(last()), std::to_string(c.expectedScreen + 1));
    if (c.loggedX != nullptr) {
        const auto lines = logLines();
        // Coordinates are logged in hexadecimal, padded with blanks to four places: the y of 120
        // is 0x78 and appears as two blanks and 78.
        EXPECT_TRUE(contains(lines, std::string("xcoord = 0x") + c.loggedX + ", ycoord = 0x  78"));
        EXPECT_TRUE(contains(lines, "SensorThread: Return data incorrect = 0x0"));
    }
}

// x from 0 to 104 goes back, 105 to 215 does nothing, 216 to 319 goes forward, and 320 is off the
// panel. Each limit is tried from both sides. At the first and the last screen a tap stays put and
// does not wrap round.
const TapCase kTapCases[] = {
    {"BackBandEnd", 1, 104, 0, nullptr},          {"JustPastBackBand", 1, 105, 1, "  69"},
    {"JustBeforeForwardBand", 1, 215, 1, "  d7"}, {"ForwardBandStart", 1, 216, 2, nullptr},
    {"ForwardBandEnd", 1, 319, 2, nullptr},       {"PastThePanel", 1, 320, 1, " 140"},
    {"ForwardOnLastScreen", 2, 319, 2, nullptr},  {"BackOnStatusScreen", 0, 0, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayTapTest, ::testing::ValuesIn(kTapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Gauges ----

struct GaugeCase {
    const char* name;
    std::uint8_t level;
    int primitive;  // of the fill or the cross
    std::uint32_t colour;
    std::vector<std::pair<int, int>> vertices;
    const char* text;  // null: none
};

class DisplayGaugeTest : public DisplayTest, public ::testing::WithParamInterface<GaugeCase> {};

// Draws one gauge alone between a list start and a swap, so the frame holds its three shapes and
// nothing of the normal screen.
TEST_P(DisplayGaugeTest, LevelDrawsItsFillOrCross) {
    const GaugeCase& c = GetParam();
    build();
    start();
    std::lock_guard hold(rig_->deviceLock());  // the polling thread draws nothing meanwhile
    display_->CmdWrite(kDlStart);
    display_->DrawChargeGauge(280, c.level);
    display_->CmdWrite(kSwap);
    const SimDisplayFrame f = last();
    // Asserted, because the checks below index the three shapes.
    ASSERT_EQ(f.shapes.size(), 3u);
    // The outline and the terminal, then the fill or the cross.
    EXPECT_EQ(f.shapes[0].vertices,
              (std::vector<std::pair<int, int>>{
                  {280, 215}, {306, 215}, {306, 235}, {280, 235}, {280, 215}}));
    EXPECT_EQ(f.shapes[1].vertices,
              (std::vector<std::pair<int, int>>{{306, 223}, {310, 223}, {310, 227}, {306, 227}}));
    // The third shape depends on the level: a filled rectangle up to 100, a cross above.
    EXPECT_EQ(f.shapes[2].primitive, c.primitive);
    EXPECT_EQ(f.shapes[2].colour, c.colour);
    EXPECT_EQ(f.shapes[2].vertices, c.vertices);
    if (c.text == nullptr) {
        EXPECT_TRUE(f.texts.empty());
    } else {
        ASSERT_EQ(f.texts.size(), 1u);
        EXPECT_EQ(f.texts[0].text, c.text);
        // The text starts 7 pixels left of the gauge and 3 above it: 280 - 7 = 273 and 215 - 3 =
        // 212.
        EXPECT_EQ(f.texts[0].x, 273);
        EXPECT_EQ(f.texts[0].y, 212);
        EXPECT_EQ(f.texts[0].options, 0x800);
    }
}

// The fill has three widths and does not grow with each percent: red to x 290 up to 19, yellow to
// 297 from 20 to 50, green to 304 from 51. So 51 and 100 draw the same rectangle and only the text
// differs. 101 and 0xFF are no levels and give the cross without text.
const GaugeCase kGaugeCases[] = {
    {"FiftyOneGreen", 51, 9, 0x00FF67, {{282, 217}, {304, 233}}, "51%"},
    {"FiftyYellow", 50, 9, 0xFFFF00, {{282, 217}, {297, 233}}, "50%"},
    {"TwentyYellow", 20, 9, 0xFFFF00, {{282, 217}, {297, 233}}, "20%"},
    {"NineteenRed", 19, 9, 0xFF0000, {{282, 217}, {290, 233}}, "19%"},
    {"ZeroRed", 0, 9, 0xFF0000, {{282, 217}, {290, 233}}, "0%"},
    {"HundredGreen", 100, 9, 0x00FF67, {{282, 217}, {304, 233}}, "100%"},
    {"HundredOneCross",
     101,
     3,
     0xFF0000,
     {{284, 219}, {302, 231}, {302, 219}, {284, 231}},
     nullptr},
    {"NotAvailableCross",
     0xFF,
     3,
     0xFF0000,
     {{284, 219}, {302, 231}, {302, 219}, {284, 231}},
     nullptr},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayGaugeTest, ::testing::ValuesIn(kGaugeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, ChargeLevelsFromTheLightRedrawTheBar) {
    build({{}, true});
    ASSERT_TRUE(rig_->lightStarted());
    start();
    // No level read yet: both gauges are crossed out.
    EXPECT_FALSE(last().hasText("51%"));
    rig_->lightController().setCharge(51, 0);
    rig_->lightController().setSecondCharge(19);
    // The second byte picks the charge to read, 0 or 1. The display is not called here: reading
    // the levels through the light is enough to bring the redraw.
    for (std::uint8_t index : {0, 1}) {
        std::uint8_t level[2] = {0xFF, index};
        ASSERT_EQ(rig_->light().ExecuteCommand(LEC_GET_CHARGE, level), 0);
    }
    // Waits for both texts in one frame, since the two levels are read one after the other and a
    // frame between them may show only the first.
    ASSERT_TRUE(waitForLastFrame([](const SimDisplayFrame& f) {
        const SimDisplayText* first = f.textAt(273, 212);
        const SimDisplayText* second = f.textAt(178, 212);
        return first != nullptr && first->text == "51%" && second != nullptr &&
               second->text == "19%";
    }));
    const SimDisplayFrame f = last();
    EXPECT_TRUE(f.hasText(kReady));  // the status screen redrawn, not reloaded
    EXPECT_TRUE(f.images.empty());
}

// ---- Command ring ----

struct RingCase {
    // Offsets are set directly, so a case can place the free space anywhere in the ring.
    const char* name;
    std::uint32_t read, write;
    bool accepted;
};

class DisplayRingTest : public DisplayTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(DisplayRingTest, WordGoesInOnlyWithMoreThanFourBytesFree) {
    const RingCase& c = GetParam();
    build();
    start();
    std::lock_guard hold(rig_->deviceLock());
    // A stalled coprocessor takes nothing from the ring, so the free space stays as the case set
    // it.
    sim().setCoprocessor(SimCoprocessor::Stalled);
    sim().setRingOffsets(c.read, c.write);
    const std::size_t reads = sim().readCount(kRegCmdRead);
    const int result = display_->CmdWrite(0x04123456);
    if (c.accepted) {
        EXPECT_EQ(result, 0);
        // With room at hand one look at the read offset is enough. Without room CmdWrite looks 255
        // times, then returns -45 and leaves the write offset alone.
        EXPECT_EQ(sim().readCount(kRegCmdRead) - reads, 1u);
        EXPECT_EQ(sim().read32(kRamCmd + c.write), 0x04123456u);
        // The write offset moves on by one word and wraps at 4096.
        EXPECT_EQ(sim().read32(kRegCmdWrite), (c.write + 4) % 4096);
    } else {
        EXPECT_EQ(result, -45);
        EXPECT_EQ(sim().readCount(kRegCmdRead) - reads, 255u);
        EXPECT_EQ(sim().read32(kRegCmdWrite), c.write);
    }
}

// Free space is 4096 - ((write - read) mod 4096). For read 12 and write 4 that is 4096 - 4088 = 8,
// and the word goes in; for read 8 and write 4 it is 4, and the word is refused. Using the last
// four bytes would make both offsets equal, which means an empty ring.
const RingCase kRingCases[] = {
    {"Empty", 400, 400, true},
    {"EightFreeWriteAhead", 0, 4088, true},
    {"EightFreeWriteWrapped", 12, 4, true},
    {"FourFreeWriteAhead", 0, 4092, false},
    {"FourFreeWriteWrapped", 8, 4, false},
    {"FourFreeAtTheEnd", 4092, 4088, false},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayRingTest, ::testing::ValuesIn(kRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    SimCoprocessor mode;
    std::size_t bytesPerRead;
};

class DisplayStreamTest : public DisplayTest, public ::testing::WithParamInterface<StreamCase> {};

// The picture is longer than the ring, so CmdStream has to send it in parts, waiting for space and
// wrapping at the end. It must arrive whole with a coprocessor that keeps up and with one that
// lags.
TEST_P(DisplayStreamTest, PictureStreamWrapsAtTheRingEndAndDecodesWhole) {
    const StreamCase& c = GetParam();
    build();
    start();
    const Bytes jpeg = makeJpeg(320, 210, false, 0x40, 0x90, 0x30, true);
    ASSERT_GT(jpeg.size(), 4096u);  // more than the ring holds
    std::lock_guard hold(rig_->deviceLock());
    sim().setCoprocessor(c.mode, c.bytesPerRead);
    // Starts 96 bytes before the ring's end. The four words below use 16 of them, so the picture's
    // first bytes already meet the wrap after 80.
    sim().setRingOffsets(4000, 4000);
    for (std::uint32_t word : {kDlStart, kLoadImage, 5000u, 0u})
        ASSERT_EQ(display_->CmdWrite(word), 0);
    EXPECT_EQ(display_->CmdStream(jpeg.data(), static_cast<unsigned>(jpeg.size())), 0);
    ASSERT_EQ(display_->CmdWrite(kSwap), 0);
    // The lagging coprocessor may still have words waiting, so it is switched to immediate before
    // the last write.
    sim().setCoprocessor(SimCoprocessor::Immediate);
    ASSERT_EQ(display_->CmdWrite(0x04000000), 0);  // drains what is left
    EXPECT_TRUE(sim().faults().empty()) << sim().faults().front();
    const SimDisplayFrame f = last();
    ASSERT_EQ(f.images.size(), 1u);
    EXPECT_TRUE(f.images[0].decoded);
    EXPECT_EQ(f.images[0].streamBytes, jpeg.size());
    EXPECT_EQ(f.images[0].width * 1000 + f.images[0].height, 320210);
}

// No pointer, no bytes and an empty text are each refused with -2.
TEST_F(DisplayTest, StreamRefusesNoData) {
    build();
    start();
    const std::uint8_t byte = 0;
    EXPECT_EQ(display_->CmdStream(nullptr, 4), -2);
    EXPECT_EQ(display_->CmdStream(&byte, 0), -2);
    EXPECT_EQ(display_->CmdText(0, 0, 27, 0, ""), -2);
}

const StreamCase kStreamCases[] = {
    {"ConsumedAtOnce", SimCoprocessor::Immediate, 0},
    {"Lagging", SimCoprocessor::Lagging, 256},
};
INSTANTIATE_TEST_SUITE_P(Display, DisplayStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Calibration ----

TEST_F(DisplayTest, CalibrationWithoutTapsTimesOutAndStoresNothing) {
    build();
    start();
    ASSERT_EQ(display_->StopTouchThread(), 0);  // a paused thread moves no clock
    logLines();
    const std::uint64_t t0 = platform::clock::nowMs();
    const std::size_t reads = sim().readCount(kRegCmdRead);
    // A timeout also returns 0. Only the log and the stored data tell it from a finished
    // calibration.
    EXPECT_EQ(display_->TouchCalibration(), 0);
    // 390 polls, 500 ms apart, make 195000 ms of virtual time.
    EXPECT_EQ(platform::clock::nowMs() - t0, 195000u);
    // One poll every 500 ms: the reads of CMD_READ between the first poll and the last.
    const std::vector<std::uint64_t> times = sim().readTimes(kRegCmdRead);
    std::vector<std::uint64_t> polls;
    for (std::size_t i = reads; i < times.size(); ++i) {
        // Reads at t0 belong to the drawing of the calibration screen. Several reads at one time
        // count as one poll, since virtual time moves only between polls.
        if (times[i] > t0 && (polls.empty() || polls.back() != times[i]))
            polls.push_back(times[i]);
    }
    ASSERT_EQ(polls.size(), 390u);
    for (std::size_t i = 0; i < polls.size(); ++i)
        EXPECT_EQ(polls[i], t0 + 500 * (i + 1));
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamDisplay::TouchCalibration: Calibration timeout"));
    EXPECT_FALSE(contains(lines, "Device calibrated"));
    EXPECT_EQ(rig_->calibrationWrites(), 0);
    // The calibration screen is still in the list being built and has not become a frame.
    EXPECT_TRUE(sim().openList().hasText("Please tap on the dot"));
    // The redraw waits in the ring behind the pending calibration: taps release it.
    const std::size_t frames = sim().frameCount();
    for (int i = 0; i < 3; ++i)
        sim().tap(160, 120);
    std::uint32_t offset = 0;
    ASSERT_EQ(display_->Read32(kRegCmdRead, &offset), 0);
    ASSERT_EQ(sim().frameCount(), frames + 1);
    EXPECT_TRUE(last().hasText(kReady));
}

TEST_F(DisplayTest, CalibrationWithThreeTapsIsStoredAndLoadedAtTheNextStart) {
    build();
    start();
    ASSERT_EQ(display_->StopTouchThread(), 0);  // the taps are left to the calibration
    sim().setCalibrationResult(
        {0x00007A12, 0xFFFFFF80, 0x00120000, 0x00000031, 0xFFFF8F00, 0x00F00001});
    // Queued before the call, because TouchCalibration does not return until it is finished or has
    // timed out.
    for (int i = 0; i < 3; ++i)
        sim().tap(40, 40);
    logLines();
    EXPECT_EQ(display_->TouchCalibration(), 0);
    EXPECT_TRUE(contains(logLines(), "CCamDisplay::TouchCalibration: Device calibrated"));
    EXPECT_EQ(rig_->calibrationWrites(), 1);
    // Six values, low byte first: 0x00007A12 is stored as 12 7A 00 00.
    EXPECT_EQ(rig_->storedCalibration(),
              (Bytes{0x12, 0x7A, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x12, 0x00,
                     0x31, 0x00, 0x00, 0x00, 0x00, 0x8F, 0xFF, 0xFF, 0x01, 0x00, 0xF0, 0x00}));
    ASSERT_EQ(display_->Uninitialize(), 0);
    // Leaves only the writes of the second start, so the transform found below can come only from
    // the stored bytes.
    sim().clearRegisterWrites();
    ASSERT_EQ(display_->Initialize(rig_.get(), 1), 0);
    std::vector<SimDisplayWrite> transform;
    for (const auto& w : sim().registerWrites()) {
        if (w.address >= 0x10251C && w.address <= 0x102530)
            transform.push_back(w);
    }
    EXPECT_EQ(transform, (std::vector<SimDisplayWrite>{{0x10251C, 0x00007A12, 4},
                                                       {0x102520, 0xFFFFFF80, 4},
                                                       {0x102524, 0x00120000, 4},
                                                       {0x102528, 0x00000031, 4},
                                                       {0x10252C, 0xFFFF8F00, 4},
                                                       {0x102530, 0x00F00001, 4}}));
}

// ---- The polling thread's life ----

TEST_F(DisplayTest, StopTwiceThenRunTwicePausesOnceAndResumesOnce) {
    // Both calls can be repeated. The line for the real work appears once for each pair, because
    // the second call finds it done, while END appears for each call.
    build();
    start();
    addPictures(1);
    logLines();
    EXPECT_EQ(display_->StopTouchThread(), 0);
    EXPECT_EQ(display_->StopTouchThread(), 0);
    EXPECT_EQ(display_->RunTouchThread(), 0);
    EXPECT_EQ(display_->RunTouchThread(), 0);
    const auto lines = logLines();
    EXPECT_EQ(countOf(lines, "CCamDisplay::StopTouchThread: StopTouchThread"), 1u);
    EXPECT_EQ(countOf(lines, "CCamDisplay::StopTouchThread: END"), 2u);
    EXPECT_EQ(countOf(lines, "CCamDisplay::RunTouchThread: START touch thread"), 1u);
    EXPECT_EQ(countOf(lines, "CCamDisplay::RunTouchThread: END"), 2u);
    // A tap is taken only if the thread polls again, so this shows the resume and not just its log
    // line.
    tapAndSettle(300);  // polling again
    EXPECT_EQ(barScreen(last()), "2");
}

TEST_F(DisplayTest, SecondInitializeReplacesTheThreadAndUninitializeJoinsIt) {
    build();
    ASSERT_EQ(display_->Initialize(rig_.get(), 1), 0);
    start();  // the first start's thread was stopped and joined first
    addPictures(1);
    tapAndSettle(250);
    EXPECT_EQ(barScreen(last()), "2");
    EXPECT_EQ(display_->Uninitialize(), 0);
    EXPECT_TRUE(last().hasText("Device OFF"));
    // The pictures are dropped as well: the bar counts only the status screen again.
    EXPECT_EQ(barCount(last()), "1");
}

struct HeldLockCase {
    const char* name;
    bool afterStartDelay;
};

class DisplayHeldLockTest : public DisplayTest,
                            public ::testing::WithParamInterface<HeldLockCase> {};

// The thread never waits for the device lock, so its owner may join it while holding that lock.
TEST_P(DisplayHeldLockTest, UninitializeUnderTheDeviceLockReturns) {
    build();
    // The thread is caught in either of its two states: still in its start delay, or already
    // polling.
    if (GetParam().afterStartDelay) {
        start();
    } else {
        ASSERT_EQ(display_->Initialize(rig_.get(), 1), 0);
    }
    std::lock_guard hold(rig_->deviceLock());
    // The display draws its last screen from the thread that already holds the lock, so this call
    // must get by with the lock taken.
    EXPECT_EQ(display_->Uninitialize(), 0);
    EXPECT_TRUE(last().hasText("Device OFF"));
}

const HeldLockCase kHeldLockCases[] = {{"DuringStartDelay", false}, {"WhilePolling", true}};
INSTANTIATE_TEST_SUITE_P(Display, DisplayHeldLockTest, ::testing::ValuesIn(kHeldLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader takes no lock around its display's start and stop: two stops at once, and a stop
// beside a start, may come from host threads of their own. Every call returns, and a thread a
// start leaves running is stopped by the next stop.
TEST_F(DisplayTest, StopsAndStartsFromSeveralThreadsAllReturn) {
    build();
    const auto stop = [this] { EXPECT_EQ(display_->Uninitialize(), 0); };
    const auto begin = [this] { EXPECT_EQ(display_->Initialize(rig_.get(), 1), 0); };
    // Several rounds, because the order in which the racing calls meet differs from run to run.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        begin();
        // A start comes before this, so both stops find a thread to end.
        citest::raceCalls({stop, stop});
        begin();
        citest::raceCalls({stop, begin});
        citest::raceCalls({begin, begin});
        // Either of the two racing starts may have left its thread running. This ends it, so each
        // round begins from a stopped display.
        stop();
    }
    // After the races an ordinary start must still reach the ready screen.
    start();
    EXPECT_EQ(display_->Uninitialize(), 0);
    EXPECT_TRUE(last().hasText("Device OFF"));
}

TEST_F(DisplayTest, DestructionJoinsARunningThread) {
    build();
    start();
    // The test passes by getting past this line: the destructor has to end a thread that was not
    // stopped before.
    display_.reset();
    SUCCEED();
}

// Before a start, drawing calls return -11, unlike the -44 after a failed one. A null argument
// gives -2. GetScreenSize works without a controller, and Uninitialize has nothing to do and
// returns 0.
TEST_F(DisplayTest, OperationsBeforeInitializeTouchNothing) {
    build();
    int width = 0, height = 0;
    EXPECT_EQ(display_->Initialize(nullptr, 0), -2);
    EXPECT_EQ(display_->ChangeStatusString(1), -11);
    EXPECT_EQ(display_->ClrAll(), -11);
    EXPECT_EQ(display_->GetScreenSize(&width, &height), 0);
    EXPECT_EQ(display_->GetScreenSize(nullptr, &height), -2);
    EXPECT_EQ(display_->Uninitialize(), 0);
    EXPECT_TRUE(rig_->bus().log().empty());
}

}  // namespace
}  // namespace displaytest
