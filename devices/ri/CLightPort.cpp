// The older readers' port-driven lamps.
#include <mutex>

#include "access/RegistryValues.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "ri/CLightZ11.h"
#include "ri/CLightZ14.h"
#include "ri/Logging.h"
#include "ri/Results.h"
#include "ri/SectionWait.h"

namespace ri {

namespace {

// Lights two kinds of lamps by writing a one-byte value to the reader's output port, under the
// critical section of its USB device. Both classes take the same path: Initialize borrows the USB
// device, its section and the port from the reader, SetLight turns a light mode into a port value,
// and SwitchOff and Uninitialize write zero. The helpers hold what the two share, leaving each
// class its own mode table, start value and version. Until Initialize has bound these parts, no
// call reaches the port. The port enters the same section again while a lamp holds it, so the
// section must be re-entrant.
constexpr int kPort = 1;
constexpr int kNoSuchLight = -1;
constexpr std::uint32_t kDark = 0x00;

// Borrowed pointers: the reader owns these parts, so a lamp has to let go of them before the
// reader's members are destroyed.
struct Bound {
    IUsbDevice* usb = nullptr;
    CriticalSection* lock = nullptr;
    IPort* port = nullptr;
};

// -2 or -12 when the reader lacks a part the lamps need, else 0 with the parts in out.
int bindPorts(IReaderDevice* reader, const LightInitParams* params, Bound* out) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    // The reader's getters return null when its section stays busy, so -2 can also mean a timeout.
    // After a failure out may be partly filled, which is why callers copy from it only on 0.
    out->usb = reader->GetUsbDevice();
    out->port = reader->GetPort();
    if (out->usb == nullptr || out->port == nullptr)
        return kBadArgument;
    out->lock = CriticalSectionOf(out->usb->GetCriticalSection());
    return out->lock == nullptr ? kComponentNoLock : kOk;
}

// The commands both port lights share; -2 for an unknown one or missing data.
int portLightCommand(int command, void* data, int lightMode, bool* beepEnabled) {
    // Command 1 stores a whole int, 2 stores one byte and 3 reads one byte, so the caller's buffer
    // must fit the command. Commands 4 to 10 accept null.
    const bool needsData = command == 1 || command == 2 || command == 3;
    if (needsData && data == nullptr)
        return kBadArgument;
    switch (command) {
        case 1:
            *static_cast<int*>(data) = lightMode;
            return kOk;
        case 2:
            *static_cast<std::uint8_t*>(data) = 0xFF;
            return kOk;
        case 3:
            *beepEnabled = *static_cast<std::uint8_t*>(data) != 0;
            return kOk;
        case 4:
            if (*beepEnabled)
                BeepTwice();
            return kOk;
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
            return kOk;
        default:
            return kBadArgument;
    }
}

// Every lamp dark; -2 before Initialize.
int switchOffPort(CriticalSection* lock, IPort* port, std::uint32_t mask, const char* where) {
    if (lock == nullptr || port == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock);
    if (sectionBusy(guard, lock, where))
        return kFailed;
    // The remembered light mode is left alone, so command 1 still reports the last mode SetLight
    // stored, even with the lamps dark.
    return port->Write(kPort, kDark, mask);
}

// Darkens the lamps and forgets the reader's parts; nothing to do before Initialize.
int releasePort(CriticalSection*& lock, IPort*& port, IUsbDevice*& usb, std::uint32_t mask,
                const char* where) {
    if (lock == nullptr || port == nullptr)
        return kOk;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock);
    if (sectionBusy(guard, lock, where))
        return kFailed;
    const int result = port->Write(kPort, kDark, mask);
    // These are references to the lamp's own fields, cleared even if the write failed, so a second
    // release returns 0 at once. A busy section returns earlier and leaves the lamp bound for
    // another try. The guard keeps its own pointer to the section and still unlocks it after lock
    // is null.
    port = nullptr;
    usb = nullptr;
    lock = nullptr;
    return result;
}

// portLightCommand under the lamp's lock; -2 before Initialize.
int lockedPortLightCommand(CriticalSection* lock, IPort* port, int command, void* data,
                           const int* lightMode, bool* beepEnabled, const char* where) {
    if (lock == nullptr || port == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock);
    if (sectionBusy(guard, lock, where))
        return kFailed;
    // The mode comes in as a pointer so that it is read here, with the section held; a copy made
    // by the caller could be outdated by a SetLight that ran during the wait.
    return portLightCommand(command, data, *lightMode, beepEnabled);
}

}  // namespace

CLightZ11::~CLightZ11() {
    if (bound())
        SwitchOff();
}

int CLightZ11::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    Bound parts;
    const int bound = bindPorts(reader, params, &parts);
    if (bound != 0)
        return bound;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(parts.lock);
    if (sectionBusy(guard, parts.lock, "CLightZ11::Initialize"))
        return kFailed;
    // Nothing is stored until the section is held, so a failed bind or a busy section leaves an
    // earlier binding intact. A failed write below does not undo the new one.
    usb_ = parts.usb;
    lock_ = parts.lock;
    port_ = parts.port;
    deviceType_ = params->deviceType;
    // 0x40 is also what SetLight writes for modes outside its table. The result waits until after
    // the pause, and the section stays held throughout.
    const int result = port_->Write(kPort, 0x40, kMask);
    // The lamps of the untriggered readers take their time to settle.
    if (params->continuousOutput == 0)
        Sleep(5000);
    return result;
}

// The mode alone picks the port value: 6 gives 0x80, 9 gives 0x20, 3 gives 0x10 and 0 falls to
// 0x40. The mask argument is logged and remembered, but the write uses kMask.
int CLightZ11::SetLight(int lightMode, int mask) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLightZ11::SetLight"))
        return kFailed;
    logLine("CLightZ11::SetLight: START Light = %d(0x%02X)    Mask = 0x%02X", lightMode, lightMode,
            mask);
    std::uint32_t value = 0x40;
    switch (lightMode) {
        case 1:
        case 5:
        case 6:
        case 7:
            value = 0x80;
            break;
        case 2:
        case 8:
        case 9:
        case 10:
            value = 0x20;
            break;
        case 3:
            value = 0x10;
            break;
        case 4:
        case 11:
        case 12:
        case 13:
        case 18:
            // Returns before the write, so the lamps and the remembered mode stay as they were.
            return kNoSuchLight;
        default:
            break;
    }
    const int result = port_->Write(kPort, value, kMask);
    if (result != 0)
        return result;
    // Stored only after the port reported 0, so command 1 never reports a mode whose write failed.
    lightMode_ = lightMode;
    lastMask_ = static_cast<std::uint8_t>(mask & 0xFF);
    return kOk;
}

// Works without Initialize. This version is below the 0x250C at which CReaderDevice sends its
// lights sensing command, so that command is not sent for this lamp.
int CLightZ11::GetVersion(std::uint16_t* version, bool) {
    if (version == nullptr)
        return kBadArgument;
    *version = 0x0100;
    return kOk;
}

int CLightZ11::ExecuteCommand(int command, void* data) {
    return lockedPortLightCommand(lock_, port_, command, data, &lightMode_, &beepEnabled_,
                                  "CLightZ11::ExecuteCommand");
}

int CLightZ11::SwitchOff() {
    return switchOffPort(lock_, port_, kMask, "CLightZ11::SwitchOff");
}

int CLightZ11::Uninitialize() {
    return releasePort(lock_, port_, usb_, kMask, "CLightZ11::Uninitialize");
}

CLightZ14::~CLightZ14() {
    if (bound())
        SwitchOff();
}

int CLightZ14::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    Bound parts;
    const int bound = bindPorts(reader, params, &parts);
    if (bound != 0)
        return bound;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(parts.lock);
    if (sectionBusy(guard, parts.lock, "CLightZ14::Initialize"))
        return kFailed;
    usb_ = parts.usb;
    lock_ = parts.lock;
    port_ = parts.port;
    deviceType_ = params->deviceType;
    // Starts dark, unlike CLightZ11, and without a pause.
    return port_->Write(kPort, kDark, kMask);
}

// The values differ from CLightZ11: mode 1 gives 0x40 here and 0x80 there, mode 2 gives 0x80
// instead of 0x20, and mode 3 is refused. Modes outside the table darken the lamps.
int CLightZ14::SetLight(int lightMode, int) {
    if (!bound())
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CLightZ14::SetLight"))
        return kFailed;
    std::uint32_t value = kDark;
    switch (lightMode) {
        case 1:
        case 5:
        case 6:
        case 7:
            value = 0x40;
            break;
        case 2:
        case 8:
        case 9:
        case 10:
            value = 0x80;
            break;
        case 3:
        case 4:
        case 11:
        case 12:
        case 13:
        case 18:
            return kNoSuchLight;
        default:
            break;
    }
    const int result = port_->Write(kPort, value, kMask);
    if (result != 0)
        return result;
    lightMode_ = lightMode;
    return kOk;
}

// 0xCCCC is above 0x250C, so with the video sensor in use and this lamp initialised, CReaderDevice
// does send its lights sensing command.
int CLightZ14::GetVersion(std::uint16_t* version, bool) {
    if (version == nullptr)
        return kBadArgument;
    *version = 0xCCCC;
    return kOk;
}

int CLightZ14::ExecuteCommand(int command, void* data) {
    return lockedPortLightCommand(lock_, port_, command, data, &lightMode_, &beepEnabled_,
                                  "CLightZ14::ExecuteCommand");
}

int CLightZ14::SwitchOff() {
    return switchOffPort(lock_, port_, kMask, "CLightZ14::SwitchOff");
}

int CLightZ14::Uninitialize() {
    return releasePort(lock_, port_, usb_, kMask, "CLightZ14::Uninitialize");
}

}  // namespace ri
