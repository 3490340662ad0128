// Every request the updater sends is understood by the driver, command and data unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UpdaterSide.h"
#include "mirbeck/VendorEscape.h"

namespace {

// Encodes a command with the updater's writer, parses the bytes with the driver's
// ParseVendorEscape, and expects the same command and data back. Both sides run in one test, so a
// change of layout in just one of them shows here.
struct RoundTripCase {
    const char* name;
    std::uint8_t command;
    std::vector<std::uint8_t> data;
};

class EscapeRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(EscapeRoundTripTest, DriverParsesUpdaterRequest) {
    const RoundTripCase& c = GetParam();
    const std::vector<std::uint8_t> request = updaterEscapeRequest(c.command, c.data);
    ParsedVendorEscape parsed{};
    ASSERT_EQ(ParseVendorEscape(request.data(), static_cast<ULONG>(request.size()), &parsed),
              STATUS_SUCCESS);
    EXPECT_EQ(parsed.Command, c.command);
    // Stops the test on a wrong length, before that length is used to read through parsed.Data.
    ASSERT_EQ(parsed.DataLength, c.data.size());
    if (!c.data.empty()) {
        EXPECT_EQ(std::vector<std::uint8_t>(parsed.Data, parsed.Data + parsed.DataLength), c.data);
    }
}

// WriteSerial carries data that ends in a zero byte, so a length that dropped it would fail.
const RoundTripCase kRoundTripCases[] = {
    {"FirmwareVersion", 100, {}},
    {"ReadSerial", 124, {}},
    {"WriteSerial", 245, {0xCD, 0xAB, 0x12, 0x00}},
    {"MassStorageBoot", 247, {}},
    {"DfuBoot", 249, {}},
};

INSTANTIATE_TEST_SUITE_P(Crossing, EscapeRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
