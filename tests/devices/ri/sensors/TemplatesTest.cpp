// The templates built into the library are the committed files, whole.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ri/SensorTemplates.h"

namespace ritest {
namespace {

struct TemplateCase {
    const char* name;
    ci::TargetTemplate (*get)();
    const char* file;
    int width;
    int height;
};

class BuiltInTemplateTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(BuiltInTemplateTest, IsTheCommittedFile) {
    const TemplateCase& c = GetParam();
    std::ifstream in(std::string(PELLAW_DATA_DIR) + "/templates/" + c.file, std::ios::binary);
    // Stream buffer iterators skip no whitespace and the binary mode leaves line ends alone, so
    // every byte arrives. A file that cannot be opened gives an empty vector, which the size check
    // below catches.
    const std::vector<std::uint8_t> stored{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
    const ci::TargetTemplate t = c.get();
    ASSERT_NE(t.pixels, nullptr);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.height, c.height);
    // One byte per pixel: 256 x 32 gives 8192 bytes, 256 x 128 gives 32768. This has to stop the
    // test on a mismatch, because the comparison below takes its end pointer from the file's size
    // and a longer file would carry it past the template's pixels.
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(c.width * c.height));
    EXPECT_EQ(std::vector<std::uint8_t>(t.pixels, t.pixels + stored.size()), stored);
}

INSTANTIATE_TEST_SUITE_P(Templates, BuiltInTemplateTest,
                         ::testing::Values(TemplateCase{"StripA", &ri::StripTargetATemplate,
                                                        "strip-target-a-256x32.raw", 256, 32},
                                           TemplateCase{"StripB", &ri::StripTargetBTemplate,
                                                        "strip-target-b-256x32.raw", 256, 32},
                                           TemplateCase{"GlassOld", &ri::GlassTargetOldTemplate,
                                                        "glass-target-old-256x128.raw", 256, 128}),
                         [](const ::testing::TestParamInfo<TemplateCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace ritest
