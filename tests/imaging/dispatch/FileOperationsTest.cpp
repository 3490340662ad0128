// Light names, buffer search, page saving, directory reading and file probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "imaging/FormatDetection.h"

namespace imaging::test {
namespace {

struct FileLightCase {
    std::string name;
    std::wstring path;
    int light;
};

class LightFromFileNameTest : public ::testing::TestWithParam<FileLightCase> {};

TEST_P(LightFromFileNameTest, FindsTheFirstRowInTheStem) {
    EXPECT_EQ(LightFromFileName(GetParam().path.c_str()), GetParam().light);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LightFromFileNameTest,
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

TEST(LightFromFileName, NullPathGivesMinusOne) { EXPECT_EQ(LightFromFileName(nullptr), -1); }

struct LightNameCase {
    std::string name;
    int light;
    std::wstring text;
};

class LightNameTest : public ::testing::TestWithParam<LightNameCase> {};

TEST_P(LightNameTest, NamesTheFirstRowOfTheValue) {
    EXPECT_EQ(LightName(GetParam().light), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LightNameTest,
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

TEST_F(FileOperationsTest, LargeBufferIsTriedAtItsStartOnly) {
    const std::vector<unsigned char> buffer = jpegBehindJunk(2000000);
    ResultContainer* out = nullptr;
    EXPECT_EQ(DecodeImageFromMemory(buffer.data(), static_cast<int>(buffer.size()), &out), 1);
}

TEST_F(FileOperationsTest, FailedAttemptDoesNotBlockALaterImage) {
    // A broken JPEG first: its failed decode must not become the destination of the real one.
    std::vector<unsigned char> broken = jpegBytes(16, 16);
    broken.resize(broken.size() / 2);
    const std::vector<unsigned char> jpeg = jpegBytes(32, 20);
    std::vector<unsigned char> buffer = broken;
    buffer.insert(buffer.end(), jpeg.begin(), jpeg.end());
    BufferRequest request{buffer.data(), static_cast<std::uint32_t>(buffer.size()), 24};
    ResultContainer* out = nullptr;
    CommandParams params{&request, &out};
    ASSERT_EQ(ExecuteCommand(18, &params), 0);
    EXPECT_EQ(headerOf(out).biWidth, 32);
}

TEST_F(FileOperationsTest, SavePagesNamesFilesByLight) {
    ResultContainer pages[4] = {holdingImage(patternImage(24, 10, 4), 6),
                                holdingImage(patternImage(8, 12, 4), 24),
                                holdingImage(patternImage(24, 14, 4), 6), {}};
    pages[3].type = KDPM_ResultType_FileImage;
    PageList list{4, pages};
    const std::wstring out = wide(dir_ / "pages");
    SaveRequest request{kFormatPng, 10, reinterpret_cast<ResultContainer*>(&list), out.c_str(),
                        nullptr, nullptr};
    CommandParams params{&request, nullptr};
    ASSERT_EQ(ExecuteCommand(7, &params), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "pages"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"IR.png", "WHITE.png"}));
    ImageInfo info{};
    ASSERT_EQ(ProbeFileInfo(wide(dir_ / "pages" / "WHITE.png").c_str(), &info), 0);
    EXPECT_EQ(info.width, 14);
    EXPECT_EQ(static_cast<RawImageContainer*>(pages[0].payload)->header->bmiHeader.biWidth, 10);
}

TEST_F(FileOperationsTest, SavePagesWithoutImagePagesGivesTwo) {
    ResultContainer page{};
    PageList list{1, &page};
    const std::wstring out = wide(dir_ / "pages");
    SaveRequest request{kFormatPng, 75, reinterpret_cast<ResultContainer*>(&list), out.c_str(),
                        nullptr, nullptr};
    EXPECT_EQ(SavePages(&request), 2);
}

void writeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(FileOperationsTest, ReadDirectoryReadsTheGoodFilesInOrder) {
    writeFile(dir_ / "b_WHITE.jpg", jpegBytes(20, 10));
    writeFile(dir_ / "a_IR.jpg", jpegBytes(30, 10));
    writeFile(dir_ / "nolight.jpg", jpegBytes(40, 10));
    writeFile(dir_ / "notes_UV.txt", {1, 2, 3});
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
    EXPECT_EQ(out->light, 6);
    EXPECT_EQ(headerOf(out).biWidth, 12);

    writeFile(dir_ / "empty_WHITE.jpg", {});
    ResultContainer c{};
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
    EXPECT_EQ(ProbeBufferInfo(junk, sizeof junk, &bufferInfo), 8);
    EXPECT_EQ(bufferInfo.format, 255);
}

}  // namespace
}  // namespace imaging::test
