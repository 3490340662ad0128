// Process and thread identity and memory counters, read from /proc.
#include "platform/Process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/Handles.h"
#include "platform/Sync.h"

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));  // the Windows pseudo-handle
}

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
    const int read = std::fscanf(f, "%llu %llu", &sizePages, &residentPages);
    std::fclose(f);
    if (read != 2)
        return FALSE;
    const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    // Committed private memory is closest to the virtual size on this platform.
    counters->PagefileUsage = static_cast<SIZE_T>(sizePages * page);
    counters->PeakPagefileUsage = counters->PagefileUsage;
    counters->WorkingSetSize = static_cast<SIZE_T>(residentPages * page);
    counters->PeakWorkingSetSize = counters->WorkingSetSize;
    return TRUE;
}

// ---- Program starts and shutdowns: recorded, never carried out ----

namespace {

struct ProcessState {
    std::mutex mutex;  // guards every member below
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
        s.starts.push_back(request);
        outcome = s.outcome;
        hook = s.hook;
        number = ++s.next;
    }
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
    HANDLE process = CreateEventW(nullptr, TRUE, ends ? TRUE : FALSE, name.c_str());
    if (!ends) {
        std::lock_guard lock(s.mutex);
        s.hung.push_back(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    }
    info->hProcess = process;
    info->hThread = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    info->dwProcessId = 1000 + number;
    info->dwThreadId = 2000 + number;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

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
    s.shutdowns.push_back(
        {timeoutSeconds, forceAppsClosed != FALSE, rebootAfterShutdown != FALSE, reason});
    return TRUE;
}

namespace platform::process {

void reset() {
    endHung();
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    s.outcome = Outcome::Ends;
    s.starts.clear();
    s.shutdowns.clear();
    s.hook = nullptr;
}

void setOutcome(Outcome outcome) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    s.outcome = outcome;
}

void endHung() {
    std::vector<HANDLE> hung;
    {
        ProcessState& s = state();
        std::lock_guard lock(s.mutex);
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
