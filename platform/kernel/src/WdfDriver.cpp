// Framework driver object, object deletion and string objects.
#include "WdfDeviceObjects.h"

#include <cstdlib>

namespace platform::kernel::detail {

// The context was constructed in raw memory, so it is destroyed through its type info and its
// memory released separately.
WdfObjectBase::~WdfObjectBase() {
    if (context != nullptr) {
        contextInfo->Destroy(context);
        ::operator delete(context);
    }
}

// The type info is kept by pointer and must outlive the object: the destructor calls through it
// and WdfObjectGetContext compares its address. ParentObject is left to createObject.
void applyAttributes(WdfObjectBase& body, void* handle, PWDF_OBJECT_ATTRIBUTES attributes) {
    body.handle = handle;
    if (attributes == nullptr)
        return;
    body.cleanup = attributes->EvtCleanupCallback;
    if (attributes->ContextTypeInfo != nullptr) {
        body.contextInfo = attributes->ContextTypeInfo;
        body.context = ::operator new(body.contextInfo->ContextSize);
        body.contextInfo->Construct(body.context);
    }
}

WDFDRIVER& driverSlot() {
    static WDFDRIVER driver = nullptr;
    return driver;
}

WdfObjectTable& wdfObjects() {
    static WdfObjectTable table;
    return table;
}

void registerObject(void* handle, WdfObjectBase* body) {
    // A handle is the address of its body, which WdfObjectGetContext relies on.
    if (handle != static_cast<void*>(body))
        std::abort();
    WdfObjectTable& t = wdfObjects();
    std::scoped_lock lock(t.mutex);
    t.objects[handle] = body;
}

// The parent must already be registered; an unknown one is ignored and the child stays without a
// parent.
void adoptChild(void* parent, void* child) {
    WdfObjectTable& t = wdfObjects();
    std::scoped_lock lock(t.mutex);
    const auto it = t.objects.find(parent);
    if (it != t.objects.end())
        it->second->children.push_back(child);
}

// Runs the object's cleanup callback, then deletes its children newest first, then the body with
// its context. The lock is held just around table accesses, since callbacks and the recursion take
// it again. An unknown or null handle is ignored.
void deleteObject(void* handle) {
    WdfObjectBase* body = nullptr;
    {
        WdfObjectTable& t = wdfObjects();
        std::scoped_lock lock(t.mutex);
        const auto it = t.objects.find(handle);
        if (it == t.objects.end())
            return;
        body = it->second;
    }
    if (body->cleanup != nullptr)
        body->cleanup(handle);
    for (auto child = body->children.rbegin(); child != body->children.rend(); ++child)
        deleteObject(*child);
    {
        WdfObjectTable& t = wdfObjects();
        std::scoped_lock lock(t.mutex);
        t.objects.erase(handle);
    }
    // Keeps WdfGetDriver from returning a deleted driver.
    if (handle == driverSlot())
        driverSlot() = nullptr;
    delete body;
}

std::u16string toU16(std::string_view text) {
    std::u16string wide;
    // The step through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not
    // 0xFFE9.
    for (const char c : text)
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    return wide;
}

std::string toNarrow(std::u16string_view text) {
    std::string narrow;
    // 0x00E9 becomes the single byte 0xE9, while 0x20AC becomes '?'; a surrogate pair gives two
    // question marks.
    for (const char16_t unit : text)
        narrow += unit <= 0xFF ? static_cast<char>(unit) : '?';
    return narrow;
}

std::u16string fromUnicodeString(PCUNICODE_STRING string) {
    if (string == nullptr || string->Buffer == nullptr)
        return {};
    // Length counts bytes, so 6 gives 3 characters, and no terminator is needed.
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

}  // namespace platform::kernel::detail

using namespace platform::kernel::detail;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG driverConfig,
                         WDFDRIVER* driver) {
    if (driverObject == nullptr || driverConfig == nullptr)
        return STATUS_INVALID_PARAMETER;
    // One driver exists at a time: a second create first frees the earlier driver and the objects
    // still registered.
    if (driverSlot() != nullptr)
        platform::kernel::wdf::unloadDriver();
    auto* body = new WDFDRIVER__{};
    body->driverObject = driverObject;
    body->config = *driverConfig;
    // Tells a missing path from an empty one, since registryPath is empty in both cases;
    // WdfDriverGetRegistryPath returns null just for the missing one.
    body->hasRegistryPath = registryPath != nullptr && registryPath->Buffer != nullptr;
    body->registryPath = fromUnicodeString(registryPath);
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = frameworkDispatch;
    driverObject->MajorFunction[IRP_MJ_READ] = frameworkDispatch;
    driverObject->MajorFunction[IRP_MJ_WRITE] = frameworkDispatch;
    registerObject(body, body);
    driverSlot() = body;
    if (driver != nullptr)
        *driver = body;
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver() {
    return driverSlot();
}

PCWSTR WdfDriverGetRegistryPath(WDFDRIVER driver) {
    if (driver == nullptr || !driver->hasRegistryPath)
        return nullptr;
    return driver->registryPath.c_str();
}

void WdfObjectDelete(WDFOBJECT object) {
    deleteObject(object);
}

void* WdfObjectGetContext(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* info) {
    // Type and context are set when the object is made and never change: no lock.
    const auto* body = static_cast<const WdfObjectBase*>(object);
    // Types are compared by the address of their info, so asking with another type gives null and
    // not a wrongly typed pointer.
    if (body == nullptr || body->contextInfo != info)
        return nullptr;
    return body->context;
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES,
                         WDFSTRING* string) {
    auto* body = new WDFSTRING__{};
    body->text = fromUnicodeString(unicodeString);
    registerObject(body, body);
    *string = body;
    return STATUS_SUCCESS;
}

void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString) {
    // Points into the string object, so the result is valid until that object is deleted. Length
    // is in bytes without the terminator: 3 characters give 6.
    unicodeString->Buffer = string->text.data();
    unicodeString->Length = static_cast<USHORT>(string->text.size() * sizeof(WCHAR));
    unicodeString->MaximumLength = unicodeString->Length;
}

namespace platform::kernel::wdf {

// The objects are moved out of the table under the lock and deleted after it, so a context
// destructor that deletes another handle finds an empty table and does not free it twice. Children
// have entries of their own, so child lists are not followed, and cleanup callbacks are not
// called.
void unloadDriver() {
    setCancelHook(nullptr);
    std::map<void*, WdfObjectBase*> objects;
    {
        WdfObjectTable& t = wdfObjects();
        std::scoped_lock lock(t.mutex);
        objects.swap(t.objects);
    }
    driverSlot() = nullptr;
    for (auto& [handle, body] : objects)
        delete body;
}

// The count includes the driver object but not requests.
std::size_t liveObjects() {
    WdfObjectTable& t = wdfObjects();
    std::scoped_lock lock(t.mutex);
    return t.objects.size();
}

}  // namespace platform::kernel::wdf
