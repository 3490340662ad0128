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

struct Progression {
    const char* name;
    std::vector<jpeg_scan_info> scans;  // empty: the library's own
};

const Progression kProgressions[] = {
    {"library_own_6_scans", {}},
    {"dc_and_15_bands_16_scans", test::cap::refinedBands(15, 0, 0)},
    {"7_bands_refined_once_16_scans", test::cap::refinedBands(7, 1, 1)},
    {"3_bands_refined_3_times_15_scans", test::cap::refinedBands(3, 2, 3)},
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
