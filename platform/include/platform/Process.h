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
// Fails with ERROR_PRIVILEGE_NOT_HELD unless the shutdown privilege is enabled in the process's
// token (AdjustTokenPrivileges).
BOOL InitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeoutSeconds,
                               BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);

// The system directory, without a trailing backslash. Returns the characters written without
// the null, or, when the buffer is too small, the size needed with the null.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// The process's access token and its privileges. The substitute knows one privilege, the
// shutdown privilege, which the account holds (unless a test says otherwise) and which starts
// disabled, as for an ordinary interactive user.
struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
using PHANDLE = HANDLE*;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr const wchar_t* SE_SHUTDOWN_NAME = L"SeShutdownPrivilege";

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// Unknown names fail with ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Succeeds when the token was opened for adjusting; GetLastError() is then ERROR_SUCCESS, or
// ERROR_NOT_ALL_ASSIGNED when the account does not hold a privilege asked for (which stays
// disabled). previousState, when given room for one entry, receives the privileges changed.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength);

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

// Forgets the requests, ends hung processes, back to Outcome::Ends and no start hook, the
// default system directory and the shutdown privilege held but disabled.
void reset();
void setOutcome(Outcome outcome);
// Ends every hung process.
void endHung();
// Called on the requesting thread inside CreateProcessW, after the request is recorded.
void onStart(std::function<void(const StartRequest&)> hook);
std::vector<StartRequest> startRequests();
// The shutdowns the system accepted.
std::vector<ShutdownRequest> shutdownRequests();
// Default "C:\\Windows\\System32".
void setSystemDirectory(const std::wstring& directory);
// Whether the account holds the shutdown privilege (it can be enabled only then); default yes.
void setShutdownPrivilegeHeld(bool held);
bool shutdownPrivilegeEnabled();

}  // namespace platform::process
