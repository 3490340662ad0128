// The WinSCard calls: routed to the system PC/SC service or to a simulated one.
#include "platform/WinSCard.h"

#include <mutex>

#include "PcscLite.h"

namespace platform::pcsc {
namespace {

// Forwards to pcsc-lite.
class SystemService final : public Service {
public:
    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override {
        return lite::establishContext(scope, context);
    }
    LONG releaseContext(SCARDCONTEXT context) override { return lite::releaseContext(context); }
    LONG isValidContext(SCARDCONTEXT context) override { return lite::isValidContext(context); }
    LONG listReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) override {
        return lite::listReaders(context, groups, readers, length);
    }
    LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override {
        return lite::connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }
    LONG disconnect(SCARDHANDLE card, DWORD disposition) override {
        return lite::disconnect(card, disposition);
    }
    LONG control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize, LPVOID out,
                 DWORD outSize, LPDWORD returned) override {
        return lite::control(card, controlCode, in, inSize, out, outSize, returned);
    }
    LONG freeMemory(SCARDCONTEXT context, LPCVOID memory) override {
        return lite::freeMemory(context, memory);
    }
};

// A null pointer in simulated means calls go to the system service.
struct Routing {
    std::mutex mutex;  // guards simulated
    std::shared_ptr<Service> simulated;
};

// Built on first use, so the routing is ready even for a call made during static initialization
// elsewhere.
Routing& routing() {
    static Routing r;
    return r;
}

// The service for one call; a simulated one stays alive for the call even if a test
// switches back meanwhile.
std::shared_ptr<Service> current() {
    // One system service is created on first use and kept for the life of the process. Sharing it
    // lets both branches return the same pointer type.
    static const auto system = std::make_shared<SystemService>();
    Routing& r = routing();
    // The lock covers only the copy of the pointer, not the service call that follows, so a
    // blocking call doesn't hold up other threads or a switch of service.
    std::lock_guard lock(r.mutex);
    return r.simulated ? r.simulated : system;
}

}  // namespace

// Affects calls that start afterwards; one already running finishes on the service it picked. If
// this drops the last reference to the previous service, its destructor runs under the routing
// lock and must not call back into this routing.
void useSimulated(std::shared_ptr<Service> service) {
    Routing& r = routing();
    std::lock_guard lock(r.mutex);
    r.simulated = std::move(service);
}

void useSystem() {
    useSimulated(nullptr);
}

bool isSimulated() {
    Routing& r = routing();
    std::lock_guard lock(r.mutex);
    return r.simulated != nullptr;
}

}  // namespace platform::pcsc

using platform::pcsc::current;

// The two unnamed parameters are ignored. The temporary pointer from current() lives to the end of
// the statement, which keeps the service alive through the call.
LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    return current()->establishContext(dwScope, phContext);
}

// Contexts and card handles carry no record of the service that issued them. They go to whichever
// service is current now, so release them before switching.
LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
    return current()->releaseContext(hContext);
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext) {
    return current()->isValidContext(hContext);
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                              LPDWORD pcchReaders) {
    return current()->listReaders(hContext, mszGroups, mszReaders, pcchReaders);
}

LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                          DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                          LPDWORD pdwActiveProtocol) {
    return current()->connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                              pdwActiveProtocol);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    return current()->disconnect(hCard, dwDisposition);
}

LONG WINAPI SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                         DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                         LPDWORD lpBytesReturned) {
    return current()->control(hCard, dwControlCode, lpInBuffer, cbInBufferSize, lpOutBuffer,
                              cbOutBufferSize, lpBytesReturned);
}

// Memory has to be freed while the service that allocated it is still the current one.
LONG WINAPI SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
    return current()->freeMemory(hContext, pvMem);
}
