// Light names, buffer search, page saving, directory reading and file probes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "DispatchTestSupport.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCodecs.h"
#include "imaging/WorkBudget.h"
#include "imaging/core/AllocationMeter.h"
#include "imaging/core/HostileImages.h"
#include "tools/PlaceSetup.h"

namespace imaging::test {
namespace {

namespace hostile = test::hostile;

// Checks how lights are found in file names and turned back into names, how images are searched
// for inside buffers, and how pages, directories and single files are saved, read and probed. Most
// tests write small files into the fixture's directory, run a command on them and read the result
// back. The search tests count allocations to show that hostile input is not decoded over and
// over, and compare a search with a single decode measured just before it. The last suite makes
// saves fail part-way and looks at what is left on disk.
struct FileLightCase {
    std::string name;
    std::wstring path;
    int light;
};

class LightFromFileNameTest : public ::testing::TestWithParam<FileLightCase> {};

TEST_P(LightFromFileNameTest, FindsTheFirstRowInTheStem) {
    EXPECT_EQ(LightFromFileName(GetParam().path.c_str()), GetParam().light);
}

// The HR mark before the extension adds 0x40000000 to the light, so IR_LUM.HR gives 0x40000000 +
// 0x100. Names match without regard to case and inside words: FIRST contains IR and gives 0x18.
// Longer names have to be tried before the shorter ones they contain, or AXIAL_WHITE_LEFT would
// come out as WHITE, 6, instead of 0x400. HR without a light name still gives -1.
INSTANTIATE_TEST_SUITE_P(Cases, LightFromFileNameTest,
                         ::testing::ValuesIn(std::vector<FileLightCase>{
                             {"highResolution", L"/scans/page_IR_LUM.HR.jpg", 0x40000100},
                             {"lowerCase", L"/scans/page_white.png", 0x6},
                             {"insideAWord", L"PASSPORT_1.jpg", 0x10000},
                             {"irInsideAWord", L"FIRST.bmp", 0x18},
                             {"longerNameFirst", L"AXIAL_WHITE_LEFT.bmp", 0x400},
                             {"luminescence", L"x_IR_LUMINESCENCE.tif", 0x100},
                             {"extensionNotSearched", L"doc.tiff", -1},
                             {"noName", L"/scans/page.jpg", -1},
                             {"noNameHighResolution", L"page.HR.jpg", -1},
                             {"backslashes", L"C:\\scans\\UV.bmp", 0x80}}),
                         [](const auto& info) { return info.param.name; });

// The same -1 as for a path that names no light, so a caller cannot tell the two cases apart.
TEST(LightFromFileName, NullPathGivesMinusOne) {
    EXPECT_EQ(LightFromFileName(nullptr), -1);
}

struct LightNameCase {
    std::string name;
    int light;
    std::wstring text;
};

class LightNameTest : public ::testing::TestWithParam<LightNameCase> {};

// Several names can share one value, and the first row decides which is returned: 0x100 is read
// from IR_LUM but written as IR_LUMINESCENCE.
TEST_P(LightNameTest, NamesTheFirstRowOfTheValue) {
    EXPECT_EQ(LightName(GetParam().light), GetParam().text);
}

// The 0x40000000 bit is split off before the lookup and comes back as the .HR ending: 0x40000018
// becomes 0x18, IR, and then IR.HR. Zero is a real light, OFF, so the bit alone gives OFF.HR. A
// value without a row, such as 3, gives an empty string.
INSTANTIATE_TEST_SUITE_P(Cases, LightNameTest,
                         ::testing::ValuesIn(std::vector<LightNameCase>{
                             {"irHighResolution", 0x40000018, L"IR.HR"},
                             {"off", 0, L"OFF"},
                             {"offHighResolution", 0x40000000, L"OFF.HR"},
                             {"noRow", 3, L""},
                             {"axialBoth", 0xC00, L"AXIAL_WHITE"},
                             {"axialOther", 0x200, L"AXIAL_WHITE"},
                             {"luminescence", 0x100, L"IR_LUMINESCENCE"},
                             {"white", 6, L"WHITE"}}),
                         [](const auto& info) { return info.param.name; });

using FileOperationsTest = DispatchTest;

// A JPEG behind bytes that look like no format, padded to the buffer size.
std::vector<unsigned char> jpegBehindJunk(std::size_t bufferSize) {
    const std::vector<unsigned char> jpeg = jpegBytes(32, 20);
    std::vector<unsigned char> buffer(bufferSize, 0x11);
    // The image begins at offset 100, so bufferSize must be at least 100 plus the length of the
    // JPEG, or the copy runs past the end of the buffer.
    std::copy(jpeg.begin(), jpeg.end(), buffer.begin() + 100);
    return buffer;
}

TEST_F(FileOperationsTest, SmallBufferIsSearchedForTheImage) {
    const std::vector<unsigned char> buffer = jpegBehindJunk(50000);
    ResultContainer* out = nullptr;
    ASSERT_EQ(DecodeImageFromMemory(buffer.data(), static_cast<int>(buffer.size()), &out), 0);
    EXPECT_EQ(headerOf(out).biWidth, 32);
    EXPECT_EQ(headerOf(out).biHeight, 20);
}

// The content is the same as in the small-buffer test and only the padding differs, so the size
// alone turns the result from 0 to 1. The switch lies somewhere between 50,000 and 2,000,000
// bytes; these tests do not pin it down.
TEST_F(FileOperationsTest, LargeBufferIsTriedAtItsStartOnly) {
    const std::vector<unsigned char> buffer = jpegBehindJunk(2000000);
    ResultContainer* out = nullptr;
    EXPECT_EQ(DecodeImageFromMemory(buffer.data(), static_cast<int>(buffer.size()), &out), 1);
}

TEST_F(FileOperationsTest, FailedAttemptDoesNotBlockALaterImage) {
    // A broken JPEG first: its failed decode must not become the destination of the real one.
    std::vector<unsigned char> broken = jpegBytes(16, 16);
    // Half the file keeps the opening bytes that mark a JPEG but loses the rest of the data, so
    // the search stops at it first and has to move on after the failure.
    broken.resize(broken.size() / 2);
    const std::vector<unsigned char> jpeg = jpegBytes(32, 20);
    std::vector<unsigned char> buffer = broken;
    buffer.insert(buffer.end(), jpeg.begin(), jpeg.end());
    BufferRequest request{buffer.data(), static_cast<std::uint32_t>(buffer.size()), 24};
    ResultContainer* out = nullptr;
    CommandParams params{&request, &out};
    ASSERT_EQ(ExecuteCommand(18, &params), 0);
    // The broken picture is 16 wide and the whole one 32, so the width tells which of them was
    // decoded.
    EXPECT_EQ(headerOf(out).biWidth, 32);
}

// 25.6 KB holding 200 TIFF headers that all point at one directory of 2,000 tags no reader
// knows: the search reads that directory once, not at every header. Reading it costs an
// allocation or two per tag, so a second reading would double what one costs.
TEST_F(FileOperationsTest, SearchReadsADirectoryManyHeadersShareOnce) {
    // A TIFF header takes 8 bytes and a directory entry 12, so 200 * 8 + 2,000 * 12 = 25,600
    // bytes, apart from the few that frame the directory.
    const std::vector<std::uint8_t> buffer = hostile::tiffHeadersOverOneDirectory(200, 2000);
    const auto size = static_cast<unsigned>(buffer.size());
    std::int64_t oneReading = 0;
    {
        // Each meter lives in its own block, so the cost of this single reading is taken before
        // the search is measured and the two are not mixed.
        AllocationMeter meter;
        ResultContainer single = holdingImage(nullptr, 6);
        EXPECT_NE(CodecForFormat(kFormatTiff)->ReadBuffer(buffer.data(), size, &single), 0);
        oneReading = meter.allocations();
    }
    BufferRequest request{buffer.data(), size, 6};
    ResultContainer* out = nullptr;
    int result = kImageOk;
    std::int64_t search = 0;
    {
        AllocationMeter meter;
        result = DecodeImageBuffer(&request, &out, false);
        search = meter.allocations();
    }
    EXPECT_EQ(result, kImageNoImage);
    if (AllocationMeter::available()) {
        // The first check makes sure the directory was really read, at more than one allocation
        // per tag. The second leaves room for the search's own work but not for a second reading:
        // if one costs 3,000, the limit is 4,500 and two would cost 6,000.
        EXPECT_GT(oneReading, 2000);
        EXPECT_LT(search, oneReading * 3 / 2) << "one reading " << oneReading;
    }
}

// A file every codec refuses costs the search one decode: the probe names the codec that
// already failed on the same bytes, which is not asked again.
TEST_F(FileOperationsTest, RefusedFileIsDecodedOnce) {
    // The allocation counts are the whole point of this test, so without them it is skipped
    // instead of passing on empty numbers.
    if (!test::AllocationMeter::available())
        GTEST_SKIP() << "allocations are measured through the address sanitizer";
    const test::hostile::Bytes file = test::hostile::j2kTilePartStyle(4096, 5, 0);
    const auto size = static_cast<unsigned>(file.size());
    std::int64_t decode = 0;
    std::int64_t probe = 0;
    std::int64_t search = 0;
    {
        test::AllocationMeter meter;
        ResultContainer out{};
        out.light = kDefaultLight;
        EXPECT_EQ(CodecForFormat(kFormatJpeg2000)->ReadBuffer(file.data(), size, &out),
                  kImageDecodeError);
        decode = meter.allocations();
    }
    {
        test::AllocationMeter meter;
        ImageInfo info{};
        // The probe succeeds on the file that the decode has just refused. That is what leads the
        // search to name the same codec twice, once by trying it and once by probing.
        EXPECT_EQ(ProbeBufferInfo(file.data(), size, &info), kImageOk);
        probe = meter.allocations();
    }
    {
        test::AllocationMeter meter;
        BufferRequest request{file.data(), size, 0};
        ResultContainer* out = nullptr;
        EXPECT_EQ(DecodeImageBuffer(&request, &out, false), kImageDecodeError);
        search = meter.allocations();
    }
    // Guards the comparison below: with a decode count near zero, a few stray allocations would
    // decide the result.
    ASSERT_GT(decode, 10);
    // The search includes one probe, so that is taken off first. With a decode of 100 and a probe
    // of 20, one decode makes 120 - 20 = 100, below 200, while two make 220 - 20 = 200 and fail.
    EXPECT_LT(search - probe, 2 * decode) << "one decode: " << decode << ", probe: " << probe;
}

// One hostile JPEG and how often it is repeated. side is the width and height in pixels, and scans
// counts the passes over the picture stored in one copy.
struct CopiesCase {
    const char* name;
    int side;
    int scans;
    int copies;
    std::uint64_t budget;  // the test's scale of one decode at the cap
};

// Copies of one refused JPEG back to back. Refused for its work (a page of empty scans past
// the budget), or for its 300 scans each of which visits the whole page.
const CopiesCase kCopiesCases[] = {
    {"RefusedForItsWork", 512, 250, 16, std::uint64_t{1} << 22},
    {"RefusedForItsScans", 128, 300, 64, std::uint64_t{1} << 24},
};

class SearchBudgetTest : public FileOperationsTest,
                         public ::testing::WithParamInterface<CopiesCase> {};

// The whole search draws on one budget: copies are not each decoded to their own refusal,
// and the search ends when the budget does.
TEST_P(SearchBudgetTest, ManyCopiesCostNoMoreThanTheBudget) {
    const CopiesCase& c = GetParam();
    const hostile::Bytes one = hostile::jpeg(static_cast<std::uint16_t>(c.side),
                                             static_cast<std::uint16_t>(c.side), 1, true, c.scans);
    const hostile::Bytes copies = hostile::repeated(one, c.copies);
    std::int64_t oneDecode = 0;
    {
        // A budget of its own, so that measuring one decode takes nothing from the budget the
        // search is given later.
        WorkBudget budget(c.budget);
        const WorkBudget::Use use(budget);
        AllocationMeter meter;
        ResultContainer single = holdingImage(nullptr, 6);
        EXPECT_EQ(CodecForFormat(kFormatJpeg)
                      ->ReadBuffer(one.data(), static_cast<unsigned>(one.size()), &single),
                  kImageDecodeError);
        oneDecode = meter.allocations();
    }
    std::int64_t probe = 0;
    {
        AllocationMeter meter;
        ImageInfo info{};
        // Only the cost matters here, so the return value is not looked at.
        ProbeBufferInfo(copies.data(), static_cast<unsigned>(copies.size()), &info);
        probe = meter.allocations();
    }
    BufferRequest request{copies.data(), static_cast<std::uint32_t>(copies.size()), 6};
    ResultContainer* out = nullptr;
    // Declared outside the measured block because refused() and used() are read after the search,
    // when Use has already ended.
    WorkBudget budget(c.budget);
    int result = kImageOk;
    std::int64_t search = 0;
    {
        const WorkBudget::Use use(budget);
        AllocationMeter meter;
        result = DecodeImageBuffer(&request, &out, false);
        search = meter.allocations();
    }
    EXPECT_EQ(result, kImageDecodeError);
    EXPECT_TRUE(budget.refused());
    EXPECT_LE(budget.used(), c.budget);
    // The copies a budget of this size pays for and the first position's probe, not one
    // decode per copy.
    // A scan of the DC coefficient alone draws it and a floor of eight for every block.
    constexpr std::uint64_t kScanWorkABlock = 9;
    // JPEG works in blocks of 8 by 8 pixels: a side of 512 gives 64 * 64 = 4,096 blocks, and a
    // side of 128 gives 16 * 16 = 256.
    const std::uint64_t blocks = std::uint64_t(c.side / 8) * (c.side / 8);
    // The number of decodes the budget can pay for, rounded down, plus 2 as slack. For side 512,
    // one decode needs 4,096 * 9 * 250 = 9,216,000, more than the budget of 4,194,304, so the
    // result is 0 + 2 = 2 of 16 copies. For side 128, the 300 scans count as 256 and need 256 * 9
    // * 256 = 589,824; 16,777,216 divided by that is 28, so 30 of 64 copies.
    const std::int64_t paidFor = static_cast<std::int64_t>(
        c.budget / (blocks * kScanWorkABlock * std::min(c.scans, 256)) + 2);
    if (AllocationMeter::available()) {
        EXPECT_LE(search, oneDecode * paidFor + probe)
            << "one decode " << oneDecode << ", probe " << probe;
    }
}

INSTANTIATE_TEST_SUITE_P(Jpeg, SearchBudgetTest, ::testing::ValuesIn(kCopiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileOperationsTest, SavePagesNamesFilesByLight) {
    // Two pages share light 6 and so the file name WHITE.png. Their widths, 10 and 14, show later
    // which one the file holds.
    ResultContainer pages[4] = {holdingImage(patternImage(24, 10, 4), 6),
                                holdingImage(patternImage(8, 12, 4), 24),
                                holdingImage(patternImage(24, 14, 4), 6),
                                {}};
    // Not a decoded image, so it is passed over and adds no file, and the command still succeeds.
    pages[3].type = KDPM_ResultType_FileImage;
    PageList list{4, pages};
    const std::wstring out = wide(dir_ / "pages");
    // Command 7 finds a PageList where other saves expect a single container, hence the cast. The
    // path is a folder, which the save creates, since the test does not.
    SaveRequest request{kFormatPng,  10,      reinterpret_cast<ResultContainer*>(&list),
                        out.c_str(), nullptr, nullptr};
    CommandParams params{&request, nullptr};
    ASSERT_EQ(ExecuteCommand(7, &params), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "pages"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Four pages leave two files: 24 is 0x18, named IR, and the two pages of light 6 end up in one
    // WHITE.png.
    EXPECT_EQ(names, (std::vector<std::string>{"IR.png", "WHITE.png"}));
    ImageInfo info{};
    ASSERT_EQ(ProbeFileInfo(wide(dir_ / "pages" / "WHITE.png").c_str(), &info), 0);
    // The third page was written over the first. The caller's first page itself is untouched, as
    // its width of 10 shows below.
    EXPECT_EQ(info.width, 14);
    EXPECT_EQ(static_cast<RawImageContainer*>(pages[0].payload)->header->bmiHeader.biWidth, 10);
}

TEST_F(FileOperationsTest, SavePagesWithoutImagePagesGivesTwo) {
    ResultContainer page{};
    PageList list{1, &page};
    const std::wstring out = wide(dir_ / "pages");
    SaveRequest request{kFormatPng,  75,      reinterpret_cast<ResultContainer*>(&list),
                        out.c_str(), nullptr, nullptr};
    // A list whose only page holds no image is refused like a bad argument, not treated as a save
    // with nothing to do.
    EXPECT_EQ(SavePages(&request), 2);
}

void writeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the caller reads it. An empty vector gives an empty file, which one test relies
    // on.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

TEST_F(FileOperationsTest, ReadDirectoryReadsTheGoodFilesInOrder) {
    // Written before a_IR.jpg although it is expected second, so the order of the result comes
    // from the names and not from when the files were made.
    writeFile(dir_ / "b_WHITE.jpg", jpegBytes(20, 10));
    writeFile(dir_ / "a_IR.jpg", jpegBytes(30, 10));
    // A sound JPEG whose name holds no light, while the text file below names a light but holds no
    // image. Both are left out without failing the command, which leaves a count of 2.
    writeFile(dir_ / "nolight.jpg", jpegBytes(40, 10));
    writeFile(dir_ / "notes_UV.txt", {1, 2, 3});
    // Kept in a named variable because the record stores only the pointer; a temporary string
    // would be gone before the command runs.
    const std::wstring folder = wide(dir_);
    PageList* list = nullptr;
    CommandParams params{const_cast<wchar_t*>(folder.c_str()), &list};
    ASSERT_EQ(ExecuteCommand(5, &params), 0);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->pages[0].light, 0x18);
    EXPECT_EQ(headerOf(&list->pages[0]).biWidth, 30);
    EXPECT_EQ(headerOf(&list->pages[0]).biBitCount, 8);  // infrared is a grey light
    EXPECT_EQ(list->pages[1].light, 6);
    EXPECT_EQ(headerOf(&list->pages[1]).biBitCount, 24);

    PageList* raw = nullptr;
    CommandParams rawParams{const_cast<wchar_t*>(folder.c_str()), &raw};
    // Command 12 goes over the same folder but leaves the files undecoded: each page carries the
    // file's own bytes, so its length equals the size on disk.
    ASSERT_EQ(ExecuteCommand(12, &rawParams), 0);
    EXPECT_EQ(raw->pages[0].type, KDPM_ResultType_FileImage);
    EXPECT_EQ(raw->pages[0].length,
              static_cast<int>(std::filesystem::file_size(dir_ / "a_IR.jpg")));
}

TEST_F(FileOperationsTest, ReadDirectoryWithoutGoodFilesGivesOne) {
    writeFile(dir_ / "nolight.jpg", jpegBytes(8, 8));
    writeFile(dir_ / "WHITE.txt", {1});
    const std::wstring folder = wide(dir_);
    PageList* list = nullptr;
    EXPECT_EQ(read_dir(folder.c_str(), &list, false, true), 1);
    // On failure the output stays null, so a caller has no list to read or release. The missing
    // folder below gives the same 1 as a folder without usable files.
    EXPECT_EQ(list, nullptr);
    const std::wstring missing = wide(dir_ / "missing");
    EXPECT_EQ(read_dir(missing.c_str(), &list, false, true), 1);
}

TEST_F(FileOperationsTest, ReadImageFileTakesTheLightFromTheName) {
    writeFile(dir_ / "page", jpegBytes(12, 6));
    ResultContainer* out = nullptr;
    const std::wstring path = wide(dir_ / "page");
    CommandParams params{const_cast<wchar_t*>(path.c_str()), &out};
    ASSERT_EQ(ExecuteCommand(17, &params), 0);
    EXPECT_EQ(out->type, KDPM_ResultType_RawImage);
    // LightFromFileName finds nothing in the name page, so this 6, the value of WHITE, is the
    // fallback for a single file. Reading a directory leaves such a file out instead.
    EXPECT_EQ(out->light, 6);
    EXPECT_EQ(headerOf(out).biWidth, 12);

    writeFile(dir_ / "empty_WHITE.jpg", {});
    ResultContainer c{};
    // The temporary string lives until the end of the full expression, which is long enough for a
    // direct call, unlike for a path stored in a record.
    EXPECT_EQ(ReadImageFile(wide(dir_ / "empty_WHITE.jpg").c_str(), &c, true, true), 1);
}

TEST_F(FileOperationsTest, ProbesFindTheFormatWhateverTheExtension) {
    const std::vector<unsigned char> jpeg = jpegBytes(22, 11);
    writeFile(dir_ / "looks.png", jpeg);
    ImageInfo info{};
    const std::wstring path = wide(dir_ / "looks.png");
    CommandParams params{const_cast<wchar_t*>(path.c_str()), &info};
    ASSERT_EQ(ExecuteCommand(8, &params), 0);
    EXPECT_EQ(info.format, kFormatJpeg);
    EXPECT_EQ(info.width, 22);
    EXPECT_EQ(info.height, 11);

    BufferRequest request{jpeg.data(), static_cast<std::uint32_t>(jpeg.size()), 0};
    ImageInfo bufferInfo{};
    CommandParams bufferParams{&request, &bufferInfo};
    ASSERT_EQ(ExecuteCommand(11, &bufferParams), 0);
    EXPECT_EQ(bufferInfo.format, kFormatJpeg);

    const unsigned char junk[16] = {};
    // bufferInfo still says JPEG from the probe before, so the 255 checked next shows that a
    // failed probe overwrites the format and does not leave the old one standing.
    EXPECT_EQ(ProbeBufferInfo(junk, sizeof junk, &bufferInfo), 8);
    EXPECT_EQ(bufferInfo.format, 255);
}

// A 4 x 2 BMP of 16-bit 565 pixels stored top-down: red, green, blue, white over black,
// red, green, blue.
std::vector<unsigned char> bmp565TopDown() {
    // The second row is the first one moved along by a black pixel, so a picture turned upside
    // down or read in the wrong column gives different colours.
    const std::uint16_t pixels[8] = {0xF800, 0x07E0, 0x001F, 0xFFFF,
                                     0x0000, 0xF800, 0x07E0, 0x001F};
    // A file header of 14 bytes, an info header of 40 and three colour masks of 4 each put the
    // pixels at offset 66. Four pixels of 2 bytes make rows of 8, a multiple of 4, so no padding
    // is needed and the file has 82 bytes.
    std::vector<unsigned char> file(14 + 40 + 12 + sizeof pixels, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        // BMP fields are little-endian, so the lowest byte goes first whatever the byte order of
        // the machine.
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, 14 + 40 + 12);
    put32(14, 40);
    put32(18, 4);
    put32(22, static_cast<std::uint32_t>(-2));  // top-down
    file[26] = 1;
    file[28] = 16;
    put32(30, BI_BITFIELDS);
    put32(34, sizeof pixels);
    put32(38, 3780);
    put32(42, 3780);
    // The masks for red, green and blue, in that order: the top 5 bits, the middle 6 and the
    // lowest 5 of each 16-bit pixel.
    put32(54, 0xF800);
    put32(58, 0x07E0);
    put32(62, 0x001F);
    std::memcpy(file.data() + 66, pixels, sizeof pixels);
    return file;
}

// Blue, green, red of the pixel at column x of the picture's top (1) or bottom (0) row, in a
// 24-bit image read back from a file.
std::array<int, 3> bgrAt(const ResultContainer* c, int x, int row) {
    const auto* image = static_cast<const RawImageContainer*>(c->payload);
    // Rows lie bottom-up in memory, so row 1 is the top of a two-row picture. The width of 4 is
    // fixed in the stride, 12 bytes, so this works only for pictures 4 pixels wide: column 2 of
    // row 1 starts at byte 12 + 6 = 18.
    const unsigned char* p = image->bits + row * imageStride(24, 4) + x * 3;
    return {p[0], p[1], p[2]};
}

class SavedColourTest : public DispatchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SavedColourTest, BitfieldImageKeepsItsColours) {
    writeFile(dir_ / "source.bmp", bmp565TopDown());
    const std::wstring source = wide(dir_ / "source.bmp");
    ResultContainer* image = nullptr;
    CommandParams read{const_cast<wchar_t*>(source.c_str()), &image};
    ASSERT_EQ(ExecuteCommand(17, &read), 0);
    const std::wstring saved = wide(dir_ / ("saved." + GetParam()));
    ASSERT_EQ(SaveImageFile(saved.c_str(), 255, image), 0);
    ResultContainer* back = nullptr;
    CommandParams readBack{const_cast<wchar_t*>(saved.c_str()), &back};
    ASSERT_EQ(ExecuteCommand(17, &readBack), 0);
    // These three have to stop the test when they fail, because bgrAt relies on 24 bits, a width
    // of 4 and two rows to stay inside the pixels.
    ASSERT_EQ(headerOf(back).biBitCount, 24);
    ASSERT_EQ(headerOf(back).biWidth, 4);
    ASSERT_EQ(headerOf(back).biHeight, 2);
    // 5 and 6 bits widened by shifting: full red is 248, full green 252.
    using Bgr = std::array<int, 3>;
    EXPECT_EQ(bgrAt(back, 0, 1), (Bgr{0, 0, 248}));
    EXPECT_EQ(bgrAt(back, 1, 1), (Bgr{0, 252, 0}));
    EXPECT_EQ(bgrAt(back, 2, 1), (Bgr{248, 0, 0}));
    // White comes back as 248, 252, 248 and not as 255 throughout, since 31 << 3 is 248 and 63 <<
    // 2 is 252.
    EXPECT_EQ(bgrAt(back, 3, 1), (Bgr{248, 252, 248}));
    EXPECT_EQ(bgrAt(back, 0, 0), (Bgr{0, 0, 0}));
    EXPECT_EQ(bgrAt(back, 1, 0), (Bgr{0, 0, 248}));
}

INSTANTIATE_TEST_SUITE_P(Formats, SavedColourTest, ::testing::Values("png", "bmp"),
                         [](const auto& info) { return info.param; });

struct GenerationCase {
    std::string name;
    std::string extension;
};

class ResolutionGenerationTest : public DispatchTest,
                                 public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(ResolutionGenerationTest, ThreeHundredDpiSurvivesTenGenerations) {
    RawImageContainer* source = patternImage(24, 12, 8);
    // 300 / 0.0254 is 11811.02, stored as 11811. Going back, 11811 * 0.0254 is 299.9994, so a
    // conversion that cuts instead of rounding gives 299 dpi, and that becomes 11772 on the next
    // save. Ten generations would bring such a drift to light.
    source->header->bmiHeader.biXPelsPerMeter = 11811;  // 300 dpi
    source->header->bmiHeader.biYPelsPerMeter = 11811;
    ResultContainer c = holdingImage(source, 6);
    std::wstring path = wide(dir_ / ("gen0." + GetParam().extension));
    ASSERT_EQ(SaveImageFile(path.c_str(), 255, &c), 0);
    for (int generation = 1; generation <= 10; ++generation) {
        ResultContainer* read = nullptr;
        // Built anew on each pass, because path is given a new value below and its old buffer may
        // no longer be valid.
        CommandParams params{const_cast<wchar_t*>(path.c_str()), &read};
        ASSERT_EQ(ExecuteCommand(17, &params), 0) << generation;
        path = wide(dir_ / ("gen" + std::to_string(generation) + "." + GetParam().extension));
        // read is used in the same pass that produced it, before the next read on this thread can
        // release it.
        ASSERT_EQ(SaveImageFile(path.c_str(), 255, read), 0) << generation;
    }
    ImageInfo info{};
    ASSERT_EQ(ProbeFileInfo(path.c_str(), &info), 0);
    EXPECT_EQ(info.xPelsPerMeter, 11811);
    EXPECT_EQ(info.yPelsPerMeter, 11811);
    EXPECT_EQ(ppmToDpi(info.xPelsPerMeter), 300);
}

INSTANTIATE_TEST_SUITE_P(Formats, ResolutionGenerationTest,
                         ::testing::ValuesIn(std::vector<GenerationCase>{
                             {"png", "png"}, {"jpeg", "jpg"}, {"tiff", "tif"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileOperationsTest, Jpeg2000ConvertedToPngKeepsThreeHundredDpi) {
    // No resolution is set here, unlike in the generations test, so the 11811 checked at the end
    // depends on what patternImage and the codecs supply.
    RawImageContainer* source = patternImage(24, 64, 48);
    ResultContainer c = holdingImage(source, 6);
    const std::wstring jp2 = wide(dir_ / "page.jp2");
    ASSERT_EQ(SaveImageFile(jp2.c_str(), 255, &c), 0);
    ResultContainer* read = nullptr;
    CommandParams params{const_cast<wchar_t*>(jp2.c_str()), &read};
    ASSERT_EQ(ExecuteCommand(17, &params), 0);
    const std::wstring png = wide(dir_ / "page.png");
    ASSERT_EQ(SaveImageFile(png.c_str(), 255, read), 0);
    ImageInfo info{};
    ASSERT_EQ(ProbeFileInfo(png.c_str(), &info), 0);
    EXPECT_EQ(info.xPelsPerMeter, 11811);
    EXPECT_EQ(info.yPelsPerMeter, 11811);
}

}  // namespace
}  // namespace imaging::test

namespace imaging::test {
namespace {

// Where a save that fails is made to fail.
enum class FailedPlace {
    LinkToAFullDevice,  // the user's link to a device that takes the open but not the data
    NewFileCutShort,    // a file the save makes, cut short by a file-size limit
    OldFileCutShort,    // a file that was there, written over and cut short the same way
    OldFileFullDisk,    // a file that was there, on a small file system filled to its last block
};

// The result becomes part of a test name, so it may hold only letters, digits and underscores.
// With no default label, a compiler can warn when a new place is added without a name.
const char* placeName(FailedPlace place) {
    switch (place) {
        case FailedPlace::LinkToAFullDevice:
            return "LinkToAFullDevice";
        case FailedPlace::NewFileCutShort:
            return "NewFileCutShort";
        case FailedPlace::OldFileCutShort:
            return "OldFileCutShort";
        case FailedPlace::OldFileFullDisk:
            return "OldFileFullDisk";
    }
    return "";
}

using FailedSaveCase = std::tuple<const char*, FailedPlace>;

class FailedSaveTest : public DispatchTest, public ::testing::WithParamInterface<FailedSaveCase> {
protected:
    // Saves with every file this process writes limited to a few hundred bytes, the limit's
    // signal ignored so that the write fails instead.
    static int saveCutShort(const std::wstring& path, ResultContainer* image) {
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        // Only the soft limit is lowered. The hard limit keeps its value, because a process
        // without privileges cannot raise it again and the old limit could then not be restored.
        const rlimit limit{kLimit, saved.rlim_max};
        // Set before the limit and restored after it, so at no time is the limit in force while
        // the signal could still end the process.
        const auto disposition = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        // Nothing but the save belongs between the two setrlimit calls: the limit holds for the
        // whole process, and an early return would leave it in place for later tests.
        const int result = SaveImageFile(path.c_str(), 255, image);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, disposition);
        return result;
    }
    static constexpr rlim_t kLimit = 300;
};

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The order in which a directory is listed is not specified, so the names are sorted before
    // they are compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A failed save removes what it made and nothing else: never a file or a link that was there,
// and a file that was there stays whole, with nothing left beside it.
TEST_P(FailedSaveTest, RemovesOnlyWhatItMade) {
    const auto [extension, place] = GetParam();
    // 256 * 256 pixels of 3 bytes are 196,608 bytes before encoding. The picture has to be large
    // enough that its file passes the 300-byte limit in every format, or the save would succeed.
    ResultContainer image = holdingImage(patternImage(24, 256, 256), 6);
    std::filesystem::path path = dir_ / (std::string("out.") + extension);
    // Declared outside the switch so that the small file system lasts until the end of the test,
    // through the save and the checks on it.
    std::optional<tools::testing::Place> disk;
    switch (place) {
        case FailedPlace::LinkToAFullDevice:
            // On Linux /dev/full opens like any file and fails each write with ENOSPC, so the save
            // gets as far as writing before it fails.
            std::filesystem::create_symlink("/dev/full", path);
            EXPECT_NE(SaveImageFile(wide(path).c_str(), 255, &image), 0);
            // Must stop the test when it fails, since read_symlink throws on anything but a link.
            // A save that deleted the path or renamed a new file over it would have lost the link.
            ASSERT_TRUE(std::filesystem::is_symlink(path));
            EXPECT_EQ(std::filesystem::read_symlink(path), "/dev/full");
            break;
        case FailedPlace::NewFileCutShort:
            EXPECT_NE(saveCutShort(wide(path), &image), 0);
            // symlink_status does not follow links, so a dangling link left at the path would
            // count as existing too.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
            break;
        case FailedPlace::OldFileCutShort:
            std::ofstream(path, std::ios::binary) << "the old file";
            EXPECT_NE(saveCutShort(wide(path), &image), 0);
            // Compared inside EXPECT_TRUE so that a failure reports the file's size and does not
            // print a whole encoded image.
            EXPECT_TRUE(tools::testing::contentOf(path) == "the old file")
                << "not the old file, but " << std::filesystem::file_size(path) << " bytes";
            // The picture's name must be the only one in the folder; a half-written helper file
            // left beside it would show up here.
            EXPECT_EQ(namesIn(dir_), std::vector<std::string>{path.filename().string()});
            break;
        case FailedPlace::OldFileFullDisk: {
            path = dir_ / "disk" / path.filename();
            disk.emplace(dir_);
            // Paths in these instructions are relative to dir_, so the old file lands at the path
            // set above. The filler that uses up the space is expected in the listing below.
            disk->make({"full disk", "file disk/" + path.filename().string()});
            ASSERT_EQ(disk->error(), "");
            if (!disk->cannotMake().empty()) {
                // GTEST_SKIP returns from the test at once and would jump over the release at the
                // end, so the image is released here first.
                ReleaseRawImage(static_cast<RawImageContainer*>(image.payload));
                GTEST_SKIP() << disk->cannotMake();
            }
            EXPECT_NE(SaveImageFile(wide(path).c_str(), 255, &image), 0);
            // Has to come straight after the save, as other library calls may change errno. It
            // also requires the save's own clean-up to leave the cause of the failure in place.
            EXPECT_EQ(errno, ENOSPC);
            EXPECT_TRUE(tools::testing::contentOf(path) == "the old file")
                << "not the old file, but " << std::filesystem::file_size(path) << " bytes";
            EXPECT_EQ(namesIn(path.parent_path()),
                      (std::vector<std::string>{"filler", path.filename().string()}));
            break;
        }
    }
    ReleaseRawImage(static_cast<RawImageContainer*>(image.payload));
}

// Eight formats times four places make 32 tests, each named after both parts, such as
// pngNewFileCutShort.
INSTANTIATE_TEST_SUITE_P(
    EveryFormat, FailedSaveTest,
    ::testing::Combine(::testing::Values("png", "jpg", "bmp", "tif", "gif", "jp2", "webp", "wsq"),
                       ::testing::Values(FailedPlace::LinkToAFullDevice,
                                         FailedPlace::NewFileCutShort, FailedPlace::OldFileCutShort,
                                         FailedPlace::OldFileFullDisk)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + placeName(std::get<1>(info.param));
    });

}  // namespace
}  // namespace imaging::test
