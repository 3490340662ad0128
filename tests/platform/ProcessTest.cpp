// The program-start and shutdown substitute: requests recorded, processes that end, hang or
// fail to start as the test says, and nothing ever run.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <string>

namespace {

// Virtual time and the recorded requests are shared by the whole test process, so they are reset
// on both sides of each test. A leftover outcome, hook or enabled privilege would otherwise change
// what the next test sees.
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
    // Returns the raw result without checking it, since some tests want the start to fail. On
    // success the caller owns both handles in info and must close them.
    BOOL start(PROCESS_INFORMATION& info) {
        // CreateProcessW takes a writable command line, so this is a local string passed through
        // data() and not a literal.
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
    // A timeout of 0 only polls, so WAIT_OBJECT_0 means the process had already ended when it was
    // asked.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
    // Starts at a value the process does not return, so that the 0 below can only have come from
    // the call.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // Read after both handles are closed: the record of a start does not depend on them.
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
    // The wait's length is measured on the platform clock that SetUp made virtual, so the full
    // 60000 ms must show up there.
    const std::uint64_t before = platform::clock::nowMs();
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(platform::clock::nowMs() - before, 60000u);
    DWORD code = 0;
    // The call succeeds for a running process too and overwrites the 0 with 259, so its return
    // value alone does not tell that a process has ended.
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 259u);
    platform::process::endHung();
    // The same handle that timed out is now signalled, so a poll with no timeout is enough.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

TEST_F(ProcessTest, FailedStartGivesFileNotFoundAndStillCountsTheRequest) {
    platform::process::setOutcome(platform::process::Outcome::FailsToStart);
    std::wstring seen;
    // The hook fills a local by reference, so it must run while this test is still in scope. It is
    // called even though the start then fails.
    platform::process::onStart(
        [&](const platform::process::StartRequest& r) { seen = r.application; });
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(start(info));
    // Read straight after the failed start, before another call can replace the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(seen, L"C:\\Tools\\x.exe");
    EXPECT_EQ(platform::process::startRequests().size(), 1u);
}

// Enables the shutdown privilege in the process's token as a caller must; false when the
// account does not hold it.
bool enableShutdownPrivilege() {
    // The steps are to open the token for adjusting, look up the privilege's LUID, enable it, then
    // judge by the last error. The checks are EXPECT because gtest's ASSERT macros need a function
    // that returns void.
    HANDLE token = nullptr;
    EXPECT_TRUE(
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
    // AdjustTokenPrivileges returns true even when it assigned nothing, so only the last error
    // tells the two apart. It is taken before CloseHandle, which could change it.
    const bool assigned = GetLastError() == ERROR_SUCCESS;
    EXPECT_TRUE(CloseHandle(token));
    return assigned;
}

TEST_F(ProcessTest, ShutdownIsRecordedOnlyOnceThePrivilegeIsEnabled) {
    // The same request is made before and after enabling the privilege, so the privilege is the
    // only difference between refusal and success.
    EXPECT_FALSE(
        InitiateSystemShutdownExW(nullptr, nullptr, 2, TRUE, FALSE, SHTDN_REASON_FLAG_PLANNED));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    // A refused shutdown leaves no record, unlike a failed process start, which is still counted.
    EXPECT_TRUE(platform::process::shutdownRequests().empty());

    ASSERT_TRUE(enableShutdownPrivilege());
    EXPECT_TRUE(platform::process::shutdownPrivilegeEnabled());
    EXPECT_TRUE(
        InitiateSystemShutdownExW(nullptr, nullptr, 2, TRUE, FALSE, SHTDN_REASON_FLAG_PLANNED));
    const auto shutdowns = platform::process::shutdownRequests();
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].timeoutSeconds, 2u);
    EXPECT_TRUE(shutdowns[0].force);
    EXPECT_FALSE(shutdowns[0].reboot);
    EXPECT_EQ(shutdowns[0].reason, SHTDN_REASON_FLAG_PLANNED);
    // One reset clears both the recorded shutdowns and the enabled privilege, which keeps this
    // test from granting it to the next.
    platform::process::reset();
    EXPECT_TRUE(platform::process::shutdownRequests().empty());
    EXPECT_FALSE(platform::process::shutdownPrivilegeEnabled());
}

TEST_F(ProcessTest, PrivilegeTheAccountDoesNotHoldStaysDisabled) {
    platform::process::setShutdownPrivilegeHeld(false);
    EXPECT_FALSE(enableShutdownPrivilege());
    // Still the error from AdjustTokenPrivileges: the successful CloseHandle at the end of the
    // helper has left it in place.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(
        InitiateSystemShutdownExW(nullptr, nullptr, 2, TRUE, FALSE, SHTDN_REASON_FLAG_PLANNED));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(platform::process::shutdownRequests().empty());
}

TEST_F(ProcessTest, TokenOpenedForQueryOnlyCannotBeAdjusted) {
    HANDLE token = nullptr;
    // Without TOKEN_ADJUST_PRIVILEGES the handle can be read but not changed, so the adjustment
    // below fails outright. That differs from an account lacking the privilege, where the call
    // returns true.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platform::process::shutdownPrivilegeEnabled());
    EXPECT_TRUE(CloseHandle(token));
    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

TEST_F(ProcessTest, SystemDirectoryFitsTheBufferOrAsksForMore) {
    WCHAR buffer[MAX_PATH];
    // On success the result is the length without the null: 19 characters here.
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\System32");
    platform::process::setSystemDirectory(L"D:\\WinNT\\system32");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 5), 18u);  // with the null
    // 17 is exactly the path's length, which leaves no room for the null, so the call still asks
    // for 18. With 18 it fits and returns 17.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 17), 18u);
    EXPECT_EQ(GetSystemDirectoryW(buffer, 18), 17u);
    EXPECT_EQ(std::wstring(buffer), L"D:\\WinNT\\system32");
}

}  // namespace
