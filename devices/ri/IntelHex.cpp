// Intel HEX reader for the bridge's RAM download.
#include "ri/IntelHex.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace ri {
namespace {

constexpr std::uint8_t kTypeData = 0x00;
constexpr std::uint8_t kTypeEnd = 0x01;
constexpr std::uint8_t kTypeSegment = 0x02;
constexpr std::uint8_t kTypeLinear = 0x04;

// Where a HEX file may place data: the 16 KB program RAM and the scratch RAM.
struct RamWindow {
    std::uint32_t first;
    std::uint32_t last;
};
constexpr RamWindow kWindows[] = {{0x0000, 0x3FFF}, {0xE000, 0xE1FF}};

std::optional<std::uint8_t> digit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

// Reads pairs of digits as bytes; fails on any other character or at the end of the text.
class Cursor {
public:
    Cursor(const char* text, std::size_t size, std::size_t at)
        : text_(text), size_(size), at_(at) {}

    std::optional<std::uint8_t> byte() {
        if (size_ - at_ < 2)
            return std::nullopt;
        const auto high = digit(text_[at_]);
        const auto low = digit(text_[at_ + 1]);
        if (!high || !low)
            return std::nullopt;
        at_ += 2;
        sum_ = static_cast<std::uint8_t>(sum_ + (*high << 4 | *low));
        return static_cast<std::uint8_t>(*high << 4 | *low);
    }
    std::size_t position() const { return at_; }
    // All bytes of a record, its checksum included, add up to 0 modulo 256.
    bool checksumHolds() const { return sum_ == 0; }

private:
    const char* text_;
    std::size_t size_;
    std::size_t at_;
    std::uint8_t sum_ = 0;
};

bool fitsRam(std::uint32_t address, std::size_t length) {
    const std::uint32_t last = address + static_cast<std::uint32_t>(length == 0 ? 0 : length - 1);
    for (const RamWindow& window : kWindows) {
        if (address >= window.first && last <= window.last)
            return true;
    }
    return false;
}

struct Record {
    std::uint8_t type = 0;
    std::uint16_t address = 0;
    std::vector<std::uint8_t> data;
};

// Reads the record whose ':' is at text[at]; position() of cursor is then just past it. On
// failure, cause says what is wrong with it.
bool readHexRecord(Cursor& cursor, Record& record, const char** cause) {
    const auto length = cursor.byte();
    const auto high = cursor.byte();
    const auto low = cursor.byte();
    const auto type = cursor.byte();
    *cause = "a character that is no hex digit, or the record cut short";
    if (!length || !high || !low || !type)
        return false;
    record.type = *type;
    record.address = static_cast<std::uint16_t>(*high << 8 | *low);
    record.data.clear();
    for (int i = 0; i < *length; ++i) {
        const auto value = cursor.byte();
        if (!value) {
            *cause = "fewer data digits than the record's length, or a character that is no hex "
                     "digit";
            return false;
        }
        record.data.push_back(*value);
    }
    if (!cursor.byte().has_value()) {
        *cause = "no checksum: the record is cut short, or a character is no hex digit";
        return false;
    }
    *cause = "the checksum does not hold";
    return cursor.checksumHolds();
}

std::size_t lineOf(const char* text, std::size_t at) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at; ++i)
        line += text[i] == '\n' ? 1 : 0;
    return line;
}

bool isZeroUpperAddress(const Record& record) {
    return record.data.size() == 2 && record.data[0] == 0 && record.data[1] == 0;
}

}  // namespace

int ParseIntelHex(const char* text, std::size_t size, std::vector<HexBlock>& blocks,
                  HexFault* fault) {
    blocks.clear();
    std::size_t at = 0;
    auto refuse = [&](const char* cause) {
        if (fault != nullptr) {
            fault->line = text == nullptr ? 0 : lineOf(text, std::min(at, size));
            fault->cause = cause;
        }
        return kHexBadRecord;
    };
    if (text == nullptr || size == 0)
        return refuse("the file is empty");
    if (text[0] != ':')
        return refuse("the text does not start with a record (':')");
    Record record;
    while (at < size) {
        Cursor cursor(text, size, at + 1);
        const char* cause = "";
        if (!readHexRecord(cursor, record, &cause))
            return refuse(cause);
        switch (record.type) {
            case kTypeData:
                if (!fitsRam(record.address, record.data.size()))
                    return refuse("data outside the bridge RAM (0000-3FFF, E000-E1FF)");
                blocks.push_back({record.address, record.data});
                break;
            case kTypeEnd:
                return 0;
            case kTypeSegment:
                return refuse("an extended segment address, which the bridge cannot place");
            case kTypeLinear:
                // Only the first 64 KB exist on the bridge; a record naming another one would put
                // its data at the wrong place.
                if (!isZeroUpperAddress(record))
                    return refuse("an extended linear address beyond the bridge's 64 KB");
                break;
            default:
                break;  // start addresses mean nothing to a bridge that starts at 0
        }
        const void* next = std::memchr(text + cursor.position(), ':', size - cursor.position());
        at = next == nullptr ? size
                             : static_cast<std::size_t>(static_cast<const char*>(next) - text);
    }
    return 0;
}

}  // namespace ri
