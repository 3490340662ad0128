// Path names, extensions and parents.
#include <gtest/gtest.h>

#include <string>

#include "filesystem/Path.h"

namespace {

using common::fs::Path;

// Splits path texts into full path, file name, extension and parent, and compares all four for
// each row. The expected values are those after normalisation, which is why backslashes appear as
// slashes and a leading blank is gone. A last test covers the constructors, whose starting values
// the splitting relies on.
struct PathCase {
    const char* name;
    const char* text;
    const char* fullPath;
    const char* fileName;
    const char* extension;
    const char* parent;
};

class PathPartsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathPartsTest, SplitsIntoParts) {
    const PathCase& c = GetParam();
    const Path path(std::string{c.text});
    EXPECT_EQ(path.fullPath(), c.fullPath);
    EXPECT_EQ(path.fileName(), c.fileName);
    EXPECT_EQ(path.extension(), c.extension);
    EXPECT_EQ(path.parentPath().text, c.parent);
    EXPECT_EQ(path.parentPath().separator, "/");
}

// The extension starts at the last point, so "name." gives "." and ".profile" is all extension. A
// parent keeps its closing slash, as in "a/b/", and is empty when the path has one part.
const PathCase kPathCases[] = {
    {"DirectoryWithSlash", "dir/", "dir", "dir", "", ""},
    {"DoubleExtension", "archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".gz", ""},
    {"EndsInPoint", "name.", "name.", "name.", ".", ""},
    {"DotFile", ".profile", ".profile", ".profile", ".profile", ""},
    {"Nested", "a/b/c.txt", "a/b/c.txt", "c.txt", ".txt", "a/b/"},
    {"Backslashes", "a\\b\\c.txt", "a/b/c.txt", "c.txt", ".txt", "a/b/"},
    {"LoneSlash", "/", "/", "", "", ""},
    {"LeadingBlankLost", " x.y", "x.y", "x.y", ".y", ""},
    {"TrailingBlankKept", "x.y ", "x.y ", "x.y ", ".y ", ""},
    {"NetworkPath", "\\\\srv\\share\\f", "//srv/share/f", "f", "", "//srv/share/"},
};

INSTANTIATE_TEST_SUITE_P(Path, PathPartsTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathTest, ConstructorsStartWithSlashSeparator) {
    const Path pattern;
    EXPECT_EQ(pattern.separator, "/");
    EXPECT_EQ(pattern.text, "*");
    const Path wide(L"r\u00e9p/x");
    EXPECT_EQ(wide.text, "r\xC3\xA9p/x");
    EXPECT_EQ(wide.fileNameW(), L"x");
    // The cast selects the wide-pointer constructor, which must take null as empty text.
    EXPECT_EQ(Path(static_cast<const wchar_t*>(nullptr)).text, "");
}

}  // namespace
