// Progressive grey JPEGs in the progressions encoders write, up to sixteen scans: each decodes
// within the budget a page at the size cap gets. The rows run on a page of 1024 x 1024 under
// the cap's budget shrunk by the area (every draw of a JPEG decode grows with the blocks, the
// pixels or the bytes); with PELLAW_IMAGING_TABLE=all they also run at the cap itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CapImages.h"
#include "ImageTestSupport.h"
#include "imaging/CJpegImageCodec.h"
#include "imaging/WorkBudget.h"

namespace imaging {
namespace {

// {components, component index, Ss, Se, Ah, Al}.
jpeg_scan_info scan(int first, int last, int high, int low) {
    return {1, {0, 0, 0, 0}, first, last, high, low};
}

// The DC coefficients and `bands` AC bands of about equal width, each sent at `bits` bits less
// precision first and then refined bit by bit (the DC at `dcBits`).
std::vector<jpeg_scan_info> refinedBands(int bands, int dcBits, int acBits) {
    std::vector<jpeg_scan_info> scans = {scan(0, 0, 0, dcBits)};
    for (int bit = dcBits; bit > 0; --bit)
        scans.push_back(scan(0, 0, bit, bit - 1));
    for (int band = 0; band < bands; ++band) {
        const int first = 1 + 63 * band / bands;
        const int last = 63 * (band + 1) / bands;
        scans.push_back(scan(first, last, 0, acBits));
        for (int bit = acBits; bit > 0; --bit)
            scans.push_back(scan(first, last, bit, bit - 1));
    }
    return scans;
}

struct Progression {
    const char* name;
    std::vector<jpeg_scan_info> scans;  // empty: the library's own
};

const Progression kProgressions[] = {
    {"library_own_6_scans", {}},
    {"dc_and_15_bands_16_scans", refinedBands(15, 0, 0)},
    {"7_bands_refined_once_16_scans", refinedBands(7, 1, 1)},
    {"3_bands_refined_3_times_15_scans", refinedBands(3, 2, 3)},
};

bool capRows() {
    const char* value = std::getenv("PELLAW_IMAGING_TABLE");
    return value != nullptr && std::string(value) == "all";
}

class JpegProgressionTest : public ::testing::TestWithParam<Progression> {
protected:
    void TearDown() override { FreeAllImages(); }

    // Decodes the progression at `side` under the cap's budget shrunk to the page's area.
    void decodesWithin(int side) {
        const test::cap::Bytes file = test::cap::progressiveJpeg(side, GetParam().scans);
        ASSERT_FALSE(file.empty());
        const double area = static_cast<double>(side) * side /
                            (static_cast<double>(test::cap::kGreySide) * test::cap::kGreySide);
        WorkBudget budget(static_cast<std::uint64_t>(static_cast<double>(kDecodeWorkBudget) * area));
        CJpegImageCodec codec;
        ResultContainer out = test::holding(nullptr, kLightHighResolution | kDefaultLight);
        int result = kImageDecodeError;
        {
            const WorkBudget::Use use(budget);
            result = codec.ReadBuffer(file.data(), static_cast<unsigned>(file.size()), &out);
        }
        ASSERT_EQ(result, kImageOk) << side << ": " << budget.refusalText();
        EXPECT_EQ(test::imageOf(out)->header->bmiHeader.biWidth, side);
        std::cout << GetParam().name << " at " << side << ": " << file.size() << " bytes, drew "
                  << budget.used() << " of " << budget.limit() << " (scans "
                  << budget.usedFor(DecodeWork::JpegScans) << ")\n";
    }
};

TEST_P(JpegProgressionTest, DecodesWithinTheBudgetOfThePageAtTheCap) {
    decodesWithin(1024);
    if (capRows())
        decodesWithin(test::cap::kGreySide);
}

INSTANTIATE_TEST_SUITE_P(Grey, JpegProgressionTest, ::testing::ValuesIn(kProgressions),
                         [](const ::testing::TestParamInfo<Progression>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace imaging
