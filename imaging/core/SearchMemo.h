// What one byte-by-byte search of a buffer has learnt so far. Many start positions of a
// search can point at the same structure further on (a TIFF directory, say); an attempt
// that failed on such a structure is remembered by the structure's place in the buffer, so
// that the search reads it once.
#pragma once

#include <map>
#include <utility>
#include <set>
#include <string>

namespace imaging {

class SearchMemo {
public:
    // Becomes the calling thread's current memo until it is destroyed.
    SearchMemo();
    ~SearchMemo();
    SearchMemo(const SearchMemo&) = delete;
    SearchMemo& operator=(const SearchMemo&) = delete;

    // The memo of the search running on the calling thread; null outside a search.
    static SearchMemo* current();
    // Makes `memo` the calling thread's current memo; returns the one it replaces.
    static SearchMemo* exchangeCurrent(SearchMemo* memo) noexcept;

    // The result an earlier attempt of `operation` gave on the structure at `place`.
    bool recall(const void* place, int operation, int& result) const;
    void remember(const void* place, int operation, int result) noexcept;

    // Whether a codec's warning is new to this search: every start position that looks like
    // a file of a codec would otherwise say the same thing once more. A few distinct ones
    // are said; after them, none.
    bool firstSaying(const char* text) noexcept;

private:
    std::map<std::pair<const void*, int>, int> failures_;
    std::set<std::string> said_;
    SearchMemo* outer_;
};

}  // namespace imaging
