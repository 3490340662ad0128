// The older reader's image path: the sensor behind the bridge's register commands (E3, E4, F0
// and the I2C probe), and the frame engine that serves reads of the frame pipe.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camreader/SimFrameOutput.h"
#include "camreader/SimMt9t001.h"
#include "legacy/SimLegacyFirmware.h"

namespace sim::legacy {

class SimLegacyReader;

// One frame as the sensor's registers program it: 8-bit pixels and trailing bytes.
struct SimLegacyGeometry {
    int width = 0;
    int height = 0;
    std::size_t extraBytes = 0;
    std::size_t bytes() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + extraBytes;
    }
};

// A sensor as the bridge's register commands reach it. Thread-safe.
class SimLegacySensor {
public:
    virtual ~SimLegacySensor() = default;
    virtual std::uint16_t chipId() const = 0;
    // Bytes of one register entry of the E4 command.
    virtual std::size_t entrySize() const = 0;
    // The entries of one E4 command; false for a malformed list (nothing written). trigger is
    // set when the list restarts a frame.
    virtual bool write(const Bytes& entries, bool* trigger) = 0;
    // The E3 request after its code; nothing for a malformed one.
    virtual std::optional<Bytes> read(const Bytes& request) = 0;
    // Whether the sensor puts pixels on the bus.
    virtual bool outputOn() const = 0;
    virtual SimLegacyGeometry geometry() const = 0;
    // The frame's size and the part of the field it shows (field pixels; an empty view shows
    // the whole field at the frame's size).
    virtual camreader::SimFrameRequest frameView() const;
    // The gain code the frames' brightness follows; -1 for a sensor without one.
    virtual int gainCode() const { return -1; }
};

// Chip 0x1621: the camera family's model, reached through the bridge's three-byte entries.
class SimLegacyMt9t001Sensor final : public SimLegacySensor {
public:
    explicit SimLegacyMt9t001Sensor(std::shared_ptr<camreader::SimMt9t001> model);
    camreader::SimMt9t001& model() { return *model_; }

    std::uint16_t chipId() const override { return camreader::SimMt9t001::kChipId; }
    std::size_t entrySize() const override { return 3; }
    bool write(const Bytes& entries, bool* trigger) override;
    std::optional<Bytes> read(const Bytes& request) override;
    bool outputOn() const override;
    SimLegacyGeometry geometry() const override;
    // Binning and window as the model's registers set them; the field is its pixel array.
    camreader::SimFrameRequest frameView() const override;
    // The high byte of the global gain register 0x35.
    int gainCode() const override;

private:
    const std::shared_ptr<camreader::SimMt9t001> model_;
};

// Register file of 16-bit values; the subclasses choose addressing and the output bit.
class SimLegacyRegisterSensor : public SimLegacySensor {
public:
    std::uint16_t reg(std::uint16_t address) const;
    void setReg(std::uint16_t address, std::uint16_t value);
    // Every entry written, in order: {address, value}.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes() const;

protected:
    mutable std::mutex mutex_;  // guards the members below
    std::map<std::uint16_t, std::uint16_t> regs_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes_;
};

// Chip 0x2B01: 16-bit addresses and values; streaming while bit 2 of 0x301A is set.
class SimLegacyWideSensor final : public SimLegacyRegisterSensor {
public:
    std::uint16_t chipId() const override { return 0x2B01; }
    std::size_t entrySize() const override { return 4; }
    bool write(const Bytes& entries, bool* trigger) override;
    // {address high, address low, n}: n bytes from consecutive registers, high byte first.
    std::optional<Bytes> read(const Bytes& request) override;
    bool outputOn() const override;
    // The output size registers 0x034C x 0x034E, with the trailing bytes of the two full
    // modes' outputs.
    SimLegacyGeometry geometry() const override;
};

// The 8-bit-register chips (0x3610, 0x5621, 0x9657, 0x96B1). 0x96B1 stops its output while bit
// 0 of register 0x0D is set; the others always stream.
//
// Frames: a geometry set by setGeometry() holds; otherwise the registers decide. Register 0x12 at
// 0x40 puts out XGA (1024 x 768, the 2048 x 1536 field binned by two); at 0x20 the window
// registers 0x17/0x18 (columns) and 0x19/0x1A (rows), in steps of 8, give the frame's size and
// place. Chip 0x96B1 shows its field unbinned, the window's first pixel at 8 x (start + 1), so its
// SXGA list shows the field from (240, 16); the other chips bin by two and start at 8 x start.
// Anything else puts out the constructor's geometry over the whole field. The gain is register
// 0x00.
class SimLegacyEightBitSensor final : public SimLegacyRegisterSensor {
public:
    explicit SimLegacyEightBitSensor(std::uint16_t chipId, SimLegacyGeometry geometry = {640, 480});
    void setGeometry(SimLegacyGeometry geometry);

    std::uint16_t chipId() const override { return chipId_; }
    std::size_t entrySize() const override { return 2; }
    bool write(const Bytes& entries, bool* trigger) override;
    std::optional<Bytes> read(const Bytes& request) override;
    bool outputOn() const override;
    SimLegacyGeometry geometry() const override;
    camreader::SimFrameRequest frameView() const override;
    int gainCode() const override;

private:
    camreader::SimFrameRequest viewLocked() const;

    const std::uint16_t chipId_;
    SimLegacyGeometry geometry_;
    bool fixed_ = false;  // setGeometry() was called
};

// How one read of the frame pipe ends.
struct SimLegacyRead {
    enum class Kind { Complete, Short, Fail, Never };
    Kind kind = Kind::Complete;
    DWORD value = 0;  // bytes for Short, the last error for Fail
    static SimLegacyRead complete() { return {Kind::Complete, 0}; }
    static SimLegacyRead shortBy(DWORD bytesShort) { return {Kind::Short, bytesShort}; }
    static SimLegacyRead fail(DWORD lastError) { return {Kind::Fail, lastError}; }
    static SimLegacyRead never() { return {Kind::Never, 0}; }
};

// What happened on the frame pipe, in order.
struct SimLegacyFrameEvent {
    enum class Kind { Posted, Trigger, Completed, Aborted, Cancelled };
    Kind kind = Kind::Posted;
    std::size_t read = 0;  // index of the read since the last clear
    DWORD size = 0;        // bytes asked (Posted) or delivered (Completed)
    DWORD error = 0;       // Completed, Aborted, Cancelled
    bool operator==(const SimLegacyFrameEvent& o) const {
        return kind == o.kind && read == o.read && size == o.size && error == o.error;
    }
};

// The bridge's frame pipe. Readers without continuous output stream while the sensor's output
// is on: each read takes one whole frame (a frame shorter than the read completes it short);
// with the output off a read fails with ERROR_SEM_TIMEOUT (121). Continuous-output readers keep
// every read pending until a frame trigger; the trigger's frame goes to the pending reads in order,
// each taking up to its size, the read in which it ends completing short, later reads staying
// pending. ABORT_PIPE of the frame pipe completes every pending read with
// ERROR_OPERATION_ABORTED; a cancelled read is dropped. A pending read stays alive until it is
// completed or cancelled. Thread-safe.
class SimLegacyFrameEngine final {
public:
    SimLegacyFrameEngine(std::shared_ptr<SimLegacySensor> sensor, bool continuous);
    ~SimLegacyFrameEngine();
    SimLegacyFrameEngine(const SimLegacyFrameEngine&) = delete;
    SimLegacyFrameEngine& operator=(const SimLegacyFrameEngine&) = delete;

    // Draws frames in the sensor's geometry; null draws a flat grey card.
    void setRenderer(std::shared_ptr<camreader::SimFrameRenderer> renderer);
    // Which lights shine on the scene while a frame is taken (see simLegacyLitGroups); unset,
    // the white light. Called under the engine's lock: it must not call back into the engine.
    void setLights(std::function<camreader::SimLitGroups()> lights);
    // Renders once per geometry and serves the same bytes again (benchmarks, long captures).
    void setReuseFrames(bool reuse);
    void setReadBehaviour(std::size_t readIndex, SimLegacyRead behaviour);
    void setDefaultBehaviour(SimLegacyRead behaviour);
    // The next n triggers deliver nothing (the sensor stalled); kAlways for every one.
    static constexpr int kAlways = -1;
    void stallTriggers(int n = 1);
    // Forgets behaviours, stalls, the log and the read count.
    void clear();

    std::vector<SimLegacyFrameEvent> log() const;
    std::size_t pendingCount() const;
    std::size_t triggers() const;
    std::size_t readCount() const;
    std::vector<DWORD> readSizes() const;
    // Reads that were pending when the device went away.
    std::size_t droppedPending() const;

    // Driver side.
    void read(const std::shared_ptr<platform::devices::Request>& request);
    void cancel(const platform::devices::Request& request);
    void abortPipe();
    void trigger();

private:
    struct Held {
        std::shared_ptr<platform::devices::Request> request;
        std::size_t index = 0;
        SimLegacyRead behaviour;
    };
    SimLegacyRead behaviourLocked(std::size_t index) const;
    const std::vector<std::uint8_t>& frameLocked(const SimLegacyGeometry& geometry,
                                                 std::size_t fallbackBytes);

    const std::shared_ptr<SimLegacySensor> sensor_;
    const bool continuous_;
    mutable std::mutex mutex_;  // guards every member below
    std::shared_ptr<camreader::SimFrameRenderer> renderer_;
    std::function<camreader::SimLitGroups()> lights_;
    bool reuse_ = false;
    std::vector<std::uint8_t> frame_;
    SimLegacyGeometry rendered_;
    camreader::SimLitGroups renderedLit_;
    bool frameValid_ = false;
    std::map<std::size_t, SimLegacyRead> behaviours_;
    SimLegacyRead defaultBehaviour_;
    int stalls_ = 0;
    std::deque<Held> pending_;
    std::vector<SimLegacyFrameEvent> log_;
    std::vector<DWORD> sizes_;
    std::size_t triggers_ = 0;
    std::size_t dropped_ = 0;
};

struct SimLegacyVideoConfig {
    std::uint16_t chipId = 0x1621;
    // The bridge answers {F0} with 0, and the driver asks the sensor on the bridge's I2C bus.
    bool idOverI2C = false;
};

// Installs the sensor and the frame engine on a reader's firmware, bridge and driver; takes
// them away again when destroyed. The reader must outlive it.
class SimLegacyVideo final {
public:
    SimLegacyVideo(SimLegacyReader& reader, SimLegacyVideoConfig config = {});
    ~SimLegacyVideo();
    SimLegacyVideo(const SimLegacyVideo&) = delete;
    SimLegacyVideo& operator=(const SimLegacyVideo&) = delete;

    SimLegacyFrameEngine& frames() { return *frames_; }
    SimLegacySensor& sensor() { return *sensor_; }
    const std::shared_ptr<SimLegacySensor>& sensorPtr() const { return sensor_; }
    // The 0x1621 model, or null for the other chips.
    camreader::SimMt9t001* mt9t001() { return mt9t001_.get(); }
    SimLegacyWideSensor* wide();
    SimLegacyEightBitSensor* eightBit();
    // Every register write command received (entries after the code), in order.
    std::vector<Bytes> registerWrites() const;
    std::size_t resyncs() const;

private:
    Bytes onWrite(const Bytes& command);
    Bytes onRead(const Bytes& command);

    SimLegacyReader& reader_;
    const SimLegacyVideoConfig config_;
    std::shared_ptr<camreader::SimMt9t001> mt9t001_;
    std::shared_ptr<SimLegacySensor> sensor_;
    std::unique_ptr<SimLegacyFrameEngine> frames_;
    mutable std::mutex mutex_;  // guards the members below
    std::vector<Bytes> writes_;
    std::size_t resyncs_ = 0;
};

}  // namespace sim::legacy
