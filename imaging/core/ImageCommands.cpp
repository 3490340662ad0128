// The dispatcher of the image library and its entry points.
#include <json/json.h>

#include <limits>
#include <memory>
#include <string>

#include "imaging/CImageCodec.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "logging/FunctionTrace.h"

namespace imaging {
namespace {

constexpr int kFrameLight = 24;
constexpr int kSaveQuality = 75;

// Only these hand out new blocks; releasing earlier results in the others would free the
// input of the call itself when it came from this thread.
bool handsOutImages(int subCommand) {
    switch (subCommand) {
    case 1: case 5: case 10: case 11: case 12: case 17: case 18: case 19:
        return true;
    default:
        return false;
    }
}

bool parseJsonObject(const char* text, Json::Value* value) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string source(text);
    std::string errors;
    return reader->parse(source.data(), source.data() + source.size(), value, &errors) &&
           value->isObject();
}

// 0 would make the decoders aim for an empty image, so it is refused like any other value
// out of range.
int setMaxImageSide(const char* text) {
    Json::Value value;
    if (!parseJsonObject(text, &value))
        return kImageOk;
    const Json::Value& side = value["maxImageSide"];
    if (!side.isNumeric() || !side.isConvertibleTo(Json::uintValue))
        return kImageOk;
    if (side.isDouble() && side.asDouble() != static_cast<double>(side.asUInt()))
        return kImageOk;
    const std::uint32_t newSide = side.asUInt();
    if (newSide != 0)
        SetMaxImageSideAll(newSide);
    return kImageOk;
}

int newContainerThenRead(CommandParams* params, bool normalise) {
    auto** out = static_cast<ResultContainer**>(params->out);
    auto* container = static_cast<ResultContainer*>(AllocImageBlock(sizeof(ResultContainer)));
    if (container == nullptr)
        return kImageNoMemory;
    *out = container;
    return ReadImageFile(static_cast<const wchar_t*>(params->in), container, false, normalise);
}

int run(int subCommand, CommandParams* params) {
    if (params == nullptr)
        return kImageBadArgument;
    const bool bothGiven = params->in != nullptr && params->out != nullptr;
    switch (subCommand) {
    case 0:
        ReleaseImageBlock(params->in);
        return kImageBadArgument;
    case 1:
    case 17:
        return bothGiven ? newContainerThenRead(params, subCommand == 1) : kImageBadArgument;
    case 3:
        return SaveImage(static_cast<const SaveRequest*>(params->in));
    case 5:
    case 12:
    case 19:
        if (!bothGiven)
            return kImageBadArgument;
        return read_dir(static_cast<const wchar_t*>(params->in),
                        static_cast<PageList**>(params->out), subCommand == 12,
                        subCommand != 19);
    case 7:
        return SavePages(static_cast<const SaveRequest*>(params->in));
    case 8:
        return bothGiven ? ProbeFileInfo(static_cast<const wchar_t*>(params->in),
                                         static_cast<ImageInfo*>(params->out))
                         : kImageBadArgument;
    case 9:
        return WriteImageToBuffer(static_cast<const SaveRequest*>(params->in));
    case 10:
    case 18:
        return DecodeImageBuffer(static_cast<const BufferRequest*>(params->in),
                                 static_cast<ResultContainer**>(params->out), subCommand == 10);
    case 11: {
        if (!bothGiven)
            return kImageBadArgument;
        const auto* request = static_cast<const BufferRequest*>(params->in);
        return ProbeBufferInfo(request->data, request->size,
                               static_cast<ImageInfo*>(params->out));
    }
    case 13: {
        const auto* r = static_cast<const ResizeRequest*>(params->in);
        if (r == nullptr)
            return kImageBadArgument;
        return ResizeImage(r->bits, r->bitCount, r->width, r->height, r->dstBits, r->dstWidth,
                           r->dstHeight, r->linear != 0);
    }
    case 14: {
        auto* r = static_cast<CropRequest*>(params->in);
        if (r == nullptr)
            return kImageBadArgument;
        return CropImage(r->bits, r->bitCount, &r->width, &r->height,
                         CropRect{r->left, r->top, r->right, r->bottom});
    }
    case 15: {
        const auto* r = static_cast<const FlipRequest*>(params->in);
        return r == nullptr ? kImageBadArgument
                            : FlipImage(r->bits, r->bitCount, r->width, r->height, r->type);
    }
    case 16: {
        auto* r = static_cast<RotateRequest*>(params->in);
        return r == nullptr ? kImageBadArgument
                            : RotateImage(r->bits, r->bitCount, &r->width, &r->height, r->type);
    }
    case 20:
        return params->in == nullptr ? kImageBadArgument
                                     : setMaxImageSide(static_cast<const char*>(params->in));
    default:
        return kImageBadArgument;
    }
}

}  // namespace

int ExecuteCommand(int subCommand, CommandParams* params) {
    int result = kImageBadArgument;
    common::log::FunctionTrace trace(4, "imaging:ExecuteCommand(" + std::to_string(subCommand) + ")",
                                     &result);
    if (handsOutImages(subCommand))
        ReleaseThreadImages();
    result = run(subCommand, params);
    return result;
}

int DecodeImageFromMemory(const void* data, int size, ResultContainer** out) {
    if (out == nullptr || *out != nullptr || data == nullptr || size <= 0)
        return kImageBadArgument;
    BufferRequest request{data, static_cast<std::uint32_t>(size), kFrameLight};
    CommandParams params{&request, out};
    return ExecuteCommand(10, &params);
}

int SaveImageFile(const wchar_t* path, int format, ResultContainer* image) {
    if (path == nullptr)
        return kImageBadArgument;
    if (format == kFormatUnknown)
        format = FormatFromExtension(path);
    if (format == kFormatUnknown)
        format = kFormatJpeg;
    SaveRequest request{format, kSaveQuality, image, path, nullptr, nullptr};
    CommandParams params{&request, nullptr};
    return ExecuteCommand(3, &params);
}

}  // namespace imaging
