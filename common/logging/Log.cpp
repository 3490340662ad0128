// The non-template members of the logging family.
#include "logging/Log.h"

#include <cstdint>

#include "text/TextConversion.h"

namespace common::log {

// Passes finished messages to the shared Logger, always with line number 0, and holds the
// non-template helpers for printf-style rendering. Narrow text goes through write and wide text
// through logWideMessage, which converts it to UTF-8. Both ask isEnabled first to skip needless
// work; Logger::log checks again under its own lock.
void write(const std::string& file, int level, const std::string& category, std::string message) {
    const std::shared_ptr<Logger> logger = Logger::instance();
    if (!logger->isEnabled())
        return;
    logger->log(file, 0, level, category, message);
}

void logWideMessage(const std::string& file, int level, const std::string& category,
                    std::wstring message) noexcept {
    // The function is noexcept, so a failed conversion or an exception from the logger costs the
    // message, not the process.
    try {
        const std::shared_ptr<Logger> logger = Logger::instance();
        if (!logger->isEnabled())
            return;
        logger->log(file, 0, level, category, common::text::wideToUtf8(message));
    } catch (...) {
    }
}

namespace detail {

bool loggingEnabled() {
    return Logger::instance()->isEnabled();
}

void putPointer(std::ostream& out, const void* pointer) {
    // The width is two digits per byte: on a 64-bit build 0x1F prints as 000000000000001F. The
    // cast is needed because the X form applies to integers.
    out << fmt::format("{:0{}X}", reinterpret_cast<std::uintptr_t>(pointer), 2 * sizeof(void*));
}

std::string render(fmt::string_view format, fmt::printf_args args) {
    // Throws fmt::format_error when the format asks for an argument that was not given.
    return fmt::vsprintf(format, args);
}

std::wstring render(fmt::wstring_view format, fmt::wprintf_args args) {
    return fmt::vsprintf(format, args);
}

void writeErrorLine(const std::string& file, int level, const std::string& category,
                    const std::string& reason, const std::string& format,
                    const std::string& arguments) {
    std::ostringstream line;
    // The failed format is streamed as plain text, never rendered, so its percent signs cannot
    // fail a second time.
    line << " (fmt error: " << reason << ") format string: " << format
         << ", arguments: " << arguments;
    write(file, level, category, line.str());
}

void writeWideErrorLine(const std::string& file, int level, const std::string& category,
                        const std::string& reason, const std::wstring& format,
                        const std::string& arguments) {
    std::wostringstream line;
    // Reason and arguments are widened to join the wide format; logWideMessage turns the whole
    // line back into UTF-8.
    line << L" (fmt error: " << common::text::utf8ToWide(reason) << L") format string: " << format
         << L", arguments: " << common::text::utf8ToWide(arguments);
    logWideMessage(file, level, category, line.str());
}

}  // namespace detail

}  // namespace common::log
