// The registry that owns every block the image library hands out, and image creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/ImageTypes.h"

namespace imaging {

// Blocks come from the C heap, zeroed, and are listed under the thread that registered
// them until released. Every function is thread-safe (one recursive mutex for the registry).

// A new zeroed block, registered; null when the heap has no room.
void* AllocImageBlock(unsigned size);
// False for null; true when the block is registered afterwards (already being registered,
// under any thread, changes nothing).
bool RegisterImageBlock(void* block);
// Frees the block when registered; false only when the registry is empty.
bool ReleaseImageBlock(void* block);
// Frees every block registered by the calling thread.
void ReleaseThreadImages();
// A point in registration order: blocks registered afterwards compare as later.
std::uint64_t ImageRegistryMark();
// Frees the calling thread's blocks registered before the mark, except those listed in keep.
void ReleaseThreadImagesBefore(std::uint64_t mark, const std::vector<const void*>& keep);
// How many blocks the calling thread has registered and not yet released.
std::size_t ThreadImageBlockCount();
// Frees every block of every thread; false when there was none.
bool FreeAllImages();
// Whether the address is registered under any thread.
bool IsImageBlockRegistered(const void* block);

// A zeroed image with a grey colour table, made of three registered blocks; null when an
// allocation fails or the size is negative.
RawImageContainer* CreateRawImage(unsigned short bitCount, int width, int height, int size,
                                  int xPpm, int yPpm);
// Only 8 bits per channel with 1, 3 or 4 channels; null otherwise.
RawImageContainer* CreateRawImageFromChannels(int channels, int bitsPerChannel, int width,
                                              int height, int size, int xPpm, int yPpm);
// Releases the pixel block, the header and the container itself through the registry.
void ReleaseRawImage(RawImageContainer* image);

}  // namespace imaging
