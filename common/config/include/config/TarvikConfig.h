// The library's configuration: the "Software\Tarvik" registry tree of the current user, or of
// the local machine when the current user has none.
#pragma once

#include <string>

#include "config/ConfigCategory.h"

namespace common::config {

// The root category, read anew at every construction; nothing is cached.
class TarvikConfig : public ConfigCategory {
public:
    // Root selectors of GetConfigCategories.
    static constexpr int kCurrentUser = 0;
    static constexpr int kLocalMachine = 1;

    TarvikConfig();

    // The key at path (UTF-8) under the selected root; never throws: a key that cannot be read
    // or an unknown root gives an empty category and a log line.
    static ConfigCategory GetConfigCategories(int root, const std::string& path);
};

// Whether "LogToDebugView" of the category "Orlenda" reads as 1; false on any failure.
bool isLogToDebugViewEnabled();

}  // namespace common::config
