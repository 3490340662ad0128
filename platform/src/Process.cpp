// Process and thread identity and memory counters, read from /proc.
#include "platform/Process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/Handles.h"
#include "platform/Sync.h"

// Reports real thread, process and memory figures from Linux, and imitates process starts,
// privileges and shutdowns without carrying them out. One ProcessState, guarded by its mutex,
// holds the chosen outcome, the start hook, the privilege flags and the recorded requests.
// CreateProcessW records a start and hands back events in place of a process and a thread. A
// shutdown is recorded only after the privilege has been enabled, which takes a token from
// OpenProcessToken, the LUID from LookupPrivilegeValueW and a call to AdjustTokenPrivileges.
DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

HANDLE GetCurrentProcess() {
    // Only a marker: it has no entry in the handle table, and OpenProcessToken recognises it by
    // comparing values.
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));  // the Windows pseudo-handle
}

// Describes the calling process whatever handle is passed. The counters are zeroed first, so
// fields not filled below read as 0, also when a later step fails.
BOOL GetProcessMemoryInfo(HANDLE, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    if (counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return FALSE;
    *counters = PROCESS_MEMORY_COUNTERS{};
    counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return FALSE;
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    // The first two fields of statm are the total and resident sizes in pages, hence the
    // multiplication by the page size. With 4096-byte pages, 100 resident pages give 409600 bytes.
    const int read = std::fscanf(f, "%llu %llu", &sizePages, &residentPages);
    std::fclose(f);
    if (read != 2)
        return FALSE;
    const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    // Committed private memory is closest to the virtual size on this platform.
    counters->PagefileUsage = static_cast<SIZE_T>(sizePages * page);
    // statm holds no peaks, so the current values stand in for them here and below.
    counters->PeakPagefileUsage = counters->PagefileUsage;
    counters->WorkingSetSize = static_cast<SIZE_T>(residentPages * page);
    counters->PeakWorkingSetSize = counters->WorkingSetSize;
    return TRUE;
}

// ---- Program starts and shutdowns: recorded, never carried out ----

namespace {

constexpr wchar_t kDefaultSystemDirectory[] = L"C:\\Windows\\System32";
constexpr LUID kShutdownPrivilege{19, 0};  // the value Windows gives it

struct ProcessState {
    std::mutex mutex;  // guards every member below
    std::wstring systemDirectory = kDefaultSystemDirectory;
    // Held means the privilege may be switched on, enabled that it is on. Enabled implies held:
    // AdjustTokenPrivileges checks before enabling, and taking the privilege away clears both.
    bool shutdownHeld = true;
    bool shutdownEnabled = false;
    platform::process::Outcome outcome = platform::process::Outcome::Ends;
    std::vector<platform::process::StartRequest> starts;
    std::vector<platform::process::ShutdownRequest> shutdowns;
    std::vector<HANDLE> hung;  // our own handles to the events of hung processes
    std::function<void(const platform::process::StartRequest&)> hook;
    unsigned next = 0;
};

ProcessState& state() {
    static ProcessState s;
    return s;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID, LPCWSTR,
                    LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    if (info == nullptr || (applicationName == nullptr && commandLine == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ProcessState& s = state();
    platform::process::StartRequest request{applicationName != nullptr ? applicationName : L"",
                                            commandLine != nullptr ? commandLine : L"",
                                            creationFlags};
    platform::process::Outcome outcome;
    std::function<void(const platform::process::StartRequest&)> hook;
    unsigned number;
    {
        std::lock_guard lock(s.mutex);
        // Recorded before the outcome is looked at, so a start that fails also shows up in
        // startRequests. Outcome and hook are copied under the same lock, so one start sees a
        // consistent pair.
        s.starts.push_back(request);
        outcome = s.outcome;
        hook = s.hook;
        number = ++s.next;
    }
    // Called with the mutex released, so the hook may itself use the functions here that lock it.
    // It runs before the failure check, and so for failing starts as well.
    if (hook)
        hook(request);
    if (outcome == platform::process::Outcome::FailsToStart) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A named manual-reset event stands for the process, so that a test can keep a handle of
    // its own to end it while the caller waits on the other.
    const std::wstring name = L"platform.process." + std::to_wstring(number);
    const bool ends = outcome == platform::process::Outcome::Ends;
    // Created signalled when the process is to end, so a wait on it returns at once; otherwise it
    // stays unsignalled until endHung. Manual reset keeps it signalled for later waits and for
    // GetExitCodeProcess.
    HANDLE process = CreateEventW(nullptr, TRUE, ends ? TRUE : FALSE, name.c_str());
    if (!ends) {
        std::lock_guard lock(s.mutex);
        // A second handle to the same event, found by name. The caller may close its own without
        // stopping endHung from signalling.
        s.hung.push_back(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    }
    info->hProcess = process;
    // The thread's event is signalled from the start, even for a hung process. The caller owns
    // both handles and closes them.
    info->hThread = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // The counter is raised before use, so the first process gets ids 1001 and 2001.
    info->dwProcessId = 1000 + number;
    info->dwThreadId = 2000 + number;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// An ended process always reports exit code 0; one that still hangs reports 259 and the call
// succeeds.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (exitCode == nullptr || process == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = platform::sync::isSignalled(process) ? 0 : 259;  // 259: STILL_ACTIVE
    return TRUE;
}

BOOL InitiateSystemShutdownExW(LPWSTR, LPWSTR, DWORD timeoutSeconds, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    // Checked and recorded under one lock, so the privilege cannot be withdrawn between the two.
    if (!s.shutdownEnabled) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    s.shutdowns.push_back(
        {timeoutSeconds, forceAppsClosed != FALSE, rebootAfterShutdown != FALSE, reason});
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    std::wstring directory;
    {
        ProcessState& s = state();
        std::lock_guard lock(s.mutex);
        directory = s.systemDirectory;
    }
    const auto length = static_cast<UINT>(directory.size());
    // Too small a buffer returns the size needed including the null, while success returns the
    // length without it. The default directory has 19 characters: a size of 19 returns 20 and
    // writes nothing, a size of 20 returns 19.
    if (buffer == nullptr || size <= length)
        return length + 1;
    directory.copy(buffer, length);
    buffer[length] = L'\0';
    return length;
}

namespace {

// The process's token; what it may do is fixed when it is opened.
class TokenObject final : public platform::handles::Object {
public:
    explicit TokenObject(DWORD access) : access(access) {}
    const DWORD access;
};

bool isShutdownPrivilege(const LUID& luid) {
    return luid.LowPart == kShutdownPrivilege.LowPart &&
           luid.HighPart == kShutdownPrivilege.HighPart;
}

}  // namespace

// Accepts only the pseudo-handle from GetCurrentProcess. The token goes into the handle table, so
// the caller closes it with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    if (token == nullptr || process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = platform::handles::add(std::make_shared<TokenObject>(desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The system name is ignored, and the privilege name must match exactly, including case.
BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) {
    if (name == nullptr || luid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (std::wstring(name) != SE_SHUTDOWN_NAME) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    *luid = kShutdownPrivilege;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength) {
    const auto object = platform::handles::getAs<TokenObject>(token);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The access asked for at opening decides: a token opened for query alone cannot change
    // privileges.
    if ((object->access & TOKEN_ADJUST_PRIVILEGES) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (disableAllPrivileges == FALSE && newState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    const bool wasEnabled = s.shutdownEnabled;
    bool allAssigned = true;
    // Starts from the current state, so a request that names no held privilege leaves it
    // unchanged.
    bool enable = s.shutdownEnabled;
    if (disableAllPrivileges != FALSE) {
        enable = false;
    } else {
        // The substitute knows one privilege: further entries cannot name a held one.
        if (newState->PrivilegeCount > 1)
            allAssigned = false;
        if (newState->PrivilegeCount >= 1) {
            const LUID_AND_ATTRIBUTES& entry = newState->Privileges[0];
            // Only the first entry is examined. With two entries, the first being the held
            // shutdown privilege, it is applied and the call still reports that not all were
            // assigned.
            if (isShutdownPrivilege(entry.Luid) && s.shutdownHeld)
                enable = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
            else
                allAssigned = false;
        }
    }
    s.shutdownEnabled = enable;
    const DWORD changed = wasEnabled != enable ? 1 : 0;
    if (returnLength != nullptr)
        *returnLength = sizeof(TOKEN_PRIVILEGES);
    if (previousState != nullptr) {
        if (bufferLength < sizeof(TOKEN_PRIVILEGES)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // Lists only what changed: enabling an already enabled privilege gives a count of 0. The
        // entry carries the earlier attributes, so passing the structure back as newState restores
        // them.
        previousState->PrivilegeCount = changed;
        previousState->Privileges[0] = {kShutdownPrivilege, wasEnabled ? SE_PRIVILEGE_ENABLED : 0};
    }
    // The call returns TRUE in both cases, so a caller learns from GetLastError whether the
    // privilege was really assigned.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace platform::process {

void reset() {
    // Must come before the lock, as endHung takes the same mutex. It also releases anyone still
    // waiting on a hung process.
    endHung();
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    s.outcome = Outcome::Ends;
    s.starts.clear();
    s.shutdowns.clear();
    s.hook = nullptr;
    s.systemDirectory = kDefaultSystemDirectory;
    s.shutdownHeld = true;
    // The start counter is not reset: an event from an earlier start may still be open, and
    // reusing its name would open that one instead of creating a new one.
    s.shutdownEnabled = false;
}

void setSystemDirectory(const std::wstring& directory) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    s.systemDirectory = directory;
}

void setShutdownPrivilegeHeld(bool held) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    s.shutdownHeld = held;
    if (!held)
        s.shutdownEnabled = false;
}

bool shutdownPrivilegeEnabled() {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    return s.shutdownEnabled;
}

void setOutcome(Outcome outcome) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    // Applies to later starts only; a process already started keeps the outcome it was given.
    s.outcome = outcome;
}

void endHung() {
    std::vector<HANDLE> hung;
    {
        ProcessState& s = state();
        std::lock_guard lock(s.mutex);
        // Taking the whole list under the lock gives each handle to one caller, so none is closed
        // twice, and leaves signalling and closing to run unlocked.
        hung.swap(s.hung);
    }
    for (HANDLE h : hung) {
        SetEvent(h);
        CloseHandle(h);
    }
}

void onStart(std::function<void(const StartRequest&)> hook) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces any earlier hook; an empty function switches it off.
    s.hook = std::move(hook);
}

std::vector<StartRequest> startRequests() {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    return s.starts;
}

std::vector<ShutdownRequest> shutdownRequests() {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    return s.shutdowns;
}

}  // namespace platform::process
