// Image block registry: per-thread lists of heap blocks the library handed out.
#include "imaging/ImageRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace imaging {
namespace {

// A block and when it was registered, so that a call can tell its own blocks from earlier
// ones even where the heap hands out a freed address again.
struct Entry {
    // Owned by the registry while listed, and given back with std::free.
    void* block;
    // Drawn from one counter shared by all threads, so a later registration has a higher serial.
    std::uint64_t serial;
};

// Keyed by the registering thread's id; each list keeps registration order.
struct BlockRegistry {
    // When the library unloads, every block still handed out goes with it, whichever thread
    // took it: none of them can be used or released through the library any more.
    ~BlockRegistry() {
        for (const auto& entry : blocks)
            for (const Entry& e : entry.second)
                std::free(e.block);
    }

    std::recursive_mutex mutex;  // guards blocks and nextSerial
    std::map<DWORD, std::vector<Entry>> blocks;
    std::uint64_t nextSerial = 0;
};

// Built on the first call, which C++ guarantees happens once even if several threads arrive
// together.
BlockRegistry& registry() {
    static BlockRegistry instance;
    return instance;
}

// The caller must hold reg.mutex. Searches the lists of all threads, since a block may have been
// registered by another one.
bool isRegisteredLocked(const BlockRegistry& reg, const void* block) {
    for (const auto& entry : reg.blocks)
        for (const Entry& e : entry.second)
            if (e.block == block)
                return true;
    return false;
}

}  // namespace

// Returns a zero-filled block listed under the calling thread, or null. It must go back through
// ReleaseImageBlock or one of the bulk releases; a direct free would leave a stale entry to be
// freed again.
void* AllocImageBlock(unsigned size) {
    // calloc(0) may legally return null; every block gets at least one byte.
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block != nullptr && !RegisterImageBlock(block)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

// Hands ownership of a block to the registry, so it must come from the malloc family. A block
// already listed keeps its first thread and serial, which prevents a second entry and thus a
// double free.
bool RegisterImageBlock(void* block) {
    if (block == nullptr)
        return false;
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    if (isRegisteredLocked(reg, block))
        return true;
    reg.blocks[GetCurrentThreadId()].push_back(Entry{block, reg.nextSerial++});
    return true;
}

// Works from any thread, as all lists are searched. False means the registry had no lists; true
// doesn't prove that the block was found. Null is never listed, so passing it frees nothing.
bool ReleaseImageBlock(void* block) {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    if (reg.blocks.empty())
        return false;
    for (auto& entry : reg.blocks) {
        auto& list = entry.second;
        // remove_if shifts the remaining entries forward in order and leaves unspecified ones
        // behind, so the block is freed through the argument and not through found.
        const auto found = std::remove_if(list.begin(), list.end(),
                                          [block](const Entry& e) { return e.block == block; });
        if (found != list.end()) {
            std::free(block);  // registered at most once, so freed at most once
            list.erase(found, list.end());
        }
    }
    return true;
}

// Frees what the calling thread registered, including blocks it has since passed to others; lists
// of other threads stay.
void ReleaseThreadImages() {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    const auto entry = reg.blocks.find(GetCurrentThreadId());
    if (entry == reg.blocks.end())
        return;
    for (const Entry& e : entry->second)
        std::free(e.block);
    reg.blocks.erase(entry);
}

// Returns the serial the next registration will get. If it is 5, blocks listed so far have serials
// below 5 and later ones 5 or more.
std::uint64_t ImageRegistryMark() {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    return reg.nextSerial;
}

// Frees the calling thread's blocks registered before mark, except those in keep, which stay
// listed. With mark 5, serials 3, 4 and 6, and the block of 4 in keep, only 3 is freed.
void ReleaseThreadImagesBefore(std::uint64_t mark, const std::vector<const void*>& keep) {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    const auto entry = reg.blocks.find(GetCurrentThreadId());
    if (entry == reg.blocks.end())
        return;
    auto& list = entry->second;
    const auto released = [&](const Entry& e) {
        return e.serial < mark && std::find(keep.begin(), keep.end(), e.block) == keep.end();
    };
    // Freeing comes before remove_if, which would overwrite the entries of dropped blocks. The
    // second pass compares only serials and addresses and never reads the freed memory.
    for (const Entry& e : list)
        if (released(e))
            std::free(e.block);
    list.erase(std::remove_if(list.begin(), list.end(), released), list.end());
    if (list.empty())
        reg.blocks.erase(entry);
}

std::size_t ThreadImageBlockCount() {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    const auto entry = reg.blocks.find(GetCurrentThreadId());
    return entry == reg.blocks.end() ? 0 : entry->second.size();
}

// Frees the blocks of every thread, so no thread may still be using one. nextSerial keeps
// counting, so marks taken earlier stay comparable.
bool FreeAllImages() {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    if (reg.blocks.empty())
        return false;
    for (auto& entry : reg.blocks)
        for (const Entry& e : entry.second)
            std::free(e.block);
    reg.blocks.clear();
    return true;
}

bool IsImageBlockRegistered(const void* block) {
    BlockRegistry& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex);
    return block != nullptr && isRegisteredLocked(reg, block);
}

// Builds an image from three registered blocks: container, header with palette, and pixels. The
// pixels start as zeros. size is taken as given and not compared with width, height and bitCount,
// so the caller must make it cover all rows.
RawImageContainer* CreateRawImage(unsigned short bitCount, int width, int height, int size,
                                  int xPpm, int yPpm) {
    if (size < 0)
        return nullptr;
    auto* image = static_cast<RawImageContainer*>(AllocImageBlock(sizeof(RawImageContainer)));
    auto* header = static_cast<BITMAPINFOHEADER*>(AllocImageBlock(kImageHeaderBlockSize));
    auto* bits = static_cast<unsigned char*>(AllocImageBlock(static_cast<unsigned>(size)));
    if (image == nullptr || header == nullptr || bits == nullptr) {
        // Whichever allocations succeeded are undone; the null ones match no entry and pass
        // through harmlessly.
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
    // The grey ramp maps each index to its own brightness, so an 8-bit sample of 128 shows as
    // level 128.
    RGBQUAD* palette = imagePalette(header);
    for (unsigned i = 0; i < kPaletteEntries; ++i) {
        const auto level = static_cast<BYTE>(i);
        palette[i] = RGBQUAD{level, level, level, 0};
    }
    image->header = reinterpret_cast<BITMAPINFO*>(header);
    image->bits = bits;
    return image;
}

// Accepts 8-bit channels only, in counts of 1, 3 or 4, giving 8, 24 or 32 bits per pixel; other
// combinations yield null.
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
    // The container goes last, because the pointers to the other two blocks are read from it.
    ReleaseImageBlock(image->bits);
    ReleaseImageBlock(image->header);
    ReleaseImageBlock(image);
}

}  // namespace imaging
