#include "sensors/HostActions.h"

#include <platform/win32.h>

#include <string>

#include "logging/Log.h"

namespace ci {

namespace {

template <typename... Args>
void logLine(const char* format, const Args&... args) {
    common::log::print("", 3, "CI", std::string(format), args...);
}

// Absolute paths only, and nothing from outside: no search path, no shell expansion.
constexpr wchar_t kInterpreter[] = L"C:\\Windows\\System32\\cmd.exe";
constexpr wchar_t kRestoreCommandLine[] =
    L"\"C:\\Windows\\System32\\cmd.exe\" /c \"c:\\RestoreWiFi\\restorewifi.bat\"";
constexpr DWORD kRestoreWaitMs = 60000;
constexpr DWORD kShutdownDelaySeconds = 2;

}  // namespace

void RunRestoreWiFi() {
    // CreateProcessW may write into the command line; it gets a copy.
    std::wstring commandLine = kRestoreCommandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(kInterpreter, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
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
    if (!InitiateSystemShutdownExW(nullptr, nullptr, kShutdownDelaySeconds, TRUE, FALSE,
                                   SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED))
        logLine("CSensor::ShutDownPC: ERROR - Shutdown refused, error %u",
                static_cast<unsigned>(GetLastError()));
}

}  // namespace ci
