// The two-camera reader's OV5640 pair on the simulated I2C bus: bus-address register, chip id,
// focus registers and the power switch of one camera.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "camreader/SimSensorBase.h"

namespace sim::camreader {

class SimBridge;
class SimI2CBus;

// One OV5640: 8-bit registers at 16-bit addresses; a write of several bytes runs on through
// consecutive addresses. 0x300A/0x300B read 0x56, 0x40; 0x3100 holds the 8-bit bus address (0x78
// at reset, 7-bit 0x3C). 0x3008 bit 6 powers the sensor down; 0x3034-0x3037 and 0x3108 give the
// pixel clock, 0x3808-0x380F the frame; 0x3821 bit 5 switches JPEG on. With 0x3406 = 0 (automatic
// white balance) the sensor writes its own gains into 0x3400-0x3405.
// The focus controller: its program memory is 0x8000-0x8F22; a write to the command register
// 0x3022 keeps the acknowledge 0x3023 at its written value for the next k reads, after which it
// reads 0 (the command is done), or for ever; command 0x1A moves the lens to 0x3027/0x3028.
class SimOv5640 final : public SimSensorBase {
public:
    static constexpr int kNeverAcknowledge = -1;
    static constexpr std::uint16_t kRegSystemControl = 0x3008;
    static constexpr std::uint16_t kRegWhiteBalanceManual = 0x3406;
    static constexpr std::uint16_t kProgramFirst = 0x8000;
    static constexpr std::uint16_t kProgramLast = 0x8F22;
    static constexpr std::uint16_t kRegChipIdHigh = 0x300A;
    static constexpr std::uint16_t kRegBusAddress = 0x3100;
    static constexpr std::uint16_t kRegFocusCommand = 0x3022;
    static constexpr std::uint16_t kRegFocusStatus = 0x3023;
    static constexpr std::uint16_t kRegFocusPositionHigh = 0x3027;
    static constexpr std::uint16_t kRegFocusPositionLow = 0x3028;

    SimOv5640();

    // The 7-bit bus address the camera answers at now.
    std::uint8_t busAddress() const;
    // Reads of 0x3023 after a focus command that still show it busy (default 1);
    // kNeverAcknowledge keeps it busy.
    void setFocusPolls(int polls);
    // Reads of 0x3023 since the last focus command.
    int focusPollsSeen() const;
    // Where the last manual-focus command (0x1A) put the lens; 0 before any.
    int lensPosition() const;
    // The lens position at which frames are sharp; each frame carries its distance from it as
    // the request's defocus. Without one every frame is in focus.
    void setBestFocus(int position);
    // Whether the program memory holds a whole focus program: it starts with the text "PFOC" and
    // its last two bytes are the 16-bit sum (high byte first) of every byte before them.
    bool focusProgramIntact() const;
    // The gains automatic white balance settles on (12-bit red, green, blue).
    void setAutoWhiteBalanceGains(std::uint16_t red, std::uint16_t green, std::uint16_t blue);
    // Whether the sensor runs: 0x3008 bit 6 clear.
    bool running() const;
    // The pixel clock in MHz as 0x3034-0x3037 and 0x3108 set it; 0 when they do not make one.
    double pixelClockMHz() const;
    // One frame as the registers program it: the output size and format, BGGR order.
    SimFrameRequest frameRequest() const;
    // Puts out one frame when the sensor runs (what the bridge's 0xB1 asks for).
    void startFrame();
    // While held, writes to 0x3100 are acknowledged but the camera keeps the address it has:
    // an address change that does not take.
    void holdBusAddress(bool hold);
    int focusCommands() const;

private:
    void onWriteLocked(std::uint16_t address, std::uint16_t value) override;
    std::uint16_t onReadLocked(std::uint16_t address) override;

    SimFrameRequest frameLocked() const;
    double pixelClockLocked() const;

    int focusPolls_ = 1;
    int focusPending_ = 0;
    int focusCommands_ = 0;
    int focusPollsSeen_ = 0;
    int lensPosition_ = 0;
    std::optional<int> bestFocus_;
    std::uint16_t autoGains_[3] = {0x0600, 0x0400, 0x0540};
    std::optional<std::uint16_t> heldAddress_;
};

// Two OV5640 on one bus, both at 7-bit address 0x3C after power-up. The switched camera is
// powered only while the gate (the bridge's GPIO bit 0) is high; the start-up moves the camera
// that answers alone to 0x3D by writing 0x7A to its 0x3100. The pair answers at the I2C ids
// 0x073C and 0x073D: a write reaches every powered camera at that address, a read is answered by
// the first. A camera that loses power comes back at 0x3C.
class SimOv5640Pair final {
public:
    static constexpr std::uint16_t kCamera1Id = 0x073C;
    static constexpr std::uint16_t kCamera2Id = 0x073D;

    // gate: whether the switched camera is powered; read at every transfer.
    explicit SimOv5640Pair(std::function<bool()> gate);
    SimOv5640Pair(const SimOv5640Pair&) = delete;
    SimOv5640Pair& operator=(const SimOv5640Pair&) = delete;
    // Attaches the pair at both ids; the pair must outlive the bus's use of them.
    void attachTo(SimI2CBus& bus);

    SimOv5640& alwaysPowered() { return *alwaysPowered_; }
    SimOv5640& switched() { return *switched_; }

private:
    class Router;
    // The cameras answering at a 7-bit address; only the bus calls it, under the bus's lock.
    std::vector<SimOv5640*> answering(std::uint8_t address);

    std::shared_ptr<SimOv5640> alwaysPowered_;
    std::shared_ptr<SimOv5640> switched_;
    std::function<bool()> gate_;
    bool switchedPowered_ = false;  // guarded by the bus's lock
};

// The gate of the switched camera: bit 0 of the bridge's GPIO output word.
std::function<bool()> simGpioBit0(SimBridge& bridge);

// Routes the bridge's block writes (0xBB, wValue the I2C id) to the bus: the parts of one write
// (64 bytes each, the short last part with wIndex 1) are joined and sent as one register write,
// whose first two bytes are the register, high byte first. A write whose length is a multiple of
// 64 has no short part and goes out with the next part that is short. The bus must outlive the
// bridge's use of it.
void simConnectBlockWrites(SimBridge& bridge, SimI2CBus& bus);

// Lets the bridge's frame start (0xB1) reach the pair: on the two-camera reader the camera that
// GPIO bit 23 selects (set: the one at 0x3C, clear: the one at 0x3D), else the one at 0x3C.
void simConnectFrameStart(SimBridge& bridge, SimOv5640Pair& pair, bool twoCameras);

}  // namespace sim::camreader
