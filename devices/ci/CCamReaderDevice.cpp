/*
 * Assembles one reader out of its parts: USB transport, I2C bus, memory, firmware, ports, video
 * chip, light, sensor and display. Initialize stops what an earlier call started, brings the parts
 * up in order of need under the device lock, starts the sensor without that lock and takes it
 * again for the display. m_started records what still has to be stopped, while separate flags
 * decide which parts the getters hand out. The factory's deleter can postpone destruction until
 * sensor threads and counted host actions have left the object.
 */
#include "ci/CCamReaderDevice.h"

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ComponentCommon.h"
#include "access/RegistryValues.h"
#include "ci/BridgeFirmwareVersion.h"
#include "logging/Log.h"
#include "logging/Logger.h"

// The co-processor images built into the library.
namespace pellaw_data {
// The arrays are declared without a length, so each image needs its separate size to find its end.
extern const std::uint8_t AP1302FirmwareA[];
extern const std::size_t AP1302FirmwareASize;
extern const std::uint8_t AP1302FirmwareB[];
extern const std::size_t AP1302FirmwareBSize;
}  // namespace pellaw_data

namespace ci {

namespace {

// Bits of the abilities word: the filter bit is passed on to the light, the display bit decides
// whether a display is started, and the presence bit steers the choice of sensor.
constexpr std::uint32_t kFilterBit = 0x01000000;
constexpr std::uint32_t kDisplayBit = 0x02000000;
constexpr std::uint32_t kPresenceBit = 0x04000000;

// What an Initialize started and no UnInitialize stopped yet.
enum Started : unsigned { kSensor = 1, kLight = 2, kDisplay = 4, kChip = 8 };

}  // namespace

CCamReaderDevice::CCamReaderDevice() {
    // The reader has no lock of its own: it uses the transport's, the same one the port asks m_usb
    // for.
    m_deviceMutex = m_usb.GetMutex();
    using namespace pellaw_data;
    m_ar1335.setFirmwareImages({AP1302FirmwareA, AP1302FirmwareA + AP1302FirmwareASize},
                               {AP1302FirmwareB, AP1302FirmwareB + AP1302FirmwareBSize});
}

// stopStarted leaves m_lightsInitialized alone, so GetLight(false) still finds the light here
// unless UnInitialize has already cleared the flag.
CCamReaderDevice::~CCamReaderDevice() {
    // Sensors first, then the chip, while every component they may call still exists; none of
    // them is stopped under the device lock.
    stopStarted();
    // A released reader leaves its lights dark; the light goes through the bus members, which
    // are all still here.
    if (ILight* light = GetLight(false))
        light->SetLight(0, 0);
}

std::shared_ptr<IReaderDevice> MakeCamReaderDevice() {
    // The custom deleter lets the last shared_ptr go at once while the object itself may live on;
    // once handOverRelease returns true, deletion is up to the callback it handed over.
    return std::shared_ptr<CCamReaderDevice>(new CCamReaderDevice, [](CCamReaderDevice* reader) {
        // Let go from its own sensor's callback: the reader may not go while that thread is
        // inside the sensor, nor while another host thread's action still runs in it.
        if (!reader->handOverRelease())
            delete reader;
    });
}

// Offers the release to the sensors in turn and stops at the first that accepts, so it is handed
// over at most once. False means that none took it and the caller has to delete the reader.
bool CCamReaderDevice::handOverRelease() {
    const auto release = [this] { deleteAfterHostActions(); };
    return m_sensor.handOverOnThread(release) || m_sensorFullVideo.handOverOnThread(release) ||
           m_sensorZ14.handOverOnThread(release) || m_sensorZ17.handOverOnThread(release) ||
           m_sensorZ15.handOverOnThread(release) || m_sensorGpio.handOverOnThread(release);
}

// Waits for the reader's own counted actions first and then for those of the sensors. Once one
// wait fails the rest are skipped, because the reader is kept in any case.
void CCamReaderDevice::deleteAfterHostActions() {
    const auto waits = [] {
        logLine(
            "CCamReaderDevice::Release: the reader goes once the host actions running in it "
            "are over");
    };
    // A leak is the lesser harm than freeing what a host action past its bound still uses.
    SensorBase* const sensors[] = {&m_sensor, &m_sensorZ14, &m_sensorZ17, &m_sensorZ15,
                                   &m_sensorGpio};
    bool idle = m_hostActions.awaitIdle(waits);
    for (SensorBase* sensor : sensors)
        idle = idle && sensor->awaitHostActions();
    idle = idle && m_sensorFullVideo.awaitHostActions();
    if (!idle) {
        logLine(
            "CCamReaderDevice::Release: ERROR - a host action is still running after %d ms; "
            "the reader is kept",
            hostthread::ActionLock::kWaitMs);
        return;
    }
    // No member may be touched after this, so it has to stay the last statement.
    delete this;
}

// Without force the light is handed out if the last Initialize asked for lights and UnInitialize
// has not run since. The flag is set before the light's own Initialize, so it does not prove that
// this succeeded.
ILight* CCamReaderDevice::GetLight(bool force) {
    if (force || m_lightsInitialized != 0)
        return m_chosenLight;
    return nullptr;
}

// Type 58 has no sensor, so once that type is chosen the result is null even with force.
ISensor* CCamReaderDevice::GetSensor(bool force) {
    if (force || m_sensorInitialized != 0)
        return m_chosenSensor;
    return nullptr;
}

// The answer depends on m_hidBridge, which initializeLocked settles before it starts the chosen
// chip and the light; parts that fetch their bus after that point get the bridge when it is in
// use.
II2C* CCamReaderDevice::GetI2C() {
    if (m_deviceType == 20 && m_hidBridge && !ReadCameraI2CforZ13())
        return &m_oak;
    return &m_i2c;
}

IDisplay* CCamReaderDevice::GetDisplay() {
    return m_displayInitialized != 0 ? &m_display : nullptr;
}

int CCamReaderDevice::IsCamReader(int* isCamReader) {
    if (isCamReader != nullptr)
        *isCamReader = 1;
    return 0;
}

void CCamReaderDevice::GetPassportEventFlag(bool* flag) {
    if (flag != nullptr)
        *flag = m_plainEventName;
}

// Just the low byte of enable counts: 0x100 switches logging off, like 0.
int CCamReaderDevice::SetLog(int enable) {
    logLine("CCamReaderDevice::SetLog: START, %d", enable);
    common::log::Logger::instance()->setEnabledIfNotExplicit((enable & 0xFF) != 0);
    logLine("CCamReaderDevice::SetLog: END(%d)", 0);
    return 0;
}

// Taking the whole set with one exchange keeps two callers from stopping the same part twice. It
// must run before a new light, sensor or chip is chosen, since it stops whatever the chosen
// pointers name at that moment.
void CCamReaderDevice::stopStarted() {
    const unsigned started = m_started.exchange(0);
    if (started & kSensor) {
        if (ISensor* sensor = m_chosenSensor)
            sensor->Uninitialize();
    }
    if (started & kLight)
        m_chosenLight.load()->ExecuteCommand(LEC_UNINITIALIZE, nullptr);
    if (started & kDisplay) {
        m_display.Uninitialize();
        m_displayInitialized = 0;
    }
    if (started & kChip)
        m_chip.load()->Uninitialize();
}

// After a failure, the parts already marked in m_started stay marked, and the next Initialize or
// the destructor stops them.
int CCamReaderDevice::Initialize(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                                 bool bPlainEventName) {
    // Counts this call as a host action, so a postponed release waits until it has left the
    // object.
    const hostthread::OwnerActions::Counted counted(m_hostActions);
    m_identityCached = false;
    // What the previous call started is stopped before the device lock is taken: a sensor's
    // thread may be waiting for that lock.
    stopStarted();
    {
        std::lock_guard lock(*m_deviceMutex);
        if (const int r =
                initializeLocked(bLight, bSensor, bVideoSensor, bOnlyEnumerate, bPlainEventName);
            r != 0)
            return r;
    }
    // Without the device lock: the sensor's Initialize takes its action lock and then this lock,
    // as each of its host actions does, so a host thread ending the sensor meanwhile would wait
    // for this call while this call waited for it.
    if (m_sensorInitialized != 0) {
        logLine("CCamReaderDevice::Initialize: Init sensor");
        if (const int r = m_chosenSensor.load()->Initialize(this, 1); r != 0)
            return r;
        // Marked after success only; a sensor whose Initialize failed is not stopped by
        // stopStarted.
        m_started |= kSensor;
    }
    // The display talks to the device, so the lock is taken again now that the sensor has started.
    std::lock_guard lock(*m_deviceMutex);
    initializeDisplayLocked(bOnlyEnumerate);
    logLine("CCamReaderDevice::Initialize: END(%d)", 0);
    return 0;
}

// Runs with the device lock held and returns the first nonzero result of the steps that are
// checked. Later steps use what earlier ones read: version, device type, abilities and chip ids.
int CCamReaderDevice::initializeLocked(int bLight, int bSensor, bool bVideoSensor,
                                       bool bOnlyEnumerate, bool bPlainEventName) {
    logLine("CCamReaderDevice::Initialize: START");
    // Cleared before a step can fail, so after an early error the getters hand out no light or
    // sensor unless forced.
    m_lightsInitialized = 0;
    m_sensorInitialized = 0;
    m_isFx3 = m_usb.IsFX3();

    logLine("CCamReaderDevice::Initialize: Init I2C");
    int r = m_i2c.Initialize(&m_usb);
    if (r != 0)
        return r;

    logLine("CCamReaderDevice::Initialize: Init Memory");
    // The transport type decides both the memory and the firmware access: SPI memory on FX3, I2C
    // memory on FX2.
    if (m_isFx3)
        m_memory = &m_memorySpi;
    else
        m_memory = &m_memoryI2c;
    m_memory.load()->Initialize(&m_usb, &m_i2c);  // a reader goes on without its memory

    logLine("CCamReaderDevice::Initialize: Init firmware");
    if (m_isFx3)
        m_firmware = &m_firmwareFx3;
    else
        m_firmware = &m_firmwareFx2;
    IFirmware* firmware = m_firmware;
    r = firmware->Initialize(this);
    if (r != 0)
        return r;

    logLine("CCamReaderDevice::Initialize: Get firmware version");
    int version = 0;
    r = firmware->GetVersion(&version);
    if (r != 0)
        return r;
    const std::uint8_t newFirmware = isNewFirmwareForSensors(static_cast<std::uint32_t>(version));
    logLine("CCamReaderDevice::Initialize: Firmware version = %d.%d", (version >> 8) & 0xFF,
            version & 0xFF);

    int type = 0;
    // An unreadable type is not fatal: type 0 has no case in chooseLightAndSensor and so gets the
    // default light and sensor.
    if (GetDeviceType(&type) == 0) {
        m_deviceType = type;
        logLine("CCamReaderDevice::Initialize: Device type = 0x%X", type);
    } else {
        m_deviceType = 0;
        logLine("CCamReaderDevice::Initialize: ERROR - Could not get Device Type");
    }

    // Ports and temperature are skipped when the call merely enumerates and asks for neither light
    // nor sensor.
    if (!(bOnlyEnumerate && bLight == 0 && bSensor == 0)) {
        logLine("CCamReaderDevice::Initialize: Init port");
        const PortInitParams portParams{version, m_deviceType};
        r = m_port.Initialize(&m_usb, &portParams);
        if (r != 0)
            return r;
        m_temperature.Initialize(this);
    }

    std::uint32_t abilities = 0;
    r = GDA(&abilities);
    if (r != 0)
        return r;
    m_abilities = abilities;

    logLine("CCamReaderDevice::Initialize: Init videochip");
    logLine("CCamReaderDevice::Initialize: Only Enumerate = %d", bOnlyEnumerate ? 1 : 0);
    VideoChipInitParams chipParams{m_deviceType, abilities, 0,
                                   static_cast<std::uint8_t>(bOnlyEnumerate ? 1 : 0), newFirmware};
    // The generic chip comes first because it reads the ids from which the specific chip is
    // picked. When only enumerating, it stays the current chip.
    m_chip = &m_genericChip;
    r = m_genericChip.Initialize(this, &chipParams);
    if (r != 0)
        return r;

    if (!bOnlyEnumerate && m_deviceType == 30) {
        r = InitializeZ15();
        if (r != 0)
            return r;
    }

    int chipId = 0;
    int secondId = 0;
    m_genericChip.GetVersion(&chipId, &secondId);
    m_chipId = chipId;
    m_secondChipId = secondId;
    logLine("CCamReaderDevice::Initialize: Videochip1 version = 0x%X, Videochip2 version = 0x%X",
            chipId, secondId);

    m_hidBridge = false;
    // Code -27 means going on with the plain I2C bus, while another error ends the call. From here
    // on a true m_hidBridge makes GetI2C return m_oak.
    if (m_deviceType == 20 && !ReadCameraI2CforZ13()) {
        r = m_oak.Initialize(&m_usb);
        if (r == 0) {
            logLine("CCamReaderDevice::Initialize: InitiALIZEd Oak device");
            m_hidBridge = true;
        } else if (r == -27) {
            logLine("CCamReaderDevice::Initialize: Could not initiALIZE Oak device nRes=%d, Next "
                    "use simple I2C interface",
                    r);
        } else {
            return r;
        }
    }

    if (!bOnlyEnumerate) {
        IVideoChip* chosen = &m_genericChip;
        // An id without a case, including 0, keeps the generic chip.
        switch (chipId) {
            case 0x1621: chosen = &m_mt9t001; break;
            case 0x1801: chosen = &m_mt9p031; break;
            case 0x2C01: chosen = &m_mt9j003; break;
            case 0x2E00:
            case 0x2E01: chosen = &m_mt9f002; break;
            case 0x5640: chosen = &m_ov5640; break;
            case 0x0050: chosen = &m_ar1820hs; break;
            case 0x0265: chosen = &m_ar1335; break;
            default: break;
        }
        m_chip = chosen;

        // The divider is 1 with the bridge, or when GetInfo reports amd as 1 and usb3 as 0 with
        // chip 0x1621. A nonzero registry value overrides both: a registry value of 3 gives 3 even
        // with the bridge.
        std::uint8_t divider = m_hidBridge ? 1 : 0;
        std::uint8_t usb3 = 0;
        std::uint8_t amd = 0;
        m_usb.GetInfo(5, &usb3);
        m_usb.GetInfo(10, &amd);
        if (amd == 1 && chipId == 0x1621 && usb3 == 0)
            divider = 1;
        std::uint32_t registryDivider = 0;
        ReadFrequencyDivider(&registryDivider);
        if (registryDivider != 0)
            divider = static_cast<std::uint8_t>(registryDivider);
        chipParams.frequencyDivider = divider;
        r = chosen->Initialize(this, &chipParams);
        if (r != 0)
            return r;
        // Set before the parameter write below, so the chip is still stopped later if that write
        // fails.
        m_started |= kChip;
        const std::uint8_t off = 0;
        r = WriteDeviceParam(11, &off);
        if (r != 0)
            return r;
    }

    // Has to follow the reading of the chip ids, type and abilities, as the choice rests on all
    // three.
    r = chooseLightAndSensor(bVideoSensor);
    if (r != 0)
        return r;

    m_plainEventName = bPlainEventName;
    m_lightsInitialized = bLight;
    // Type 58 has a null m_chosenSensor; the zero keeps Initialize from calling through it.
    m_sensorInitialized = m_deviceType == 58 ? 0 : bSensor;
    m_fullInitialization = bOnlyEnumerate ? 0 : 1;
    // Asked of the chip chosen above, and passed to the light a few lines below.
    m_continuousOutput = m_chip.load()->IsContinuousOutput() ? 1 : 0;

    if (m_lightsInitialized != 0) {
        logLine("CCamReaderDevice::Initialize: Init Ligth system");
        const LightInitParams lightParams{
            m_deviceType, abilities, m_continuousOutput,
            static_cast<std::uint8_t>((abilities & kFilterBit) != 0 ? 1 : 0),
            static_cast<std::uint8_t>(m_sensorInitialized == 0 || bVideoSensor ? 1 : 0)};
        r = m_chosenLight.load()->Initialize(this, &lightParams);
        if (r != 0)
            return r;
        m_started |= kLight;
    }

    return 0;
}

// Display trouble does not fail Initialize: the flag stays 0 and GetDisplay returns null.
void CCamReaderDevice::initializeDisplayLocked(bool bOnlyEnumerate) {
    m_displayInitialized = 0;
    if ((m_abilities & kDisplayBit) != 0 && !bOnlyEnumerate) {
        std::uint16_t displayType = 0;
        ReadDeviceDisplayType(&displayType);
        m_displayType = displayType;
        if (m_display.Initialize(this, displayType) == 0) {
            m_displayInitialized = 1;
            m_started |= kDisplay;
        }
    }
}

// Chip 0x0265 counts only together with second chip 0x0153. Chips 0x2E00 and 0x2E01 have a driver
// above but are not video capable here.
bool CCamReaderDevice::isVideoCapableChip() const {
    switch (m_chipId) {
        case 0x1621:
        case 0x1801:
        case 0x2C01:
        case 0x5640:
        case 0x0050: return true;
        case 0x0265: return m_secondChipId == 0x0153;
        default: return false;
    }
}

// Picks the light and sensor by device type, starting from the defaults. The members are assigned
// at the very end, so the -1 for an unsuitable chip leaves the previous choice in place.
int CCamReaderDevice::chooseLightAndSensor(bool bVideoSensor) {
    const int type = m_deviceType;
    const bool presence = (m_abilities & kPresenceBit) != 0;
    ILight* light = &m_light;
    ISensor* sensor = &m_sensor;
    switch (type) {
        case 5:
        case 23:
        case 32:
        case 67:
            if (m_chipId != 0x1621 && m_chipId != 0x1801 && m_chipId != 0x5640)
                return -1;
            light = &m_lightZ11;
            sensor = &m_sensorFullVideo;
            // Type 32 with the presence bit set and bVideoSensor false gets m_sensorGpio; with
            // either condition changed it stays with m_sensorFullVideo.
            if ((type == 32 || type == 67) && !bVideoSensor && presence)
                sensor = &m_sensorGpio;
            break;
        case 12:
            light = &m_lightZ14;
            sensor = &m_sensorZ14;
            break;
        case 2:
            // The cast gives both branches the common type ISensor*, which the conditional
            // operator cannot find between two sibling classes.
            sensor = bVideoSensor ? static_cast<ISensor*>(&m_sensorFullVideo) : &m_sensorZ17;
            break;
        case 20: light = &m_lightZ13; break;
        case 30: sensor = &m_sensorZ15; break;
        case 58: sensor = nullptr; break;
        case 1:
        case 11:
        case 16:
        case 17:
        case 21:
        case 34:
        case 53:
        case 54:
        case 56:
        case 57:
        case 68:
            if (type == 21 && m_chipId == 0x5640)
                light = &m_lightCombo;
            if (bVideoSensor && isVideoCapableChip())
                sensor = &m_sensorFullVideo;
            // These types fall back to the full video sensor when the presence bit is clear,
            // whatever the chip and bVideoSensor say.
            if ((type == 34 || type == 57 || type == 68) && !presence)
                sensor = &m_sensorFullVideo;
            break;
        default: break;
    }
    m_chosenLight = light;
    m_chosenSensor = sensor;
    return 0;
}

// Stops sensor, light, display and chip without taking the device lock, for the same reason as
// stopStarted. Each step runs even if an earlier one failed.
int CCamReaderDevice::UnInitialize() {
    // Counted from first to last: a sensor's end inside lets go of that sensor's action lock
    // before this call is over with the reader.
    const hostthread::OwnerActions::Counted counted(m_hostActions);
    logLine("CCamReaderDevice::UnInitialize: START");
    int r = 0;
    // Keeps the first error: results of 0, -5 and -1 make the call return -5.
    const auto keepFirst = [&r](int result) {
        if (r == 0)
            r = result;
    };
    // Cleared up front so that a later stopStarted does not stop the same parts again.
    m_started &= ~static_cast<unsigned>(kSensor | kLight | kDisplay | kChip);
    // Cleared as each part stops: what UnInitialize stopped is handed out no more.
    if (m_sensorInitialized.exchange(0) != 0) {
        if (ISensor* sensor = m_chosenSensor)
            keepFirst(sensor->Uninitialize());
    }
    if (m_lightsInitialized.exchange(0) != 0)
        keepFirst(m_chosenLight.load()->ExecuteCommand(LEC_UNINITIALIZE, nullptr));
    if (m_displayInitialized != 0) {
        keepFirst(m_display.Uninitialize());
        m_displayInitialized = 0;
    }
    // Called whatever m_started said, so m_chip must have been set by an earlier Initialize.
    m_chip.load()->Uninitialize();
    // Sent only if the last choice of parts was made by a call that did more than enumerate.
    if (m_fullInitialization != 0) {
        const std::int32_t mode = 0;
        m_usb.SetInfo(12, &mode);
    }
    logLine("CCamReaderDevice::UnInitialize: END(%d)", r);
    return r;
}

}  // namespace ci
