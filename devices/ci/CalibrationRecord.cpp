// Conversion between the stored calibration record and the drivers' entry.
#include "ci/CalibrationRecord.h"

namespace ci {
namespace {

// The high byte goes first whatever the host's byte order: 0x1234 is stored as 0x12, 0x34. The
// array reference accepts only two-byte fields, so a field of another size fails to compile.
void storeBe16(std::uint8_t (&out)[2], std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

// Inverse of storeBe16: 0x12, 0x34 gives 0x1234, so the 16-bit fields survive a round trip
// unchanged.
std::uint16_t loadRecordBe16(const std::uint8_t (&in)[2]) {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace

CalibrationRecord toCalibrationRecord(const CalibrationEntry& entry) {
    CalibrationRecord record{};
    // Only the low byte of each mode is kept, so 0x101 would be stored as 1.
    // AppendCalibrationEntry refuses modes that do not fit.
    record.videoMode = static_cast<std::uint8_t>(entry.videoMode);
    record.lightMode = static_cast<std::uint8_t>(entry.lightMode);
    storeBe16(record.exposure, entry.exposure);
    storeBe16(record.gainIndex, entry.gainIndex);
    storeBe16(record.blue, entry.blue);
    storeBe16(record.red, entry.red);
    storeBe16(record.greenBlue, entry.greenBlue);
    storeBe16(record.greenRed, entry.greenRed);
    storeBe16(record.cameraGroup, entry.cameraGroup);
    return record;
}

CalibrationEntry toCalibrationEntry(const CalibrationRecord& record) {
    CalibrationEntry entry{};
    // The modes come back as 0 to 255, so a negative mode can't result from a stored record.
    entry.videoMode = record.videoMode;
    entry.lightMode = record.lightMode;
    entry.gainIndex = loadRecordBe16(record.gainIndex);
    entry.blue = loadRecordBe16(record.blue);
    entry.red = loadRecordBe16(record.red);
    entry.greenBlue = loadRecordBe16(record.greenBlue);
    entry.greenRed = loadRecordBe16(record.greenRed);
    entry.exposure = loadRecordBe16(record.exposure);
    entry.cameraGroup = loadRecordBe16(record.cameraGroup);
    return entry;
}

}  // namespace ci
