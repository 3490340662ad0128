// The dispatcher of the image library and its entry points.
#include <json/json.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imaging/CImageCodec.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageOperations.h"
#include "imaging/ImageRegistry.h"
#include "logging/FunctionTrace.h"
#include "modularity/ResultType.h"

namespace imaging {
namespace {

constexpr int kFrameLight = 24;
constexpr int kSaveQuality = 75;

// Calls that read or hand out images release the thread's earlier blocks. Saving and the
// in-place operations do not: a caller may save or edit several earlier results in a row,
// and page saving saves page after page of one list through sub-command 3.
bool releasesEarlierImages(int subCommand) {
    switch (subCommand) {
    case 1: case 5: case 9: case 10: case 11: case 12: case 17: case 18: case 19:
        return true;
    default:
        return false;
    }
}

// The container and the blocks it refers to, as they are after the call.
void addContainerBlocks(const ResultContainer* container, std::vector<const void*>* blocks) {
    if (container == nullptr)
        return;
    blocks->push_back(container);
    blocks->push_back(container->payload);
    blocks->push_back(container->extraBuffer);
    if (container->type == KDPM_ResultType_RawImage && container->payload != nullptr) {
        const auto* image = static_cast<const RawImageContainer*>(container->payload);
        blocks->push_back(image->header);
        blocks->push_back(image->bits);
    }
}

// Blocks of this thread the call was given as input: they stay, whatever else is released.
std::vector<const void*> blocksInUse(int subCommand, const CommandParams* params) {
    std::vector<const void*> blocks;
    if (params == nullptr)
        return blocks;
    blocks.push_back(params->in);
    switch (subCommand) {
    case 9:
        if (const auto* request = static_cast<const SaveRequest*>(params->in)) {
            blocks.push_back(request->path);
            addContainerBlocks(request->image, &blocks);
        }
        break;
    case 10:
    case 11:
    case 18:
        if (const auto* request = static_cast<const BufferRequest*>(params->in))
            blocks.push_back(request->data);
        if (subCommand != 11 && params->out != nullptr)
            addContainerBlocks(*static_cast<ResultContainer* const*>(params->out), &blocks);
        break;
    default:
        break;
    }
    return blocks;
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

// Dispatcher calls running on this thread. Trivially destructible, so that a thread that
// called the library does not keep it loaded.
thread_local int callsRunning = 0;

struct CallRunning {
    CallRunning() noexcept { ++callsRunning; }
    ~CallRunning() { --callsRunning; }
    CallRunning(const CallRunning&) = delete;
    CallRunning& operator=(const CallRunning&) = delete;
};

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
    // Earlier blocks go only after the call: its input may be one of them.
    const std::uint64_t mark = ImageRegistryMark();
    {
        const CallRunning running;
        result = run(subCommand, params);
    }
    // A call made from inside another on this thread (by a host's warning sink, say) leaves
    // the earlier blocks alone: the outer call is still writing into its own.
    if (releasesEarlierImages(subCommand) && callsRunning == 0)
        ReleaseThreadImagesBefore(mark, blocksInUse(subCommand, params));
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
