// UTF-8 / UTF-16 conversion. Wide strings hold UTF-16 code units, one per element.
#pragma once

#include <string>

#include "text/FileNameText.h"

namespace common::text {

// Invalid UTF-8 becomes U+FFFD; only an exception (memory) gives an empty result.
std::wstring utf8ToWide(const std::string& text);
// A lone or unpaired surrogate becomes U+FFFD; only an exception (memory) gives an empty result.
std::string wideToUtf8(const std::wstring& text);
// Unit by unit, unchecked: a lead surrogate takes the next unit as its trail. A lead in the
// last position has no partner and is written as its own three-byte form.
std::string wideToUtf8Units(const std::wstring& text);

}  // namespace common::text
