// Process-wide service that turns the system's device-change broadcasts into calls of
// subscribers' callbacks: device-interface (and, on request, port) arrivals, and the removal of
// the device behind a subscribed handle. It listens through one hidden top-level window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <modularity/Signal.h>
#include <platform/win32.h>

namespace hwdevicetvk::usb {

// The library callback form: (device handle, kind, value, data). Arrivals come as
// (null, kArrived, 0, null), removals as (handle, kRemoved, 0, null).
using ObserverCallback = std::function<void(void*, std::int32_t, unsigned, void*)>;
inline constexpr std::int32_t kRemoved = 3;
inline constexpr std::int32_t kArrived = 4;

// Orders class GUIDs as 16 unsigned bytes in memory order.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
};

// A subscriber is keyed by the address of the callback object it passed, so subscribing the
// same object again replaces its copy and a later unsubscribe names it by that address.
// Not thread-safe: subscribe, unsubscribe, Start and Stop come from the window's thread, which
// is also where broadcasts are delivered. A callback may subscribe or unsubscribe from its own
// notification (say, stop watching the handle that went): the maps change at once, the signals
// once every subscriber of that notification has been called.
class ObserverPlatformInterface {
public:
    using Key = std::intptr_t;
    using Signal = common::modularity::Signal<void*, std::int32_t, unsigned, void*>;

    virtual ~ObserverPlatformInterface() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() const { return running_; }
    virtual bool Reserved4() { return true; }
    virtual bool SubscribeInterface(const ObserverCallback* callback, const GUID* interfaceClass,
                                    bool portClass) = 0;
    virtual bool UnsubscribeAllInterfaces() = 0;
    virtual bool UnsubscribeCallback(Key key) = 0;
    virtual bool UnsubscribeInterface(const GUID* interfaceClass) = 0;
    virtual bool SubscribeHandle(const ObserverCallback* callback, HANDLE deviceHandle) = 0;
    virtual bool UnsubscribeAllHandles() = 0;
    virtual bool Reserved11(std::uint32_t) { return false; }
    virtual bool UnsubscribeHandle(HANDLE deviceHandle) = 0;

    static Key keyOf(const ObserverCallback* callback) {
        return reinterpret_cast<Key>(callback);
    }

protected:
    bool running_ = false;
    Signal arrival_;
    Signal removal_;
    std::map<GUID, std::set<Key>, GuidLess> classKeys_;
    std::map<HANDLE, std::set<Key>> handleKeys_;
};

class ObserverWindows : public ObserverPlatformInterface {
public:
    ObserverWindows();
    // Forgets itself in the window procedure, so a window that outlived the instance (its
    // destruction failed) no longer reaches it.
    ~ObserverWindows() override;

    bool Start() override;
    // Also ends every subscription and registration: they belonged to the window that goes.
    void Stop() override;
    bool SubscribeInterface(const ObserverCallback* callback, const GUID* interfaceClass,
                            bool portClass) override;
    bool UnsubscribeAllInterfaces() override;
    bool UnsubscribeCallback(Key key) override;
    bool UnsubscribeInterface(const GUID* interfaceClass) override;
    bool SubscribeHandle(const ObserverCallback* callback, HANDLE deviceHandle) override;
    bool UnsubscribeAllHandles() override;
    bool UnsubscribeHandle(HANDLE deviceHandle) override;

    HWND window() const { return window_; }

    static const char kClassName[];

private:
    friend LRESULT CALLBACK ObserverWindowProc(HWND, UINT, WPARAM, LPARAM);

    bool heldByAnyClass(Key key) const;

    HWND window_ = nullptr;
    bool portFlag_ = false;
    std::map<GUID, HDEVNOTIFY, GuidLess> classNotifications_;
    std::map<HANDLE, HDEVNOTIFY> handleNotifications_;
};

LRESULT CALLBACK ObserverWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct ObserverDeleter {
    void operator()(ObserverPlatformInterface* observer) const;
};
using ObserverPtr = std::unique_ptr<ObserverPlatformInterface, ObserverDeleter>;

// The single instance, created and started on first use, exactly once even when first used
// from several threads at a time.
ObserverPtr& GetUsbObserver();

}  // namespace hwdevicetvk::usb
