// Object manager: reference-counted objects, the handle table and system threads.
#include "kernel/Objects.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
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

struct ObjectEntry {
    POBJECT_TYPE type;
    long references;
    std::function<void()> destroy;
};

struct HandleEntry {
    PVOID object;
    ACCESS_MASK access;
    KPROCESSOR_MODE mode;
};

struct ObjectTable {
    std::mutex mutex;  // guards both maps
    std::map<PVOID, ObjectEntry> objects;
    std::map<HANDLE, HandleEntry> handles;
    std::uintptr_t nextHandle = 4;
};

ObjectTable& table() {
    static ObjectTable t;
    return t;
}

struct TerminateThread {};

[[noreturn]] void objectFault(const char* what) {
    std::fprintf(stderr, "kernel objects: %s\n", what);
    std::abort();
}

HANDLE insertLocked(ObjectTable& t, PVOID object, POBJECT_TYPE type, ACCESS_MASK access,
                    KPROCESSOR_MODE mode, std::function<void()> destroy) {
    t.objects[object] = ObjectEntry{type, 1, std::move(destroy)};
    const HANDLE handle = reinterpret_cast<HANDLE>(t.nextHandle);
    t.nextHandle += 4;
    t.handles[handle] = HandleEntry{object, access, mode};
    return handle;
}

void release(PVOID object) {
    std::function<void()> destroy;
    {
        ObjectTable& t = table();
        std::scoped_lock lock(t.mutex);
        const auto it = t.objects.find(object);
        if (it == t.objects.end())
            objectFault("dereference of an unknown object");
        if (--it->second.references > 0)
            return;
        destroy = std::move(it->second.destroy);
        t.objects.erase(it);
    }
    destroy();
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
    auto* object = new ThreadObject{};
    object->Header.Type = kDispatcherThread;
    ObjectTable& t = table();
    {
        std::scoped_lock lock(t.mutex);
        *threadHandle =
            insertLocked(t, object, gThreadTypePointer, desiredAccess, KernelMode, [object] {
                // The last reference may only go once the thread ran
                // out; joining here never waits long.
                if (object->thread.joinable())
                    object->thread.join();
                delete object;
            });
    }
    object->thread = std::thread(runThread, object, startRoutine, startContext);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    throw TerminateThread{};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID) {
    ObjectTable& t = table();
    std::scoped_lock lock(t.mutex);
    const auto it = t.handles.find(handle);
    if (it == t.handles.end())
        return STATUS_INVALID_HANDLE;
    // A user-mode caller may not use a kernel handle.
    if (accessMode == UserMode && it->second.mode == KernelMode)
        return STATUS_INVALID_HANDLE;
    ObjectEntry& entry = t.objects.at(it->second.object);
    if (objectType != nullptr && entry.type != objectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (accessMode == UserMode && (desiredAccess & ~it->second.access) != 0)
        return STATUS_ACCESS_DENIED;
    ++entry.references;
    *object = it->second.object;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
    ObjectTable& t = table();
    std::scoped_lock lock(t.mutex);
    const auto it = t.objects.find(object);
    if (it == t.objects.end())
        objectFault("reference of an unknown object");
    ++it->second.references;
}

void ObDereferenceObject(PVOID object) {
    release(object);
}

NTSTATUS ZwClose(HANDLE handle) {
    PVOID object = nullptr;
    {
        ObjectTable& t = table();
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
    auto* object = new EventObject{};
    KeInitializeEvent(&object->event, NotificationEvent, FALSE);
    *event = &object->event;
    ObjectTable& t = table();
    std::scoped_lock lock(t.mutex);
    return insertLocked(t, object, gEventTypePointer, access, UserMode,
                        [object] { delete object; });
}

std::size_t liveObjects() {
    ObjectTable& t = table();
    std::scoped_lock lock(t.mutex);
    return t.objects.size();
}

std::size_t openHandles() {
    ObjectTable& t = table();
    std::scoped_lock lock(t.mutex);
    return t.handles.size();
}

}  // namespace platform::kernel::objects
