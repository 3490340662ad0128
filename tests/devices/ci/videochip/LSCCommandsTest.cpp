// The lens-shading loader over a device memory that serves given records: what it reads, what
// it writes into the sensor and what it refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chips/LSCCommands.h"

namespace {

// Serves records 0x12 and 0x13 as stored; a record read can be made to fail. Records read
// shorter than asked fill the rest with the erased value.
class RecordMemory final : public IMemory {
public:
    int Initialize(IUsbDevice*, II2C*) override { return 0; }
    int GetSize(int* size) override {
        *size = 400000;
        return 0;
    }
    // This and the other -1 answers below make the memory read-only for the loader, which needs
    // nothing but Read.
    int Write(int, const std::uint8_t*, int, int) override { return -1; }
    // The call is logged before the failure check, so a refused read still appears in reads. A
    // failing record returns its code and leaves the buffer untouched. A record never stored is
    // created empty by the map lookup and reads as 0xFF throughout.
    int Read(int record, std::uint8_t* buffer, int length, int) override {
        reads.push_back({record, length});
        if (failing.count(record) != 0)
            return failing[record];
        const std::vector<std::uint8_t>& stored = records[record];
        for (int i = 0; i < length; ++i)
            buffer[i] = i < static_cast<int>(stored.size()) ? stored[i] : 0xFF;
        return 0;
    }
    int EraseTotalMemory(int) override { return -1; }
    int StartRamMapping() override { return -1; }
    int FinishRamMapping() override { return -1; }
    int ReadAll(std::uint8_t*, int*) override { return -1; }
    int WriteAll(const std::uint8_t*, int*) override { return -1; }

    struct ReadCall {
        int record;
        int length;
        bool operator==(const ReadCall& o) const {
            return record == o.record && length == o.length;
        }
    };
    std::map<int, std::vector<std::uint8_t>> records;
    // Record number to the code its read returns. Presence alone decides: an entry holding 0 would
    // report success without filling the buffer.
    std::map<int, int> failing;
    std::vector<ReadCall> reads;
};

struct Texts {
    static constexpr const char* kClass = "CCamAR1820HS";
    static constexpr const char* kResult = "nRes";
};

struct Write {
    std::uint16_t reg;
    std::uint16_t value;
    bool operator==(const Write& o) const { return reg == o.reg && value == o.value; }
};

// Status byte 0 is 1 when a table is stored, byte 1 counts its entries, and byte 3 gives the
// widths: bit 0 for 16-bit values, bit 1 for 16-bit addresses. The expected length of the data
// read follows from these, as 3 entries of 2 + 2 bytes give 12.
struct LoadCase {
    const char* name;
    std::vector<std::uint8_t> status;
    std::vector<std::uint8_t> data;
    int failingDataRead;  // 0: the data record reads
    int expected;
    std::vector<RecordMemory::ReadCall> reads;
    std::vector<Write> writes;
};

class LSCCommandsTest : public ::testing::TestWithParam<LoadCase> {
protected:
    // The writer given here accepts every write, so an error in these cases comes from the memory
    // or from the loader's own checks.
    int run(int command, std::uint8_t* data) {
        return ci::LSCCommands<Texts>(&memory_, mutex_, command, data,
                                      [this](std::uint16_t reg, std::uint16_t value) {
                                          writes_.push_back({reg, value});
                                          return 0;
                                      });
    }
    RecordMemory memory_;
    std::recursive_mutex mutex_;
    std::vector<Write> writes_;
};

// Wide fields are stored low byte first: 0x00, 0x36, 0x34, 0x12 is register 0x3600 with value
// 0x1234. The size limit is 512 bytes: 128 entries of 4 bytes just fit, while 200 would take 800
// and give -2 before the data record is read. A missing, erased or empty table is no error: the
// result is 0 after the status read alone.
const LoadCase kLoadCases[] = {
    {"SixteenBitAddressesAndValues",
     {1, 3, 0, 3},
     {0x00, 0x36, 0x34, 0x12, 0x02, 0x36, 0x78, 0x56, 0x04, 0x36, 0xBC, 0x9A},
     0,
     0,
     {{0x12, 4}, {0x13, 12}},
     {{0x3600, 0x1234}, {0x3602, 0x5678}, {0x3604, 0x9ABC}}},
    {"OneByteEntries",
     {1, 2, 0, 0},
     {0x10, 0x20, 0x11, 0x21},
     0,
     0,
     {{0x12, 4}, {0x13, 4}},
     {{0x10, 0x20}, {0x11, 0x21}}},
    {"SixteenBitValuesOnly",
     {1, 1, 0, 1},
     {0x80, 0x00, 0x80},
     0,
     0,
     {{0x12, 4}, {0x13, 3}},
     {{0x80, 0x8000}}},
    {"NoTableStored", {0, 2, 0, 0}, {}, 0, 0, {{0x12, 4}}, {}},
    {"ErasedStatus", {0xFF, 0xFF, 0xFF, 0xFF}, {}, 0, 0, {{0x12, 4}}, {}},
    {"FailedDataReadWritesNothing",
     {1, 2, 0, 0},
     {0x10, 0x20, 0x11, 0x21},
     -12,
     -12,
     {{0x12, 4}, {0x13, 4}},
     {}},
    {"TableAboveTheRecordIsRefused", {1, 200, 0, 3}, {}, 0, -2, {{0x12, 4}}, {}},
    {"LargestTableThatFits",
     {1, 128, 0, 3},
     std::vector<std::uint8_t>(512, 0),
     0,
     0,
     {{0x12, 4}, {0x13, 512}},
     std::vector<Write>(128, Write{0, 0})},
    {"EmptyTable", {1, 0, 0, 3}, {}, 0, 0, {{0x12, 4}}, {}},
};

TEST_P(LSCCommandsTest, LoadReadsDecodesAndWritesTheTable) {
    const LoadCase& c = GetParam();
    memory_.records[0x12] = c.status;
    memory_.records[0x13] = c.data;
    // Kept conditional because Read looks for the key and not its value: a stored 0 would skip the
    // copy and leave the loader to decode an unfilled buffer.
    if (c.failingDataRead != 0)
        memory_.failing[0x13] = c.failingDataRead;
    // Command 4 loads the table and needs no caller buffer, hence the null pointer.
    EXPECT_EQ(run(4, nullptr), c.expected);
    // Compares order and lengths too: the status comes first, and the data read asks for exactly
    // the bytes the status announces.
    EXPECT_EQ(memory_.reads, c.reads);
    EXPECT_EQ(writes_, c.writes);
}
INSTANTIATE_TEST_SUITE_P(Tables, LSCCommandsTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LSCCommandsSwitchTest, StatusReadAndCorrectionSwitch) {
    RecordMemory memory;
    std::recursive_mutex mutex;
    std::vector<Write> writes;
    // Fails only the write that switches the correction off, so one writer serves both the success
    // and the error path. The write is recorded before the result is chosen, which is why the
    // failed one is still in the list checked below.
    auto writer = [&writes](std::uint16_t reg, std::uint16_t value) {
        writes.push_back({reg, value});
        return reg == 0x3780 && value == 0 ? -5 : 0;
    };
    memory.records[0x12] = {1, 7, 0, 2};
    std::uint8_t status[4] = {};
    // Command 1 hands out the four status bytes as stored and writes nothing to the sensor.
    EXPECT_EQ(ci::LSCCommands<Texts>(&memory, mutex, 1, status, writer), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(status, status + 4),
              (std::vector<std::uint8_t>{1, 7, 0, 2}));
    // A 3 instead of a 1 shows that the byte is not passed through: the register gets 0x8000 for
    // it, and 0 for off.
    std::uint8_t on = 3, off = 0;
    EXPECT_EQ(ci::LSCCommands<Texts>(&memory, mutex, 2, &on, writer), 0);
    // The writer's own code has to come back unchanged.
    EXPECT_EQ(ci::LSCCommands<Texts>(&memory, mutex, 2, &off, writer), -5);
    EXPECT_EQ(writes, (std::vector<Write>{{0x3780, 0x8000}, {0x3780, 0}}));
    EXPECT_EQ(ci::LSCCommands<Texts>(&memory, mutex, 3, status, writer), -2);
    // Unlike the load, the status read needs somewhere to put its bytes, so null is refused with
    // the same -2 as the unsupported command 3.
    EXPECT_EQ(ci::LSCCommands<Texts>(&memory, mutex, 1, nullptr, writer), -2);
}

}  // namespace
