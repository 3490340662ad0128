// Command numbers of processgl and the results every module answers with.
#pragma once

#include <cstdint>

// Fixed underlying types: processgl receives any 32-bit number and casts it here.
enum eProcessGlCommands : std::uint32_t {
    ePC_SetLogFunction = 200,
    ePC_SetNotifyFunction = 201,
    ePC_SetFilePathFunction = 202,
    ePC_SetLogON = 203,
    ePC_SetLogOFF = 204,
    ePC_InitModules = 205,
    ePC_ReleaseModules = 206,
    ePC_SetLogSession = 207,
    ePC_InitialCommand = 12100,
};

// Commands in this range are answered 1 by the entry point itself.
inline constexpr std::uint32_t kReservedCommandFirst = 12201;
inline constexpr std::uint32_t kReservedCommandLast = 12299;

enum eProcessCommandsResult : std::int32_t {
    ePCR_Success = 0,
    ePCR_NotHandled = 1,
    ePCR_Accepted = 6,  // counts as a successful initialisation for 205
};
