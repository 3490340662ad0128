/*
 * Turns a device name made of a prefix and key=value pairs into a ReaderSetup, or into nothing
 * when a part is malformed. parseReaderSetup strips the quotes and prefix, splits the rest at ';'
 * and passes each pair to apply, which picks the setter by key. A setter checks its whole value
 * before it writes to the setup. Because the setup is a local object returned after the last pair
 * is accepted, a caller never receives a half-filled one.
 */
#include "sim_ifdmirbeck/ReaderSetup.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace sim::ifdmirbeck {
namespace {

constexpr std::size_t kMaxVendorName = 64;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Keeps empty parts: "a;;b" gives "a", "" and "b". A doubled or trailing ';' therefore reaches
// parseReaderSetup as a pair without '=' and is refused.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // For the last part end is npos, and substr cuts the oversized count down to what is left.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// A decimal number 0-255 written with 1-3 digits.
std::optional<std::uint8_t> parseByte(const std::string& text) {
    // The length and digit checks keep std::stoi from throwing. "007" passes as 7, while "256"
    // passes here and fails the range check.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const int value = std::stoi(text);
    if (value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

bool setVendorName(ReaderSetup& setup, const std::string& value) {
    if (value.empty() || value.size() > kMaxVendorName ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isprint(c); }))
        return false;
    setup.host.vendorName = value;
    return true;
}

bool setDeviceMode(ReaderSetup& setup, const std::string& value) {
    if (value != "0" && value != "1")
        return false;
    setup.host.deviceMode = value == "1" ? 1 : 0;
    return true;
}

bool setPcscMode(ReaderSetup& setup, const std::string& value) {
    if (value != "0" && value != "1")
        return false;
    setup.host.pcscMode = value == "1" ? 1 : 0;
    return true;
}

bool setFirmware(ReaderSetup& setup, const std::string& value) {
    const std::vector<std::string> parts = split(value, '.');
    if (parts.size() != 2)
        return false;
    const std::optional<std::uint8_t> major = parseByte(parts[0]);
    const std::optional<std::uint8_t> minor = parseByte(parts[1]);
    // Both numbers must parse before either is stored, so "1.300" leaves the major version
    // untouched too.
    if (!major || !minor)
        return false;
    setup.host.identity.firmwareMajor = *major;
    setup.host.identity.firmwareMinor = *minor;
    return true;
}

bool setSerial(ReaderSetup& setup, const std::string& value) {
    // The exact length keeps the substr calls below in range, and the digit check keeps std::stoi
    // from throwing.
    if (value.size() != 2 * setup.host.identity.serial.size() ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    // For "0A1B2C3D", i = 1 takes "1B" and stores 27.
    for (std::size_t i = 0; i < setup.host.identity.serial.size(); ++i)
        setup.host.identity.serial[i] =
            static_cast<std::uint8_t>(std::stoi(value.substr(2 * i, 2), nullptr, 16));
    return true;
}

bool setCard(ReaderSetup& setup, const std::string& value) {
    const std::string card = lowerCase(value);
    if (card != "iso" && card != "none")
        return false;
    setup.isoCard = card == "iso";
    return true;
}

bool setControl(ReaderSetup& setup, const std::string& value) {
    // A Unix socket address holds 107 characters and the terminating zero.
    constexpr std::size_t kMaxSocketPath = 107;
    if (value.size() < 2 || value.size() > kMaxSocketPath || value.front() != '/' ||
        !std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return std::isprint(c) && c != '"'; }))
        return false;
    setup.controlPath = value;
    return true;
}

// Expects a key already in lower case. An unknown key gives false, which rejects the whole device
// name.
bool apply(ReaderSetup& setup, const std::string& key, const std::string& value) {
    if (key == "vendorname")
        return setVendorName(setup, value);
    if (key == "devicemode")
        return setDeviceMode(setup, value);
    if (key == "pcscmode")
        return setPcscMode(setup, value);
    if (key == "firmware")
        return setFirmware(setup, value);
    if (key == "serial")
        return setSerial(setup, value);
    if (key == "card")
        return setCard(setup, value);
    if (key == "control")
        return setControl(setup, value);
    return false;
}

}  // namespace

std::optional<ReaderSetup> parseReaderSetup(const std::string& quotedName) {
    // pcscd hands a quoted reader.conf value over with its quotes.
    const bool quoted =
        quotedName.size() >= 2 && quotedName.front() == '"' && quotedName.back() == '"';
    const std::string deviceName =
        quoted ? quotedName.substr(1, quotedName.size() - 2) : quotedName;
    const std::string prefix = kDeviceNamePrefix;
    if (deviceName.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    ReaderSetup setup;
    const std::string options = deviceName.substr(prefix.size());
    // Must return before the loop, since split would yield one empty pair here and the loop would
    // refuse it.
    if (options.empty())
        return setup;
    std::set<std::string> seen;
    for (const std::string& pair : split(options, ';')) {
        // The first '=' ends the key, so a value may itself contain '='.
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0)
            return std::nullopt;
        const std::string key = lowerCase(pair.substr(0, equals));
        // The key is in lower case by now, so "Card=iso;card=iso" counts as a repeat and is
        // refused before apply runs.
        if (!seen.insert(key).second || !apply(setup, key, pair.substr(equals + 1)))
            return std::nullopt;
    }
    return setup;
}

}  // namespace sim::ifdmirbeck
