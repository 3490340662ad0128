// Input that draws on the call's budget for every byte it hands out or steps over.
#include "DrawnInput.h"

#include <algorithm>
#include <cstring>

#include "imaging/WorkBudget.h"

namespace imaging {

// Serves bytes from memory or a stdio file through one position counted from where the input
// began, charging the work budget before any byte is delivered or stepped over. read goes through
// next, while skip and seek move the position themselves and take the file's own offset along. A
// refused draw is remembered, so from then on reads and skips give zero and seeks fail.
DrawnInput::DrawnInput(const void* data, std::size_t size) noexcept
    : data_(static_cast<const unsigned char*>(data)), size_(data == nullptr ? 0 : size) {}

DrawnInput::DrawnInput(std::FILE* file) noexcept : file_(file) {
    if (file == nullptr)
        return;
    // A 100-byte file handed over at offset 20 gets start_ 20 and size_ 80. If any step here
    // fails, size_ stays 0 and the input reads as empty.
    const long at = std::ftell(file);
    if (at < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return;
    const long end = std::ftell(file);
    if (end >= at && std::fseek(file, at, SEEK_SET) == 0) {
        start_ = static_cast<std::uint64_t>(at);
        size_ = static_cast<std::uint64_t>(end - at);
    }
}

bool DrawnInput::draw(std::uint64_t units) noexcept {
    if (!refused_ && !drawDecodeWork(units, DecodeWork::BytesRead))
        refused_ = true;
    return !refused_;
}

std::size_t DrawnInput::next(const unsigned char*& bytes, unsigned char* buffer,
                             std::size_t most) noexcept {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(most, size_ - std::min(position_, size_)));
    if (count == 0 || !draw(count))
        return 0;
    if (data_ != nullptr) {
        bytes = data_ + position_;
        position_ += count;
        return count;
    }
    const std::size_t got = std::fread(buffer, 1, count, file_);
    bytes = buffer;
    position_ += got;
    return got;
}

std::size_t DrawnInput::read(void* to, std::size_t n) noexcept {
    const unsigned char* bytes = nullptr;
    const std::size_t got = next(bytes, static_cast<unsigned char*>(to), n);
    // From a file, next has already filled the destination; only a view of memory still has to be
    // copied.
    if (got > 0 && bytes != to)
        std::memcpy(to, bytes, got);
    return got;
}

std::size_t DrawnInput::skip(std::uint64_t n) noexcept {
    const std::uint64_t count = std::min(n, size_ - std::min(position_, size_));
    if (count == 0 || !draw(count))
        return 0;
    // position_ moves only after fseek succeeds, so a failed skip reports zero bytes.
    if (file_ != nullptr &&
        std::fseek(file_, static_cast<long>(start_ + position_ + count), SEEK_SET) != 0)
        return 0;
    position_ += count;
    return static_cast<std::size_t>(count);
}

bool DrawnInput::seek(std::uint64_t position) noexcept {
    if (position > size_ || !draw(kSeekWork))
        return false;
    if (file_ != nullptr && std::fseek(file_, static_cast<long>(start_ + position), SEEK_SET) != 0)
        return false;
    position_ = position;
    return true;
}

}  // namespace imaging
