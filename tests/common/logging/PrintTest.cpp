// Rendering, the error line, the wide form and the stream form of the logging family.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

#include "LogCapture.h"
#include "logging/FunctionTrace.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace {

using common::log::print;
using logtest::LoggingTest;

// Calls the logging functions with chosen formats and arguments and compares the exact text that
// reaches the debugger output. One parameterized test serves two tables, good renderings and
// rendering errors; each case is a closure that is run with logging on and must write a single
// line. The separate tests cover thread ids, wide text turned into UTF-8, and streamed pieces. The
// last one registers a writer that throws and checks that the log calls let nothing out.
struct RenderCase {
    const char* name;
    // A closure, because each case passes print() arguments of different types and counts, which a
    // plain table could not hold.
    std::function<void()> call;
    std::string message;  // what follows "CI: "
};

class PrintRenderTest : public LoggingTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(PrintRenderTest, WritesExactMessage) {
    switchOn();
    GetParam().call();
    const auto written = lines();
    // ASSERT rather than EXPECT, since written[0] below needs the line to exist.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(body(written[0]), "CI: " + GetParam().message + "\n");
}

// A null with the type const char*, which is logged as "(null)"; a bare nullptr is logged as a
// pointer value instead.
const char* const kNullText = nullptr;

// The renderings follow printf where fmt alone would be stricter: a byte under %d is the number 65
// and not a letter, 4294967295u under %d wraps to -1 in 32 bits, and surplus arguments are
// ignored. A bool is "true" under %s but 1 under %d. With "[%*d]" the 4 is taken as the width, so
// 7 gets three spaces before it.
const RenderCase kRenderCases[] = {
    {"ByteAsNumber", [] { print("", 3, "CI", "%d", std::uint8_t{65}); }, "65"},
    {"BoolAsNumber", [] { print("", 3, "CI", "%d", true); }, "1"},
    {"BoolAsText", [] { print("", 3, "CI", "%s", true); }, "true"},
    {"BoolAsBinary", [] { print("", 3, "CI", "%b", true); }, "1"},
    {"ExtraArgumentIgnored", [] { print("", 3, "CI", "%d", 1, 2); }, "1"},
    {"TextArgumentWithoutConversion", [] { print("", 3, "CI", "plain", "extra"); }, "plain"},
    {"UnsignedAsSigned", [] { print("", 3, "CI", "%d", 4294967295u); }, "-1"},
    {"NegativeAsHex", [] { print("", 3, "CI", "%X", -1); }, "FFFFFFFF"},
    {"DoubledPercent", [] { print("", 3, "CI", "100%%"); }, "100%"},
    {"LongFloatSixDecimals", [] { print("", 3, "CI", "%lf", 1.5); }, "1.500000"},
    {"WidthAndPrecision", [] { print("", 3, "CI", "%02X|%04x|%3.1f", 10, 255, 2.5); },
     "0A|00ff|2.5"},
    {"StarWidth", [] { print("", 3, "CI", "[%*d]", 4, 7); }, "[   7]"},
    {"NullText", [] { print("", 3, "CI", "%s", kNullText); }, "(null)"},
    {"StdString", [] { print("", 3, "CI", "<%s>", std::string("abc")); }, "<abc>"},
    {"FloatWidened", [] { print("", 3, "CI", "%g", 0.25f); }, "0.25"},
    {"LongLong", [] { print("", 3, "CI", "%lld", -9000000000LL); }, "-9000000000"},
};

INSTANTIATE_TEST_SUITE_P(Render, PrintRenderTest, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When rendering fails, the line carries the reason, the untouched format string and all the
// arguments, each followed by a comma. The list uses stream output, not the conversions: the byte
// 65 shows as A, true as 1, and 1234567.0 as 1.23457e+06 with six significant digits. Arguments
// after the failing one are listed too.
const RenderCase kErrorCases[] = {
    {"ConversionWithoutArgument", [] { print("", 3, "CI", "%d"); },
     " (fmt error: argument not found) format string: %d, arguments: "},
    {"LonePercentAtEnd", [] { print("", 3, "CI", "50%"); },
     " (fmt error: argument not found) format string: 50%, arguments: "},
    {"TextConversionOfInt", [] { print("", 3, "CI", "%s|%s", 5, 7); },
     " (fmt error: invalid type specifier) format string: %s|%s, arguments: 5,7,"},
    {"IntConversionOfDouble", [] { print("", 3, "CI", "%d", 0.5); },
     " (fmt error: invalid type specifier) format string: %d, arguments: 0.5,"},
    {"IntConversionOfText", [] { print("", 3, "CI", "%d", "t"); },
     " (fmt error: invalid type specifier) format string: %d, arguments: t,"},
    {"ArgumentKindsListed",
     [] { print("", 3, "CI", "%s %s", std::uint8_t{65}, true, 0.5, 1234567.0, kNullText); },
     " (fmt error: invalid type specifier) format string: %s %s, arguments: "
     "A,1,0.5,1.23457e+06,(null),"},
    {"NegativeAndUnsigned", [] { print("", 3, "CI", "%s", -3, 4000000000u); },
     " (fmt error: invalid type specifier) format string: %s, arguments: -3,4000000000,"},
};

// A second instantiation of the same suite, so error lines go through the same checks, including
// that just one line is written.
INSTANTIATE_TEST_SUITE_P(ErrorLine, PrintRenderTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingTest, ThreadIdRendersAsItsNumberUnderAnyConversion) {
    switchOn();
    const std::thread::id id = std::this_thread::get_id();
    print("", 3, "CI", "%d|%s|%x", id, id, id);
    std::ostringstream number;
    // The expected text is the id's own stream output, as its value differs between runs. It is
    // the same under %x, so the id is not converted to hexadecimal.
    number << id;
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(body(written[0]),
              "CI: " + number.str() + "|" + number.str() + "|" + number.str() + "\n");
}

TEST_F(LoggingTest, WideFormWritesNonAsciiAsUtf8) {
    switchOn();
    // The code unit is given as a number, so the test does not depend on the encoding of the
    // source; U+00E9 becomes the two bytes C3 A9.
    const std::wstring name = {L'f', static_cast<wchar_t>(0xE9), L'e'};
    print("", 3, "Imaging", std::wstring(L"read_dir(): good file '%s'"), name);
    // Wide text is accepted as a pointer as well as a std::wstring, and can be mixed with numbers.
    print("", 3, "Imaging", std::wstring(L"%s=%d"), name.c_str(), 12);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    // The literal is split because an "e" straight after \xA9 would be read as one more
    // hexadecimal digit.
    EXPECT_EQ(body(written[0]),
              "Imaging: read_dir(): good file 'f\xC3\xA9"
              "e'\n");
    EXPECT_EQ(body(written[1]),
              "Imaging: f\xC3\xA9"
              "e=12\n");
}

TEST_F(LoggingTest, WideFormKeepsSurrogatePairs) {
    switchOn();
    // The surrogates D83D and DE00 together stand for U+1F600, which is the four bytes F0 9F 98
    // 80. Converting each unit by itself could not give that sequence.
    const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    print("", 3, "CI", std::wstring(L"[%s]"), pair);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(body(written[0]), "CI: [\xF0\x9F\x98\x80]\n");
}

TEST_F(LoggingTest, WideFormErrorLineListsWideArgumentsAsUtf8) {
    switchOn();
    const std::wstring name = {static_cast<wchar_t>(0xE9)};
    print("", 3, "CI", std::wstring(L"%d"), name, 5);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(
        body(written[0]),
        "CI:  (fmt error: invalid type specifier) format string: %d, arguments: \xC3\xA9,5,\n");
}

TEST_F(LoggingTest, WideFormWritesNothingWhileOff) {
    const std::wstring name = {static_cast<wchar_t>(0xE9)};
    print("", 3, "CI", std::wstring(L"%s"), name);
    // This one would give an error line if it were rendered, so its absence shows that the switch
    // holds for failures too.
    print("", 3, "CI", std::wstring(L"%d"), name);
    EXPECT_TRUE(lines().empty());
}

TEST_F(LoggingTest, PrintStreamJoinsPiecesWithoutSeparator) {
    switchOn();
    static_assert(sizeof(void*) == 8, "the expected pointer texts below are 64-bit");
    // A pointer is written as 16 uppercase hexadecimal digits without "0x", so null is 16 zeros
    // and 0xABCDEF gets ten zeros in front.
    common::log::printStream("", 3, "tarvikconfig", "setPathFunc = ", nullptr);
    common::log::printStream("", 3, "tarvikconfig",
                             "p=", reinterpret_cast<const void*>(std::uintptr_t{0xABCDEF}));
    // Above the level ceiling, which is why four calls give three lines.
    common::log::printStream("", 4, "Common", "dropped");
    common::log::printStream("", 3, "CI", "n=", 12, ' ', std::string("s"), ' ', kNullText);
    const auto written = lines();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(body(written[0]), "tarvikconfig: setPathFunc = 0000000000000000\n");
    EXPECT_EQ(body(written[1]), "tarvikconfig: p=0000000000ABCDEF\n");
    EXPECT_EQ(body(written[2]), "CI: n=12 s (null)\n");
}

TEST(PrintArgumentsTest, EachArgumentFollowedByComma) {
    std::ostringstream out;
    const std::wstring wide = {L'w', static_cast<wchar_t>(0xE9)};
    // The last argument gets a comma too. The byte 66 is listed as the character B, false as 0 and
    // 2.0 as 2.
    common::log::printArguments(out, 1, -2L, std::uint8_t{66}, false, 2.0, std::string("s"), wide);
    EXPECT_EQ(out.str(), "1,-2,B,0,2,s,w\xC3\xA9,");
}

// A writer that fails: the log calls must absorb it.
struct ThrowingWriter final : common::log::writer::writerBase {
    // Chooses what write() throws: a std::exception, or an int that a handler for std::exception
    // would not catch.
    bool standard = true;
    void write(const std::string&, int, const std::string&, const std::string&) override {
        if (standard)
            throw std::runtime_error("writer broke");
        throw 42;
    }
};

TEST_F(LoggingTest, LogCallsNeverThrowTowardsTheirCaller) {
    switchOn();
    // Creates the writer and registers it with the Logger, so the calls below reach it; the reset
    // in TearDown clears the Logger for the next test.
    const auto writer = common::log::Logger::instance()->getWriter<ThrowingWriter>();
    for (const bool standard : {true, false}) {
        writer->standard = standard;
        EXPECT_NO_THROW(print("", 3, "CI", "x=%d", 5));
        EXPECT_NO_THROW(print("", 3, "CI", "%d"));
        EXPECT_NO_THROW(print("", 3, "CI", std::wstring(L"x=%d"), 5));
        EXPECT_NO_THROW(common::log::printStream("", 3, "CI", "piece"));
        EXPECT_NO_THROW(common::log::logWideMessage("", 3, "CI", L"wide"));
        int result = 0;
        // The trace logs from its destructor as well. Destructors are noexcept by default, so an
        // exception escaping there would end the program instead of reaching this check.
        EXPECT_NO_THROW({ common::log::FunctionTrace trace(3, "Trace", &result); });
    }
}

}  // namespace
