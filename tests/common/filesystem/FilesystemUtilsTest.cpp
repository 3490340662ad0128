// Directory listing, creation and tests, and file mapping, in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filesystem/FilesystemUtils.h"
#include "filesystem/Path.h"

namespace {

namespace stdfs = std::filesystem;
using common::fs::FilesystemUtils;
using common::fs::Path;

// Runs the file helpers against real files in a temporary directory that the fixture makes and
// removes for each test. Names are written with the standard library, turned into wide backslash
// paths by win, and handed to the helpers; the results are then compared with what is on disk.
// This function widens char by char, so it is right for ASCII alone. The platform layer's file
// state is reset on both sides of a test, and its counts of views and handles show whether mapping
// leaves anything open.
std::wstring wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

class FilesystemUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (stdfs::temp_directory_path() / "pellaw-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists; after a failed mkdtemp it stays empty, and TearDown
        // has nothing to remove.
        root_ = pattern;
        platform::files::reset();
    }
    void TearDown() override {
        platform::files::reset();
        std::error_code ignored;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        stdfs::remove_all(root_, ignored);
    }
    void writeFile(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a test reads it. Binary mode keeps them unchanged.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    // The Windows spelling of a path inside the directory.
    std::wstring win(const std::string& relative) const {
        std::wstring path = wide((root_ / relative).string());
        for (wchar_t& c : path)
            if (c == L'/')
                c = L'\\';
        return path;
    }
    stdfs::path root_;
};

TEST_F(FilesystemUtilsTest, MkDirCreatesNestedLevelsAndAcceptsExisting) {
    EXPECT_TRUE(FilesystemUtils::MkDir(win("new\\sub\\leaf")));
    EXPECT_TRUE(stdfs::is_directory(root_ / "new" / "sub" / "leaf"));
    // Creating what already exists must succeed, for the leaf as well as for a level in the
    // middle.
    EXPECT_TRUE(FilesystemUtils::MkDir(win("new\\sub\\leaf")));
    EXPECT_TRUE(FilesystemUtils::MkDir(win("new")));
}

TEST_F(FilesystemUtilsTest, MkDirFailsUnderAFile) {
    writeFile("plain", "x");
    EXPECT_FALSE(FilesystemUtils::MkDir(win("plain\\sub")));
    EXPECT_FALSE(stdfs::exists(root_ / "plain" / "sub"));
}

struct ListingCase {
    const char* name;
    std::vector<std::string> files;
    bool dotEntries;  // false: searched as a volume root is, without "." and ".."
    std::vector<std::string> expected;
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class ListDirectoryTest : public FilesystemUtilsTest,
                          public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListDirectoryTest, ListsEveryRealEntrySorted) {
    const ListingCase& c = GetParam();
    for (const std::string& name : c.files)
        writeFile(name, "");
    // Set after SetUp's reset, which would otherwise undo it; TearDown's reset ends it.
    platform::files::reportDotEntries(c.dotEntries);
    std::vector<std::string> names;
    for (const Path& entry : common::fs::listDirectory(Path(root_.string())))
        names.push_back(entry.text);
    EXPECT_EQ(names, c.expected);
}

// Files are written as b, then a, and must come back sorted. The rows with false make sure that
// the first entries found are not skipped as if they were "." and "..", and that a hidden file is
// dropped wherever it turns up.
const ListingCase kListingCases[] = {
    {"HiddenDropped", {"b", "a", ".hidden"}, true, {"a", "b"}},
    {"RootLikeHiddenFirst", {"b", "a", ".hidden"}, false, {"a", "b"}},
    {"RootLikeRealFirst", {"b", "a"}, false, {"a", "b"}},
    {"Empty", {}, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Filesystem, ListDirectoryTest, ::testing::ValuesIn(kListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilesystemUtilsTest, ListDirectoryOfAFileOrMissingIsEmpty) {
    writeFile("plain", "x");
    EXPECT_TRUE(common::fs::listDirectory(Path((root_ / "plain").string())).empty());
    EXPECT_TRUE(common::fs::listDirectory(Path((root_ / "missing").string())).empty());
}

TEST_F(FilesystemUtilsTest, FileAndDirectoryTests) {
    writeFile("plain", "x");
    stdfs::create_directory(root_ / "dir");
    EXPECT_TRUE(FilesystemUtils::IsFile(win("plain")));
    EXPECT_FALSE(FilesystemUtils::IsFile(win("dir")));
    EXPECT_FALSE(FilesystemUtils::IsFile(win("missing")));
    EXPECT_TRUE(FilesystemUtils::DirExists(win("dir")));
    // A trailing backslash must not make an existing directory look missing.
    EXPECT_TRUE(FilesystemUtils::DirExists(win("dir") + L"\\"));
    EXPECT_FALSE(FilesystemUtils::DirExists(win("plain")));
    // Cleared first so that the ENOENT checked below can only have been set by this call.
    errno = 0;
    EXPECT_FALSE(FilesystemUtils::DirExists(win("missing")));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // An empty path reports the same error as a missing directory.
    EXPECT_FALSE(FilesystemUtils::DirExists(L""));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesystemUtilsTest, MapFileReadOnlyGivesBytesAndSize) {
    // The length is given because the middle byte is zero; without it the string would end after
    // 0x10.
    writeFile("data.bin", std::string("\x10\x00\x20", 3));
    std::uint32_t size = 0;
    const void* view = FilesystemUtils::MapFileReadOnly(win("data.bin"), size);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(size, 3u);
    const auto* bytes = static_cast<const std::uint8_t*>(view);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 3),
              (std::vector<std::uint8_t>{0x10, 0, 0x20}));
    // The view belongs to the caller, who must unmap it; the count of zero then shows that no
    // other view was left behind.
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(platform::files::mappedViewCount(), 0u);
}

TEST_F(FilesystemUtilsTest, MapFileReadOnlyRefusesEmptyMissingAndEmptyPath) {
    writeFile("empty", "");
    // A marker value: finding 0 afterwards proves that a refused call writes the size instead of
    // leaving it alone.
    std::uint32_t size = 77;
    EXPECT_EQ(FilesystemUtils::MapFileReadOnly(win("empty"), size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(FilesystemUtils::MapFileReadOnly(win("missing"), size), nullptr);
    EXPECT_EQ(FilesystemUtils::MapFileReadOnly(L"", size), nullptr);
    // Checks all three refusals at once: none may leave a handle open.
    EXPECT_EQ(platform::handles::openCount(), 0u);
}

// The size is returned in 32 bits, and 4 GiB = 4294967296 would wrap to 0 there, so such a file
// has to be refused and not mapped with a wrong size.
TEST_F(FilesystemUtilsTest, MapFileReadOnlyRefusesFilesOf4GiB) {
    const std::string path = (root_ / "huge").string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The shift is done in off_t because shifting a 32-bit int by 32 is undefined.
    const bool sparse = ::ftruncate(fd, off_t{1} << 32) == 0;  // no blocks are written
    ::close(fd);
    // Tested after the close, so that skipping does not leave the descriptor open.
    if (!sparse)
        GTEST_SKIP() << "the file system cannot hold a sparse 4 GiB file";
    std::uint32_t size = 77;
    EXPECT_EQ(FilesystemUtils::MapFileReadOnly(win("huge"), size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(platform::files::mappedViewCount(), 0u);
}

}  // namespace
