// The entry of the reader-device library: opening one reader by its device path, and the list
// of every camera reader the camera driver exposes. Built as its own component
// (`devices_library`) over the transport, the camera reader and the older family.
#pragma once

#include <platform/win32.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "access/DeviceListApi.h"
#include "ci/IReaderDevice.h"

// The kinds of the library callback. The observer raises 3 and 4; the presence sensors raise
// theirs with the transport's device handle.
enum TarvikLumbrixCBType : std::int32_t {
    kLumbrixDeviceRemoved = 3,
    kLumbrixDeviceArrived = 4,
};

// The host's callback form.
using TarvikLumbrixCallback = void(WINAPI*)(void* deviceHandle, TarvikLumbrixCBType kind,
                                            unsigned value, void* data);

// Opens the reader at devicePath; the family follows from the vendor and product ids written in
// the path. openFlag goes to the transport's Open unchanged. Empty on any failure.
std::shared_ptr<IReaderDevice> OpenReaderDevice(const char* devicePath, int openFlag);

// Uninitialises the reader when asked, closes its transport and lets the pointer go.
void ReleaseReaderDevice(std::shared_ptr<IReaderDevice> device, bool unInitialize);

// Lists every camera-driver interface: opens, initialises in enumerate-only mode, reads the
// identity and closes each reader in turn. The array belongs to the library until the next list
// call, which frees it first, whatever its outcome. No lock of its own.
int KD_LB_GetDevicesListAll(DeviceList* list);

// One reader's list record, for a reader the list does not reach (an older reader at its own
// driver's path): opened, initialised in enumerate-only mode, read as the list reads, closed.
// The path and description fields are the caller's. kDeviceListOk; kDeviceListNoReader when it
// cannot be opened or started; kDeviceListReadFailed (record cleared) when its identity cannot
// be read. Takes the library lock.
int ReadDeviceListRecord(const char* devicePath, DeviceListRecord* record);

// Takes and releases the library lock; -19618 without touching any list.
int GetDevicesListUnavailable();

namespace tarviklumbrix {

// The library's context, created at load and kept until unload; nothing reads it yet.
struct LumbrixDevice {
    std::int32_t word = 0;
    std::mutex mutex;
    std::uint8_t state[64] = {};
};
const std::shared_ptr<LumbrixDevice>& libraryContext();

// Passes the callback's four values to the process-wide callback when one is installed.
struct CallbackForwarder {
    void operator()(void* deviceHandle, TarvikLumbrixCBType kind, unsigned value, void* data) const;
};
// Nothing in the library installs it; a host may. Null removes it.
void setProcessCallback(TarvikLumbrixCallback callback);

// The families' factories, held as pointers so that tests can hand in their own readers.
using ReaderFactory = std::shared_ptr<IReaderDevice> (*)();
extern std::atomic<ReaderFactory> cameraReaderFactory;  // MakeCamReaderDevice
extern std::atomic<ReaderFactory> olderReaderFactory;   // ri::CreateReaderDevice

// At most this many interfaces are listed; the rest are logged and left out.
inline constexpr int kMaxListedInterfaces = 50;

}  // namespace tarviklumbrix
