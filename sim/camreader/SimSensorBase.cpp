// The register file of a simulated image sensor and the probe answers of the sensor kinds.
#include "camreader/SimSensorBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "camreader/SimAp1302.h"
#include "camreader/SimAr1820hs.h"
#include "camreader/SimBridge.h"
#include "camreader/SimFrameSource.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimMt9f002.h"
#include "camreader/SimMt9j003.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimMt9t001.h"

namespace sim::camreader {

// Keeps a sensor's registers, logs bus writes to them and turns frame requests into bytes for the
// frame source. Bus transfers pass through onWriteLocked and onReadLocked, where a sensor model
// adds its behaviour, and a model calls emitFrameLocked when its registers ask for a frame.
// connectFrames has to come first, or no frame goes out. One mutex guards registers, log and frame
// buffers, and the Locked methods rely on the caller holding it. regs_ is copied from
// resetValues_, which therefore must be declared before it.
SimSensorBase::SimSensorBase(std::map<std::uint16_t, std::uint16_t> resetValues,
                             SimRegisterWidth width)
    : width_(width), resetValues_(std::move(resetValues)), regs_(resetValues_) {}

std::uint16_t SimSensorBase::getLocked(std::uint16_t address) const {
    const auto found = regs_.find(address);
    return found == regs_.end() ? 0 : found->second;
}

void SimSensorBase::setLocked(std::uint16_t address, std::uint16_t value) {
    regs_[address] = width_ == SimRegisterWidth::Bits8 ? (value & 0xFF) : value;
}

SimI2CAck SimSensorBase::writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    // On a 16-bit sensor bytes pair up high byte first, and the address grows by one per register:
    // 01 02 03 04 at 0x3000 sets 0x3000 to 0x0102 and 0x3001 to 0x0304. A lone byte is stored as a
    // whole value, and an odd byte after full pairs is ignored.
    const std::size_t step = width_ == SimRegisterWidth::Bits16 && data.size() != 1 ? 2 : 1;
    for (std::size_t at = 0; at + step <= data.size(); at += step) {
        const auto address = static_cast<std::uint16_t>(reg + at / step);
        const std::uint16_t value = step == 2 ? simLoadBe16(data, at) : data[at];
        // The value is stored before the hook runs, so the hook can replace it; the log keeps what
        // was sent, before any cut to 8 bits.
        setLocked(address, value);
        writes_.push_back({address, value});
        onWriteLocked(address, value);
    }
    return SimI2CAck::Ack;
}

SimI2CAck SimSensorBase::readReg(std::uint16_t reg, std::size_t length,
                                 std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    out.clear();
    auto address = reg;
    while (out.size() < length) {
        const std::uint16_t value = onReadLocked(address++);
        if (width_ == SimRegisterWidth::Bits16) {
            out.push_back(static_cast<std::uint8_t>(value >> 8));
            // An odd length ends on a high byte: three bytes are one full register and the upper
            // half of the next.
            if (out.size() < length)
                out.push_back(static_cast<std::uint8_t>(value));
        } else {
            out.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return SimI2CAck::Ack;
}

// Restores the registers alone. The write log, the frame state and anything a derived sensor keeps
// for itself stay as they are.
void SimSensorBase::reset() {
    std::lock_guard lock(mutex_);
    regs_ = resetValues_;
}

std::uint16_t SimSensorBase::reg(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return getLocked(address);
}

// Bypasses the log and onWriteLocked, so a value set here triggers no sensor behaviour.
void SimSensorBase::setReg(std::uint16_t address, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    setLocked(address, value);
}

std::vector<SimRegisterWrite> SimSensorBase::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void SimSensorBase::clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

void SimSensorBase::connectFrames(SimFrameOutput output) {
    std::lock_guard lock(mutex_);
    // emitFrameLocked uses the renderer without a check, so one must be in place whenever frames
    // are connected.
    if (!output.renderer)
        output.renderer = std::make_shared<SimFlatRenderer>();
    output_ = std::move(output);
    // Keeps a picture made by an earlier renderer from being reused.
    frameValid_ = false;
    if (output_.frames != nullptr)
        output_.frames->setSensorDriven(true);
}

std::size_t SimSensorBase::framesPutOut() const {
    std::lock_guard lock(mutex_);
    return framesPutOut_;
}

SimFrameRequest SimSensorBase::lastFrame() const {
    std::lock_guard lock(mutex_);
    return rendered_;
}

// Returns false, without counting a frame, when there is nowhere to send it, the size is empty or
// the bridge's FIFO is stopped.
bool SimSensorBase::emitFrameLocked(SimFrameRequest request, double takesSeconds) {
    if (output_.frames == nullptr || request.width <= 0 || request.height <= 0)
        return false;
    if (output_.bridge != nullptr && !output_.bridge->fifo().running)
        return false;
    // Filled in before the comparison below, so switching a light makes a reused frame render
    // again.
    if (output_.lights)
        request.lit = output_.lights();
    if (!(output_.reuseFrames && frameValid_ && rendered_ == request)) {
        frame_.resize(static_cast<std::size_t>(request.width) * request.height);
        output_.renderer->render(request, frame_.data());
        rendered_ = request;
        frameValid_ = true;
    }
    if (forcedLevel_ >= 0) {
        std::fill(frame_.begin(), frame_.end(), static_cast<std::uint8_t>(forcedLevel_));
        // The buffer no longer matches rendered_, so the next frame must be rendered even if its
        // request is the same.
        frameValid_ = false;
    }
    ++framesPutOut_;
    const auto takesMs = static_cast<std::uint64_t>(std::max(0.0, takesSeconds) * 1000.0);
    // A sensor model can supply its own encoding here, which takes precedence over the packed and
    // JPEG forms.
    if (const std::vector<std::uint8_t>* encoded = encodeLocked(request, frame_)) {
        output_.frames->deliverFrame(encoded->data(), encoded->size(), takesMs);
        return true;
    }
    if (request.packed12) {
        packed_.resize(frame_.size() / 2 * 3);
        for (std::size_t pair = 0; pair < frame_.size() / 2; ++pair) {
            const std::uint8_t first = frame_[2 * pair], second = frame_[2 * pair + 1];
            packed_[3 * pair] = first;
            packed_[3 * pair + 1] = second;
            // Each 8-bit pixel is widened to 12 bits by repeating its high nibble as the low one.
            // Pixels 0xAB and 0xCD become AB CD CA.
            packed_[3 * pair + 2] = static_cast<std::uint8_t>((first >> 4) | (second & 0xF0));
        }
        output_.frames->deliverFrame(packed_.data(), packed_.size(), takesMs);
    } else if (request.jpeg) {
        // Start-of-image and start-of-scan markers, every eighth pixel, then the end marker.
        // Pixels are capped at 0xFE so that no 0xFF in the body looks like a marker; 64 pixels
        // make 14 bytes.
        packed_.assign({0xFF, 0xD8, 0xFF, 0xDA});
        for (std::size_t i = 0; i < frame_.size(); i += 8)
            packed_.push_back(std::min<std::uint8_t>(frame_[i], 0xFE));
        packed_.insert(packed_.end(), {0xFF, 0xD9});
        output_.frames->deliverFrame(packed_.data(), packed_.size(), takesMs);
    } else {
        output_.frames->deliverFrame(frame_.data(), frame_.size(), takesMs);
    }
    return true;
}

// Any negative level ends the forcing, and levels above 255 count as 255.
void SimSensorBase::forceLevel(int level) {
    std::lock_guard lock(mutex_);
    forcedLevel_ = level < 0 ? -1 : std::min(level, 255);
}

// A JPEG frame comes back as its plain pixels, not as the bytes delivered.
std::vector<std::uint8_t> SimSensorBase::lastFrameBytes() const {
    std::lock_guard lock(mutex_);
    return rendered_.packed12 ? packed_ : frame_;
}

void SimFlatRenderer::render(const SimFrameRequest& request, std::uint8_t* out) {
    const bool lit =
        request.lit.white || request.lit.infrared || request.lit.ultraviolet || request.lit.others;
    // Unlit frames keep a twentieth of the level. With level_ at 100 and a scale of 1.5 a site is
    // 150 when lit and 8 when not, rounded from 7.5.
    const float level = lit ? level_ : level_ / 20.0f;
    std::uint8_t site[4];
    for (int i = 0; i < 4; ++i)
        site[i] = static_cast<std::uint8_t>(
            std::clamp(std::lround(level * request.siteScale[i]), 0L, 255L));
    const auto width = static_cast<std::size_t>(request.width);
    // Only the first two rows are built pixel by pixel; later rows copy the one of the same
    // parity, which keeps the colour pattern.
    for (int row = 0; row < request.height && row < 2; ++row) {
        std::uint8_t* line = out + row * width;
        for (std::size_t col = 0; col < width; ++col)
            line[col] = site[(row & 1) * 2 + (col & 1)];
    }
    for (int row = 2; row < request.height; ++row)
        std::memcpy(out + row * width, out + (row & 1) * width, width);
}

namespace {

struct ProbeAnswer {
    SimSensorKind kind;
    std::uint16_t id;
    std::uint16_t oldDriverId;  // the id drivers before the bus selector used; 0: none
    std::map<std::uint16_t, std::uint16_t> idRegisters;
};

// Two kinds share the id 0x0510 and are told apart by their id registers, 0x2E01 against 0x2C01. A
// kind missing from the table gets the first entry.
const ProbeAnswer& probeAnswer(SimSensorKind kind) {
    static const ProbeAnswer answers[] = {
        {SimSensorKind::Mt9t001, 0x045D, 0x005D, {{0x0000, 0x1621}}},
        {SimSensorKind::Mt9p031, 0x0448, 0, {{0x0000, 0x1801}}},
        {SimSensorKind::Mt9f002, 0x0510, 0x0010, {{0x0000, 0x2E01}, {0x3000, 0x2E01}}},
        {SimSensorKind::Mt9j003, 0x0510, 0x0010, {{0x0000, 0x2C01}, {0x3000, 0x2C01}}},
        {SimSensorKind::Ar1820hs, 0x0537, 0x0037, {{0x3000, 0x0050}}},
    };
    for (const ProbeAnswer& answer : answers) {
        if (answer.kind == kind)
            return answer;
    }
    return answers[0];
}

// Combined with the sensor's address to form its direct bus id: address 0x10 gives 0x4210.
constexpr std::uint16_t kCoProcessorDirectBus = 0x4200;

}  // namespace

std::shared_ptr<SimSensorBase> simAttachSensor(SimI2CBus& bus, SimSensorKind kind) {
    if (kind == SimSensorKind::Mt9j003)
        return simAttachMt9j003(bus);
    if (kind == SimSensorKind::Mt9t001)
        return simAttachMt9t001(bus);
    if (kind == SimSensorKind::Mt9f002)
        return simAttachMt9f002(bus);
    if (kind == SimSensorKind::Mt9p031)
        return simAttachMt9p031(bus);
    if (kind == SimSensorKind::Ar1820hs)
        return simAttachAr1820hs(bus);
    const ProbeAnswer& answer = probeAnswer(kind);
    auto sensor = std::make_shared<SimSensorBase>(answer.idRegisters);
    bus.attach(answer.id, sensor);
    if (answer.oldDriverId != 0)
        bus.alias(answer.oldDriverId, answer.id);
    return sensor;
}

// The same sensor object is attached behind the co-processor and directly on the bus, so both
// paths work on one set of registers. Its chip id sits in register 0.
SimCoProcessorSetup simAttachCoProcessor(SimI2CBus& bus, std::uint16_t sensorChipId,
                                         std::uint8_t sensorAddress) {
    SimCoProcessorSetup setup;
    setup.coProcessor = std::make_shared<SimAp1302>();
    setup.sensor = std::make_shared<SimSensorBase>(
        std::map<std::uint16_t, std::uint16_t>{{0x0000, sensorChipId}});
    bus.attach(SimAp1302::kDeviceId, setup.coProcessor);
    bus.alias(SimAp1302::kDirectDeviceId, SimAp1302::kDeviceId);
    bus.attach(SimAp1302::kResetLineId, setup.coProcessor->resetLine());
    setup.coProcessor->attachSensor(sensorAddress, setup.sensor);
    bus.attach(static_cast<std::uint16_t>(kCoProcessorDirectBus | sensorAddress), setup.sensor);
    return setup;
}

}  // namespace sim::camreader
