// The older reader object: construction, component choice, initialisation and the numbered
// device parameters.
#include "ri/CReaderDevice.h"

#include <logging/Logger.h>

#include <cstring>
#include <mutex>

#include "ri/CommandChannel.h"
#include "ri/Logging.h"
#include "ri/SectionWait.h"

namespace ri {

namespace {

constexpr int kDriverOrFirmwareUnreadable = -14;
constexpr int kFirmwareTooOld = -15;
constexpr int kMinFirmwareVersion = 0x800;
constexpr std::uint16_t kLightsSensingVersion = 0x250C;
constexpr int kFirstParam = 1;
constexpr int kLastParam = 34;

}  // namespace

int ReadUseVideoSensor() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TarvikReader", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, L"UseVideoSensor", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value),
                         &size) != ERROR_SUCCESS)
        value = 0;
    RegCloseKey(key);
    return static_cast<int>(value);
}

std::shared_ptr<IReaderDevice> CreateReaderDevice() {
    return std::shared_ptr<CReaderDevice>(new CReaderDevice, [](CReaderDevice* reader) {
        // Released from its own sensor's callback: that thread cannot end itself, nor may the
        // reader go while the thread is inside its cycle; the reader goes once the cycle is
        // over, on the same thread, which then ends by itself.
        if (!reader->handOverRelease())
            delete reader;
    });
}

CReaderDevice::CReaderDevice() {
    lock_ = CriticalSectionOf(usb_.GetCriticalSection());
}

// The members go in reverse order, the components a sensor thread or a light uses first; so
// the threads end and the lights go off while everything they touch still exists.
CReaderDevice::~CReaderDevice() {
    CSensor* const sensors[] = {&sensor_,    &sensorZ11_, &sensorZ14_,
                                &sensorZ16_, &sensorZ17_, &sensorFullVideo_};
    for (CSensor* sensor : sensors)
        sensor->StopThread();
    light_.Uninitialize();
    lightZ11_.Uninitialize();
    lightZ14_.Uninitialize();
}

bool CReaderDevice::handOverRelease() {
    CSensor* const sensors[] = {&sensor_,    &sensorZ11_, &sensorZ14_,
                                &sensorZ16_, &sensorZ17_, &sensorFullVideo_};
    for (;;) {
        std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
        if (guard.owns_lock()) {
            for (CSensor* sensor : sensors) {
                if (sensor->handOverAfterCycle([this] { deleteAfterHostActions(); }))
                    return true;
            }
            // A thread of this reader that no sensor holds any more: an end (the sensor's or
            // the reader's) took it out and waits for it on another thread. The reader goes on
            // it all the same, once that end is over.
            if (SensorThread::handOverHere(lock(), [this] { deleteAfterHostActions(); }))
                return true;
            // No thread starts another cycle, which could call a host that holds what its
            // callback waits for, between here and the destructor's end of the threads.
            for (CSensor* sensor : sensors)
                sensor->holdThread();
            return false;
        }
        // A sensor thread holds the section inside the host's function, which may wait for
        // what this caller holds: the reader, section and all, goes on that thread once the
        // host lets it leave the section.
        // Another of its threads may still be inside the host's function too: the section is
        // waited for there before the reader goes, as here.
        const auto release = [this, sensors] {
            {
                const std::lock_guard<CriticalSection> held(lock());
                for (CSensor* sensor : sensors)
                    sensor->holdThread();
            }
            deleteAfterHostActions();
        };
        if (SensorThread::handOverFromHost(lock(), release)) {
            logLine(
                "CReaderDevice::Release: ERROR - the critical section is still held after %d ms; "
                "the reader goes once the sensor thread leaves the host's callback",
                kSectionWaitMs);
            return true;
        }
        // That thread left the host's function meanwhile: the section is waited for again.
    }
}

// On a sensor thread, the last reference gone: a host action still running in a sensor on
// another thread (a stop waiting for this very thread to park, say) is over before the reader
// goes. One still running past the bound keeps the reader: a leak is the lesser harm than
// freeing what that action uses.
void CReaderDevice::deleteAfterHostActions() {
    CSensor* const sensors[] = {&sensor_,    &sensorZ11_, &sensorZ14_,
                                &sensorZ16_, &sensorZ17_, &sensorFullVideo_};
    bool said = false;
    const auto waits = [&said] {
        if (!said)
            logLine("CReaderDevice::Release: the reader goes once the host actions running in it "
                    "are over");
        said = true;
    };
    const bool readerIdle = hostActions_.awaitIdle(waits);
    for (CSensor* sensor : sensors) {
        if (!readerIdle || !sensor->awaitHostActions(waits)) {
            logLine("CReaderDevice::Release: ERROR - a host action is still running after %d ms; "
                    "the reader is kept",
                    hostthread::ActionLock::kWaitMs);
            return;
        }
    }
    delete this;
}

IUsbDevice* CReaderDevice::GetUsbDevice() {
    if (sectionBusy(enterSectionWithin(lock_), lock_, "CReaderDevice::GetUsbDevice"))
        return nullptr;
    return &usb_;
}

IFirmware* CReaderDevice::GetFirmware() {
    if (sectionBusy(enterSectionWithin(lock_), lock_, "CReaderDevice::GetFirmware"))
        return nullptr;
    return &firmware_;
}

ILight* CReaderDevice::GetLight(bool force) {
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::GetLight"))
        return nullptr;
    return force || lightEnabled_ != 0 ? chosenLight_.load() : nullptr;
}

ISensor* CReaderDevice::GetSensor(bool force) {
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::GetSensor"))
        return nullptr;
    return force || sensorEnabled_ != 0 ? chosenSensor_.load() : nullptr;
}

IPort* CReaderDevice::GetPort() {
    if (sectionBusy(enterSectionWithin(lock_), lock_, "CReaderDevice::GetPort"))
        return nullptr;
    return &port_;
}

II2C* CReaderDevice::GetI2C() {
    if (sectionBusy(enterSectionWithin(lock_), lock_, "CReaderDevice::GetI2C"))
        return nullptr;
    return &i2c_;
}

IVideoChip* CReaderDevice::GetVideoChip() {
    if (sectionBusy(enterSectionWithin(lock_), lock_, "CReaderDevice::GetVideoChip"))
        return nullptr;
    return &videoChip_;
}

void CReaderDevice::chooseComponents(bool videoSensor) {
    const bool mt9t001 = chipId_ == kChipMT9T001;
    ILight* light = &light_;
    ISensor* sensor = &sensor_;
    switch (deviceType_) {
        case 5:
            light = &lightZ11_;
            sensor = mt9t001 ? static_cast<ISensor*>(&sensorFullVideo_) : &sensorZ11_;
            break;
        case 12:
            light = &lightZ14_;
            sensor = &sensorZ14_;
            break;
        case 2:
            if (mt9t001)
                sensor = videoSensor ? static_cast<ISensor*>(&sensorFullVideo_) : &sensorZ17_;
            else
                sensor = &sensorZ16_;
            break;
        case 1:
        case 11:
        case 16:
            if (videoSensor && mt9t001)
                sensor = &sensorFullVideo_;
            break;
        default:
            break;
    }
    chosenLight_ = light;
    chosenSensor_ = sensor;
}

int CReaderDevice::Initialize(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                              bool bPlainEventName) {
    // Counted from first to last: a release from a sensor's callback meanwhile waits for it.
    const hostthread::OwnerActions::Counted counted(hostActions_);
    ISensor* sensor = nullptr;
    {
        const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
        if (sectionBusy(guard, lock_, "CReaderDevice::Initialize"))
            return kFailed;
        if (const int r =
                initializeLocked(bLight, bSensor, bVideoSensor, bOnlyEnumerate, bPlainEventName);
            r != kOk)
            return r;
        if (bSensor != 0)
            sensor = chosenSensor_.load();
    }
    // Not under the section: the sensor's Initialize takes its action lock and then the section,
    // as each of its host actions does, so a host thread stopping or ending the sensor meanwhile
    // would wait for this call while this call waited for it.
    if (sensor != nullptr) {
        logLine("CReaderDevice::Initialize: Init sensor");
        if (const int r = sensor->Initialize(this, 1); r != kOk)
            return r;
    }
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::Initialize"))
        return kFailed;
    if (const int r = startLightsSensingLocked(ReadUseVideoSensor() != 0 || bVideoSensor);
        r != kOk)
        return r;
    logLine("CReaderDevice::Initialize: END(%d)", 0);
    return kOk;
}

int CReaderDevice::initializeLocked(int bLight, int bSensor, bool bVideoSensor,
                                    bool bOnlyEnumerate, bool bPlainEventName) {
    const auto videoSensor = [bVideoSensor] { return ReadUseVideoSensor() != 0 || bVideoSensor; };
    logLine("CReaderDevice::Initialize: START");
    calibration_.fill(CalibrationEntry{});
    calibrationCount_ = 0;
    storedCount_ = 0;
    lightEnabled_ = 0;
    sensorEnabled_ = 0;
    tenBitSent_ = 0;
    lightInitialised_ = false;

    std::uint8_t version[DriverVersionRecord::kSize] = {};
    const int copied = usb_.GetInfo(1, version);
    driverVersion_ = DriverVersionRecord::decode(version);
    logLine("CReaderDevice::Initialize: Driver version = %d.%d", driverVersion_.major,
            driverVersion_.minor);
    if (copied != 0)
        return kDriverOrFirmwareUnreadable;
    if (driverVersion_.major < 10) {
        logLine("CReaderDevice::Initialize: ERROR - Driver version is old");
        return kDriverOrFirmwareUnreadable;
    }

    logLine("CReaderDevice::Initialize: Init firmware");
    if (const int r = firmware_.Initialize(this); r != 0)
        return r;
    logLine("CReaderDevice::Initialize: Get firmware version");
    int firmwareVersion = 0;
    if (firmware_.GetVersion(&firmwareVersion) != 0)
        return kDriverOrFirmwareUnreadable;
    firmwareVersion_ = firmwareVersion;
    logLine("CReaderDevice::Initialize: Firmware version = %d.%d", (firmwareVersion >> 8) & 0xFF,
            firmwareVersion & 0xFF);
    if (firmwareVersion < kMinFirmwareVersion) {
        logLine("CReaderDevice::Initialize: ERROR - Firmware is old");
        return kFirmwareTooOld;
    }

    if (const int r = GetDeviceAbilities(&abilities_); r != 0)
        return r;
    int type = 0;
    if (GetDeviceType(&type) == 0) {
        deviceType_ = type;
        logLine("CReaderDevice::Initialize: Device type = 0x%X", deviceType_);
    } else {
        logLine("CReaderDevice::Initialize: ERROR - Could not get Device Type");
    }
    if (const int r = GetDeviceAbilities(&abilities_); r != 0)
        return r;
    const std::uint8_t filterBit = static_cast<std::uint8_t>((abilities_ >> 24) & 1);

    logLine("CReaderDevice::Initialize: Init videochip");
    logLine("CReaderDevice::Initialize: Only Enumerate = %d", bOnlyEnumerate ? 1 : 0);
    VideoChipInitParams chipParams{};
    chipParams.deviceType = deviceType_;
    chipParams.onlyEnumerate = bOnlyEnumerate ? 1 : 0;
    if (const int r = videoChip_.Initialize(this, &chipParams); r != 0)
        return r;
    int second = 0;
    videoChip_.GetVersion(&chipId_, &second);
    logLine("CReaderDevice::Initialize: Videochip version = 0x%X", chipId_);

    logLine("CReaderDevice::Initialize: Init port");
    const PortInitParams portParams{firmwareVersion_, deviceType_};
    if (const int r = port_.Initialize(&usb_, &portParams); r != 0)
        return r;
    logLine("CReaderDevice::Initialize: Init I2C");
    if (const int r = i2c_.Initialize(&usb_); r != 0)
        return r;

    chooseComponents(videoSensor());

    plainEventName_ = bPlainEventName;
    sensorEnabled_ = bSensor;
    lightEnabled_ = bLight;
    continuousOutput_ = videoChip_.IsContinuousOutput() ? 1 : 0;

    if (!bOnlyEnumerate) {
        if (const int r = LoadSettings(chipId_); r != 0)
            return r;
        const int off = 0;
        if (const int r = WriteDeviceParam(11, &off); r != 0)
            return r;
    }
    if (bLight != 0) {
        logLine("CReaderDevice::Initialize: Init Ligth system");
        const LightInitParams lightParams{deviceType_, abilities_, continuousOutput_.load(),
                                          filterBit, 0};
        if (const int r = chosenLight_.load()->Initialize(this, &lightParams); r != 0)
            return r;
        lightInitialised_ = true;
    }
    return kOk;
}

int CReaderDevice::startLightsSensingLocked(bool videoSensor) {
    if (videoSensor) {
        // A light that was not initialised in this run is not bound to this reader yet.
        std::uint16_t lightsVersion = 0;
        if (!lightInitialised_ || chosenLight_.load()->GetVersion(&lightsVersion, true) != 0)
            lightsVersion = 0;
        if (lightsVersion >= kLightsSensingVersion) {
            const std::uint8_t command[3] = {0xE9, 0x40, 0x00};
            std::uint8_t reply[2] = {};
            const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply);
            if (r < 0)
                return r;
        }
    }
    return kOk;
}

int CReaderDevice::UnInitialize() {
    // Counted from first to last: the sensor's end inside lets go of the sensor's action lock
    // before this call is over with the reader.
    const hostthread::OwnerActions::Counted counted(hostActions_);
    ISensor* sensor = nullptr;
    {
        const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
        if (sectionBusy(guard, lock_, "CReaderDevice::UnInitialize"))
            return kFailed;
        logLine("CReaderDevice::UnInitialize: START");
        if (sensorEnabled_ != 0)
            sensor = chosenSensor_.load();
    }
    // Not under the critical section: a sensor joins its thread here, and the thread may need
    // the section to finish its round.
    const int result = sensor != nullptr ? sensor->Uninitialize() : kOk;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::UnInitialize"))
        return kFailed;
    logLine("CReaderDevice::UnInitialize: END(%d)", result);
    return result;
}

int CReaderDevice::SetLog(int enable) {
    logLine("CReaderDevice::SetLog: START, %d", enable);
    common::log::Logger::instance()->setEnabledIfNotExplicit((enable & 0xFF) != 0);
    logLine("CReaderDevice::SetLog: END(%d)", 0);
    return kOk;
}

int CReaderDevice::ReadDeviceParam(int id, void* data) {
    if (data == nullptr || id < kFirstParam || id > kLastParam)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::ReadDeviceParam"))
        return kFailed;
    logLine("CReaderDevice::ReadDeviceParam , devParameter - (%x): START", id);
    int result = kBadArgument;
    auto* bytes = static_cast<std::uint8_t*>(data);
    switch (id) {
        case 1:
            result = GetGUIDAndTime(reinterpret_cast<GUID*>(bytes),
                                    reinterpret_cast<SYSTEMTIME*>(bytes + 16));
            break;
        case 2: {
            auto* request = static_cast<HighLevelSettingsRequest*>(data);
            int length = request->length;  // the caller's length stays as it was
            result = ReadHighLevelSettings(request->buffer, &length);
            break;
        }
        case 3:
            result = ReadHighLevelSettingsStatus(reinterpret_cast<SYSTEMTIME*>(data));
            break;
        case 4:
            result = GetDeviceType(static_cast<int*>(data));
            break;
        case 5:
            result = GetDeviceAbilities(static_cast<std::uint32_t*>(data));
            break;
        case 8:
            result = ReadUserData(bytes);
            break;
        case 10:
            result = GetInstalledLights(static_cast<int*>(data));
            break;
        case 11:
            *static_cast<int*>(data) = 0;
            result = kUnsupportedOrMissing;
            break;
        case 13:
            result = ReadFkDS(bytes);
            break;
        case 14:
            result = ReadBase(static_cast<int*>(data));
            break;
        case 9:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            result = kNotSupported;
            break;
        default:
            result = kBadArgument;
            break;
    }
    logLine("CReaderDevice::ReadDeviceParam: END(%d)", result);
    return result;
}

int CReaderDevice::WriteDeviceParam(int id, const void* data) {
    if (data == nullptr || id < kFirstParam || id > kLastParam)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::WriteDeviceParam"))
        return kFailed;
    logLine("CReaderDevice::WriteDeviceParam , devParameter - (%x): START", id);
    int result = kBadArgument;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    switch (id) {
        case 1:
            result = SetGUIDAndTime(reinterpret_cast<const GUID*>(bytes),
                                    reinterpret_cast<const SYSTEMTIME*>(bytes + 16));
            break;
        case 2: {
            const auto* request = static_cast<const HighLevelSettingsRequest*>(data);
            result = WriteHighLevelSettings(request->buffer, request->length);
            break;
        }
        case 4:
            result = SetDeviceType(*static_cast<const int*>(data));
            break;
        case 5:
            result = SetDeviceAbilities(*static_cast<const std::uint32_t*>(data));
            break;
        case 8:
            result = WriteUserData(bytes);
            break;
        case 10:
            result = SetInstalledLights(*static_cast<const int*>(data));
            break;
        case 11: {
            const int value = *static_cast<const int*>(data);
            result = value == 0 || value == 1 ? Set10Bits(value == 1) : kOk;
            break;
        }
        case 12:
            result = bytes[0] == 1 ? ClearSettings() : kOk;
            break;
        case 13:
            result = WriteFkDS(bytes);
            break;
        case 21:
            result = bytes[0] == 1 ? ClearHighLevelSettingsStatus() : kNotSupported;
            break;
        case 3:
        case 9:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
            result = kNotSupported;
            break;
        default:
            result = kBadArgument;
            break;
    }
    logLine("CReaderDevice::WriteDeviceParam: END(%d)", result);
    return result;
}

int CReaderDevice::IsCamReader(int* isCamReader) {
    if (isCamReader != nullptr)
        *isCamReader = 0;
    return kOk;
}

void CReaderDevice::GetPassportEventFlag(bool* flag) {
    if (flag != nullptr)
        *flag = plainEventName_;
}

int CReaderDevice::CalibrateReaderFocus(bool, std::uint8_t, const FocusEntry*) {
    return kUnsupportedOrMissing;
}

int CReaderDevice::Synchronized() {
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::Synchronized"))
        return kFailed;
    if (videoChip_.IsContinuousOutput())
        return kOk;
    logLine("CReaderDevice::Synchronized: START");
    if (const int r = videoChip_.EnableDataBus(true, deviceType_ == 12 ? 1 : 0); r != 0)
        return r;
    const std::uint8_t command[1] = {0xF4};
    std::uint8_t reply[2] = {};
    return Exchange(&usb_, command, sizeof command, reply, sizeof reply);
}

}  // namespace ri
