// The behaviour of one chip on the simulated camera reader's I2C bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::camreader {

enum class SimI2CAck : std::uint8_t { Ack, Nack };

// A chip model answers four kinds of transfer: register writes and reads (a 16-bit register
// address sent high byte first, then the data), and plain writes and reads without a register
// phase (the chip's own framing is in the bytes). Multi-byte register values travel big-endian;
// use the helpers below rather than splitting bytes by hand.
//
// The bus calls a model with its own lock held and never from two threads at once; a model that
// tests also inspect directly guards its state with a mutex of its own and never calls the bus.
class SimI2CDevice {
public:
    virtual ~SimI2CDevice() = default;

    virtual SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) = 0;
    // On Ack, out holds the bytes answered; fewer than length makes a short reply.
    virtual SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                              std::vector<std::uint8_t>& out) = 0;
    // Chips without a plain framing do not acknowledge it.
    virtual SimI2CAck write(const std::vector<std::uint8_t>&) { return SimI2CAck::Nack; }
    virtual SimI2CAck read(std::size_t, std::vector<std::uint8_t>&) { return SimI2CAck::Nack; }
    // A raw bridge command routed to this chip; most chips take it as a plain write.
    virtual SimI2CAck raw(const std::vector<std::uint8_t>& bytes) { return write(bytes); }
};

inline std::vector<std::uint8_t> simBe16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline std::vector<std::uint8_t> simBe32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The big-endian value of bytes[at], bytes[at + 1]; 0 where the bytes run short.
inline std::uint16_t simLoadBe16(const std::vector<std::uint8_t>& bytes, std::size_t at = 0) {
    if (bytes.size() < at + 2)
        return 0;
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace sim::camreader
