// Reader model tables.
#include "access/ModelTables.h"

#include <algorithm>
#include <iterator>

namespace devices::access {

// Each matrix is twelve numbers in three rows of four. Only M3 and M4 have values other than 0 in
// the last column. DefaultColorMatrixFor chooses among the six by model code.
const ColorMatrix kColorMatrixM1 = {2.0,   0.0,   0.0,   0.0,  //
                                    -0.25, 2.0,   -0.25, 0.0,  //
                                    -0.25, -0.25, 2.0,   0.0};
const ColorMatrix kColorMatrixM2 = {1.992,  -1.013, 0.021, 0.0,  //
                                    -0.115, 1.205,  -0.09, 0.0,  //
                                    -0.15,  -0.165, 1.315, 0.0};
const ColorMatrix kColorMatrixM3 = {1.7147,   -0.6872,  -0.00818, -4.9554,  //
                                    -0.29348, 1.468,    -0.16973, -1.2224,  //
                                    0.10005,  -0.76506, 1.6843,   -4.9344};
const ColorMatrix kColorMatrixM4 = {1.9173,   -0.6232,  -0.26391, -7.72,  //
                                    -0.44594, 1.7278,   -0.29392, 3.08,   //
                                    0.10863,  -0.98102, 1.886,    -3.49};
// The identity, used for model codes that appear in none of the lists below.
const ColorMatrix kColorMatrixM5 = {1.0, 0.0, 0.0, 0.0,  //
                                    0.0, 1.0, 0.0, 0.0,  //
                                    0.0, 0.0, 1.0, 0.0};
const ColorMatrix kColorMatrixM6 = {2.5948,   -1.3115,  -0.28328, 0.0,  //
                                    -0.17236, 1.9091,   -0.7367,  0.0,  //
                                    -0.38666, -0.06938, 1.456,    0.0};

}  // namespace devices::access

namespace {

using namespace devices::access::models;

// Linear search that works on lists in any order. List and value must have exactly the same type,
// since T is deduced from both.
template <typename T, std::size_t N>
bool contains(const T (&list)[N], T value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// One row of the table for products whose USB id alone decides the model.
struct ProductModel {
    std::uint16_t productId;
    std::int32_t model;
};

// Sorted by product id for the lookup.
constexpr ProductModel kModelByProduct[] = {
    {0xE001, 18}, {0xE003, 17}, {0xE005, 25}, {0xE007, 22}, {0xE009, 19}, {0xE00A, 21},
    {0xE00C, 20}, {0xE017, 19}, {0xE018, 29}, {0xE019, 23}, {0xE01A, 1},  {0xE01B, 2},
    {0xE01C, 1},  {0xE020, 24}, {0xE026, 26}, {0xE027, 26}, {0xE028, 1},  {0xE029, 2},
    {0xE02A, 18}, {0xE03B, 2},  {0xE201, 18}, {0xE205, 25}, {0xE209, 19}, {0xE217, 19},
    {0xE218, 29}, {0xE219, 23}, {0xE21A, 1},  {0xE21B, 2},  {0xE21C, 1},  {0xE21D, 1},
    {0xE220, 24}, {0xE221, 30}, {0xE223, 28}, {0xE226, 26}, {0xE227, 26}, {0xE228, 1},
    {0xE229, 2},  {0xE22A, 18}, {0xE230, 31}, {0xE232, 20}, {0xE233, 22}, {0xE234, 17},
    {0xE235, 1},  {0xE236, 1},  {0xE237, 27}, {0xE239, 1},  {0xE23A, 1},  {0xE23B, 2},
    {0xE23C, 33}, {0xE23D, 34}, {0xE23E, 35}, {0xE23F, 36}, {0xE241, 28}, {0xE242, 39},
    {0xE245, 36}, {0xE246, 43}, {0xE247, 45}, {0xE249, 52}, {0xE24A, 53}, {0xE2A0, 54},
    {0xE2A1, 44}, {0xE2A3, 36}, {0xE2A4, 35}, {0xE2A6, 48}, {0xE2A7, 49}, {0xE2A8, 50},
    {0xE2A9, 51}, {0xE2AA, 34}, {0xE2B0, 36}, {0xE2B2, 55}, {0xE301, 18}, {0xE305, 25},
    {0xE309, 19}, {0xE317, 19}, {0xE318, 29}, {0xE319, 23}, {0xE31A, 1},  {0xE31B, 2},
    {0xE31C, 1},  {0xE31D, 1},  {0xE320, 24}, {0xE321, 30}, {0xE323, 28}, {0xE326, 26},
    {0xE327, 26}, {0xE328, 1},  {0xE329, 2},  {0xE32A, 18}, {0xE330, 31}, {0xE332, 20},
    {0xE333, 22}, {0xE334, 17}, {0xE335, 1},  {0xE336, 1},  {0xE337, 27}, {0xE339, 1},
    {0xE33A, 1},  {0xE33B, 2},  {0xE33C, 33}, {0xE33D, 34}, {0xE33E, 35}, {0xE33F, 36},
    {0xE341, 28}, {0xE342, 39}, {0xE345, 36}, {0xE346, 43}, {0xE347, 45}, {0xE349, 52},
    {0xE34A, 53}, {0xE3A0, 54}, {0xE3A1, 44}, {0xE3A3, 36}, {0xE3A4, 35}, {0xE3A6, 48},
    {0xE3A7, 49}, {0xE3A8, 50}, {0xE3A9, 51}, {0xE3AA, 34}, {0xE3B0, 36}, {0xE3B2, 55}};

// Compares each id with the one before it; an equal or smaller id fails, which covers duplicates
// as well as a wrong order.
constexpr bool sortedUnique() {
    for (std::size_t i = 1; i < std::size(kModelByProduct); ++i)
        if (kModelByProduct[i - 1].productId >= kModelByProduct[i].productId)
            return false;
    return true;
}
// The binary search in ModelFromProductId would miss rows in an unsorted table, so a misplaced row
// stops the build instead.
static_assert(sortedUnique(), "product ids sorted and unique");

// Used for the products in kTypeCodedProducts, where the USB id does not tell the model and the
// device type does.
struct TypeModel {
    std::int32_t deviceType;
    std::int32_t model;
};

constexpr TypeModel kModelByType[] = {
    {0, 3},   {1, 4},   {2, 5},   {3, 6},   {4, 7},   {5, 8},   {8, 9},   {12, 10},
    {17, 11}, {20, 12}, {21, 13}, {30, 14}, {32, 15}, {34, 16}, {36, 32}, {43, 34},
    {53, 37}, {54, 38}, {56, 40}, {57, 41}, {58, 42}, {67, 46}, {68, 47},
};

// An id listed here is looked up by device type and never reaches kModelByProduct.
// EnumerateDeviceInterfaces also uses the list as its filter when not all products are wanted.
constexpr std::uint16_t kTypeCodedProducts[] = {
    0x00F1, 0xC002, 0xC006, 0xE014, 0xE015, 0xE214, 0xE215, 0xE216, 0xE222, 0xE22D, 0xE231, 0xE238,
    0xE2A2, 0xE2A5, 0xE314, 0xE315, 0xE316, 0xE322, 0xE32D, 0xE331, 0xE338, 0xE3A2, 0xE3A5,
};
// Each product appears twice, as 0xE2xx and as 0xE3xx; the list below is built the same way, so a
// new product normally needs both ids.
constexpr std::uint16_t kFocusCapableProducts[] = {0xE222, 0xE231, 0xE238, 0xE2A3,
                                                   0xE322, 0xE331, 0xE338, 0xE3A3};
constexpr std::uint16_t kRfsLightProducts[] = {0xE237, 0xE244, 0xE2A1, 0xE337, 0xE344, 0xE3A1};
// Ids shared by several readers (and the bridge maker's own id): no model follows from them.
constexpr std::uint16_t kNoModelProducts[] = {0xE000, 0xE200, 0xE300, 0x8613};
// Device types without a 10-bit mode whatever their chip; HasTenBitMode excludes the chip below
// for every type.
constexpr std::int32_t kNoTenBitTypes[] = {22, 30, 32, 34, 45, 46, 53, 54, 57, 58, 62};
constexpr std::int32_t kChipOv5640 = 0x5640;

struct LightCode {
    std::int32_t lightsCode;
    std::int32_t code;
};
// Models that share one set of light codes. Unused places in both arrays are filled with 0, which
// is why 0 can serve neither as a model nor as a lights code.
struct ModelLights {
    std::int32_t models[9];  // 0 ends the list
    LightCode codes[5];      // {0, 0} ends the list
};

// Each model stands in one row only, and the lookup stops at the first row that holds it. The same
// lights code can mean different things: 15 gives 4 for model 4 but 128 for model 9.
constexpr ModelLights kLightCodes[] = {
    {{4}, {{3, 1}, {7, 2}, {15, 4}, {31, 8}, {0x180F, 256}}},
    {{5, 7, 11, 12, 13, 32, 37, 38, 40}, {{3, 1}, {7, 2}, {15, 4}, {0x180F, 256}}},
    {{8, 10}, {{3, 128}}},
    {{9}, {{15, 128}}},
    {{14}, {{3, 1}, {7, 2}}},
    {{15, 16, 46, 47}, {{1, 128}, {3, 1}, {7, 2}, {15, 4}}},
    {{27}, {{0x18EF, 16}, {0x18FF, 32}, {0x198FF, 64}}},
    {{41, 42}, {{1, 128}, {3, 1}, {7, 2}}},
};

// M1 with a white light fitted (bit 2 of the installed lights), else M6.
constexpr std::uint32_t kLightDependentCodes[] = {kZ30_000, kZ31_000, kZ33_110, kZ41_115};
// This list and the two after it are tested in order, after the light-dependent one. A code found
// in none of them gets the identity matrix.
constexpr std::uint32_t kM2Codes[] = {
    kZ24_115, kZ25_115, kZ26_115, kZ27_115, kZ28_115, kZ32_115, kZ36_115,       kZ37_115,
    kZ37_333, kZ38_115, kZ39_115, kZ42_115, kZ43_115, kZ43_333, kZ44_115,       kZ45_115,
    kZ46_115, kZ47_115, kZ48_115, kZ49_115, kZ49_333, kZ50_115, kZ51_115,       kZ52_115,
    kZ53_115, kZ53_333, kZ54_115, kZ55_115, kZ61_115, kZ62_115, kZ63_115,       kZ63_333,
    kZ64_115, kZ66_115, kZ14_000, kZ68_115, kZ69_115, kZ70_115, kZ71_115,       kZ72_115,
    kZ73_115, kZ74_115, kZ75_115, kZ76_115, kZ83_115, kZ84_115, kPlain10000002,
};
constexpr std::uint32_t kM3Codes[] = {kZ65_115, kZ65_333, kZ67_115};
constexpr std::uint32_t kM4Codes[] = {kZ29_115, kZ33_115, kZ55_000, kZ56_115, kZ58_115,
                                      kZ59_115, kZ59_333, kZ60_115, kZ80_115, kZ81_115};

// Ties a sensor chip to the four bits that stand for it in a device serial.
struct ChipNibble {
    std::int32_t chipId;
    std::uint8_t nibble;
};
// The nibble goes into the upper half of a serial's third byte, so it must stay within 0 to 0xF
// and differ from the others. A chip without a row gets no serial.
constexpr ChipNibble kSerialChipNibbles[] = {
    {0x0000, 0x0}, {0x96B1, 0x1}, {0x1621, 0x2}, {0x1457, 0x3}, {0x9657, 0x4},
    {0x5621, 0x5}, {0x8431, 0x6}, {0x1801, 0x7}, {0x2B01, 0x8}, {0x5640, 0x9},
    {0x2C01, 0xA}, {0x0050, 0xB}, {0x4B06, 0xC}, {0x2401, 0xD}, {0x0265, 0xE},
};

// Marks a row where the device type alone decides the model code.
constexpr std::int32_t kAnyChip = -1;
struct SensorModel {
    std::int32_t deviceType;
    std::int32_t chipId;  // kAnyChip matches every chip
    std::uint32_t code;
};

// Searched from the top, and the first fitting row wins, so a row for one chip would have to stand
// before a kAnyChip row of the same type. Some chips share a code: 0x9657 and 0x96B1 give the same
// one for every type that lists them.
constexpr SensorModel kSensorModels[] = {
    {1, 0x1621, kZ49_115},    {1, 0x1801, kZ59_115},        {1, 0x2B01, kZ63_115},
    {1, 0x2C01, kZ65_115},    {1, 0x2E00, kZ66_115},        {1, 0x2E01, kZ66_115},
    {1, 0x3610, kZ43_115},    {1, 0x5621, kZ53_115},        {1, 0x9657, kZ37_115},
    {1, 0x96B1, kZ37_115},    {2, 0x1621, kZ48_115},        {2, 0x1801, kZ58_115},
    {2, 0x2B01, kZ62_115},    {2, 0x3610, kZ42_115},        {2, 0x5621, kZ52_115},
    {2, 0x9657, kZ36_115},    {2, 0x96B1, kZ36_115},        {3, 0x1621, kZ25_115},
    {3, 0x1801, kZ29_115},    {3, 0x2B01, kZ28_115},        {3, 0x3610, kZ26_115},
    {3, 0x5621, kZ27_115},    {3, 0x9657, kZ24_115},        {3, 0x96B1, kZ24_115},
    {4, 0x1621, kZ75_115},    {4, 0x1801, kZ80_115},        {4, 0x2B01, kZ83_115},
    {4, 0x3610, kZ71_115},    {4, 0x5621, kZ73_115},        {4, 0x9657, kZ68_115},
    {4, 0x96B1, kZ68_115},    {5, 0x1621, kZ50_115},        {5, 0x1801, kZ60_115},
    {5, 0x2B01, kZ64_115},    {5, 0x3610, kZ44_115},        {5, 0x5621, kZ54_115},
    {5, 0x9657, kZ38_115},    {5, 0x96B1, kZ38_115},        {8, 0x1621, kZ76_115},
    {8, 0x1801, kZ81_115},    {8, 0x2B01, kZ84_115},        {8, 0x3610, kZ72_115},
    {8, 0x5621, kZ74_115},    {8, 0x9657, kZ69_115},        {8, 0x96B1, kZ69_115},
    {11, 0x1621, kZ49_333},   {11, 0x1801, kZ59_333},       {11, 0x2B01, kZ63_333},
    {11, 0x2C01, kZ65_333},   {11, 0x2E00, kZ66_333},       {11, 0x2E01, kZ66_333},
    {11, 0x3610, kZ43_333},   {11, 0x5621, kZ53_333},       {11, 0x9657, kZ37_333},
    {11, 0x96B1, kZ37_333},   {12, 0x1621, kZ14_000},       {16, 0x1621, kZ51_115},
    {16, 0x3610, kZ45_115},   {16, 0x5621, kZ55_115},       {16, 0x9657, kZ39_115},
    {16, 0x96B1, kZ39_115},   {17, 0x1621, kZ32_115},       {17, 0x1801, kZ33_115},
    {20, 0x1621, kZ46_115},   {21, 0x0050, kZ61_115},       {21, 0x1621, kZ47_115},
    {21, 0x1801, kZ56_115},   {21, 0x2C01, kZ67_115},       {21, 0x5640, kZ57_115},
    {26, 0x1621, kZ21_115},   {26, 0x1801, kZ22_115},       {30, kAnyChip, kZ41_115},
    {32, 0x5640, kZ30_000},   {34, 0x5640, kZ31_000},       {36, 0x1621, kZ70_115},
    {47, kAnyChip, kZ34_550}, {48, kAnyChip, kZ35_007},     {49, kAnyChip, kZ77_100},
    {50, kAnyChip, kZ79_005}, {52, kAnyChip, kZ78_080},     {53, 0x0265, kZ32_110},
    {53, 0x5640, kZ33_110},   {54, 0x5640, kZ33_110Second}, {57, 0x5640, kZ30_100},
    {58, 0x5640, kZ30_200},   {59, kAnyChip, kZ79_005},     {60, kAnyChip, kZ82_009},
    {63, kAnyChip, kZ82_00a}, {64, kAnyChip, kZ79_001},     {65, kAnyChip, kZ79_002},
    {67, 0x5640, kZ38_000},   {68, 0x5640, kZ40_000},       {76, kAnyChip, kZ79_003},
    {77, kAnyChip, kZ79_004},
};

// The position is the index callers pass to GetBusConfiguration, so rows must not be reordered.
// The first two differ only in 3264 against 1632.
constexpr BusConfiguration kBusConfigurations[kBusConfigurationCount] = {
    {0x0403, 3, 159, 0, 0, 2, 3264, 100}, {0x0403, 3, 159, 0, 0, 2, 1632, 100},
    {0x0403, 3, 159, 0, 0, 2, 4912, 20},  {0x0226, 1, 62, 0, 0, 0, 1920, 1},
    {0x0226, 1, 64, 0, 0, 2, 2592, 1},    {0x0200, 1, 64, 0, 0, 2, 2592, 100},
    {0x0403, 3, 159, 0, 0, 2, 2592, 120},
};

struct FrameSize {
    std::int32_t mode;
    std::int32_t width;
    std::int32_t height;
};
// The modes have gaps, so they are searched for and not used as an index. The byte count is not
// stored but worked out from width and height.
constexpr FrameSize kFrameSizes[] = {
    {1, 2048, 1536},  {2, 1280, 1024},  {3, 1024, 768},   {6, 640, 480},    {7, 2592, 1944},
    {9, 3488, 2616},  {10, 1744, 1308}, {12, 1280, 960},  {13, 1536, 500},  {15, 512, 384},
    {17, 2300, 1350}, {18, 2592, 1728}, {19, 1296, 972},  {20, 1075, 675},  {21, 648, 486},
    {22, 4384, 3288}, {23, 1920, 1080}, {24, 3664, 2744}, {25, 1832, 1372}, {28, 916, 686},
    {29, 1296, 968},  {38, 4896, 3680}, {39, 2448, 1840}, {40, 1224, 920},  {49, 4200, 3120},
    {50, 2100, 1560}, {51, 3360, 2496},
};

// Two decimal digits packed in one byte: October to December read 0x10-0x12. Cut to 8 bits,
// so an erased month (0xFFFF) still gives a byte.
std::uint8_t packedMonth(WORD month) {
    // Adding 6 skips the hex digits A to F: 10 becomes 16, which is 0x10, and 12 becomes 0x12. For
    // 0xFFFF the sum is 0x10005 and the cut leaves 0x05.
    return static_cast<std::uint8_t>(month > 9 ? month + 6 : month);
}

}  // namespace

// True when the USB id is not enough to tell the model and the device type is needed too.
bool IsTypeCodedProduct(std::uint16_t productId) {
    return contains(kTypeCodedProducts, productId);
}

bool IsFocusCapableProduct(std::uint16_t productId) {
    return contains(kFocusCapableProducts, productId);
}

bool UsesRfsLights(std::uint16_t productId) {
    return contains(kRfsLightProducts, productId);
}

// Tries the shared ids first, then the products coded by type, then the product table; 0 means
// that no model is known. Product 0xE222 with device type 36 gives model 32, while 0xE237 gives 27
// whatever the type.
std::int32_t ModelFromProductId(std::int32_t deviceType, std::uint16_t productId) {
    if (contains(kNoModelProducts, productId))
        return 0;
    if (IsTypeCodedProduct(productId)) {
        for (const auto& row : kModelByType)
            if (row.deviceType == deviceType)
                return row.model;
        return 0;
    }
    // lower_bound returns the first id that is not smaller, which need not be the one asked for:
    // 0xE244 lands on 0xE245. The comparison afterwards turns such a near miss into 0.
    const auto it = std::lower_bound(
        std::begin(kModelByProduct), std::end(kModelByProduct), productId,
        [](const ProductModel& row, std::uint16_t id) { return row.productId < id; });
    return it != std::end(kModelByProduct) && it->productId == productId ? it->model : 0;
}

// Both conditions must hold: a chip other than kChipOv5640 and a type outside the list.
bool HasTenBitMode(std::int32_t deviceType, std::int32_t chipId) {
    return chipId != kChipOv5640 && !contains(kNoTenBitTypes, deviceType);
}

// Translates a lights code into the code used for the given model. An unknown model and an unknown
// lights code both give 0, so the caller cannot tell them apart. A null out is ignored.
void ModelLightCode(std::int32_t modelIndex, std::int32_t lightsCode, std::int32_t* out) {
    if (out == nullptr)
        return;
    *out = 0;
    for (const auto& row : kLightCodes) {
        // Model 0 is refused because contains would find it in the zeros that fill up the shorter
        // model lists.
        if (!contains(row.models, modelIndex) || modelIndex == 0)
            continue;
        // Skips the zero entries that fill up the row, so a lights code of 0 never matches.
        for (const auto& code : row.codes)
            if (code.lightsCode != 0 && code.lightsCode == lightsCode)
                *out = code.code;
        return;
    }
}

// Returns a pointer to one of the shared constant tables, so it is never null and must not be
// freed.
const double* DefaultColorMatrixFor(std::uint32_t modelCode, std::int32_t installedLights) {
    namespace access = devices::access;
    // For these models bit 2 decides: installed lights 0x6 give M1, 0x3 gives M6.
    if (contains(kLightDependentCodes, modelCode))
        return (installedLights & 0x4) != 0 ? access::kColorMatrixM1 : access::kColorMatrixM6;
    if (contains(kM2Codes, modelCode))
        return access::kColorMatrixM2;
    if (contains(kM3Codes, modelCode))
        return access::kColorMatrixM3;
    if (contains(kM4Codes, modelCode))
        return access::kColorMatrixM4;
    return access::kColorMatrixM5;
}

// Packs two GUID bytes, the chip nibble with half a GUID byte, and the month into 32 bits, lowest
// byte first. With Data4 starting 0x12, 0x34, 0x5A, chip 0x5640 and November, the third byte is
// 0x9A and the fourth 0x11, giving 0x119A3412. A null argument or an unknown chip gives 0.
std::uint32_t MakeDeviceSerial(const GUID* guid, const SYSTEMTIME* time, std::int32_t chipId) {
    if (guid == nullptr || time == nullptr)
        return 0;
    const auto chip = std::find_if(std::begin(kSerialChipNibbles), std::end(kSerialChipNibbles),
                                   [chipId](const ChipNibble& c) { return c.chipId == chipId; });
    if (chip == std::end(kSerialChipNibbles))
        return 0;
    const std::uint32_t byte0 = guid->Data4[0];
    const std::uint32_t byte1 = guid->Data4[1];
    // The chip nibble replaces the upper half of this GUID byte; only its lower half is kept.
    const std::uint32_t byte2 = (std::uint32_t{chip->nibble} << 4) | (guid->Data4[2] & 0x0Fu);
    const std::uint32_t byte3 = packedMonth(time->wMonth);
    return byte0 | (byte1 << 8) | (byte2 << 16) | (byte3 << 24);
}

// Gives 0 when no row fits the device type and chip. A type with a kAnyChip row gets its code even
// for an unknown chip.
std::uint32_t ModelCodeForSensor(std::int32_t deviceType, std::int32_t chipId) {
    for (const auto& row : kSensorModels)
        if (row.deviceType == deviceType && (row.chipId == kAnyChip || row.chipId == chipId))
            return row.code;
    return 0;
}

// On a null out or an index outside the table it returns false and leaves out untouched.
bool GetBusConfiguration(std::int32_t index, BusConfiguration* out) {
    if (out == nullptr || index < 0 || index >= kBusConfigurationCount)
        return false;
    *out = kBusConfigurations[index];
    return true;
}

// Returns 0 for a known mode, -1 for an unknown one with all three outputs set to 0, and -2 for a
// null pointer with nothing written. Mode 7 is 2592 by 1944 and gives 5038848 bytes, one per
// pixel.
std::int32_t VideoModeToFrameSize(std::int32_t videoMode, std::int32_t* width, std::int32_t* height,
                                  std::int32_t* bytes) {
    if (width == nullptr || height == nullptr || bytes == nullptr)
        return -2;
    *width = *height = *bytes = 0;
    for (const auto& row : kFrameSizes)
        if (row.mode == videoMode) {
            *width = row.width;
            *height = row.height;
            *bytes = row.width * row.height;
            return 0;
        }
    return -1;
}

// Compares major, then minor, then build, and a later part counts only if the earlier ones are
// equal. Driver 10.5.1 passes 10.4 build 0 and fails 10.5 build 3; 11.0.0 passes both.
bool VersionAtLeast(std::uint16_t major, std::uint16_t minor, const DriverVersion& driver,
                    std::uint16_t build) {
    if (driver.major != major)
        return driver.major > major;
    if (driver.minor != minor)
        return driver.minor > minor;
    return driver.build >= build;
}
