// The calibration table of the camera-reader sensor drivers over device-memory record 12.
#include <cstring>
#include <vector>

#include "ComponentCommon.h"
#include "access/IMemory.h"
#include "ci/CCamVideoChip.h"
#include "logging/Log.h"

namespace ci {
namespace {

constexpr int kSettingsStatusRecord = 7;
constexpr std::size_t kRecordHead = 4;  // first record, record size, byte count (big-endian)
constexpr std::size_t kRecordsPerBlock = 20;
constexpr std::size_t kBlockBytes = kRecordsPerBlock * sizeof(CalibrationRecord);        // 320
constexpr std::size_t kTableBytes = kMaxCalibrationEntries * sizeof(CalibrationRecord);  // 960

void putHead(std::uint8_t* out, std::size_t firstRecord, std::size_t byteCount) {
    out[0] = static_cast<std::uint8_t>(firstRecord);
    out[1] = sizeof(CalibrationRecord);
    out[2] = static_cast<std::uint8_t>(byteCount >> 8);
    out[3] = static_cast<std::uint8_t>(byteCount);
}

// The whole table record: the given entries, then empty ones up to the table's end, so that
// entries of a longer earlier table never survive past the new end.
std::vector<std::uint8_t> tableRecord(const CalibrationEntry* entries, std::uint32_t count) {
    std::vector<std::uint8_t> buffer(kRecordHead + kTableBytes, 0xFF);
    putHead(buffer.data(), 0, kTableBytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        const CalibrationRecord record = toCalibrationRecord(entries[i]);
        std::memcpy(buffer.data() + kRecordHead + i * sizeof record, &record, sizeof record);
    }
    return buffer;
}

// Light modes that share one calibration: 7 with 1, 10 with 2, 13 with 4, 4 with 18.
int normaliseLightMode(int lightMode) {
    switch (lightMode) {
        case 7:
            return 1;
        case 10:
            return 2;
        case 13:
            return 4;
        case 4:
        case 18:
            return 18;
        default:
            return lightMode;
    }
}

}  // namespace

std::uint32_t CCamVideoChip::calibrationCount() const {
    return m_calibrationCount;
}

CalibrationEntry CCamVideoChip::calibrationEntry(std::size_t index) const {
    return index < kMaxCalibrationEntries ? m_calibration[index] : CalibrationEntry{};
}

CCamVideoChip::CalibrationRun::CalibrationRun(CCamVideoChip& chip, const char* who)
    : chip_(chip), held_(false) {
    {
        // Registered under the device lock: a restore checks and programs under it, so it
        // either ends before the run begins or finds it running.
        std::unique_lock<std::recursive_mutex> device;
        if (chip.m_deviceMutex != nullptr)
            device = std::unique_lock(*chip.m_deviceMutex);
        std::lock_guard lock(chip.m_runMutex);
        const std::thread::id self = std::this_thread::get_id();
        if (chip.m_runDepth == 0 || chip.m_runOwner == self) {
            chip.m_runOwner = self;
            ++chip.m_runDepth;
            held_ = true;
        }
    }
    if (!held_)
        common::log::print("", 1, kLogCategory,
                           "%s: ERROR - a calibration of this sensor is running", who);
}

CCamVideoChip::CalibrationRun::~CalibrationRun() {
    if (!held_)
        return;
    std::lock_guard lock(chip_.m_runMutex);
    if (--chip_.m_runDepth == 0)
        chip_.m_runOwner = std::thread::id();
}

bool CCamVideoChip::storedEntryInRange(const CalibrationEntry& entry, const StoredRanges& ranges,
                                       const char* who) {
    const int colours[] = {entry.red, entry.greenRed, entry.blue, entry.greenBlue};
    bool inRange =
        entry.gainIndex <= ranges.largestGain && entry.exposure <= ranges.longestExposure;
    if (ranges.gainBits != 0)
        inRange = inRange && (entry.gainIndex & ~ranges.gainBits) == 0;
    for (const int c : colours)
        inRange = inRange && c <= ranges.largestColour;
    if (!inRange)
        common::log::print(
            "", 1, kLogCategory,
            "%s: ERROR - the stored entry of video mode %d, light %d is out of the sensor's "
            "ranges (exposure %d of at most %d, gain 0x%X of at most 0x%X%s, colours %d %d %d %d "
            "of at most %d): not restored",
            who, entry.videoMode, entry.lightMode, static_cast<int>(entry.exposure),
            ranges.longestExposure, static_cast<int>(entry.gainIndex), ranges.largestGain,
            ranges.gainBits != 0 ? " in its register's bits" : "", colours[0], colours[1],
            colours[2], colours[3], ranges.largestColour);
    return inRange;
}

bool CCamVideoChip::calibrationRunsElsewhere(const char* who) {
    bool elsewhere = false;
    {
        std::lock_guard lock(m_runMutex);
        elsewhere = m_runDepth > 0 && m_runOwner != std::this_thread::get_id();
    }
    if (elsewhere)
        common::log::print("", 1, kLogCategory,
                           "%s: ERROR - a calibration of this sensor is running", who);
    return elsewhere;
}

int CCamVideoChip::LoadCalibrationTable() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    if (m_memory == nullptr)
        return kMissingInterface;
    std::lock_guard lock(*m_deviceMutex);
    common::log::print("", 3, kLogCategory, "CCamVideoChip::LoadSettings: START");
    ++m_tableGeneration;
    m_calibrationCount = 0;
    std::uint8_t block[kBlockBytes];
    for (std::size_t first = 0; first < kMaxCalibrationEntries; first += kRecordsPerBlock) {
        std::memset(block, 0xFF, sizeof block);
        putHead(block, first, kBlockBytes);
        const int res = m_memory->Read(kCalibrationTableRecord, block, kBlockBytes, 0);
        if (res != 0)
            return res;
        for (std::size_t i = 0; i < kRecordsPerBlock; ++i) {
            CalibrationRecord record;
            std::memcpy(&record, block + i * sizeof record, sizeof record);
            if (record.videoMode == kCalibrationTableEnd)
                return 0;
            m_calibration[first + i] = toCalibrationEntry(record);
            m_calibrationCount = static_cast<std::uint32_t>(first + i + 1);
        }
    }
    m_calibrationCount = kMaxCalibrationEntries;
    common::log::print("", 3, kLogCategory, "CCamVideoChip::LoadSettings: END(%d)", 0);
    return 0;
}

int CCamVideoChip::AppendCalibrationEntry(const CalibrationEntry& entry) {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    // The stored record has room for 60 entries; a 61st would run past the table.
    if (m_calibrationCount >= kMaxCalibrationEntries)
        return kBadArgument;
    // The record keeps a byte of each mode, and a video mode of 0xFF ends the table: such an
    // entry would be saved as the end of what follows it.
    if (entry.videoMode < 0 || entry.videoMode >= kCalibrationTableEnd || entry.lightMode < 0 ||
        entry.lightMode > 0xFF)
        return kBadArgument;
    m_calibration[m_calibrationCount++] = entry;
    ++m_tableGeneration;
    return 0;
}

int CCamVideoChip::SaveSettingsV() {
    if (m_calibrationCount == 0)
        return kBadArgument;
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    if (m_memory == nullptr)
        return kMissingInterface;
    std::lock_guard lock(*m_deviceMutex);
    common::log::print("", 3, kLogCategory, "CCamVideoChip::SaveSettingsV: START");
    // One write of the whole record: no separate clear may leave it empty in between.
    const std::vector<std::uint8_t> buffer = tableRecord(m_calibration, m_calibrationCount);
    const int res =
        m_memory->Write(kCalibrationTableRecord, buffer.data(), static_cast<int>(buffer.size()), 0);
    common::log::print("", 3, kLogCategory, "CCamVideoChip::SaveSettingsV: END(%d)", res);
    return res;
}

int CCamVideoChip::ClearSettings() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    if (m_memory == nullptr)
        return kMissingInterface;
    std::lock_guard lock(*m_deviceMutex);
    common::log::print("", 3, kLogCategory, "CCamVideoChip::ClearSettings: START");
    const std::uint8_t status = 0;
    int res = m_memory->Write(kSettingsStatusRecord, &status, 1, 0);
    if (res != 0)
        return res;  // the table stays as it was, and so does the log: no END line
    res = clearStoredLocked();
    common::log::print("", 3, kLogCategory, "CCamVideoChip::ClearSettings: END(%d)", res);
    return res;
}

// The table after the settings status was reset: in its record, then in memory. A refused write
// leaves the entries in memory as they were, so that what the count covers is a table a later
// save can store.
int CCamVideoChip::clearStoredLocked() {
    const std::vector<std::uint8_t> buffer = tableRecord(m_calibration, 0);
    const int res =
        m_memory->Write(kCalibrationTableRecord, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (res != 0)
        return res;
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    m_calibrationCount = 0;
    ++m_tableGeneration;
    return 0;
}

int CCamVideoChip::ClearCalibrationTable() {
    if (m_deviceMutex == nullptr)
        return kNoMutex;
    std::lock_guard lock(*m_deviceMutex);
    std::memset(m_calibration, 0xFF, sizeof m_calibration);
    m_calibrationCount = 0;
    ++m_tableGeneration;
    return 0;
}

bool CCamVideoChip::FindCalibrationRecord(int videoMode, int lightMode, std::uint8_t* index,
                                          const std::uint8_t* cameraGroup) {
    if (index == nullptr || m_deviceMutex == nullptr)
        return false;
    std::lock_guard lock(*m_deviceMutex);
    *index = 0;
    const int light = normaliseLightMode(lightMode);
    for (std::uint32_t i = 0; i < m_calibrationCount; ++i) {
        const CalibrationEntry& entry = m_calibration[i];
        if (entry.videoMode != videoMode || entry.lightMode != light)
            continue;
        if (cameraGroup != nullptr && entry.cameraGroup != *cameraGroup)
            continue;
        *index = static_cast<std::uint8_t>(i);
        return true;
    }
    return false;
}

bool CCamVideoChip::FindRestoreEntry(int videoMode, int light, int mapped,
                                     const std::uint8_t* cameraGroup, std::uint8_t* index,
                                     int* found) {
    if (index == nullptr || found == nullptr || m_deviceMutex == nullptr)
        return false;
    std::lock_guard lock(*m_deviceMutex);
    *index = 0;
    *found = mapped;
    // A plain scan: the look-up's own normalisation would turn 4 into 18.
    const auto stored = [&](int l) {
        for (std::uint32_t i = 0; i < m_calibrationCount; ++i) {
            const CalibrationEntry& entry = m_calibration[i];
            if (entry.videoMode != videoMode || entry.lightMode != l)
                continue;
            if (cameraGroup != nullptr && entry.cameraGroup != *cameraGroup)
                continue;
            *index = static_cast<std::uint8_t>(i);
            return true;
        }
        return false;
    };
    const int own = light == 13 ? 4 : light;
    const bool levelLight = (light == 3 || light == 18) && mapped != light;
    if (levelLight && stored(mapped))
        return true;
    if (stored(own)) {
        *found = light;
        return true;
    }
    return !levelLight && FindCalibrationRecord(videoMode, mapped, index, cameraGroup);
}

}  // namespace ci
