// Which reader models run their live video the whole time.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "access/ModelCodes.h"

namespace {

struct ModelCase {
    const char* name;
    std::uint32_t code;
    bool fullVideo;
};

class FullVideoModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FullVideoModelTest, AnswersForTheCode) {
    EXPECT_EQ(IsFullVideoModelCode(GetParam().code), GetParam().fullVideo);
}

const ModelCase kModels[] = {
    {"Z30_000", 0x30000, true},          {"Z30_200", 0x30200, true},
    {"Z33_110", 0x33110, true},          {"Z33_110SecondBuild", 0x133110, true},
    {"Z41_115", 0x41115, true},          {"Z55_000", 0x55000, true},
    {"Z57_115", 0x57115, true},          {"Z32_115", 0x32115, false},
    {"Z47_115", 0x47115, false},         {"Z30_000SecondBuild", 0x130000, false},
    {"Zero", 0, false},                  {"AllBits", 0xFFFFFFFFu, false},
};
INSTANTIATE_TEST_SUITE_P(Codes, FullVideoModelTest, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
