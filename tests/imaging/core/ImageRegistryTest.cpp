// The image block registry and image creation.
#include "imaging/ImageRegistry.h"

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace imaging {
namespace {

// The registry is shared by the whole process, so every test starts and ends with it empty.
// EmptyRegistryReportsFalse depends on that.
class ImageRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { FreeAllImages(); }
    void TearDown() override { FreeAllImages(); }
};

TEST_F(ImageRegistryTest, ThreadReleasesOnlyItsOwnBlocks) {
    // Registered under the main thread; it must survive the release made by another thread.
    void* mine = AllocImageBlock(16);
    std::promise<void*> otherBlock;
    std::promise<void> mayFinish;
    // The other thread stays alive so that its id cannot be handed to the releasing thread.
    std::thread other([&] {
        // The block is registered before its address is published, so once get() returns below,
        // the registry already lists it.
        otherBlock.set_value(AllocImageBlock(32));
        mayFinish.get_future().wait();
    });
    void* others = otherBlock.get_future().get();
    std::thread releasing([&] {
        void* first = AllocImageBlock(8);
        void* second = AllocImageBlock(8);
        // Takes no argument: the calling thread decides which blocks go, so the call has to run
        // inside the thread that allocated them.
        ReleaseThreadImages();
        EXPECT_FALSE(IsImageBlockRegistered(first));
        EXPECT_FALSE(IsImageBlockRegistered(second));
    });
    releasing.join();
    EXPECT_TRUE(IsImageBlockRegistered(mine));
    EXPECT_TRUE(IsImageBlockRegistered(others));
    // Must come before the join, since the other thread waits for it and would otherwise never
    // end.
    mayFinish.set_value();
    other.join();
}

TEST_F(ImageRegistryTest, BlockRegisteredTwiceIsListedOnce) {
    // Plain malloc, because the registry takes the block over and later frees it.
    void* block = std::malloc(10);
    EXPECT_TRUE(RegisterImageBlock(block));
    EXPECT_TRUE(RegisterImageBlock(block));
    std::thread other([&] {
        // Registering succeeds here as well, but the block stays listed under the thread that
        // registered it first.
        EXPECT_TRUE(RegisterImageBlock(block));
        ReleaseThreadImages();  // never listed under this thread: must not free it
    });
    other.join();
    EXPECT_TRUE(IsImageBlockRegistered(block));
    EXPECT_TRUE(ReleaseImageBlock(block));  // frees it once; a second free would trip ASan
    EXPECT_FALSE(IsImageBlockRegistered(block));
}

TEST_F(ImageRegistryTest, ReleasingUnregisteredBlockLeavesItAlone) {
    // Keeps the registry from being empty. Releasing an unknown block returns true only then; with
    // an empty registry the same call returns false.
    AllocImageBlock(4);
    auto* foreign = static_cast<char*>(std::malloc(4));
    EXPECT_TRUE(ReleaseImageBlock(foreign));
    foreign[0] = 'x';  // still ours: a use after free would trip ASan
    std::free(foreign);
}

TEST_F(ImageRegistryTest, EmptyRegistryReportsFalse) {
    int local = 0;
    // A stack address could never be freed, so the call must return without touching it.
    EXPECT_FALSE(ReleaseImageBlock(&local));
    EXPECT_FALSE(FreeAllImages());
    EXPECT_FALSE(RegisterImageBlock(nullptr));
}

TEST_F(ImageRegistryTest, FreeAllImagesReleasesEveryThreadsBlocks) {
    void* mine = AllocImageBlock(4);
    void* others = nullptr;
    std::thread other([&] { others = AllocImageBlock(4); });
    // Joining first makes the write to others visible here. It also means the owning thread has
    // already ended when its block is freed.
    other.join();
    EXPECT_TRUE(FreeAllImages());
    EXPECT_FALSE(IsImageBlockRegistered(mine));
    EXPECT_FALSE(IsImageBlockRegistered(others));
}

TEST_F(ImageRegistryTest, NewImageHasGreyTableAndZeroedPixels) {
    // Three 24-bit pixels take 9 bytes, padded to 12, and two rows make 24. The resolutions differ
    // by one so that swapped fields would show.
    RawImageContainer* image = CreateRawImage(24, 3, 2, 24, 3780, 3779);
    ASSERT_NE(image, nullptr);
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 3);
    EXPECT_EQ(h.biHeight, 2);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 24u);
    EXPECT_EQ(h.biXPelsPerMeter, 3780);
    EXPECT_EQ(h.biYPelsPerMeter, 3779);
    // The table is filled in even for a 24-bit image, which doesn't need one to give its colours.
    const RGBQUAD* table = imagePalette(image->header);
    EXPECT_EQ(table[0].rgbRed, 0);
    EXPECT_EQ(table[200].rgbBlue, 200);
    EXPECT_EQ(table[200].rgbGreen, 200);
    EXPECT_EQ(table[200].rgbRed, 200);
    EXPECT_EQ(table[255].rgbReserved, 0);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(image->bits[i], 0);
    // Container, header and pixels are three separate blocks, each registered on its own.
    EXPECT_TRUE(IsImageBlockRegistered(image));
    EXPECT_TRUE(IsImageBlockRegistered(image->header));
    EXPECT_TRUE(IsImageBlockRegistered(image->bits));
}

TEST_F(ImageRegistryTest, ChannelsOtherThanOneThreeOrFourOfEightBitsAreRefused) {
    EXPECT_EQ(CreateRawImageFromChannels(2, 8, 4, 4, 16, 0, 0), nullptr);
    EXPECT_EQ(CreateRawImageFromChannels(3, 16, 4, 4, 96, 0, 0), nullptr);
    // Four channels of 8 bits give 32 bits a pixel; 2 * 4 bytes * 2 rows = 16.
    RawImageContainer* image = CreateRawImageFromChannels(4, 8, 2, 2, 16, 0, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->header->bmiHeader.biBitCount, 32);
}

}  // namespace
}  // namespace imaging
