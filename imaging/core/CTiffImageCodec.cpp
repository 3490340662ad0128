// TIFF codec: 8-bit grey and colour read strip by strip, other layouts through libtiff's RGBA
// reader; Deflate strips for encoding.
#include "imaging/CTiffImageCodec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "ByteOrder.h"
#include "CodecOutput.h"
#include "FileHelpers.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageRegistry.h"
#include "imaging/EncodeLimits.h"
#include "imaging/PixelConversion.h"
#include "imaging/WorkBudget.h"
#include "SearchMemo.h"
#include "DrawnInput.h"

namespace imaging {
namespace {

// Deflate under its older code, and the pseudo-tag for the zlib level.
constexpr std::uint16_t kCompressionDeflate = 32946;
constexpr ttag_t kTagZipQuality = 65557;
constexpr const char* kStreamName = "nnm";

void silentHandler(const char*, const char*, va_list) {}
void silentHandlerExt(thandle_t, const char*, const char*, va_list) {}

void silenceLibtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(silentHandler);
        TIFFSetErrorHandlerExt(silentHandlerExt);
        TIFFSetWarningHandler(silentHandler);
        TIFFSetWarningHandlerExt(silentHandlerExt);
    });
}

// libtiff's client data for memory input and output. Write streams grow to fit; read
// streams never grow, so a hostile offset cannot make one allocate.
struct TiffMemoryStream {
    unsigned char* data;
    std::uint32_t size;
    std::uint64_t position;
    bool writable;
};

bool growTo(TiffMemoryStream& s, std::uint64_t size) {
    if (size <= s.size)
        return true;
    if (size > static_cast<std::uint64_t>(kMaxImageBytes) * 2)
        return false;
    void* grown = std::realloc(s.data, static_cast<std::size_t>(size));
    if (grown == nullptr)
        return false;
    s.data = static_cast<unsigned char*>(grown);
    std::memset(s.data + s.size, 0, static_cast<std::size_t>(size - s.size));
    s.size = static_cast<std::uint32_t>(size);
    return true;
}

tmsize_t streamRead(thandle_t handle, void* buffer, tmsize_t n) {
    auto& s = *static_cast<TiffMemoryStream*>(handle);
    if (n <= 0 || s.position >= s.size)
        return 0;
    const auto count = static_cast<tmsize_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s.size - s.position));
    std::memcpy(buffer, s.data + s.position, static_cast<std::size_t>(count));
    s.position += static_cast<std::uint64_t>(count);
    return count;
}

tmsize_t streamWrite(thandle_t handle, void* buffer, tmsize_t n) {
    auto& s = *static_cast<TiffMemoryStream*>(handle);
    if (n < 0 || !s.writable || !growTo(s, s.position + static_cast<std::uint64_t>(n)))
        return -1;
    std::memcpy(s.data + s.position, buffer, static_cast<std::size_t>(n));
    s.position += static_cast<std::uint64_t>(n);
    return n;
}

toff_t streamSeek(thandle_t handle, toff_t offset, int whence) {
    auto& s = *static_cast<TiffMemoryStream*>(handle);
    if (offset == static_cast<toff_t>(-1))
        return static_cast<toff_t>(-1);
    std::uint64_t position = 0;
    if (whence == SEEK_SET)
        position = offset;
    else if (whence == SEEK_CUR)
        position = s.position + offset;
    else if (whence == SEEK_END)
        position = s.size + offset;
    if (s.writable && !growTo(s, position))
        return static_cast<toff_t>(-1);
    s.position = position;
    return position;
}

toff_t streamSize(thandle_t handle) {
    return static_cast<TiffMemoryStream*>(handle)->size;
}

// Reading: the caller's bytes, not a copy, and every byte libtiff reads and every seek it
// makes drawn from the call's budget.
tmsize_t tiffDrawnRead(thandle_t handle, void* buffer, tmsize_t n) {
    return n <= 0 ? 0
                  : static_cast<tmsize_t>(static_cast<DrawnInput*>(handle)->read(
                        buffer, static_cast<std::size_t>(n)));
}

tmsize_t tiffRefuseWrite(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t tiffDrawnSeek(thandle_t handle, toff_t offset, int whence) {
    auto& input = *static_cast<DrawnInput*>(handle);
    std::uint64_t position = offset;
    if (whence == SEEK_CUR)
        position = input.position() + offset;
    else if (whence == SEEK_END)
        position = input.size() + offset;
    return input.seek(position) ? position : static_cast<toff_t>(-1);
}

toff_t tiffDrawnSize(thandle_t handle) {
    return static_cast<DrawnInput*>(handle)->size();
}
int streamClose(thandle_t) {
    return 0;
}
int streamMap(thandle_t, void**, toff_t*) {
    return 0;
}
void streamUnmap(thandle_t, void*, toff_t) {}

struct OpenOptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};
using OpenOptions = std::unique_ptr<TIFFOpenOptions, OpenOptionsFree>;

// Every handle holds libtiff's own allocations to the image size cap.
OpenOptions openOptions() {
    OpenOptions options(TIFFOpenOptionsAlloc());
    if (options)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImageBytes));
    return options;
}

TIFF* openTiffInput(DrawnInput& input) {
    const OpenOptions options = openOptions();
    if (!options)
        return nullptr;
    return TIFFClientOpenExt(kStreamName, "r", &input, tiffDrawnRead, tiffRefuseWrite,
                             tiffDrawnSeek, streamClose, tiffDrawnSize, streamMap, streamUnmap,
                             options.get());
}

TIFF* openStream(TiffMemoryStream& stream, const char* mode) {
    const OpenOptions options = openOptions();
    if (!options)
        return nullptr;
    return TIFFClientOpenExt(kStreamName, mode, &stream, streamRead, streamWrite, streamSeek,
                             streamClose, streamSize, streamMap, streamUnmap, options.get());
}

// A file opened for writing; the handle closes the descriptor.
TIFF* openWrittenDescriptor(int fd, const std::string& name) {
    const OpenOptions options = openOptions();
    if (!options)
        return nullptr;
    return TIFFFdOpenExt(fd, name.c_str(), "w", options.get());
}

// Resolution in pixels per metre from the X or Y resolution tag and the unit.
std::int32_t resolutionPpm(TIFF* tif, ttag_t tag) {
    float value = 0;
    TIFFGetFieldDefaulted(tif, tag, &value);
    std::uint16_t unit = 0;
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    const double clamped = std::clamp(static_cast<double>(value), -2147483648.0, 2147483647.0);
    const auto v = static_cast<std::int32_t>(static_cast<std::int64_t>(clamped) & 0xFFFF);
    switch (unit) {
        case RESUNIT_NONE:
            return v;
        case RESUNIT_INCH:
            return dpiToPpm(v);
        case RESUNIT_CENTIMETER:
            return v * 100;
        default:
            return 0;
    }
}

struct RasterFree {
    void operator()(std::uint32_t* raster) const noexcept { _TIFFfree(raster); }
};
struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* image) const noexcept { TIFFRGBAImageEnd(image); }
};

// Copies the raster (bytes red, green, blue, alpha per pixel) into the image's rows as blue,
// green, red (, alpha), or the first byte alone for 8-bit images, in one pass.
void copyRaster(const std::uint32_t* raster, RawImageContainer* image, unsigned bytesPerPixel) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const auto width = static_cast<std::size_t>(h.biWidth);
    const std::size_t stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    const auto* source = reinterpret_cast<const unsigned char*>(raster);
    for (LONG r = 0; r < h.biHeight; ++r) {
        const unsigned char* from = source + static_cast<std::size_t>(r) * width * 4;
        unsigned char* to = image->bits + static_cast<std::size_t>(r) * stride;
        if (bytesPerPixel == 1) {
            for (std::size_t x = 0; x < width; ++x)
                to[x] = from[4 * x];
        } else if (bytesPerPixel == 3) {
            for (std::size_t x = 0; x < width; ++x) {
                to[3 * x] = from[4 * x + 2];
                to[3 * x + 1] = from[4 * x + 1];
                to[3 * x + 2] = from[4 * x];
            }
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                to[4 * x] = from[4 * x + 2];
                to[4 * x + 1] = from[4 * x + 1];
                to[4 * x + 2] = from[4 * x];
                to[4 * x + 3] = from[4 * x + 3];
            }
        }
    }
}

// Starts libtiff's RGBA reader; says on stderr why when it cannot read the image.
bool beginRgba(TIFF* tif, TIFFRGBAImage& rgba) {
    char message[1024] = {};
    if (TIFFRGBAImageBegin(&rgba, tif, 0, message) != 0)
        return true;
    std::fprintf(stderr, "CTiffImageCodec::ReadFileHelper() error: %s\n", message);
    return false;
}

// What was wrong with a directory itself, so that no other start in the same buffer needs
// to read it again.
enum class DirectoryFault {
    None,
    Unreadable,  // libtiff could not read it
    NotRgba,     // the RGBA reader does not take it
    TooLarge,    // its image, strip or tile exceeds what a decode may hold
    Depth,       // its samples' depth or count makes no image of the library's
};

// The RGBA reader's colours make an image of 8 bits a sample in 1, 3 or 4 samples: a file of
// up to 8 bits a sample in one of those counts, or a palette.
bool depthMakesImage(std::uint16_t bits, std::uint16_t samples, std::uint16_t photometric) {
    return photometric == PHOTOMETRIC_PALETTE ||
           (bits <= 8 && (samples == 1 || samples == 3 || samples == 4));
}

struct TiffOutcome {
    int result;
    DirectoryFault fault;
};

// The sizes the RGBA reader works with, checked before it reads a pixel: the image, our
// raster of four bytes a pixel, and the strip or tile the library decodes at once.
bool readableSizes(TIFF* tif, const TIFFRGBAImage& rgba, int samples, int bits) {
    if (!imageFitsCap(samples * bits, rgba.width, rgba.height) ||
        std::uint64_t{rgba.width} * rgba.height * 4 > static_cast<std::uint64_t>(kMaxRasterBytes))
        return false;
    const std::uint64_t piece = TIFFIsTiled(tif) != 0 ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    return piece > 0 && piece <= static_cast<std::uint64_t>(kMaxImageBytes);
}

// Scans in one strip's JPEG data: its start-of-scan markers, the entropy-coded data after each
// skipped up to the next marker. libtiff's JPEG reader reads up to a hundred a strip.
std::uint64_t jpegScans(const unsigned char* p, std::size_t size) {
    constexpr std::uint64_t kReaderScanLimit = 100;
    std::uint64_t scans = 0;
    std::size_t at = 0;
    while (at + 1 < size && scans < kReaderScanLimit) {
        if (p[at] != 0xFF) {
            ++at;  // entropy-coded data, or fill
            continue;
        }
        const unsigned marker = p[at + 1];
        at += 2;
        if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD8) ||
            marker == 0x01) {
            if (marker == 0xFF)
                --at;  // fill byte before a marker
            continue;
        }
        if (marker == 0xD9)
            break;
        if (at + 2 > size)
            break;
        if (marker == 0xDA)
            ++scans;
        at += (std::size_t{p[at]} << 8) | p[at + 1];
    }
    return std::max<std::uint64_t>(scans, 1);
}

// Work units of setting up the decoding of one strip or tile, whatever its size.
constexpr std::uint64_t kPieceWork = 256;
constexpr std::uint64_t kJpegPieceWork = 4096;

// Draws from the call's budget what decoding every strip or tile will cost before any is
// decoded: its decoded bytes, times its scans where the data is JPEG. Strips that share their
// data (a file may point them all at one place) are read for their scans once.
bool drawPieceWork(TIFF* tif) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const std::uint64_t pieceBytes = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool jpeg = compression == COMPRESSION_JPEG;
    const std::uint64_t fileSize = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> scansOfData;
    std::vector<unsigned char> raw;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        std::uint64_t scans = 1;
        if (jpeg) {
            const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
            // What the file holds of it, whatever its byte count says.
            const std::uint64_t count =
                offset >= fileSize ? 0
                                   : std::min(TIFFGetStrileByteCount(tif, i), fileSize - offset);
            const auto known = scansOfData.find({offset, count});
            if (known != scansOfData.end()) {
                scans = known->second;
            } else {
                if (count > static_cast<std::uint64_t>(kMaxImageBytes) ||
                    !drawDecodeWork(count, DecodeWork::TiffStrips))
                    return false;
                raw.resize(static_cast<std::size_t>(count));
                const tmsize_t read =
                    count == 0 ? 0
                    : tiled    ? TIFFReadRawTile(tif, i, raw.data(), static_cast<tmsize_t>(count))
                               : TIFFReadRawStrip(tif, i, raw.data(), static_cast<tmsize_t>(count));
                scans = read > 0 ? jpegScans(raw.data(), static_cast<std::size_t>(read)) : 1;
                scansOfData.emplace(std::pair{offset, count}, scans);
            }
        }
        if (!drawDecodeWork(pieceBytes * scans + (jpeg ? kJpegPieceWork : kPieceWork),
                            DecodeWork::TiffStrips))
            return false;
    }
    return true;
}

// Whether the directory's pixels are already the image's: 8-bit grey or red-green-blue,
// interleaved, top row first. Those are read strip by strip or tile by tile straight into the
// image, at its own depth: a grey page at the cap needs no raster four times its size.
bool readableAtOwnDepth(TIFF* tif) {
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 0)
        return false;
    if (planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT)
        return false;
    const bool grey = samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK ||
                                       (bits == 1 && photometric == PHOTOMETRIC_MINISWHITE));
    return (bits == 8 && (grey || (photometric == PHOTOMETRIC_RGB && samples == 3))) ||
           (bits == 1 && grey);
}

// How a strip or tile holds its samples: whole bytes, or a bilevel row of bits (a set bit
// white unless the page is white at 0).
struct PieceLayout {
    unsigned bits;
    bool whiteIsZero;
};

PieceLayout pieceLayout(TIFF* tif) {
    std::uint16_t bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    return {bits, photometric == PHOTOMETRIC_MINISWHITE};
}

struct PieceFree {
    void operator()(void* piece) const noexcept { _TIFFfree(piece); }
};

// Copies `rows` rows of `columns` pixels of a decoded piece (rows of `pieceLine` bytes) to
// the image at picture row `top` and column `left`: bottom-up, blue-green-red; a bilevel row
// as grey 0 and 255.
void copyPiece(const unsigned char* piece, std::size_t pieceLine, PieceLayout layout,
               std::uint32_t top, std::uint32_t left, std::uint32_t rows, std::uint32_t columns,
               RawImageContainer* image) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const unsigned n = h.biBitCount / 8;
    const auto stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    const unsigned char set = layout.whiteIsZero ? 0 : 255;
    for (std::uint32_t r = 0; r < rows; ++r) {
        unsigned char* to = image->bits +
                            static_cast<std::size_t>(h.biHeight - 1 - (top + r)) * stride +
                            std::size_t{left} * n;
        const unsigned char* from = piece + r * pieceLine;
        if (layout.bits == 1) {
            for (std::uint32_t x = 0; x < columns; ++x)
                to[x] = ((from[x / 8] >> (7 - x % 8)) & 1U) != 0 ? set : 255 - set;
            continue;
        }
        std::memcpy(to, from, std::size_t{columns} * n);
        SwapRedBlue(to, static_cast<int>(columns), 1, h.biBitCount);
    }
}

// The bytes of a piece's row of `columns` pixels.
std::size_t pieceLine(std::uint32_t columns, unsigned n, PieceLayout layout) {
    return layout.bits == 1 ? (std::size_t{columns} + 7) / 8 : std::size_t{columns} * n;
}

// Reads every strip or tile into the image. A piece libtiff cannot decode is left blank, as
// the RGBA reader told not to stop on errors leaves it; running out of budget is a failure.
bool readPieces(TIFF* tif, RawImageContainer* image) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const auto width = static_cast<std::uint32_t>(h.biWidth);
    const auto height = static_cast<std::uint32_t>(h.biHeight);
    const unsigned n = h.biBitCount / 8;
    const PieceLayout layout = pieceLayout(tif);
    const bool tiled = TIFFIsTiled(tif) != 0;
    const tmsize_t pieceSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (pieceSize <= 0)
        return false;
    std::unique_ptr<void, PieceFree> buffer(_TIFFmalloc(pieceSize));
    if (!buffer)
        return false;
    auto* piece = static_cast<unsigned char*>(buffer.get());
    if (!tiled) {
        std::uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
        const std::size_t line = pieceLine(width, n, layout);
        if (line * rowsPerStrip > static_cast<std::size_t>(pieceSize))
            return false;
        for (std::uint32_t top = 0; top < height; top += rowsPerStrip) {
            const std::uint32_t rows = std::min(rowsPerStrip, height - top);
            const tmsize_t got =
                TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, top, 0), piece, pieceSize);
            if (decodeWorkRefused())
                return false;
            const std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (have < line * rows)
                std::memset(piece + have, 0, line * rows - have);
            copyPiece(piece, line, layout, top, 0, rows, width, image);
        }
        return true;
    }
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const std::size_t line = pieceLine(tileWidth, n, layout);
    if (tileWidth == 0 || tileHeight == 0 ||
        line * tileHeight > static_cast<std::size_t>(pieceSize))
        return false;
    for (std::uint32_t top = 0; top < height; top += tileHeight) {
        for (std::uint32_t left = 0; left < width; left += tileWidth) {
            const tmsize_t got = TIFFReadEncodedTile(tif, TIFFComputeTile(tif, left, top, 0, 0),
                                                     piece, pieceSize);
            if (decodeWorkRefused())
                return false;
            const std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (have < line * tileHeight)
                std::memset(piece + have, 0, line * tileHeight - have);
            copyPiece(piece, line, layout, top, left, std::min(tileHeight, height - top),
                      std::min(tileWidth, width - left), image);
        }
    }
    return true;
}

TiffOutcome readAtOwnDepth(TIFF* tif, const CImageCodec& codec, ResultContainer* out) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint64_t piece = TIFFIsTiled(tif) != 0 ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (!imageFitsCap(8 * samples, width, height) || piece == 0 ||
        piece > static_cast<std::uint64_t>(kMaxImageBytes))
        return {kImageDecodeError, DirectoryFault::TooLarge};
    if (!drawPieceWork(tif))
        return {kImageDecodeError, DirectoryFault::TooLarge};
    const std::int64_t stride = imageStride(8 * samples, width);
    if (!drawDecodeWork(static_cast<std::uint64_t>(stride) * height, DecodeWork::Pixels))
        return {kImageDecodeError, DirectoryFault::TooLarge};
    RawImageContainer* image = CreateRawImageFromChannels(
        samples, 8, static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(stride * height), resolutionPpm(tif, TIFFTAG_XRESOLUTION),
        resolutionPpm(tif, TIFFTAG_YRESOLUTION));
    if (image == nullptr)
        return {kImageDecodeError, DirectoryFault::None};
    if (!readPieces(tif, image)) {
        ReleaseRawImage(image);
        return {kImageDecodeError, DirectoryFault::None};
    }
    placeImage(out, image);
    codec.LimitImageSide(out);
    return {kImageOk, DirectoryFault::None};
}

TiffOutcome ReadFileHelper(TIFF* tif, const CImageCodec& codec, ResultContainer* out) {
    if (tif == nullptr || out == nullptr)
        return {kImageBadArgument, DirectoryFault::None};
    TIFFRGBAImage rgba{};
    if (!beginRgba(tif, rgba))
        return {kImageBadArgument, DirectoryFault::NotRgba};
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(&rgba);
    if (readableAtOwnDepth(tif))
        return readAtOwnDepth(tif, codec, out);
    // The RGBA reader hands out colours, so palette images become 24-bit colour images.
    const bool palette = rgba.photometric == PHOTOMETRIC_PALETTE;
    // Refused before the reader decodes it whole, as no image would take its pixels.
    if (!depthMakesImage(rgba.bitspersample, rgba.samplesperpixel, rgba.photometric))
        return {kImageDecodeError, DirectoryFault::Depth};
    const int samples = palette ? 3 : rgba.samplesperpixel;
    const int bits = palette ? 8 : std::max<int>(rgba.bitspersample, 8);
    if (!readableSizes(tif, rgba, samples, bits))
        return {kImageDecodeError, DirectoryFault::TooLarge};
    if (!drawPieceWork(tif))
        return {kImageDecodeError, DirectoryFault::TooLarge};
    const std::uint64_t pixels = std::uint64_t{rgba.width} * rgba.height;
    const std::int64_t stride = imageStride(samples * bits, rgba.width);
    // The reader fills a raster of four bytes a pixel, then the image is copied out of it.
    if (!drawDecodeWork(pixels * 4 + static_cast<std::uint64_t>(stride) * rgba.height,
                        DecodeWork::Pixels))
        return {kImageDecodeError, DirectoryFault::TooLarge};
    std::unique_ptr<std::uint32_t, RasterFree> raster(
        static_cast<std::uint32_t*>(_TIFFmalloc(static_cast<tmsize_t>(pixels * 4))));
    if (!raster)
        return {kImageBadArgument, DirectoryFault::None};
    rgba.req_orientation = ORIENTATION_BOTLEFT;
    if (TIFFRGBAImageGet(&rgba, raster.get(), rgba.width, rgba.height) == 0 || decodeWorkRefused())
        return {kImageDecodeError, DirectoryFault::None};
    RawImageContainer* image = CreateRawImageFromChannels(
        samples, bits, static_cast<int>(rgba.width), static_cast<int>(rgba.height),
        static_cast<int>(stride * rgba.height), resolutionPpm(tif, TIFFTAG_XRESOLUTION),
        resolutionPpm(tif, TIFFTAG_YRESOLUTION));
    if (image == nullptr)
        return {kImageDecodeError, DirectoryFault::None};
    copyRaster(raster.get(), image, static_cast<unsigned>(samples * bits / 8));
    placeImage(out, image);
    codec.LimitImageSide(out);
    return {kImageOk, DirectoryFault::None};
}

TiffOutcome ReadTiffInfo(TIFF* tif, ImageInfo* info) {
    if (tif == nullptr || info == nullptr)
        return {kImageBadArgument, DirectoryFault::None};
    TIFFRGBAImage rgba{};
    if (!beginRgba(tif, rgba))
        return {kImageDecodeError, DirectoryFault::NotRgba};
    info->width = static_cast<std::int32_t>(rgba.width);
    info->height = static_cast<std::int32_t>(rgba.height);
    info->bitCount = rgba.bitspersample * rgba.samplesperpixel;
    info->xPelsPerMeter = resolutionPpm(tif, TIFFTAG_XRESOLUTION);
    info->yPelsPerMeter = resolutionPpm(tif, TIFFTAG_YRESOLUTION);
    info->format = kFormatTiff;
    TIFFRGBAImageEnd(&rgba);
    return {kImageOk, DirectoryFault::None};
}

float ppmToDpi16(LONG ppm) {
    return static_cast<float>(ppmToDpi(ppm) & 0xFFFF);
}

struct TiffBufferFree {
    void operator()(void* buffer) const noexcept { _TIFFfree(buffer); }
};

constexpr tmsize_t kMaxWrittenStripBytes = tmsize_t{16} << 20;

// A bilevel page in CCITT Group 4, its rows as they are: white at 0 when its table says so.
int writeBilevel(TIFF* tif, const RawImageContainer* image) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const auto width = static_cast<std::uint32_t>(h.biWidth);
    const auto height = static_cast<std::uint32_t>(h.biHeight);
    const bool whiteIsZero = imagePalette(&h)[0].rgbGreen != 0;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 whiteIsZero ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, ppmToDpi16(h.biXPelsPerMeter));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, ppmToDpi16(h.biYPelsPerMeter));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    const std::size_t rowBytes = (std::size_t{width} + 7) / 8;
    if (lineSize < static_cast<tmsize_t>(rowBytes))
        return kImageBadArgument;
    std::unique_ptr<void, TiffBufferFree> buffer(_TIFFmalloc(lineSize));
    if (!buffer)
        return kImageBadArgument;
    std::memset(buffer.get(), 0, static_cast<std::size_t>(lineSize));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    const auto stride = static_cast<std::size_t>(imageStride(1, h.biWidth));
    auto* line = static_cast<unsigned char*>(buffer.get());
    for (std::uint32_t i = 0; i < height; ++i) {
        std::memcpy(line, image->bits + (height - 1 - i) * stride, rowBytes);
        if (TIFFWriteScanline(tif, line, i, 0) < 0)
            return kImageDecodeError;  // a partial image is no success
    }
    return TIFFFlush(tif) == 1 ? kImageOk : kImageDecodeError;
}

int WriteTiffHelper(TIFF* tif, RawImageContainer* image) {
    if (tif == nullptr || image == nullptr || image->header == nullptr || image->bits == nullptr)
        return kImageBadArgument;
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    const unsigned bitCount = h.biBitCount;
    if (bitCount == 1 && IsBlackAndWhiteTable(h) && h.biWidth > 0 && h.biHeight > 0)
        return writeBilevel(tif, image);
    if ((bitCount != 8 && bitCount != 24) || h.biWidth <= 0 || h.biHeight <= 0)
        return kImageBadArgument;  // the save paths normalise to one of these first
    const unsigned n = bitCount / 8;
    const auto width = static_cast<std::uint32_t>(h.biWidth);
    const auto height = static_cast<std::uint32_t>(h.biHeight);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, n);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, n == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, ppmToDpi16(h.biXPelsPerMeter));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, ppmToDpi16(h.biYPelsPerMeter));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kCompressionDeflate);
    TIFFSetField(tif, kTagZipQuality, 9);
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (lineSize < static_cast<tmsize_t>(width * n))
        return kImageBadArgument;
    std::unique_ptr<void, TiffBufferFree> buffer(_TIFFmalloc(lineSize));
    if (!buffer)
        return kImageBadArgument;
    std::memset(buffer.get(), 0, static_cast<std::size_t>(lineSize));
    // The library's default for this request makes one strip of a page; a strip is also what
    // libtiff holds at once, writing and reading, so a page is cut into strips of a bounded
    // size: a colour page at the cap was one strip too large to write.
    const auto rowsWithinBound = static_cast<std::uint32_t>(
        std::max<tmsize_t>(1, kMaxWrittenStripBytes / std::max<tmsize_t>(1, lineSize)));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 std::min(TIFFDefaultStripSize(tif, width * n), rowsWithinBound));
    const std::size_t stride = static_cast<std::size_t>(imageStride(bitCount, h.biWidth));
    auto* line = static_cast<unsigned char*>(buffer.get());
    for (std::uint32_t i = 0; i < height; ++i) {
        std::memcpy(line, image->bits + (height - 1 - i) * stride, std::size_t{width} * n);
        SwapRedBlue(line, width, 1, bitCount);
        if (TIFFWriteScanline(tif, line, i, 0) < 0)
            return kImageDecodeError;  // a partial image is no success
    }
    return TIFFFlush(tif) == 1 ? kImageOk : kImageDecodeError;
}

}  // namespace

namespace {

// What a buffer search remembers of a directory, per operation.
enum TiffOperation { kTiffDecode, kTiffInfo };

// Both operations fail alike on an unreadable directory and on one the RGBA reader refuses;
// only decoding checks the sizes.
void rememberFault(SearchMemo& memo, const void* directory, DirectoryFault fault) {
    switch (fault) {
        case DirectoryFault::Unreadable:
            memo.remember(directory, kTiffDecode, kImageNoImage);
            memo.remember(directory, kTiffInfo, kImageNoImage);
            break;
        case DirectoryFault::NotRgba:
            memo.remember(directory, kTiffDecode, kImageBadArgument);
            memo.remember(directory, kTiffInfo, kImageDecodeError);
            break;
        case DirectoryFault::TooLarge:
        case DirectoryFault::Depth:
            memo.remember(directory, kTiffDecode, kImageDecodeError);
            break;
        case DirectoryFault::None:
            break;
    }
}

// The first directory of a TIFF in memory, or null when the header points outside the bytes.
const void* firstDirectory(const void* data, unsigned size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (data == nullptr || size < 8 || !looksLikeTiff(bytes))
        return nullptr;
    const std::uint32_t offset = bytes[0] == 'I' ? loadLe32(bytes + 4) : loadBe32(bytes + 4);
    return offset < size ? bytes + offset : nullptr;
}

// Whether the bytes start a TIFF header whose first directory's entry count lies outside them
// (libtiff refuses such a file as unreadable). Big TIFF headers are left to libtiff.
bool directoryPastTheEnd(const void* data, unsigned size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (size < 8 || !looksLikeTiff(bytes))
        return false;
    const bool little = bytes[0] == 'I';
    if ((little ? loadLe16(bytes + 2) : loadBe16(bytes + 2)) != 42)
        return false;
    const std::uint64_t offset = little ? loadLe32(bytes + 4) : loadBe32(bytes + 4);
    return offset + 2 > size;
}

// libtiff makes, and sorts in among the others, a field for every tag it does not know, one
// at a time: a directory of a few thousand such entries takes a large part of a second. The
// units of one entry squared, measured against a legitimate image at the cap; a real
// directory of a few dozen entries draws a few thousand.
constexpr std::uint64_t kEntryPairWork = 16;

// Draws what reading the first directory costs before libtiff reads it: its entries, each
// against the others. Past the end, or not a TIFF, nothing: libtiff refuses it unread.
bool drawDirectoryWork(const void* data, unsigned size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (data == nullptr || size < 16 || !looksLikeTiff(bytes))
        return true;
    const bool little = bytes[0] == 'I';
    const unsigned version = little ? loadLe16(bytes + 2) : loadBe16(bytes + 2);
    std::uint64_t entries = 0;
    if (version == 42) {
        const std::uint64_t offset = little ? loadLe32(bytes + 4) : loadBe32(bytes + 4);
        if (offset + 2 > size)
            return true;
        entries = little ? loadLe16(bytes + offset) : loadBe16(bytes + offset);
    } else if (version == 43) {
        const std::uint64_t offset =
            little ? (std::uint64_t{loadLe32(bytes + 12)} << 32 | loadLe32(bytes + 8))
                   : (std::uint64_t{loadBe32(bytes + 8)} << 32 | loadBe32(bytes + 12));
        if (offset > size || size - offset < 8)
            return true;
        const unsigned char* at = bytes + offset;
        entries = little ? (std::uint64_t{loadLe32(at + 4)} << 32 | loadLe32(at))
                         : (std::uint64_t{loadBe32(at)} << 32 | loadBe32(at + 4));
        // libtiff reads at most 65535 entries of a directory.
        entries = std::min<std::uint64_t>(entries, 65535);
    }
    return drawDecodeWork(entries * entries * kEntryPairWork, DecodeWork::BytesRead);
}

// Runs read on the caller's bytes opened as a TIFF stream. Within a
// buffer search, a directory that an earlier start found bad is not read again.
template <typename Read>
int readFromBuffer(const void* data, unsigned size, TiffOperation operation, Read read) {
    silenceLibtiff();
    SearchMemo* memo = SearchMemo::current();
    const void* directory = memo != nullptr ? firstDirectory(data, size) : nullptr;
    int remembered = kImageOk;
    if (directory != nullptr && memo->recall(directory, operation, remembered))
        return remembered;
    // A header whose first directory lies past the end is refused before the bytes are
    // copied: a search meets one at every fourth byte of 'II*\0' repeated.
    if (data != nullptr && size != 0 && directoryPastTheEnd(data, size))
        return kImageNoImage;
    if (!drawDirectoryWork(data, size))
        return kImageDecodeError;
    DrawnInput input(data, size);
    TIFF* tif = openTiffInput(input);
    TiffOutcome outcome{kImageNoImage, DirectoryFault::Unreadable};
    if (tif != nullptr) {
        outcome = read(tif);
        TIFFClose(tif);
    }
    if (directory != nullptr)
        rememberFault(*memo, directory, outcome.fault);
    return outcome.result;
}

// Runs read on a file opened as a TIFF, read through the same drawn input as a buffer: every
// byte libtiff reads or seeks past is paid for.
template <typename Read>
int readFromFile(const wchar_t* path, Read read) {
    silenceLibtiff();
    std::FILE* file = openImageFile(path, "rb");
    if (file == nullptr)
        return kImageNoImage;
    DrawnInput input(file);
    TIFF* tif = openTiffInput(input);
    int result = kImageNoImage;
    if (tif != nullptr) {
        result = read(tif).result;
        TIFFClose(tif);
    }
    std::fclose(file);
    return result;
}

}  // namespace

int CTiffImageCodec::ReadFile(const wchar_t* path, ResultContainer* out) {
    if (path == nullptr || out == nullptr)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CTiffImageCodec::ReadFile()");
    return readFromFile(path, [&](TIFF* tif) { return ReadFileHelper(tif, *this, out); });
}

int CTiffImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    const WorkBudget::Scope scope("CTiffImageCodec::ReadBuffer()");
    return readFromBuffer(data, size, kTiffDecode,
                          [&](TIFF* tif) { return ReadFileHelper(tif, *this, out); });
}

int CTiffImageCodec::WriteFile(const wchar_t* path, int, RawImageContainer* image) {
    if (path == nullptr || image == nullptr)
        return kImageBadArgument;
    silenceLibtiff();
    makeParentDirectory(path);
    const std::string name = narrowPath(path);
    // libtiff reads back what it wrote while it finishes a directory.
    const WrittenFile opened = openWrittenFile(name, O_RDWR);
    if (opened.fd < 0)
        return kImageFileError;
    TIFF* tif = openWrittenDescriptor(opened.fd, name);
    if (tif == nullptr) {
        ::close(opened.fd);
        finishWrittenDescriptor(opened, false);
        return kImageFileError;
    }
    int result = WriteTiffHelper(tif, image);
    TIFFClose(tif);
    if (!finishWrittenDescriptor(opened, result == kImageOk) && result == kImageOk)
        result = kImageFileError;
    return result;
}

int CTiffImageCodec::WriteBuffer(void** data, int* size, int, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || image == nullptr)
        return kImageBadArgument;
    silenceLibtiff();
    TiffMemoryStream stream{};
    stream.writable = true;
    TIFF* tif = openStream(stream, "w");
    if (tif == nullptr)
        return kImageNoImage;
    int result = WriteTiffHelper(tif, image);
    TIFFClose(tif);
    *data = nullptr;
    *size = 0;
    if (result == kImageOk) {
        void* block = AllocImageBlock(stream.size);
        if (block == nullptr) {
            result = kImageNoMemory;
        } else {
            std::memcpy(block, stream.data, stream.size);
            *data = block;
            *size = static_cast<int>(stream.size);
        }
    }
    std::free(stream.data);
    return result;
}

int CTiffImageCodec::ReadFileInfo(const wchar_t* path, ImageInfo* info) {
    if (path == nullptr || info == nullptr)
        return kImageBadArgument;
    return readFromFile(path, [&](TIFF* tif) { return ReadTiffInfo(tif, info); });
}

int CTiffImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    return readFromBuffer(data, size, kTiffInfo,
                          [&](TIFF* tif) { return ReadTiffInfo(tif, info); });
}

std::string TiffLayoutText(const void* data, unsigned size) {
    std::string why;
    readFromBuffer(data, size, kTiffInfo, [&](TIFF* tif) {
        std::uint16_t bits = 1;
        std::uint16_t samples = 1;
        std::uint16_t photometric = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        const std::int64_t raster = std::int64_t{width} * height * 4;
        if (!depthMakesImage(bits, samples, photometric))
            why = "the image has " + std::to_string(bits) + " bits a sample in " +
                  std::to_string(samples) +
                  " samples a pixel; the decoder reads up to 8 bits a sample, in 1, 3 or 4 "
                  "samples a pixel";
        else if (!readableAtOwnDepth(tif) && raster > kMaxRasterBytes)
            why = "the image is " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels, whose raster of four bytes a pixel (" + std::to_string(raster) +
                  " bytes) is larger than the decoder's limit of " +
                  std::to_string(kMaxRasterBytes) + " bytes";
        return TiffOutcome{kImageOk, DirectoryFault::None};
    });
    return why;
}

int CTiffImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 8)
        return kImageNotThisFormat;
    return looksLikeTiff(static_cast<const unsigned char*>(data)) ? kFormatTiff
                                                                  : kImageNotThisFormat;
}

}  // namespace imaging
