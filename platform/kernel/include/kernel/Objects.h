// System threads, object references and handles.
#pragma once

#include "kernel/Dispatcher.h"
#include "kernel/Types.h"

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// A thread object is a dispatcher object: it is signalled when the thread has ended.
struct KTHREAD {
    DISPATCHER_HEADER Header;
};
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

using PKSTART_ROUTINE = void (*)(PVOID startContext);

inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x00000002;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread; never returns.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);

namespace platform::kernel::objects {

// An event created by an application: a user-mode handle with the given access and the event
// itself (valid while the handle is open or a reference is held).
HANDLE createUserEvent(ACCESS_MASK access, PKEVENT* event);
std::size_t liveObjects();
std::size_t openHandles();

}  // namespace platform::kernel::objects
