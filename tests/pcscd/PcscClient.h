// A PC/SC client of the system's pcsc-lite library, behind plain types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcscdtest {

// Results as pcsc-lite gives them, as 32 bits.
inline constexpr std::uint32_t kScardSuccess = 0;
// pcsc-lite's value; Windows has 0x80100022.
inline constexpr std::uint32_t kScardUnsupportedFeature = 0x8010001F;

// What SCardGetStatusChange last reported for a reader.
struct ReaderStatus {
    std::uint32_t result = 0;
    bool present = false;  // SCARD_STATE_PRESENT
    bool empty = false;    // SCARD_STATE_EMPTY
    std::vector<std::uint8_t> atr;
    // The service's count of cards come and gone (the high word of the event state), and the
    // state as it was given, to wait from later.
    std::uint32_t events = 0;
    std::uint32_t eventState = 0;
};

struct ClientReply {
    std::uint32_t result = 0;
    std::vector<std::uint8_t> data;
};

// One context and at most one card connection. The socket the library uses is fixed at its
// first call (PCSCLITE_CSOCK_NAME); set it before. Not thread-safe.
class PcscClient final {
public:
    PcscClient();
    ~PcscClient();
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    std::uint32_t contextResult() const { return contextResult_; }
    std::vector<std::string> readers();
    // Until the reader reports a card (SCardGetStatusChange); the result of the last call.
    std::uint32_t waitForCard(const std::string& reader, std::uint32_t boundMs);
    // The reader's state now, then each change the service reports until the reader holds a
    // card (present) or is empty (!present), or boundMs pass without a change.
    ReaderStatus awaitCard(const std::string& reader, bool present, std::uint32_t boundMs);
    // The reader's state as the service shows it now.
    ReaderStatus status(const std::string& reader);
    // Until the service has seen the card of since leave: the reader empty, or a card come and
    // gone and come again since then (a brief empty state may be over before a client looks).
    // Counts from since, so a change before the call still counts, also one the service saw
    // whole before the call.
    ReaderStatus awaitRemoval(const std::string& reader, const ReaderStatus& since,
                              std::uint32_t boundMs);
    // Direct: no card needed; otherwise shared with T=1.
    std::uint32_t connect(const std::string& reader, bool direct);
    // The connection's card powered down and up again (SCARD_UNPOWER_CARD), the handle kept.
    std::uint32_t reconnectUnpowered();
    ClientReply control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                        std::size_t outputLength);
    // T=1 with the response buffer of outputLength bytes.
    ClientReply transmit(const std::vector<std::uint8_t>& apdu, std::size_t outputLength = 258);
    void disconnect();
    // The host's end of its session that leaves the card unpowered (SCARD_UNPOWER_CARD).
    void disconnectUnpowered();

private:
    std::uint32_t contextResult_ = 0;
    std::intptr_t context_ = 0;
    std::intptr_t card_ = 0;
    bool connected_ = false;
};

}  // namespace pcscdtest
