#include "sensors/HostActions.h"

#include <platform/win32.h>

#include <string>

#include "ComponentCommon.h"
#include "logging/Log.h"

namespace ci {

namespace {

// The batch file's path is fixed; the interpreter is the one in the system directory, wherever
// Windows was installed. Nothing comes from the search path or the environment.
constexpr wchar_t kRestoreBatchFile[] = L"c:\\RestoreWiFi\\restorewifi.bat";
constexpr DWORD kRestoreWaitMs = 60000;
constexpr DWORD kShutdownDelaySeconds = 2;

bool interpreterPath(std::wstring* path) {
    WCHAR directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    *path = std::wstring(directory, length) + L"\\cmd.exe";
    return true;
}

// A shutdown is refused unless the caller's token has the privilege enabled; an ordinary
// account holds it disabled.
bool enableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Success with ERROR_NOT_ALL_ASSIGNED means the account does not hold it.
    const bool enabled =
        LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
        GetLastError() == ERROR_SUCCESS;
    const DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return enabled;
}

}  // namespace

void RunRestoreWiFi() {
    std::wstring interpreter;
    if (!interpreterPath(&interpreter)) {
        logLine("CSensor::RestoreWiFi: ERROR - Could not find the system directory, error %u",
                static_cast<unsigned>(GetLastError()));
        return;
    }
    // CreateProcessW may write into the command line; it gets a copy.
    std::wstring commandLine =
        L"\"" + interpreter + L"\" /c \"" + std::wstring(kRestoreBatchFile) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(interpreter.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        logLine("CSensor::RestoreWiFi: ERROR - Could not start the batch file, error %u",
                static_cast<unsigned>(GetLastError()));
        return;
    }
    // A batch file that hangs must not hold the sensor for ever.
    if (WaitForSingleObject(process.hProcess, kRestoreWaitMs) != WAIT_OBJECT_0)
        logLine("CSensor::RestoreWiFi: ERROR - The batch file did not end within %u ms",
                static_cast<unsigned>(kRestoreWaitMs));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void ShutDownComputer() {
    if (!enableShutdownPrivilege()) {
        logLine("CSensor::ShutDownPC: ERROR - Could not enable the shutdown privilege, error %u",
                static_cast<unsigned>(GetLastError()));
        return;
    }
    if (!InitiateSystemShutdownExW(nullptr, nullptr, kShutdownDelaySeconds, TRUE, FALSE,
                                   SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED))
        logLine("CSensor::ShutDownPC: ERROR - Shutdown refused, error %u",
                static_cast<unsigned>(GetLastError()));
}

}  // namespace ci
