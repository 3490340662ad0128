// The driver-wide debug log: entry format, full log, switch and read-and-empty.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mirbeck/DebugLog.h"

namespace {

// These tests drive the driver-wide debug log through its switch, write and take calls and compare
// the exact text it yields. The log is shared state, so the fixture switches it on before a test,
// which also empties it, and off afterwards. Entries written with DebugLog come back through
// takeLog, which empties the log too, so a second call sees only what was written since.
std::string takeLog() {
    std::vector<char> buffer(kDebugLogSize);
    ULONG copied = 0;
    EXPECT_EQ(DebugLogTake(buffer.data(), static_cast<ULONG>(buffer.size()), &copied),
              STATUS_SUCCESS);
    return std::string(buffer.data(), copied);
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override { DebugLogSwitch(1); }
    void TearDown() override { DebugLogSwitch(0); }
};

// The values wrap after FF, so a count of 256 gives 00 to FF once.
std::vector<UCHAR> counting(ULONG count) {
    std::vector<UCHAR> bytes(count);
    for (ULONG i = 0; i < count; ++i)
        bytes[i] = static_cast<UCHAR>(i);
    return bytes;
}

TEST_F(DebugLogTest, ThreeByteEntry) {
    const UCHAR data[] = {0x3F, 0x00, 0xAB};
    DebugLog(1, "wrBuf", data, 3);
    EXPECT_EQ(takeLog(), "wrBuf[03]:\n  3F 00 AB \n");
}

// The length in the header is decimal while the data is hex, and a line holds 16 bytes, so the
// 17th byte starts a second line.
TEST_F(DebugLogTest, SeventeenByteEntryHasTwoLines) {
    const std::vector<UCHAR> data = counting(17);
    DebugLog(4, "rdBuf", data.data(), 17);
    EXPECT_EQ(takeLog(),
              "rdBuf[17]:\n"
              "  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n"
              "  10 \n");
}

TEST_F(DebugLogTest, EmptyEntryIsTheHeaderAlone) {
    DebugLog(16, "FindCards: ATR", nullptr, 0);
    const std::vector<UCHAR> data = counting(256);
    DebugLog(16, "rdBuf", data.data(), 256);
    const std::string text = takeLog();
    // The first header takes 20 characters and the next 9 reach into the second, which shows that
    // no data line lies between them and that a length may have three digits.
    EXPECT_EQ(text.substr(0, 29), "FindCards: ATR[00]:\nrdBuf[256");
}

TEST_F(DebugLogTest, OffRecordsNothing) {
    DebugLogSwitch(0);
    DebugLog(1, "wrBuf", "\x01", 1);
    EXPECT_EQ(takeLog(), "");
}

TEST_F(DebugLogTest, SwitchEmptiesTheLog) {
    DebugLog(1, "wrBuf", "\x01", 1);
    DebugLogSwitch(1);
    EXPECT_EQ(takeLog(), "");
    DebugLog(1, "wrBuf", "\x02", 1);
    EXPECT_EQ(takeLog(), "wrBuf[01]:\n  02 \n");
}

TEST_F(DebugLogTest, ReadEmptiesTheLog) {
    DebugLog(1, "wrBuf", "\x01", 1);
    EXPECT_EQ(takeLog(), "wrBuf[01]:\n  01 \n");
    EXPECT_EQ(takeLog(), "");
}

TEST_F(DebugLogTest, ShortReadBufferLeavesTheLogAsItWas) {
    DebugLog(1, "wrBuf", "\x01\x02", 2);
    char small[10];
    // A nonzero start value proves that the failing call itself sets the count to 0.
    ULONG copied = 99;
    EXPECT_EQ(DebugLogTake(small, sizeof(small), &copied), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(takeLog(), "wrBuf[02]:\n  01 02 \n");
}

// A 64-byte entry is 11 header bytes and four 51-byte lines: 215 bytes. 300 of them use 64500
// of the 64511 bytes that leave room for the terminator.
TEST_F(DebugLogTest, FullLogDropsWholeEntriesUntilEmptied) {
    const std::vector<UCHAR> data = counting(64);
    for (int i = 0; i < 300; ++i)
        DebugLog(1, "wrBuf", data.data(), 64);
    DebugLog(1, "wrBuf", data.data(), 64);  // does not fit
    DebugLog(1, "x", nullptr, 0);           // would fit, but the log stays closed
    const std::string text = takeLog();
    // This must stop the test on a mismatch, because the substr below needs at least 13
    // characters.
    ASSERT_EQ(text.size(), 64500u);
    EXPECT_EQ(text.substr(text.size() - 13), "3C 3D 3E 3F \n");

    // The take above reopened the log, so the same short entry is now recorded.
    DebugLog(1, "x", nullptr, 0);
    EXPECT_EQ(takeLog(), "x[00]:\n");
}

// All 600 entries take 13800 bytes, well below the log's limit, so none may be dropped.
TEST_F(DebugLogTest, ConcurrentWritersGiveWellFormedEntries) {
    constexpr int kThreads = 4;
    constexpr int kEntries = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i) {
                const UCHAR data[3] = {static_cast<UCHAR>(t), static_cast<UCHAR>(i), 0xEE};
                DebugLog(1, "rdBuf", data, 3);
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    const std::string text = takeLog();
    const std::regex entry("rdBuf\\[03\\]:\n  0[0-3] [0-9A-F]{2} EE \n");
    std::size_t count = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        // An entry is 11 header bytes and a 12-byte line, so match n must start at n * 23; a torn
        // or interleaved entry would leave a gap.
        EXPECT_EQ(static_cast<std::size_t>(it->position()), count * 23);
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kEntries));
    EXPECT_EQ(text.size(), count * 23);
}

}  // namespace
