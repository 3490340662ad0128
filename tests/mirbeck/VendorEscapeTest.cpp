// Parsing of vendor escape requests as the firmware updater sends them.
#include <gtest/gtest.h>

#include <vector>

#include "mirbeck/VendorEscape.h"

namespace {

// Runs ParseVendorEscape on its own, with no driver or reader behind it. Rows of raw request bytes
// go through one parameterized test, which compares the status first and, for accepted requests,
// the command and data split out of the input. The rows sit around two limits: the 11 bytes before
// the data, and the length byte measured against the bytes that really follow it.
struct EscapeCase {
    const char* name;
    std::vector<UCHAR> input;
    NTSTATUS expected;
    // Compared only when the parser succeeds; refused rows hold 0 and an empty list as fillers.
    UCHAR command;
    std::vector<UCHAR> data;
};

// Requests typed in byte by byte: signature "TARVIK" FF, command, two zero bytes, n, data.
const EscapeCase kEscapeCases[] = {
    {"UpdaterFirmwareVersionRequest",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 100, 0x00, 0x00, 0x00},
     STATUS_SUCCESS,
     100,
     {}},
    {"UpdaterReadSerialRequest",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 124, 0x00, 0x00, 0x00},
     STATUS_SUCCESS,
     124,
     {}},
    {"UpdaterWriteSerialRequest",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 245, 0x00, 0x00, 0x04, 0xCD, 0xAB, 0x12, 0x00},
     STATUS_SUCCESS,
     245,
     {0xCD, 0xAB, 0x12, 0x00}},
    {"BytesAfterTheDataAreIgnored",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 7, 0x12, 0x34, 0x01, 0x99, 0x55},
     STATUS_SUCCESS,
     7,
     {0x99}},
    {"TenBytesWithTheRightSignature",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 100, 0x00, 0x00},
     STATUS_INVALID_DEVICE_REQUEST,
     0,
     {}},
    {"Empty", {}, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
    {"WrongLetter",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4C, 0xFF, 100, 0x00, 0x00, 0x00},
     STATUS_INVALID_DEVICE_REQUEST,
     0,
     {}},
    {"SeventhByteNotFF",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0x00, 100, 0x00, 0x00, 0x00},
     STATUS_INVALID_DEVICE_REQUEST,
     0,
     {}},
    {"LengthOneBeyondTheInput",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 245, 0x00, 0x00, 0x05, 0xCD, 0xAB, 0x12, 0x00},
     STATUS_INVALID_PARAMETER,
     0,
     {}},
    {"LengthWithNoDataAtAll",
     {0x54, 0x41, 0x52, 0x56, 0x49, 0x4B, 0xFF, 245, 0x00, 0x00, 0xFF},
     STATUS_INVALID_PARAMETER,
     0,
     {}},
};

class VendorEscapeParseTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(VendorEscapeParseTest, ChecksAndSplitsTheRequest) {
    const EscapeCase& c = GetParam();
    ParsedVendorEscape parsed{};
    // The empty row passes a null pointer with length 0, so the parser has to refuse by length
    // before it reads a byte.
    const NTSTATUS status = ParseVendorEscape(c.input.empty() ? nullptr : c.input.data(),
                                              static_cast<ULONG>(c.input.size()), &parsed);
    ASSERT_EQ(status, c.expected);
    if (!NT_SUCCESS(status))
        return;
    EXPECT_EQ(parsed.Command, c.command);
    // An assertion rather than an expectation, because the comparison below reads DataLength bytes
    // from parsed.Data and a wrong length could run past the input.
    ASSERT_EQ(parsed.DataLength, c.data.size());
    // With a data length of 0 the parser must give a null pointer, not one to the end of the 11
    // bytes.
    if (c.data.empty())
        EXPECT_EQ(parsed.Data, nullptr);
    else
        EXPECT_EQ(std::vector<UCHAR>(parsed.Data, parsed.Data + parsed.DataLength), c.data);
}

INSTANTIATE_TEST_SUITE_P(Escape, VendorEscapeParseTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
