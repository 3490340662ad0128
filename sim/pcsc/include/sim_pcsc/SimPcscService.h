// A simulated PC/SC service: readers by name, contexts, direct connections and control codes
// answered by a per-reader function, with counters and injectable failures.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::pcsc {

// Answers one SCardControl: fills reply and returns a PC/SC result.
using AnswerFunction = std::function<LONG(DWORD controlCode, const std::vector<std::uint8_t>& in,
                                          std::vector<std::uint8_t>& reply)>;
// The same, told how many bytes the caller's buffer holds (a driver sees that length).
using SizedAnswerFunction =
    std::function<LONG(DWORD controlCode, const std::vector<std::uint8_t>& in, DWORD outSize,
                       std::vector<std::uint8_t>& reply)>;

// The calls whose result can be forced.
enum class Call { Establish, IsValid, ListReaders, Connect, Control };

struct ControlRecord {
    std::string reader;
    DWORD controlCode;
    std::vector<std::uint8_t> in;
};

// Thread-safe; the answer functions run without the lock held, so they may change the
// service (a reader that restarts into a boot loader removes itself).
class SimPcscService final : public platform::pcsc::Service {
public:
    SimPcscService() = default;
    SimPcscService(const SimPcscService&) = delete;
    SimPcscService& operator=(const SimPcscService&) = delete;

    // Readers are listed in the order they were added. Adding an existing name replaces it.
    void addReader(const std::string& name, AnswerFunction answer);
    void addReaderWithOutputSize(const std::string& name, SizedAnswerFunction answer);
    // Removes the reader; its open connections fail from then on, also once a reader of that
    // name is added again.
    void removeReader(const std::string& name);
    std::vector<std::string> readerNames() const;

    // Called at the start of every SCardListReaders, without the lock: a boot loader that has
    // finished puts its reader back before anyone looks.
    void setListHook(std::function<void()> hook);

    // Forces the call to fail with rc until cleared with SCARD_S_SUCCESS.
    void setFailure(Call call, LONG rc);
    // SCardEstablishContext succeeds but hands out a null context.
    void setNullContext(bool on);

    // Observations.
    int establishCount() const;
    int releaseCount() const;
    int freeCount() const;
    int disconnectCount() const;
    int openContexts() const;
    int openCards() const;
    int outstandingAllocations() const;
    std::vector<ControlRecord> controlLog() const;
    DWORD lastShareMode() const;
    DWORD lastPreferredProtocols() const;
    DWORD lastDisposition() const;

    // platform::pcsc::Service
    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG releaseContext(SCARDCONTEXT context) override;
    LONG isValidContext(SCARDCONTEXT context) override;
    LONG listReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) override;
    LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;
    LONG disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG control(SCARDHANDLE card, DWORD controlCode, LPCVOID in, DWORD inSize, LPVOID out,
                 DWORD outSize, LPDWORD returned) override;
    LONG freeMemory(SCARDCONTEXT context, LPCVOID memory) override;

private:
    struct Reader {
        std::string name;
        std::shared_ptr<SizedAnswerFunction> answer;
    };
    struct Card {
        SCARDCONTEXT context;
        std::string reader;
        bool readerRemoved = false;  // a reader plugged again later is another connection's
    };

    LONG failureLocked(Call call) const;
    bool validContextLocked(SCARDCONTEXT context) const;
    std::string multiStringLocked() const;

    mutable std::mutex mutex_;  // guards every member below
    std::vector<Reader> readers_;
    std::map<SCARDCONTEXT, bool> contexts_;  // value: still valid
    std::map<SCARDHANDLE, Card> cards_;
    std::map<const void*, std::unique_ptr<char[]>> allocations_;
    std::map<Call, LONG> failures_;
    bool nullContext_ = false;
    ULONG_PTR nextHandle_ = 0x100;
    int establishCount_ = 0;
    int releaseCount_ = 0;
    int freeCount_ = 0;
    int disconnectCount_ = 0;
    DWORD lastShareMode_ = 0;
    DWORD lastPreferredProtocols_ = 0;
    DWORD lastDisposition_ = 0;
    std::vector<ControlRecord> controlLog_;
    std::shared_ptr<std::function<void()>> listHook_;
};

}  // namespace sim::pcsc
