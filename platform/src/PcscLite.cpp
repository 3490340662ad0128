// The one translation unit that includes pcsc-lite: converts between its 64-bit DWORD,
// LONG and handles and the 32-bit Windows forms.
#include "PcscLite.h"

#include <winscard.h>

namespace platform::pcsc::lite {
namespace {

constexpr std::uint32_t kWindowsAutoAllocate = 0xFFFFFFFF;

// pcsc-lite's results are the Windows values held in a 64-bit long.
std::int32_t toWindows(LONG rc) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rc));
}

SCARDCONTEXT toContext(std::uintptr_t context) {
    return static_cast<SCARDCONTEXT>(context);
}
SCARDHANDLE toCard(std::uintptr_t card) {
    return static_cast<SCARDHANDLE>(card);
}

// Lengths the service gives back; anything beyond 32 bits cannot be a real length.
std::uint32_t toLength(DWORD length) {
    return length > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(length);
}

}  // namespace

std::int32_t establishContext(std::uint32_t scope, std::uintptr_t* context) {
    if (context == nullptr)
        return toWindows(SCARD_E_INVALID_PARAMETER);
    SCARDCONTEXT handle = 0;
    const LONG rc = SCardEstablishContext(scope, nullptr, nullptr, &handle);
    *context = rc == SCARD_S_SUCCESS ? static_cast<std::uintptr_t>(handle) : 0;
    return toWindows(rc);
}

std::int32_t releaseContext(std::uintptr_t context) {
    return toWindows(SCardReleaseContext(toContext(context)));
}

std::int32_t isValidContext(std::uintptr_t context) {
    return toWindows(SCardIsValidContext(toContext(context)));
}

std::int32_t listReaders(std::uintptr_t context, const char* groups, char* readers,
                         std::uint32_t* length) {
    if (length == nullptr)
        return toWindows(SCARD_E_INVALID_PARAMETER);
    // With auto-allocation "readers" is really a char** that receives the service's buffer.
    DWORD size = *length == kWindowsAutoAllocate ? SCARD_AUTOALLOCATE : DWORD{*length};
    const LONG rc = SCardListReaders(toContext(context), groups, readers, &size);
    if (rc == SCARD_S_SUCCESS || rc == SCARD_E_INSUFFICIENT_BUFFER)
        *length = toLength(size);
    return toWindows(rc);
}

std::int32_t connect(std::uintptr_t context, const char* reader, std::uint32_t shareMode,
                     std::uint32_t preferredProtocols, std::uintptr_t* card,
                     std::uint32_t* activeProtocol) {
    if (card == nullptr)
        return toWindows(SCARD_E_INVALID_PARAMETER);
    SCARDHANDLE handle = 0;
    DWORD active = 0;  // pcsc-lite insists on somewhere to write the protocol
    const LONG rc =
        SCardConnect(toContext(context), reader, shareMode, preferredProtocols, &handle, &active);
    *card = rc == SCARD_S_SUCCESS ? static_cast<std::uintptr_t>(handle) : 0;
    if (activeProtocol != nullptr)
        *activeProtocol = static_cast<std::uint32_t>(active);
    return toWindows(rc);
}

std::int32_t disconnect(std::uintptr_t card, std::uint32_t disposition) {
    return toWindows(SCardDisconnect(toCard(card), disposition));
}

std::int32_t control(std::uintptr_t card, std::uint32_t controlCode, const void* in,
                     std::uint32_t inSize, void* out, std::uint32_t outSize,
                     std::uint32_t* returned) {
    DWORD count = 0;
    const LONG rc = SCardControl(toCard(card), controlCode, in, inSize, out, outSize, &count);
    if (returned != nullptr)
        *returned = toLength(count) > outSize ? outSize : toLength(count);
    return toWindows(rc);
}

std::int32_t freeMemory(std::uintptr_t context, const void* memory) {
    return toWindows(SCardFreeMemory(toContext(context), memory));
}

}  // namespace platform::pcsc::lite
