/*
 * Models a display controller on an I2C bus in memory, so that tests can drive it and look at what
 * was drawn. The bus sets an address with raw(), and writeReg() or readReg() then moves bytes from
 * there and advances it. Words queued in the command ring are run by drainLocked(), either when
 * CMD_WRITE is written or in portions as CMD_READ is read, and become drawing state, commands or
 * JPEG data. A swap copies the open list to frames_. One mutex guards the shared state; methods
 * ending in Locked need it held already. Protocol errors that are recognised collect in faults_.
 */
#include "camreader/SimDisplayController.h"

#include <platform/Time.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// libjpeg's header needs <cstdio> before it, and the platform's TRUE and FALSE before its own.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "camreader/SimI2CBus.h"

namespace sim::camreader {

namespace {

// An address phase carries 24 bits: the low 22 are the address and bit 23 marks a write.
constexpr std::uint32_t kAddressMask = 0x3FFFFF;
constexpr std::uint32_t kWriteFlag = 0x800000;

constexpr std::uint32_t kCmdDlStart = 0xFFFFFF00, kCmdSwap = 0xFFFFFF01, kCmdGradient = 0xFFFFFF0B,
                        kCmdText = 0xFFFFFF0C, kCmdCalibrate = 0xFFFFFF15,
                        kCmdLoadImage = 0xFFFFFF24;
constexpr int kPrimitiveBitmaps = 1;

// The chip's memory is little-endian: bytes 01 02 03 04 load as 0x04030201. Working byte by byte
// keeps this independent of the host's byte order and of alignment.
std::uint32_t loadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A zero byte marks the end of a text command's string, wherever in the word it falls.
bool wordHasZeroByte(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
        if (((w >> (8 * i)) & 0xFF) == 0)
            return true;
    }
    return false;
}

struct JpegErrors {
    jpeg_error_mgr pub;  // first, so the library's pointer is also ours
    std::jmp_buf jump;
};

// The library requires error_exit not to return, and its default one ends the process. Jumping
// back to decodeJpeg() turns a broken picture into a false result instead.
[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// What the decoder hands back: RGB565 pixels, row after row.
struct DecodedJpeg {
    int width = 0, height = 0;
    bool progressive = false;
    std::vector<std::uint16_t> pixels;
};

// The controller's decoder takes baseline pictures only. The one function that calls setjmp;
// its locals are trivially destructible.
bool decodeJpeg(const std::vector<std::uint8_t>& data, DecodedJpeg& out) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jpegFail;
    // The direct call yields 0; a jump from jpegFail() arrives here a second time with 1, and the
    // decoder's memory is released. The output may be partly filled by then, so callers use it
    // only after a true result.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // The library reads from this buffer in place, so data must stay unchanged until decoding
    // ends.
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    out.progressive = cinfo.progressive_mode != 0;
    // The width limit also protects the row buffer below, which holds 512 pixels of three bytes,
    // so this test has to come before any scanline is read.
    if (out.progressive || cinfo.image_width > 512 || cinfo.image_height > 512) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    std::uint8_t row[512 * 3];
    JSAMPROW rows[1] = {row};
    while (cinfo.output_scanline < cinfo.output_height) {
        // The row number is taken before the read, because jpeg_read_scanlines() advances
        // output_scanline.
        const std::size_t y = cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
            break;
        for (int x = 0; x < out.width; ++x) {
            const std::uint8_t* p = row + 3 * x;
            // Drops the low bits of each channel to fit 5, 6 and 5 bits: pure red (255, 0, 0)
            // becomes 0xF800 and white becomes 0xFFFF.
            out.pixels[y * out.width + x] =
                static_cast<std::uint16_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

// Needs an exact match of both coordinates and returns the first text drawn there, or null. The
// pointer refers into this frame, so it must not outlive the frame or a change to texts.
const SimDisplayText* SimDisplayFrame::textAt(int x, int y) const {
    for (const auto& t : texts) {
        if (t.x == x && t.y == y)
            return &t;
    }
    return nullptr;
}

bool SimDisplayFrame::hasText(const std::string& text) const {
    return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.text == text; });
}

// The memories start zeroed. No lock is needed for the Locked calls here, since no other thread
// can know the object yet.
SimDisplayController::SimDisplayController()
    : ramG_(kRamGSize), ramDl_(kRamDlSize), registers_(kRegistersSize), ramCmd_(kRamCmdSize) {
    setRegLocked(kRegId, kChipId);
    setRegLocked(kRegTouchScreenXY, kNoTouch);
}

// Since the bus gets no ownership, this object must outlive the bus's use of it.
void SimDisplayController::attachTo(SimI2CBus& bus) {
    // The bus keeps a shared owner; this model stays owned by the test, so hand a non-owning one.
    bus.attach(kId, std::shared_ptr<SimI2CDevice>(std::shared_ptr<SimI2CDevice>(), this));
    bus.setRawTarget(kId);
}

// ---- Bus side ----

SimI2CAck SimDisplayController::raw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    // A phase of the wrong length leaves the earlier address in place.
    if (bytes.size() != 3) {
        faults_.push_back("address phase of " + std::to_string(bytes.size()) + " bytes");
        return SimI2CAck::Nack;
    }
    // The bytes come high byte first, unlike the data that follows. B0 20 00 makes 0xB02000: bit
    // 23 is set, so it is a write, and the mask leaves address 0x302000.
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) << 16 |
                                static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
    writeAddress_ = (value & kWriteFlag) != 0;
    address_ = value & kAddressMask;
    return SimI2CAck::Ack;
}

SimI2CAck SimDisplayController::write(const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (data.empty())
        return SimI2CAck::Nack;
    const std::uint8_t command = data[0];
    // A refused clock command is not entered in hostCommands_.
    if (command == kHostClkExt && !clockExternalAnswers_)
        return SimI2CAck::Nack;
    hostCommands_.push_back(command);
    if (command == kHostActive) {
        active_ = true;
    } else if (command == kHostCoreReset) {
        // Equal offsets mean an empty ring. A half-gathered command, a running image stream and a
        // waiting calibration are dropped too, or the next word would be taken as their
        // continuation. RAM, bitmap settings and finished frames stay.
        setRegLocked(kRegCmdRead, 0);
        setRegLocked(kRegCmdWrite, 0);
        command_.clear();
        streaming_ = false;
        calibrationPending_ = false;
    }
    return SimI2CAck::Ack;
}

SimI2CAck SimDisplayController::writeReg(std::uint16_t, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (!active_)
        return SimI2CAck::Nack;
    // The bus's register argument is ignored; the target comes from the last address phase, which
    // must have had the write flag.
    if (!address_ || !writeAddress_) {
        faults_.push_back("write without a write address");
        return SimI2CAck::Nack;
    }
    const std::uint32_t start = *address_;
    if (start >= kRamCmd && start < kRamCmd + kRamCmdSize &&
        start + data.size() > kRamCmd + kRamCmdSize)
        faults_.push_back("write past the command ring's end at " + std::to_string(start));
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint32_t at = start + static_cast<std::uint32_t>(i);
        // Bytes past the ring's end would land outside it on the chip; they are dropped here.
        if (start >= kRamCmd && at >= kRamCmd + kRamCmdSize)
            break;
        // Bytes for unmapped addresses are discarded without a fault, yet the address still
        // advances over them.
        if (std::uint8_t* p = byteAtLocked(at))
            *p = data[i];
    }
    *address_ = start + static_cast<std::uint32_t>(data.size());
    const bool inRegisters = start >= kRegisters && start < kRegisters + kRegistersSize;
    const bool inDisplayList = start >= kRamDl && start < kRamDl + kRamDlSize;
    // Only writes of up to four bytes are logged, joined low byte first: 34 12 is recorded as
    // value 0x1234 with size 2. Longer transfers are treated as bulk data.
    if ((inRegisters || inDisplayList) && !data.empty() && data.size() <= 4) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        registerWrites_.push_back({start, value, static_cast<int>(data.size())});
    }
    // The test is for overlap, so a longer write that starts below CMD_WRITE and runs into it also
    // wakes the co-processor.
    if (inRegisters && start <= kRegCmdWrite && start + data.size() > kRegCmdWrite) {
        // Wraps the offset into the ring; the mask works because the ring size is a power of two.
        setRegLocked(kRegCmdWrite, regLocked(kRegCmdWrite) & (kRamCmdSize - 1));
        if (mode_ == SimCoprocessor::Immediate)
            drainLocked(kRamCmdSize);
    }
    changed_.notify_all();
    return SimI2CAck::Ack;
}

SimI2CAck SimDisplayController::readReg(std::uint16_t, std::size_t length,
                                        std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (!active_)
        return SimI2CAck::Nack;
    if (!address_) {
        faults_.push_back("read without an address");
        return SimI2CAck::Nack;
    }
    const std::uint32_t start = *address_;
    // Reads are filed under their start address only; a register that is merely passed over by a
    // longer read is not counted.
    reads_[start].push_back(platform::clock::nowMs());
    // Polling CMD_READ is what gives a lagging co-processor its time. The work is done before the
    // bytes are copied, so the host sees the new offset in this same read. A calibration begun by
    // this drain can also finish here if three taps are waiting.
    if (start == kRegCmdRead) {
        if (mode_ == SimCoprocessor::Lagging)
            drainLocked(bytesPerRead_);
        progressCalibrationLocked();
    }
    // The answer is chosen at the moment of reading, so one read uses up one queued tap.
    if (start == kRegTouchScreenXY) {
        setRegLocked(kRegTouchScreenXY, touchAnswerLocked());
        ++touchReads_;
        changed_.notify_all();
    }
    out.clear();
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t* p = byteAtLocked(start + static_cast<std::uint32_t>(i));
        out.push_back(p != nullptr ? *p : 0);
    }
    *address_ = start + static_cast<std::uint32_t>(length);
    return SimI2CAck::Ack;
}

// Maps a chip address to its backing byte, or null in the gaps between the memories. Callers must
// test for null; here they drop such writes and read such bytes as zero.
std::uint8_t* SimDisplayController::byteAtLocked(std::uint32_t address) {
    if (address < kRamG + kRamGSize)
        return &ramG_[address - kRamG];
    if (address >= kRamDl && address < kRamDl + kRamDlSize)
        return &ramDl_[address - kRamDl];
    if (address >= kRegisters && address < kRegisters + kRegistersSize) {
        // Refreshed on access, so a value given to setChipId() shows up in the next read that
        // touches this address.
        if (address == kRegId)
            registers_[0] = chipId_;
        return &registers_[address - kRegisters];
    }
    if (address >= kRamCmd && address < kRamCmd + kRamCmdSize)
        return &ramCmd_[address - kRamCmd];
    return nullptr;
}

// There is no range check: the address must lie in the register block with four bytes left from
// there.
std::uint32_t SimDisplayController::regLocked(std::uint32_t address) const {
    return loadLe32(&registers_[address - kRegisters]);
}

void SimDisplayController::setRegLocked(std::uint32_t address, std::uint32_t value) {
    storeLe32(&registers_[address - kRegisters], value);
}

std::uint32_t SimDisplayController::touchAnswerLocked() {
    // Queued taps are held back while a calibration waits, because progressCalibrationLocked()
    // needs them. Otherwise a tap goes before a held touch and is consumed, while the held touch
    // repeats until it is released.
    if (calibrationPending_)
        return kNoTouch;
    if (!taps_.empty()) {
        const std::uint32_t tap = taps_.front();
        taps_.pop_front();
        return tap;
    }
    return heldTouch_.value_or(kNoTouch);
}

// ---- Co-processor ----

void SimDisplayController::drainLocked(std::size_t limit) {
    std::uint32_t read = regLocked(kRegCmdRead) & (kRamCmdSize - 1);
    const std::uint32_t write = regLocked(kRegCmdWrite) & (kRamCmdSize - 1);
    std::size_t taken = 0;
    // The limit counts bytes and only whole words are taken: 8 allows two words, 3 allows none.
    while (read != write && taken + 4 <= limit && !calibrationPending_) {
        takeWordLocked(loadLe32(&ramCmd_[read]));
        // A calibration holds CMD_READ on its result slot until its three touches came.
        if (calibrationPending_)
            break;
        // The mask turns the step after the last word into offset 0. The register is updated per
        // word, so it is right even if the next word stops the loop.
        read = (read + 4) & (kRamCmdSize - 1);
        taken += 4;
        setRegLocked(kRegCmdRead, read);
    }
}

void SimDisplayController::takeWordLocked(std::uint32_t word) {
    // The stream comes first because picture data may hold any value, including ones that look
    // like commands.
    if (streaming_) {
        takeStreamWordLocked(word);
        return;
    }
    // A word with its upper 24 bits set starts a command, as 0xFFFFFF0B does; others go to the
    // display list. Once a command has begun, its parameters are collected whatever their value.
    if (command_.empty() && (word & 0xFFFFFF00) != 0xFFFFFF00) {
        displayListWordLocked(word);
        return;
    }
    command_.push_back(word);
    if (commandCompleteLocked())
        executeCommandLocked();
}

// Counts include the command word itself. command_ must not be empty, which takeWordLocked()
// ensures by adding the word first.
bool SimDisplayController::commandCompleteLocked() const {
    const std::size_t n = command_.size();
    switch (command_[0]) {
        case kCmdGradient:
            return n == 5;
        case kCmdText:
            // The string begins at the fourth word. Without the count test, a zero byte in the
            // position words would end the command too early.
            return n >= 4 && wordHasZeroByte(command_.back());
        case kCmdCalibrate:
            return n == 2;  // the command and its result slot
        case kCmdLoadImage:
            return n == 3;
        default:
            // Unknown codes count as complete at once, so one bad word cannot make the
            // co-processor wait for parameters forever.
            return true;
    }
}

void SimDisplayController::executeCommandLocked() {
    const std::vector<std::uint32_t> c = std::move(command_);
    // A moved-from vector has no guaranteed content, and takeWordLocked() relies on it being empty
    // to recognise the next command.
    command_.clear();
    // Two 16-bit values share a word: 0x00640032 gives lo 50 and hi 100.
    const auto lo = [](std::uint32_t w) { return static_cast<int>(w & 0xFFFF); };
    const auto hi = [](std::uint32_t w) { return static_cast<int>(w >> 16); };
    switch (c[0]) {
        case kCmdDlStart:
            // Only the list and an open shape are discarded. Colour, line width, current handle
            // and bitmap settings carry over into the new list.
            list_ = SimDisplayFrame{};
            shape_.reset();
            break;
        case kCmdSwap:
            // Stores a copy, so openList() still shows the same content until the next
            // kCmdDlStart.
            frames_.push_back(list_);
            changed_.notify_all();
            break;
        case kCmdGradient:
            list_.gradients.push_back(
                {lo(c[1]), hi(c[1]), c[2] & 0xFFFFFF, lo(c[3]), hi(c[3]), c[4] & 0xFFFFFF});
            break;
        case kCmdText: {
            std::string text;
            for (std::size_t i = 3; i < c.size(); ++i) {
                for (int b = 0; b < 4; ++b) {
                    // Characters are packed low byte first: 0x00006948 gives "Hi" and then stops
                    // at the zero.
                    const char ch = static_cast<char>((c[i] >> (8 * b)) & 0xFF);
                    if (ch == 0)
                        break;
                    text.push_back(ch);
                }
            }
            // A word without a zero byte ends nothing, so only the last word may end the text.
            list_.texts.push_back({lo(c[1]), hi(c[1]), lo(c[2]), hi(c[2]), text, colour_});
            break;
        }
        case kCmdCalibrate:
            // This stops drainLocked() with CMD_READ on the result slot, until
            // progressCalibrationLocked() has its three taps.
            calibrationPending_ = true;
            calibrationTaps_ = 0;
            break;
        case kCmdLoadImage:
            // Following words go to takeStreamWordLocked(). The image is listed now with its
            // destination and decoded false, and finishImageLocked() fills in the rest.
            streaming_ = true;
            stream_.clear();
            streamScan_ = 0;
            sawScan_ = false;
            list_.images.push_back({c[1], 0, 0, 0, false});
            break;
        default: {
            char text[48];
            std::snprintf(text, sizeof text, "unknown command 0x%08X", c[0]);
            faults_.push_back(text);
            break;
        }
    }
}

void SimDisplayController::takeStreamWordLocked(std::uint32_t word) {
    std::uint8_t bytes[4];
    // Turns the word back into its four bytes in memory order, which is the order of the JPEG
    // data.
    storeLe32(bytes, word);
    stream_.insert(stream_.end(), bytes, bytes + 4);
    // The stream ends with the EOI marker that follows the first SOS; a marker may straddle
    // two words, so the last byte of a word is looked at again with the next one.
    for (; streamScan_ + 1 < stream_.size(); ++streamScan_) {
        // streamScan_ keeps its place between calls, so earlier bytes are not searched again. If
        // one word ends in FF and the next begins with D9, the pair is found on the second call.
        if (stream_[streamScan_] != 0xFF)
            continue;
        const std::uint8_t marker = stream_[streamScan_ + 1];
        if (marker == 0xDA) {
            sawScan_ = true;
        } else if (sawScan_ && marker == 0xD9) {
            // The rest of this word is the padding to the next 4-byte boundary.
            stream_.resize(streamScan_ + 2);
            // The resize kept both marker bytes, so the decoder gets a stream that ends exactly
            // with FF D9.
            finishImageLocked();
            return;
        }
    }
}

void SimDisplayController::finishImageLocked() {
    // Cleared before decoding, so that even after a bad picture the next word is read as a command
    // or display list word.
    streaming_ = false;
    // The entry exists because kCmdLoadImage added it, and no command can replace the list while
    // streaming.
    SimDisplayImage& image = list_.images.back();
    image.streamBytes = stream_.size();
    DecodedJpeg decoded;
    if (!decodeJpeg(stream_, decoded)) {
        faults_.push_back("JPEG stream not decoded");
        return;
    }
    image.width = decoded.width;
    image.height = decoded.height;
    const std::size_t bytes = decoded.pixels.size() * 2;
    // The destination is tested first, so the subtraction cannot wrap below zero. A 100 by 50
    // picture needs 10000 bytes from its destination on.
    if (image.destination >= kRamGSize || bytes > kRamGSize - image.destination) {
        faults_.push_back("decoded picture does not fit RAM_G");
        return;
    }
    for (std::size_t i = 0; i < decoded.pixels.size(); ++i) {
        ramG_[image.destination + 2 * i] = static_cast<std::uint8_t>(decoded.pixels[i]);
        ramG_[image.destination + 2 * i + 1] = static_cast<std::uint8_t>(decoded.pixels[i] >> 8);
    }
    // Set last, so true means that the pixels are in RAM_G. Width and height alone do not show
    // that, as they are also set for a picture that does not fit.
    image.decoded = true;
}

void SimDisplayController::displayListWordLocked(std::uint32_t word) {
    // Tested before the switch because these words have only a two-bit code, and their top byte
    // already holds part of x. For example 0x81414080 gives x 10, y 20 and handle 1.
    if ((word >> 30) == 2) {  // VERTEX2II
        const int x = static_cast<int>((word >> 21) & 0x1FF);
        const int y = static_cast<int>((word >> 12) & 0x1FF);
        const int handle = static_cast<int>((word >> 7) & 0x1F);
        if (!shape_) {
            faults_.push_back("vertex outside BEGIN .. END");
            return;
        }
        if (shape_->primitive == kPrimitiveBitmaps) {
            // The handle comes from the vertex, not from handle_. Its settings are copied, so
            // later changes to the bitmap leave this entry as it was.
            const BitmapState& b = bitmaps_[handle];
            list_.bitmaps.push_back(
                {handle, b.source, b.format, b.stride, b.layoutHeight, b.width, b.height, x, y});
        } else {
            shape_->vertices.emplace_back(x, y);
        }
        return;
    }
    switch (word >> 24) {
        case 0x00:
            list_.displayEnded = true;
            break;
        case 0x01:
            bitmaps_[handle_].source = word & 0xFFFFF;
            break;
        case 0x02:
            list_.clearColour = word & 0xFFFFFF;
            break;
        case 0x04:
            colour_ = word & 0xFFFFFF;
            break;
        case 0x05:
            handle_ = static_cast<int>(word & 0x1F);
            break;
        // Fills the current handle's entry, so the handle must be selected first. 0x073D00F0 gives
        // format 7, stride 640 and layout height 240.
        case 0x07: {
            BitmapState& b = bitmaps_[handle_];
            b.format = static_cast<int>((word >> 19) & 0x1F);
            b.stride = static_cast<int>((word >> 9) & 0x3FF);
            b.layoutHeight = static_cast<int>(word & 0x1FF);
            break;
        }
        case 0x08: {
            BitmapState& b = bitmaps_[handle_];
            b.width = static_cast<int>((word >> 9) & 0x1FF);
            b.height = static_cast<int>(word & 0x1FF);
            break;
        }
        case 0x0E:
            lineWidth_ = static_cast<int>(word & 0xFFF);
            break;
        case 0x1F:
            // Colour and line width are fixed at this point; changing them before the END does not
            // affect the shape. A second BEGIN replaces a shape that is still open.
            shape_ = SimDisplayShape{static_cast<int>(word & 0xF), colour_, lineWidth_, {}};
            break;
        case 0x21:
            // Bitmaps were already listed vertex by vertex, so only other primitives are stored
            // here. An END with no open shape does nothing.
            if (shape_ && shape_->primitive != kPrimitiveBitmaps)
                list_.shapes.push_back(std::move(*shape_));
            shape_.reset();
            break;
        case 0x26:
            list_.cleared = true;
            break;
        default: {
            char text[48];
            std::snprintf(text, sizeof text, "unknown display list word 0x%08X", word);
            faults_.push_back(text);
            break;
        }
    }
}

void SimDisplayController::progressCalibrationLocked() {
    if (!calibrationPending_)
        return;
    // The count survives between calls, so the three taps may arrive over several reads. Only
    // their number matters; the coordinates are dropped.
    while (calibrationTaps_ < 3 && !taps_.empty()) {
        taps_.pop_front();
        ++calibrationTaps_;
    }
    if (calibrationTaps_ < 3)
        return;
    // Must be cleared before the drain below, whose loop does not run while a calibration is
    // pending.
    calibrationPending_ = false;
    for (int i = 0; i < 6; ++i)
        setRegLocked(kRegTouchTransformA + 4 * i, calibrationResult_[i]);
    // The result slot: non-zero for a good calibration; then the co-processor goes on.
    const std::uint32_t read = regLocked(kRegCmdRead) & (kRamCmdSize - 1);
    // CMD_READ still points at the result slot, as drainLocked() did not step past it. The offset
    // moves on only after the result is stored.
    storeLe32(&ramCmd_[read], 1);
    setRegLocked(kRegCmdRead, (read + 4) & (kRamCmdSize - 1));
    if (mode_ == SimCoprocessor::Immediate)
        drainLocked(kRamCmdSize);
}

// ---- Test side ----

void SimDisplayController::setClockExternalAnswers(bool answers) {
    std::lock_guard lock(mutex_);
    clockExternalAnswers_ = answers;
}

void SimDisplayController::setChipId(std::uint8_t id) {
    std::lock_guard lock(mutex_);
    chipId_ = id;
}

// bytesPerRead matters only in the Lagging mode. Changing the mode runs nothing by itself; queued
// words wait for the next access that drains the ring.
void SimDisplayController::setCoprocessor(SimCoprocessor mode, std::size_t bytesPerRead) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    bytesPerRead_ = bytesPerRead;
}

void SimDisplayController::setRingOffsets(std::uint32_t read, std::uint32_t write) {
    std::lock_guard lock(mutex_);
    // The mask wraps the offset and clears its low two bits, so 5 becomes 4. drainLocked() moves
    // in steps of 4 and meets the write offset only if both are aligned.
    setRegLocked(kRegCmdRead, read & (kRamCmdSize - 4));
    setRegLocked(kRegCmdWrite, write & (kRamCmdSize - 4));
}

void SimDisplayController::setTouch(std::uint16_t x, std::uint16_t y) {
    std::lock_guard lock(mutex_);
    // x goes in the upper half, as the touch register reports it: x 100 and y 50 make 0x00640032.
    heldTouch_ = static_cast<std::uint32_t>(x) << 16 | y;
}

void SimDisplayController::releaseTouch() {
    std::lock_guard lock(mutex_);
    heldTouch_.reset();
}

// Queues one touch, used up by a single touch read or by a calibration.
void SimDisplayController::tap(std::uint16_t x, std::uint16_t y) {
    std::lock_guard lock(mutex_);
    taps_.push_back(static_cast<std::uint32_t>(x) << 16 | y);
}

std::size_t SimDisplayController::pendingTaps() const {
    std::lock_guard lock(mutex_);
    return taps_.size();
}

// Copied to the transform registers when a calibration completes, so it has to be set before then.
void SimDisplayController::setCalibrationResult(const std::array<std::uint32_t, 6>& transform) {
    std::lock_guard lock(mutex_);
    calibrationResult_ = transform;
}

bool SimDisplayController::calibrating() const {
    std::lock_guard lock(mutex_);
    return calibrationPending_;
}

bool SimDisplayController::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::vector<std::uint8_t> SimDisplayController::hostCommands() const {
    std::lock_guard lock(mutex_);
    return hostCommands_;
}

std::vector<SimDisplayWrite> SimDisplayController::registerWrites() const {
    std::lock_guard lock(mutex_);
    return registerWrites_;
}

void SimDisplayController::clearRegisterWrites() {
    std::lock_guard lock(mutex_);
    registerWrites_.clear();
}

// Takes no lock of its own, because memory() locks mutex_.
std::uint32_t SimDisplayController::read32(std::uint32_t address) const {
    const std::vector<std::uint8_t> bytes = memory(address, 4);
    return loadLe32(bytes.data());
}

std::vector<std::uint8_t> SimDisplayController::memory(std::uint32_t address,
                                                       std::size_t length) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    // byteAtLocked() is not const, since it returns writable bytes and refreshes the chip ID.
    // Going through it directly keeps a test's look at memory out of the read counts and does not
    // advance the co-processor.
    auto* self = const_cast<SimDisplayController*>(this);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t* p = self->byteAtLocked(address + static_cast<std::uint32_t>(i));
        out.push_back(p != nullptr ? *p : 0);
    }
    return out;
}

std::vector<SimDisplayFrame> SimDisplayController::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::size_t SimDisplayController::frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

std::optional<SimDisplayFrame> SimDisplayController::lastFrame() const {
    std::lock_guard lock(mutex_);
    if (frames_.empty())
        return std::nullopt;
    return frames_.back();
}

// Returns what has been drawn since the last kCmdDlStart, whether or not it was swapped.
SimDisplayFrame SimDisplayController::openList() const {
    std::lock_guard lock(mutex_);
    return list_;
}

std::size_t SimDisplayController::readCount(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_.find(address);
    return it == reads_.end() ? 0 : it->second.size();
}

std::vector<std::uint64_t> SimDisplayController::readTimes(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_.find(address);
    return it == reads_.end() ? std::vector<std::uint64_t>{} : it->second;
}

std::vector<std::string> SimDisplayController::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

bool SimDisplayController::waitForTouchReads(std::size_t count, int limitMs) const {
    std::unique_lock lock(mutex_);
    // The wait releases mutex_, so the bus side can go on meanwhile. The count is a running total:
    // to wait for two more reads, take touchReads() first and add 2. False means that the time ran
    // out first.
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                             [&] { return touchReads_ >= count; });
}

std::size_t SimDisplayController::touchReads() const {
    std::lock_guard lock(mutex_);
    return touchReads_;
}

}  // namespace sim::camreader
