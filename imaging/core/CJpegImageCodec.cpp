// JPEG codec: libjpeg-turbo decompression and compression over files and memory.
#include "imaging/CJpegImageCodec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "CodecOutput.h"
#include "FileHelpers.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "imaging/PixelConversion.h"
#include "imaging/WorkBudget.h"
#include "DrawnInput.h"

namespace imaging {
namespace {

enum class JpegTask { Decode, Info, Encode };

// Everything one library call works on. It lives outside the frame that calls setjmp, so
// nothing in it is lost when the error handler jumps back.
struct JpegJob {
    JpegTask task;
    std::FILE* file;            // stdio source or destination, or null for memory
    const unsigned char* data;  // memory source
    unsigned long size;
    const CImageCodec* codec;  // maxImageSide for decoding
    ResultContainer* out;
    ImageInfo* info;
    RawImageContainer* image;  // image to encode
    int quality;
    unsigned char* encoded;  // memory destination, malloc'ed by the library
    unsigned long encodedSize;
};

struct JpegErrorManager {
    jpeg_error_mgr pub;  // first, so that the library's pointer is also ours
    std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// The library's warnings (its default prints them to standard error) reach the caller's sink.
void jpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    ReportCodecWarning(text);
}

// The library's source: pieces of the input drawn from the call's budget as the library asks
// for them, and every segment it skips drawn as it is skipped.
constexpr std::size_t kSourcePiece = 4096;

struct DrawnSource {
    jpeg_source_mgr pub;  // first, so that the library's pointer is also ours
    DrawnInput* input;
    JOCTET buffer[kSourcePiece];
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<DrawnSource*>(cinfo->src);
    const unsigned char* bytes = nullptr;
    const std::size_t got = source->input->next(bytes, source->buffer, kSourcePiece);
    if (got == 0) {
        // Out of budget: no warning of a short file, just the end of this decode.
        if (source->input->refused())
            ERREXIT(cinfo, JERR_INPUT_EOF);
        // A short file ends as if its end-of-image marker followed, as the library's own
        // sources do.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        source->pub.next_input_byte = source->buffer;
        source->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    source->pub.next_input_byte = bytes;
    source->pub.bytes_in_buffer = got;
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
    auto* source = reinterpret_cast<DrawnSource*>(cinfo->src);
    if (count <= 0)
        return;
    const auto n = static_cast<std::size_t>(count);
    if (n <= source->pub.bytes_in_buffer) {
        source->pub.next_input_byte += n;
        source->pub.bytes_in_buffer -= n;
        return;
    }
    const std::size_t beyond = n - source->pub.bytes_in_buffer;
    source->pub.bytes_in_buffer = 0;
    source->input->skip(beyond);
    if (source->input->refused())
        ERREXIT(cinfo, JERR_INPUT_EOF);
}

void useDrawnSource(j_decompress_ptr cinfo, DrawnSource& source, DrawnInput& input) {
    source.input = &input;
    source.pub.init_source = initSource;
    source.pub.fill_input_buffer = fillInput;
    source.pub.skip_input_data = skipInput;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = termSource;
    source.pub.next_input_byte = nullptr;
    source.pub.bytes_in_buffer = 0;
    cinfo->src = &source.pub;
}

// Each scan of a progressive file visits every block of its components, and a scan header is
// a few bytes: the library warns of a repeated scan but reads it. Real files have a few dozen
// scans at most.
constexpr int kMaxScans = 256;
constexpr std::uint64_t kCapBlocks = static_cast<std::uint64_t>(kMaxImageBytes) / DCTSIZE2;

// The progress monitor of one decompression: each new scan draws from the call's work budget
// what it decodes: the coefficients of its spectral band in every block of its components,
// first pass or refinement alike, and a floor for every block it visits, however narrow its
// band. An encoder's progression codes each coefficient in a few passes however many scans it
// splits them into, so any of them decodes up to the cap; scans that code the same band again
// and again, or thousands of scans of one coefficient, run out of budget.
constexpr std::uint64_t kScanBlockFloor = 8;

struct ScanBudget {
    jpeg_progress_mgr pub;  // first, so that the library's pointer is also ours
    int lastScan;
};

// The coefficients of a block the scan now starting decodes.
std::uint64_t scanBand(j_decompress_ptr d) {
    if (!d->progressive_mode)
        return DCTSIZE2;
    const int first = std::clamp(d->Ss, 0, DCTSIZE2 - 1);
    const int last = std::clamp(d->Se, first, DCTSIZE2 - 1);
    return static_cast<std::uint64_t>(last - first + 1);
}

void limitScans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor)
        return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    auto* budget = reinterpret_cast<ScanBudget*>(cinfo->progress);
    bool withinBudget = true;
    if (d->input_scan_number != budget->lastScan) {
        budget->lastScan = d->input_scan_number;
        std::uint64_t blocks = 0;
        for (int c = 0; c < d->comps_in_scan; ++c) {
            const jpeg_component_info* comp = d->cur_comp_info[c];
            if (comp != nullptr)
                blocks += std::uint64_t{comp->width_in_blocks} * comp->height_in_blocks;
        }
        withinBudget =
            drawDecodeWork(blocks * (scanBand(d) + kScanBlockFloor), DecodeWork::JpegScans);
    }
    if (d->input_scan_number > kMaxScans || !withinBudget) {
        cinfo->err->msg_code = JERR_BAD_PROGRESSION;
        (*cinfo->err->error_exit)(cinfo);
    }
}

// A file read in several scans keeps the coefficients of every component it codes until the
// last scan, whatever the output: they must fit the cap as samples of their own.
bool coefficientsFitCap(const jpeg_decompress_struct* cinfo) {
    if (!cinfo->progressive_mode && cinfo->comps_in_scan >= cinfo->num_components)
        return true;
    std::uint64_t blocks = 0;
    for (int c = 0; c < cinfo->num_components; ++c)
        blocks += std::uint64_t{cinfo->comp_info[c].width_in_blocks} *
                  cinfo->comp_info[c].height_in_blocks;
    return blocks <= kCapBlocks;
}

// JFIF density to pixels per metre; unit 0 (aspect ratio only) is read as dots per inch.
float densityToPpm(unsigned unit, unsigned density) {
    if (unit == 0 || unit == 1)
        return static_cast<float>(dpiToPpm(static_cast<std::int32_t>(density)));
    if (unit == 2)
        return static_cast<float>(density * 100);
    return 0;
}

bool usableDestination(const RawImageContainer* image, const jpeg_decompress_struct* cinfo,
                       std::int64_t stride) {
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    return h.biBitCount == cinfo->data_precision * cinfo->out_color_components &&
           h.biWidth == static_cast<LONG>(cinfo->output_width) &&
           h.biHeight == static_cast<LONG>(cinfo->output_height) &&
           (h.biSizeImage == 0 || h.biSizeImage == stride * cinfo->output_height);
}

// The four decoded bytes of a CMYK pixel become the 24-bit pixel of bytes 3, 2 and 1.
int replaceFourComponentImage(ResultContainer* out) {
    auto* image = static_cast<RawImageContainer*>(out->payload);
    const BITMAPINFOHEADER h = image->header->bmiHeader;  // a copy: the old image goes below
    const std::int64_t size = imageStride(24, h.biWidth) * h.biHeight;
    RawImageContainer* converted = CreateRawImage(24, h.biWidth, h.biHeight, static_cast<int>(size),
                                                  h.biXPelsPerMeter, h.biYPelsPerMeter);
    const bool ok =
        converted != nullptr && PixelsToBgr24(&image->header->bmiHeader, image->bits,
                                              &converted->header->bmiHeader, converted->bits);
    ReleaseRawImage(image);
    if (!ok) {
        ReleaseRawImage(converted);
        out->payload = nullptr;
        return kImageNoImage;
    }
    SwapRedBlue(converted->bits, static_cast<unsigned>(h.biWidth), h.biHeight, 24);
    out->payload = converted;
    return kImageOk;
}

// Runs inside the setjmp frame: locals are trivially destructible.
int DecodeJpeg(jpeg_decompress_struct* cinfo, const CImageCodec& codec, ResultContainer* out) {
    if (cinfo == nullptr || out == nullptr)
        return kImageBadArgument;
    jpeg_read_header(cinfo, TRUE);
    cinfo->dct_method = JDCT_ISLOW;
    if (cinfo->jpeg_color_space == JCS_GRAYSCALE || (out->light & kGreyLightMask) != 0) {
        cinfo->out_color_space = JCS_GRAYSCALE;
        cinfo->out_color_components = 1;
    } else if (cinfo->num_components == 3) {
        cinfo->out_color_space = JCS_EXT_BGR;
        cinfo->out_color_components = 3;
    }
    // What the decoder will deliver, judged from the header before any decode work.
    const int components = cinfo->out_color_space == JCS_GRAYSCALE ? 1
                           : cinfo->num_components == 3            ? 3
                                                                   : cinfo->num_components;
    RawImageContainer* image = static_cast<RawImageContainer*>(out->payload);
    const bool intoDestination =
        image != nullptr && image->header != nullptr && image->bits != nullptr;
    if (!intoDestination &&
        (cinfo->data_precision != 8 || (components != 1 && components != 3 && components != 4)))
        return kImageNoImage;
    if (!imageFitsCap(8 * components, cinfo->image_width, cinfo->image_height) ||
        !coefficientsFitCap(cinfo))
        return kImageDecodeError;
    const std::uint32_t limit = codec.maxImageSide.load(std::memory_order_relaxed);
    const bool highResolution = (out->light & kLightHighResolution) != 0;
    const JDIMENSION longer =
        cinfo->image_width > cinfo->image_height ? cinfo->image_width : cinfo->image_height;
    if (limit != 0 && longer > limit && !highResolution) {
        const float factor = static_cast<float>(longer) / static_cast<float>(limit);
        unsigned denominator = 1;
        while (static_cast<float>(denominator) < factor)
            denominator *= 2;
        cinfo->scale_num = 1;
        cinfo->scale_denom = denominator;
    }
    // The output stage (inverse transform, upsampling, colour conversion, the rows copied
    // into the image) produces every sample of the picture, whatever the scans held.
    jpeg_calc_output_dimensions(cinfo);
    const std::uint64_t outputSamples = static_cast<std::uint64_t>(imageStride(
                                            8 * cinfo->out_color_components, cinfo->output_width)) *
                                        cinfo->output_height *
                                        (cinfo->out_color_components == 4 ? 2 : 1);
    if (!drawDecodeWork(outputSamples, DecodeWork::Pixels))
        return kImageDecodeError;
    jpeg_start_decompress(cinfo);
    // The library scales by 1/8 at most, so the resolution follows the real output size.
    const float scale =
        static_cast<float>(cinfo->output_width) / static_cast<float>(cinfo->image_width);
    const auto xPpm = static_cast<std::int32_t>(
        std::lround(densityToPpm(cinfo->density_unit, cinfo->X_density) * scale));
    const auto yPpm = static_cast<std::int32_t>(
        std::lround(densityToPpm(cinfo->density_unit, cinfo->Y_density) * scale));
    const std::int64_t stride = imageStride(8 * cinfo->out_color_components, cinfo->output_width);
    const std::int64_t bytes = stride * cinfo->output_height;

    if (intoDestination) {
        if (!usableDestination(image, cinfo, stride))
            return kImageBadArgument;
        image->header->bmiHeader.biXPelsPerMeter = xPpm;
        image->header->bmiHeader.biYPelsPerMeter = yPpm;
    } else {
        image = CreateRawImage(static_cast<unsigned short>(cinfo->out_color_components * 8),
                               static_cast<int>(cinfo->output_width),
                               static_cast<int>(cinfo->output_height), static_cast<int>(bytes),
                               xPpm, yPpm);
        if (image == nullptr)
            return kImageNoMemory;
    }
    placeImage(out, image);

    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 static_cast<JDIMENSION>(stride), 1);
    while (cinfo->output_scanline < cinfo->output_height) {
        if (jpeg_read_scanlines(cinfo, row, 1) == 0)
            break;
        // The first scanline is the top of the picture: the last row in memory.
        const std::size_t target = cinfo->output_height - cinfo->output_scanline;
        std::memcpy(image->bits + target * static_cast<std::size_t>(stride), row[0],
                    static_cast<std::size_t>(stride));
    }
    jpeg_finish_decompress(cinfo);

    int result = kImageOk;
    if (image->header->bmiHeader.biBitCount == 32)
        result = replaceFourComponentImage(out);
    // Beyond 1/8 the library cannot reduce further; the rest is done here.
    if (result == kImageOk && !highResolution)
        codec.LimitImageSide(out);
    return result;
}

std::int32_t densityToInfoPpm(unsigned unit, unsigned density) {
    if (unit == 0)
        return static_cast<std::int32_t>(density);
    if (unit == 1)
        return dpiToPpm(static_cast<std::int32_t>(density));
    if (unit == 2)
        return static_cast<std::int32_t>(density * 100);
    return 0;
}

int ReadJpegInfo(jpeg_decompress_struct* cinfo, ImageInfo* info) {
    if (cinfo == nullptr || info == nullptr)
        return kImageBadArgument;
    jpeg_read_header(cinfo, TRUE);
    info->bitCount = cinfo->data_precision * cinfo->num_components;
    info->width = static_cast<std::int32_t>(cinfo->image_width);
    info->height = static_cast<std::int32_t>(cinfo->image_height);
    info->xPelsPerMeter = densityToInfoPpm(cinfo->density_unit, cinfo->X_density);
    info->yPelsPerMeter = densityToInfoPpm(cinfo->density_unit, cinfo->Y_density);
    info->format = kFormatJpeg;
    return kImageOk;
}

UINT16 ppmToDensity(LONG ppm) {
    return static_cast<UINT16>(ppmToDpi(ppm) & 0xFFFF);
}

int EncodeJpeg(jpeg_compress_struct* cinfo, int quality, RawImageContainer* image) {
    if (cinfo == nullptr || image == nullptr || image->header == nullptr || image->bits == nullptr)
        return kImageNoImage;
    const BITMAPINFOHEADER& h = image->header->bmiHeader;
    if ((h.biBitCount != 8 && h.biBitCount != 24) || h.biWidth <= 0 || h.biHeight <= 0)
        return kImageBadArgument;  // the save paths normalise to one of these first
    cinfo->image_width = static_cast<JDIMENSION>(h.biWidth);
    cinfo->image_height = static_cast<JDIMENSION>(h.biHeight);
    cinfo->input_components = h.biBitCount / 8;
    cinfo->in_color_space = cinfo->input_components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    cinfo->density_unit = 1;
    cinfo->X_density = ppmToDensity(h.biXPelsPerMeter);
    cinfo->Y_density = ppmToDensity(h.biYPelsPerMeter);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(imageStride(h.biBitCount, h.biWidth));
    while (cinfo->next_scanline < cinfo->image_height) {
        // Bottom-up storage: the top scanline is the last row in memory.
        JSAMPROW row = image->bits + (cinfo->image_height - 1 - cinfo->next_scanline) * stride;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return kImageOk;
}

// The one function of this codec that calls setjmp; a library error lands here with 4.
int runJpegJob(JpegJob& job) {
    JpegErrorManager errors;
    jpeg_decompress_struct decompress;
    jpeg_compress_struct compress;
    std::memset(&decompress, 0, sizeof(decompress));
    std::memset(&compress, 0, sizeof(compress));
    decompress.err = jpeg_std_error(&errors.pub);
    compress.err = &errors.pub;
    errors.pub.error_exit = jpegErrorExit;
    errors.pub.output_message = jpegOutputMessage;
    ScanBudget progress{};
    progress.pub.progress_monitor = limitScans;
    DrawnInput input = job.task == JpegTask::Encode ? DrawnInput(nullptr, 0)
                       : job.file != nullptr        ? DrawnInput(job.file)
                                                    : DrawnInput(job.data, job.size);
    DrawnSource source{};
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&decompress);
        jpeg_destroy_compress(&compress);
        return kImageDecodeError;
    }
    int result = kImageOk;
    if (job.task == JpegTask::Encode) {
        jpeg_create_compress(&compress);
        if (job.file != nullptr)
            jpeg_stdio_dest(&compress, job.file);
        else
            jpeg_mem_dest(&compress, &job.encoded, &job.encodedSize);
        result = EncodeJpeg(&compress, job.quality, job.image);
    } else {
        jpeg_create_decompress(&decompress);
        // The library refuses, rather than allocates, what no image within the cap needs.
        decompress.mem->max_memory_to_use = kMaxDecoderBytes;
        decompress.progress = &progress.pub;
        useDrawnSource(&decompress, source, input);
        result = job.task == JpegTask::Decode ? DecodeJpeg(&decompress, *job.codec, job.out)
                                              : ReadJpegInfo(&decompress, job.info);
    }
    jpeg_destroy_decompress(&decompress);
    jpeg_destroy_compress(&compress);
    return result;
}

std::FILE* openOrComplain(const wchar_t* path, const char* mode) {
    std::FILE* file = openImageFile(path, mode);
    if (file == nullptr)
        std::fprintf(stderr, "can't open %s\n", narrowPath(path).c_str());
    return file;
}

JpegJob decodeJob(const CImageCodec* codec, ResultContainer* out) {
    JpegJob job{};
    job.task = JpegTask::Decode;
    job.codec = codec;
    job.out = out;
    return job;
}

JpegJob infoJob(ImageInfo* info) {
    JpegJob job{};
    job.task = JpegTask::Info;
    job.info = info;
    return job;
}

JpegJob encodeJob(RawImageContainer* image, int quality) {
    JpegJob job{};
    job.task = JpegTask::Encode;
    job.image = image;
    job.quality = quality;
    return job;
}

// Runs a decode or info job on a file of the caller's.
int runOnFile(JpegJob job, const wchar_t* path) {
    job.file = openOrComplain(path, "rb");
    if (job.file == nullptr)
        return kImageFileError;
    const int result = runJpegJob(job);
    std::fclose(job.file);
    return result;
}

int runOnMemory(JpegJob job, const void* data, unsigned size) {
    job.data = static_cast<const unsigned char*>(data);
    job.size = size;
    return runJpegJob(job);
}

}  // namespace

int CJpegImageCodec::ReadFile(const wchar_t* path, ResultContainer* out) {
    if (path == nullptr || out == nullptr)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CJpegImageCodec::ReadFile()");
    return runOnFile(decodeJob(this, out), path);
}

int CJpegImageCodec::ReadBuffer(const void* data, unsigned size, ResultContainer* out) {
    if (data == nullptr || out == nullptr)
        return kImageBadArgument;
    const WorkBudget::Scope scope("CJpegImageCodec::ReadBuffer()");
    return runOnMemory(decodeJob(this, out), data, size);
}

int CJpegImageCodec::WriteFile(const wchar_t* path, int quality, RawImageContainer* image) {
    if (path == nullptr || image == nullptr)
        return kImageBadArgument;
    JpegJob job = encodeJob(image, quality);
    WrittenFile opened;
    job.file = openWrittenStream(path, &opened);
    if (job.file == nullptr) {
        std::fprintf(stderr, "can't open %s\n", narrowPath(path).c_str());
        return kImageFileError;
    }
    const int result = runJpegJob(job);
    if (!finishWrittenFile(job.file, opened, path, result == kImageOk))
        return result == kImageOk ? kImageFileError : result;
    return result;
}

int CJpegImageCodec::WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) {
    if (data == nullptr || size == nullptr || image == nullptr)
        return kImageBadArgument;
    JpegJob job = encodeJob(image, quality);
    int result = runJpegJob(job);
    *size = 0;
    if (result == kImageOk && job.encodedSize > 0 &&
        !handOverEncoded(job.encoded, job.encodedSize, data, size))
        result = kImageNoMemory;
    std::free(job.encoded);
    return result;
}

int CJpegImageCodec::ReadFileInfo(const wchar_t* path, ImageInfo* info) {
    if (path == nullptr || info == nullptr)
        return kImageBadArgument;
    return runOnFile(infoJob(info), path);
}

int CJpegImageCodec::ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) {
    if (data == nullptr || info == nullptr)
        return kImageBadArgument;
    return runOnMemory(infoJob(info), data, size);
}

int CJpegImageCodec::DetectFormat(const void* data, unsigned size) {
    if (data == nullptr || size <= 4)
        return kImageNotThisFormat;
    return looksLikeJpeg(static_cast<const unsigned char*>(data)) ? kFormatJpeg
                                                                  : kImageNotThisFormat;
}

}  // namespace imaging
