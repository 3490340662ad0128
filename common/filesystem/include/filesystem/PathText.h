// Text replacement and the path normalisations that paths are built on.
#pragma once

#include <string>

namespace common::fs {

// Every occurrence of from replaced by to. A replacement no longer than from is searched again
// from where it starts, so replacing "//" by "/" collapses a whole run of slashes in one call.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
std::wstring replaceAll(std::wstring text, const std::wstring& from, const std::wstring& to);

// replaceAll until the text no longer changes. When to contains from, further passes would
// only grow the text, so one pass is made.
std::string replaceAllRepeated(std::string text, const std::string& from, const std::string& to);
std::wstring replaceAllRepeated(std::wstring text, const std::wstring& from,
                                const std::wstring& to);

// "/" separators, runs of separators collapsed, blanks around trimmed; a leading double
// separator (a network path) survives as "//". "\\srv\x" gives "//srv/x".
std::string normalizePath(const std::string& path);
std::wstring normalizePath(const std::wstring& path);

// The form Path works in: separator and "\" become "/", runs collapse (a leading "//" stays),
// leading blanks go, and one trailing "/" goes unless it is the whole text.
std::string normalizePathText(const std::string& separator, std::string text);

}  // namespace common::fs
