// The one way the decoders take in their bytes. Each byte a library reads or skips is drawn
// from the call's work budget before the library gets it, so that no layout of headers,
// markers or chunks costs more than its bytes, and a buffer search that reads the same bytes
// again from every start position pays for them every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace imaging {

// Work units of one move of the read position: a library's seek is a new place to read from.
inline constexpr std::uint64_t kSeekWork = 64;

class DrawnInput {
public:
    // No bytes.
    DrawnInput() noexcept = default;
    // Bytes in memory, borrowed for the input's life.
    DrawnInput(const void* data, std::size_t size) noexcept;
    // An open file, read from its current position; its size is taken once.
    explicit DrawnInput(std::FILE* file) noexcept;

    // The next bytes, at most `most`: a view of them in memory, or from a file copied into
    // `buffer` (of `most` bytes). Zero at the end, or once the budget refuses.
    std::size_t next(const unsigned char*& bytes, unsigned char* buffer, std::size_t most) noexcept;
    // Copies up to `n` bytes; fewer at the end, none once the budget refuses.
    std::size_t read(void* to, std::size_t n) noexcept;
    // Steps over up to `n` bytes; what it stepped over.
    std::size_t skip(std::uint64_t n) noexcept;
    // Moves to `position` from the start; false when it is past the end or refused.
    bool seek(std::uint64_t position) noexcept;

    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size() const noexcept { return size_; }
    // Whether a draw was refused: the library saw the end of its data there.
    bool refused() const noexcept { return refused_; }

private:
    bool draw(std::uint64_t units) noexcept;

    const unsigned char* data_ = nullptr;
    std::FILE* file_ = nullptr;
    std::uint64_t start_ = 0;  // of the file, where the input began
    std::uint64_t size_ = 0;   // from the start
    std::uint64_t position_ = 0;
    bool refused_ = false;
};

}  // namespace imaging
