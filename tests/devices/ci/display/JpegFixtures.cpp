/*
 * Encodes a synthetic picture in memory with libjpeg and returns the compressed bytes, refilling a
 * single row buffer for each scanline.
 */
#include "JpegFixtures.h"

#include <cstdio>
#include <cstdlib>

// libjpeg's header needs <cstdio> before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace displaytest {

std::vector<std::uint8_t> makeJpeg(int width, int height, bool progressive, std::uint8_t red,
                                   std::uint8_t green, std::uint8_t blue, bool noise) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);  // fixtures are well-formed: the default exit is fine
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer and zero size, the library allocates the output itself and grows it as
    // needed; both variables are final only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults are derived from in_color_space and include a quality, so this call has to come
    // after the former is set and before jpeg_set_quality.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    std::uint32_t seed = 12345;
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t jitter = 0;
            if (noise) {  // busy content makes a stream longer than the command ring
                // The seed starts from a constant, so equal arguments give equal noise on each
                // run.
                seed = seed * 1103515245u + 12345u;
                jitter = static_cast<std::uint8_t>(seed >> 24);
            }
            row[3 * x] = static_cast<std::uint8_t>(red ^ jitter);
            row[3 * x + 1] = static_cast<std::uint8_t>(green ^ jitter);
            row[3 * x + 2] = static_cast<std::uint8_t>(blue ^ jitter);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    // jpeg_destroy_compress leaves the memory destination's buffer to the caller, and it was
    // allocated with malloc.
    free(buffer);
    return out;
}

}  // namespace displaytest
