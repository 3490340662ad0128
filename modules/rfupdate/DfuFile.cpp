// DFU firmware files (suffix and prefix), functional descriptor search, state and status names.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>

#include "rfupdate/Dfu.h"

namespace rfupdate::dfu {
namespace {

// DFU 1.1 appendix B: the suffix ends the file; its length byte sits 5 bytes from the end.
constexpr std::size_t kMinSuffixSize = 16;
// Far beyond any reader firmware; a larger file is not read into memory.
constexpr std::streamoff kMaxFileSize = 64 * 1024 * 1024;

// Does no bounds check, so callers must have tested the size first. Low byte first: 0x34 0x12
// gives 0x1234.
std::uint16_t loadLe16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t loadLe32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Null when the suffix is valid, else why it is not. A suffix whose length byte cannot be
// right sets badLength: such a file is refused.
const char* checkSuffix(DfuFile& file, bool& badLength) {
    const std::vector<std::uint8_t>& b = file.image;
    const std::size_t size = b.size();
    // Must come first: the offsets below count back from the end as far as 16, and on a shorter
    // file the unsigned subtraction would wrap.
    if (size < kMinSuffixSize)
        return "File too short for DFU suffix";
    // The suffix stores the CRC-32 register without its final inversion.
    const std::uint32_t crc =
        ~static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(size - 4)));
    // These last four bytes hold the checksum itself, which is why the sum above stops at size -
    // 4.
    file.suffixCrc = loadLe32(b, size - 4);
    if (crc != file.suffixCrc)
        return "DFU suffix CRC does not match";
    if (b[size - 8] != 'U' || b[size - 7] != 'F' || b[size - 6] != 'D')
        return "Invalid DFU suffix signature";
    const std::size_t suffixSize = b[size - 5];
    // Judged only once checksum and signature match, so a file without a suffix is not refused for
    // a random byte here. In a 100-byte file, lengths 16 to 100 pass, while 8 or 200 set
    // badLength.
    if (suffixSize < kMinSuffixSize || suffixSize > size) {
        badLength = true;
        return "Invalid DFU suffix length";
    }
    // Fields are filled only after every check has passed, so a failure leaves the caller's
    // defaults in them, apart from suffixCrc.
    file.bcdDFU = loadLe16(b, size - 10);
    file.vendorId = loadLe16(b, size - 12);
    file.productId = loadLe16(b, size - 14);
    file.bcdDevice = loadLe16(b, size - 16);
    file.suffixSize = suffixSize;
    return nullptr;
}

// Recognises a prefix by its first two bytes alone; when neither pattern matches, the prefix
// fields stay as they were.
void detectPrefix(DfuFile& file) {
    const std::vector<std::uint8_t>& b = file.image;
    if (b.size() <= 7)
        return;
    if (b[0] == 0x01 && b[1] == 0x00) {
        file.prefixType = PrefixType::TiStellaris;
        file.prefixSize = 8;
        // The address is stored in units of 1024 bytes: 0x10 0x00 gives 16 * 1024 = 16384. The
        // product needs 32 bits, since it can reach 65535 * 1024.
        file.prefixAddress = static_cast<std::uint32_t>(loadLe16(b, 2)) * 1024;
    } else if ((b[0] & 0x3F) == 0x1A && (b[1] & 0x3F) == 0x3F) {
        // The masks ignore the top two bits of both bytes, so 0x1A, 0x5A, 0x9A and 0xDA all match
        // as the first one.
        file.prefixType = PrefixType::NxpLpc;
        file.prefixSize = 16;
    }
}

}  // namespace

// Walks a chain of descriptors by their length bytes and returns how many bytes of the first match
// were copied, or -1 when there is none.
int findDfuFunctionalDescriptor(const unsigned char* bytes, int length,
                                DfuFunctionalDescriptor& out) {
    constexpr std::uint8_t kFunctionalType = 0x21;
    if (bytes == nullptr)
        return -1;
    // Length and type take two bytes, so a lone trailing byte ends the walk, as does a length that
    // jumps past the end.
    for (int at = 0; length - at >= 2;) {
        const int descriptorLength = bytes[at];
        // A zero length would never advance the walk and would loop forever.
        if (descriptorLength == 0) {
            std::fputs("Invalid descriptor list\n", stderr);
            return -1;
        }
        if (bytes[at + 1] == kFunctionalType) {
            // Clipped to the structure and then to the bytes left: a descriptor claiming 9 bytes
            // with 7 remaining yields at most 7.
            int copied = std::min(descriptorLength, static_cast<int>(sizeof out));
            copied = std::min(copied, length - at);
            // Zeroed first so that fields beyond a short descriptor read as 0; the returned count
            // tells the caller how much was really present.
            out = DfuFunctionalDescriptor{};
            std::copy(bytes + at, bytes + at + copied, reinterpret_cast<unsigned char*>(&out));
            return copied;
        }
        at += descriptorLength;
    }
    return -1;
}

// Fails on an unreadable or oversized file or a bad suffix length. A file with no valid suffix,
// even an empty one, still loads with a warning.
bool loadDfuFile(DfuFile& file) {
    std::ifstream in(file.name, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    // The stream was opened at its end, so this position is the file size; it must be rewound
    // before the read.
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxFileSize || !in.seekg(0))
        return false;
    file.image.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(file.image.data()), size))
        return false;
    file.suffixSize = 0;
    file.bcdDFU = 0;
    // Set before checkSuffix, which writes these fields only on success.
    file.vendorId = file.productId = file.bcdDevice = 0xFFFF;
    bool badLength = false;
    if (const char* problem = checkSuffix(file, badLength)) {
        if (badLength) {
            std::fprintf(stderr, "%s\n", problem);
            return false;
        }
        file.suffixSize = 0;
        file.bcdDFU = 0;
        file.vendorId = file.productId = file.bcdDevice = 0xFFFF;
        std::fprintf(stderr, "%s\n", problem);
        std::fputs("A valid DFU suffix will be required in a future dfu-util release!!!\n", stderr);
    }
    // Runs with or without a valid suffix, since the prefix is looked for independently at the
    // start of the image.
    detectPrefix(file);
    return true;
}

// The table is indexed by the state number the device reports, so its order must not change.
const char* dfuStateName(int state) {
    static const char* const kNames[] = {
        "appIDLE",          "appDETACH",   "dfuIDLE",
        "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
        "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
        "dfuUPLOAD-IDLE",   "dfuERROR",
    };
    if (state < 0 || state >= static_cast<int>(std::size(kNames)))
        return nullptr;
    return kNames[state];
}

const char* dfuStatusText(int status) {
    static const char* const kTexts[] = {
        "No error condition is present",
        "File is not targeted for use by this device",
        "File is for this device but fails some vendor-specific test",
        "Device is unable to write memory",
        "Memory erase function failed",
        "Memory erase check failed",
        "Program memory function failed",
        "Programmed memory failed verification",
        "Cannot program memory due to received address that is out of range",
        "Received DFU_DNLOAD with wLength = 0, but device does not think that it has all data yet",
        "Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations",
        "iString indicates a vendor specific error",
        "Device detected unexpected USB reset signalling",
        "Device detected unexpected power on reset",
        "Something went wrong, but the device does not know what it was",
        "Device stalled an unexpected request",
    };
    // Unlike dfuStateName, which returns null when out of range, this yields printable text for
    // every value.
    if (status < 0 || status >= static_cast<int>(std::size(kTexts)))
        return "INVALID";
    return kTexts[status];
}

}  // namespace rfupdate::dfu
