/*
 * Drives a reader's lights over I2C through two devices: an expander, whose register 0x09 takes
 * the light pattern, and a controller that answers version and charge queries and runs the diodes.
 * Initialize takes the interfaces from the reader, binds the device mutex, reads the controller
 * version and then writes the defaults. The version selects between two sets of patterns, so it is
 * read before the first pattern goes out. Bus transfers run under the recursive mutex, which lets
 * public methods hold it while they call one another; until it is bound they answer kNoMutex.
 */
#include "ci/CCamLightZ13.h"

#include <string>

#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "ci/CCamLight.h"
#include "ci/IReaderDevice.h"
#include "LightSupport.h"

namespace ci {

namespace {

using namespace lights;

}  // namespace

// Writes the off pattern one last time if Initialize got as far as binding the mutex. The mutex
// and the I2C object come from the reader, so both must still exist when this runs.
CCamLightZ13::~CCamLightZ13() {
    if (m_deviceMutex.load() != nullptr)
        expanderWrite(0x09, offPattern());
}

// A version of zero, which GetVersion treats as not yet read, falls on the old side and gives
// 0xE0.
std::uint8_t CCamLightZ13::offPattern() const {
    return m_version.load() <= 0x2B05 ? 0xE0 : 0x00;
}

// Maps a light mode to the byte for register 0x09. Where the version matters, the old byte is the
// new one with its top three bits inverted: mode 1 gives 0xD1 at version 0x2B05 and 0x31 at
// 0x2B06, and 0xD1 ^ 0xE0 is 0x31. A change to one column needs the matching change in the other.
std::uint8_t CCamLightZ13::pattern(int lightMode) const {
    const bool old = m_version.load() <= 0x2B05;
    switch (lightMode) {
        case 1:
            return old ? 0xD1 : 0x31;
        case 2:
        case 27:
            return old ? 0xB1 : 0x51;
        case 3:
        case 30:
            return old ? 0x60 : 0x80;
        case 5:
        case 23:
            return old ? 0xD0 : 0x30;
        case 6:
        case 24:
            return old ? 0xC1 : 0x21;
        case 8:
        case 25:
            return old ? 0xB0 : 0x50;
        case 9:
        case 26:
            return old ? 0xA1 : 0x41;
        case 4:
        case 13:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
            return 0x06;
        case 11:
            return 0x02;
        case 12:
            return 0x04;
        // A mode with no entry becomes the off pattern instead of an error.
        default:
            return offPattern();
    }
}

int CCamLightZ13::expanderWrite(std::uint8_t reg, std::uint8_t value) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    const std::uint8_t bytes[2] = {reg, value};
    return m_i2c->Write(kExpanderId, bytes, 2);
}

// The target is m_controllerId, which ShutDown may have switched to the alternate address; the
// expander's address is fixed.
int CCamLightZ13::controllerWrite(std::uint8_t command, std::uint8_t argument) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    const std::uint8_t bytes[2] = {command, argument};
    return m_i2c->Write(m_controllerId, bytes, 2);
}

int CCamLightZ13::controllerQuery(std::uint8_t command, std::uint8_t* reply, int length) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    // The lock spans both transfers, so no other holder of this mutex can slip a command in
    // between the request and its reply.
    std::lock_guard lock(*mutex);
    const int result = m_i2c->Write(m_controllerId, &command, 1);
    if (result != kOk)
        return result;
    return m_i2c->Read(m_controllerId, reply, length);
}

// Returns the first error met. The order is fixed by need: the mutex comes from the USB interface,
// the version query needs the mutex, and the patterns need the version.
int CCamLightZ13::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    m_deviceType = params->deviceType;
    m_abilities = params->abilities;
    m_diodeCount = diodeCountFromAbilities(m_abilities);
    if (!takeInterface(m_usb, reader->GetUsbDevice(), "CCamLightZ13", "USBDevice") ||
        !takeInterface(m_i2c, reader->GetI2C(), "CCamLightZ13", "I2C") ||
        !takeInterface(m_chip, reader->GetVideoChip(), "CCamLightZ13", "VideoChip"))
        return kNoInterface;
    // Colour -1 stands for no known colour, so the first DiodeColor request for diode 0 with a
    // colour from 0 to 3 differs from the record and is sent.
    for (int i = 0; i < 3; ++i) {
        m_diodeColour[i] = -1;
        m_diodeMode[i] = 0;
    }
    std::recursive_mutex* mutex = m_usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;
    // Must be stored before GetVersion, whose query loads m_deviceMutex and gives up while it is
    // null.
    m_deviceMutex = mutex;
    std::lock_guard lock(*mutex);
    std::uint16_t version = 0;
    int result = GetVersion(&version, false);
    if (result != kOk)
        return result;
    logLightLine("CCamLightZ13::Initialize(): GetVersion - %x", version);
    // The high byte has to be 0x2B: 0x2B05 >> 8 passes. Otherwise the ShutDown command is sent,
    // which may also change the controller address, and the version is read once more.
    if ((version >> 8) != 0x2B) {
        result = ShutDown();
        if (result != kOk)
            return result;
        // Without the refresh flag a nonzero version that was just rejected would come back from
        // the cache.
        result = GetVersion(&version, true);
        logLightLine("CCamLightZ13::Initialize(): GetVersion 2 time - 0x%x", version);
        if (result != kOk)
            return result;
        if ((version >> 8) != 0x2B)
            return -1;
    }
    logLightLine("CCamLightZ13::Initialize(): SetDefault for 23008");
    // Register and value pairs, sent in this order until one fails. The first value depends on
    // m_version, so the table has to be built after the version was read.
    const std::uint8_t defaults[][2] = {{0x09, offPattern()}, {0x02, 0x00}, {0x05, 0x30},
                                        {0x06, 0x00},         {0x07, 0x00}, {0x00, 0x00}};
    for (const auto& d : defaults) {
        result = expanderWrite(d[0], d[1]);
        if (result != kOk)
            return result;
    }
    logLightLine("CCamLightZ13::Initialize(): SetLight(LM_OFF)");
    result = SetLight(LM_OFF, 0xFF);
    if (result != kOk)
        return result;
    logLightLine("CCamLightZ13::Initialize(): end");
    return kOk;
}

// Sends controller command 0x35. If that fails at the standard address, the object moves to
// kAlternateId and tries once more; the new address is kept for later controller traffic even when
// the second try fails too.
int CCamLightZ13::ShutDown() {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    int result = controllerWrite(0x35, 0x00);
    if (result != kOk && m_controllerId == kControllerId) {
        m_controllerId = kAlternateId;
        logLightLine("CCamSensor::ShutDown: CHANGE I2C address of Lights");
        result = controllerWrite(0x35, 0x00);
    }
    if (result != kOk)
        logLightLine("CCamSensor::ShutDown: Error of send command");
    return result;
}

// The second argument is ignored. Without a mutex the call returns before m_currentMode changes.
int CCamLightZ13::SetLight(int lightMode, int) {
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    if (m_controllerId == kControllerId)
        logLightLine("CCamLightZ13::SetLight: LightMode = %d, I2C address standart", lightMode);
    else
        logLightLine("CCamLightZ13::SetLight: LightMode = %d, I2C address changed", lightMode);
    const int result = expanderWrite(0x09, pattern(lightMode));
    // The mode asked for last is reported even when the write failed.
    m_currentMode = lightMode;
    logLightLine("CCamLightZ13::SetLight: nRes = %d", result);
    return result;
}

// Answers from the cache unless refresh is set or the cached value is zero. When the query fails,
// neither the cache nor *version changes.
int CCamLightZ13::GetVersion(std::uint16_t* version, bool refresh) {
    if (version == nullptr)
        return kBadArgument;
    if (m_controllerId != kControllerId)
        logLightLine("CCamLightZ13::GetVersion: I2C address changed");
    const std::uint16_t known = m_version.load();
    if (known != 0 && !refresh) {
        *version = known;
        logLightLine("CCamLightZ13::GetVersion - %x", known);
        return kOk;
    }
    std::uint8_t reply[2] = {};
    const int result = controllerQuery(0x11, reply, 2);
    if (result != kOk) {
        if (result != kNoMutex)
            logLightLine("CCamLightZ13::GetVersion: Error of get version lights");
        return result;
    }
    // The low byte comes first: a reply of 05 2B becomes 0x05 + 256 * 0x2B = 0x2B05.
    m_version = static_cast<std::uint16_t>(reply[0] + 256 * reply[1]);
    *version = m_version;
    return kOk;
}

// What data must point to depends on the command: an int for LEC_GET_LIGHT_MODE, DiodeColorParams
// for the two diode colour commands, and bytes for the others that use it.
int CCamLightZ13::ExecuteCommand(int command, void* data) {
    if (command < LEC_GET_LIGHT_MODE || command > LEC_GET_DIODE_COLOR)
        return kBadArgument;
    const bool usesData = command != LEC_BEEP && command != LEC_UNINITIALIZE &&
                          command != LEC_KEYBOARD_LIGHT && command != LEC_EXTERNAL_LIGHT;
    if (data == nullptr && usesData)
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
        // Byte 1 of data selects the second charge, on type 20 only. Type 20 with bytes[1] = 1
        // sends 0x1F; type 20 with 0, and types 4 and 8, send 0x1D. Other types get 0xFF with no
        // bus traffic.
        case LEC_GET_CHARGE: {
            const bool second = m_deviceType == 20 && bytes[1] != 0;
            if (!second && m_deviceType != 4 && m_deviceType != 8 && m_deviceType != 20) {
                bytes[0] = 0xFF;
                return kOk;
            }
            std::uint8_t reply[2] = {};
            const int result = controllerQuery(second ? 0x1F : 0x1D, reply, 2);
            if (result == kOk)
                bytes[0] = reply[0];
            (second ? m_lastSecondCharge : m_lastCharge) = bytes[0];
            return result;
        }
        case LEC_ENABLE_BEEP:
            m_beep = bytes[0];
            return kOk;
        case LEC_DIODE_COLOR: {
            const auto* p = static_cast<const DiodeColorParams*>(data);
            return DiodeColor(p->diode, p->colour, p->mode);
        }
        case LEC_SET_FAMILY:
            return controllerWrite(0x30, bytes[0]);
        // Byte 1 is the selector on input and byte 0 the answer, taken from what LEC_GET_CHARGE
        // stored.
        case LEC_GET_LAST_CHARGE:
            bytes[0] = bytes[1] == 0 ? m_lastCharge : m_lastSecondCharge;
            return kOk;
        case LEC_GET_DIODE_COLOR: {
            auto* p = static_cast<DiodeColorParams*>(data);
            if (p->diode > 2)
                return kBadArgument;
            p->colour = m_diodeColour[p->diode];
            p->mode = m_diodeMode[p->diode];
            return kOk;
        }
        default:  // beep, uninitialise, keyboard and external light: nothing here
            return kOk;
    }
}

// Sends nothing when the recorded colour and mode already match. The new pair is recorded after
// the write succeeded, so a failed request can simply be repeated.
int CCamLightZ13::DiodeColor(std::uint8_t diode, int colour, std::uint8_t mode) {
    logLightLine("CCamLightZ13::DiodeColor: START");
    if (m_diodeCount == 1 && diode == 1) {
        logLightLine(
            "CCamLight::DiodeColor: move diode #1 to #0, cause of only one diode in device");
        diode = 0;
    }
    if (diode > 2)
        return kOk;
    if (m_diodeColour[diode] == colour && m_diodeMode[diode] == mode) {
        logLightLine("CCamLightZ13::DiodeColor: Exit - mode is the same");
        return kOk;
    }
    std::recursive_mutex* mutex = m_deviceMutex.load();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    int result = kOk;
    if (diode == 0) {
        // Command 0x26 with 0 is also what colour 0 with mode 0 sends. The record is set to that
        // pair at once, so it stays true if the next write fails.
        if (mode != 0) {
            result = controllerWrite(0x26, 0x00);
            if (result != kOk)
                return result;
            m_diodeColour[0] = 0;
            m_diodeMode[0] = 0;
        }
        // Indexed by colour: colour 2 with mode 5 sends 0x26 0x00 and then 0x21 0x05. A colour
        // outside 0 to 3 sends 0x22 with 0.
        static constexpr std::uint8_t kDiode0[] = {0x26, 0x20, 0x21, 0x22};
        result = colour >= 0 && colour <= 3 ? controllerWrite(kDiode0[colour], mode)
                                            : controllerWrite(0x22, 0x00);
    } else if (diode == 2) {
        // Diode 2 has commands for colours 1 and 2; another colour is recorded without a write.
        if (colour == 1 || colour == 2)
            result = controllerWrite(colour == 1 ? 0x28 : 0x29, mode);
    }
    if (result != kOk)
        return result;
    m_diodeColour[diode] = colour;
    m_diodeMode[diode] = mode;
    logLightLine("CCamLightZ13::DiodeColor: END(%d)", result);
    return kOk;
}

}  // namespace ci
