// Device I/O routed to endpoints: opening by path, overlapped completion, cancel, unplug.
#include <gtest/gtest.h>
#include <platform/win32.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using platform::devices::Request;

// The fixture registers its endpoint under this exact spelling. The open cases further down vary
// its case, prefix and instance number to show which differences still find the same device.
const std::wstring kPath =
    L"\\\\?\\usb#vid_1d6b&pid_e2a5#5&1a2b3c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}";
// CTL_CODE packs device type 0x22, access 0, function 0x801 and method 0 into 0x222004. The hold
// code differs only in its function number and comes out as 0x222008.
constexpr DWORD kIoctlEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kIoctlHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A device that echoes I/O controls, takes writes whole, and keeps reads (and held I/O
// controls) until the test completes them. Thread-safe.
class HoldingEndpoint final : public platform::devices::Endpoint {
public:
    // The returned code decides the open: ERROR_SUCCESS lets it through, and another value becomes
    // the caller's last error while no handle is given out.
    DWORD open(DWORD, DWORD, DWORD) override { return refuseOpen; }
    // An echo is answered inside this call, so the caller never has to wait. A held control stays
    // running until a test takes and answers it. An unknown code must be completed too, or a
    // synchronous caller would block for good.
    void ioctl(const std::shared_ptr<Request>& request) override {
        if (request->code() == kIoctlEcho)
            request->reply(request->input());
        else if (request->code() == kIoctlHold)
            hold(request);
        else
            request->complete(ERROR_INVALID_FUNCTION);
    }
    void read(const std::shared_ptr<Request>& request) override { hold(request); }
    // Completes before returning and reports the whole input as written, so a 13-byte write yields
    // a count of 13 with no pending phase.
    void write(const std::shared_ptr<Request>& request) override {
        request->complete(ERROR_SUCCESS, static_cast<DWORD>(request->input().size()));
    }
    // Counts every call, also when the request is no longer in held_ because take() has handed it
    // out. Dropping a held request here keeps a later take() from returning one that was already
    // cancelled.
    void cancel(const Request& request) override {
        std::lock_guard lock(mutex_);
        ++cancelled_;
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            // The argument is a plain reference, so the matching entry is found by address and not
            // by content.
            if (it->get() == &request) {
                // Erasing invalidates the iterator, so the loop has to end right after it.
                held_.erase(it);
                break;
            }
        }
    }
    // Waits until a request is held and takes the oldest.
    std::shared_ptr<Request> take() {
        // Needs a unique_lock because the wait releases the mutex while it sleeps, which lets
        // hold() add a request from another thread.
        std::unique_lock lock(mutex_);
        // The predicate covers a request that arrived before this call as well as spurious
        // wake-ups. There is no timeout, so a test must be sure that a request is coming.
        arrived_.wait(lock, [&] { return !held_.empty(); });
        // Copying the shared pointer before the pop keeps the request alive after it leaves the
        // queue, even if it is cancelled meanwhile.
        auto request = held_.front();
        held_.pop_front();
        return request;
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    int cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    DWORD refuseOpen = ERROR_SUCCESS;  // set before the endpoint is registered

private:
    // The request is stored under the mutex before the notification, so a waiting take() finds the
    // queue filled when it wakes.
    void hold(const std::shared_ptr<Request>& request) {
        std::lock_guard lock(mutex_);
        held_.push_back(request);
        arrived_.notify_all();
    }
    std::mutex mutex_;  // guards held_ and cancelled_
    // Signals that held_ has gained an entry; used together with mutex_.
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<Request>> held_;
    // Counts calls to cancel(), whether or not the request was still in held_.
    int cancelled_ = 0;
};

class DevicesTest : public ::testing::Test {
protected:
    // Each test gets its own endpoint, so the cancel count and the held queue start out empty.
    void SetUp() override {
        endpoint_ = std::make_shared<HoldingEndpoint>();
        platform::devices::registerEndpoint(kPath, endpoint_);
    }
    // One test switches to virtual time. Going back to the real clock here, and not in the test
    // body, also covers a test that an ASSERT ends early.
    void TearDown() override {
        platform::devices::reset();
        platform::clock::useReal();
    }
    // Opens the fixture's device, by default for overlapped reads only. Tests that write or that
    // need a handle without rights pass their own flags and access.
    static HANDLE open(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = FILE_READ_DATA) {
        return CreateFileW(kPath.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }
    // Shared with the registration, so a test can take held requests and read counts from the same
    // object that serves its handles.
    std::shared_ptr<HoldingEndpoint> endpoint_;
};

// Follows one read through its states: pending with the event cleared, timed out waiting,
// cancelled with the event set, and finally unknown to a second cancel.
TEST_F(DevicesTest, PendingReadResetsEventThenCancelAbortsIt) {
    // Starting at 0 makes the clock reading after the wait equal to the timeout itself.
    platform::clock::useVirtual(0);
    HANDLE device = open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: the read must reset it
    BYTE buffer[16] = {};
    // A nonzero start value shows that the count of 0 checked after the cancel was really written.
    DWORD bytes = 99;
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &bytes, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(platform::sync::isSignalled(ov.hEvent));
    // With the wait flag FALSE this only polls, so a running read shows up as ERROR_IO_INCOMPLETE
    // and the call does not block.
    EXPECT_FALSE(GetOverlappedResult(device, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(platform::devices::runningCount(kPath), 1u);
    // A frame part that never comes: the wait times out on virtual time.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 3000), WAIT_TIMEOUT);
    // The wait moved virtual time from 0 by exactly its 3000 ms timeout.
    EXPECT_EQ(platform::clock::nowMs(), 3000u);

    ASSERT_TRUE(CancelIoEx(device, &ov));
    EXPECT_EQ(endpoint_->cancelled(), 1);
    // The cancel has to set the event, otherwise a thread waiting on it would not learn that the
    // read ended.
    EXPECT_TRUE(platform::sync::isSignalled(ov.hEvent));
    // Asking to wait is fine here because the read has already ended, so the call returns with the
    // abort error.
    EXPECT_FALSE(GetOverlappedResult(device, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(platform::devices::runningCount(kPath), 0u);
    // The read is finished, so the same OVERLAPPED no longer names a running operation.
    EXPECT_FALSE(CancelIoEx(device, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(ov.hEvent);
    CloseHandle(device);
}

// An endpoint may still own a request after its cancel. Answering it then must change neither the
// caller's buffer nor the recorded result.
TEST_F(DevicesTest, LateCompletionOfCancelledReadTouchesNothing) {
    HANDLE device = open();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    BYTE buffer[4] = {1, 2, 3, 4};
    ReadFile(device, buffer, sizeof buffer, nullptr, &ov);
    auto request = endpoint_->take();  // the endpoint keeps it past the cancel
    // A null OVERLAPPED selects all operations running on the handle, not one particular read.
    ASSERT_TRUE(CancelIoEx(device, nullptr));
    const BYTE late[4] = {9, 9, 9, 9};
    // The first completion wins. The cancel already ended the request, so this reply is refused
    // and buffer[0] stays 1 instead of becoming 9.
    EXPECT_FALSE(request->reply(late, sizeof late));
    EXPECT_EQ(buffer[0], 1);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(ov.hEvent);
    CloseHandle(device);
}

TEST_F(DevicesTest, CompletionFromAnotherThreadDeliversByteCount) {
    HANDLE device = open();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    BYTE buffer[8] = {};
    ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The thread blocks in take() until the read is held, so it does not matter which side runs
    // first.
    std::thread completer([&] {
        const BYTE frame[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
        EXPECT_TRUE(endpoint_->take()->reply(frame, sizeof frame));
    });
    // The event is auto-reset, so this wait consumes the signal. The result is therefore fetched
    // below without asking for another wait.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
    completer.join();
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &ov, &bytes, FALSE));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[4], 0x50);
    // Five bytes arrived in an eight-byte buffer, so index 5 still holds its initial zero.
    EXPECT_EQ(buffer[5], 0x00);
    CloseHandle(ov.hEvent);
    CloseHandle(device);
}

// Here the blocking happens inside GetOverlappedResult and not in a separate wait on the event.
TEST_F(DevicesTest, WaitingResultEndsWhenAnotherThreadCompletes) {
    HANDLE device = open();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[3] = {};
    ReadFile(device, buffer, sizeof buffer, nullptr, &ov);
    std::thread completer([&] {
        const BYTE more[6] = {1, 2, 3, 4, 5, 6};  // longer than the caller's buffer
        EXPECT_TRUE(endpoint_->take()->reply(more, sizeof more, ERROR_MORE_DATA));
    });
    DWORD bytes = 0;
    // The reply offers 6 bytes for a 3-byte buffer. The first 3 are copied and counted, yet the
    // result is FALSE because the request was completed with ERROR_MORE_DATA. Callers must read
    // the count in this failure case as well.
    EXPECT_FALSE(GetOverlappedResult(device, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(buffer[2], 3);
    // Joined only after the result arrived, so that it is GetOverlappedResult that has to wait for
    // the other thread.
    completer.join();
    CloseHandle(ov.hEvent);
    CloseHandle(device);
}

TEST_F(DevicesTest, SynchronousIoctlWorksOnOverlappedHandle) {
    HANDLE device = open();
    const BYTE setup[6] = {0xB4, 0, 0, 0, 0, 0};
    BYTE reply[6] = {};
    DWORD bytes = 0;
    // Without an OVERLAPPED the call delivers its result on return, even though the handle was
    // opened for overlapped use.
    ASSERT_TRUE(DeviceIoControl(device, kIoctlEcho, const_cast<BYTE*>(setup), sizeof setup, reply,
                                sizeof reply, &bytes, nullptr));
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(reply[0], 0xB4);

    // A synchronous call waits for a completion that comes from another thread.
    std::thread completer([&] { endpoint_->take()->reply(setup, 2); });
    // This call blocks until the reply, so the completing thread has to be started before it.
    EXPECT_TRUE(
        DeviceIoControl(device, kIoctlHold, nullptr, 0, reply, sizeof reply, &bytes, nullptr));
    // The reply passes only the first 2 of the 6 setup bytes, and the count follows the reply, not
    // the buffer size.
    EXPECT_EQ(bytes, 2u);
    completer.join();

    // The code matches neither constant, so the endpoint's last branch completes it with
    // ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(device, 0x222FFC, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(device);
}

TEST_F(DevicesTest, OverlappedCallCompletedAtOnceReturnsTrueAndSetsEvent) {
    // The default access covers reading only, so the write right is asked for here.
    HANDLE device = open(FILE_FLAG_OVERLAPPED, GENERIC_READ | GENERIC_WRITE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const BYTE report[13] = {0x01};
    DWORD bytes = 0;
    // The endpoint completes the write inside its write() call. The caller therefore gets TRUE
    // with the count filled in, and never sees ERROR_IO_PENDING.
    EXPECT_TRUE(WriteFile(device, report, sizeof report, &bytes, &ov));
    EXPECT_EQ(bytes, 13u);
    // Code that always waits on the event must work for an immediate completion too, so the event
    // is set although nothing was pending.
    EXPECT_TRUE(platform::sync::isSignalled(ov.hEvent));
    EXPECT_TRUE(GetOverlappedResult(device, &ov, &bytes, FALSE));
    EXPECT_EQ(bytes, 13u);
    CloseHandle(ov.hEvent);
    CloseHandle(device);
}

TEST_F(DevicesTest, AccessRightsGuardReadAndWrite) {
    HANDLE probe = open(0, 0);  // no access: I/O controls only
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    BYTE buffer[4] = {};
    DWORD bytes = 0;
    EXPECT_FALSE(ReadFile(probe, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteFile(probe, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The control code was built with FILE_ANY_ACCESS, so a handle without read or write rights
    // may send it. The same buffer serves as input and output.
    EXPECT_TRUE(DeviceIoControl(probe, kIoctlEcho, buffer, 1, buffer, 1, &bytes, nullptr));
    // A null input pointer with a length of 4 is refused with ERROR_NOACCESS.
    EXPECT_FALSE(DeviceIoControl(probe, kIoctlEcho, nullptr, 4, buffer, 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    CloseHandle(probe);
}

TEST_F(DevicesTest, UnplugFailsNextCallWithChosenError) {
    HANDLE device = open();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[8] = {};
    // Left running on purpose, so that the unplug has an operation to end.
    ReadFile(device, buffer, sizeof buffer, nullptr, &ov);
    ASSERT_TRUE(platform::devices::unplug(kPath, ERROR_BUSY));

    // The running read ends with the error, and so does every later call on the handle.
    DWORD bytes = 0;
    EXPECT_TRUE(platform::sync::isSignalled(ov.hEvent));
    EXPECT_FALSE(GetOverlappedResult(device, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_FALSE(DeviceIoControl(device, kIoctlEcho, buffer, 1, buffer, 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // CancelIo gives the unplug error as well, not the ERROR_NOT_FOUND it gives on a live handle
    // with nothing running.
    EXPECT_FALSE(CancelIo(device));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // Opening goes by path, and the path is no longer registered, so the error is "not found" and
    // not the one chosen for the unplug.
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The first unplug removed the endpoint, so there is nothing left under this path.
    EXPECT_FALSE(platform::devices::unplug(kPath, ERROR_BUSY));

    // Plugged in again: the old handle stays dead, a new one works.
    platform::devices::registerEndpoint(kPath, endpoint_);
    // The old handle does not pick up the new registration, even though path and endpoint are the
    // same; it keeps reporting ERROR_BUSY.
    EXPECT_FALSE(DeviceIoControl(device, kIoctlEcho, buffer, 1, buffer, 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    HANDLE again = open();
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(again, kIoctlEcho, buffer, 1, buffer, 1, &bytes, nullptr));
    // A dead handle still has to be closed by its owner, and that close succeeds.
    EXPECT_TRUE(CloseHandle(device));
    CloseHandle(again);
    CloseHandle(ov.hEvent);
}

TEST_F(DevicesTest, CancelIoTakesOnlyTheCallingThreadsOperations) {
    HANDLE device = open();
    OVERLAPPED ov{};
    BYTE buffer[4] = {};
    ReadFile(device, buffer, sizeof buffer, nullptr, &ov);
    // CancelIo covers only what the calling thread started. The last error belongs to the thread,
    // so it is checked inside the lambda, and the immediate join puts this attempt before the
    // cancel below.
    std::thread([&] {
        EXPECT_FALSE(CancelIo(device));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }).join();
    EXPECT_EQ(platform::devices::runningCount(kPath), 1u);
    // This thread issued the read, so now the cancel finds it.
    EXPECT_TRUE(CancelIo(device));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &ov, &bytes, TRUE));  // no event: waits on status
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(device);
}

// Two handles on one device each have a read running. Closing one must end its own read and leave
// the other alone.
TEST_F(DevicesTest, CloseCancelsWhatTheHandleStarted) {
    HANDLE first = open();
    HANDLE second = open();
    OVERLAPPED a{};
    OVERLAPPED b{};
    BYTE buffer[8] = {};
    // The two reads use separate halves of the buffer: bytes 0 to 3 and bytes 4 to 7.
    ReadFile(first, buffer, 4, nullptr, &a);
    ReadFile(second, buffer + 4, 4, nullptr, &b);
    ASSERT_TRUE(CloseHandle(first));
    EXPECT_EQ(endpoint_->cancelled(), 1);
    DWORD bytes = 0;
    // The outcome of the read can still be fetched through its OVERLAPPED after the handle was
    // closed.
    EXPECT_FALSE(GetOverlappedResult(first, &a, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(GetOverlappedResult(second, &b, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    CloseHandle(second);
    // Closing the second handle ended the last running read.
    EXPECT_EQ(platform::devices::runningCount(kPath), 0u);
}

TEST_F(DevicesTest, OpenCancelCloseCyclesLeaveNoHandles) {
    // Taken before the loop because the comparison at the end is relative: each pass opens a
    // device and an event, and a leak of either would add 1000 to the count.
    const std::size_t before = platform::handles::openCount();
    for (int i = 0; i < 1000; ++i) {
        HANDLE device = open();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        BYTE buffer[64];
        ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, &ov));
        ASSERT_TRUE(CancelIoEx(device, &ov));
        DWORD bytes = 0;
        // Waits for the read to end before ov and buffer, which live only for this pass, go out of
        // scope.
        ASSERT_FALSE(GetOverlappedResult(device, &ov, &bytes, TRUE));
        ASSERT_TRUE(CloseHandle(ov.hEvent));
        ASSERT_TRUE(CloseHandle(device));
    }
    EXPECT_EQ(platform::handles::openCount(), before);
    EXPECT_EQ(platform::devices::runningCount(kPath), 0u);
    // Each cancel also reached the endpoint, which dropped the request from its queue.
    EXPECT_EQ(endpoint_->heldCount(), 0u);
}

struct OpenCase {
    const char* name;
    const wchar_t* path;
    DWORD error;  // ERROR_SUCCESS: the registered endpoint opens
};

// Takes the registered endpoint from the fixture and adds the path table as parameter.
class DeviceOpenTest : public DevicesTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceOpenTest, FindsEndpointByPath) {
    const OpenCase& c = GetParam();
    HANDLE device = CreateFileW(c.path, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    // Cases that must fail end in this block, since they have no handle to use or close.
    if (c.error != ERROR_SUCCESS) {
        EXPECT_EQ(device, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        return;
    }
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE probe = 0x5A;
    DWORD bytes = 0;
    // An echo shows that the handle is connected to the endpoint and not merely valid.
    EXPECT_TRUE(DeviceIoControl(device, kIoctlEcho, &probe, 1, &probe, 1, &bytes, nullptr));
    CloseHandle(device);
}

const OpenCase kOpenCases[] = {
    {"SamePath",
     L"\\\\?\\usb#vid_1d6b&pid_e2a5#5&1a2b3c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}",
     ERROR_SUCCESS},
    {"UpperCase",
     L"\\\\?\\USB#VID_1D6B&PID_E2A5#5&1A2B3C&0&1#{D27C4F81-96BE-4A05-83F2-5E1B0C7A94D6}",
     ERROR_SUCCESS},
    {"DotPrefix",
     L"\\\\.\\usb#vid_1d6b&pid_e2a5#5&1a2b3c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}",
     ERROR_SUCCESS},
    {"OtherInstance",
     L"\\\\?\\usb#vid_1d6b&pid_e2a5#5&1a2b3c&0&2#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}",
     ERROR_FILE_NOT_FOUND},
    {"BareDevice", L"\\\\.\\Reader0", ERROR_FILE_NOT_FOUND},
};

// The generator puts the case name into the test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, DeviceOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicesTest, NarrowOpenAndRefusedOpen) {
    // The narrow call must find the endpoint that was registered under a wide path, here also with
    // mixed letter case.
    HANDLE device = CreateFileA(
        "\\\\?\\USB#VID_1D6B&PID_E2A5#5&1A2B3C&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}",
        FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);

    auto keyboard = std::make_shared<HoldingEndpoint>();
    keyboard->refuseOpen = ERROR_ACCESS_DENIED;
    platform::devices::registerEndpoint(std::string("\\\\?\\hid#vid_046d&pid_c31c#1#{kbd}"),
                                        keyboard);
    // The path is registered, so the failure comes from the endpoint's open(), and its code
    // arrives as the last error.
    EXPECT_EQ(CreateFileA("\\\\?\\hid#vid_046d&pid_c31c#1#{kbd}", GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Uses no fixture and no endpoint: the same calls have to work on files on disk.
TEST(DeviceFileIoTest, OrdinaryFilesReadAndWrite) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("devices-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::wstring path = (dir / "data.bin").wstring();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const char text[] = "0123456789";
    DWORD bytes = 0;
    // Writes 10 bytes and so leaves out the literal's terminating null, which makes the file
    // exactly 10 bytes long.
    ASSERT_TRUE(WriteFile(file, text, 10, &bytes, nullptr));
    EXPECT_EQ(bytes, 10u);

    OVERLAPPED ov{};
    // The read starts at this offset and not at the position the write left behind, so 10 - 4 = 6
    // bytes are available for the 8 requested.
    ov.Offset = 4;
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char read[8] = {};
    EXPECT_TRUE(ReadFile(file, read, sizeof read, &bytes, &ov));
    EXPECT_EQ(bytes, 6u);  // stops at the end of the file
    EXPECT_EQ(std::string(read, 6), "456789");
    EXPECT_TRUE(platform::sync::isSignalled(ov.hEvent));
    EXPECT_TRUE(GetOverlappedResult(file, &ov, &bytes, FALSE));
    EXPECT_EQ(bytes, 6u);
    // The file read completed at once, so nothing is running that could be cancelled.
    EXPECT_FALSE(CancelIo(file));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(ov.hEvent);
    CloseHandle(file);

    // The first handle was opened without sharing, so it is closed before the file is opened
    // again.
    HANDLE readOnly = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(readOnly, text, 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Keeps what each I/O control's output buffer carried towards the device.
class DirectEndpoint final : public platform::devices::Endpoint {
public:
    // The bytes are stored before complete(), because completion lets the waiting caller go on and
    // look at them.
    void ioctl(const std::shared_ptr<Request>& request) override {
        std::lock_guard lock(mutex_);
        seen.push_back(request->directInput());
        request->complete(ERROR_SUCCESS);
    }
    // Public because the test locks it as well when it reads seen.
    std::mutex mutex_;
    std::vector<std::vector<BYTE>> seen;  // guarded by mutex_
};

TEST(DeviceDirectInputTest, InDirectOutputBufferReachesTheDevice) {
    const std::wstring path = L"\\\\.\\DirectInputTest";
    auto endpoint = std::make_shared<DirectEndpoint>();
    platform::devices::registerEndpoint(path, endpoint);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Passed as the output buffer of both controls, yet filled beforehand so that its content can
    // be recognised at the endpoint.
    BYTE out[3] = {7, 8, 9};
    DWORD returned = 0;
    // The transfer method is part of the control code and decides whether the output buffer's
    // content goes to the device. The two codes are otherwise alike except for the function
    // number.
    const DWORD inDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
    const DWORD buffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
    ASSERT_TRUE(DeviceIoControl(h, inDirect, nullptr, 0, out, sizeof(out), &returned, nullptr));
    ASSERT_TRUE(DeviceIoControl(h, buffered, nullptr, 0, out, sizeof(out), &returned, nullptr));
    CloseHandle(h);
    // There is no fixture here to clear the registration.
    platform::devices::reset();
    std::lock_guard lock(endpoint->mutex_);
    ASSERT_EQ(endpoint->seen.size(), 2u);
    EXPECT_EQ(endpoint->seen[0], (std::vector<BYTE>{7, 8, 9}));
    // With METHOD_BUFFERED the output buffer carries nothing towards the device, so the second
    // entry is empty.
    EXPECT_TRUE(endpoint->seen[1].empty());
}

}  // namespace
