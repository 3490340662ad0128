// Files, directory search, file mapping and system error texts over POSIX.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "DeviceObjects.h"
#include "FileObjects.h"
#include "platform/Errors.h"
#include "text/FileNameText.h"

namespace platform::files::detail {

// The object owns its descriptor, so this is the one close for a file that CreateFileW opened.
// Mappings made from it hold a duplicate and keep working afterwards.
FileObject::~FileObject() {
    ::close(fd);
}

// Closes only the duplicate that CreateFileMappingW made. Views already mapped stay valid, because
// mmap keeps its own reference to the file after the descriptor is gone.
MappingObject::~MappingObject() {
    ::close(fd);
}

// A null path becomes an empty string, on which the POSIX calls fail with ENOENT, so callers that
// need a different error must test for null first.
std::string hostPath(LPCWSTR path) {
    std::string host =
        common::text::wideToName(path == nullptr ? std::wstring() : std::wstring(path));
    std::replace(host.begin(), host.end(), '\\', '/');
    return host;
}

namespace {

// View offsets must be multiples of this, as on Windows. That also satisfies mmap's page alignment
// for page sizes up to 64 KiB.
constexpr std::uint64_t kAllocationGranularity = 65536;
constexpr std::uint64_t kUnixEpochIn1601 = 116444736000000000ULL;  // in 100-ns ticks

struct State {
    // Atomic because listEntries reads it without taking viewsMutex.
    std::atomic<bool> reportDots{true};
    std::mutex viewsMutex;                        // guards views
    // munmap needs the length but UnmapViewOfFile receives only an address, so MapViewOfFile
    // records the length here.
    std::map<std::uintptr_t, std::size_t> views;  // view address -> mapped length
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
State& state() {
    static State s;
    return s;
}

// Expects the output of hostPath, where the backslashes are already slashes: "\\.\X" arrives here
// as "//./X". Searching backwards from position 0 makes rfind a plain starts-with test.
bool isDevicePath(const std::string& host) {
    return host.rfind("//./", 0) == 0 || host.rfind("//?/", 0) == 0;
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "a/b" gives "a".
std::string parentOf(const std::string& host) {
    const std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

bool isDirectory(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file in an existing directory from a missing directory.
DWORD notFoundError(const std::string& host) {
    return isDirectory(parentOf(host)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The error is passed by value because the ENOENT case calls stat, which can overwrite errno. The
// host path matters only in that case, where its parent decides between a missing file and a
// missing directory.
DWORD errorFromErrno(int error, const std::string& host) {
    switch (error) {
        case ENOENT:
            return notFoundError(host);
        // A component in the middle of the path exists but is not a directory.
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        // CreateFileW replaces this code with ERROR_FILE_EXISTS before it gets here, so the
        // mapping serves calls such as CreateDirectoryW.
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD attributesOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    // Read-only is judged by the owner's write bit alone, not by whether the current user may
    // write.
    return (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Counts 100-ns ticks from 1601. One second after the Unix epoch gives kUnixEpochIn1601 +
// 10000000, and 250 ns adds 2 ticks. A negative tv_sec wraps in the unsigned cast, but the sum
// wraps back, so times between 1601 and 1970 also come out right.
FILETIME fileTimeOf(const struct timespec& t) {
    const std::uint64_t ticks = kUnixEpochIn1601 +
                                static_cast<std::uint64_t>(t.tv_sec) * 10000000ULL +
                                static_cast<std::uint64_t>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Returns false for an entry that cannot be reported, and leaves data untouched then. A listing
// skips such an entry, while a search for one exact name turns it into ERROR_FILE_NOT_FOUND.
bool fillFindData(const std::string& directory, const std::string& name, WIN32_FIND_DATAW& data) {
    const std::string full = directory + "/" + name;
    struct stat st {};
    // stat describes the target of a symbolic link. If the target is missing, lstat describes the
    // link itself, so a dangling link is still listed.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0)
        return false;  // gone since it was listed
    const std::wstring wide = common::text::nameToWide(name);
    // A name of MAX_PATH units or more would leave no room for the terminator in cFileName.
    if (wide.size() >= MAX_PATH)
        return false;
    // Clearing the whole structure also supplies the terminator after the copied name and leaves a
    // directory's size at zero.
    data = WIN32_FIND_DATAW{};
    data.dwFileAttributes = attributesOf(st);
    // The POSIX stat structure has no creation time; this field carries the time of the last
    // status change.
    data.ftCreationTime = fileTimeOf(st.st_ctim);
    data.ftLastAccessTime = fileTimeOf(st.st_atim);
    data.ftLastWriteTime = fileTimeOf(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The size is split into two 32-bit halves: 5 GiB (5368709120) gives high 1 and low
        // 1073741824.
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
    }
    std::copy(wide.begin(), wide.end(), data.cFileName);
    return true;
}

// NTFS keeps names in upper-cased order; ASCII and Latin-1 letters are enough here.
std::wstring upperCased(const WCHAR* name) {
    std::wstring out(name);
    // Lower-case letters in both ranges sit 0x20 above their capitals, so 0xE9 becomes 0xC9. 0xF7
    // is the division sign, not a letter. Folding up rather than down matters for characters
    // between the two cases: "_" (0x5F) sorts after "B" (0x42) but would sort before "b" (0x62).
    for (wchar_t& c : out)
        if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
            c = static_cast<wchar_t>(c - 0x20);
    return out;
}

bool startsWithNoCase(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size())
        return false;
    // Compares byte by byte. The casts are needed because tolower is undefined for negative values
    // other than EOF, which bytes above 0x7F become where char is signed.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Entries of directory whose names start with prefix; "." and ".." first. Fails with a
// Windows error code.
DWORD listEntries(const std::string& directory, const std::string& prefix,
                  std::vector<WIN32_FIND_DATAW>& out) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                   : errorFromErrno(errno, directory);
    // Kept apart because sorting alone would not put the dot entries first: a name starting with
    // "!" (0x21) orders before "." (0x2E).
    std::vector<WIN32_FIND_DATAW> dots;
    std::vector<WIN32_FIND_DATAW> rest;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const bool dot = name == "." || name == "..";
        // The dot entries must match the prefix too, so "a*" never reports them even when
        // reportDots is set.
        if ((dot && !state().reportDots) || !startsWithNoCase(name, prefix))
            continue;
        WIN32_FIND_DATAW data;
        if (fillFindData(directory, name, data))
            (dot ? dots : rest).push_back(data);
    }
    ::closedir(dir);
    auto byName = [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return upperCased(a.cFileName) < upperCased(b.cFileName);
    };
    std::sort(dots.begin(), dots.end(), byName);
    std::sort(rest.begin(), rest.end(), byName);
    out = std::move(dots);
    out.insert(out.end(), rest.begin(), rest.end());
    // An existing directory with no match is an error, so success guarantees at least one entry.
    // FindFirstFileW relies on that when it reads entry 0.
    return out.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// Fails with a Windows error code.
DWORD searchEntries(const std::string& pattern, std::vector<WIN32_FIND_DATAW>& out) {
    // Splits at the last slash: "logs/ab*" searches directory "logs" with last part "ab*", "/x"
    // searches "/", and "x" searches ".".
    const std::size_t slash = pattern.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : pattern.substr(0, slash);
    const std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    // An empty pattern or one ending in a slash names nothing to look for.
    if (last.empty())
        return ERROR_FILE_NOT_FOUND;
    const std::size_t star = last.find_first_of("*?");
    // Without a wildcard the name is looked up directly. The host file system then decides about
    // letter case, and the reportDots setting plays no part.
    if (star == std::string::npos) {
        out.resize(1);
        // Checked first so that a missing directory is told apart from a missing name inside an
        // existing one.
        if (!isDirectory(directory))
            return ERROR_PATH_NOT_FOUND;
        return fillFindData(directory, last, out[0]) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    // The only wildcard accepted is a single "*" at the very end. "ab*" passes with prefix "ab"
    // and "*" with an empty prefix that matches every name; "*.txt", "a?" and "a**" are refused.
    if (star != last.size() - 1 || last[star] != '*')
        return ERROR_NOT_SUPPORTED;
    return listEntries(directory, last.substr(0, star), out);
}

// Resolves "." and ".." on the text alone, without touching the file system, so the path need not
// exist and symbolic links are not followed. With working directory "/w", "a/../b/" is joined to
// "/w/a/../b/", leaves the parts "w" and "b", and gives "/w/b/". An empty result means getcwd
// failed.
std::string absoluteLexical(const std::string& host) {
    std::string base;
    if (host.empty() || host[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return {};
        base = cwd;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::string joined = base + "/" + host;
    while (start <= joined.size()) {
        // find returns npos after the last slash; min turns that into the end of the string, so
        // the last piece is handled like the others and start then passes the end.
        const std::size_t end = std::min(joined.find('/', start), joined.size());
        const std::string piece = joined.substr(start, end - start);
        if (piece == "..") {
            // ".." at the root stays at the root.
            if (!parts.empty())
                parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    // The root has no parts and still needs its slash; a trailing slash in the input is kept.
    if (result.empty() || host.back() == '/')
        result += "/";
    return result;
}

struct SystemMessage {
    DWORD code;
    const wchar_t* text;
};

// The system's own texts for the codes this substitute reports.
constexpr SystemMessage kSystemMessages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {18, L"There are no more files.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {80, L"The file exists.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {206, L"The filename or extension is too long.\r\n"},
    {234, L"More data is available.\r\n"},
    {259, L"No more data is available.\r\n"},
    {487, L"Attempt to access invalid address.\r\n"},
    {1006,
     L"The volume for a file has been externally altered so that the opened file is no "
     L"longer valid.\r\n"},
    {1018,
     L"Illegal operation attempted on a registry key that has been marked for "
     L"deletion.\r\n"},
};

// Returns a pointer to static text, which must not be freed, or null for a code not in the table.
const wchar_t* systemMessage(DWORD code) {
    for (const SystemMessage& m : kSystemMessages)
        if (m.code == code)
            return m.text;
    return nullptr;
}

}  // namespace
}  // namespace platform::files::detail

using namespace platform::files::detail;

BOOL PathFileExistsW(LPCWSTR path) {
    if (path == nullptr)
        return FALSE;
    const std::string host = hostPath(path);
    struct stat st {};
    // stat follows symbolic links, so a link whose target is missing counts as absent here
    // although a directory search lists it. Directories count as existing.
    if (::stat(host.c_str(), &st) != 0) {
        SetLastError(errorFromErrno(errno, host));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string host = hostPath(path);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
        SetLastError(errorFromErrno(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(st);
}

// Reads all matches at once and keeps them in the search object, so files created or deleted later
// do not change what FindNextFileW returns. The data argument is written only on success.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (pattern == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<SearchObject>();
    if (const DWORD error = searchEntries(hostPath(pattern), search->entries);
        error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    *data = search->entries[0];
    // Entry 0 has just been handed out. With three matches, FindNextFileW returns entries 1 and 2
    // and then fails with ERROR_NO_MORE_FILES.
    search->next = 1;
    return platform::handles::add(std::move(search));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    const auto search = platform::handles::getAs<SearchObject>(handle);
    if (!search || data == nullptr) {
        SetLastError(search ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // next stays at the end, so repeated calls keep failing the same way.
    if (search->next >= search->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = search->entries[search->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The type check keeps this call from closing a file or mapping handle passed by mistake.
    if (!platform::handles::getAs<SearchObject>(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    const std::string host = path == nullptr ? std::string() : hostPath(path);
    if (::mkdir(host.c_str(), 0777) != 0) {
        const int error = errno;
        // For mkdir, ENOENT means the path leading to the new directory is missing, or the path is
        // empty. The general mapping would report an empty path, and so a null one, as
        // ERROR_FILE_NOT_FOUND, because its parent is taken to be ".".
        SetLastError(error == ENOENT ? ERROR_PATH_NOT_FOUND : errorFromErrno(error, host));
        return FALSE;
    }
    return TRUE;
}

// The return value has two meanings. On success it is the length without the terminator; if the
// buffer is missing or too small it is the size needed with the terminator, and nothing is
// written. For "/w/b", a buffer of 4 returns 5 and a buffer of 5 returns 4.
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (path == nullptr || *path == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string absolute = absoluteLexical(hostPath(path));
    if (absolute.empty()) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    const std::wstring wide = common::text::nameToWide(absolute);
    if (buffer == nullptr || bufferLength <= wide.size())
        return static_cast<DWORD>(wide.size() + 1);  // what the caller must provide
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = L'\0';
    // Points into the caller's buffer at the last component, or is null when the path ends in a
    // slash and so has none.
    if (filePart != nullptr)
        *filePart = wide.back() == L'/' ? nullptr : buffer + wide.find_last_of(L'/') + 1;
    return static_cast<DWORD>(wide.size());
}

// Only plain system messages are served, and the table texts contain no inserts, so the language
// and argument parameters have no effect. The return value is the length without the terminator,
// or 0 on failure.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void*) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
        buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* text = systemMessage(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::size_t length = std::wcslen(text);
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // The buffer argument is really where the allocated text's address goes.
        const std::size_t units = std::max<std::size_t>(length + 1, size);
        auto* allocated = static_cast<wchar_t*>(std::calloc(units, sizeof(wchar_t)));
        if (allocated == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // The terminator is not copied; calloc has already zeroed the rest of the block.
        std::copy(text, text + length, allocated);
        *reinterpret_cast<LPWSTR*>(buffer) = allocated;
        return static_cast<DWORD>(length);
    }
    // Equal is too small as well, because the terminator needs one more unit.
    if (size <= length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text, text + length + 1, buffer);
    return static_cast<DWORD>(length);
}

// Must match the calloc in FormatMessageW, whose allocated texts the caller releases here. Null is
// accepted, since free ignores it.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

// Device paths are handed over with the original wide path; everything else becomes one open call.
// The share mode and the flags reach only devices and do not affect ordinary files.
HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string host = hostPath(path);
    if (isDevicePath(host))
        return platform::devices::detail::openDevice(path, desiredAccess, shareMode,
                                                     flagsAndAttributes);
    const bool read = (desiredAccess & GENERIC_READ) != 0;
    const bool write = (desiredAccess & GENERIC_WRITE) != 0;
    // Access without GENERIC_READ or GENERIC_WRITE opens for reading. Read and write together with
    // OPEN_ALWAYS give O_CLOEXEC | O_RDWR | O_CREAT.
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (creationDisposition) {
        case CREATE_NEW:
            // O_EXCL makes the existence check and the creation one atomic step; an existing file
            // fails with EEXIST.
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    struct stat before {};
    // Must come before open: once O_CREAT has run, the file exists either way.
    const bool existed = ::stat(host.c_str(), &before) == 0;
    const int fd = ::open(host.c_str(), flags, 0666);
    if (fd < 0) {
        const int error = errno;
        SetLastError(error == EEXIST ? ERROR_FILE_EXISTS : errorFromErrno(error, host));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // open succeeds on a directory when only reading is asked for, so the type has to be checked
    // afterwards.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);  // directories need backup semantics on Windows
        return INVALID_HANDLE_VALUE;
    }
    const bool reportsExisting =
        creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    // The last error is set on success too. Callers using CREATE_ALWAYS or OPEN_ALWAYS learn from
    // it whether the file was already there, and a stale code from an earlier call must not
    // mislead them.
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return platform::handles::add(std::make_shared<FileObject>(fd, host));
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    const auto object = platform::handles::getAs<FileObject>(file);
    if (!object || size == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st {};
    // Asks the descriptor, so the answer is the current size, even if the file has grown or been
    // renamed since it was opened.
    if (::fstat(object->fd, &st) != 0) {
        SetLastError(errorFromErrno(errno, object->path));
        return FALSE;
    }
    size->QuadPart = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    if (protect != PAGE_READONLY || name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto object = platform::handles::getAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(object->fd, &st) != 0) {
        SetLastError(errorFromErrno(errno, object->path));
        return nullptr;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // Zero in both halves means the whole file. High 1 with low 0 asks for 4 GiB.
    const std::uint64_t requested =
        (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (requested == 0 && fileSize == 0) {
        SetLastError(ERROR_FILE_INVALID);  // an empty file cannot be mapped
        return nullptr;
    }
    if (requested > fileSize) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // a read-only mapping cannot grow the file
        return nullptr;
    }
    // The duplicate gives the mapping its own lifetime, independent of the file handle. From here
    // on the descriptor belongs to the MappingObject.
    const int fd = ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(errorFromErrno(errno, object->path));
        return nullptr;
    }
    return platform::handles::add(
        std::make_shared<MappingObject>(fd, requested == 0 ? fileSize : requested));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
    const auto object = platform::handles::getAs<MappingObject>(mapping);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (desiredAccess != FILE_MAP_READ) {
        SetLastError(ERROR_ACCESS_DENIED);  // the mapping is read-only
        return nullptr;
    }
    const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    // Rejecting offsets at or past the end also keeps the subtraction below from wrapping around.
    if (offset % kAllocationGranularity != 0 || offset >= object->size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Zero bytes means up to the end of the mapping: size 100000 with offset 65536 gives 34464.
    const std::uint64_t length = bytes == 0 ? object->size - offset : bytes;
    if (length > object->size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    void* view = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED,
                        object->fd, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    State& s = state();
    std::lock_guard lock(s.viewsMutex);
    // The key cannot clash with a live view. UnmapViewOfFile erases its entry before unmapping, so
    // an address is free in the map before mmap can hand it out again.
    s.views[reinterpret_cast<std::uintptr_t>(view)] = static_cast<std::size_t>(length);
    return view;
}

// Accepts only the exact address MapViewOfFile returned; an address inside a view, or a second
// call for the same view, fails with ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID base) {
    State& s = state();
    std::size_t length = 0;
    {
        std::lock_guard lock(s.viewsMutex);
        const auto it = s.views.find(reinterpret_cast<std::uintptr_t>(base));
        if (it == s.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        // Erase before munmap. In the other order, another thread could be given the same address
        // in between, and its new record would be the one erased.
        s.views.erase(it);
    }
    ::munmap(const_cast<void*>(base), length);
    return TRUE;
}

namespace platform::files {

// Affects wildcard searches started afterwards; a search already open keeps the entries it took.
void reportDotEntries(bool report) {
    detail::state().reportDots = report;
}

// Restores the dot entry setting only. Mapped views and their records stay as they are.
void reset() {
    detail::state().reportDots = true;
}

// Counts views mapped and not yet unmapped; closing a mapping handle does not lower it.
std::size_t mappedViewCount() {
    detail::State& s = detail::state();
    std::lock_guard lock(s.viewsMutex);
    return s.views.size();
}

}  // namespace platform::files
