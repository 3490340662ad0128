// Window classes, windows and device-change notifications: just enough of the window manager
// for a hidden window that hears about USB arrivals and removals.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

// Messages are delivered by calling the window procedure synchronously on the thread that
// broadcasts them (there is no message loop). All calls are thread-safe; no lock is held while
// a window procedure runs, so it may call back into these functions.

using LRESULT = LONG_PTR;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using ATOM = WORD;
using HDEVNOTIFY = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};

inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;

inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

inline constexpr DWORD DBT_DEVTYP_PORT = 0x00000003;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// Names run on past the end of the records, in the sender's buffer.
struct DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
};

struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};

struct DEV_BROADCAST_PORT_A {
    DWORD dbcp_size;
    DWORD dbcp_devicetype;
    DWORD dbcp_reserved;
    char dbcp_name[1];
};

// Class names compare without regard to case; hInstance is not part of a class's identity.
ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass);
BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance);
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param);
// Sends WM_DESTROY to the window's procedure, then forgets the window. Notifications
// registered for it stay registered until unregistered, but reach nobody.
BOOL WINAPI DestroyWindow(HWND window);
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// filter: a DEV_BROADCAST_DEVICEINTERFACE_A or a DEV_BROADCAST_HANDLE with its size set;
// only DEVICE_NOTIFY_WINDOW_HANDLE is supported.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY notification);

namespace platform::windows {

// Test and simulator control; product code never calls it.

// Each returns how many window procedure calls it made.
// An interface arrival goes once per notification registered for guid, to live windows.
int broadcastInterfaceArrival(const GUID& guid, const std::string& path = "");
// A port arrival goes once to every live top-level window, registered or not.
int broadcastPortArrival(const std::string& portName = "COM3");
// A removal goes once per notification registered for handle, to live windows.
int broadcastHandleRemoval(HANDLE handle);

// The next `times` calls fail (FALSE or null, with ERROR_NOT_ENOUGH_MEMORY).
void failRegisterClass(int times = 1);
void failCreateWindow(int times = 1);
void failDestroyWindow(int times = 1);
void failRegisterDeviceNotification(int times = 1);

int classCount();
int windowCount();
int notificationCount();  // registered and not yet unregistered, whatever their window's state
int notificationCount(const GUID& guid);
int notificationCount(HANDLE handle);
// The device handles some window registered a notification for, each once.
std::vector<HANDLE> notifiedHandles();

// Forgets every class, window, registration and pending failure.
void reset();

}  // namespace platform::windows
