// Image block registry: per-thread lists of heap blocks the library handed out.
#include "imaging/ImageRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace imaging {
namespace {

// Keyed by the registering thread's id; each list keeps registration order.
struct BlockRegistry {
    std::recursive_mutex mutex;  // guards blocks
    std::map<DWORD, std::vector<void*>> blocks;
};

BlockRegistry& registry() {
    static BlockRegistry instance;
    return instance;
}

bool isRegisteredLocked(const BlockRegistry& reg, const void* block) {
    for (const auto& entry : reg.blocks)
        if (std::find(entry.second.begin(), entry.second.end(), block) != entry.second.end())
            return true;
    return false;
}

}  // namespace

void* AllocImageBlock(unsigned size) {
    // calloc(0) may legally return null; every block gets at least one byte.
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block != nullptr && !RegisterImageBlock(block)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

bool RegisterImageBlock(void* block) {
    if (block == nullptr)
        return false;
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    if (isRegisteredLocked(reg, block))
        return true;
    reg.blocks[GetCurrentThreadId()].push_back(block);
    return true;
}

bool ReleaseImageBlock(void* block) {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    if (reg.blocks.empty())
        return false;
    for (auto& entry : reg.blocks) {
        auto& list = entry.second;
        const auto found = std::remove(list.begin(), list.end(), block);
        if (found != list.end()) {
            std::free(block);  // registered at most once, so freed at most once
            list.erase(found, list.end());
        }
    }
    return true;
}

void ReleaseThreadImages() {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    const auto entry = reg.blocks.find(GetCurrentThreadId());
    if (entry == reg.blocks.end())
        return;
    for (void* block : entry->second)
        std::free(block);
    reg.blocks.erase(entry);
}

bool FreeAllImages() {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    if (reg.blocks.empty())
        return false;
    for (auto& entry : reg.blocks)
        for (void* block : entry.second)
            std::free(block);
    reg.blocks.clear();
    return true;
}

bool IsImageBlockRegistered(const void* block) {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    return block != nullptr && isRegisteredLocked(reg, block);
}

RawImageContainer* CreateRawImage(unsigned short bitCount, int width, int height, int size,
                                  int xPpm, int yPpm) {
    if (size < 0)
        return nullptr;
    auto* image = static_cast<RawImageContainer*>(AllocImageBlock(sizeof(RawImageContainer)));
    auto* header = static_cast<BITMAPINFOHEADER*>(AllocImageBlock(kImageHeaderBlockSize));
    auto* bits = static_cast<unsigned char*>(AllocImageBlock(static_cast<unsigned>(size)));
    if (image == nullptr || header == nullptr || bits == nullptr) {
        ReleaseImageBlock(bits);
        ReleaseImageBlock(header);
        ReleaseImageBlock(image);
        return nullptr;
    }
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = bitCount;
    header->biCompression = BI_RGB;
    header->biSizeImage = static_cast<DWORD>(size);
    header->biXPelsPerMeter = xPpm;
    header->biYPelsPerMeter = yPpm;
    RGBQUAD* palette = imagePalette(header);
    for (unsigned i = 0; i < kPaletteEntries; ++i) {
        const auto level = static_cast<BYTE>(i);
        palette[i] = RGBQUAD{level, level, level, 0};
    }
    image->header = reinterpret_cast<BITMAPINFO*>(header);
    image->bits = bits;
    return image;
}

RawImageContainer* CreateRawImageFromChannels(int channels, int bitsPerChannel, int width,
                                              int height, int size, int xPpm, int yPpm) {
    if (bitsPerChannel != 8 || (channels != 1 && channels != 3 && channels != 4))
        return nullptr;
    return CreateRawImage(static_cast<unsigned short>(channels * 8), width, height, size, xPpm,
                          yPpm);
}

void ReleaseRawImage(RawImageContainer* image) {
    if (image == nullptr)
        return;
    ReleaseImageBlock(image->bits);
    ReleaseImageBlock(image->header);
    ReleaseImageBlock(image);
}

}  // namespace imaging
