// The Intel HEX reader on its own: what it keeps, skips and refuses.
#include <gtest/gtest.h>

#include <string>

#include "ri/IntelHex.h"

namespace ri {
namespace {

// One data record of 100 bytes 0x5A at 0x0200, more than one RAM write carries.
std::string hundredByteRecord() {
    std::string line = ":64020000";
    for (int i = 0; i < 100; ++i)
        line += "5A";
    return line + "72\n";
}

using Bytes = std::vector<std::uint8_t>;

struct ParseCase {
    const char* name;
    std::string text;
    int result;
    // Compared only on success; what the list holds after a refusal is not checked.
    std::vector<HexBlock> blocks;  // when result is 0
};

class IntelHexTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IntelHexTest, ReadsDataRecordsInOrder) {
    const ParseCase& c = GetParam();
    // The length is passed along with the text, so the parser is told where the text ends.
    std::vector<HexBlock> blocks;
    EXPECT_EQ(ParseIntelHex(c.text.data(), c.text.size(), blocks), c.result);
    if (c.result == 0) {
        EXPECT_EQ(blocks, c.blocks);
    }
}

// The refused records have correct checksums where they are complete, so the cause is their type,
// address or position. CrossesScratchEnd starts on the valid byte 0xE1FF but its second byte falls
// on 0xE200. An upper address of zero changes nothing and is skipped, while 0x0001 would move the
// data out of the 16-bit range and is refused. The 100 bytes stay one block here; cutting them up
// belongs to the download.
const ParseCase kParseCases[] = {
    {"CrLfLines", ":01E1FF00AB74\r\n:00000001FF\r\n", 0, {{0xE1FF, {0xAB}}}},
    {"DataAfterEndIgnored", ":00000001FF\n:01E1FF00AB74\n", 0, {}},
    {"ZeroUpperAddressAndStartSkipped",
     ":020000040000FA\n:040000050000006097\n:01E1FF00AB74\n",
     0,
     {{0xE1FF, {0xAB}}}},
    {"HundredByteRecordKeptWhole", hundredByteRecord(), 0, {{0x0200, Bytes(100, 0x5A)}}},
    {"DoesNotStartWithColon", " :01E1FF00AB74\n", kHexBadRecord, {}},
    {"Empty", "", kHexBadRecord, {}},
    {"CrossesScratchEnd", ":02E1FF00ABCDA6\n", kHexBadRecord, {}},
    {"NonZeroUpperAddress", ":020000040001F9\n:01E1FF00AB74\n", kHexBadRecord, {}},
    {"SegmentAddress", ":020000021000EC\n", kHexBadRecord, {}},
    {"TruncatedAtEndOfText", ":01E1FF00AB", kHexBadRecord, {}},
};

INSTANTIATE_TEST_SUITE_P(Records, IntelHexTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ri
