// The library's exported entry points, as a host declares them.
#pragma once

#include <platform/Types.h>

#define SDK_EXPORT __attribute__((visibility("default")))

extern "C" {

// The host's status report function: (sender, code, text); see the updater for the codes.
typedef void(STDCALL* StatusCallback)(const void* sender, int code, const char* text);

// Carries one numbered command to the modules; 0 success, 1 not handled, 6 accepted,
// negative: the handling module's error. p4 may receive a pointer to text the module owns.
SDK_EXPORT int processgl(unsigned command, void* p1, const char* p2, int p3, void* p4);
// Whether a registered module lists the command.
SDK_EXPORT bool isCommandSupported(int command);
// Installs the status report function (null switches reports off); returns the one stored.
SDK_EXPORT StatusCallback SetStatusCallback(StatusCallback callback);

using ProcessglFunction = int (*)(unsigned, void*, const char*, int, void*);
using IsCommandSupportedFunction = bool (*)(int);
using SetStatusCallbackFunction = StatusCallback (*)(StatusCallback);
}
