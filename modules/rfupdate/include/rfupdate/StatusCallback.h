// The host's status callback: every status report of the firmware updater goes through it.
#pragma once

#include <platform/win32.h>

// Called synchronously on the thread that runs the command. The sender identifies the
// reporting object and is never dereferenced by the host; text is UTF-8, valid during the call.
using StatusCallback = void(WINAPI*)(const void* sender, int code, const char* text);

namespace rfupdate {

// Stores the process-wide callback (null switches reporting off) and returns what it stored.
StatusCallback SetStatusCallback(StatusCallback callback);

// Calls the callback installed at this moment, if any.
void reportStatus(const void* sender, int code, const char* text);

namespace status {

inline constexpr int kConnected = 1;
inline constexpr int kProgress = 2;
inline constexpr int kDisconnected = 3;
inline constexpr int kError = 4;

// Progress texts.
inline constexpr const char* kCopyingToMassStorage = "copying file to the mass storage";
inline constexpr const char* kFinishedCopying = "finished copying the file";
inline constexpr const char* kWaitingForDfu = "waiting for a DFU device";
inline constexpr const char* kCopyingViaDfu = "copying file via DFU";

// Error texts.
inline constexpr const char* kWrongUpdateMode = "wrong update mode";
inline constexpr const char* kEmptyPath = "empty path to the file";
inline constexpr const char* kMassStorageNotEnabled = "failed to enable mass storage";
inline constexpr const char* kMassStorageNotFound = "failed to find mass storage";
inline constexpr const char* kCopyFailed = "failed to copy the file";
inline constexpr const char* kUsbInitFailed = "failed to init USB context";
inline constexpr const char* kNoDfuDevice = "can't detect DFU device";
inline constexpr const char* kDfuOpenFailed = "failed to open DFU device";
inline constexpr const char* kDfuResetFailed = "failed to reset DFU device";
inline constexpr const char* kTransferFailed = "failed to transfer the file";
inline constexpr const char* kSerialWriteFailed = "can't write new serial";
inline constexpr const char* kNoContextOnConnect = "cannot get context";
inline constexpr const char* kNoReaderList = "cannot get list of readers";
inline constexpr const char* kSeveralReaders = "found more than one device";
inline constexpr const char* kNoReader = "can't find a rfid reader";
inline constexpr const char* kConnectFailed = "can't connect to device";
inline constexpr const char* kNoContext = "can't get context";
inline constexpr const char* kNoFirmwareVersion = "can't get firmware version of the device";
// 2102 of a file that needs the newer boot loader while the reader's version is not known.
inline constexpr const char* kDeviceVersionUnknown =
    "the reader's firmware version is unknown: only firmware 22 or older can be installed";

}  // namespace status
}  // namespace rfupdate
