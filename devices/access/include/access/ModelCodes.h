// Reader model codes: the hexadecimal digits spell a four-digit model number followed by a
// three-digit variant (Z47/115 is model 0x0047, variant 0x115: 0x0047115); a further leading
// digit 1 marks the second build of a model (0x10000000 added).
#pragma once

#include <cstdint>

namespace devices::access::models {

// The maker's model numbers. Every model code of the system is built from this one table.
inline constexpr std::uint32_t kZ14 = 0x0014;
// Each constant carries the printed number as hexadecimal digits, so kZ21 has the value 33, not
// 21. Writing a plain decimal 21 here would give 0x15, and the 0x115 code built from it would read
// 0x15115 instead of 0x21115.
inline constexpr std::uint32_t kZ21 = 0x0021;
inline constexpr std::uint32_t kZ22 = 0x0022;
inline constexpr std::uint32_t kZ23 = 0x0023;
inline constexpr std::uint32_t kZ24 = 0x0024;
inline constexpr std::uint32_t kZ25 = 0x0025;
inline constexpr std::uint32_t kZ26 = 0x0026;
inline constexpr std::uint32_t kZ27 = 0x0027;
inline constexpr std::uint32_t kZ28 = 0x0028;
inline constexpr std::uint32_t kZ29 = 0x0029;
inline constexpr std::uint32_t kZ30 = 0x0030;
// The step from 0x0029 to 0x0030 is 7, not 1, because only the digits 0 to 9 are used. Counting
// upwards from one constant therefore passes through 0x002A to 0x002F, which name no model in this
// table.
inline constexpr std::uint32_t kZ31 = 0x0031;
inline constexpr std::uint32_t kZ32 = 0x0032;
inline constexpr std::uint32_t kZ33 = 0x0033;
inline constexpr std::uint32_t kZ34 = 0x0034;
inline constexpr std::uint32_t kZ35 = 0x0035;
inline constexpr std::uint32_t kZ36 = 0x0036;
inline constexpr std::uint32_t kZ37 = 0x0037;
inline constexpr std::uint32_t kZ38 = 0x0038;
inline constexpr std::uint32_t kZ39 = 0x0039;
inline constexpr std::uint32_t kZ40 = 0x0040;
inline constexpr std::uint32_t kZ41 = 0x0041;
inline constexpr std::uint32_t kZ42 = 0x0042;
inline constexpr std::uint32_t kZ43 = 0x0043;
inline constexpr std::uint32_t kZ44 = 0x0044;
inline constexpr std::uint32_t kZ45 = 0x0045;
inline constexpr std::uint32_t kZ46 = 0x0046;
inline constexpr std::uint32_t kZ47 = 0x0047;
inline constexpr std::uint32_t kZ48 = 0x0048;
inline constexpr std::uint32_t kZ49 = 0x0049;
inline constexpr std::uint32_t kZ50 = 0x0050;
inline constexpr std::uint32_t kZ51 = 0x0051;
inline constexpr std::uint32_t kZ52 = 0x0052;
inline constexpr std::uint32_t kZ53 = 0x0053;
inline constexpr std::uint32_t kZ54 = 0x0054;
inline constexpr std::uint32_t kZ55 = 0x0055;
inline constexpr std::uint32_t kZ56 = 0x0056;
inline constexpr std::uint32_t kZ57 = 0x0057;
inline constexpr std::uint32_t kZ58 = 0x0058;
inline constexpr std::uint32_t kZ59 = 0x0059;
inline constexpr std::uint32_t kZ60 = 0x0060;
inline constexpr std::uint32_t kZ61 = 0x0061;
inline constexpr std::uint32_t kZ62 = 0x0062;
inline constexpr std::uint32_t kZ63 = 0x0063;
inline constexpr std::uint32_t kZ64 = 0x0064;
inline constexpr std::uint32_t kZ65 = 0x0065;
inline constexpr std::uint32_t kZ66 = 0x0066;
inline constexpr std::uint32_t kZ67 = 0x0067;
inline constexpr std::uint32_t kZ68 = 0x0068;
inline constexpr std::uint32_t kZ69 = 0x0069;
inline constexpr std::uint32_t kZ70 = 0x0070;
inline constexpr std::uint32_t kZ71 = 0x0071;
inline constexpr std::uint32_t kZ72 = 0x0072;
inline constexpr std::uint32_t kZ73 = 0x0073;
inline constexpr std::uint32_t kZ74 = 0x0074;
inline constexpr std::uint32_t kZ75 = 0x0075;
inline constexpr std::uint32_t kZ76 = 0x0076;
inline constexpr std::uint32_t kZ77 = 0x0077;
inline constexpr std::uint32_t kZ78 = 0x0078;
inline constexpr std::uint32_t kZ79 = 0x0079;
inline constexpr std::uint32_t kZ80 = 0x0080;
inline constexpr std::uint32_t kZ81 = 0x0081;
inline constexpr std::uint32_t kZ82 = 0x0082;
inline constexpr std::uint32_t kZ83 = 0x0083;
// A new number must stay within four digits. Even 0x9999 shifts to 0x09999000 and leaves the
// second-build bit clear, while a fifth digit would land on that bit or above it.
inline constexpr std::uint32_t kZ84 = 0x0084;

// Bit 28 sits just above the 16 bits of the model number and the 12 bits of the variant, so it can
// be set or masked off without changing either. Clearing it from a second-build code gives the
// code of the first build.
inline constexpr std::uint32_t kSecondBuild = 0x10000000;

// The variant must not exceed 0xFFF, and nothing here checks it: a larger one runs into the model
// digits. Model 0x0022 with variant 0x1115 would give 0x23115, which is the code of another model.
// Being constexpr, the result can serve as a case label or in a static_assert.
constexpr std::uint32_t modelCode(std::uint32_t modelNumber, std::uint32_t variant) {
    // Twelve bits are three hexadecimal digits, which makes room for the variant below the number.
    // For 0x0084 and 0x115 the shift gives 0x84000 and the OR gives 0x84115. Shifting the code
    // right by 12 brings the number back, with the build bit still on top if it was set.
    return (modelNumber << 12) | variant;
}

// The suffix of each name repeats the variant's hexadecimal digits, so name and second argument
// must be changed together. With variant 0 the code is just the shifted number, here 0x14000.
inline constexpr std::uint32_t kZ14_000 = modelCode(kZ14, 0x000);
inline constexpr std::uint32_t kZ21_115 = modelCode(kZ21, 0x115);
inline constexpr std::uint32_t kZ22_115 = modelCode(kZ22, 0x115);
inline constexpr std::uint32_t kZ24_115 = modelCode(kZ24, 0x115);
inline constexpr std::uint32_t kZ25_115 = modelCode(kZ25, 0x115);
inline constexpr std::uint32_t kZ26_115 = modelCode(kZ26, 0x115);
inline constexpr std::uint32_t kZ27_115 = modelCode(kZ27, 0x115);
inline constexpr std::uint32_t kZ28_115 = modelCode(kZ28, 0x115);
inline constexpr std::uint32_t kZ29_115 = modelCode(kZ29, 0x115);
// One model can have several codes, here 0x30000, 0x30100 and 0x30200. An equality test matches a
// single variant; a test for the whole model has to compare the part above the low 12 bits.
inline constexpr std::uint32_t kZ30_000 = modelCode(kZ30, 0x000);
inline constexpr std::uint32_t kZ30_100 = modelCode(kZ30, 0x100);
inline constexpr std::uint32_t kZ30_200 = modelCode(kZ30, 0x200);
inline constexpr std::uint32_t kZ31_000 = modelCode(kZ31, 0x000);
// This code, 0x32110, differs from the next one, 0x32115, in the last digit alone, so the low
// digit cannot be dropped when codes are compared.
inline constexpr std::uint32_t kZ32_110 = modelCode(kZ32, 0x110);
inline constexpr std::uint32_t kZ32_115 = modelCode(kZ32, 0x115);
inline constexpr std::uint32_t kZ33_110 = modelCode(kZ33, 0x110);
inline constexpr std::uint32_t kZ33_115 = modelCode(kZ33, 0x115);
inline constexpr std::uint32_t kZ34_550 = modelCode(kZ34, 0x550);
// The leading zeros of the variant count as digits: the code is 0x35007, not 0x357.
inline constexpr std::uint32_t kZ35_007 = modelCode(kZ35, 0x007);
inline constexpr std::uint32_t kZ36_115 = modelCode(kZ36, 0x115);
inline constexpr std::uint32_t kZ37_115 = modelCode(kZ37, 0x115);
inline constexpr std::uint32_t kZ37_333 = modelCode(kZ37, 0x333);
// Variant 0 is a code of its own, 0x38000, and does not stand for the other variants of the model:
// it is unequal to 0x38115.
inline constexpr std::uint32_t kZ38_000 = modelCode(kZ38, 0x000);
inline constexpr std::uint32_t kZ38_115 = modelCode(kZ38, 0x115);
inline constexpr std::uint32_t kZ39_115 = modelCode(kZ39, 0x115);
inline constexpr std::uint32_t kZ40_000 = modelCode(kZ40, 0x000);
inline constexpr std::uint32_t kZ41_115 = modelCode(kZ41, 0x115);
inline constexpr std::uint32_t kZ42_115 = modelCode(kZ42, 0x115);
inline constexpr std::uint32_t kZ43_115 = modelCode(kZ43, 0x115);
inline constexpr std::uint32_t kZ43_333 = modelCode(kZ43, 0x333);
inline constexpr std::uint32_t kZ44_115 = modelCode(kZ44, 0x115);
inline constexpr std::uint32_t kZ45_115 = modelCode(kZ45, 0x115);
inline constexpr std::uint32_t kZ46_115 = modelCode(kZ46, 0x115);
inline constexpr std::uint32_t kZ47_115 = modelCode(kZ47, 0x115);
inline constexpr std::uint32_t kZ48_115 = modelCode(kZ48, 0x115);
inline constexpr std::uint32_t kZ49_115 = modelCode(kZ49, 0x115);
inline constexpr std::uint32_t kZ49_333 = modelCode(kZ49, 0x333);
inline constexpr std::uint32_t kZ50_115 = modelCode(kZ50, 0x115);
inline constexpr std::uint32_t kZ51_115 = modelCode(kZ51, 0x115);
inline constexpr std::uint32_t kZ52_115 = modelCode(kZ52, 0x115);
inline constexpr std::uint32_t kZ53_115 = modelCode(kZ53, 0x115);
inline constexpr std::uint32_t kZ53_333 = modelCode(kZ53, 0x333);
inline constexpr std::uint32_t kZ54_115 = modelCode(kZ54, 0x115);
inline constexpr std::uint32_t kZ55_000 = modelCode(kZ55, 0x000);
inline constexpr std::uint32_t kZ55_115 = modelCode(kZ55, 0x115);
inline constexpr std::uint32_t kZ56_115 = modelCode(kZ56, 0x115);
inline constexpr std::uint32_t kZ57_115 = modelCode(kZ57, 0x115);
inline constexpr std::uint32_t kZ58_115 = modelCode(kZ58, 0x115);
inline constexpr std::uint32_t kZ59_115 = modelCode(kZ59, 0x115);
inline constexpr std::uint32_t kZ59_333 = modelCode(kZ59, 0x333);
inline constexpr std::uint32_t kZ60_115 = modelCode(kZ60, 0x115);
inline constexpr std::uint32_t kZ61_115 = modelCode(kZ61, 0x115);
inline constexpr std::uint32_t kZ62_115 = modelCode(kZ62, 0x115);
inline constexpr std::uint32_t kZ63_115 = modelCode(kZ63, 0x115);
inline constexpr std::uint32_t kZ63_333 = modelCode(kZ63, 0x333);
inline constexpr std::uint32_t kZ64_115 = modelCode(kZ64, 0x115);
inline constexpr std::uint32_t kZ65_115 = modelCode(kZ65, 0x115);
inline constexpr std::uint32_t kZ65_333 = modelCode(kZ65, 0x333);
inline constexpr std::uint32_t kZ66_115 = modelCode(kZ66, 0x115);
inline constexpr std::uint32_t kZ66_333 = modelCode(kZ66, 0x333);
inline constexpr std::uint32_t kZ67_115 = modelCode(kZ67, 0x115);
inline constexpr std::uint32_t kZ68_115 = modelCode(kZ68, 0x115);
inline constexpr std::uint32_t kZ69_115 = modelCode(kZ69, 0x115);
inline constexpr std::uint32_t kZ70_115 = modelCode(kZ70, 0x115);
inline constexpr std::uint32_t kZ71_115 = modelCode(kZ71, 0x115);
inline constexpr std::uint32_t kZ72_115 = modelCode(kZ72, 0x115);
inline constexpr std::uint32_t kZ73_115 = modelCode(kZ73, 0x115);
inline constexpr std::uint32_t kZ74_115 = modelCode(kZ74, 0x115);
inline constexpr std::uint32_t kZ75_115 = modelCode(kZ75, 0x115);
inline constexpr std::uint32_t kZ76_115 = modelCode(kZ76, 0x115);
inline constexpr std::uint32_t kZ77_100 = modelCode(kZ77, 0x100);
// The variant is hexadecimal 0x080, giving 0x78080; a decimal 80 would give 0x78050.
inline constexpr std::uint32_t kZ78_080 = modelCode(kZ78, 0x080);
// The five variants of this model run without a gap from 0x79001 to 0x79005.
inline constexpr std::uint32_t kZ79_001 = modelCode(kZ79, 0x001);
inline constexpr std::uint32_t kZ79_002 = modelCode(kZ79, 0x002);
inline constexpr std::uint32_t kZ79_003 = modelCode(kZ79, 0x003);
inline constexpr std::uint32_t kZ79_004 = modelCode(kZ79, 0x004);
inline constexpr std::uint32_t kZ79_005 = modelCode(kZ79, 0x005);
inline constexpr std::uint32_t kZ80_115 = modelCode(kZ80, 0x115);
inline constexpr std::uint32_t kZ81_115 = modelCode(kZ81, 0x115);
inline constexpr std::uint32_t kZ82_009 = modelCode(kZ82, 0x009);
// A variant may contain a hexadecimal letter, so it cannot be handled as a decimal number: this
// code is 0x8200A, one above 0x82009.
inline constexpr std::uint32_t kZ82_00a = modelCode(kZ82, 0x00a);
inline constexpr std::uint32_t kZ83_115 = modelCode(kZ83, 0x115);
inline constexpr std::uint32_t kZ84_115 = modelCode(kZ84, 0x115);

// The value is 0x10032115, unequal to kZ32_115, so code that treats both builds alike must name
// both or mask the build bit off first. The OR equals an addition because that bit is clear in the
// first-build code, and applying it twice changes nothing.
inline constexpr std::uint32_t kZ32_115Second = kSecondBuild | kZ32_115;
// The second build is tied to one variant, not to the model: here it is 0x110, giving 0x10033110,
// whereas the constant above uses 0x115.
inline constexpr std::uint32_t kZ33_110Second = kSecondBuild | kZ33_110;
// A code the maker gave as a plain number, outside the model numbering.
inline constexpr std::uint32_t kPlain10000002 = 0x10000002;

}  // namespace devices::access::models

// True for the readers whose live video runs the whole time (they switch their light off after
// each detection); false for every other value.
bool IsFullVideoModelCode(std::uint32_t modelCode);
