// Which reader models run their live video the whole time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "access/ModelCodes.h"

namespace {

// A row pairs a complete 32-bit model code with the answer expected for it.
struct ModelCase {
    const char* name;
    std::uint32_t code;
    bool fullVideo;
};

class FullVideoModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FullVideoModelTest, AnswersForTheCode) {
    EXPECT_EQ(IsFullVideoModelCode(GetParam().code), GetParam().fullVideo);
}

namespace models = devices::access::models;

// Codes are matched whole, with the second-build digit included: the second build of Z33_110 is a
// full-video model in its own right, while Z30_000 loses the property once that digit is added.
// Zero and all bits set rule out a test that looks at single bits only.
const ModelCase kModels[] = {
    {"Z30_000", models::kZ30_000, true},
    {"Z30_200", models::kZ30_200, true},
    {"Z33_110", models::kZ33_110, true},
    {"Z33_110SecondBuild", models::kZ33_110Second, true},
    {"Z41_115", models::kZ41_115, true},
    {"Z55_000", models::kZ55_000, true},
    {"Z57_115", models::kZ57_115, true},
    {"Z32_115", models::kZ32_115, false},
    {"Z47_115", models::kZ47_115, false},
    {"Z30_000SecondBuild", models::kSecondBuild | models::kZ30_000, false},
    {"Z55_115", models::kZ55_115, false},
    {"Zero", 0, false},
    {"AllBits", 0xFFFFFFFFu, false},
};
INSTANTIATE_TEST_SUITE_P(Codes, FullVideoModelTest, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
