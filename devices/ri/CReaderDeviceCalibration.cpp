// The older reader's calibration table on the firmware's storage, putting an entry on the
// sensor, and the one-frame correction of the current pair.
#include <cstring>
#include <mutex>

#include "ri/CReaderDevice.h"
#include "ri/CommandChannel.h"
#include "ri/Logging.h"
#include "ri/SectionWait.h"

namespace ri {

namespace {

// First byte of a calibration frame on the command channel; a record frame carries the record
// index in its second byte, with the record itself following on a write.
constexpr std::uint8_t kReadRecord = 0xE1;
constexpr std::uint8_t kWriteRecord = 0xE2;
constexpr std::uint8_t kClearedAt = 0xED;

// Start exposure and gain limit of a video mode for the 8-bit-register sensors.
bool StartExposureOV(int videoMode, int* exposure, int* gainLimit, int defaultLimit) {
    // Slot 0 is filler so that the mode indexes the table directly: mode 1 gives 0x60E, mode 7
    // gives 0x7CC.
    static constexpr int kStart[] = {0, 0x60E, 0x418, 0x30C, 0xC8, 0x208, 0x1F2, 0x7CC};
    *gainLimit = defaultLimit;
    // Keeps the index inside kStart. Other modes still leave with usable values, 0x300 and the
    // default limit, and false only tells the caller to log.
    if (videoMode < 1 || videoMode > 7) {
        *exposure = 0x300;
        return false;
    }
    *exposure = kStart[videoMode];
    if (videoMode == 7)
        *gainLimit = 255;
    return true;
}

}  // namespace

// Returns a copy made under the lock, so it stays valid if the table changes later. The bound is
// the table's capacity, not calibrationCount_; an index past it yields a default entry.
CalibrationEntry CReaderDevice::calibrationEntry(std::size_t index) {
    std::lock_guard guard(lock());
    return index < calibration_.size() ? calibration_[index] : CalibrationEntry{};
}

int CReaderDevice::calibrationCount() {
    std::lock_guard guard(lock());
    return calibrationCount_;
}

bool CReaderDevice::FindCalibrationRecord(int videoMode, int lightMode, std::uint8_t* index) {
    std::lock_guard guard(lock());
    // The ri:: prefix is needed because the member of the same name hides the free function.
    return ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, videoMode, lightMode,
                                     index);
}

// Reads records from index 0 until one starts with 0xFF. If record 3 is that end, entries 0 to 2
// have been decoded and both counts are 3. Slots behind the end keep their earlier contents, so
// the count is what bounds a search.
int CReaderDevice::LoadSettings(int chipId) {
    std::lock_guard guard(lock());
    logLine("CReaderDevice::LoadSettings: START");
    calibrationCount_ = 0;
    storedCount_ = 0;
    for (std::size_t index = 0; index < kCalibrationEntries; ++index) {
        const std::uint8_t command[2] = {kReadRecord, static_cast<std::uint8_t>(index)};
        std::uint8_t reply[2 + kCalibrationRecordBytes] = {};
        if (const int r = Exchange(&usb_, command, sizeof command, reply, sizeof reply); r != 0)
            return r;
        // Set before the end test, so that on the break the count equals the index of the end
        // record. storedCount_ tracks what the firmware holds and may later differ from
        // calibrationCount_.
        calibrationCount_ = static_cast<std::uint8_t>(index);
        storedCount_ = calibrationCount_;
        const std::uint8_t* record = reply + 2;
        if (record[0] == 0xFF)
            break;
        DecodeCalibrationRecord(record, chipId, &calibration_[index]);
    }
    logLine("CReaderDevice::LoadSettings: END(%d)", 0);
    return kOk;
}

// Stores one entry of the in-memory table; it does not measure or change anything on the sensor.
// With no matching entry nothing is sent.
int CReaderDevice::SaveSettings(int videoMode, int lightMode) {
    std::lock_guard guard(lock());
    logLine("CReaderDevice::SaveSettings: START");
    std::uint8_t index = 0;
    // A light's own entry first: 4 is kept apart from 18, which the look-up would give.
    if (!ri::FindStoredEntry(calibration_.data(), calibrationCount_, videoMode, lightMode,
                             &index) &&
        !ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, videoMode, lightMode,
                                   &index))
        return kBadArgument;
    // A record the firmware already holds is overwritten in place. Otherwise the gap must be
    // filled too: with storedCount_ 3 and index 4, records 3 and 4 are both written, since loading
    // stops at the first end record.
    const int r = index < storedCount_ ? writeCalibrationRecord(index, &calibration_[index])
                                       : appendRecords(index);
    if (r != 0)
        return r;
    logLine("CReaderDevice::SaveSettings: END(%d)", 0);
    return kOk;
}

// Writes an entry, or an end record when entry is null. Callers already hold the lock.
int CReaderDevice::writeCalibrationRecord(std::uint8_t index, const CalibrationEntry* entry) {
    std::uint8_t command[2 + kCalibrationRecordBytes] = {kWriteRecord, index};
    std::size_t length = 0;
    if (entry != nullptr) {
        length = EncodeCalibrationRecord(*entry, chipId_, command + 2);
    } else {
        // The first 0xFF byte is what LoadSettings takes as the end. The whole payload is filled,
        // but only 2 + length bytes are sent: 16 for the wide layout, 11 otherwise.
        std::memset(command + 2, 0xFF, kCalibrationRecordBytes);
        length = WideCalibrationLayout(chipId_) ? 14 : 9;
    }
    std::uint8_t reply[2] = {};
    return Exchange(&usb_, command, static_cast<unsigned>(2 + length), reply, sizeof reply);
}

// With storedCount_ 2 and last 3, the writes are: end at 3, entry 2, end at 4, entry 3.
int CReaderDevice::appendRecords(std::uint8_t last) {
    // The record after a new one is made the end first: until the new record itself is
    // written, the table read from the start ends where it did, and stale records behind
    // the end never become part of it.
    while (storedCount_ <= last) {
        const std::uint8_t next = storedCount_;
        // The last slot has no successor; a full table therefore gets no end record.
        if (next + 1u < kCalibrationEntries) {
            if (const int r = writeCalibrationRecord(static_cast<std::uint8_t>(next + 1), nullptr);
                r != 0)
                return r;
        }
        if (const int r = writeCalibrationRecord(next, &calibration_[next]); r != 0)
            return r;
        // Advanced only after the entry is written, so a call repeated after a failure resumes at
        // the same record.
        ++storedCount_;
    }
    return kOk;
}

int CReaderDevice::stampCalibrationCleared() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::uint8_t stamp[2 + 16] = {kClearedAt, 0x00};
    // SYSTEMTIME is eight 16-bit fields, so the 16 bytes are the whole structure, in UTC.
    std::memcpy(stamp + 2, &now, 16);
    std::uint8_t reply[2] = {};
    return Exchange(&usb_, stamp, sizeof stamp, reply, sizeof reply);
}

// Stamps the time, then puts an end record at index 0. If the stamp fails, no record is touched.
// The table in memory and calibrationCount_ stay, so RestoreSettings still finds entries.
int CReaderDevice::ClearSettings() {
    std::lock_guard guard(lock());
    logLine("CReaderDevice::ClearSettings: START");
    if (const int r = stampCalibrationCleared(); r != 0)
        return r;
    // With nothing counted as stored, the next SaveSettings appends from record 0 up to its own
    // entry.
    storedCount_ = 0;
    return writeCalibrationRecord(0, nullptr);
}

// Looks up the entry for the mode, light and gain and sends its registers to the video chip in one
// list. Returns kFailed when the section is busy; a missing entry is only logged and returns kOk
// with the sensor unchanged.
int CReaderDevice::RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t) {
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::RestoreSettings"))
        return kFailed;
    logLine("CReaderDevice::RestoreSettings: START");
    // Clamped to 1..10: 0 becomes 1 and 25 becomes 10.
    const int gainLevel = uvGain < 1 ? 1 : uvGain > 10 ? 10 : uvGain;
    logLine(
        "CReaderDevice::RestoreSettings: Calibration data for Video Mode 0x%X and Light Mode "
        "0x%X  (Gain = %d) ",
        videoMode, lightMode, gainLevel);
    std::uint8_t index = 0;
    if (!ri::FindRestoreEntry(calibration_.data(), calibrationCount_, videoMode, lightMode,
                              gainLevel, &index)) {
        logLine("CReaderDevice::RestoreSettings: ERROR - Calibration data was not found");
        logLine("CReaderDevice::RestoreSettings: END(%d)", 0);
        return kOk;
    }
    const CalibrationEntry& entry = calibration_[index];
    logLine("CReaderDevice::RestoreSettings:    Exposure = 0x%X", entry.exposure);
    logLine("CReaderDevice::RestoreSettings:    Gain = 0x%X", entry.gain);
    logLine("CReaderDevice::RestoreSettings:    Blue = 0x%X", entry.blue);
    logLine("CReaderDevice::RestoreSettings:    Red = 0x%X", entry.red);
    logLine("CReaderDevice::RestoreSettings:    GreenBlue = 0x%X", entry.greenBlue);
    logLine("CReaderDevice::RestoreSettings:    GreenRed = 0x%X", entry.greenRed);
    const std::vector<std::uint8_t> list = RestoreRegisters(
        chipId_, entry, videoMode, lightMode, gainLevel, videoChip_.GetVideoFrequency());
    if (const int r = videoChip_.SetRegisters(list.data(), static_cast<unsigned>(list.size()));
        r != 0)
        return r;
    logLine("CReaderDevice::RestoreSettings: END(%d)", 0);
    return kOk;
}

// Corrects the current entry from one frame and puts it on the sensor. The change lives in memory
// only until SaveSettings is called. The two unnamed parameters are ignored.
int CReaderDevice::FastCalibrate(int, const std::uint8_t* frame, int width, int height,
                                 std::uint32_t*, int brightness) {
    if (frame == nullptr || width <= 0 || height <= 0)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterSectionWithin(lock_);
    if (sectionBusy(guard, lock_, "CReaderDevice::FastCalibrate"))
        return kFailed;
    logLine("CReaderDevice::FastCalibrate: START");
    const int videoMode = videoChip_.GetVideoMode();
    int lightMode = 0;
    // A light that can't report its mode counts as 0, which ends the call below with kOk and no
    // change.
    if (chosenLight_.load()->ExecuteCommand(1, &lightMode) != 0)
        lightMode = 0;
    if (lightMode != 1 && lightMode != 2)
        return kOk;
    std::uint8_t index = 0;
    if (!ri::FindCalibrationRecord(calibration_.data(), calibrationCount_, videoMode, lightMode,
                                   &index))
        return kBadArgument;
    // A reference, so the routines below edit the table itself and RestoreSettings then picks up
    // the new values.
    CalibrationEntry& entry = calibration_[index];
    // Fallbacks for a mode without a start value: the error is logged, but the correction still
    // runs with these.
    int start = 0x300;
    int gainLimit = 47;
    if (WideCalibrationLayout(chipId_)) {
        switch (videoMode) {
            case 1:
                start = 0x610;
                break;
            case 3:
                start = 0x310;
                break;
            case 9:
                start = 0xB00;
                break;
            case 10:
                start = 0x600;
                break;
            default:
                logLine("CReaderDevice::Calibrate: ERROR - incorrect video mode");
                break;
        }
    } else if (!StartExposureOV(videoMode, &start, &gainLimit, 47)) {
        logLine("CReaderDevice::Calibrate: ERROR - incorrect video mode");
    }
    // The routines take height before width, the reverse of this method. Only the last one uses
    // gainLimit, and the first uses neither it nor start.
    if (chipId_ == kChipMicron3) {
        logLine("CReaderDevice::FastCalibrateMicron: START");
        FastCalibrateMicronEntry(frame, height, width, deviceType_, brightness, &entry);
    } else if (chipId_ == kChipMicron9) {
        logLine("CReaderDevice::FastCalibrateMicron9: START");
        FastCalibrateMicron9Entry(frame, height, width, start, &entry);
    } else {
        logLine("CReaderDevice::FastCalibrateOV: START");
        FastCalibrateOVEntry(frame, height, width, start, gainLimit, &entry);
    }
    // Enters lock_ a second time on this thread, so the section must stay re-entrant.
    const int result = RestoreSettings(videoMode, lightMode, 1, 0);
    Synchronized();
    logLine("CReaderDevice::FastCalibrate: END(%d)", result);
    return result;
}

}  // namespace ri
