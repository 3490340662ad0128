// Run-time loading of the libraries the substitute provides: LoadLibrary, GetProcAddress and
// FreeLibrary over a table of built-in modules, each a name and its exports.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Types.h"

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// What GetProcAddress gives back: the caller casts it to the export's real signature. It is
// the generic function pointer type, so that cast draws no warning.
using FARPROC = void(WINAPI*)();

// A module is found by its file name, any letter case, with or without directories before it;
// a name without extension gets ".DLL" as on Windows. Each load counts: the module stays
// loaded until as many FreeLibrary calls. Unknown or empty names fail with ERROR_MOD_NOT_FOUND,
// a null one with ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
// Null with ERROR_PROC_NOT_FOUND for a name the module does not export (ordinals included),
// with ERROR_INVALID_HANDLE for a module handle that is not loaded.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// FALSE with ERROR_INVALID_HANDLE when the handle is not loaded (or freed once too often).
BOOL FreeLibrary(HMODULE module);

namespace platform::modules {

// Test control; product code never calls these. Thread-safe.
//
// Built in: "HID.DLL" with its HidD_ exports. Changes apply to later calls: a removed module
// can no longer be loaded (handles already given out keep working and still free), a removed
// export is no longer found, on handles already given out too.

using Export = std::pair<std::string, FARPROC>;

// Adds (or replaces) a module with these exports; name as LoadLibrary finds it, e.g. "X.DLL".
void addModule(const std::string& name, std::vector<Export> exports);
// False when no module of that name is present.
bool removeModule(const std::string& name);
bool removeExport(const std::string& module, const std::string& procName);
// Loads minus frees of the module, whatever its state; 0 for unknown names.
int loadCount(const std::string& name);
// Back to the built-in modules with all their exports and no loads.
void reset();

// Casts an export to the FARPROC that GetProcAddress gives back.
template <typename Function>
FARPROC exportOf(Function* function) {
    return reinterpret_cast<FARPROC>(function);
}

}  // namespace platform::modules
