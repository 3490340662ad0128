// Deep copy and release of result containers, by result type.
#include "modularity/ResultContainer.h"

#include <json/value.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "ResultCopy.h"

namespace results::detail {

// Deep-copies result containers and frees them, choosing how to treat the payload from the
// container's type number. copyResultContainer copies the plain fields and the extra buffer and
// leaves the payload to copyPayload; freeResultContainer calls releasePayload and then resets the
// fields. Both directions ask payloadForm, so a block is freed the way it was allocated as long as
// type and length stay unchanged in between. Types with owned parts go on to copyNestedPayload and
// releaseNestedPayload.
char* duplicateText(const char* text) {
    if (text == nullptr)
        return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

BYTE* duplicateBytes(const void* bytes, std::int32_t length, std::size_t zeroBytes) {
    if (bytes == nullptr || length <= 0)
        return nullptr;
    const auto size = static_cast<std::size_t>(length);
    // The empty parentheses zero the whole block, which is what makes the trailing bytes zero:
    // length 5 with zeroBytes 1 gives 6 bytes, the last one 0.
    BYTE* copy = new BYTE[size + zeroBytes]();
    std::memcpy(copy, bytes, size);
    return copy;
}

void copyImage(const BITMAPINFO* header, const BYTE* bits, BITMAPINFO*& headerCopy,
               BYTE*& bitsCopy) {
    // Both results are cleared first, so a null header gives no image at all, even when bits is
    // set.
    headerCopy = nullptr;
    bitsCopy = nullptr;
    if (header == nullptr)
        return;
    const std::size_t pixelBytes = rawImagePixelBytes(header->bmiHeader);
    // Owned here until the end, so the pixels are freed if allocating the header block throws; the
    // results are set only once both blocks exist.
    std::unique_ptr<BYTE[]> pixels;
    if (bits != nullptr && pixelBytes != 0) {
        pixels.reset(new BYTE[pixelBytes]);
        std::memcpy(pixels.get(), bits, pixelBytes);
    }
    // The header block is raw storage sized for the header and its full colour table.
    auto* block = static_cast<BITMAPINFO*>(::operator new(kRawImageHeaderBytes));
    // Reads the full kRawImageHeaderBytes whatever the bit depth, so the source's header block
    // must be at least that large.
    std::memcpy(static_cast<void*>(block), header, kRawImageHeaderBytes);
    headerCopy = block;
    bitsCopy = pixels.release();
}

// Each block goes back the way copyImage made it: the pixels by delete[], the header by the global
// operator delete. Null pointers are fine, and clearing both makes a second call harmless.
void releaseImage(BITMAPINFO*& header, BYTE*& bits) {
    delete[] bits;
    ::operator delete(header);
    header = nullptr;
    bits = nullptr;
}

}  // namespace results::detail

namespace {

using namespace results::detail;

// How a result type's payload is copied and released.
enum class Form {
    None,           // no payload, or one the container does not own: the copy's is null
    Image,          // RawImageContainer
    Bytes,          // byte array of `length` bytes
    ZeroedBytes,    // byte array of `length` bytes, copied with one trailing zero byte
    Borrowed,       // pointer shared by every copy
    Text,           // NUL-terminated text
    Json,           // Json::Value
    Record,         // fixed-size record without owned parts
    ClearedRecord,  // as Record, zeroed before it is freed
    Nested,         // record with owned parts
    Unknown,
};

struct PayloadForm {
    Form form;
    std::size_t recordBytes;  // for Record and ClearedRecord
};

// One row per group of types, as a table.
// clang-format off
PayloadForm payloadForm(std::int32_t type) {
    // Copy and release both depend on this table, so moving a type to another form changes how its
    // payload is freed as well. A type listed as Nested also needs an entry in nestedForm.
    switch (type) {
    case 0: case 21: case 56: case 67: case 74: case 79: case 80: case 96: case 100:
        return {Form::None, 0};
    case 1: case 16: case 23: case 24: case 66:
        return {Form::Image, 0};
    case 2: case 27:
        return {Form::Bytes, 0};
    case 25: case 29: case 46: case 47: case 48: case 49: case 50: case 52: case 53: case 57:
    case 64: case 68: case 69: case 71: case 90: case 91: case 110:
        return {Form::ZeroedBytes, 0};
    case 75: case 76: case 83: case 84: case 93: case 94: case 95:
        return {Form::Borrowed, 0};
    case 73: case 92:
        return {Form::Text, 0};
    case 51: case 63:
        return {Form::Json, 0};
    case 33: return {Form::Record, 84};
    case 54: return {Form::Record, 16};
    case 55: return {Form::Record, 24};
    case 59: return {Form::Record, 16};
    case 60: return {Form::Record, 8};
    case 78: return {Form::Record, 8};
    case 86: return {Form::Record, 48};
    case 87: return {Form::Record, 8500};
    case 88: return {Form::Record, 16};
    case 61: case 62: case 85: return {Form::ClearedRecord, 76};
    case 99: return {Form::ClearedRecord, 92};
    case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 15: case 17: case 18: case 19:
    case 20: case 22: case 26: case 28: case 30: case 31: case 32: case 34: case 35: case 36:
    case 37: case 38: case 39: case 40: case 58: case 65: case 70: case 72: case 77: case 81:
    case 82: case 89: case 97: case 98: case 101: case 102: case 103: case 104: case 105:
        return {Form::Nested, 0};
    default:
        return {Form::Unknown, 0};
    }
}
// clang-format on

void* copyRawImage(const RawImageContainer* image) {
    if (image == nullptr)
        return nullptr;
    // Held by a unique_ptr so that the container is freed if copyImage throws.
    auto copy = std::make_unique<RawImageContainer>();
    copyImage(image->header, image->bits, copy->header, copy->bits);
    return copy.release();
}

void* copyPayload(const ResultContainer& source) {
    const PayloadForm form = payloadForm(source.type);
    switch (form.form) {
        case Form::None:
            return nullptr;
        case Form::Image:
            return copyRawImage(static_cast<const RawImageContainer*>(source.payload));
        case Form::Bytes:
        case Form::ZeroedBytes:
            // An empty or missing array is shared rather than copied; release frees nothing then.
            if (source.length == 0 || source.payload == nullptr)
                return source.payload;
            // duplicateBytes would turn a negative length into null and lose the payload silently,
            // so it is reported here. A null payload has already returned above, whatever its
            // length.
            if (source.length < 0)
                throw std::length_error("Negative payload length: " +
                                        std::to_string(source.length));
            return duplicateBytes(source.payload, source.length,
                                  form.form == Form::ZeroedBytes ? 1 : 0);
        case Form::Borrowed:
            return source.payload;
        case Form::Text:
            return duplicateText(static_cast<const char*>(source.payload));
        case Form::Json:
            // Zero length means the pointer is shared, as for byte arrays, and releasePayload
            // makes the same test. Otherwise the length has no effect on the copy.
            if (source.payload == nullptr || source.length == 0)
                return source.payload;
            return new Json::Value(*static_cast<const Json::Value*>(source.payload));
        case Form::Record:
        case Form::ClearedRecord:
            // The size comes from the table and not from source.length: type 33 copies 84 bytes in
            // any case, so the payload must hold that many.
            return duplicateBytes(source.payload, static_cast<std::int32_t>(form.recordBytes));
        case Form::Nested: {
            void* copy = nullptr;
            if (copyNestedPayload(source, copy))
                return copy;
            break;
        }
        case Form::Unknown:
            break;
    }
    // Reached for an unknown type, or a nested one without a form. With no payload there is
    // nothing to lose and the copy gets null; otherwise copying fails rather than sharing a block
    // of unknown layout.
    if (source.payload != nullptr)
        throw std::runtime_error("Unknown container type: " + std::to_string(source.type));
    return nullptr;
}

void releasePayload(ResultContainer& container) {
    void* payload = container.payload;
    const PayloadForm form = payloadForm(container.type);
    switch (form.form) {
        case Form::Image:
            if (payload != nullptr) {
                auto* image = static_cast<RawImageContainer*>(payload);
                releaseImage(image->header, image->bits);
                delete image;
            }
            break;
        case Form::Bytes:
        case Form::ZeroedBytes:
            // A zero length marks an array the copy shares with its source.
            if (container.length != 0)
                delete[] static_cast<BYTE*>(payload);
            break;
        case Form::Text:
            delete[] static_cast<char*>(payload);
            break;
        case Form::Json:
            if (container.length != 0 && payload != nullptr) {
                auto* value = static_cast<Json::Value*>(payload);
                value->clear();
                delete value;
            }
            break;
        case Form::ClearedRecord:
            if (payload != nullptr)
                std::memset(payload, 0, form.recordBytes);
            delete[] static_cast<BYTE*>(payload);
            break;
        case Form::Record:
            delete[] static_cast<BYTE*>(payload);
            break;
        case Form::Nested:
            releaseNestedPayload(container);
            break;
        case Form::None:
        case Form::Borrowed:
        case Form::Unknown:
            break;
    }
    // Cleared for every form, so a second release finds nothing to free. Borrowed payloads are
    // only forgotten here and stay with their owner.
    container.payload = nullptr;
}

}  // namespace

std::size_t rawImagePixelBytes(const BITMAPINFOHEADER& header) {
    // A size stated in the header wins over the one computed from the dimensions.
    if (header.biSizeImage != 0)
        return header.biSizeImage;
    // Without a usable width or bit depth the size is 0, and copyImage then copies the header
    // alone.
    if (header.biWidth <= 0 || header.biBitCount == 0)
        return 0;
    // Rows are padded to whole 32-bit words: 24 bits by 5 pixels is 120 bits, (120 + 31) / 32
    // gives 4 words, so 16 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(header.biBitCount) *
                                      static_cast<std::uint64_t>(header.biWidth) +
                                  31) /
                                 32 * 4;
    // A negative height marks a top-down bitmap and counts by its magnitude, so -10 gives 10 rows.
    // Widening first keeps the smallest 32-bit value representable when negated.
    const std::uint64_t rows =
        static_cast<std::uint64_t>(std::llabs(static_cast<long long>(header.biHeight)));
    // Dividing the limit tests the product without computing it, so the check itself cannot
    // overflow.
    if (rows != 0 && stride > std::numeric_limits<std::size_t>::max() / rows)
        throw std::length_error("Image too large");
    return static_cast<std::size_t>(stride * rows);
}

ResultContainer* copyResultContainer(const ResultContainer* source, ResultContainer* destination) {
    if (source == nullptr || destination == nullptr)
        return destination;
    // Whatever destination pointed to is overwritten and not freed, so it must own nothing at this
    // point, for example after freeResultContainer.
    destination->type = source->type;
    destination->light = source->light;
    destination->status = source->status;
    // Only 255 survives the copy; a flag of 1 becomes 0.
    destination->flag = source->flag == 255 ? 255 : 0;
    destination->extraLength = source->extraLength;
    // Both pointers are null before anything is allocated, so if a later step throws, destination
    // holds only blocks of its own and can be given to freeResultContainer.
    destination->extraBuffer = nullptr;
    destination->payload = nullptr;
    if (source->extraBuffer != nullptr && source->extraLength > 0) {
        // The added zero byte is not counted in extraLength: 3 bytes occupy a block of 4.
        destination->extraBuffer =
            reinterpret_cast<char*>(duplicateBytes(source->extraBuffer, source->extraLength, 1));
    }
    destination->length = source->length;
    destination->payload = copyPayload(*source);
    return destination;
}

ResultContainer* freeResultContainer(ResultContainer* container) {
    if (container == nullptr)
        return nullptr;
    // Must come before the resets below, because the release reads type and length to decide what
    // to free and how many items there are.
    releasePayload(*container);
    // The buffer was allocated as BYTE by duplicateBytes, so it is deleted as that type.
    delete[] reinterpret_cast<BYTE*>(container->extraBuffer);
    container->extraBuffer = nullptr;
    container->type = 0;
    container->length = 0;
    container->extraLength = 0;
    container->status = 0;
    container->flag = 0;
    // The container itself is not freed; it is returned emptied, and light keeps its value.
    return container;
}
