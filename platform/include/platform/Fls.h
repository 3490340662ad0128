// Fiber-local storage, one fiber per thread: a slot per index in every thread, and a callback
// that frees a thread's value when the thread ends or when the index is freed.
#pragma once

#include "platform/Types.h"

using PFLS_CALLBACK_FUNCTION = void(WINAPI*)(PVOID value);
inline constexpr DWORD FLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// A new index, null in every thread. The callback (may be null) gets each non-null value when
// its thread ends or when the index is freed.
DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback);
// Calls the callback for every thread's non-null value, then frees the index; callbacks of the
// index that a thread's end started have returned by then. FALSE with ERROR_INVALID_PARAMETER
// for an index not allocated.
BOOL FlsFree(DWORD index);
// Null, with ERROR_INVALID_PARAMETER, for an index not allocated.
PVOID FlsGetValue(DWORD index);
BOOL FlsSetValue(DWORD index, PVOID value);
