// The device parameters as the tool reads and shows them: size, name and decoding of each id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace readertool {

// How one id is read: most fill a plain buffer of `size` bytes; three need a record or a
// length of their own.
enum class ParamRead : std::uint8_t {
    Plain,
    WriteOnly,        // the reader only takes it
    SettingsRequest,  // a request record pointing at kSettingsShown bytes
    FocusQuery,       // a query record for the first camera's own lens position
    LensShadingData,  // as long as the lens-shading status says
};

// The bytes of the high-level settings the tool asks for: the reader stores no length.
inline constexpr std::uint32_t kSettingsShown = 64;

struct ParamInfo {
    int id;
    const char* name;
    std::size_t size;  // bytes the read fills (Plain)
    ParamRead read;
    bool byDefault;  // shown when no ids are asked for
    // The filled bytes as text; lines after the first are continuation lines.
    std::string (*decode)(const std::vector<std::uint8_t>& bytes);
};

// Null for an id the readers do not serve.
const ParamInfo* findParam(int id);
// Every id the readers serve, in order.
const std::vector<ParamInfo>& paramTable();
std::vector<int> defaultParamIds();

// Lens-shading data length from its status word: entry count x 3 (flag bit 0) or x 2, plus
// half again with flag bit 1; 0 when the status is not valid or the length exceeds the record.
std::size_t lensShadingLength(std::uint32_t status);
inline constexpr std::size_t kLensShadingRoom = 512;

// Bytes as "00 11 ...", 16 to a line; a run of one repeated value is told in one line.
std::string hexDump(const std::vector<std::uint8_t>& bytes);

}  // namespace readertool
