// Default codec operations, the maxImageSide downscale and whole-file access.
#include "imaging/CImageCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"
#include "platform/Fls.h"
#include "FileHelpers.h"
#include "filesystem/FilesystemUtils.h"
#include "SearchMemo.h"

namespace imaging {
int MapImageFile(const wchar_t* path, const void** view, unsigned* size) {
    if (path == nullptr || view == nullptr || size == nullptr)
        return kImageBadArgument;
    std::uint32_t length = 0;
    *view = common::fs::FilesystemUtils::MapFileReadOnly(path, length);
    *size = length;
    return *view == nullptr || length == 0 ? kImageFileError : kImageOk;
}

void UnmapImageView(const void* view) {
    if (view != nullptr)
        UnmapViewOfFile(view);
}

namespace {

void WINAPI deleteSink(PVOID sink) {
    delete static_cast<CodecWarningSink*>(sink);
}

// Each thread's sink lives in a slot of the platform's fiber-local storage, not in a
// thread_local object: an object with a destructor registered by a thread that decoded would
// keep the library loaded after the host unloads it, for as long as that thread lives. The
// slot is freed, and every thread's sink with it, when the library unloads.
class SinkSlot {
public:
    SinkSlot() noexcept : index_(FlsAlloc(deleteSink)) {}
    ~SinkSlot() {
        if (index_ != FLS_OUT_OF_INDEXES)
            FlsFree(index_);
    }
    SinkSlot(const SinkSlot&) = delete;
    SinkSlot& operator=(const SinkSlot&) = delete;

    CodecWarningSink* get() const noexcept {
        return index_ == FLS_OUT_OF_INDEXES ? nullptr
                                            : static_cast<CodecWarningSink*>(FlsGetValue(index_));
    }
    void set(CodecWarningSink* sink) const noexcept {
        if (index_ != FLS_OUT_OF_INDEXES)
            FlsSetValue(index_, sink);
    }
    bool usable() const noexcept { return index_ != FLS_OUT_OF_INDEXES; }

private:
    DWORD index_;
};

const SinkSlot& sinkSlot() {
    static const SinkSlot slot;
    return slot;
}

}  // namespace

void SetCodecWarningSink(CodecWarningSink sink) {
    const SinkSlot& slot = sinkSlot();
    if (!slot.usable())
        return;
    CodecWarningSink* const old = slot.get();
    slot.set(sink ? new CodecWarningSink(std::move(sink)) : nullptr);
    delete old;
}

void ReportCodecWarning(const char* text) {
    if (text == nullptr)
        return;
    if (SearchMemo* search = SearchMemo::current(); search != nullptr && !search->firstSaying(text))
        return;
    // A copy: the sink may install another one while it runs.
    const CodecWarningSink* installed = sinkSlot().get();
    if (installed == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    try {
        const CodecWarningSink sink = *installed;
        const HostCall host;
        sink(text);
    } catch (...) {
        // A sink that fails loses the warning; the decoding goes on.
    }
}

namespace {

// Runs read on the bytes of a file mapped for the call.
template <typename Read>
int readMapped(const wchar_t* path, Read read) {
    const void* view = nullptr;
    unsigned size = 0;
    int result = MapImageFile(path, &view, &size);
    if (result == kImageOk)
        result = read(view, size);
    UnmapImageView(view);
    return result;
}

}  // namespace

int CImageCodec::ReadFile(const wchar_t* path, ResultContainer* out) {
    return readMapped(path,
                      [&](const void* view, unsigned size) { return ReadBuffer(view, size, out); });
}

int CImageCodec::ReadFileInfo(const wchar_t* path, ImageInfo* info) {
    if (path == nullptr || info == nullptr)
        return kImageBadArgument;
    return readMapped(
        path, [&](const void* view, unsigned size) { return ReadBufferInfo(view, size, info); });
}

int CImageCodec::WriteFile(const wchar_t* path, int quality, RawImageContainer* image) {
    if (path == nullptr || image == nullptr || image->header == nullptr)
        return kImageBadArgument;
    makeParentDirectory(path);
    void* data = nullptr;
    int size = 0;
    int result = WriteBuffer(&data, &size, quality, image);
    if (result != kImageOk || data == nullptr || size <= 0) {
        ReleaseImageBlock(data);
        return result;
    }
    WrittenFile opened;
    std::FILE* file = openWrittenStream(path, &opened);
    if (file == nullptr) {
        result = kImageFileError;
    } else {
        const bool written = std::fwrite(data, 1, static_cast<std::size_t>(size), file) ==
                             static_cast<std::size_t>(size);
        if (!finishWrittenFile(file, opened, path, written))
            result = kImageFileError;
    }
    ReleaseImageBlock(data);
    return result;
}

int CImageCodec::DetectFormat(const void*, unsigned) {
    return kImageNotThisFormat;
}

void CImageCodec::LimitImageSide(ResultContainer* out) const {
    if (out == nullptr || out->payload == nullptr)
        return;
    auto* image = static_cast<RawImageContainer*>(out->payload);
    if (image->header == nullptr)
        return;
    const std::uint32_t limit = maxImageSide.load(std::memory_order_relaxed);
    const BITMAPINFOHEADER& header = image->header->bmiHeader;
    if (limit == 0 || header.biWidth <= 0 || header.biHeight <= 0)
        return;
    const auto longer = static_cast<std::uint32_t>(std::max(header.biWidth, header.biHeight));
    if (longer <= limit)
        return;
    const float scale = static_cast<float>(limit) / static_cast<float>(longer);
    if (out->type == KDPM_ResultType_RawImage && out->length != 0)
        ScaleImageTo(image, static_cast<int>(static_cast<float>(header.biWidth) * scale),
                     static_cast<int>(static_cast<float>(header.biHeight) * scale));
}

}  // namespace imaging
