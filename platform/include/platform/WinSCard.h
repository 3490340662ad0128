// Substitute for the Windows smart-card service calls (WinSCard), with the Windows signatures.
// They go to the system's PC/SC service by default; tests and the demo route them to a
// simulated service instead.
#pragma once

#include <memory>

#include "platform/Types.h"

using SCARDCONTEXT = ULONG_PTR;
using PSCARDCONTEXT = SCARDCONTEXT*;
using LPSCARDCONTEXT = SCARDCONTEXT*;
using SCARDHANDLE = ULONG_PTR;
using PSCARDHANDLE = SCARDHANDLE*;
using LPSCARDHANDLE = SCARDHANDLE*;

inline constexpr DWORD SCARD_SCOPE_USER = 0;
inline constexpr DWORD SCARD_SCOPE_TERMINAL = 1;
inline constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

inline constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr DWORD SCARD_SHARE_SHARED = 2;
inline constexpr DWORD SCARD_SHARE_DIRECT = 3;

inline constexpr DWORD SCARD_LEAVE_CARD = 0;
inline constexpr DWORD SCARD_RESET_CARD = 1;
inline constexpr DWORD SCARD_UNPOWER_CARD = 2;
inline constexpr DWORD SCARD_EJECT_CARD = 3;

inline constexpr DWORD SCARD_PROTOCOL_UNDEFINED = 0x00000000;
inline constexpr DWORD SCARD_PROTOCOL_T0 = 0x00000001;
inline constexpr DWORD SCARD_PROTOCOL_T1 = 0x00000002;
inline constexpr DWORD SCARD_PROTOCOL_RAW = 0x00010000;

// As a length: the service allocates the result, which SCardFreeMemory releases.
inline constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFF;

// Results (the Windows values; they are HRESULT-style and negative as LONG).
inline constexpr LONG SCARD_S_SUCCESS = 0;
inline constexpr LONG SCARD_F_INTERNAL_ERROR = static_cast<LONG>(0x80100001);
inline constexpr LONG SCARD_E_CANCELLED = static_cast<LONG>(0x80100002);
inline constexpr LONG SCARD_E_INVALID_HANDLE = static_cast<LONG>(0x80100003);
inline constexpr LONG SCARD_E_INVALID_PARAMETER = static_cast<LONG>(0x80100004);
inline constexpr LONG SCARD_E_INVALID_TARGET = static_cast<LONG>(0x80100005);
inline constexpr LONG SCARD_E_NO_MEMORY = static_cast<LONG>(0x80100006);
inline constexpr LONG SCARD_E_INSUFFICIENT_BUFFER = static_cast<LONG>(0x80100008);
inline constexpr LONG SCARD_E_UNKNOWN_READER = static_cast<LONG>(0x80100009);
inline constexpr LONG SCARD_E_TIMEOUT = static_cast<LONG>(0x8010000A);
inline constexpr LONG SCARD_E_SHARING_VIOLATION = static_cast<LONG>(0x8010000B);
inline constexpr LONG SCARD_E_NO_SMARTCARD = static_cast<LONG>(0x8010000C);
inline constexpr LONG SCARD_E_INVALID_VALUE = static_cast<LONG>(0x80100011);
inline constexpr LONG SCARD_E_NOT_TRANSACTED = static_cast<LONG>(0x80100016);
inline constexpr LONG SCARD_E_READER_UNAVAILABLE = static_cast<LONG>(0x80100017);
inline constexpr LONG SCARD_E_NO_SERVICE = static_cast<LONG>(0x8010001D);
inline constexpr LONG SCARD_E_SERVICE_STOPPED = static_cast<LONG>(0x8010001E);
inline constexpr LONG SCARD_E_UNSUPPORTED_FEATURE = static_cast<LONG>(0x80100022);
inline constexpr LONG SCARD_E_NO_READERS_AVAILABLE = static_cast<LONG>(0x8010002E);
inline constexpr LONG SCARD_E_COMM_DATA_LOST = static_cast<LONG>(0x8010002F);
inline constexpr LONG SCARD_W_REMOVED_CARD = static_cast<LONG>(0x80100069);

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                  LPSCARDCONTEXT phContext);
LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext);
LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext);
// With *pcchReaders == SCARD_AUTOALLOCATE, mszReaders is really an LPSTR* that receives a
// list the service allocated.
LONG WINAPI SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                              LPDWORD pcchReaders);
LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                          DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                          LPDWORD pdwActiveProtocol);
LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
LONG WINAPI SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                         DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                         LPDWORD lpBytesReturned);
LONG WINAPI SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);

namespace platform::pcsc {

// A PC/SC service the WinSCard calls can be routed to. Each member has the contract of the
// call of the same name (including SCARD_AUTOALLOCATE for listReaders).
class Service {
public:
    virtual ~Service() = default;
    virtual LONG establishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG releaseContext(SCARDCONTEXT context) = 0;
    virtual LONG isValidContext(SCARDCONTEXT context) = 0;
    virtual LONG listReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers,
                             LPDWORD length) = 0;
    virtual LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                         DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) = 0;
    virtual LONG disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    virtual LONG control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned) = 0;
    virtual LONG freeMemory(SCARDCONTEXT context, LPCVOID memory) = 0;
};

// Routes every WinSCard call to the given service until useSystem(); the platform keeps a
// reference, so the service lives at least until then.
void useSimulated(std::shared_ptr<Service> service);
// Back to the system's PC/SC service (the default).
void useSystem();
bool isSimulated();

}  // namespace platform::pcsc
