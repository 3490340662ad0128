// The logging family: print (printf-style), its wide form, printStream and the write core.
#pragma once

#include <fmt/printf.h>
#include <fmt/xchar.h>

#include <cstddef>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "logging/Logger.h"
#include "text/TextConversion.h"

// A thread id renders as its number whatever the conversion asks for.
template <>
struct fmt::printf_formatter<std::thread::id> {
    template <typename ParseContext>
    constexpr auto parse(ParseContext& ctx) {
        return ctx.begin();
    }
    template <typename FormatContext>
    auto format(const std::thread::id& id, FormatContext& ctx) const {
        std::ostringstream text;
        text << id;
        const std::string digits = text.str();
        return std::copy(digits.begin(), digits.end(), ctx.out());
    }
};

namespace common::log {

// The write core every print ends in: drops the message while logging is off.
void write(const std::string& file, int level, const std::string& category, std::string message);

// Writes a UTF-16 message as UTF-8. Never throws.
void logWideMessage(const std::string& file, int level, const std::string& category,
                    std::wstring message) noexcept;

namespace detail {

// The switch, read under the Logger's lock before anything is formatted.
bool loggingEnabled();

// Pointers as the debugger log shows them: upper-case hex, no prefix, two digits per byte.
void putPointer(std::ostream& out, const void* pointer);

// One argument as the error line and printStream write it.
template <typename T>
void putArgument(std::ostream& out, const T& value) {
    using Plain = std::decay_t<T>;
    if constexpr (std::is_array_v<T>) {
        const std::remove_extent_t<T>* pointer = value;  // a literal: never null
        putArgument(out, pointer);
    } else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
        // A null text would put the stream in a failed state and lose everything after it.
        out << (value != nullptr ? value : "(null)");
    } else if constexpr (std::is_same_v<Plain, const wchar_t*> || std::is_same_v<Plain, wchar_t*>) {
        out << (value != nullptr ? common::text::wideToUtf8(value) : std::string("(null)"));
    } else if constexpr (std::is_same_v<Plain, std::wstring>) {
        out << common::text::wideToUtf8(value);
    } else if constexpr (std::is_same_v<Plain, std::nullptr_t>) {
        putPointer(out, nullptr);
    } else if constexpr (std::is_pointer_v<Plain>) {
        putPointer(out, static_cast<const void*>(value));
    } else {
        out << value;
    }
}

// Renders a printf-style format with its arguments packed: fmt's printf engine is compiled once,
// here, rather than in every source that logs. Throws fmt::format_error as fmt::sprintf does.
std::string render(fmt::string_view format, fmt::printf_args args);
std::wstring render(fmt::wstring_view format, fmt::wprintf_args args);

void writeErrorLine(const std::string& file, int level, const std::string& category,
                    const std::string& reason, const std::string& format,
                    const std::string& arguments);
void writeWideErrorLine(const std::string& file, int level, const std::string& category,
                        const std::string& reason, const std::wstring& format,
                        const std::string& arguments);

}  // namespace detail

// Each argument followed by ",", as the error line lists them.
template <typename... Args>
void printArguments(std::ostream& out, const Args&... args) {
    ((detail::putArgument(out, args), out << ','), ...);
}

// Renders format with the arguments (printf conventions) while logging is on. A failed
// rendering writes a line naming the failure, the format and the arguments instead. Never
// throws: a log call must not fail its caller.
template <typename... Args>
void print(const std::string& file, int level, const std::string& category,
           const std::string& format, const Args&... args) noexcept {
    try {
        if (!detail::loggingEnabled())
            return;
        try {
            write(file, level, category, detail::render(format, fmt::make_printf_args(args...)));
        } catch (const std::exception& e) {
            std::ostringstream arguments;
            printArguments(arguments, args...);
            detail::writeErrorLine(file, level, category, e.what(), format, arguments.str());
        }
    } catch (...) {
    }
}

// The wide form: UTF-16 format and text arguments, written as UTF-8. Never throws.
template <typename... Args>
void print(const std::string& file, int level, const std::string& category,
           const std::wstring& format, const Args&... args) noexcept {
    try {
        if (!detail::loggingEnabled())
            return;
        try {
            logWideMessage(file, level, category,
                           detail::render(format, fmt::make_wprintf_args(args...)));
        } catch (const std::exception& e) {
            std::ostringstream arguments;
            printArguments(arguments, args...);
            detail::writeWideErrorLine(file, level, category, e.what(), format, arguments.str());
        }
    } catch (...) {
    }
}

// Writes the pieces one after another with their stream insertion, no format. Never throws.
template <typename... Pieces>
void printStream(const std::string& file, int level, const std::string& category,
                 const Pieces&... pieces) noexcept {
    try {
        if (!detail::loggingEnabled())
            return;
        std::ostringstream text;
        (detail::putArgument(text, pieces), ...);
        Logger::instance()->log(file, 0, level, category, text.str());
    } catch (...) {
    }
}

}  // namespace common::log
