// The USB arrival observer over a hidden window and device-change registrations.
#include "access/UsbObserver.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace hwdevicetvk::usb {

namespace {

// The instance the window procedure reports to; null once it has gone.
std::atomic<ObserverWindows*> gInstance{nullptr};

// Stop blocks its caller for this long when the first DestroyWindow fails.
constexpr DWORD kRetryDestroyMs = 1000;

}  // namespace

const char ObserverWindows::kClassName[] = "USBObserverClass";

// Compares raw bytes, which is a consistent order for map keys but not a numeric one: on
// little-endian Windows a Data1 of 0x100 sorts before 0x1.
bool GuidLess::operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

// A newer instance takes over the window procedure's reports from an older one.
ObserverWindows::ObserverWindows() { gInstance.store(this); }

ObserverWindows::~ObserverWindows() {
    // The exchange clears the pointer only if it still names this object, so a newer instance
    // stays in place. It needs a local copy because a failed exchange writes the current value
    // into it.
    ObserverWindows* self = this;
    gInstance.compare_exchange_strong(self, nullptr);
}

// The window belongs to the calling thread, which must process messages for callbacks to run. Stop
// has to come from that thread too, as Windows lets no other thread destroy the window.
bool ObserverWindows::Start() {
    if (running_)
        return true;
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(WNDCLASSEXA);
    windowClass.lpfnWndProc = ObserverWindowProc;
    windowClass.lpszClassName = kClassName;
    // Registration fails if the class name is already registered. running_ is then still false, so
    // Start can be tried again.
    if (RegisterClassExA(&windowClass) == 0)
        return false;
    // A failed creation leaves a running observer that hears nothing, as a missing window
    // cannot be told apart from a quiet system.
    window_ = CreateWindowExA(0, kClassName, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    running_ = true;
    return true;
}

void ObserverWindows::Stop() {
    if (!running_)
        return;
    // Notifications are withdrawn before the window they are delivered to is destroyed.
    running_ = false;
    UnsubscribeAllInterfaces();
    UnsubscribeAllHandles();
    arrival_.clear();
    removal_.clear();
    if (window_ == nullptr)
        return;
    if (!DestroyWindow(window_)) {
        Sleep(kRetryDestroyMs);
        DestroyWindow(window_);
    }
    window_ = nullptr;
    // Comes after the destruction, since Windows refuses to unregister a class that still has a
    // window.
    UnregisterClassA(kClassName, nullptr);
}

// Callers take the key out of the class they are leaving first, so a true result means another
// class still holds it.
bool ObserverWindows::heldByAnyClass(Key key) const {
    for (const auto& [guid, keys] : classKeys_)
        if (keys.count(key) != 0)
            return true;
    return false;
}

// Adds the callback's key to the class, registering with Windows for the first key only. A
// repeated subscription returns true and changes nothing. Arrivals share one list for all classes.
bool ObserverWindows::SubscribeInterface(const ObserverCallback* callback,
                                         const GUID* interfaceClass, bool portClass) {
    if (callback == nullptr || interfaceClass == nullptr)
        return false;
    const Key key = keyOf(callback);
    auto entry = classKeys_.find(*interfaceClass);
    if (entry == classKeys_.end()) {
        // Windows broadcasts port arrivals to top-level windows without registration, so a flag
        // that lets the window procedure pass them on is enough.
        if (portClass) {
            portFlag_ = true;
        } else if (classNotifications_.count(*interfaceClass) == 0) {
            DEV_BROADCAST_DEVICEINTERFACE_A filter{};
            filter.dbcc_size = sizeof(filter);
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = *interfaceClass;
            HDEVNOTIFY notification =
                RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            // Returns before classKeys_ is touched, so a later attempt for this class registers
            // afresh.
            if (notification == nullptr)
                return false;
            classNotifications_[*interfaceClass] = notification;
        }
        entry = classKeys_.emplace(*interfaceClass, std::set<Key>{}).first;
    } else if (entry->second.count(key) != 0) {
        return true;
    }
    // Every key a class holds is connected, so a key new to this class but held by another
    // only has its copy replaced.
    arrival_.disconnect(key);
    arrival_.connect(*callback);
    entry->second.insert(key);
    return true;
}

// Returns false when no class is subscribed. The notifications must be unregistered before the map
// holding them is cleared.
bool ObserverWindows::UnsubscribeAllInterfaces() {
    if (classKeys_.empty())
        return false;
    for (const auto& [guid, notification] : classNotifications_)
        UnregisterDeviceNotification(notification);
    classNotifications_.clear();
    arrival_.clear();
    classKeys_.clear();
    return true;
}

// Removes the key from one class per call, the first in GuidLess order that holds it. A callback
// subscribed to two classes therefore needs two calls, and stays connected after the first.
bool ObserverWindows::UnsubscribeCallback(Key key) {
    for (auto entry = classKeys_.begin(); entry != classKeys_.end(); ++entry) {
        if (entry->second.erase(key) == 0)
            continue;
        if (entry->second.empty()) {
            // A class subscribed as a port class may have no entry here, hence the check.
            auto notification = classNotifications_.find(entry->first);
            if (notification != classNotifications_.end()) {
                UnregisterDeviceNotification(notification->second);
                classNotifications_.erase(notification);
            }
            // This invalidates the iterator, which is fine because the function returns before the
            // loop could advance it.
            classKeys_.erase(entry);
        }
        // Other classes holding the key still want it called.
        if (!heldByAnyClass(key))
            arrival_.disconnect(key);
        return true;
    }
    return false;
}

bool ObserverWindows::UnsubscribeInterface(const GUID* interfaceClass) {
    if (interfaceClass == nullptr)
        return false;
    auto entry = classKeys_.find(*interfaceClass);
    if (entry == classKeys_.end())
        return false;
    auto notification = classNotifications_.find(*interfaceClass);
    if (notification != classNotifications_.end()) {
        UnregisterDeviceNotification(notification->second);
        classNotifications_.erase(notification);
    }
    // The keys are moved out and the entry erased before the loop, so heldByAnyClass looks at the
    // other classes alone. If this class held keys 1 and 2 and another holds 2, then 1 is
    // disconnected and 2 stays.
    const std::set<Key> keys = std::move(entry->second);
    classKeys_.erase(entry);
    for (Key key : keys)
        if (!heldByAnyClass(key))
            arrival_.disconnect(key);
    return true;
}

// Works like SubscribeInterface, but per device handle and with the removal list. A failed
// registration leaves no entry behind.
bool ObserverWindows::SubscribeHandle(const ObserverCallback* callback, HANDLE deviceHandle) {
    if (callback == nullptr)
        return false;
    const Key key = keyOf(callback);
    auto entry = handleKeys_.find(deviceHandle);
    if (entry == handleKeys_.end()) {
        if (handleNotifications_.count(deviceHandle) == 0) {
            DEV_BROADCAST_HANDLE filter{};
            filter.dbch_size = sizeof(filter);
            filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
            filter.dbch_handle = deviceHandle;
            HDEVNOTIFY notification =
                RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (notification == nullptr)
                return false;
            handleNotifications_[deviceHandle] = notification;
        }
        entry = handleKeys_.emplace(deviceHandle, std::set<Key>{}).first;
    } else if (entry->second.count(key) != 0) {
        return true;
    }
    // The key may already be connected for another handle; disconnecting first keeps it from being
    // connected twice.
    removal_.disconnect(key);
    removal_.connect(*callback);
    entry->second.insert(key);
    return true;
}

bool ObserverWindows::UnsubscribeAllHandles() {
    if (handleKeys_.empty())
        return false;
    for (const auto& [handle, notification] : handleNotifications_)
        UnregisterDeviceNotification(notification);
    handleNotifications_.clear();
    removal_.clear();
    handleKeys_.clear();
    return true;
}

// Also called by the window procedure once a handle's device has gone. Returns false for a handle
// without subscriptions.
bool ObserverWindows::UnsubscribeHandle(HANDLE deviceHandle) {
    auto entry = handleKeys_.find(deviceHandle);
    if (entry == handleKeys_.end())
        return false;
    auto notification = handleNotifications_.find(deviceHandle);
    if (notification != handleNotifications_.end()) {
        UnregisterDeviceNotification(notification->second);
        handleNotifications_.erase(notification);
    }
    const std::set<Key> keys = std::move(entry->second);
    handleKeys_.erase(entry);
    // A key watching another handle still wants that handle's removal.
    for (Key key : keys) {
        // The handle's own entry is already erased, so this scan finds only other handles that
        // hold the key.
        bool elsewhere = false;
        for (const auto& [handle, others] : handleKeys_)
            elsewhere = elsewhere || others.count(key) != 0;
        if (!elsewhere)
            removal_.disconnect(key);
    }
    return true;
}

LRESULT CALLBACK ObserverWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ObserverWindows* observer = gInstance.load();
    if (message != WM_DEVICECHANGE || observer == nullptr)
        return DefWindowProcA(window, message, wParam, lParam);
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    // Some device-change messages, such as a general device tree change, carry no data block.
    if (header == nullptr)
        return 0;
    if (wParam == DBT_DEVICEARRIVAL) {
        // Interface arrivals need no flag because they come from the registrations. The callbacks
        // get a null handle and are not told which class arrived.
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE ||
            (header->dbch_devicetype == DBT_DEVTYP_PORT && observer->portFlag_))
            observer->arrival_.emit(nullptr, kArrived, 0, nullptr);
    } else if (wParam == DBT_DEVICEREMOVECOMPLETE &&
               header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        // The device type was checked above, so the block can be read as the handle form.
        HANDLE handle = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam)->dbch_handle;
        // The callbacks must run before UnsubscribeHandle, which disconnects those that watch no
        // other handle. The handle is passed along because one list serves all handles.
        observer->removal_.emit(handle, kRemoved, 0, nullptr);
        observer->UnsubscribeHandle(handle);
    }
    return 0;
}

void ObserverDeleter::operator()(ObserverPlatformInterface* observer) const {
    if (observer == nullptr)
        return;
    // Stop does this as well, but returns early when the observer is not running. The destructor
    // does not stop anything itself, so Stop must precede the delete.
    observer->UnsubscribeAllInterfaces();
    observer->UnsubscribeAllHandles();
    observer->Stop();
    delete observer;
}

// The first call creates and starts the observer, and its thread becomes the window's owner;
// concurrent callers wait until that is done. The reference is to the shared pointer itself, so
// resetting it affects every caller, and call_once will not create another.
ObserverPtr& GetUsbObserver() {
    static ObserverPtr instance;
    static std::once_flag created;
    std::call_once(created, [] {
        instance.reset(new ObserverWindows());
        instance->Start();
    });
    return instance;
}

}  // namespace hwdevicetvk::usb
