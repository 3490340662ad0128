// The simulated older reader: its driver's controls through the device substitute and its
// firmware's command channel.
#include <gtest/gtest.h>
#include <legacy/SimLegacyReader.h>
#include <platform/win32.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::legacy::Bytes;
using sim::legacy::SimLegacyFirmware;
using sim::legacy::SimLegacyReader;
using sim::legacy::SimLegacyReaderConfig;

// Fixture for the driver-level tests. Each test starts with a plugged reader and an open handle to
// it, sends controls through the platform's own DeviceIoControl, and then reads what the simulated
// driver recorded through reader_->driver().
class SimLegacyTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimLegacyReaderConfig config;
        config.vendorId = 0x3A8D;
        config.productId = 0xC012;
        // The three parts come back from kIoctlDriverVersion as 16-bit values, low byte first:
        // {10, 4, 9} is answered as 10, 0, 4, 0, 9, 0.
        config.driver = {10, 4, 9};
        reader_ = std::make_unique<SimLegacyReader>(config);
        reader_->plug();
        handle_ = CreateFileA(reader_->pathA().c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A fatal failure here makes gtest skip the test body but still run TearDown, which
        // therefore has to cope with a handle that was never opened.
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // The handle is closed while the reader behind it still exists; destroying the reader
        // first would leave an open handle on a device that is gone.
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        reader_.reset();
        // These tables belong to the platform substitute and not to reader_, so destroying the
        // reader is not relied on to empty them. Resetting both keeps one test's devices out of
        // the next.
        platform::devices::reset();
        platform::devicetree::reset();
    }
    // One control; the bytes it returned, or nothing with *error set when it failed.
    Bytes control(DWORD code, const Bytes& in, DWORD room, DWORD* error = nullptr) {
        // The filler makes a wrong count visible: if a control reports more bytes than it wrote,
        // the surplus shows up as 0xEE in the comparison.
        Bytes out(room, 0xEE);
        DWORD returned = 0;
        // The const_cast is needed because DeviceIoControl declares its input buffer as a
        // non-const pointer.
        const BOOL ok =
            DeviceIoControl(handle_, code, const_cast<std::uint8_t*>(in.data()),
                            static_cast<DWORD>(in.size()), out.data(), room, &returned, nullptr);
        // The last error is fetched before anything else can overwrite it. Success stores
        // ERROR_SUCCESS, so a test can reuse one variable over several controls without seeing an
        // old code.
        if (error != nullptr)
            *error = ok ? ERROR_SUCCESS : GetLastError();
        // A failed control yields an empty result whatever is in the buffer; a successful one
        // keeps just the bytes it reported.
        out.resize(ok ? returned : 0);
        return out;
    }

    std::unique_ptr<SimLegacyReader> reader_;
    // Starts as INVALID_HANDLE_VALUE, the same value CreateFileA returns on failure, so a single
    // check in TearDown covers both cases.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(SimLegacyTest, AnswersAreCutToTheCallersRoom) {
    // 18 bytes is the full length of a USB device descriptor, so this first answer is not cut.
    const Bytes descriptor = control(sim::legacy::kIoctlGetDeviceDescriptor, {}, 18);
    ASSERT_EQ(descriptor.size(), 18u);
    // Offset 8 holds the vendor id and offset 10 the product id, both low byte first: 0x8D | (0x3A
    // << 8) gives 0x3A8D.
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x3A8D);
    EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), 0xC012);
    EXPECT_EQ(control(sim::legacy::kIoctlGetDeviceDescriptor, {}, 8).size(), 8u);
    EXPECT_EQ(control(sim::legacy::kIoctlDriverVersion, {}, 6), (Bytes{10, 0, 4, 0, 9, 0}));
    // With more room than needed the count is the data's own length, 64, and not the 512 offered.
    EXPECT_EQ(control(sim::legacy::kIoctlGetConfigDescriptor, {}, 512).size(), 64u);
    const Bytes name = control(sim::legacy::kIoctlGetInterfaceName, {}, 512);
    // The name arrives with its terminating NUL, which is left out of the string comparison and
    // checked on the next line.
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), reader_->pathA());
    EXPECT_EQ(name.back(), 0);
    // A command's reply is cut to the room too: the caller sees the difference.
    EXPECT_EQ(control(sim::legacy::kIoctlCommand, {0xF7}, 3), (Bytes{0xF7, 0x00, 0x00}));
    EXPECT_TRUE(control(sim::legacy::kIoctlCommand, {0xF4}, 0).empty());
}

TEST_F(SimLegacyTest, ControlsFailByCodeWithTheirLastErrorAndAreLoggedInOrder) {
    // Arms two failures for this one code. The descriptor request in between succeeds and does not
    // use one up: the version control fails on its first and second call and works on its third.
    reader_->driver().failIoctl(sim::legacy::kIoctlDriverVersion, ERROR_GEN_FAILURE, 2);
    DWORD error = ERROR_SUCCESS;
    control(sim::legacy::kIoctlDriverVersion, {}, 6, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    control(sim::legacy::kIoctlGetDeviceDescriptor, {}, 18, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    control(sim::legacy::kIoctlDriverVersion, {}, 6, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    control(sim::legacy::kIoctlDriverVersion, {}, 6, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    // A code the driver has no answer for is refused with ERROR_INVALID_FUNCTION, and it still
    // appears in the log as the fifth entry.
    control(0x222099, {}, 4, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    const auto log = reader_->driver().ioctlLog();
    // Fatal on purpose: the loop below indexes two arrays of five entries by the log's size, so a
    // longer log must not reach it.
    ASSERT_EQ(log.size(), 5u);
    const DWORD codes[] = {sim::legacy::kIoctlDriverVersion, sim::legacy::kIoctlGetDeviceDescriptor,
                           sim::legacy::kIoctlDriverVersion, sim::legacy::kIoctlDriverVersion,
                           0x222099};
    const bool oks[] = {false, true, false, true, true};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].code, codes[i]) << i;
        EXPECT_EQ(log[i].ok, oks[i]) << i;
    }
}

TEST_F(SimLegacyTest, AlternateSettingsAndPipeResetsAreRecorded) {
    // Of the two input bytes the second, 1, is the one altSettings() records.
    control(sim::legacy::kIoctlSetAlternateSetting, {0x00, 0x01}, 0);
    // The pipe number is a four-byte value, low byte first, so 02 00 00 00 is recorded as 2.
    control(sim::legacy::kIoctlResetPipe, {0x02, 0, 0, 0}, 0);
    EXPECT_EQ(reader_->driver().altSettings(), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(reader_->driver().pipeResets(), (std::vector<std::uint32_t>{2}));
}

// Calls DeviceIoControl directly because control() fills the output buffer with 0xEE itself and
// has no way to pass data in through it.
TEST_F(SimLegacyTest, InDirectControlsShowTheDataOfTheirOutputBuffer) {
    // This travels in the output buffer, while the input buffer carries only the two address
    // bytes. The log keeps them apart as directInput and input.
    Bytes data{0x02, 0x00, 0x12, 0x34};
    DWORD returned = 0;
    const Bytes address{0x00, 0x10};
    DeviceIoControl(handle_, sim::legacy::kIoctlRamDownload,
                    const_cast<std::uint8_t*>(address.data()), 2, data.data(),
                    static_cast<DWORD>(data.size()), &returned, nullptr);
    // Non-zero content, so that an output buffer logged by mistake would appear as six 0x77 bytes
    // instead of an empty directInput.
    Bytes none(6, 0x77);
    DeviceIoControl(handle_, sim::legacy::kIoctlDriverVersion, nullptr, 0, none.data(), 6,
                    &returned, nullptr);

    const auto log = reader_->driver().ioctlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].input, address);
    EXPECT_EQ(log[0].directInput, (Bytes{0x02, 0x00, 0x12, 0x34}));
    EXPECT_TRUE(log[1].directInput.empty());  // buffered: the output buffer carries nothing in
}

TEST_F(SimLegacyTest, AnExtraHandlerServesAControlTheDriverDoesNotKnow) {
    // The handler answers with the size of the input it was given, so the 10 in the reply shows
    // that all ten bytes reached it.
    reader_->driver().setIoctlHandler(
        sim::legacy::kIoctlControlTransfer, [](platform::devices::Request& r) {
            r.reply(Bytes{0xC2, static_cast<std::uint8_t>(r.input().size())});
        });
    EXPECT_EQ(control(sim::legacy::kIoctlControlTransfer, Bytes(10, 0), 2), (Bytes{0xC2, 10}));
}

// The firmware alone: its records and injected faults.
struct FaultCase {
    // Doubles as the suffix of the generated test's name, so it must be unique in the table and
    // keep to letters, digits and underscores.
    const char* name;
    std::function<void(SimLegacyFirmware&)> inject;
    // Expected reply to the first 0xF7 after the injection. Undisturbed, it is the echoed command,
    // a zero status and then two data bytes.
    Bytes firstReply;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FaultCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SimLegacyFirmwareFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each case arms its fault before the first exchange; the second must already be back to normal.
// Both commands are recorded, the disturbed one included.
TEST_P(SimLegacyFirmwareFaultTest, AFaultChangesTheNextReplyOnly) {
    SimLegacyFirmware firmware;
    GetParam().inject(firmware);
    EXPECT_EQ(firmware.exchange({0xF7}), GetParam().firstReply);
    EXPECT_EQ(firmware.exchange({0xF7}), (Bytes{0xF7, 0x00, 0x00, 0x01}));
    EXPECT_EQ(firmware.commandsWith(0xF7).size(), 2u);
}

// Every case is judged by the reply to 0xF7. Status replaces the second byte, WrongEcho the first,
// and ShortReply drops one byte from the end. OtherCode arms a fault for 0xF5, which must leave
// 0xF7 alone.
const FaultCase kFaultCases[] = {
    {"None", [](SimLegacyFirmware&) {}, {0xF7, 0x00, 0x00, 0x01}},
    {"Status", [](SimLegacyFirmware& f) { f.failStatus(0xF7, 3); }, {0xF7, 0x03, 0x00, 0x01}},
    {"WrongEcho", [](SimLegacyFirmware& f) { f.wrongEcho(0xF7); }, {0xAD, 0x00, 0x00, 0x01}},
    {"ShortReply", [](SimLegacyFirmware& f) { f.shortReply(0xF7, 1); }, {0xF7, 0x00, 0x00}},
    {"OtherCode", [](SimLegacyFirmware& f) { f.failStatus(0xF5, 3); }, {0xF7, 0x00, 0x00, 0x01}},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimLegacyFirmwareFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimLegacyFirmwareTest, SettingsPiecesStayInsideTheBlock) {
    SimLegacyFirmware firmware;
    // The address goes high byte first, then the length: 0x1FFE + 2 = 0x2000, which ends exactly
    // at the 8 KB limit and is accepted.
    EXPECT_EQ(firmware.exchange({0xF3, 0x1F, 0xFE, 2, 0xAB, 0xCD}), (Bytes{0xF3, 0x00}));
    EXPECT_EQ(firmware.exchange({0xF2, 0x1F, 0xFE, 2}), (Bytes{0xF2, 0x00, 0xAB, 0xCD}));
    // Past the end of the 8 KB block, longer than a piece, or shorter than it says: refused.
    EXPECT_EQ(firmware.exchange({0xF3, 0x1F, 0xFF, 2, 0xAB, 0xCD}), (Bytes{0xF3, 0x01}));
    EXPECT_EQ(firmware.exchange({0xF2, 0x00, 0x00, 33}), (Bytes{0xF2, 0x01}));
    // The length byte promises 3 data bytes but one follows.
    EXPECT_EQ(firmware.exchange({0xF3, 0x00, 0x00, 3, 0x01}), (Bytes{0xF3, 0x01}));
    // The refused write at 0x1FFF must not be applied in part; otherwise its first byte, 0xAB,
    // would have replaced the 0xCD stored there.
    EXPECT_EQ(firmware.settings(0x1FFE, 2), (Bytes{0xAB, 0xCD}));
}

TEST(SimLegacyFirmwareTest, RecordsAreStoredAsWrittenAndVersionsAnswerLittleEndian) {
    sim::legacy::SimLegacyRecords records;
    records.firmwareVersion = 0x0912;
    records.memorySize = 0x4000;
    records.chipId = 0x2B01;
    SimLegacyFirmware firmware(records);
    // Low byte first: version 0x0912 becomes 12 09 and memory size 0x4000 becomes 00 40. The chip
    // id in the next reply goes high byte first, 2B 01.
    EXPECT_EQ(firmware.exchange({0xEE}), (Bytes{0xEE, 0x00, 0x12, 0x09, 0x00, 0x40}));
    EXPECT_EQ(firmware.exchange({0xF0}), (Bytes{0xF0, 0x00, 0x2B, 0x01}));
    // Written with 0xD1 and read back with 0xD0; below, 0xFF and 0xF5 form the same kind of pair.
    // The data returns in the order it was sent.
    EXPECT_EQ(firmware.exchange({0xD1, 0x12, 0x34, 0x56, 0x78}), (Bytes{0xD1, 0x00}));
    EXPECT_EQ(firmware.exchange({0xD0}), (Bytes{0xD0, 0x00, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(firmware.exchange({0xFF, 0x01, 0x02}), (Bytes{0xFF, 0x00}));
    EXPECT_EQ(firmware.exchange({0xF5}), (Bytes{0xF5, 0x00, 0x01, 0x02}));
    EXPECT_EQ(firmware.exchange({0xFB, 0x01}), (Bytes{0xFB, 0x00}));
    EXPECT_EQ(firmware.records().tenBitMode, 1);
    EXPECT_EQ(firmware.exchange({0xD5}), (Bytes{0xD5, 0x01}));  // a record missing
    // A handler supplies the complete reply, so it has to put the echo and the status in itself.
    firmware.setHandler(0xE9, [](const Bytes& c) { return Bytes{c[0], 0x07}; });
    EXPECT_EQ(firmware.exchange({0xE9, 0x40, 0x00}), (Bytes{0xE9, 0x07}));
}

}  // namespace
