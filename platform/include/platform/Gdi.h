// Device-independent bitmap records, byte for byte as on Windows.
#pragma once

#include <cstddef>
#include <type_traits>

#include "platform/Types.h"

// Fixes the header layouts of a bitmap at compile time, so whole records can be copied to and from
// raw bytes.
inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_RLE8 = 1;
inline constexpr DWORD BI_RLE4 = 2;
inline constexpr DWORD BI_BITFIELDS = 3;

#pragma pack(push, 2)
// Without the 2-byte packing, bfSize would move from offset 2 to 4 and the record would grow from
// 14 to 16 bytes.
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14 && offsetof(BITMAPFILEHEADER, bfOffBits) == 10);

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // Positive when rows are stored bottom-up, negative when top-down.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(BITMAPINFOHEADER, biSizeImage) == 20 &&
              offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
static_assert(std::is_trivially_copyable_v<BITMAPINFOHEADER>);

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    // First entry of a table that runs on past the struct: 256 colours need 40 + 256 * 4 = 1064
    // bytes.
    RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44);
