// Text replacement and path normalisation, narrow and wide alike.
#include "filesystem/PathText.h"

#include <locale>

namespace common::fs {
namespace {

// Rewrites separators in path text through templates that serve std::string and std::wstring with
// one body. The public overloads at the end only pick the character type. Both normalisations
// collapse runs with the repeated replacement, and both note a leading double separator before it
// is lost and put it back last.
template <typename Str>
Str replaceAllIn(Str text, const Str& from, const Str& to) {
    if (from.empty() || from == to)
        return text;
    typename Str::size_type position = 0;
    for (;;) {
        const auto found = text.find(from, position);
        if (found == Str::npos)
            return text;
        text.replace(found, from.size(), to);
        // A longer replacement is stepped over, or "a" to "aa" would match its own output forever.
        // Otherwise the search resumes at the same place: "///" becomes "//" and then "/" in one
        // pass.
        position = to.size() > from.size() ? found + to.size() : found;
    }
}

template <typename Str>
Str replaceAllRepeatedIn(Str text, const Str& from, const Str& to) {
    if (!from.empty() && to.find(from) != Str::npos)
        return replaceAllIn(std::move(text), from, to);
    // One pass can leave a new match that starts before the place it resumed from: replacing "\/"
    // by "/" in "\\/" first gives "\/", and only the second pass gives "/". The pass that changes
    // nothing ends the loop.
    for (;;) {
        Str next = replaceAllIn(text, from, to);
        if (next == text)
            return next;
        text = std::move(next);
    }
}

template <typename Str>
Str trimmed(const Str& text, bool end) {
    const std::locale locale;  // the current global locale decides what is blank
    typename Str::size_type first = 0;
    auto last = text.size();
    while (first < last && std::isspace(text[first], locale))
        ++first;
    // The test against first stops the scan on text that is all blank, which comes out empty.
    while (end && last > first && std::isspace(text[last - 1], locale))
        --last;
    return text.substr(first, last - first);
}

template <typename Str>
Str normalize(const Str& path, const Str& backslash, const Str& slash) {
    using Ch = typename Str::value_type;
    Str text = path;
    // Mixed pairs go first, so that the runs left over consist of one kind of separator and the
    // next two steps collapse them. The single backslashes then turn into "/" without creating a
    // new run.
    text = replaceAllRepeatedIn(text, backslash + slash, slash);
    text = replaceAllRepeatedIn(text, slash + backslash, slash);
    text = replaceAllRepeatedIn(text, backslash + backslash, backslash);
    text = replaceAllRepeatedIn(text, slash + slash, slash);
    text = replaceAllIn(text, backslash, slash);
    text = trimmed(text, true);
    // Judged on the original path, since the text has lost its double lead by now: "\\srv\x" is
    // "/srv/x" here and gets its second "/" back below. The two characters must be equal, so a
    // mixed lead such as "/\" does not count.
    const bool doubleLead = path.size() > 2 && path[0] == path[1] &&
                            (path[0] == static_cast<Ch>('/') || path[0] == static_cast<Ch>('\\'));
    if (doubleLead && !text.empty())
        text.insert(text.begin(), text[0]);
    return text;
}

}  // namespace

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    return replaceAllIn(std::move(text), from, to);
}

std::wstring replaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    return replaceAllIn(std::move(text), from, to);
}

std::string replaceAllRepeated(std::string text, const std::string& from, const std::string& to) {
    return replaceAllRepeatedIn(std::move(text), from, to);
}

std::wstring replaceAllRepeated(std::wstring text, const std::wstring& from,
                                const std::wstring& to) {
    return replaceAllRepeatedIn(std::move(text), from, to);
}

std::string normalizePath(const std::string& path) {
    return normalize<std::string>(path, "\\", "/");
}

std::wstring normalizePath(const std::wstring& path) {
    return normalize<std::wstring>(path, L"\\", L"/");
}

std::string normalizePathText(const std::string& separator, std::string text) {
    text = replaceAllRepeatedIn<std::string>(text, separator, "/");
    text = replaceAllRepeatedIn<std::string>(text, "\\", "/");
    // Taken after both separators have become "/", so a mixed lead counts here, and before the
    // collapse that would erase it.
    const bool doubleLead = text.size() >= 2 && text[0] == '/' && text[1] == '/';
    text = replaceAllRepeatedIn<std::string>(text, "//", "/");
    text = trimmed(text, false);
    // Runs are already collapsed, so removing one "/" is enough. A lone "/" is kept, and "//"
    // comes back whole through the insert below.
    if (text.size() >= 2 && text.back() == '/')
        text.pop_back();
    if (doubleLead)
        text.insert(text.begin(), '/');
    return text;
}

}  // namespace common::fs
