// The system PC/SC service (pcsc-lite) behind plain fixed-width types. pcsc-lite's own headers
// declare a 64-bit DWORD and must never meet our Windows types, so they stay in PcscLite.cpp.
#pragma once

#include <cstdint>

namespace platform::pcsc::lite {

// Every result is the Windows value of the PC/SC result, as a 32-bit signed number. Lengths
// and codes are the Windows ones: 0xFFFFFFFF as a length asks the service to allocate.
std::int32_t establishContext(std::uint32_t scope, std::uintptr_t* context);
std::int32_t releaseContext(std::uintptr_t context);
std::int32_t isValidContext(std::uintptr_t context);
std::int32_t listReaders(std::uintptr_t context, const char* groups, char* readers,
                         std::uint32_t* length);
std::int32_t connect(std::uintptr_t context, const char* reader, std::uint32_t shareMode,
                     std::uint32_t preferredProtocols, std::uintptr_t* card,
                     std::uint32_t* activeProtocol);
std::int32_t disconnect(std::uintptr_t card, std::uint32_t disposition);
std::int32_t control(std::uintptr_t card, std::uint32_t controlCode, const void* in,
                     std::uint32_t inSize, void* out, std::uint32_t outSize,
                     std::uint32_t* returned);
std::int32_t freeMemory(std::uintptr_t context, const void* memory);

}  // namespace platform::pcsc::lite
