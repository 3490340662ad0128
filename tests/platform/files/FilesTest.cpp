// The file substitute over a temporary directory: existence, search, directories, full paths,
// error texts, files and read-only mappings.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs a substitute for the Win32 file calls over a real temporary directory on a POSIX system and
// checks both results and GetLastError codes. Each test gets its own root_; std::filesystem and
// streams prepare files there by native path, while win turns the same relative names into
// backslashed wide paths for the calls under test. Two tables drive the failing searches and
// opens, and single tests cover attributes, directories, full paths, message texts and mappings.
// The widening here copies char by char, so it suits ASCII paths only.
std::wstring wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// A fresh directory for each test, removed afterwards.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string has to be writable and end
        // with them.
        std::string pattern = (fs::temp_directory_path() / "pellaw-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        platform::files::reset();
    }
    void TearDown() override {
        platform::files::reset();
        std::error_code ignored;
        // Gives write permission back in case a test took it away, since entries in an unwritable
        // directory cannot be removed. The error is ignored because other tests have no such
        // directory.
        fs::permissions(root_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    void writeFile(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // when this returns.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    // Windows spelling of a path inside the directory.
    std::wstring win(const std::string& relative) const {
        std::wstring path = wide((root_ / relative).string());
        for (wchar_t& c : path)
            if (c == L'/')
                c = L'\\';
        return path;
    }
    // Returns the names in the order the search reports them, or an empty list when the first call
    // fails. On success it also checks that the search ends with the proper error and closes.
    std::vector<std::wstring> search(const std::wstring& pattern) {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        // FindFirstFileW has already filled in the first entry, so it is stored before the next
        // one is asked for.
        do {
            names.emplace_back(data.cFileName);
        } while (FindNextFileW(h, &data));
        // Read before FindClose, which could otherwise overwrite the last error.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
        return names;
    }
    fs::path root_;
};

TEST_F(FilesTest, ExistenceAndAttributesWithEitherSeparator) {
    writeFile("file.txt", "x");
    fs::create_directory(root_ / "dir");
    EXPECT_TRUE(PathFileExistsW(win("file.txt").c_str()));
    // This path keeps its forward slashes, unlike those built by win.
    EXPECT_TRUE(PathFileExistsW(wide((root_ / "dir").string()).c_str()));
    EXPECT_EQ(GetFileAttributesW(win("dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(win("file.txt").c_str()), FILE_ATTRIBUTE_NORMAL);

    EXPECT_FALSE(PathFileExistsW(win("missing").c_str()));
    EXPECT_EQ(GetFileAttributesW(win("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    // The directory exists and only the last part is missing. When the parent is missing too, as
    // below, the error is ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(win("nodir\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, SearchReportsDotsFirstThenSortedNames) {
    for (const char* name : {"b", "A", ".hidden", "c.txt"})
        writeFile(name, "");
    fs::create_directory(root_ / "sub");
    // The files were created in another order, b before A, so the expected list shows that the
    // substitute sorts.
    EXPECT_EQ(search(win("*")),
              (std::vector<std::wstring>{L".", L"..", L".hidden", L"A", L"b", L"c.txt", L"sub"}));
    // The capital C finds c.txt, so patterns ignore case even though the directory below may not.
    EXPECT_EQ(search(win("C*")), std::vector<std::wstring>{L"c.txt"});
    // Without a wildcard the search reports the directory itself, not its contents.
    EXPECT_EQ(search(win("sub")), std::vector<std::wstring>{L"sub"});

    platform::files::reportDotEntries(false);  // as in a volume's root
    EXPECT_EQ(search(win("*")),
              (std::vector<std::wstring>{L".hidden", L"A", L"b", L"c.txt", L"sub"}));
}

struct SearchFailureCase {
    const char* name;
    const char* pattern;  // relative to the test directory
    DWORD error;
};

class FindFirstFileFailureTest : public FilesTest,
                                 public ::testing::WithParamInterface<SearchFailureCase> {};

TEST_P(FindFirstFileFailureTest, ReportsWindowsError) {
    // Gives the directory an entry, so NoMatch fails on the pattern and not for want of files.
    writeFile("a", "");
    WIN32_FIND_DATAW data{};
    EXPECT_EQ(FindFirstFileW(win(GetParam().pattern).c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().error);
}

// The first row lacks the directory, the next two lack only a match, and the last has its star
// inside the name, which the substitute refuses as unsupported.
const SearchFailureCase kSearchFailures[] = {
    {"MissingDirectory", "nodir\\*", ERROR_PATH_NOT_FOUND},
    {"NoMatch", "zz*", ERROR_FILE_NOT_FOUND},
    {"MissingName", "zz", ERROR_FILE_NOT_FOUND},
    {"WildcardInside", "a*b", ERROR_NOT_SUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Files, FindFirstFileFailureTest, ::testing::ValuesIn(kSearchFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilesTest, CreateDirectoryMapsErrors) {
    EXPECT_TRUE(CreateDirectoryW(win("new").c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(root_ / "new"));
    EXPECT_FALSE(CreateDirectoryW(win("new").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last part of a path is created; a missing parent is an error of its own.
    EXPECT_FALSE(CreateDirectoryW(win("absent\\new").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, CreateDirectoryRefusedByPermissions) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    fs::create_directory(root_ / "locked");
    // Reading and entering stay allowed and only writing is withheld, so the path resolves and the
    // refusal comes from the creation itself.
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(CreateDirectoryW(win("locked\\new").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, FullPathNameResolvesAgainstTheWorkingDirectory) {
    // The working directory belongs to the whole process, so it is put back at the end.
    const fs::path saved = fs::current_path();
    fs::current_path(root_);
    wchar_t buffer[512];
    LPWSTR filePart = nullptr;
    // In a\b\..\.\c.txt the .. cancels b and the single dot drops out, leaving a/c.txt under the
    // working directory. None of these files exist; the path is resolved as text, and the result
    // uses forward slashes.
    const std::wstring expected = wide(root_.string()) + L"/a/c.txt";
    const DWORD length = GetFullPathNameW(L"a\\b\\..\\.\\c.txt", 512, buffer, &filePart);
    // On success the length leaves out the terminator; with too small a buffer the returned size
    // includes it.
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::wstring(buffer), expected);
    ASSERT_NE(filePart, nullptr);
    EXPECT_EQ(std::wstring(filePart), L"c.txt");
    // Too small a buffer: the size needed, terminator included.
    EXPECT_EQ(GetFullPathNameW(L"a\\b\\..\\.\\c.txt", 4, buffer, nullptr), expected.size() + 1);
    // The 5 extra characters are /dir/, with the trailing separator kept. Such a path has no file
    // part, so filePart, still set from the first call, must become null.
    EXPECT_EQ(GetFullPathNameW(L"dir\\", 512, buffer, &filePart), wide(root_.string()).size() + 5);
    EXPECT_EQ(std::wstring(buffer), wide(root_.string()) + L"/dir/");
    EXPECT_EQ(filePart, nullptr);
    fs::current_path(saved);
}

TEST_F(FilesTest, FormatMessageAllocatesSystemText) {
    LPWSTR text = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With the allocate flag the call stores a new buffer's address through this argument, hence
    // the cast of &text and the size of 0. The caller frees the buffer with LocalFree.
    const DWORD length = FormatMessageW(flags, nullptr, ERROR_PATH_NOT_FOUND,
                                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), L"The system cannot find the path specified.\r\n");
    // 42 characters of text plus the carriage return and line feed; the terminator is not counted.
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(LocalFree(text), nullptr);

    // Cleared so that the last check shows a failed call leaves no buffer behind.
    text = nullptr;
    EXPECT_EQ(
        FormatMessageW(flags, nullptr, 123456, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
}

TEST_F(FilesTest, MapsAFileReadOnlyAndTheViewOutlivesItsHandles) {
    // The explicit length of 5 is needed because the data holds a zero byte, where a plain literal
    // would be cut off after 3.
    writeFile("data.bin", std::string("\x01\x02\x03\x00\xFF", 5));
    HANDLE file = CreateFileW(win("data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 5);
    // A maximum size of 0 stands for the file's current length, and a view length of 0 reaches to
    // the end of the mapping.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    // Both handles are closed before the bytes are read, so the view itself has to keep the
    // mapping alive until UnmapViewOfFile.
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(file));
    const auto* bytes = static_cast<const BYTE*>(view);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 5), (std::vector<BYTE>{1, 2, 3, 0, 0xFF}));
    EXPECT_EQ(platform::files::mappedViewCount(), 1u);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(platform::files::mappedViewCount(), 0u);
    // The address no longer belongs to a view, so a second unmapping is refused.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(FilesTest, EmptyFileCannotBeMapped) {
    writeFile("empty", "");
    HANDLE file = CreateFileW(win("empty").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file opens normally, but the size taken from it is 0 and there is nothing to map.
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    CloseHandle(file);
}

struct OpenFailureCase {
    const char* name;
    const char* path;  // relative to the test directory, or a device path when it starts "\\"
    DWORD disposition;
    DWORD error;
};

class CreateFileFailureTest : public FilesTest,
                              public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(CreateFileFailureTest, ReportsWindowsError) {
    const OpenFailureCase& c = GetParam();
    // Made for every row, though only CreateNewOverExisting needs the file and only Directory
    // needs the directory.
    writeFile("exists", "x");
    fs::create_directory(root_ / "dir");
    const std::string raw = c.path;
    // The test looks for two backslashes at position 0. A device path is passed unchanged, since
    // win would place it under the test directory.
    const std::wstring path = raw.rfind("\\\\", 0) == 0 ? wide(raw) : win(raw);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, c.disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
}

// The rows separate a missing file from a missing parent, a directory opened as a file, CREATE_NEW
// on an existing name, and a device path that nothing answers.
const OpenFailureCase kOpenFailures[] = {
    {"MissingFile", "missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    {"MissingDirectory", "nodir\\file", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    {"Directory", "dir", OPEN_EXISTING, ERROR_ACCESS_DENIED},
    {"CreateNewOverExisting", "exists", CREATE_NEW, ERROR_FILE_EXISTS},
    {"DevicePath", "\\\\.\\Reader0", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Files, CreateFileFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
