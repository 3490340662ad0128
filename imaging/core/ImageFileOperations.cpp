// Reading, decoding, saving and probing images, and the light names of image files.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <limits>
#include <string>

#include "ByteOrder.h"
#include "FileHelpers.h"
#include "SearchMemo.h"
#include "filesystem/FilesystemUtils.h"
#include "filesystem/Path.h"
#include "imaging/CGifImageCodec.h"
#include "imaging/CImageCodec.h"
#include "imaging/CTiffImageCodec.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/PixelConversion.h"
#include "imaging/WorkBudget.h"
#include "logging/Log.h"
#include "modularity/ResultType.h"
#include "text/TextConversion.h"
#include "imaging/EncodeLimits.h"

namespace imaging {
namespace {

struct LightRow {
    const wchar_t* name;
    std::int32_t value;
};

// Order matters both ways: longer names precede the names they contain, and the first row
// of a value gives its name.
constexpr LightRow kLightNames[] = {
    {L"WHITE_GRAY", 0x2000000},
    {L"WHITE_SIDE", 0x4},
    {L"WHITE_TOP", 0x2},
    {L"WHITE_OBL", 0x200000},
    {L"AXIAL_WHITE_LEFT", 0x400},
    {L"AXIAL_WHITE_RIGHT", 0x800},
    {L"AXIAL_WHITE", 0xC00},
    {L"AXIAL_WHITE", 0x200},
    {L"WHITE_SPECIAL", 0x400000},
    {L"WHITE_UV", 0x86},
    {L"WHITE", 0x6},
    {L"IR_LUMINESCENCE", 0x100},
    {L"IR_LUM", 0x100},
    {L"IR_FRONT", 0x1000000},
    {L"IR_TOP", 0x8},
    {L"IR_SIDE", 0x10},
    {L"IR_OBL", 0x10000000},
    {L"IR_TRANSMITTED", 0x40},
    {L"IR_720", 0x1000},
    {L"IR_940", 0x2000},
    {L"IR", 0x18},
    {L"UV_254", 0x80000},
    {L"UV_313", 0x100000},
    {L"UV", 0x80},
    {L"LUM", 0x100},
    {L"AXIAL", 0xC00},
    {L"TRANSMITTED", 0x20},
    {L"OVI", 0x1},
    {L"AS", 0x10000},
    {L"OVD", 0x4000000},
    {L"OFF", 0},
};
static_assert(std::size(kLightNames) == 31);

constexpr int kSaveQuality = 75;
constexpr unsigned kSearchLimit = 1048576;
// What opening a decoder at one position of a search costs, whatever it then finds.
constexpr std::uint64_t kAttemptWork = 256;

constexpr int kFileProbeOrder[] = {kFormatJpeg,     kFormatTiff, kFormatBmp, kFormatPng,
                                   kFormatJpeg2000, kFormatWsq,  kFormatGif, kFormatWebP};
constexpr int kBufferProbeOrder[] = {kFormatJpeg,     kFormatBmp, kFormatTiff, kFormatPng,
                                     kFormatJpeg2000, kFormatWsq, kFormatGif,  kFormatWebP};

void resetInfo(ImageInfo* info) {
    *info = ImageInfo{};
    info->format = kFormatUnknown;
}

void clearExtras(ResultContainer* out) {
    out->extraLength = 0;
    out->extraBuffer = nullptr;
    out->status = 0;
    out->flag = 0;
}

// The colour-table entries a header block carries after its info header: the palette, or
// the red, green and blue masks of a bitfield image.
unsigned paletteEntries(const BITMAPINFOHEADER& header) {
    constexpr unsigned kBitfieldMasks = 3;
    if (header.biCompression == BI_BITFIELDS &&
        (header.biBitCount == 16 || header.biBitCount == 32))
        return kBitfieldMasks;
    if (header.biClrUsed != 0)
        return std::min<unsigned>(header.biClrUsed, kPaletteEntries);
    return header.biBitCount <= 8 ? (1u << header.biBitCount) : 0;
}

// A registered copy of the image, so that normalising for the encoder never replaces the
// caller's blocks (which its thread's next call would free under it).
bool copyForSaving(const RawImageContainer* source, ResultContainer* copy) {
    const BITMAPINFOHEADER& header = source->header->bmiHeader;
    std::size_t pixelBytes = 0;
    try {
        pixelBytes = rawImagePixelBytes(header);
    } catch (...) {
        return false;
    }
    if (pixelBytes == 0 || static_cast<std::int64_t>(pixelBytes) > kMaxImageBytes)
        return false;
    RawImageContainer* image = CreateRawImage(
        header.biBitCount, header.biWidth, header.biHeight < 0 ? -header.biHeight : header.biHeight,
        static_cast<int>(pixelBytes), header.biXPelsPerMeter, header.biYPelsPerMeter);
    if (image == nullptr)
        return false;
    std::memcpy(image->header, source->header,
                sizeof(BITMAPINFOHEADER) + paletteEntries(header) * sizeof(RGBQUAD));
    image->header->bmiHeader.biSizeImage = static_cast<DWORD>(pixelBytes);
    std::memcpy(image->bits, source->bits, pixelBytes);
    copy->payload = image;
    return true;
}

void releaseCopy(ResultContainer* copy) {
    ReleaseRawImage(static_cast<RawImageContainer*>(copy->payload));
    copy->payload = nullptr;
}

// True when an 8-bit image's table is the grey ramp, so that its values are its greys.
bool isGreyRamp(const BITMAPINFOHEADER& header) {
    const RGBQUAD* palette = imagePalette(&header);
    for (unsigned i = 0; i < kPaletteEntries; ++i)
        if (palette[i].rgbRed != i || palette[i].rgbGreen != i || palette[i].rgbBlue != i)
            return false;
    return true;
}

// Puts the copy in the form it is saved in (SavedBitCount): the encoders take 8 bits as grey
// values and 24 as colour and read no table, so a table's colours, or greys in another order,
// reach the file only through the conversion (a bilevel page kept bilevel is written as it
// is). A form past the size cap (only BMP is given one) leaves the image as it is. False when
// a conversion fails.
bool toSavedForm(ResultContainer* copy, int format) {
    auto* image = static_cast<RawImageContainer*>(copy->payload);
    const BITMAPINFOHEADER& header = image->header->bmiHeader;
    const int form = SavedBitCount(format, header);
    if (form == header.biBitCount && form != 8)
        return true;
    if (imageStride(form, header.biWidth) * std::int64_t{header.biHeight} > kMaxImageBytes)
        return true;
    if (form == 24)
        return ConvertTo24(copy) == kImageOk;
    if (header.biBitCount == 8 && isGreyRamp(header))
        return true;
    const std::int64_t size = imageStride(8, header.biWidth) * header.biHeight;
    RawImageContainer* grey = CreateRawImage(8, header.biWidth, header.biHeight,
                                             static_cast<int>(size), header.biXPelsPerMeter,
                                             header.biYPelsPerMeter);
    if (grey == nullptr)
        return false;
    if (!PaletteToGrey8(&header, image->bits, &grey->header->bmiHeader, grey->bits)) {
        ReleaseRawImage(grey);
        return false;
    }
    ReleaseRawImage(image);
    copy->payload = grey;
    return true;
}

// Checks shared by file and buffer saving; on success *copy holds a copy in the saved form.
int prepareImageForSaving(const SaveRequest* request, ResultContainer* copy) {
    const ResultContainer* container = request->image;
    auto* image = static_cast<RawImageContainer*>(container->payload);
    if (image->header == nullptr || image->bits == nullptr ||
        image->header->bmiHeader.biWidth == 0 || image->header->bmiHeader.biHeight == 0)
        return kImageBadArgument;
    *copy = ResultContainer{};
    copy->type = KDPM_ResultType_RawImage;
    copy->light = container->light;
    if (!copyForSaving(image, copy))
        return kImageNoMemory;
    if (!toSavedForm(copy, request->format)) {
        releaseCopy(copy);
        return kImageNoMemory;
    }
    return kImageOk;
}

bool hasCodec(int format) {
    return format != kFormatUnknown && CodecForFormat(format) != nullptr;
}

// Runs write with the request's codec on a copy of its image in the form it is saved in.
template <typename Write>
int writeNormalisedCopy(const SaveRequest* request, Write write) {
    // An image the format's encoder refuses for its size, or whose form for saving is past the
    // size cap, is refused before it is copied.
    const auto* image = static_cast<const RawImageContainer*>(request->image->payload);
    if (image->header != nullptr) {
        if (const std::string limit = SaveLimitText(request->format, image->header->bmiHeader);
            !limit.empty()) {
            const HostCall host;
            common::log::print("", 3, "Imaging", "Saving an image: %s", limit);
            return kImageNoImage;
        }
    }
    ResultContainer copy{};
    int result = prepareImageForSaving(request, &copy);
    if (result != kImageOk)
        return result;
    result = hasCodec(request->format) ? write(*CodecForFormat(request->format),
                                               static_cast<RawImageContainer*>(copy.payload))
                                       : kImageBadArgument;
    releaseCopy(&copy);
    return result;
}

}  // namespace

int LightFromFileName(const wchar_t* path) {
    if (path == nullptr)
        return -1;
    const common::fs::Path file(path);
    std::string name = file.fileName();
    name.resize(name.size() - std::min(name.size(), file.extension().size()));
    std::wstring stem = common::text::utf8ToWide(name);
    for (wchar_t& c : stem)
        c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
    bool highResolution = false;
    for (std::size_t at = stem.find(L".HR"); at != std::wstring::npos; at = stem.find(L".HR")) {
        stem.erase(at, 3);
        highResolution = true;
    }
    int light = -1;
    for (const LightRow& row : kLightNames) {
        if (stem.find(row.name) != std::wstring::npos) {
            light = row.value;
            break;
        }
    }
    return highResolution ? (light | kLightHighResolution) : light;
}

std::wstring LightName(int light) {
    const std::int32_t value = light & ~kLightHighResolution;
    for (const LightRow& row : kLightNames) {
        if (row.value == value) {
            std::wstring name = row.name;
            if ((light & kLightHighResolution) != 0)
                name += L".HR";
            return name;
        }
    }
    return {};
}

int ReadFileInfoByFormat(const wchar_t* path, ImageInfo* out, int format) {
    if (out == nullptr)
        return kImageBadArgument;
    resetInfo(out);
    if (!hasCodec(format))
        return kImageUnsupported;
    return CodecForFormat(format)->ReadFileInfo(path, out);
}

int ProbeFileInfo(const wchar_t* path, ImageInfo* out) {
    if (path == nullptr || out == nullptr)
        return kImageBadArgument;
    if (ReadFileInfoByFormat(path, out, FormatFromExtension(path)) == kImageOk)
        return kImageOk;
    for (int format : kFileProbeOrder) {
        resetInfo(out);
        if (CodecForFormat(format)->ReadFileInfo(path, out) == kImageOk)
            return kImageOk;
    }
    resetInfo(out);
    return kImageUnsupported;
}

int ProbeBufferInfo(const void* data, unsigned size, ImageInfo* out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kImageBadArgument;
    for (int format : kBufferProbeOrder) {
        resetInfo(out);
        if (CodecForFormat(format)->ReadBufferInfo(data, size, out) == kImageOk)
            return kImageOk;
    }
    resetInfo(out);
    return kImageUnsupported;
}

int ReadImageFile(const wchar_t* path, ResultContainer* out, bool raw, bool normalise) {
    if (path == nullptr || out == nullptr)
        return kImageNoImage;
    ImageInfo info{};
    const int format = ProbeFileInfo(path, &info) == kImageOk ? info.format : kFormatUnknown;
    if (format == kFormatUnknown)
        return kImageNoImage;
    const int light = LightFromFileName(path);
    out->light = light == -1 ? kDefaultLight : light;
    clearExtras(out);
    int result = kImageNoImage;
    if (raw) {
        out->type = KDPM_ResultType_FileImage;
        const void* view = nullptr;
        unsigned size = 0;
        if (MapImageFile(path, &view, &size) != kImageOk)
            return kImageNoImage;
        if (size > 0) {
            void* block = AllocImageBlock(size);
            if (block != nullptr) {
                std::memcpy(block, view, size);
                out->payload = block;
                out->length = static_cast<std::int32_t>(size);
                result = kImageOk;
            }
        }
        UnmapImageView(view);
    } else {
        out->type = KDPM_ResultType_RawImage;
        result = CodecForFormat(format)->ReadFile(path, out);
    }
    if (result != kImageOk || !normalise)
        return result;
    if ((out->light & kGreyLightMask) != 0)
        ConvertToGrey8(out);
    else
        NormalizeImage(out);
    return kImageOk;
}

int read_dir(const wchar_t* directory, PageList** out, bool raw, bool normalise) {
    if (directory == nullptr || out == nullptr)
        return kImageBadArgument;
    const common::fs::Path folder(directory);
    if (!folder.isDirectory()) {
        common::log::print("", 3, "Imaging", L"read_dir(): no directory found at '%s'",
                           std::wstring(directory));
        return kImageNoImage;
    }
    const std::vector<common::fs::Path> entries = common::fs::listDirectory(folder);
    std::vector<std::wstring> good;
    for (const common::fs::Path& entry : entries) {
        const std::wstring name = entry.fileNameW();
        const bool isGood = FormatFromExtension(name.c_str()) != kFormatUnknown &&
                            LightFromFileName(name.c_str()) != -1;
        common::log::print("", 3, "Imaging",
                           isGood ? L"read_dir(): good file '%s'" : L"read_dir(): bad file '%s'",
                           name);
        if (isGood)
            good.push_back(name);
    }
    if (good.empty())
        return kImageNoImage;
    auto* list = static_cast<PageList*>(AllocImageBlock(sizeof(PageList)));
    auto* pages = static_cast<ResultContainer*>(
        AllocImageBlock(static_cast<unsigned>(good.size() * sizeof(ResultContainer))));
    if (list == nullptr || pages == nullptr) {
        ReleaseImageBlock(list);
        ReleaseImageBlock(pages);
        return kImageNoMemory;
    }
    list->count = static_cast<std::int32_t>(good.size());
    list->pages = pages;
    *out = list;
    std::wstring base = folder.fullPathW();
    if (!base.empty() && base.back() != L'/' && base.back() != L'\\')
        base += L'/';
    for (std::size_t k = 0; k < good.size(); ++k) {
        const std::wstring full = base + good[k];
        const int result = ReadImageFile(full.c_str(), &pages[k], raw, normalise);
        if (result != kImageOk)
            return result;
    }
    return kImageOk;
}

int DecodeBufferAs(const void* data, unsigned size, int format, ResultContainer* out,
                   bool normalise) {
    if (format == kFormatUnknown || out == nullptr)
        return kImageNoImage;
    out->type = KDPM_ResultType_RawImage;
    clearExtras(out);
    if (!hasCodec(format))
        return kImageNoImage;
    const int result = CodecForFormat(format)->ReadBuffer(data, size, out);
    if (normalise && result == kImageOk)
        NormalizeImage(out);
    return result;
}

namespace {

// The image's size refusal, or the part of it its decoder would work through when that is what
// is too large (a GIF frame wider than its screen), or the TIFF layout it does not read.
std::string sizeRefusalText(const ImageInfo& info, const void* data, unsigned size) {
    std::string why = ImageOverLimitText(info);
    if (why.empty() && info.format == kFormatGif)
        why = GifFrameOverLimitText(data, size);
    if (why.empty() && info.format == kFormatTiff)
        why = TiffLayoutText(data, size);
    return why;
}

}  // namespace

std::string ImageOverLimitText(const ImageInfo& info) {
    // Decoders deliver whole bytes a pixel, a bilevel image as 8-bit grey; the GIF decoder
    // delivers 24 bits whatever its palette.
    const std::int64_t bits =
        info.format == kFormatGif
            ? 24
            : std::max<std::int64_t>(8, (std::int64_t{info.bitCount} + 7) / 8 * 8);
    if (info.width <= 0 || info.height <= 0)
        return {};
    const std::string size = "the image is " + std::to_string(info.width) + " x " +
                             std::to_string(info.height) + " pixels";
    if (!imageFitsCap(bits, info.width, info.height)) {
        // A header's sides and bit count can make more bytes than 64 bits count.
        std::int64_t bytes = 0;
        const std::string amount =
            checkedMul(imageStride(bits, info.width), info.height, bytes)
                ? std::to_string(bytes) + " bytes"
                : "more than " + std::to_string(std::numeric_limits<std::int64_t>::max()) +
                      " bytes";
        return size + " at " + std::to_string(bits) + " bits (" + amount +
               "), larger than the decoder's limit of " + std::to_string(kMaxImageBytes) + " bytes";
    }
    return {};
}

std::string DecodeRefusalText(const WorkBudget& budget, const void* data, unsigned size) {
    if (budget.refused())
        return budget.refusalText();
    ImageInfo declared{};
    if (ProbeBufferInfo(data, size, &declared) != kImageOk)
        return ReadRuleText(data, size);
    return sizeRefusalText(declared, data, size);
}

int DecodeImageBuffer(const BufferRequest* request, ResultContainer** out, bool normalise) {
    if (request == nullptr || out == nullptr)
        return kImageBadArgument;
    if (*out == nullptr) {
        auto* container = static_cast<ResultContainer*>(AllocImageBlock(sizeof(ResultContainer)));
        if (container == nullptr)
            return kImageNoMemory;
        container->light = request->light == 0 ? kDefaultLight : request->light;
        *out = container;
    }
    ResultContainer* container = *out;
    void* const callersPayload = container->payload;
    // A failed attempt may leave an image behind, which the next decoder would take for its
    // destination; every attempt starts from what the caller gave.
    auto discardFailedAttempt = [&] {
        if (container->payload != callersPayload && container->payload != nullptr)
            ReleaseRawImage(static_cast<RawImageContainer*>(container->payload));
        container->payload = callersPayload;
    };
    // Start positions whose headers point at one structure further on read it once.
    const SearchMemo memo;
    // Every attempt at every position draws on one budget: copies of a file refused for its
    // work are not decoded again, each to its own refusal.
    WorkBudget::Scope scope("DecodeImageBuffer()");
    const WorkBudget& budget = scope.budget();
    const auto* p = static_cast<const unsigned char*>(request->data);
    unsigned n = request->size;
    int result = kImageBadArgument;
    // An attempt that did its work and then failed counts against the call as a refused one
    // does, weighted: copies that each decode in full and then fail do not cost an image each.
    auto attempt = [&](const unsigned char* at, unsigned length, int format) {
        const std::uint64_t before = budget.used();
        const int attempted = DecodeBufferAs(at, length, format, container, normalise);
        if (attempted != kImageOk) {
            discardFailedAttempt();
            if (!budget.refused())
                drawDecodeWork((budget.used() - before) * (kFailedAttemptWeight - 1),
                               DecodeWork::FailedAttempts);
        }
        return attempted;
    };
    while (p != nullptr && n > 0) {
        const int format = DetectImageFormat(p, n);
        if (format != kFormatUnknown) {
            result = drawDecodeWork(kAttemptWork, DecodeWork::SearchPositions)
                         ? attempt(p, n, format)
                         : kImageDecodeError;
            if (budget.refused())
                break;
        }
        if (result != kImageOk && n == request->size) {
            ImageInfo info{};
            const int probed =
                ProbeBufferInfo(p, n, &info) == kImageOk ? info.format : kFormatUnknown;
            // The same codec on the same bytes fails the same way: a refused file costs one
            // decode, not two.
            if (probed != format || format == kFormatUnknown)
                result = probed == kFormatUnknown ? kImageNoImage : attempt(p, n, probed);
            if (result == kImageDecodeError && probed != kFormatUnknown) {
                const std::string why = sizeRefusalText(info, p, n);
                if (!why.empty()) {
                    const HostCall host;
                    common::log::print("", 3, "Imaging", "DecodeImageBuffer(): %s", why);
                }
            }
            if (budget.refused())
                break;
        }
        ++p;
        --n;
        if (result == kImageOk || n > kSearchLimit || budget.refused())
            break;
    }
    return result;
}

int SaveImage(const SaveRequest* request) {
    if (request == nullptr || request->path == nullptr || request->image == nullptr ||
        request->image->type != KDPM_ResultType_RawImage || request->image->payload == nullptr)
        return kImageBadArgument;
    makeParentDirectory(request->path);
    return writeNormalisedCopy(request, [request](CImageCodec& codec, RawImageContainer* image) {
        return codec.WriteFile(request->path, request->quality, image);
    });
}

int WriteImageToBuffer(const SaveRequest* request) {
    if (request == nullptr || request->image == nullptr || request->outData == nullptr ||
        request->outSize == nullptr || request->image->type != KDPM_ResultType_RawImage ||
        request->image->payload == nullptr)
        return kImageBadArgument;
    return writeNormalisedCopy(request, [request](CImageCodec& codec, RawImageContainer* image) {
        return codec.WriteBuffer(request->outData, request->outSize, request->quality, image);
    });
}

int SavePages(const SaveRequest* request) {
    if (request == nullptr || request->path == nullptr || request->image == nullptr)
        return kImageBadArgument;
    const auto* list = reinterpret_cast<const PageList*>(request->image);
    const wchar_t* ext = ExtensionForFormat(request->format);
    if (!common::fs::FilesystemUtils::MkDir(request->path) || list->count <= 0 ||
        list->pages == nullptr)
        return kImageBadArgument;
    int result = kImageBadArgument;
    for (std::int32_t i = 0; i < list->count; ++i) {
        ResultContainer* page = &list->pages[i];
        if (page->type != KDPM_ResultType_RawImage)
            continue;
        std::wstring path = std::wstring(request->path) + L"/" + LightName(page->light);
        if (ext != nullptr)
            path += ext;
        // Straight to the saving, not through the dispatcher, whose release of earlier
        // results would free the pages still to come.
        int format = request->format;
        if (format == kFormatUnknown)
            format = FormatFromExtension(path.c_str());
        if (format == kFormatUnknown)
            format = kFormatJpeg;
        const SaveRequest pageRequest{format, kSaveQuality, page, path.c_str(), nullptr, nullptr};
        result = SaveImage(&pageRequest);
    }
    return result;
}

}  // namespace imaging
