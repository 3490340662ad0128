// The touch display's graphics controller on the camera reader's I2C bus: its memory map,
// host commands, register file, co-processor command ring with a decoder of what is drawn,
// the JPEG decoder, the touch panel and its calibration.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

class SimI2CBus;

struct SimDisplayText {
    int x = 0, y = 0, font = 0, options = 0;
    std::string text;
    std::uint32_t colour = 0;  // the COLOR_RGB in force
};

// One BEGIN .. END run: its primitive (3 lines, 4 line strip, 9 rectangles), colour, line width
// in sixteenths of a pixel and vertices in pixels.
struct SimDisplayShape {
    int primitive = 0;
    std::uint32_t colour = 0;
    int lineWidth = 0;
    std::vector<std::pair<int, int>> vertices;
};

// One bitmap drawn: the handle's source, layout and size at the vertex.
struct SimDisplayBitmap {
    int handle = 0;
    std::uint32_t source = 0;
    int format = 0, stride = 0, layoutHeight = 0;
    int width = 0, height = 0;
    int x = 0, y = 0;
};

struct SimDisplayGradient {
    int x0 = 0, y0 = 0;
    std::uint32_t rgb0 = 0;
    int x1 = 0, y1 = 0;
    std::uint32_t rgb1 = 0;
};

// A picture handed to the JPEG decoder; decoded is false for a stream it cannot take.
struct SimDisplayImage {
    std::uint32_t destination = 0;
    int width = 0, height = 0;
    std::size_t streamBytes = 0;
    bool decoded = false;
};

// One display list as the co-processor built it between CMD_DLSTART and CMD_SWAP.
struct SimDisplayFrame {
    std::uint32_t clearColour = 0;
    bool cleared = false;
    bool displayEnded = false;  // the DISPLAY instruction came
    std::vector<SimDisplayGradient> gradients;
    std::vector<SimDisplayText> texts;
    std::vector<SimDisplayShape> shapes;
    std::vector<SimDisplayBitmap> bitmaps;
    std::vector<SimDisplayImage> images;

    const SimDisplayText* textAt(int x, int y) const;
    bool hasText(const std::string& text) const;
};

// One data-phase write into the register file or the display list memory.
struct SimDisplayWrite {
    std::uint32_t address = 0;
    std::uint32_t value = 0;  // the bytes as a little-endian value
    int width = 0;            // bytes
    bool operator==(const SimDisplayWrite& o) const {
        return address == o.address && value == o.value && width == o.width;
    }
};

// How the co-processor drains its command ring: at each CMD_WRITE update, a limited number of
// bytes at each read of CMD_READ, or not at all.
enum class SimCoprocessor : std::uint8_t { Immediate, Lagging, Stalled };

// Attach with attachTo(): it answers at kId and takes the bus's raw commands. Transfers:
//   - raw command, 3 bytes {A23-16, A15-8, A7-0}: the address phase, bit 23 set for a write;
//   - register write or read at kId (its register field ignored): moves data at the address
//     set last, which then advances by the bytes moved;
//   - plain write {command, 0, 0}: a host command.
// Memory and registers answer only after ACTIVE. Thread-safe: tests configure and observe it
// while the bus calls in.
class SimDisplayController final : public SimI2CDevice {
public:
    static constexpr std::uint16_t kId = 0x3621;
    static constexpr std::uint8_t kChipId = 0x7C;

    static constexpr std::uint32_t kRamG = 0x000000, kRamGSize = 256 * 1024;
    static constexpr std::uint32_t kRamDl = 0x100000, kRamDlSize = 8 * 1024;
    static constexpr std::uint32_t kRegisters = 0x102400, kRegistersSize = 0x400;
    static constexpr std::uint32_t kRamCmd = 0x108000, kRamCmdSize = 4096;

    static constexpr std::uint32_t kRegId = 0x102400, kRegHCycle = 0x102428, kRegHOffset = 0x10242C,
                                   kRegHSize = 0x102430, kRegHSync0 = 0x102434,
                                   kRegHSync1 = 0x102438, kRegVCycle = 0x10243C,
                                   kRegVOffset = 0x102440, kRegVSize = 0x102444,
                                   kRegVSync0 = 0x102448, kRegVSync1 = 0x10244C,
                                   kRegDlSwap = 0x102450, kRegSwizzle = 0x102460,
                                   kRegPclkPol = 0x102468, kRegPclk = 0x10246C,
                                   kRegVolSound = 0x102480, kRegGpioDir = 0x10248C,
                                   kRegGpio = 0x102490, kRegPwmHz = 0x1024C0,
                                   kRegPwmDuty = 0x1024C4, kRegCmdRead = 0x1024E4,
                                   kRegCmdWrite = 0x1024E8, kRegTouchMode = 0x1024F0,
                                   kRegTouchAdcMode = 0x1024F4, kRegTouchScreenXY = 0x102510,
                                   kRegTouchTransformA = 0x10251C;

    static constexpr std::uint8_t kHostActive = 0x00, kHostClkExt = 0x44, kHostClk48M = 0x62,
                                  kHostCoreReset = 0x68;
    static constexpr std::uint32_t kNoTouch = 0x80008000;

    SimDisplayController();
    SimDisplayController(const SimDisplayController&) = delete;
    SimDisplayController& operator=(const SimDisplayController&) = delete;

    // At kId, and the target of the bus's raw commands.
    void attachTo(SimI2CBus& bus);

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;
    SimI2CAck write(const std::vector<std::uint8_t>& data) override;
    SimI2CAck raw(const std::vector<std::uint8_t>& bytes) override;

    // Faults: CLKEXT not acknowledged; another chip id.
    void setClockExternalAnswers(bool answers);
    void setChipId(std::uint8_t id);

    // Lagging: at most bytesPerRead bytes are drained at each read of CMD_READ.
    void setCoprocessor(SimCoprocessor mode, std::size_t bytesPerRead = 64);
    // Puts both ring offsets where a test wants them (masked to the ring, 4-byte aligned).
    void setRingOffsets(std::uint32_t read, std::uint32_t write);

    // Touch: a held position answered until released, or taps answered once each, oldest
    // first (a pending calibration takes them as its three touches).
    void setTouch(std::uint16_t x, std::uint16_t y);
    void releaseTouch();
    void tap(std::uint16_t x, std::uint16_t y);
    std::size_t pendingTaps() const;
    // The transform a completed calibration leaves in TOUCH_TRANSFORM_A .. _F.
    void setCalibrationResult(const std::array<std::uint32_t, 6>& transform);
    bool calibrating() const;

    // Observation.
    bool active() const;
    std::vector<std::uint8_t> hostCommands() const;
    std::vector<SimDisplayWrite> registerWrites() const;
    void clearRegisterWrites();
    std::uint32_t read32(std::uint32_t address) const;
    std::vector<std::uint8_t> memory(std::uint32_t address, std::size_t length) const;
    std::vector<SimDisplayFrame> frames() const;
    std::size_t frameCount() const;
    std::optional<SimDisplayFrame> lastFrame() const;
    // What was drawn since the last CMD_DLSTART and not yet swapped.
    SimDisplayFrame openList() const;
    // Data-phase reads at an address (a read starting there), and their virtual times.
    std::size_t readCount(std::uint32_t address) const;
    std::vector<std::uint64_t> readTimes(std::uint32_t address) const;
    // Things the controller could not take: writes past the ring's end, unknown commands, a
    // data phase without an address. Empty on a well-behaved host.
    std::vector<std::string> faults() const;

    // Waits (real time, up to limitMs) until pred holds over the swapped frames.
    template <typename Pred>
    bool waitForFrames(Pred pred, int limitMs = 20000) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                                 [&] { return pred(frames_); });
    }
    // Waits until TOUCH_SCREEN_XY was read at least count times in all.
    bool waitForTouchReads(std::size_t count, int limitMs = 20000) const;
    std::size_t touchReads() const;

private:
    // The co-processor's decoding state between the words it takes.
    struct BitmapState {
        std::uint32_t source = 0;
        int format = 0, stride = 0, layoutHeight = 0, width = 0, height = 0;
    };

    std::uint8_t* byteAtLocked(std::uint32_t address);
    std::uint32_t regLocked(std::uint32_t address) const;
    void setRegLocked(std::uint32_t address, std::uint32_t value);
    std::uint32_t touchAnswerLocked();
    void drainLocked(std::size_t limit);
    void takeWordLocked(std::uint32_t word);
    bool commandCompleteLocked() const;
    void executeCommandLocked();
    void takeStreamWordLocked(std::uint32_t word);
    void displayListWordLocked(std::uint32_t word);
    void finishImageLocked();
    void progressCalibrationLocked();

    mutable std::mutex mutex_;  // guards every member below
    mutable std::condition_variable changed_;
    std::vector<std::uint8_t> ramG_, ramDl_, registers_, ramCmd_;
    bool active_ = false;
    bool clockExternalAnswers_ = true;
    std::uint8_t chipId_ = kChipId;
    std::optional<std::uint32_t> address_;
    bool writeAddress_ = false;
    std::vector<std::uint8_t> hostCommands_;
    std::vector<SimDisplayWrite> registerWrites_;
    std::map<std::uint32_t, std::vector<std::uint64_t>> reads_;
    std::vector<std::string> faults_;
    SimCoprocessor mode_ = SimCoprocessor::Immediate;
    std::size_t bytesPerRead_ = 64;

    std::vector<std::uint32_t> command_;  // words of the command being taken
    bool streaming_ = false;              // taking CMD_LOADIMAGE's JPEG bytes
    std::vector<std::uint8_t> stream_;
    std::size_t streamScan_ = 0;  // where the search for the stream's end goes on
    bool sawScan_ = false;
    bool calibrationPending_ = false;
    int calibrationTaps_ = 0;
    std::array<std::uint32_t, 6> calibrationResult_{0x00008000, 0x00000012, 0xFFFF0A00,
                                                    0xFFFFFFF0, 0x00007F00, 0x00001234};

    SimDisplayFrame list_;
    std::optional<SimDisplayShape> shape_;
    std::uint32_t colour_ = 0xFFFFFF;
    int lineWidth_ = 16;
    int handle_ = 0;
    std::map<int, BitmapState> bitmaps_;
    std::vector<SimDisplayFrame> frames_;

    std::optional<std::uint32_t> heldTouch_;
    std::deque<std::uint32_t> taps_;
    std::size_t touchReads_ = 0;
};

}  // namespace sim::camreader
