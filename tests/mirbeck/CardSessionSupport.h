// Cards that count the APDUs they get, and the service's requests of a card session, for the
// tests that change cards under an open session.
#pragma once

#include <kernel/PnpHarness.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "DriverStackFixture.h"

namespace mirbeck::test {

using IsoCard = sim::rfid::SimRfidReader::IsoCard;

// Only a guard against a hanging test: every wait ends on an event long before.
inline constexpr std::chrono::seconds kHangGuard{60};

inline Bytes transmitRequest(const Bytes& apdu) {
    Bytes request = u32(SCARD_PROTOCOL_T1);
    const Bytes length = u32(8);
    request.insert(request.end(), length.begin(), length.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    return request;
}

inline const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
inline const Bytes kPlainAts = {0x05, 0x78, 0x80, 0x70, 0x02};
inline const Bytes kAtsWithHistory = {0x07, 0x78, 0x80, 0x70, 0x02, 0x4D, 0x52};

// A card that answers every APDU with its own status word and counts what it got.
inline IsoCard countingCard(const Bytes& uid, Bytes statusWord,
                            std::shared_ptr<std::atomic<int>> apdus) {
    IsoCard card;
    card.uid = uid;
    card.apdu = [statusWord, apdus](const Bytes&) {
        ++*apdus;
        return statusWord;
    };
    return card;
}

// A document's chip: a new random UID each time it is powered, the same ATS.
inline IsoCard randomUidCard(std::shared_ptr<std::atomic<int>> apdus, Bytes ats = kPlainAts,
                             Bytes statusWord = {0x90, 0x00}) {
    IsoCard card = countingCard({}, std::move(statusWord), std::move(apdus));
    card.randomUid = true;
    card.ats = std::move(ats);
    return card;
}

// True once the request has completed; false when the guard ran out first. It sleeps between
// looks: the driver's timed waits end on the virtual clock once every other thread sleeps or has
// spent a slice of processor time, and a thread that only yields stays runnable while, on a
// busy machine, it spends almost none; the driver's next scan would then not come in time.
inline bool completesInTime(const platform::kernel::pnp::PendingIo& io,
                            std::chrono::steady_clock::duration guard = kHangGuard) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    while (!io.completed()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mirbeck::test
