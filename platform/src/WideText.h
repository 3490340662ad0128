// UTF-16 units in wide strings <-> UTF-8, for the substitute's own use.
#pragma once

#include <string>

namespace platform::detail {

// Lenient both ways: malformed input becomes U+FFFD, so a path or name is never lost whole.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& units);
std::string narrow(const wchar_t* units);

}  // namespace platform::detail
