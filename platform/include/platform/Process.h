// Process and thread identity, process memory counters.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Types.h"

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);

// Starting programs and shutting the machine down. The substitute never starts anything: each
// request is recorded for tests, and a started "process" is a waitable handle that ends at
// once, or hangs until a test ends it.
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD SHTDN_REASON_MAJOR_OTHER = 0x00000000;
inline constexpr DWORD SHTDN_REASON_FLAG_PLANNED = 0x80000000;

// The process handle is signalled when the process ends; close both handles.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL InitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeoutSeconds,
                               BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);

namespace platform::process {

// Test control; product code never calls it.

struct StartRequest {
    std::wstring application;
    std::wstring commandLine;
    DWORD creationFlags = 0;
};
struct ShutdownRequest {
    DWORD timeoutSeconds = 0;
    bool force = false;
    bool reboot = false;
    DWORD reason = 0;
};
// What a started process does: ends at once (exit code 0), hangs until endHung(), or fails to
// start (CreateProcessW returns FALSE with ERROR_FILE_NOT_FOUND).
enum class Outcome { Ends, Hangs, FailsToStart };

// Forgets the requests, ends hung processes, back to Outcome::Ends and no start hook.
void reset();
void setOutcome(Outcome outcome);
// Ends every hung process.
void endHung();
// Called on the requesting thread inside CreateProcessW, after the request is recorded.
void onStart(std::function<void(const StartRequest&)> hook);
std::vector<StartRequest> startRequests();
std::vector<ShutdownRequest> shutdownRequests();

}  // namespace platform::process
