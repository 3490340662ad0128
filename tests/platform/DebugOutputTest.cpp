// Debugger output reaches the chosen sink, converted to UTF-8.
#include <gtest/gtest.h>

#include <platform/win32.h>

namespace {

TEST(DebugOutputTest, CaptureCollectsWideAndNarrowPieces) {
    platform::debugOutput::startCapture();
    const wchar_t wide[] = {L'x', static_cast<wchar_t>(0xE9), 0};
    OutputDebugStringW(wide);
    OutputDebugStringA("plain");
    OutputDebugStringW(nullptr);
    const auto pieces = platform::debugOutput::takeCaptured();
    platform::debugOutput::stopCapture();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "x\xC3\xA9");
    EXPECT_EQ(pieces[1], "plain");
}

TEST(DebugOutputTest, DiscardKeepsNothing) {
    platform::debugOutput::discard();
    OutputDebugStringA("gone");
    platform::debugOutput::startCapture();
    EXPECT_TRUE(platform::debugOutput::takeCaptured().empty());
    platform::debugOutput::stopCapture();
}

}  // namespace
