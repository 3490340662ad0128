// The simulated OV5640 cameras of the two-camera reader.
#include "camreader/SimOv5640.h"

#include <platform/Time.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {

// Models a camera as an 8-bit register file whose clock, window, exposure and focus are worked out
// from the registers when needed, and pairs two such cameras on one bus. Both start at address
// 0x3C, held in the register as 0x78. The pair's routers pass each bus transfer to the powered
// cameras whose current address matches, so a driver can move one camera away and then talk to
// each alone. Bridge requests gather block writes for the bus and start frames, which come out
// only while the camera is not stopped.
SimOv5640::SimOv5640()
    : SimSensorBase({{0x300A, 0x56}, {0x300B, 0x40}, {kRegBusAddress, 0x78}},
                    SimRegisterWidth::Bits8) {}

std::uint8_t SimOv5640::busAddress() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint8_t>(getLocked(kRegBusAddress) >> 1);
}

// Takes effect with the next focus command, which copies the count into focusPending_.
// kNeverAcknowledge keeps the status from ever clearing by itself.
void SimOv5640::setFocusPolls(int polls) {
    std::lock_guard lock(mutex_);
    focusPolls_ = polls;
}

int SimOv5640::focusCommands() const {
    std::lock_guard lock(mutex_);
    return focusCommands_;
}

int SimOv5640::focusPollsSeen() const {
    std::lock_guard lock(mutex_);
    return focusPollsSeen_;
}

int SimOv5640::lensPosition() const {
    std::lock_guard lock(mutex_);
    return lensPosition_;
}

void SimOv5640::setBestFocus(int position) {
    std::lock_guard lock(mutex_);
    bestFocus_ = position;
}

bool SimOv5640::focusProgramIntact() const {
    std::lock_guard lock(mutex_);
    const char magic[] = {'P', 'F', 'O', 'C'};
    for (int i = 0; i < 4; ++i) {
        if (getLocked(static_cast<std::uint16_t>(kProgramFirst + i)) !=
            static_cast<std::uint8_t>(magic[i]))
            return false;
    }
    unsigned sum = 0;
    // The sum covers everything before the last two bytes, the magic included, and is compared
    // modulo 65536. The stored sum has its high byte first: 0x1234 is kept as 0x12, then 0x34.
    for (std::uint16_t a = kProgramFirst; a < kProgramLast - 1; ++a)
        sum += getLocked(a);
    const unsigned stored = (getLocked(kProgramLast - 1) << 8) | getLocked(kProgramLast);
    return (sum & 0xFFFF) == stored;
}

// Only remembered here; the registers receive the gains when 0 is written to
// kRegWhiteBalanceManual.
void SimOv5640::setAutoWhiteBalanceGains(std::uint16_t red, std::uint16_t green,
                                         std::uint16_t blue) {
    std::lock_guard lock(mutex_);
    autoGains_[0] = red;
    autoGains_[1] = green;
    autoGains_[2] = blue;
}

bool SimOv5640::running() const {
    std::lock_guard lock(mutex_);
    return (getLocked(kRegSystemControl) & 0x40) == 0;
}

double SimOv5640::pixelClockMHz() const {
    std::lock_guard lock(mutex_);
    return pixelClockLocked();
}

double SimOv5640::pixelClockLocked() const {
    const int n = getLocked(0x3037) & 0x0F;
    const double pre = (n == 0 || n == 1 || n > 8) ? 1.0 : n == 5 ? 1.5 : n == 7 ? 2.5 : n;
    const double root = (getLocked(0x3037) & 0x10) != 0 ? 2.0 : 1.0;
    // With bit 0x80 set the multiplier is even and goes up to 254; otherwise it has seven bits.
    const int mult =
        (getLocked(0x3037) & 0x80) != 0 ? (getLocked(0x3036) & 0xFE) : (getLocked(0x3036) & 0x7F);
    const int system = getLocked(0x3035) >> 4;
    const int bits = getLocked(0x3034) & 0x0F;
    const double bitDiv = bits == 8 ? 2.0 : bits == 0x0A ? 2.5 : 1.0;
    const double clockRoot = static_cast<double>(1 << (getLocked(0x3108) & 3));
    // A zero divider yields a clock of 0, which startFrame takes as no frame period to spend.
    if (system == 0)
        return 0.0;
    // In MHz from a 24 MHz input. For 0x3037 = 0x13, 0x3036 = 0x69, 0x3035 = 0x11, 0x3034 = 0x1A
    // and 0x3108 = 1: 24 / 3 * 105 / 1 / 2 / 2.5 / 2 = 84.
    return 24.0 / pre * mult / system / root / bitDiv / clockRoot;
}

SimFrameRequest SimOv5640::frameRequest() const {
    std::lock_guard lock(mutex_);
    return frameLocked();
}

SimFrameRequest SimOv5640::frameLocked() const {
    SimFrameRequest frame;
    frame.width = (getLocked(0x3808) << 8) | getLocked(0x3809);
    frame.height = (getLocked(0x380A) << 8) | getLocked(0x380B);
    frame.order = SimBayerOrder::BGGR;
    frame.viewX = static_cast<float>((getLocked(0x3800) << 8) | getLocked(0x3801));
    frame.viewY = static_cast<float>((getLocked(0x3802) << 8) | getLocked(0x3803));
    // The end registers are inclusive, hence the one added: start 0 and end 2623 make a view 2624
    // wide.
    frame.viewWidth =
        static_cast<float>(((getLocked(0x3804) << 8) | getLocked(0x3805)) + 1) - frame.viewX;
    frame.viewHeight =
        static_cast<float>(((getLocked(0x3806) << 8) | getLocked(0x3807)) + 1) - frame.viewY;
    // Raw 16-bit output (the 16-bit bus modes): two bytes a pixel.
    const bool jpeg = (getLocked(0x3821) & 0x20) != 0;
    // The width then counts bytes, while the view keeps its size on the array.
    if (!jpeg && getLocked(0x4300) == 0x30 && getLocked(0x501F) == 0x00)
        frame.width *= 2;
    frame.jpeg = jpeg;
    // The exposure in lines (0x3500-0x3502, in sixteenths) times the gain, against a reference
    // of 1000 lines at gain 16.
    const unsigned lines =
        ((getLocked(0x3500) & 0x0F) << 12) | (getLocked(0x3501) << 4) | (getLocked(0x3502) >> 4);
    const float gain = static_cast<float>(getLocked(0x350B) == 0 ? 16 : getLocked(0x350B));
    const float scale = static_cast<float>(lines) / 1000.0f * gain / 16.0f;
    frame.siteScale = {scale, scale, scale, scale};
    if (bestFocus_)
        frame.defocus = static_cast<float>(std::abs(lensPosition_ - *bestFocus_));
    return frame;
}

void SimOv5640::startFrame() {
    std::lock_guard lock(mutex_);
    if ((getLocked(kRegSystemControl) & 0x40) != 0)
        return;
    const SimFrameRequest frame = frameLocked();
    // A frame takes its period: VTS lines of HTS pixels at the pixel clock.
    const double clock = pixelClockLocked();
    const unsigned hts = ((getLocked(0x380C) & 0x1F) << 8) | getLocked(0x380D);
    const unsigned vts = (getLocked(0x380E) << 8) | getLocked(0x380F);
    // Cycles divided by MHz are microseconds, so the last division makes milliseconds: 2 * 2844 *
    // 1968 at 84 MHz is 133 ms. On a real clock no time is spent here.
    if (platform::clock::isVirtual() && clock > 0.0)
        platform::clock::spend(static_cast<std::uint64_t>(2.0 * hts * vts / clock / 1000.0));
    emitFrameLocked(frame);
}

// Captures the present address; onWriteLocked puts it back after each bus write to that register.
// setReg and reset do not pass through that hook and still change it.
void SimOv5640::holdBusAddress(bool hold) {
    std::lock_guard lock(mutex_);
    heldAddress_.reset();
    if (hold)
        heldAddress_ = getLocked(kRegBusAddress);
}

void SimOv5640::onWriteLocked(std::uint16_t address, std::uint16_t value) {
    // The base has already stored and logged the new value, so holding the address means
    // overwriting it again.
    if (address == kRegBusAddress && heldAddress_)
        setLocked(kRegBusAddress, *heldAddress_);
    if (address == kRegFocusCommand) {
        ++focusCommands_;
        focusPending_ = focusPolls_;
        focusPollsSeen_ = 0;
        // The target position must be in its two registers before this command. Other values count
        // as commands too but leave the lens where it is.
        if (value == 0x1A)
            lensPosition_ =
                (getLocked(kRegFocusPositionHigh) << 8) | getLocked(kRegFocusPositionLow);
    }
    if (address == kRegWhiteBalanceManual && value == 0) {
        for (int i = 0; i < 3; ++i) {
            // Each gain takes two registers, high part first, and keeps 12 bits: 0x0512 becomes
            // 0x05 and 0x12.
            setLocked(static_cast<std::uint16_t>(0x3400 + 2 * i), (autoGains_[i] >> 8) & 0x0F);
            setLocked(static_cast<std::uint16_t>(0x3401 + 2 * i), autoGains_[i] & 0xFF);
        }
    }
}

// Reading the focus status has side effects. With two polls pending, two reads return the stored
// value and the third stores and returns 0, making focusPollsSeen_ 3.
std::uint16_t SimOv5640::onReadLocked(std::uint16_t address) {
    if (address != kRegFocusStatus)
        return getLocked(address);
    ++focusPollsSeen_;
    if (focusPending_ == kNeverAcknowledge)
        return getLocked(address);
    if (focusPending_ > 0) {
        --focusPending_;
        return getLocked(address);
    }
    setLocked(address, 0);
    return 0;
}

// Routes each transfer by the 7-bit address of its id to the powered cameras answering there.
class SimOv5640Pair::Router final : public SimI2CDevice {
public:
    Router(std::uint16_t ownId, SimOv5640Pair& pair) : address_(ownId & 0x7F), pair_(pair) {}

    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override {
        // The list is taken once before writing, so cameras sharing an address all get the write,
        // even one that changes that address. A read is answered by the first camera alone.
        const auto cameras = pair_.answering(address_);
        for (SimOv5640* camera : cameras)
            camera->writeReg(reg, data);
        return cameras.empty() ? SimI2CAck::Nack : SimI2CAck::Ack;
    }
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override {
        const auto cameras = pair_.answering(address_);
        if (cameras.empty())
            return SimI2CAck::Nack;
        return cameras.front()->readReg(reg, length, out);
    }

private:
    const std::uint8_t address_;
    SimOv5640Pair& pair_;
};

SimOv5640Pair::SimOv5640Pair(std::function<bool()> gate)
    : alwaysPowered_(std::make_shared<SimOv5640>()),
      switched_(std::make_shared<SimOv5640>()),
      gate_(std::move(gate)) {}

std::vector<SimOv5640*> SimOv5640Pair::answering(std::uint8_t address) {
    std::vector<SimOv5640*> cameras;
    const bool powered = gate_ ? gate_() : true;
    // Power changes are noticed only when a transfer asks, so the gate going off and on between
    // two transfers causes no reset.
    if (powered != switchedPowered_) {
        // Power-up puts the camera back at its default address.
        if (powered)
            switched_->reset();
        switchedPowered_ = powered;
    }
    if (alwaysPowered_->busAddress() == address)
        cameras.push_back(alwaysPowered_.get());
    if (powered && switched_->busAddress() == address)
        cameras.push_back(switched_.get());
    return cameras;
}

// The routers keep a reference to this pair, so it must outlive their use and stay at the same
// place in memory.
void SimOv5640Pair::attachTo(SimI2CBus& bus) {
    bus.attach(kCamera1Id, std::make_shared<Router>(kCamera1Id, *this));
    bus.attach(kCamera2Id, std::make_shared<Router>(kCamera2Id, *this));
}

std::function<bool()> simGpioBit0(SimBridge& bridge) {
    return [&bridge] { return (bridge.gpio().value & 1) != 0; };
}

void simConnectBlockWrites(SimBridge& bridge, SimI2CBus& bus) {
    auto pending = std::make_shared<std::map<std::uint16_t, std::vector<std::uint8_t>>>();
    bridge.onRequest(0xBB, [&bus, pending](const SimVendorRequest& request) {
        // Pieces collect per wValue until one arrives with wIndex 1. The pieces {0x80, 0x00, 0x11}
        // and {0x22} become a write of 0x11, 0x22 at register 0x8000.
        auto& bytes = (*pending)[request.wValue];
        bytes.insert(bytes.end(), request.payload.begin(), request.payload.end());
        if (request.wIndex != 1)
            return SimVendorReply{};
        std::vector<std::uint8_t> whole;
        // Empties the pending entry before any failure can return, so a bad block never becomes
        // the start of the next one.
        whole.swap(bytes);
        if (whole.size() < 2)
            return SimVendorReply::failure(ERROR_GEN_FAILURE);
        const auto reg = static_cast<std::uint16_t>((whole[0] << 8) | whole[1]);
        const std::vector<std::uint8_t> data(whole.begin() + 2, whole.end());
        if (bus.writeReg(request.wValue, reg, data) != SimI2CAck::Ack)
            return SimVendorReply::failure(ERROR_GEN_FAILURE);
        return SimVendorReply{};
    });
}

void simConnectFrameStart(SimBridge& bridge, SimOv5640Pair& pair, bool twoCameras) {
    bridge.onRequest(0xB1, [&bridge, &pair, twoCameras](const SimVendorRequest&) {
        // A reader with one camera ignores the GPIO bit and uses 0x3C. The search stops at the
        // first match, so one request starts at most one frame even if both cameras share the
        // address.
        const bool first = !twoCameras || (bridge.gpio().value & 0x800000) != 0;
        const std::uint8_t address = first ? 0x3C : 0x3D;
        for (SimOv5640* camera : {&pair.alwaysPowered(), &pair.switched()}) {
            if (camera->busAddress() == address) {
                camera->startFrame();
                break;
            }
        }
        return SimVendorReply{};
    });
}

}  // namespace sim::camreader
