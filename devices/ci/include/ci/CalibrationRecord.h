// The calibration table: its stored record (device-memory record 12) and its in-memory entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One stored calibration pair. Multi-byte fields are big-endian; a record whose video mode is
// 0xFF ends the table.
struct CalibrationRecord {
    std::uint8_t videoMode;
    std::uint8_t lightMode;
    std::uint8_t exposure[2];  // units of 100 microseconds
    std::uint8_t gainIndex[2];
    std::uint8_t blue[2];
    std::uint8_t red[2];
    std::uint8_t greenBlue[2];    // green pixels in blue rows
    std::uint8_t greenRed[2];     // green pixels in red rows
    std::uint8_t cameraGroup[2];  // the camera the entry was calibrated for (two-camera readers)
};
static_assert(sizeof(CalibrationRecord) == 16);
static_assert(offsetof(CalibrationRecord, lightMode) == 1);
static_assert(offsetof(CalibrationRecord, exposure) == 2);
static_assert(offsetof(CalibrationRecord, gainIndex) == 4);
static_assert(offsetof(CalibrationRecord, blue) == 6);
static_assert(offsetof(CalibrationRecord, red) == 8);
static_assert(offsetof(CalibrationRecord, greenBlue) == 10);
static_assert(offsetof(CalibrationRecord, greenRed) == 12);
static_assert(offsetof(CalibrationRecord, cameraGroup) == 14);
static_assert(std::is_trivially_copyable_v<CalibrationRecord>);

// One calibration pair as the drivers hold it.
struct CalibrationEntry {
    std::int32_t videoMode;
    std::int32_t lightMode;
    std::uint16_t gainIndex;
    std::uint16_t blue;
    std::uint16_t red;
    std::uint16_t greenBlue;
    std::uint16_t greenRed;
    std::uint16_t exposure;
    std::uint16_t cameraGroup;
};
static_assert(offsetof(CalibrationEntry, lightMode) == 4);
static_assert(offsetof(CalibrationEntry, gainIndex) == 8);
static_assert(offsetof(CalibrationEntry, blue) == 10);
static_assert(offsetof(CalibrationEntry, red) == 12);
static_assert(offsetof(CalibrationEntry, greenBlue) == 14);
static_assert(offsetof(CalibrationEntry, greenRed) == 16);
static_assert(offsetof(CalibrationEntry, exposure) == 18);
static_assert(offsetof(CalibrationEntry, cameraGroup) == 20);
static_assert(std::is_trivially_copyable_v<CalibrationEntry>);

namespace ci {

inline constexpr int kCalibrationTableRecord = 12;  // the device-memory record of the table
inline constexpr std::size_t kMaxCalibrationEntries = 60;
inline constexpr std::uint8_t kCalibrationTableEnd = 0xFF;

// The stored form of an entry: video and light mode keep their low byte.
CalibrationRecord toCalibrationRecord(const CalibrationEntry& entry);
// The entry of a stored record, every field taken over.
CalibrationEntry toCalibrationEntry(const CalibrationRecord& record);

}  // namespace ci
