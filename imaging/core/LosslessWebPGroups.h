// How many entropy-code groups libwebp will build for the lossless streams of a WebP file,
// read from the streams' own headers before libwebp is given them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

struct LosslessGroups {
    // The groups of every lossless stream of the file (the image, or its alpha plane); each
    // is five code tables libwebp allocates and fills before it decodes a pixel.
    std::uint64_t groups = 0;
    // The bytes their code tables take, which libwebp allocates at once: a table a group, sized
    // by the stream's colour cache.
    std::uint64_t tableBytes = 0;
    // False when a header could not be read to its end: `groups` is then the most its sides
    // allow, as libwebp may still read further than this reader.
    bool exact = true;
};

// The groups of the lossless streams in a RIFF WebP file of `size` bytes; none for a lossy
// file without a lossless alpha plane.
LosslessGroups losslessWebPGroups(const unsigned char* data, std::size_t size);

}  // namespace imaging
