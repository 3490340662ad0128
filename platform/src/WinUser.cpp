// The window manager: classes, windows and device-change notification registrations, with
// synchronous delivery of broadcasts to window procedures.
#include "platform/WinUser.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/SetupApi.h"  // ERROR_INVALID_DATA

namespace {

// Keeps window classes, windows and device notification registrations in global maps and sends
// device broadcasts to window procedures on the caller's thread. A class must be registered before
// a window is created from it, and a window must exist before it can register for notifications. A
// broadcast takes a snapshot of its recipients under the global lock, then calls them with the
// lock released, so a procedure may call back into these functions. Pending failure counts let
// chosen calls fail on purpose.
struct Window {
    std::string classKey;
    WNDPROC proc = nullptr;
    HWND parent = nullptr;
};

// The type decides which key matters: guid for device interface registrations, handle for handle
// registrations. The other one keeps its default.
struct Notification {
    HWND window = nullptr;
    DWORD type = 0;
    GUID guid{};
    HANDLE handle = nullptr;
};

// Each count is the number of coming calls that will still fail.
struct Failures {
    int registerClass = 0;
    int createWindow = 0;
    int destroyWindow = 0;
    int registerNotification = 0;
};

// Guards everything below; never held while a window procedure runs.
std::mutex gLock;
// Keyed by the lower-cased class name, see classKey.
std::map<std::string, WNDPROC> gClasses;
std::map<HWND, Window> gWindows;
std::map<HDEVNOTIFY, Notification> gNotifications;
Failures gFailures;
// Window and notification ids count up and are never reused, so a stale one stays invalid.
std::uintptr_t gNextId = 0x10000;

// Class names compare without regard to case, so "MyWnd" and "MYWND" share one key. The lambda
// takes unsigned char because tolower is undefined for negative values. The name must not be null.
std::string classKey(LPCSTR name) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// The caller holds gLock. Uses up one pending failure and sets the last error: a count of 2 makes
// two calls fail and lets the third through.
bool takeFailure(int& pending) {
    if (pending <= 0)
        return false;
    --pending;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

// The caller holds gLock. Windows and notifications draw from the same counter, so their ids never
// coincide; the first one is 0x10010.
void* nextId() {
    gNextId += 0x10;
    return reinterpret_cast<void*>(gNextId);
}

// Holds all that is needed to call a procedure without gLock. A null notification marks a
// recipient chosen without a registration.
struct Delivery {
    HWND window;
    WNDPROC proc;
    HDEVNOTIFY notification;
};

// The window may have gone while earlier procedures ran; such a delivery is dropped.
int deliver(const std::vector<Delivery>& deliveries, WPARAM event,
            const std::vector<BYTE>& record) {
    int calls = 0;
    for (const auto& delivery : deliveries) {
        {
            // The lock ends with this block, before the procedure runs; gLock is not recursive, so
            // a procedure calling back in would otherwise deadlock.
            std::lock_guard<std::mutex> lock(gLock);
            if (gWindows.count(delivery.window) == 0)
                continue;
        }
        // Each procedure gets its own copy, so one that scribbles on it misleads nobody else.
        std::vector<BYTE> copy = record;
        if (delivery.notification != nullptr) {
            auto* handleRecord = reinterpret_cast<DEV_BROADCAST_HANDLE*>(copy.data());
            // Only handle records have a field for the registration id. An interface record goes
            // out unchanged although its delivery carries an id too.
            if (handleRecord->dbch_devicetype == DBT_DEVTYP_HANDLE)
                handleRecord->dbch_hdevnotify = delivery.notification;
        }
        delivery.proc(delivery.window, WM_DEVICECHANGE, event,
                      reinterpret_cast<LPARAM>(copy.data()));
        ++calls;
    }
    return calls;
}

// Lists matches in registration order, since ids count up and the map is sorted by them. A window
// with two matching registrations appears twice and is called twice. Registrations whose window is
// gone are skipped here, as destroying a window does not remove them.
template <typename Match>
std::vector<Delivery> registeredFor(Match match) {
    std::vector<Delivery> deliveries;
    std::lock_guard<std::mutex> lock(gLock);
    for (const auto& [id, notification] : gNotifications) {
        auto window = gWindows.find(notification.window);
        if (window != gWindows.end() && match(notification))
            deliveries.push_back({window->first, window->second.proc, id});
    }
    return deliveries;
}

}  // namespace

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass) {
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXA) ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
        windowClass->lpszClassName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(gLock);
    // Comes after the argument checks and before the insert, so invalid arguments don't use up a
    // planned failure and a failed call adds no class.
    if (takeFailure(gFailures.registerClass))
        return 0;
    const auto [it, added] =
        gClasses.emplace(classKey(windowClass->lpszClassName), windowClass->lpfnWndProc);
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // gLock guards this static as well. Values stay between 0xC000 and 0xFFFE, so a success is
    // never mistaken for the 0 that reports failure. Windows find their class by name, not by
    // atom.
    static ATOM nextAtom = 0xC000;
    return nextAtom == 0xFFFF ? (nextAtom = 0xC000) : nextAtom++;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
    if (className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string key = classKey(className);
    std::lock_guard<std::mutex> lock(gLock);
    auto found = gClasses.find(key);
    if (found == gClasses.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class stays registered while a window still carries its key, so the caller has to destroy
    // those windows first.
    for (const auto& [hwnd, window] : gWindows) {
        if (window.classKey == key) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    gClasses.erase(found);
    return TRUE;
}

// Only the class name and the parent matter; the unnamed parameters are ignored. No message is
// sent to the procedure during creation.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int,
                            HWND parent, HMENU, HINSTANCE, LPVOID) {
    if (className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string key = classKey(className);
    std::lock_guard<std::mutex> lock(gLock);
    if (takeFailure(gFailures.createWindow))
        return nullptr;
    auto found = gClasses.find(key);
    if (found == gClasses.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    if (parent != nullptr && gWindows.count(parent) == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND window = nextId();
    // The window takes its own copy of the procedure, so later delivery needs no class lookup.
    gWindows.emplace(window, Window{key, found->second, parent});
    return window;
}

BOOL WINAPI DestroyWindow(HWND window) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(gLock);
        auto found = gWindows.find(window);
        if (found == gWindows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Tested before WM_DESTROY goes out, so a planned failure leaves the window intact and the
        // call can be repeated. An unknown handle doesn't use up a failure.
        if (takeFailure(gFailures.destroyWindow))
            return FALSE;
        proc = found->second.proc;
    }
    // Runs unlocked and with the window still in the map, so the procedure can unregister its
    // notifications or make other calls with its own handle.
    proc(window, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(gLock);
    // Erases by key because the map may have changed while the lock was released, which makes an
    // iterator from the first lookup unreliable. If the window is already gone, this does nothing.
    gWindows.erase(window);
    // Children go with their parent.
    for (auto it = gWindows.begin(); it != gWindows.end();)
        it = it->second.parent == window ? gWindows.erase(it) : std::next(it);
    return TRUE;
}

// Accepts every message with 0 and has no side effects.
LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (filter == nullptr || flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The device broadcast structures begin with this common header, so type and size can be read
    // before the full layout is known.
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    Notification notification;
    notification.window = recipient;
    notification.type = header->dbch_devicetype;
    // The declared size is checked before the cast, so fields beyond a short filter are not read.
    // A short filter or another device type ends in ERROR_INVALID_DATA.
    if (notification.type == DBT_DEVTYP_DEVICEINTERFACE &&
        header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        notification.guid =
            static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
    } else if (notification.type == DBT_DEVTYP_HANDLE &&
               header->dbch_size >= sizeof(DEV_BROADCAST_HANDLE)) {
        notification.handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
    } else {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gLock);
    // Checked under the same lock as the insert, so the window can't disappear between the two.
    if (gWindows.count(recipient) == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (takeFailure(gFailures.registerNotification))
        return nullptr;
    HDEVNOTIFY id = nextId();
    gNotifications.emplace(id, notification);
    return id;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY notification) {
    std::lock_guard<std::mutex> lock(gLock);
    // Nothing erased means the id is unknown or was already unregistered.
    if (gNotifications.erase(notification) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace platform::windows {

int broadcastInterfaceArrival(const GUID& guid, const std::string& path) {
    // The structure already has room for one name character, so adding path.size() leaves space
    // for the terminating NUL, which the zero fill provides.
    std::vector<BYTE> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size(), 0);
    auto* arrival = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(record.data());
    arrival->dbcc_size = static_cast<DWORD>(record.size());
    arrival->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    arrival->dbcc_classguid = guid;
    std::memcpy(arrival->dbcc_name, path.data(), path.size());
    const auto deliveries = registeredFor([&](const Notification& n) {
        return n.type == DBT_DEVTYP_DEVICEINTERFACE && n.guid == guid;
    });
    // The result counts procedure calls, not distinct windows.
    return deliver(deliveries, DBT_DEVICEARRIVAL, record);
}

int broadcastPortArrival(const std::string& portName) {
    std::vector<BYTE> record(sizeof(DEV_BROADCAST_PORT_A) + portName.size(), 0);
    auto* arrival = reinterpret_cast<DEV_BROADCAST_PORT_A*>(record.data());
    arrival->dbcp_size = static_cast<DWORD>(record.size());
    arrival->dbcp_devicetype = DBT_DEVTYP_PORT;
    std::memcpy(arrival->dbcp_name, portName.data(), portName.size());
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> lock(gLock);
        // Port arrivals need no registration: the top-level windows, those without a parent, get
        // them in order of creation.
        for (const auto& [hwnd, window] : gWindows)
            if (window.parent == nullptr)
                deliveries.push_back({hwnd, window.proc, nullptr});
    }
    return deliver(deliveries, DBT_DEVICEARRIVAL, record);
}

int broadcastHandleRemoval(HANDLE handle) {
    // The registration id stays zero here, because deliver writes each recipient's own id into its
    // copy.
    std::vector<BYTE> record(sizeof(DEV_BROADCAST_HANDLE), 0);
    auto* removal = reinterpret_cast<DEV_BROADCAST_HANDLE*>(record.data());
    removal->dbch_size = static_cast<DWORD>(record.size());
    removal->dbch_devicetype = DBT_DEVTYP_HANDLE;
    removal->dbch_handle = handle;
    removal->dbch_nameoffset = -1;
    const auto deliveries = registeredFor([&](const Notification& n) {
        return n.type == DBT_DEVTYP_HANDLE && n.handle == handle;
    });
    return deliver(deliveries, DBT_DEVICEREMOVECOMPLETE, record);
}

// Sets the count instead of adding to it, so 0 cancels failures still pending.
void failRegisterClass(int times) {
    std::lock_guard<std::mutex> lock(gLock);
    gFailures.registerClass = times;
}

void failCreateWindow(int times) {
    std::lock_guard<std::mutex> lock(gLock);
    gFailures.createWindow = times;
}

void failDestroyWindow(int times) {
    std::lock_guard<std::mutex> lock(gLock);
    gFailures.destroyWindow = times;
}

void failRegisterDeviceNotification(int times) {
    std::lock_guard<std::mutex> lock(gLock);
    gFailures.registerNotification = times;
}

int classCount() {
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(gClasses.size());
}

int windowCount() {
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(gWindows.size());
}

int notificationCount() {
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(gNotifications.size());
}

// Counts registrations, so a window registered twice for the same GUID adds two.
int notificationCount(const GUID& guid) {
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(std::count_if(gNotifications.begin(), gNotifications.end(), [&](auto& n) {
        return n.second.type == DBT_DEVTYP_DEVICEINTERFACE && n.second.guid == guid;
    }));
}

int notificationCount(HANDLE handle) {
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(std::count_if(gNotifications.begin(), gNotifications.end(), [&](auto& n) {
        return n.second.type == DBT_DEVTYP_HANDLE && n.second.handle == handle;
    }));
}

// Lists a handle once however many registrations name it, in the order of first registration.
std::vector<HANDLE> notifiedHandles() {
    std::lock_guard<std::mutex> lock(gLock);
    std::vector<HANDLE> handles;
    for (const auto& n : gNotifications)
        if (n.second.type == DBT_DEVTYP_HANDLE &&
            std::find(handles.begin(), handles.end(), n.second.handle) == handles.end())
            handles.push_back(n.second.handle);
    return handles;
}

// Drops everything without sending WM_DESTROY. gNextId keeps counting, so handles from before the
// reset can't match new windows or registrations.
void reset() {
    std::lock_guard<std::mutex> lock(gLock);
    gClasses.clear();
    gWindows.clear();
    gNotifications.clear();
    gFailures = Failures{};
}

}  // namespace platform::windows
