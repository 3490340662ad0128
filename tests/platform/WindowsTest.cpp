// The window manager: classes, windows, device-change registrations and broadcast delivery.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <platform/win32.h>

namespace {

// Tests a substitute for window classes, windows, device notifications and the broadcasts that
// reach them. The fixture empties the substitute and registers ProbeClass, whose procedure copies
// each WM_DEVICECHANGE into gReceived and then runs the optional gOnDeviceChange hook. Tests
// create windows, register filters, trigger a broadcast through platform::windows and compare the
// returned call count with what the procedure recorded. Two tables drive the delivery rules and
// the injected failures; single tests cover lifetimes, callbacks during delivery and refused
// input.
constexpr GUID kClassA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kClassA in the last byte alone, so a comparison that stopped short of the full GUID
// would deliver to the wrong registration.
constexpr GUID kClassB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
// Made-up values that are only registered and compared, never used to reach a device.
HANDLE const kHandleH = reinterpret_cast<HANDLE>(0x1234);
HANDLE const kHandleK = reinterpret_cast<HANDLE>(0x5678);

// What one WM_DEVICECHANGE carried, copied while the record was valid.
struct Received {
    HWND window;
    WPARAM event;
    DWORD size;
    DWORD type;
    // The fields from here on depend on the type: guid and name for an interface, handle and
    // notification for a handle, name alone for a port. The others stay empty.
    GUID guid;
    HANDLE handle;
    HDEVNOTIFY notification;
    std::string name;
};

// A window procedure is a plain function without a test object, so it reports through these
// globals, which SetUp clears.
std::vector<Received> gReceived;
int gDestroyed = 0;
// Lets a test act from inside a delivery, for example to destroy a window while the broadcast is
// still running.
std::function<void(HWND)> gOnDeviceChange;

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Counted and then passed on, since this message also goes to the default procedure below.
    if (message == WM_DESTROY)
        ++gDestroyed;
    if (message != WM_DEVICECHANGE)
        return DefWindowProcA(window, message, wParam, lParam);
    // All device records begin with this header, so its type field must be read before lParam can
    // be cast to the full record.
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    Received r{window, wParam, header->dbch_size, header->dbch_devicetype, {}, nullptr, nullptr, ""};
    if (r.type == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
        r.guid = d->dbcc_classguid;
        r.name = d->dbcc_name;
    } else if (r.type == DBT_DEVTYP_HANDLE) {
        const auto* d = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam);
        r.handle = d->dbch_handle;
        r.notification = d->dbch_hdevnotify;
    } else if (r.type == DBT_DEVTYP_PORT) {
        r.name = reinterpret_cast<const DEV_BROADCAST_PORT_A*>(lParam)->dbcp_name;
    }
    // Stored before the hook runs, so the call is on record whatever the hook destroys.
    gReceived.push_back(r);
    if (gOnDeviceChange)
        gOnDeviceChange(window);
    return 0;
}

// Only the fields set here matter to the tests; the rest stay zero. The name is kept as a pointer,
// so it must outlive the registration call.
WNDCLASSEXA windowClass(LPCSTR name) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(WNDCLASSEXA);
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = name;
    return wc;
}

// The style is 0 in both cases, so the parent argument alone makes the difference between a
// top-level window and a child. Returns null when ProbeClass is not registered.
HWND createWindow(HWND parent = nullptr) {
    return CreateWindowExA(0, "ProbeClass", nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, parent, nullptr, nullptr, nullptr);
}

// Asks for arrivals of one interface class. The filter's name stays empty, as the class GUID does
// the selecting.
HDEVNOTIFY registerInterface(HWND window, const GUID& guid) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = guid;
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// Asks for news of one device handle. The returned notification handle is the one a removal
// message carries back.
HDEVNOTIFY registerHandle(HWND window, HANDLE handle) {
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = handle;
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first because it also drops window classes; ProbeClass has to be registered
        // after it.
        platform::windows::reset();
        gReceived.clear();
        gDestroyed = 0;
        gOnDeviceChange = nullptr;
        const WNDCLASSEXA wc = windowClass("ProbeClass");
        ASSERT_NE(RegisterClassExA(&wc), 0);
    }
    void TearDown() override {
        // The hook may hold references to locals of the test body that has just ended, so it must
        // not survive into later calls.
        gOnDeviceChange = nullptr;
        platform::windows::reset();
    }
};

enum class Broadcast { InterfaceA, Port, RemovalH };

// window is an index into the windows the test creates, and isHandle chooses whether handle or
// guid is used.
struct Registration {
    int window;
    bool isHandle;
    GUID guid;
    HANDLE handle;
};

struct DeliveryCase {
    const char* name;
    int topLevelWindows;
    bool childOfFirst;  // one more window, a child of window 0
    std::vector<Registration> registrations;
    Broadcast broadcast;
    int calls;
    // event, type and size are compared for each received message, so rows that expect 0 calls
    // never use them.
    WPARAM event;
    DWORD type;
    DWORD size;
};

// GoogleTest finds this by its name and signature and prints the row's name instead of its raw
// bytes.
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

// Joins the parameter to the shared fixture, so each row starts with an empty substitute and a
// registered ProbeClass.
class DeliveryTest : public WindowsTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, ReachesExactlyTheRightWindows) {
    const DeliveryCase& c = GetParam();
    std::vector<HWND> windows;
    for (int i = 0; i < c.topLevelWindows; ++i)
        windows.push_back(createWindow());
    // The child is added last, so its index equals topLevelWindows. InterfaceToRegisteredChild has
    // one top-level window and therefore registers window 1.
    if (c.childOfFirst)
        windows.push_back(createWindow(windows[0]));
    for (HWND w : windows)
        ASSERT_NE(w, nullptr);
    for (const auto& r : c.registrations)
        ASSERT_NE(r.isHandle ? registerHandle(windows[r.window], r.handle)
                             : registerInterface(windows[r.window], r.guid),
                  nullptr);

    int calls = 0;
    switch (c.broadcast) {
    case Broadcast::InterfaceA:
        calls = platform::windows::broadcastInterfaceArrival(kClassA, "\\\\?\\usb#probe");
        break;
    case Broadcast::Port:
        calls = platform::windows::broadcastPortArrival("COM7");
        break;
    case Broadcast::RemovalH:
        calls = platform::windows::broadcastHandleRemoval(kHandleH);
        break;
    }
    // The substitute's own count and the procedure's record must both match; either alone could
    // hide a call that was counted but not delivered.
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(static_cast<int>(gReceived.size()), c.calls);
    for (const auto& r : gReceived) {
        EXPECT_EQ(r.event, c.event);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.size, c.size);
        if (c.broadcast == Broadcast::InterfaceA) {
            EXPECT_EQ(r.guid, kClassA);
            EXPECT_EQ(r.name, "\\\\?\\usb#probe");
        } else if (c.broadcast == Broadcast::Port) {
            EXPECT_EQ(r.name, "COM7");
        } else {
            EXPECT_EQ(r.handle, kHandleH);
            // Checks only that some registration is named; RemovalCarriesTheRegistrationItAnswers
            // checks which one.
            EXPECT_NE(r.notification, nullptr);
        }
    }
}

// The record already has room for one name character, which serves the terminator, so only the
// visible characters are added: 13 for the interface path and 4 for COM7. Changing either text in
// the test means changing its number here.
constexpr DWORD kInterfaceSize = sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + 13;
constexpr DWORD kPortSize = sizeof(DEV_BROADCAST_PORT_A) + 4;
constexpr DWORD kHandleSize = sizeof(DEV_BROADCAST_HANDLE);

// The rows pin three rules. An interface arrival goes out once per matching registration: two on
// window 0 and one on window 1 make 3 calls. A port arrival goes once to each top-level window,
// registered or not, and skips children. A removal goes only to registrations of that very handle.
const DeliveryCase kDeliveryCases[] = {
    {"InterfaceToItsClass", 1, false, {{0, false, kClassA, nullptr}}, Broadcast::InterfaceA, 1,
     DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kInterfaceSize},
    {"InterfaceNotToOtherClass", 1, false, {{0, false, kClassB, nullptr}}, Broadcast::InterfaceA,
     0, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kInterfaceSize},
    {"InterfaceNotToUnregistered", 2, false, {}, Broadcast::InterfaceA, 0, DBT_DEVICEARRIVAL,
     DBT_DEVTYP_DEVICEINTERFACE, kInterfaceSize},
    {"InterfaceOncePerRegistration", 2, false,
     {{0, false, kClassA, nullptr}, {0, false, kClassA, nullptr}, {1, false, kClassA, nullptr}},
     Broadcast::InterfaceA, 3, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kInterfaceSize},
    {"InterfaceToRegisteredChild", 1, true, {{1, false, kClassA, nullptr}}, Broadcast::InterfaceA,
     1, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, kInterfaceSize},
    {"PortToEveryTopLevelWindow", 3, false, {}, Broadcast::Port, 3, DBT_DEVICEARRIVAL,
     DBT_DEVTYP_PORT, kPortSize},
    {"PortOnceEvenWhenRegistered", 1, false,
     {{0, false, kClassA, nullptr}, {0, true, {}, kHandleH}}, Broadcast::Port, 1,
     DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT, kPortSize},
    {"PortNotToChildWindows", 1, true, {}, Broadcast::Port, 1, DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT,
     kPortSize},
    {"RemovalToItsHandle", 2, false, {{1, true, {}, kHandleH}}, Broadcast::RemovalH, 1,
     DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_HANDLE, kHandleSize},
    {"RemovalNotToOtherHandle", 1, false, {{0, true, {}, kHandleK}}, Broadcast::RemovalH, 0,
     DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_HANDLE, kHandleSize},
    {"RemovalNotToInterfaceRegistrations", 1, false, {{0, false, kClassA, nullptr}},
     Broadcast::RemovalH, 0, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_HANDLE, kHandleSize},
};

INSTANTIATE_TEST_SUITE_P(Windows, DeliveryTest, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsTest, RemovalCarriesTheRegistrationItAnswers) {
    HWND w = createWindow();
    HDEVNOTIFY n = registerHandle(w, kHandleH);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(platform::windows::broadcastHandleRemoval(kHandleH), 1);
    // Must stop the test on failure, because the next lines read element 0.
    ASSERT_EQ(gReceived.size(), 1u);
    EXPECT_EQ(gReceived[0].notification, n);
    EXPECT_EQ(gReceived[0].window, w);
}

TEST_F(WindowsTest, DestroyedWindowHearsNothingButItsRegistrationsStay) {
    HWND w = createWindow();
    ASSERT_NE(registerInterface(w, kClassA), nullptr);
    ASSERT_TRUE(DestroyWindow(w));
    // The procedure has already seen WM_DESTROY by the time DestroyWindow returns.
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(platform::windows::broadcastInterfaceArrival(kClassA), 0);
    EXPECT_EQ(platform::windows::broadcastPortArrival(), 0);
    // The registration is still counted although its window is gone and nothing is delivered; only
    // unregistering or a reset removes it.
    EXPECT_EQ(platform::windows::notificationCount(kClassA), 1);
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// A procedure that unregisters and destroys during delivery must neither deadlock nor be
// called for a window that has gone.
TEST_F(WindowsTest, ProcedureMayCallBackDuringDelivery) {
    HWND first = createWindow();
    HWND second = createWindow();
    HDEVNOTIFY n1 = registerInterface(first, kClassA);
    ASSERT_NE(registerInterface(second, kClassA), nullptr);
    // Works for either delivery order: whichever window is called first destroys the other. It
    // also drops n1, which may be the very registration being delivered.
    gOnDeviceChange = [&](HWND window) {
        HWND other = window == first ? second : first;
        EXPECT_TRUE(DestroyWindow(other));
        UnregisterDeviceNotification(n1);
    };
    // Two registrations matched at the start, but the second window is gone before its turn, so
    // one call is made and one window is left.
    EXPECT_EQ(platform::windows::broadcastInterfaceArrival(kClassA), 1);
    EXPECT_EQ(platform::windows::windowCount(), 1);
}

TEST_F(WindowsTest, UnregisteredNotificationStopsDeliveryAndCannotGoTwice) {
    HWND w = createWindow();
    HDEVNOTIFY n = registerInterface(w, kClassA);
    ASSERT_TRUE(UnregisterDeviceNotification(n));
    EXPECT_FALSE(UnregisterDeviceNotification(n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(platform::windows::broadcastInterfaceArrival(kClassA), 0);
    EXPECT_EQ(platform::windows::notificationCount(), 0);
}

TEST_F(WindowsTest, ClassRules) {
    // Differs only in case from the class registered by SetUp, so it counts as a duplicate.
    WNDCLASSEXA wc = windowClass("probeclass");
    EXPECT_EQ(RegisterClassExA(&wc), 0) << "names compare without case";
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    HWND w = createWindow();
    ASSERT_NE(w, nullptr);
    // A class cannot go while one of its windows exists; once the window is destroyed, the same
    // call succeeds.
    EXPECT_FALSE(UnregisterClassA("PROBECLASS", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClassA("PROBECLASS", nullptr));
    EXPECT_FALSE(UnregisterClassA("ProbeClass", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    EXPECT_EQ(createWindow(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // The name is free again by now, so the refusal can only come from the wrong structure size,
    // as the error code confirms.
    wc.cbSize = 0;
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowsTest, RegistrationRefusesBadFilters) {
    HWND w = createWindow();
    // A port is not something a window can register for; port arrivals reach top-level windows
    // unasked.
    DEV_BROADCAST_HDR port{sizeof(DEV_BROADCAST_PORT_A), DBT_DEVTYP_PORT, 0};
    EXPECT_EQ(RegisterDeviceNotificationA(w, &port, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    // The type is acceptable, but the stated size covers only the header and leaves no room for
    // the class GUID.
    DEV_BROADCAST_HDR shortInterface{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
    EXPECT_EQ(RegisterDeviceNotificationA(w, &shortInterface, DEVICE_NOTIFY_WINDOW_HANDLE),
              nullptr);
    EXPECT_EQ(RegisterDeviceNotificationA(w, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(registerInterface(reinterpret_cast<HWND>(0x99), kClassA), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // None of the four refused calls may leave a registration behind.
    EXPECT_EQ(platform::windows::notificationCount(), 0);
}

// Each injected failure makes exactly `times` calls fail, then the call works again.
struct FailureCase {
    const char* name;
    std::function<void(int)> inject;
    std::function<bool(HWND)> call;  // true on success
    int times;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public WindowsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsExactlyTheGivenNumberOfTimes) {
    const FailureCase& c = GetParam();
    // Created before the failures are injected, or the CreateWindow row would use one of them up
    // here.
    HWND w = createWindow();
    ASSERT_NE(w, nullptr);
    c.inject(c.times);
    for (int i = 0; i < c.times; ++i) {
        // Cleared so that every failing call has to set the error itself.
        SetLastError(0);
        EXPECT_FALSE(c.call(w)) << "call " << i;
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    // For the DestroyWindow rows this also shows that a failed call left the window alive, since
    // the same handle is destroyed here.
    EXPECT_TRUE(c.call(w));
}

const FailureCase kFailureCases[] = {
    {"RegisterClass", platform::windows::failRegisterClass,
     [](HWND) {
         // Needs a name other than ProbeClass, which SetUp has registered; a duplicate would fail
         // even with no failure injected.
         const WNDCLASSEXA wc = windowClass("Other");
         return RegisterClassExA(&wc) != 0;
     },
     1},
    {"CreateWindow", platform::windows::failCreateWindow,
     [](HWND) { return createWindow() != nullptr; }, 2},
    {"DestroyWindowOnce", platform::windows::failDestroyWindow,
     [](HWND w) { return DestroyWindow(w) != FALSE; }, 1},
    {"DestroyWindowThrice", platform::windows::failDestroyWindow,
     [](HWND w) { return DestroyWindow(w) != FALSE; }, 3},
    {"RegisterNotification", platform::windows::failRegisterDeviceNotification,
     [](HWND w) { return registerHandle(w, kHandleH) != nullptr; }, 1},
};

INSTANTIATE_TEST_SUITE_P(Windows, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsTest, ResetForgetsEverything) {
    HWND w = createWindow();
    ASSERT_NE(registerInterface(w, kClassA), nullptr);
    // Left pending on purpose: if reset did not cancel these failures, the creation at the end
    // would fail.
    platform::windows::failCreateWindow(5);
    platform::windows::reset();
    EXPECT_EQ(platform::windows::classCount(), 0);
    EXPECT_EQ(platform::windows::windowCount(), 0);
    EXPECT_EQ(platform::windows::notificationCount(), 0);
    // The reset removed ProbeClass as well, so it must be registered again before a window can be
    // made.
    const WNDCLASSEXA wc = windowClass("ProbeClass");
    ASSERT_NE(RegisterClassExA(&wc), 0);
    EXPECT_NE(createWindow(), nullptr);
}

}  // namespace
