// A JPEG 2000 file another writer makes losslessly (the reversible wavelet, one layer, no
// rate): the library's own encoder writes only the irreversible one.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/ImageCodecs.h"

namespace imaging::test {

namespace lossless {

// A growing memory file for the encoder. The position is kept apart from the size so that a seek
// back overwrites earlier bytes without cutting off what follows.
struct Output {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};

// The buffer grows only when the write passes its end: with 100 bytes and position 90, writing 20
// gives 110. Returning n reports a complete write.
inline OPJ_SIZE_T write(void* buffer, OPJ_SIZE_T n, void* user) {
    auto& out = *static_cast<Output*>(user);
    if (out.bytes.size() < out.position + n)
        out.bytes.resize(out.position + n);
    std::memcpy(out.bytes.data() + out.position, buffer, n);
    out.position += n;
    return n;
}

// Moves relative to the current position; a gap past the end is filled with zeros by resize.
inline OPJ_OFF_T skip(OPJ_OFF_T n, void* user) {
    auto& out = *static_cast<Output*>(user);
    out.position += static_cast<std::size_t>(n);
    if (out.bytes.size() < out.position)
        out.bytes.resize(out.position);
    return n;
}

// Moves to an absolute position. Going back leaves the size alone, so the tail survives.
inline OPJ_BOOL seek(OPJ_OFF_T at, void* user) {
    auto& out = *static_cast<Output*>(user);
    out.position = static_cast<std::size_t>(at);
    if (out.bytes.size() < out.position)
        out.bytes.resize(out.position);
    return OPJ_TRUE;
}

}  // namespace lossless

// The image (8 or 24 bits, bottom-up) as a lossless JPEG 2000 codestream in OpenJPEG's default
// layout: six resolutions, code-blocks of 64 x 64, colour through the reversible transform.
inline std::vector<std::uint8_t> losslessJpeg2000(const RawImageContainer* image) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    // One component for grey, three for colour; the loops and the colour transform below depend on
    // it.
    const int n = h.biBitCount / 8;
    const auto width = static_cast<OPJ_UINT32>(h.biWidth);
    const auto height = static_cast<OPJ_UINT32>(h.biHeight);
    std::vector<opj_image_cmptparm_t> parts(static_cast<std::size_t>(n));
    for (opj_image_cmptparm_t& part : parts) {
        std::memset(&part, 0, sizeof(part));
        part.dx = part.dy = 1;
        part.w = width;
        part.h = height;
        part.prec = 8;
        part.sgnd = 0;
    }
    opj_image_t* picture = opj_image_create(static_cast<OPJ_UINT32>(n), parts.data(),
                                            n == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // Creating the image sets up its components but not its extent on the reference grid, which
    // the encoder needs.
    picture->x1 = width;
    picture->y1 = height;
    const auto stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    for (OPJ_UINT32 y = 0; y < height; ++y) {
        // The source is stored bottom-up and JPEG 2000 top-down, so y = 0 reads the last stored
        // row.
        const unsigned char* row = image->bits + (height - 1 - y) * stride;
        // Pixels are blue, green, red, while the planes are red first: with n = 3, component 0
        // reads offset 2 and component 2 offset 0. Grey reads offset 0.
        for (OPJ_UINT32 x = 0; x < width; ++x)
            for (int c = 0; c < n; ++c)
                picture->comps[c].data[y * width + x] = row[x * n + (n - 1 - c)];
    }
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    // In OpenJPEG a rate of 0 means no truncation, which together with the default reversible
    // wavelet keeps every bit.
    parameters.tcp_rates[0] = 0;
    parameters.cp_disto_alloc = 1;
    parameters.tcp_mct = n == 3 ? 1 : 0;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    lossless::Output output;
    opj_stream_t* stream = opj_stream_default_create(OPJ_FALSE);
    // No free function is passed, because output is a local that must outlive the stream.
    opj_stream_set_user_data(stream, &output, nullptr);
    opj_stream_set_write_function(stream, lossless::write);
    opj_stream_set_skip_function(stream, lossless::skip);
    opj_stream_set_seek_function(stream, lossless::seek);
    // The steps must run in this order, and the first failure skips the rest.
    const bool ok = opj_setup_encoder(codec, &parameters, picture) &&
                    opj_start_compress(codec, picture, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(picture);
    // A partial codestream is never returned; an empty vector tells the caller that encoding
    // failed.
    if (!ok)
        output.bytes.clear();
    return output.bytes;
}

}  // namespace imaging::test
