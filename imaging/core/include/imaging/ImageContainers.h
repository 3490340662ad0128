// The result record and image payload that decoded images travel in.
#pragma once

#include <cstdint>

#include <platform/win32.h>

// Interim definitions until the shared result-container header is available to this
// component; field order follows the shared record.
enum KDPM_ResultType : int {
    KDPM_ResultType_Empty = 0,
    KDPM_ResultType_RawImage = 1,
    KDPM_ResultType_FileImage = 2,
};

struct RawImageContainer {
    BITMAPINFOHEADER* header;  // 1064-byte block: header followed by 256 RGBQUAD
    unsigned char* bits;       // biSizeImage bytes, rows bottom-up
};

struct ResultContainer {
    int type;
    int light;
    int length;
    void* buffer;
    int extraLength;
    char* extraBuffer;
    int reserved7;
    int reserved8;
};
