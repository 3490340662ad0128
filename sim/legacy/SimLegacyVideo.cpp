// The simulated older reader's sensors and frame pipe.
#include "legacy/SimLegacyVideo.h"

#include <algorithm>

#include "legacy/SimLegacyReader.h"

namespace sim::legacy {

using platform::devices::Request;

namespace {

// Simulates a reader's image sensor, its register commands and its frame reads. SimLegacyVideo
// picks a sensor model by chip id and hooks it into the reader's firmware, I2C bus and driver.
// Register commands go to the sensor, and a restart write on the MT9T001 goes on to the frame
// engine as a trigger. Depending on the product id, the engine answers reads at once or holds them
// until a trigger cuts a frame into pieces for them. Frame size and view come from the sensor's
// registers, and the reader must outlive the video object.
constexpr std::uint8_t kDone = 0;
constexpr std::uint8_t kRefused = 1;
constexpr std::uint8_t kSensorBusAddress = 0x90;
constexpr std::uint32_t kFramePipe = 2;
constexpr std::uint16_t kRestart = 0x0B;
constexpr std::uint16_t kOutputControl = 0x07;
// What the driver answers a read that no frame arrived for.
constexpr DWORD kNoFrame = 121;  // ERROR_SEM_TIMEOUT

// On these products reads are held for a trigger; on others each read is answered as it is posted.
bool isContinuousProduct(std::uint16_t productId) {
    return productId == 0xC006 || productId == 0xC012 || productId == 0xC018;
}

// The sensor's identification at its bus address: a plain write selects register 0, a plain
// read of two bytes answers the chip id, high byte first.
class SimLegacyIdRegister final : public camreader::SimI2CDevice {
public:
    explicit SimLegacyIdRegister(std::uint16_t chipId) : chipId_(chipId) {}
    // Register-style access is refused, so the id can be had only through the plain write and read
    // below.
    camreader::SimI2CAck writeReg(std::uint16_t, const std::vector<std::uint8_t>&) override {
        return camreader::SimI2CAck::Nack;
    }
    camreader::SimI2CAck readReg(std::uint16_t, std::size_t, std::vector<std::uint8_t>&) override {
        return camreader::SimI2CAck::Nack;
    }
    camreader::SimI2CAck write(const std::vector<std::uint8_t>& bytes) override {
        return bytes.size() == 1 && bytes[0] == 0 ? camreader::SimI2CAck::Ack
                                                  : camreader::SimI2CAck::Nack;
    }
    camreader::SimI2CAck read(std::size_t length, std::vector<std::uint8_t>& out) override {
        out = camreader::simBe16(chipId_);
        // Fits the answer to the length asked for: one byte gives the high byte alone, four give
        // the id and two zeros.
        out.resize(length, 0);
        return camreader::SimI2CAck::Ack;
    }

private:
    const std::uint16_t chipId_;
};

constexpr std::uint16_t kRowStart = 0x01, kColumnStart = 0x02, kRowMode = 0x22, kColumnMode = 0x23,
                        kGlobalGain = 0x35;
// Where the full window of chip 0x1621 starts on its array.
constexpr int kFirstRow = 20, kFirstColumn = 32;
// The 8-bit chips' format register and its XGA and window values.
constexpr std::uint16_t kFormat = 0x12;
constexpr std::uint16_t kXgaFormat = 0x40, kWindowFormat = 0x20;
constexpr std::uint16_t kColumnFirst = 0x17, kColumnEnd = 0x18, kRowFirst = 0x19, kRowEnd = 0x1A;
constexpr std::uint16_t kEightBitGain = 0x00;
constexpr int kFieldWidth = 2048, kFieldHeight = 1536;

}  // namespace

// Leaves the view rectangle unset; frameLocked() then takes the view to be as large as the frame.
camreader::SimFrameRequest SimLegacySensor::frameView() const {
    const SimLegacyGeometry g = geometry();
    camreader::SimFrameRequest request;
    request.width = g.width;
    request.height = g.height;
    return request;
}

SimLegacyMt9t001Sensor::SimLegacyMt9t001Sensor(std::shared_ptr<camreader::SimMt9t001> model)
    : model_(std::move(model)) {}

// Each entry is a register and a value, high byte first. The entries 0B 00 01 write 1 to the
// restart register and raise the trigger. The flag is only ever set here, so the caller must start
// it at false.
bool SimLegacyMt9t001Sensor::write(const Bytes& entries, bool* trigger) {
    if (entries.size() % 3 != 0)
        return false;
    for (std::size_t i = 0; i < entries.size(); i += 3) {
        model_->writeReg(entries[i], {entries[i + 1], entries[i + 2]});
        if (entries[i] == kRestart && (entries[i + 2] & 1) != 0)
            *trigger = true;
    }
    return true;
}

// The request is a register and a byte count; the answer is padded or cut to exactly that count.
std::optional<Bytes> SimLegacyMt9t001Sensor::read(const Bytes& request) {
    if (request.size() != 2)
        return std::nullopt;
    Bytes out;
    if (model_->readReg(request[0], request[1], out) != camreader::SimI2CAck::Ack)
        return std::nullopt;
    out.resize(request[1], 0);
    return out;
}

bool SimLegacyMt9t001Sensor::outputOn() const {
    return (model_->effective(kOutputControl) & 2) != 0;
}

SimLegacyGeometry SimLegacyMt9t001Sensor::geometry() const {
    return {model_->outputWidth(), model_->outputHeight(), 0};
}

// Turns the sensor window into scene coordinates. The full window's start becomes (0, 0), so a
// column start of 32 gives viewX 0. The low three bits of a mode register plus one are the skip: a
// value of 1 makes 1024 output columns cover 2048 columns of the scene.
camreader::SimFrameRequest SimLegacyMt9t001Sensor::frameView() const {
    camreader::SimFrameRequest request;
    request.width = model_->outputWidth();
    request.height = model_->outputHeight();
    const int rowSkip = (model_->effective(kRowMode) & 7) + 1;
    const int columnSkip = (model_->effective(kColumnMode) & 7) + 1;
    request.viewX = static_cast<float>(model_->effective(kColumnStart) - kFirstColumn);
    request.viewY = static_cast<float>(model_->effective(kRowStart) - kFirstRow);
    request.viewWidth = static_cast<float>(request.width * columnSkip);
    request.viewHeight = static_cast<float>(request.height * rowSkip);
    return request;
}

// The gain code is the register's high byte: 0x1000 gives 16.
int SimLegacyMt9t001Sensor::gainCode() const {
    return model_->effective(kGlobalGain) >> 8;
}

// A register that was never written reads as 0. This takes the mutex itself, so code already
// holding it looks in regs_ directly.
std::uint16_t SimLegacyRegisterSensor::reg(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    const auto it = regs_.find(address);
    return it == regs_.end() ? 0 : it->second;
}

// Changes the register without adding to writes_, so the write log holds only what came in through
// write().
void SimLegacyRegisterSensor::setReg(std::uint16_t address, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    regs_[address] = value;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> SimLegacyRegisterSensor::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// Each entry is four bytes, address then value, both high byte first: 03 4C 0D A0 sets register
// 0x034C to 3488. This sensor leaves the trigger flag alone. A list of the wrong length is refused
// before anything is stored.
bool SimLegacyWideSensor::write(const Bytes& entries, bool*) {
    if (entries.size() % 4 != 0)
        return false;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries.size(); i += 4) {
        const auto address = static_cast<std::uint16_t>((entries[i] << 8) | entries[i + 1]);
        const auto value = static_cast<std::uint16_t>((entries[i + 2] << 8) | entries[i + 3]);
        regs_[address] = value;
        writes_.emplace_back(address, value);
    }
    return true;
}

// The request is a 16-bit address and an even byte count. A count of 4 at 0x034C returns registers
// 0x034C and 0x034D, high bytes first, with 0 for those never written.
std::optional<Bytes> SimLegacyWideSensor::read(const Bytes& request) {
    if (request.size() != 3 || request[2] % 2 != 0)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    Bytes out;
    const auto first = static_cast<std::uint16_t>((request[0] << 8) | request[1]);
    for (unsigned i = 0; i < request[2] / 2u; ++i) {
        const auto it = regs_.find(static_cast<std::uint16_t>(first + i));
        const std::uint16_t v = it == regs_.end() ? 0 : it->second;
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return out;
}

// Bit 2 starts out clear because an unwritten register reads as 0, so there is no output until it
// is set.
bool SimLegacyWideSensor::outputOn() const {
    return (reg(0x301A) & 0x04) != 0;
}

// Width and height are 0 until their registers are written, and frameLocked() draws no picture for
// such a size.
SimLegacyGeometry SimLegacyWideSensor::geometry() const {
    SimLegacyGeometry g{reg(0x034C), reg(0x034E), 0};
    if (g.width == 3488)
        g.extraBytes = 6400;
    else if (g.width == 1744)
        g.extraBytes = 3392;
    return g;
}

SimLegacyEightBitSensor::SimLegacyEightBitSensor(std::uint16_t chipId, SimLegacyGeometry geometry)
    : chipId_(chipId), geometry_(geometry) {}

// From here on the size is fixed: viewLocked() ignores the format and window registers, and
// extraBytes starts to count.
void SimLegacyEightBitSensor::setGeometry(SimLegacyGeometry geometry) {
    std::lock_guard lock(mutex_);
    geometry_ = geometry;
    fixed_ = true;
}

// Each entry is a register and a one-byte value. As with the wide sensor, no write here raises the
// trigger.
bool SimLegacyEightBitSensor::write(const Bytes& entries, bool*) {
    if (entries.size() % 2 != 0)
        return false;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries.size(); i += 2) {
        regs_[entries[i]] = entries[i + 1];
        writes_.emplace_back(entries[i], entries[i + 1]);
    }
    return true;
}

std::optional<Bytes> SimLegacyEightBitSensor::read(const Bytes& request) {
    if (request.size() != 2)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    Bytes out;
    for (unsigned i = 0; i < request[1]; ++i) {
        // The cast wraps the address within eight bits: three bytes from 0xFE come from 0xFE, 0xFF
        // and 0x00.
        const auto it = regs_.find(static_cast<std::uint8_t>(request[0] + i));
        out.push_back(static_cast<std::uint8_t>(it == regs_.end() ? 0 : it->second));
    }
    return out;
}

// Only chip 0x96B1 can switch its output off, by setting bit 0 of register 0x0D; the others always
// put out frames.
bool SimLegacyEightBitSensor::outputOn() const {
    return chipId_ != 0x96B1 || (reg(0x0D) & 1) == 0;
}

// Takes its size from the same calculation as frameView(), under one lock, so size and extraBytes
// belong together.
SimLegacyGeometry SimLegacyEightBitSensor::geometry() const {
    std::lock_guard lock(mutex_);
    const camreader::SimFrameRequest view = viewLocked();
    return {view.width, view.height, fixed_ ? geometry_.extraBytes : 0};
}

camreader::SimFrameRequest SimLegacyEightBitSensor::frameView() const {
    std::lock_guard lock(mutex_);
    return viewLocked();
}

int SimLegacyEightBitSensor::gainCode() const {
    return reg(kEightBitGain) & 0xFF;
}

// The caller must hold mutex_. A fixed size comes first, then the XGA format, then a complete
// window; in other cases the geometry given at construction applies.
camreader::SimFrameRequest SimLegacyEightBitSensor::viewLocked() const {
    camreader::SimFrameRequest request;
    request.width = geometry_.width;
    request.height = geometry_.height;
    if (fixed_)
        return request;
    // Answers -1 for a register never written, to tell it from one set to 0, which is a valid
    // window start.
    const auto value = [this](std::uint16_t address) {
        const auto it = regs_.find(address);
        return it == regs_.end() ? -1 : static_cast<int>(it->second);
    };
    const int format = value(kFormat);
    // XGA puts out 1024 x 768 pixels that cover the whole 2048 x 1536 field.
    if (format == kXgaFormat) {
        request.width = kFieldWidth / 2;
        request.height = kFieldHeight / 2;
        request.viewWidth = static_cast<float>(kFieldWidth);
        request.viewHeight = static_cast<float>(kFieldHeight);
        return request;
    }
    const int columnFirst = value(kColumnFirst), columnEnd = value(kColumnEnd);
    const int rowFirst = value(kRowFirst), rowEnd = value(kRowEnd);
    // While the window registers are incomplete, or an end does not lie past its start, the size
    // stays at the configured geometry.
    if (format != kWindowFormat || columnFirst < 0 || columnEnd <= columnFirst || rowFirst < 0 ||
        rowEnd <= rowFirst)
        return request;
    // Window registers count in steps of 8. Columns 0x10 to 0x50 give a width of 512; with binning
    // by 2 they view 1024 scene columns from x = 128. Chip 0x96B1 is not binned and starts one
    // step later, so it views 512 columns from x = 136.
    request.width = 8 * (columnEnd - columnFirst);
    request.height = 8 * (rowEnd - rowFirst);
    const bool unbinned = chipId_ == 0x96B1;
    const int bin = unbinned ? 1 : 2;
    request.viewX = static_cast<float>(8 * (columnFirst + (unbinned ? 1 : 0)));
    request.viewY = static_cast<float>(8 * (rowFirst + (unbinned ? 1 : 0)));
    request.viewWidth = static_cast<float>(request.width * bin);
    request.viewHeight = static_cast<float>(request.height * bin);
    return request;
}

SimLegacyFrameEngine::SimLegacyFrameEngine(std::shared_ptr<SimLegacySensor> sensor, bool continuous)
    : sensor_(std::move(sensor)), continuous_(continuous) {}

// Reads still held are completed with an error, so that their callers do not go on waiting. They
// are taken out under the lock and completed after it is released.
SimLegacyFrameEngine::~SimLegacyFrameEngine() {
    std::deque<Held> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(pending_);
        dropped_ += held.size();
    }
    for (Held& h : held)
        h.request->complete(ERROR_DEVICE_NOT_CONNECTED);
}

// Marks the cached frame as stale, so that the next one comes from the new renderer even when
// frames are reused.
void SimLegacyFrameEngine::setRenderer(std::shared_ptr<camreader::SimFrameRenderer> renderer) {
    std::lock_guard lock(mutex_);
    renderer_ = std::move(renderer);
    frameValid_ = false;
}

void SimLegacyFrameEngine::setLights(std::function<camreader::SimLitGroups()> lights) {
    std::lock_guard lock(mutex_);
    lights_ = std::move(lights);
    frameValid_ = false;
}

void SimLegacyFrameEngine::setReuseFrames(bool reuse) {
    std::lock_guard lock(mutex_);
    reuse_ = reuse;
    frameValid_ = false;
}

// The index counts reads from 0 since construction or the last clear(). A read takes its behaviour
// when it is posted, so a later change does not affect one already held.
void SimLegacyFrameEngine::setReadBehaviour(std::size_t readIndex, SimLegacyRead behaviour) {
    std::lock_guard lock(mutex_);
    behaviours_[readIndex] = behaviour;
}

void SimLegacyFrameEngine::setDefaultBehaviour(SimLegacyRead behaviour) {
    std::lock_guard lock(mutex_);
    defaultBehaviour_ = behaviour;
}

// A positive n makes that many triggers deliver nothing; a negative n does so for every trigger
// until it is set again.
void SimLegacyFrameEngine::stallTriggers(int n) {
    std::lock_guard lock(mutex_);
    stalls_ = n;
}

// Resets the script and the counters, but not the held reads, the renderer or the lights. Held
// reads keep their old indexes, while new ones count from 0 again.
void SimLegacyFrameEngine::clear() {
    std::lock_guard lock(mutex_);
    behaviours_.clear();
    defaultBehaviour_ = SimLegacyRead::complete();
    stalls_ = 0;
    log_.clear();
    sizes_.clear();
    triggers_ = 0;
}

std::vector<SimLegacyFrameEvent> SimLegacyFrameEngine::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t SimLegacyFrameEngine::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::size_t SimLegacyFrameEngine::triggers() const {
    std::lock_guard lock(mutex_);
    return triggers_;
}

// Each posted read adds one entry to sizes_, whatever its outcome, so the length is the read count
// and also the next read's index.
std::size_t SimLegacyFrameEngine::readCount() const {
    std::lock_guard lock(mutex_);
    return sizes_.size();
}

std::vector<DWORD> SimLegacyFrameEngine::readSizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
}

std::size_t SimLegacyFrameEngine::droppedPending() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

SimLegacyRead SimLegacyFrameEngine::behaviourLocked(std::size_t index) const {
    const auto it = behaviours_.find(index);
    return it == behaviours_.end() ? defaultBehaviour_ : it->second;
}

// The caller must hold mutex_ and be done with the returned reference before releasing it, because
// the next frame overwrites the same buffer. fallbackBytes sets the size when the geometry amounts
// to no bytes.
const std::vector<std::uint8_t>& SimLegacyFrameEngine::frameLocked(
    const SimLegacyGeometry& geometry, std::size_t fallbackBytes) {
    const std::size_t bytes = geometry.bytes() != 0 ? geometry.bytes() : fallbackBytes;
    camreader::SimLitGroups lit;
    // White light is assumed until a lights callback is set. The callback runs with mutex_ held.
    lit.white = true;
    if (lights_)
        lit = lights_();
    // Only byte count, size and lights are compared. With reuse on, a change of gain, window
    // position or scene content alone keeps the earlier picture.
    if (reuse_ && frameValid_ && frame_.size() == bytes && rendered_.width == geometry.width &&
        rendered_.height == geometry.height && renderedLit_ == lit)
        return frame_;
    // Zeroed first, so bytes the renderer does not fill, or a frame without width or height, read
    // as 0.
    frame_.assign(bytes, 0);
    if (geometry.width > 0 && geometry.height > 0) {
        camreader::SimFrameRequest request = sensor_->frameView();
        // The buffer was sized from the geometry passed in, and the registers may have changed
        // since, so that geometry overrides the size in the view.
        request.width = geometry.width;
        request.height = geometry.height;
        if (request.viewWidth <= 0.0f || request.viewHeight <= 0.0f) {
            request.viewWidth = static_cast<float>(geometry.width);
            request.viewHeight = static_cast<float>(geometry.height);
        }
        request.lit = lit;
        if (renderer_ != nullptr) {
            renderer_->render(request, frame_.data());
        } else {
            camreader::SimFlatRenderer flat;
            flat.render(request, frame_.data());
        }
    }
    rendered_ = geometry;
    renderedLit_ = lit;
    frameValid_ = true;
    return frame_;
}

// Logs the read, then fails it, holds it or answers it with a frame, according to its behaviour
// and the engine's mode.
void SimLegacyFrameEngine::read(const std::shared_ptr<Request>& request) {
    std::unique_lock lock(mutex_);
    const std::size_t index = sizes_.size();
    const DWORD asked = request->outputCapacity();
    sizes_.push_back(asked);
    log_.push_back({SimLegacyFrameEvent::Kind::Posted, index, asked, 0});
    const SimLegacyRead behaviour = behaviourLocked(index);
    // Tested before the read can be held, so a scripted failure comes at once in either mode.
    if (behaviour.kind == SimLegacyRead::Kind::Fail) {
        log_.push_back({SimLegacyFrameEvent::Kind::Completed, index, 0, behaviour.value});
        lock.unlock();
        request->complete(behaviour.value);
        return;
    }
    // In streaming mode a held read is one marked Never; triggers do not serve it, so it ends by
    // cancel, by abort or with the engine.
    if (continuous_ || behaviour.kind == SimLegacyRead::Kind::Never) {
        pending_.push_back({request, index, behaviour});
        return;
    }
    // Streaming: the read takes the next whole frame, if the sensor puts one out.
    if (!sensor_->outputOn()) {
        log_.push_back({SimLegacyFrameEvent::Kind::Completed, index, 0, kNoFrame});
        lock.unlock();
        request->complete(kNoFrame);
        return;
    }
    const std::vector<std::uint8_t>& frame = frameLocked(sensor_->geometry(), asked);
    std::size_t n = std::min<std::size_t>(asked, frame.size());
    // The inner min keeps the unsigned count from wrapping: 512 bytes shortened by 600 give 0.
    if (behaviour.kind == SimLegacyRead::Kind::Short)
        n -= std::min<std::size_t>(n, behaviour.value);
    log_.push_back({SimLegacyFrameEvent::Kind::Completed, index, static_cast<DWORD>(n), 0});
    // The caller waits for this read, so the frame bytes stay put while they are copied.
    request->reply(frame.data(), n);
}

// Finds the held read by its address and drops it from the queue, without completing it here. A
// read that is no longer held is ignored.
void SimLegacyFrameEngine::cancel(const Request& request) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Held& h) { return h.request.get() == &request; });
    if (it == pending_.end())
        return;
    log_.push_back({SimLegacyFrameEvent::Kind::Cancelled, it->index, 0, ERROR_OPERATION_ABORTED});
    pending_.erase(it);
}

// Empties the queue and logs under the lock, then completes the reads once it is released.
void SimLegacyFrameEngine::abortPipe() {
    std::deque<Held> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(pending_);
        for (const Held& h : held)
            log_.push_back(
                {SimLegacyFrameEvent::Kind::Aborted, h.index, 0, ERROR_OPERATION_ABORTED});
    }
    for (Held& h : held)
        h.request->complete(ERROR_OPERATION_ABORTED);
}

// Counts and logs the trigger even when it delivers nothing. In continuous mode it renders one
// frame and deals it out to the held reads in the order they were posted.
void SimLegacyFrameEngine::trigger() {
    std::lock_guard lock(mutex_);
    ++triggers_;
    log_.push_back({SimLegacyFrameEvent::Kind::Trigger, 0, 0, 0});
    // A stall of 2 swallows this trigger and the next; a negative value is never counted down.
    if (stalls_ != 0) {
        if (stalls_ > 0)
            --stalls_;
        return;
    }
    if (!continuous_)
        return;
    const std::vector<std::uint8_t>& frame = frameLocked(sensor_->geometry(), 0);
    std::size_t at = 0;
    std::deque<Held> keep;
    // Completing a request only signals its caller, who cannot free anything while this lock
    // keeps the frame: the caller's collection waits for each piece in turn.
    while (!pending_.empty()) {
        Held h = std::move(pending_.front());
        pending_.pop_front();
        // Reads marked Never, and those left when the frame runs out, stay queued in their order.
        // With a 1000-byte frame and three 512-byte reads, the first gets 512 bytes, the second
        // 488 and the third waits for the next trigger.
        if (h.behaviour.kind == SimLegacyRead::Kind::Never || at >= frame.size()) {
            keep.push_back(std::move(h));
            continue;
        }
        const DWORD asked = h.request->outputCapacity();
        std::size_t n = std::min<std::size_t>(asked, frame.size() - at);
        // The position moves on by the full piece even when the reply is shortened. A 512-byte
        // read cut by 12 returns 500, and the next read still starts at byte 512, so the missing
        // bytes are lost rather than shifted.
        const std::size_t taken = n;
        if (h.behaviour.kind == SimLegacyRead::Kind::Short)
            n -= std::min<std::size_t>(n, h.behaviour.value);
        log_.push_back({SimLegacyFrameEvent::Kind::Completed, h.index, static_cast<DWORD>(n), 0});
        h.request->reply(frame.data() + at, n);
        at += taken;
    }
    pending_.swap(keep);
}

// Needs a reader that has been plugged in at least once, because its driver is created then. The
// sensor and the frame engine are made before the handlers that use them are installed.
SimLegacyVideo::SimLegacyVideo(SimLegacyReader& reader, SimLegacyVideoConfig config)
    : reader_(reader), config_(config) {
    if (config_.chipId == camreader::SimMt9t001::kChipId) {
        mt9t001_ = std::make_shared<camreader::SimMt9t001>();
        sensor_ = std::make_shared<SimLegacyMt9t001Sensor>(mt9t001_);
    } else if (config_.chipId == 0x2B01) {
        sensor_ = std::make_shared<SimLegacyWideSensor>();
    } else {
        sensor_ = std::make_shared<SimLegacyEightBitSensor>(config_.chipId);
    }
    const bool continuous = isContinuousProduct(reader_.driver().identity().productId);
    frames_ = std::make_unique<SimLegacyFrameEngine>(sensor_, continuous);

    SimLegacyFirmware& firmware = reader_.firmware();
    firmware.setHandler(0xE4, [this](const Bytes& c) { return onWrite(c); });
    firmware.setHandler(0xE3, [this](const Bytes& c) { return onRead(c); });
    // Answers the chip id, high byte first, or 0 when the id is to be found over I2C only.
    firmware.setHandler(0xF0, [this](const Bytes&) {
        const std::uint16_t id = config_.idOverI2C ? 0 : config_.chipId;
        return Bytes{0xF0, kDone, static_cast<std::uint8_t>(id >> 8),
                     static_cast<std::uint8_t>(id & 0xFF)};
    });
    firmware.setHandler(0xF1, [this](const Bytes&) {
        std::lock_guard lock(mutex_);
        ++resyncs_;
        return Bytes{0xF1, kDone};
    });
    // The sensor answers its id on the bridge's I2C bus at all times; the bridge knows it only
    // when configured so.
    reader_.bridge().i2c().attach(kSensorBusAddress >> 1,
                                  std::make_shared<SimLegacyIdRegister>(config_.chipId));
    SimLegacyDriver& driver = reader_.driver();
    driver.setReadHandlers([this](const std::shared_ptr<Request>& r) { frames_->read(r); },
                           [this](const Request& r) { frames_->cancel(r); });
    // The input starts with the pipe number, low byte first: 02 00 00 00 names the frame pipe.
    // Other pipes succeed without any effect, and an input under four bytes is an error.
    driver.setIoctlHandler(0x22203D, [this](Request& r) {
        const Bytes& in = r.input();
        if (in.size() < 4) {
            r.complete(ERROR_INVALID_PARAMETER);
            return;
        }
        const std::uint32_t pipe =
            in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
        if (pipe == kFramePipe)
            frames_->abortPipe();
        r.complete(ERROR_SUCCESS);
    });
}

// The handlers hold this object's pointer, so they are removed here, before its members go. Reads
// still held are then completed by the frame engine's destructor.
SimLegacyVideo::~SimLegacyVideo() {
    SimLegacyFirmware& firmware = reader_.firmware();
    for (std::uint8_t code : {0xE4, 0xE3, 0xF0, 0xF1})
        firmware.setHandler(code, nullptr);
    reader_.bridge().i2c().detach(kSensorBusAddress >> 1);
    reader_.driver().setReadHandlers(nullptr, nullptr);
    reader_.driver().setIoctlHandler(0x22203D, nullptr);
}

// Null when the chip id chose another sensor model; the same goes for eightBit().
SimLegacyWideSensor* SimLegacyVideo::wide() {
    return dynamic_cast<SimLegacyWideSensor*>(sensor_.get());
}

SimLegacyEightBitSensor* SimLegacyVideo::eightBit() {
    return dynamic_cast<SimLegacyEightBitSensor*>(sensor_.get());
}

std::vector<Bytes> SimLegacyVideo::registerWrites() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t SimLegacyVideo::resyncs() const {
    std::lock_guard lock(mutex_);
    return resyncs_;
}

// The first byte is the command code and must be present; the rest are register entries in the
// sensor's own format.
Bytes SimLegacyVideo::onWrite(const Bytes& command) {
    const Bytes entries(command.begin() + 1, command.end());
    {
        // Entries are recorded before the sensor judges them, so registerWrites() also lists
        // refused ones. The lock ends before the sensor and the frame engine take their own.
        std::lock_guard lock(mutex_);
        writes_.push_back(entries);
    }
    bool trigger = false;
    if (!sensor_->write(entries, &trigger))
        return Bytes{0xE4, kRefused};
    // Runs after the whole list is applied, so registers written after the restart in the same
    // command still shape this frame.
    if (trigger)
        frames_->trigger();
    return Bytes{0xE4, kDone};
}

// A good reply is the command code, the done status and then the data; a request the sensor
// rejects gets the two-byte refusal alone.
Bytes SimLegacyVideo::onRead(const Bytes& command) {
    const Bytes request(command.begin() + 1, command.end());
    const std::optional<Bytes> data = sensor_->read(request);
    if (!data)
        return Bytes{0xE3, kRefused};
    Bytes out{0xE3, kDone};
    out.insert(out.end(), data->begin(), data->end());
    return out;
}

}  // namespace sim::legacy
