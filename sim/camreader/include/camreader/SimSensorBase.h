// An image sensor as a register file on the simulated I2C bus, and the chip-id answers every
// sensor kind gives the probe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "camreader/SimFrameOutput.h"
#include "camreader/SimI2CDevice.h"

namespace sim::camreader {

class SimAp1302;
class SimI2CBus;

// How wide one register's value is on the bus.
enum class SimRegisterWidth : std::uint8_t { Bits16, Bits8 };

struct SimRegisterWrite {
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
    bool operator==(const SimRegisterWrite& other) const {
        return reg == other.reg && value == other.value;
    }
};

// Registers at 16-bit addresses, each holding a 16-bit (big-endian on the bus) or an 8-bit value;
// a transfer of several values runs on through consecutive addresses. On a 16-bit sensor a
// one-byte write sets an 8-bit register (as a grouped-parameter hold is). Registers never written
// read their reset value, or 0. Every written value is logged in order. Sensor models extend it
// through the hooks, which run under the model's lock. Thread-safe.
//
// Frames: once connectFrames() gave it somewhere to put them, a model calls emitFrameLocked()
// when its registers start a frame, describing the frame its registers program; the base adds
// the lit groups, renders it and hands it to the frame source.
class SimSensorBase : public SimI2CDevice {
public:
    explicit SimSensorBase(std::map<std::uint16_t, std::uint16_t> resetValues = {},
                           SimRegisterWidth width = SimRegisterWidth::Bits16);

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override;
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override;

    // Back to the reset values; the write log stays.
    void reset();
    std::uint16_t reg(std::uint16_t address) const;
    void setReg(std::uint16_t address, std::uint16_t value);  // no side effects, not logged
    std::vector<SimRegisterWrite> writes() const;
    void clearWrites();

    // Also makes the frame source wait for this sensor's frames.
    void connectFrames(SimFrameOutput output);
    std::size_t framesPutOut() const;   // frames rendered and handed on
    SimFrameRequest lastFrame() const;  // the request of the last frame handed on
    // The bytes of the last frame handed on, as the reads received them.
    std::vector<std::uint8_t> lastFrameBytes() const;
    // Every frame from now on all at this level (0: all dark, 255: saturated); -1: as rendered.
    void forceLevel(int level);

protected:
    // Called for each register written, after it was stored and logged.
    virtual void onWriteLocked(std::uint16_t, std::uint16_t) {}
    // The value a read returns; the default is the stored one.
    virtual std::uint16_t onReadLocked(std::uint16_t address) { return getLocked(address); }
    std::uint16_t getLocked(std::uint16_t address) const;
    void setLocked(std::uint16_t address, std::uint16_t value);
    void resetLocked() { regs_ = resetValues_; }
    // The bytes put out for a rendered frame, or null to put the frame out as it is.
    virtual const std::vector<std::uint8_t>* encodeLocked(const SimFrameRequest&,
                                                          const std::vector<std::uint8_t>&) {
        return nullptr;
    }
    // Puts out one frame when frames are connected and the bridge's FIFO runs; returns whether
    // it went out. The lit groups of the request are filled in here. A frame that takes
    // takesSeconds (exposure and readout) ends that much later on the virtual clock.
    bool emitFrameLocked(SimFrameRequest request, double takesSeconds = 0);
    // The bridge frames go through, or null.
    const SimBridge* frameBridgeLocked() const { return output_.bridge; }

    mutable std::mutex mutex_;  // guards the members below and the subclasses' state

private:
    const SimRegisterWidth width_;
    const std::map<std::uint16_t, std::uint16_t> resetValues_;
    std::map<std::uint16_t, std::uint16_t> regs_;
    std::vector<SimRegisterWrite> writes_;
    SimFrameOutput output_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> packed_;  // frame_ as RAW12, for packed12 requests
    SimFrameRequest rendered_;          // what frame_ holds
    bool frameValid_ = false;
    std::size_t framesPutOut_ = 0;
    int forcedLevel_ = -1;
};

// The sensor kinds a reader may carry, by what the probe reads of them.
enum class SimSensorKind : std::uint8_t { Mt9t001, Mt9p031, Mt9f002, Mt9j003, Ar1820hs };

// A sensor of kind with its chip id, attached at the id the current driver uses and aliased at
// the one older drivers use (0x045D/0x005D, 0x0510/0x0010, 0x0537/0x0037). Kinds with a model of
// their own get it (SimMt9t001, SimMt9p031, SimMt9f002, SimMt9j003, SimAr1820hs); the others
// answer their id registers only. The MT9F002 and MT9J003 share their ids: a reader carries one.
std::shared_ptr<SimSensorBase> simAttachSensor(SimI2CBus& bus, SimSensorKind kind);

// The image co-processor at 0x073C (and 0x853C, its id on the newer firmware's own bus) with its
// reset line, and behind it a sensor answering sensorChipId at register 0 at the 7-bit address
// sensorAddress, reachable through the co-processor and directly on bus 0x42.
struct SimCoProcessorSetup {
    std::shared_ptr<SimAp1302> coProcessor;
    std::shared_ptr<SimSensorBase> sensor;
};
SimCoProcessorSetup simAttachCoProcessor(SimI2CBus& bus, std::uint16_t sensorChipId = 0x0153,
                                         std::uint8_t sensorAddress = 0x37);

}  // namespace sim::camreader
