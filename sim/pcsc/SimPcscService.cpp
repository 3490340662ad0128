// The simulated PC/SC service.
#include "sim_pcsc/SimPcscService.h"

#include <algorithm>
#include <cstring>

namespace sim::pcsc {

// Adapts the form without an output size by wrapping it in one that drops that argument. An empty
// answer is passed on empty, not wrapped, so control still recognises it and returns
// SCARD_E_UNSUPPORTED_FEATURE; a wrapper would look callable and throw when run.
void SimPcscService::addReader(const std::string& name, AnswerFunction answer) {
    SizedAnswerFunction sized;
    if (answer) {
        sized = [answer = std::move(answer)](DWORD controlCode, const std::vector<std::uint8_t>& in,
                                             DWORD, std::vector<std::uint8_t>& reply) {
            return answer(controlCode, in, reply);
        };
    }
    addReaderWithOutputSize(name, std::move(sized));
}

void SimPcscService::addReaderWithOutputSize(const std::string& name, SizedAnswerFunction answer) {
    std::lock_guard lock(mutex_);
    // Shared ownership lets control copy the pointer under the lock and run the function after
    // releasing it, even if the reader is replaced or removed meanwhile.
    auto shared = std::make_shared<SizedAnswerFunction>(std::move(answer));
    for (Reader& r : readers_) {
        // Replacing keeps the reader's place in the list and does not mark its open cards as
        // removed, so they reach the new function from then on.
        if (r.name == name) {
            r.answer = std::move(shared);
            return;
        }
    }
    readers_.push_back({name, std::move(shared)});
}

void SimPcscService::removeReader(const std::string& name) {
    std::lock_guard lock(mutex_);
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                  [&](const Reader& r) { return r.name == name; }),
                   readers_.end());
    // The cards stay in the map, so their handles can still be disconnected; only control looks at
    // the flag.
    for (auto& [handle, card] : cards_)
        if (card.reader == name)
            card.readerRemoved = true;
}

std::vector<std::string> SimPcscService::readerNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Reader& r : readers_)
        names.push_back(r.name);
    return names;
}

void SimPcscService::setFailure(Call call, LONG rc) {
    std::lock_guard lock(mutex_);
    if (rc == SCARD_S_SUCCESS)
        failures_.erase(call);
    else
        failures_[call] = rc;
}

void SimPcscService::setNullContext(bool on) {
    std::lock_guard lock(mutex_);
    nullContext_ = on;
}

int SimPcscService::establishCount() const {
    std::lock_guard lock(mutex_);
    return establishCount_;
}

int SimPcscService::releaseCount() const {
    std::lock_guard lock(mutex_);
    return releaseCount_;
}

int SimPcscService::freeCount() const {
    std::lock_guard lock(mutex_);
    return freeCount_;
}

int SimPcscService::disconnectCount() const {
    std::lock_guard lock(mutex_);
    return disconnectCount_;
}

int SimPcscService::openContexts() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(contexts_.size());
}

int SimPcscService::openCards() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(cards_.size());
}

// Counts the buffers listReaders allocated that have not yet gone through freeMemory. Releasing a
// context does not free them.
int SimPcscService::outstandingAllocations() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(allocations_.size());
}

std::vector<ControlRecord> SimPcscService::controlLog() const {
    std::lock_guard lock(mutex_);
    return controlLog_;
}

DWORD SimPcscService::lastShareMode() const {
    std::lock_guard lock(mutex_);
    return lastShareMode_;
}

DWORD SimPcscService::lastPreferredProtocols() const {
    std::lock_guard lock(mutex_);
    return lastPreferredProtocols_;
}

DWORD SimPcscService::lastDisposition() const {
    std::lock_guard lock(mutex_);
    return lastDisposition_;
}

// Like the other Locked helpers, it expects the caller to hold mutex_, which is not recursive and
// so cannot be taken again here.
LONG SimPcscService::failureLocked(Call call) const {
    const auto it = failures_.find(call);
    return it == failures_.end() ? SCARD_S_SUCCESS : it->second;
}

bool SimPcscService::validContextLocked(SCARDCONTEXT context) const {
    return contexts_.count(context) != 0;
}

// A NUL ends each name and one more ends the list: readers "A" and "BC" give A, NUL, B, C, NUL,
// NUL, which is 6 bytes.
std::string SimPcscService::multiStringLocked() const {
    std::string list;
    for (const Reader& r : readers_) {
        list += r.name;
        list += '\0';
    }
    list += '\0';
    return list;
}

LONG SimPcscService::establishContext(DWORD scope, SCARDCONTEXT* context) {
    std::lock_guard lock(mutex_);
    if (context == nullptr || scope > SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_PARAMETER;
    *context = 0;
    if (const LONG rc = failureLocked(Call::Establish); rc != SCARD_S_SUCCESS)
        return rc;
    // Counted before the null-context case, so such a call raises establishCount although it adds
    // nothing to contexts_ that could be released.
    ++establishCount_;
    if (nullContext_)
        return SCARD_S_SUCCESS;
    // Contexts and cards draw from this one counter, so their handles differ: starting at 0x100,
    // the first is 0x104 and the next 0x108.
    nextHandle_ += 4;
    contexts_[nextHandle_] = true;
    *context = nextHandle_;
    return SCARD_S_SUCCESS;
}

LONG SimPcscService::releaseContext(SCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    if (!validContextLocked(context))
        return SCARD_E_INVALID_HANDLE;
    // The cards dropped along with the context do not raise disconnectCount_; only disconnect
    // does.
    contexts_.erase(context);
    // Connections die with their context.
    for (auto it = cards_.begin(); it != cards_.end();)
        it = it->second.context == context ? cards_.erase(it) : std::next(it);
    ++releaseCount_;
    return SCARD_S_SUCCESS;
}

LONG SimPcscService::isValidContext(SCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    if (const LONG rc = failureLocked(Call::IsValid); rc != SCARD_S_SUCCESS)
        return rc;
    return validContextLocked(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

void SimPcscService::setListHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    listHook_ = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}

LONG SimPcscService::listReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    std::shared_ptr<std::function<void()>> hook;
    {
        // Only the pointer is copied under the lock. The hook may call addReader, which takes the
        // same mutex, so it has to run unlocked; the list is built afterwards and includes its
        // changes. It runs even if the context then proves invalid.
        std::lock_guard lock(mutex_);
        hook = listHook_;
    }
    if (hook)
        (*hook)();
    std::lock_guard lock(mutex_);
    if (!validContextLocked(context))
        return SCARD_E_INVALID_HANDLE;
    if (length == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (const LONG rc = failureLocked(Call::ListReaders); rc != SCARD_S_SUCCESS)
        return rc;
    if (readers_.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    const std::string list = multiStringLocked();
    const auto size = static_cast<DWORD>(list.size());
    // In this mode readers is really the address of an LPSTR, which receives the new buffer.
    if (*length == SCARD_AUTOALLOCATE) {
        if (readers == nullptr)
            return SCARD_E_INVALID_PARAMETER;
        auto buffer = std::make_unique<char[]>(list.size());
        std::memcpy(buffer.get(), list.data(), list.size());
        *reinterpret_cast<LPSTR*>(readers) = buffer.get();
        // The map owns the buffer under its own address, which is how freeMemory finds it.
        // Ownership moves only inside emplace, after buffer.get() has been evaluated.
        allocations_.emplace(buffer.get(), std::move(buffer));
        *length = size;
        return SCARD_S_SUCCESS;
    }
    // A null buffer is a size query; the size includes the NULs.
    if (readers == nullptr) {
        *length = size;
        return SCARD_S_SUCCESS;
    }
    // The needed size is reported here too, so the caller can retry with a larger buffer.
    if (*length < size) {
        *length = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(readers, list.data(), list.size());
    *length = size;
    return SCARD_S_SUCCESS;
}

LONG SimPcscService::connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                             DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) {
    std::lock_guard lock(mutex_);
    if (card == nullptr || reader == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *card = 0;
    if (!validContextLocked(context))
        return SCARD_E_INVALID_HANDLE;
    // Recorded before the reader is looked up, so attempts that fail below still show in the last
    // values.
    lastShareMode_ = shareMode;
    lastPreferredProtocols_ = preferredProtocols;
    const bool known = std::any_of(readers_.begin(), readers_.end(),
                                   [&](const Reader& r) { return r.name == reader; });
    if (!known)
        return SCARD_E_UNKNOWN_READER;
    // An unknown reader takes precedence over the forced failure, which in turn takes precedence
    // over the share mode check.
    if (const LONG rc = failureLocked(Call::Connect); rc != SCARD_S_SUCCESS)
        return rc;
    // The simulated readers never hold a card: only direct connections are possible.
    if (shareMode != SCARD_SHARE_DIRECT)
        return SCARD_E_NO_SMARTCARD;
    nextHandle_ += 4;
    cards_[nextHandle_] = Card{context, reader};
    *card = nextHandle_;
    if (activeProtocol != nullptr)
        *activeProtocol = SCARD_PROTOCOL_UNDEFINED;
    return SCARD_S_SUCCESS;
}

LONG SimPcscService::disconnect(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard lock(mutex_);
    if (cards_.erase(card) == 0)
        return SCARD_E_INVALID_HANDLE;
    lastDisposition_ = disposition;
    ++disconnectCount_;
    return SCARD_S_SUCCESS;
}

// Works in two phases. Under the lock it checks the handle, logs the request and picks the answer
// function; then it runs that function unlocked on its own copy of the request. Holding the lock
// throughout would deadlock a function that removes its own reader.
LONG SimPcscService::control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize,
                             LPVOID out, DWORD outSize, LPDWORD returned) {
    std::shared_ptr<SizedAnswerFunction> answer;
    std::vector<std::uint8_t> request;
    {
        std::lock_guard lock(mutex_);
        // Cleared first, so each failure below reports 0 bytes.
        if (returned != nullptr)
            *returned = 0;
        const auto it = cards_.find(card);
        if (it == cards_.end())
            return SCARD_E_INVALID_HANDLE;
        if (in == nullptr && inSize != 0)
            return SCARD_E_INVALID_PARAMETER;
        const auto reader = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) {
            return r.name == it->second.reader;
        });
        if (reader == readers_.end() || it->second.readerRemoved)
            return SCARD_E_READER_UNAVAILABLE;
        const auto* bytes = static_cast<const std::uint8_t*>(in);
        // A null in gets here only with inSize 0, which gives an empty range and an empty request.
        request.assign(bytes, bytes + inSize);
        // Logged before the forced failure is looked up, so requests failed through setFailure
        // appear in the log, while those with a bad handle or a removed reader do not.
        controlLog_.push_back({it->second.reader, controlCode, request});
        if (const LONG rc = failureLocked(Call::Control); rc != SCARD_S_SUCCESS)
            return rc;
        answer = reader->answer;
    }
    std::vector<std::uint8_t> reply;
    const LONG rc =
        *answer ? (*answer)(controlCode, request, outSize, reply) : SCARD_E_UNSUPPORTED_FEATURE;
    if (rc != SCARD_S_SUCCESS)
        return rc;
    // A reply is copied whole or not at all: 7 bytes for a 4-byte buffer fail and leave out
    // untouched. The function has already run by now, so its side effects remain. An empty reply
    // succeeds even with a null out.
    if (reply.size() > outSize || (out == nullptr && !reply.empty()))
        return SCARD_E_INSUFFICIENT_BUFFER;
    if (!reply.empty())
        std::memcpy(out, reply.data(), reply.size());
    if (returned != nullptr)
        *returned = static_cast<DWORD>(reply.size());
    return SCARD_S_SUCCESS;
}

LONG SimPcscService::freeMemory(SCARDCONTEXT, LPCVOID memory) {
    std::lock_guard lock(mutex_);
    // Erasing the entry destroys its unique_ptr and so frees the buffer. An address not in the map
    // is refused and not counted.
    if (allocations_.erase(memory) == 0)
        return SCARD_E_INVALID_PARAMETER;
    ++freeCount_;
    return SCARD_S_SUCCESS;
}

}  // namespace sim::pcsc
