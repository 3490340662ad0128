// Building blocks for deep copies of result payloads and their release.
//
// Each nested record type lists its owned parts once, in a parts(op, source, target) overload;
// the same list drives copying (CopyParts), releasing (ReleaseParts) and detaching from the
// source (DetachParts), so a copy and its release can never disagree about what is owned.
// Release runs parts(ReleaseParts, r, r).
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "modularity/ResultContainer.h"

namespace results::detail {

// A new NUL-terminated copy of text; null stays null.
char* duplicateText(const char* text);
// A new block of length bytes followed by zeroBytes zeroed bytes; null or length <= 0 gives null.
BYTE* duplicateBytes(const void* bytes, std::int32_t length, std::size_t zeroBytes = 0);
// A new header block (kRawImageHeaderBytes) and pixel block copied from an image.
void copyImage(const BITMAPINFO* header, const BYTE* bits, BITMAPINFO*& headerCopy,
               BYTE*& bitsCopy);
void releaseImage(BITMAPINFO*& header, BYTE*& bits);

template <typename T>
void copyInto(const T& source, T& target);
template <typename T>
void releaseParts(T& record);

// Counted arrays hold their items inline: new T[count], released with delete[].
template <typename T>
T* copyArray(const T* items, std::int32_t count) {
    if (items == nullptr || count <= 0)
        return nullptr;
    std::unique_ptr<T[]> copy(new T[static_cast<std::size_t>(count)]());
    for (std::int32_t i = 0; i < count; ++i) {
        try {
            copyInto(items[i], copy[i]);
        } catch (...) {
            for (std::int32_t done = 0; done < i; ++done)
                releaseParts(copy[done]);
            throw;
        }
    }
    return copy.release();
}

template <typename T>
void releaseArray(T*& items, std::int32_t count) {
    if (items != nullptr) {
        for (std::int32_t i = 0; i < count; ++i)
            releaseParts(items[i]);
        delete[] items;
    }
    items = nullptr;
}

// Single owned records: new T, released with delete.
template <typename T>
T* copyRecord(const T* record) {
    if (record == nullptr)
        return nullptr;
    auto copy = std::make_unique<T>();
    copyInto(*record, *copy);
    return copy.release();
}

template <typename T>
void releaseRecord(T*& record) {
    if (record != nullptr) {
        releaseParts(*record);
        delete record;
    }
    record = nullptr;
}

// Arrays of pointers to records (P is T* or void*); a null entry stays null.
template <typename T, typename P>
P* copyPointerArray(P const* pointers, std::int32_t count) {
    if (pointers == nullptr || count <= 0)
        return nullptr;
    std::unique_ptr<P[]> copy(new P[static_cast<std::size_t>(count)]());
    for (std::int32_t i = 0; i < count; ++i) {
        try {
            copy[i] = copyRecord(static_cast<const T*>(pointers[i]));
        } catch (...) {
            for (std::int32_t done = 0; done < i; ++done) {
                T* record = static_cast<T*>(copy[done]);
                releaseRecord(record);
            }
            throw;
        }
    }
    return copy.release();
}

template <typename T, typename P>
void releasePointerArray(P*& pointers, std::int32_t count) {
    if (pointers != nullptr) {
        for (std::int32_t i = 0; i < count; ++i) {
            T* record = static_cast<T*>(pointers[i]);
            releaseRecord(record);
        }
        delete[] pointers;
    }
    pointers = nullptr;
}

// Fills the owned parts of a target whose plain fields were already copied from the source.
struct CopyParts {
    void text(const char* source, char*& target) { target = duplicateText(source); }
    void bytes(const BYTE* source, std::int32_t length, BYTE*& target) {
        target = duplicateBytes(source, length);
    }
    template <typename T>
    void array(const T* source, std::int32_t count, T*& target, std::int32_t& targetCount) {
        target = copyArray(source, count);
        targetCount = target != nullptr ? count : 0;
    }
    template <typename T>
    void record(const T* source, T*& target) {
        target = copyRecord(source);
    }
    template <typename T, typename P>
    void pointers(P const* source, std::int32_t count, P*& target, std::int32_t& targetCount) {
        target = copyPointerArray<T>(source, count);
        targetCount = target != nullptr ? count : 0;
    }
    template <typename P>
    void omit(P*& target, std::int32_t& targetCount) {
        target = nullptr;
        targetCount = 0;
    }
    void image(const BITMAPINFO* header, const BYTE* bits, BITMAPINFO*& headerCopy,
               BYTE*& bitsCopy) {
        copyImage(header, bits, headerCopy, bitsCopy);
    }
};

// Frees the owned parts of a record made by CopyParts and clears their pointers.
struct ReleaseParts {
    void text(const char*, char*& target) {
        delete[] target;
        target = nullptr;
    }
    void bytes(const BYTE*, std::int32_t, BYTE*& target) {
        delete[] target;
        target = nullptr;
    }
    template <typename T>
    void array(const T*, std::int32_t, T*& target, std::int32_t& targetCount) {
        releaseArray(target, targetCount);
        targetCount = 0;
    }
    template <typename T>
    void record(const T*, T*& target) {
        releaseRecord(target);
    }
    template <typename T, typename P>
    void pointers(P const*, std::int32_t, P*& target, std::int32_t& targetCount) {
        releasePointerArray<T>(target, targetCount);
        targetCount = 0;
    }
    template <typename P>
    void omit(P*& target, std::int32_t& targetCount) {
        target = nullptr;
        targetCount = 0;
    }
    void image(const BITMAPINFO*, const BYTE*, BITMAPINFO*& header, BYTE*& bits) {
        releaseImage(header, bits);
    }
};

// Clears every owned pointer of a byte copy, so that a copy that fails half-way can be
// released without touching the source's blocks.
struct DetachParts {
    template <typename S, typename T>
    void text(S, T& target) {
        target = nullptr;
    }
    template <typename S, typename T>
    void bytes(S, std::int32_t, T& target) {
        target = nullptr;
    }
    template <typename S, typename T>
    void array(S, std::int32_t, T& target, std::int32_t&) {
        target = nullptr;
    }
    template <typename S, typename T>
    void record(S, T& target) {
        target = nullptr;
    }
    template <typename T, typename P>
    void pointers(P const*, std::int32_t, P*& target, std::int32_t&) {
        target = nullptr;
    }
    template <typename P>
    void omit(P*& target, std::int32_t&) {
        target = nullptr;
    }
    void image(const BITMAPINFO*, const BYTE*, BITMAPINFO*& header, BYTE*& bits) {
        header = nullptr;
        bits = nullptr;
    }
};

template <typename T>
void copyInto(const T& source, T& target) {
    static_assert(std::is_trivially_copyable_v<T>, "result records are plain data");
    std::memcpy(static_cast<void*>(&target), &source, sizeof(T));
    DetachParts detach;
    parts(detach, source, target);
    try {
        CopyParts copy;
        parts(copy, source, target);
    } catch (...) {
        releaseParts(target);
        throw;
    }
}

template <typename T>
void releaseParts(T& record) {
    ReleaseParts release;
    parts(release, record, record);
}

// Payload forms of the nested record types, implemented beside the record definitions.
// Both return false for a type that has no nested form.
bool copyNestedPayload(const ResultContainer& source, void*& payloadCopy);
bool releaseNestedPayload(ResultContainer& container);

}  // namespace results::detail
