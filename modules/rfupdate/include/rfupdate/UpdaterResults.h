// Result codes of the firmware updater.
#pragma once

namespace rfupdate::result {

inline constexpr int kOk = 0;
inline constexpr int kNoContext = -10601;
inline constexpr int kNoReaderList = -10602;
inline constexpr int kConnectFailed = -10603;
inline constexpr int kBadArgument = -10607;
inline constexpr int kMassStorageFailed = -10608;
// 2102 while an update is running (called from the update's own status callback): refused,
// and the running update goes on undisturbed.
inline constexpr int kUpdateRunning = -10609;
inline constexpr int kDeviceNotFound = -10611;
inline constexpr int kSeveralDevices = -10612;
inline constexpr int kTransferFailed = -10613;
inline constexpr int kUsbInitFailed = -10614;
inline constexpr int kVersionRefused = -10615;

}  // namespace rfupdate::result
