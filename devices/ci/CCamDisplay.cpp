// The touch display: controller access, set-up, screens, touch polling and calibration.
#include "ci/CCamDisplay.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ComponentCommon.h"
#include "DisplayControllerRegisters.h"
#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "ci/ILight.h"
#include "logging/Log.h"

namespace ci {

namespace {

#include "DisplayLogoImage.inc"

// The answer once the controller failed to respond during Initialize: m_failed is set there, and
// the public operations that test it return this at once instead of talking to the bus.
constexpr int kNoController = -44;
constexpr int kRingFull = -45;

// CmdWrite spends these on one word, and CmdStream spends them on tries in a row without progress.
// A failed read of the offsets uses up an attempt just as a full ring does.
constexpr int kRingAttempts = 255;
constexpr int kCalibrationPolls = 390;  // 500 ms apart: 195 s for the three taps
constexpr std::uint32_t kCalibrationPollMs = 500;
constexpr std::uint32_t kStartDelayMs = 1500;
constexpr std::uint32_t kPollMs = 150;
constexpr std::uint32_t kAfterScreenChangeMs = 400;  // a tap is not taken twice
// A multiple of four, so only the last chunk of a picture can need padding to a whole ring word.
constexpr unsigned kChunk = 64;

// One register write of the set-up.
struct RegisterValue {
    std::uint32_t address;
    std::uint32_t value;
    int width;  // bytes
};

// Display off (GPIO, PCLK, backlight 0) while the timings of the 320 x 240 panel go in: 408
// clocks a line with 70 before the first pixel and a 10-clock sync, 263 lines a frame with 13
// before the first and a 2-line sync. Then an empty display list, and the panel is switched on.
constexpr RegisterValue kSetUp[] = {
    {display::kRegGpio, 0, 1},
    {display::kRegPclk, 0, 1},
    {display::kRegPwmDuty, 0, 1},
    {display::kRegHCycle, 408, 2},
    {display::kRegHOffset, 70, 2},
    {display::kRegHSync0, 0, 2},
    {display::kRegHSync1, 10, 2},
    {display::kRegVCycle, 263, 2},
    {display::kRegVOffset, 13, 2},
    {display::kRegVSync0, 0, 2},
    {display::kRegVSync1, 2, 2},
    {display::kRegSwizzle, 2, 1},
    {display::kRegPclkPol, 0, 1},
    {display::kRegHSize, 320, 2},
    {display::kRegVSize, 240, 2},
    {display::kRegTouchMode, 3, 1},
    {display::kRegTouchAdcMode, 1, 1},
    {display::kRegVolSound, 0, 1},
    {display::kRamDl, display::clearColorRgb(0), 4},
    {display::kRamDl + 4, display::kClear, 4},
    {display::kRamDl + 8, display::kDisplay, 4},
    {display::kRegDlSwap, 2, 1},
    {display::kRegGpioDir, 0x80, 1},
    {display::kRegGpio, 0x80, 1},
    {display::kRegPwmHz, 250, 2},
    {display::kRegPwmDuty, 48, 1},
    {display::kRegPclk, 8, 1},
};
static_assert(kSetUp[0].address == display::kRegGpio, "the display is switched off first");

constexpr std::uint32_t V(int x, int y) {
    return display::vertex2ii(x, y);
}

// JPEG stores its lengths and sizes high byte first, so the bytes 0x01 0x40 give 320.
std::uint16_t loadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// A baseline JPEG of the picture size: SOI, then APPn segments skipped by their length and
// any other byte stepped over, until the SOF0 frame header gives height and width.
bool isAcceptedPicture(const std::uint8_t* data, std::size_t size, int width, int height) {
    if (data == nullptr || size < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    std::size_t at = 2;
    while (at < size) {
        if (data[at] == 0xFF && at + 1 < size) {
            const std::uint8_t marker = data[at + 1];
            if (marker >= 0xE0 && marker <= 0xEF) {
                // The marker and its two length bytes must lie inside the data before the length
                // is read.
                if (at + 4 > size)
                    return false;
                // The segment length counts its own two bytes but not the two of the marker. An
                // APP0 at offset 2 with length 16 therefore leads to 2 + 2 + 16 = 20. Jumping over
                // these segments matters because an embedded thumbnail can carry a frame header of
                // its own.
                at += 2 + loadBe16(data + at + 2);
                continue;
            }
            if (marker == 0xC0) {
                // Nine bytes reach the end of the width: marker 2, length 2, sample precision 1,
                // height 2, width 2. That puts the height at offset 5 and the width at offset 7.
                if (at + 9 > size)
                    return false;
                return loadBe16(data + at + 5) == height && loadBe16(data + at + 7) == width;
            }
        }
        ++at;
    }
    return false;
}

// The order is fixed by the numbers used elsewhere: Initialize picks 0, ChangeStatusString picks 1
// to 3 and Uninitialize picks 4. A new text belongs at the end.
std::vector<std::string> statusTexts() {
    return {"Initializing...", "Device is ready for scanning", "Scanning...",
            "Calibrating, please wait", "Device OFF"};
}

}  // namespace

CCamDisplay::CCamDisplay() : m_statusTexts(statusTexts()) {}

// The polling thread works on this object, and destroying a std::thread that is still joinable
// ends the process, so it must be joined first.
CCamDisplay::~CCamDisplay() {
    stopAndJoinThread();
}

// ---- Controller access ----

int CCamDisplay::HostCommand(std::uint8_t command) {
    std::recursive_mutex* mutex = lockOrNull();
    // The pointer is loaded once into a local so that the null test and the later call use the
    // same value, even if another thread stores a new one in between.
    II2C* i2c = m_i2c;
    if (mutex == nullptr || i2c == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    const std::uint8_t bytes[3] = {command, 0x00, 0x00};
    return i2c->Write(kDeviceId, bytes, 3);
}

// Sends the address high byte first, the opposite of the values that follow it; 0x102400 goes out
// as 10 24 00, and bits above the 24th are dropped. The lock taken here ends with the call, so a
// caller that goes on to transfer data must hold the recursive device lock around both steps, or
// other traffic could come between address and data.
int CCamDisplay::SetAddress(std::uint32_t address) {
    std::recursive_mutex* mutex = lockOrNull();
    II2C* i2c = m_i2c;
    if (mutex == nullptr || i2c == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(address >> 16),
                                   static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address)};
    return i2c->WriteRaw(3, bytes);
}

namespace {

// SetAddress with the write flag, then the value's bytes, least significant first.
template <typename Display>
int writeValue(Display& display, II2C* i2c, std::uint32_t address, std::uint32_t value, int width) {
    // Room for the widest register; width must be 1 to 4, and the callers pass 1, 2 or 4.
    std::uint8_t bytes[4];
    // With width 2 the value 408, which is 0x0198, becomes the bytes 98 01.
    for (int i = 0; i < width; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    display.SetAddress(address | display::kWriteFlag);
    return i2c->WriteReg(CCamDisplay::kDeviceId, 0, bytes, width);
}

}  // namespace

// Shared body of Write8, Write16 and Write32. It keeps the device lock over both the address and
// the value, and returns the outcome of the value's transfer.
int CCamDisplay::writeLocked(std::uint32_t address, std::uint32_t value, int width) {
    std::recursive_mutex* mutex = lockOrNull();
    II2C* i2c = m_i2c;
    if (mutex == nullptr || i2c == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    return writeValue(*this, i2c, address, value, width);
}

int CCamDisplay::Write8(std::uint32_t address, std::uint8_t value) {
    return writeLocked(address, value, 1);
}

int CCamDisplay::Write16(std::uint32_t address, std::uint16_t value) {
    return writeLocked(address, value, 2);
}

int CCamDisplay::Write32(std::uint32_t address, std::uint32_t value) {
    return writeLocked(address, value, 4);
}

// A null out gives kNoLock, the same as a missing lock or bus. Otherwise *out is written whatever
// the transfer returned, so the result has to be tested before the value is used, as the ring
// functions do.
int CCamDisplay::Read32(std::uint32_t address, std::uint32_t* out) {
    std::recursive_mutex* mutex = lockOrNull();
    II2C* i2c = m_i2c;
    if (mutex == nullptr || i2c == nullptr || out == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    std::uint8_t bytes[4] = {};
    // Without the write flag the address announces a read.
    SetAddress(address);
    const int result = i2c->ReadReg(kDeviceId, 0, bytes, 4);
    *out = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return result;
}

// Appends one word to the co-processor's command ring. The device lock is held through the
// attempts, so words from two threads cannot land in the same slot. A command of several words
// needs the caller to hold the lock over all of them.
int CCamDisplay::CmdWrite(std::uint32_t word) {
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr || m_i2c.load() == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    for (int attempt = 0; attempt < kRingAttempts; ++attempt) {
        std::uint32_t read = 0, write = 0;
        // Offsets that could not be read are no basis for a write.
        if (Read32(display::kRegCmdRead, &read) != kOk ||
            Read32(display::kRegCmdWrite, &write) != kOk)
            continue;
        read &= display::kRingSize - 1;
        // Masking with the size less four keeps the offset inside the ring and on a word boundary.
        write &= display::kRingSize - 4;
        // The unsigned subtraction and the mask also handle a write offset that has wrapped. In a
        // ring of 4096 bytes, read 4092 and write 8 give 12 bytes in use and 4084 free; equal
        // offsets mean an empty ring.
        const std::uint32_t free = display::kRingSize - ((write - read) & (display::kRingSize - 1));
        // The last free word is left unused: filling it would make both offsets equal, and the
        // full ring would look empty.
        if (free <= 4)
            continue;
        // The word goes in before the write offset moves, because moving the offset is what hands
        // it to the co-processor. If the offset's write fails, the next attempt reads the offsets
        // again and starts over.
        Write32(display::kRamCmd + write, word);
        if (Write32(display::kRegCmdWrite, (write + 4) & (display::kRingSize - 1)) == kOk)
            return kOk;
    }
    return kRingFull;
}

int CCamDisplay::CmdStream(const std::uint8_t* data, unsigned size) {
    if (data == nullptr || size == 0)
        return kBadArgument;
    std::recursive_mutex* mutex = lockOrNull();
    II2C* i2c = m_i2c;
    if (mutex == nullptr || i2c == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    int result = kOk;
    for (unsigned offset = 0; offset < size; offset += kChunk) {
        const unsigned length = std::min(kChunk, size - offset);
        // The write offset moves in whole words, so a last chunk of 10 bytes takes 12 bytes of the
        // ring. The two padding bytes are not sent; they keep whatever the ring held there.
        const unsigned advance = (length + 3) & ~3u;
        unsigned advanced = 0;
        int attempts = 0;
        // The co-processor drains the ring while it decodes: a chunk waits until it fits, and
        // one that would cross the ring's end goes in two parts, the second from offset 0.
        while (advanced < advance) {
            std::uint32_t read = 0, write = 0;
            if (Read32(display::kRegCmdRead, &read) != kOk ||
                Read32(display::kRegCmdWrite, &write) != kOk) {
                if (++attempts >= kRingAttempts)
                    return kRingFull;
                continue;
            }
            read &= display::kRingSize - 1;
            write &= display::kRingSize - 4;
            const std::uint32_t free =
                display::kRingSize - ((write - read) & (display::kRingSize - 1));
            // Stops at the ring's end. With a ring of 4096 bytes and the write offset at 4064, a
            // 64-byte chunk goes as 32 bytes there and, on the next pass, 32 bytes from offset 0.
            // Both operands are multiples of four, so the offset stays aligned.
            const std::uint32_t step = std::min(advance - advanced, display::kRingSize - write);
            if (free < step + 4) {  // a full ring would read as empty
                if (++attempts >= kRingAttempts)
                    return kRingFull;
                continue;
            }
            // Progress clears the count, so a long picture does not fail merely because the ring
            // was full many times along the way.
            attempts = 0;
            // Leaves the padding out of the transfer: for the 10-byte chunk step is 12 but only 10
            // bytes are read from the caller's data, which ends there.
            const unsigned bytes = advanced < length ? std::min(step, length - advanced) : 0;
            if (bytes > 0) {
                SetAddress((display::kRamCmd + write) | display::kWriteFlag);
                result =
                    i2c->WriteReg(kDeviceId, 0, data + offset + advanced, static_cast<int>(bytes));
            }
            // Moved by the padded step and only after the bytes are in place, since the
            // co-processor may start on them at once.
            Write32(display::kRegCmdWrite, (write + step) & (display::kRingSize - 1));
            advanced += step;
        }
    }
    return result;
}

int CCamDisplay::CmdText(int x, int y, int font, int options, const std::string& text) {
    if (text.empty())
        return kBadArgument;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    // Held over the whole command, because a word from another thread in the middle of the text
    // would be taken as part of it.
    std::lock_guard lock(*mutex);
    CmdWrite(display::kCmdText);
    // Two 16-bit halves share a word, the first in the low half: x 97 and y 13 give 0x000D0061.
    CmdWrite(static_cast<std::uint32_t>(x & 0xFFFF) | static_cast<std::uint32_t>(y) << 16);
    CmdWrite(static_cast<std::uint32_t>(font & 0xFFFF) | static_cast<std::uint32_t>(options) << 16);
    // Four characters a word, the first in the low byte, zero-filled: at least one zero ends it.
    const std::size_t words = text.size() / 4 + 1;
    // A text of 10 characters takes 3 words with two zero bytes at the end. One of 4 characters
    // takes 2, the second entirely zero, so the terminator is there even when the length is a
    // multiple of four.
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4 && 4 * i + b < text.size(); ++b)
            word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[4 * i + b]))
                    << (8 * b);
        CmdWrite(word);
    }
    return kOk;
}

// ---- Drawing ----

int CCamDisplay::Redraw(int screen, bool redraw, bool reload) {
    // Lets the polling thread call this on each pass and have it cost nothing when there is no
    // change to show.
    if (!redraw)
        return kOk;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    // Screen 0 is the status screen and screen n is the picture at index n - 1. The reload flag
    // matters only for pictures.
    if (screen == 0)
        DrawStatusScreen();
    else if (screen > 0 && static_cast<std::size_t>(screen) <= m_pictures.size())
        DrawPictureScreen(screen, reload);
    else
        return kBadArgument;
    return kOk;
}

void CCamDisplay::DrawStatusScreen() {
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return;
    // The lock is recursive, so the nested drawing calls may take it again. Holding it here keeps
    // the list in one piece from its start to the swap that shows it.
    std::lock_guard lock(*mutex);
    for (std::uint32_t word :
         {display::kCmdDlStart, display::clearColorRgb(0x000000), display::kClear})
        CmdWrite(word);
    // The gradient runs from the point (0, 0) to the point (0, 200): the fourth word, 0x00C80000,
    // has y 200 in its high half and x 0 in its low half. The third and fifth words are the two
    // colours.
    for (std::uint32_t word :
         {display::kCmdGradient, 0x00000000u, 0x00F7FFE5u, 0x00C80000u, 0x00B6C7FEu})
        CmdWrite(word);
    CmdWrite(display::colorRgb(0xAA55FF));
    CmdText(97, 13, 30, 0, "Tarvik Z19");
    CmdWrite(display::colorRgb(0x000000));
    CmdText(160, 100, 28, display::kOptCenterX, m_statusTexts[m_statusIndex]);
    for (std::uint32_t word :
         {display::colorRgb(0x000000), display::lineWidth(10),
          display::begin(display::kPrimitiveLineStrip), V(0, 60), V(320, 60), display::kEnd})
        CmdWrite(word);
    // The logo was put at the start of RAM_G by Initialize. ARGB1555 takes two bytes a pixel, so a
    // line of 50 pixels is 100 bytes.
    for (std::uint32_t word :
         {display::colorRgb(0xFFFFFF), display::bitmapHandle(0),
          display::bitmapSource(display::kRamG),
          display::bitmapLayout(display::kFormatArgb1555, 100, 50), display::bitmapSize(50, 50),
          display::begin(display::kPrimitiveBitmaps), V(9, 5), display::kEnd})
        CmdWrite(word);
    // The bar adds words to the open list, so it has to come before the word that ends the list
    // and the swap.
    DrawBottomBar();
    CmdWrite(display::kDisplay);
    CmdWrite(display::kCmdSwap);
}

void CCamDisplay::DrawPictureScreen(int picture, bool reload) {
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr || picture < 1 || static_cast<std::size_t>(picture) > m_pictures.size())
        return;
    std::lock_guard lock(*mutex);
    for (std::uint32_t word :
         {display::kCmdDlStart, display::clearColorRgb(0x000000), display::kClear,
          display::kCmdGradient, 0x00000000u, 0x00F7FFE5u, 0x00C80000u, 0x00B6C7FEu})
        CmdWrite(word);
    DrawBottomBar();
    if (reload) {
        // Without a reload the picture decoded last is drawn again from RAM_G.
        const std::vector<std::uint8_t>& jpeg = m_pictures[static_cast<std::size_t>(picture) - 1];
        // The destination, the options and then the JPEG bytes must follow the command directly,
        // as the co-processor takes what comes next in the ring as its operands. The picture goes
        // to kPictureAt, away from the logo at the start of RAM_G.
        CmdWrite(display::kCmdLoadImage);
        CmdWrite(display::kRamG + display::kPictureAt);
        CmdWrite(0);  // options: RGB565 output
        CmdStream(jpeg.data(), static_cast<unsigned>(jpeg.size()));
    }
    // RGB565 takes two bytes a pixel, hence 640 bytes for a line of 320. The 210 lines end where
    // the bottom bar begins. The third argument of the vertex selects bitmap handle 1, leaving
    // handle 0 to the logo.
    for (std::uint32_t word :
         {display::colorRgb(0xFFFFFF), display::bitmapHandle(1),
          display::bitmapSource(display::kRamG + display::kPictureAt),
          display::bitmapLayout(display::kFormatRgb565, 640, 210), display::bitmapSize(320, 210),
          display::begin(display::kPrimitiveBitmaps), display::vertex2ii(0, 0, 1, 0), display::kEnd,
          display::kDisplay, display::kCmdSwap})
        CmdWrite(word);
}

// Only adds to a list the caller has begun; the caller also ends and swaps it.
void CCamDisplay::DrawBottomBar() {
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return;
    std::lock_guard lock(*mutex);
    for (std::uint32_t word :
         {display::colorRgb(0x000000), display::lineWidth(10),
          display::begin(display::kPrimitiveLineStrip), V(0, 210), V(320, 210), display::kEnd})
        CmdWrite(word);
    DrawChargeGauge(280, m_chargeLevel[0]);
    DrawChargeGauge(185, m_chargeLevel[1]);
    // Screens count from 0 inside and from 1 on the panel. With two pictures loaded and the first
    // one showing, the boxes read 2 and 3, since the status screen is counted too.
    CmdText(16, 215, 27, display::kOptCenterX, std::to_string(m_currentScreen + 1));
    CmdText(38, 215, 27, display::kOptCenterX, std::to_string(m_screenCount));
    // Two boxes around the two numbers, sharing their middle edge.
    for (std::uint32_t word :
         {display::colorRgb(0x000000), display::lineWidth(12),
          display::begin(display::kPrimitiveLineStrip), V(5, 215), V(27, 215), V(27, 235),
          V(5, 235), V(5, 215), display::kEnd, display::begin(display::kPrimitiveLineStrip),
          V(27, 215), V(49, 215), V(49, 235), V(27, 235), display::kEnd})
        CmdWrite(word);
}

void CCamDisplay::DrawChargeGauge(int x, std::uint8_t level) {
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return;
    std::lock_guard lock(*mutex);
    // The battery's outline and its terminal.
    for (std::uint32_t word :
         {display::colorRgb(0x000000), display::lineWidth(12),
          display::begin(display::kPrimitiveLineStrip), V(x, 215), V(x + 26, 215), V(x + 26, 235),
          V(x, 235), V(x, 215), display::kEnd, display::begin(display::kPrimitiveLineStrip),
          V(x + 26, 223), V(x + 30, 223), V(x + 30, 227), V(x + 26, 227), display::kEnd})
        CmdWrite(word);
    if (level > 100) {  // not available: a red cross
        for (std::uint32_t word :
             {display::colorRgb(0xFF0000), display::begin(display::kPrimitiveLines), V(x + 4, 219),
              V(x + 22, 231), V(x + 22, 219), V(x + 4, 231), display::kEnd})
            CmdWrite(word);
    } else {
        // Above 50 the fill is green and full, from 20 to 50 yellow, below 20 red. Each step takes
        // 7 pixels off the right edge: for x 280 it lies at 304, 297 or 290.
        const int step = level > 50 ? 0 : level >= 20 ? 1 : 2;
        static constexpr std::uint32_t kFill[] = {0x00FF67, 0xFFFF00, 0xFF0000};
        for (std::uint32_t word :
             {display::colorRgb(kFill[step]), display::begin(display::kPrimitiveRects),
              V(x + 2, 217), V(x + 24 - 7 * step, 233), display::kEnd})
            CmdWrite(word);
    }
    // The colour stays in force for what follows in the list, so without this the percentage would
    // take the colour of the fill.
    CmdWrite(display::colorRgb(0x000000));
    if (level <= 100)
        CmdText(x - 7, 212, 28, display::kOptRightX, std::to_string(level) + "%");
}

// ---- Set-up ----

int CCamDisplay::Initialize(IReaderDevice* reader, int displayType) {
    if (reader == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr) {
        logLine("CCamDisplay::Initialize: ERROR - USBDevice interface is NULL");
        return kNoInterface;
    }
    II2C* i2c = reader->GetI2C();
    if (i2c == nullptr) {
        logLine("CCamDisplay::Initialize: ERROR - I2C interface is NULL");
        return kNoInterface;
    }
    // The light is optional: without it the poll skips the charge levels, and the gauges keep the
    // red cross.
    ILight* light = reader->GetLight(false);
    if (light == nullptr)
        logLine("CCamDisplay::Initialize: ERROR - ILight interface is NULL, so no light info");
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr)
        return kNoLock;
    // The thread of an earlier start goes first: replacing a running thread object would end
    // the process. It only tries the device lock, so a caller holding that lock may join it.
    stopAndJoinThread();
    m_reader = reader;
    m_usb = usb;
    m_i2c = i2c;
    m_light = light;
    m_deviceLock = mutex;
    m_displayType = displayType;
    std::lock_guard lock(*mutex);
    m_statusIndex = 0;
    // Any level above 100 is drawn as not available, which holds until the first poll has read a
    // real one.
    m_chargeLevel[0] = m_chargeLevel[1] = 0xFF;

    // The first transfer also tells whether a controller answers on the bus. After a failure here
    // or at the id check below, m_failed keeps later operations from trying it.
    if (HostCommand(display::kHostClkExt) != kOk) {
        m_failed = true;
        return kNoController;
    }
    HostCommand(display::kHostClk48M);
    HostCommand(display::kHostCoreReset);
    Sleep(200);  // the core's reset and the clock switch settle
    HostCommand(display::kHostActive);
    std::uint8_t id = 0;
    SetAddress(display::kRegId);
    i2c->ReadReg(kDeviceId, 0, &id, 1);
    if (id != display::kChipId) {
        m_failed = true;
        return kNoController;
    }
    // The order of the table counts: the panel is off while its timings change, and the pixel
    // clock is started last.
    for (const RegisterValue& r : kSetUp) {
        if (r.width == 1)
            Write8(r.address, static_cast<std::uint8_t>(r.value));
        else if (r.width == 2)
            Write16(r.address, static_cast<std::uint16_t>(r.value));
        else
            Write32(r.address, r.value);
    }
    for (std::uint32_t word : {display::kCmdDlStart, display::clearColorRgb(0), display::kClear,
                               display::kDisplay, display::kCmdSwap})
        CmdWrite(word);
    // The logo is written straight into RAM_G, not through the command ring, so each chunk sets
    // its own address.
    for (unsigned offset = 0; offset < sizeof kDisplayLogoImage; offset += kChunk) {
        const unsigned length =
            std::min<unsigned>(kChunk, static_cast<unsigned>(sizeof kDisplayLogoImage) - offset);
        SetAddress((display::kRamG + offset) | display::kWriteFlag);
        i2c->WriteReg(kDeviceId, 0, kDisplayLogoImage + offset, static_cast<int>(length));
    }
    // A failure ends the set-up here, before the status screen is drawn and the polling thread is
    // started.
    const int result = loadTouchCalibration();
    if (result != kOk)
        return result;
    DrawStatusScreen();
    {
        // A start racing another keeps the thread the other started.
        std::lock_guard object(m_threadObjectMutex);
        if (!m_thread.joinable()) {
            std::uint64_t generation = 0;
            {
                std::lock_guard flags(m_threadMutex);
                // The thread is created paused and waits for RunTouchThread below. The generation
                // is taken under the same mutex that stopAndJoinThread holds for its stop, so a
                // stop issued afterwards applies to this thread.
                m_paused = true;
                generation = m_stops.starting();
            }
            m_thread = std::thread([this, generation] { CamDisplayThread(generation); });
        }
    }
    if (!m_failed)
        RunTouchThread();
    return kOk;
}

int CCamDisplay::loadTouchCalibration() {
    logLine("CCamDisplay::loadTouchCalibration: START");
    std::recursive_mutex* mutex = lockOrNull();
    IReaderDevice* reader = m_reader;
    if (mutex == nullptr || reader == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    // Starts as zeros, so a read that fails without filling the block counts as no stored data;
    // its error code is still returned.
    std::uint8_t block[24] = {};
    int result = reader->ReadDeviceParam(kTouchCalibrationParam, block);
    // Erased memory reads all 0xFF: loading that would leave the panel's touches nowhere.
    const auto all = [&block](std::uint8_t value) {
        return std::all_of(std::begin(block), std::end(block),
                           [value](std::uint8_t b) { return b == value; });
    };
    if (all(0x00) || all(0xFF)) {
        logLine("CCamDisplay::loadTouchCalibration: No data stored in memory");
    } else {
        // The block holds six 32-bit coefficients for six registers in a row, four bytes apart.
        // TouchCalibration writes the block in this same layout, so the two must change together.
        for (int i = 0; i < 6; ++i) {
            std::uint32_t value = 0;
            std::memcpy(&value, block + 4 * i, 4);  // stored little-endian, as read
            result |=
                Write32(display::kRegTouchTransformA + 4 * static_cast<std::uint32_t>(i), value);
        }
        logLine("CCamDisplay::loadTouchCalibration: Data is loaded");
    }
    logLine("CCamDisplay::loadTouchCalibration: END");
    return result;
}

int CCamDisplay::Uninitialize() {
    logLine("CCamDisplay::Uninitialize: START");
    // Skipped when there is no device lock, as there is then no display to draw on.
    if (std::recursive_mutex* mutex = lockOrNull()) {
        std::lock_guard lock(*mutex);
        // Set before ClrAll, whose redraw shows it.
        m_statusIndex = 4;
        ClrAll();  // a working display now shows "Device OFF"
    }
    // The device lock is released before the join.
    stopAndJoinThread();
    logLine("CCamDisplay::Uninitialize: END(%d)", 0);
    return kOk;
}

// Must not be called from the polling thread, which cannot join itself. With no thread running it
// only resets the flags, so repeated calls are harmless.
void CCamDisplay::stopAndJoinThread() {
    // The stop and the taking out go together: a start in between would leave a thread that
    // never learns of the stop.
    std::thread thread;
    {
        std::lock_guard object(m_threadObjectMutex);
        {
            std::lock_guard flags(m_threadMutex);
            // The pause is lifted along with the stop, so both conditions let a parked thread out
            // of its wait.
            m_paused = false;
            m_stops.stopAll();
        }
        // Moving the thread out lets the join happen without the object mutex, and a second caller
        // finds nothing left to join.
        thread = std::move(m_thread);
    }
    m_threadCondition.notify_all();
    if (thread.joinable())
        thread.join();
    m_touchThreadRunning = false;
}

// ---- Public operations ----

int CCamDisplay::RunTouchThread() {
    if (m_failed)
        return kNoController;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    // Only lifts the pause of the thread Initialize created; it does not create one.
    // m_touchThreadRunning is read and set here under the device lock, so a second call does
    // nothing.
    if (!m_touchThreadRunning) {
        logLine("CCamDisplay::RunTouchThread: START touch thread");
        {
            // The flag changes under the mutex the thread waits with; otherwise a wake-up could
            // fall between its test and its sleep and be lost.
            std::lock_guard flags(m_threadMutex);
            m_paused = false;
        }
        m_threadCondition.notify_one();
        m_touchThreadRunning = true;
    }
    logLine("CCamDisplay::RunTouchThread: END");
    return kOk;
}

// Pauses the thread without ending it. It does not wait for the thread: one that has already
// passed its pause test may still make one more poll after this returns.
int CCamDisplay::StopTouchThread() {
    if (m_failed)
        return kNoController;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    if (m_touchThreadRunning) {
        logLine("CCamDisplay::StopTouchThread: StopTouchThread");
        m_touchThreadRunning = false;
        {
            std::lock_guard flags(m_threadMutex);
            m_paused = true;
        }
        m_threadCondition.notify_one();
    }
    logLine("CCamDisplay::StopTouchThread: END");
    return kOk;
}

int CCamDisplay::ClrAll() {
    logLine("CCamDisplay::ClrAll: Start");
    if (m_failed)
        return kNoController;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    // Pictures, current screen and count change together under the lock. The count is always the
    // number of pictures plus the status screen, and a current screen other than 0 would now name
    // a picture that is gone.
    m_pictures.clear();
    m_currentScreen = 0;
    m_screenCount = 1;
    DrawStatusScreen();
    logLine("CCamDisplay::ClrAll: END %x", kOk);
    return kOk;
}

int CCamDisplay::AddScreen(const std::uint8_t* data, unsigned byteCount, bool formatFlag) {
    logLine("CCamDisplay::AddScreen: Start");
    if (m_failed)
        return kNoController;
    // The picture must have exactly the size GetScreenSize reports. A set formatFlag is refused
    // outright.
    if (formatFlag || !isAcceptedPicture(data, byteCount, m_pictureWidth, m_pictureHeight))
        return kBadArgument;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    if (m_pictures.size() >= static_cast<std::size_t>(kMaxPictures))
        return kBadArgument;
    logLine("CCamDisplay::AddScreen: added new display");
    // The bytes are copied, so the caller's buffer is free again on return. The copy is needed
    // later, since a picture is decoded afresh when its screen is opened.
    m_pictures.emplace_back(data, data + byteCount);
    ++m_screenCount;
    logLine("CCamDisplay::AddScreen: added new display, total = %d",
            static_cast<int>(m_screenCount));
    // Redraws the screen already showing, not the new one, so that the number of screens in the
    // bottom bar is up to date.
    Redraw(m_currentScreen, true, true);
    logLine("CCamDisplay::AddScreen: END %x", kOk);
    return kOk;
}

int CCamDisplay::GetScreenSize(int* width, int* height) {
    if (m_failed)
        return kNoController;
    if (width == nullptr || height == nullptr)
        return kBadArgument;
    *width = m_pictureWidth;
    *height = m_pictureHeight;
    return kOk;
}

int CCamDisplay::TouchCalibration() {
    logLine("CCamDisplay::TouchCalibration: Start");
    if (m_failed)
        return kNoController;
    std::recursive_mutex* mutex = lockOrNull();
    IReaderDevice* reader = m_reader;
    if (mutex == nullptr || reader == nullptr)
        return kNoLock;
    // Held to the end: the controller shows its own dots and nothing else may draw meanwhile.
    std::lock_guard lock(*mutex);
    CmdWrite(display::kCmdDlStart);
    CmdWrite(display::kClear);
    CmdText(80, 60, 27, display::kOptCenterX, "Please tap on the dot");
    // The co-processor takes no further commands until the taps are done, so the ring stays
    // non-empty meanwhile. The loop below relies on that: equal offsets mean that the calibration
    // has finished.
    CmdWrite(display::kCmdCalibrate);
    CmdWrite(0);  // the command's result slot
    bool calibrated = false;
    for (int poll = 0; poll < kCalibrationPolls && !calibrated; ++poll) {
        Sleep(kCalibrationPollMs);
        std::uint32_t read = 0, write = 0;
        // Offsets that could not be read prove nothing.
        if (Read32(display::kRegCmdRead, &read) != kOk ||
            Read32(display::kRegCmdWrite, &write) != kOk || read != write)
            continue;
        logLine("CCamDisplay::TouchCalibration: Device calibrated");
        std::uint8_t block[24] = {};
        // The new coefficients already work in the controller; they are copied to the reader's
        // memory so that loadTouchCalibration can restore them at the next set-up.
        for (int i = 0; i < 6; ++i) {
            std::uint32_t value = 0;
            Read32(display::kRegTouchTransformA + 4 * static_cast<std::uint32_t>(i), &value);
            std::memcpy(block + 4 * i, &value, 4);
        }
        reader->WriteDeviceParam(kTouchCalibrationParam, block);
        calibrated = true;
    }
    if (!calibrated)
        logLine("CCamDisplay::TouchCalibration: Calibration timeout");
    // Done after a timeout as well, to bring the normal screen back. The value returned is the
    // redraw's; a timeout shows only in the log.
    const int result = Redraw(m_currentScreen, true, true);
    logLine("CCamDisplay::TouchCalibration: END %x", result);
    return result;
}

int CCamDisplay::SetFirstActiveScreen() {
    logLine("CCamDisplay::SetFirstActiveScreen: Start");
    // A dead controller gets no redraw: each would cost hundreds of failed ring attempts.
    if (m_failed)
        return kNoController;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    // A count of 2 means there is at least one picture. If a picture is already showing, it stays.
    if (m_screenCount >= 2 && m_currentScreen == 0)
        m_currentScreen = 1;
    const int result = Redraw(m_currentScreen, true, true);
    logLine("CCamDisplay::SetFirstActiveScreen: END %x", result);
    return result;
}

int CCamDisplay::ChangeStatusString(int status) {
    logLine("CCamDisplay::ChangeStatusString: Start");
    if (m_failed)
        return kNoController;
    std::recursive_mutex* mutex = lockOrNull();
    if (mutex == nullptr)
        return kNoLock;
    std::lock_guard lock(*mutex);
    // Only 2 and 3 are taken as given; 0, 4 or 9 all become 1. This keeps the index within the
    // texts and leaves "Initializing..." and "Device OFF" to the set-up and the shutdown.
    m_statusIndex = static_cast<std::uint8_t>(status == 2 || status == 3 ? status : 1);
    const int result = Redraw(m_currentScreen, true, true);
    logLine("CCamDisplay::ChangeStatusString: END %x", result);
    return result;
}

// ---- Polling thread ----

int CCamDisplay::getDisplayDirection(int* direction) {
    std::uint32_t xy = 0;
    const int result = Read32(display::kRegTouchScreenXY, &xy);
    // One register holds both coordinates, x in the high half and y in the low half, so they
    // belong to the same touch.
    const unsigned x = xy >> 16;
    const unsigned y = xy & 0xFFFF;
    logLine("CCamDisplay::getDisplayDirection: xcoord = 0x%4x, ycoord = 0x%4x", x, y);
    *direction = 0;
    if (result != kOk)
        return result;
    if (x == display::kNoTouch || y == display::kNoTouch)
        return kOk;
    // The left part, 0 to 104, means back and the right part, 216 to 319, means forward. A tap
    // from 105 to 215 leaves 0, as does an x beyond the panel.
    if (x <= 104)
        *direction = 1;
    else if (x >= 216 && x <= 319)
        *direction = 2;
    return kOk;
}

// The caller holds the device lock and keeps redraw and reload between calls. A redraw that a
// failed touch read prevented is thus still due at the next poll.
void CCamDisplay::pollOnce(bool& redraw, bool& reload, std::uint32_t& period) {
    if (ILight* light = m_light) {
        for (std::uint8_t index = 0; index < 2; ++index) {
            // The second byte tells the light which charge is wanted and the first receives it.
            // Presetting 0xFF shows the gauge as not available if the command leaves it untouched.
            std::uint8_t level[2] = {0xFF, index};
            light->ExecuteCommand(LEC_GET_LAST_CHARGE, level);
            if (level[0] != m_chargeLevel[index]) {
                m_chargeLevel[index] = level[0];
                redraw = true;
                // Only a gauge changed, so the picture decoded in RAM_G is still right and need
                // not be sent again.
                reload = false;
            }
        }
    }
    int direction = 0;
    const int result = getDisplayDirection(&direction);
    if (result != kOk) {
        logLine("SensorThread: GetStateReal error = 0x%X", static_cast<unsigned>(result));
        return;
    }
    if (direction == 1) {
        if (m_currentScreen > 0) {
            --m_currentScreen;
            period = kAfterScreenChangeMs;
            redraw = reload = true;
        }
    } else if (direction == 2) {
        // With 3 screens the last index is 2, so a tap on the right there changes nothing.
        if (m_currentScreen + 1 < m_screenCount) {
            ++m_currentScreen;
            period = kAfterScreenChangeMs;
            redraw = reload = true;
        }
    } else {
        logLine("SensorThread: Return data incorrect = 0x%X", static_cast<unsigned>(direction));
    }
    Redraw(m_currentScreen, redraw, reload);
    redraw = false;
}

void CCamDisplay::CamDisplayThread(std::uint64_t generation) {
    const auto stopAsked = [this, generation] { return m_stops.stopped(generation); };
    try {
        bool stop = false;
        {
            std::unique_lock flags(m_threadMutex);
            // The start delay ends early on a stop but not when the pause is lifted, so the first
            // text stays up for a while.
            platform::clock::waitFor(m_threadCondition, flags, kStartDelayMs, stopAsked);
            m_threadCondition.wait(flags, [&] { return !m_paused || stopAsked(); });
            stop = stopAsked();
        }
        std::recursive_mutex* mutex = lockOrNull();
        // The ready text waits for the first poll that finds the device lock free.
        bool readyPending = !stop;
        if (readyPending) {
            // The thread only tries the device lock, here and in the loop. A blocking lock would
            // deadlock with a caller that holds it while joining this thread.
            std::unique_lock device(*mutex, std::try_to_lock);
            if (device.owns_lock()) {
                ChangeStatusString(1);
                readyPending = false;
            }
        }
        logLine("CamDisplayThread: START");
        if (stop)
            return;
        bool redraw = false;
        bool reload = false;
        for (;;) {
            {
                // The flags mutex is released before the device lock is tried. RunTouchThread and
                // StopTouchThread take the two in the other order, device first.
                std::unique_lock flags(m_threadMutex);
                m_threadCondition.wait(flags, [&] { return !m_paused || stopAsked(); });
                if (stopAsked())
                    return;
            }
            std::uint32_t period = kPollMs;
            {
                // If the lock is busy, this poll is dropped and the next one comes after the usual
                // period.
                std::unique_lock device(*mutex, std::try_to_lock);
                if (device.owns_lock()) {
                    if (readyPending) {
                        ChangeStatusString(1);
                        readyPending = false;
                    }
                    pollOnce(redraw, reload, period);
                }
            }
            std::unique_lock flags(m_threadMutex);
            m_threadCondition.wait(flags, [&] { return !m_paused || stopAsked(); });
            if (stopAsked())
                return;
            // A pause or a stop ends the wait early.
            platform::clock::waitFor(m_threadCondition, flags, period,
                                     [&] { return stopAsked() || m_paused; });
        }
    } catch (...) {
        // An exception leaving a thread's function would end the process, so it is logged and the
        // polling stops instead.
        logLine("CamDisplayThread: ERROR - exception");
    }
}

}  // namespace ci
