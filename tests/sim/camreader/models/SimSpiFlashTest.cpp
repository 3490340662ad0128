// The SPI NOR flash model through the bridge's page and instruction requests.
#include <camreader/SimSpiFlash.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sim/camreader/models/VendorRequests.h"

namespace {

using sim::camreader::SimSpiFlash;
using sim::camreader::SimSpiFlashAccess;
using sim::camreader::SimSpiOperation;
using sim::camreader::SimVendorReply;
using sim::camreader::SimVendorRequest;
using simtest::readRequest;
using simtest::writeRequest;
using Bytes = std::vector<std::uint8_t>;
using Capacity = SimSpiFlash::Capacity;

// Drives the SPI NOR flash model with vendor requests and checks the replies, the stored bytes,
// the per-sector counts and the log. Small builders shape the signature, erase, read and program
// requests, which go to the flash either through its handler or straight to handle(). The tests
// rest on two NOR rules: programming can only clear bits, and erasing sets a whole 64 KB sector
// back to 0xFF. Further tests inject faults (a power cut, a flipped bit, a single failing
// operation) and run several threads on one flash.
SimVendorRequest signatureRequest() {
    return readRequest(0xB7, 0xAB, 0, 1);
}
// The sector number travels in wIndex and there is no payload. Sector 2 covers 0x20000 to 0x2FFFF.
SimVendorRequest eraseRequest(std::uint16_t sector) {
    return writeRequest(0xB7, 0xD8, sector, {});
}
// Pages are 256 bytes, so page 0x0200 is address 0x20000. The length may span many pages.
SimVendorRequest pageRead(std::uint16_t page, std::uint32_t length) {
    return readRequest(0xB5, 0, page, length);
}
SimVendorRequest pageProgram(std::uint16_t page, Bytes data) {
    return writeRequest(0xB5, 0, page, std::move(data));
}

class SimSpiFlashTest : public ::testing::Test {
protected:
    // Uses the callable that handler() returns, so the fixture tests cover that way in as well as
    // handle().
    SimVendorReply send(const SimVendorRequest& request) { return flash.handler()(request); }

    // gtest builds a new fixture for each test, so counts, log and contents start fresh.
    SimSpiFlash flash{Capacity::Small512K};
};

struct SignatureCase {
    const char* name;
    Capacity capacity;
    std::size_t bytes;
    std::size_t sectors;
    std::uint8_t signature;
};

class SimSpiFlashSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SimSpiFlashSignatureTest, SignatureTellsTheSize) {
    const SignatureCase& c = GetParam();
    SimSpiFlash flash(c.capacity);
    EXPECT_EQ(flash.capacity(), c.bytes);
    EXPECT_EQ(flash.sectorCount(), c.sectors);
    const SimVendorReply reply = flash.handle(signatureRequest());
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.data, Bytes{c.signature});
    EXPECT_EQ(flash.contents(), Bytes(c.bytes, 0xFF));
}

// Sectors are 65536 bytes, so 4194304 bytes make 64 of them and 524288 make 8.
const SignatureCase kSignatureCases[] = {
    {"FourMegabytes", Capacity::Large4M, 4194304, 64, 0x16},
    {"HalfMegabyte", Capacity::Small512K, 524288, 8, 0x12},
};

INSTANTIATE_TEST_SUITE_P(Parts, SimSpiFlashSignatureTest, ::testing::ValuesIn(kSignatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSpiFlashTest, ProgrammingAndsAndEraseSetsTheSector) {
    ASSERT_TRUE(send(pageProgram(0x0200, {0xF0, 0x3C})).ok);
    // No erase comes between the two programs, so the bytes combine: 0xF0 & 0x0F = 0x00 and 0x3C &
    // 0xFF = 0x3C.
    ASSERT_TRUE(send(pageProgram(0x0200, {0x0F, 0xFF})).ok);
    EXPECT_EQ(flash.bytes(0x20000, 3), (Bytes{0x00, 0x3C, 0xFF}));
    // Zeros on both sides of sector 2, so that an erase reaching one byte too far would show as
    // 0xFF.
    flash.setBytes(0x1FFFF, {0x00});
    flash.setBytes(0x30000, {0x00});
    ASSERT_TRUE(send(eraseRequest(2)).ok);
    EXPECT_EQ(flash.bytes(0x20000, 0x10000), Bytes(0x10000, 0xFF));
    EXPECT_EQ(flash.bytes(0x1FFFF, 1), (Bytes{0x00}));
    EXPECT_EQ(flash.bytes(0x30000, 1), (Bytes{0x00}));
    EXPECT_EQ(flash.eraseCount(2), 1);
    EXPECT_EQ(flash.programCount(2), 2);
    EXPECT_EQ(flash.eraseCount(1), 0);
}

// The bridge reads and programs in parts of its block size, each part a request whose page
// advances by blockSize / 256.
TEST_F(SimSpiFlashTest, PagePartsJoinUp) {
    const Bytes data = simtest::pattern(10000, 3);
    const std::uint32_t parts[] = {4096, 4096, 1808};
    std::size_t at = 0;
    for (std::uint16_t k = 0; k < 3; ++k) {
        const Bytes part(data.begin() + at, data.begin() + at + parts[k]);
        // A 4096-byte part covers 16 pages, so the parts start at pages 0x0100, 0x0110 and 0x0120.
        // The last one is just the 1808 bytes left of 10000.
        ASSERT_TRUE(send(pageProgram(0x0100 + 16 * k, part)).ok);
        at += parts[k];
    }
    Bytes joined;
    for (std::uint16_t k = 0; k < 3; ++k) {
        const SimVendorReply part = send(pageRead(0x0100 + 16 * k, parts[k]));
        ASSERT_TRUE(part.ok);
        joined.insert(joined.end(), part.data.begin(), part.data.end());
    }
    EXPECT_EQ(joined, data);
}

TEST_F(SimSpiFlashTest, ProgramAcrossSectorsCountsBoth) {
    // Page 0x02FF starts at 0x2FF00, so 256 bytes land in sector 2 and 256 in sector 3. The one
    // request counts once in each.
    ASSERT_TRUE(send(pageProgram(0x02FF, Bytes(512, 0x00))).ok);
    EXPECT_EQ(flash.programCount(2), 1);
    EXPECT_EQ(flash.programCount(3), 1);
    EXPECT_EQ(flash.bytes(0x2FF00, 512), Bytes(512, 0x00));
    // A sector the part doesn't have reports 0.
    EXPECT_EQ(flash.programCount(99), 0);
}

struct RefusedCase {
    const char* name;
    Capacity capacity;
    SimVendorRequest request;
};

class SimSpiFlashRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A refused request must leave no trace: an empty reply, an erased chip and no count in any
// sector. A request that runs off the end is refused as a whole, including the part that would
// have fitted.
TEST_P(SimSpiFlashRefusedTest, FailsAndChangesNothing) {
    const RefusedCase& c = GetParam();
    SimSpiFlash flash(c.capacity);
    const SimVendorReply reply = flash.handle(c.request);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_EQ(flash.contents(), Bytes(flash.capacity(), 0xFF));
    for (std::size_t sector = 0; sector < flash.sectorCount(); ++sector)
        EXPECT_EQ(flash.eraseCount(sector) + flash.programCount(sector), 0);
}

// The small part ends at 0x80000, which is page 0x0800 and sector 8. Page 0x07FF is the last valid
// one, so 512 bytes from there run 256 too far.
const RefusedCase kRefusedCases[] = {
    {"ReadPastSmallPart", Capacity::Small512K, pageRead(0x0800, 256)},
    {"ReadRunningOffTheEnd", Capacity::Small512K, pageRead(0x07FF, 512)},
    {"ProgramPastSmallPart", Capacity::Small512K, pageProgram(0x0800, Bytes(256, 0))},
    {"ProgramRunningOffTheEnd", Capacity::Large4M, pageProgram(0x3FFF, Bytes(512, 0))},
    {"EraseSectorEightOfSmallPart", Capacity::Small512K, eraseRequest(8)},
    {"EraseSector64OfLargePart", Capacity::Large4M, eraseRequest(64)},
    {"UnknownReadInstruction", Capacity::Large4M, readRequest(0xB7, 0x9F, 0, 1)},
    {"UnknownWriteInstruction", Capacity::Large4M, writeRequest(0xB7, 0xC7, 0, {})},
    {"NotAFlashRequest", Capacity::Large4M, readRequest(0xA1, 0x0351, 0, 2)},
};

INSTANTIATE_TEST_SUITE_P(Bounds, SimSpiFlashRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSpiFlashTest, PowerCutLetsTheBudgetThroughThenFailsEverything) {
    // The budget counts erases and programs. The next two succeed, and the third finds the power
    // gone.
    flash.powerCutAfter(2);
    ASSERT_TRUE(send(eraseRequest(1)).ok);
    ASSERT_TRUE(send(pageProgram(0x0100, {0x0F, 0x02})).ok);
    ASSERT_TRUE(send(pageRead(0x0100, 256)).ok);  // reads are not counted
    EXPECT_FALSE(send(eraseRequest(2)).ok);
    EXPECT_FALSE(flash.powered());
    EXPECT_FALSE(send(pageRead(0x0100, 256)).ok);
    EXPECT_FALSE(send(signatureRequest()).ok);
    EXPECT_FALSE(send(readRequest(0xB7, 0x05, 0, 1)).ok);
    // The erase that met the cut isn't counted, as it never took place.
    EXPECT_EQ(flash.eraseCount(2), 0);
    flash.restorePower();
    // The bytes programmed before the cut are still there once power is back.
    const SimVendorReply after = send(pageRead(0x0100, 2));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.data, (Bytes{0x0F, 0x02}));
    EXPECT_TRUE(send(eraseRequest(2)).ok);
}

TEST_F(SimSpiFlashTest, BitFlipSpoilsOneProgramOnly) {
    // The fault waits for a program that covers 0x20010. The first one ends at 0x2000F and leaves
    // it armed; the second covers it and stores 0x04 where 0x00 was sent.
    flash.flipBitOnProgram(0x20010, 0x04);
    ASSERT_TRUE(send(pageProgram(0x0200, Bytes(16, 0x00))).ok);  // does not cover it
    ASSERT_TRUE(send(pageProgram(0x0200, Bytes(256, 0x00))).ok);
    EXPECT_EQ(flash.bytes(0x2000F, 3), (Bytes{0x00, 0x04, 0x00}));
    ASSERT_TRUE(send(eraseRequest(2)).ok);
    // The same program now stores 0x00, which shows the fault was used up.
    ASSERT_TRUE(send(pageProgram(0x0200, Bytes(256, 0x00))).ok);
    EXPECT_EQ(flash.bytes(0x20010, 1), (Bytes{0x00}));
}

struct FailNextCase {
    const char* name;
    SimSpiOperation operation;
    SimVendorRequest failing;
    SimVendorRequest unaffected;
};

class SimSpiFlashFailNextTest : public ::testing::TestWithParam<FailNextCase> {};

TEST_P(SimSpiFlashFailNextTest, OnlyTheNextOfThatOperationFails) {
    const FailNextCase& c = GetParam();
    SimSpiFlash flash(Capacity::Large4M);
    // Gives sector 3 something to lose. On a blank sector a failed erase would look the same as
    // one that worked.
    flash.setBytes(0x30000, {0x5A});
    flash.failNext(c.operation);
    // A different operation goes first, to show that it neither fails nor uses up the fault.
    EXPECT_TRUE(flash.handle(c.unaffected).ok);
    // Taken after the unaffected request, which may itself have changed the flash.
    const Bytes before = flash.contents();
    EXPECT_FALSE(flash.handle(c.failing).ok);
    EXPECT_EQ(flash.contents(), before);
    EXPECT_TRUE(flash.handle(c.failing).ok);
    const auto log = flash.log();
    // Failed requests are logged too: entry 0 is the unaffected request, entry 1 the failure and
    // entry 2 the retry.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[1].ok);
    EXPECT_TRUE(log[2].ok);
}

// The failing program and erase both touch sector 3, while the unaffected ones use sectors 5 and
// 4.
const FailNextCase kFailNextCases[] = {
    {"Signature", SimSpiOperation::Signature, signatureRequest(), pageRead(0, 256)},
    {"Read", SimSpiOperation::Read, pageRead(0x0300, 256), signatureRequest()},
    {"Program", SimSpiOperation::Program, pageProgram(0x0300, {0x00}), eraseRequest(5)},
    {"Erase", SimSpiOperation::Erase, eraseRequest(3), pageProgram(0x0400, {0x00})},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimSpiFlashFailNextTest, ::testing::ValuesIn(kFailNextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSpiFlashTest, LogShowsTheSequence) {
    send(signatureRequest());
    send(pageRead(0x0200, 0x10000));
    send(eraseRequest(1));
    send(pageProgram(0x0100, Bytes(256, 0x00)));
    // The small part has no sector 9, yet the attempt is logged at 9 * 0x10000 = 0x90000 with ok
    // false.
    send(eraseRequest(9));
    const std::vector<SimSpiFlashAccess> expected = {
        {SimSpiOperation::Signature, 0, 1, true},
        {SimSpiOperation::Read, 0x20000, 0x10000, true},
        {SimSpiOperation::Erase, 0x10000, 0x10000, true},
        {SimSpiOperation::Program, 0x10000, 256, true},
        {SimSpiOperation::Erase, 0x90000, 0x10000, false},
    };
    EXPECT_EQ(flash.log(), expected);
    flash.clearLog();
    EXPECT_TRUE(flash.log().empty());
}

TEST_F(SimSpiFlashTest, DirectOperationsFollowTheSameRules) {
    std::uint8_t signature = 0;
    flash.setSignature(0x14);
    ASSERT_TRUE(flash.signature(signature));
    EXPECT_EQ(signature, 0x14);
    ASSERT_TRUE(flash.program(0x40000, {0x81}));
    // 0x81 & 0x18 is 0, so the direct call clears bits just as a page program does.
    ASSERT_TRUE(flash.program(0x40000, {0x18}));
    Bytes out;
    ASSERT_TRUE(flash.read(0x40000, 1, out));
    EXPECT_EQ(out, (Bytes{0x00}));
    // One byte past the end fails the whole read and empties the buffer, which still held the byte
    // from the read before.
    EXPECT_FALSE(flash.read(0x7FFFF, 2, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(flash.eraseSector(4));
    EXPECT_EQ(flash.bytes(0x40000, 1), (Bytes{0xFF}));
    EXPECT_FALSE(flash.eraseSector(8));
}

// Requesting threads each rewrite their own sector while others read: every read sees a whole
// sector image of one round.
TEST_F(SimSpiFlashTest, ConcurrentSectorRewritesStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 30;
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so the counters need no lock. They are read after
    // the joins.
    std::vector<int> torn(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &torn] {
            // Threads 0 to 3 get sectors 2 to 5, and no two share one. For sector 2 the page is
            // 0x0200.
            const auto sector = static_cast<std::uint16_t>(t + 2);
            const auto page = static_cast<std::uint16_t>(sector * 256);
            for (int round = 0; round < kRounds; ++round) {
                const auto value = static_cast<std::uint8_t>(round);
                // The erase has to come first: round 0 writes zeros, and programming 1 over them
                // would leave 0.
                flash.handle(eraseRequest(sector));
                flash.handle(pageProgram(page, Bytes(4096, value)));
                const SimVendorReply back = flash.handle(pageRead(page, 4096));
                if (back.data != Bytes(4096, value))
                    ++torn[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(torn, std::vector<int>(kThreads, 0));
    // Exact counts show that no update was lost while the threads shared the flash.
    EXPECT_EQ(flash.eraseCount(2), kRounds);
    EXPECT_EQ(flash.programCount(5), kRounds);
}

}  // namespace
