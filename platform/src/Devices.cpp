// Device endpoints, the requests routed to them and their overlapped completion.
#include "platform/Devices.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "DeviceObjects.h"
#include "FileObjects.h"
#include "SyncObjects.h"
#include "WideText.h"

namespace platform::devices::detail {

using sync::detail::EventObject;
using sync::detail::SyncState;

// One registration of an endpoint under a path; every handle opened on it shares it, so that
// unplugging reaches them all. A path registered again gets a new attachment.
struct Attachment {
    explicit Attachment(std::shared_ptr<Endpoint> e) : endpoint(std::move(e)) {}
    const std::shared_ptr<Endpoint> endpoint;
    DWORD goneError = ERROR_SUCCESS;                // sync lock; set once unplugged
    std::vector<std::shared_ptr<Request>> running;  // sync lock; started, not completed
};

// An open device handle. Closing it cancels what it started.
struct DeviceFile final : handles::Object {
    DeviceFile(std::shared_ptr<Attachment> a, DWORD access, bool isOverlapped)
        : attachment(std::move(a)), desiredAccess(access), overlapped(isOverlapped) {}
    ~DeviceFile() override;
    const std::shared_ptr<Attachment> attachment;
    const DWORD desiredAccess;
    const bool overlapped;
};

// Windows keeps an NT status in OVERLAPPED.Internal; a Win32 error travels in the NT facility
// that carries Win32 codes.
constexpr ULONG_PTR kNtWin32Failure = 0xC0070000;

// Keeps the low 16 bits of the code: ERROR_ACCESS_DENIED (5) becomes 0xC0070005, and success
// becomes 0. errorOf turns both back.
ULONG_PTR statusOf(DWORD error) {
    return error == ERROR_SUCCESS ? 0 : (kNtWin32Failure | (error & 0xFFFF));
}

// A status that statusOf did not produce has no Win32 code to recover and is reported as a general
// failure.
DWORD errorOf(ULONG_PTR status) {
    if (status == 0)
        return ERROR_SUCCESS;
    if ((status & 0xFFFF0000) == kNtWin32Failure)
        return static_cast<DWORD>(status & 0xFFFF);
    return ERROR_GEN_FAILURE;
}

// Carries a request through its life in this order: make, describe, bind, startLocked, then
// finish. The functions ending in Locked expect the caller to hold the sync lock, while finish
// takes it itself and must be called without it.
struct RequestAccess {
    static std::shared_ptr<Request> make() { return std::shared_ptr<Request>(new Request()); }

    static bool finish(Request& r, DWORD error, const void* data, std::size_t size, DWORD bytes) {
        SyncState& s = sync::detail::state();
        // The running list may own the last reference to r. Moving that reference into self keeps
        // r alive until this function returns, and destructors then run without the sync lock
        // held.
        std::shared_ptr<handles::Object> event;  // both released outside the lock
        std::shared_ptr<Request> self;
        // The request refers to its attachment weakly, since the attachment's running list already
        // owns the request and a strong link back would form a cycle. If the attachment is gone,
        // there is no list to clean up.
        const auto attachment = r.attachment_.lock();
        {
            std::lock_guard lock(s.mutex);
            // The first completion wins. A reply that arrives after a cancel or unplug returns
            // false here and never touches the output buffer, which the caller may have freed by
            // then.
            if (r.completed_)
                return false;
            if (data != nullptr && size > 0) {
                // The reply is cut to the caller's buffer: 64 bytes for a 16-byte buffer copy 16
                // and report 16, and the error code stays as the endpoint gave it.
                bytes = static_cast<DWORD>(std::min<std::size_t>(size, r.outputCapacity_));
                std::memcpy(r.output_, data, bytes);
            }
            // Status, byte count, flag and event change under one lock, so a waiter cannot see a
            // half-finished result. Once the lock is released the caller may reuse its OVERLAPPED,
            // so nothing below may use r.status_.
            r.status_->Internal = statusOf(error);
            r.status_->InternalHigh = bytes;
            r.completed_ = true;
            event = std::move(r.event_);
            if (event)
                static_cast<EventObject&>(*event).setLocked(s);
            // Sent even if there is no event, for waits that watch the status or the completed
            // flag instead.
            s.changed.notify_all();
            if (attachment)
                self = takeLocked(attachment->running, r);
        }
        return true;
    }

    static std::shared_ptr<Request> takeLocked(std::vector<std::shared_ptr<Request>>& list,
                                               const Request& r) {
        // Matches by address. An unplug may already have taken the whole list, in which case
        // nothing is found and null is returned.
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const auto& entry) { return entry.get() == &r; });
        if (it == list.end())
            return nullptr;
        std::shared_ptr<Request> taken = std::move(*it);
        list.erase(it);
        return taken;
    }

    // A completion without data can claim bytes only for a write, and no more than were given: 25
    // claimed for a 10-byte write becomes 10, while a read or control request gets 0.
    static DWORD bytesCap(const Request& r, DWORD bytes) {
        const std::size_t limit = r.kind_ == Request::Kind::Write ? r.input_.size() : 0;
        return static_cast<DWORD>(std::min<std::size_t>(bytes, limit));
    }

    static bool completedLocked(const Request& r) { return r.completed_; }
    static const OVERLAPPED& statusLocked(const Request& r) { return *r.status_; }
    static const void* file(const Request& r) { return r.file_; }
    static const OVERLAPPED* overlapped(const Request& r) { return r.status_; }

    // Fills a request; the caller's buffers must stay valid until it completes.
    static void describe(Request& r, Request::Kind kind, DWORD code, const void* in, DWORD inLength,
                         void* out, DWORD outLength) {
        r.kind_ = kind;
        r.code_ = code;
        // The input is copied, so the caller may reuse that buffer as soon as the call returns.
        // The output buffer is kept only as a pointer.
        if (in != nullptr && inLength > 0) {
            const auto* bytes = static_cast<const BYTE*>(in);
            r.input_.assign(bytes, bytes + inLength);
        }
        r.output_ = static_cast<BYTE*>(out);
        r.outputCapacity_ = out != nullptr ? outLength : 0;
        // The low two bits of a control code give its transfer method. With METHOD_IN_DIRECT the
        // caller's "output" buffer carries data to the device, so its content is copied at the
        // start too.
        if (kind == Request::Kind::IoControl && (code & 3) == METHOD_IN_DIRECT && out != nullptr)
            r.directInput_.assign(r.output_, r.output_ + outLength);
        // Remembered for CancelIo, which cancels only what the calling thread started.
        r.thread_ = std::this_thread::get_id();
    }

    static void bind(Request& r, const DeviceFile& file, OVERLAPPED* overlapped,
                     std::shared_ptr<handles::Object> event) {
        // Only the address is kept, to tell whose request this is. A counted reference would stop
        // the handle's destructor from running while requests are pending, and that destructor is
        // what cancels them.
        r.file_ = &file;
        // The call may return early only if the handle was opened for overlapped use and an
        // OVERLAPPED was given. In the other three combinations startIo waits.
        r.overlapped_ = overlapped != nullptr && file.overlapped;
        r.overlappedHandle_ = file.overlapped;
        // An OVERLAPPED receives the status even on a handle opened without the flag; without one,
        // the request uses its own.
        r.status_ = overlapped != nullptr ? overlapped : &r.own_;
        r.event_ = std::move(event);
        r.attachment_ = file.attachment;
    }

    // Under the sync lock: resets the event, marks the status running and lists the request.
    static void startLocked(Request& r, const std::shared_ptr<Request>& self, Attachment& a) {
        // A signal left over from an earlier operation would otherwise look like the completion of
        // this one.
        if (r.event_)
            static_cast<EventObject&>(*r.event_).resetLocked();
        // This has to be written before the endpoint sees the request. An endpoint may complete at
        // once, and a later write would replace its result with pending.
        r.status_->Internal = STATUS_PENDING;
        r.status_->InternalHigh = 0;
        // The list's reference keeps the request alive after an overlapped call has returned to
        // its caller.
        a.running.push_back(self);
    }
};

namespace {

struct Registry {
    std::mutex mutex;  // guards paths; never held with the sync lock
    std::map<std::wstring, std::shared_ptr<Attachment>> paths;
};

Registry& registry() {
    static Registry r;
    return r;
}

// One key per device: any letter case, "/" or "\", and "\\.\" the same as "\\?\".
std::wstring keyOf(std::wstring path) {
    // Slashes are turned first so that the prefix test below also catches "//./". For example,
    // "//./Foo/Bar" ends up as "\\?\foo\bar". Only ASCII letters are folded.
    for (wchar_t& c : path) {
        if (c == L'/')
            c = L'\\';
        else if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    if (path.rfind(L"\\\\.\\", 0) == 0)
        path[2] = L'?';
    return path;
}

// Returns a shared reference, so the registry lock is already released when the caller goes on to
// take the sync lock.
std::shared_ptr<Attachment> lookup(const std::wstring& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.paths.find(keyOf(path));
    return it == r.paths.end() ? nullptr : it->second;
}

void cancelAll(const std::shared_ptr<Endpoint>& endpoint,
               const std::vector<std::shared_ptr<Request>>& requests) {
    for (const auto& request : requests) {
        // The endpoint is told first, so that it can drop the request or complete it itself. In
        // the latter case the complete() that follows does nothing. Both run without the sync
        // lock, which complete() takes.
        endpoint->cancel(*request);
        request->complete(ERROR_OPERATION_ABORTED);
    }
}

// Takes the running requests that pick() selects, under the sync lock.
template <typename Pick>
std::vector<std::shared_ptr<Request>> selectRunning(Attachment& a, Pick pick) {
    // Copies references and leaves the running list as it is; finish() removes the entries later.
    // pick runs under the sync lock, so it must not call isCompleted(), which locks it again.
    std::vector<std::shared_ptr<Request>> picked;
    std::lock_guard lock(sync::detail::state().mutex);
    for (const auto& request : a.running)
        if (pick(*request))
            picked.push_back(request);
    return picked;
}

void markGone(const std::shared_ptr<Attachment>& a, DWORD lastError) {
    // A goneError of ERROR_SUCCESS means still plugged in, so a success code passed in has to be
    // replaced by a real error.
    const DWORD error = lastError == ERROR_SUCCESS ? ERROR_DEVICE_NOT_CONNECTED : lastError;
    std::vector<std::shared_ptr<Request>> running;
    {
        // startIo tests goneError and lists its request under this same lock. A request is
        // therefore either refused there or found in the list here; none can slip in between and
        // stay pending.
        std::lock_guard lock(sync::detail::state().mutex);
        a->goneError = error;
        running.swap(a->running);
    }
    // Completed outside the lock because finish() takes it. The local vector keeps the requests
    // alive, and the endpoint's cancel() is not called on this path.
    for (const auto& request : running)
        request->complete(error);
}

}  // namespace

// Runs when the last reference goes. deviceIo holds one during its call, so closing the handle
// meanwhile delays this until that call returns. Requests of other handles on the same attachment
// are left running.
DeviceFile::~DeviceFile() {
    cancelAll(attachment->endpoint, selectRunning(*attachment, [this](const Request& r) {
                  return RequestAccess::file(r) == this;
              }));
}

HANDLE openDevice(LPCWSTR path, DWORD desiredAccess, DWORD shareMode, DWORD flags) {
    const auto attachment = lookup(path);
    bool gone = attachment == nullptr;
    if (!gone) {
        // An unplug removes the path first and sets goneError afterwards, so an attachment looked
        // up just before may already be dead. Both cases are reported as a missing file.
        std::lock_guard lock(sync::detail::state().mutex);
        gone = attachment->goneError != ERROR_SUCCESS;
    }
    if (gone) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The endpoint may refuse the open, and its code becomes the last error. No lock is held
    // during the call. If an unplug happens after it, the handle is still created and its first
    // request fails with the unplug error.
    const DWORD refused = attachment->endpoint->open(desiredAccess, shareMode, flags);
    if (refused != ERROR_SUCCESS) {
        SetLastError(refused);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = handles::add(std::make_shared<DeviceFile>(attachment, desiredAccess,
                                                              (flags & FILE_FLAG_OVERLAPPED) != 0));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace platform::devices::detail

namespace {

using platform::devices::Request;
using platform::devices::detail::Attachment;
using platform::devices::detail::DeviceFile;
using platform::devices::detail::errorOf;
using platform::devices::detail::RequestAccess;
using platform::files::detail::FileObject;
using platform::sync::detail::EventObject;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The outcome of a completed status, as the synchronous calls report it.
BOOL reportLocked(const OVERLAPPED& status, LPDWORD bytes) {
    // The byte count is stored for a failed operation too, before the error is turned into the
    // result.
    if (bytes != nullptr)
        *bytes = static_cast<DWORD>(status.InternalHigh);
    const DWORD error = errorOf(status.Internal);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

void dispatch(const std::shared_ptr<platform::devices::Endpoint>& endpoint,
              const std::shared_ptr<Request>& request) {
    switch (request->kind()) {
        case Request::Kind::Read:
            endpoint->read(request);
            break;
        case Request::Kind::Write:
            endpoint->write(request);
            break;
        case Request::Kind::IoControl:
            endpoint->ioctl(request);
            break;
    }
}

// Starts one operation on a device handle and either returns while it runs (overlapped) or
// waits for it.
BOOL startIo(DeviceFile& file, const std::shared_ptr<Request>& request, LPDWORD bytes) {
    auto& s = platform::sync::detail::state();
    Attachment& attachment = *file.attachment;
    {
        std::lock_guard lock(s.mutex);
        // A request refused here was never listed, and neither its event nor its OVERLAPPED has
        // been changed.
        if (attachment.goneError != ERROR_SUCCESS)
            return fail(attachment.goneError);
        RequestAccess::startLocked(*request, request, attachment);
    }
    // The endpoint is called without the sync lock, since it may reply from inside this call and
    // finish() needs that lock.
    dispatch(attachment.endpoint, request);
    std::unique_lock lock(s.mutex);
    // A synchronous request waits without a time limit, so it ends only when the endpoint answers
    // or a cancel or unplug completes it. An overlapped request already completed during dispatch
    // skips the pending result and reports its outcome directly.
    if (!request->isOverlapped()) {
        platform::sync::detail::waitForeverLocked(
            s, lock, [&] { return RequestAccess::completedLocked(*request); });
    } else if (!RequestAccess::completedLocked(*request)) {
        if (bytes != nullptr)
            *bytes = 0;
        return fail(ERROR_IO_PENDING);
    }
    return reportLocked(RequestAccess::statusLocked(*request), bytes);
}

BOOL deviceIo(HANDLE handle, Request::Kind kind, DWORD code, const void* in, DWORD inLength,
              void* out, DWORD outLength, LPDWORD bytes, LPOVERLAPPED overlapped) {
    // This reference keeps the device file alive to the end of the call, even if another thread
    // closes the handle.
    const auto file = platform::handles::getAs<DeviceFile>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if ((in == nullptr && inLength > 0) || (out == nullptr && outLength > 0))
        return fail(ERROR_NOACCESS);
    // Either of the two bits is enough: a handle opened with only FILE_READ_DATA may read. Control
    // requests need no particular access here.
    const DWORD needed = kind == Request::Kind::Read    ? GENERIC_READ | FILE_READ_DATA
                         : kind == Request::Kind::Write ? GENERIC_WRITE | FILE_WRITE_DATA
                                                        : 0;
    if (needed != 0 && (file->desiredAccess & needed) == 0)
        return fail(ERROR_ACCESS_DENIED);
    std::shared_ptr<platform::handles::Object> event;
    // The event is resolved before the request exists, so a bad event handle fails with nothing
    // started.
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = platform::handles::getAs<EventObject>(overlapped->hEvent);
        if (!event)
            return fail(ERROR_INVALID_HANDLE);
    }
    auto request = RequestAccess::make();
    RequestAccess::describe(*request, kind, code, in, inLength, out, outLength);
    RequestAccess::bind(*request, *file, overlapped, std::move(event));
    return startIo(*file, request, bytes);
}

// Ordinary files complete at once; an OVERLAPPED gives the offset and receives the status.
BOOL fileIo(FileObject& file, bool write, void* buffer, DWORD length, LPDWORD done,
            LPOVERLAPPED overlapped) {
    if (buffer == nullptr && length > 0)
        return fail(ERROR_NOACCESS);
    std::shared_ptr<EventObject> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = platform::handles::getAs<EventObject>(overlapped->hEvent);
        if (!event)
            return fail(ERROR_INVALID_HANDLE);
    }
    // Joins the two halves: OffsetHigh 1 and Offset 0x10 give 0x100000010. Without an OVERLAPPED
    // the value is unused, and the descriptor's own position applies and advances.
    const off_t offset =
        overlapped == nullptr
            ? 0
            : static_cast<off_t>((static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) |
                                 overlapped->Offset);
    DWORD total = 0;
    DWORD error = ERROR_SUCCESS;
    auto* bytes = static_cast<BYTE*>(buffer);
    // The system may transfer less than asked, so the loop goes on from where it stopped: of 100
    // bytes, 60 and then 40. A length of 0 skips the loop and succeeds.
    while (total < length) {
        ssize_t n = 0;
        if (write)
            n = overlapped ? ::pwrite(file.fd, bytes + total, length - total, offset + total)
                           : ::write(file.fd, bytes + total, length - total);
        else
            n = overlapped ? ::pread(file.fd, bytes + total, length - total, offset + total)
                           : ::read(file.fd, bytes + total, length - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // EBADF also arises when the descriptor was not opened for this direction, which
            // Windows callers know as access denied. Bytes moved before the error are still
            // reported.
            error = errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
            break;
        }
        if (n == 0)
            break;  // end of file
        total += static_cast<DWORD>(n);
    }
    if (done != nullptr)
        *done = total;
    if (overlapped != nullptr) {
        auto& s = platform::sync::detail::state();
        std::lock_guard lock(s.mutex);
        // The final status is stored directly, without passing through pending, so a
        // GetOverlappedResult that follows returns at once.
        overlapped->Internal = platform::devices::detail::statusOf(error);
        overlapped->InternalHigh = total;
        if (event)
            event->setLocked(s);
    }
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL cancel(HANDLE handle, LPOVERLAPPED overlapped, bool callingThreadOnly) {
    const auto file = platform::handles::getAs<DeviceFile>(handle);
    if (!file) {
        // Ordinary files finish inside their own call, so there is never anything to cancel on
        // them; other handles are simply invalid here.
        const bool isFile = platform::handles::getAs<FileObject>(handle) != nullptr;
        return fail(isFile ? ERROR_NOT_FOUND : ERROR_INVALID_HANDLE);
    }
    const auto self = std::this_thread::get_id();
    DWORD gone = ERROR_SUCCESS;
    std::vector<std::shared_ptr<Request>> picked;
    {
        std::lock_guard lock(platform::sync::detail::state().mutex);
        gone = file->attachment->goneError;
        for (const auto& request : file->attachment->running) {
            // The running list is shared by the handles opened on this attachment, so requests of
            // other handles have to be filtered out.
            const bool mine = RequestAccess::file(*request) == file.get();
            const bool match =
                overlapped == nullptr || RequestAccess::overlapped(*request) == overlapped;
            if (mine && match && (!callingThreadOnly || request->thread() == self))
                picked.push_back(request);
        }
    }
    // An unplug has already taken the requests off the list, so its error is reported instead of
    // "not found".
    if (gone != ERROR_SUCCESS)
        return fail(gone);
    if (picked.empty())
        return fail(ERROR_NOT_FOUND);
    // A request may complete between the selection and this loop. complete() then has no effect
    // and the call still returns TRUE, so the final outcome has to be read from the request's
    // status.
    for (const auto& request : picked) {
        file->attachment->endpoint->cancel(*request);
        request->complete(ERROR_OPERATION_ABORTED);
    }
    return TRUE;
}

}  // namespace

namespace platform::devices {

bool Request::reply(const void* data, std::size_t size, DWORD error) {
    // A write has no output, so the data is ignored and 0 bytes are reported. An endpoint reports
    // a written count through complete().
    if (kind_ == Kind::Write)
        return detail::RequestAccess::finish(*this, error, nullptr, 0, 0);
    return detail::RequestAccess::finish(*this, error, data, size, 0);
}

bool Request::complete(DWORD error, DWORD bytes) {
    return detail::RequestAccess::finish(*this, error, nullptr, 0,
                                         detail::RequestAccess::bytesCap(*this, bytes));
}

bool Request::isCompleted() const {
    // Takes the sync lock, so code that already holds it has to use completedLocked instead.
    std::lock_guard lock(sync::detail::state().mutex);
    return completed_;
}

Request::~Request() = default;

void registerEndpoint(const std::wstring& path, std::shared_ptr<Endpoint> endpoint) {
    auto attachment = std::make_shared<detail::Attachment>(std::move(endpoint));
    std::shared_ptr<detail::Attachment> previous;
    {
        detail::Registry& r = detail::registry();
        std::lock_guard lock(r.mutex);
        // New opens reach the new endpoint from here on. The old attachment is marked gone after
        // the registry lock is released, because markGone takes the sync lock and the two are
        // never held together.
        previous = std::exchange(r.paths[detail::keyOf(path)], std::move(attachment));
    }
    if (previous)
        detail::markGone(previous, ERROR_DEVICE_NOT_CONNECTED);
}

void registerEndpoint(const std::string& path, std::shared_ptr<Endpoint> endpoint) {
    registerEndpoint(platform::detail::widen(path), std::move(endpoint));
}

bool unplug(const std::wstring& path, DWORD lastError) {
    std::shared_ptr<detail::Attachment> attachment;
    {
        detail::Registry& r = detail::registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.paths.find(detail::keyOf(path));
        if (it == r.paths.end())
            return false;
        // The path disappears first, so new opens fail, and then the handles already open are cut
        // off through the attachment they share.
        attachment = std::move(it->second);
        r.paths.erase(it);
    }
    detail::markGone(attachment, lastError);
    return true;
}

bool unplug(const std::string& path, DWORD lastError) {
    return unplug(platform::detail::widen(path), lastError);
}

bool isRegistered(const std::wstring& path) {
    return detail::lookup(path) != nullptr;
}

bool isOpenOn(HANDLE handle, const std::wstring& path) {
    const auto attachment = detail::lookup(path);
    const auto file = platform::handles::getAs<detail::DeviceFile>(handle);
    // Compares attachments, not paths: a handle opened before the path was registered again no
    // longer counts as open on it.
    return attachment != nullptr && file != nullptr && file->attachment == attachment;
}

std::size_t runningCount(const std::wstring& path) {
    const auto attachment = detail::lookup(path);
    if (!attachment)
        return 0;
    std::lock_guard lock(sync::detail::state().mutex);
    return attachment->running.size();
}

void reset() {
    std::map<std::wstring, std::shared_ptr<detail::Attachment>> paths;
    {
        detail::Registry& r = detail::registry();
        std::lock_guard lock(r.mutex);
        // Emptying the map by a swap lets the attachments be marked gone outside the registry
        // lock. Open handles stay valid, but new requests on them fail as not connected.
        paths.swap(r.paths);
    }
    for (const auto& entry : paths)
        detail::markGone(entry.second, ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace platform::devices

HANDLE CreateFileA(LPCSTR path, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring wide = platform::detail::widen(path);
    return CreateFileW(wide.c_str(), desiredAccess, shareMode, attributes, creationDisposition,
                       flagsAndAttributes, templateFile);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    return deviceIo(device, Request::Kind::IoControl, ioControlCode, inBuffer, inBufferSize,
                    outBuffer, outBufferSize, bytesReturned, overlapped);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    // Ordinary files are tried first; a handle that is neither a file nor a device is rejected in
    // deviceIo.
    if (const auto host = platform::handles::getAs<FileObject>(file))
        return fileIo(*host, false, buffer, bytesToRead, bytesRead, overlapped);
    return deviceIo(file, Request::Kind::Read, 0, nullptr, 0, buffer, bytesToRead, bytesRead,
                    overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    // Dropping const is harmless here, because with write set fileIo only reads from the buffer.
    if (const auto host = platform::handles::getAs<FileObject>(file))
        return fileIo(*host, true, const_cast<void*>(buffer), bytesToWrite, bytesWritten,
                      overlapped);
    return deviceIo(file, Request::Kind::Write, 0, buffer, bytesToWrite, nullptr, 0, bytesWritten,
                    overlapped);
}

// The handle is ignored: the outcome comes from the OVERLAPPED alone, which must therefore stay in
// place until the operation completes.
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const auto event = overlapped->hEvent != nullptr
                           ? platform::handles::getAs<EventObject>(overlapped->hEvent)
                           : nullptr;
    auto& s = platform::sync::detail::state();
    std::unique_lock lock(s.mutex);
    if (overlapped->Internal == STATUS_PENDING) {
        if (!wait)
            return fail(ERROR_IO_INCOMPLETE);
        // Waits on the status rather than the event, so it works without hEvent and also when
        // another thread has already taken the event's signal.
        platform::sync::detail::waitForeverLocked(
            s, lock, [&] { return overlapped->Internal != STATUS_PENDING; });
        if (event)
            event->consumeLocked();  // the wait on hEvent takes an auto-reset event's signal
    }
    return reportLocked(*overlapped, bytesTransferred);
}

BOOL CancelIo(HANDLE file) {
    // A null OVERLAPPED matches every request, so this cancels all that the calling thread started
    // on the handle.
    return cancel(file, nullptr, true);
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    // Reaches requests of any thread; a null OVERLAPPED selects all those running on this handle.
    return cancel(file, overlapped, false);
}
