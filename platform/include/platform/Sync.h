// Events and waits. Every timed wait runs on the platform clock, so in virtual time a wait that
// nobody satisfies ends at once and moves the clock on by its timeout.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Files.h"
#include "platform/Types.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// Named events share one namespace; names compare case-sensitively, as on Windows. Creating a
// name that exists returns that event (its reset mode and state unchanged) with
// ERROR_ALREADY_EXISTS; a new event leaves ERROR_SUCCESS. Failure returns null.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// Null with ERROR_FILE_NOT_FOUND when no event has that name.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A satisfied wait takes what it waited for: an auto-reset event is reset, and only one waiter
// is released by one SetEvent. A handle that names nothing waitable gives WAIT_FAILED with
// ERROR_INVALID_HANDLE. With waitAll, every object must be signalled at the same moment.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

namespace platform::sync {

// Whether an event handle is signalled now, without consuming it; false for a bad handle.
// For tests that look at an event without waking anyone.
bool isSignalled(HANDLE event);
// Whether a named event exists (some handle to it is still open).
bool eventExists(const std::wstring& name);
// Number of threads blocked in a wait of this layer, so that tests can wait until a waiter
// has really started waiting before they signal it.
std::size_t blockedWaiters();

}  // namespace platform::sync
