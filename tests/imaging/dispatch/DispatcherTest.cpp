// The dispatcher: its entry points, argument checks and the side-limit option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "imaging/FormatDetection.h"

namespace imaging::test {
namespace {

// Drives the dispatcher through ExecuteCommand, with a sub-command number and a CommandParams
// record, and through the direct calls DecodeImageFromMemory and SaveImageFile. The checks rest on
// the return code, where 0 is success and 2 a refused argument, and on the thread's block
// registry, which shows what a call kept or released. A later call on the same thread may release
// what an earlier one handed out, so the order of calls inside a test matters. The side-limit
// tests walk the formats listed here and read the limit back from each codec.
constexpr int kAllFormats[] = {kFormatBmp, kFormatJpeg, kFormatPng, kFormatTiff,
                               kFormatGif, kFormatWsq, kFormatJpeg2000, kFormatWebP};

using DispatcherTest = DispatchTest;

// The release is checked through the registry: a freed address may well be handed out again.
TEST_F(DispatcherTest, SecondDecodeOnOneThreadFreesTheFirstResult) {
    const std::vector<unsigned char> jpeg = jpegBytes(40, 30);
    ResultContainer* first = nullptr;
    ASSERT_EQ(DecodeImageFromMemory(jpeg.data(), static_cast<int>(jpeg.size()), &first), 0);
    ASSERT_NE(first, nullptr);
    // The container, the image record, its header and its pixels.
    EXPECT_EQ(ThreadImageBlockCount(), 4u);
    // Starts null because DecodeImageFromMemory returns 2 when the output pointer is already set.
    // After the next call first must not be read: the count stays at 4, where keeping both results
    // would give 8.
    ResultContainer* second = nullptr;
    ASSERT_EQ(DecodeImageFromMemory(jpeg.data(), static_cast<int>(jpeg.size()), &second), 0);
    EXPECT_EQ(ThreadImageBlockCount(), 4u);
    EXPECT_TRUE(IsImageBlockRegistered(second));
    EXPECT_TRUE(IsImageBlockRegistered(second->payload));
    EXPECT_EQ(second->type, KDPM_ResultType_RawImage);
    // The call takes no light, so 24 (0x18) is chosen on the decoding side, and it goes with the
    // 8-bit picture checked below.
    EXPECT_EQ(second->light, 24);
    EXPECT_EQ(headerOf(second).biWidth, 40);
    EXPECT_EQ(headerOf(second).biHeight, 30);
    EXPECT_EQ(headerOf(second).biBitCount, 8);
}

// Each call reads a block an earlier call of this thread handed out; the sanitizers catch a
// block freed before it is read.
TEST_F(DispatcherTest, EarlierResultsPassedBackInOnOneThread) {
    // Needed only up to the encode. The final count of 5 leaves no room for this image's three
    // blocks, so by then source and c point at released memory.
    RawImageContainer* source = patternImage(24, 40, 30);
    ResultContainer c = holdingImage(source, 6);
    void* jpeg = nullptr;
    int size = 0;
    SaveRequest encode{kFormatJpeg, 90, &c, nullptr, &jpeg, &size};
    CommandParams encodeParams{&encode, nullptr};
    ASSERT_EQ(ExecuteCommand(9, &encodeParams), 0);
    BufferRequest buffer{jpeg, static_cast<std::uint32_t>(size), 0};

    ImageInfo info{};
    CommandParams probe{&buffer, &info};
    ASSERT_EQ(ExecuteCommand(11, &probe), 0);
    EXPECT_EQ(info.format, kFormatJpeg);
    EXPECT_EQ(info.width, 40);

    ResultContainer* decoded = nullptr;
    CommandParams decode{&buffer, &decoded};
    ASSERT_EQ(ExecuteCommand(10, &decode), 0);
    EXPECT_EQ(headerOf(decoded).biWidth, 40);

    // The container of the last call, decoded into again.
    CommandParams again{&buffer, &decoded};
    // decoded is not null here and command 10 still succeeds, whereas DecodeImageFromMemory
    // returns 2 when its output already points at a caller's own container.
    ASSERT_EQ(ExecuteCommand(10, &again), 0);
    EXPECT_TRUE(IsImageBlockRegistered(decoded));
    EXPECT_EQ(headerOf(decoded).biHeight, 30);

    ResultContainer* raw = nullptr;
    CommandParams decodeRaw{&buffer, &raw};
    // This call releases the result held in decoded, so from here on only raw may be read.
    ASSERT_EQ(ExecuteCommand(18, &decodeRaw), 0);
    EXPECT_EQ(headerOf(raw).biWidth, 40);
    EXPECT_EQ(headerOf(raw).biBitCount, 24);
    // What is left: the encoded buffer, still this call's input, and the last result.
    EXPECT_TRUE(IsImageBlockRegistered(jpeg));
    // One encoded buffer plus the container, image record, header and pixels of raw: 1 + 4 = 5.
    EXPECT_EQ(ThreadImageBlockCount(), 5u);
}

TEST_F(DispatcherTest, EncodingInALoopKeepsTheRegistryBounded) {
    RawImageContainer* source = patternImage(24, 16, 8);
    ResultContainer c = holdingImage(source, 6);
    void* data = nullptr;
    int size = 0;
    SaveRequest encode{kFormatBmp, 75, &c, nullptr, &data, &size};
    CommandParams params{&encode, nullptr};
    // From the second pass on, data still holds the previous buffer's address, and the call must
    // succeed all the same. If old buffers were kept, the count would end at 3 + 1000 = 1003
    // instead of 4.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ExecuteCommand(9, &params), 0) << i;
    // The source image's three blocks and the last encoded buffer.
    EXPECT_EQ(ThreadImageBlockCount(), 4u);
    EXPECT_TRUE(IsImageBlockRegistered(data));
    EXPECT_TRUE(IsImageBlockRegistered(source->bits));
    const auto* bytes = static_cast<const unsigned char*>(data);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
}

TEST_F(DispatcherTest, DecodeRefusesAnOutputAlreadySet) {
    const std::vector<unsigned char> jpeg = jpegBytes(8, 8);
    // The caller's own container, zero-filled so that a decode into it would show up as a payload
    // that is no longer null.
    ResultContainer existing{};
    ResultContainer* out = &existing;
    EXPECT_EQ(DecodeImageFromMemory(jpeg.data(), static_cast<int>(jpeg.size()), &out), 2);
    EXPECT_EQ(out, &existing);
    EXPECT_EQ(existing.payload, nullptr);
    EXPECT_EQ(DecodeImageFromMemory(nullptr, 10, &out), 2);
    // Null again, so that in the next call the zero size is the only thing wrong with the
    // arguments.
    ResultContainer* none = nullptr;
    EXPECT_EQ(DecodeImageFromMemory(jpeg.data(), 0, &none), 2);
    EXPECT_EQ(DecodeImageFromMemory(jpeg.data(), 10, nullptr), 2);
}

TEST_F(DispatcherTest, DecodeThenSaveOnOneThreadKeepsTheDecodedImage) {
    const std::vector<unsigned char> jpeg = jpegBytes(24, 16);
    ResultContainer* decoded = nullptr;
    ASSERT_EQ(DecodeImageFromMemory(jpeg.data(), static_cast<int>(jpeg.size()), &decoded), 0);
    const std::wstring png = wide(dir_ / "frame.png");
    // With 255 the path decides the format: the .png ending gives PNG here, and the name without
    // an extension gives JPEG further down.
    ASSERT_EQ(SaveImageFile(png.c_str(), 255, decoded), 0);
    EXPECT_TRUE(IsImageBlockRegistered(decoded));
    EXPECT_EQ(headerOf(decoded).biWidth, 24);
    const std::vector<unsigned char> pngFile = fileBytes(dir_ / "frame.png");
    EXPECT_EQ(DetectImageFormat(pngFile.data(), static_cast<unsigned>(pngFile.size())),
              kFormatPng);
    // A second save of the same image still finds it.
    const std::wstring plain = wide(dir_ / "frame");
    ASSERT_EQ(SaveImageFile(plain.c_str(), 255, decoded), 0);
    const std::vector<unsigned char> jpegFile = fileBytes(dir_ / "frame");
    EXPECT_EQ(DetectImageFormat(jpegFile.data(), static_cast<unsigned>(jpegFile.size())),
              kFormatJpeg);
}

TEST_F(DispatcherTest, SaveImageFileRefusesANullPath) {
    RawImageContainer* image = patternImage(24, 4, 4);
    ResultContainer c = holdingImage(image, 6);
    // The format and the image are both usable, which leaves the null path as the only ground for
    // the 2.
    EXPECT_EQ(SaveImageFile(nullptr, kFormatPng, &c), 2);
}

// One call that must return 2, either for its number or, when nullRecord is set, for the missing
// record.
struct NoOperationCase {
    std::string name;
    int subCommand;
    bool nullRecord;
};

class DispatcherNoOperationTest : public DispatchTest,
                                  public ::testing::WithParamInterface<NoOperationCase> {};

TEST_P(DispatcherNoOperationTest, GivesTwo) {
    int dummy = 0;
    CommandParams params{nullptr, nullptr};
    // Both pointers are filled in for the number cases, so the 2 comes from the sub-command and
    // not from a missing pointer. They point at a plain int, so such a number must be turned down
    // before the record is used.
    if (!GetParam().nullRecord) {
        params.in = &dummy;
        params.out = &dummy;
    }
    EXPECT_EQ(ExecuteCommand(GetParam().subCommand, GetParam().nullRecord ? nullptr : &params), 2);
}

// The first five rows pass a full record with a number that has no operation behind it. The other
// rows pass working numbers with a null record. A number that gains an operation has to leave the
// first group, because its command would then read dummy as a real request.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherNoOperationTest,
    ::testing::ValuesIn(std::vector<NoOperationCase>{
        {"two", 2, false},          {"four", 4, false},        {"six", 6, false},
        {"twentyOne", 21, false},   {"negative", -1, false},   {"readNull", 1, true},
        {"saveNull", 3, true},      {"dirNull", 5, true},      {"pagesNull", 7, true},
        {"probeNull", 8, true},     {"encodeNull", 9, true},   {"decodeNull", 10, true},
        {"bufferProbeNull", 11, true}, {"resizeNull", 13, true}, {"cropNull", 14, true},
        {"flipNull", 15, true},     {"rotateNull", 16, true},  {"rawReadNull", 17, true},
        {"optionNull", 20, true}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatcherTest, MissingPointersInTheRecordGiveTwo) {
    ResultContainer* out = nullptr;
    const std::wstring path = wide(dir_ / "x.png");
    // These commands need both a path and an output. The test writes no x.png, so a 2 also shows
    // that the missing output is noticed before the file matters.
    CommandParams noOut{const_cast<wchar_t*>(path.c_str()), nullptr};
    EXPECT_EQ(ExecuteCommand(1, &noOut), 2);
    EXPECT_EQ(ExecuteCommand(5, &noOut), 2);
    EXPECT_EQ(ExecuteCommand(8, &noOut), 2);
    // Here the input is missing. Command 20 needs nothing but its input, as the side-limit test
    // calls it with a null output and gets 0.
    CommandParams noIn{nullptr, &out};
    EXPECT_EQ(ExecuteCommand(11, &noIn), 2);
    EXPECT_EQ(ExecuteCommand(17, &noIn), 2);
    EXPECT_EQ(ExecuteCommand(20, &noIn), 2);
}

struct SideCase {
    std::string name;
    std::string text;
    std::uint32_t expected;
};

// The limit sits in the codecs, which outlive a test, so TearDown lifts it again before the base
// class cleans up. Without that, the 1500 or 2000 set here would carry over into later tests.
class MaxImageSideTest : public DispatchTest, public ::testing::WithParamInterface<SideCase> {
protected:
    void TearDown() override {
        SetMaxImageSideAll(kNoSideLimit);
        DispatchTest::TearDown();
    }
};

TEST_P(MaxImageSideTest, SetsEveryCodecOrNone) {
    // A known starting value makes a refused option visible. The command returns 0 whether or not
    // it accepts the text, so only the stored limit tells the two apart: 1500 means nothing
    // changed.
    SetMaxImageSideAll(1500);
    std::string text = GetParam().text;
    // A local copy, because the test parameter is const and the record takes a pointer to
    // non-const data.
    CommandParams params{text.data(), nullptr};
    EXPECT_EQ(ExecuteCommand(20, &params), 0);
    for (int format : kAllFormats)
        EXPECT_EQ(CodecForFormat(format)->maxImageSide.load(), GetParam().expected) << format;
}

// Accepted values are whole numbers from 1 up to 4294967295, the largest a 32-bit unsigned field
// holds. One more, 4294967296, would wrap to 0 if it were merely cut to 32 bits, so it has to
// leave the 1500 in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaxImageSideTest,
    ::testing::ValuesIn(std::vector<SideCase>{
        {"number", R"({"maxImageSide": 2000})", 2000},
        {"largest", R"({"maxImageSide": 4294967295})", 4294967295u},
        {"zeroRefused", R"({"maxImageSide": 0})", 1500},
        {"negative", R"({"maxImageSide": -1})", 1500},
        {"text", R"({"maxImageSide": "2000"})", 1500},
        {"tooLarge", R"({"maxImageSide": 4294967296})", 1500},
        {"fraction", R"({"maxImageSide": 20.5})", 1500},
        {"missing", R"({"other": 2000})", 1500},
        {"array", R"([2000])", 1500},
        {"notJson", "maxImageSide=2000", 1500}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatcherTest, CropWritesTheNewSizeBack) {
    RawImageContainer* image = patternImage(8, 8, 6);
    // An 8-bit picture, 8 wide and 6 high, cut from column 2 to 6 and row 1 to 4. The end values
    // are exclusive, so the new size is 6 - 2 = 4 by 4 - 1 = 3, written over the old size in the
    // request.
    CropRequest request{image->bits, 8, 8, 6, 2, 1, 6, 4};
    CommandParams params{&request, nullptr};
    ASSERT_EQ(ExecuteCommand(14, &params), 0);
    EXPECT_EQ(request.width, 4);
    EXPECT_EQ(request.height, 3);
}

TEST_F(DispatcherTest, EncodeToBufferLeavesTheCallersImageAlone) {
    RawImageContainer* image = patternImage(32, 10, 5);
    ResultContainer c = holdingImage(image, 6);
    void* data = nullptr;
    int size = 0;
    SaveRequest request{kFormatBmp, 75, &c, nullptr, &data, &size};
    CommandParams params{&request, nullptr};
    ASSERT_EQ(ExecuteCommand(9, &params), 0);
    EXPECT_EQ(c.payload, image);
    // The encoded file has 24 bits per pixel, as the probe below finds, while the source header
    // must still say 32. The reduction may therefore not be done in the caller's image.
    EXPECT_EQ(image->header->bmiHeader.biBitCount, 32);
    ASSERT_NE(data, nullptr);
    ImageInfo info{};
    ASSERT_EQ(ProbeBufferInfo(data, static_cast<unsigned>(size), &info), 0);
    EXPECT_EQ(info.format, kFormatBmp);
    EXPECT_EQ(info.width, 10);
    EXPECT_EQ(info.bitCount, 24);
    // The same request with only the size pointer missing. A buffer without its length is of no
    // use to the caller, so the command returns 2.
    SaveRequest noSize{kFormatBmp, 75, &c, nullptr, &data, nullptr};
    CommandParams bad{&noSize, nullptr};
    EXPECT_EQ(ExecuteCommand(9, &bad), 2);
}

}  // namespace
}  // namespace imaging::test
