// Reading sizes and text forms of the device parameters.
#include "DeviceParams.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ci/CCamReaderDevice.h"

namespace readertool {
namespace {

// Copies with memcpy because a byte buffer gives no alignment for T, which must be trivially
// copyable. When the buffer ends before offset + sizeof(T), nothing is read and the zeroed value
// comes back, so a short read decodes as 0 and not as an error.
template <typename T>
T load(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // snprintf cuts the result at 159 characters plus the NUL, so longer texts such as the matrix
    // or a hex dump are put together from several calls.
    char text[160];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

std::string timeText(const SYSTEMTIME& t) {
    return format("%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
}

std::string guidText(const GUID& g) {
    return format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
}

std::string identity(const std::vector<std::uint8_t>& b) {
    // The 32 bytes are a GUID in the first 16 and a SYSTEMTIME in the last 16, hence the offset.
    return "GUID " + guidText(load<GUID>(b)) + ", time " + timeText(load<SYSTEMTIME>(b, 16));
}

std::string time(const std::vector<std::uint8_t>& b) {
    return timeText(load<SYSTEMTIME>(b));
}

std::string signedWord(const std::vector<std::uint8_t>& b) {
    return std::to_string(load<std::int32_t>(b));
}

std::string hexWord(const std::vector<std::uint8_t>& b) {
    return format("0x%08X", load<std::uint32_t>(b));
}

std::string lights(const std::vector<std::uint8_t>& b) {
    // Four digits is a minimum width: a value above 0xFFFF still prints in full.
    return format("0x%04X", load<std::uint32_t>(b));
}

std::string abilities(const std::vector<std::uint8_t>& b) {
    const std::uint32_t value = load<std::uint32_t>(b);
    std::string text = format("0x%08X", value);
    // Bits without a name here show only in the hex value. For example, 0x03000000 gives
    // "0x03000000 (switchable filter, touch display)", and 0x00000001 gives the bare number.
    const std::pair<std::uint32_t, const char*> named[] = {
        {0x01000000, "switchable filter"},
        {0x02000000, "touch display"},
        {0x04000000, "presence sensor"},
    };
    std::string names;
    for (const auto& [bit, name] : named)
        if ((value & bit) != 0)
            names += (names.empty() ? "" : ", ") + std::string(name);
    return names.empty() ? text : text + " (" + names + ")";
}

std::string onOff(const std::vector<std::uint8_t>& b) {
    // Exactly 1 counts as on; every other value, including the 0 of a short buffer, reads as off.
    return load<std::int32_t>(b) == 1 ? "on" : "off";
}

std::string serial64(const std::vector<std::uint8_t>& b) {
    // The cast gives the argument the exact type that %llX and %llu expect, whatever type
    // std::uint64_t stands for.
    const auto value = static_cast<unsigned long long>(load<std::uint64_t>(b));
    return format("0x%016llX (%llu)", value, value);
}

std::string focus(const std::vector<std::uint8_t>& b) {
    return "camera 1 at " + std::to_string(load<std::int16_t>(b));
}

// Printable ASCII up to the first NUL, quoted; anything else as \xNN.
std::string text(const std::vector<std::uint8_t>& b) {
    std::string out = "\"";
    for (std::uint8_t c : b) {
        if (c == 0)
            break;
        // Quotes and backslashes are escaped as well, so the closing quote and each \xNN stay
        // unambiguous. A field with no NUL simply ends with the buffer.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            out += static_cast<char>(c);
        else
            out += format("\\x%02X", c);
    }
    return out + "\"";
}

std::string unsignedHalf(const std::vector<std::uint8_t>& b) {
    return std::to_string(load<std::uint16_t>(b));
}

std::string touchCalibration(const std::vector<std::uint8_t>& b) {
    std::string out;
    // Six signed 32-bit words at byte offsets 0, 4, ... 20, which use up the 24 bytes the table
    // asks for.
    for (std::size_t i = 0; i < 6; ++i)
        out += (i == 0 ? "" : " ") + std::to_string(load<std::int32_t>(b, i * 4));
    return out;
}

std::string temperature(const std::vector<std::uint8_t>& b) {
    return format("%.2f C", static_cast<double>(load<float>(b)));
}

std::string colourCorrection(const std::vector<std::uint8_t>& b) {
    const auto data = load<ColorCorrectionData>(b);
    std::string out;
    // The matrix is stored row by row, four values to a row: row 2, column 1 is element 9. Later
    // rows start with six spaces, the width of the word "matrix", so the columns begin at the same
    // place.
    for (int row = 0; row < 3; ++row) {
        out += row == 0 ? "matrix" : "\n      ";
        for (int column = 0; column < 4; ++column)
            out += format(" %.6g", data.matrix[row * 4 + column]);
    }
    out += "\nextra ";
    for (double value : data.extra)
        out += format(" %.6g", value);
    return out + format("\nflags 0x%02X 0x%02X", data.flag1, data.flag2);
}

std::string lensShadingStatus(const std::vector<std::uint8_t>& b) {
    const std::uint32_t status = load<std::uint32_t>(b);
    const unsigned count = (status >> 8) & 0xFFFF;
    const unsigned flags = status >> 24;
    // The low byte must be exactly 1 for the other fields to mean anything. For example,
    // 0x01004001 is valid, with 64 entries, format 0x01 and 192 data bytes.
    if ((status & 0xFF) != 1)
        return format("0x%08X (not valid)", status);
    return format("0x%08X (%u entries, format 0x%02X, %zu data bytes)", status, count, flags,
                  lensShadingLength(status));
}

std::string writeOnly(const std::vector<std::uint8_t>&) {
    return "write only";
}

const std::vector<ParamInfo>& table() {
    using R = ParamRead;
    // Built on the first call and never changed afterwards, so pointers and references into it
    // hold for the rest of the process. For a plain read the size must cover what the decoder
    // loads, since load() turns missing bytes into 0. The order of the rows is the order of the
    // help and of the default ids.
    static const std::vector<ParamInfo> params = {
        {1, "identity", 32, R::Plain, true, identity},
        {2, "high-level settings", kSettingsShown, R::SettingsRequest, false, hexDump},
        {3, "high-level settings time", 16, R::Plain, true, time},
        {4, "device type", 4, R::Plain, true, signedWord},
        {5, "abilities", 4, R::Plain, true, abilities},
        {8, "user data", 16, R::Plain, true, hexDump},
        {10, "installed lights", 4, R::Plain, true, lights},
        {11, "10-bit mode", 4, R::Plain, false, onOff},
        {12, "clear calibration", 0, R::WriteOnly, false, writeOnly},
        {13, "data block 2", 16, R::Plain, true, hexDump},
        {14, "data word 1", 4, R::Plain, true, hexWord},
        {15, "device serial", 8, R::Plain, true, serial64},
        {16, "autofocus", 0, R::WriteOnly, false, writeOnly},
        {17, "focus", 2, R::FocusQuery, false, focus},
        {18, "label serial", 64, R::Plain, true, text},
        {20, "display type", 2, R::Plain, true, unsignedHalf},
        {21, "clear settings status", 0, R::WriteOnly, false, writeOnly},
        {22, "touch calibration", 24, R::Plain, true, touchCalibration},
        {24, "installed lights (RFS)", 4, R::Plain, true, hexWord},
        {25, "magnetic data", 4, R::Plain, true, hexWord},
        {26, "RAM mapping", 0, R::WriteOnly, false, writeOnly},
        {27, "temperature", 4, R::Plain, true, temperature},
        {28, "model-specific data", 1024, R::Plain, false, hexDump},
        {29, "colour correction", sizeof(ColorCorrectionData), R::Plain, true, colourCorrection},
        {33, "lens-shading status", 4, R::Plain, true, lensShadingStatus},
        {34, "lens-shading data", kLensShadingRoom, R::LensShadingData, false, hexDump},
    };
    return params;
}

}  // namespace

const ParamInfo* findParam(int id) {
    const auto& params = table();
    const auto it =
        std::find_if(params.begin(), params.end(), [id](const ParamInfo& p) { return p.id == id; });
    // The result points into the static table, so the caller neither owns it nor has to worry
    // about its lifetime.
    return it == params.end() ? nullptr : &*it;
}

const std::vector<ParamInfo>& paramTable() {
    return table();
}

// The ids come out in table order, which is the order in which they are declared there.
std::vector<int> defaultParamIds() {
    std::vector<int> ids;
    for (const ParamInfo& p : table())
        if (p.byDefault)
            ids.push_back(p.id);
    return ids;
}

std::size_t lensShadingLength(std::uint32_t status) {
    if ((status & 0xFF) != 1)
        return 0;
    const std::size_t count = (status >> 8) & 0xFFFF;
    const std::uint32_t flags = status >> 24;
    // Worked example: status 0x03004001 has 64 entries and flags 3, so 64 x 3 = 192, plus 96,
    // makes 288. The half is rounded down: 5 entries with the same flags give 15 + 7 = 22.
    std::size_t length = count * ((flags & 1) != 0 ? 3 : 2);
    if ((flags & 2) != 0)
        length += length / 2;
    // A length over the 512-byte record becomes 0, the same answer as for an invalid status; 170
    // entries with flags 3 would need 765 bytes.
    return length <= kLensShadingRoom ? length : 0;
}

std::string hexDump(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty())
        return "(no bytes)";
    // Only dumps that would take more than one line are folded: 1024 zero bytes become "1024 bytes
    // of 0x00", while 16 equal bytes are still written out.
    if (bytes.size() > 16 &&
        std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes.front(); }))
        return format("%zu bytes of 0x%02X", bytes.size(), bytes.front());
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before each byte but the first, so no line ends in a space and the
        // text has no final newline.
        if (i != 0)
            out += i % 16 == 0 ? "\n" : " ";
        out += format("%02X", bytes[i]);
    }
    return out;
}

}  // namespace readertool
