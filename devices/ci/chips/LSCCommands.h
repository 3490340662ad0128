// The lens-shading table a reader keeps in its device memory (status record 0x12, data record
// 0x13), its decoder, and the loader both MIPI sensor drivers run at the end of a sensor reset.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/IMemory.h"
#include "logging/Log.h"

namespace ci {

inline constexpr int kLensShadingStatusRecord = 0x12;
inline constexpr int kLensShadingDataRecord = 0x13;
inline constexpr int kLensShadingStatusBytes = 4;
// What the data record holds at most.
inline constexpr int kLensShadingDataCapacity = 512;
inline constexpr std::uint16_t kLensShadingControl = 0x3780;
inline constexpr std::uint16_t kLensShadingOn = 0x8000;

struct LensShadingEntry {
    std::uint16_t reg;
    std::uint16_t value;
};

// The status record: {1 when a table is stored, entry count low byte, high byte, flags}; flag
// bit 0: 16-bit values, bit 1: 16-bit register addresses (both low byte first in the data).
struct LensShadingLayout {
    int count = 0;
    int addressBytes = 1;
    int valueBytes = 1;
    int entryBytes() const { return addressBytes + valueBytes; }
    int dataBytes() const { return count * entryBytes(); }
};
// The layout a status record announces; nullopt when no table is stored (byte 0 not 1) or
// its data would not fit the data record.
std::optional<LensShadingLayout> lensShadingLayout(
    const std::array<std::uint8_t, kLensShadingStatusBytes>& status);
// The entries of data, which holds layout.dataBytes() bytes.
std::vector<LensShadingEntry> decodeLensShading(const LensShadingLayout& layout,
                                                const std::uint8_t* data);

// The loader's commands: 1 reads the status record into data[0..3]; 2 switches correction
// (data[0] nonzero: on); 4 loads the stored table into the sensor. Texts has
// `static constexpr const char* kClass` and `kResult` for the END line; write(reg, value)
// writes one 16-bit sensor register and returns its result. Holds the device lock for the run.
template <typename Texts, typename Writer>
int LSCCommands(IMemory* memory, std::recursive_mutex& mutex, int command, std::uint8_t* data,
                Writer&& write) {
    std::lock_guard lock(mutex);
    int res = -2;
    if (command == 1) {
        res = data == nullptr || memory == nullptr
                  ? -2
                  : memory->Read(kLensShadingStatusRecord, data, kLensShadingStatusBytes, 0);
    } else if (command == 2) {
        res = data == nullptr ? -2 : write(kLensShadingControl, data[0] != 0 ? kLensShadingOn : 0);
    } else if (command == 4 && memory != nullptr) {
        std::array<std::uint8_t, kLensShadingStatusBytes> status{};
        res = memory->Read(kLensShadingStatusRecord, status.data(), kLensShadingStatusBytes, 0);
        const std::optional<LensShadingLayout> layout =
            res == 0 ? lensShadingLayout(status) : std::nullopt;
        if (res == 0 && status[0] == 1 && !layout)
            res = -2;  // more entries than the record can hold
        if (layout) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout->dataBytes()));
            res = bytes.empty()
                      ? 0
                      : memory->Read(kLensShadingDataRecord, bytes.data(), layout->dataBytes(), 0);
            // A failed read leaves nothing worth writing into the sensor.
            if (res == 0) {
                for (const LensShadingEntry& e : decodeLensShading(*layout, bytes.data()))
                    res = write(e.reg, e.value);
            }
        }
    }
    common::log::print(
        "", 3, "CI", std::string(Texts::kClass) + "::LSCCommands: END, " + Texts::kResult + " = %x",
        res);
    return res;
}

}  // namespace ci
