// BMP codec: decoding copies the file's header, colour table and rows; encoding puts a file
// header in front of the image's own.
#include "imaging/CBmpImageCodec.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "CodecOutput.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"

namespace imaging {
namespace {

// File layout offsets (little-endian).
constexpr unsigned kFileHeaderSize = 14;
// Offsets count from the start of the file, so those of the info header include the 14 bytes
// before it: its width field, 4 bytes in, is at 14 + 4 = 18.
constexpr unsigned kOffBfSize = 2;
constexpr unsigned kOffBfOffBits = 10;
constexpr unsigned kOffBiSize = 14;
constexpr unsigned kOffBiWidth = 18;
constexpr unsigned kOffBiHeight = 22;
constexpr unsigned kOffBiBitCount = 28;
constexpr unsigned kOffBiCompression = 30;
constexpr unsigned kOffBiSizeImage = 34;
constexpr unsigned kOffBiXPels = 38;
constexpr unsigned kOffBiYPels = 42;
constexpr unsigned kMinFileSize = kFileHeaderSize + sizeof(BITMAPINFOHEADER);
static_assert(kMinFileSize == 54);
// Red, green and blue masks of a BI_BITFIELDS image follow the 40-byte header; the larger
// header versions hold them at the same place.
constexpr unsigned kOffBitfieldMasks = kMinFileSize;
constexpr unsigned kBitfieldMaskBytes = 12;

// Reads two bytes unchecked; both callers test the size against kMinFileSize first.
bool startsBm(const unsigned char* p) { return p[0] == 'B' && p[1] == 'M'; }

bool isKnownBitCount(unsigned bitCount) {
    return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 ||
           bitCount == 24 || bitCount == 32;
}

// Masks count only at 16 and 32 bits; at any other depth the image is handled as having none,
// whatever its compression field says.
bool hasBitfields(unsigned bitCount, std::uint32_t compression) {
    return compression == BI_BITFIELDS && (bitCount == 16 || bitCount == 32);
}

// Four bytes for each possible pixel value: 2 entries or 8 bytes at 1 bit, 256 entries or 1024
// bytes at 8 bits, and no table above that.
std::int64_t paletteBytes(unsigned bitCount) {
    return bitCount <= 8 ? (std::int64_t{1} << bitCount) * 4 : 0;
}

// Header fields of a BMP file, validated so that every size below fits comfortably in 64
// bits and the pixel block in an int.
struct BmpLayout {
    // As the file states it; the colour table is looked for this many bytes after the file header,
    // which lets larger header versions through.
    std::uint32_t infoSize;
    std::int32_t width;
    std::int32_t storedHeight;  // negative: rows stored top-down
    std::int32_t height;
    unsigned bitCount;
    std::uint32_t compression;
    std::uint32_t sizeImage;
    std::uint32_t offBits;
    std::int64_t pixelBytes;
};

// Needs at least kMinFileSize readable bytes at p. On false the layout may be partly filled and
// must not be used.
bool parseLayout(const unsigned char* p, BmpLayout& layout) {
    layout.infoSize = loadLe32(p + kOffBiSize);
    layout.width = static_cast<std::int32_t>(loadLe32(p + kOffBiWidth));
    layout.storedHeight = static_cast<std::int32_t>(loadLe32(p + kOffBiHeight));
    layout.bitCount = loadLe16(p + kOffBiBitCount);
    layout.compression = loadLe32(p + kOffBiCompression);
    layout.sizeImage = loadLe32(p + kOffBiSizeImage);
    layout.offBits = loadLe32(p + kOffBfOffBits);
    // INT32_MIN is refused because its negation, taken just below, does not fit in 32 bits.
    if (layout.width <= 0 || layout.storedHeight == 0 || layout.storedHeight == INT32_MIN ||
        !isKnownBitCount(layout.bitCount))
        return false;
    layout.height = layout.storedHeight < 0 ? -layout.storedHeight : layout.storedHeight;
    // The stride stays below 2^37; only the product with the height can leave 64 bits.
    return checkedMul(imageStride(layout.bitCount, layout.width), layout.height,
                      layout.pixelBytes) &&
           layout.pixelBytes <= kMaxImageBytes;
}

}  // namespace

// Checks everything against the header before allocating, so each return up to the allocation
// leaves out untouched. A file that passes the header checks but is cut short still places an
// image.
int CBmpImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kImageBadArgument;
    const auto* p = static_cast<const unsigned char*>(data);
    BmpLayout layout{};
    if (size < kMinFileSize || !startsBm(p) || !parseLayout(p, layout))
        return kImageDecodeError;
    // A zero size field is accepted only for BI_RGB, where it may be left unset; a bitfield image
    // has to state its size. An 8-bit image of 100 x 100 needs 10000 bytes, so one stating 3000 is
    // refused.
    if (layout.sizeImage < layout.pixelBytes &&
        !(layout.sizeImage == 0 && layout.compression == BI_RGB))
        return kImageDecodeError;  // compressed rows, which are not understood
    const WorkBudget::Scope scope("CBmpImageCodec::ReadBuffer()");
    const bool bitfields = hasBitfields(layout.bitCount, layout.compression);
    // Summed in 64 bits, so a huge infoSize or offBits cannot wrap round and pass the size test.
    // An 8-bit file with a 40-byte header has its table end at 14 + 40 + 1024 = 1078.
    const std::int64_t tableEnd = std::int64_t{kFileHeaderSize} + layout.infoSize +
                                  paletteBytes(layout.bitCount);
    // 54 + 12 = 66 with masks; 0 without them, which passes the size test for every file.
    const std::int64_t masksEnd = bitfields ? kOffBitfieldMasks + kBitfieldMaskBytes : 0;
    const std::int64_t pixelsEnd = std::int64_t{layout.offBits} + layout.pixelBytes;
    const bool complete = tableEnd <= size && masksEnd <= size && pixelsEnd <= size;
    // The image is made, zeroed, even for a file too short to fill it; the bytes read are the
    // headers, and of a whole file everything up to the end of its rows.
    const std::int64_t read = complete ? std::max(tableEnd, pixelsEnd) : kMinFileSize;
    // The budget is drawn before the image is allocated, so a refusal has nothing to free.
    if (!drawDecodeWork(static_cast<std::uint64_t>(layout.pixelBytes), DecodeWork::Pixels) ||
        !drawDecodeWork(static_cast<std::uint64_t>(read), DecodeWork::BytesRead))
        return kImageDecodeError;
    RawImageContainer* image = CreateRawImage(
        static_cast<unsigned short>(layout.bitCount), layout.width, layout.height,
        static_cast<int>(layout.pixelBytes), static_cast<std::int32_t>(loadLe32(p + kOffBiXPels)),
        static_cast<std::int32_t>(loadLe32(p + kOffBiYPels)));
    if (image == nullptr)
        return kImageNoMemory;
    if (complete) {
        if (layout.bitCount <= 8)
            std::memcpy(imagePalette(image->header), p + kFileHeaderSize + layout.infoSize,
                        static_cast<std::size_t>(paletteBytes(layout.bitCount)));
        // The masks go where a colour table would be. The two copies cannot collide, since masks
        // need 16 or 32 bits and a table at most 8. Marking the header BI_BITFIELDS is what makes
        // WriteBuffer write the masks out again.
        if (bitfields) {
            image->header->bmiHeader.biCompression = BI_BITFIELDS;
            std::memcpy(imagePalette(image->header), p + kOffBitfieldMasks, kBitfieldMaskBytes);
        }
        std::memcpy(image->bits, p + layout.offBits, static_cast<std::size_t>(layout.pixelBytes));
        // The image was created with the positive height, so top-down rows are turned over to
        // match it.
        if (layout.storedHeight < 0)
            FlipRowsInPlace(image);
    }
    // A short file still hands out its (zeroed) image, with result 4.
    placeImage(out, image);
    LimitImageSide(out);
    return complete ? kImageOk : kImageDecodeError;
}

// The unnamed int is ignored. data and size are set only on success, when the caller receives the
// allocated block.
int CBmpImageCodec::WriteBuffer(void** data, int* size, int, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || image == nullptr || image->header == nullptr)
        return kImageBadArgument;
    const BITMAPINFOHEADER& header = image->header->bmiHeader;
    const unsigned bitCount = header.biBitCount;
    std::int64_t pixelBytes = header.biSizeImage;
    // The size is computed only when the header leaves it zero. A negative height gives a negative
    // product here, which the range test below refuses.
    if (pixelBytes == 0 && !checkedMul(imageStride(bitCount, header.biWidth), header.biHeight,
                                       pixelBytes))
        return kImageBadArgument;
    // Bitfield images keep their masks, which live in the first colour-table entries.
    const std::int64_t tableBytes = hasBitfields(bitCount, header.biCompression)
                                        ? kBitfieldMaskBytes
                                        : (bitCount <= 8 ? paletteBytes(bitCount) : 0);
    const std::int64_t total = kMinFileSize + tableBytes + pixelBytes;
    // Tested before total is narrowed to unsigned for the allocation and to int for the caller.
    if (pixelBytes < 0 || total > kMaxImageBytes + kImageHeaderBlockSize)
        return kImageBadArgument;
    auto* block = static_cast<unsigned char*>(AllocImageBlock(static_cast<unsigned>(total)));
    if (block == nullptr)
        return kImageNoMemory;
    block[0] = 'B';
    block[1] = 'M';
    storeLe32(block + kOffBfSize, static_cast<std::uint32_t>(total));
    // Rows follow the table directly: at 54 for 24-bit, 66 with masks, 1078 for 8-bit.
    storeLe32(block + kOffBfOffBits, static_cast<std::uint32_t>(kMinFileSize + tableBytes));
    std::memcpy(block + kFileHeaderSize, &header, sizeof(BITMAPINFOHEADER));
    std::memcpy(block + kMinFileSize, imagePalette(&header), static_cast<std::size_t>(tableBytes));
    if (image->bits != nullptr)
        std::memcpy(block + kMinFileSize + tableBytes, image->bits,
                    static_cast<std::size_t>(pixelBytes));
    *data = block;
    *size = static_cast<int>(total);
    return kImageOk;
}

// Looks at the header alone: neither the bit count nor the presence of the rows is checked, so
// success here does not promise that ReadBuffer will decode the file.
int CBmpImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || size == 0 || info == nullptr)
        return kImageBadArgument;
    const auto* p = static_cast<const unsigned char*>(data);
    if (size < kMinFileSize || !startsBm(p))
        return kImageDecodeError;
    const auto width = static_cast<std::int32_t>(loadLe32(p + kOffBiWidth));
    const auto height = static_cast<std::int32_t>(loadLe32(p + kOffBiHeight));
    // Header versions below 40 bytes lay their fields out differently, so the offsets used here
    // would not apply.
    if (width <= 0 || loadLe32(p + kOffBiSize) < 40 || height == INT32_MIN)
        return kImageDecodeError;
    info->width = width;
    info->height = height < 0 ? -height : height;
    info->bitCount = loadLe16(p + kOffBiBitCount);
    info->xPelsPerMeter = static_cast<std::int32_t>(loadLe32(p + kOffBiXPels));
    info->yPelsPerMeter = static_cast<std::int32_t>(loadLe32(p + kOffBiYPels));
    info->format = kFormatBmp;
    return kImageOk;
}

// Wants more than 54 bytes, while ReadBuffer takes exactly 54 too. Null data counts as another
// format, not as a bad argument.
int CBmpImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= kMinFileSize)
        return kImageNotThisFormat;
    return looksLikeBmp(static_cast<const unsigned char*>(data), size) ? kFormatBmp
                                                                       : kImageNotThisFormat;
}

}  // namespace imaging
