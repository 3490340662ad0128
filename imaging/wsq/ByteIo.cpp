// Bounds-checked big-endian byte readers and writers.
#include "wsq/ByteIo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "wsq/Segments.h"

namespace imaging::wsq {

namespace {

// What a reader draws at once: a piece of the stream, not every byte on its own.
constexpr std::ptrdiff_t kDrawPiece = 4096;

}  // namespace

// Makes sure the next count bytes are paid for through the draw hook; without a hook there is
// nothing to pay. Draws are batched: the first byte of a 10,000-byte stream draws 4096, the next
// 4095 single-byte reads cost no call, and the last draw takes the 1808 bytes that remain.
bool drawnAhead(InBuffer& in, std::ptrdiff_t count) {
    if (in.hooks == nullptr || in.hooks->draw == nullptr)
        return true;
    // The mark starts at the cursor on first use and catches up when the cursor has moved beyond
    // it, as when BitReader steps over a stuffed zero, so the differences below stay non-negative.
    if (in.drawnTo == nullptr || in.drawnTo < in.cursor)
        in.drawnTo = in.cursor;
    if (count <= in.drawnTo - in.cursor)
        return true;
    const std::ptrdiff_t wanted =
        std::min(std::max(count - (in.drawnTo - in.cursor), kDrawPiece), in.end - in.drawnTo);
    if (wanted <= 0 || !in.hooks->draw(static_cast<std::size_t>(wanted)))
        return false;
    in.drawnTo += wanted;
    return count <= in.drawnTo - in.cursor;
}

void complain(const InBuffer& in, const char* text) {
    if (in.hooks != nullptr && in.hooks->complain != nullptr)
        in.hooks->complain(text);
    else
        std::fprintf(stderr, "%s\n", text);
}

// A failed read leaves both the cursor and *value as they were.
int getc_byte(std::uint8_t* value, InBuffer& in) {
    if (in.cursor >= in.end || !drawnAhead(in, 1)) {
        complain(in, "ERROR : getc_byte : premature End Of Buffer");
        return kErrGetByte;
    }
    *value = *in.cursor++;
    return 0;
}

// Copies count bytes, or steps over them when dst is null. The check compares count with the bytes
// left, because cursor + count could point past the buffer. A failure consumes nothing.
int getc_bytes(std::uint8_t* dst, int count, InBuffer& in) {
    if (count < 0 || in.end - in.cursor < count || !drawnAhead(in, count)) {
        complain(in, "ERROR : getc_bytes : premature End Of Buffer");
        return kErrGetBytes;
    }
    if (dst != nullptr && count > 0)
        std::memcpy(dst, in.cursor, static_cast<std::size_t>(count));
    in.cursor += count;
    return 0;
}

int getc_ushort(std::uint16_t* value, InBuffer& in) {
    std::uint8_t bytes[2];
    if (const int rc = getc_bytes(bytes, 2, in); rc != 0)
        return rc;
    *value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    return 0;
}

// Bytes are widened to unsigned 32 bits before shifting, since a byte of 0x80 or more shifted by
// 24 as an int would reach the sign bit.
int getc_uint(std::uint32_t* value, InBuffer& in) {
    std::uint8_t bytes[4];
    if (const int rc = getc_bytes(bytes, 4, in); rc != 0)
        return rc;
    *value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
             (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    return 0;
}

// Hands over a malloc'ed, null-terminated string that the caller must free; *text is set on
// success alone. A length field of 10 gives 8 text bytes in a block of 9.
int getc_comment(char** text, InBuffer& in) {
    std::uint16_t length = 0;
    if (const int rc = getc_ushort(&length, in); rc != 0)
        return rc;
    // The length counts its own two bytes; anything shorter cannot be a segment.
    if (length < 2) {
        complain(in, "ERROR : getc_bytes : premature End Of Buffer");
        return kErrGetBytes;
    }
    const int textLength = length - 2;
    char* result = static_cast<char*>(std::malloc(static_cast<std::size_t>(textLength) + 1));
    if (result == nullptr)
        return kErrSegment;
    if (const int rc = getc_bytes(reinterpret_cast<std::uint8_t*>(result), textLength, in);
        rc != 0) {
        std::free(result);
        return rc;
    }
    result[textLength] = '\0';
    *text = result;
    return 0;
}

int getc_skip_marker_segment(std::uint16_t marker, InBuffer& in) {
    std::uint16_t length = 0;
    if (const int rc = getc_ushort(&length, in); rc != 0)
        return rc;
    // Signed, so that a length field of 0 or 1 gives a negative skip, which the check below
    // refuses.
    const long skip = static_cast<long>(length) - 2;
    // The segment must end before the buffer does: a marker has to follow it.
    if (skip < 0 || skip >= in.end - in.cursor || !drawnAhead(in, skip)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "ERROR : getc_skip_marker_segment : unexpected end of buffer when parsing "
                      "marker %d segment of length %d",
                      marker, static_cast<int>(skip));
        complain(in, text);
        return kErrSegment;
    }
    in.cursor += skip;
    return 0;
}

int putc_byte(std::uint8_t value, OutBuffer& out) {
    if (out.position >= out.capacity) {
        std::fprintf(stderr, "ERROR : putc_byte : buffer overlow : alloc = %d, request = %d\n",
                     out.capacity, out.position);
        return kErrPutByte;
    }
    out.data[out.position++] = value;
    return 0;
}

int putc_bytes(const std::uint8_t* data, int count, OutBuffer& out) {
    // The sum is taken in 64 bits so that a position near the int maximum cannot wrap and pass the
    // check.
    if (count < 0 || static_cast<long long>(out.position) + count > out.capacity) {
        std::fprintf(stderr, "ERROR : putc_bytes : buffer overlow : alloc = %d, request = %d\n",
                     out.capacity, out.position + count);
        return kErrPutBytes;
    }
    // putc_comment passes a null pointer with count 0 for a null text, and memcpy must not be
    // given one.
    if (count > 0)
        std::memcpy(out.data + out.position, data, static_cast<std::size_t>(count));
    out.position += count;
    return 0;
}

// Both bytes go through one putc_bytes call, so a full buffer takes neither of them instead of
// half a value.
int putc_ushort(std::uint16_t value, OutBuffer& out) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value)};
    return putc_bytes(bytes, 2, out);
}

int putc_uint(std::uint32_t value, OutBuffer& out) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return putc_bytes(bytes, 4, out);
}

// Writes the marker, the length and the text without its terminator: "abc" gets length 5 and takes
// 7 bytes. A null text becomes an empty comment of length 2. If a later step fails, what the
// earlier ones wrote stays in the buffer.
int putc_comment(const char* text, OutBuffer& out) {
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    // The segment length field is 16 bits and counts itself.
    if (length > 0xFFFFu - 2u) {
        std::fprintf(stderr, "ERROR : putc_bytes : buffer overlow : alloc = %d, request = %d\n",
                     out.capacity, out.position);
        return kErrPutBytes;
    }
    if (const int rc = putc_ushort(kMarkerCom, out); rc != 0)
        return rc;
    if (const int rc = putc_ushort(static_cast<std::uint16_t>(length + 2), out); rc != 0)
        return rc;
    return putc_bytes(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(length), out);
}

}  // namespace imaging::wsq
