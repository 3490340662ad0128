// Images and files for the dispatcher tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/CImageCodec.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "modularity/ResultType.h"

namespace imaging::test {

// A bottom-up image whose pixels vary, so that every encoder has something to code.
inline RawImageContainer* patternImage(int bitCount, int width, int height) {
    // The stride includes the row padding, and x below counts bytes, not pixels, so padding is
    // filled too. Byte 40 of row 10 is 280 + 30 = 310, which the mask cuts to 54.
    const int stride = static_cast<int>(imageStride(bitCount, width));
    RawImageContainer* image = CreateRawImage(static_cast<unsigned short>(bitCount), width,
                                              height, stride * height, 3780, 3780);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < stride; ++x)
            image->bits[y * stride + x] = static_cast<BYTE>((x * 7 + y * 3) & 0xFF);
    return image;
}

// Wraps the pointer without copying the image, so releasing the image leaves the container's
// payload dangling. The length is the size of the RawImageContainer struct, not of the pixels.
inline ResultContainer holdingImage(RawImageContainer* image, int light) {
    ResultContainer c{};
    c.type = KDPM_ResultType_RawImage;
    c.light = light;
    c.length = static_cast<int>(sizeof(RawImageContainer));
    c.payload = image;
    return c;
}

// The bytes of a JPEG of the given size.
inline std::vector<unsigned char> jpegBytes(int width, int height) {
    RawImageContainer* image = patternImage(24, width, height);
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(CodecForFormat(kFormatJpeg)->WriteBuffer(&data, &size, 90, image), kImageOk);
    // The bytes must be copied before the encoder's block is released below. A failed encode does
    // not stop the helper: if data and size keep their initial values, the result is an empty
    // vector.
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(data),
                                     static_cast<unsigned char*>(data) + size);
    ReleaseImageBlock(data);
    ReleaseRawImage(image);
    return bytes;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<unsigned char> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Widens byte by byte without decoding, so it suits ASCII paths only.
inline std::wstring wide(const std::filesystem::path& path) {
    const std::string text = path.string();
    return {text.begin(), text.end()};
}

// The reference points into the image itself, so it is valid only until that image is released;
// the payload must be a raw image.
inline const BITMAPINFOHEADER& headerOf(const ResultContainer* c) {
    return static_cast<RawImageContainer*>(c->payload)->header->bmiHeader;
}

// A fresh directory per test, removed afterwards; every block is released too.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised test names contain a slash, which would otherwise split the name into
        // nested directories.
        for (char& c : name)
            if (c == '/')
                c = '_';
        dir_ = std::filesystem::temp_directory_path() /
               ("imaging_dispatch_" + std::to_string(::getpid()) + "_" + name);
        // Clears anything left by an earlier run that ended before TearDown and had the same
        // process id.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        FreeAllImages();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

}  // namespace imaging::test
