/*
 * Drives a light controller over I2C; light, diode and beep requests end as short command writes.
 * Initialize takes the interfaces and the device mutex from the reader and reads the controller
 * version, and the other calls depend on both. SetLight runs a retry loop around attemptLight,
 * which asks lightModeCommand for the bytes that suit the version, while ExecuteCommand covers
 * charge, beep, diodes and power. The calls share m_deviceId, so a switch to the alternate address
 * made by one holds for the next. The mutex is recursive, which lets locked methods call each
 * other.
 */
#include "ci/CCamLight.h"

#include <platform/win32.h>

#include <string>

#include "access/II2C.h"
#include "access/IUsbDevice.h"
#include "access/RegistryValues.h"
#include "ci/IPort.h"
#include "ci/IReaderDevice.h"
#include "ci/IVideoChip.h"
#include "LightSupport.h"

namespace ci {

namespace {

using namespace lights;

// Counts the delayed repeats in SetLight after the address change, not the first tries at either
// address.
constexpr std::uint8_t kRetryLimit = 3;

std::uint8_t family(std::uint16_t version) {
    // The high byte is the family and the low byte the revision, so 0x2505 is family 0x25,
    // revision 5.
    return static_cast<std::uint8_t>(version >> 8);
}

// "0xFFRR+": family FF with revision RR or later.
bool atLeast(std::uint16_t version, std::uint16_t from) {
    // Revisions compare only inside one family: 0x2C10 passes for 0x2C01, while 0x2D05 does not,
    // although it is the larger number.
    return family(version) == family(from) && (version & 0xFF) >= (from & 0xFF);
}

// The four mask pairs folded to the controller's four-LED argument.
std::uint8_t fold(std::uint8_t mask, std::uint8_t pair0, std::uint8_t pair1, std::uint8_t pair2,
                  std::uint8_t pair3) {
    // One set bit is enough to select its pair. With mode 7's arguments 0x02, 0x01, 0x08, 0x04, a
    // mask of 0x0F gives 0x02 | 0x01 = 0x03 and 0xF0 gives 0x0C, the same values modes 6 and 5
    // send directly.
    std::uint8_t out = 0;
    if (mask & 0x03)
        out |= pair0;
    if (mask & 0x0C)
        out |= pair1;
    if (mask & 0x30)
        out |= pair2;
    if (mask & 0xC0)
        out |= pair3;
    return out;
}

// Lists the commands whose data pointer ExecuteCommand reads or writes. A new command that uses
// data must be added here, or a null pointer would get past the check and be dereferenced.
bool readsOrWritesData(int command) {
    switch (command) {
        case LEC_GET_LIGHT_MODE:
        case LEC_GET_CHARGE:
        case LEC_ENABLE_BEEP:
        case LEC_DIODE_COLOR:
        case LEC_SET_FAMILY:
        case LEC_KEYBOARD_LIGHT:
        case LEC_EXTERNAL_LIGHT:
        case LEC_GET_DIODE_COLOR:
        case LEC_SET_POWER_LIMIT:
        case LEC_GET_POWER_LIMIT:
        case LEC_GET_POWER_STATE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The first matching bit wins, so the order of the tests matters when several are set: 0x00A00000
// holds the bits for 2 and 3 and gives 2. The bit for 3 lies above the bit for 4, so the count
// can't be computed by a shift. Zero makes DiodeColor return without sending anything.
std::uint8_t diodeCountFromAbilities(std::uint32_t abilities) {
    if (abilities & 0x00100000)
        return 1;
    if (abilities & 0x00200000)
        return 2;
    if (abilities & 0x00800000)
        return 3;
    if (abilities & 0x00400000)
        return 4;
    return 0;
}

// Looks up a command and its argument from version, device type, mode and mask; nothing is sent
// here. The flags below sort versions into groups that expect different arguments. Mode 1, for
// example, yields command 0x01 with 0x0F on version 0x2506, with 0x00 on 0x2C05 and with the
// caller's mask on 0x2D02.
LightCommand lightModeCommand(std::uint16_t v, std::int32_t deviceType, int lightMode,
                              std::uint8_t mask) {
    const std::uint8_t f = family(v);
    const bool new2A = atLeast(v, 0x2A01);
    const bool new25 = atLeast(v, 0x2505);
    // These versions get argument 0x00 in modes 1 and 2, where others get a bit pattern.
    const bool zeroWhite =
        atLeast(v, 0x2B03) || atLeast(v, 0x2C01) || f == 0x2F || atLeast(v, 0x3101);
    const bool maskFamily = atLeast(v, 0x2D01);
    const bool groupFamily =
        new2A || atLeast(v, 0x2C01) || f == 0x2F || atLeast(v, 0x3001) || atLeast(v, 0x3101);
    auto cmd = [](std::uint8_t c, std::uint8_t a) { return LightCommand{true, c, a}; };
    switch (lightMode) {
        case 1:
        case 39:
            return cmd(0x01, new25 ? 0x0F : zeroWhite ? 0x00 : maskFamily ? mask : 0xFF);
        // Family 0x32 takes the zero argument here but not in mode 1, where it gets 0xFF.
        case 2:
        case 27:
            return cmd(0x05, new25                    ? 0xF0
                             : zeroWhite || f == 0x32 ? 0x00
                             : maskFamily             ? mask
                                                      : 0xFF);
        case 3:
        case 30:
            return cmd(0x0B, deviceType == 30 ? mask : 0x00);
        case 4:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
            return cmd(0x0F, 0x03);
        // Modes 5 and 6 select one half each, as 8 and 9 do with command 0x05: by number (2 or 1)
        // for family 0x0E and 0x2A01+, by folded LED bits for 0x2505+, and by the eight-bit halves
        // 0xF0 and 0x0F for the rest.
        case 5:
            return cmd(0x01, f == 0x0E || new2A ? 0x02 : new25 ? 0x0C : 0xF0);
        case 6:
            return cmd(0x01, f == 0x0E || new2A ? 0x01 : new25 ? 0x03 : 0x0F);
        case 7:
            return cmd(0x01, new2A ? 0xFF : new25 ? fold(mask, 0x02, 0x01, 0x08, 0x04) : mask);
        case 8:
            return cmd(0x05, f == 0x0E || new2A ? 0x02 : new25 ? 0xC0 : 0xF0);
        case 9:
            return cmd(0x05, f == 0x0E || new2A ? 0x01 : new25 ? 0x30 : 0x0F);
        case 10:
            if (new25)
                return cmd(0x05, fold(mask, 0x20, 0x10, 0x80, 0x40));
            return cmd(
                0x05, new2A || atLeast(v, 0x2C01) || atLeast(v, 0x3101) || f == 0x32 ? 0xFF : mask);
        case 11:
            return cmd(0x0F, 0x02);
        case 12:
            return cmd(0x0F, 0x01);
        case 13:
            return cmd(0x0F, mask);
        // Outside the 0x2D01+ group the caller's mask is dropped, because 0x19 and 0x18 go out
        // with a zero argument.
        case 14:
            return maskFamily ? cmd(0x01, mask) : cmd(0x19, 0x00);
        case 15:
            return maskFamily ? cmd(0x05, mask) : cmd(0x18, 0x00);
        case 16:
            return cmd(0x1A, 0x00);
        case 17:
            return cmd(0x0C, 0x00);
        case 23:
        case 24:
        case 25:
        case 26: {
            // Modes 23 and 24 are the white pair, 25 and 26 the infrared pair, and which numbers
            // the member inside its pair. Mode 26 on 0x2C05 therefore gives 0x05 with 2, and on
            // family 0x32 it gives 0x03 with 2.
            const bool white = lightMode <= 24;
            const std::uint8_t which = (lightMode == 23 || lightMode == 25) ? 1 : 2;
            if (groupFamily)
                return cmd(white ? 0x01 : 0x05, which);
            if (maskFamily)
                return cmd(white ? 0x01 : 0x05, mask);
            if (f == 0x32)
                return cmd(white ? 0x02 : 0x03, which);
            return {};
        }
        case 33:
        case 34:
            if (atLeast(v, 0x2C10))
                return cmd(0x08, lightMode == 33 ? 1 : 2);
            return {};
        // An unlisted mode yields the same two bytes SwitchOff sends, so an unknown number turns
        // the light off.
        default:
            return cmd(0x00, 0x00);
    }
}

CCamLight::~CCamLight() {
    // Initialize sets the mutex after it has taken the interfaces, so this test also keeps
    // SwitchOff from using an m_i2c that was never filled.
    if (deviceMutex() != nullptr)
        SwitchOff();
}

int CCamLight::Initialize(IReaderDevice* reader, const LightInitParams* params) {
    if (reader == nullptr || params == nullptr)
        return kBadArgument;
    // The chain stops at the first missing interface. On a first call m_deviceMutex is still unset
    // at that point, so later device calls answer kNoMutex.
    if (!takeInterface(m_usb, reader->GetUsbDevice(), "CCamLight", "USBDevice") ||
        !takeInterface(m_i2c, reader->GetI2C(), "CCamLight", "I2C") ||
        !takeInterface(m_chip, reader->GetVideoChip(), "CCamLight", "VideoChip") ||
        !takeInterface(m_port, reader->GetPort(), "CCamLight", "Port"))
        return kNoInterface;
    m_filterFitted = params->filterFitted;
    m_deviceType = params->deviceType;
    m_abilities = params->abilities;
    m_diodeCount = diodeCountFromAbilities(m_abilities);
    for (int i = 0; i < 4; ++i) {
        // -1 is not a colour that lights a diode, so the first request for colour 1 to 3 can't be
        // taken for a repeat.
        m_diodeColour[i] = -1;
        m_diodeMode[i] = 0;
    }
    std::recursive_mutex* mutex = m_usb->GetMutex();
    if (mutex == nullptr)
        return kNoMutex;
    // From here on the other methods can lock. The guard below stays for the rest of the start
    // sequence, and the nested calls lock the same mutex again, which works only because it is
    // recursive.
    m_deviceMutex = mutex;
    std::lock_guard lock(*mutex);

    std::uint16_t version = 0;
    // Has to come before SetLight, because lightModeCommand chooses its bytes by the version.
    int result = GetVersion(&version, false);
    if (result != kOk)
        return result;
    logLightLine("CLight::Initialize(): GetVersion - %x", version);
    if (params->switchOnAtStart == 1) {
        result = SwitchOn();
        if (result != kOk)
            return result;
    }
    if (m_deviceType == 58) {
        result = StopSens();
        if (result != kOk)
            return result;
    }
    logLightLine("CLight::Initialize(): SetLight(LM_OFF)");
    // The non-zero mask gets past SetLight's skip test, so the off command goes out even if
    // m_currentMode already equals LM_OFF.
    result = SetLight(LM_OFF, 0xFF);
    if (result != kOk)
        return result;
    // Brings the filter to a known state: m_filterState becomes 1 only after the command has
    // succeeded and the 90 ms have passed. attemptLight relies on this value to drop needless
    // moves.
    m_filterState = 0;
    if (m_filterFitted) {
        result = sendCommand(0x10, 0x01);
        if (result != kOk)
            return result;
        Sleep(90);
        m_filterState = 1;
    }
    logLightLine("CLight::Initialize(): end");
    return kOk;
}

// Repeats attemptLight until it succeeds or the tries run out. A failure at kControllerId moves to
// kAlternateId and tries again at once; after that, up to kRetryLimit repeats follow, 100 ms
// apart. Starting from a retry count of 0, that makes at most 1 + 1 + 3 = 5 tries, with the mutex
// held throughout.
int CCamLight::SetLight(int lightMode, int mask) {
    const std::uint8_t low = static_cast<std::uint8_t>(mask);
    // A repeat is skipped only when the mask is 0, since the last mask is not stored and a
    // non-zero one may differ from it. The test uses the low byte, so a mask of 0x100 counts as 0.
    if (lightMode == m_currentMode.load() && low == 0) {
        logLightLine(
            std::string(skipPrefix()) + " Skip light, the same Light = %d(0x%02X) Mask = 0x%02X",
            lightMode, lightMode, mask);
        return kOk;
    }
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    const std::string prefix = setLightPrefix();
    for (;;) {
        if (m_deviceId == kControllerId)
            logLightLine(prefix + " LightMode = %d, I2C address standard", lightMode);
        else
            logLightLine(prefix + " LightMode = %d, I2C address changed", lightMode);
        // attemptLight clears this for a filter request on a device without a filter. Otherwise
        // the time is recorded for failed tries too, because the chip is told before result is
        // examined.
        bool stamp = true;
        const int result = attemptLight(lightMode, low, stamp);
        if (stamp) {
            TimeStamp moment;
            moment.SetNow();
            moment.value = lightMode;
            m_chip->ExecuteCommand(VEC_SET_LAST_LIGHT_TIME, &moment);
        }
        if (result == kOk) {
            // Stored only after a success, so a mode that failed can be requested again without
            // being skipped as a repeat.
            m_currentMode = lightMode;
            m_retryCount = 0;
            logLightLine(prefix + " nRes = %d", result);
            return kOk;
        }
        if (m_deviceId == kControllerId) {
            m_deviceId = kAlternateId;
            logLightLine(prefix + " CHANGE I2C address of Lights");
            continue;
        }
        if (m_retryCount >= kRetryLimit) {
            logLightLine(prefix + " Error of set lights");
            return result;
        }
        Sleep(100);
        ++m_retryCount;
        logLightLine(prefix + " Error of set lights, try to set again!");
    }
}

// Makes one try for SetLight, which handles the retries and records the mode. Mode 128 moves the
// filter; the others go through lightModeCommand.
int CCamLight::attemptLight(int lightMode, std::uint8_t mask, bool& stamp) {
    if (lightMode == 128) {
        if (!m_filterFitted) {
            stamp = false;
            return kOk;
        }
        // A non-zero mask of any value means 1. The stored state spares a command and its 90 ms
        // wait when the filter is already there.
        const std::uint8_t wanted = mask != 0 ? 1 : 0;
        if (wanted == m_filterState)
            return kOk;
        const int result = sendCommand(0x10, wanted);
        if (result != kOk)
            return result;
        Sleep(90);
        m_filterState = wanted;
        return kOk;
    }
    const LightCommand command = lightModeCommand(version(), m_deviceType, lightMode, mask);
    // A false send flag means there is no command for this mode on this version; the caller still
    // gets kOk and records the mode.
    if (!command.send)
        return kOk;
    // Commands 0x01 and 0x05 take the route through these methods for the extra delay version
    // 0x2503 gets there.
    if (command.command == 0x01)
        return SwitchWhiteLight(command.argument);
    if (command.command == 0x05)
        return SwitchIRLight(command.argument);
    return sendCommand(command.command, command.argument);
}

// Returns the cached version unless it is 0, which stands for not read, or refresh is set.
// Otherwise it asks the controller, tries to start it from the boot loader if it doesn't answer,
// and for device type 1 corrects a wrong family before asking again.
int CCamLight::GetVersion(std::uint16_t* version, bool refresh) {
    if (version == nullptr)
        return kBadArgument;
    const std::uint16_t known = m_version.load();
    if (known != 0 && !refresh) {
        *version = known;
        logLightLine("CCamLight::GetVersion - %x", known);
        return kOk;
    }
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    if (m_deviceId != kControllerId)
        logLightLine("CCamLight::GetVersion: I2C address changed");
    int corrections = 0;
    for (;;) {
        std::uint8_t reply[2] = {};
        const std::uint8_t ask = 0x11;
        const int written = m_i2c->Write(m_deviceId, &ask, 1);
        const int read = m_i2c->Read(m_deviceId, reply, 2);
        // A failed exchange may mean that the controller is still in its boot loader, so
        // kBootLoaderId is asked next. If that fails as well, the error goes back to the caller.
        if (written != kOk || read != kOk) {
            std::uint8_t boot[2] = {};
            int result = m_i2c->ReadReg(kBootLoaderId, 4, boot, 2);
            if (result != kOk) {
                logLightLine("CCamLight::GetVersion: Error of get version lights3");
                return result;
            }
            logLightLine(
                "CCamLight::GetVersion: We are in bootlader mode, try to send command goto");
            // The results of these two transfers are not checked; whether the start worked shows
            // in the version query after the 200 ms wait.
            const std::uint8_t start = 0x06;
            std::uint8_t echo = 0;
            m_i2c->Write(kBootLoaderId, &start, 1);
            m_i2c->Read(kBootLoaderId, &echo, 1);
            Sleep(200);
            result = m_i2c->Write(m_deviceId, &ask, 1);
            if (result != kOk) {
                logLightLine("CCamLight::GetVersion: Error of get version lights");
                return result;
            }
            result = m_i2c->Read(m_deviceId, reply, 2);
            if (result != kOk) {
                logLightLine("CCamLight::GetVersion: Error of get version lights2");
                return result;
            }
        }
        // The low byte comes first: a reply of 0x05, 0x25 gives 5 + 256 * 37 = 0x2505.
        const std::uint16_t got = static_cast<std::uint16_t>(reply[0] + 256 * reply[1]);
        m_version = got;
        // Device type 1 must report family 0x25. Each round sends SetFamily with 200 ms on either
        // side and reads again, at most kMaxFamilyCorrections times, so a controller that keeps
        // its family can't hold the loop forever.
        if (m_deviceType == 1 && family(got) != 0x25) {
            if (corrections >= kMaxFamilyCorrections) {
                // Forget the wrong version so that the next call asks again.
                m_version = 0;
                return kNotSupported;
            }
            ++corrections;
            Sleep(200);
            logLightLine(
                "CCamLight::GetVersion: Error of get version lights for Z18, Ver = %x, "
                "correct version",
                got);
            SetFamily(0x25);
            Sleep(200);
            continue;
        }
        *version = got;
        return kOk;
    }
}

// Dispatches the functions beside the light mode. What data points to depends on the command: an
// int for the light mode, DiodeColorParams for diodes, a bool for the power queries, and bytes for
// the others that use it. The range test relies on LEC_GET_LIGHT_MODE and LEC_GET_POWER_STATE
// being the ends of the enumeration.
int CCamLight::ExecuteCommand(int command, void* data) {
    if (command < LEC_GET_LIGHT_MODE || command > LEC_GET_POWER_STATE)
        return kBadArgument;
    if (data == nullptr && readsOrWritesData(command))
        return kBadArgument;
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    auto* bytes = static_cast<std::uint8_t*>(data);
    // The power commands need revision 0x10 or later within family 0x2C; a higher family doesn't
    // qualify.
    const bool powerCommands = atLeast(version(), 0x2C10);
    switch (command) {
        case LEC_GET_LIGHT_MODE:
            *static_cast<int*>(data) = m_currentMode;
            return kOk;
        case LEC_GET_CHARGE:
            return chargeCommand(bytes);
        case LEC_ENABLE_BEEP:
            m_beep = bytes[0];
            return kOk;
        case LEC_BEEP:
            return beepCommand();
        case LEC_DIODE_COLOR: {
            const auto* p = static_cast<const DiodeColorParams*>(data);
            return DiodeColor(p->diode, p->colour, p->mode);
        }
        case LEC_SET_FAMILY:
            return SetFamily(bytes[0]);
        case LEC_KEYBOARD_LIGHT:
            return SwitchKeyboardLight(bytes[0]);
        case LEC_EXTERNAL_LIGHT:
            return SwitchExternalLight(bytes[0]);
        case LEC_GET_DIODE_COLOR: {
            auto* p = static_cast<DiodeColorParams*>(data);
            // Guards the array index, as entries 0 to 3 are kept.
            if (p->diode > 3)
                return kBadArgument;
            p->colour = m_diodeColour[p->diode];
            p->mode = m_diodeMode[p->diode];
            return kOk;
        }
        case LEC_SET_POWER_LIMIT:
            return powerCommands ? SetPowerLimit(bytes[0]) : kNotSupported;
        case LEC_GET_POWER_LIMIT:
            return powerCommands ? GetPowerLimit(static_cast<bool*>(data)) : kNotSupported;
        case LEC_GET_POWER_STATE: {
            if (!powerCommands)
                return kNotSupported;
            std::uint8_t state = 0;
            const int result = query(0x45, &state, 1);
            if (result == kOk)
                *static_cast<bool*>(data) = state == 1;
            return result;
        }
        default:  // LEC_UNINITIALIZE, LEC_GET_LAST_CHARGE
            return kOk;
    }
}

// Fills data[0] with the charge in a way that depends on the device type. Type 20 also reads
// data[1] as a selector, so its caller must pass two initialised bytes. Types without a case get
// 0xFF and cause no I2C traffic.
int CCamLight::chargeCommand(std::uint8_t* data) {
    switch (m_deviceType) {
        case 4:
        case 8:
            return GetChargeState(&data[0], nullptr);
        case 20:
            if (data[1] == 0)
                return GetChargeState(&data[0], nullptr);
            else {
                std::uint8_t reply[2] = {};
                const int result = query(0x1F, reply, 2);
                if (result == kOk)
                    data[0] = reply[0];
                return result;
            }
        case 36: {
            std::uint8_t flag = 0;
            int result = GetChargeState(&data[0], &flag);
            SYSTEM_POWER_STATUS status{};
            // The comparison with the PC runs only when the device is at 40 or less, the flag is 0
            // and Windows supplies its power status. An unknown PC charge is reported as 255 and
            // so fails the test for less than 50 below.
            if (result != kOk || data[0] > 40 || flag != 0 || !GetSystemPowerStatus(&status))
                return result;
            const bool acLine = status.ACLineStatus == 1;
            const bool powerSaver = status.SystemStatusFlag == 1;
            const int pcCharge = status.BatteryLifePercent;
            logLightLine(
                "CCamLight::ExecuteCommand: bACLine = %d, PC ACC = %d, Device ACC = %d, "
                "bPowerSaver=%d",
                acLine, pcCharge, data[0], powerSaver);
            if (pcCharge < 50) {
                // Differences of up to 5 change nothing. On AC, PC 30 and device 20 give d = 10
                // and send 0; on battery, PC 10 and device 20 give d = -10 and send 1. The result
                // of that command then replaces the result of the charge query.
                const int d = pcCharge - data[0];
                if (d > 5 && acLine)
                    result = SwitchExCharge(0);
                else if (d < -5 && !acLine)
                    result = SwitchExCharge(1);
            }
            return result;
        }
        default:
            data[0] = 0xFF;
            return kOk;
    }
}

int CCamLight::beepCommand() {
    if (m_beep == 0)
        return kOk;
    const std::uint16_t v = version();
    const std::uint8_t f = family(v);
    // The revision limits apply inside a family: 0x2502 uses BeepTwice, while 0x2503 is sent
    // command 0x2B.
    if (f == 0x01 || f == 0x08 || f == 0x09 || f == 0x2A || f == 0x2B ||
        (f == 0x25 && v < 0x2503) || (f == 0x2C && v < 0x2C03)) {
        BeepTwice();
        return kOk;
    }
    const int result = sendCommand(0x2B, 0x00);
    Sleep(100);
    return result;
}

// Maps a diode and colour to a command and remembers what was sent. Requests the device can't
// carry out, such as a diode beyond m_diodeCount, end with kOk, so callers needn't know the count.
// Colours outside 1 to 3 mean off.
int CCamLight::DiodeColor(std::uint8_t diode, int colour, std::uint8_t mode) {
    logLightLine("CCamLight::DiodeColor: START");
    if (m_diodeCount == 0 || family(version()) == 0x2A) {
        logLightLine("CCamLight::DiodeColor: Exit - Device without diodes");
        return kOk;
    }
    if (m_diodeCount == 1 && diode == 1) {
        logLightLine(
            "CCamLight::DiodeColor: move diode #1 to #0, cause of only one diode in device");
        diode = 0;
    }
    if (diode + 1 > m_diodeCount) {
        logLightLine("CCamLight::DiodeColor: Exit - no such diode");
        return kOk;
    }
    // Colour 0 is sent even as a repeat.
    if (m_diodeColour[diode] == colour && m_diodeMode[diode] == mode && colour != 0) {
        logLightLine("CCamLight::DiodeColor: Exit - mode is the same");
        return kOk;
    }
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    int result = kOk;
    // Family 0x09 gets an extra command and a 10 ms pause before diode 0 changes. Clearing the
    // stored values here keeps them from claiming the old colour if the next command fails.
    if (diode == 0 && family(version()) == 0x09) {
        result = sendCommand(0x26, 0x00);
        if (result != kOk)
            return result;
        Sleep(10);
        m_diodeColour[0] = 0;
        m_diodeMode[0] = 0;
    }
    const bool lit = colour >= 1 && colour <= 3;
    // The colour is added to a base: colour 2 is 0x21 on diode 0 and 0x24 on diode 1, with mode as
    // the argument. Diodes 2 and 3 share 0x2A and pack number and colour into one byte, so diode 2
    // in colour 2 is 3 * 16 + 2 = 0x32, and mode isn't sent.
    if (diode == 0)
        result = lit ? sendCommand(static_cast<std::uint8_t>(0x1F + colour), mode)
                     : sendCommand(0x22, 0x00);
    else if (diode == 1)
        result = lit ? sendCommand(static_cast<std::uint8_t>(0x22 + colour), mode)
                     : sendCommand(0x26, 0x00);
    else
        result =
            sendCommand(0x2A, static_cast<std::uint8_t>((diode + 1) * 16 + (lit ? colour : 0)));
    if (result != kOk)
        return result;
    m_diodeColour[diode] = colour;
    m_diodeMode[diode] = mode;
    logLightLine("CCamLight::DiodeColor: END(%d)", result);
    return kOk;
}

// Common path for two-byte writes. It locks for itself, so it can be called with or without the
// mutex held, and it does not retry; that is left to SetLight and sendWithFailover.
int CCamLight::sendCommand(std::uint8_t command, std::uint8_t argument) {
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    const std::uint8_t bytes[2] = {command, argument};
    return m_i2c->Write(m_deviceId, bytes, 2);
}

int CCamLight::query(std::uint8_t command, std::uint8_t* reply, int length) {
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    // The lock spans both transfers, because the read fetches the answer to the command just
    // written and another command in between could mix the answers up.
    std::lock_guard lock(*mutex);
    int result = m_i2c->Write(m_deviceId, &command, 1);
    if (result != kOk)
        return result;
    return m_i2c->Read(m_deviceId, reply, length);
}

int CCamLight::SwitchOff() {
    return sendCommand(0x00, 0x00);
}

int CCamLight::SwitchWhiteLight(std::uint8_t mask) {
    const int result = sendCommand(0x01, mask);
    // Only 0x2503 itself gets the pause, not later revisions, and it gets it even when the write
    // has failed.
    if (version() == 0x2503)
        Sleep(15);
    return result;
}

int CCamLight::SwitchIRLight(std::uint8_t mask) {
    const int result = sendCommand(0x05, mask);
    if (version() == 0x2503)
        Sleep(50);
    return result;
}

// Sends its byte directly, without the mode table and without updating m_currentMode, which
// SetLight maintains.
int CCamLight::SwitchLight02(std::uint8_t value) {
    return sendCommand(0x02, value);
}
int CCamLight::SwitchLight03(std::uint8_t value) {
    return sendCommand(0x03, value);
}
int CCamLight::SwitchLight0F(std::uint8_t mask) {
    return sendCommand(0x0F, mask);
}
int CCamLight::SwitchLight08(std::uint8_t value) {
    return sendCommand(0x08, value);
}

int CCamLight::SwitchExCharge(std::uint8_t enable) {
    logLightLine("CCamLight::SwitchExCharge: bEna = %d", enable);
    return sendCommand(0x1C, enable);
}

int CCamLight::SetFamily(std::uint8_t value) {
    return sendCommand(0x30, value);
}

int CCamLight::SwitchKeyboardLight(std::uint8_t value) {
    logLightLine("CCamLight::SwitchKeyboardLight: Start bValue = %d", value);
    const int result = sendCommand(0x3C, value);
    logLightLine("CCamLight::SwitchKeyboardLight: END(%d)", result);
    return result;
}

int CCamLight::SwitchExternalLight(std::uint8_t value) {
    logLightLine("CCamLight::SwitchExternalLight: Start bValue = %d", value);
    const int result = sendCommand(0x3D, value);
    logLightLine("CCamLight::SwitchExternalLight: END(%d)", result);
    return result;
}

int CCamLight::SetPowerLimit(std::uint8_t value) {
    logLightLine("CCamLight::SetPowerLimit: Start bValue = %d", value);
    const int result = sendCommand(0x43, value);
    logLightLine("CCamLight::SetPowerLimit: END(%d)", result);
    return result;
}

int CCamLight::GetPowerLimit(bool* value) {
    if (value == nullptr)
        return kBadArgument;
    std::uint8_t reply = 0;
    const int result = query(0x44, &reply, 1);
    if (result != kOk)
        return result;
    *value = reply != 0;
    logLightLine("CCamLight::GetPowerLimit: bValue = %d", *value);
    return kOk;
}

int CCamLight::GetChargeState(std::uint8_t* charge, std::uint8_t* flag) {
    if (charge == nullptr)
        return kBadArgument;
    // The charge comes first and the flag second; both bytes are read even when the caller passes
    // no flag pointer.
    std::uint8_t reply[2] = {};
    const int result = query(0x1D, reply, 2);
    if (result != kOk)
        return result;
    *charge = reply[0];
    if (flag != nullptr)
        *flag = reply[1];
    return kOk;
}

// Sends a command with a zero argument and, if it fails at the standard address, once more at
// kAlternateId. When m_deviceId has already changed there is no second try, and the new address
// also serves later calls.
int CCamLight::sendWithFailover(std::uint8_t command, const char* name) {
    std::recursive_mutex* mutex = deviceMutex();
    if (mutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*mutex);
    int result = sendCommand(command, 0x00);
    if (result != kOk && m_deviceId == kControllerId) {
        m_deviceId = kAlternateId;
        logLightLine(std::string("CCamLight::") + name + ": CHANGE I2C address of Lights");
        result = sendCommand(command, 0x00);
    }
    if (result != kOk)
        logLightLine(std::string("CCamLight::") + name + ": Error of send command");
    return result;
}

int CCamLight::SwitchOn() {
    const int result = sendWithFailover(0x36, "SwitchOn");
    // Lets 150 ms pass before the caller sends its next command; a failure returns without
    // waiting.
    if (result == kOk)
        Sleep(150);
    return result;
}

int CCamLight::StopSens() {
    logLightLine("CCamLight::StopSens: START");
    const int result = sendWithFailover(0x40, "StopSens");
    logLightLine("CCamLight::StopSens: END");
    return result;
}

}  // namespace ci
