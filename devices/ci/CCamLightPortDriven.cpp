/*
 * Switches lights by writing port pins directly instead of sending commands to a controller.
 * CCamLightZ11 works out a board variant, turns a light mode into a Group and lets group() look up
 * the port, value and mask for writeGroup. CCamLightZ14 has fixed pins and only chooses between
 * the GPIO port on FX3 devices and port D. Initialize has to run first in both: it stores the
 * device mutex, without which port writes are refused with kNoMutex, and sets the port D
 * directions where they are needed.
 */
#include "ci/CCamLightPortDriven.h"

#include <string>

#include "access/IUsbDevice.h"
#include "access/RegistryValues.h"
#include "ci/CCamLight.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "LightSupport.h"

namespace ci {

namespace {

using namespace lights;

constexpr int kLightPortD = 1;
constexpr int kLightGpio = 3;
constexpr std::uint32_t kLightAllBits = 0xFFFFFFFF;
// Port D pin 2 is driven by the probe; pin 4 reads it back on boards wired for it.
constexpr std::uint32_t kProbeOut = 0x04;
constexpr std::uint32_t kProbeIn = 0x10;
// Bits 20 and 19, the two lines of diode 0.
constexpr std::uint32_t kDiodeMask = 0x180000;

// Lists the commands that dereference data; one added later belongs here too, so that null is
// rejected before the cast.
bool usesData(int command) {
    switch (command) {
        case LEC_GET_LIGHT_MODE:
        case LEC_GET_CHARGE:
        case LEC_ENABLE_BEEP:
        case LEC_DIODE_COLOR:
        case LEC_GET_DIODE_COLOR:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- CCamLightZ11 ----

CCamLightZ11::~CCamLightZ11() {
    if (m_deviceMutex.load() != nullptr)
        SwitchOff();
}

// Finds the port write for a light group on the current board. There are three wirings: the GPIO
// board, GPIO bits 0x10 and 0x20 for device types 32 and 67, and port D. The mask names the pins a
// write may change and spans the lights of its wiring, so lighting one group also clears the
// others.
PortGroup CCamLightZ11::group(Group g) const {
    const bool gpioBoard = m_variant.load() == kVariantGpio;
    const bool gpioPair = !gpioBoard && (m_deviceType == 32 || m_deviceType == 67);
    const bool split = m_variant.load() == kVariantLoopback || gpioBoard;
    // Only the loopback and GPIO variants can light half a group; elsewhere a half becomes the
    // whole. WhiteA on a plain port D board thus writes 0xC0, where the loopback variant writes
    // 0x40.
    if (!split) {
        if (g == Group::WhiteA || g == Group::WhiteB)
            g = Group::White;
        if (g == Group::InfraredA || g == Group::InfraredB)
            g = Group::Infrared;
    }
    // Bits 24 to 21, 18, 5 and 2, which cover the GPIO board's rows and Group1 to Group3. Those
    // three bypass the table and use the GPIO port on any variant.
    constexpr std::uint32_t kGpioMask = 0x1E40024;
    switch (g) {
        case Group::Group3:
            return {kLightGpio, 0x1000024, kGpioMask};
        case Group::Group2:
            return {kLightGpio, 0x1000004, kGpioMask};
        case Group::Group1:
            return {kLightGpio, 0x1000020, kGpioMask};
        default:
            break;
    }
    struct Row {
        std::uint32_t gpioBoard, gpioPair, portD;
    };
    // Indexed by the Group value, so the rows must stay in the order of the enumeration. Where the
    // halves differ, a full row is the OR of both: 0x40 | 0x80 = 0xC0 and 0x1200000 | 0x1400000 =
    // 0x1600000.
    static constexpr Row kRows[] = {
        {0x1600000, 0x10, 0xC0},  // white
        {0x1200000, 0x10, 0x40},  // white A
        {0x1400000, 0x10, 0x80},  // white B
        {0x1840000, 0x20, 0x28},  // infrared
        {0x1040000, 0x20, 0x08},  // infrared A
        {0x1800000, 0x20, 0x20},  // infrared B
    };
    if (g == Group::Off) {
        // Bit 24 stays set here, as in the GPIO board's lit rows; SetLight clears it for modes 3
        // and 30.
        if (gpioBoard)
            return {kLightGpio, 0x1000000, kGpioMask};
        return gpioPair ? PortGroup{kLightGpio, 0x00, 0x30} : PortGroup{kLightPortD, 0x00, 0xE8};
    }
    const Row& row = kRows[static_cast<int>(g)];
    if (gpioBoard)
        return {kLightGpio, row.gpioBoard, kGpioMask};
    // 0xE8 is the OR of the white pins 0xC0 and the infrared pins 0x28.
    return gpioPair ? PortGroup{kLightGpio, row.gpioPair, 0x30}
                    : PortGroup{kLightPortD, row.portD, 0xE8};
}

// Locks for itself, so it serves callers that already hold the recursive mutex, such as SetLight,
// as well as LEC_UNINITIALIZE, which doesn't.
int CCamLightZ11::writeGroup(const PortGroup& g) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    return m_port->Write(g.port, g.value, g.mask);
}

int CCamLightZ11::SwitchOff() {
    logLightLine("CCamLightZ11::SwitchOff: START ");
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    logLightLine("CCamLightZ11::SwitchOff: got mutex ");
    return writeGroup(group(Group::Off));
}

int CCamLightZ11::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    if (!takeInterface(m_usb, reader->GetUsbDevice(), "CCamLightZ11", "USBDevice") ||
        !takeInterface(m_port, reader->GetPort(), "CCamLightZ11", "Port") ||
        !takeInterface(m_chip, reader->GetVideoChip(), "CCamLightZ11", "VideoChip"))
        return kNoInterface;
    m_deviceType = params->deviceType;
    m_abilities = params->abilities;
    m_diodeCount = diodeCountFromAbilities(m_abilities);
    std::recursive_mutex* mutex = m_usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;
    m_deviceMutex = mutex;
    std::lock_guard lock(*mutex);
    if (!m_usb->IsFX3()) {
        // Pin 2 has to be an output before GetVersion probes with it; the other four are the light
        // pins of mask 0xE8. FX3 devices skip both this and the probe.
        const std::uint32_t direction = 0xEC;  // pins 7, 6, 5, 3 and 2 driven
        m_port->SetDirection(kLightPortD, &direction, kLightAllBits);
    }
    logLightLine("CCamLightZ11::Initialize(): GetVersion");
    std::uint16_t variant = 0;
    // The variant decides which pins group() returns, so it is needed before the first SetLight.
    int result = GetVersion(&variant, false);
    if (result != kOk)
        return result;
    logLightLine("CCamLightZ11::Initialize(): SetLight(LM_OFF)");
    result = SetLight(LM_OFF, 0xFF);
    if (result != kOk)
        return result;
    logLightLine("CCamLightZ11::Initialize(): end");
    return kOk;
}

// The version here is a board variant, worked out from the hardware rather than read from a
// controller. Zero in m_variant means it is still unknown, and refresh repeats the detection.
int CCamLightZ11::GetVersion(std::uint16_t* version, bool refresh) {
    if (version == nullptr)
        return kBadArgument;
    const std::uint16_t known = m_variant.load();
    if (known != 0 && !refresh) {
        *version = known;
        logLightLine("CCamLightZ11::GetVersion - %x", known);
        return kOk;
    }
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    int result = kOk;
    std::uint16_t variant = kVariantPlain;
    // New firmware settles the variant without a probe, and an FX3 device without it counts as
    // plain.
    if (m_usb->IsNewFirmware()) {
        variant = kVariantGpio;
    } else if (!m_usb->IsFX3()) {
        std::uint32_t pins = 0;
        // Drives pin 2 high, then low, and looks for pin 4 to follow. Both reads are needed: a pin
        // 4 that is high for another reason would still be high after the second write. Reading
        // 0x14 and then 0x00 gives kVariantLoopback. The mask kProbeOut leaves the light pins
        // alone.
        m_port->Write(kLightPortD, kProbeOut, kProbeOut);
        result = m_port->Read(kLightPortD, &pins);
        if (result == kOk && (pins & kProbeIn) != 0) {
            m_port->Write(kLightPortD, 0, kProbeOut);
            result = m_port->Read(kLightPortD, &pins);
            if (result == kOk && (pins & kProbeIn) == 0)
                variant = kVariantLoopback;
        }
    }
    m_variant = variant;
    *version = variant;
    return result;
}

// Translates a mode into one group write. The mask does not reach the pins and only takes part in
// the repeat test. Mode and mask are stored on success, so a failed request isn't skipped when it
// is made again.
int CCamLightZ11::SetLight(int lightMode, int mask) {
    const auto maskByte = static_cast<std::uint8_t>(mask);
    // FX3 devices other than types 32 and 67 get kOk without a port write, before the mutex is
    // looked at.
    if (m_usb != nullptr && m_usb->IsFX3() && m_deviceType != 32 && m_deviceType != 67)
        return kOk;
    if (lightMode == m_currentMode.load() && maskByte == m_currentMask.load()) {
        logLightLine(
            "CCamLightZ11::SetLight: Skip light, the same Light = %d(0x%02X) Mask = 0x%02X",
            lightMode, lightMode, maskByte);
        return kOk;
    }
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    logLightLine("CCamLightZ11::SetLight: START Light = %d(0x%02X)    Mask = 0x%02X", lightMode,
                 lightMode, maskByte);
    int result = kOk;
    switch (lightMode) {
        case 1:
        case 7:
            result = writeGroup(group(Group::White));
            break;
        case 2:
        case 10:
        case 27:
            result = writeGroup(group(Group::Infrared));
            break;
        case 5:
        case 23:
            result = writeGroup(group(Group::WhiteA));
            break;
        case 6:
        case 24:
            result = writeGroup(group(Group::WhiteB));
            break;
        case 8:
        case 25:
            result = writeGroup(group(Group::InfraredA));
            break;
        case 9:
        case 26:
            result = writeGroup(group(Group::InfraredB));
            break;
        case 4:
        case 13:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
            result = writeGroup(group(Group::Group3));
            break;
        case 11:
            result = writeGroup(group(Group::Group2));
            break;
        case 12:
            result = writeGroup(group(Group::Group1));
            break;
        case 3:
        case 30:
            // These modes have a pin pattern only on the GPIO board. Other boards keep their
            // current light, yet the mode is recorded because result is still kOk.
            if (m_variant.load() == kVariantGpio)
                result = writeGroup({kLightGpio, 0x00, 0x1E40024});
            break;
        // A mode without a case turns the lights off.
        default:
            result = SwitchOff();
            break;
    }
    // The chip is told the time even if the write failed; m_currentMode stays unchanged in that
    // case.
    TimeStamp moment;
    moment.SetNow();
    moment.value = lightMode;
    m_chip->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &moment);
    if (result == kOk) {
        m_currentMode = lightMode;
        m_currentMask = maskByte;
    }
    return result;
}

// Only diode 0 has pins here. Diode 1 is just remembered, and higher numbers are ignored with kOk.
int CCamLightZ11::diodeColor(const DiodeColorParams& p) {
    logLightLine("CCamLightZ11::ExecuteCommand: LEC_DIODE_COLOR num = %d color = %d", p.diode,
                 p.colour);
    std::uint8_t diode = p.diode;
    if (m_diodeCount == 1 && diode == 1) {
        logLightLine(
            "CCamLightZ11::ExecuteCommand: move diode #1 to #0, cause of only one diode in "
            "device");
        diode = 0;
    }
    if (diode > 1)
        return kOk;
    if (m_diodeColour[diode] == p.colour) {
        logLightLine("CCamLightZ11::ExecuteCommand:DIODES Exit - mode is the same");
        return kOk;
    }
    if (diode == 0) {
        // Bit 20 is colour 1, bit 19 is colour 2, and colour 3 sets both: 0x100000 | 0x080000 =
        // 0x180000.
        static constexpr std::uint32_t kColour[] = {0, 0x100000, 0x080000, 0x180000};
        if (p.colour >= 1 && p.colour <= 3)
            writeGroup({kLightGpio, kColour[p.colour], kDiodeMask});
    }
    m_diodeColour[diode] = p.colour;
    return kOk;
}

int CCamLightZ11::ExecuteCommand(int command, void* data) {
    // Commands numbered above LEC_GET_DIODE_COLOR are refused here, even where CCamLight accepts
    // them.
    if (command < LEC_GET_LIGHT_MODE || command > LEC_GET_DIODE_COLOR)
        return kBadArgument;
    if (data == nullptr && usesData(command))
        return kBadArgument;
    // Tested once for all commands as the sign that Initialize got far enough; the cases that
    // touch the device take the lock themselves or in writeGroup.
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    auto* bytes = static_cast<std::uint8_t*>(data);
    switch (command) {
        case LEC_GET_LIGHT_MODE:
            *static_cast<int*>(data) = m_currentMode;
            return kOk;
        case LEC_GET_CHARGE:
            bytes[0] = 0xFF;
            return kOk;
        case LEC_ENABLE_BEEP:
            m_beep = bytes[0];
            return kOk;
        case LEC_BEEP: {
            std::lock_guard lock(*mutex);
            if (m_beep.load() != 0)
                BeepTwice();
            return kOk;
        }
        case LEC_DIODE_COLOR: {
            std::lock_guard lock(*mutex);
            // Diode pins are used on the GPIO board only; other variants get kOk and nothing is
            // stored.
            if (m_variant.load() == kVariantGpio)
                diodeColor(*static_cast<const DiodeColorParams*>(data));
            return kOk;
        }
        case LEC_UNINITIALIZE:
            // Sets both diode bits, the same pin state as colour 3.
            return writeGroup({kLightGpio, kDiodeMask, kDiodeMask});
        case LEC_GET_DIODE_COLOR: {
            auto* p = static_cast<DiodeColorParams*>(data);
            if (p->diode != 0)
                return kBadArgument;
            p->colour = m_diodeColour[0];
            p->mode = m_diodeMode[0];
            return kOk;
        }
        default:  // family, last charge, keyboard and external light: nothing here
            return kOk;
    }
}

// ---- CCamLightZ14 ----

CCamLightZ14::~CCamLightZ14() {
    // The mutex is stored after m_usb and m_port, so a non-null one means writeGroup has both to
    // work with.
    if (m_deviceMutex.load() != nullptr)
        writeGroup(0x00, 0x00);
}

// Callers pass both encodings of the same state and the device kind picks one: mask 0x30 on the
// GPIO port, 0xC0 on port D. Both lights lie inside each mask, so lighting one clears the other.
int CCamLightZ14::writeGroup(std::uint32_t fx3Value, std::uint32_t fx2Value) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    if (m_usb->IsFX3())
        return m_port->Write(kLightGpio, fx3Value, 0x30);
    return m_port->Write(kLightPortD, fx2Value, 0xC0);
}

int CCamLightZ14::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    // No video chip is taken, which is why this SetLight records no light time.
    if (!takeInterface(m_usb, reader->GetUsbDevice(), "CCamLightZ14", "USBDevice", "nullptr") ||
        !takeInterface(m_port, reader->GetPort(), "CCamLightZ14", "Port", "nullptr"))
        return kNoInterface;
    m_deviceType = params->deviceType;
    std::recursive_mutex* mutex = m_usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;
    m_deviceMutex = mutex;
    std::lock_guard lock(*mutex);
    logLightLine("CCamLightZ14::Initialize(): GetVersion");
    // The result can be ignored: with the mutex stored and a valid pointer, this GetVersion has no
    // way left to fail.
    GetVersion(&m_version, false);
    if (!m_usb->IsFX3()) {
        logLightLine("CCamLightZ14::Initialize(): Set Direction of Port D  0xC0  ");
        // Makes pins 7 and 6 outputs, the two that writeGroup uses on port D; this has to precede
        // the first light write.
        const std::uint32_t direction = 0xC0;
        m_port->SetDirection(kLightPortD, &direction, kLightAllBits);
    }
    logLightLine("CCamLightZ14::Initialize(): SetLight(LM_OFF)");
    const int result = SetLight(LM_OFF, 0xFF);
    if (result != kOk)
        return result;
    logLightLine("CCamLightZ14::Initialize(): end");
    return kOk;
}

// Writes even for a repeated mode and ignores the mask. There are no halves here, so modes 5 and 6
// give the same white as mode 1, and modes 8 and 9 the same infrared as mode 2.
int CCamLightZ14::SetLight(int lightMode, int) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    logLightLine("CCamLightZ14::SetLight: START");
    int result = kOk;
    switch (lightMode) {
        case 1:
        case 5:
        case 6:
        case 7:
            // On the GPIO port white is bit 5 and infrared bit 4, the reverse of the 0x10 and 0x20
            // pair in CCamLightZ11.
            result = writeGroup(0x20, 0x40);
            break;
        case 2:
        case 8:
        case 9:
        case 10:
        case 27:
            result = writeGroup(0x10, 0x80);
            break;
        default:
            result = writeGroup(0x00, 0x00);
            break;
    }
    logLightLine("CCamLightZ14::SetLight: nRes = %d", result);
    if (result == kOk)
        m_currentMode = lightMode;
    return result;
}

// Reports a constant, so the refresh argument has no effect, but it still answers kNoMutex before
// Initialize.
int CCamLightZ14::GetVersion(std::uint16_t* version, bool) {
    if (version == nullptr)
        return kBadArgument;
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    *version = kVersion;
    return kOk;
}

int CCamLightZ14::ExecuteCommand(int command, void* data) {
    if (command < LEC_GET_LIGHT_MODE || command > LEC_GET_DIODE_COLOR)
        return kBadArgument;
    // LEC_DIODE_COLOR may come with null data, because it falls to the default case and data isn't
    // read there.
    if (data == nullptr && usesData(command) && command != LEC_DIODE_COLOR)
        return kBadArgument;
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    auto* bytes = static_cast<std::uint8_t*>(data);
    switch (command) {
        case LEC_GET_LIGHT_MODE:
            *static_cast<int*>(data) = m_currentMode;
            return kOk;
        case LEC_GET_CHARGE:
            bytes[0] = 0xFF;
            return kOk;
        case LEC_ENABLE_BEEP:
            m_beep = bytes[0];
            return kOk;
        case LEC_BEEP:
            if (m_beep.load() != 0)
                BeepTwice();
            return kOk;
        case LEC_GET_DIODE_COLOR: {
            // The diode number is not looked at, so colour and mode 0 are reported for any diode.
            auto* p = static_cast<DiodeColorParams*>(data);
            p->colour = 0;
            p->mode = 0;
            return kOk;
        }
        default:  // 5-10: nothing here
            return kOk;
    }
}

}  // namespace ci
