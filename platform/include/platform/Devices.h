// Device I/O: CreateFile on a device path opens an endpoint that a simulator registered, and
// DeviceIoControl, ReadFile, WriteFile (plain or overlapped), GetOverlappedResult and the
// cancel calls are routed to it with the Windows completion rules.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/Sync.h"
#include "platform/Types.h"

inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

inline constexpr DWORD FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD METHOD_IN_DIRECT = 1;
inline constexpr DWORD METHOD_OUT_DIRECT = 2;
inline constexpr DWORD METHOD_NEITHER = 3;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// Internal holds the operation's status: 0 done, STATUS_PENDING while it runs, otherwise the
// failure; InternalHigh holds the bytes transferred. Read them through GetOverlappedResult:
// another thread writes them when it completes the operation.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr ULONG_PTR STATUS_PENDING = 0x00000103;

// An ordinary path opens a host file as CreateFileW does; a device path ("\\.\..." or
// "\\?\...") opens the endpoint registered under it, any letter case, either prefix. An unknown
// or unplugged device path gives INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
HANDLE CreateFileA(LPCSTR path, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// With an OVERLAPPED on a handle opened with FILE_FLAG_OVERLAPPED: hEvent is reset, and an
// operation still running returns FALSE with ERROR_IO_PENDING; on completion the byte count is
// stored and hEvent set. Without one the call waits for the operation, on any handle.
// On ordinary files ReadFile and WriteFile complete at once (at Offset when overlapped).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
// An operation still running: FALSE with ERROR_IO_INCOMPLETE, or with wait, blocks until it ends.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Cancelled operations complete with ERROR_OPERATION_ABORTED before these return. CancelIo
// takes the calling thread's operations on the handle, CancelIoEx every one of them (or the one
// of overlapped); nothing to cancel gives FALSE with ERROR_NOT_FOUND.
BOOL CancelIo(HANDLE file);
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

namespace platform::devices {

namespace detail {
struct Attachment;
struct RequestAccess;
}  // namespace detail

// One read, write or I/O control handed to an endpoint. Inputs are copied when the operation
// starts; the endpoint completes it exactly once, at once or later, from any thread. A request
// already completed (cancelled, closed, unplugged) ignores further completions, so an endpoint
// may complete a request it holds without asking whether the caller still waits.
// Thread-safe.
class Request {
public:
    enum class Kind { Read, Write, IoControl };

    Kind kind() const { return kind_; }
    // The I/O control code; 0 for reads and writes.
    DWORD code() const { return code_; }
    // The bytes to write, or the I/O control's input buffer.
    const std::vector<BYTE>& input() const { return input_; }
    // Room the caller gave for the answer: bytes to read, or the I/O control's output size.
    DWORD outputCapacity() const { return outputCapacity_; }
    // For a METHOD_IN_DIRECT I/O control, what the caller's output buffer held when it started:
    // such a buffer carries data to the device. Empty for every other request.
    const std::vector<BYTE>& directInput() const { return directInput_; }
    // Whether the caller started it overlapped (it may return before completion).
    bool isOverlapped() const { return overlapped_; }
    // Whether the handle it came through was opened with FILE_FLAG_OVERLAPPED.
    bool isOverlappedHandle() const { return overlappedHandle_; }
    std::thread::id thread() const { return thread_; }

    // Copies up to outputCapacity() bytes of data into the caller's buffer and completes with
    // error (ERROR_SUCCESS for success), the byte count being the bytes copied. False when the
    // request had already been completed.
    bool reply(const void* data, std::size_t size, DWORD error = ERROR_SUCCESS);
    bool reply(const std::vector<BYTE>& data, DWORD error = ERROR_SUCCESS) {
        return reply(data.data(), data.size(), error);
    }
    // Completes without data: for writes (bytes = bytes taken, at most input().size()) and
    // failures. Reads and I/O controls report 0 bytes here.
    bool complete(DWORD error, DWORD bytes = 0);
    bool isCompleted() const;

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

private:
    friend struct detail::RequestAccess;
    Request() = default;

    Kind kind_ = Kind::Read;
    DWORD code_ = 0;
    std::vector<BYTE> input_;
    std::vector<BYTE> directInput_;
    BYTE* output_ = nullptr;  // the caller's buffer, written only until completion
    DWORD outputCapacity_ = 0;
    bool overlapped_ = false;
    bool overlappedHandle_ = false;
    std::thread::id thread_;
    const void* file_ = nullptr;              // the open handle's object that started it
    OVERLAPPED* status_ = nullptr;            // the caller's OVERLAPPED, or own_
    OVERLAPPED own_{};                        // status of a request started without one
    std::shared_ptr<handles::Object> event_;  // hEvent at start, kept alive until completion
    std::weak_ptr<detail::Attachment> attachment_;
    bool completed_ = false;  // guarded, with status_, own_ and event_, by the sync lock
};

// What a simulator implements for one device path. The substitute calls it without holding
// any of its locks; each call must return without waiting for the caller.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // A CreateFile on the path: a Windows error refuses the open (ERROR_SUCCESS accepts it).
    virtual DWORD open(DWORD /*desiredAccess*/, DWORD /*shareMode*/, DWORD /*flags*/) {
        return ERROR_SUCCESS;
    }
    virtual void ioctl(const std::shared_ptr<Request>& request) {
        request->complete(ERROR_INVALID_FUNCTION);
    }
    virtual void read(const std::shared_ptr<Request>& request) {
        request->complete(ERROR_INVALID_FUNCTION);
    }
    virtual void write(const std::shared_ptr<Request>& request) {
        request->complete(ERROR_INVALID_FUNCTION);
    }
    // The caller cancelled request (CancelIo, CancelIoEx, CloseHandle): drop it. It completes
    // with ERROR_OPERATION_ABORTED when this returns, unless the endpoint completed it first.
    virtual void cancel(const Request& /*request*/) {}
};

// Test and simulator control; product code never calls these.

// Plugs endpoint in under path ("\\?\..." or "\\.\..."). A path that was registered before is
// unplugged first (with ERROR_DEVICE_NOT_CONNECTED): handles opened on the old one stay dead.
void registerEndpoint(const std::wstring& path, std::shared_ptr<Endpoint> endpoint);
void registerEndpoint(const std::string& path, std::shared_ptr<Endpoint> endpoint);
// Takes the path away: opens fail with ERROR_FILE_NOT_FOUND; on handles already open every
// call fails with lastError, and their running operations complete with it. False when the
// path was not registered.
bool unplug(const std::wstring& path, DWORD lastError = ERROR_DEVICE_NOT_CONNECTED);
bool unplug(const std::string& path, DWORD lastError = ERROR_DEVICE_NOT_CONNECTED);
bool isRegistered(const std::wstring& path);
// Whether handle was opened on the device now registered under path.
bool isOpenOn(HANDLE handle, const std::wstring& path);
// Operations started on path and not completed yet.
std::size_t runningCount(const std::wstring& path);
// Unplugs every path, for test fixtures.
void reset();

}  // namespace platform::devices
