// The result codes of the older reader family, shared by its transport and components.
#pragma once

namespace ri {

inline constexpr int kOk = 0;
inline constexpr int kUnsupportedOrMissing = -1;
inline constexpr int kBadArgument = -2;
inline constexpr int kOpenFailed = -3;
inline constexpr int kDriverCallFailed = -4;
inline constexpr int kNoEcho = -12;
inline constexpr int kDriverTooOld = -15;
inline constexpr int kNotSupported = -30;
inline constexpr int kFailed = static_cast<int>(0x80004005u);  // E_FAIL
inline constexpr int kNoLock = -11;
inline constexpr int kWrongEcho = -12;
// The I2C, light and light-port components answer a missing lock with the no-echo code.
inline constexpr int kComponentNoLock = -12;

}  // namespace ri
