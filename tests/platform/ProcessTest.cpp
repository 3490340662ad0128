// The program-start and shutdown substitute: requests recorded, processes that end, hang or
// fail to start as the test says, and nothing ever run.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <string>

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        platform::process::reset();
    }
    void TearDown() override {
        platform::process::reset();
        platform::clock::useReal();
    }
    BOOL start(PROCESS_INFORMATION& info) {
        std::wstring commandLine = L"\"C:\\Tools\\x.exe\" /q";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        return CreateProcessW(L"C:\\Tools\\x.exe", commandLine.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    }
};

TEST_F(ProcessTest, StartIsRecordedAndEndsAtOnceByDefault) {
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(start(info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const auto starts = platform::process::startRequests();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].application, L"C:\\Tools\\x.exe");
    EXPECT_EQ(starts[0].commandLine, L"\"C:\\Tools\\x.exe\" /q");
    EXPECT_EQ(starts[0].creationFlags, CREATE_NO_WINDOW);
}

TEST_F(ProcessTest, HungProcessTimesOutUntilTheTestEndsIt) {
    platform::process::setOutcome(platform::process::Outcome::Hangs);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(start(info));
    const std::uint64_t before = platform::clock::nowMs();
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(platform::clock::nowMs() - before, 60000u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 259u);
    platform::process::endHung();
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

TEST_F(ProcessTest, FailedStartGivesFileNotFoundAndStillCountsTheRequest) {
    platform::process::setOutcome(platform::process::Outcome::FailsToStart);
    std::wstring seen;
    platform::process::onStart(
        [&](const platform::process::StartRequest& r) { seen = r.application; });
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(start(info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(seen, L"C:\\Tools\\x.exe");
    EXPECT_EQ(platform::process::startRequests().size(), 1u);
}

TEST_F(ProcessTest, ShutdownIsRecordedOnly) {
    EXPECT_TRUE(
        InitiateSystemShutdownExW(nullptr, nullptr, 2, TRUE, FALSE, SHTDN_REASON_FLAG_PLANNED));
    const auto shutdowns = platform::process::shutdownRequests();
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].timeoutSeconds, 2u);
    EXPECT_TRUE(shutdowns[0].force);
    EXPECT_FALSE(shutdowns[0].reboot);
    EXPECT_EQ(shutdowns[0].reason, SHTDN_REASON_FLAG_PLANNED);
    platform::process::reset();
    EXPECT_TRUE(platform::process::shutdownRequests().empty());
}

}  // namespace
