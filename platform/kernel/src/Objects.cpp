// Object manager: reference-counted objects, the handle table and system threads.
//
// Each object counts its own references, in a header in front of it, so two threads that
// reference and release different objects share nothing, as in a kernel. Only the handle table
// is shared: looking a handle up takes its lock shared (lookups do not order each other);
// making or closing a handle takes it alone, as a kernel's handle table serialises its free
// entries. Handles are made and closed rarely (a thread's start, an application's event).
#include "kernel/Objects.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

#include "DispatcherState.h"

struct OBJECT_TYPE {
    const char* name;
};

namespace {

OBJECT_TYPE gThreadType{"Thread"};
OBJECT_TYPE gEventType{"Event"};
POBJECT_TYPE gThreadTypePointer = &gThreadType;
POBJECT_TYPE gEventTypePointer = &gEventType;

struct ThreadObject : KTHREAD {
    std::thread thread;
};

struct EventObject {
    KEVENT event;  // first, so the object pointer is the event
};

constexpr std::uint32_t kLiveObject = 0x4A424F4B;  // "KOBJ"
constexpr std::uint32_t kDeadObject = 0x44414544;  // "DEAD"

// In front of every object body; its size keeps the body aligned as operator new would.
struct alignas(alignof(std::max_align_t)) ObjectHeader {
    std::atomic<std::uint32_t> mark{kLiveObject};
    POBJECT_TYPE type = nullptr;
    std::atomic<long> references{1};
    void (*destroy)(ObjectHeader*) = nullptr;
};

// Live objects, for the tests' leak checks only: relaxed, it orders nothing.
std::atomic<std::size_t> gLiveObjects{0};

ObjectHeader* objectHeaderOf(PVOID object) {
    return reinterpret_cast<ObjectHeader*>(static_cast<char*>(object) - sizeof(ObjectHeader));
}

template <typename Body>
Body* objectBodyOf(ObjectHeader* header) {
    return std::launder(
        reinterpret_cast<Body*>(reinterpret_cast<char*>(header) + sizeof(ObjectHeader)));
}

// A new object of type with one reference; DestroyBody runs on the body when the last goes.
template <typename Body, void (*DestroyBody)(Body*)>
Body* createObject(POBJECT_TYPE type) {
    static_assert(alignof(Body) <= alignof(ObjectHeader));
    void* raw = ::operator new(sizeof(ObjectHeader) + sizeof(Body));
    auto* header = new (raw) ObjectHeader;
    header->type = type;
    header->destroy = [](ObjectHeader* h) {
        DestroyBody(objectBodyOf<Body>(h));
        h->mark.store(kDeadObject, std::memory_order_relaxed);
        h->~ObjectHeader();
        ::operator delete(h);
    };
    auto* body = new (static_cast<char*>(raw) + sizeof(ObjectHeader)) Body{};
    gLiveObjects.fetch_add(1, std::memory_order_relaxed);
    return body;
}

void destroyThread(ThreadObject* object) {
    // The last reference may only go once the thread ran out; joining here never waits long.
    if (object->thread.joinable())
        object->thread.join();
    object->~ThreadObject();
}

void destroyEvent(EventObject* object) {
    object->~EventObject();
}

struct HandleEntry {
    PVOID object;
    ACCESS_MASK access;
    KPROCESSOR_MODE mode;
};

struct HandleTable {
    std::shared_mutex mutex;  // guards both members
    std::map<HANDLE, HandleEntry> handles;
    std::uintptr_t nextHandle = 4;
};

HandleTable& handleTable() {
    static HandleTable t;
    return t;
}

struct TerminateThread {};

[[noreturn]] void objectFault(const char* what) {
    std::fprintf(stderr, "kernel objects: %s\n", what);
    std::abort();
}

ObjectHeader* liveHeaderOf(PVOID object, const char* fault) {
    if (object == nullptr)
        objectFault(fault);
    ObjectHeader* header = objectHeaderOf(object);
    if (header->mark.load(std::memory_order_relaxed) != kLiveObject)
        objectFault(fault);
    return header;
}

HANDLE insertHandle(PVOID object, ACCESS_MASK access, KPROCESSOR_MODE mode) {
    HandleTable& t = handleTable();
    std::scoped_lock lock(t.mutex);
    const HANDLE handle = reinterpret_cast<HANDLE>(t.nextHandle);
    t.nextHandle += 4;
    t.handles[handle] = HandleEntry{object, access, mode};
    return handle;
}

void reference(ObjectHeader* header) {
    if (header->references.fetch_add(1, std::memory_order_relaxed) <= 0)
        objectFault("reference of an object already gone");
}

void release(PVOID object) {
    ObjectHeader* header = liveHeaderOf(object, "dereference of an unknown object");
    // The last holder sees every write the others made before they let go.
    const long left = header->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0)
        return;
    if (left < 0)
        objectFault("dereference of an object already gone");
    gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
    header->destroy(header);
}

void runThread(ThreadObject* self, PKSTART_ROUTINE routine, PVOID context) {
    try {
        routine(context);
    } catch (const TerminateThread&) {
    }
    platform::kernel::detail::signalObject(&self->Header);
}

}  // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePointer;
POBJECT_TYPE* ExEventObjectType = &gEventTypePointer;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID, PKSTART_ROUTINE startRoutine, PVOID startContext) {
    ThreadObject* object = createObject<ThreadObject, destroyThread>(gThreadTypePointer);
    object->Header.Type = kDispatcherThread;
    *threadHandle = insertHandle(object, desiredAccess, KernelMode);
    object->thread = std::thread(runThread, object, startRoutine, startContext);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    throw TerminateThread{};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID) {
    HandleTable& t = handleTable();
    std::shared_lock lock(t.mutex);
    const auto it = t.handles.find(handle);
    if (it == t.handles.end())
        return STATUS_INVALID_HANDLE;
    // A user-mode caller may not use a kernel handle.
    if (accessMode == UserMode && it->second.mode == KernelMode)
        return STATUS_INVALID_HANDLE;
    ObjectHeader* header = liveHeaderOf(it->second.object, "handle of an object already gone");
    if (objectType != nullptr && header->type != objectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (accessMode == UserMode && (desiredAccess & ~it->second.access) != 0)
        return STATUS_ACCESS_DENIED;
    // The handle holds a reference until it is closed, which waits for this lock.
    reference(header);
    *object = it->second.object;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
    reference(liveHeaderOf(object, "reference of an unknown object"));
}

void ObDereferenceObject(PVOID object) {
    release(object);
}

NTSTATUS ZwClose(HANDLE handle) {
    PVOID object = nullptr;
    {
        HandleTable& t = handleTable();
        std::scoped_lock lock(t.mutex);
        const auto it = t.handles.find(handle);
        if (it == t.handles.end())
            return STATUS_INVALID_HANDLE;
        object = it->second.object;
        t.handles.erase(it);
    }
    release(object);
    return STATUS_SUCCESS;
}

namespace platform::kernel::objects {

HANDLE createUserEvent(ACCESS_MASK access, PKEVENT* event) {
    EventObject* object = createObject<EventObject, destroyEvent>(gEventTypePointer);
    KeInitializeEvent(&object->event, NotificationEvent, FALSE);
    *event = &object->event;
    return insertHandle(object, access, UserMode);
}

std::size_t liveObjects() {
    return gLiveObjects.load(std::memory_order_relaxed);
}

std::size_t openHandles() {
    HandleTable& t = handleTable();
    std::shared_lock lock(t.mutex);
    return t.handles.size();
}

}  // namespace platform::kernel::objects
