// Opening a reader by its device path: the family the ids in the path choose, and the ends of
// the id parsing.
#include <access/ReaderLibrary.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "access/IUsbDevice.h"

namespace {

// None is what familyOf gives for a null pointer; no stub is ever built with it, so it always
// means that nothing was opened.
enum class Made { None, Camera, Older };

// A reader whose transport opens whatever it is given; it remembers which factory made it.
class StubReader final : public IReaderDevice, public IUsbDevice {
public:
    explicit StubReader(Made family) : family_(family) {}
    Made family() const { return family_; }
    const std::string& openedPath() const { return opened_; }

    // The stub is its own transport: whatever the library does on the returned device is recorded
    // in the same object, which the tests reach by casting the reader back.
    IUsbDevice* GetUsbDevice() override { return this; }
    IFirmware* GetFirmware() override { return nullptr; }
    ILight* GetLight(bool) override { return nullptr; }
    ISensor* GetSensor(bool) override { return nullptr; }
    IPort* GetPort() override { return nullptr; }
    II2C* GetI2C() override { return nullptr; }
    IVideoChip* GetVideoChip() override { return nullptr; }
    IMemory* GetMemory() override { return nullptr; }
    IDisplay* GetDisplay() override { return nullptr; }
    int Initialize(int, int, bool, bool, bool) override { return -1; }
    // Counted rather than flagged, so that a second call would be noticed as well as a missing
    // one.
    int UnInitialize() override {
        ++unInitializes_;
        return 0;
    }
    int SetLog(int) override { return 0; }
    int ReadDeviceParam(int, void*) override { return -1; }
    int WriteDeviceParam(int, const void*) override { return -1; }
    int IsCamReader(int*) override { return -1; }
    int Calibrate(const CalibrateParams*) override { return -1; }
    int FastCalibrate(int, const std::uint8_t*, int, int, std::uint32_t*, int) override {
        return -1;
    }
    void GetPassportEventFlag(bool*) override {}
    int CalibrateReaderFocus(bool, std::uint8_t, const FocusEntry*) override { return -1; }
    int Synchronized() override { return 0; }
    int RestoreSettings(int, int, int, std::uint8_t) override { return -1; }

    // Opening succeeds for any path, so a null reader from the library in the stub tests comes
    // from the choice of family and not from a failed open. The path is copied because the
    // caller's buffer is gone by the time the test looks at it.
    int Open(const char* path, int flag) override {
        opened_ = path;
        openFlag_ = flag;
        return 0;
    }
    int Close() override {
        ++closes_;
        return 0;
    }
    int Command(const std::uint8_t*, std::int32_t, void*, std::uint32_t) override { return -1; }
    int GetInfo(std::int32_t, void*) override { return -1; }
    int SetInfo(std::int32_t, const void*) override { return -1; }
    HANDLE GetDeviceHandle() override { return nullptr; }
    void* GetCriticalSection() override { return nullptr; }
    std::recursive_mutex* GetMutex() override { return nullptr; }
    bool IsFX3() override { return false; }
    bool IsNewFirmware() override { return false; }
    int AsyncRead(void*, std::uint32_t, bool) override { return -1; }
    int GetResultsBlocked(std::uint32_t, std::int32_t*) override { return -1; }
    HWDevice* GetHWDevice() override { return nullptr; }

    // Starts at -1, which no test passes in, so a flag of 0 or 7 found here must have come through
    // Open.
    int openFlag_ = -1;
    int unInitializes_ = 0;
    int closes_ = 0;

private:
    Made family_;
    std::string opened_;
};

// A plain function and not a lambda with state, because its address is what goes into the
// library's factory pointer.
std::shared_ptr<IReaderDevice> makeCamera() {
    return std::make_shared<StubReader>(Made::Camera);
}
std::shared_ptr<IReaderDevice> makeOlder() {
    return std::make_shared<StubReader>(Made::Older);
}

// Hands the stub factories in for one test and puts the library's own back.
class ReaderLibraryTest : public ::testing::Test {
protected:
    // The exchange installs the stub factory and returns the previous one in a single step; the
    // previous one is kept for TearDown.
    void SetUp() override {
        camera_ = tarviklumbrix::cameraReaderFactory.exchange(&makeCamera);
        older_ = tarviklumbrix::olderReaderFactory.exchange(&makeOlder);
    }
    // The factories belong to the whole process. If the stubs stayed in, ReaderLibraryFactoryTest,
    // which relies on the library's own older reader, would get a stub in its place.
    void TearDown() override {
        tarviklumbrix::cameraReaderFactory.store(camera_);
        tarviklumbrix::olderReaderFactory.store(older_);
    }

    // Opens a copy of path in a block of exactly its size, so that any read past its end is
    // seen by the address sanitizer.
    static std::shared_ptr<IReaderDevice> open(const std::string& path, int flag = 0) {
        // One byte more than the text, for the terminating null. The path "VI" thus gets 3 bytes,
        // and a parser looking at index 3 already leaves the block.
        auto exact = std::make_unique<char[]>(path.size() + 1);
        std::memcpy(exact.get(), path.c_str(), path.size() + 1);
        // The block is freed when this function returns, so the comparison with openedPath can use
        // only the stub's own copy.
        return OpenReaderDevice(exact.get(), flag);
    }
    // The downcast is valid only while the stub factories are installed, which the fixture sees
    // to. With a reader from the library's own factories it would be undefined behaviour.
    static Made familyOf(const std::shared_ptr<IReaderDevice>& reader) {
        return reader == nullptr ? Made::None : static_cast<StubReader&>(*reader).family();
    }

    tarviklumbrix::ReaderFactory camera_ = nullptr;
    tarviklumbrix::ReaderFactory older_ = nullptr;
};

// One row of the table: a device path and the factory that must be asked for it, or None when
// neither may be.
struct FamilyCase {
    const char* name;
    std::string path;
    Made expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const FamilyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderFamilyTest : public ReaderLibraryTest,
                         public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(ReaderFamilyTest, ChoosesTheFamilyFromTheIdsInThePath) {
    const FamilyCase& c = GetParam();
    const auto reader = open(c.path);
    EXPECT_EQ(familyOf(reader), c.expected);
    // The None rows end with the family check, since there is no stub to ask for a path.
    if (reader != nullptr) {
        EXPECT_EQ(static_cast<StubReader&>(*reader).openedPath(), c.path);  // unchanged case
    }
}

// Begins with '#', which ends the product id, and carries the GUID in lower case. It must stay
// above kFamilyCases: objects in one source file are constructed in order, and the table builds
// its paths from this string.
const std::string kTail = "#5&1a2b3c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}";
// The same GUID with its letters in upper case. Only the C006 pair of rows uses the difference:
// with equal ids, the letter case of the GUID alone moves the reader from Camera to Older.
const std::string kUpperTail = "#5&1a2b3c&0&1#{D27C4F81-96BE-4A05-83F2-5E1B0C7A94D6}";

// The rows sit on the edges of the id ranges. For vendor 3a8d, c100 is Older and c101 is None;
// e000 and e3ff are both Camera, while dfff and e400 on either side are None. The vendor counts
// too: 00f1 is Camera under 04b4 and None under 3a8d. The last rows cut the path short or spoil a
// hex digit, and must give None unless all four digits are there.
const FamilyCase kFamilyCases[] = {
    {"C006WithLowerCaseGuidIsCamera", "\\\\?\\usb#vid_3a8d&pid_c006" + kTail, Made::Camera},
    {"C006WithUpperCaseGuidIsOlder", "\\\\?\\usb#vid_3a8d&pid_c006" + kUpperTail, Made::Older},
    {"C000IsOlder", "\\\\?\\usb#vid_3a8d&pid_c000" + kTail, Made::Older},
    {"C100IsOlder", "\\\\?\\usb#vid_3a8d&pid_c100" + kTail, Made::Older},
    {"C101IsNone", "\\\\?\\usb#vid_3a8d&pid_c101" + kTail, Made::None},
    {"DFFFIsNone", "\\\\?\\usb#vid_3a8d&pid_dfff" + kTail, Made::None},
    {"E000IsCamera", "\\\\?\\usb#vid_3a8d&pid_e000" + kTail, Made::Camera},
    {"E3FFIsCamera", "\\\\?\\usb#vid_3a8d&pid_e3ff" + kTail, Made::Camera},
    {"E400IsNone", "\\\\?\\usb#vid_3a8d&pid_e400" + kTail, Made::None},
    {"8613OfAnotherVendorIsNone", "\\\\?\\usb#vid_04b3&pid_8613" + kTail, Made::None},
    {"8613OfTheBridgeVendorIsCamera", "\\\\?\\usb#vid_04b4&pid_8613" + kTail, Made::Camera},
    {"00F1OfTheBridgeVendorIsCamera", "\\\\?\\usb#vid_04b4&pid_00f1" + kTail, Made::Camera},
    {"00F1OfTheMakerIsNone", "\\\\?\\usb#vid_3a8d&pid_00f1" + kTail, Made::None},
    {"UpperCaseKeysAreParsed", "\\\\?\\USB#VID_3A8D&PID_E2A5" + kTail, Made::Camera},
    {"NoVendorKeyIsNone", "\\\\?\\usb#pid_e2a5" + kTail, Made::None},
    {"ShorterThanTheKeyIsNone", "VI", Made::None},
    // The product id would start 13 characters after the key's V, past the end here.
    {"EndingTenAfterTheKeyIsNone", "\\\\?\\usb#vid_3a8d&pid", Made::None},
    {"EndingInsideTheProductIdIsNone", "\\\\?\\usb#vid_3a8d&pid_e2a", Made::None},
    {"EndingRightAfterTheProductIdIsCamera", "\\\\?\\usb#vid_3a8d&pid_e2a5", Made::Camera},
    {"NonHexProductIdIsNone", "\\\\?\\usb#vid_3a8d&pid_e2g5" + kTail, Made::None},
    {"ShortProductIdIsNone", "\\\\?\\usb#vid_3a8d&pid_e2#5&1" + kTail, Made::None},
    {"NonHexVendorIdIsNone", "\\\\?\\usb#vid_04bx&pid_8613" + kTail, Made::None},
};

// The case name becomes the end of the test name, so each must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Paths, ReaderFamilyTest, ::testing::ValuesIn(kFamilyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderLibraryTest, NullPathOpensNothingAndTheFlagReachesTheTransport) {
    EXPECT_EQ(OpenReaderDevice(nullptr, 0), nullptr);
    // 7 differs both from the default argument of open and from the stub's initial -1, so neither
    // can pass for a forwarded flag.
    const auto reader = open("\\\\?\\usb#vid_3a8d&pid_e2a5" + kTail, 7);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(static_cast<StubReader&>(*reader).openFlag_, 7);
}

TEST_F(ReaderLibraryTest, ReleaseUninitialisesOnlyWhenAskedAndAlwaysCloses) {
    auto first = open("\\\\?\\usb#vid_3a8d&pid_e2a5" + kTail);
    auto second = open("\\\\?\\usb#vid_3a8d&pid_e2a5" + kTail);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // These second owners keep the stubs alive after the library has dropped its pointers; without
    // them the counters below would be read from destroyed objects.
    const auto keepFirst = std::static_pointer_cast<StubReader>(first);
    const auto keepSecond = std::static_pointer_cast<StubReader>(second);

    ReleaseReaderDevice(std::move(first), true);
    ReleaseReaderDevice(std::move(second), false);
    // A null reader must be accepted even when uninitialising is asked for.
    ReleaseReaderDevice(nullptr, true);

    EXPECT_EQ(keepFirst.use_count(), 1);  // the library let its pointer go
    EXPECT_EQ(keepFirst->unInitializes_, 1);
    EXPECT_EQ(keepFirst->closes_, 1);
    EXPECT_EQ(keepSecond->unInitializes_, 0);
    EXPECT_EQ(keepSecond->closes_, 1);
}

// Uses no fixture on purpose: the library's own factories are in place here, so the open goes to a
// real transport and fails when no such device is attached.
TEST(ReaderLibraryFactoryTest, AnOlderReaderThatIsNotPresentIsNotOpened) {
    const auto reader = OpenReaderDevice(("\\\\?\\usb#vid_3a8d&pid_c002" + kTail).c_str(), 0);
    EXPECT_EQ(reader, nullptr);
    // The factory is called directly, because the failed open above returned no reader to examine.
    const auto older = tarviklumbrix::olderReaderFactory.load()();
    ASSERT_NE(older, nullptr);
    // Starts at -1 so that the 0 expected below proves that the call wrote its answer.
    int isCamera = -1;
    EXPECT_EQ(older->IsCamReader(&isCamera), 0);
    EXPECT_EQ(isCamera, 0);
    EXPECT_NE(older->GetUsbDevice()->Open("\\\\?\\usb#vid_3a8d&pid_c002", 0), 0);
}

void WINAPI recordCallback(void* handle, TarvikLumbrixCBType kind, unsigned value, void* data);
// Holds the arguments of the latest call and the number of calls. Assigning an empty brace list
// brings every default back, which is how the fixture resets it.
struct Forwarded {
    void* handle = nullptr;
    int kind = 0;
    unsigned value = 0;
    void* data = nullptr;
    int calls = 0;
} gForwarded;
void WINAPI recordCallback(void* handle, TarvikLumbrixCBType kind, unsigned value, void* data) {
    // The right-hand side is complete before the assignment starts, so the old count is read first
    // and the new one is one higher.
    gForwarded = {handle, kind, value, data, gForwarded.calls + 1};
}

// The recorded call lives outside the test: every run starts it afresh and leaves no callback.
class ReaderLibraryCallbackTest : public ::testing::Test {
protected:
    void SetUp() override { gForwarded = {}; }
    void TearDown() override { tarviklumbrix::setProcessCallback(nullptr); }
};

TEST_F(ReaderLibraryCallbackTest, ForwarderPassesItsValuesOnlyToAnInstalledCallback) {
    const tarviklumbrix::CallbackForwarder forward;
    int handle = 0;
    int data = 0;
    forward(&handle, kLumbrixDeviceRemoved, 9, &data);  // nothing installed: nothing happens
    EXPECT_EQ(gForwarded.calls, 0);

    tarviklumbrix::setProcessCallback(&recordCallback);
    forward(&handle, kLumbrixDeviceArrived, 9, &data);
    tarviklumbrix::setProcessCallback(nullptr);
    // The callback has been removed again, so this call must vanish. Its different value and null
    // data would overwrite the recorded ones if it got through.
    forward(&handle, kLumbrixDeviceRemoved, 1, nullptr);

    EXPECT_EQ(gForwarded.calls, 1);
    EXPECT_EQ(gForwarded.handle, &handle);
    // The kind is stored as a plain int, so this also fixes the number behind
    // kLumbrixDeviceArrived, which callers of the library receive.
    EXPECT_EQ(gForwarded.kind, 4);
    EXPECT_EQ(gForwarded.value, 9u);
    EXPECT_EQ(gForwarded.data, &data);
    ASSERT_NE(tarviklumbrix::libraryContext(), nullptr);
    EXPECT_EQ(tarviklumbrix::libraryContext()->word, 0);
}

}  // namespace
