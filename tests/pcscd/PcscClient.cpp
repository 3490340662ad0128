// The one translation unit of the tests that includes pcsc-lite's client header, whose DWORD
// and LONG must not meet the Windows substitutes.
#include "PcscClient.h"

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace pcscdtest {
namespace {

std::uint32_t result(LONG rc) {
    return static_cast<std::uint32_t>(rc);
}

// The state to wait from after the service last reported eventState. Until the service's
// reader thread has first looked at the card, the reader is neither empty nor holding a card;
// the service wakes a waiter only for a change from what the waiter names (empty to present
// and back), so waiting from such a state would miss the card's arrival. Then the wait is
// from the opposite of what is awaited.
DWORD stateToWaitFrom(DWORD eventState, bool wantPresent) {
    if ((eventState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) == 0)
        return wantPresent ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
    return eventState & ~SCARD_STATE_CHANGED;
}

ReaderStatus statusOf(LONG rc, const SCARD_READERSTATE& state) {
    ReaderStatus status;
    status.result = result(rc);
    status.present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    status.empty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
    const DWORD atrLength = std::min<DWORD>(state.cbAtr, sizeof state.rgbAtr);
    status.atr.assign(state.rgbAtr, state.rgbAtr + atrLength);
    status.events = static_cast<std::uint32_t>((state.dwEventState >> 16) & 0xFFFF);
    status.eventState = static_cast<std::uint32_t>(state.dwEventState & ~SCARD_STATE_CHANGED);
    return status;
}

}  // namespace

PcscClient::PcscClient() {
    SCARDCONTEXT context = 0;
    contextResult_ = result(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context));
    context_ = static_cast<std::intptr_t>(context);
}

PcscClient::~PcscClient() {
    disconnect();
    if (contextResult_ == kScardSuccess)
        SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
}

std::vector<std::string> PcscClient::readers() {
    std::vector<std::string> names;
    DWORD length = 0;
    const auto context = static_cast<SCARDCONTEXT>(context_);
    if (SCardListReaders(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS || length == 0)
        return names;
    std::vector<char> list(length);
    if (SCardListReaders(context, nullptr, list.data(), &length) != SCARD_S_SUCCESS)
        return names;
    list.resize(length);
    list.push_back('\0');
    for (const char* name = list.data(); *name != '\0'; name += std::strlen(name) + 1)
        names.emplace_back(name);
    return names;
}

std::uint32_t PcscClient::waitForCard(const std::string& reader, std::uint32_t boundMs) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto context = static_cast<SCARDCONTEXT>(context_);
    LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    // Each change ends a wait; a card shows after very few (unaware -> empty -> present).
    constexpr int kMaxChanges = 4;
    for (int change = 0; change < kMaxChanges && rc == SCARD_S_SUCCESS &&
                         (state.dwEventState & SCARD_STATE_PRESENT) == 0;
         ++change) {
        state.dwCurrentState = stateToWaitFrom(state.dwEventState, true);
        rc = SCardGetStatusChange(context, boundMs, &state, 1);
    }
    if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) == 0)
        return result(SCARD_E_TIMEOUT);
    return result(rc);
}

ReaderStatus PcscClient::awaitCard(const std::string& reader, bool present, std::uint32_t boundMs) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto context = static_cast<SCARDCONTEXT>(context_);
    const DWORD wanted = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    // Every call returns on a change of the state it is given; a time-out ends the wait.
    while (rc == SCARD_S_SUCCESS && (state.dwEventState & wanted) == 0) {
        state.dwCurrentState = stateToWaitFrom(state.dwEventState, present);
        rc = SCardGetStatusChange(context, boundMs, &state, 1);
    }
    return statusOf(rc, state);
}

ReaderStatus PcscClient::status(const std::string& reader) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context_), 0, &state, 1);
    return statusOf(rc, state);
}

ReaderStatus PcscClient::awaitRemoval(const std::string& reader, const ReaderStatus& since,
                                      std::uint32_t boundMs) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    const auto context = static_cast<SCARDCONTEXT>(context_);
    // A removal counts one event and the next card another.
    const auto seen = [&] {
        const std::uint32_t events = (state.dwEventState >> 16) & 0xFFFF;
        return (state.dwEventState & SCARD_STATE_EMPTY) != 0 ||
               ((events - since.events) & 0xFFFF) >= 2;
    };
    // The service's library compares the event counter only when the state a wait starts from
    // carries a nonzero one: from the counter 0 of a card there from the start, a removal and
    // the next card that both came before a look end no wait. So each wait starts from the
    // state read just before it, and a wait from counter 0 is cut short, to read again.
    constexpr std::uint32_t kLookMs = 250;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        LONG rc = SCardGetStatusChange(context, 0, &state, 1);
        if (rc != SCARD_S_SUCCESS || seen())
            return statusOf(rc, state);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return statusOf(SCARD_E_TIMEOUT, state);
        const bool counted = (state.dwEventState >> 16) != 0;
        const DWORD wait = static_cast<DWORD>(
            counted ? left.count() : std::min<std::int64_t>(left.count(), kLookMs));
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        rc = SCardGetStatusChange(context, wait, &state, 1);
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT)
            return statusOf(rc, state);
        if (rc == SCARD_S_SUCCESS && seen())
            return statusOf(rc, state);
    }
}

std::uint32_t PcscClient::connect(const std::string& reader, bool direct) {
    disconnect();
    SCARDHANDLE card = 0;
    DWORD active = 0;
    const LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(context_), reader.c_str(),
                                 direct ? SCARD_SHARE_DIRECT : SCARD_SHARE_SHARED,
                                 direct ? 0 : SCARD_PROTOCOL_T1, &card, &active);
    connected_ = rc == SCARD_S_SUCCESS;
    card_ = connected_ ? static_cast<std::intptr_t>(card) : 0;
    return result(rc);
}

std::uint32_t PcscClient::reconnectUnpowered() {
    DWORD active = 0;
    return result(SCardReconnect(static_cast<SCARDHANDLE>(card_), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, &active));
}

ClientReply PcscClient::control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                std::size_t outputLength) {
    ClientReply reply;
    reply.data.resize(outputLength);
    DWORD returned = 0;
    reply.result = result(SCardControl(
        static_cast<SCARDHANDLE>(card_), code, input.empty() ? nullptr : input.data(), input.size(),
        reply.data.empty() ? nullptr : reply.data.data(), reply.data.size(), &returned));
    reply.data.resize(reply.result == kScardSuccess ? returned : 0);
    return reply;
}

ClientReply PcscClient::transmit(const std::vector<std::uint8_t>& apdu, std::size_t outputLength) {
    ClientReply reply;
    reply.data.resize(outputLength);
    DWORD length = reply.data.size();
    reply.result = result(SCardTransmit(static_cast<SCARDHANDLE>(card_), SCARD_PCI_T1, apdu.data(),
                                        apdu.size(), nullptr, reply.data.data(), &length));
    reply.data.resize(reply.result == kScardSuccess ? length : 0);
    return reply;
}

void PcscClient::disconnect() {
    if (connected_)
        SCardDisconnect(static_cast<SCARDHANDLE>(card_), SCARD_LEAVE_CARD);
    connected_ = false;
    card_ = 0;
}

void PcscClient::disconnectUnpowered() {
    if (connected_)
        SCardDisconnect(static_cast<SCARDHANDLE>(card_), SCARD_UNPOWER_CARD);
    connected_ = false;
    card_ = 0;
}

}  // namespace pcscdtest
