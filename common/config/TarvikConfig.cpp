// The configuration root and the one setting the library reads from it.
#include "config/TarvikConfig.h"

#include <platform/win32.h>

#include <exception>

#include "config/RegistryReader.h"
#include "logging/Log.h"
#include "text/TextConversion.h"

namespace common::config {
namespace {

// Picks the registry tree that serves as the configuration root and reads one logging switch from
// it. Constructing the root tries the current user first and the local machine second. Read
// failures are logged and become an empty category, and that emptiness is what triggers the second
// attempt.
constexpr const char* kRootPath = "Software\\Tarvik";
constexpr const char* kWhere = "TarvikConfig::GetConfigCategories()";

}  // namespace

TarvikConfig::TarvikConfig() {
    ConfigCategory root = GetConfigCategories(kCurrentUser, kRootPath);
    // No merging: anything at all under the current user hides the local machine's tree.
    if (root.empty())
        root = GetConfigCategories(kLocalMachine, kRootPath);
    static_cast<ConfigCategory&>(*this) = std::move(root);
}

ConfigCategory TarvikConfig::GetConfigCategories(int root, const std::string& path) {
    if (root != kCurrentUser && root != kLocalMachine) {
        log::printStream("", 4, "Common", kWhere, "Unsupported category");
        return {};
    }
    try {
        // The path conversion sits inside the try block, so a standard exception from it also ends
        // as an empty category.
        return loadConfigCategory(root == kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                                  text::utf8ToWide(path));
    } catch (const std::exception&) {
        log::printStream("", 4, "Common", kWhere,
                         root == kCurrentUser ? "HKEY_CURRENT_USER config not found"
                                              : "HKEY_LOCAL_MACHINE config not found");
        return {};
    }
}

bool isLogToDebugViewEnabled() {
    try {
        const TarvikConfig config;
        // A missing category, a missing value and text that is not a number each throw and end as
        // false below; a readable number other than 1 gives false without a log line.
        return config.GetCategory("Orlenda").GetIntValue("LogToDebugView") == 1;
    } catch (const std::exception& e) {
        log::printStream("", 4, "Common", kWhere, e.what());
        return false;
    }
}

}  // namespace common::config
