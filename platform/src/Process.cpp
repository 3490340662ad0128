// Process and thread identity and memory counters, read from /proc.
#include "platform/Process.h"

#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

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
