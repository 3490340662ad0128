// Bounds-checked big-endian byte readers and writers over memory, as the WSQ coder uses them.
#pragma once

#include <cstdint>
#include <cstddef>

namespace imaging::wsq {

// Result codes of the byte readers and writers.
inline constexpr int kErrPutByte = -32;
inline constexpr int kErrPutBytes = -33;
inline constexpr int kErrGetByte = -39;
inline constexpr int kErrGetBytes = -40;
inline constexpr int kErrSegment = -2;

// What a reader's caller provides: a draw for the bytes about to be read or stepped over
// (false stops the reading), and where its complaints go. Either may be null: nothing is
// drawn, and complaints go to standard error.
struct ReadHooks {
    bool (*draw)(std::size_t bytes);
    void (*complain)(const char* text);
};

// A read position inside borrowed memory; reads never pass `end`, nor `drawnTo` unless the
// hooks' draw pays for more.
struct InBuffer {
    const std::uint8_t* cursor;
    const std::uint8_t* end;
    const ReadHooks* hooks = nullptr;
    const std::uint8_t* drawnTo = nullptr;
};

// Whether `count` bytes from the cursor are paid for, drawing a piece more when they are not.
bool drawnAhead(InBuffer& in, std::ptrdiff_t count);
// A complaint of the readers, through the hooks.
void complain(const InBuffer& in, const char* text);

// A write position inside a borrowed buffer of fixed capacity.
struct OutBuffer {
    std::uint8_t* data;
    int capacity;
    int position;
};

int getc_byte(std::uint8_t* value, InBuffer& in);
// Copies `count` bytes to dst (or skips them when dst is null).
int getc_bytes(std::uint8_t* dst, int count, InBuffer& in);
int getc_ushort(std::uint16_t* value, InBuffer& in);
int getc_uint(std::uint32_t* value, InBuffer& in);
// Reads a comment body (length, then text); *text becomes a malloc'd zero-terminated string.
int getc_comment(char** text, InBuffer& in);
// Reads a segment length and steps over the segment that follows `marker`.
int getc_skip_marker_segment(std::uint16_t marker, InBuffer& in);

int putc_byte(std::uint8_t value, OutBuffer& out);
int putc_bytes(const std::uint8_t* data, int count, OutBuffer& out);
int putc_ushort(std::uint16_t value, OutBuffer& out);
int putc_uint(std::uint32_t value, OutBuffer& out);
// Writes a COM segment carrying `text` (without its terminator).
int putc_comment(const char* text, OutBuffer& out);

}  // namespace imaging::wsq
