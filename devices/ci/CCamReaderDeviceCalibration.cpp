// The reader's calibration: the full run over cameras, video modes and light modes, the quick
// correction step, applying a stored pair, and the focus record.
#include <platform/win32.h>

#include <cstring>
#include <string>

#include "ComponentCommon.h"
#include "access/IMemory.h"
#include "access/ModelTables.h"
#include "ci/CCamReaderDevice.h"
#include "ci/ILight.h"
#include "ci/ISensor.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr int kSensorRunning = -34;
constexpr std::uint32_t kCalibrationFilterBit = 0x01000000;
constexpr int kFilterLight = 128;
constexpr int kSkippedLight = 17;
constexpr int kFocusRecord = 17;
constexpr int kFocusRecordBytes = 40;
constexpr int kFocusEntries = 4;
constexpr std::uint8_t kEmpty = 0xFF;

bool filteredLight(std::uint32_t m) {
    return m == 2 || m == 8 || m == 9 || m == 10 || m == 25 || m == 26;
}

// The light units a light mode uses on the two-camera reader (type 30); 0xFF everywhere else.
int lightMask(int deviceType, std::uint32_t m, std::uint8_t camera) {
    if (deviceType != 30)
        return 0xFF;
    const bool first = camera == 1;
    switch (m) {
        case 3:
        case 23:
        case 25:
        case 30:
            return first ? 0x20 : 0x10;
        case 24:
        case 26:
            return first ? 0x02 : 0x01;
        case 1:
        case 2:
            return first ? 0x22 : 0x11;
        default:
            return 0xFF;
    }
}

// Stops a chip's stream for a run that takes its own frames, before the device lock is taken:
// the chip's frame thread may need the lock to reach its pause point. Played again at the end
// only when it played before.
class StreamPause {
public:
    explicit StreamPause(IVideoChip* chip) : chip_(chip) {
        std::int32_t playing = 0;
        chip_->ExecuteCommand(VEC_GET_PLAY, &playing);
        std::int32_t play = 0;
        paused_ = playing == 1 && chip_->ExecuteCommand(VEC_SET_PLAY, &play) == 0;
    }
    StreamPause(const StreamPause&) = delete;
    StreamPause& operator=(const StreamPause&) = delete;
    ~StreamPause() {
        std::int32_t play = 1;
        if (paused_)
            chip_->ExecuteCommand(VEC_SET_PLAY, &play);
    }

private:
    IVideoChip* chip_;
    bool paused_ = false;
};

}  // namespace

// What every exit of a calibration run undoes: lights off, a paused stream resumed, and after a
// failure the chip's table back to the stored one.
class CCamReaderDevice::CalibrationRun {
public:
    CalibrationRun(CCamReaderDevice& reader, IVideoChip* chip) : reader_(reader), chip_(chip) {}
    CalibrationRun(const CalibrationRun&) = delete;
    CalibrationRun& operator=(const CalibrationRun&) = delete;
    ~CalibrationRun() {
        if (!succeeded_) {
            if (auto* table = dynamic_cast<CCamVideoChip*>(chip_))
                table->LoadCalibrationTable();
        }
        finish();
    }
    void paused() { paused_ = true; }
    void succeeded() { succeeded_ = true; }
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        reader_.setLight(0, 0);
        if (paused_) {
            std::int32_t play = 1;
            chip_->ExecuteCommand(VEC_SET_PLAY, &play);
        }
    }

private:
    CCamReaderDevice& reader_;
    IVideoChip* chip_;
    bool paused_ = false;
    bool succeeded_ = false;
    bool finished_ = false;
};

int CCamReaderDevice::setLight(int lightMode, int mask) {
    ILight* light = GetLight(false);
    return light != nullptr ? light->SetLight(lightMode, mask) : -1;
}

int CCamReaderDevice::Calibrate(const CalibrateParams* params) {
    if (ISensor* sensor = GetSensor(false); sensor != nullptr && sensor->IsRunning())
        return kSensorRunning;
    // The counts index the request's own arrays; larger ones would read past them.
    if (params == nullptr || params->videoModeCount > 4 || params->lightModeCount > 32) {
        logLine("CCamReaderDevice::Calibrate: Incorrect parameter");
        return kBadArgument;
    }
    IVideoChip* chip = m_chip.load();
    CalibrationRun run(*this, chip);
    std::int32_t playing = 0;
    chip->ExecuteCommand(VEC_GET_PLAY, &playing);
    if (playing == 1) {
        std::int32_t play = 0;
        chip->ExecuteCommand(VEC_SET_PLAY, &play);
        run.paused();
    }
    logLine("CCamReaderDevice::Calibrate: START");
    // The stored table stays until a complete new one replaces it.
    auto* table = dynamic_cast<CCamVideoChip*>(chip);
    int r = table != nullptr ? table->ClearCalibrationTable() : chip->ClearSettings();
    if (r != 0)
        return r;
    r = calibratePairs(*params, chip);
    if (r != 0)
        return r;
    // The save refuses a run that measured nothing before it touches the stored table, and
    // replaces it whole in one write, so a failed save leaves the old one in place.
    r = chip->SaveSettingsV();
    if (r != 0)
        return r;
    run.succeeded();
    r = chip->RestoreSettings(static_cast<int>(params->videoModes[0]), 1, 6, 1);
    run.finish();
    logLine("CCamReaderDevice::Calibrate: END(%d)", r);
    return r;
}

int CCamReaderDevice::calibratePairs(const CalibrateParams& p, IVideoChip* chip) {
    const std::uint32_t cameras = p.cameraCount, modes = p.videoModeCount,
                        lights = p.lightModeCount;
    const bool filter = (m_abilities & kCalibrationFilterBit) != 0;
    for (std::uint8_t c = 1; c <= p.cameraCount && c != 0; ++c) {
        std::uint8_t camera = c;
        chip->ExecuteCommand(VEC_SET_CAMERA, &camera);
        logLine(
            "CCamReaderDevice::Calibrate: ------------------------------- Camera #= %d "
            "--------------------------",
            c);
        for (std::uint32_t vi = 0; vi < modes; ++vi) {
            const std::uint32_t v = p.videoModes[vi];
            logLine(
                "CCamReaderDevice::Calibrate: ------------------------------- Video mode = %d "
                "--------------------------",
                v);
            for (std::uint32_t li = 0; li < lights; ++li) {
                const std::uint32_t m = p.lightModes[li];
                if (m == kSkippedLight)
                    continue;
                const std::int32_t tenBits = filteredLight(m) ? 0 : 1;
                WriteDeviceParam(11, &tenBits);
                if (filter) {
                    logLine(filteredLight(m) ? "CCamReaderDevice::Calibrate: Set filter ON"
                                             : "CCamReaderDevice::Calibrate: Set filter OFF");
                    setLight(kFilterLight, filteredLight(m) ? 1 : 0);
                }
                logLine("CCamReaderDevice::Calibrate: Set light mode = 0x%X", m);
                if (setLight(static_cast<int>(m), lightMask(m_deviceType, m, c)) != 0)
                    continue;
                if (p.progress != nullptr) {
                    const double done = (c - 1.0) * modes * lights + double(vi) * lights + li + 1;
                    p.progress(static_cast<std::uint8_t>(100.0 * done /
                                                         (double(cameras) * lights * modes)));
                    Sleep(10);
                }
                logLine("CCamReaderDevice::Calibrate: Calibrate...");
                int r = chip->CalibrateV(static_cast<int>(m), static_cast<int>(v), c);
                if (r != 0)
                    return r;
                logLine("CCamReaderDevice::Calibrate: Turn off light");
                r = setLight(0, 0);
                if (r != 0)
                    return r;
                Sleep(10);
            }
        }
    }
    return 0;
}

int CCamReaderDevice::FastCalibrate(int kind, const std::uint8_t*, int width, int height,
                                    std::uint32_t* exposureOut, int brightness) {
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::FastCalibrate START");
    // The chips take no frame: the caller's frame pointer is not theirs to read.
    const int r = m_chip.load()->FastCalibrateV(static_cast<std::uint8_t>(kind), 0, width, height,
                                                exposureOut, static_cast<unsigned>(brightness));
    logLine("CCamReaderDevice::FastCalibrate: END(%d)", r);
    return r;
}

int CCamReaderDevice::RestoreSettings(int videoMode, int lightMode, int uvGain,
                                      std::uint8_t camera) {
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::RestoreSettings START");
    const int r = m_chip.load()->RestoreSettings(videoMode, lightMode, uvGain, camera);
    logLine("CCamReaderDevice::RestoreSettings: END(%d)", r);
    return r;
}

// ---- Focus ----

int CCamReaderDevice::loadFocus(FocusEntry* table) {
    std::uint8_t stored[kFocusRecordBytes];
    std::memset(stored, kEmpty, sizeof stored);
    // Without the stored record a write would replace it with the new entries alone.
    const int r = m_memory.load()->Read(kFocusRecord, stored, kFocusRecordBytes, 0);
    if (r != 0)
        return r;
    for (int i = 0; i < kFocusEntries; ++i) {
        const std::uint8_t* s = stored + 4 * i;
        table[i] = {s[0], s[1], static_cast<std::uint16_t>(s[2] << 8 | s[3])};
    }
    return 0;
}

int CCamReaderDevice::measureFocus(FocusEntry* table, int* failed) {
    FocusEntry stored[kFocusEntries];
    const int loaded = loadFocus(stored);
    if (loaded != 0)
        return loaded;
    std::int32_t installed = 0;
    ReadDeviceParam(10, &installed);
    IVideoChip* chip = m_chip.load();
    // A slot whose search found no position keeps its stored entry, and the run reports the
    // first such failure once the others are stored.
    int measured = 0;
    auto keepStored = [&](int slot, std::uint8_t light, std::uint8_t camera) {
        for (const FocusEntry& e : stored)
            if (e.lightMode == light && e.camera == camera)
                table[slot] = e;
    };
    auto measure = [&](int slot, std::uint8_t light, std::uint8_t camera, int mask) {
        setLight(light, mask);
        std::uint16_t focus = 0xFFFF;
        const int r = chip->CalibrateFocus(&focus);
        if (r != 0) {
            logLine("CCamReaderDevice::CalibrateReaderFocus: ERROR - light %d camera %d: %d", light,
                    camera, r);
            if (*failed == 0)
                *failed = r;
            keepStored(slot, light, camera);
            return false;
        }
        table[slot] = {light, camera, focus};
        ++measured;
        return true;
    };
    std::uint8_t camera = 1;
    chip->ExecuteCommand(VEC_SET_CAMERA, &camera);
    const bool first = measure(0, 1, 1, 0x22);
    if ((installed & 0x22) != 0)
        measure(1, 2, 1, 0x22);
    else if (first)
        table[1] = {2, 1, table[0].focus};  // without group-2 lights the first value serves both
    else
        keepStored(1, 2, 1);
    if (m_deviceType == 30) {
        camera = 2;
        chip->ExecuteCommand(VEC_SET_CAMERA, &camera);
        measure(2, 1, 2, 0x11);
        measure(3, 2, 2, 0x11);
    } else {
        keepStored(2, 1, 2);
        keepStored(3, 2, 2);
    }
    // Nothing measured: the stored record stays as it is, unwritten.
    return measured == 0 ? *failed : 0;
}

int CCamReaderDevice::mergeFocus(std::uint8_t count, const FocusEntry* entries, FocusEntry* table) {
    const int r = loadFocus(table);
    if (r != 0)
        return r;
    if (count != 0 && entries == nullptr)
        return kBadArgument;
    for (std::uint8_t n = 0; n < count; ++n) {
        const FocusEntry& e = entries[n];
        FocusEntry* slot = nullptr;
        for (int i = 0; i < kFocusEntries && slot == nullptr; ++i)
            if (table[i].lightMode == e.lightMode && table[i].camera == e.camera)
                slot = &table[i];
        for (int i = 0; i < kFocusEntries && slot == nullptr; ++i)
            if (table[i].lightMode == kEmpty && table[i].camera == kEmpty &&
                table[i].focus == 0xFFFF)
                slot = &table[i];
        if (slot == nullptr)
            return kBadArgument;
        *slot = e;
    }
    return 0;
}

int CCamReaderDevice::CalibrateReaderFocus(bool bSetValues, std::uint8_t count,
                                           const FocusEntry* entries) {
    if (!IsFocusCapableProduct(GetDevicePID()))
        return kBadArgument;
    const StreamPause pause(m_chip.load());
    std::lock_guard lock(*m_deviceMutex);
    logLine("CCamReaderDevice::CalibrateReaderFocus START");
    FocusEntry table[kFocusEntries];
    for (FocusEntry& e : table)
        e = {kEmpty, kEmpty, 0xFFFF};
    int failed = 0;
    int r = bSetValues ? mergeFocus(count, entries, table) : measureFocus(table, &failed);
    if (r != 0) {
        setLight(0, 0);
        logLine("CCamReaderDevice::CalibrateReaderFocus: END(%d)", r);
        return r;
    }
    setLight(0, 0);
    std::uint8_t record[kFocusRecordBytes];
    std::memset(record, kEmpty, sizeof record);
    for (int i = 0; i < kFocusEntries; ++i) {
        std::uint8_t* out = record + 4 * i;
        out[0] = table[i].lightMode;
        out[1] = table[i].camera;
        out[2] = static_cast<std::uint8_t>(table[i].focus >> 8);
        out[3] = static_cast<std::uint8_t>(table[i].focus);
    }
    const int written = m_memory.load()->Write(kFocusRecord, record, kFocusRecordBytes, 0);
    r = m_chip.load()->LoadSettings();
    // A record that was not stored is the caller's news, whatever the reload says; so is a
    // slot whose search failed.
    if (written != 0)
        r = written;
    else if (failed != 0)
        r = failed;
    logLine("CCamReaderDevice::CalibrateReaderFocus: END(%d)", r);
    return r;
}

}  // namespace ci
