// Values the readers' driver installations leave under their service keys, and two host
// utilities. Every call reads the registry afresh; nothing is cached or written.
#pragma once

#include <cstdint>

// True when "CameraI2CforZ13" exists and is not 0.
bool ReadCameraI2CforZ13();
// True when "UseWatchDogTimer" is missing or 0, that is when the watchdog is not used.
bool ReadUseWatchDogTimer();
// "ExtraTimeout" when it is 0-4, else 0. A null out is ignored.
void ReadExtraTimeout(std::uint32_t* out);
// The camera driver's "FrequencyDivider" when non-zero, else the older readers' one, else 0.
void ReadFrequencyDivider(std::uint32_t* out);
// "WatchDogTimerTimeout" when it is 5-60, else 0.
void ReadWatchDogTimerTimeout(std::uint32_t* out);
// True when "Logging" is non-zero under the camera driver's key, else under the older readers'.
bool IsLoggingEnabled();
// True when the operating system is at least 6.minor with any service pack.
bool IsWindowsVersion6OrGreater(std::uint16_t minor);
// The illumination controller's audible signal: 500 Hz, then 1000 Hz, 30 ms each (blocking).
void BeepTwice();
