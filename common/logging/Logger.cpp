// The process-wide logger.
#include "logging/Logger.h"

#include "logging/WindowsWriter.h"

namespace common::log {

// Hands out the one process-wide logger, created on first use, which sends each accepted message
// to its registered writers. A message must pass the enabled switch, the category filter and the
// level limit, in that order. Settings, filter and writer table share one mutex, which is also
// held while the writers run, so their output does not interleave.
std::shared_ptr<Logger> Logger::instance() {
    static const std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    return logger;
}

Logger::Logger() {
    windowsWriter_ = getWriter<writer::Windows>();
}

Logger::~Logger() = default;

void Logger::setEnabled(bool on) {
    std::lock_guard lock(mutex_);
    enabled_ = on;
    enabledSetExplicitly_ = true;
}

void Logger::setEnabledIfNotExplicit(bool on) {
    std::lock_guard lock(mutex_);
    // An earlier setEnabled wins: after setEnabled(false), a default of true leaves logging off.
    if (!enabledSetExplicitly_)
        enabled_ = on;
}

bool Logger::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void Logger::log(const std::string& file, int /*line*/, int level, const std::string& category,
                 const std::string& message) {
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return;
    // An empty filter lets every category through; otherwise the name must match an entry exactly.
    if (!categoryFilter_.empty()) {
        bool listed = false;
        for (const std::string& entry : categoryFilter_)
            listed = listed || entry == category;
        if (!listed)
            return;
    }
    // Higher numbers are more detailed: with a limit of 2, level 2 is written and level 3 dropped.
    if (level > maxLevel_)
        return;
    for (const auto& [key, writer] : writers_)
        writer->write(file, 0, category, message);
}

bool Logger::hasWriter(std::size_t key) const {
    std::lock_guard lock(mutex_);
    return writers_.count(key) != 0;
}

std::shared_ptr<writer::writerBase> Logger::addWriter(std::size_t key,
                                                      std::shared_ptr<writer::writerBase> writer) {
    std::lock_guard lock(mutex_);
    // An existing writer under the key is kept and returned, so callers must use the result, not
    // the writer they passed in.
    const auto [it, inserted] = writers_.try_emplace(key, std::move(writer));
    return it->second;
}

void Logger::resetForTesting() {
    std::lock_guard lock(mutex_);
    // Assigned directly, since setEnabled would mark the choice as explicit.
    enabled_ = false;
    enabledSetExplicitly_ = false;
    categoryFilter_.clear();
    writers_.clear();
    windowsWriter_.reset();
    // Registers the debugger writer again, as the constructor does.
    windowsWriter_ = getWriter<writer::Windows>();
}

}  // namespace common::log
