// Debugger output reaches the chosen sink, converted to UTF-8.
#include <gtest/gtest.h>

#include <platform/win32.h>

#include <string>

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


// A file that cannot be written is said once on standard error, with the system's reason; the
// warning comes again only after the log reached a file again.
TEST(DebugOutputTest, AnUnwritableFileIsSaidOnce) {
    const std::string unwritable = "/nonexistent-folder/pellaw.log";
    platform::debugOutput::useFile(unwritable);
    testing::internal::CaptureStderr();
    OutputDebugStringA("first");
    OutputDebugStringA("second");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELLAW_DEBUG_OUTPUT: " + unwritable +
                  " cannot be written (No such file or directory); the log is lost\n");
    platform::debugOutput::useFile("/dev/full");
    testing::internal::CaptureStderr();
    OutputDebugStringA("third");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELLAW_DEBUG_OUTPUT: /dev/full cannot be written (No space left on device); the log "
              "is lost\n");
    platform::debugOutput::discard();
}

}  // namespace
