// The older readers' video chip: what each video mode writes to each sensor, and how the
// register lists change with the chip's settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "ChipRig.h"

namespace ritest {
namespace {

// "04=07FF 03=05FF" in the wire form of entries with addressBytes of address and valueBytes
// of value, high bytes first.
Bytes entries(const std::string& text, int addressBytes, int valueBytes) {
    // The text is split at white space, so an empty list gives no bytes, which the case with the
    // empty list depends on. The lists below are built from adjoining string literals, so each
    // literal but the last must end in a space; without it two entries would run together and be
    // read as one.
    Bytes out;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        const unsigned long address = std::stoul(item.substr(0, eq), nullptr, 16);
        const unsigned long value = std::stoul(item.substr(eq + 1), nullptr, 16);
        // Shifting from the highest byte down gives the wire order: address 301A with two address
        // bytes becomes 30 1A. The cast keeps just the low eight bits of each step, so digits
        // beyond the given width are dropped without an error.
        for (int i = addressBytes - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        for (int i = valueBytes - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

// Size of one register entry on the wire. The tests need it both to build the expected bytes and
// to walk through the bytes sent, because the entries carry no separators.
struct Layout {
    int addressBytes;
    int valueBytes;
};

// Chip 0x1621 takes 3 bytes an entry and 0x2B01 takes 4. The other chips fall through to one
// address byte and one value byte, so a new chip with wider registers needs its own branch here,
// or its lists would be cut to single bytes.
Layout layoutOf(std::uint16_t chip) {
    if (chip == 0x1621)
        return {1, 2};
    if (chip == 0x2B01)
        return {2, 2};
    return {1, 1};
}

// The value of the first entry of reg in the entries written, or -1.
long valueOf(const std::vector<Bytes>& writes, std::uint16_t chip, unsigned reg) {
    const Layout l = layoutOf(chip);
    const std::size_t size = static_cast<std::size_t>(l.addressBytes + l.valueBytes);
    for (const Bytes& w : writes) {
        // Byte 0 of a write is the command, so the entries start at 1. The bound admits whole
        // entries only: with 3-byte entries, a write of 46 bytes holds 15 of them, the last at
        // offset 43. Each write is read on its own, which works because an entry is not split
        // between two commands.
        for (std::size_t at = 1; at + size <= w.size(); at += size) {
            unsigned address = 0;
            for (int i = 0; i < l.addressBytes; ++i)
                address = (address << 8) | w[at + static_cast<std::size_t>(i)];
            if (address != reg)
                continue;
            long value = 0;
            for (int i = 0; i < l.valueBytes; ++i)
                value = (value << 8) | w[at + static_cast<std::size_t>(l.addressBytes + i)];
            // The search ends at the first match in sending order. A register written twice shows
            // its earlier value, so tests that write a mode again clear the logs first.
            return value;
        }
    }
    // Register values here are at most 0xFFFF and not negative, so -1 cannot be mistaken for a
    // value that was written, and a register missing from the list fails any comparison with an
    // expected value.
    return -1;
}

// Fixture that owns one rig per test. The chip id and product id vary from test to test, so the
// rig is built by open() inside the test body and not in a SetUp().
class VideoChipTest : public devicetest::LoggedDeviceTest {
protected:
    // The rig is destroyed first, while the registry contents and the base fixture are still in
    // place; the registry is then emptied so that nothing stored by one test reaches the next, and
    // the base class finishes last.
    void TearDown() override {
        rig_.reset();
        platform::registry::reset();
        LoggedDeviceTest::TearDown();
    }
    // The returned reference is to the rig held by rig_, so it lasts until TearDown() or the next
    // open(), which replaces the rig. The default product id gives the streaming lists on chip
    // 0x1621; tests of the triggered lists pass another id.
    ChipRig& open(std::uint16_t chip, std::uint16_t productId = 0xC001) {
        RigConfig config;
        config.productId = productId;
        config.video.chipId = chip;
        rig_ = std::make_unique<ChipRig>(config);
        return *rig_;
    }
    std::unique_ptr<ChipRig> rig_;
};

// One mode on one chip, with the exact bytes expected. The same chip and mode can appear under
// several product ids, since the id also affects which list is sent.
struct GoldenCase {
    const char* name;
    std::uint16_t chip;
    std::uint16_t productId;
    int mode;
    // The list as the chip receives it with the output off by default, divider 0 and mode
    // option 0.
    const char* list;
    // The sum must equal the length of the whole list. For chip 0x5621 in mode 1 there are 32
    // entries of 2 bytes, 64 in all, sent as 62 and 2; on chip 0x2B01, 17 entries of 4 bytes make
    // 68, sent as 60 and 8, because a sixteenth entry would bring the first piece to 64.
    std::vector<std::size_t> pieces;  // entry bytes of each write command
};

class GoldenModeTest : public VideoChipTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenModeTest, WritesTheModeListInWholeEntryPieces) {
    const GoldenCase& c = GetParam();
    ChipRig& rig = open(c.chip, c.productId);
    ASSERT_EQ(rig.initialize(), 0);
    // The output is on by default, and that state is patched into the lists, so it has to be
    // switched off before the mode is set or the entries that carry it would differ from the
    // golden text.
    rig.chip.SetDataBusDefault(false);
    // Drops what was logged up to here, so that the writes compared below come from SetVideoMode()
    // alone.
    rig.clearLogs();

    ASSERT_EQ(rig.chip.SetVideoMode(c.mode), 0);

    const Layout l = layoutOf(c.chip);
    const Bytes expected = entries(c.list, l.addressBytes, l.valueBytes);
    Bytes sent;
    std::vector<std::size_t> pieces;
    // Joins the pieces again without their command bytes, so content and splitting are checked
    // separately. Comparing the joined bytes also fixes the order of the entries, which matters in
    // lists that write a register twice, such as 0x12 in mode 2 of chip 0x9657.
    for (const Bytes& w : rig.writes()) {
        ASSERT_EQ(w[0], 0xE4);
        pieces.push_back(w.size() - 1);
        sent.insert(sent.end(), w.begin() + 1, w.end());
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(rig.chip.GetVideoMode(), c.mode);
}

// On chip 0x1621 the product id separates triggered from streaming lists. Mode 1 with 0xC006 has
// 1E=8140, 07=0002 and an entry for register 09; with 0xC001 it has 1E=8040, 07=0000 and no entry
// for 09. The case names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryList, GoldenModeTest,
    ::testing::Values(
        GoldenCase{"Chip5621Mode1",
                   0x5621,
                   0xC001,
                   1,
                   "11=41 13=C0 0F=41 15=1A 12=00 2A=20 2B=01 0C=0F 0D=06 4E=00 4F=BB 50=9C "
                   "CA=07 CB=09 17=12 19=02 03=02 48=08 46=00 32=00 53=02 54=00 60=80 61=C0 "
                   "38=10 37=82 44=48 21=BB 22=15 23=03 35=38 8D=44",
                   {62, 2}},
        GoldenCase{"Chip3610Mode1",
                   0x3610,
                   0xC001,
                   1,
                   "13=00 12=00 0D=81 11=01 15=9A 33=0C 35=90 3C=41 32=36 17=10 18=90 19=00 "
                   "1A=C0",
                   {26}},
        // The first entry of modes 2, 11 and 14 carries the mode option.
        GoldenCase{"Chip9657Mode2",
                   0x9657,
                   0xC001,
                   2,
                   "12=00 C7=81 13=00 15=0A 12=00 A8=01 3E=0C 42=D9 32=80 39=51 0A=81 17=1B "
                   "18=BB 19=01 1A=81 11=00 0F=42 A7=01 69=82",
                   {38}},
        GoldenCase{"Chip3610Mode2",
                   0x3610,
                   0xC001,
                   2,
                   "00=00 13=00 11=00 15=9A 12=20 14=00 09=00 33=0F 0C=28 0E=80 17=1D 18=BD "
                   "19=01 1A=81 0D=01 0F=47 2A=00 2D=00 2E=00",
                   {38}},
        GoldenCase{"Chip3610Mode3",
                   0x3610,
                   0xC001,
                   3,
                   "13=00 12=40 0D=81 11=01 15=9A 33=3C 35=90 3C=41 32=36 17=1F 18=5F 19=00 "
                   "1A=68",
                   {26}},
        GoldenCase{"Chip96B1Mode4",
                   0x96B1,
                   0xC001,
                   4,
                   "13=00 12=10 0D=40 0F=47 11=01 15=9A 33=3C 35=90 3C=41 32=36",
                   {20}},
        GoldenCase{"Chip5621Mode5",
                   0x5621,
                   0xC001,
                   5,
                   "13=00 12=20 0D=40 0F=47 11=01 15=9A 33=3C 35=90 3C=41 32=36",
                   {20}},
        GoldenCase{"Chip9657Mode6",
                   0x9657,
                   0xC001,
                   6,
                   "12=80 C7=81 13=00 15=0A 12=50 A8=02 3E=0C 42=D9 32=80 39=51 0A=3D 17=13 "
                   "18=63 19=01 1A=7A 11=40 0F=42 A7=01 69=8A",
                   {38}},
        GoldenCase{"Chip96B1Mode6",
                   0x96B1,
                   0xC001,
                   6,
                   "13=00 11=00 15=9A 12=60 14=00 09=00 33=0F 0C=28 0E=80 17=13 18=63 19=02 "
                   "1A=7A 0D=01 0F=47 2A=00 2D=00 2E=00",
                   {36}},
        GoldenCase{"Chip5621Mode7",
                   0x5621,
                   0xC001,
                   7,
                   "12=80 03=0A 11=41 13=C0 0F=41 15=1A 17=12 18=B4 19=01 1A=F4",
                   {20}},
        GoldenCase{"Chip9657Mode11",
                   0x9657,
                   0xC001,
                   11,
                   "12=00 C7=81 13=00 15=0A 12=00 A8=01 3E=0C 42=D9 32=80 39=51 0A=81 17=1B "
                   "18=BB 19=01 1A=81 00=00 10=60",
                   {34}},
        GoldenCase{"Chip3610Mode11",
                   0x3610,
                   0xC001,
                   11,
                   "00=00 17=31 18=51 19=0D 1A=11 13=10 11=00 10=83 15=9A 12=20 14=00 0E=80 "
                   "0C=28 10=20 0D=01 0F=4F 27=FF 28=FF 29=FF 2C=FF 2D=00 2E=00",
                   {44}},
        GoldenCase{"Chip3610Mode12",
                   0x3610,
                   0xC001,
                   12,
                   "12=50 15=1A 11=41 0C=07 0D=86 12=40 80=05 81=03 17=12 18=B4 19=01 0A=F4 "
                   "32=00",
                   {26}},
        GoldenCase{"Chip96B1Mode14",
                   0x96B1,
                   0xC001,
                   14,
                   "00=00 17=4D 18=81 19=11 1A=19 13=10 11=00 15=9A 12=20 14=00 0E=80 0C=28 "
                   "10=50 0D=01 0F=4F 27=FF 28=FF 29=FF 2C=FF 2D=00 2E=00",
                   {42}},
        // An empty list still goes out as one bare command.
        GoldenCase{"Chip3610Mode14", 0x3610, 0xC001, 14, "", {0}},
        GoldenCase{"TriggeredMode1",
                   0x1621,
                   0xC006,
                   1,
                   "04=07FF 03=05FF 02=0020 01=0014 22=0000 23=0000 1E=8140 09=0619 20=0000 "
                   "0A=0000 06=0100 05=0250 49=0000 07=0002",
                   {42}},
        GoldenCase{"TriggeredMode3",
                   0x1621,
                   0xC006,
                   3,
                   "04=07FF 03=05FF 02=0020 01=0014 22=0011 23=0011 1E=8140 09=0300 20=0000 "
                   "0A=0000 06=0003 05=0019 49=0000 07=0002 35=1010",
                   {45}},
        // The divider (0) replaces the low byte of 0x0A, the mode option (0) the high byte
        // of 0x35.
        GoldenCase{"TriggeredMode11",
                   0x1621,
                   0xC012,
                   11,
                   "04=01FF 03=003F 02=0100 01=0080 22=0011 23=0011 1E=8140 09=0200 20=0000 "
                   "0A=0000 06=0003 05=0019 49=0000 07=0002 35=0015",
                   {45}},
        GoldenCase{"TriggeredMode13",
                   0x1621,
                   0xC018,
                   13,
                   "04=05FF 03=01F3 02=0120 01=0228 22=0000 23=0000 1E=8140 09=0119 20=0000 "
                   "0A=0000 06=0003 05=0019 49=0000 07=0002 35=0008",
                   {45}},
        GoldenCase{"TriggeredMode15",
                   0x1621,
                   0xC006,
                   15,
                   "04=07FF 03=05FF 02=0020 01=0014 22=0033 23=0033 1E=8140 09=0100 20=0000 "
                   "0A=0000 06=0003 05=0019 49=0000 07=0002 35=1010",
                   {45}},
        GoldenCase{"StreamingMode1",
                   0x1621,
                   0xC001,
                   1,
                   "04=07FF 03=05FF 02=0020 01=0014 22=0000 23=0000 1E=8040 20=0000 0A=0000 "
                   "06=0100 05=0250 49=0000 07=0000",
                   {39}},
        GoldenCase{"StreamingMode3",
                   0x1621,
                   0xC001,
                   3,
                   "04=07FF 03=05FF 02=0020 01=0014 22=0011 23=0011 1E=8040 09=0300 20=0000 "
                   "0A=0000 06=0100 05=0250 49=0000 07=0000 35=1010",
                   {45}},
        GoldenCase{"StreamingMode11",
                   0x1621,
                   0xC001,
                   11,
                   "04=00FF 03=001F 02=0100 01=0080 22=0011 23=0011 1E=8040 09=0200 20=0000 "
                   "0A=0000 06=0100 05=0250 49=0000 07=0000 35=0015",
                   {45}},
        GoldenCase{"StreamingMode13",
                   0x1621,
                   0xC002,
                   13,
                   "04=05FF 03=01F3 02=0120 01=0228 22=0000 23=0000 1E=8040 09=0119 20=0000 "
                   "0A=0000 06=0100 05=0250 49=0000 07=0000 35=0008",
                   {45}},
        GoldenCase{"StreamingMode15",
                   0x1621,
                   0xC001,
                   15,
                   "04=07FF 03=05FF 02=0020 01=0014 22=0033 23=0033 1E=8040 09=0100 20=0000 "
                   "0A=0000 06=0100 05=0250 49=0000 07=0000 35=0810",
                   {45}},
        GoldenCase{"WideMode9",
                   0x2B01,
                   0xC001,
                   9,
                   "301A=0050 0104=0001 0304=0003 0306=0020 3016=0212 0300=0004 0308=0008 "
                   "301E=0020 306E=0000 0112=0808 3040=0041 034C=0DA0 034E=0A38 300A=0F00 "
                   "300C=1C9C 0104=0000 301A=12D0",
                   {60, 8}},
        GoldenCase{"WideMode10",
                   0x2B01,
                   0xC001,
                   10,
                   "301A=0050 0104=0001 0304=0003 0306=0020 3016=0212 0300=0004 0308=0008 "
                   "301E=0020 306E=0000 0112=0808 3040=04C3 034C=06D0 034E=051C 300A=0F00 "
                   "300C=0E00 0104=0000 301A=10D0",
                   {60, 8}}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// Modes that one combination of chip and product id has no list for. They share a rig within a
// test, as a refused mode must leave its state unchanged.
struct UnsupportedCase {
    const char* name;
    std::uint16_t chip;
    std::uint16_t productId;
    std::vector<int> modes;
};

class UnsupportedModeTest : public VideoChipTest,
                            public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedModeTest, RefusesWithNothingSentAndKeepsTheMode) {
    const UnsupportedCase& c = GetParam();
    ChipRig& rig = open(c.chip, c.productId);
    ASSERT_EQ(rig.initialize(), 0);
    // Taken after initialize(), which already selects a mode, so the comparison below is with the
    // mode really in force.
    const int before = rig.chip.GetVideoMode();
    for (int mode : c.modes) {
        // Adds the mode number to a failure message. The checks in the loop are EXPECT and not
        // ASSERT, so one wrong mode does not hide the results of those after it.
        SCOPED_TRACE(mode);
        EXPECT_EQ(rig.chip.SetVideoMode(mode), -2);
        // No clearLogs() stands between initialize() and this check, so it relies on the command
        // log being empty once the rig is initialized.
        EXPECT_TRUE(rig.sim->firmware().commands().empty());
        EXPECT_EQ(rig.chip.GetVideoMode(), before);
    }
}

// The refused modes depend on the product id as well as the chip: 0x1621 is listed once as
// streaming and once as triggered, with different modes. The values 0, -1 and 16 cover numbers
// outside the range of modes used in the golden cases.
INSTANTIATE_TEST_SUITE_P(
    EveryFamily, UnsupportedModeTest,
    ::testing::Values(UnsupportedCase{"EightBit", 0x3610, 0xC001, {0, 8, 9, 10, 13, 15, -1}},
                      UnsupportedCase{"Mt9t001", 0x1621, 0xC001, {0, 2, 4, 5, 10, 12, 14, 16}},
                      UnsupportedCase{"Mt9t001Triggered", 0x1621, 0xC006, {2, 6, 9, 16}},
                      UnsupportedCase{"Wide", 0x2B01, 0xC001, {1, 3, 8, 11, 15}}),
    [](const ::testing::TestParamInfo<UnsupportedCase>& info) { return info.param.name; });

// Mode 1 of chip 0x5621 is used because its list needs two commands, so stopping after the first
// can be told from sending everything.
TEST_F(VideoChipTest, AFailingPieceEndsTheModeWithItsResultAndKeepsTheOldMode) {
    ChipRig& rig = open(0x5621);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.GetVideoMode(), 7);

    // The status that the firmware returns for command 0xE4 comes back unchanged as the result.
    // The single write shows that the second piece was not sent after the first one failed.
    rig.sim->firmware().failStatus(0xE4, 5);
    EXPECT_EQ(rig.chip.SetVideoMode(1), 5);
    EXPECT_EQ(rig.writes().size(), 1u);
    EXPECT_EQ(rig.chip.GetVideoMode(), 7);

    // Here the request fails in the driver and no firmware status exists, so the result is the
    // fixed code -4. The mode must again stay at 7, since it changes only when the whole list has
    // gone out.
    rig.sim->driver().failIoctl(ri::IOCTL_READER_COMMAND, ERROR_GEN_FAILURE);
    EXPECT_EQ(rig.chip.SetVideoMode(1), -4);
    EXPECT_EQ(rig.chip.GetVideoMode(), 7);
}

TEST_F(VideoChipTest, ModeOptionGoesIntoTheHighByteOfRegister35InMode13) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(13), 0);
    EXPECT_EQ(valueOf(rig.writes(), 0x1621, 0x35), 0x0008);

    // Without this, valueOf() would find the 0x0008 of the first SetVideoMode() and not the value
    // written by the second.
    rig.clearLogs();
    // The option takes effect with the next mode list: 0x20 in the high byte and the list's own
    // 0x08 in the low byte give 0x2008.
    rig.chip.SetModeOption(0x20);
    ASSERT_EQ(rig.chip.SetVideoMode(13), 0);
    EXPECT_EQ(valueOf(rig.writes(), 0x1621, 0x35), 0x2008);
}

TEST_F(VideoChipTest, WindowOfMode11OnTheMt9t001ReadsEverySecondRowAndColumn) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetWindow(100, 40, 256, 32), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(11), 0);
    const auto w = rig.writes();
    // The window covers twice its size on the sensor, and the size registers hold one less than
    // that: 2 * 256 - 1 = 511 columns and 2 * 32 - 1 = 63 rows.
    EXPECT_EQ(valueOf(w, 0x1621, 4), 511);
    EXPECT_EQ(valueOf(w, 0x1621, 3), 63);
    // The start is not doubled, only moved by the origin that the full-size lists use, 0x20
    // columns and 0x14 rows: 100 + 32 = 132 and 40 + 20 = 60.
    EXPECT_EQ(valueOf(w, 0x1621, 2), 132);
    EXPECT_EQ(valueOf(w, 0x1621, 1), 60);
    // The simulated sensor works out its picture size from the registers it received, so this
    // confirms that the doubled extent is read out at the size asked for.
    EXPECT_EQ(rig.video->sensor().geometry().width, 256);
    EXPECT_EQ(rig.video->sensor().geometry().height, 32);

    // Too narrow a window leaves the list's own.
    rig.clearLogs();
    // SetWindow() still returns 0 for a width of 8; the limit shows only in the mode list. Had the
    // window been used, register 4 would hold 2 * 8 - 1 = 15 and register 2 would hold 132.
    ASSERT_EQ(rig.chip.SetWindow(100, 40, 8, 32), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(11), 0);
    EXPECT_EQ(valueOf(rig.writes(), 0x1621, 4), 0x01FF);
    EXPECT_EQ(valueOf(rig.writes(), 0x1621, 2), 0x0100);
}

TEST_F(VideoChipTest, WindowOfMode11OnAnEightBitChipIsInUnitsOfEightPixels) {
    ChipRig& rig = open(0x3610);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetWindow(64, 16, 512, 96), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(11), 0);
    const auto w = rig.writes();
    // These registers hold start and end, not start and size. Columns run from 64 / 8 = 8 to (64 +
    // 512) / 8 = 72, and rows from 16 / 8 = 2 to (16 + 96) / 8 = 14.
    EXPECT_EQ(valueOf(w, 0x3610, 0x17), 8);
    EXPECT_EQ(valueOf(w, 0x3610, 0x18), 72);
    EXPECT_EQ(valueOf(w, 0x3610, 0x19), 2);
    EXPECT_EQ(valueOf(w, 0x3610, 0x1A), 14);
}

// In the mode 11 list of chip 0x3610, entries two to five are 17, 18, 19 and 1A, the window
// registers. On chip 0x9657 the same places hold C7, 13, 15 and 12, so a window patched in by
// position would overwrite unrelated settings. The window is accepted, yet the list goes out
// unchanged.
TEST_F(VideoChipTest, ChipsWithOtherRegistersAtTheWindowPlacesKeepTheirList) {
    ChipRig& rig = open(0x9657);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetWindow(64, 16, 512, 96), 0);
    ASSERT_EQ(rig.chip.SetVideoMode(11), 0);
    const auto w = rig.writes();
    EXPECT_EQ(valueOf(w, 0x9657, 0xC7), 0x81);
    EXPECT_EQ(valueOf(w, 0x9657, 0x17), 0x1B);
}

TEST_F(VideoChipTest, ShutterWriteOnATriggeredMt9t001SetsTheMinimumFrameInterval) {
    ChipRig& rig = open(0x1621, 0xC006);
    ASSERT_EQ(rig.initialize(), 0);
    // One raw entry in wire form: register 9, then the value 0x0400 with its high byte first.
    const std::uint8_t shutter[] = {0x09, 0x04, 0x00};
    ASSERT_EQ(rig.chip.SetRegisters(shutter, sizeof shutter), 0);
    EXPECT_EQ(rig.chip.MinFrameInterval(), 54u);
    // The single-register call takes the high and low byte separately, so this writes 0x0064, or
    // 100. The interval follows each shutter write by either route, and it also goes down again,
    // from 54 to 5.
    ASSERT_EQ(rig.chip.WriteReg(9, 0x00, 0x64), 0);
    EXPECT_EQ(rig.chip.MinFrameInterval(), 5u);
}

// The same bytes as in the triggered test are accepted here, but the interval stays 0, so the
// product id decides whether the shutter value counts towards it.
TEST_F(VideoChipTest, ShutterWriteOnAStreamingReaderSetsNoInterval) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    const std::uint8_t shutter[] = {0x09, 0x04, 0x00};
    ASSERT_EQ(rig.chip.SetRegisters(shutter, sizeof shutter), 0);
    EXPECT_EQ(rig.chip.MinFrameInterval(), 0u);
}

TEST_F(VideoChipTest, SettingsPatchFrequencyMaxVsyncAndOutputIntoTheLists) {
    ChipRig& rig = open(0x1621, 0xC001);
    ASSERT_EQ(rig.initialize(), 0);
    // The divider 1 lands in the low byte of register 0x0A once mode 3 is set.
    ASSERT_EQ(rig.chip.SetVideoFrequency(1, false), 0);
    rig.chip.SetMaxVSYNC(true, false);
    ASSERT_EQ(rig.chip.SetVideoMode(3), 0);
    auto w = rig.writes();
    EXPECT_EQ(valueOf(w, 0x1621, 0x0A), 0x0001);
    // The maximum VSYNC setting replaces 0x0250 in register 5 and 0x0100 in register 6 of the
    // streaming list. The value for register 6 also depends on the divider: 0x0050 with divider 1,
    // and 0x0020 with divider 2 further down.
    EXPECT_EQ(valueOf(w, 0x1621, 0x05), 0x07FF);
    EXPECT_EQ(valueOf(w, 0x1621, 0x06), 0x0050);
    EXPECT_EQ(valueOf(w, 0x1621, 0x07), 0x0002);  // the output stays on by default

    rig.clearLogs();
    // With true as second argument the call itself writes to the sensor; no SetVideoMode() comes
    // between the cleared log and the checks.
    ASSERT_EQ(rig.chip.SetVideoFrequency(2, true), 0);
    w = rig.writes();
    EXPECT_EQ(valueOf(w, 0x1621, 0x06), 0x0020);
    EXPECT_EQ(valueOf(w, 0x1621, 0x0A), 0x0002);
    // Mode 15 keeps its own clock.
    rig.clearLogs();
    ASSERT_EQ(rig.chip.SetVideoMode(15), 0);
    // Divider 2 is still set at this point, so the zero shows that the mode 15 list is left
    // unpatched in this register.
    EXPECT_EQ(valueOf(rig.writes(), 0x1621, 0x0A), 0x0000);
}

TEST_F(VideoChipTest, EightBitPatchesFrequencyVsyncAndOutput) {
    ChipRig& rig = open(0x3610);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetVideoFrequency(3, false), 0);
    rig.chip.SetMaxVSYNC(true, false);
    rig.chip.SetModeOption(0x45);
    ASSERT_EQ(rig.chip.SetVideoMode(2), 0);
    const auto w = rig.writes();
    // Each of the four values differs from the golden mode 2 list, which has 00=00, 11=00, 2A=00
    // and 0D=01, so an entry that was not patched would be noticed.
    EXPECT_EQ(valueOf(w, 0x3610, 0x00), 0x45);
    EXPECT_EQ(valueOf(w, 0x3610, 0x11), 3);
    EXPECT_EQ(valueOf(w, 0x3610, 0x2A), 0xA0);
    // The output state has the opposite sense to register 7 of chip 0x1621: here the list holds 1
    // with the output off and 0 with it on, while there it is 0 for off and 2 for on.
    EXPECT_EQ(valueOf(w, 0x3610, 0x0D), 0);  // output on by default
}

TEST_F(VideoChipTest, WidePatchesFrequencyAndOutput) {
    ChipRig& rig = open(0x2B01);
    ASSERT_EQ(rig.initialize(), 0);
    ASSERT_EQ(rig.chip.SetVideoFrequency(2, true), 0);
    const auto w = rig.writes();
    // Divider 2 turns the 0x0003 that the golden lists have in this register into 0x0005.
    EXPECT_EQ(valueOf(w, 0x2B01, 0x0304), 0x0005);
    // Only the first entry of 0x301A is found here; the last one carries the output state.
    ASSERT_FALSE(w.empty());
    // The golden lists end with 301A=12D0 or 301A=10D0 while the output is off. Switched on, as by
    // default, it adds 0x04 to the low byte, and D0 becomes D4. That byte is the very last one
    // sent, so it is read from the end of the last write.
    EXPECT_EQ(w.back().back(), 0xD4);
}

}  // namespace
}  // namespace ritest
