// Decodes each input with one codec, or through the dispatcher's buffer search, under one work
// budget. An input fails when the call draws more than the budget (which the budget itself
// forbids), and through libFuzzer's -timeout and -rss_limit_mb when the work or memory lands
// where no draw sees it.
//
//   IMAGING_FUZZ=jpeg ./imaging_fuzz -timeout=5 -rss_limit_mb=2048 corpus/
//
// IMAGING_FUZZ names a codec (bmp, jpeg, png, tiff, gif, wsq, jp2, webp) or "search" (the
// default), which also tries every codec's information read first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imaging/ImageCodecs.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/WorkBudget.h"

namespace {

int chosenFormat() {
    const char* name = std::getenv("IMAGING_FUZZ");
    const std::string chosen = name == nullptr ? "search" : name;
    const struct {
        const char* name;
        int format;
    } kNames[] = {{"bmp", imaging::kFormatBmp},      {"jpeg", imaging::kFormatJpeg},
                  {"png", imaging::kFormatPng},      {"tiff", imaging::kFormatTiff},
                  {"gif", imaging::kFormatGif},      {"wsq", imaging::kFormatWsq},
                  {"jp2", imaging::kFormatJpeg2000}, {"webp", imaging::kFormatWebP}};
    for (const auto& row : kNames)
        if (chosen == row.name)
            return row.format;
    return -1;
}

const int kFormat = chosenFormat();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    imaging::WorkBudget budget;
    {
        const imaging::WorkBudget::Use use(budget);
        if (kFormat >= 0) {
            ResultContainer out{};
            out.light = imaging::kDefaultLight;
            imaging::CodecForFormat(kFormat)->ReadBuffer(data, static_cast<unsigned>(size), &out);
            imaging::ImageInfo info{};
            imaging::CodecForFormat(kFormat)->ReadBufferInfo(data, static_cast<unsigned>(size),
                                                             &info);
        } else {
            imaging::BufferRequest request{data, static_cast<std::uint32_t>(size), 0};
            ResultContainer* out = nullptr;
            imaging::DecodeImageBuffer(&request, &out, true);
        }
    }
    if (budget.used() > budget.limit())
        std::abort();
    imaging::FreeAllImages();
    return 0;
}
