// Record placement in the simulated device memories.
#include "camreader/SimMemoryRecords.h"

#include <algorithm>
#include <limits>

#include "camreader/SimEeprom.h"
#include "camreader/SimSpiFlash.h"

namespace sim::camreader {

namespace {

// Records 9 and 12 accept an offset and have computed addresses, so they do not appear in the
// tables below; the other records are found only at offset 0.
constexpr int kSettingsRecord = 9;
constexpr int kCalibrationRecord = 12;
constexpr int kBootRecord = 13;
constexpr int kDeviceTypeRecord = 1;
constexpr int kMovingRecord = 5;
constexpr int kLastRecord = 30;

struct RecordAddress {
    int record;
    std::uint32_t address;
};

constexpr std::uint32_t kFlashSettingsStart = 0x30500;
// Calibration runs up to the settings start, which leaves it 0x400 bytes.
constexpr std::uint32_t kFlashCalibrationStart = 0x30100;
constexpr std::uint32_t kFlashBootEnd = 0x10000;  // sector 1 holds the journal copy

// A record number missing here, such as 4 or 23, has no flash address, and seeding or reading it
// fails.
constexpr RecordAddress kFlashRecords[] = {
    {1, 0x2FFFC},  {2, 0x2FFDC},  {3, 0x2FFD8},  {5, 0x2FFFE},  {7, 0x30000},  {8, 0x30001},
    {10, 0x2FD28}, {13, 0x00000}, {14, 0x2FFC0}, {15, 0x2FFBC}, {16, 0x2FFB4}, {17, 0x2FF8C},
    {18, 0x2FF88}, {19, 0x2FD88}, {20, 0x2FD48}, {21, 0x2FD26}, {22, 0x2FD0E}, {24, 0x2FD02},
    {25, 0x2FCFE}, {26, 0x2F8FE}, {27, 0x2F8CE}, {28, 0x2F8CD}, {29, 0x2F8B9}, {30, 0x2F8B8},
};

// Each block keeps its last 256 bytes unused.
constexpr std::uint32_t kEepromBlockUsed = 0xFF00;
constexpr std::uint32_t kEepromSettingsStart = 0x2000;
constexpr std::uint32_t kEepromLowerSettings = kEepromBlockUsed - kEepromSettingsStart;  // 0xDF00
// Settings continue from the lower block into the upper one: 0xDF00 + 0xFF00 = 0x1DE00 bytes in
// total.
constexpr std::uint32_t kEepromSettingsRoom = kEepromLowerSettings + kEepromBlockUsed;
constexpr std::uint32_t kEepromCalibrationStart = 0x1C00;
// Equals the address of record 2, so calibration has 0x3D0 bytes before it would overwrite that
// record.
constexpr std::uint32_t kEepromCalibrationEnd = 0x1FD0;
constexpr std::uint16_t kEepromRecord5 = 0x1FF0;
constexpr std::uint16_t kEepromRecord5Moved = 0x1FF6;

// Record 5 is left out because its address depends on the device type.
constexpr RecordAddress kEepromRecords[] = {
    {1, 0x1FF2},  {2, 0x1FD0},  {3, 0x1BEC},  {7, 0x1FF4},  {8, 0x1BF0},  {10, 0x1BC0},
    {13, 0x0000}, {14, 0x1BD0}, {15, 0x1BAC}, {16, 0x1BA4}, {17, 0x1B7C}, {20, 0x1B3C},
    {21, 0x1B3A}, {22, 0x1B22}, {24, 0x1B18}, {25, 0x1B14},
};

std::optional<std::uint32_t> lookup(const RecordAddress* first, const RecordAddress* last,
                                    int record) {
    const auto it =
        std::find_if(first, last, [record](const RecordAddress& r) { return r.record == record; });
    if (it == last)
        return std::nullopt;
    return it->address;
}

// Where a flash record's bytes lie, or nothing when they leave the record's area.
std::optional<std::uint32_t> flashRange(std::size_t capacity, int record, std::size_t length,
                                        std::uint32_t offset) {
    const auto address = simFlashRecordAddress(record, offset);
    if (!address)
        return std::nullopt;
    // Calibration and boot records have their own end; the others are bounded by the chip's
    // capacity alone.
    std::size_t end = capacity;
    if (record == kCalibrationRecord)
        end = kFlashSettingsStart;
    else if (record == kBootRecord)
        end = kFlashBootEnd;
    // Testing the address first keeps the unsigned subtraction from wrapping. Calibration at
    // offset 0x3F0 lies at 0x304F0, so 0x10 bytes fit before 0x30500 and 0x11 are rejected.
    if (*address > end || length > end - *address)
        return std::nullopt;
    return address;
}

// One stretch of a record inside one EEPROM block.
struct EepromPiece {
    // True when the piece lies in the second block; its address then counts from the start of that
    // block.
    bool upper;
    std::uint16_t address;
    std::size_t from;  // position in the record's bytes
    std::size_t length;
};

std::optional<std::uint16_t> deviceTypeOf(const SimEeprom& lower,
                                          std::optional<std::uint16_t> given) {
    // The given type wins; otherwise it is read, high byte first, from record 1 in the lower
    // block. Record 1 is in the table, so the result always holds a value and eepromPieces may
    // dereference it.
    if (given)
        return given;
    const auto address =
        lookup(std::begin(kEepromRecords), std::end(kEepromRecords), kDeviceTypeRecord);
    return simLoadBe16(lower.bytes(*address, 2));
}

std::optional<std::vector<EepromPiece>> eepromPieces(const SimEeprom& lower, bool large, int record,
                                                     std::size_t length, std::uint32_t offset,
                                                     std::optional<std::uint16_t> deviceType) {
    // Records other than settings lie in the lower block as a single piece.
    if (record != kSettingsRecord) {
        std::uint16_t type = 0;
        // Only record 5 depends on the device type, so the memory is not consulted for the others.
        if (record == kMovingRecord)
            type = *deviceTypeOf(lower, deviceType);
        const auto address = simEepromRecordAddress(record, type, offset);
        if (!address)
            return std::nullopt;
        const std::uint32_t end =
            record == kCalibrationRecord ? kEepromCalibrationEnd : kEepromBlockUsed;
        if (*address > end || length > end - *address)
            return std::nullopt;
        return std::vector<EepromPiece>{{false, *address, 0, length}};
    }
    // Without an upper block the room ends at 0xDF00, so no upper piece can arise below. The
    // callers rely on this when they dereference their upper pointer.
    const std::uint32_t room = large ? kEepromSettingsRoom : kEepromLowerSettings;
    if (offset > room || length > room - offset)
        return std::nullopt;
    std::vector<EepromPiece> pieces;
    std::size_t lowerPart = 0;
    if (offset < kEepromLowerSettings) {
        // A range may cross the block border. Offset 0xDE00 with length 0x300 puts 0x100 bytes at
        // lower address 0xFE00 and the other 0x200 at upper address 0, taken from position 0x100
        // of the record.
        lowerPart = std::min<std::size_t>(length, kEepromLowerSettings - offset);
        pieces.push_back(
            {false, static_cast<std::uint16_t>(kEepromSettingsStart + offset), 0, lowerPart});
    }
    // When the offset is already past the lower part, lowerPart is 0 and everything goes to the
    // upper block: offset 0xDF10 becomes upper address 0x10.
    if (lowerPart < length) {
        const std::uint32_t position = offset + static_cast<std::uint32_t>(lowerPart);
        pieces.push_back({true, static_cast<std::uint16_t>(position - kEepromLowerSettings),
                          lowerPart, length - lowerPart});
    }
    return pieces;
}

}  // namespace

std::optional<std::uint32_t> simFlashRecordAddress(int record, std::uint32_t offset) {
    // Keeps the sums below from wrapping past 32 bits. The calibration start is the lower of the
    // two, so one test covers both.
    if (offset > std::numeric_limits<std::uint32_t>::max() - kFlashSettingsStart)
        return std::nullopt;
    if (record == kSettingsRecord)
        return kFlashSettingsStart + offset;
    if (record == kCalibrationRecord)
        return kFlashCalibrationStart + offset;
    if (offset != 0)
        return std::nullopt;
    return lookup(std::begin(kFlashRecords), std::end(kFlashRecords), record);
}

std::optional<std::uint16_t> simEepromRecordAddress(int record, std::uint16_t deviceType,
                                                    std::uint32_t offset) {
    if (record == kSettingsRecord) {
        // Gives lower block addresses only, so settings that continue in the upper block have no
        // result here; eepromPieces places those itself. The highest result is 0xFEFF, which fits
        // 16 bits.
        if (offset >= kEepromLowerSettings)
            return std::nullopt;
        return static_cast<std::uint16_t>(kEepromSettingsStart + offset);
    }
    if (record == kCalibrationRecord) {
        if (offset >= kEepromCalibrationEnd - kEepromCalibrationStart)
            return std::nullopt;
        return static_cast<std::uint16_t>(kEepromCalibrationStart + offset);
    }
    if (offset != 0 || record < 1 || record > kLastRecord)
        return std::nullopt;
    if (record == kMovingRecord)
        return deviceType == kSimEepromRecord5MovedType ? kEepromRecord5Moved : kEepromRecord5;
    const auto address = lookup(std::begin(kEepromRecords), std::end(kEepromRecords), record);
    if (!address)
        return std::nullopt;
    return static_cast<std::uint16_t>(*address);
}

bool simSeedFlashRecord(SimSpiFlash& flash, int record, const std::vector<std::uint8_t>& bytes,
                        std::uint32_t offset) {
    // The whole range is checked before anything is written, so a false result leaves the flash
    // unchanged.
    const auto address = flashRange(flash.capacity(), record, bytes.size(), offset);
    if (!address)
        return false;
    flash.setBytes(*address, bytes);
    return true;
}

std::vector<std::uint8_t> simFlashRecord(const SimSpiFlash& flash, int record, std::size_t length,
                                         std::uint32_t offset) {
    const auto address = flashRange(flash.capacity(), record, length, offset);
    // A range that does not fit gives an empty vector, the same as a request for zero bytes.
    if (!address)
        return {};
    return flash.bytes(*address, length);
}

bool simSeedEepromRecord(SimEeprom& lower, SimEeprom* upper, int record,
                         const std::vector<std::uint8_t>& bytes, std::uint32_t offset,
                         std::optional<std::uint16_t> deviceType) {
    // All pieces are settled before the first write, so a refused record changes neither block.
    const auto pieces =
        eepromPieces(lower, upper != nullptr, record, bytes.size(), offset, deviceType);
    if (!pieces)
        return false;
    for (const EepromPiece& piece : *pieces) {
        SimEeprom& block = piece.upper ? *upper : lower;
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(piece.from);
        block.setBytes(piece.address, {first, first + static_cast<std::ptrdiff_t>(piece.length)});
    }
    return true;
}

std::vector<std::uint8_t> simEepromRecord(const SimEeprom& lower, const SimEeprom* upper,
                                          int record, std::size_t length, std::uint32_t offset,
                                          std::optional<std::uint16_t> deviceType) {
    const auto pieces = eepromPieces(lower, upper != nullptr, record, length, offset, deviceType);
    if (!pieces)
        return {};
    std::vector<std::uint8_t> out;
    out.reserve(length);
    for (const EepromPiece& piece : *pieces) {
        const SimEeprom& block = piece.upper ? *upper : lower;
        const auto part = block.bytes(piece.address, piece.length);
        // Pieces come in record order, lower block first, so appending them restores the original
        // byte sequence.
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<std::uint8_t> simCalibrationHead(std::uint8_t index, std::uint8_t entrySize,
                                             std::uint16_t length) {
    // The length goes high byte first: 0x0123 is stored as 0x01, 0x23.
    return {index, entrySize, static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

}  // namespace sim::camreader
