// Numbered device-memory records placed straight into a simulated SPI flash or EEPROM, so tests
// start from a reader whose identity, settings and calibration are already stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::camreader {

class SimEeprom;
class SimSpiFlash;

// The flash's sector-1 journal: state byte, then the number of the sector copied.
inline constexpr std::uint32_t kSimFlashJournalAddress = 0x10000;
inline constexpr std::uint8_t kSimJournalCopyMarked = 0x0F;
inline constexpr std::uint8_t kSimJournalConfirmed = 0x00;
// The device type that moves record 5 in the EEPROM.
inline constexpr std::uint16_t kSimEepromRecord5MovedType = 11;

// offset is the byte position inside the record's area for records 9 (settings) and 12
// (calibration table: entry index x entry size); the other records take 0. Records are raw
// bytes: the calibration head a caller puts before record 12 is not stored.
std::optional<std::uint32_t> simFlashRecordAddress(int record, std::uint32_t offset = 0);
// Lower-block address; record 9 positions from 0xDF00 on live in the upper block instead (see
// simSeedEepromRecord). Record 5 moves on device type 11.
std::optional<std::uint16_t> simEepromRecordAddress(int record, std::uint16_t deviceType,
                                                    std::uint32_t offset = 0);

// False, with nothing written, for a record the memory does not keep or bytes outside its area.
bool simSeedFlashRecord(SimSpiFlash& flash, int record, const std::vector<std::uint8_t>& bytes,
                        std::uint32_t offset = 0);
std::vector<std::uint8_t> simFlashRecord(const SimSpiFlash& flash, int record, std::size_t length,
                                         std::uint32_t offset = 0);

// upper is the block at 0x0355 of the large part, null on the small part. Record 5 goes where
// the device type in record 1 (as stored in lower) puts it, unless deviceType is given.
bool simSeedEepromRecord(SimEeprom& lower, SimEeprom* upper, int record,
                         const std::vector<std::uint8_t>& bytes, std::uint32_t offset = 0,
                         std::optional<std::uint16_t> deviceType = std::nullopt);
std::vector<std::uint8_t> simEepromRecord(const SimEeprom& lower, const SimEeprom* upper,
                                          int record, std::size_t length, std::uint32_t offset = 0,
                                          std::optional<std::uint16_t> deviceType = std::nullopt);

// The 4-byte head that addresses record 12 through the memory interface: first entry index,
// entry size, length in bytes (big-endian).
std::vector<std::uint8_t> simCalibrationHead(std::uint8_t index, std::uint8_t entrySize,
                                             std::uint16_t length);

}  // namespace sim::camreader
