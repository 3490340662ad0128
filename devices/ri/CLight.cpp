// The older readers' lights controller.
#include "ri/CLight.h"

#include <mutex>

#include "access/RegistryValues.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "ri/Logging.h"
#include "ri/Results.h"
#include "ri/SectionWait.h"

namespace ri {

namespace {

constexpr std::uint8_t kControllerCommand = 0xE9;
constexpr std::uint8_t kVersionCommand = 0xEF;
constexpr std::uint8_t kStatusCommand = 0xFD;
constexpr std::uint8_t kBeepCommand = 0xFA;

// The codes from here to kSetFamily are the second byte of a kControllerCommand request and go
// through command(); the version, status and beep commands above are requests of their own.
constexpr std::uint8_t kAllOff = 0x00;
constexpr std::uint8_t kWhite = 0x01;
constexpr std::uint8_t kInfrared = 0x05;
constexpr std::uint8_t kMode128 = 0x10;
constexpr std::uint8_t kDiode1Off = 0x26;
constexpr std::uint8_t kSetFamily = 0x30;

constexpr int kMode128Light = 128;
// The lights answer a transport without a critical section so.

int high(std::uint16_t version) {
    // The upper byte serves as the controller family: 0x2505 belongs to 0x25.
    return version >> 8;
}

int lowByte(std::uint16_t version) {
    return version & 0xFF;
}

// The abilities' diode bits, in the order they are asked.
std::uint8_t diodeLayoutOf(std::uint32_t abilities) {
    // The first bit found wins, and the order is not numeric: with both 0x800000 and 0x400000 set
    // the layout is 3.
    if ((abilities & 0x100000u) != 0)
        return 1;
    if ((abilities & 0x200000u) != 0)
        return 2;
    if ((abilities & 0x800000u) != 0)
        return 3;
    if ((abilities & 0x400000u) != 0)
        return 4;
    return 0;
}

// Two mask bits to one LED bit each, for the new layout's white (mode 7) or infrared (mode 10)
// groups.
std::uint8_t mapMask(int mask, const std::uint8_t (&bits)[4]) {
    std::uint8_t out = 0;
    // Either bit of a pair turns its LED on. With the white table, mask 0x0D touches pairs 0 and 1
    // and gives 0x02 | 0x01 = 0x03; mask 0xFF gives 0x0F, the same as mode 1.
    for (int pair = 0; pair < 4; ++pair)
        if ((mask & (3 << (2 * pair))) != 0)
            out = static_cast<std::uint8_t>(out | bits[pair]);
    return out;
}

}  // namespace

// Leaves the lights off when the object goes away. This still sends a command, so the transport
// must outlive the object unless Uninitialize came first.
CLight::~CLight() {
    if (bound())
        SwitchOff();
}

// Sends one controller request and returns the transport error, kNoEcho or the device's status
// byte. It does not lock; callers hold the section already.
int CLight::command(std::uint8_t code, std::uint8_t argument) {
    const std::uint8_t request[] = {kControllerCommand, code, argument};
    std::uint8_t reply[2] = {};
    const int sent = usb_->Command(request, sizeof request, reply, sizeof reply);
    if (sent != 0)
        return sent;
    if (reply[0] != kControllerCommand)
        return kNoEcho;
    return reply[1];
}

// Version 0x2505 has the new LED bits although 0x2506 to 0x250B do not; from 0x250C on the test
// holds for each version.
bool CLight::newLayout() const {
    return version_ == 0x2505 || version_ >= 0x250C;
}

// Binds the object, then brings the device to a known state: version, lights off, mode 128 off.
// The binding is stored before the first command, because GetVersion and SetLight need it, and it
// stays in place if one of them fails.
int CLight::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    if (usb == nullptr)
        return kBadArgument;
    CriticalSection* lock = CriticalSectionOf(usb->GetCriticalSection());
    if (lock == nullptr)
        return kComponentNoLock;
    // Held to the end while GetVersion and SetLight enter the same section again. Unlike in the
    // other methods, a failed entry has no result code here.
    std::lock_guard guard(*lock);
    // -1 is none of the colours 1 to 3, so the first request for one of them is not skipped as
    // unchanged.
    diodeColour_[0] = diodeColour_[1] = -1;
    diodeMode_[0] = diodeMode_[1] = 0;
    usb_ = usb;
    lock_ = lock;
    videoChip_ = reader->GetVideoChip();
    mode128Available_ = params->filterFitted != 0;
    deviceType_ = params->deviceType;
    abilities_ = params->abilities;
    diodeLayout_ = diodeLayoutOf(abilities_);

    logLine("CLight::Initialize(): GetVersion");
    std::uint16_t version = 0;
    // Must come before SetLight, which picks its arguments by version_.
    int result = GetVersion(&version, true);
    if (result != 0)
        return result;
    logLine("CLight::Initialize(): SetLight(LM_OFF)");
    result = SetLight(LM_OFF, 0xFF);
    if (result != 0)
        return result;
    // The real state is unknown at this point. Claiming it is on makes the next call send the off
    // command instead of returning early as unchanged.
    mode128On_ = true;
    result = setMode128(false);
    logLine("CLight::Initialize(): end");
    return result;
}

// Does nothing, successfully, when the filter is not fitted or the state is already right. The new
// state is noted only after the device accepted it, so a failed switch can be tried again.
int CLight::setMode128(bool on) {
    if (!mode128Available_ || on == mode128On_)
        return kOk;
    const int result = command(kMode128, on ? 1 : 0);
    if (result != 0)
        return result;
    Sleep(30);
    mode128On_ = on;
    return kOk;
}

// Turns a light mode into a controller code and argument, then sends them. The mask counts only
// for modes 7, 10, 13 and 128. Failures leave lightMode_ at the last mode that worked.
int CLight::SetLight(int lightMode, int mask) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLight::SetLight"))
        return kFailed;
    logLine("CLight::SetLight: LightMode = %d", lightMode);
    const bool fresh = newLayout();
    // Cannot be true together with fresh, as versions 0x0E00 to 0x0EFF lie below 0x2505.
    const bool e0 = high(version_) == 0x0E;
    const auto maskByte = static_cast<std::uint8_t>(mask & 0xFF);
    std::uint8_t code = kAllOff;
    std::uint8_t argument = 0;
    int result = 0;
    switch (lightMode) {
        case 1:
            code = kWhite;
            argument = fresh ? 0x0F : 0xFF;
            break;
        case 2:
            code = kInfrared;
            argument = fresh ? 0xF0 : 0xFF;
            break;
        case 3:
            code = 0x0B;
            break;
        // These modes share one command, but lightMode_ keeps the number that was asked for.
        case 4:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
            code = 0x0F;
            argument = 3;
            break;
        case 5:
            code = kWhite;
            // Mode 5 sends 2 to version 0x0E00, 0x0C to 0x2505 and 0xF0 to 0x2503. The new layout
            // packs each pair of old mask bits into one, so 0xF0 shrinks to 0x0C.
            argument = e0 ? 2 : (fresh ? 0x0C : 0xF0);
            break;
        case 6:
            code = kWhite;
            argument = e0 ? 1 : (fresh ? 0x03 : 0x0F);
            break;
        case 7:
            code = kWhite;
            argument = fresh ? mapMask(mask, {0x02, 0x01, 0x08, 0x04}) : maskByte;
            break;
        case 8:
            code = kInfrared;
            argument = e0 ? 2 : (fresh ? 0xC0 : 0xF0);
            break;
        case 9:
            code = kInfrared;
            argument = e0 ? 1 : (fresh ? 0x30 : 0x0F);
            break;
        case 10:
            code = kInfrared;
            // Same pairing as mode 7, with the results in the upper four bits, where the new
            // layout has its infrared LEDs.
            argument = fresh ? mapMask(mask, {0x20, 0x10, 0x80, 0x40}) : maskByte;
            break;
        case 11:
            code = 0x0F;
            argument = 2;
            break;
        case 12:
            code = 0x0F;
            argument = 1;
            break;
        case 13:
            code = 0x0F;
            argument = maskByte;
            break;
        case 14:
            code = 0x19;
            break;
        case 15:
            code = 0x18;
            break;
        case 16:
            code = 0x1A;
            break;
        case 17:
            code = 0x0C;
            break;
        // An unlisted mode keeps kAllOff, so it turns the lights off and is still recorded as the
        // current mode. Mode 128 also lands here, but the branch below handles it without using
        // code.
        default:
            break;
    }
    if (lightMode == kMode128Light) {
        result = setMode128(mask != 0);
    } else {
        result = command(code, argument);
        // This controller needs a moment before an XGA frame sees the new LEDs.
        if (result == 0 && (code == kWhite || code == kInfrared) && version_ == 0x2503 &&
            videoChip_ != nullptr && videoChip_->GetVideoMode() == 3)
            Sleep(7);
    }
    if (result != 0)
        return result;
    lightMode_ = lightMode;
    logLine("CLight::SetLight: nRes = %d", result);
    return kOk;
}

int CLight::SwitchOff() {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLight::SwitchOff"))
        return kFailed;
    return command(kAllOff, 0);
}

// Turns the lights off and drops the binding, even if the device refused the command. With a busy
// section the object stays bound and the call can be repeated.
int CLight::Uninitialize() {
    if (!bound())
        return kOk;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLight::Uninitialize"))
        return kFailed;
    const int result = command(kAllOff, 0);
    usb_ = nullptr;
    videoChip_ = nullptr;
    // The guard keeps its own reference to the section, so it still unlocks after this pointer is
    // cleared.
    lock_ = nullptr;
    return result;
}

// Asks the device on each call; the second parameter is not used. The version is stored for
// newLayout and the other version tests even when the returned status is not zero.
int CLight::GetVersion(std::uint16_t* version, bool) {
    if (version == nullptr || !bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLight::GetVersion"))
        return kFailed;
    const std::uint8_t request[] = {kVersionCommand};
    std::uint8_t reply[4] = {};
    const int sent = usb_->Command(request, sizeof request, reply, sizeof reply);
    if (sent != 0)
        return sent;
    if (reply[0] != kVersionCommand)
        return kNoEcho;
    // Low byte first: reply bytes 0x05 and 0x25 give 0x2505.
    version_ = static_cast<std::uint16_t>(reply[2] + 256 * reply[3]);
    *version = version_;
    logLine("CLight::GetVersion: nVersion = 0x%4x", version_);
    return reply[1];
}

// Expects the caller to hold the section. A nonzero device status is reported as kNoEcho as well,
// and *value is written only on success.
int CLight::statusByte(std::uint8_t* value) {
    const std::uint8_t request[] = {kStatusCommand};
    std::uint8_t reply[4] = {};
    const int sent = usb_->Command(request, sizeof request, reply, sizeof reply);
    if (sent != 0)
        return sent;
    if (reply[0] != kStatusCommand || reply[1] != 0)
        return kNoEcho;
    *value = reply[2];
    return kOk;
}

int CLight::beep() {
    if (!beepEnabled_)
        return kOk;
    const int family = high(version_);
    // These versions use BeepTwice instead of the beep command: 0x2502 does, because its low byte
    // is 2, while 0x2503 gets the command.
    if (family == 0x09 || family == 0x01 || family == 0x08 || lowByte(version_) <= 2 ||
        version_ == 0x2505) {
        BeepTwice();
        return kOk;
    }
    const std::uint8_t request[] = {kBeepCommand};
    std::uint8_t reply[2] = {};
    const int sent = usb_->Command(request, sizeof request, reply, sizeof reply);
    if (sent != 0)
        return sent;
    if (reply[0] != kBeepCommand)
        return kNoEcho;
    if (reply[1] != 0)
        return reply[1];
    // The section is still held during this pause, so other users of the transport wait too.
    Sleep(100);
    return kOk;
}

// The type behind data depends on the code: an int to fill for 1, a byte to fill for 2, a byte to
// read for 3 and 6, and DiodeColorParams for 5. The other codes do not look at it.
int CLight::ExecuteCommand(int commandCode, void* data) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLight::ExecuteCommand"))
        return kFailed;
    const bool needsData = commandCode == 1 || commandCode == 2 || commandCode == 3 ||
                           commandCode == 5 || commandCode == 6;
    if (needsData && data == nullptr)
        return kBadArgument;
    switch (commandCode) {
        case 1:
            *static_cast<int*>(data) = lightMode_;
            return kOk;
        case 2: {
            auto* out = static_cast<std::uint8_t*>(data);
            // Only these device types are asked for their status; the others get 0xFF without an
            // exchange.
            if (deviceType_ == 4 || deviceType_ == 8 || deviceType_ == 36)
                return statusByte(out);
            *out = 0xFF;
            return kOk;
        }
        case 3:
            beepEnabled_ = *static_cast<std::uint8_t*>(data) != 0;
            return kOk;
        case 4:
            return beep();
        case 5: {
            const auto* p = static_cast<const DiodeColorParams*>(data);
            return DiodeColor(p->diode, p->colour, p->mode);
        }
        case 6: {
            const int result = command(kSetFamily, *static_cast<std::uint8_t*>(data));
            if (result != 0)
                return result;
            std::uint16_t version = 0;
            // Read again after the family was set, because version_ decides the LED layout and the
            // diode codes from here on.
            return GetVersion(&version, true);
        }
        case 7:
        case 8:
        case 9:
        case 10:
            return kOk;
        default:
            return kBadArgument;
    }
}

// Sets one diode, 0 or 1, and remembers colour and mode so that a repeated request costs no
// exchange. Colours outside 1 to 3 turn the diode off.
int CLight::DiodeColor(std::uint8_t diode, int colour, std::uint8_t mode) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLight::DiodeColor"))
        return kFailed;
    logLine("CLight::DiodeColor: START");
    if (diode > 1)
        return kBadArgument;
    // Done before the comparison below, so both numbers share the remembered state of diode 0.
    if (diodeLayout_ == 1 && diode == 1) {
        logLine("CLight::DiodeColor: move diode #1 to #0, cause of only one diode in device");
        diode = 0;
    }
    if (diodeColour_[diode] == colour && diodeMode_[diode] == mode) {
        logLine("CLight::DiodeColor: Exit - mode is the same");
        return kOk;
    }
    const int family = high(version_);
    std::uint8_t code = 0;
    std::uint8_t argument = mode;
    if (diode == 0) {
        if (family == 0x09) {
            const int result = command(kDiode1Off, 0);
            if (result != 0)
                return result;
            Sleep(10);
            // Recorded at once: if the next command fails, a later request for the previous colour
            // is still sent rather than skipped as unchanged.
            diodeColour_[0] = 0;
            diodeMode_[0] = 0;
        }
        if (colour >= 1 && colour <= 3) {
            // Colours 1, 2 and 3 become codes 0x20, 0x21 and 0x22. Off has no code of its own here
            // and is sent as 0x22 with argument 0.
            code = static_cast<std::uint8_t>(0x20 + colour - 1);
        } else {
            code = 0x22;
            argument = 0;
        }
    } else {
        // For these versions a request for diode 1 succeeds without a command, and the remembered
        // state stays as it was.
        if (family == 0x09 || family == 0x08 || version_ == 0x0E00 || lowByte(version_) <= 2)
            return kOk;
        if (colour >= 1 && colour <= 3) {
            // Colours 1, 2 and 3 become 0x23, 0x24 and 0x25; the code after them, 0x26, is off.
            code = static_cast<std::uint8_t>(0x23 + colour - 1);
        } else {
            code = kDiode1Off;
            argument = 0;
        }
    }
    const int result = command(code, argument);
    if (result != 0)
        return result;
    // Stored only after the device accepted the command, so a failed request is sent again when
    // repeated.
    diodeColour_[diode] = colour;
    diodeMode_[diode] = mode;
    logLine("CLight::DiodeColor: END(%d)", 0);
    return kOk;
}

}  // namespace ri
