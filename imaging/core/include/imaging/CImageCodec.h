// The abstract codec every image format implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "imaging/ImageTypes.h"

namespace imaging {

// One codec object per format lives for the whole process; operations keep their state on
// the stack, so several threads may use one object at once. maxImageSide may change at any
// time, hence atomic.
class CImageCodec {
public:
    constexpr CImageCodec() noexcept = default;
    CImageCodec(const CImageCodec&) = delete;
    CImageCodec& operator=(const CImageCodec&) = delete;
    virtual ~CImageCodec() = default;

    // Maps the file and decodes it with ReadBuffer.
    virtual int ReadFile(const wchar_t* path, ResultContainer* out);
    virtual int ReadBuffer(const void* data, unsigned size, ResultContainer* out) = 0;
    // Encodes with WriteBuffer and stores the bytes; an incomplete file is removed.
    virtual int WriteFile(const wchar_t* path, int quality, RawImageContainer* image);
    // On success *data is a new registry block of *size bytes.
    virtual int WriteBuffer(void** data, int* size, int quality, RawImageContainer* image) = 0;
    virtual int ReadFileInfo(const wchar_t* path, ImageInfo* info);
    virtual int ReadBufferInfo(const void* data, unsigned size, ImageInfo* info) = 0;
    // The codec's format id when the data starts like its format, else 255.
    virtual int DetectFormat(const void* data, unsigned size);

    // Scales a decoded image down so that its longer side is at most maxImageSide
    // (0 or 0xFFFFFFFF: no limit).
    void LimitImageSide(ResultContainer* out) const;

    std::atomic<std::uint32_t> maxImageSide{kNoSideLimit};
};

// The codec object of a format id; null for ids without a codec.
CImageCodec* CodecForFormat(int format);
// Sets maxImageSide in every codec object.
void SetMaxImageSideAll(std::uint32_t side);

// Reads the whole file: 2 for a null argument, 3 when it cannot be read or is empty, else 0
// with the view and its size. The caller releases any returned view with UnmapImageView.
int MapImageFile(const wchar_t* path, const void** view, unsigned* size);
void UnmapImageView(const void* view);

// Warnings of the codec libraries (a truncated JPEG decodes, with a warning, to a partly grey
// image). They go to standard error unless the calling thread installed its own sink; an
// empty sink restores standard error.
using CodecWarningSink = std::function<void(const std::string& text)>;
void SetCodecWarningSink(CodecWarningSink sink);
void ReportCodecWarning(const char* text);

}  // namespace imaging
