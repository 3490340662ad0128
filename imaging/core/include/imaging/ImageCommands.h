// The image library's command dispatcher, its request records and the operations behind it.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"

namespace imaging {

class WorkBudget;

// Parameter record of ExecuteCommand; what in and out point to depends on the sub-command.
struct CommandParams {
    void* in;
    void* out;
};

struct BufferRequest {
    const void* data;
    std::uint32_t size;
    std::int32_t light;  // 0: none given
};

struct SaveRequest {
    std::int32_t format;
    std::int32_t quality;
    ResultContainer* image;  // the page list for page saving
    const wchar_t* path;     // a directory for page saving
    void** outData;
    int* outSize;
};

struct ResizeRequest {
    unsigned char* bits;
    std::int32_t bitCount;
    std::int32_t width;
    std::int32_t height;
    unsigned char* dstBits;
    std::int32_t dstWidth;
    std::int32_t dstHeight;
    unsigned char linear;  // non-zero: bilinear, 0: bicubic
};

struct CropRequest {
    unsigned char* bits;
    std::int32_t bitCount;
    std::int32_t width;
    std::int32_t height;
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

struct FlipRequest {
    unsigned char* bits;
    std::int32_t bitCount;
    std::int32_t width;
    std::int32_t height;
    std::int32_t type;
};

struct RotateRequest {
    unsigned char* bits;
    std::int32_t bitCount;
    std::int32_t width;
    std::int32_t height;
    std::int32_t type;
};

// Both the list and its records are registry blocks of the thread that read them.
struct PageList {
    std::int32_t count;
    ResultContainer* pages;
};

// Runs one sub-command; 2 for a bad argument or a number without an operation. Sub-commands
// that read or hand out images release what the calling thread received before, once the
// call is over and except the blocks it was given as input; saving and the in-place
// operations leave earlier results alone.
int ExecuteCommand(int subCommand, CommandParams* params);

// Decodes a compressed frame with light 24 into a new container in *out.
int DecodeImageFromMemory(const void* data, int size, ResultContainer** out);
// Format 255 takes the format from the extension, JPEG when it has none; quality 75.
int SaveImageFile(const wchar_t* path, int format, ResultContainer* image);

// Light names in file names.
int LightFromFileName(const wchar_t* path);
std::wstring LightName(int light);

int ReadImageFile(const wchar_t* path, ResultContainer* out, bool raw, bool normalise);
int read_dir(const wchar_t* directory, PageList** out, bool raw, bool normalise);
int DecodeImageBuffer(const BufferRequest* request, ResultContainer** out, bool normalise);
int DecodeBufferAs(const void* data, unsigned size, int format, ResultContainer* out,
                   bool normalise);
int SaveImage(const SaveRequest* request);
int WriteImageToBuffer(const SaveRequest* request);
int SavePages(const SaveRequest* request);
int ReadFileInfoByFormat(const wchar_t* path, ImageInfo* out, int format);
int ProbeFileInfo(const wchar_t* path, ImageInfo* out);
int ProbeBufferInfo(const void* data, unsigned size, ImageInfo* out);

// Why an image of this size is refused, naming its size and the decoder's limit; empty when
// it fits the limit.
std::string ImageOverLimitText(const ImageInfo& info);

// Why a decode of these bytes under `budget` gave 4: refused for the work it would take, or
// for the size of its image; empty when it was neither (a damaged file).
std::string DecodeRefusalText(const WorkBudget& budget, const void* data, unsigned size);

}  // namespace imaging
