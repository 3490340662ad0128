// Damaged input for every codec: valid encodes truncated and with flipped bytes must decode
// to an error code or an image, never crash or read out of bounds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "imaging/ImageCodecs.h"

namespace imaging {
namespace {

// Feeds seven codecs damaged versions of files they have just encoded themselves and accepts any
// known result code, so a crash, a stray memory access caught by the build's checks or an unknown
// code is what fails. For each format the fixture fetches the codec and lowers its side limit;
// encode then makes a small valid file, and the tests cut it short or change single bytes before
// passing it to decodeBoth. The encoded bytes are copied into a vector first, because decodeBoth
// frees all images after each attempt.
struct CorpusCase {
    const char* name;
    int format;
};

const CorpusCase kCorpusCases[] = {
    {"Bmp", kFormatBmp},
    {"Jpeg", kFormatJpeg},
    {"Png", kFormatPng},
    {"Tiff", kFormatTiff},
    {"Gif", kFormatGif},
    {"Jpeg2000", kFormatJpeg2000},
    {"WebP", kFormatWebP},
};

// Returns a copy of the encoded bytes, so the result outlives FreeAllImages. The 64 x 48 page
// stays well below the fixture's limit of 512, so intact size fields are not refused for their
// size.
std::vector<std::uint8_t> encode(CImageCodec& codec, unsigned short bitCount) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    const int stride = static_cast<int>(imageStride(bitCount, kWidth));
    RawImageContainer* image =
        CreateRawImage(bitCount, kWidth, kHeight, stride * kHeight, 3780, 3780);
    for (int i = 0; i < stride * kHeight; ++i)
        image->bits[i] = static_cast<unsigned char>((i * 29) ^ (i >> 3));
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(codec.WriteBuffer(&data, &size, 80, image), kImageOk);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + size};
}

bool isErrorOrImage(int result) {
    // Some codecs report a reader that cannot start (3) or an unknown stream (8).
    return result == kImageOk || result == kImageNoImage || result == kImageBadArgument ||
           result == kImageFileError || result == kImageDecodeError ||
           result == kImageNoMemory || result == kImageUnsupported;
}

class CodecCorpusTest : public ::testing::TestWithParam<CorpusCase> {
protected:
    // The pointer is not owned by the fixture, and the limit is set on the codec object itself.
    // TearDown therefore has to put it back, or later users of the same object would inherit 512.
    void SetUp() override {
        codec_ = CodecForFormat(GetParam().format);
        codec_->maxImageSide = 512;  // keeps damaged size fields from making huge images
    }
    void TearDown() override {
        codec_->maxImageSide = kNoSideLimit;
        FreeAllImages();
    }
    // Decodes the image and reads its info from the same bytes, without requiring the two results
    // to agree. The length must not exceed bytes.size().
    void decodeBoth(const std::vector<std::uint8_t>& bytes, std::size_t length,
                    const std::string& what) {
        ResultContainer out = test::holding(nullptr);
        const int result = codec_->ReadBuffer(bytes.data(), static_cast<unsigned>(length), &out);
        EXPECT_TRUE(isErrorOrImage(result)) << what << " gave " << result;
        ImageInfo info{0, 0, 0, 0, 0, kFormatUnknown};
        const int infoResult =
            codec_->ReadBufferInfo(bytes.data(), static_cast<unsigned>(length), &info);
        EXPECT_TRUE(isErrorOrImage(infoResult)) << what << " info gave " << infoResult;
        // Frees after every attempt, as one test makes hundreds of them.
        FreeAllImages();
    }
    CImageCodec* codec_ = nullptr;
};

TEST_P(CodecCorpusTest, TruncatedFilesNeverCrash) {
    for (unsigned short bitCount : {8, 24}) {
        const auto file = encode(*codec_, bitCount);
        ASSERT_FALSE(file.empty());
        // Limits the work to at most 97 cuts whatever the file size. A file of 10000 bytes gives a
        // step of 104 and the lengths 1, 105, up to 9985; a file under 97 bytes is cut at every
        // length.
        const std::size_t step = file.size() / 97 + 1;
        for (std::size_t length = 1; length < file.size(); length += step) {
            // An exact-size copy, so that reading past the end is caught.
            const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<long>(length));
            decodeBoth(cut, length, "length " + std::to_string(length));
        }
    }
}

TEST_P(CodecCorpusTest, FlippedBytesNeverCrash) {
    for (unsigned short bitCount : {8, 24}) {
        const auto file = encode(*codec_, bitCount);
        // At most 120 offsets, each with three changes: lowest bit, highest bit and all bits. For
        // 10000 bytes the step is 84 and the last offset 9996.
        const std::size_t step = file.size() / 120 + 1;
        for (std::size_t offset = 0; offset < file.size(); offset += step)
            for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                std::vector<std::uint8_t> damaged(file);
                damaged[offset] ^= flip;
                decodeBoth(damaged, damaged.size(),
                           "offset " + std::to_string(offset) + " flip " + std::to_string(flip));
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecCorpusTest, ::testing::ValuesIn(kCorpusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imaging
