// The older readers' bridge CPU: hold and run, and program downloads into its RAM.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ri/IntelHex.h"

namespace ri {

// Largest piece one RAM write carries.
inline constexpr std::size_t kRamPieceBytes = 64;
// Built-in programs must stay below this address.
inline constexpr std::uint32_t kBuiltInRamEnd = 0x2000;

inline constexpr int kRamBadHandle = -2;
inline constexpr int kRamDriverFailed = -4;
inline constexpr int kRamBadImage = -10;

// One driver call on handle that works whether or not it was opened for overlapped I/O: it
// passes an OVERLAPPED with its own event and waits for the completion. False with the last
// error set when the driver refuses.
bool BridgeIoControl(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out,
                     DWORD outSize, DWORD* returned);

// Holds the bridge CPU in reset (hold) or lets it run (the CPU control register write).
// kRamBadHandle for an invalid handle, kRamDriverFailed, or 0.
int SetBridgeCpu(HANDLE handle, bool hold);

// Writes data at address in pieces of at most kRamPieceBytes; kRamDriverFailed or 0.
int WriteBridgeRam(HANDLE handle, std::uint16_t address, const std::uint8_t* data,
                   std::size_t length);

// Halts the CPU, writes the records up to the first end record in order, and lets the CPU run.
// kRamBadHandle, kRamBadImage for data at kBuiltInRamEnd or above, kRamDriverFailed, or 0; on a
// failure after the halt the CPU stays halted.
int DownloadBuiltInImage(HANDLE handle, const LoaderHexRecord* records, std::size_t count);

// Writes HEX blocks (already checked by ParseIntelHex) in order into the halted bridge;
// kRamDriverFailed or 0. The CPU is neither halted nor started here.
int WriteHexBlocks(HANDLE handle, const std::vector<HexBlock>& blocks);

}  // namespace ri

namespace ri {

inline constexpr int kFileEmpty = -5;
inline constexpr int kFileShort = -6;

// Reads the file at path whole (opened for reading, shared for reading, existing only):
// openFailure when it cannot be opened, kFileEmpty, kFileShort, or 0.
int ReadBridgeFile(const char* path, int openFailure, std::vector<std::uint8_t>& bytes);

}  // namespace ri
